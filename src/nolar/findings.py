"""Findings about a graph that the simulator and the FPGA flow would otherwise resolve silently.

    for finding in nolar.check(graph, {"input": x}):   # this module's check
        print(finding)        # error: node 'fc1': Affine weight has 100 columns, ...

Each finding names the node (or None for the whole graph) and says what is wrong, with a
severity: "error" when a result will be wrong, "warning" when it is probably unintended. The
specified `validate` operations are unchanged; this is a separate, stricter reading.

`shape_pass` is the part that follows values through the graph: the batched engine refuses the
error findings it reports before running.
"""

from __future__ import annotations

import dataclasses
from collections import Counter
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np

from nolar import ir

__all__ = ["Finding", "check", "shape_pass", "ShapePass"]


@dataclasses.dataclass(frozen=True)
class Finding:
    """One thing wrong with a graph: `severity` is "error" or "warning"; `node` names the node
    (None for the graph as a whole); `code` is a short stable identifier of the rule."""

    severity: str
    node: str | None
    code: str
    message: str

    def __str__(self) -> str:
        where = f"node '{self.node}': " if self.node is not None else ""
        return f"{self.severity}: {where}{self.message}"


@dataclasses.dataclass
class ShapePass:
    """What the shape pass learned: each node's output shape where it is known (a tuple), and
    the findings on the way."""

    shapes: dict[str, tuple[int, ...] | None]
    findings: list[Finding]

    @property
    def errors(self) -> list[Finding]:
        return [f for f in self.findings if f.severity == "error"]


def _kinds() -> dict[str, dict[str, Any]]:
    from nolar.backend.cpu import graphops

    return {k["name"]: k for k in graphops._NODE_KINDS}


def _kind_of(node: Any, kinds: Mapping[str, dict[str, Any]], engine_only: bool) -> dict | None:
    """The first kind of the table whose class `node` is an instance of (among the kinds the
    engine computes, with `engine_only`), as the native consumers resolve it."""
    for name, kind in kinds.items():
        if engine_only and kind["engine"] == "pass_through":
            continue
        cls = getattr(ir, name, None)
        if cls is not None and isinstance(node, cls):
            return kind
    return None


def engine_rules(graph: ir.Graph, kinds: Mapping[str, dict[str, Any]] | None = None
                 ) -> dict[str, str]:  # fmt: skip
    """Each node's rule in the CPU engine ("input", "affine", "lif", "output", ..., or
    "pass_through"), resolved as the native consumers resolve it."""
    kinds = _kinds() if kinds is None else kinds
    rules = {}
    for name, node in graph.nodes.items():
        kind = _kind_of(node, kinds, engine_only=True)
        rules[name] = kind["engine"] if kind else "pass_through"
    return rules


def declared_shape(node: Any) -> tuple[int, ...] | None:
    """An Input's shape as the simulator reads `input_type`: the first value of a mapping, or a
    shape array."""
    spec = getattr(node, "input_type", None)
    if isinstance(spec, Mapping):
        spec = next(iter(spec.values()), None)
    elif not isinstance(spec, np.ndarray):
        return None
    try:
        return tuple(int(d) for d in np.atleast_1d(np.asarray(spec)))
    except (TypeError, ValueError):
        return None


def _array_findings(name: str, label: str, value: Any, out: list[Finding],
                    infinity: bool = False) -> None:  # fmt: skip
    """Element types and values the engine computes with wrongly or by surprise (`infinity`:
    +inf is a meaningful value here)."""
    if not isinstance(value, np.ndarray):
        return
    kind = value.dtype.kind
    if kind in "cOSUV":
        out.append(Finding("error", name, "dtype",
                           f"{label} has element type {value.dtype}, which the engine cannot "
                           "compute with as numbers"))  # fmt: skip
        return
    if kind in "biu":
        out.append(Finding("warning", name, "dtype",
                           f"{label} has element type {value.dtype}: computed with numpy's "
                           "promotion (float64 results), not in float32"))  # fmt: skip
        return
    bad = ~np.isfinite(value)
    if infinity:
        bad &= ~np.isposinf(value)
    if np.any(bad):
        out.append(Finding("error", name, "not-finite", f"{label} holds NaN or infinite values"))


def _size(shape: tuple[int, ...] | None) -> int | None:
    return None if shape is None else int(np.prod(shape, dtype=np.int64))


def _combine(name: str, pred_shapes: list[tuple[int, ...]], out: list[Finding]):
    """The shape of the summed predecessor values; unequal shapes drop the later ones."""
    first = pred_shapes[0]
    dropped = [s for s in pred_shapes[1:] if s != first]
    if dropped:
        out.append(Finding("error", name, "join-shape",
                           f"joins inputs of shapes {[first, *dropped]}: only those shaped "
                           f"{first} are added, the others are dropped"))  # fmt: skip
    return first


def _affine(name: str, node: Any, shape, out: list[Finding]):
    weight, bias = getattr(node, "weight", None), getattr(node, "bias", None)
    if not isinstance(weight, np.ndarray) or weight.ndim != 2:
        out.append(Finding("error", name, "affine-weight",
                           "weight must be a 2-D array (outputs x inputs)"))  # fmt: skip
        return None
    _array_findings(name, "weight", weight, out)
    if bias is not None:
        _array_findings(name, "bias", bias, out)
        if not isinstance(bias, np.ndarray) or bias.shape != (weight.shape[0],):
            out.append(Finding("error", name, "affine-bias",
                               f"bias must hold one entry per output ({weight.shape[0]})"))  # fmt: skip
    size = _size(shape)
    if size is not None and size != weight.shape[1]:
        out.append(Finding("error", name, "affine-shape",
                           f"weight has {weight.shape[1]} columns but its input has {size} "
                           "values: the input is passed through unweighted"))  # fmt: skip
        return (size,)
    return (weight.shape[0],)


def _lif(name: str, node: Any, shape, out: list[Finding]):
    threshold = getattr(node, "v_threshold", None)
    if not isinstance(threshold, np.ndarray) or threshold.ndim != 1:
        out.append(Finding("error", name, "lif-threshold",
                           "v_threshold must be a 1-D array, one entry per neuron"))  # fmt: skip
        return None
    n = threshold.shape[0]
    for label in ("tau", "v_threshold", "v_leak"):
        value = getattr(node, label, None)
        # tau = inf: no leak (decay 1), an integrate-and-fire neuron.
        _array_findings(name, label, value, out, infinity=label == "tau")
        if isinstance(value, np.ndarray) and value.ndim > 0 and value.shape != (n,):
            out.append(Finding("error", name, "lif-parameter",
                               f"{label} has shape {value.shape}; the layer has {n} "
                               "neurons"))  # fmt: skip
        elif value is not None and not isinstance(value, np.ndarray | int | float | np.number):
            out.append(Finding("error", name, "lif-parameter",
                               f"{label} must be a number or an array"))  # fmt: skip
    tau = getattr(node, "tau", None)
    try:
        tau_values = np.asarray(tau, dtype=np.float64)
    except (TypeError, ValueError):
        tau_values = np.array([])
    if tau_values.size and np.any(tau_values < 1):
        out.append(Finding("error", name, "lif-tau",
                           "tau below 1 makes the decay 1 - 1/tau negative: the membrane "
                           "flips sign every step"))  # fmt: skip
    elif tau_values.size and np.any(tau_values == 1):
        out.append(Finding("warning", name, "lif-tau",
                           "tau of 1 makes the decay zero: the membrane keeps nothing from one "
                           "step to the next"))  # fmt: skip
    if shape is not None:
        length = shape[0] if shape else 1
        if length < n:
            out.append(Finding("error", name, "lif-shape",
                               f"{n} neurons but an input of {length} values: the neurons never "
                               "integrate"))  # fmt: skip
        elif length > n or len(shape) > 1:
            out.append(Finding("error", name, "lif-shape",
                               f"{n} neurons but an input of shape {shape}: entries beyond the "
                               f"first {n} are dropped"))  # fmt: skip
    return (n,)


def shape_pass(graph: ir.Graph, input_shapes: Mapping[str, tuple[int, ...]]) -> ShapePass:
    """Follows value shapes through `graph` as the CPU engine computes it, with the per-sample
    shapes of the values presented to the Input nodes (`input_shapes`, by Input name), and
    reports where the engine would resolve a mismatch silently or ignore weights."""
    from nolar.backend.cpu.graphops import build_execution_context

    rules = engine_rules(graph)
    findings: list[Finding] = []
    order, predecessors, is_dag = build_execution_context(graph)
    shapes: dict[str, tuple[int, ...] | None] = {}
    reported: set[tuple[str | None, str]] = set()

    def visit(name: str, out: list[Finding]) -> None:
        node, engine = graph.nodes[name], rules[name]
        if engine == "input":
            shapes[name] = input_shapes.get(name)
            return
        preds = [p for p in predecessors[name] if shapes.get(p) is not None]
        if engine == "output":
            shapes[name] = shapes.get(predecessors[name][0]) if predecessors[name] else None
            return
        if not preds:
            shapes[name] = None
            return
        shape = _combine(name, [shapes[p] for p in preds], out)
        if engine == "affine":
            shapes[name] = _affine(name, node, shape, out)
        elif engine == "lif":
            shapes[name] = _lif(name, node, shape, out)
        else:
            shapes[name] = shape

    # Every Input is presented before the first node of a step computes.
    for name in order:
        if rules[name] == "input":
            shapes[name] = input_shapes.get(name)
    # A cyclic graph sees the previous step's values along back edges, so a value may first
    # reach a node several steps in: pass after pass, as the engine's steps go, until no shape
    # changes (a value's path is at most one pass per node long).
    for _ in range(1 if is_dag else len(order) + 1):
        before = dict(shapes)
        for name in order:
            out: list[Finding] = []
            visit(name, out)
            for f in out:
                if (f.node, f.message) not in reported:
                    reported.add((f.node, f.message))
                    findings.append(f)
        if shapes == before:
            break
    return ShapePass(shapes, findings)


def _structure_findings(graph: ir.Graph, kinds, out: list[Finding]) -> None:
    names = set(graph.nodes)
    for src, dst in graph.edges:
        for end in (src, dst):
            if end not in names:
                out.append(Finding("error", None, "missing-node",
                                   f"edge ({src!r}, {dst!r}) names {end!r}, which is no node"))  # fmt: skip
    n_preds = Counter(dst for _, dst in graph.edges)
    for name, node in graph.nodes.items():
        kind = _kind_of(node, kinds, engine_only=False)
        engine = _kind_of(node, kinds, engine_only=True)
        if engine is None and kind is not None and kind["carries_weights"]:
            out.append(Finding("error", name, "weights-ignored",
                               f"the CPU engine passes a {type(node).__name__} through: its "
                               "weights are not applied"))  # fmt: skip
        elif engine is None and kind is not None and kind["transforms"]:
            out.append(Finding("warning", name, "passed-through",
                               f"the CPU engine passes a {type(node).__name__} through "
                               "unchanged"))  # fmt: skip
        if engine is not None and engine["engine"] == "input":
            continue
        if not n_preds[name]:
            out.append(Finding("warning", name, "no-input",
                               "nothing feeds this node: it is never computed"))  # fmt: skip
        elif engine is not None and engine["engine"] == "output" and n_preds[name] > 1:
            out.append(Finding("warning", name, "output-join",
                               f"{n_preds[name]} nodes feed this Output; it takes the first "
                               "one's value only"))  # fmt: skip


def _input_shapes(graph: ir.Graph, input_data, kinds, out: list[Finding]):
    rules = engine_rules(graph, kinds)
    inputs = {name: node for name, node in graph.nodes.items() if rules[name] == "input"}
    shapes: dict[str, tuple[int, ...]] = {}
    if input_data is None:
        for name, node in inputs.items():
            shape = declared_shape(node)
            if shape is None:
                out.append(Finding("warning", name, "input-undeclared",
                                   "input_type gives no shape: without input_data, simulate "
                                   "feeds this Input a single zero and profile nothing"))  # fmt: skip
                shape = (1,)
            shapes[name] = shape
        return shapes
    for key in input_data:
        if key not in inputs:
            what = "a node that is not an Input" if key in graph.nodes else "no node"
            out.append(Finding("error", None, "input-name",
                               f"input_data key {key!r} names {what}: its value is not fed to "
                               "any Input"))  # fmt: skip
    for name, node in inputs.items():
        if name not in input_data:
            out.append(Finding("error", name, "input-missing",
                               "no value in input_data: the Input is fed a single zero"))  # fmt: skip
            shapes[name] = (1,)
            continue
        value = np.asarray(input_data[name])
        _array_findings(name, "its input", value, out)
        declared = declared_shape(node)
        if declared is not None and len(declared) == 1 and value.ndim > 1:
            out.append(Finding("error", name, "input-flattened",
                               f"a {value.ndim}-D array of shape {value.shape} is fed to a 1-D "
                               f"Input of {declared[0]}: the engine flattens it into one vector "
                               "presented every step"))  # fmt: skip
        elif declared is not None and _size(declared) != value.size:
            out.append(Finding("warning", name, "input-shape",
                               f"declared shape {declared} but fed shape {value.shape}"))  # fmt: skip
        shapes[name] = tuple(value.shape)
    return shapes


def _fpga_findings(graph, kinds, part, clock_period, reuse_factor, out: list[Finding]) -> None:
    from nolar.backend.fpga.vexa import VEXA_PARTS, VEXA_RESOURCES

    if clock_period is not None and not clock_period > 0:
        out.append(Finding("error", None, "clock",
                           f"clock period {clock_period} ns: it must be above 0"))  # fmt: skip
    if reuse_factor is not None and not reuse_factor >= 1:
        out.append(Finding("error", None, "reuse-factor",
                           f"reuse factor {reuse_factor}: it must be 1 or more"))  # fmt: skip
    if part is not None and part not in VEXA_RESOURCES:
        known = "a known board's part" if part in VEXA_PARTS.values() else "an unknown part"
        out.append(Finding("warning", None, "part",
                           f"part {part!r} is {known} without resource figures: its limits "
                           "cannot be checked"))  # fmt: skip
    from nolar.backend.cpu.graphops import build_execution_context

    if not build_execution_context(graph)[2]:  # not graph.is_dag: any object with nodes, edges
        out.append(Finding("error", None, "cyclic", "the FPGA flow takes acyclic graphs only"))
    fpga_kinds = {k["name"] for k in kinds.values() if k["fpga"]}
    for name, node in graph.nodes.items():
        kind = _kind_of(node, kinds, engine_only=False)
        if kind is not None and kind["engine"] in ("input", "output"):
            continue
        if type(node).__name__ not in fpga_kinds:
            out.append(Finding("error", name, "fpga-kind",
                               f"{type(node).__name__} is not supported by the FPGA backend"))  # fmt: skip
        rf = getattr(node, "reuse_factor", None)
        if rf is not None and not rf >= 1:
            out.append(Finding("error", name, "reuse-factor",
                               f"reuse factor {rf}: it must be 1 or more"))  # fmt: skip
        if kind is not None and kind["engine"] == "lif":
            for label in ("tau", "v_threshold"):
                value = np.asarray(getattr(node, label, None), dtype=object)
                flat = value.ravel()
                if flat.size > 1 and any(v != flat[0] for v in flat[1:]):
                    out.append(Finding("warning", name, "lif-per-neuron",
                                       f"{label} differs between neurons; the hls4ml "
                                       f"translation keeps only the first value ({flat[0]})"))  # fmt: skip


def check(
    graph: ir.Graph,
    input_data: Mapping[str, Any] | None = None,
    *,
    fpga: bool = False,
    part: str | None = None,
    clock_period: float | None = None,
    reuse_factor: int | None = None,
) -> list[Finding]:
    """Everything `graph` (fed with `input_data`, or the zeros `simulate` makes without it)
    would have the simulator, the profiler or, with `fpga`, the FPGA flow resolve silently.

    With `fpga`, the FPGA flow's options are checked too: `part`, `clock_period` (ns) and the
    default `reuse_factor`, as given to `build_bitstream`."""
    return check_and_shapes(graph, input_data, fpga=fpga, part=part, clock_period=clock_period,
                            reuse_factor=reuse_factor).findings  # fmt: skip


def check_and_shapes(graph: ir.Graph, input_data: Mapping[str, Any] | None = None,
                     **options: Any) -> ShapePass:  # fmt: skip
    """`check`'s findings with the shapes its pass found (for the batched engine)."""
    kinds = _kinds()
    findings: list[Finding] = []
    _structure_findings(graph, kinds, findings)
    shapes = _input_shapes(graph, input_data, kinds, findings)
    shape_result = shape_pass(graph, shapes)
    findings.extend(shape_result.findings)
    if options.get("fpga"):
        _fpga_findings(graph, kinds, options.get("part"), options.get("clock_period"),
                       options.get("reuse_factor"), findings)  # fmt: skip
    order = {name: i for i, name in enumerate(graph.nodes)}
    findings.sort(key=lambda f: (f.severity != "error", order.get(f.node, -1)))
    return ShapePass(shape_result.shapes, findings)


def describe(findings: Iterable[Finding]) -> str:
    """The findings as lines of text, and a last line that counts them."""
    findings = list(findings)
    errors = sum(f.severity == "error" for f in findings)
    lines = [str(f) for f in findings]
    warnings = len(findings) - errors
    plural = lambda n, word: f"{n} {word}{'' if n == 1 else 's'}"  # noqa: E731
    lines.append(f"{plural(errors, 'error')}, {plural(warnings, 'warning')}" if findings
                 else "no findings")  # fmt: skip
    return "\n".join(lines)
