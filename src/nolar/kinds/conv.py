"""Conv1d and Conv2d: weights (out, in / groups, *kernel), a bias, stride, padding, dilation and
groups, over inputs (C, L) and (C, H, W). The batched engine computes them (event-driven where
the input is sparse); the specified engine passes them through, as it always did; torch
computes them with its own layers."""

from __future__ import annotations

from typing import Any

import numpy as np

from nolar import ir
from nolar.kinds.lif_update import stored_bytes
from nolar.kinds.nir_values import as_array, ints, non_integral
from nolar.kinds.parts import Behaviour, NirContext
from nolar.kinds.window import pair as window_pair
from nolar.kinds.window import window_of
from nolar.kinds.window_chain import conv_chain_role

__all__ = ["BEHAVIOURS"]


def _engine_op(node: Any, shape, in_shape, one_d: bool) -> dict[str, Any]:
    if shape is None:
        return {}
    weight = np.asarray(node.weight)
    kernel = (1, weight.shape[2]) if one_d else tuple(weight.shape[2:])
    window = window_of(node, in_shape)
    bias = None if node.bias is None else np.ascontiguousarray(node.bias, np.float32)
    taps = weight.reshape(window.groups, -1, weight.shape[1], *kernel)  # (groups, og, cg, kh, kw)
    # The nonzero weights each (input channel, tap) reaches over its group's output channels.
    reach = np.count_nonzero(taps, axis=1).reshape(window.channels, *kernel).astype(np.int64)
    weight = np.asarray(weight.reshape(weight.shape[0], -1, *kernel), np.float32)
    return {
        "window": window.fields(),
        "weight": np.ascontiguousarray(weight),
        # (in / groups, kh, kw, out): each tap's output channels side by side, for events
        "weight_taps": np.ascontiguousarray(weight.transpose(1, 2, 3, 0)),
        "bias": bias,
        "reach": reach,
    }


def _dense_cost(node: Any, in_shape, one_d: bool) -> tuple[int, int]:
    """(multiply-accumulates of one step, weight words): every in-bounds tap of every output,
    as a dense convolution computes them; its weights and bias."""
    weight = np.asarray(node.weight)
    g = window_of(node, in_shape)

    def in_bounds(size, out, k, stride, pad, dilation):
        positions = np.arange(out)[:, None] * stride - pad + np.arange(k)[None, :] * dilation
        return int(((positions >= 0) & (positions < size)).sum())

    rows = in_bounds(g.height, g.out_height, g.kernel[0], g.stride[0], g.padding[0], g.dilation[0])
    cols = in_bounds(g.width, g.out_width, g.kernel[1], g.stride[1], g.padding[1], g.dilation[1])
    words = weight.size + (0 if node.bias is None else np.size(node.bias))
    return g.out_channels * (g.channels // g.groups) * rows * cols, int(words)


def _torch_module(node: Any, name: str):
    import torch

    from nolar.kinds.torch_layers import with_parameters

    weight = np.asarray(node.weight)
    layer = getattr(torch.nn, name)(
        weight.shape[1] * getattr(node, "groups", 1),
        weight.shape[0],
        tuple(weight.shape[2:]),
        stride=node.stride,
        padding=node.padding,
        dilation=getattr(node, "dilation", 1),
        groups=getattr(node, "groups", 1),
        bias=node.bias is not None,
    )
    return with_parameters(layer, weight, node.bias)


def _to_nir(name: str, node: Any, ctx: NirContext, one_d: bool):
    weight = np.asarray(node.weight, np.float64)
    bias = np.zeros(weight.shape[0]) if node.bias is None else np.asarray(node.bias, np.float64)
    in_shape = ctx.inputs.get(name)
    size = None if in_shape is None else (int(in_shape[-1]) if one_d else tuple(in_shape[1:]))
    if one_d:
        return ctx.nir.Conv1d(
            size,
            weight,
            int(node.stride),
            node.padding,
            int(getattr(node, "dilation", 1)),
            int(node.groups),
            bias,
        )
    stride = window_pair(node.stride, False, 1)
    padding = node.padding if isinstance(node.padding, str) else window_pair(node.padding, False, 0)
    dilation = window_pair(getattr(node, "dilation", 1), False, 1)
    if None in (stride, padding, dilation):
        raise ValueError(f"node {name!r}: stride, padding or dilation is not one or two sizes")
    return ctx.nir.Conv2d(size, weight, stride, padding, dilation, int(node.groups), bias)


def _from_nir(name: str, node: Any, ctx: NirContext):
    cls = ir.Conv1d if isinstance(node, ctx.nir.Conv1d) else ir.Conv2d
    padding = node.padding if isinstance(node.padding, str) else ints(node.padding)
    return cls(
        weight=as_array(node.weight).astype(np.float32),
        bias=as_array(node.bias).astype(np.float32),
        stride=ints(node.stride),
        padding=padding,
        dilation=ints(node.dilation),
        groups=int(node.groups),
    )


_NIR_SIZES = ("stride", "padding", "dilation", "groups", "input_shape")


def _behaviour(name: str) -> Behaviour:  # torch and NIR name the layers as the IR does
    one_d = name == "Conv1d"
    return Behaviour(
        engine_op=lambda node, shape, in_shape: _engine_op(node, shape, in_shape, one_d),
        dense_cost=lambda node, in_shape: _dense_cost(node, in_shape, one_d),
        # Counted by its own rule below, not the specified profiler's (a MAC per weight).
        cost_stand_in=lambda node: ir.Flatten(),
        chain=conv_chain_role(one_d),
        torch_module=lambda node: _torch_module(node, name),
        footprint=lambda node: stored_bytes(node.weight, node.bias),
        torch_step=lambda layer, x, state: (layer(x), state),
        to_nir=lambda n, node, ctx: _to_nir(n, node, ctx, one_d),
        from_nir=(name,),
        import_nir=_from_nir,
        nir_refused=lambda node, ctx: non_integral(node, _NIR_SIZES),
    )


BEHAVIOURS = {"Conv1d": _behaviour("Conv1d"), "Conv2d": _behaviour("Conv2d")}
