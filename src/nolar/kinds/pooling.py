"""Pooling over (C, H, W): MaxPool2d takes each window's maximum (padding ignored), AvgPool2d
its sum divided by the window's area (padding counted as zeros, as torch's default) and
SumPool2d its sum (Sinabs's and NIR's). The batched engine computes them; the specified engine
passes them through."""

from __future__ import annotations

import copy
from typing import Any

import numpy as np

from nolar import ir
from nolar.kinds.nir_values import non_integral, pair
from nolar.kinds.parts import Behaviour, NirContext
from nolar.kinds.window import pair as window_pair
from nolar.kinds.window import pool_stride, window_of
from nolar.kinds.window_chain import pool_chain_role

__all__ = ["BEHAVIOURS"]


_MODES = ("AvgPool2d", "MaxPool2d", "SumPool2d")  # the engine's PoolMode, in order


def _engine_op(node: Any, shape, in_shape, name: str) -> dict[str, Any]:
    if shape is None:
        return {}
    return {"window": window_of(node, in_shape).fields(), "mode": _MODES.index(name)}


def _torch_module(node: Any, name: str):
    import torch

    stride = pool_stride(node)
    if name == "SumPool2d":  # the average with a divisor of 1
        return torch.nn.AvgPool2d(node.kernel_size, stride, node.padding, divisor_override=1)
    return getattr(torch.nn, name)(node.kernel_size, stride=stride, padding=node.padding)


def _to_nir(name: str, node: Any, ctx: NirContext, cls: str):
    kernel = window_pair(node.kernel_size, False, 1)
    stride = window_pair(pool_stride(node) or node.kernel_size, False, 1)
    padding = window_pair(node.padding, False, 0)
    return getattr(ctx.nir, cls)(
        kernel_size=np.array(kernel), stride=np.array(stride), padding=np.array(padding)
    )


def _hls_node(node: Any) -> Any:
    """The node as the hls4ml translation unpacks it: a kernel_size, stride or padding given as
    one number (or as an array, whose truth is ambiguous there) as the pair every other path
    reads it as; the node itself where nothing changes."""
    sizes = {}
    for field, fill in (("kernel_size", 1), ("stride", 1), ("padding", 0)):
        value = getattr(node, field, None)
        if field == "stride" and pool_stride(node) is None:
            if isinstance(value, np.ndarray):
                sizes[field] = None  # the kernel's
        elif isinstance(value, int | np.integer | np.ndarray) and not isinstance(value, bool):
            as_pair = window_pair(value, False, fill)
            if as_pair is not None:  # else the translation's own error stands
                sizes[field] = as_pair
    if not sizes:
        return node
    copied = copy.copy(node)
    for field, value in sizes.items():
        setattr(copied, field, value)
    return copied


def _from_nir(name: str, node: Any, ctx: NirContext):
    cls = ir.SumPool2d if isinstance(node, ctx.nir.SumPool2d) else ir.AvgPool2d
    return cls(
        kernel_size=pair(node.kernel_size), stride=pair(node.stride), padding=pair(node.padding)
    )


def _behaviour(name: str, nir_name: str | None = None) -> Behaviour:
    return Behaviour(
        engine_op=lambda node, shape, in_shape: _engine_op(node, shape, in_shape, name),
        torch_module=lambda node: _torch_module(node, name),
        torch_step=lambda layer, x, state: (layer(x), state),
        chain=pool_chain_role(name),
        to_nir=None if nir_name is None else lambda n, node, ctx: _to_nir(n, node, ctx, nir_name),
        from_nir=() if nir_name is None else (nir_name,),
        import_nir=None if nir_name is None else _from_nir,
        nir_refused=lambda node, ctx: non_integral(node, ("kernel_size", "stride", "padding")),
        hls_node=_hls_node,
    )


# NIR has no maximum pooling.
BEHAVIOURS = {
    "MaxPool2d": _behaviour("MaxPool2d"),
    "AvgPool2d": _behaviour("AvgPool2d", "AvgPool2d"),
    "SumPool2d": _behaviour("SumPool2d", "SumPool2d"),
}
