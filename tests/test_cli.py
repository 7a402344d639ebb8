"""The command line: demo, presets, boards, help and errors."""

import os
import shutil
import subprocess
import sys

import pytest

from nolar.__main__ import main


def test_demo_simulates_profiles_writes_and_plots(capsys, tmp_path):
    out_dir, picture = tmp_path / "prj", tmp_path / "run.png"
    assert (
        main(
            [
                "demo",
                "--steps",
                "40",
                "--preset",
                "45nm_cmos",
                "--out",
                str(out_dir),
                "--plot",
                str(picture),
            ]
        )
        == 0
    )
    out = capsys.readouterr().out
    assert "timesteps run: 40" in out and "  Preset:               45nm_cmos" in out
    assert f"wrote {out_dir / 'build.py'}" in out and (out_dir / "hls4ml_config.json").exists()
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and picture.stat().st_size > 10_000


def test_demo_default_project_is_under_the_current_directory(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert main(["demo", "--steps", "5"]) == 0
    assert (tmp_path / "nolar_demo_project" / "build_prj.tcl").exists()


def test_demo_unknown_preset_is_one_line_on_stderr(capsys):
    assert main(["demo", "--preset", "nope"]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.startswith("nolar: error: Unknown energy preset 'nope'. Available: ")
    assert captured.err.count("\n") == 1


def test_plot_without_matplotlib_says_so(capsys, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # as if not installed
    assert (
        main(
            [
                "demo",
                "--steps",
                "5",
                "--out",
                str(tmp_path / "p"),
                "--plot",
                str(tmp_path / "x.png"),
            ]
        )
        == 1
    )
    err = capsys.readouterr().err
    assert (
        err == "nolar: error: plotting needs matplotlib: pip install matplotlib "
        "(or the 'plot' extra)\n"
    )


@pytest.mark.parametrize(
    ("command", "expected"),
    [
        ("presets", ["neuromorphic_int8  4.6", "Xilinx Vexa-7020 FPGA (28 nm)"]),
        (
            "boards",
            [
                "zcu102   xczu9eg-ffvb1156-2-i   274,080",
                "pynq_z2  xc7z020clg400-1",
                "zcu104   xczu7ev-ffvc1156-2-e   resources not known\n",
            ],
        ),
    ],
)
def test_tables(capsys, command, expected):
    assert main([command]) == 0
    out = capsys.readouterr().out
    assert all(text in out for text in expected)


def test_help_and_module_entry_point():
    run = subprocess.run(
        [sys.executable, "-m", "nolar", "--help"], capture_output=True, text=True, timeout=60
    )
    assert run.returncode == 0
    for word in ["demo", "presets", "boards", "simulate"]:
        assert word in run.stdout
    run = subprocess.run(
        [sys.executable, "-m", "nolar", "demo", "--help"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert "--plot FILE.png" in run.stdout and "--out" in run.stdout


def test_version():
    run = subprocess.run(
        [sys.executable, "-m", "nolar", "--version"], capture_output=True, text=True, timeout=60
    )
    assert run.returncode == 0 and run.stdout.startswith("nolar 0.")


def test_output_into_a_closed_pipe_ends_quietly():
    # As `nolar boards | head -0`: nobody reads what the command writes.
    read_end, write_end = os.pipe()
    os.close(read_end)
    run = subprocess.run(
        [sys.executable, "-m", "nolar", "boards"],
        stdout=write_end,
        stderr=subprocess.PIPE,
        timeout=60,
    )
    os.close(write_end)
    assert run.stderr == b"" and run.returncode == 1


def test_demo_says_latency_is_host_time(capsys, tmp_path):
    assert main(["demo", "--steps", "3", "--out", str(tmp_path / "p")]) == 0
    assert "Latency is the host's time to simulate on this CPU" in capsys.readouterr().out


def test_check_reports_findings_and_fails_on_errors(capsys, tmp_path):
    import numpy as np

    from nolar import examples
    from nolar.graph_file import save_graph

    g = examples.spiking_mlp(10, 8, 4)
    save_graph(g, tmp_path / "ok.npz")
    assert main(["check", str(tmp_path / "ok.npz")]) == 0
    assert capsys.readouterr().out == "no findings\n"
    np.savez(tmp_path / "x.npz", input=np.zeros((3, 10), np.float32))
    assert (
        main(
            [
                "check",
                str(tmp_path / "ok.npz"),
                "--input",
                str(tmp_path / "x.npz"),
                "--fpga",
                "--clock-period",
                "0",
            ]
        )
        == 1
    )
    out = capsys.readouterr().out
    assert out.startswith("error: clock period 0.0 ns") and "is flattened" not in out
    assert "node 'input': a 2-D array of shape (3, 10)" in out and out.endswith("warnings\n")
    assert main(["check", str(tmp_path / "x.npz")]) == 1
    assert "no graph structure" in capsys.readouterr().err
    (tmp_path / "garbage.npz").write_text("garbage")
    for path, message in [
        ("garbage.npz", "not a .npz data file (np.savez writes one)"),
        ("ok.npz", "give the samples as 'x' or by Input name"),
    ]:
        assert main(["check", str(tmp_path / "ok.npz"), "--input", str(tmp_path / path)]) == 1
        err = capsys.readouterr().err
        assert message in err and "allow_pickle" not in err


def test_evaluate_a_saved_data_set(capsys, tmp_path):
    import numpy as np

    from nolar import examples
    from nolar.graph_file import save_graph

    save_graph(examples.spiking_mlp(16, 20, 4, seed=1), tmp_path / "g.npz")
    rng = np.random.default_rng(2)
    np.savez(
        tmp_path / "d.npz", x=rng.random((50, 16)).astype(np.float32), y=rng.integers(0, 4, 50)
    )
    assert (
        main(
            [
                "evaluate",
                str(tmp_path / "g.npz"),
                str(tmp_path / "d.npz"),
                "--steps",
                "20",
                "--batch-size",
                "16",
            ]
        )
        == 0
    )
    captured = capsys.readouterr()
    assert captured.out.startswith("Evaluation of 50 samples, 20 steps each")
    assert "accuracy:" in captured.out and "energy per inference:" in captured.out
    assert "50/50" in captured.err  # the progress bar
    np.savez(tmp_path / "bad.npz", z=np.zeros(3))
    assert main(["evaluate", str(tmp_path / "g.npz"), str(tmp_path / "bad.npz")]) == 1
    assert "give the samples as 'x' or by Input name" in capsys.readouterr().err
    # One layout for every command: samples under the Input's name work as 'x' does.
    with np.load(tmp_path / "d.npz") as d:
        np.savez(tmp_path / "named.npz", input=d["x"], y=d["y"])
    args = ["--steps", "20", "--quiet"]
    assert main(["evaluate", str(tmp_path / "g.npz"), str(tmp_path / "d.npz"), *args]) == 0
    by_x = capsys.readouterr().out
    assert main(["evaluate", str(tmp_path / "g.npz"), str(tmp_path / "named.npz"), *args]) == 0
    assert capsys.readouterr().out == by_x
    check = ["check", str(tmp_path / "g.npz"), "--input", str(tmp_path / "named.npz")]
    assert main(check) == 1  # read as one sample, a batch is flattened
    assert "is fed to a 1-D Input" in capsys.readouterr().out
    assert main([*check, "--batch"]) == 0
    assert "info: node 'input': read as a batch of 50 samples" in capsys.readouterr().out


def test_run_a_nir_model(capsys, tmp_path):
    pytest.importorskip("nir")
    from nolar import examples
    from nolar.nir import to_nir

    to_nir(examples.spiking_mlp(12, 10, 3, seed=2), tmp_path / "m.nir")
    assert (
        main(["run", str(tmp_path / "m.nir"), "--steps", "30", "--plot", str(tmp_path / "m.png")])
        == 0
    )
    out = capsys.readouterr().out
    assert "m.nir: 6 nodes, 30 steps" in out and "lif1" in out and "spikes" in out
    assert (tmp_path / "m.png").stat().st_size > 5_000
    import numpy as np

    np.savez(tmp_path / "x.npz", input=np.ones(12, np.float32))
    assert (
        main(["run", str(tmp_path / "m.nir"), "--steps", "5", "--input", str(tmp_path / "x.npz")])
        == 0
    )
    assert main(["check", str(tmp_path / "m.nir")]) == 0


def test_a_long_run_costs_memory_per_state_not_per_step(tmp_path):
    # 300,000 steps of 2,000 random inputs: drawn whole, the input alone took 4.8 GB.
    pytest.importorskip("nir")
    import numpy as np

    from nolar import ir
    from nolar.graph_file import save_graph

    g = ir.Graph()
    g.add_node("in", ir.Input(input_type={"input": np.array([2000])}))
    g.add_node("fc", ir.Affine(weight=np.full((2, 2000), 0.01, np.float32)))
    g.add_node("lif", ir.LIF(tau=4.0, v_threshold=np.ones(2, np.float32), v_leak=0.0))
    g.add_node("out", ir.Output())
    for edge in [("in", "fc"), ("fc", "lif"), ("lif", "out")]:
        g.add_edge(*edge)
    save_graph(g, tmp_path / "g.npz")
    code = (
        "import resource, sys; from nolar.__main__ import main; "
        "status = main(['run', sys.argv[1], '--steps', '300000']); "
        "print('peak', resource.getrusage(resource.RUSAGE_SELF).ru_maxrss); sys.exit(status)"
    )
    done = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path / "g.npz")],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert "300000 steps" in done.stdout and "lif" in done.stdout
    peak_kib = int(done.stdout.split("peak")[-1])
    # The interpreter, numpy and the modules: far below 4.8 GB (AddressSanitizer's shadow
    # memory and quarantine take more).
    assert peak_kib < (2_000_000 if os.environ.get("NOLAR_SANITIZED") else 600_000)


@pytest.mark.parametrize(("steps", "given", "message"),
                         [("-1", False, "--steps must be a whole number"),
                          ("100000000", False, "--plot over 100,000,000 steps"),
                          ("100000000", True, "--plot over 100,000,000 steps")])  # fmt: skip
def test_run_refuses_step_counts_it_cannot_honour(capsys, tmp_path, steps, given, message):
    import numpy as np

    from nolar import examples
    from nolar.graph_file import save_graph

    save_graph(examples.spiking_mlp(12, 10, 3, seed=2), tmp_path / "g.npz")
    np.savez(tmp_path / "x.npz", input=np.zeros(12, np.float32))
    data = ["--input", str(tmp_path / "x.npz")] if given else []
    assert (
        main(
            [
                "run",
                str(tmp_path / "g.npz"),
                "--steps",
                steps,
                *data,
                "--plot",
                str(tmp_path / "p.png"),
            ]
        )
        == 1
    )
    assert message in capsys.readouterr().err


def test_a_nir_model_is_read_as_the_options_say(capsys, tmp_path):
    import pytest

    pytest.importorskip("nir")
    from nolar import examples
    from nolar.graph_file import save_graph
    from nolar.nir import to_nir

    g = examples.spiking_mlp(10, 8, 4)
    to_nir(g, tmp_path / "m.nir", dt=1e-3)
    assert main(["run", str(tmp_path / "m.nir"), "--steps", "5", "--dt", "1e-3"]) == 0
    assert "5 steps" in capsys.readouterr().out
    with pytest.warns(UserWarning, match="convention='snntorch': reset_mechanism='zero'"):
        assert main(["check", str(tmp_path / "m.nir"), "--convention", "snntorch"]) == 0
    save_graph(g, tmp_path / "g.npz")
    assert main(["run", str(tmp_path / "g.npz"), "--dt", "1e-3"]) == 1
    assert "--dt: how a NIR model is read; " in capsys.readouterr().err


@pytest.mark.parametrize("given", [False, True], ids=["random", "input"])
def test_run_counts_every_neuron_of_a_layer_over_channels_and_positions(capsys, tmp_path, given):
    import numpy as np

    from nolar import ir
    from nolar.graph_file import save_graph

    g = ir.Graph()
    g.add_node("in", ir.Input(input_type={"input": np.array([1, 6, 6])}))
    g.add_node("conv", ir.Conv2d(weight=np.full((4, 1, 3, 3), 0.5, np.float32), padding=1))
    g.add_node("lif", ir.LIF(tau=2.0, v_threshold=np.ones((4, 6, 6), np.float32), v_leak=0.0))
    g.add_node("out", ir.Output())
    for edge in [("in", "conv"), ("conv", "lif"), ("lif", "out")]:
        g.add_edge(*edge)
    save_graph(g, tmp_path / "g.npz")
    np.savez(tmp_path / "x.npz", x=np.ones((1, 6, 6), np.float32))
    data = ["--input", str(tmp_path / "x.npz")] if given else []
    assert main(["run", str(tmp_path / "g.npz"), "--steps", "5", *data]) == 0
    assert "  lif            144 neurons" in capsys.readouterr().out  # 4 x 6 x 6, not 4


def test_time_major_data_and_the_readout_rule_on_the_command_line(capsys, tmp_path):
    import numpy as np

    from nolar import evaluate, examples
    from nolar.graph_file import save_graph
    from nolar.sim.evaluation import READOUTS

    g = examples.spiking_mlp(16, 20, 4, seed=1)
    save_graph(g, tmp_path / "g.npz")
    rng = np.random.default_rng(3)
    steps, y = rng.random((30, 10, 16)) < 0.3, rng.integers(0, 4, 30)  # (N, T, S)
    np.savez(tmp_path / "n.npz", x=steps, y=y)
    np.savez(tmp_path / "t.npz", x=steps.swapaxes(0, 1), y=y)  # snnTorch's (T, N, S)
    np.savez(tmp_path / "flat.npz", x=steps[:, 0], y=y)  # no step axis
    run = ["--steps", "10", "--encoding", "direct", "--quiet", "--readout-by", "final"]
    assert main(["evaluate", str(tmp_path / "g.npz"), str(tmp_path / "t.npz"), *run,
                 "--time-major"]) == 0  # fmt: skip
    final = evaluate(g, steps, y, n_steps=10, encoding="direct", readout_by="final")
    assert capsys.readouterr().out == final.summary() + "\n"
    assert final.accuracy != evaluate(g, steps, y, n_steps=10, encoding="direct").accuracy
    with pytest.raises(SystemExit):
        main(["evaluate", "--help"])
    assert "{" + ",".join(READOUTS) + "}" in capsys.readouterr().out  # the choices are evaluate's
    # sweep-precision's (and verify-fpga's) samples: the first along the second axis
    sweep = ["sweep-precision", str(tmp_path / "g.npz"), "--steps", "10", "--samples", "4",
             "--encoding", "direct", "--precision", "ap_fixed<8,3>"]  # fmt: skip
    assert main([*sweep, "--data", str(tmp_path / "n.npz")]) == 0
    batch_major = capsys.readouterr().out
    assert main([*sweep, "--data", str(tmp_path / "t.npz"), "--time-major"]) == 0
    assert capsys.readouterr().out == batch_major.replace("n.npz", "t.npz")
    for data, message in [([], "--time-major says how --data holds its steps"),
                          (["--data", str(tmp_path / "flat.npz")],
                           "--time-major: the data for 'input' has shape (30, 16), no step axis")]:  # fmt: skip
        assert main([*sweep, *data, "--time-major"]) == 1
        assert message in capsys.readouterr().err


@pytest.mark.skipif(shutil.which("iverilog") is None, reason="Icarus Verilog")
def test_rtl_writes_and_verifies_a_model(capsys, tmp_path):
    import numpy as np

    from nolar import examples
    from nolar.graph_file import save_graph

    save_graph(examples.spiking_mlp(12, 8, 3, seed=2), tmp_path / "g.npz")
    np.savez(tmp_path / "d.npz", x=np.random.default_rng(3).random((3, 12)))
    prj = tmp_path / "prj"
    argv = ["rtl", str(tmp_path / "g.npz"), "--out", str(prj)]
    for lanes in (
        ["--outputs-per-clock", "1"],
        ["--outputs-per-clock", "8", "--neurons-per-clock", "4"],
    ):
        assert main([*argv, "--verify", str(tmp_path / "d.npz"), "--simulator", "icarus",
                     "--steps", "10", *lanes]) == 0  # fmt: skip
        out = capsys.readouterr().out
        assert "PASSED: 330 of 330" in out and (prj / "nolar_top.v").is_file()
    assert "(8 outputs and 4 neurons a clock)" in out
    assert main([*argv, "--part", "LFE5U-25F"]) == 1
    assert "--part and --board say where --implement goes" in capsys.readouterr().err
