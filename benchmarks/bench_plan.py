"""A plan against the graph: simulate_batch's fixed cost per call on 784-1000-10, with the
graph checked and laid out in every call, and with a plan compiled once (`nolar.compile`), side
by side in one run; each plan's result is checked equal to the graph's.

    .venv/bin/python benchmarks/bench_plan.py
"""

from __future__ import annotations

from functools import partial

import numpy as np
from common import best_of

import nolar
from nolar import examples, simulate_batch


def main() -> None:
    graph = examples.spiking_mlp(784, 1000, 10, seed=1)
    plan = nolar.compile(graph)
    rng = np.random.default_rng(2)
    print(f"{'call':44} {'graph':>10} {'plan':>10} {'ratio':>7}")
    for batch, steps in ((1, 1), (8, 10), (128, 25)):
        x = rng.random((batch, steps, 784)) < 0.1
        want = simulate_batch(graph, {"input": x}, threads=1).spike_counts["lif2"]
        got = simulate_batch(plan, {"input": x}, threads=1).spike_counts["lif2"]
        assert np.array_equal(want, got), "the plan's spikes differ from the graph's"
        t_graph = best_of(partial(simulate_batch, graph, {"input": x}, threads=1), 30)
        t_plan = best_of(partial(simulate_batch, plan, {"input": x}, threads=1), 30)
        name = f"{batch} samples x {steps} steps, one thread"
        print(f"{name:44} {t_graph * 1e3:8.3f}ms {t_plan * 1e3:8.3f}ms {t_graph / t_plan:6.1f}x")


if __name__ == "__main__":
    main()
