"""CPUBackend: registration, validation, capabilities, constraints and compilation."""

import importlib

import numpy as np
import pytest
from conftest import chain

from nolar import ir
from nolar.backend import config, registry
from nolar.backend.base import BackendBase
from nolar.backend.cpu import simulator


@pytest.fixture
def cpu():
    return registry.get_backend("cpu")


def nodes_graph(names, edges):
    return ir.Graph(nodes={n: ir.Flatten() for n in names}, edges=edges)


def test_registered_once_as_cpu(cpu):
    assert cpu is simulator._cpu_backend and isinstance(cpu, BackendBase)
    assert isinstance(cpu, simulator.CPUBackend) and cpu.name == "cpu"
    assert importlib.import_module("nolar.backend.cpu.simulator") is simulator
    assert registry.get_backend("cpu") is cpu


@pytest.mark.parametrize(
    ("names", "edges", "valid", "warnings", "unsupported"),
    [
        ("", [], False, ["Graph has no nodes", "Graph has no edges"], []),
        ("ab", [], True, ["Graph has no edges"], []),
        ("a", [("a", "zz")], False, ["Edge references missing node: zz"], ["zz"]),
        ("a", [("x", "y")], False,
         ["Edge references missing node: x", "Edge references missing node: y"], ["x", "y"]),
        ("a", [("q", "a"), ("q", "a")], False, ["Edge references missing node: q"] * 2, ["q", "q"]),
    ],
)  # fmt: skip
def test_validate(cpu, names, edges, valid, warnings, unsupported):
    r = cpu.validate(nodes_graph(names, edges))
    assert (r.is_valid, r.warnings, r.unsupported_nodes) == (valid, warnings, unsupported)


def test_validate_edge_not_a_pair(cpu):
    with pytest.raises(ValueError, match="unpack"):
        cpu.validate(nodes_graph("a", [("a", "b", "c")]))


def test_capabilities_and_constraints(cpu):
    caps = cpu.get_capabilities()
    assert len(caps.supported_primitives) == 22
    assert caps.supported_primitives[:2] == ["Affine", "SpikingAffine"]
    assert caps.supported_primitives[-2:] == ["Skip", "Upsample"]
    assert caps.primitive_constraints["LIF"] == {"max_neurons": 1000000}
    assert caps.supported_precisions == ["fp32", "fp16", "int16", "int8", "int4"]
    assert caps.max_graph_size == 1000000 and caps.supports_cyclic is True
    assert cpu.get_capabilities().supported_primitives is not caps.supported_primitives
    spec = cpu.get_constraints()
    assert (spec.num_cores, spec.sram_bytes_per_core, spec.max_fan_in) == (1, 1000000000, 10000)


def small_network():
    w = np.ones((2, 3), np.float32)
    return chain(
        ("in", ir.Input(input_type={"input": np.array([3])})),
        ("fc1", ir.Affine(weight=w, bias=np.zeros(2))),
        ("lif", ir.LIF(tau=2.0, v_threshold=np.ones(2), v_leak=0.0, core_id=2, precision="int8")),
        ("out", ir.Output()),
    )


def test_compile_descriptor(cpu):
    g = small_network()
    d = cpu.compile(g)
    assert d.metadata == {
        "backend": "cpu",
        "execution_mode": "dag",
        "optimize_for": "latency",
        "num_nodes": 4,
        "num_edges": 3,
    }
    assert list(d.neuron_configs) == [0, 2]
    nc = d.neuron_configs[0][0]
    assert (nc.node_name, nc.node_type, nc.core_id, nc.precision) == ("fc1", "Affine", 0, "fp32")
    assert "type" not in nc.parameters and nc.parameters["weight"] is g.nodes["fc1"].weight
    assert d.neuron_configs[2][0].precision == "int8"
    assert d.weight_tables[0]["fc1.weight"] is g.nodes["fc1"].weight
    assert set(d.weight_tables[2]) == {"lif.v_threshold"}
    assert d.execution_schedule == {0: [["fc1"]], 2: [["lif"]]}


def test_compile_modes_and_config(cpu, target_precision):
    g = small_network()
    g.add_edge("lif", "fc1")
    assert cpu.compile(g).metadata["execution_mode"] == "cyclic"
    cfg = config.CompileConfig(execution_mode="dag", target_precision="int4")
    d = cpu.compile(g, cfg)
    assert d.metadata["execution_mode"] == "dag" and cfg.execution_mode == "dag"
    assert d.neuron_configs[0][0].precision == "int4"
    unset = config.CompileConfig()
    cpu.compile(g, unset)
    assert unset.execution_mode is None


def test_compile_io_only_graph(cpu):
    g = chain(("in", ir.Input(input_type=None)), ("out", ir.Output()))
    d = cpu.compile(g)
    assert (d.neuron_configs, d.weight_tables, d.execution_schedule) == ({}, {}, {})
    assert (d.metadata["num_nodes"], d.metadata["num_edges"]) == (2, 1)


def test_weight_tables_for_records_and_plain_objects(cpu):
    class Plain:
        def __init__(self):
            self.weight = np.ones((2, 2))
            self.bias = np.array(3.0)  # 0-d still counts for a plain object

        def to_dict(self):
            return {"type": "Plain"}

    g = ir.Graph()
    g.add_node("fc1", ir.Affine(weight=np.ones((2, 2)), bias=np.ones(2), output_type=None))
    g.nodes["fc1"].reuse_factor = np.array(1.0)  # a 0-d array field is left out
    g.add_node("p", Plain())
    tables = cpu.compile(g).weight_tables[0]
    assert list(tables) == ["fc1.weight", "fc1.bias", "p.weight", "p.bias"]


def test_compile_node_without_to_dict_fails(cpu):
    g = ir.Graph(nodes={"x": object()})
    with pytest.raises(AttributeError):
        cpu.compile(g)
