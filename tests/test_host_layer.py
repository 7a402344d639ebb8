import dataclasses

import numpy as np
import pytest

from nolar import ir
from nolar.backend import config, registry
from nolar.backend.base import BackendBase
from nolar.graph import HardwareSpec

NODE_CLASSES = [
    ir.Input, ir.Output, ir.Affine, ir.SpikingAffine, ir.Conv1d, ir.Conv2d, ir.LIF,
    ir.MaxPool2d, ir.AvgPool2d, ir.BatchNorm1d, ir.BatchNorm2d, ir.ReLU, ir.Sigmoid,
    ir.Flatten, ir.Dropout,
]  # fmt: skip
COMMON = [
    "core_id",
    "precision",
    "reuse_factor",
    "weight_t",
    "bias_t",
    "accum_t",
    "result_t",
    "output_type",
]


@pytest.mark.parametrize("cls", NODE_CLASSES, ids=lambda c: c.__name__)
def test_node_classes_are_keyword_only_dataclasses_with_common_fields(cls):
    names = [f.name for f in dataclasses.fields(cls)]
    assert names[: len(COMMON)] == COMMON
    assert all(f.kw_only for f in dataclasses.fields(cls))
    with pytest.raises(TypeError):
        cls(1)


def test_required_and_optional_fields():
    with pytest.raises(TypeError, match="weight"):
        ir.Affine()
    node = ir.Affine(weight=np.ones((2, 3)))
    assert node.bias is None and node.core_id is None
    with pytest.raises(TypeError):
        ir.LIF(tau=2.0, v_threshold=np.ones(2))  # v_leak is required
    assert not isinstance(ir.SpikingAffine(weight=np.ones((1, 1))), ir.Affine)


def test_to_dict_is_new_mapping_with_type_and_every_field():
    w = np.ones((2, 2))
    node = ir.Affine(weight=w, core_id=3)
    d = node.to_dict()
    assert d["type"] == "Affine" and d["weight"] is w and d["core_id"] == 3
    assert set(d) == {"type"} | {f.name for f in dataclasses.fields(node)}
    d["weight"] = None
    assert node.weight is w and node.to_dict() is not d


def test_graph_insertion_order_and_edges():
    g = ir.Graph()
    for name in "cab":
        g.add_node(name, ir.Flatten())
    g.add_edge("c", "a")
    assert list(g.nodes) == ["c", "a", "b"] and g.edges == [("c", "a")]
    g2 = ir.Graph(nodes={"x": ir.Output()}, edges=[("x", "y")])
    assert list(g2.nodes) == ["x"] and g2.edges == [("x", "y")]


@pytest.mark.parametrize(
    ("edges", "expected"),
    [
        ([], True),
        ([("a", "b"), ("b", "c")], True),
        ([("a", "b"), ("b", "a")], False),
        ([("a", "a")], False),
        ([("a", "zz"), ("zz", "a")], True),  # edges to missing nodes do not count
        ([("a", "b"), ("a", "b")], True),
    ],
)
def test_is_dag(edges, expected):
    g = ir.Graph(nodes={n: ir.Flatten() for n in "abc"}, edges=edges)
    assert g.is_dag is expected
    with pytest.raises(AttributeError):
        g.is_dag = True


def test_compile_config_reads_default_precision_when_created(target_precision):
    assert config.CompileConfig().target_precision == "fp32"
    target_precision("int8")
    cfg = config.CompileConfig()
    assert cfg.target_precision == "int8"
    assert dataclasses.replace(cfg, execution_mode="dag").target_precision == "int8"
    assert bool(cfg)


def test_records_have_fresh_defaults():
    a, b = config.ValidationResult(is_valid=True), config.ValidationResult()
    a.warnings.append("x")
    assert b.warnings == [] and a.unsupported_nodes == []
    d = config.HardwareDescriptor()
    assert d.neuron_configs == {} and d.weight_tables == {}
    nc = config.NeuronConfig(node_name="n", node_type="LIF", core_id=0, precision="fp32")
    nc.parameters = {"a": 1}
    caps = config.BackendCapabilities(
        supported_primitives=[],
        max_graph_size=1,
        supported_precisions=[],
        supports_cyclic=True,
        primitive_constraints={},
    )
    assert caps.supports_cyclic
    spec = HardwareSpec(
        max_neurons_per_core=1,
        max_synapses_per_core=2,
        sram_bytes_per_core=3,
        max_fan_in=4,
        max_fan_out=5,
        num_cores=6,
    )
    assert spec.num_cores == 6


def test_registry_files_backends_by_name_and_lists_known_ones():
    class Dummy(BackendBase):
        name = "dummy-test"

    backend = Dummy()
    registry.register_backend(backend)
    assert registry.get_backend("dummy-test") is backend
    assert "dummy-test" in registry.available_backends()
    with pytest.raises(KeyError, match="Unknown backend 'nope'. Available: .*dummy-test"):
        registry.get_backend("nope")


def test_write_templates_writes_the_four_neuron_headers(tmp_path):
    from nolar.backend.fpga.templates import write_templates

    paths = write_templates(tmp_path)
    names = ["if_model.h", "lif_model.h", "lif_subtractive_model.h", "complex_lif.h"]
    assert [p.split("/")[-2:] for p in paths] == [["nnet_utils", n] for n in names]
    lif = (tmp_path / "firmware" / "nnet_utils" / "complex_lif.h").read_text()
    assert "struct lif_config" in lif and "threshold" in lif and "leak" in lif
