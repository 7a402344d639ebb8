"""The torch layers of the kinds torch computes with a layer of NOLAR's own (`nolar.torch`
re-exports them): the LIF layer, and weights set from arrays."""

from __future__ import annotations

from typing import Any

import numpy as np
import torch

from nolar.kinds import lif_update

__all__ = ["LIF", "with_parameters"]


class LIF(torch.nn.Module):
    """A layer of LIF neurons with the IR's update, one step per call: forward(input, mem,
    fired) -> (spikes, mem); `mem` None starts at 0; `fired`, the spikes of the step before, is
    read by the reset "subtract_next"."""

    def __init__(self, tau, v_threshold, v_leak, reset: str = "leak"):
        super().__init__()
        if reset not in lif_update.RESETS:
            raise ValueError(f"reset {reset!r} is not one of {lif_update.RESETS}")
        self.reset_mode = reset
        n = np.asarray(v_threshold).shape[0]
        for name, value in (
            ("decay", lif_update.decay(tau)),
            ("v_leak", v_leak),
            ("threshold", v_threshold),
        ):
            tensor = torch.from_numpy(np.broadcast_to(np.asarray(value, np.float32), (n,)).copy())
            self.register_buffer(name, tensor)

    def forward(self, x: torch.Tensor, mem: torch.Tensor | None = None, fired=None):
        if mem is None:
            mem = torch.zeros_like(x)
        spikes, mem = lif_update.update(
            mem,
            x,
            self.decay,
            self.v_leak,
            self.threshold,
            where=torch.where,
            reset=self.reset_mode,
            fired=fired,
        )
        return spikes.to(x.dtype), mem


def with_parameters(layer: torch.nn.Module, weight: Any, bias: Any) -> torch.nn.Module:
    """`layer` with its weight and its bias (None: it has none) set from arrays, as float32."""
    with torch.no_grad():
        layer.weight.copy_(torch.from_numpy(np.asarray(weight, np.float32).copy()))
        if bias is not None:
            layer.bias.copy_(torch.from_numpy(np.asarray(bias, np.float32).copy()))
    return layer
