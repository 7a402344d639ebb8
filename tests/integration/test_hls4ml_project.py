"""The written FPGA project checked by its real consumers: torch and hls4ml.

Runs in the Python 3.11 environment of tools/test_hls4ml.sh (torch 2.13 CPU, hls4ml 1.3); the
main environment does not collect it.
"""

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import hls4ml
import numpy as np
import pytest
import torch
from conftest import chain
from hls_graphs import every_kind

from nolar import ir
from nolar.backend import registry

pytestmark = pytest.mark.hls4ml


@pytest.fixture(scope="module")
def mlp_project(tmp_path_factory):
    """Linear 16->8, ReLU, Linear 8->4 in torch and as an IR graph, written as a project."""
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(16, 8), torch.nn.ReLU(), torch.nn.Linear(8, 4))
    state = {k: v.detach().numpy() for k, v in model.state_dict().items()}
    graph = chain(
        ("input", ir.Input(input_type={"input": np.array([16])})),
        ("fc1", ir.Affine(weight=state["0.weight"], bias=state["0.bias"])),
        ("relu", ir.ReLU(features=8)),
        ("fc2", ir.Affine(weight=state["2.weight"], bias=state["2.bias"])),
        ("output", ir.Output()),
    )
    root = tmp_path_factory.mktemp("mlp")
    project = root / "prj"
    result = registry.get_backend("fpga").build_bitstream(
        graph,
        output_dir=str(project),
        write_to_disk=True,
        pytorch_model=model,
        io_type="io_parallel",
    )
    return model, project, result


def test_model_file_holds_the_model(mlp_project):
    model, project, result = mlp_project
    assert "pytorch_model_save_error" not in result
    assert result["written_files"][-1] == str(project / "model.pt")
    loaded = torch.load(project / "model.pt", weights_only=False)
    for (name, value), (loaded_name, loaded_value) in zip(
        model.state_dict().items(), loaded.state_dict().items(), strict=True
    ):
        assert name == loaded_name and torch.equal(value, loaded_value)


def test_build_script_runs(mlp_project):
    _, project, _ = mlp_project
    run = subprocess.run(
        [sys.executable, "build.py"], cwd=project, capture_output=True, text=True, timeout=900
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "HLS model compiled successfully." in run.stdout


def built_model(project, monkeypatch):
    """Runs the written build.py's own build() and returns the model hls4ml converted."""
    monkeypatch.chdir(project)
    spec = importlib.util.spec_from_file_location("written_build", project / "build.py")
    script = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(script)
    converted = []
    convert = hls4ml.converters.convert_from_pytorch_model

    def convert_and_keep(*args, **kwargs):
        hls_model = convert(*args, **kwargs)
        converted.append(hls_model)
        return hls_model

    monkeypatch.setattr(hls4ml.converters, "convert_from_pytorch_model", convert_and_keep)
    script.build(bitstream=False)
    return converted[0]


def test_c_simulation_agrees_with_torch(mlp_project, monkeypatch):
    model, project, _ = mlp_project
    converted = [built_model(project, monkeypatch)]
    x = np.random.default_rng(1).uniform(-1, 1, (64, 16)).astype(np.float32)
    expected = model(torch.from_numpy(x)).detach().numpy()
    got = np.asarray(converted[0].predict(np.ascontiguousarray(x))).reshape(expected.shape)
    assert np.abs(got - expected).max() < 2e-2


def test_conv_example_overrides_reach_hls4ml(tmp_path, monkeypatch):
    """examples/conv_fpga.py names its nodes as hls4ml names the torch layers: the per-layer
    precision and reuse factors are those of the converted model."""
    example = Path(__file__).resolve().parents[2] / "examples" / "conv_fpga.py"
    run = subprocess.run(
        [sys.executable, str(example), "prj"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "prj" / "model.pt").exists()
    layers = {
        layer.name: layer for layer in built_model(tmp_path / "prj", monkeypatch).get_layers()
    }
    conv, dense = layers["_0"], layers["_4"]
    assert (conv.get_attr("reuse_factor"), dense.get_attr("reuse_factor")) == (4, 16)
    assert str(conv.get_attr("weight_t").precision).startswith("fixed<12,4,")
    assert str(conv.get_attr("accum_t").precision).startswith("fixed<24,10,")
    assert str(dense.get_attr("weight_t").precision).startswith("fixed<8,2,")


def hls4ml_headers():
    root = Path(hls4ml.__file__).parent / "templates" / "vivado"
    return root, root / "ap_types"


@pytest.fixture(scope="module")
def every_kind_project(tmp_path_factory):
    project = tmp_path_factory.mktemp("every") / "prj"
    result = registry.get_backend("fpga").build_bitstream(
        every_kind(fpga_only=True), output_dir=str(project), write_to_disk=True
    )
    return project, result


def syntax_check(project, header):
    nnet_root, ap_types = hls4ml_headers()
    compiler = os.environ.get("CXX", "g++")
    return subprocess.run(
        [
            compiler,
            "-std=c++14",
            "-fsyntax-only",
            "-x",
            "c++",
            f"-I{project / 'firmware'}",
            f"-I{nnet_root}",
            f"-I{ap_types}",
            str(header),
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_parameters_header_compiles_against_hls4ml(every_kind_project):
    project, _ = every_kind_project
    run = syntax_check(project, project / "firmware" / "parameters.h")
    assert run.returncode == 0, run.stderr


def test_neuron_headers_compile(every_kind_project):
    project, result = every_kind_project
    headers = [Path(p) for p in result["written_files"] if "nnet_utils" in p]
    assert [h.name for h in headers] == [
        "if_model.h",
        "lif_model.h",
        "lif_subtractive_model.h",
        "complex_lif.h",
    ]
    for header in headers:
        run = syntax_check(project, header)
        assert run.returncode == 0, (header.name, run.stderr)


def test_fixed_point_quantisation_equals_hls4mls_own():
    """nolar.fixed_point against the quantizers package hls4ml 1.3 uses, for every mode both
    know, signed and unsigned, on random values and exact ties."""
    from quantizers import get_fixed_quantizer_np

    from nolar.fixed_point import OVERFLOW, ROUNDING, FixedType, quantize

    rng = np.random.default_rng(0)
    x = np.concatenate([rng.normal(0, 20, 20000), rng.integers(-4000, 4000, 2000) / 64.0])
    checked = 0
    for rounding in ROUNDING:
        for overflow in OVERFLOW:
            if overflow == "SAT_ZERO":
                continue  # quantizers does not have it
            reference = get_fixed_quantizer_np(rounding, overflow)
            for width, integer, signed in [
                (16, 6, True),
                (8, 3, True),
                (10, 0, True),
                (8, 2, False),
            ]:
                t = FixedType(width, integer, signed, rounding, overflow)
                expected = reference(x, int(signed), integer - int(signed), width - integer)
                np.testing.assert_array_equal(quantize(x, t), expected, err_msg=str(t))
                checked += 1
    assert checked == 7 * 3 * 4
