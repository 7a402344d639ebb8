"""The torch layers of the kinds torch computes with a layer of NOLAR's own (`nolar.torch`
re-exports them): the LIF layer, and weights set from arrays."""

from __future__ import annotations

from typing import Any

import numpy as np
import torch

from nolar.kinds import lif_update

__all__ = ["LI", "LIF", "CubaLIF", "with_parameters"]


class LIF(torch.nn.Module):
    """A layer of LIF neurons with the IR's update, one step per call: forward(input, mem,
    fired) -> (spikes, mem); `mem` None starts at 0; `fired`, the spikes of the step before, is
    read by the reset "subtract_next"; `v_min` (None: none) is the membrane's floor after the
    reset; `max_spikes` caps a multi-spike layer's spikes a step."""

    def __init__(
        self,
        tau,
        v_threshold,
        v_leak,
        reset: str = "leak",
        spikes: str = "single",
        v_min: float | None = None,
        max_spikes: int | None = None,
    ):
        super().__init__()
        if reset not in lif_update.RESETS:
            raise ValueError(f"reset {reset!r} is not one of {lif_update.RESETS}")
        multi_reset = reset in ("leak", "subtract")
        if spikes not in lif_update.SPIKES or (spikes == "multi" and not multi_reset):
            raise ValueError(f"spikes {spikes!r} with reset {reset!r} is not a LIF layer here")
        self.reset_mode, self.spikes = reset, spikes
        self.v_min = None if v_min is None else float(np.float32(v_min))
        self.max_spikes = None if max_spikes is None else int(max_spikes)
        for name, value in (
            ("decay", lif_update.decay(tau)),
            ("v_leak", v_leak),
            ("threshold", v_threshold),
        ):
            self.register_buffer(name, _parameter(value, v_threshold))

    def forward(self, x: torch.Tensor, mem: torch.Tensor | None = None, fired=None):
        if mem is None:
            mem = torch.zeros_like(x)
        if self.spikes == "multi":
            spikes, mem = lif_update.multi_update(
                mem, x, _fit(self.decay, x), _fit(self.v_leak, x), _fit(self.threshold, x),
                where=torch.where, quotient=lambda v, th: torch.trunc(v / th),
                reset=self.reset_mode, floor=self.v_min, most=self.max_spikes,
            )  # fmt: skip
            return spikes, mem
        spikes, mem = lif_update.update(
            mem,
            x,
            _fit(self.decay, x),
            _fit(self.v_leak, x),
            _fit(self.threshold, x),
            where=torch.where,
            reset=self.reset_mode,
            fired=fired,
            floor=self.v_min,
        )
        return spikes.to(x.dtype), mem


def _parameter(value, v_threshold) -> torch.Tensor:
    """A neuron parameter as a tensor (`lif_update.neuron_parameter`)."""
    return torch.from_numpy(lif_update.neuron_parameter(value, v_threshold).copy())


def _fit(parameter: torch.Tensor, x: torch.Tensor) -> torch.Tensor:
    """`parameter` against a batch `x` (B, *S): one value per neuron in C order takes S."""
    if parameter.numel() == x[0].numel() and parameter.shape != x.shape[1:]:
        return parameter.reshape(x.shape[1:])
    return parameter


class CubaLIF(torch.nn.Module):
    """Current-based LIF neurons, one step per call: forward(input, state) -> (spikes, state),
    the state (current, membrane, spikes) of the step before, None at first."""

    def __init__(self, tau_syn, tau_mem, v_threshold, v_leak, reset="leak", current_first=True):
        super().__init__()
        self.lif = LIF(tau_mem, v_threshold, v_leak, reset)
        self.register_buffer("decay_syn", _parameter(lif_update.decay(tau_syn), v_threshold))
        self.current_first = bool(current_first)

    def forward(self, x: torch.Tensor, state=None):
        i, mem, fired = state if state is not None else (torch.zeros_like(x), None, None)
        current, drive = lif_update.current_step(i, x, _fit(self.decay_syn, x), self.current_first)
        spikes, mem = self.lif(drive, mem, fired)
        return spikes, (current, mem, spikes)


class LI(torch.nn.Module):
    """Leaky integrators, one step per call: forward(input, v) -> v; `v` None starts at 0."""

    def __init__(self, tau, v_leak):
        super().__init__()
        self.register_buffer(
            "decay", torch.from_numpy(np.asarray(lif_update.decay(tau), np.float32))
        )
        self.register_buffer("v_leak", torch.from_numpy(np.asarray(v_leak, np.float32)))

    def forward(self, x: torch.Tensor, v: torch.Tensor | None = None) -> torch.Tensor:
        if v is None:
            v = torch.zeros_like(x)
        return lif_update.leak_integrate(v, x, _fit(self.decay, x), _fit(self.v_leak, x))


def with_parameters(layer: torch.nn.Module, weight: Any, bias: Any) -> torch.nn.Module:
    """`layer` with its weight and its bias (None: it has none) set from arrays, as float32."""
    with torch.no_grad():
        layer.weight.copy_(torch.from_numpy(np.asarray(weight, np.float32).copy()))
        if bias is not None:
            layer.bias.copy_(torch.from_numpy(np.asarray(bias, np.float32).copy()))
    return layer
