"""Node kinds: what every Python path needs of each IR kind, one module per kind, behind one
registry that resolves a node to its kind by one rule.

    from nolar import kinds
    kind = kinds.kind_of(node)                    # the first kind, in table order, node is
    kind = kinds.kind_of(node, kinds.COMPUTED)    # ... among the kinds the engines compute

The rows and their order come from the native kind table (`nolar._batch.NODE_KINDS`): the C++
consumers resolve a node by the same order, so both languages agree on what a node is. Each
row names the kind module (`io`, `affine`, `lif`, ...) whose mapping `BEHAVIOURS` holds its
Python parts (see `parts.Behaviour`): the shape rule and findings for `nolar.check` and the
batched engine, the op for that engine, the layer in a fixed-point chain (and so in the hls4ml
model), the torch module, and the NIR mapping both ways; `joined_kinds` checks that rows and
behaviours agree. The paths loop over kinds and never name one.
"""

from __future__ import annotations

import copy
import dataclasses
import functools
import importlib
from collections.abc import Callable
from typing import Any

from nolar import ir
from nolar.kinds.parts import Behaviour

__all__ = [
    "COMPUTED",
    "Kind",
    "all_kinds",
    "engine_rule",
    "hls_graph",
    "integrators",
    "joined_kinds",
    "kind_named",
    "kind_of",
    "neurons",
    "nodes_of",
]


@dataclasses.dataclass(frozen=True, kw_only=True)
class Kind(Behaviour):
    """A row of the kind table with its Python behaviour."""

    name: str
    ir_class: type
    engine: str  # the engines' rule: "input", "output", "affine", "lif", "conv", ...
    transforms: bool  # changes its input (a pass-through that does is worth a warning)
    carries_weights: bool
    fpga: bool  # taken by the specified FPGA backend
    exact: bool  # computed by simulate and profile (the others they pass through or refuse)
    batched_only: bool  # refused by simulate and profile
    # A layer of neurons: it keeps a membrane (recorded as "<name>.v") and fires spikes, which
    # every path counts (the row's `fires`); `current`: it keeps a synaptic current
    # ("<name>.i", the row's `has_current`).
    neuron: bool
    current: bool


@functools.cache
def all_kinds() -> tuple[Kind, ...]:
    """Every kind, in the table's order."""
    from nolar import _batch

    return joined_kinds(_batch.NODE_KINDS)


def joined_kinds(rows: tuple[dict[str, Any], ...]) -> tuple[Kind, ...]:
    """Each native row joined with the behaviour its own module declares under its name: the
    row names that module ("behaviours"). A row whose module declares no behaviour for it, and
    a behaviour that names no row, are refused (a RuntimeError): the two tables cannot drift
    apart silently. Whether a kind fires or keeps a current is the row's word."""
    names = {row["name"] for row in rows}
    modules = {}
    for row in rows:
        module = modules.get(row["behaviours"])
        if module is None:
            module = importlib.import_module(f"{__name__}.{row['behaviours']}")
            modules[row["behaviours"]] = module
            strays = sorted(set(module.BEHAVIOURS) - names)
            if strays:
                raise RuntimeError(
                    f"{module.__name__}.BEHAVIOURS declares {', '.join(strays)}, which the "
                    "kind table has no row for"
                )
        if row["name"] not in module.BEHAVIOURS:
            raise RuntimeError(
                f"the kind table's row {row['name']} has no behaviour in {module.__name__}"
            )
    return tuple(
        Kind(
            name=row["name"],
            ir_class=getattr(ir, row["name"]),
            engine=row["engine"],
            transforms=row["transforms"],
            carries_weights=row["carries_weights"],
            fpga=row["fpga"],
            exact=row["exact"],
            batched_only=row["batched_only"],
            neuron=row["fires"],
            current=row["has_current"],
            **_parts(modules[row["behaviours"]].BEHAVIOURS[row["name"]]),
        )
        for row in rows
    )


def _parts(behaviour: Behaviour) -> dict[str, Any]:
    return {f.name: getattr(behaviour, f.name) for f in dataclasses.fields(Behaviour)}


def COMPUTED(kind: Kind) -> bool:  # noqa: N802 - reads as a set of kinds where it is passed
    """The kinds the CPU engines compute (all others they pass through unchanged)."""
    return kind.engine != "pass_through"


def kind_of(node: Any, among: Callable[[Kind], bool] | None = None) -> Kind | None:
    """The first kind of the table (of those `among` accepts) whose IR class `node` is an
    instance of, subclasses included; None for a node of no such kind."""
    for kind in all_kinds():
        if (among is None or among(kind)) and isinstance(node, kind.ir_class):
            return kind
    return None


def kind_named(name: str) -> Kind:
    """The kind of the IR class `name`."""
    kind = _kinds_by_name().get(name)
    if kind is None:
        raise KeyError(f"no node kind {name!r}")
    return kind


@functools.cache
def _kinds_by_name() -> dict[str, Kind]:
    return {kind.name: kind for kind in all_kinds()}


def engine_rule(node: Any) -> str:
    """The CPU engines' rule for `node`: that of its first computed kind, else pass_through."""
    kind = kind_of(node, COMPUTED)
    return kind.engine if kind is not None else "pass_through"


def neurons(graph: ir.Graph) -> list[str]:
    """The names of `graph`'s neuron layers (the nodes whose computed kind fires spikes)."""
    found = []
    for name, node in graph.nodes.items():
        kind = kind_of(node, COMPUTED)
        if kind is not None and kind.neuron:
            found.append(name)
    return found


def integrators(graph: ir.Graph) -> list[str]:
    """The names of `graph`'s layers whose value is a state they keep (leaky integrators)."""
    return [n for n, node in graph.nodes.items() if (k := kind_of(node, COMPUTED)) and k.integrator]


def with_current(graph: ir.Graph) -> list[str]:
    """The names of `graph`'s layers that keep a synaptic current."""
    return [n for n, node in graph.nodes.items() if (k := kind_of(node, COMPUTED)) and k.current]


def nodes_of(graph: ir.Graph, engine: str) -> list[str]:
    """The names of `graph`'s nodes that the engines compute by the rule `engine` ("input",
    "lif", ...), in the graph's order."""
    return [name for name, node in graph.nodes.items() if engine_rule(node) == engine]


def hls_graph(graph: Any) -> Any:
    """`graph` as build_bitstream translates it: each node whose kind has an `hls_node` as that
    gives it; the graph itself where no node changes (the caller's graph is never changed)."""
    nodes = getattr(graph, "nodes", None)
    if not isinstance(nodes, dict):
        return graph  # validation says what is wrong with it
    translated = {}
    for name, node in nodes.items():
        kind = kind_of(node)
        translated[name] = node if kind is None or kind.hls_node is None else kind.hls_node(node)
    if all(translated[name] is node for name, node in nodes.items()):
        return graph
    copied = copy.copy(graph)
    copied.nodes = translated
    return copied
