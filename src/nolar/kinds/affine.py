"""Affine: a dense layer, y = W x + b, with W (outputs x inputs) and b (outputs,) or None."""

from __future__ import annotations

import dataclasses
import math
from typing import Any

import numpy as np

from nolar import ir
from nolar.fixed_point import (
    FixedType,
    codes,
    quantize,
    quantize_constant,
    refuse_inexact,
    span,
    span_product,
)
from nolar.kinds.lif_update import stored_bytes
from nolar.kinds.nir_values import as_array
from nolar.kinds.parts import (
    Behaviour,
    ChainLayer,
    ChainRole,
    LayerTypes,
    NirContext,
    StepModel,
    f32,
)

__all__ = ["BEHAVIOURS", "DenseFixed", "dense_fixed_step"]

_CHUNK = 1 << 22  # float64 products the fixed-point layer holds at once


def _engine_op(node: Any, shape: tuple[int, ...] | None, _in_shape=None) -> dict[str, Any]:
    if shape is None:  # never reached: nothing to lay out
        return {}
    weight = np.asarray(node.weight)
    n_out, n_in = weight.shape
    padded = -(-n_out // 8) * 8  # rows padded to whole vectors of 8
    wt = np.zeros((n_in, padded), np.float32)
    wt[:, :n_out] = weight.T
    bias = None
    if node.bias is not None:
        bias = np.zeros(padded, np.float32)
        bias[:n_out] = f32(node.bias, n_out)
    # The nonzero weights each input reaches: its synaptic operations when it is active.
    reach = np.count_nonzero(weight, axis=0).astype(np.int64)
    return {"size": n_out, "n_in": n_in, "wt": wt, "bias": bias, "reach": reach}


# ---- fixed point: products into the accumulator from the bias, in input order ----


@dataclasses.dataclass
class DenseFixed:
    layer: ChainLayer
    data: FixedType
    weight: np.ndarray  # (n_out, n_in), quantised
    bias: np.ndarray  # (n_out,), in the accumulator type

    def __post_init__(self):
        # For the bounds each step takes: the weights do not change.
        self.abs_weight_t = np.abs(self.weight).T
        self.largest_weight = float(self.abs_weight_t.max(initial=0.0))

    def __call__(self, x: np.ndarray) -> np.ndarray:
        n_out, n_in = self.weight.shape
        x = x.reshape(x.shape[0], n_in)
        # Products are held per (sample, output, input): a bounded number of samples at once.
        rows = max(1, _CHUNK // max(1, self.weight.size))
        acc = [self._accumulate(x[i : i + rows]) for i in range(0, x.shape[0], rows)]
        return quantize(
            np.concatenate(acc) if acc else np.zeros((0, n_out)), self.layer.types.result
        )

    def _accumulate(self, x: np.ndarray) -> np.ndarray:
        t, w = self.layer.types, self.weight
        low, high = t.accum.limits
        bound = float(np.abs(x).max(initial=0.0)) * self.largest_weight
        # Spikes (whole numbers) times weights need no more fraction bits than the weights.
        fraction = 0 if np.array_equal(x, np.floor(x)) else self.data.fraction
        exact = fraction + t.weight.fraction <= t.accum.fraction and -bound >= low and bound <= high
        if t.accum.overflow == "WRAP" or not self._may_overflow(x):
            # Wrapping sums (or sums that never overflow) equal the wrapped total.
            total = x @ w.T if exact else self._products(x).sum(axis=-1)
            return quantize(self.bias + total, t.accum)
        products = self._products(x)
        acc = np.broadcast_to(self.bias, (x.shape[0], w.shape[0])).copy()
        for i in range(w.shape[1]):
            acc = quantize(acc + products[:, :, i], t.accum)
        return acc

    def _products(self, x: np.ndarray) -> np.ndarray:
        return quantize(x[:, None, :] * self.weight[None], self.layer.types.accum)

    def _may_overflow(self, x: np.ndarray) -> bool:
        accum = self.layer.types.accum
        low, high = accum.limits
        # A product taken into the accumulator may grow by up to one of its steps.
        reach = np.abs(self.bias) + (
            np.abs(x) @ self.abs_weight_t + self.weight.shape[1] * 2.0**-accum.fraction
        )
        return bool(np.any(reach > min(-low, high)))


def _fixed_step(layer: ChainLayer, data: FixedType):
    node = layer.node
    weight = np.asarray(node.weight, np.float32)
    bias = None if node.bias is None else f32(node.bias, weight.shape[0])
    return dense_fixed_step(layer, data, weight, bias)


def _rtl(layer: ChainLayer, data: FixedType):
    """Its weights input-major (all of one input's outputs together, as events read them) and
    its bias in the accumulator's codes."""
    step, result = _fixed_step(layer, data)
    t = layer.types
    role = {
        "role": "synapse",
        "weight": t.weight,
        "accum": t.accum,
        "result": t.result,
        "weights": codes(step.weight.T, t.weight),
        "bias": codes(step.bias, t.accum),
    }
    return role, result


def dense_fixed_step(layer: ChainLayer, data: FixedType, weight: np.ndarray, bias):
    """A dense layer's fixed-point step for the float32 weight matrix (out x in) and bias (out,
    or None), rounded to the layer's weight and bias types: an Affine's, or a convolution's as
    the dense matrix of its window."""
    t = layer.types
    weight = quantize_constant(weight, t.weight)
    n_out, n_in = weight.shape
    bias = (
        np.zeros(n_out)
        if bias is None
        else quantize(quantize_constant(np.asarray(bias, np.float32), t.bias), t.accum)
    )
    refuse_inexact(
        layer.name,
        f"the product of its input ({data}) and weights ({t.weight})",
        span_product(span(data), span(t.weight)),
    )
    integer, fraction = span(t.accum)
    refuse_inexact(
        layer.name,
        f"the sum of {n_in} products and the bias in {t.accum}",
        (integer + math.ceil(math.log2(n_in + 2)), fraction),
    )
    return DenseFixed(layer, data, weight, bias), t.result


def _hls_layer(layer: ChainLayer, model: StepModel):
    import torch

    from nolar.kinds.torch_layers import with_parameters

    node, t = layer.node, layer.types
    weight = np.asarray(node.weight)
    n_out, n_in = weight.shape
    bias = None if node.bias is None else model.constant(node.bias, t.bias, (n_out,))
    linear = torch.nn.Linear(n_in, n_out, bias=bias is not None)
    return with_parameters(linear, model.constant(weight, t.weight, weight.shape), bias)


def _hls_precision(t: LayerTypes) -> dict[str, FixedType]:
    return {"weight": t.weight, "bias": t.bias, "accum": t.accum, "result": t.result}


# ---- torch and NIR ----


def _torch_module(node: Any):
    import torch

    from nolar.kinds.torch_layers import with_parameters

    weight = np.asarray(node.weight)
    layer = torch.nn.Linear(weight.shape[1], weight.shape[0], bias=node.bias is not None)
    return with_parameters(layer, weight, node.bias)


def _to_nir(name: str, node: Any, ctx: NirContext):
    gain = ctx.gains.get(name, 1.0)
    weight = np.asarray(node.weight) * np.asarray(gain)[..., None]
    if node.bias is None:
        return ctx.nir.Linear(weight=weight)
    return ctx.nir.Affine(weight=weight, bias=np.asarray(node.bias) * gain)


def _from_nir(name: str, node: Any, ctx: NirContext):
    weight = as_array(node.weight).astype(np.float32)
    bias = as_array(node.bias).astype(np.float32) if isinstance(node, ctx.nir.Affine) else None
    return ir.Affine(weight=weight, bias=bias)


BEHAVIOURS = {
    "Affine": Behaviour(
        dense=True,
        engine_op=_engine_op,
        chain=ChainRole("affine", _fixed_step, _hls_layer, _hls_precision),
        rtl=_rtl,
        torch_module=_torch_module,
        footprint=lambda node: stored_bytes(node.weight, node.bias),
        torch_step=lambda layer, x, state: (layer(x.flatten(1)), state),
        to_nir=_to_nir,
        from_nir=("Affine", "Linear"),
        import_nir=_from_nir,
    ),
    # The specified IR's spiking dense layer, which every path passes through unchanged.
    "SpikingAffine": Behaviour(),
}
