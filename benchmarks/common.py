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
