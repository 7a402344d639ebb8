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
from collections.abc import Mapping
from typing import Any

import numpy as np

from nolar import ir

__all__ = ["DEFAULT_DT", "from_nir", "to_nir"]

#: The time step snnTorch's exporter hard-codes (tau = dt / (1 - beta)).
DEFAULT_DT = 1e-4

# An input factor this close to 1 is 1: exporters store R in float32 (snnTorch's 1/(1-beta)).
_FACTOR_TOLERANCE = 1e-6


def _nir():
    try:
        import nir
    except ImportError:
        raise ImportError("NIR exchange needs the nir package: pip install nir (or the 'nir' "
                          "extra)") from None  # fmt: skip
    return nir


def _array(value: Any) -> np.ndarray:
    """numpy from numpy, torch tensors (Norse writes them) and plain numbers."""
    if hasattr(value, "detach"):
        value = value.detach().cpu().numpy()
    return np.asarray(value)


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
        problems, unknown = _survey(nir, h5py, file, declared_bound(os.path.getsize(path)))
        if problems:
            raise ValueError(f"{where}: damaged NIR file: " + "; ".join(problems[:5]))
        if unknown:
            raise ValueError(f"{where}: node types that nir {getattr(nir, '__version__', '')} "
                             f"does not know: {', '.join(unknown)}")  # fmt: skip
    try:
        return nir.read(path, type_check=False)
    except Exception as error:  # nir asserts, and raises what its parsing meets
        said = str(error) or "no message"
        raise ValueError(f"{where}: nir cannot read this file ({type(error).__name__}: "
                         f"{said})") from None  # fmt: skip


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
        problems.append(f"its datasets declare far more data ({total:,} bytes) than the file "
                        "holds")  # fmt: skip
    return problems, unknown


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


def _batchless(shape: np.ndarray) -> np.ndarray:
    """Norse keeps the batch dimension in Input and Output shapes ([1, N]): a leading 1 of a
    two-dimensional shape is dropped."""
    shape = _array(shape).astype(np.int64).ravel()
    return shape[1:] if shape.size == 2 and shape[0] == 1 else shape


def _neurons(name: str, node, edges, nodes) -> int:
    for src, dst in edges:
        if dst == name and src in nodes and hasattr(nodes[src], "weight"):
            return int(_array(nodes[src].weight).shape[0])
    threshold = _array(node.v_threshold)
    if threshold.ndim:
        return int(threshold.shape[0])
    raise ValueError(f"node {name!r}: the neuron count follows from neither its parameters nor "
                     "an Affine that feeds it")  # fmt: skip


def _per_neuron(value: Any, n: int, dtype=np.float32) -> np.ndarray:
    return np.ascontiguousarray(np.broadcast_to(_array(value).astype(dtype), (n,)))


def from_nir(graph_or_path: Any, *, dt: float = DEFAULT_DT) -> ir.Graph:
    """A NOLAR IR graph from a nir.NIRGraph or a .nir file. Every NIR node NOLAR cannot express
    is listed in one ValueError. A file is checked before nir reads it: links to elsewhere or
    to an object twice, and datasets declaring far more data than the file holds, are
    refused."""
    nir = _nir()
    if isinstance(graph_or_path, str | os.PathLike):
        graph = _read_file(nir, graph_or_path)
    else:
        graph = graph_or_path
    if not isinstance(graph, nir.NIRGraph):
        raise TypeError(f"from_nir takes a nir.NIRGraph or a path, not {type(graph).__name__}")
    if not dt > 0:
        raise ValueError(f"dt must be above 0, not {dt}")
    nodes, edges = dict(graph.nodes), [tuple(e) for e in graph.edges]
    supported = (nir.Input, nir.Output, nir.Affine, nir.Linear, nir.LIF, nir.IF, nir.Flatten,
                 nir.Conv1d, nir.Conv2d, nir.AvgPool2d, nir.SumPool2d, nir.Scale)  # fmt: skip
    refused = [f"{name} ({type(node).__name__})" for name, node in nodes.items()
               if not isinstance(node, supported)]  # fmt: skip
    refused += [f"{name} (LIF with v_reset != v_leak)" for name, node in nodes.items()
                if isinstance(node, nir.LIF) and node.v_reset is not None
                and not np.array_equal(_array(node.v_reset), _array(node.v_leak))]  # fmt: skip
    if refused:
        raise ValueError("NOLAR cannot express these NIR nodes: " + ", ".join(refused))

    out = ir.Graph()
    factors: dict[str, np.ndarray] = {}  # LIF name -> input factor to fold into its Affine
    sums: list[tuple[str, float]] = []  # SumPool2d name -> its window, to fold after it
    for name in _order(nodes, edges, nir.Input):
        node = nodes[name]
        if isinstance(node, nir.Input):
            shape = _batchless(next(iter(node.input_type.values())))
            out.add_node(name, ir.Input(input_type={"input": shape}))
        elif isinstance(node, nir.Output):
            out.add_node(name, ir.Output())
        elif isinstance(node, nir.Affine | nir.Linear):
            weight = _array(node.weight).astype(np.float32)
            bias = _array(node.bias).astype(np.float32) if isinstance(node, nir.Affine) else None
            out.add_node(name, ir.Affine(weight=weight, bias=bias))
        elif isinstance(node, nir.LIF | nir.IF):
            n = _neurons(name, node, edges, nodes)
            r = _per_neuron(node.r, n, np.float64)
            threshold = _per_neuron(node.v_threshold, n)
            if isinstance(node, nir.LIF):
                tau = _per_neuron(node.tau, n, np.float64)  # divided by dt before rounding
                v_leak = _per_neuron(node.v_leak, n)
                tau_steps = (tau / dt).astype(np.float32)
                factors[name] = r * dt / tau
            else:  # dv/dt = R I: no leak; v_reset is where a spike leaves the membrane
                reset = 0.0 if node.v_reset is None else node.v_reset
                v_leak = _per_neuron(reset, n)
                tau_steps = np.full(n, np.inf, np.float32)
                factors[name] = r * dt
            out.add_node(name, ir.LIF(tau=tau_steps, v_threshold=threshold, v_leak=v_leak))
        elif isinstance(node, nir.Flatten):
            out.add_node(name, ir.Flatten())
        elif isinstance(node, nir.Conv1d | nir.Conv2d):
            if np.any(_array(node.dilation) != 1) or int(node.groups) != 1:
                raise ValueError(f"node {name!r}: dilation and groups other than 1 cannot be "
                                 "expressed")  # fmt: skip
            cls = ir.Conv1d if isinstance(node, nir.Conv1d) else ir.Conv2d
            padding = node.padding if isinstance(node.padding, str) else _ints(node.padding)
            out.add_node(name, cls(weight=_array(node.weight).astype(np.float32),
                                   bias=_array(node.bias).astype(np.float32),
                                   stride=_ints(node.stride), padding=padding))  # fmt: skip
        elif isinstance(node, nir.AvgPool2d | nir.SumPool2d):
            kernel = _pair(node.kernel_size)
            out.add_node(name, ir.AvgPool2d(kernel_size=kernel, stride=_pair(node.stride),
                                            padding=_pair(node.padding)))  # fmt: skip
            if isinstance(node, nir.SumPool2d):  # a sum is the average times the window
                sums.append((name, float(kernel[0] * kernel[1])))
        elif isinstance(node, nir.Scale):
            out.add_node(name, _ScaleMarker(scale=_array(node.scale).astype(np.float32)))
    for src, dst in edges:
        out.add_edge(src, dst)
    for name, window in sums:  # the window's factor as a Scale after the pooling, folded below
        scale = f"{name}.window"
        out.add_node(scale, _ScaleMarker(scale=np.float32(window)))
        out.edges = [(scale, d) if s == name else (s, d) for s, d in out.edges]
        out.add_edge(name, scale)
    _fold_factors(out, factors)
    _fold_scales(out)
    return out


class _ScaleMarker(ir.Flatten):
    """A NIR Scale while it is being folded into a neighbouring Affine (never left in a graph)."""

    def __init__(self, scale):
        super().__init__()
        self.scale = scale


def _ints(value: Any) -> int | tuple[int, ...]:
    """A NIR size as the IR takes it: a scalar as an int, an array as a tuple of ints."""
    array = _array(value)
    return tuple(int(v) for v in array.ravel()) if array.ndim else int(array)


def _pair(value: Any) -> tuple[int, ...]:
    """A 2-D pooling size as a tuple of ints, one value given for both axes."""
    ints = tuple(int(v) for v in np.atleast_1d(_array(value)))
    return ints * 2 if len(ints) == 1 else ints


def _sole_affine(graph: ir.Graph, name: str) -> str | None:
    """The Affine that alone feeds `name` and feeds nothing else, or None."""
    source = _single(graph, name, incoming=True)
    if isinstance(graph.nodes.get(source), ir.Affine) and \
            _single(graph, source, incoming=False) == name:  # fmt: skip
        return source
    return None


def _single(graph: ir.Graph, name: str, incoming: bool) -> str | None:
    ends = [s for s, d in graph.edges if d == name] if incoming else \
        [d for s, d in graph.edges if s == name]  # fmt: skip
    return ends[0] if len(ends) == 1 else None


def _fold_factors(graph: ir.Graph, factors: dict[str, np.ndarray]) -> None:
    """Each LIF's input factor R dt / tau, multiplied into the rows of the Affine feeding it."""
    for name, factor in factors.items():
        if np.all(np.abs(factor - 1.0) <= _FACTOR_TOLERANCE):
            continue
        source = _sole_affine(graph, name)
        if source is None:
            raise ValueError(f"node {name!r}: its input factor R*dt/tau is not 1 and no Affine "
                             "feeds it alone to fold it into")  # fmt: skip
        affine = graph.nodes[source]
        affine.weight = (affine.weight * factor[:, None]).astype(np.float32)
        if affine.bias is not None:
            affine.bias = (affine.bias * factor).astype(np.float32)


def _fold_scales(graph: ir.Graph) -> None:
    """Each Scale folded into the Affine after it (its columns) or before it (rows and bias)."""
    for name in [n for n, node in graph.nodes.items() if isinstance(node, _ScaleMarker)]:
        scale = graph.nodes[name].scale
        after, before = _single(graph, name, False), _single(graph, name, True)
        if after and isinstance(graph.nodes[after], ir.Affine):
            graph.nodes[after].weight = (graph.nodes[after].weight * scale).astype(np.float32)
        elif before and isinstance(graph.nodes[before], ir.Affine) and \
                _single(graph, before, False) == name:  # fmt: skip
            node = graph.nodes[before]
            node.weight = (node.weight * scale[:, None]).astype(np.float32)
            if node.bias is not None:
                node.bias = (node.bias * scale).astype(np.float32)
        else:
            raise ValueError(f"NOLAR cannot express the NIR node {name} (Scale): no Affine next "
                             "to it to fold it into")  # fmt: skip
        # The Scale's place is taken by the edges around it.
        graph.edges = [e for e in graph.edges if name not in e] + [
            (s, d) for s in ([before] if before else []) for d in ([after] if after else [])]  # fmt: skip
        del graph.nodes[name]


def _input_gains(graph: ir.Graph, dt: float) -> dict[str, np.ndarray]:
    """Affine name -> per-row factor that moves each LIF's R dt / tau into its weights."""
    gains = {}
    for name, node in graph.nodes.items():
        if not isinstance(node, ir.LIF):
            continue
        source = _sole_affine(graph, name)
        if source is None:
            raise ValueError(f"node {name!r}: factor_in_weights needs one Affine feeding it "
                             "alone")  # fmt: skip
        n = node.v_threshold.shape[0]
        tau = np.broadcast_to(np.asarray(node.tau, np.float64), (n,))
        gains[source] = np.where(np.isinf(tau), 1.0 / dt, tau)
    return gains


def to_nir(graph: ir.Graph, path: str | os.PathLike[str] | None = None, *,
           dt: float = DEFAULT_DT, factor_in_weights: bool = False):  # fmt: skip
    """A nir.NIRGraph of `graph` (written to `path` too, when given). `graph` is not changed.
    LIF neurons become NIR LIF (tau = tau_nolar * dt, R = tau_nolar, so that R dt / tau = 1)
    or, without leak (tau = inf), NIR IF (R = 1 / dt); both with v_reset = v_leak.

    factor_in_weights: R = 1 instead, and the Affine feeding each LIF has its rows multiplied
    by tau_nolar (by 1/dt for IF): the same NIR model, for importers that ignore R (Norse's)."""
    nir = _nir()
    from nolar.findings import declared_shape, shape_pass

    if not dt > 0:
        raise ValueError(f"dt must be above 0, not {dt}")
    inputs = {name: declared_shape(node) for name, node in graph.nodes.items()
              if isinstance(node, ir.Input)}  # fmt: skip
    shapes = shape_pass(graph, {k: v for k, v in inputs.items() if v is not None}).shapes
    nodes, refused = {}, []
    gains = _input_gains(graph, dt) if factor_in_weights else {}
    for name, node in graph.nodes.items():
        if isinstance(node, ir.Input):
            nodes[name] = nir.Input(input_type={"input": np.asarray(inputs[name] or (), np.int64)})
        elif isinstance(node, ir.Output):
            shape = shapes.get(name) or ()
            nodes[name] = nir.Output(output_type={"output": np.asarray(shape, np.int64)})
        elif isinstance(node, ir.Affine):
            gain = gains.get(name, 1.0)
            weight = np.asarray(node.weight) * np.asarray(gain)[..., None]
            nodes[name] = nir.Linear(weight=weight) if node.bias is None else \
                nir.Affine(weight=weight, bias=np.asarray(node.bias) * gain)  # fmt: skip
        elif isinstance(node, ir.LIF):
            n = node.v_threshold.shape[0]
            tau = np.broadcast_to(np.asarray(node.tau, np.float64), (n,)).copy()
            v_leak = np.broadcast_to(np.asarray(node.v_leak, np.float64), (n,)).copy()
            threshold = np.asarray(node.v_threshold, np.float64)
            if np.all(np.isinf(tau)):
                r = np.ones(n) if factor_in_weights else np.full(n, 1.0 / dt)
                nodes[name] = nir.IF(r=r, v_threshold=threshold, v_reset=v_leak)
            else:
                r = np.ones(n) if factor_in_weights else tau
                nodes[name] = nir.LIF(tau=tau * dt, r=r, v_leak=v_leak, v_threshold=threshold,
                                      v_reset=v_leak)  # fmt: skip
        elif isinstance(node, ir.Flatten):
            shape = shapes.get(name) or ()
            nodes[name] = nir.Flatten(input_type={"input": np.asarray(shape, np.int64)},
                                      start_dim=0)  # fmt: skip
        else:
            refused.append(f"{name} ({type(node).__name__})")
    if refused:
        raise ValueError("NIR export takes Input, Output, Affine, LIF and Flatten nodes; not: "
                         + ", ".join(refused))  # fmt: skip
    result = nir.NIRGraph(nodes=nodes, edges=[tuple(e) for e in graph.edges], type_check=False)
    if path is not None:
        nir.write(path, result)
    return result
