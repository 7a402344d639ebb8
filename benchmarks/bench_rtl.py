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
import warnings

import numpy as np
from sklearn.datasets import load_digits
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import train_test_split
from sklearn.neural_network import MLPClassifier

from nolar.convert import from_relu_mlp
from nolar.fpga import rtl

PRECISION = "ap_fixed<16,6>"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--samples", type=int, default=None, help="default: the whole split")
    parser.add_argument("--steps", type=int, default=100)
    parser.add_argument("--simulator", default="verilator", choices=rtl.SIMULATORS)
    args = parser.parse_args()
    x, y = load_digits(return_X_y=True)
    x = (x / 16.0).astype(np.float32)
    x_train, x_test, y_train, y_test = train_test_split(
        x, y, test_size=0.3, random_state=0, stratify=y
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        ann = MLPClassifier(
            hidden_layer_sizes=(128,), activation="relu", max_iter=400, random_state=0
        ).fit(x_train, y_train)
    graph = from_relu_mlp(ann.coefs_, ann.intercepts_, x_train, percentile=99.9)
    n = len(x_test) if args.samples is None else args.samples
    spikes = np.random.default_rng(0).random((n, args.steps, 64)) < x_test[:n, None, :]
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
