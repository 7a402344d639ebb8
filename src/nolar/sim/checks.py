"""Findings about a graph that the simulator and the FPGA flow would otherwise resolve silently.

    for finding in nolar.check(graph, {"input": x}):   # this module's check
        print(finding)        # error: node 'fc1': Affine weight has 100 columns, ...

Each finding names the node (or None for the whole graph) and says what is wrong, with a
severity: "error" when a result will be wrong, "warning" when it is probably unintended. The
specified `validate` operations are unchanged; this is a separate, stricter reading.

`shape_pass` is the part that follows values through the graph (the engines' own compile step,
in C++, asking each kind's shape rule): the batched engine refuses the error findings it reports
before running.
"""

from __future__ import annotations

import dataclasses
from collections import Counter
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np

from nolar import ir, kinds
from nolar.kinds.io import declared_shape
from nolar.kinds.parts import Finding, array_findings

__all__ = [
    "Finding",
    "ShapePass",
    "beyond_range",
    "check",
    "declared_shape",
    "engine_rules",
    "shape_pass",
]


@dataclasses.dataclass
class ShapePass:
    """What the shape pass learned: each node's output shape where it is known (a tuple), the
    findings on the way, and each computed node's input shape (its predecessors' combined)."""

    shapes: dict[str, tuple[int, ...] | None]
    findings: list[Finding]
    inputs: dict[str, tuple[int, ...]] = dataclasses.field(default_factory=dict)
    order: list[str] = dataclasses.field(default_factory=list)  # the engines' execution order
    # each node the engines compute -> its kind's name, as the pass resolved it (once)
    kinds: dict[str, str] = dataclasses.field(default_factory=dict)
    # the order and predecessors (native, opaque), for the engine's compile that follows
    context: Any = dataclasses.field(default=None, repr=False, compare=False)

    @property
    def errors(self) -> list[Finding]:
        return [f for f in self.findings if f.severity == "error"]


def engine_rules(graph: ir.Graph) -> dict[str, str]:
    """Each node's rule in the CPU engines ("input", "affine", "lif", "output", ..., or
    "pass_through"), resolved as the native consumers resolve it."""
    return {name: kinds.engine_rule(node) for name, node in graph.nodes.items()}


def _size(shape: tuple[int, ...] | None) -> int | None:
    return None if shape is None else int(np.prod(shape, dtype=np.int64))


def shape_pass(graph: ir.Graph, input_shapes: Mapping[str, tuple[int, ...]]) -> ShapePass:
    """Follows value shapes through `graph` as the CPU engines compute it, with the per-sample
    shapes of the values presented to the Input nodes (`input_shapes`, by Input name), and
    reports where the engines would resolve a mismatch silently or ignore weights.

    The pass (order, joins, back edges) and each kind's shape rule are the batched engine's
    compile step, in C++ (each rule in its kind's file of src/native/kinds/)."""
    from nolar import _batch

    shapes, found, inputs, order, resolved, context = _batch.shape_pass(graph, dict(input_shapes))
    return ShapePass(shapes, [Finding(*f) for f in found], inputs, order, resolved, context)


def beyond_range(value: np.ndarray, dtype: type = np.float32) -> tuple[int, ...] | None:
    """The first position of a finite value that is infinite in `dtype`, the type it is
    computed in (a float64 1e39 in float32), or None."""
    if value.dtype.kind != "f" or np.finfo(value.dtype).max <= np.finfo(dtype).max:
        return None
    info = np.finfo(dtype)
    two = value.dtype.type(2)
    # The least magnitude that rounds to infinity: half a unit above the largest value.
    edge = two**info.maxexp - two ** (info.maxexp - info.nmant - 2)
    beyond = ((value >= edge) | (value <= -edge)) & np.isfinite(value)
    if not beyond.any():
        return None
    return tuple(int(i) for i in np.argwhere(beyond)[0])


def _structure_findings(graph: ir.Graph, out: list[Finding]) -> None:
    names = set(graph.nodes)
    for src, dst in graph.edges:
        for end in (src, dst):
            if end not in names:
                out.append(
                    Finding(
                        "error",
                        None,
                        "missing-node",
                        f"edge ({src!r}, {dst!r}) names {end!r}, which is no node",
                    )
                )
    n_preds = Counter(dst for _, dst in graph.edges)
    for name, node in graph.nodes.items():
        kind = kinds.kind_of(node)
        engine = kinds.kind_of(node, kinds.COMPUTED)
        if engine is None and kind is not None and kind.carries_weights:
            out.append(
                Finding(
                    "error",
                    name,
                    "weights-ignored",
                    f"the CPU engine passes a {type(node).__name__} through: its "
                    "weights are not applied",
                )
            )
        elif engine is None and kind is not None and kind.transforms:
            out.append(
                Finding(
                    "warning",
                    name,
                    "passed-through",
                    f"the CPU engine passes a {type(node).__name__} through unchanged",
                )
            )
        elif engine is not None and not engine.exact and not engine.batched_only:
            out.append(
                Finding(
                    "warning",
                    name,
                    "simulate-passes-through",
                    f"simulate and profile pass a {type(node).__name__} through unchanged "
                    "(as specified); simulate_batch and evaluate compute it",
                )
            )
        if engine is not None and engine.engine == "input":
            continue
        if not n_preds[name]:
            out.append(
                Finding(
                    "warning", name, "no-input", "nothing feeds this node: it is never computed"
                )
            )
        elif engine is not None and engine.engine == "output" and n_preds[name] > 1:
            out.append(
                Finding(
                    "warning",
                    name,
                    "output-join",
                    f"{n_preds[name]} nodes feed this Output; it takes the first one's value only",
                )
            )


def _batch_shape(name: str, node: Any, value: np.ndarray, out: list[Finding]):
    """The per-sample shape of a batch for `simulate_batch`, (B, *S) or (B, T, *S), with a
    note that says which it was taken for; None, with an error, when it is neither."""
    declared = declared_shape(node)
    shape = value.shape
    if declared is not None and shape[1:] == tuple(declared):
        steps = None
    elif declared is not None and shape[2:] == tuple(declared) and value.ndim >= 2:
        steps = shape[1]
    elif declared is None and value.ndim in (2, 3):
        steps = shape[1] if value.ndim == 3 else None
    else:
        want = ", ".join(map(str, declared)) if declared is not None else "n"
        out.append(
            Finding(
                "error",
                name,
                "input-batch",
                f"a batch of shape {shape} is neither (batch, {want}) nor (batch, steps, {want})",
            )
        )
        return None
    sample = tuple(shape[2:] if steps is not None else shape[1:])
    how = f"{steps} steps of shape {sample} each" if steps is not None else f"shape {sample}"
    out.append(
        Finding(
            "info",
            name,
            "input-batch",
            f"read as a batch of {shape[0]} samples of {how}"
            + (" (the same value every step)" if steps is None else ""),
        )
    )
    return sample


def _input_shapes(graph: ir.Graph, input_data, out: list[Finding], batched: bool = False):
    rules = engine_rules(graph)
    inputs = {name: node for name, node in graph.nodes.items() if rules[name] == "input"}
    shapes: dict[str, tuple[int, ...]] = {}
    if input_data is None:
        for name, node in inputs.items():
            shape = declared_shape(node)
            if shape is None:
                out.append(
                    Finding(
                        "warning",
                        name,
                        "input-undeclared",
                        "input_type gives no shape: without input_data, simulate "
                        "feeds this Input a single zero and profile nothing",
                    )
                )
                shape = (1,)
            shapes[name] = shape
        return shapes
    for key in input_data:
        if key not in inputs:
            what = "a node that is not an Input" if key in graph.nodes else "no node"
            out.append(
                Finding(
                    "error",
                    None,
                    "input-name",
                    f"input_data key {key!r} names {what}: its value is not fed to any Input",
                )
            )
    for name, node in inputs.items():
        if name not in input_data:
            out.append(
                Finding(
                    "error",
                    name,
                    "input-missing",
                    "no value in input_data: the Input is fed a single zero",
                )
            )
            shapes[name] = (1,)
            continue
        value = np.asarray(input_data[name])
        if batched:  # computed in float32 whatever the element type, as simulate_batch does
            if value.dtype.kind not in "biu":
                array_findings(name, "its input", value, out)
                where = beyond_range(value)
                if where is not None:
                    out.append(
                        Finding(
                            "error",
                            name,
                            "not-finite",
                            f"its input holds {value[where]} at index {where}, beyond "
                            "float32's range, in which it is computed (it would be inf)",
                        )
                    )
            shapes[name] = _batch_shape(name, node, value, out)  # None: nothing to follow
            continue
        array_findings(name, "its input", value, out)
        declared = declared_shape(node)
        if declared is not None and len(declared) == 1 and value.ndim > 1:
            out.append(
                Finding(
                    "error",
                    name,
                    "input-flattened",
                    f"a {value.ndim}-D array of shape {value.shape} is fed to a 1-D "
                    f"Input of {declared[0]}: the engine flattens it into one vector "
                    "presented every step",
                )
            )
        elif declared is not None and _size(declared) != value.size:
            out.append(
                Finding(
                    "warning",
                    name,
                    "input-shape",
                    f"declared shape {declared} but fed shape {value.shape}",
                )
            )
        shapes[name] = tuple(value.shape)
    return shapes


def _fpga_findings(graph, part, clock_period, reuse_factor, out: list[Finding]) -> None:
    from nolar.backend.fpga.vexa import VEXA_PARTS, VEXA_RESOURCES

    if clock_period is not None and not clock_period > 0:
        out.append(
            Finding("error", None, "clock", f"clock period {clock_period} ns: it must be above 0")
        )
    if reuse_factor is not None and not reuse_factor >= 1:
        out.append(
            Finding(
                "error", None, "reuse-factor", f"reuse factor {reuse_factor}: it must be 1 or more"
            )
        )
    if part is not None and part not in VEXA_RESOURCES:
        known = "a known board's part" if part in VEXA_PARTS.values() else "an unknown part"
        out.append(
            Finding(
                "warning",
                None,
                "part",
                f"part {part!r} is {known} without resource figures: its limits cannot be checked",
            )
        )
    from nolar.backend.cpu.graphops import build_execution_context

    if not build_execution_context(graph)[2]:  # not graph.is_dag: any object with nodes, edges
        out.append(Finding("error", None, "cyclic", "the FPGA flow takes acyclic graphs only"))
    # The FPGA backend takes a node by its class's name (a subclass of a kind it takes is not
    # taken): these findings say what it will do.
    fpga_kinds = {k.name for k in kinds.all_kinds() if k.fpga}
    for name, node in graph.nodes.items():
        kind = kinds.kind_of(node)
        if kind is not None and kind.engine in ("input", "output"):
            continue
        if type(node).__name__ not in fpga_kinds:
            out.append(
                Finding(
                    "error",
                    name,
                    "fpga-kind",
                    f"{type(node).__name__} is not supported by the FPGA backend",
                )
            )
        rf = getattr(node, "reuse_factor", None)
        if rf is not None and not rf >= 1:
            out.append(
                Finding("error", name, "reuse-factor", f"reuse factor {rf}: it must be 1 or more")
            )
        if kind is not None and kind.fpga_findings is not None:
            kind.fpga_findings(name, node, out)


def check(
    graph: ir.Graph,
    input_data: Mapping[str, Any] | None = None,
    *,
    fpga: bool = False,
    part: str | None = None,
    clock_period: float | None = None,
    reuse_factor: int | None = None,
    batch: bool = False,
) -> list[Finding]:
    """Everything `graph` (fed with `input_data`, or the zeros `simulate` makes without it)
    would have the simulator, the profiler or, with `fpga`, the FPGA flow resolve silently.

    With `batch`, `input_data` is what `simulate_batch` receives: per Input, (B, *S) (the same
    value every step) or (B, T, *S), any bool, integer or float type (computed in float32); a
    note ("info") says which each was taken for.

    With `fpga`, the FPGA flow's options are checked too: `part`, `clock_period` (ns) and the
    default `reuse_factor`, as given to `build_bitstream`.

    `graph` may be a plan (`nolar.compile`): its graph is checked, fed (without `input_data`)
    with samples of the shapes it was compiled for."""
    graph, input_data = _of_plan(graph, input_data, batch)
    return check_and_shapes(
        graph,
        input_data,
        batch=batch,
        fpga=fpga,
        part=part,
        clock_period=clock_period,
        reuse_factor=reuse_factor,
    ).findings


def _of_plan(graph: Any, input_data: Any, batch: bool) -> tuple[Any, Any]:
    """A plan's graph, and zeros of its samples' shapes for input_data where none is given."""
    from nolar.sim.batch import Compiled

    if not isinstance(graph, Compiled):
        return graph, input_data
    if input_data is None:
        lead = (1,) if batch else ()
        input_data = {
            name: np.zeros((*lead, *graph.shapes[name]), np.float32) for name in graph.input_names
        }
    return graph.graph, input_data


def check_and_shapes(
    graph: ir.Graph, input_data: Mapping[str, Any] | None = None, **options: Any
) -> ShapePass:
    """`check`'s findings with the shapes its pass found (for the batched engine)."""
    findings: list[Finding] = []
    _structure_findings(graph, findings)
    shapes = _input_shapes(graph, input_data, findings, bool(options.get("batch")))
    shape_result = shape_pass(graph, shapes)
    findings.extend(shape_result.findings)
    for framework, semantics in getattr(graph, "metadata", {}).get("read_from", {}).items():
        findings.append(
            Finding("info", None, "read-from", f"read from {framework} by from_torch: {semantics}")
        )
    if options.get("fpga"):
        _fpga_findings(
            graph,
            options.get("part"),
            options.get("clock_period"),
            options.get("reuse_factor"),
            findings,
        )
    order = {name: i for i, name in enumerate(graph.nodes)}
    rank = {"error": 0, "warning": 1}
    findings.sort(key=lambda f: (rank.get(f.severity, 2), order.get(f.node, -1)))
    return dataclasses.replace(shape_result, findings=findings)


def describe(findings: Iterable[Finding]) -> str:
    """The findings as lines of text, and a last line that counts them."""
    findings = list(findings)
    errors = sum(f.severity == "error" for f in findings)
    warnings = sum(f.severity == "warning" for f in findings)
    lines = [str(f) for f in findings]
    plural = lambda n, word: f"{n} {word}{'' if n == 1 else 's'}"  # noqa: E731
    if errors or warnings:
        lines.append(f"{plural(errors, 'error')}, {plural(warnings, 'warning')}")
    else:
        lines.append("no findings" if not findings else "no errors or warnings")
    return "\n".join(lines)
