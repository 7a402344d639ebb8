"""profile against a plain numpy profile loop (the same semantics and cost model), in one run.

    .venv/bin/python benchmarks/bench_profile.py [--quick]

Prints both times and their ratio, after checking that both give the same counts and energies.
Also prints how much of each run's total time its per-node figures cover: the native figures
bracket only the node updates, so the rest of the run (seeding, input aggregation, activation
measurement) must stay outside them.
"""

from __future__ import annotations

import argparse
import dataclasses

import numpy as np
from common import best_of, report_header, report_line
from nolar.backend.cpu.profiler import CPUProfiler, ProfileResult
from numpy_model import profile as numpy_profile

from nolar import examples

TIMING = {"total_latency_us", "per_node_latency", "per_core_latency"}


def same_estimates(a: ProfileResult, b: ProfileResult) -> bool:
    return all(
        getattr(a, f.name) == getattr(b, f.name)
        for f in dataclasses.fields(ProfileResult)
        if f.name not in TIMING
    )


def node_share(r: ProfileResult) -> float:
    return sum(r.per_node_latency.values()) / r.total_latency_us


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="100 steps, one repeat")
    args = parser.parse_args()
    steps, repeats = (100, 1) if args.quick else (1000, 3)
    graph = examples.spiking_mlp(100, 100, 10)
    rng = np.random.default_rng(7)
    data = {"input": (rng.random(100) < 0.5).astype(np.float32)}
    profiler = CPUProfiler()

    native, reference = profiler.profile(graph, data, steps), numpy_profile(graph, data, steps)
    assert same_estimates(native, reference), "native and numpy profiles disagree"
    t_numpy = best_of(lambda: numpy_profile(graph, data, steps), repeats)
    t_native = best_of(lambda: profiler.profile(graph, data, steps), repeats)
    report_header()
    report_line(f"profile 100-100(LIF)-10(LIF), {steps} steps", t_numpy, t_native, 20)
    print(
        f"per-node figures cover {node_share(native):.0%} of the native total, "
        f"{node_share(reference):.0%} of the numpy total"
    )
    for node, us in native.per_node_latency.items():
        ref = reference.per_node_latency[node]
        print(f"  {node:6} native {us / steps:8.3f} us/step   numpy {ref / steps:8.3f} us/step")


if __name__ == "__main__":
    main()
