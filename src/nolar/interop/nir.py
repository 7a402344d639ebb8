"""Models in and out through the Neuromorphic Intermediate Representation (the `nir` package,
the `nir` extra): what snnTorch, Norse, SpikingJelly, Sinabs, Rockpool and Lava exchange.

    graph = from_nir("model.nir")            # or a nir.NIRGraph
    to_nir(graph, "model.nir")               # returns the nir.NIRGraph, writes it when asked

NIR's neurons are continuous (tau dv/dt = (v_leak - v) + R I); NOLAR's step by forward Euler
with a time step `dt`: tau_nolar = tau / dt, and the input factor R dt / tau is folded into the
weights and bias of the Affine layer that feeds the neurons. `dt` defaults to 1e-4 s, what
snnTorch's exporter and importer assume. docs/nir.md has the node table and what cannot match.
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Mapping
from typing import Any

import numpy as np

from nolar import ir, kinds
from nolar.interop.nir_conventions import CONVENTIONS, Convention
from nolar.kinds.io import declared_shape
from nolar.kinds.lif_update import RESETS
from nolar.kinds.nir_values import as_array
from nolar.kinds.parts import LONGEST_TAU_STEPS, NirContext

__all__ = ["DEFAULT_DT", "from_nir", "to_nir"]

#: The time step snnTorch's exporter hard-codes (tau = dt / (1 - beta)).
DEFAULT_DT = 1e-4

# An input factor this close to 1 is 1: exporters store R in float32 (snnTorch's 1/(1-beta)).
_FACTOR_TOLERANCE = 1e-6


def _nir():
    try:
        import nir
    except ImportError:
        raise ImportError(
            "NIR exchange needs the nir package: pip install nir (or the 'nir' extra)"
        ) from None
    return nir


_DEEPEST = 32  # groups within groups: nir's own files have four levels


def _read_file(nir, path: str | os.PathLike[str]):
    """nir.read of a file, refused with a ValueError naming the file when it is no HDF5 file,
    holds links to elsewhere or a dataset twice, declares far more data than the file holds
    (the bound graph files have: `graph_file.declared_bound`), names node types nir does not
    know, or when nir cannot read it."""
    import h5py

    from nolar.graph_file import declared_bound

    where = os.fspath(path)
    try:
        file = h5py.File(path, "r")
    except FileNotFoundError:
        raise
    except OSError as error:
        raise ValueError(f"{where}: not a NIR file ({error})") from None
    with file:
        _refuse_unknown_version(nir, file, where)
        problems, unknown = _survey(nir, h5py, file, declared_bound(os.path.getsize(path)))
        if problems:
            raise ValueError(f"{where}: damaged NIR file: " + "; ".join(problems[:5]))
        if unknown:
            raise ValueError(
                f"{where}: node types that nir {getattr(nir, '__version__', '')} "
                f"does not know: {', '.join(unknown)}"
            )
    try:
        return nir.read(path, type_check=False)
    except Exception as error:  # nir asserts, and raises what its parsing meets
        said = str(error) or "no message"
        raise ValueError(
            f"{where}: nir cannot read this file ({type(error).__name__}: {said})"
        ) from None


def _refuse_unknown_version(nir, file, where: str) -> None:
    """A file written by a NIR of a newer major version is named as such: its layout may mean
    something this nir does not know. Older files are read as nir reads them (nir 1.x reads
    what 0.x wrote); whether nir can read one is nir.read's to say."""
    stored = file.get("version")
    if stored is None or getattr(stored, "shape", None) != ():
        return
    text = stored[()]
    text = text.decode(errors="replace") if isinstance(text, bytes) else str(text)
    ours = str(getattr(nir, "__version__", getattr(nir, "version", "")))
    theirs, mine = _major(text), _major(ours)
    if theirs is not None and mine is not None and theirs > mine:
        raise ValueError(
            f"{where}: written by NIR {text}, a major version this nir ({ours}) does not read"
        )


def _major(version: str) -> int | None:
    """The major number of a version such as "0.2.0" or "v1.0.8", or None."""
    head = version.strip().lstrip("vV").split(".")[0]
    return int(head) if head.isdigit() else None


def _survey(nir, h5py, file, bound: int) -> tuple[list[str], list[str]]:
    """Walks every link as nir.read reads them: what is wrong with the file's sizes and links,
    and the node types nir does not know."""
    problems: list[str] = []
    unknown: list[str] = []
    total = 0
    seen: set[Any] = set()

    def walk(group, prefix: str, depth: int) -> None:
        nonlocal total
        if depth > _DEEPEST:
            problems.append(f"{prefix or '/'} is nested more than {_DEEPEST} deep")
            return
        for key in group:
            name = f"{prefix}{key}"
            link = group.get(key, getlink=True)
            if not isinstance(link, h5py.HardLink):
                problems.append(f"{name} is a link to elsewhere")
                continue
            obj = group[key]
            if obj.id in seen:  # nir's files link each object once; a reader reads it again
                problems.append(f"{name} links an object a second time")
                return
            seen.add(obj.id)
            if isinstance(obj, h5py.Group):
                walk(obj, name + "/", depth + 1)
                continue
            total += obj.size * obj.dtype.itemsize
            if name.startswith("node/nodes/") and name.endswith("/type") and obj.shape == ():
                kind = obj[()]
                kind = kind.decode(errors="replace") if isinstance(kind, bytes) else str(kind)
                if not isinstance(getattr(nir, kind, None), type):
                    unknown.append(f"{kind!r} ({name[len('node/nodes/') : -len('/type')]})")
            if total > bound or problems:
                return

    walk(file, "", 0)
    if total > bound and not problems:
        problems.append(f"its datasets declare far more data ({total:,} bytes) than the file holds")
    return problems, unknown


def _importers(nir) -> list[tuple[type, kinds.Kind]]:
    """(NIR class, the kind that imports it), in the table's order."""
    return [(getattr(nir, name), kind) for kind in kinds.all_kinds() for name in kind.from_nir]


def _importer(importers, node) -> kinds.Kind | None:
    return next((kind for cls, kind in importers if isinstance(node, cls)), None)


def _order(nodes: Mapping[str, Any], edges: list[tuple[str, str]], input_cls) -> list[str]:
    """Node order for NOLAR: Inputs first, then each node once all its sources are placed, in
    edge order (a topological order); a cycle is entered at its first node reached by an edge.
    `nir.read` returns nodes alphabetically, so their order is not used; in a cyclic graph,
    this order decides what a back edge delivers (the previous step's value)."""
    pending = {name: 0 for name in nodes}
    for src, dst in edges:
        if src in nodes and dst in nodes and src != dst:
            pending[dst] += 1
    order: list[str] = []
    placed: set[str] = set()
    ready = [n for n in nodes if isinstance(nodes[n], input_cls)]
    ready += [n for n in nodes if pending[n] == 0 and n not in ready]
    while len(order) < len(nodes):
        if not ready:  # a cycle: enter it where the edges first reach it
            reached = (d for s, d in edges if s in placed and d in nodes and d not in placed)
            ready = [next(reached, None) or next(n for n in nodes if n not in placed)]
        name = ready.pop(0)
        if name in placed:
            continue
        order.append(name)
        placed.add(name)
        for src, dst in edges:
            if src == name and dst in nodes and dst not in placed and dst != src:
                pending[dst] -= 1
                if pending[dst] == 0 and dst not in ready:
                    ready.append(dst)
    return order


def from_nir(
    graph_or_path: Any,
    *,
    dt: float | None = None,
    reset: str | None = None,
    decay: str | None = None,
    convention: str | None = None,
) -> ir.Graph:
    """A NOLAR IR graph from a nir.NIRGraph or a .nir file. Every NIR node NOLAR cannot express
    is listed in one ValueError. A file is checked before nir reads it: links to elsewhere or
    to an object twice, and datasets declaring far more data than the file holds, are
    refused.

    reset: how the imported neurons reset, which NIR does not say: "leak" (to v_reset, which
    must then equal v_leak), "subtract" (the threshold taken off at once: Sinabs, Rockpool,
    SpikingJelly's soft reset), "subtract_next" (taken off in the next step: snnTorch's
    default `reset_mechanism="subtract"` with `reset_delay=True`) or "none" (never reset).

    decay: how a NIR LIF's decay is stepped: "euler" (forward Euler, tau_nolar = tau / dt and
    the input factor R dt / tau: snnTorch, Norse) or "exp" (exactly, decay exp(-dt/tau) and the
    input factor R (1 - exp(-dt/tau)): Sinabs and Rockpool).

    convention: the framework that wrote the file ("snntorch", "norse", "sinabs", "rockpool",
    "spikingjelly"; `nolar.interop.nir_conventions`): its dt, reset and decay where they are
    not given, and its meaning of input factors and recurrent biases; its caveat (what these
    cannot settle) is warned about when the graph holds neurons. Without it: dt 1e-4,
    reset "leak", decay "euler", NIR's own input factors, and a warning when the graph holds
    neurons and none of dt, reset and decay is given either; a graph `to_nir` wrote is read at
    the dt it was written with, without a warning."""
    nir = _nir()
    if isinstance(graph_or_path, str | os.PathLike):
        graph = _read_file(nir, graph_or_path)
    else:
        graph = graph_or_path
    if not isinstance(graph, nir.NIRGraph):
        raise TypeError(f"from_nir takes a nir.NIRGraph or a path, not {type(graph).__name__}")
    if convention is not None and convention not in CONVENTIONS:
        raise ValueError(f"convention must be one of {sorted(CONVENTIONS)}, not {convention!r}")
    meant = CONVENTIONS[convention] if convention else Convention(DEFAULT_DT)
    unguided = all(v is None for v in (convention, dt, reset, decay))
    written_at = _written_here(graph)
    told_dt = dt is not None
    # The caveats concern the time step and the reset: a caller who sets either has read them.
    caveat_applies = dt is None and reset is None
    if dt is None and convention is None and written_at is not None:
        dt = written_at  # ours: its taus are in the dt to_nir was given
    dt = meant.dt if dt is None else dt
    reset = meant.reset if reset is None else reset
    decay = meant.decay if decay is None else decay
    if isinstance(dt, bool) or not isinstance(dt, int | float | np.number) or not dt > 0:
        raise ValueError(f"dt must be a number of seconds above 0, not {dt!r}")
    if told_dt:
        dt_source = f"dt = {dt:g} s as given"
    elif convention:
        dt_source = f"dt = {dt:g} s, {convention}'s"
    elif written_at is not None:
        dt_source = f"dt = {dt:g} s, the one to_nir wrote it with"
    else:
        dt_source = f"dt = {dt:g} s, the default without a convention"
    nodes, edges = dict(graph.nodes), [tuple(e) for e in graph.edges]
    if convention == "norse":
        _flattens_norse_leaves_out(nir, nodes, edges)
    importers = _importers(nir)
    if reset not in RESETS:
        raise ValueError(f"reset must be one of {RESETS}, not {reset!r}")
    if decay not in ("euler", "exp"):
        raise ValueError(f"decay must be 'euler' or 'exp', not {decay!r}")
    ctx = NirContext(
        nir=nir,
        dt=dt,
        reset=reset,
        decay=decay,
        neuron_input=meant.neuron_input,
        synaptic_input=meant.synaptic_input,
        nodes=nodes,
        edges=edges,
    )
    refused = []
    for name, node in nodes.items():
        kind = _importer(importers, node)
        if node is None:
            refused.append(f"{name} (no node: a module its exporter did not write)")
        elif kind is None and not isinstance(node, nir.Scale):
            refused.append(f"{name} ({type(node).__name__})")
        elif kind is not None and kind.nir_refused is not None:
            reason = kind.nir_refused(node, ctx)
            if reason is not None:
                refused.append(f"{name} ({reason})")
    if refused:
        raise ValueError("NOLAR cannot express these NIR nodes: " + ", ".join(refused))
    _refuse_lost_time_constants(nodes, dt, decay, dt_source)

    out = ir.Graph()
    for name in _order(nodes, edges, nir.Input):
        node = nodes[name]
        if isinstance(node, nir.Scale):
            out.add_node(name, _ScaleMarker(scale=as_array(node.scale).astype(np.float32)))
        else:
            out.add_node(name, _importer(importers, node).import_nir(name, node, ctx))
    for src, dst in edges:
        out.add_edge(src, dst)
    _fold_factors(out, ctx.factors)
    _fold_scales(out)
    _refuse_contradicted_input_shapes(nir, nodes, out)
    if meant.recurrent_bias == "from_start":
        _move_recurrent_biases(out)
    if meant.note and caveat_applies and (kinds.neurons(out) or kinds.integrators(out)):
        # What the convention cannot settle decides the answer for the neurons it read.
        warnings.warn(f"convention={convention!r}: {meant.note}", UserWarning, stacklevel=2)
    warned = _warn_implausible_taus(nodes, dt, dt_source, decay)
    if unguided and written_at is None and not warned:  # one warning a call is enough
        _warn_without_convention(out)
    return out


def _refuse_contradicted_input_shapes(nir, nodes: Mapping[str, Any], graph: ir.Graph) -> None:
    """A convolution's `input_shape` (its input's spatial size, from which nir derives its
    output's) that the shapes reaching it in the graph contradict is refused, every such node
    named: the file describes two models, and reading either would be a guess."""
    declared = {
        name: as_array(node.input_shape).astype(np.int64).ravel()
        for name, node in nodes.items()
        if isinstance(node, nir.Conv1d | nir.Conv2d) and node.input_shape is not None
    }
    if not declared:
        return
    from nolar.sim.checks import shape_pass

    inputs = {name: declared_shape(graph.nodes[name]) for name in kinds.nodes_of(graph, "input")}
    reaching = shape_pass(graph, {k: v for k, v in inputs.items() if v is not None}).inputs
    wrong = []
    for name, size in declared.items():
        shape = reaching.get(name)
        if shape is None or tuple(size) == tuple(shape[1:]):  # (H, W) or (L,): no channels
            continue
        wrong.append(
            f"{name} ({type(nodes[name]).__name__} with input_shape {tuple(int(v) for v in size)}, "
            f"its input {tuple(shape)} in the graph)"
        )
    if wrong:
        raise ValueError("NIR nodes whose input_shape the graph contradicts: " + ", ".join(wrong))


def _refuse_lost_time_constants(
    nodes: Mapping[str, Any], dt: float, decay: str, dt_source: str
) -> None:
    """A time constant of the file (finite, above 0) that the dt makes more steps than float32
    holds (it would never leak: tau = inf) or fewer (0) is refused: no dt meant for the file
    does that, and the model would run without a word."""
    largest, smallest = np.finfo(np.float32).max, np.finfo(np.float32).tiny
    for name, node in nodes.items():
        for label, value in (vars(node) if node is not None else {}).items():
            if not label.startswith("tau") or value is None:
                continue
            seconds = as_array(value).astype(np.float64)
            with np.errstate(all="ignore"):  # as the neurons' import steps them
                steps = seconds / dt if decay == "euler" else -1.0 / np.expm1(-dt / seconds)
            held = (steps >= smallest) & (steps <= largest)
            lost = np.isfinite(seconds) & (seconds > 0) & ~held
            if not lost.any():
                continue
            first = np.flatnonzero(lost)[0]
            if steps.flat[first] > largest:
                bound = f"more steps than float32 holds ({largest:.3g})"
            else:
                bound = f"fewer steps than float32 holds ({smallest:.3g})"
            raise ValueError(
                f"node {name!r}: {label} {seconds.flat[first]:g} s, read at {dt_source}, is "
                f"{bound}; dt must be the time step its taus are written in"
            )


#: What `to_nir` writes into its graph's metadata (nir keeps it in files): `from_nir` knows
#: its own graphs by it and reads them at the dt they were written with.
_WRITER = "nolar"


def _written_here(graph) -> float | None:
    """The dt `to_nir` wrote `graph` with, or None for a graph another tool wrote."""
    metadata = getattr(graph, "metadata", None)
    if not isinstance(metadata, Mapping) or metadata.get("writer") != _WRITER:
        return None
    try:
        dt = float(metadata.get("dt"))
    except (TypeError, ValueError):
        return None
    return dt if 0 < dt < np.inf else None


def _warn_without_convention(graph: ir.Graph) -> None:
    """Another tool's neurons read with NOLAR's defaults: each framework means its own dt,
    reset and decay, which NIR does not carry."""
    layers = kinds.neurons(graph) + kinds.integrators(graph)
    if not layers:
        return
    named = ", ".join(repr(n) for n in layers[:3]) + (", ..." if len(layers) > 3 else "")
    warnings.warn(
        f"neurons ({named}) read without a convention, at dt = {DEFAULT_DT:g} s with reset "
        "'leak' and forward Euler: each framework's export means its own (docs/nir.md); pass "
        f"convention= the framework that wrote it ({', '.join(map(repr, CONVENTIONS))}), or "
        "dt=, reset= and decay=",
        UserWarning,
        stacklevel=3,
    )


def _warn_implausible_taus(nodes: Mapping[str, Any], dt: float, dt_source: str, decay: str) -> bool:
    """Time constants that cannot be meant, in steps of dt: far below one step (forward Euler
    flips the state's sign every step, exact decay keeps almost nothing of it) or so long that
    nothing leaks; the warning names the dt used and the dt (a framework's, where one fits)
    that makes them ordinary. Read from the NIR nodes' taus in seconds: exact decay's
    tau_nolar = 1 / (1 - exp(-dt/tau)) is 1 in float32 for any tau far below dt. True when
    it warned."""
    warned = False
    for name, node in nodes.items():
        for label, value in vars(node).items():
            if not label.startswith("tau") or value is None:
                continue
            seconds = as_array(value).astype(np.float64).ravel()
            steps = seconds[np.isfinite(seconds)] / dt
            if not steps.size or (steps.min() >= 1 and steps.max() <= LONGEST_TAU_STEPS):
                continue
            median = float(np.median(steps))
            if steps.min() >= 1:
                what = f"over {LONGEST_TAU_STEPS:,.0f} steps: nothing would leak"
            elif decay == "exp":
                kept = float(np.exp(-1.0 / median)) if median > 0 else 0.0
                what = f"below one step: the state would keep {kept:.2g} of itself each step"
            else:
                what = "below one step: the state would flip sign every step"
            seconds = median * dt
            warnings.warn(
                f"node {name!r}: {label} {seconds:g} s, read at {dt_source}, is "
                f"{seconds / dt:g} steps, {what}; {_ordinary_dt(seconds)}",
                UserWarning,
                stacklevel=3,
            )
            warned = True
    return warned


def _ordinary_dt(seconds: float) -> str:
    """The frameworks' dts that make a time constant of `seconds` 2 to 10,000 steps long, or
    one that makes it 20 steps."""
    fits = [
        f"convention={name!r} (dt = {c.dt:g})"
        for name, c in CONVENTIONS.items()
        if 2 <= seconds / c.dt <= 1e4
    ]
    if fits:
        return "read it with " + " or ".join(dict.fromkeys(fits))
    return f"dt = {seconds / 20:g} s would make it 20 steps"


def _flattens_norse_leaves_out(nir, nodes: dict[str, Any], edges) -> None:
    """Norse's exporter writes None for a module it does not know, torch's Flatten among them.
    One between a convolution (upstream) and a dense layer must be that Flatten: torch's Linear
    takes a convolution's output only flattened. It becomes a NIR Flatten; any other None is
    left to be refused."""
    before = {name: [s for s, d in edges if d == name] for name in nodes}
    after = {name: [d for s, d in edges if s == name] for name in nodes}

    def convolution_upstream(name: str) -> bool:
        seen, todo = set(), list(before.get(name, []))
        while todo:
            src = todo.pop()
            if src in seen or src not in nodes:
                continue
            seen.add(src)
            if isinstance(nodes[src], nir.Conv1d | nir.Conv2d):
                return True
            todo.extend(before.get(src, []))
        return False

    for name, node in list(nodes.items()):
        successors = after.get(name, [])
        if (
            node is None
            and len(before.get(name, [])) == 1
            and len(successors) == 1
            and isinstance(nodes.get(successors[0]), nir.Affine | nir.Linear)
            and convolution_upstream(name)
        ):
            nodes[name] = nir.Flatten(input_type={"input": np.array([1])}, start_dim=0)


class _ScaleMarker(ir.Flatten):
    """A NIR Scale while it is being folded into a neighbouring Affine (never left in a graph)."""

    def __init__(self, scale):
        super().__init__()
        self.scale = scale


def _is_dense(node) -> bool:
    """A dense layer, whose rows an input factor or a Scale can be folded into."""
    kind = kinds.kind_of(node, kinds.COMPUTED) if node is not None else None
    return kind is not None and kind.dense


def _sole_affine(graph: ir.Graph, name: str, convolutions: bool = False) -> str | None:
    """The Affine (or, with `convolutions`, the convolution) that alone feeds `name` and feeds
    nothing else, or None."""
    source = _single(graph, name, incoming=True)
    node = graph.nodes.get(source)
    weighted = _is_dense(node) or (convolutions and isinstance(node, ir.Conv1d | ir.Conv2d))
    if weighted and _single(graph, source, incoming=False) == name:
        return source
    return None


def _single(graph: ir.Graph, name: str, incoming: bool) -> str | None:
    ends = (
        [s for s, d in graph.edges if d == name]
        if incoming
        else [d for s, d in graph.edges if s == name]
    )
    return ends[0] if len(ends) == 1 else None


def _fold_factors(graph: ir.Graph, factors: dict[str, np.ndarray]) -> None:
    """Each LIF's input factor R dt / tau, multiplied into the rows of the Affine feeding it
    (or the output channels of a convolution, for a factor per channel or for the layer, or
    one per neuron over (C, H, W) that is the same within each channel)."""
    for name, factor in factors.items():
        if np.all(np.abs(factor - 1.0) <= _FACTOR_TOLERANCE):
            continue
        source = _sole_affine(graph, name, convolutions=True)
        if source is None:
            raise ValueError(
                f"node {name!r}: its input factor R*dt/tau is not 1 and no Affine "
                "feeds it alone to fold it into"
            )
        affine = graph.nodes[source]
        rows = affine.weight.shape[0]
        convolution = isinstance(affine, ir.Conv1d | ir.Conv2d)
        factor = np.asarray(factor)
        if convolution and factor.ndim > 1:  # per neuron over (C, H, W): one per channel
            factor = _per_channel(name, source, affine, factor, rows)
        factor = factor.reshape(-1)
        if factor.size == 1:  # one factor for the whole layer
            factor = np.full(rows, factor[0])
        if factor.size != rows:
            what = "output channels" if convolution else "rows"
            raise ValueError(
                f"node {name!r}: its input factor has {factor.size} values, the "
                f"{type(affine).__name__} {source!r} that feeds it {rows} {what}"
            )
        rows_shape = (-1, *([1] * (affine.weight.ndim - 1)))  # a row, or an output channel
        affine.weight = (affine.weight * factor.reshape(rows_shape)).astype(np.float32)
        if affine.bias is not None:
            affine.bias = (affine.bias * factor).astype(np.float32)


def _per_channel(name: str, source: str, conv, factor: np.ndarray, rows: int) -> np.ndarray:
    """A factor over the convolution's (C, H, W) (or (1, H, W), or (C, 1, 1)) as one value per
    output channel: a convolution scales a channel's positions alike, so the factor must be
    the same over each channel's positions (to float32's rounding, as exporters store it)."""
    if factor.shape[0] not in (1, rows):
        return factor  # its size is refused below
    channels = np.broadcast_to(factor, (rows, *factor.shape[1:])).reshape(rows, -1)
    first = channels[:, :1]
    differs = np.any(np.abs(channels - first) > _FACTOR_TOLERANCE * np.abs(first), axis=1)
    if differs.any():
        channel = int(np.argmax(differs))
        raise ValueError(
            f"node {name!r}: its input factor R*dt/tau differs within output channel {channel} "
            f"of the {type(conv).__name__} {source!r} that feeds it; a convolution's weights "
            "can carry one factor per output channel"
        )
    return first[:, 0]


def _move_recurrent_biases(graph: ir.Graph) -> None:
    """The bias of each Affine on a back edge moved into the Affine that alone feeds the same
    node from before it: both are added every step, but a back edge delivers nothing at the
    first step, and an exporter that adds the recurrent bias from the start means it then too."""
    place = {name: i for i, name in enumerate(graph.nodes)}
    for src, dst in graph.edges:
        node = graph.nodes.get(src)
        if not (_is_dense(node) and dst in place and place[src] >= place[dst]):
            continue
        if node.bias is None or not np.any(node.bias):
            continue
        forward = [
            s
            for s, d in graph.edges
            if d == dst
            and s != src
            and place.get(s, -1) < place[dst]
            and _is_dense(graph.nodes.get(s))
            and _single(graph, s, incoming=False) == dst
        ]
        if len(forward) != 1:
            raise ValueError(
                f"node {src!r}: its bias reaches {dst!r} along a back edge from the first step "
                "on, and no single Affine feeds that node from before to carry it there"
            )
        target = graph.nodes[forward[0]]
        bias = np.asarray(node.bias, np.float32)
        target.bias = bias if target.bias is None else (target.bias + bias).astype(np.float32)
        node.bias = None


def _fold_scales(graph: ir.Graph) -> None:
    """Each Scale folded into the Affine after it (its columns) or before it (rows and bias)."""
    for name in [n for n, node in graph.nodes.items() if isinstance(node, _ScaleMarker)]:
        scale = graph.nodes[name].scale
        after, before = _single(graph, name, False), _single(graph, name, True)
        if after and _is_dense(graph.nodes[after]):
            graph.nodes[after].weight = (graph.nodes[after].weight * scale).astype(np.float32)
        elif before and _is_dense(graph.nodes[before]) and _single(graph, before, False) == name:
            node = graph.nodes[before]
            node.weight = (node.weight * scale[:, None]).astype(np.float32)
            if node.bias is not None:
                node.bias = (node.bias * scale).astype(np.float32)
        else:
            raise ValueError(
                f"NOLAR cannot express the NIR node {name} (Scale): no Affine next "
                "to it to fold it into"
            )
        # The Scale's place is taken by the edges around it.
        graph.edges = [e for e in graph.edges if name not in e] + [
            (s, d) for s in ([before] if before else []) for d in ([after] if after else [])
        ]
        del graph.nodes[name]


def _input_gains(graph: ir.Graph, dt: float) -> dict[str, np.ndarray]:
    """Affine name -> per-row factor that moves each neuron layer's input factor into its
    weights."""
    gains = {}
    for name, node in graph.nodes.items():
        kind = kinds.kind_of(node, lambda k: k.nir_input_gain is not None)
        if kind is None:
            continue
        source = _sole_affine(graph, name)
        if source is None:
            raise ValueError(f"node {name!r}: factor_in_weights needs one Affine feeding it alone")
        gains[source] = kind.nir_input_gain(node, dt)
    return gains


def to_nir(
    graph: ir.Graph,
    path: str | os.PathLike[str] | None = None,
    *,
    dt: float = DEFAULT_DT,
    factor_in_weights: bool = False,
):
    """A nir.NIRGraph of `graph` (written to `path` too, when given). `graph` is not changed.
    LIF neurons become NIR LIF (tau = tau_nolar * dt, R = tau_nolar, so that R dt / tau = 1)
    or, without leak (tau = inf), NIR IF (R = 1 / dt); both with v_reset = v_leak.

    factor_in_weights: R = 1 instead, and the Affine feeding each LIF has its rows multiplied
    by tau_nolar (by 1/dt for IF): the same NIR model, for importers that ignore R (Norse's).

    The NIR graph's metadata says it is NOLAR's and holds `dt`: `from_nir` reads it back at
    that dt, without the warning another tool's neurons get without a convention.

    `graph` may be a plan (`nolar.compile`): its graph is exported at the input shapes it was
    compiled for."""
    nir = _nir()
    from nolar.sim.batch import Compiled
    from nolar.sim.checks import shape_pass

    if not dt > 0:
        raise ValueError(f"dt must be above 0, not {dt}")
    if isinstance(graph, Compiled):
        inputs = {name: graph.shapes[name] for name in graph.input_names}
        graph = graph.graph
    else:
        inputs = {n: declared_shape(graph.nodes[n]) for n in kinds.nodes_of(graph, "input")}
    passed = shape_pass(graph, {k: v for k, v in inputs.items() if v is not None})
    shapes = passed.shapes
    gains = _input_gains(graph, dt) if factor_in_weights else {}
    ctx = NirContext(
        nir=nir,
        dt=dt,
        shapes=shapes,
        inputs=passed.inputs,
        gains=gains,
        factor_in_weights=factor_in_weights,
    )
    nodes, refused = {}, []
    for name, node in graph.nodes.items():
        kind = kinds.kind_of(node, lambda k: k.to_nir is not None)
        if kind is None:
            refused.append(f"{name} ({type(node).__name__})")
        else:
            nodes[name] = kind.to_nir(name, node, ctx)
    if refused:
        taken = ", ".join(k.name for k in kinds.all_kinds() if k.to_nir is not None)
        raise ValueError(f"NIR export takes {taken} nodes; not: " + ", ".join(refused))
    result = nir.NIRGraph(
        nodes=nodes,
        edges=[tuple(e) for e in graph.edges],
        metadata={"writer": _WRITER, "dt": float(dt)},  # known again by from_nir
        type_check=False,
    )
    if path is not None:
        nir.write(path, result)
    return result
