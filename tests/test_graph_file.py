"""Graph files: every IR kind saved and loaded unchanged; foreign or damaged files refused."""

import io
import json
import pickle
import struct
import zipfile

import numpy as np
import pytest
from hls_graphs import every_kind

from nolar import examples, ir
from nolar.backend import registry
from nolar.graph_file import GraphFileError, load_graph, save_graph


def same_nodes(a, b):
    assert list(a.nodes) == list(b.nodes) and a.edges == b.edges
    for name, node in a.nodes.items():
        other = b.nodes[name]
        assert type(other) is type(node), name
        for key, value in node.to_dict().items():
            loaded = other.to_dict()[key]
            if isinstance(value, np.ndarray):
                assert loaded.dtype == value.dtype and np.array_equal(loaded, value), key
            else:
                assert type(loaded) is type(value) and repr(loaded) == repr(value), key


@pytest.mark.parametrize("graph", [every_kind, lambda: examples.spiking_mlp(20, 10, 5)],
                         ids=["every_kind", "spiking_mlp"])  # fmt: skip
def test_round_trip(tmp_path, graph):
    g = graph()
    save_graph(g, tmp_path / "g.npz")
    loaded = load_graph(tmp_path / "g.npz")
    same_nodes(g, loaded)


def test_a_loaded_graph_simulates_identically(tmp_path):
    g = examples.spiking_mlp(20, 10, 5)
    save_graph(g, tmp_path / "g.npz")
    x = {"input": (np.random.default_rng(0).random(20) < 0.4).astype(np.float32)}
    cpu = registry.get_backend("cpu")
    a, b = cpu.simulate(g, x, 50), cpu.simulate(load_graph(tmp_path / "g.npz"), x, 50)
    assert a.spike_counts == b.spike_counts
    assert all(np.array_equal(a.outputs[k], b.outputs[k]) for k in a.outputs)


def test_refused_when_saving(tmp_path):
    g = examples.spiking_mlp(4, 3, 2)
    g.nodes["fc1"].weight = np.array([object()] * 12, dtype=object).reshape(3, 4)
    with pytest.raises(GraphFileError, match="node 'fc1' field weight: object arrays"):
        save_graph(g, tmp_path / "g.npz")

    class Custom(ir.LIF):
        pass

    g = examples.spiking_mlp(4, 3, 2)
    g.nodes["lif1"] = Custom(tau=2.0, v_threshold=np.ones(3), v_leak=0.0)
    with pytest.raises(GraphFileError, match="Custom is not a class of nolar.ir"):
        save_graph(g, tmp_path / "g.npz")


def npy_bytes(dtype, shape, data):
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        header, {"descr": dtype.str, "fortran_order": False, "shape": shape}
    )
    return header.getvalue() + data


def raw_file(tmp_path, structure_text, **entries):
    """An .npz written entry by entry: the structure's text and raw `.npy` bytes."""
    path = tmp_path / "raw.npz"
    with zipfile.ZipFile(path, "w") as archive:
        text = np.array(structure_text)
        archive.writestr("__graph__.npy", npy_bytes(text.dtype, (), text.tobytes()))
        for key, data in entries.items():
            archive.writestr(f"{key}.npy", data)
    return path


def test_entries_the_structure_does_not_name_are_never_read(tmp_path):
    g = examples.spiking_mlp(4, 3, 2)
    save_graph(g, tmp_path / "g.npz")
    with zipfile.ZipFile(tmp_path / "g.npz", "a") as archive:  # damaged: reading it would fail
        archive.writestr("extra.npy", npy_bytes(np.dtype("<f8"), (10**12,), b"junk"))
    same_nodes(g, load_graph(tmp_path / "g.npz"))


def zip_with_flags(tmp_path, flags, method=None):
    """A valid graph file whose zip headers claim encryption (flags) or an unknown method."""
    path = tmp_path / "z.npz"
    save_graph(examples.spiking_mlp(2, 2, 2), path)
    data = bytearray(path.read_bytes())
    for signature, flag_at, method_at in ((b"PK\x03\x04", 6, 8), (b"PK\x01\x02", 8, 10)):
        i = data.find(signature)
        while i != -1:
            struct.pack_into(
                "<H", data, i + flag_at, struct.unpack_from("<H", data, i + flag_at)[0] | flags
            )
            if method is not None:
                struct.pack_into("<H", data, i + method_at, method)
            i = data.find(signature, i + 4)
    path.write_bytes(bytes(data))
    return path


def deflate_bomb(tmp_path):
    """256 MiB of zeros declared and held in about 0.25 MB."""
    path, n = tmp_path / "bomb.npz", 1 << 25
    text = np.array(
        json.dumps(
            {
                "format": "nolar-graph/1",
                "edges": [],
                "nodes": [
                    {"name": "n", "type": "Input", "fields": {"input_type": {"__array__": "a0"}}}
                ],
            }
        )
    )
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("__graph__.npy", npy_bytes(text.dtype, (), text.tobytes()))
        with archive.open("a0.npy", "w", force_zip64=True) as entry:
            entry.write(npy_bytes(np.dtype("<f8"), (n,), b""))
            for _ in range(n * 8 >> 24):
                entry.write(bytes(1 << 24))
    return path


@pytest.mark.parametrize(
    ("make", "message"),
    [(lambda p: zip_with_flags(p, 0x1), "not a graph file"),
     (lambda p: zip_with_flags(p, 0x40), "not a graph file"),
     (lambda p: zip_with_flags(p, 0, method=99), "not a graph file"),
     (deflate_bomb, "declare far more data than the file holds")],
    ids=["encrypted", "strong-encryption", "unknown-method", "deflate-bomb"],
)  # fmt: skip
def test_crafted_archives_are_refused(tmp_path, make, message):
    with pytest.raises(GraphFileError, match=message):
        load_graph(make(tmp_path))


def test_an_array_named_twice_is_read_into_two_arrays(tmp_path):
    weight = {"__array__": "a0"}
    path = raw_file(
        tmp_path,
        json.dumps(
            {
                "format": "nolar-graph/1",
                "edges": [],
                "nodes": [
                    {"name": "a", "type": "Affine", "fields": {"weight": weight}},
                    {"name": "b", "type": "Affine", "fields": {"weight": weight}},
                ],
            }
        ),
        a0=npy_bytes(np.dtype("<f4"), (1, 1), np.ones(1, "<f4").tobytes()),
    )
    g = load_graph(path)
    assert g.nodes["a"].weight is not g.nodes["b"].weight


def test_numpy_scalars_keep_their_type(tmp_path):
    g = examples.spiking_mlp(4, 3, 2)
    g.nodes["lif1"].tau, g.nodes["lif1"].v_leak = np.float32(5), np.float64(-0.25)
    save_graph(g, tmp_path / "g.npz")
    loaded = load_graph(tmp_path / "g.npz").nodes["lif1"]
    assert type(loaded.tau) is np.float32 and loaded.tau == 5
    assert type(loaded.v_leak) is np.float64 and loaded.v_leak == -0.25


def structure_file(tmp_path, structure):
    path = tmp_path / "bad.npz"
    np.savez(path, __graph__=np.array(json.dumps(structure)))
    return path


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda p: p / "missing.npz", "not a graph file"),
        (lambda p: (p / "t.txt").write_text("hello") and p / "t.txt", "not a graph file"),
        (lambda p: np.savez(p / "a.npz", x=np.ones(2)) or p / "a.npz", "no graph structure"),
        (lambda p: structure_file(p, {"format": "other"}), "not a nolar-graph/1 file"),
        (lambda p: structure_file(p, {"format": "nolar-graph/1", "nodes": [
            {"name": "n", "type": "Graph", "fields": {}}], "edges": []}), "unknown kind 'Graph'"),
        (lambda p: structure_file(p, {"format": "nolar-graph/1", "nodes": [
            {"name": "n", "type": "Input", "fields": {"input_type": {"__array__": "a9"}}}],
            "edges": []}), "missing array 'a9'"),
        (lambda p: structure_file(p, {"format": "nolar-graph/1", "nodes": [{"name": "n"}]}),
         "damaged graph structure"),
        (lambda p: structure_file(p, {"format": "nolar-graph/1", "edges": [], "nodes": [
            {"name": 3, "type": "Output", "fields": {}}]}), "node names must be text, not 3"),
        (lambda p: structure_file(p, {"format": "nolar-graph/1", "nodes": [], "edges": [[1, 2]]}),
         "an edge is a pair of node names"),
        (lambda p: structure_file(p, {"format": "nolar-graph/1", "nodes": {}, "edges": []}),
         "nodes and edges must be lists"),
        (lambda p: structure_file(p, {"format": "nolar-graph/1", "edges": [], "nodes": [
            {"name": "n", "type": "Input", "fields": {"input_type": {"__dict__": [1]}}}]}),
         "unknown value"),
        (lambda p: structure_file(p, {"format": "nolar-graph/1", "edges": [], "nodes": [
            {"name": "n", "type": "Input", "fields": {"nope": 1}}]}), "node 'n': .*nope"),
        (lambda p: raw_file(p, "[" * 100000 + "]" * 100000), "nested too deeply"),
        (lambda p: raw_file(p, json.dumps({"format": "nolar-graph/1", "edges": [], "nodes": [
            {"name": "n", "type": "Input", "fields": {"input_type": {"__array__": "a0"}}}]}),
            a0=npy_bytes(np.dtype("<f8"), (10**12,), b"\0" * 16)),
         "array 'a0' declares 8000000000000 bytes but holds 144"),
        (lambda p: raw_file(p, json.dumps({"format": "nolar-graph/1", "edges": [], "nodes": [
            {"name": "n", "type": "Input", "fields": {"input_type": {"__array__": "a0"}}}]}),
            a0=b"\x93NUMPY\x01\x00" + b"\xff" * 8), "not a graph file"),
    ],
)  # fmt: skip
def test_refused_when_loading(tmp_path, make, message):
    with pytest.raises(GraphFileError, match=message):
        load_graph(make(tmp_path))


def test_a_pickle_inside_is_never_loaded(tmp_path):
    path = tmp_path / "p.npz"
    np.savez(path, __graph__=np.array([pickle.dumps("x")], dtype=object))
    with pytest.raises(GraphFileError, match="not a graph file"):
        load_graph(path)
