"""simulate against a plain numpy implementation of the same step loop, in the same run.

    .venv/bin/python benchmarks/bench_simulate.py [--quick]

Prints the time of each workload for both and the ratio (numpy time / native time). Each
workload also checks that both give the same spike counts, so what is timed is the same work.
"""

from __future__ import annotations

import argparse

import numpy as np
from common import best_of
from numpy_model import simulate as numpy_simulate

from nolar import examples, ir
from nolar.backend import registry


def affine_chain(n_layers: int, width: int, seed: int = 0) -> ir.Graph:
    rng = np.random.default_rng(seed)
    g = ir.Graph()
    g.add_node("input", ir.Input(input_type={"input": np.array([width])}))
    prev = "input"
    for i in range(n_layers):
        w = (rng.normal(0, 1.0 / np.sqrt(width), (width, width))).astype(np.float32)
        g.add_node(f"fc{i}", ir.Affine(weight=w, bias=np.zeros(width, np.float32)))
        g.add_edge(prev, f"fc{i}")
        prev = f"fc{i}"
    g.add_node("output", ir.Output())
    g.add_edge(prev, "output")
    return g


def workloads(quick: bool):
    rng = np.random.default_rng(7)
    scale = 10 if quick else 1
    g1 = examples.spiking_mlp(100, 100, 10)
    x1 = (rng.random(100) < 0.5).astype(np.float32)
    yield "100-100(LIF)-10(LIF), 1000 steps", g1, {"input": x1}, 1000 // scale
    g2 = examples.spiking_mlp(784, 1000, 10)
    x2 = (rng.random(784) < 0.1).astype(np.float32)
    yield "784-1000(LIF)-10(LIF), 100 steps, 10% spikes", g2, {"input": x2}, 100 // scale
    g3 = affine_chain(2000, 16)
    yield "chain of 2000 Affine(16x16), 10 steps", g3, {"input": np.ones(16, np.float32)}, 10


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="fewer steps, one repeat")
    args = parser.parse_args()
    cpu = registry.get_backend("cpu")
    repeats = 1 if args.quick else 3
    print(f"{'workload':48} {'numpy [s]':>10} {'native [s]':>11} {'ratio':>8}")
    for name, graph, data, steps in workloads(args.quick):
        native = cpu.simulate(graph, data, steps)
        _, counts, _ = numpy_simulate(graph, data, steps)
        assert native.outputs_valid and native.spike_counts == counts, name
        t_numpy = best_of(lambda g=graph, d=data, s=steps: numpy_simulate(g, d, s), repeats)
        t_native = best_of(lambda g=graph, d=data, s=steps: cpu.simulate(g, d, s), repeats)
        print(f"{name:48} {t_numpy:10.4f} {t_native:11.4f} {t_numpy / t_native:8.1f}x")


if __name__ == "__main__":
    main()
