"""The written RTL simulated against the CPU's fixed-point simulation, spike for spike."""

from __future__ import annotations

import dataclasses

import numpy as np

__all__ = ["Difference", "RtlVerification"]


@dataclasses.dataclass(frozen=True)
class Difference:
    layer: str
    sample: int
    step: int
    neuron: int
    rtl: float
    cpu: float


@dataclasses.dataclass
class RtlVerification:
    """spikes: the RTL's spikes per firing layer, (B, T, n) uint8; values: the RTL's values
    per LI readout, (B, T, n); clocks: the clocks each step took, (B, T); differences: every
    (layer, sample, step, neuron) where the RTL and `simulate_batch(..., precision=...)` differ,
    in order (at most `MAX_LISTED` kept; `n_differences` counts them all)."""

    MAX_LISTED = 1000

    simulator: str
    precision: str
    spikes: dict[str, np.ndarray]
    values: dict[str, np.ndarray]
    clocks: np.ndarray
    compared: int
    n_differences: int
    differences: list[Difference]

    @property
    def passed(self) -> bool:
        return self.n_differences == 0

    def __str__(self) -> str:
        verdict = "PASSED" if self.passed else "FAILED"
        lines = [
            f"RTL ({self.simulator}) against the CPU's fixed point ({self.precision}): {verdict}: "
            f"{self.compared - self.n_differences:,} of {self.compared:,} spikes and values equal"
            + (" ({} samples, {} steps)".format(*self.clocks.shape) if self.clocks.size else ""),
        ]
        if self.clocks.size:
            lines.append(
                f"clocks per step: mean {self.clocks.mean():.1f}, max {int(self.clocks.max())}"
            )
        for d in self.differences[:10]:
            lines.append(
                f"  layer {d.layer!r}, sample {d.sample}, step {d.step}, neuron {d.neuron}: "
                f"RTL {d.rtl:g}, CPU {d.cpu:g}"
            )
        if self.n_differences > 10:
            lines.append(f"  ... {self.n_differences - 10:,} more")
        return "\n".join(lines)


def compare(rtl: dict[str, np.ndarray], cpu: dict[str, np.ndarray]) -> tuple[int, int, list]:
    """(values compared, differences, the first differences listed) of two runs' layers."""
    compared, count, listed = 0, 0, []
    for name, ours in rtl.items():
        theirs = np.asarray(cpu[name], np.float64).reshape(ours.shape)
        differ = ours != theirs
        compared += ours.size
        count += int(differ.sum())
        for b, t, j in zip(*np.nonzero(differ), strict=True):
            if len(listed) >= RtlVerification.MAX_LISTED:
                break
            listed.append(
                Difference(name, int(b), int(t), int(j), float(ours[b, t, j]), theirs[b, t, j])
            )
    return compared, count, listed
