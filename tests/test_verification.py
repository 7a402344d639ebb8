"""The FPGA verification report: agreement, first difference, verdict (the comparison with the
real hls4ml runs in tests/integration/test_fpga_verify.py)."""

import importlib.util

import numpy as np
import pytest

from nolar.__main__ import main
from nolar.fpga.verification import Verification, _agreement


def report(fpga, cpu):
    layer = _agreement("lif1", fpga, cpu)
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
