"""Spiking networks through the real hls4ml: the LIF layer's C simulation against the CPU's
fixed-point simulation (every spike) and float32 simulation (quantisation only)."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from nolar import ir, simulate_batch
from nolar.__main__ import main
from nolar.fpga import hls_model, step_model, verify
from nolar.graph_file import save_graph

pytestmark = pytest.mark.hls4ml
EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def lif_chain(
    sizes, seed, *, input_shape=None, v_leak=0.0, reset="leak", current_first=None, spikes="single"
):
    """Random weights scaled so that every layer fires now and then; with `current_first`
    (True or False), CubaLIF layers in place of the LIFs."""
    rng = np.random.default_rng(seed)
    shape = input_shape or (sizes[0],)
    nodes = {"input": ir.Input(input_type={"input": np.array(shape)})}
    edges, prev = [], "input"
    if input_shape is not None:
        nodes["flat"] = ir.Flatten()
        edges.append(("input", "flat"))
        prev = "flat"
    for i, (a, b) in enumerate(zip(sizes, sizes[1:], strict=False), 1):
        weight = rng.normal(0, 1.5 / np.sqrt(a), (b, a)).astype(np.float32)
        nodes[f"fc{i}"] = ir.Affine(weight=weight, bias=rng.normal(0, 0.1, b).astype(np.float32))
        tau = rng.uniform(5, 20, b).astype(np.float32)
        threshold = np.full(b, 0.5, np.float32)
        if current_first is None:
            nodes[f"lif{i}"] = ir.LIF(
                tau=tau, v_threshold=threshold, v_leak=np.float32(v_leak), reset=reset,
                spikes=spikes,
            )  # fmt: skip
        else:
            nodes[f"lif{i}"] = ir.CubaLIF(
                tau_syn=np.float32(3.0),
                tau_mem=tau,
                v_threshold=threshold * 2,
                v_leak=np.float32(v_leak),
                reset=reset,
                current_first=current_first,
            )
        edges += [(prev, f"fc{i}"), (f"fc{i}", f"lif{i}")]
        prev = f"lif{i}"
    nodes["output"] = ir.Output()
    edges.append((prev, "output"))
    return ir.Graph(nodes, edges)


@pytest.mark.parametrize(
    ("sizes", "io_type", "reset", "current_first"),
    [((16, 8, 4), "io_parallel", "leak", None), ((64, 32, 10), "io_parallel", "leak", None),
     ((64, 32, 10), "io_stream", "leak", None), ((16, 8, 4), "io_parallel", "subtract", None),
     ((16, 8, 4), "io_stream", "subtract_next", None),
     ((16, 8, 4), "io_parallel", "subtract", True), ((16, 8, 4), "io_stream", "leak", False)],
    ids=["16-8-4", "64-32-10", "64-32-10-stream", "subtract", "subtract-next-stream",
         "cuba-subtract", "cuba-previous-current-stream"],
)  # fmt: skip
def test_hls4ml_fires_every_spike_the_fixed_point_simulation_fires(
    sizes, io_type, reset, current_first, tmp_path
):
    g = lif_chain(sizes, seed=3, reset=reset, current_first=current_first)
    spikes = np.random.default_rng(0).random((16, 50, sizes[0])) < 0.3
    # A current's decay of 2/3 in 10 fractional bits tips neurons at their thresholds: the
    # float32 comparison of the CubaLIF rows wants the wider type.
    precision = "ap_fixed<16,6>" if current_first is None else "ap_fixed<24,8>"
    report = verify(g, spikes, io_type=io_type, precision=precision, output_dir=tmp_path)
    assert report.passed, str(report)
    assert [a.agreement for a in report.against_fixed] == [1.0, 1.0]
    assert all(a.agreement >= 0.99 for a in report.against_float), str(report)
    assert all(a.spikes_fpga > 0 for a in report.against_fixed)
    assert "PASSED" in str(report) and "vs CPU float32" in str(report)


@pytest.mark.parametrize("reset", ["subtract", "leak"])
def test_multi_spike_counts_are_the_fixed_points_to_the_last(reset, tmp_path):
    """Counts of random membranes over random thresholds: the HLS quotient's integer part is
    the fixed point's exact floor."""
    g = lif_chain((16, 8, 4), seed=4, reset=reset, spikes="multi")
    x = 3.0 * (np.random.default_rng(1).random((6, 30, 16)) < 0.5).astype(np.float32)
    report = verify(g, x, precision="ap_fixed<16,6>", output_dir=tmp_path)
    assert [a.agreement for a in report.against_fixed] == [1.0, 1.0], str(report)
    fixed = simulate_batch(g, {"input": x}, precision="ap_fixed<16,6>", record=("lif1",))
    assert fixed.records["lif1"].max() >= 3  # several spikes a step happened


@pytest.mark.parametrize("io_type", ["io_parallel", "io_stream"])
def test_a_leaky_integrator_readout_gives_the_fixed_point_values(io_type, tmp_path):
    g = lif_chain((16, 8, 4), seed=5)
    g.nodes["lif2"] = ir.LI(tau=np.float32(4.0), v_leak=np.float32(0.125))
    spikes = np.random.default_rng(2).random((8, 30, 16)) < 0.3
    report = verify(g, spikes, io_type=io_type, output_dir=tmp_path)
    assert report.passed, str(report)  # the readout's values equal, summed over the steps
    assert np.abs(report.outputs["fpga"]).max() > 0.5


def test_rounding_saturation_node_types_and_analog_inputs_agree_too(tmp_path):
    # A narrow saturating accumulator (its sums overflow), a flattened 2-D input of analog
    # values, a resting potential below 0, and one layer with types of its own.
    g = lif_chain((12, 10, 5), seed=4, input_shape=(3, 4), v_leak=-0.3)
    g.nodes["fc2"].weight_t = "ap_fixed<8,2,AP_RND>"
    precision = {
        "weight": "ap_fixed<12,3>",
        "accum": "ap_fixed<9,2,AP_RND,AP_SAT>",
        "result": "ap_fixed<12,4,AP_RND_CONV,AP_SAT>",
    }
    x = np.random.default_rng(1).normal(0.3, 0.6, (8, 30, 3, 4))
    x[:, :, 0] = np.round(x[:, :, 0] * 256) / 256 - 2.0**-40  # a hair below a step of the type
    report = verify(g, x, precision=precision, output_dir=tmp_path)
    assert report.passed, str(report)
    fixed = simulate_batch(g, {"input": x}, precision=precision, record=("fc1",))
    assert np.isin([-2.0, 2.0 - 2**-7], fixed.records["fc1"]).any()  # the accumulator saturated


def test_the_membrane_is_kept_between_calls_and_reset_per_sample(tmp_path):
    g = lif_chain((16, 8, 4), seed=7)
    x = (np.random.default_rng(3).random((1, 10, 16)) < 0.4).astype(np.float64)
    rows = np.concatenate([x[0], x[0]])  # the same sample twice
    per_sample = hls_model(g, tmp_path / "a", steps_per_sample=10).predict(rows)
    assert np.array_equal(per_sample[:10], per_sample[10:])
    kept = hls_model(g, tmp_path / "b").predict(rows)
    two_steps = simulate_batch(
        g, {"input": rows[None]}, precision="ap_fixed<16,6>", record=("lif2",)
    )
    assert np.array_equal(kept, two_steps.records["lif2"][0])  # one sample of 20 steps
    # The torch step model keeps and resets its membrane in the same way.
    import torch

    model = step_model(g, steps_per_sample=10)
    with torch.no_grad():
        out = torch.cat([model(torch.from_numpy(r[None]).float()) for r in rows])
    ref = simulate_batch(g, {"input": x}, record=("lif2",)).records["lif2"][0]
    assert np.array_equal(out[:10].numpy(), ref) and np.array_equal(out[10:].numpy(), ref)


def test_verify_fpga_draws_spikes_for_a_2d_input_and_refuses_other_backends(tmp_path, capsys):
    g = lif_chain((12, 6, 3), seed=8, input_shape=(3, 4))
    save_graph(g, tmp_path / "g.npz")
    assert main(["verify-fpga", str(tmp_path / "g.npz"), "--steps", "10", "--samples", "3"]) == 0
    assert "3 samples x 10 steps" in capsys.readouterr().out
    with pytest.raises(ValueError, match="backend must be one of"):
        hls_model(g, tmp_path / "q", backend="Quartus")


def test_a_failing_compile_keeps_the_compilers_words(tmp_path, monkeypatch):
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "g++").write_text("#!/bin/sh\necho 'fake compiler: no such luck' >&2\nexit 1\n")
    (fake / "g++").chmod(0o755)
    monkeypatch.setenv("PATH", f"{fake}:{os.environ['PATH']}")
    with pytest.raises(RuntimeError, match="(?s)Failed to compile.*fake compiler: no such luck"):
        hls_model(lif_chain((4, 2), seed=1), tmp_path / "prj")


def test_the_demo_project_builds_with_its_model(tmp_path):
    out = tmp_path / "demo"
    assert main(["demo", "--steps", "5", "--out", str(out)]) == 0
    assert (out / "model.pt").exists()
    run = subprocess.run(
        [sys.executable, "build.py"], cwd=out, capture_output=True, text=True, timeout=600
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "NolarLIF" in run.stdout and "compiled successfully" in run.stdout


def test_the_digits_network_goes_through_verify_fpga(tmp_path, capsys):
    pytest.importorskip("sklearn")
    subprocess.run(
        [sys.executable, str(EXAMPLES / "digits.py"), str(tmp_path)],
        check=True,
        capture_output=True,
        timeout=600,
    )
    status = main(
        [
            "verify-fpga",
            str(tmp_path / "digits.npz"),
            "--data",
            str(tmp_path / "digits_test.npz"),
            "--steps",
            "100",
            "--samples",
            "540",
        ]
    )
    out = capsys.readouterr().out
    assert status == 0, out
    accuracy = {
        k: float(out.split(f"{k} ")[1].split("%")[0]) for k in ("fpga", "cpu fixed", "cpu float32")
    }
    assert accuracy["fpga"] == accuracy["cpu fixed"]
    assert abs(accuracy["fpga"] - accuracy["cpu float32"]) <= 1.0
    assert accuracy["fpga"] > 95
