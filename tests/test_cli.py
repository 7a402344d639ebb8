"""The command line's demo."""

from nolar.__main__ import main


def test_demo_simulates_and_profiles(capsys):
    assert main(["demo", "--steps", "20", "--preset", "45nm_cmos"]) == 0
    out = capsys.readouterr().out
    assert "timesteps run: 20" in out and "  Preset:               45nm_cmos" in out
    assert out.rstrip().endswith("=" * 60)


def test_demo_unknown_preset_is_one_line_on_stderr(capsys):
    assert main(["demo", "--preset", "nope"]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.startswith("nolar: error: Unknown energy preset 'nope'. Available: ")
    assert captured.err.count("\n") == 1
