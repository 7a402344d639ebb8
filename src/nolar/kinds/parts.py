"""The parts a kind module fills in (`Behaviour`, `ChainRole`) and the records its parts are
given (`ChainLayer`, `LayerTypes`). Nothing here knows a particular kind."""

from __future__ import annotations

import dataclasses
from collections.abc import Callable
from typing import Any

import numpy as np

from nolar import _batch
from nolar.fixed_point import FixedType

__all__ = [
    "Behaviour",
    "ChainLayer",
    "ChainRole",
    "Finding",
    "HlsNeuron",
    "LayerTypes",
    "NirContext",
    "StepModel",
    "array_findings",
    "f32",
]


@dataclasses.dataclass(frozen=True)
class Finding:
    """One thing wrong with a graph: `severity` is "error" or "warning" (or "info", a note of how
    an input was read); `node` names the node (None for the graph as a whole); `code` is a
    short stable identifier of the rule."""

    severity: str
    node: str | None
    code: str
    message: str

    def __str__(self) -> str:
        where = f"node '{self.node}': " if self.node is not None else ""
        return f"{self.severity}: {where}{self.message}"


def array_findings(
    name: str, label: str, value: Any, out: list[Finding], infinity: bool = False
) -> None:
    """Element types and values the engine computes with wrongly or by surprise (`infinity`:
    +inf is a meaningful value here), as the kinds' shape rules check their parameters."""
    out.extend(Finding(s, name, c, m) for s, c, m in _batch.value_findings(label, value, infinity))


#: A time constant (in steps) above which nothing leaks over any plausible run.
LONGEST_TAU_STEPS: float = _batch.LONGEST_TAU_STEPS


def neuron_count(node: Any) -> int:
    """A neuron layer's size as its thresholds give it (0 when they are no array): their count,
    for a layer no value reaches and whose shape is therefore unknown."""
    threshold = getattr(node, "v_threshold", None)
    return threshold.size if isinstance(threshold, np.ndarray) and threshold.ndim else 0


def per_neuron_values(value: Any, shape: tuple[int, ...]) -> np.ndarray:
    """A parameter (a number, an array that broadcasts to the shape, or one value per neuron in
    C order, as the shape rule takes it) as one float32 per neuron, flat in C order."""
    array = np.asarray(value, dtype=np.float32)
    n = int(np.prod(shape))
    if array.ndim == 1 and array.size == n:
        return np.ascontiguousarray(array)
    return np.ascontiguousarray(np.broadcast_to(array, shape).reshape(n))


def f32(value: Any, n: int) -> np.ndarray:
    """`value` broadcast to n float32 values, contiguous (a parameter per neuron or output)."""
    return np.ascontiguousarray(np.broadcast_to(np.asarray(value, dtype=np.float32), (n,)))


@dataclasses.dataclass(frozen=True)
class LayerTypes:
    weight: FixedType  # weights and, for a LIF, decay, v_leak and threshold
    bias: FixedType
    accum: FixedType
    result: FixedType  # a dense layer's output, a LIF's membrane


@dataclasses.dataclass(frozen=True)
class ChainLayer:
    name: str
    kind: Any  # the node's Kind (nolar.kinds), whose `chain` is its role here
    node: Any
    types: LayerTypes
    in_shape: tuple[int, ...]
    out_shape: tuple[int, ...]


@dataclasses.dataclass(frozen=True)
class HlsNeuron:
    """A neuron kind's own hls4ml layer, which `nolar.fpga.hls4ml_lif` builds and registers
    from this declaration: the layer class `layer`, parsed from the torch module class `module`
    of the step model (defined in that module), calling nnet::`function` of nnet_lif.h with its
    config struct nnet::`function`_config.

    parameters: its per-neuron weights in the call's order (the module's buffers of those
        names, or its `lif`'s); settings: (name, C type, the value read from the module) of
        each constant of its config; spiking: its output is 1-bit spikes (else its values, in
        the membrane type)."""

    layer: str
    module: str
    function: str
    parameters: tuple[str, ...]
    settings: tuple[tuple[str, str, Callable[[Any], Any]], ...] = ()
    spiking: bool = True


@dataclasses.dataclass(frozen=True)
class ChainRole:
    """A kind's layer in a chain: the fixed-point simulation and the hls4ml model.

    fixed_step(layer, data type) -> (a step, the type of its output): the step is called with
        the batch's values, (B, *in_shape), or is None for a layer that changes no value; a
        neuron layer's step is also given its membranes and returns (spikes, membranes).
    hls_layer(layer, StepModel) -> the step model's torch layer, or None to leave the layer out.
    hls_precision(types) -> hls4ml's precision keys for the layer (None: none of its own).
    in_step_model(layer, shaped) -> whether hls_layer gives the step model a layer (hls4ml
        names the model's layers by their position); `shaped`: the model takes its input in
        its (C, H, W) shape (a chain with a convolution or pooling), not flat.
    hls_neuron: the kind's own hls4ml layer, for a layer hls4ml lacks (None: hls4ml's own).
    """

    label: str
    fixed_step: Callable[[ChainLayer, FixedType], tuple[Any, FixedType]]
    hls_layer: Callable[[ChainLayer, StepModel], Any]
    hls_precision: Callable[[LayerTypes], dict[str, FixedType]] | None = None
    in_step_model: Callable[[ChainLayer, bool], bool] = lambda layer, shaped: True
    hls_neuron: HlsNeuron | None = None


@dataclasses.dataclass(frozen=True)
class StepModel:
    """What a chain layer's hls4ml step-model layer is built with: the LIF extension module,
    `constant(value, type, shape)` (the float32 constant hls4ml receives) and the steps after
    which membranes return to 0."""

    extension: Any
    constant: Callable[[Any, FixedType, tuple[int, ...]], np.ndarray]
    steps_per_sample: int
    shaped: bool = False  # the input in its (C, H, W) shape, not flat


@dataclasses.dataclass
class NirContext:
    """What a kind's NIR mapping reads and gathers while a graph is exported or imported."""

    nir: Any  # the nir package
    dt: float
    reset: str = "leak"  # import: the reset of the neurons (NIR does not carry it)
    decay: str = "euler"  # import: "euler" (forward Euler) or "exp" (exact exponential decay)
    neuron_input: str = "nir"  # import: "nir" (R dt / tau) or "unit" (see nir_conventions)
    synaptic_input: str = "nir"  # import: a CubaLIF's "nir", "direct" or "decayed" input
    shapes: dict[str, tuple[int, ...] | None] = dataclasses.field(default_factory=dict)
    inputs: dict[str, tuple[int, ...]] = dataclasses.field(default_factory=dict)  # export
    gains: dict[str, Any] = dataclasses.field(default_factory=dict)  # export: Affine row factors
    factor_in_weights: bool = False
    nodes: dict[str, Any] = dataclasses.field(default_factory=dict)  # import: the NIR nodes
    edges: list[tuple[str, str]] = dataclasses.field(default_factory=list)
    factors: dict[str, Any] = dataclasses.field(default_factory=dict)  # import: LIF R dt / tau


@dataclasses.dataclass(frozen=True)
class Behaviour:
    """What the Python paths do with one kind; a part left None means the path does not take
    the kind (the engines pass it through, a chain refuses it, NIR export refuses it).

    integrator: its value is a state it keeps (an LI's membrane), readable as a classifier's
        output; dense: its value is weight x input (+ bias), whose rows a factor scales.

    engine_op(node, shape, input shape) -> the batched engine's op fields: for a node a value
        reaches, or (shape None) the sizes of the records of one that none reaches.
    torch_module(node) -> a torch module; torch_step(module, value, state) -> (value, state),
        one step (state None at the first).
    to_nir(name, node, context) -> a NIR node; import_nir(name, nir node, context) -> an IR
        node, for the NIR classes named in `from_nir`; nir_refused(nir node, context) -> why
        such a node cannot be expressed, or None; nir_input_gain(node, dt) -> the per-neuron
        factor of NIR's R dt / tau that export moves into the weights when asked;
        cost_stand_in(node) -> a node of a specified kind that the profiler counts as it would
        count this one (for a kind, or a field, that simulate and profile do not compute);
        fpga_findings(name, node, findings): what the specified FPGA backend keeps of it;
        dense_cost(node, input shape) -> (multiply-accumulates of a dense step, weight words),
        for a kind `evaluate` counts by its own rule (its cost_stand_in then counts nothing);
        footprint(node) -> the bytes of its parameters and buffers as its torch module holds
        them (NeuroBench's footprint); rtl(layer, data type) -> (the layer's part of an RTL
        design, the type of its output): a dense layer's {"role": "synapse", ...} or a neuron
        layer's {"role": "neuron", ...} (`nolar.fpga.rtl`), {} for a layer that changes no
        value; None: the RTL does not build the kind; hls_node(node) -> the node as build_bitstream hands it
        to the hls4ml translation (a copy with its sizes in the form the translation reads).
    """

    integrator: bool = False
    dense: bool = False
    engine_op: Callable[[Any, Any, Any], dict[str, Any]] | None = None
    fpga_findings: Callable[[str, Any, list[Finding]], None] | None = None
    dense_cost: Callable[[Any, Any], tuple[int, int]] | None = None
    chain: ChainRole | None = None
    torch_module: Callable[[Any], Any] | None = None
    torch_step: Callable[[Any, Any, Any], tuple[Any, Any]] | None = None
    to_nir: Callable[[str, Any, NirContext], Any] | None = None
    from_nir: tuple[str, ...] = ()
    import_nir: Callable[[str, Any, NirContext], Any] | None = None
    nir_refused: Callable[[Any, NirContext], str | None] | None = None
    nir_input_gain: Callable[[Any, float], np.ndarray] | None = None
    cost_stand_in: Callable[[Any], Any] | None = None
    footprint: Callable[[Any], int] | None = None
    hls_node: Callable[[Any], Any] | None = None
    rtl: Callable[[Any, Any], tuple[dict[str, Any], Any]] | None = None
