"""A graph read as a chain of layers with their fixed-point types: the form the fixed-point
simulation and the hls4ml model take: one Input, then nodes of the kinds that have a chain role
(Affine, Conv1d, Conv2d, pooling, LIF, CubaLIF, LI, Flatten) one after another, then one
Output. Values of more dimensions are (C, H, W), channels first, as in torch.

Each layer's types come from its role in `Precision`, unless the node names its own
`weight_t`, `bias_t`, `accum_t` or `result_t` (the per-layer types hls4ml reads too).

Read with `recurrent=True` (the fixed-point simulation and the RTL; hls4ml's converter takes no
recurrence), a neuron layer may also have a recurrent dense layer: an Affine whose only input
is the layer's spikes and whose only reader is the layer itself, on a back edge, so the layer
adds the Affine's value of the step before to its input (nothing at the first step).
"""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np

from nolar import ir, kinds
from nolar.fixed_point import FixedType, Precision
from nolar.kinds.parts import ChainLayer, LayerTypes

__all__ = ["Chain", "ChainLayer", "LayerTypes", "read_chain", "recurrent_affines", "walk_chain"]


@dataclasses.dataclass(frozen=True)
class Chain:
    input: str
    input_shape: tuple[int, ...]
    input_type: FixedType
    layers: list[ChainLayer]
    output: str
    precision: Precision
    recurrent: dict[str, ChainLayer] = dataclasses.field(default_factory=dict)  # neuron -> Affine

    @property
    def shaped(self) -> bool:
        """Whether hls4ml takes the input in its (C, H, W) shape: a chain with a convolution or
        a pooling; any other chain takes it flat."""
        return any(layer.kind.chain.label in ("conv", "pool") for layer in self.layers)

    def in_step_model(self) -> list[ChainLayer]:
        """The layers the hls4ml step model holds, in order (hls4ml names them `_0`, `_1`...)."""
        return [
            layer for layer in self.layers if layer.kind.chain.in_step_model(layer, self.shaped)
        ]


def _node_type(node: Any, field: str, default: FixedType, name: str) -> FixedType:
    text = getattr(node, field, None)
    if text is None:
        return default
    try:
        return FixedType.parse(text)
    except ValueError:
        raise ValueError(f"node {name!r}: {field}={text!r} is not an ap_fixed type") from None


def _layer_types(name: str, node: Any, precision: Precision) -> LayerTypes:
    weight = _node_type(node, "weight_t", precision.weight, name)
    return LayerTypes(
        weight=weight,
        bias=_node_type(node, "bias_t", weight, name),
        accum=_node_type(node, "accum_t", precision.accum, name),
        result=_node_type(node, "result_t", precision.result, name),
    )


def _kind(node: Any) -> kinds.Kind | None:
    """The node's kind among those with a chain role (the first in table order it is)."""
    return kinds.kind_of(node, lambda k: k.chain is not None)


def recurrent_affines(graph: ir.Graph) -> dict[str, str]:
    """Neuron layer -> the dense layer that only it feeds and only it reads (its recurrence)."""
    preds: dict[str, list[str]] = {n: [] for n in graph.nodes}
    succs: dict[str, list[str]] = {n: [] for n in graph.nodes}
    for src, dst in graph.edges:
        if src in graph.nodes and dst in graph.nodes:
            succs[src].append(dst)
            preds[dst].append(src)
    found = {}
    for name, node in graph.nodes.items():
        kind = _kind(node)
        if kind is None or not kind.dense or preds[name] != succs[name] or len(preds[name]) != 1:
            continue
        owner = preds[name][0]
        owner_kind = _kind(graph.nodes[owner])
        if owner != name and owner_kind is not None and owner_kind.neuron and owner not in found:
            found[owner] = name
    return found


def walk_chain(graph: ir.Graph, recurrent: bool = False) -> tuple[str, list[str], str]:
    """The Input, the nodes after it in order, and the Output; refuses any other form (with
    `recurrent`, the recurrent dense layers of `recurrent_affines` are left out of the order)."""
    loops = recurrent_affines(graph) if recurrent else {}
    looping = set(loops.values())
    nodes = {n: v for n, v in graph.nodes.items() if n not in looping}
    inputs, outputs = kinds.nodes_of(graph, "input"), kinds.nodes_of(graph, "output")
    if len(inputs) != 1 or len(outputs) != 1:
        raise ValueError(
            f"a chain has one Input and one Output; this graph has the Inputs "
            f"{inputs} and the Outputs {outputs}"
        )
    others = [
        f"{n!r} ({type(v).__name__})"
        for n, v in nodes.items()
        if n not in inputs and n not in outputs and _kind(v) is None
    ]
    if others:
        taken = ", ".join(k.name for k in kinds.all_kinds() if k.chain is not None)
        raise ValueError(f"a chain holds {taken} nodes only, not " + ", ".join(others))
    successors: dict[str, list[str]] = {n: [] for n in nodes}
    predecessors: dict[str, list[str]] = {n: [] for n in nodes}
    for src, dst in graph.edges:
        if src in nodes and dst in nodes:
            successors[src].append(dst)
            predecessors[dst].append(src)
    loop = _edge_closing_a_loop(successors)
    if loop is not None:
        raise ValueError(
            f"the edge {loop[0]!r} -> {loop[1]!r} closes a loop: a chain is feed-forward. "
            "The fixed-point simulation and the hls4ml model step each layer once per time "
            "step in order, and hls4ml's torch converter takes no recurrence between layers; "
            "simulate_batch computes recurrent networks in float32"
        )
    order, name = [], inputs[0]
    while name != outputs[0]:
        after = successors[name]
        if len(after) != 1 or len(predecessors[after[0]]) != 1 or after[0] in order:
            raise ValueError(
                f"a chain goes from one node to the next, one edge each; node "
                f"{name!r} has the successors {after}"
            )
        name = after[0]
        order.append(name)
    left = [n for n in nodes if n not in order and n != inputs[0]]
    if left or successors[outputs[0]]:
        raise ValueError(
            f"nodes {left or successors[outputs[0]]} are not on the chain from "
            f"{inputs[0]!r} to {outputs[0]!r}"
        )
    return inputs[0], order[:-1], outputs[0]


def _edge_closing_a_loop(successors: dict[str, list[str]]) -> tuple[str, str] | None:
    """An edge back to a node on the path that reaches it (depth first), or None."""
    state: dict[str, int] = {}  # 1: on the current path, 2: done
    for root in successors:
        if root in state:
            continue
        state[root] = 1
        stack = [(root, iter(successors[root]))]
        while stack:
            node, after = stack[-1]
            nxt = next(after, None)
            if nxt is None:
                state[node] = 2
                stack.pop()
            elif state.get(nxt) == 1:
                return node, nxt
            elif nxt not in state:
                state[nxt] = 1
                stack.append((nxt, iter(successors[nxt])))
    return None


def read_chain(
    graph: ir.Graph,
    precision: Precision,
    input_shape: tuple[int, ...] | None = None,
    recurrent: bool = False,
) -> Chain:
    """`graph` as a chain, its shapes checked by the shape pass simulate_batch uses; the input
    shape is the Input's declared one, else `input_shape`, else the first Affine's width. With
    `recurrent`, neuron layers may have recurrent dense layers (see the module)."""
    from nolar.sim.checks import check_and_shapes, declared_shape

    if not isinstance(graph, ir.Graph):
        raise TypeError(f"graph must be a nolar.ir.Graph, not {type(graph).__name__}")
    first, order, last = walk_chain(graph, recurrent)
    shape = declared_shape(graph.nodes[first]) or input_shape
    if shape is None:
        dense = next((graph.nodes[n] for n in order if _kind(graph.nodes[n]).dense), None)
        if dense is None:
            raise ValueError(f"the shape of Input {first!r} is needed: declare it")
        shape = (int(np.asarray(dense.weight).shape[1]),)
    result = check_and_shapes(graph, {first: np.zeros(shape, np.float32)})
    if result.errors:
        raise ValueError(
            "the graph cannot be simulated as it stands:\n"
            + "\n".join(f"  {f}" for f in result.errors)
        )
    layers, in_shape = [], tuple(shape)
    for name in order:
        node = graph.nodes[name]
        out_shape = tuple(result.shapes[name])
        layers.append(
            ChainLayer(
                name, _kind(node), node, _layer_types(name, node, precision), in_shape, out_shape
            )
        )
        in_shape = out_shape
    loops = {}
    for owner, name in (recurrent_affines(graph) if recurrent else {}).items():
        node, size = graph.nodes[name], tuple(result.shapes[owner])
        kind = _kind(node)
        loops[owner] = ChainLayer(
            name, kind, node, _layer_types(name, node, precision), size, tuple(result.shapes[name])
        )
    input_type = _node_type(graph.nodes[first], "result_t", precision.result, first)
    return Chain(first, tuple(shape), input_type, layers, last, precision, loops)
