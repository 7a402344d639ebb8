"""simulate against a plain numpy implementation of the same step loop, in the same run.

    .venv/bin/python benchmarks/bench_simulate.py [--quick]

Prints the time of each workload for both, the ratio (numpy time / native time) and whether it
meets its target. Each workload also checks that both give the same spike counts, so what is
timed is the same work.
"""

from __future__ import annotations

import argparse

import numpy as np
from common import best_of, report_header, report_line
from numpy_model import simulate as numpy_simulate
from workloads import affine_chain, recurrent_layer

from nolar import examples
from nolar.backend import registry


def workloads(quick: bool):
    rng = np.random.default_rng(7)
    scale = 10 if quick else 1
    g1 = examples.spiking_mlp(100, 100, 10)
    x1 = (rng.random(100) < 0.5).astype(np.float32)
    yield "100-100(LIF)-10(LIF), 1000 steps", g1, {"input": x1}, 1000 // scale, 50
    g2 = affine_chain(2000, 16)
    yield "chain of 2000 Affine(16x16), 10 steps", g2, {"input": np.ones(16, np.float32)}, 10, 30
    g3 = examples.spiking_mlp(784, 1000, 10)
    x3 = (rng.random(784) < 0.1).astype(np.float32)
    yield "784-1000(LIF)-10(LIF), 100 steps, 10% spikes", g3, {"input": x3}, 100 // scale, 10
    g4 = recurrent_layer(1000)
    x4 = (rng.random(1000) < 0.1).astype(np.float32)
    yield "recurrent Affine(1000x1000)-LIF(1000), 200 steps", g4, {"input": x4}, 200 // scale, 5


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="fewer steps, one repeat")
    args = parser.parse_args()
    cpu = registry.get_backend("cpu")
    repeats = 1 if args.quick else 3
    report_header()
    for name, graph, data, steps, target in workloads(args.quick):
        native = cpu.simulate(graph, data, steps)
        _, counts, _ = numpy_simulate(graph, data, steps)
        assert native.outputs_valid and native.spike_counts == counts, name
        t_numpy = best_of(lambda g=graph, d=data, s=steps: numpy_simulate(g, d, s), repeats)
        t_native = best_of(lambda g=graph, d=data, s=steps: cpu.simulate(g, d, s), repeats)
        report_line(name, t_numpy, t_native, target)


if __name__ == "__main__":
    main()
