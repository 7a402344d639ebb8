"""BatchNorm1d and BatchNorm2d at inference: each channel's values scaled and shifted by its
running statistics, `(x - running_mean) / sqrt(running_var + eps) * gamma + beta`, computed as
torch computes it in evaluation mode (a scale and a shift per channel, then one multiply-add per
value). The batched engine and torch compute it; the specified engine passes it through; a
fixed-point chain refuses it by name."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from nolar.kinds.parts import Behaviour

__all__ = ["BEHAVIOURS", "scale_and_shift"]

_STATISTICS = ("running_mean", "running_var", "gamma", "beta")


def scale_and_shift(node: Any) -> tuple[np.ndarray, np.ndarray]:
    """Each channel's scale and shift, float32 (an unset statistic is torch's initial one)."""
    n = int(node.num_features)

    def stat(field: str, default: float) -> np.ndarray:
        value = getattr(node, field, None)
        if value is None:
            return np.full(n, default, np.float32)
        return np.asarray(value, np.float32).reshape(n)

    eps = np.float32(getattr(node, "eps", 1e-5))
    alpha = stat("gamma", 1.0) * (np.float32(1.0) / np.sqrt(stat("running_var", 1.0) + eps))
    return alpha, stat("beta", 0.0) - stat("running_mean", 0.0) * alpha


def _engine_op(node: Any, shape, in_shape) -> dict[str, Any]:
    if shape is None:
        return {}
    per_channel = math.prod(shape[1:])
    scale, shift = scale_and_shift(node)
    return {
        "scale": np.ascontiguousarray(np.repeat(scale, per_channel)),
        "shift": np.ascontiguousarray(np.repeat(shift, per_channel)),
    }


def _torch_module(node: Any):
    import torch

    n = int(node.num_features)
    layer = torch.nn.BatchNorm1d(n, eps=float(getattr(node, "eps", 1e-5)))
    scale, shift = (torch.from_numpy(a) for a in scale_and_shift(node))
    with torch.no_grad():  # the same scale and shift, whatever mode the module is left in
        layer.weight.copy_(scale)
        layer.bias.copy_(shift)
    return layer


def _torch_step(layer, x, state):
    shape = (1, -1) + (1,) * (x.dim() - 2)
    return x * layer.weight.view(shape) + layer.bias.view(shape), state


_BEHAVIOUR = Behaviour(engine_op=_engine_op, torch_module=_torch_module, torch_step=_torch_step)

BEHAVIOURS = {"BatchNorm1d": _BEHAVIOUR, "BatchNorm2d": _BEHAVIOUR}
