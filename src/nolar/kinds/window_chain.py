"""Convolution and pooling in a chain: their fixed-point steps and their layers of the hls4ml
step model.

In fixed point a convolution is the dense layer of its window's matrix (`window_matrix`):
hls4ml's Conv2D takes each product into the accumulator type and adds the products to the bias
there, as the dense layer does; taps in the padding add zeros. Its sums follow another order
than the dense layer's, so a convolution's accumulator must wrap (sums that wrap are the same in
any order). Pooling takes the window's values in the data type: the maximum; or their sum in the
accumulator type, divided by the window's area for an average (truncated, as hls4ml's `y /=
length` is), then the result type. hls4ml has no sum pooling: the step model computes it as a
convolution of ones, one channel to itself, whose products are exact.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np

from nolar.fixed_point import FixedType, quantize, refuse_inexact, span
from nolar.kinds.affine import dense_fixed_step
from nolar.kinds.parts import ChainLayer, ChainRole, LayerTypes, StepModel
from nolar.kinds.window import Window, window_of

__all__ = ["conv_chain_role", "pool_chain_role", "window_matrix"]

_ONE = FixedType(1, 1, signed=False)  # ap_ufixed<1,1>: the weights of a sum pooling


def window_matrix(g: Window, weight: np.ndarray) -> np.ndarray:
    """The window's linear map as a matrix (out values x in values, C order) for a kernel
    (out channels, in channels / groups, kh, kw); taps outside the input are left out."""
    cg, og = g.channels // g.groups, g.out_channels // g.groups
    oy, ox = np.meshgrid(np.arange(g.out_height), np.arange(g.out_width), indexing="ij")
    plane = g.out_height * g.out_width
    out_pos = (oy * g.out_width + ox).ravel()
    matrix = np.zeros((g.out_channels * plane, g.channels * g.height * g.width))
    for ky in range(g.kernel[0]):
        y = (oy * g.stride[0] - g.padding[0] + ky * g.dilation[0]).ravel()
        for kx in range(g.kernel[1]):
            x = (ox * g.stride[1] - g.padding[1] + kx * g.dilation[1]).ravel()
            inside = (y >= 0) & (y < g.height) & (x >= 0) & (x < g.width)
            rows, at = out_pos[inside], (y * g.width + x)[inside]
            for o in range(g.out_channels):
                first = (o // og) * cg
                for ci in range(cg):
                    c = first + ci
                    matrix[o * plane + rows, c * g.height * g.width + at] = weight[o, ci, ky, kx]
    return matrix


def _refuse_saturating(layer: ChainLayer) -> None:
    if layer.types.accum.overflow != "WRAP":
        raise ValueError(
            f"layer {layer.name!r}: a convolution's or pooling's accumulator must wrap "
            f"({layer.types.accum} saturates): hls4ml adds its terms in another order than "
            "fixed point here, and saturating sums depend on the order"
        )


def conv_chain_role(one_d: bool) -> ChainRole:
    """The chain role of a convolution (over (C, L) where `one_d`)."""

    def fixed_step(layer: ChainLayer, data: FixedType):
        _refuse_saturating(layer)
        node, g = layer.node, window_of(layer.node, layer.in_shape)
        weight = np.asarray(node.weight, np.float32).reshape(
            g.out_channels, g.channels // g.groups, *g.kernel
        )
        bias = None
        if node.bias is not None:
            per_channel = np.asarray(node.bias, np.float32)
            bias = np.repeat(per_channel, g.out_height * g.out_width)
        return dense_fixed_step(layer, data, window_matrix(g, weight), bias)

    def hls_layer(layer: ChainLayer, model: StepModel):
        import torch

        from nolar.kinds.torch_layers import with_parameters

        node, t = layer.node, layer.types
        g = window_of(node, layer.in_shape)
        if g.groups != 1 or g.dilation != (1, 1):
            raise ValueError(
                f"layer {layer.name!r}: hls4ml 1.3 takes convolutions without groups or "
                f"dilation only (this one has groups {g.groups}, dilation {g.dilation}); the "
                "fixed-point simulation computes it"
            )
        weight = np.asarray(node.weight, np.float32).reshape(
            g.out_channels, g.channels // g.groups, *g.kernel
        )
        # A 1-D window is the 2-D one of height 1: torch's Conv1d takes its width.
        conv = (torch.nn.Conv1d if one_d else torch.nn.Conv2d)(
            g.channels,
            g.out_channels,
            g.kernel[1] if one_d else g.kernel,
            stride=g.stride[1] if one_d else g.stride,
            padding=g.padding[1] if one_d else g.padding,
            dilation=g.dilation[1] if one_d else g.dilation,
            groups=g.groups,
            bias=node.bias is not None,
        )
        if one_d:
            weight = weight[:, :, 0]
        bias = None
        if node.bias is not None:
            bias = model.constant(node.bias, t.bias, (g.out_channels,))
        return with_parameters(conv, model.constant(weight, t.weight, weight.shape), bias)

    return ChainRole("conv", fixed_step, hls_layer, _dense_precision)


def _dense_precision(t: LayerTypes) -> dict[str, FixedType]:
    return {"weight": t.weight, "bias": t.bias, "accum": t.accum, "result": t.result}


@dataclasses.dataclass
class _PoolFixed:
    layer: ChainLayer
    window: Window
    mode: str
    matrix: np.ndarray  # the window's ones (sum and average)

    def __call__(self, x: np.ndarray) -> np.ndarray:
        t, g = self.layer.types, self.window
        x = x.reshape(x.shape[0], -1)
        if self.mode == "MaxPool2d":  # padding's taps read -inf, which no value loses to
            best = np.where(self._inside, x[:, self._taps], -np.inf).max(axis=2)
            return quantize(quantize(best, t.accum), t.result)
        total = quantize(x @ self.matrix.T, t.accum)  # exact sums, wrapped (refused otherwise)
        if self.mode == "AvgPool2d":  # y /= area: the quotient truncated to the accumulator
            scale = 2.0**t.accum.fraction
            area = g.kernel[0] * g.kernel[1]
            total = quantize(np.floor(total / area * scale) / scale, t.accum)
        return quantize(total, t.result)

    def __post_init__(self):
        # Each output's taps inside the input, as one (outputs, most taps) table; a window cut
        # by the padding has fewer, the rest marked outside.
        rows, cols = np.nonzero(self.matrix)
        counts = np.bincount(rows, minlength=self.matrix.shape[0])
        self._taps = np.zeros((self.matrix.shape[0], max(1, counts.max(initial=0))), np.intp)
        self._inside = np.zeros(self._taps.shape, bool)
        slot = np.arange(rows.size) - np.repeat(np.cumsum(counts) - counts, counts)
        self._taps[rows, slot] = cols
        self._inside[rows, slot] = True


def pool_chain_role(mode: str) -> ChainRole:
    """The chain role of a pooling of `mode` ("AvgPool2d", "MaxPool2d", "SumPool2d")."""

    def fixed_step(layer: ChainLayer, data: FixedType):
        g = window_of(layer.node, layer.in_shape)
        ones = np.ones((g.channels, 1, *g.kernel))
        if mode != "MaxPool2d":
            _refuse_saturating(layer)
            integer, fraction = span(layer.types.accum)
            if span(data)[1] > fraction:
                raise ValueError(
                    f"layer {layer.name!r}: {layer.types.accum} holds fewer fraction bits than "
                    f"its input ({data}): the window's sum is not exact"
                )
            area = g.kernel[0] * g.kernel[1]
            refuse_inexact(
                layer.name,
                f"the window's sum in {layer.types.accum}",
                (integer + math.ceil(math.log2(area + 1)), fraction),
            )
        depthwise = dataclasses.replace(g, out_channels=g.channels, groups=g.channels)
        return _PoolFixed(layer, g, mode, window_matrix(depthwise, ones)), layer.types.result

    def hls_layer(layer: ChainLayer, model: StepModel):
        import torch

        g = window_of(layer.node, layer.in_shape)
        if mode == "MaxPool2d":
            return torch.nn.MaxPool2d(g.kernel, g.stride, g.padding)
        if mode == "AvgPool2d":
            return torch.nn.AvgPool2d(g.kernel, g.stride, g.padding)
        # A sum: a convolution of ones, each channel to itself (weights 0 or 1, exact).
        conv = torch.nn.Conv2d(g.channels, g.channels, g.kernel, g.stride, g.padding, bias=False)
        with torch.no_grad():
            conv.weight.zero_()
            for c in range(g.channels):
                conv.weight[c, c] = 1.0
        return conv

    def precision(t: LayerTypes) -> dict[str, FixedType]:
        if mode == "SumPool2d":
            return {"weight": _ONE, "bias": t.bias, "accum": t.accum, "result": t.result}
        return {"accum": t.accum, "result": t.result}

    return ChainRole("pool", fixed_step, hls_layer, precision)
