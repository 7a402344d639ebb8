"""A chain simulated in fixed point, quantised where the HLS code hls4ml writes for it
quantises (`simulate_batch(..., precision="ap_fixed<16,6>")`).

Per step and sample:
- the input, read as float64, is quantised to the input type (the result role);
- weights, biases and LIF parameters are constants, rounded to the nearest value of their type
  and saturated to its range (`quantize_constant`; `nolar.fpga` writes them so for hls4ml);
- a dense layer multiplies each input by its weight (weights in the weight type), each product
  taken into the accumulator type; the accumulator starts at the bias (bias type, then
  accumulator type) and adds the products in input order, each sum again in the accumulator
  type; the sum is then cast to the layer's result type;
- a LIF neuron leaks, `v = decay * (v - v_leak) + v_leak`, and integrates, `v = v + x`, each
  assignment in the membrane type (the LIF's result role), with decay, v_leak and threshold in
  its weight type; it fires on `v >= threshold` (a 1-bit spike) and resets to v_leak.

Every intermediate is held exactly in float64 and quantised by `nolar.fixed_point.quantize`;
types so wide that a product or a sum would not fit float64's 53 bits are refused. NaN and
infinite inputs are refused (a fixed-point type has no such values).
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable, Iterable
from typing import Any

import numpy as np

from nolar.chain import Chain, ChainLayer, read_chain
from nolar.fixed_point import FixedType, quantize, quantize_constant

__all__ = ["SPIKE_TYPE", "simulate_fixed"]

SPIKE_TYPE = FixedType(1, 1, signed=False)  # ap_uint<1>
_EXACT_BITS = 53
_CHUNK = 1 << 22  # float64 products held at once


# Exactness: a value of a type spans (integer bits with a sign, fraction bits); float64 holds
# every value spanning at most 53 bits exactly.
def _span(t: FixedType) -> tuple[int, int]:
    return t.integer + (0 if t.signed else 1), t.fraction


def _sum(a: tuple[int, int], b: tuple[int, int]) -> tuple[int, int]:
    return max(a[0], b[0]) + 1, max(a[1], b[1])


def _product(a: tuple[int, int], b: tuple[int, int]) -> tuple[int, int]:
    return a[0] + b[0], a[1] + b[1]


def _refuse_inexact(layer: ChainLayer, what: str, span: tuple[int, int]) -> None:
    bits = span[0] + span[1]
    if bits > _EXACT_BITS:
        raise ValueError(f"layer {layer.name!r}: {what} needs {bits} bits; the fixed-point "
                         f"simulation computes exactly with up to {_EXACT_BITS}")  # fmt: skip


def _check_dense(layer: ChainLayer, data: FixedType, n_in: int) -> None:
    t = layer.types
    _refuse_inexact(layer, f"the product of its input ({data}) and weights ({t.weight})",
                    _product(_span(data), _span(t.weight)))  # fmt: skip
    integer, fraction = _span(t.accum)
    _refuse_inexact(layer, f"the sum of {n_in} products and the bias in {t.accum}",
                    (integer + math.ceil(math.log2(n_in + 2)), fraction))  # fmt: skip


def _check_lif(layer: ChainLayer, data: FixedType) -> None:
    t = layer.types
    membrane, weight = _span(t.result), _span(t.weight)
    leak = _sum(_product(weight, _sum(membrane, weight)), weight)
    _refuse_inexact(layer, f"the leak decay * (v - v_leak) + v_leak in {t.weight} and {t.result}",
                    leak)  # fmt: skip
    _refuse_inexact(layer, f"the membrane ({t.result}) plus its input ({data})",
                    _sum(membrane, _span(data)))  # fmt: skip


@dataclasses.dataclass
class _Dense:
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
        return quantize(np.concatenate(acc) if acc else np.zeros((0, n_out)),
                        self.layer.types.result)  # fmt: skip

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
        reach = np.abs(self.bias) + (np.abs(x) @ self.abs_weight_t +
                                     self.weight.shape[1] * 2.0**-accum.fraction)  # fmt: skip
        return bool(np.any(reach > min(-low, high)))


@dataclasses.dataclass
class _LIF:
    layer: ChainLayer
    decay: np.ndarray
    v_leak: np.ndarray
    threshold: np.ndarray
    reset: np.ndarray  # v_leak in the membrane type

    def __call__(self, x: np.ndarray, membrane: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        t = self.layer.types.result
        v = quantize(self.decay * (membrane - self.v_leak) + self.v_leak, t)
        v = quantize(v + x, t)
        fire = v >= self.threshold
        return fire, np.where(fire, self.reset, v)


def _prepare(chain: Chain) -> list[tuple[ChainLayer, Any]]:
    from nolar.batch import lif_decay

    steps, data = [], chain.input_type
    for layer in chain.layers:
        t, node = layer.types, layer.node
        if layer.kind == "affine":
            weight = quantize_constant(np.asarray(node.weight, np.float32), t.weight)
            n_out, n_in = weight.shape
            bias = np.zeros(n_out) if node.bias is None else \
                quantize(quantize_constant(np.broadcast_to(np.asarray(node.bias, np.float32),
                                                           (n_out,)), t.bias), t.accum)  # fmt: skip
            _check_dense(layer, data, n_in)
            steps.append((layer, _Dense(layer, data, weight, bias)))
            data = t.result
        elif layer.kind == "lif":
            n = layer.out_shape[0]

            def param(value, n=n, t=t):
                return quantize_constant(np.broadcast_to(np.asarray(value, np.float32), (n,)),
                                         t.weight)  # fmt: skip

            _check_lif(layer, data)
            v_leak = param(node.v_leak)
            steps.append((layer, _LIF(layer, param(lif_decay(node.tau)), v_leak,
                                      param(node.v_threshold), quantize(v_leak, t.result))))  # fmt: skip
            data = SPIKE_TYPE
        else:
            steps.append((layer, None))
    return steps


def simulate_fixed(graph, precision, input_name: str, data: np.ndarray, per_step: bool,
                   n_steps: int, record: Iterable[str] = (),
                   progress: Callable[[int, int], Any] | None = None):  # fmt: skip
    """The fixed-point run behind `simulate_batch(precision=...)`: `data` is (B, n) or
    (B, T, n) for the chain's Input, read as float64 (hls4ml's `predict` takes float64 rows as
    they are). Records of values and the outputs are float64."""
    from nolar.batch import BatchResult, record_entries

    chain = read_chain(graph, precision, (data.shape[-1],))
    steps = _prepare(chain)
    batch = data.shape[0]
    lif_names = [layer.name for layer, _ in steps if layer.kind == "lif"]
    sizes = {chain.input: int(np.prod(chain.input_shape))}
    sizes.update({layer.name: int(np.prod(layer.out_shape)) for layer, _ in steps})
    sizes[chain.output] = sizes[steps[-1][0].name] if steps else sizes[chain.input]
    # Values in float64: a fixed-point type may hold more bits than a float32.
    records = {entry: np.zeros((batch, n_steps, sizes[name]),
                               np.uint8 if kind == "spikes" else np.float64)
               for entry, name, kind in record_entries(record, sizes, lif_names)}  # fmt: skip
    counts = {name: np.zeros((batch, sizes[name]), np.int32) for name in lif_names}
    membranes = {name: np.zeros((batch, sizes[name])) for name in lif_names}
    size = sizes[chain.input]
    constant = None if per_step else quantize(data.reshape(batch, size), chain.input_type)
    value = None
    for t in range(n_steps):
        value = quantize(data[:, t].reshape(batch, size), chain.input_type) if per_step \
            else constant  # fmt: skip
        _store(records, chain.input, t, value)
        for layer, op in steps:
            if layer.kind == "affine":
                value = op(value)
            elif layer.kind == "lif":
                fire, membranes[layer.name] = op(value, membranes[layer.name])
                counts[layer.name] += fire
                value = fire.astype(np.float64)
                _store(records, layer.name + ".v", t, membranes[layer.name])
            value = value.reshape(batch, sizes[layer.name])
            _store(records, layer.name, t, value)
        _store(records, chain.output, t, value)
        if progress is not None:
            progress(t + 1, n_steps)
    outputs = {}
    if value is not None:
        out_shape = steps[-1][0].out_shape if steps else chain.input_shape
        outputs[chain.output] = value.reshape((batch, *out_shape))
    return BatchResult(spike_counts=counts, outputs=outputs, records=records, n_steps=n_steps,
                       batch_size=batch)  # fmt: skip


def _store(records: dict[str, np.ndarray], entry: str, t: int, value: np.ndarray) -> None:
    if entry in records:
        records[entry][:, t] = value
