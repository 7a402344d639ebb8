"""How samples become what the network sees each step: one vocabulary of encodings for
`evaluate`, `nolar.fpga.verify` and the command line.

- "rate": (N, *S) probabilities in [0, 1]; each step every input spikes with its probability,
  drawn by a counter-based generator keyed by (seed, sample, step, input).
- "latency": (N, *S) intensities in [0, 1]; each input spikes once, at step
  round((1 - x) (T - 1)): the brightest first, 0 never (snnTorch's `spikegen.latency` with
  `linear=True, normalize=True, clip=True`).
- "delta": (N, T, *S) signals; an input spikes where it rose by `delta_threshold` or more since
  the step before (the first step compares with 0; snnTorch's `spikegen.delta`).
- "direct": the values as they are: (N, *S) presented every step, or (N, T, *S) step by step.
  Its older spellings "constant" (no step axis) and "none" (a step axis) are accepted.

Every encoding is a pure function of the sample and its index, so a result does not depend on
how the data set is split.
"""

from __future__ import annotations

from typing import Any

import numpy as np

__all__ = ["ENCODINGS", "encoded", "has_step_axis", "resolve"]

ENCODINGS = ("rate", "latency", "delta", "direct", "constant", "none")
_NEED_UNIT_RANGE = ("rate", "latency")


def resolve(encoding: Any) -> str:
    if encoding not in ENCODINGS:
        raise ValueError(f"encoding must be one of {ENCODINGS}, not {encoding!r}")
    return encoding


def has_step_axis(encoding: str, ndim: int, sample_rank: int | None) -> bool:
    """Whether data of `ndim` dimensions carries a step axis after the sample axis."""
    if encoding in ("none", "delta"):
        return True
    if encoding == "direct" and sample_rank is not None:
        return ndim == sample_rank + 2
    return False


def refuse_outside_unit_range(name: str, value: np.ndarray, encoding: str, first: int) -> None:
    """Rate and latency coding read probabilities: values outside [0, 1] are refused (8-bit
    pixels clipped to 1 would all look alike)."""
    if encoding not in _NEED_UNIT_RANGE or value.size == 0:
        return
    outside = (value < 0) | (value > 1)
    if outside.any():
        where = tuple(int(i) for i in np.argwhere(outside)[0])
        raise ValueError(
            f"input {name!r} holds {value[where]} at index {(where[0] + first, *where[1:])}: "
            f"{encoding} coding takes values in [0, 1]; scale the data first (8-bit pixels: "
            "x / 255)"
        )


def _float32(value: np.ndarray) -> np.ndarray:
    """float32, contiguous and aligned, copied at most once: a shard unpickled on a Dask worker
    may sit at any offset, which the engine refuses."""
    return np.require(value, dtype=np.float32, requirements=["C", "A"])


def encoded(
    value: np.ndarray,
    encoding: str,
    seed: int,
    first: int,
    n_steps: int,
    step_axis: bool,
    delta_threshold: float = 0.1,
) -> dict[str, Any]:
    """The engine's input fields for a shard of samples [first, first + len(value))."""
    batch = value.shape[0]
    if step_axis and encoding != "delta":
        flat = _float32(value).reshape(batch, value.shape[1], -1)
        return {"data": flat, "per_step": True, "boolean": False}
    if encoding == "delta":
        x = np.asarray(value, dtype=np.float64).reshape(batch, value.shape[1], -1)
        before = np.concatenate([np.zeros_like(x[:, :1]), x[:, :-1]], axis=1)
        spikes = (x - before >= delta_threshold).view(np.uint8)
        return {"data": np.ascontiguousarray(spikes), "per_step": True, "boolean": True}
    flat = _float32(value).reshape(batch, -1)
    if encoding in ("constant", "direct"):
        return {"data": flat, "per_step": False, "boolean": False}
    if encoding == "latency":
        step = np.rint((1.0 - flat.astype(np.float64)) * max(n_steps - 1, 0)).astype(np.int64)
        step[flat <= 0] = n_steps  # never
        spikes = np.arange(n_steps)[None, :, None] == step[:, None, :]
        return {"data": spikes.view(np.uint8), "per_step": True, "boolean": True}
    return {
        "data": flat,
        "per_step": False,
        "boolean": False,
        "rate": True,
        "seed": seed,
        "first_sample": first,
    }
