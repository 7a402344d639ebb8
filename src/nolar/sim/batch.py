"""Batches of samples with inputs that change every step, on every core.

    from nolar import simulate_batch
    res = simulate_batch(graph, {"input": spikes}, record=("lif1", "lif1.v"))  # (B, T, 784)
    res.spike_counts["lif2"]          # (B, 10) int32

Each sample follows the per-step semantics of `simulate` (execution order, back edges that
deliver the previous step's value, joins, Affine, LIF leak/integrate/saturate/fire/reset,
saturation to the target precision), computed in float32 by a native engine that splits the
batch across threads with the GIL released. A sample's result does not depend on the batch
it is in or on the number of threads: the bits are the same.
"""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Callable, Iterable, Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

from nolar import ir, kinds
from nolar.sim.checks import beyond_range, declared_shape, engine_rules
from nolar.sim.result import BatchResult, record_entries

if TYPE_CHECKING:
    from nolar.fixed_point import FixedType, Precision

__all__ = ["BatchResult", "simulate_batch"]

_ACCEPTED_KINDS = "biuf"  # bool, signed and unsigned integers, floats


def whole_number(name: str, value: Any, least: int) -> int:
    """`value` as an int, refused unless it is a whole number (not a bool) of at least `least`."""
    if isinstance(value, bool) or not isinstance(value, int | np.integer) or value < least:
        raise ValueError(f"{name} must be a whole number of at least {least}, not {value!r}")
    return int(value)


def thread_count(threads: int | None) -> int:
    if threads is None:
        env = os.environ.get("NOLAR_NUM_THREADS")
        if env:
            try:
                threads = int(env)
            except ValueError:
                raise ValueError(f"NOLAR_NUM_THREADS={env!r} is not a whole number") from None
        else:
            threads = (
                len(os.sched_getaffinity(0))
                if hasattr(os, "sched_getaffinity")
                else (os.cpu_count() or 1)
            )
    # No run starts more threads than it has samples: a larger count means "as many as help".
    return min(whole_number("threads", threads, 1), 1 << 20)


def refuse_element_type(name: str, value: Any) -> None:
    """Refuses input data whose element type the engine does not compute with as numbers
    (strings, objects, complex numbers): a ValueError naming the input."""
    if value.dtype.kind not in _ACCEPTED_KINDS:
        raise ValueError(
            f"input {name!r} has element type {value.dtype}; bool, integer or "
            "float arrays are accepted"
        )


def refuse_non_finite(
    name: str, value: np.ndarray, first_sample: int = 0, dtype: type = np.float32
) -> None:
    """Refuses input data holding NaN or an infinity, or a finite value that is one in `dtype`
    (the type it is computed in), which would make every membrane it reaches NaN for good: a
    ValueError naming the input and the first such position (samples counted from
    `first_sample`)."""
    if value.dtype.kind != "f":
        return
    finite = np.isfinite(value)
    if finite.all():
        first = beyond_range(value, dtype)
        if first is None:
            return
        where = (first[0] + first_sample, *first[1:])
        raise ValueError(
            f"input {name!r} holds {value[first]} at index {where}, beyond "
            f"{np.dtype(dtype).name}'s range, in which it is computed (it would be inf): inputs "
            "must be finite"
        )
    first = tuple(int(i) for i in np.argwhere(~finite)[0])
    where = (first[0] + first_sample, *first[1:])
    raise ValueError(f"input {name!r} holds {value[first]} at index {where}: inputs must be finite")


def _fixed_precision(precision: Any):
    """The fixed-point roles `precision` asks for, or None for a saturation limit by name."""
    from nolar.fixed_point import FixedType, Precision

    if isinstance(precision, Mapping | FixedType | Precision) or (
        isinstance(precision, str) and precision.lstrip().startswith("ap_")
    ):
        return Precision.of(precision)
    return None


def _saturation_limit(precision: str | None) -> float:
    from nolar.backend.config import CompileConfig
    from nolar.backend.cpu.graphops import PRECISION_RANGE

    if precision is None:
        precision = CompileConfig().target_precision
    elif not isinstance(precision, str):
        raise TypeError(f"precision must be a str or None, not {type(precision).__name__}")
    elif precision not in PRECISION_RANGE:  # a misspelt name would run unclipped
        raise ValueError(
            f"precision {precision!r} is neither a saturation limit "
            f"({', '.join(map(repr, PRECISION_RANGE))}) nor an ap_fixed type "
            "such as 'ap_fixed<16,6>'"
        )
    return float(PRECISION_RANGE[precision])


def progress_callback(
    progress: bool | Callable[[int, int], Any], desc: str = "simulate_batch", unit: str = "step"
):
    if progress is False or progress is None:
        return None, None
    if callable(progress):
        return progress, None
    if progress is not True:
        raise TypeError(f"progress must be a bool or a callable taking ({unit}s done, {unit}s)")
    try:
        from tqdm import tqdm
    except ImportError:
        raise ImportError("progress=True needs tqdm: pip install tqdm") from None
    bar = tqdm(unit=unit, desc=desc)

    def update(done: int, total: int) -> None:
        bar.total = total
        bar.update(done - bar.n)

    return update, bar


@dataclasses.dataclass
class _Inputs:
    arrays: dict[str, np.ndarray]  # float32, (B, size) or (B, T, size)
    shapes: dict[str, tuple[int, ...]]  # per-sample shape
    per_step: dict[str, bool]
    batch: int
    steps: int


def _read_inputs(
    graph: ir.Graph,
    inputs: Mapping[str, Any],
    n_steps: int | None,
    input_names: list[str],
    dtype: type = np.float32,
    compiled_shapes: Mapping[str, Any] | None = None,
) -> _Inputs:
    """The inputs checked against their Inputs' declared shapes, or for an Input that declares
    none, the shape a plan was compiled for (`compiled_shapes`) or the data's flat one."""
    if not isinstance(inputs, Mapping):
        raise TypeError(
            f"inputs must be a mapping of Input names to arrays, not {type(inputs).__name__}"
        )
    unknown = [k for k in inputs if k not in input_names]
    if unknown:
        raise ValueError(
            f"inputs names {unknown}, which are not Input nodes of the graph "
            f"(its Inputs: {input_names})"
        )
    missing = [k for k in input_names if k not in inputs]
    if missing:
        raise ValueError(f"no input given for the Input nodes {missing}")
    batch = steps = None
    batch_from = steps_from = ""
    arrays, shapes, per_step = {}, {}, {}
    for name in input_names:
        value = np.asarray(inputs[name])
        refuse_element_type(name, value)
        refuse_non_finite(name, value, dtype=dtype)
        declared = declared_shape(graph.nodes[name])
        takes = "its Input takes"
        if declared is None and compiled_shapes and compiled_shapes.get(name) is not None:
            declared = tuple(compiled_shapes[name])
            takes = f"this plan was compiled for samples of shape {declared}: it takes"
        if declared is not None:
            sample = declared
        elif value.ndim in (2, 3):
            sample = (value.shape[-1],)
        else:
            raise ValueError(
                f"input {name!r} of shape {value.shape}: without a declared shape "
                "an input is (batch, n) or (batch, steps, n)"
            )
        rank = len(sample)
        if value.ndim == rank + 1 and value.shape[1:] == sample:
            varying = False
        elif value.ndim == rank + 2 and value.shape[2:] == sample:
            varying = True
        else:
            raise ValueError(
                f"input {name!r} has shape {value.shape}; {takes} "
                f"(batch, *{sample}) or (batch, steps, *{sample})"
            )
        if batch is None:
            batch, batch_from = value.shape[0], name
        elif value.shape[0] != batch:
            raise ValueError(
                f"input {name!r} has a batch of {value.shape[0]}, input "
                f"{batch_from!r} one of {batch}"
            )
        if varying:
            if steps is None:
                steps, steps_from = value.shape[1], name
            elif value.shape[1] != steps:
                raise ValueError(
                    f"input {name!r} has {value.shape[1]} steps, input {steps_from!r} {steps}"
                )
        size = int(np.prod(sample, dtype=np.int64))
        flat = (batch, value.shape[1], size) if varying else (batch, size)
        # Spikes given as booleans stay bytes: each thread makes its own rows float32.
        if value.dtype == np.bool_:
            arrays[name] = np.require(value, None, ["C", "A"]).reshape(flat).view(np.uint8)
        else:  # contiguous and aligned (a buffer at an odd offset is copied)
            arrays[name] = np.require(value, dtype, ["C", "A"]).reshape(flat)
        shapes[name], per_step[name] = sample, varying
    if n_steps is None:
        if steps is None:
            raise ValueError("n_steps is needed when every input is the same at every step")
        n_steps = steps
    n_steps = whole_number("n_steps", n_steps, 0)
    if steps is not None and n_steps != steps:
        raise ValueError(f"n_steps is {n_steps} but input {steps_from!r} has {steps} steps")
    return _Inputs(arrays, shapes, per_step, batch or 0, n_steps)


def _refuse_findings(graph: ir.Graph, shapes: dict[str, tuple[int, ...]]):
    from nolar.sim.checks import check_and_shapes

    result = check_and_shapes(graph, {k: np.zeros(s, np.float32) for k, s in shapes.items()})
    if result.errors:
        raise ValueError(
            "the graph cannot be simulated as it stands:\n"
            + "\n".join(f"  {f}" for f in result.errors)
        )
    return result


def _fields(graph, resolved, shapes, inputs) -> dict[str, dict[str, Any]]:
    """Each computed node's fields for the engine, laid out once by its kind (`resolved`: node
    -> Kind) for every batch run with it (weights transposed, decays, ...); for a node no value
    reaches, the sizes of its records and spike counts, which keep their zeros."""
    return {
        name: kind.engine_op(graph.nodes[name], shapes.get(name), inputs.get(name))
        for name, kind in resolved.items()
        if kind.engine_op is not None
    }


@dataclasses.dataclass
class Compiled:
    """A checked graph with its kinds' fields laid out, run on as many batches as wanted (the
    data-set evaluation runs it shard after shard, on a Dask worker too). The engine compiles
    its native program (order, predecessors, rules, fields) at the first run and binds a copy
    of it to every run's arrays. `nolar.compile` returns
    one, which `simulate_batch` and `evaluate` take in place of the graph: the graph as it was
    compiled (a change to it afterwards needs a new plan). It pickles with its graph."""

    graph: ir.Graph
    rules: dict[str, str]
    neurons: list[str]  # the neuron layers, whose spikes are counted
    shapes: dict[str, tuple[int, ...] | None]
    fields: dict[str, dict[str, Any]]
    hi: float
    inputs: dict[str, tuple[int, ...]] = dataclasses.field(default_factory=dict)  # their shapes
    order: list[str] = dataclasses.field(default_factory=list)  # the engine's execution order
    precision: Any = None  # the saturation it was compiled for (None: the default)
    # each computed node's kind name, as the shape pass resolved it, and the layers that keep
    # a current (recorded as "<name>.i")
    kinds: dict[str, str] = dataclasses.field(default_factory=dict)
    currents: list[str] = dataclasses.field(default_factory=list)
    _program: Any = dataclasses.field(default=None, repr=False, compare=False)
    # the order and predecessors its shape pass found, until the program is compiled from them
    _order: Any = dataclasses.field(default=None, repr=False, compare=False)

    def program(self) -> Any:
        """The native program, compiled at the first run and reused by every later one (a
        pickled plan compiles it again where it is loaded)."""
        if self._program is None:
            from nolar import _batch

            self._program = _batch.compile_program(
                self.graph, self.shapes, self.fields, self.hi, self.kinds, self._order
            )
            self._order = None
        return self._program

    def __getstate__(self) -> dict[str, Any]:
        # The native program is rebuilt where the plan is loaded, not sent.
        return {**self.__dict__, "_program": None, "_order": None}

    def __repr__(self) -> str:
        shapes = {name: self.shapes.get(name) for name in self.input_names}
        return (
            f"<nolar plan: {len(self.order)} nodes, inputs {shapes}, precision {self.precision!r}>"
        )

    @property
    def input_names(self) -> list[str]:
        return [name for name, rule in self.rules.items() if rule == "input"]

    def width(self, name: str) -> int:
        """Values per sample of node `name`: its neurons for a layer that has them, else its
        size (0 where no value reaches it)."""
        fields = self.fields.get(name, {})
        if "neurons" in fields:
            return fields["neurons"]
        shape = self.shapes.get(name)
        return int(np.prod(shape, dtype=np.int64)) if shape is not None else 0

    def _recorded(self, name: str) -> int:
        return self.fields.get(name, {}).get("recorded_size", self.width(name))

    def run(
        self,
        inputs: Mapping[str, dict[str, Any]],
        batch: int,
        steps: int,
        *,
        record: Iterable[str] = (),
        threads: int = 1,
        progress=None,
        activity: np.ndarray | None = None,
    ) -> BatchResult:
        """One batch: `inputs` maps each Input to its fields (data, per_step, boolean, or
        rate with seed and first_sample). `activity`, int64 (batch, len(order), 2), receives
        each weighted node's synaptic operations with nonzero weights: (accumulates,
        multiply-accumulates), summed over the steps."""
        from nolar import _batch

        counts = {name: np.zeros((batch, self.width(name)), np.int32) for name in self.neurons}
        reached = {name: c for name, c in counts.items() if self.shapes.get(name) is not None}
        entries, buffers = [], {}
        wanted = record_entries(record, self.rules, self.neurons, self.currents)
        for entry, name, kind in wanted:
            size = self._recorded(name)
            buffer = np.zeros((batch, steps, size), np.uint8 if kind == "spikes" else np.float32)
            if self.shapes.get(name) is not None:  # a node no value reaches keeps its zeros
                entries.append((name, kind, buffer))
            buffers[entry] = buffer
        outputs = {
            name: np.zeros((batch, self.width(name)), np.float32)
            for name, rule in self.rules.items()
            if rule == "output"
        }
        had_value = _batch.run(
            self.program(), dict(inputs), reached, entries, outputs, batch, steps, threads,
            progress, activity,
        )  # fmt: skip
        final = {}
        for (name, value), got in zip(outputs.items(), had_value, strict=True):
            if got:
                final[name] = value.reshape((batch, *(self.shapes.get(name) or (value.shape[1],))))
        # A layer of more dimensions is counted and recorded in its own shape.
        counts = {name: self._shaped(name, c, (batch,)) for name, c in counts.items()}
        records = {
            entry: self._shaped(name, buffers[entry], (batch, steps)) for entry, name, _ in wanted
        }
        return BatchResult(
            spike_counts=counts, outputs=final, records=records, n_steps=steps, batch_size=batch
        )

    def _shaped(self, name: str, values: np.ndarray, lead: tuple[int, ...]) -> np.ndarray:
        shape = self.shapes.get(name)
        if shape is None or len(shape) < 2 or values.shape[-1] != int(np.prod(shape)):
            return values
        return values.reshape((*lead, *shape))


def compile_graph(
    graph: ir.Graph, sample_shapes: Mapping[str, tuple[int, ...]], precision: str | None = None
) -> Compiled:
    """Checks `graph` for Inputs of these per-sample shapes (refusing what simulate would
    resolve silently) and lays it out for the engine."""
    hi = _saturation_limit(precision)
    from nolar.sim.activity import read_next_step_only

    checked = _refuse_findings(graph, dict(sample_shapes))
    # Each node's kind as the shape pass resolved it, looked up by name from here on.
    resolved = {name: kinds.kind_named(k) for name, k in checked.kinds.items()}
    rules = {name: resolved[name].engine if name in resolved else "pass_through"
             for name in graph.nodes}  # fmt: skip
    fields = _fields(graph, resolved, checked.shapes, checked.inputs)
    order = list(checked.order)
    next_step_only = read_next_step_only(graph, order)
    for name, laid_out in fields.items():
        if "reach" in laid_out:  # a weighted layer: its synaptic operations are counted
            laid_out["read_next_step_only"] = name in next_step_only
    return Compiled(
        graph,
        rules,
        [name for name in graph.nodes if name in resolved and resolved[name].neuron],
        checked.shapes,
        fields,
        hi,
        checked.inputs,
        order,
        precision,
        dict(checked.kinds),
        [name for name in graph.nodes if name in resolved and resolved[name].current],
        _order=checked.context,
    )


def compile_plan(
    graph: ir.Graph,
    input_shapes: Mapping[str, Any] | None = None,
    precision: str | None = None,
) -> Compiled:
    """`graph` checked and laid out once for the batched engine (public as `nolar.compile`),
    for `simulate_batch(plan, ...)` and `evaluate(plan, ...)` to run without compiling again.
    input_shapes: Input name -> its per-sample shape, for an Input that declares none (those
    that declare one are compiled at it). precision: a saturation limit by name, as
    simulate_batch takes it; a fixed-point type has no plan (it simulates the graph itself)."""
    if isinstance(graph, Compiled):
        raise TypeError("graph is a plan already: compile the graph it was made from")
    if not isinstance(graph, ir.Graph):
        raise TypeError(f"graph must be a nolar.ir.Graph, not {type(graph).__name__}")
    if _fixed_precision(precision) is not None:
        raise ValueError(
            f"precision {precision!r} is a fixed-point type: a fixed-point simulation takes "
            "the graph itself (simulate_batch(graph, ..., precision=...)), not a plan"
        )
    given = {} if input_shapes is None else dict(input_shapes)
    names = [name for name, rule in engine_rules(graph).items() if rule == "input"]
    unknown = sorted(set(given) - set(names))
    if unknown:
        raise ValueError(
            f"input_shapes names {unknown}, which are not Inputs (its Inputs: {names})"
        )
    shapes = {}
    for name in names:
        declared = declared_shape(graph.nodes[name])
        if name in given:
            shape = tuple(whole_number(f"input_shapes[{name!r}]", s, 1) for s in given[name])
            if declared is not None and shape != tuple(declared):
                raise ValueError(f"input {name!r} declares the shape {declared}, not {shape}")
        elif declared is not None:
            shape = tuple(declared)
        else:
            raise ValueError(f"input {name!r} declares no shape: give it in input_shapes")
        shapes[name] = shape
    return compile_graph(graph, shapes, precision)


def refuse_unlike(plan: Compiled, shapes: Mapping[str, tuple[int, ...]], precision: Any) -> None:
    """A ValueError unless `plan` runs inputs of these shapes at this precision (None, the one
    it was compiled for, or a saturation limit of the same value)."""
    from nolar.backend.cpu.graphops import PRECISION_RANGE

    same_limit = precision in PRECISION_RANGE and float(PRECISION_RANGE[precision]) == plan.hi
    if precision is not None and precision != plan.precision and not same_limit:
        raise ValueError(
            f"this plan was compiled for precision {plan.precision!r}, not {precision!r}: give "
            "the precision to nolar.compile"
        )
    for name, shape in shapes.items():
        if tuple(plan.shapes.get(name) or ()) != tuple(shape):
            raise ValueError(
                f"input {name!r}: this plan was compiled for samples of shape "
                f"{plan.shapes.get(name)}, not {tuple(shape)}"
            )


def simulate_batch(
    graph: ir.Graph,
    inputs: Mapping[str, Any],
    n_steps: int | None = None,
    *,
    record: Iterable[str] = (),
    threads: int | None = None,
    precision: str | Mapping[str, str] | FixedType | Precision | None = None,
    progress: bool | Callable[[int, int], Any] = False,
) -> BatchResult:
    """Simulate `graph` for a batch of samples.

    inputs: Input name -> array. With S the Input's declared shape (from `input_type`, as
        `simulate` reads it; any 1-D length where none is declared), (B, *S) presents the same
        value every step and (B, T, *S) presents [:, t] at step t. bool, integer and float
        arrays are accepted and computed in float32; NaN, infinities and values beyond
        float32's range (which would be infinities) are refused. Every Input must be given.
        float32 and bool arrays are read in place while the engine runs without the GIL: they
        must not change until the call returns.
    n_steps: needed when every input is constant; defaults to T.
    record: entries to record every step: node names, and "<lif>.v" for a LIF's membrane.
    threads: native threads (None: every CPU this process may use, or NOLAR_NUM_THREADS).
    precision: saturation limit by name ("int8", ...); None: the default compile precision.
        An ap_fixed type ("ap_fixed<16,6>", "ap_fixed<18,8,AP_RND,AP_SAT>", a FixedType), a
        mapping of the roles "weight", "accum" and "result" to such types, or a Precision,
        simulates the network in fixed point as the hls4ml model of `nolar.fpga` computes it (module
        `nolar.sim.fixed_chain`): a chain of Affine, Conv, pooling, LIF, CubaLIF, LI and Flatten nodes, on one thread, inputs
        read as float64, values recorded as float64.
    progress: True shows a tqdm bar; a callable gets (steps done, steps) a few times a second.

    What `simulate` would resolve silently in a way nobody means (a weight matrix that does
    not fit its input, a LIF whose neuron count differs from its input, joins of unequal shapes,
    weights the engine does not apply, NaN weights or parameters) is refused with a ValueError
    naming the node, before any step runs. Ctrl-C stops the run at once.

    graph may be a plan (`nolar.compile(graph)`): it runs without being checked and laid out
    again, for inputs of the shapes and the precision it was compiled for."""
    plan = graph if isinstance(graph, Compiled) else None
    if plan is not None:
        graph = plan.graph
    input_names = [name for name, rule in engine_rules(graph).items() if rule == "input"]
    fixed = None if plan is not None else _fixed_precision(precision)
    # Fixed point reads the values in float64, as hls4ml's predict reads float64 rows.
    data = _read_inputs(
        graph, inputs, n_steps, input_names, np.float64 if fixed else np.float32,
        None if plan is None else plan.shapes,
    )  # fmt: skip
    threads = thread_count(threads)
    if plan is not None:
        refuse_unlike(plan, data.shapes, precision)
        compiled = plan
    else:
        compiled = None if fixed else compile_graph(graph, data.shapes, precision)
    report, bar = progress_callback(progress)
    fields = {
        name: {
            "data": data.arrays[name],
            "per_step": data.per_step[name],
            "boolean": data.arrays[name].dtype == np.uint8,
        }
        for name in input_names
    }
    try:
        if fixed:
            from nolar.sim.fixed_chain import simulate_fixed

            if len(input_names) != 1:
                raise ValueError(
                    f"a fixed-point simulation takes a chain with one Input; this "
                    f"graph has the Inputs {input_names}"
                )
            name = input_names[0]
            return simulate_fixed(
                graph,
                fixed,
                name,
                data.arrays[name],
                data.per_step[name],
                data.steps,
                record,
                report,
            )
        return compiled.run(
            fields, data.batch, data.steps, record=record, threads=threads, progress=report
        )
    finally:
        if bar is not None:
            bar.close()
