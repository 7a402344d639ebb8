"""BatchNorm1d and BatchNorm2d at inference: each channel's values scaled and shifted by its
running statistics, `(x - running_mean) / sqrt(running_var + eps) * gamma + beta`, computed as
torch computes it in evaluation mode (a scale and a shift per channel, then one multiply-add per
value). The batched engine and torch compute it; the specified engine passes it through; a
fixed-point chain refuses it by name."""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np

from nolar.kinds.parts import Behaviour, Finding

__all__ = ["BEHAVIOURS", "scale_and_shift"]

_STATISTICS = ("running_mean", "running_var", "gamma", "beta")


def _channels(node: Any) -> int | None:
    n = getattr(node, "num_features", None)
    return n if isinstance(n, int | np.integer) and not isinstance(n, bool) and n >= 1 else None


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


def _shape(name: str, node: Any, shape: tuple[int, ...], out: list[Finding]):
    n = _channels(node)
    kind = type(node).__name__
    if n is None:
        out.append(
            Finding(
                "error",
                name,
                "batch-norm-features",
                f"num_features {node.num_features!r} is not a whole number of 1 or more",
            )
        )
        return None
    if not shape or shape[0] != n:
        out.append(
            Finding(
                "error",
                name,
                "batch-norm-shape",
                f"a {kind} of {n} channels is fed "
                f"values of shape {shape}: their first dimension must be its channels",
            )
        )
        return None
    for field in _STATISTICS:
        value = getattr(node, field, None)
        if value is not None and np.size(value) != n:
            out.append(
                Finding(
                    "error",
                    name,
                    "batch-norm-statistic",
                    f"{field} has {np.size(value)} values for {n} channels",
                )
            )
            return None
    eps = getattr(node, "eps", 1e-5)
    eps = float(eps) if isinstance(eps, numbers.Real) and not isinstance(eps, bool) else None
    values = [
        np.asarray(getattr(node, f), np.float64)
        for f in _STATISTICS
        if getattr(node, f, None) is not None
    ]
    if not (eps is not None and math.isfinite(eps) and eps >= 0) or not all(
        np.isfinite(v).all() for v in values
    ):
        out.append(
            Finding(
                "error",
                name,
                "batch-norm-value",
                "its statistics and eps must be finite (and eps not negative)",
            )
        )
        return None
    var = getattr(node, "running_var", None)
    if var is not None and (np.asarray(var, np.float64) + eps <= 0).any():
        out.append(
            Finding(
                "error",
                name,
                "batch-norm-value",
                "running_var + eps must be above zero for every channel",
            )
        )
        return None
    return shape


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


_BEHAVIOUR = Behaviour(
    shape=_shape, engine_op=_engine_op, torch_module=_torch_module, torch_step=_torch_step
)

BEHAVIOURS = {"BatchNorm1d": _BEHAVIOUR, "BatchNorm2d": _BEHAVIOUR}
