"""The scripts in examples/ run as they stand."""

import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def run(script, cwd, *args):
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / script), *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_spiking_classifier(tmp_path):
    out = run("spiking_classifier.py", tmp_path)
    assert "45nm_cmos" in out and "vexa_us_plus" in out and "total energy [uJ]" in out


def test_recurrent_cyclic(tmp_path):
    out = run("recurrent_cyclic.py", tmp_path)
    assert "acyclic: False; execution mode: cyclic" in out and "spikes:" in out


def test_conv_fpga(tmp_path):
    out = run("conv_fpga.py", tmp_path, "prj")
    assert "valid for the FPGA backend: True" in out
    assert (
        "'_0': {'Precision': {'weight': 'ap_fixed<12,4>', 'accum': 'ap_fixed<24,10>'}, "
        "'ReuseFactor': 4}" in out
    )
    assert (tmp_path / "prj" / "build.py").exists() and (
        tmp_path / "prj" / "model.pt"
    ).exists() is False


def test_digits(tmp_path):
    pytest.importorskip("sklearn")
    out = run("digits.py", tmp_path, "out")
    ann = float(out.split("ANN (64-128-10, ReLU) accuracy:")[1].split("%")[0])
    snn = float(out.split("spiking network, 100 steps accuracy:")[1].split("%")[0])
    assert ann > 95 and abs(snn - ann) <= 1.0  # within one percentage point of the ANN
    assert (tmp_path / "out" / "digits.png").stat().st_size > 10_000
    assert (tmp_path / "out" / "digits_project" / "firmware" / "parameters.h").exists()


def test_digits_conv(tmp_path):
    pytest.importorskip("sklearn")
    out = run("digits_conv.py", tmp_path, "out")
    accuracy = float(out.split("accuracy:")[1].split("%")[0])
    assert accuracy > 95 and (tmp_path / "out" / "digits_conv.npz").exists()
    assert "verify-fpga" in out or "PASSED" in out


@pytest.mark.parametrize("script", sorted(p.name for p in EXAMPLES.glob("*.py")))
def test_every_example_is_covered(script):
    # snntorch_nir.py needs torch and snnTorch: tests/integration/test_nir_peers.py runs it.
    assert script in {
        "spiking_classifier.py",
        "recurrent_cyclic.py",
        "conv_fpga.py",
        "digits.py",
        "digits_conv.py",
        "snntorch_nir.py",
    }
