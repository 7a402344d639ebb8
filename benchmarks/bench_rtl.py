"""The RTL of the digits network (examples/digits.py: 64-128-10, integrate-and-fire, trained
with scikit-learn) simulated with Verilator on its whole held-out split, against the CPU's
fixed point, spike for spike; its clocks per inference, and Yosys's synthesis.

    .venv/bin/python benchmarks/bench_rtl.py [--samples N] [--steps T] [--simulator icarus]

The inputs are rate-coded with numpy's generator (seeded): both sides read the same spike
trains. Accuracy is the RTL's own, from its output layer's spike counts.
"""

from __future__ import annotations

import argparse
import tempfile
import time

import numpy as np
from workloads import digits_split

from nolar.fpga import rtl

PRECISION = "ap_fixed<16,6>"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--samples", type=int, default=None, help="default: the whole split")
    parser.add_argument("--steps", type=int, default=100)
    parser.add_argument("--simulator", default="verilator", choices=rtl.SIMULATORS)
    args = parser.parse_args()
    graph, x_test, y_test, all_spikes = digits_split(args.steps)
    n = len(x_test) if args.samples is None else args.samples
    spikes = all_spikes[:n]
    start = time.perf_counter()
    with tempfile.TemporaryDirectory() as prj:
        project = rtl.write(graph, prj, precision=PRECISION)
        report = rtl.verify(graph, spikes, PRECISION, simulator=args.simulator, rtl_dir=prj)
    seconds = time.perf_counter() - start
    print(project)
    print(report)
    output = list(report.spikes)[-1]
    accuracy = np.mean(report.spikes[output].sum(axis=1).argmax(axis=1) == y_test[:n])
    per_inference = report.clocks.sum(axis=1)
    print(
        f"{n} samples x {args.steps} steps in {seconds:.0f} s ({args.simulator}); RTL accuracy "
        f"{accuracy:.2%}; clocks per inference: mean {per_inference.mean():,.0f}, max "
        f"{per_inference.max():,}; at 100 MHz {per_inference.mean() / 100:,.1f} us"
    )
    for family in rtl.FAMILIES:
        print(rtl.estimate(graph, family=family, precision=PRECISION))


if __name__ == "__main__":
    main()
