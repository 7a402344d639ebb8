"""Conv1d and Conv2d: weights (out, in, *kernel), a bias, stride and padding. The CPU engines
pass them through (as the specified engine does); torch computes them with its own layers."""

from __future__ import annotations

from typing import Any

import numpy as np

from nolar import ir
from nolar.kinds.nir_values import as_array, ints
from nolar.kinds.parts import Behaviour, NirContext

__all__ = ["BEHAVIOURS"]


def _torch_module(node: Any, name: str):
    import torch

    from nolar.kinds.torch_layers import with_parameters

    weight = np.asarray(node.weight)
    layer = getattr(torch.nn, name)(
        weight.shape[1],
        weight.shape[0],
        tuple(weight.shape[2:]),
        stride=node.stride,
        padding=node.padding,
        bias=node.bias is not None,
    )
    return with_parameters(layer, weight, node.bias)


def _from_nir(name: str, node: Any, ctx: NirContext):
    if np.any(as_array(node.dilation) != 1) or int(node.groups) != 1:
        raise ValueError(f"node {name!r}: dilation and groups other than 1 cannot be expressed")
    cls = ir.Conv1d if isinstance(node, ctx.nir.Conv1d) else ir.Conv2d
    padding = node.padding if isinstance(node.padding, str) else ints(node.padding)
    return cls(
        weight=as_array(node.weight).astype(np.float32),
        bias=as_array(node.bias).astype(np.float32),
        stride=ints(node.stride),
        padding=padding,
    )


def _behaviour(name: str) -> Behaviour:  # torch and NIR name the layers as the IR does
    return Behaviour(
        torch_module=lambda node: _torch_module(node, name),
        torch_step=lambda layer, x, state: (layer(x), state),
        from_nir=(name,),
        import_nir=_from_nir,
    )


BEHAVIOURS = {"Conv1d": _behaviour("Conv1d"), "Conv2d": _behaviour("Conv2d")}
