"""FPGA figures of two networks, measured with open tools on this machine: the digits network
(examples/digits.py, 64-128-10 integrate-and-fire) and a 784-128-10 LIF network (random
weights, 10% input activity, 25 steps). For each: resources on an ECP5-85F after place and
route (nextpnr-ecp5) and Yosys's 7-series mapping, the router's Fmax, clocks and latency per
inference at 100 MHz from the measured activity (`Project.clocks`, which the test bench
confirms), and spike equality with the CPU's fixed point on a few samples (Verilator). Each
network twice: one output and one neuron a clock (the smallest design), and 128 outputs and 4
neurons a clock (`outputs_per_clock`, `neurons_per_clock`).

    .venv/bin/python benchmarks/bench_fpga.py [--samples N]
"""

from __future__ import annotations

import argparse
import itertools
import tempfile
import time

import numpy as np
from workloads import digits_split

from nolar import examples
from nolar.fpga import rtl

PRECISION = "ap_fixed<16,6>"
CLOCK_MHZ = 100.0
PARALLELISM = ((1, 1), (128, 4))  # (outputs_per_clock, neurons_per_clock)


def digits():
    graph, _, _, spikes = digits_split()
    return "digits 64-128-10 IF, 100 steps", graph, spikes


def mlp_784():
    graph = examples.spiking_mlp(784, 128, 10, seed=3)
    spikes = np.random.default_rng(1).random((100, 25, 784)) < 0.1
    return "784-128-10 LIF, 10% activity, 25 steps", graph, spikes


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--samples", type=int, default=10, help="samples simulated (10)")
    args = parser.parse_args()
    rows = []
    for (name, graph, spikes), (outputs, neurons) in itertools.product(
        (digits(), mlp_784()), PARALLELISM
    ):
        parallel = {"outputs_per_clock": outputs, "neurons_per_clock": neurons}
        name = f"{name}, {outputs} outputs and {neurons} neurons a clock"
        with tempfile.TemporaryDirectory() as prj:
            start = time.perf_counter()
            done = rtl.implement(
                graph, prj, "LFE5U-85F", CLOCK_MHZ, PRECISION, progress=False, **parallel
            )
            seconds = time.perf_counter() - start
            report = rtl.verify(
                graph, spikes[: args.samples], PRECISION, simulator="verilator", rtl_dir=prj,
                **parallel,
            )  # fmt: skip
            clocks = done.project.inference_clocks(graph, spikes, PRECISION)
            checked = clocks[: args.samples] == report.clocks.sum(axis=1)
        xc7 = rtl.estimate(graph, family="xc7", precision=PRECISION, **parallel)
        use = done.utilisation
        latency = clocks.mean() / CLOCK_MHZ
        print(f"{name}: {done}\n  {xc7}")
        print(
            f"  spikes equal to the CPU's fixed point on {args.samples} samples: {report.passed}; "
            f"clocks per inference as counted by the test bench: {bool(checked.all())}; "
            f"synthesis, place and route, packing: {seconds:.0f} s"
        )
        rows.append(
            (name, use["TRELLIS_COMB"][0], use["TRELLIS_FF"][0], use["DP16KD"][0],
             use["MULT18X18D"][0], xc7.luts, xc7.flip_flops, xc7.block_rams, xc7.multipliers,
             done.fmax_mhz, clocks.mean(), latency, 1e6 / latency)
        )  # fmt: skip
    print(
        "\n| network | ECP5-85F logic cells | FFs | DP16KD | MULT18 | xc7 LUTs (Yosys) | FFs "
        "| BRAM | DSP | Fmax (nextpnr) | clocks / inference | latency at 100 MHz | "
        "inferences / s |"
    )
    print("|---" * 13 + "|")
    for r in rows:
        print(
            f"| {r[0]} | {r[1]:,} | {r[2]:,} | {r[3]} | {r[4]} | {r[5]:,} | {r[6]:,} | {r[7]} "
            f"| {r[8]} | {r[9]:.0f} MHz | {r[10]:,.0f} | {r[11]:,.0f} us | {r[12]:,.0f} |"
        )


if __name__ == "__main__":
    main()
