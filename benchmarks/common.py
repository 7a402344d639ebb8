"""Helpers shared by the benchmarks: the numpy reference model on the path, and timing."""

from __future__ import annotations

import sys
import time
from pathlib import Path

# The plain numpy model lives with the tests; the benchmarks use it as their baseline.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))


def best_of(fn, repeats: int) -> float:
    """The shortest of `repeats` wall-clock times of fn(), in seconds."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def native_runner(graph, x, n_steps=None):
    """The native engine run as its users run a network on batch after batch, and as the
    peers' users build their modules once: the graph compiled once (`nolar.compile`, outside
    the timing, as the peers' modules are built outside it), then `simulate_batch` on the
    plan. Returns run(threads). x: the Input "input"'s batch, (batch, steps, *sample), or
    (batch, *sample) with `n_steps` for a constant input."""
    import nolar

    sample = x.shape[1:] if n_steps is not None else x.shape[2:]
    plan = nolar.compile(graph, {"input": tuple(sample)})
    return lambda threads=1: nolar.simulate_batch(plan, {"input": x}, n_steps, threads=threads)


def checked_counts(run) -> dict:
    """The spike counts of a native runner (`native_runner`), the run that is timed, at one
    thread; its two threads must give the same."""
    one, two = run(1).spike_counts, run(2).spike_counts
    for name, counts in one.items():
        assert (counts == two[name]).all(), f"{name}: two threads count other spikes than one"
    return one


def report_header() -> None:
    print(f"{'workload':52} {'numpy [s]':>10} {'native [s]':>11} {'ratio':>8}  target")


def report_line(name: str, t_numpy: float, t_native: float, target: float) -> None:
    ratio = t_numpy / t_native
    verdict = "met" if ratio >= target else "MISSED"
    print(f"{name:52} {t_numpy:10.4f} {t_native:11.4f} {ratio:7.1f}x  >= {target}x {verdict}")
