"""Data sets through a spiking network (`nolar.evaluate` is this module's `evaluate`): encode,
run in shards, classify, and count the energy that the spikes really cost.

    ev = evaluate(graph, x_test, y_test, n_steps=100)             # rate coding, local threads
    ev = evaluate(graph, x_test, y_test, n_steps=100, client=c)   # shards on a Dask cluster
    print(ev.summary())

Every way of running gives the same result, bit for bit: rate coding draws each spike from a
counter-based generator keyed by (seed, sample index, step, input index), never from the batch
size, the thread count or how the work is split.
"""

from __future__ import annotations

import contextlib
import dataclasses
import uuid
import warnings
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np

from nolar import ir, kinds
from nolar.sim.activity import (
    LayerActivity,
    ac_energy_pj,
    dense_per_step,
    static_metrics,
    weighted_layers,
)
from nolar.sim.batch import (
    Compiled,
    compile_graph,
    progress_callback,
    refuse_element_type,
    refuse_non_finite,
    refuse_unlike,
    thread_count,
    whole_number,
)
from nolar.sim.checks import declared_shape, engine_rules
from nolar.sim.encoding import encoded, has_step_axis, refuse_outside_unit_range, resolve

__all__ = ["Evaluation", "Prepared", "evaluate", "prepare", "run_shard"]


@dataclasses.dataclass
class Evaluation:
    """Per-sample results of `evaluate` (N samples), and the energy each inference costs.

    predictions: int64 (N,): the class with the highest score (ties: the lowest index).
    accuracy: the share of predictions equal to the labels, or None without labels.
    output_counts: int32 (N, classes): the readout layer's spikes per neuron (zeros for a
        readout that does not fire).
    scores: float64 (N, classes): what picks the class, by `readout_by`: the spike counts, or
        the readout's value over the steps (its maximum, its final value or its mean).
    spikes: int64 (N,): spikes of every LIF layer.
    synaptic_ops: int64 (N,): effective synaptic operations, effective_acs + effective_macs:
        for every weighted layer, the nonzero weights its nonzero inputs reach, every step
        (`nolar.sim.activity`).
    effective_acs, effective_macs: int64 (N,): the same split as NeuroBench splits it: a
        layer's step whose nonzero inputs are all +-1 (spikes) costs accumulates, any other
        multiply-accumulates.
    dense_macs: int64 (N,): every weight every step, the count `profile` reports (for a
        convolution, every in-bounds kernel tap of every output).
    energy_uj: float64 (N,): effective_acs x AC energy + effective_macs x MAC energy + spikes x
        spike energy + SRAM words actually read and written x their energies (the nonzero
        weights active inputs reach; each neuron's state read and written every step), in
        microjoules.
    dense_energy_uj: float64 (N,): the same with dense_macs for synaptic_ops and every weight
        word read once, as `profile` counts it.
    """

    predictions: np.ndarray
    accuracy: float | None
    output_counts: np.ndarray
    spikes: np.ndarray
    synaptic_ops: np.ndarray
    dense_macs: np.ndarray
    energy_uj: np.ndarray
    dense_energy_uj: np.ndarray
    energy_preset: str
    n_steps: int
    scores: np.ndarray | None = None
    readout_by: str = "spikes"
    effective_acs: np.ndarray | None = None
    effective_macs: np.ndarray | None = None
    activation_sparsity: np.ndarray | None = None  # float64 (N,): (neuron, step)s without a spike
    # Neuron layer -> the share of its (sample, step, neuron)s without a spike over the data set
    # (NeuroBench's ActivationSparsityByLayer).
    activation_sparsity_by_layer: dict[str, float] = dataclasses.field(default_factory=dict)
    connection_sparsity: float = 0.0  # zero weights over the weighted layers' weights
    footprint_bytes: int = 0  # parameters and buffers, as NeuroBench's Footprint counts them
    layers: dict[str, LayerActivity] = dataclasses.field(default_factory=dict)
    ac_energy_pj: float = 0.0

    def neurobench(self) -> dict[str, Any]:
        """The figures under NeuroBench's names, as its `Benchmark.run` reports them (means per
        sample; ClassificationAccuracy only with labels)."""
        n = max(len(self.predictions), 1)
        figures: dict[str, Any] = {
            "Footprint": self.footprint_bytes,
            "ConnectionSparsity": self.connection_sparsity,
            "ActivationSparsity": float(np.sum(self.activation_sparsity)) / n,
            "ActivationSparsityByLayer": dict(self.activation_sparsity_by_layer),
            "SynapticOperations": {
                "Effective_MACs": float(np.sum(self.effective_macs)) / n,
                "Effective_ACs": float(np.sum(self.effective_acs)) / n,
                "Dense": float(sum(layer.dense for layer in self.layers.values())),
            },
        }
        if self.accuracy is not None:
            figures["ClassificationAccuracy"] = self.accuracy
        return figures

    def summary(self) -> str:
        """Accuracy, and energy, spikes and synaptic operations per inference."""
        n = len(self.predictions)
        lines = [
            f"Evaluation of {n:,} samples, {self.n_steps} steps each "
            f"(energy preset {self.energy_preset})"
        ]
        if self.accuracy is not None:
            lines.append(f"  accuracy:                 {self.accuracy:.2%}")
        if n:
            p50, p95 = np.percentile(self.energy_uj, [50, 95])
            lines += [
                f"  energy per inference:     mean {self.energy_uj.mean():.4f} uJ, "
                f"median {p50:.4f}, 95th percentile {p95:.4f}",
                f"  spikes per inference:     {self.spikes.mean():,.1f}",
                f"  synaptic ops / inference: {self.synaptic_ops.mean():,.0f} "
                f"(dense count: {self.dense_macs.mean():,.0f} MACs)",
                f"  of which accumulates:     {np.mean(self.effective_acs):,.0f}, "
                f"multiply-accumulates: {np.mean(self.effective_macs):,.0f}",
                f"  activation sparsity:      {np.mean(self.activation_sparsity):.2%}, "
                f"connection sparsity: {self.connection_sparsity:.2%}, "
                f"footprint: {self.footprint_bytes:,} B",
                f"  dense-count energy:       mean {self.dense_energy_uj.mean():.4f} uJ "
                f"({self.dense_energy_uj.mean() / max(self.energy_uj.mean(), 1e-300):.1f}x the "
                "activity-based figure)",
            ]
        return "\n".join(lines)


READOUTS = ("spikes", "max", "final", "mean")


def _readout(
    graph: ir.Graph, readout: str | None, readout_by: str | None, rules: dict[str, str]
) -> tuple[str, str]:
    """(the readout node, how it picks the class): a neuron layer by its spike counts unless
    told otherwise; a layer that does not fire (an LI) by its value's maximum unless told."""
    neurons = kinds.neurons(graph)
    readable = set(neurons) | set(kinds.integrators(graph))
    if readout is not None:
        if readout not in readable:
            raise ValueError(f"readout {readout!r} is not a LIF or LI node of the graph")
    else:
        outputs = [name for name, rule in rules.items() if rule == "output"]
        sources = [src for name in outputs for src, dst in graph.edges if dst == name][:1]
        if len(outputs) != 1 or not sources or sources[0] not in readable:
            raise ValueError(
                "no readout: give readout=<LIF or LI name> (by default, the LIF or LI that "
                "feeds the graph's only Output)"
            )
        readout = sources[0]
    fires = readout in neurons
    if readout_by is None:
        readout_by = "spikes" if fires else "max"
    if readout_by not in READOUTS:
        raise ValueError(f"readout_by must be one of {READOUTS}, not {readout_by!r}")
    if readout_by == "spikes" and not fires:
        raise ValueError(f"readout {readout!r} does not fire: read it by 'max', 'final' or 'mean'")
    return readout, readout_by


def _as_inputs(graph: ir.Graph, data: Any, input_names: list[str]) -> dict[str, Any]:
    if isinstance(data, Mapping):
        return dict(data)
    if len(input_names) != 1:
        raise ValueError(f"the graph has the Inputs {input_names}: give data as a mapping")
    return {input_names[0]: data}


def _step_axes(graph, arrays: Mapping[str, Any], encoding: str) -> dict[str, bool]:
    """Whether each Input's data carries a step axis, (N, T, *S)."""
    axes = {}
    for name, value in arrays.items():
        declared = declared_shape(graph.nodes[name])
        axes[name] = has_step_axis(encoding, len(value.shape), len(declared) if declared else 1)
    return axes


def _sample_shapes(graph, arrays: Mapping[str, Any], axes: dict[str, bool]):
    shapes = {}
    for name, value in arrays.items():
        per_sample = tuple(value.shape[2:] if axes[name] else value.shape[1:])
        declared = declared_shape(graph.nodes[name])
        if declared is not None and tuple(declared) != per_sample:
            raise ValueError(
                f"data for {name!r} has samples of shape {per_sample}; its Input "
                f"takes {tuple(declared)}"
            )
        shapes[name] = per_sample
    return shapes


def run_shard(
    compiled: Compiled,
    shard: Mapping[str, Any],
    first: int,
    n_steps: int,
    coding: tuple[str, int, dict[str, bool], float],
    readout: str,
    threads: int,
    progress: Callable[[int, int], Any] | None = None,
    record: tuple[str, ...] = (),
) -> dict[str, Any]:
    """One shard of samples [first, first + B): a pure function of its arguments, so a shard
    run again (on another Dask worker) gives the same answer. `coding` is (encoding, seed,
    whether each Input's data has a step axis, the delta threshold); `record` names entries
    to record every step, returned under "records"."""
    encoding, seed, axes, delta_threshold = coding
    arrays = {name: np.asarray(value) for name, value in shard.items()}
    for name, value in arrays.items():
        refuse_non_finite(name, value, first)
        refuse_outside_unit_range(name, value, encoding, first)
    batch = next(iter(arrays.values())).shape[0]
    fields = {
        name: encoded(v, encoding, seed, first, n_steps, axes[name], delta_threshold)
        for name, v in arrays.items()
    }
    activity = np.zeros((batch, len(compiled.order), 2), np.int64)
    record = tuple(dict.fromkeys((*record, *(() if readout[1] == "spikes" else (readout[0],)))))
    res = compiled.run(
        fields,
        batch,
        n_steps,
        record=record,
        threads=threads,
        activity=activity,
        progress=progress,
    )
    layer_spikes = {
        layer: c.reshape(batch, -1).sum(axis=1, dtype=np.int64)
        for layer, c in res.spike_counts.items()
    }
    spikes = sum(layer_spikes.values(), np.zeros(batch, np.int64))
    name, how = readout
    counts = res.spike_counts.get(name)
    if counts is not None:  # a readout of any shape, its classes in C order
        counts = counts.reshape(batch, -1)
    if how == "spikes":
        scores = counts.astype(np.float64)
    else:  # the readout's value at every step, (B, T, classes)
        values = np.asarray(res.records[name], np.float64).reshape(batch, n_steps, -1)
        if values.shape[1] == 0:
            scores = np.zeros((batch, values.shape[2]))
        else:
            scores = {
                "max": values.max(axis=1),
                "final": values[:, -1],
                "mean": values.mean(axis=1),
            }[how]
    if counts is None:
        counts = np.zeros(scores.shape, np.int32)
    return {
        "counts": counts,
        "scores": scores,
        "spikes": spikes,
        "layer_spikes": layer_spikes,
        "activity": activity,
        "records": res.records,
    }


def _static_costs(compiled: Compiled, n_steps: int) -> tuple[int, int, int]:
    """(dense MACs of a run, weight words read once, neuron-state words of one step): the
    specified count of `profile`, and the state traffic every inference has."""
    from nolar.backend.cpu.profiler import CPUProfiler

    # The profiler computes the specified kinds and fields only: a node it does not is counted
    # as its kind's stand-in (a LIF resting at v_leak for another reset, the LIF of a CubaLIF's
    # membrane, a pass-through for an LI), whose weights and MACs are the same; the states
    # beyond a LIF's membrane are counted below.
    integrators = kinds.integrators(compiled.graph)
    # The counts are static: the nodes without their edges give them without a run that a
    # stand-in of another size (a convolution's input handed on) could not make.
    graph = ir.Graph(dict(compiled.graph.nodes), [])
    for name, node in graph.nodes.items():
        kind = kinds.kind_of(node, kinds.COMPUTED)
        if kind is not None and kind.cost_stand_in is not None:
            graph.nodes[name] = kind.cost_stand_in(node)
    zero = {name: np.zeros(compiled.shapes[name], np.float32) for name in compiled.input_names}
    profile = CPUProfiler().profile(graph, zero, 1)  # counts do not depend on the values
    currents = set(kinds.with_current(compiled.graph))
    neurons = sum(
        compiled.width(name) * (2 if name in currents else 1)
        for name in compiled.graph.nodes
        if name in compiled.neurons or name in integrators
    )
    weight_words = (profile.weight_memory_bytes + 3) // 4
    macs = profile.mac_ops
    for name, node in compiled.graph.nodes.items():  # kinds with a rule of their own
        kind = kinds.kind_of(node, kinds.COMPUTED)
        if kind is not None and kind.dense_cost is not None and name in compiled.inputs:
            step_macs, words = kind.dense_cost(node, compiled.inputs[name])
            macs, weight_words = macs + step_macs, weight_words + words
    return macs * n_steps, weight_words, neurons


@dataclasses.dataclass
class Prepared:
    """A data set checked against a graph and the graph compiled for its samples: what every
    shard is run with (`run_shard`), by `evaluate` and by the NeuroBench adapter."""

    compiled: Compiled
    arrays: dict[str, Any]  # Input -> (N, *S) or (N, T, *S), batch-major
    n: int
    n_steps: int
    coding: tuple[str, int, dict[str, bool], float]  # see run_shard
    readout: tuple[str, str]  # (node, how it picks the class)


def prepare(
    graph: ir.Graph,
    data: Any,
    *,
    n_steps: int,
    encoding: str = "rate",
    seed: int = 0,
    readout: str | None = None,
    readout_by: str | None = None,
    time_major: bool = False,
    delta_threshold: float = 0.1,
    compiled: Compiled | None = None,
    plan: Compiled | None = None,
) -> Prepared:
    """Checks `data` (as `evaluate` takes it) and compiles `graph` for its samples; a
    `compiled` graph of an earlier call is reused where the samples have its shapes. A `plan`
    (nolar.compile's) is the compiled graph: samples of other shapes are refused."""
    encoding = resolve(encoding)
    n_steps = whole_number("n_steps", n_steps, 1)
    if isinstance(seed, bool) or not isinstance(seed, int | np.integer) or not 0 <= seed < 2**64:
        raise ValueError(f"seed must be a whole number in [0, 2**64), not {seed!r}")
    seed = int(seed)
    if not isinstance(delta_threshold, int | float | np.number) or not delta_threshold > 0:
        raise ValueError(f"delta_threshold must be a number above 0, not {delta_threshold!r}")
    rules = engine_rules(graph)
    input_names = [name for name, rule in rules.items() if rule == "input"]
    arrays = _as_inputs(graph, data, input_names)
    if sorted(arrays) != sorted(input_names):
        raise ValueError(f"data must hold the Inputs {input_names}, not {sorted(arrays)}")
    for name, value in arrays.items():
        if not hasattr(value, "shape") or not hasattr(value, "dtype"):
            arrays[name] = value = np.asarray(value)
        refuse_element_type(name, value)
    axes = _step_axes(graph, arrays, encoding)
    if time_major:
        if not all(axes.values()):
            raise ValueError(
                f"time_major: the data has no step axis with encoding {encoding!r} "
                "(a step axis comes with 'delta', 'none' or 'direct' of (T, N, *S))"
            )
        arrays = {name: value.swapaxes(0, 1) for name, value in arrays.items()}
    sizes = {name: value.shape[0] for name, value in arrays.items()}
    n = next(iter(sizes.values()), 0)
    if len(set(sizes.values())) > 1:
        raise ValueError(f"the inputs hold different numbers of samples: {sizes}")
    if n == 0:
        raise ValueError("the data set holds no sample")
    for name, value in arrays.items():
        if axes[name] and (len(value.shape) < 2 or value.shape[1] != n_steps):
            raise ValueError(
                f"data for {name!r} has shape {tuple(value.shape)}: with "
                f"encoding {encoding!r} it is (N, n_steps={n_steps}, ...)"
            )
    readout_name, readout_by = _readout(graph, readout, readout_by, rules)
    shapes = _sample_shapes(graph, arrays, axes)
    if plan is not None:
        refuse_unlike(plan, shapes, None)
        compiled = plan
    elif compiled is None or any(compiled.shapes.get(n) != s for n, s in shapes.items()):
        compiled = compile_graph(graph, shapes)
    return Prepared(
        compiled,
        arrays,
        n,
        n_steps,
        (encoding, seed, axes, float(delta_threshold)),
        (readout_name, readout_by),
    )


def evaluate(
    graph: ir.Graph,
    data: Any,
    labels: Any = None,
    *,
    n_steps: int,
    encoding: str = "rate",
    seed: int = 0,
    readout: str | None = None,
    readout_by: str | None = None,
    batch_size: int = 256,
    threads: int | None = None,
    client: Any = None,
    energy_preset: str = "neuromorphic_int8",
    progress: bool | Callable[[int, int], Any] = False,
    time_major: bool = False,
    delta_threshold: float = 0.1,
    ac_energy: float | None = None,
) -> Evaluation:
    """Classify a data set with a spiking network and count what each inference costs.

    graph: the network, or a plan of it (`nolar.compile`), which is not checked and laid out
        again (its samples' shapes must be the data's).

    data: (N, *S) for a graph with one Input (S its per-sample shape), or a mapping of Input
        names to such arrays; numpy or dask arrays (read shard by shard, never whole), or
        lists. Data that already has a step axis is (N, T, *S), T = n_steps (or, with
        `time_major`, snnTorch's (T, N, *S)).
    encoding: how samples become steps (`nolar.sim.encoding`): "rate" (each step a Bernoulli
        draw with p = x, x in [0, 1]), "latency" (one spike, the brightest first), "delta"
        (a spike where a (N, T, *S) signal rose by `delta_threshold`) or "direct" (the values
        as they are, every step or step by step; also spelt "constant" and "none").
    readout: the LIF or LI whose values pick the class; by default the one that feeds the
        graph's only Output.
    readout_by: "spikes" (a LIF's spike counts, its default), or the readout's value over the
        steps: "max" (an LI's default, as Norse's examples read one), "final" or "mean".
    batch_size: samples per shard; threads: native threads per shard (local runs).
    client: a dask.distributed.Client, or a scheduler's address ("tcp://host:8786", connected
        for this call): shards become tasks, the compiled graph is sent to the workers once,
        and results come back in order (a lost worker's shards run again).
    progress: True shows a tqdm bar; a callable gets (samples done, samples), step by step.
    ac_energy: pJ of an accumulate (a synaptic operation on spikes); None: the preset's MAC
        energy times `nolar.sim.activity.AC_SHARE_OF_MAC`."""
    from nolar.backend.cpu.profiler import get_energy_preset

    batch_size = whole_number("batch_size", batch_size, 1)
    preset = get_energy_preset(energy_preset)  # KeyError for an unknown name
    if ac_energy is not None and (
        isinstance(ac_energy, bool)
        or not isinstance(ac_energy, int | float | np.number)
        or not ac_energy >= 0
    ):
        raise ValueError(f"ac_energy must be a number of pJ, 0 or more, not {ac_energy!r}")
    plan = graph if isinstance(graph, Compiled) else None
    prepared = prepare(
        graph if plan is None else plan.graph,
        data,
        n_steps=n_steps,
        encoding=encoding,
        seed=seed,
        readout=readout,
        readout_by=readout_by,
        time_major=time_major,
        delta_threshold=delta_threshold,
        plan=plan,
    )
    compiled, arrays, n, coding = prepared.compiled, prepared.arrays, prepared.n, prepared.coding
    n_steps = prepared.n_steps
    readout_name, readout_by = prepared.readout
    classes = compiled.width(readout_name)
    if labels is not None:
        labels = _checked_labels(labels, n, classes, readout_name)

    bounds = [(a, min(a + batch_size, n)) for a in range(0, n, batch_size)]
    report, bar = progress_callback(progress, "evaluate", "sample")
    # What every shard is run with, locally or on a cluster.
    work = (compiled, arrays, bounds, n_steps, coding, prepared.readout)
    try:
        if client is None:
            results = _run_local(*work, thread_count(threads), report, n)
        else:
            threads = 1 if threads is None else whole_number("threads", threads, 1)
            with _connected(client) as connected:
                results = _run_dask(connected, *work, threads, report, n)
    finally:
        if bar is not None:
            bar.close()

    join = lambda key, dtype, width=None: (  # noqa: E731
        np.concatenate([r[key] for r in results])
        if results
        else np.zeros((0, width) if width is not None else 0, dtype)
    )
    counts = join("counts", np.int32, classes)
    scores = join("scores", np.float64, classes)
    spikes = join("spikes", np.int64)
    activity = join("activity", np.int64, len(compiled.order))
    activity = activity.reshape(n, len(compiled.order), 2)
    layers = {
        name: LayerActivity(
            activity[:, k, 0], activity[:, k, 1], dense_per_step(compiled, name) * n_steps
        )
        for k, name in weighted_layers(compiled)
    }
    acs = sum((layer.effective_acs for layer in layers.values()), np.zeros(n, np.int64))
    macs = sum((layer.effective_macs for layer in layers.values()), np.zeros(n, np.int64))
    synaptic_ops = acs + macs
    predictions = scores.argmax(axis=1).astype(np.int64)
    accuracy = None if labels is None else float(np.mean(predictions == labels))
    neuron_steps = sum(compiled.width(name) for name in compiled.neurons) * n_steps
    by_layer = {
        name: 1.0
        - float(sum(int(r["layer_spikes"][name].sum()) for r in results))
        / (compiled.width(name) * n_steps * n)
        for name in compiled.neurons
        if n and n_steps and compiled.width(name)
    }
    connection_sparsity, footprint = static_metrics(compiled)

    dense, weight_words, neurons = _static_costs(compiled, n_steps)
    state_words = neurons * n_steps  # read once and written once per neuron and step
    ac_pj = ac_energy_pj(preset) if ac_energy is None else float(ac_energy)

    def energy_uj(acs, macs, weight_reads) -> np.ndarray:
        return (
            acs * ac_pj
            + macs * preset["mac_pj"]
            + spikes * preset["spike_pj"]
            + (weight_reads + state_words) * preset["sram_read_pj"]
            + state_words * preset["sram_write_pj"]
        ) / 1e6

    # Activity: a weight read per synaptic operation; dense: every MAC (the count `profile`
    # prices), each weight read once.
    energy = energy_uj(acs, macs, synaptic_ops)
    dense_energy = energy_uj(0, dense, weight_words)
    return Evaluation(
        predictions=predictions,
        accuracy=accuracy,
        output_counts=counts,
        spikes=spikes,
        synaptic_ops=synaptic_ops,
        dense_macs=np.full(n, dense, np.int64),
        energy_uj=np.asarray(energy, np.float64),
        dense_energy_uj=np.asarray(dense_energy),
        energy_preset=energy_preset,
        n_steps=n_steps,
        scores=scores,
        readout_by=readout_by,
        effective_acs=acs,
        effective_macs=macs,
        activation_sparsity=1.0 - spikes / neuron_steps if neuron_steps else np.zeros(n),
        activation_sparsity_by_layer=by_layer,
        connection_sparsity=connection_sparsity,
        footprint_bytes=footprint,
        layers=layers,
        ac_energy_pj=ac_pj,
    )


def _checked_labels(labels: Any, n: int, classes: int, readout: str) -> np.ndarray:
    """The labels as integers, refused unless they name classes of the readout: string, float
    or out-of-range labels would give an accuracy of 0% without a word."""
    labels = np.asarray(labels)
    if labels.shape != (n,):
        raise ValueError(f"labels has shape {labels.shape}; the data has {n} samples")
    if labels.dtype.kind not in "iu":
        raise ValueError(f"labels must be integers (class indices), not {labels.dtype}")
    outside = (labels < 0) | (labels >= classes)
    if np.any(outside):
        raise ValueError(
            f"label {labels[outside][0]} names no class: the readout {readout!r} "
            f"has {classes} neurons, so labels run from 0 to {classes - 1}"
        )
    used = int(labels.max()) + 1
    if used < classes and len(labels) >= 10 * classes:
        warnings.warn(
            f"the readout {readout!r} has {classes} neurons but the labels name classes 0 to "
            f"{used - 1} only: a sample its neurons {used} to {classes - 1} win is never right "
            "(is it the readout you meant?)",
            UserWarning,
            stacklevel=3,
        )
    return labels


def _connected(client: Any):
    """The client as it is, or (for a scheduler's address) one connected for this call."""
    if isinstance(client, str):
        from distributed import Client

        try:
            return Client(client, timeout="10s")
        except OSError as exc:
            raise ValueError(
                f"client {client!r}: no Dask scheduler answers there ({exc})"
            ) from None
    if not hasattr(client, "submit") or not hasattr(client, "scatter"):
        raise TypeError(
            "client must be a dask.distributed.Client or a scheduler's address, not "
            f"{type(client).__name__}"
        )
    return contextlib.nullcontext(client)


def _run_local(compiled, arrays, bounds, n_steps, coding, readout, threads, report, n):
    results = []
    for a, b in bounds:
        shard = {name: _materialise(value[a:b]) for name, value in arrays.items()}
        # The bar moves with the steps of each shard, in samples.
        step_report = None
        if report is not None:
            step_report = lambda done, total, a=a, b=b: report(a + (b - a) * done // total, n)  # noqa: E731
        results.append(
            run_shard(compiled, shard, a, n_steps, coding, readout, threads, step_report)
        )
        if report is not None:
            report(b, n)
    return results


def _materialise(value: Any) -> np.ndarray:
    """A numpy array of a slice: a dask array's slice is computed (only that slice is read)."""
    compute = getattr(value, "compute", None)
    return np.asarray(compute() if callable(compute) else value)


def _run_dask(client, compiled, arrays, bounds, n_steps, coding, readout, threads, report, n):
    from distributed import as_completed

    # Sent to each worker once, under a key of its own: a hashed key would be shared with an
    # earlier call's copy, which the scheduler may be releasing just then.
    graph_future = client.scatter(compiled, broadcast=True, hash=False)
    token = uuid.uuid4().hex
    futures = []
    try:
        for i, (a, b) in enumerate(bounds):
            shard = {}
            for name, value in arrays.items():
                piece = value[a:b]
                # A dask array's slice is computed where the cluster holds the data.
                shard[name] = client.compute(piece) if hasattr(piece, "dask") else piece
            futures.append(
                client.submit(
                    run_shard,
                    graph_future,
                    shard,
                    a,
                    n_steps,
                    coding,
                    readout,
                    threads,
                    key=f"nolar-shard-{token}-{i}",
                    pure=False,
                )
            )
        if report is not None:
            sizes = {future.key: b - a for future, (a, b) in zip(futures, bounds, strict=True)}
            done = 0
            for future in as_completed(futures):
                done += sizes[future.key]
                report(done, n)
        return client.gather(futures)
    except BaseException:
        # Ctrl-C (or any failure) frees the cluster: what was submitted stops running there.
        client.cancel([*futures, graph_future], force=True)
        raise
