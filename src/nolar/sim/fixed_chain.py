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
  its weight type; it fires on `v >= threshold` (a 1-bit spike) and resets by its mode; a
  multi-spike LIF fires floor(v / threshold) spikes where v > 0, an 8-bit count (more in one
  step is refused), and rests or takes that many thresholds off, in the membrane type;
- a CubaLIF's current first decays and takes the input, `i = decay_syn * i + x`, in the
  membrane type, then its membrane steps as a LIF's with the current as its input;
- an LI leaks and integrates as a LIF's membrane does, and its value is its membrane;
- a recurrent dense layer (an Affine on a back edge from a neuron layer to itself) computes,
  as any dense layer, from the layer's spikes; the layer adds its value of the step before
  (none at the first step) to its input, exactly, before its own assignment quantises.

Every intermediate is held exactly in float64 and quantised by `nolar.fixed_point.quantize`;
types so wide that a product or a sum would not fit float64's 53 bits are refused. NaN and
infinite inputs are refused (a fixed-point type has no such values).
"""

from __future__ import annotations

from collections.abc import Callable, Iterable
from typing import Any

import numpy as np

from nolar.fixed_point import FixedType, quantize
from nolar.kinds.lif import SPIKE_TYPE
from nolar.sim.chain import Chain, ChainLayer, read_chain
from nolar.sim.result import BatchResult, record_entries

__all__ = ["simulate_fixed"]


def _prepare(chain: Chain) -> tuple[list[tuple[ChainLayer, Any]], dict[str, Any]]:
    """Each layer with its fixed-point step (None: it changes no value), the type of the data
    between layers followed from the input's; and each recurrent dense layer's step, by the
    neuron layer it feeds."""
    steps, loops, data = [], {}, chain.input_type
    for layer in chain.layers:
        rec = chain.recurrent.get(layer.name)
        if rec is not None:
            loops[layer.name], rec_type = rec.kind.chain.fixed_step(rec, SPIKE_TYPE)
            data = joined_type(data, rec_type)
        step, data = layer.kind.chain.fixed_step(layer, data)
        steps.append((layer, step))
    return steps, loops


def joined_type(a: FixedType, b: FixedType) -> FixedType:
    """A type that holds the exact sum of a value of `a` and one of `b`."""
    fraction = max(a.fraction, b.fraction)
    integer = max(a.integer, b.integer) + 1
    return FixedType(integer + fraction, integer)


def simulate_fixed(
    graph,
    precision,
    input_name: str,
    data: np.ndarray,
    per_step: bool,
    n_steps: int,
    record: Iterable[str] = (),
    progress: Callable[[int, int], Any] | None = None,
):
    """The fixed-point run behind `simulate_batch(precision=...)`: `data` is (B, n) or
    (B, T, n) for the chain's Input, read as float64 (hls4ml's `predict` takes float64 rows as
    they are). Records of values and the outputs are float64."""
    chain = read_chain(graph, precision, (data.shape[-1],), recurrent=True)
    steps, loops = _prepare(chain)
    batch = data.shape[0]
    lif_names = [layer.name for layer, _ in steps if layer.kind.neuron]
    currents = [layer.name for layer, _ in steps if layer.kind.current]
    sizes = {chain.input: int(np.prod(chain.input_shape))}
    sizes.update({layer.name: int(np.prod(layer.out_shape)) for layer, _ in steps})
    sizes.update({rec.name: int(np.prod(rec.out_shape)) for rec in chain.recurrent.values()})
    fed_back: dict[str, np.ndarray] = {}  # neuron layer -> its recurrent layer's last value
    sizes[chain.output] = sizes[steps[-1][0].name] if steps else sizes[chain.input]
    # Values in float64: a fixed-point type may hold more bits than a float32.
    records = {
        entry: np.zeros((batch, n_steps, sizes[name]), np.uint8 if kind == "spikes" else np.float64)
        for entry, name, kind in record_entries(record, sizes, lif_names, currents)
    }
    counts = {name: np.zeros((batch, sizes[name]), np.int32) for name in lif_names}
    membranes = {name: np.zeros((batch, sizes[name])) for name in lif_names}
    size = sizes[chain.input]
    constant = None if per_step else quantize(data.reshape(batch, size), chain.input_type)
    value = None
    for t in range(n_steps):
        value = (
            quantize(data[:, t].reshape(batch, size), chain.input_type) if per_step else constant
        )
        _store(records, chain.input, t, value)
        for layer, op in steps:
            if layer.name in fed_back:  # the recurrent layer's value of the step before
                value = value.reshape(batch, -1) + fed_back[layer.name]
            if layer.kind.neuron:
                fire, membranes[layer.name] = op(value, membranes[layer.name])
                counts[layer.name] += fire.astype(np.int32)  # spikes, or counts
                value = fire.astype(np.float64)
                _store(records, layer.name + ".v", t, membranes[layer.name])
                if layer.kind.current:
                    _store(records, layer.name + ".i", t, op.current)
            elif op is not None:
                value = op(value)
            value = value.reshape(batch, sizes[layer.name])
            _store(records, layer.name, t, value)
            if layer.name in loops:
                rec = chain.recurrent[layer.name]
                fed_back[layer.name] = loops[layer.name](value).reshape(batch, -1)
                _store(records, rec.name, t, fed_back[layer.name])
        _store(records, chain.output, t, value)
        if progress is not None:
            progress(t + 1, n_steps)
    outputs = {}
    if value is not None:
        out_shape = steps[-1][0].out_shape if steps else chain.input_shape
        outputs[chain.output] = value.reshape((batch, *out_shape))
    # A layer of more dimensions is counted and recorded in its own shape, as simulate_batch's.
    shapes = {layer.name: layer.out_shape for layer, _ in steps}
    shapes[chain.input] = chain.input_shape
    counts = {name: c.reshape((batch, *shapes[name])) for name, c in counts.items()}
    for entry in records:
        state = entry not in shapes and entry.endswith((".v", ".i"))  # a membrane, a current
        shape = shapes.get(entry[:-2] if state else entry)
        if shape is not None and len(shape) > 1:
            records[entry] = records[entry].reshape((batch, n_steps, *shape))
    return BatchResult(
        spike_counts=counts, outputs=outputs, records=records, n_steps=n_steps, batch_size=batch
    )


def _store(records: dict[str, np.ndarray], entry: str, t: int, value: np.ndarray) -> None:
    if entry in records:
        records[entry][:, t] = value
