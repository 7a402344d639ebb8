"""ReLU (leaky when `negative_slope` is set) and Sigmoid, value by value. The batched engine and
torch compute them; the specified engine passes them through; a fixed-point chain refuses them
by name."""

from __future__ import annotations

from typing import Any

import numpy as np

from nolar.kinds.parts import Behaviour

__all__ = ["BEHAVIOURS"]


def _slope(node: Any) -> float:
    return float(getattr(node, "negative_slope", None) or 0.0)


def _engine_op(node: Any, sigmoid: bool) -> dict[str, Any]:
    return {"sigmoid": sigmoid, "slope": np.array([0.0 if sigmoid else _slope(node)], np.float32)}


def _relu_module(node: Any):
    import torch

    slope = _slope(node)
    return torch.nn.LeakyReLU(slope) if slope else torch.nn.ReLU()


def _sigmoid_module(node: Any):
    import torch

    return torch.nn.Sigmoid()


def _behaviour(module, sigmoid: bool) -> Behaviour:
    return Behaviour(
        engine_op=lambda node, _shape, _in_shape: _engine_op(node, sigmoid),
        torch_module=module,
        torch_step=lambda layer, x, state: (layer(x), state),
    )


BEHAVIOURS = {
    "ReLU": _behaviour(_relu_module, False),
    "Sigmoid": _behaviour(_sigmoid_module, True),
}
