"""Boards, parts, the board configuration record and the HLS TCL script."""

import dataclasses

import pytest
from golden import GOLDEN, check_golden
from nolar.backend.fpga.vexa import VexaConfig, generate_tcl

from nolar.backend.fpga import vexa

BOARDS = ["zcu102", "zcu104", "zcu111", "ultra96", "pynq_z1", "pynq_z2"]
ZCU102 = {
    "luts": 274080,
    "ffs": 548160,
    "bram36": 912,
    "bram_bytes": 4202496,
    "dsp48": 2520,
    "ultraram": 0,
}


def test_tables():
    assert list(vexa.VEXA_PARTS) == BOARDS
    assert len(set(vexa.VEXA_PARTS.values())) == 5
    assert list(vexa.VEXA_RESOURCES) == ["xczu9eg-ffvb1156-2-i", "xc7z020clg400-1"]
    for limits in vexa.VEXA_RESOURCES.values():
        assert limits["bram_bytes"] == limits["bram36"] * 4608


def test_record():
    assert dataclasses.is_dataclass(VexaConfig)
    c = VexaConfig()
    assert repr(c) == (
        "VexaConfig(part='xczu9eg-ffvb1156-2-i', clock_period_ns=5.0, clock_uncertainty_pct=12.5)"
    )
    assert VexaConfig("xc7z020clg400-1", 4, 10.0) == VexaConfig(
        part="xc7z020clg400-1", clock_period_ns=4, clock_uncertainty_pct=10.0
    )
    assert VexaConfig(clock_period_ns=4).clock_period_ns == 4  # not converted
    assert [f.name for f in dataclasses.fields(VexaConfig)] == [
        "part",
        "clock_period_ns",
        "clock_uncertainty_pct",
    ]


def test_resources():
    c = VexaConfig()
    assert c.resources is vexa.VEXA_RESOURCES["xczu9eg-ffvb1156-2-i"]
    assert list(c.resources) == list(ZCU102) and c.resources == ZCU102
    c.part = "unknown"
    assert c.resources == {} and c.resources is not c.resources
    assert VexaConfig("xc7z020clg400-1").resources == VexaConfig.for_board("pynq_z2").resources


@pytest.mark.parametrize("board", BOARDS)
def test_for_board(board):
    c = VexaConfig.for_board(board)
    assert c == VexaConfig(part=vexa.VEXA_PARTS[board])
    assert bool(c.resources) == (board in ("zcu102", "pynq_z1", "pynq_z2"))


def test_for_board_on_a_subclass():
    class Mine(VexaConfig):
        pass

    assert type(Mine.for_board("zcu102")) is Mine


@pytest.mark.parametrize("board", ["ZCU102", "", " zcu102"])
def test_unknown_board(board):
    with pytest.raises(ValueError) as err:
        VexaConfig.for_board(board)
    assert str(err.value) == f"Unknown board: {board}. Available: {BOARDS}"


def test_board_must_be_text():
    with pytest.raises(TypeError, match="board must be a str"):
        VexaConfig.for_board(102)


def test_default_script_matches_the_golden_text():
    check_golden("default.build_prj.tcl", generate_tcl(VexaConfig()))
    expected = (GOLDEN / "default.build_prj.tcl").read_text(encoding="utf-8")
    assert generate_tcl(VexaConfig(), project_name="myproject") == expected
    assert expected.count("\n") == 39 and expected.endswith("exit\n")


def marker_lines(config, name="myproject"):
    lines = generate_tcl(config, name).split("\n")
    return lines[3], lines[21], lines[22]  # clock comment, create_clock, set_clock_uncertainty


@pytest.mark.parametrize(
    ("clock", "percent", "clock_text", "mhz", "uncertainty"),
    [
        (5.0, 12.5, "5.0", "200", "0.62"),  # 0.625: tie to even
        (5, 12.5, "5", "200", "0.62"),
        (16.0, 12.5, "16.0", "62", "2.00"),  # 62.5: tie to even
        (3.0, 12.5, "3.0", "333", "0.38"),
        (2.5, 12.5, "2.5", "400", "0.31"),
        (10, 12.5, "10", "100", "1.25"),
        (4, 12.5, "4", "250", "0.50"),
        (5.0, 0, "5.0", "200", "0.00"),
        (1e-05, 12.5, "1e-05", "100000000", "0.00"),
        (-4.0, 12.5, "-4.0", "-250", "-0.50"),
    ],
)
def test_clock_renderings(clock, percent, clock_text, mhz, uncertainty):
    comment, create, unc = marker_lines(
        VexaConfig(clock_period_ns=clock, clock_uncertainty_pct=percent)
    )
    assert comment == f"# Clock: {clock_text} ns  ({mhz} MHz)"
    assert create == f"create_clock -period {clock_text} -name default"
    assert unc == f"set_clock_uncertainty {uncertainty}"


def test_empty_project_name_and_board_part():
    text = generate_tcl(VexaConfig.for_board("pynq_z1"), "")
    lines = text.split("\n")
    assert lines[1] == "# Vitis/Vivado HLS build script for "
    assert lines[2] == "# Part:  xc7z020clg400-1" and lines[20] == "set_part {xc7z020clg400-1}"
    assert lines[12:16] == [
        "open_project -reset _prj",
        "set_top ",
        'add_files firmware/.cpp -cflags "-std=c++14"',
        'add_files -tb _tb.cpp   -cflags "-std=c++14"',
    ]


class Partial:
    part = "p"
    clock_period_ns = 5.0


@pytest.mark.parametrize(
    ("config", "error", "message"),
    [
        (VexaConfig(clock_period_ns=0), ZeroDivisionError, "^float division by zero$"),
        (VexaConfig(clock_period_ns=0.0), ZeroDivisionError, "^float division by zero$"),
        (VexaConfig(clock_period_ns="5"), TypeError, "float"),
        (VexaConfig(clock_uncertainty_pct=None), TypeError, "NoneType"),
        (Partial(), AttributeError, "clock_uncertainty_pct"),
    ],
)
def test_script_errors(config, error, message):
    with pytest.raises(error, match=message):
        generate_tcl(config)


def test_project_name_must_be_text():
    with pytest.raises(TypeError, match="project_name must be a str"):
        generate_tcl(VexaConfig(), b"p")


@pytest.mark.parametrize(
    ("name", "part"),
    [
        ("a b", None), ("x;exec rm", None), ("x]", None), ("[exec id]", None), ("$env(HOME)", None),
        ("x\nexec id", None), ('x"', None), ("x\\", None), ("{x}", None), ("x'", None),
        (None, "xc7z020clg400-1}; exec id; #"), (None, "part\r"), (None, "a\tb"),
    ],
)  # fmt: skip
def test_values_that_would_change_the_script_are_refused(name, part):
    config = VexaConfig(part=part) if part is not None else VexaConfig()
    argument = "project_name" if name is not None else "part"
    with pytest.raises(ValueError, match=f"^{argument} .* would change what the generated script"):
        generate_tcl(config, name if name is not None else "myproject")


@pytest.mark.parametrize("name", ["my_project2", "Proj-1.v2", "", "projé"])
def test_ordinary_names_pass_unchanged(name):
    assert f"set_top {name}\n" in generate_tcl(VexaConfig(), name)
