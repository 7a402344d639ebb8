"""evaluate against simulate_batch alone, and a Dask LocalCluster of two workers against one.

    .venv/bin/python benchmarks/bench_evaluate.py [--quick]

evaluate draws its rate-coded spikes in the engine; simulate_batch is given the same amount of
pre-drawn spikes (drawing them is not timed), in the same shards. Both run on one thread, so
the comparison is of the work around the engine (encoding, shards, energy counts).
"""

from __future__ import annotations

import argparse
import time

import numpy as np
from distributed import Client, LocalCluster

from nolar import evaluate, examples, simulate_batch

SHARD = 1000


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="fewer samples")
    args = parser.parse_args()
    n = 2_000 if args.quick else 10_000
    steps = 50
    rng = np.random.default_rng(3)
    graph = examples.spiking_mlp(784, 1000, 10, seed=1)
    x = (rng.random((n, 784)) * 0.2).astype(np.float32)  # rates up to 0.2, 10% on average

    t_eval = min(
        timed(lambda: evaluate(graph, x, n_steps=steps, batch_size=SHARD, threads=1))
        for _ in range(2)
    )
    t_batch = 0.0
    for a in range(0, n, SHARD):
        spikes = rng.random((min(SHARD, n - a), steps, 784)) < x[a : a + SHARD, None, :]
        t_batch += timed(lambda s=spikes: simulate_batch(graph, {"input": s}, threads=1))
    overhead = t_eval / t_batch - 1
    print(
        f"evaluate, {n:,} samples x {steps} steps, 784-1000-10, one thread: {t_eval:.2f} s; "
        f"simulate_batch alone: {t_batch:.2f} s"
    )
    print(
        f"  evaluate's cost over the engine: {overhead:+.1%}  (target within 10%) "
        f"{'met' if overhead <= 0.10 else 'MISSED'}"
    )

    times = {}
    for workers in (1, 2):
        with (
            LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
            ) as cluster,
            Client(cluster) as client,
        ):
            evaluate(graph, x[:SHARD], n_steps=steps, batch_size=SHARD // 4, client=client)
            times[workers] = min(
                timed(
                    lambda c=client: evaluate(
                        graph, x, n_steps=steps, batch_size=SHARD // 4, client=c
                    )
                )
                for _ in range(2)
            )
    scaling = times[1] / times[2]
    print(
        f"LocalCluster, single-thread workers: one {times[1]:.2f} s, two {times[2]:.2f} s: "
        f"{scaling:.2f}x  (target 1.7x) {'met' if scaling >= 1.7 else 'MISSED'}"
    )


if __name__ == "__main__":
    main()
