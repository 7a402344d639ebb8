"""The FPGA verification report: agreement, first difference, verdict (the comparison with the
real hls4ml runs in tests/integration/test_fpga_verify.py)."""

import copy
import importlib.util

import numpy as np
import pytest

from nolar.__main__ import main
from nolar.fpga.verification import Verification, layer_agreement


def report(fpga, cpu):
    layer = layer_agreement("lif1", fpga, cpu)
    out = {"fpga": fpga.sum(axis=1), "cpu_fixed": cpu.sum(axis=1), "cpu_float32": cpu.sum(axis=1)}
    return Verification(
        "ap_fixed<16,6>",
        fpga.shape[0],
        fpga.shape[1],
        [layer],
        [layer],
        out,
        {"fpga": 0.5, "cpu_fixed": 0.5, "cpu_float32": 0.5},
    )


def test_the_first_difference_is_at_the_earliest_step():
    rng = np.random.default_rng(0)
    cpu = (rng.random((3, 10, 4)) < 0.3).astype(np.uint8)
    fpga = cpu.copy()
    for s, t, n in [(0, 7, 1), (2, 4, 3), (1, 4, 0)]:
        fpga[s, t, n] ^= 1
    r = report(fpga, cpu)
    (layer,) = r.against_fixed
    assert layer.first_difference == (1, 4, 0)
    assert layer.agreement == pytest.approx(1 - 3 / 120)
    assert not r.passed
    text = str(r)
    assert "first differs from CPU fixed point: sample 1, step 4, neuron 0" in text
    assert "DIFFERENT" in text and "accuracy: fpga 50.00%" in text


def test_a_layer_of_any_shape_counts_every_neuron_in_c_order():
    cpu = (np.random.default_rng(4).random((2, 6, 3, 4, 5)) < 0.3).astype(np.uint8)
    fpga = cpu.copy()
    fpga[1, 2, 2, 1, 3] ^= 1
    layer = layer_agreement("lif1", fpga, cpu)
    assert layer.neurons == 60 and layer.first_difference == (1, 2, 2 * 20 + 1 * 5 + 3)
    assert layer.agreement == pytest.approx(1 - 1 / cpu.size)
    assert (layer.spikes_fpga, layer.spikes_cpu) == (int(fpga.sum()), int(cpu.sum()))


def test_equal_runs_pass():
    cpu = (np.random.default_rng(1).random((2, 5, 3)) < 0.5).astype(np.uint8)
    r = report(cpu.copy(), cpu)
    assert r.passed and r.against_fixed[0].first_difference is None
    assert "PASSED" in str(r) and "first differs" not in str(r)


@pytest.mark.skipif(importlib.util.find_spec("torch") is not None, reason="torch is installed")
def test_verify_fpga_without_torch_says_what_to_install(tmp_path, capsys):
    from nolar import examples
    from nolar.graph_file import save_graph

    save_graph(examples.spiking_mlp(16, 8, 4, seed=1), tmp_path / "g.npz")
    assert main(["verify-fpga", str(tmp_path / "g.npz")]) == 1
    assert "pip install 'nolar[torch,hls4ml]'" in capsys.readouterr().err


def test_the_report_says_how_far_the_type_is_from_float32():
    cpu = (np.random.default_rng(1).random((2, 50, 3)) < 0.2).astype(np.uint8)
    r = report(cpu.copy(), cpu)
    assert (
        "close to float32: spike counts within 0.0% of float32's in every layer, the same class "
        "in 100.00% of samples; spike timing agrees in 100.00% or more" in str(r)
    )
    many = np.ones_like(cpu)  # the fixed-point network fires every step
    r.against_float = [layer_agreement("lif1", many, cpu)]
    text = str(r)
    assert "PASSED" in text  # the FPGA still equals the CPU's fixed point
    assert (
        f"FAR FROM FLOAT32 at ap_fixed<16,6>: lif1 fires 300 spikes against float32's {cpu.sum()}"
        in text
    )


def test_a_precision_sweep_tables_each_type_against_float32():
    from nolar import examples
    from nolar.fpga import precision_sweep

    graph = examples.spiking_mlp(16, 12, 4, seed=1)
    rng = np.random.default_rng(3)
    x, y = rng.random((24, 16)) * 0.5, rng.integers(0, 4, 24)
    narrow = ("ap_fixed<4,2>", {"lif2": {"result_t": "ap_fixed<16,6>"}})
    sweep = precision_sweep(graph, x, 30, precisions=["ap_fixed<4,2>", "ap_fixed<18,8>", narrow],
                            labels=y, encoding="rate")  # fmt: skip
    coarse, wide, mixed = sweep.rows
    assert wide.agreement > 0.999 > coarse.agreement and wide.accuracy == sweep.float_accuracy
    assert set(coarse.spikes) == {"lif1", "lif2"} and coarse.spikes["lif1"][1] > 0
    assert mixed.spikes["lif1"] == coarse.spikes["lif1"]  # only lif2's type changed
    assert mixed.precision == "ap_fixed<4,2>; lif2 result_t ap_fixed<16,6>"
    assert "Precisions against float32: 24 samples x 30 steps" in str(sweep)
    with pytest.raises(ValueError, match="'nope', which is no node"):
        precision_sweep(graph, x, 30, precisions=[("ap_fixed<8,3>", {"nope": {}})])
    with pytest.raises(ValueError, match="precisions is empty"):
        precision_sweep(graph, x, 30, precisions=[])


def test_a_sweep_over_a_conv_snn_weighs_every_neuron_of_each_layer():
    from conftest import chain

    from nolar import ir, simulate_batch
    from nolar.fpga import precision_sweep
    from nolar.fpga.verification import steps_of

    rng = np.random.default_rng(6)
    graph = chain(
        ("in", ir.Input(input_type={"input": np.array([1, 6, 6])})),
        ("conv", ir.Conv2d(weight=rng.normal(0, 0.6, (3, 1, 3, 3)).astype(np.float32),
                           padding=1)),
        ("lif1", ir.LIF(tau=np.inf, v_threshold=np.full((3, 6, 6), 0.5, np.float32),
                        v_leak=0.0)),
        ("flat", ir.Flatten()),
        ("fc", ir.Affine(weight=rng.normal(0, 0.3, (4, 108)).astype(np.float32))),
        ("lif2", ir.LIF(tau=10.0, v_threshold=np.full(4, 0.8, np.float32), v_leak=0.0)),
        ("out", ir.Output()),
    )  # fmt: skip
    x = rng.random((5, 1, 6, 6))
    # Every layer narrow; only fc's weights narrow (lif1 as float32's, lif2 not).
    types = [("ap_fixed<6,2>", {}), ("ap_fixed<24,10>", {"fc": {"weight_t": "ap_fixed<4,1>"}})]
    sweep = precision_sweep(graph, x, 20, precisions=types, encoding="rate")
    _, spikes = steps_of(graph, x, 20, "rate", 0)
    want = simulate_batch(graph, {"in": spikes}, record=("lif1", "lif2")).records
    same = []
    for row, (t, layers) in zip(sweep.rows, types, strict=True):
        swept = ir.Graph(dict(graph.nodes), graph.edges)
        for name, fields in layers.items():
            swept.nodes[name] = copy.copy(graph.nodes[name])
            for field, text in fields.items():
                setattr(swept.nodes[name], field, text)
        got = simulate_batch(swept, {"in": spikes}, precision=t, record=("lif1", "lif2")).records
        same.append({k: int((got[k] == want[k]).sum()) for k in ("lif1", "lif2")})
        # The share over every (sample, step, neuron) of both layers: lif1's 108 neurons each.
        assert row.agreement == pytest.approx(sum(same[-1].values()) / (5 * 20 * (108 + 4)))
    narrow, fc_only = same
    assert narrow["lif1"] < 5 * 20 * 108  # a spike differs in a (C, H, W) layer
    assert fc_only["lif1"] == 5 * 20 * 108 and fc_only["lif2"] < 5 * 20 * 4


def test_sweep_precision_on_the_command_line(tmp_path, capsys):
    from nolar import examples
    from nolar.graph_file import save_graph

    save_graph(examples.spiking_mlp(16, 8, 4, seed=1), tmp_path / "g.npz")
    argv = ["sweep-precision", str(tmp_path / "g.npz"), "--steps", "5", "--samples", "3"]
    assert main([*argv, "--precision", "ap_fixed<8,3>"]) == 0
    out = capsys.readouterr().out
    assert "(no --data: 3 samples of random spikes" in out and "--samples N" in out
    assert "Precisions against float32: 3 samples x 5 steps" in out and "ap_fixed<8,3>" in out


def test_outputs_far_from_float32_are_named_even_when_every_spike_agrees():
    cpu = (np.random.default_rng(2).random((2, 20, 3)) < 0.3).astype(np.uint8)
    r = report(cpu.copy(), cpu)
    r.accuracy = {"fpga": 0.3, "cpu_fixed": 0.3, "cpu_float32": 0.9}
    assert (
        "FAR FROM FLOAT32 at ap_fixed<16,6>: the accuracy is 30.00% against float32's 90.00%"
        in str(r)
    )
    r.accuracy = None
    r.outputs["cpu_float32"] = r.outputs["cpu_fixed"] * 2.0 + 1.0  # a readout that wrapped
    assert "the outputs differ from float32's by more than 10%" in str(r)
    r.outputs["cpu_fixed"] = np.array([[3.0, 1.0, 0.0], [0.0, 2.0, 1.0]])
    r.outputs["cpu_float32"] = np.array([[2.0, 3.0, 0.0], [0.0, 2.0, 1.0]])  # one class moved
    assert "FAR FROM FLOAT32 at ap_fixed<16,6>: the class of 50.00% of the samples" in str(r)


def test_spikes_that_only_move_in_time_leave_the_type_close_to_float32():
    rng = np.random.default_rng(3)
    cpu = np.zeros((4, 40, 6), np.uint8)
    cpu[:, rng.integers(0, 39, 60), rng.integers(0, 6, 60)] = 1
    moved = np.roll(cpu, 1, axis=1)  # every spike a step later: the same counts, other steps
    r = report(cpu.copy(), cpu)
    r.against_float = [layer_agreement("lif1", moved, cpu)]
    assert r.against_float[0].agreement < 0.9
    text = r.distance_to_float32()
    assert text.startswith("close to float32: spike counts within 0.0% of float32's")
    assert f"timing agrees in {r.against_float[0].agreement:.2%} or more" in text
