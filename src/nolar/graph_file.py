"""IR graphs saved to and loaded from `.npz` files.

The file holds numpy arrays only (read with `allow_pickle=False`): the graph's structure as one
JSON text, and every array field as an entry of its own. Loading never runs code from the file:
node classes are looked up by name among the IR's own classes.

    save_graph(graph, "net.npz")
    graph = load_graph("net.npz")
"""

from __future__ import annotations

import dataclasses
import json
import math
import os
import zipfile
from typing import Any

import numpy as np

from nolar import ir

__all__ = ["save_graph", "load_graph", "GraphFileError"]

_FORMAT = "nolar-graph/1"
# Compression lets a file declare more than it holds, but not vastly more: a small file must not
# make the reader allocate gigabytes. (The NIR reader keeps the same bound.)
DECLARED_SLACK_BYTES = 1 << 20
DECLARED_PER_FILE_BYTE = 100


def declared_bound(file_bytes: int) -> int:
    """The most data a file of `file_bytes` may declare in all."""
    return DECLARED_SLACK_BYTES + DECLARED_PER_FILE_BYTE * file_bytes


_STRUCTURE = "__graph__"


class GraphFileError(ValueError):
    """A file that is not a graph file of this format, or holds what it cannot."""


def save_graph(graph: ir.Graph, path: str | os.PathLike[str]) -> None:
    """Write `graph` to `path` (a `.npz` file; numpy adds the suffix when it is missing)."""
    arrays: dict[str, np.ndarray] = {}

    def encode(value: Any, where: str) -> Any:
        if isinstance(value, np.ndarray):
            if value.dtype.hasobject:
                raise GraphFileError(f"{where}: object arrays cannot be saved")
            key = f"a{len(arrays)}"
            arrays[key] = value
            return {"__array__": key}
        if isinstance(value, np.generic):  # kept with its type: np.float32(5) stays float32
            if value.dtype.hasobject:
                raise GraphFileError(f"{where}: object scalars cannot be saved")
            key = f"a{len(arrays)}"
            arrays[key] = np.asarray(value)
            return {"__scalar__": key}
        if value is None or isinstance(value, bool | int | float | str):
            return value
        if isinstance(value, tuple):
            return {"__tuple__": [encode(v, where) for v in value]}
        if isinstance(value, list):
            return [encode(v, where) for v in value]
        if isinstance(value, dict) and all(isinstance(k, str) for k in value):
            return {"__dict__": {k: encode(v, f"{where}[{k!r}]") for k, v in value.items()}}
        raise GraphFileError(f"{where}: a {type(value).__name__} cannot be saved")

    nodes = []
    for name, node in graph.nodes.items():
        cls = type(node)
        if not isinstance(name, str):
            raise GraphFileError(f"node names must be text, not {type(name).__name__}")
        if getattr(ir, cls.__name__, None) is not cls:
            raise GraphFileError(f"node '{name}': {cls.__name__} is not a class of nolar.ir")
        fields = {
            f.name: encode(getattr(node, f.name), f"node '{name}' field {f.name}")
            for f in dataclasses.fields(node)
        }
        nodes.append({"name": name, "type": cls.__name__, "fields": fields})
    edges = [[str(src), str(dst)] for src, dst in graph.edges]
    structure = json.dumps({"format": _FORMAT, "nodes": nodes, "edges": edges})
    np.savez(path, **{_STRUCTURE: np.array(structure)}, **arrays)


def load_graph(path: str | os.PathLike[str]) -> ir.Graph:
    """Read a graph written by `save_graph`. Only the entries its structure names are read, and
    what they declare is bounded by what the file holds (see `DECLARED_PER_FILE_BYTE`)."""
    where = os.fspath(path)
    try:
        with zipfile.ZipFile(path) as archive:
            entries = _Entries(archive, where, declared_bound(os.path.getsize(path)))
            structure = entries.structure()
            return _build(structure, entries, where)
    except GraphFileError:
        raise
    except (RecursionError, MemoryError) as error:  # before RuntimeError: RecursionError is one
        what = "nested too deeply" if isinstance(error, RecursionError) else "too large"
        raise GraphFileError(f"{where}: damaged graph structure ({what})") from None
    except (
        OSError,
        ValueError,
        EOFError,
        zipfile.BadZipFile,
        RuntimeError,
        NotImplementedError,
    ) as error:  # zipfile's answers to encrypted or odd entries
        raise GraphFileError(f"{where}: not a graph file ({error})") from None


class _Entries:
    """The arrays of an open `.npz`, each read once when first asked for."""

    def __init__(self, archive: zipfile.ZipFile, where: str, budget: int):
        self.archive, self.where, self.read = archive, where, {}
        self.budget = budget

    def __getitem__(self, key: str) -> np.ndarray:
        if not isinstance(key, str) or key == _STRUCTURE:
            raise GraphFileError(f"{self.where}: missing array {key!r}")
        if key in self.read:  # named twice: each field gets its own array
            return self.read[key].copy()
        self.read[key] = self._array(key)
        return self.read[key]

    def _array(self, key: str) -> np.ndarray:
        try:
            info = self.archive.getinfo(key + ".npy")
        except KeyError:
            raise GraphFileError(f"{self.where}: missing array {key!r}") from None
        with self.archive.open(info) as entry:
            version = np.lib.format.read_magic(entry)
            read_header = {
                (1, 0): np.lib.format.read_array_header_1_0,
                (2, 0): np.lib.format.read_array_header_2_0,
            }.get(version)
            if read_header is None:
                raise GraphFileError(f"{self.where}: array {key!r} has format {version}")
            shape, _, dtype = read_header(entry)
            if dtype.hasobject:
                raise GraphFileError(f"{self.where}: array {key!r} holds objects")
            declared = dtype.itemsize * math.prod(shape)
            if declared > info.file_size:
                raise GraphFileError(
                    f"{self.where}: array {key!r} declares {declared} bytes but "
                    f"holds {info.file_size}"
                )
            self.budget -= declared
            if self.budget < 0:
                raise GraphFileError(
                    f"{self.where}: its arrays declare far more data than the file holds"
                )
        with self.archive.open(info) as entry:
            return np.lib.format.read_array(entry, allow_pickle=False)

    def structure(self) -> dict:
        try:
            text = self._array(_STRUCTURE)
        except GraphFileError:
            raise GraphFileError(f"{self.where}: not a graph file (no graph structure)") from None
        if text.dtype.kind != "U" or text.ndim != 0:
            raise GraphFileError(f"{self.where}: not a graph file (no graph structure)")
        try:
            structure = json.loads(str(text))
        except json.JSONDecodeError as error:
            raise GraphFileError(f"{self.where}: damaged graph structure ({error})") from None
        if not isinstance(structure, dict) or structure.get("format") != _FORMAT:
            raise GraphFileError(f"{self.where}: not a {_FORMAT} file")
        return structure


def _build(structure: dict, entries: _Entries, where: str) -> ir.Graph:
    def damaged(what: str) -> GraphFileError:
        return GraphFileError(f"{where}: damaged graph structure ({what})")

    def decode(value: Any) -> Any:
        if isinstance(value, list):
            return [decode(v) for v in value]
        if not isinstance(value, dict):
            return value
        if len(value) != 1:
            raise damaged(f"unknown value {value!r}"[:200])
        ((tag, content),) = value.items()
        if tag == "__array__":
            return entries[content]
        if tag == "__scalar__":  # a numpy scalar, kept with its type
            array = entries[content]
            if array.ndim != 0:
                raise damaged(f"scalar {content!r} has shape {array.shape}")
            return array[()]
        if tag == "__tuple__" and isinstance(content, list):
            return tuple(decode(v) for v in content)
        if tag == "__dict__" and isinstance(content, dict):
            return {k: decode(v) for k, v in content.items()}
        raise damaged(f"unknown value {value!r}"[:200])

    nodes, edges = structure.get("nodes"), structure.get("edges")
    if not isinstance(nodes, list) or not isinstance(edges, list):
        raise damaged("nodes and edges must be lists")
    graph = ir.Graph()
    for entry in nodes:
        if not isinstance(entry, dict) or not isinstance(entry.get("fields"), dict):
            raise damaged(f"a node entry must hold a name, a type and fields: {entry!r}"[:200])
        name, kind = entry.get("name"), entry.get("type")
        if not isinstance(name, str):
            raise damaged(f"node names must be text, not {name!r}"[:200])
        cls = getattr(ir, kind, None) if isinstance(kind, str) else None
        if not (isinstance(cls, type) and issubclass(cls, ir.Node)):
            raise GraphFileError(f"node '{name}': unknown kind {kind!r}")
        fields = {k: decode(v) for k, v in entry["fields"].items()}
        try:
            graph.add_node(name, cls(**fields))
        except (TypeError, ValueError) as error:
            raise damaged(f"node '{name}': {error}") from None
    for edge in edges:
        if not (
            isinstance(edge, list) and len(edge) == 2 and all(isinstance(e, str) for e in edge)
        ):
            raise damaged(f"an edge is a pair of node names, not {edge!r}"[:200])
        graph.add_edge(*edge)
    return graph
