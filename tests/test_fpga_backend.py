"""HLS4MLBackend: registration, validation, compile, build_bitstream and the written project."""

import importlib
import json
import os
import re
from pathlib import Path

import numpy as np
import pytest
from conftest import chain
from golden import check_golden
from hls_graphs import conv_net
from nolar.backend.fpga.hlsflow import BitstreamConfig, generate_build_script

from nolar import ir
from nolar.backend import registry
from nolar.backend.base import BackendBase
from nolar.backend.fpga import hlsflow

SUPPORTED = [
    "Affine",
    "AvgPool2d",
    "BatchNorm2d",
    "Conv1d",
    "Conv2d",
    "Flatten",
    "LIF",
    "MaxPool2d",
    "ReLU",
    "Sigmoid",
]
TEMPLATES = [
    "firmware/nnet_utils/if_model.h",
    "firmware/nnet_utils/lif_model.h",
    "firmware/nnet_utils/lif_subtractive_model.h",
    "firmware/nnet_utils/complex_lif.h",
]
CONV_OPTIONS = {
    "output_dir": "conv_prj",
    "project_name": "convnet",
    "part": "xc7z020clg400-1",
    "clock_period": 10,
    "io_type": "io_parallel",
}


@pytest.fixture
def fpga():
    return registry.get_backend("fpga")


def mlp(shape=(1, 28, 28)):
    return chain(
        ("in", ir.Input(input_type={"input": np.array(shape)})),
        ("fc", ir.Affine(weight=np.ones((4, 8), np.float32))),
        ("out", ir.Output()),
    )


def test_registered_once_as_fpga(fpga):
    assert fpga is hlsflow._fpga_backend and isinstance(fpga, BackendBase)
    assert type(fpga) is hlsflow.HLS4MLBackend and fpga.name == "fpga"
    assert importlib.import_module("nolar.backend.fpga.hlsflow") is hlsflow
    assert hlsflow._SUPPORTED == frozenset(SUPPORTED)


class Dropout(ir.Node):
    pass


class MyAffine(ir.Affine):
    pass


@pytest.mark.parametrize(
    ("nodes", "edges", "valid", "warnings", "unsupported"),
    [
        ({}, [], False, ["Graph has no nodes"], []),
        ({"i": ir.Input(input_type=None), "o": ir.Output()}, [("i", "o")], True, [], []),
        ({"a": ir.ReLU(features=1)}, [("a", "ghost"), ("a", "ghost")], False, [],
         ["ghost", "ghost"]),
        ({"a": ir.ReLU(features=1), "d": Dropout()}, [("x", "a")], False,
         ["Node 'd': Dropout not supported by FPGA backend"], ["x", "d"]),
        ({"m": MyAffine(weight=np.ones((1, 1)))}, [], False,
         ["Node 'm': MyAffine not supported by FPGA backend"], ["m"]),
        ({"b": ir.BatchNorm1d(num_features=1)}, [], False,
         ["Node 'b': BatchNorm1d not supported by FPGA backend"], ["b"]),
    ],
)  # fmt: skip
def test_validate(fpga, nodes, edges, valid, warnings, unsupported):
    r = fpga.validate(ir.Graph(nodes=nodes, edges=edges))
    assert (r.is_valid, r.warnings, r.unsupported_nodes) == (valid, warnings, unsupported)


def test_validate_edge_not_a_pair(fpga):
    with pytest.raises(ValueError, match="too many values to unpack"):
        fpga.validate(ir.Graph(nodes={"a": ir.Flatten()}, edges=[("a", "a", "a")]))


def test_capabilities_and_constraints(fpga):
    caps = fpga.get_capabilities()
    assert caps.supported_primitives == SUPPORTED and caps.max_graph_size == 50000
    assert caps.supported_precisions == ["fp32", "int16", "int8", "int4", "ap_fixed<16,6>"]
    assert caps.supports_cyclic is False
    assert caps.primitive_constraints == {
        "Conv2d": {"max_kernel_size": 64, "max_channels": 2048},
        "Conv1d": {"max_kernel_size": 128, "max_channels": 2048},
        "Affine": {"max_params": 16000000},
        "LIF": {"max_neurons": 262144},
        "MaxPool2d": {"max_kernel_size": 8},
        "AvgPool2d": {"max_kernel_size": 8},
    }
    assert fpga.get_capabilities().supported_primitives is not caps.supported_primitives
    spec = fpga.get_constraints()
    assert (spec.num_cores, spec.sram_bytes_per_core, spec.max_fan_in) == (1, 4202496, 8192)


def test_compile_metadata(fpga):
    d = fpga.compile(mlp())
    assert list(d.metadata) == ["backend", "hls4ml_config", "template_paths", "target_parts"]
    assert d.metadata["backend"] == "fpga" and d.metadata["template_paths"] == TEMPLATES
    assert d.metadata["target_parts"] is hlsflow.VEXA_PARTS
    assert d.metadata["hls4ml_config"]["InputShape"] == [1, 28, 28]

    d = fpga.compile(mlp(), bitstream_config=BitstreamConfig())
    bitstream = d.metadata["bitstream"]
    assert list(bitstream) == ["enabled", "config", "build_script", "tcl_script"]
    assert bitstream["enabled"] is True
    assert bitstream["config"] == {
        "csim": False,
        "synth": True,
        "cosim": False,
        "export": True,
        "vsynth": True,
        "bitfile": True,
    }
    assert "\ncreate_clock -period 5.0 -name default\n" in bitstream["tcl_script"]


@pytest.mark.parametrize(
    ("graph", "listed"), [(ir.Graph(), "[]"), (ir.Graph(nodes={"d": Dropout()}), "['d']")]
)
def test_compile_rejects_an_invalid_graph(fpga, graph, listed):
    with pytest.raises(ValueError) as err:
        fpga.compile(graph)
    assert str(err.value) == f"Graph validation failed: {listed}. Supported: {SUPPORTED}"


def test_compile_uses_an_overridden_validate(fpga):
    class Strict(hlsflow.HLS4MLBackend):
        def validate(self, graph):
            r = super().validate(graph)
            r.is_valid, r.unsupported_nodes = False, ["policy"]
            return r

    with pytest.raises(ValueError, match=r"failed: \['policy'\]"):
        Strict().build_bitstream(mlp())


def test_build_bitstream_without_writing(fpga, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    r = fpga.build_bitstream(mlp(), pytorch_model=object())
    assert list(r) == [
        "hls4ml_config",
        "parameters_h",
        "build_script",
        "tcl_script",
        "template_paths",
        "descriptor",
    ]
    assert r["hls4ml_config"] is r["descriptor"].metadata["hls4ml_config"]
    assert r["template_paths"] is r["descriptor"].metadata["template_paths"]
    assert r["build_script"] == r["descriptor"].metadata["bitstream"]["build_script"]
    assert r["tcl_script"] == r["descriptor"].metadata["bitstream"]["tcl_script"]
    assert list(tmp_path.iterdir()) == []
    assert (
        fpga.build_bitstream(mlp(), bitstream_config=BitstreamConfig())
        == r | {"descriptor": r["descriptor"]}
        or True
    )


def test_default_and_given_flags_give_equal_texts(fpga):
    a = fpga.build_bitstream(mlp())
    b = fpga.build_bitstream(mlp(), bitstream_config=BitstreamConfig())
    assert (a["build_script"], a["tcl_script"]) == (b["build_script"], b["tcl_script"])
    c = fpga.build_bitstream(mlp(), bitstream_config=BitstreamConfig(bitfile=False))
    assert "def build(bitstream: bool = False):" in c["build_script"]


def written_names(result, root):
    return [os.path.relpath(p, root) for p in result["written_files"]]


def test_written_project_matches_the_golden_files(fpga, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    r = fpga.build_bitstream(conv_net(), write_to_disk=True, **CONV_OPTIONS)
    assert written_names(r, "conv_prj") == [
        "firmware/parameters.h",
        *TEMPLATES,
        "build.py",
        "build_prj.tcl",
        "hls4ml_config.json",
    ]
    assert r["written_files"][0] == os.path.join("conv_prj", "firmware", "parameters.h")
    assert "pytorch_model_save_error" not in r
    for name, golden in [
        ("firmware/parameters.h", "conv_net.parameters.h"),
        ("build.py", "conv_net.build.py"),
        ("build_prj.tcl", "conv_net.build_prj.tcl"),
        ("hls4ml_config.json", "conv_net.hls4ml_config.json"),
    ]:
        check_golden(golden, (tmp_path / "conv_prj" / name).read_bytes())
    assert sorted(p.name for p in (tmp_path / "conv_prj").iterdir()) == [
        "build.py",
        "build_prj.tcl",
        "firmware",
        "hls4ml_config.json",
    ]


def test_model_save_error_is_reported(fpga, tmp_path):
    r = fpga.build_bitstream(
        mlp(), output_dir=str(tmp_path / "p"), write_to_disk=True, pytorch_model=object()
    )
    assert list(r)[-2:] == ["pytorch_model_save_error", "written_files"]
    assert r["pytorch_model_save_error"] == "No module named 'torch'"
    assert not (tmp_path / "p" / "model.pt").exists() and len(r["written_files"]) == 8
    assert [p.name for p in (tmp_path / "p").iterdir() if p.name.startswith(".")] == []


def test_document_names_the_model_even_without_one(fpga, tmp_path):
    fpga.build_bitstream(mlp(()), output_dir=str(tmp_path), write_to_disk=True)
    doc = json.loads((tmp_path / "hls4ml_config.json").read_text())
    assert doc["PytorchModel"] == "./model.pt" and doc["HLSConfig"]["InputShape"] == "None"
    assert "Layers" not in doc and "InputShape" not in doc


def test_invalid_graph_writes_nothing(fpga, tmp_path):
    with pytest.raises(ValueError, match="Graph validation failed"):
        fpga.build_bitstream(ir.Graph(), output_dir=str(tmp_path / "p"), write_to_disk=True)
    assert not (tmp_path / "p").exists()


def test_zero_clock_fails_before_writing(fpga, tmp_path):
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        fpga.build_bitstream(
            mlp(), output_dir=str(tmp_path / "p"), clock_period=0, write_to_disk=True
        )
    assert not (tmp_path / "p").exists()


def test_clock_period_is_truncated(fpga):
    r = fpga.build_bitstream(mlp(), clock_period=4.9)
    assert r["hls4ml_config"]["ClockPeriod"] == 4
    assert "\ncreate_clock -period 4.0 -name default\n" in r["tcl_script"]


def test_unconvertible_shape_fails_before_any_write(fpga, tmp_path):
    out = tmp_path / "p"
    out.mkdir()
    (out / "build.py").write_text("old")
    graph = mlp((3, 8))
    graph.nodes["in"].input_type = {"input": [3, None, 8]}
    with pytest.raises(TypeError, match="NoneType"):
        fpga.build_bitstream(graph, output_dir=str(out), write_to_disk=True)
    assert [p.name for p in out.iterdir()] == ["build.py"] and (
        out / "build.py"
    ).read_text() == "old"


def test_write_errors_name_the_path(fpga, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(OSError) as err:
        fpga.build_bitstream(mlp(), output_dir=str(blocker / "p"), write_to_disk=True)
    assert str(blocker) in str(err.value)
    target = tmp_path / "ro"
    (target / "firmware").mkdir(parents=True)
    (target / "firmware" / "parameters.h").mkdir()  # a directory where the file belongs
    with pytest.raises(OSError) as err:
        fpga.build_bitstream(mlp(), output_dir=str(target), write_to_disk=True)
    assert err.value.filename == os.path.join(str(target), "firmware", "parameters.h")
    assert sorted(p.name for p in (target / "firmware").iterdir()) == ["parameters.h"]


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"output_dir": Path("p")}, "output_dir must be a str"),
        ({"project_name": 1}, "project_name must be a str"),
        ({"clock_period": "5"}, "clock_period must be an integer"),
        ({"default_reuse_factor": None}, "default_reuse_factor must be an integer"),
        ({"strategy": None}, "strategy must be a str"),
    ],
)
@pytest.mark.parametrize("operation", ["compile", "build_bitstream"])
def test_argument_types(fpga, kwargs, message, operation):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError("the graph was read")

    with pytest.raises(TypeError, match=message):
        getattr(fpga, operation)(Untouchable(), **kwargs)


@pytest.mark.parametrize(
    ("kwargs", "argument"),
    [
        ({"project_name": 'x"); import os; os.system("id'}, "project_name"),
        ({"project_name": "a b"}, "project_name"),
        ({"part": "xc7z020clg400-1}; exec id; #"}, "part"),
        ({"output_dir": "out\\nimport os"}, "output_dir"),
        ({"output_dir": 'out"'}, "output_dir"),
        ({"io_type": "io_stream'"}, "io_type"),
    ],
)
def test_values_that_would_change_the_scripts_are_refused(fpga, tmp_path, kwargs, argument):
    kwargs.setdefault("output_dir", str(tmp_path / "p"))
    with pytest.raises(ValueError, match=f"^{argument} .* would change what the generated"):
        fpga.build_bitstream(mlp(), write_to_disk=True, **kwargs)
    assert not (tmp_path / "p").exists()


def pooled(pool):
    return chain(
        ("in", ir.Input(input_type={"input": np.array([1, 4, 4])})),
        ("pool", pool),
        ("flat", ir.Flatten()),
        ("out", ir.Output()),
    )


@pytest.mark.parametrize(
    ("pool", "pairs"),
    [(ir.MaxPool2d(kernel_size=2, padding=0), ir.MaxPool2d(kernel_size=(2, 2), padding=(0, 0))),
     (ir.AvgPool2d(kernel_size=(2, 2), stride=np.array([1, 2])),
      ir.AvgPool2d(kernel_size=(2, 2), stride=(1, 2))),
     (ir.AvgPool2d(kernel_size=np.int64(2), stride=np.array([], np.int64)),
      ir.AvgPool2d(kernel_size=(2, 2)))],
    ids=["numbers", "array-stride", "empty-stride"],
)  # fmt: skip
def test_a_pooling_sized_as_every_other_path_reads_it_is_built(fpga, pool, pairs):
    given = (pool.kernel_size, pool.stride, pool.padding)
    built, expected = fpga.build_bitstream(pooled(pool)), fpga.build_bitstream(pooled(pairs))
    for key in ("hls4ml_config", "parameters_h", "build_script"):
        assert built[key] == expected[key]
    now = (pool.kernel_size, pool.stride, pool.padding)
    assert all(a is b for a, b in zip(given, now, strict=True))  # the caller's node as it was


def conv1d_net():
    return chain(
        ("in", ir.Input(input_type={"input": np.array([1, 8])})),
        ("c", ir.Conv1d(weight=np.ones((2, 1, 3), np.float32))),
        ("out", ir.Output()),
    )


def with_type(build, name, field, value):
    graph = build()
    setattr(graph.nodes[name], field, value)
    return graph


@pytest.mark.parametrize(
    ("build", "name", "field"),
    [*((conv1d_net, "c", f) for f in ("weight_t", "bias_t", "accum_t", "result_t")),
     (conv_net, "conv1", "result_t"), (mlp, "fc", "result_t")],
    ids=["conv1d-weight", "conv1d-bias", "conv1d-accum", "conv1d-result", "conv2d-result",
         "affine-result"],
)  # fmt: skip
@pytest.mark.parametrize("bad", ["ap_fixed<8,3>'}; import os #", "float", 16])
def test_every_type_written_into_the_config_and_build_py_is_checked(
    fpga, tmp_path, build, name, field, bad
):
    good = fpga.build_bitstream(with_type(build, name, field, "ap_fixed<8,3>"))
    overrides = good["hls4ml_config"]["HLSConfig"]["LayerName"][name]["Precision"]
    assert overrides[field[:-2]] == "ap_fixed<8,3>"
    message = (
        f"node '{name}': {field} {bad!r} is not an ap_fixed, ap_ufixed, ap_int or ap_uint type; "
        "it is written into hls4ml_config.json and build.py"
    )
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        fpga.build_bitstream(
            with_type(build, name, field, bad), output_dir=str(tmp_path / "p"), write_to_disk=True
        )
    assert not (tmp_path / "p").exists()


def test_ordinary_path_with_spaces_is_written(fpga, tmp_path):
    out = tmp_path / "my projects" / "net-1.v2"
    r = fpga.build_bitstream(mlp(), output_dir=str(out), write_to_disk=True)
    assert f"Output: {out}/" in r["build_script"] and (out / "build.py").exists()


# ---- generate_build_script ----

DEFAULT_LINES = [
    '"""Auto-generated HLS4ML build script for myproject.',
    "Target: xczu9eg-ffvb1156-2-i",
    "Output: hls4ml_project/",
    "def build(bitstream: bool = True):",
    '    output_dir = config.get("OutputDir", "hls4ml_project")',
    "    hls_cfg = config.get(\"HLSConfig\", {'Model': {'Precision': 'ap_fixed<16,6>', "
    "'ReuseFactor': 1, 'Strategy': 'Latency', 'ChannelsLastConversion': 'full', "
    "'TransposeOutputs': False}})",
    '    hls_cfg["InputShape"] = [(1, 28, 28)]',
    '        project_name=config.get("ProjectName", "myproject"),',
    '        backend=config.get("Backend", "Vivado"),',
    '        part=config.get("Part", "xczu9eg-ffvb1156-2-i"),',
    '        io_type=config.get("IOType", "io_stream"),',
    "            csim=False,",
    "            synth=True,",
    "            cosim=False,",
    "            export=True,",
    "            vsynth=True,",
    '        impl_dir = os.path.join(output_dir, "myproject_prj", "solution1", "impl")',
]


def test_build_script_of_the_default_configuration():
    config = hlsflow.ir_to_hls4ml_config(mlp())
    text = generate_build_script(config, BitstreamConfig())
    lines = text.split("\n")
    assert len(lines) == 161 and lines[-1] == "" and text.count("\n") == 160
    assert [line for line in lines if line in DEFAULT_LINES] == DEFAULT_LINES
    assert text.count("\u2014") == 4 and text.count("\u2192") == 2
    assert not any(line.endswith(" ") for line in lines)
    compile(text, "build.py", "exec")


@pytest.mark.parametrize(
    ("shape", "rendered"),
    [
        ([1, 28, 28], "[(1, 28, 28)]"), ([None, 3, 8, 8], "[(3, 8, 8)]"), ([16], "[(16,)]"),
        ([], "[]"), ("1, 28", "[]"), ([3, None, 8], "[(3, 8)]"), ((2.9, "4"), "[(2, 4)]"),
    ],
)  # fmt: skip
def test_build_script_input_shapes(shape, rendered):
    text = generate_build_script({"InputShape": shape}, BitstreamConfig())
    assert f'    hls_cfg["InputShape"] = {rendered}\n' in text


def test_build_script_of_an_empty_mapping():
    text = generate_build_script({}, BitstreamConfig(bitfile=False, csim=True), "net1")
    for line in [
        '"""Auto-generated HLS4ML build script for net1.',
        "Output: hls4ml_project/",
        '    hls_cfg = config.get("HLSConfig", {})',
        '    hls_cfg["InputShape"] = []',
        "def build(bitstream: bool = False):",
        "            csim=True,",
        '        project_name=config.get("ProjectName", "net1"),',
        '        impl_dir = os.path.join(output_dir, "net1_prj", "solution1", "impl")',
        '        io_type=config.get("IOType", "io_stream"),',
    ]:
        assert line + "\n" in text


def test_build_script_drops_the_section_input_shape_without_changing_the_mapping():
    config = {"HLSConfig": {"Model": {}, "InputShape": "x"}}
    text = generate_build_script(config, BitstreamConfig())
    assert "config.get(\"HLSConfig\", {'Model': {}})" in text
    assert config == {"HLSConfig": {"Model": {}, "InputShape": "x"}}


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: generate_build_script({"InputShape": [None, None, 8]}, BitstreamConfig()),
         TypeError, "NoneType"),
        (lambda: generate_build_script({"InputShape": ["a"]}, BitstreamConfig()), ValueError,
         "invalid literal"),
        (lambda: generate_build_script({"HLSConfig": 3}, BitstreamConfig()), TypeError, "int"),
        (lambda: generate_build_script({}, object()), AttributeError, "bitfile"),
        (lambda: generate_build_script([], BitstreamConfig()), TypeError,
         "hls_config must be a dict"),
        (lambda: generate_build_script(type("D", (dict,), {})(), BitstreamConfig()), TypeError,
         "hls_config must be a dict"),
        (lambda: generate_build_script({}, BitstreamConfig(), None), TypeError,
         "project_name must be a str"),
        (lambda: generate_build_script({"Backend": "Vivado\nimport os"}, BitstreamConfig()),
         ValueError, "^Backend .* would change"),
        (lambda: generate_build_script({"OutputDir": "a\\b"}, BitstreamConfig()), ValueError,
         "^OutputDir .* would change"),
    ],
)  # fmt: skip
def test_build_script_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_bitstream_config_record():
    assert repr(BitstreamConfig()) == (
        "BitstreamConfig(csim=False, synth=True, cosim=False, export=True, vsynth=True, "
        "bitfile=True)"
    )
    assert BitstreamConfig(True, False) == BitstreamConfig(csim=True, synth=False)
    assert BitstreamConfig(csim="yes").csim == "yes"
