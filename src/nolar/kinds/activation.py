"""ReLU (leaky when `negative_slope` is set) and Sigmoid, value by value. The batched engine and
torch compute them; the specified engine passes them through; a fixed-point chain refuses them
by name."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from nolar.kinds.parts import Behaviour, Finding

__all__ = ["BEHAVIOURS"]


def _slope(node: Any) -> float:
    return float(getattr(node, "negative_slope", None) or 0.0)


def _features(name: str, node: Any, shape: tuple[int, ...], out: list[Finding]):
    """The values it is declared over (what hls4ml builds) against those that reach it (what
    the engines compute)."""
    features = getattr(node, "features", None)
    if features != math.prod(shape):
        out.append(
            Finding("warning", name, "activation-features", f"features={features!r}, but "
                    f"{math.prod(shape)} values of shape {shape} reach it: simulate_batch "
                    "computes every one, the hls4ml translation builds features")
        )  # fmt: skip
    return shape


def _relu_shape(name: str, node: Any, shape: tuple[int, ...], out: list[Finding]):
    slope = getattr(node, "negative_slope", None)
    try:
        finite = slope is None or math.isfinite(float(slope))
    except (TypeError, ValueError):
        finite = False
    if not finite:
        out.append(
            Finding("error", name, "relu-slope", f"negative_slope {slope!r} is not a finite number")
        )
        return None
    return _features(name, node, shape, out)


def _engine_op(node: Any, sigmoid: bool) -> dict[str, Any]:
    return {"sigmoid": sigmoid, "slope": np.array([0.0 if sigmoid else _slope(node)], np.float32)}


def _relu_module(node: Any):
    import torch

    slope = _slope(node)
    return torch.nn.LeakyReLU(slope) if slope else torch.nn.ReLU()


def _sigmoid_module(node: Any):
    import torch

    return torch.nn.Sigmoid()


def _behaviour(module, sigmoid: bool, shape=None) -> Behaviour:
    return Behaviour(
        shape=shape,
        engine_op=lambda node, _shape, _in_shape: _engine_op(node, sigmoid),
        torch_module=module,
        torch_step=lambda layer, x, state: (layer(x), state),
    )


BEHAVIOURS = {
    "ReLU": _behaviour(_relu_module, False, _relu_shape),
    "Sigmoid": _behaviour(_sigmoid_module, True, _features),
}
