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
import os
from typing import Any

import numpy as np

from nolar import ir

__all__ = ["save_graph", "load_graph", "GraphFileError"]

_FORMAT = "nolar-graph/1"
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
        if isinstance(value, np.generic):
            return encode(value.item(), where)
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
    """Read a graph written by `save_graph`."""
    try:
        with np.load(path, allow_pickle=False) as data:
            entries = {key: data[key] for key in data.files}
    except (OSError, ValueError) as error:
        raise GraphFileError(f"{os.fspath(path)}: not a graph file ({error})") from None
    if _STRUCTURE not in entries:
        raise GraphFileError(f"{os.fspath(path)}: not a graph file (no graph structure)")
    try:
        structure = json.loads(str(entries[_STRUCTURE]))
    except json.JSONDecodeError as error:
        raise GraphFileError(f"{os.fspath(path)}: damaged graph structure ({error})") from None
    if not isinstance(structure, dict) or structure.get("format") != _FORMAT:
        raise GraphFileError(f"{os.fspath(path)}: not a {_FORMAT} file")

    def decode(value: Any) -> Any:
        if isinstance(value, list):
            return [decode(v) for v in value]
        if not isinstance(value, dict):
            return value
        if "__array__" in value:
            key = value["__array__"]
            if key not in entries or key == _STRUCTURE:
                raise GraphFileError(f"{os.fspath(path)}: missing array {key!r}")
            return entries[key]
        if "__tuple__" in value:
            return tuple(decode(v) for v in value["__tuple__"])
        if "__dict__" in value:
            return {k: decode(v) for k, v in value["__dict__"].items()}
        raise GraphFileError(f"{os.fspath(path)}: unknown value {value!r}")

    graph = ir.Graph()
    try:
        for entry in structure["nodes"]:
            cls = getattr(ir, entry["type"], None)
            if not (isinstance(cls, type) and issubclass(cls, ir.Node)):
                raise GraphFileError(f"node '{entry['name']}': unknown kind {entry['type']!r}")
            fields = {k: decode(v) for k, v in entry["fields"].items()}
            graph.add_node(entry["name"], cls(**fields))
        for src, dst in structure["edges"]:
            graph.add_edge(src, dst)
    except (KeyError, TypeError, ValueError) as error:
        if isinstance(error, GraphFileError):
            raise
        raise GraphFileError(f"{os.fspath(path)}: damaged graph structure ({error})") from None
    return graph
