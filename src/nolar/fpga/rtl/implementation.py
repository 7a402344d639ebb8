"""A written design through Yosys, nextpnr and the family's packer (ecppack for ECP5 parts,
icepack for iCE40 parts): resources, the clock rate the router reaches, and a bitstream."""

from __future__ import annotations

import dataclasses
import json
import pathlib
import re
import subprocess
import sys
from collections.abc import Callable
from typing import Any

from nolar.fpga.rtl.project import Project
from nolar.fpga.rtl.synthesis import Estimate, synthesise, tool_command

__all__ = ["BOARDS", "ECP5_PARTS", "ICE40_PARTS", "PARTS", "Board", "Implementation",
           "place_and_route"]  # fmt: skip

# Part -> nextpnr-ecp5's device option (every part in its CABGA381 package by default).
ECP5_PARTS = {
    "LFE5U-12F": "--12k",
    "LFE5U-25F": "--25k",
    "LFE5U-45F": "--45k",
    "LFE5U-85F": "--85k",
    "LFE5UM-25F": "--um-25k",
    "LFE5UM-45F": "--um-45k",
    "LFE5UM-85F": "--um-85k",
    "LFE5UM5G-25F": "--um5g-25k",
    "LFE5UM5G-45F": "--um5g-45k",
    "LFE5UM5G-85F": "--um5g-85k",
}

# Part -> nextpnr-ice40's device and package options (Debian's nextpnr-ice40 and icepack).
ICE40_PARTS = {
    "iCE40HX1K": ("--hx1k", "tq144"),
    "iCE40HX4K": ("--hx4k", "tq144"),
    "iCE40HX8K": ("--hx8k", "ct256"),
    "iCE40LP8K": ("--lp8k", "cm81"),
    "iCE40UP5K": ("--up5k", "sg48"),
}


@dataclasses.dataclass(frozen=True)
class _Flow:
    """A family's tools and the options that name a part."""

    family: str  # Yosys's (synthesis.FAMILIES)
    router: str
    packer: str
    bitstream: str  # the packed file
    options: Callable[[str], list[str]]


_ECP5 = _Flow(
    "ecp5",
    "nextpnr-ecp5",
    "ecppack",
    "design.bit",
    lambda part: [ECP5_PARTS[part], "--package", "CABGA381", "--textcfg", "design.config"],
)
_ICE40 = _Flow("ice40", "nextpnr-ice40", "icepack", "design.bin",
               lambda part: [ICE40_PARTS[part][0], "--package", ICE40_PARTS[part][1], "--asc",
                             "design.config", "--pcf-allow-unconstrained"])  # fmt: skip
PARTS = {**dict.fromkeys(ECP5_PARTS, _ECP5), **dict.fromkeys(ICE40_PARTS, _ICE40)}


@dataclasses.dataclass(frozen=True)
class Board:
    """An ECP5 board: its parts, its clock, and the pins of its clock and of the UART to its
    USB bridge (`constraints`, an LPF whose ports are nolar_board's)."""

    name: str
    parts: tuple[str, ...]
    clock_mhz: float
    constraints: str

    def clocks_per_bit(self, baud: int) -> int:
        return round(self.clock_mhz * 1e6 / baud)


BOARDS = {
    # Radiona ULX3S: a 25 MHz oscillator, an FT231X USB serial bridge.
    "ulx3s": Board(
        "ulx3s",
        ("LFE5U-12F", "LFE5U-25F", "LFE5U-45F", "LFE5U-85F"),
        25.0,
        """# ULX3S: the 25 MHz clock and the FT231X's serial lines, as nolar_board names them.
LOCATE COMP "clk" SITE "G2";
IOBUF PORT "clk" PULLMODE=NONE IO_TYPE=LVCMOS33;
FREQUENCY PORT "clk" 25 MHZ;
LOCATE COMP "uart_tx" SITE "L4";  # the FPGA sends to the FT231X
IOBUF PORT "uart_tx" PULLMODE=UP IO_TYPE=LVCMOS33 DRIVE=4;
LOCATE COMP "uart_rx" SITE "M1";  # the FPGA receives from the FT231X
IOBUF PORT "uart_rx" PULLMODE=UP IO_TYPE=LVCMOS33;
""",
    ),
}

# nextpnr's resources worth reporting, by what they are.
_RESOURCES = {
    "TRELLIS_COMB": "logic cells (LUT4 or carry halves)",
    "TRELLIS_FF": "flip-flops",
    "DP16KD": "block RAMs",
    "MULT18X18D": "multipliers",
    "TRELLIS_RAMW": "distributed RAM write ports",
    "TRELLIS_IO": "I/O pins",
    "ICESTORM_LC": "logic cells (LUT4 and flip-flop)",
    "ICESTORM_RAM": "block RAMs",
    "ICESTORM_DSP": "multipliers",
    "SB_IO": "I/O pins",
}


@dataclasses.dataclass(frozen=True)
class Implementation:
    """A design placed and routed: `estimate` is Yosys's synthesis; `utilisation` nextpnr's
    resource -> (used, available) on the part; `fmax_mhz` the router's timing figure for the
    clock; `bitstream` the packed file. Latency follows the project's clocks per step."""

    project: Project
    part: str
    clock_mhz: float
    fmax_mhz: float
    estimate: Estimate
    utilisation: dict[str, tuple[int, int]]
    bitstream: pathlib.Path
    tools: str
    clocks_per_inference: float | None = None  # at the activity of the inputs given, if any

    @property
    def meets_timing(self) -> bool:
        return self.fmax_mhz >= self.clock_mhz

    def latency_us(self, clocks_per_inference: float) -> float:
        """Microseconds of an inference of that many clocks at the target clock."""
        return clocks_per_inference / self.clock_mhz

    def __str__(self) -> str:
        verdict = "meets" if self.meets_timing else "MISSES"
        lines = [
            f"{self.part} at {self.clock_mhz:g} MHz: Fmax {self.fmax_mhz:.1f} MHz ({verdict} the "
            f"clock; {self.tools})",
        ]
        for name, what in _RESOURCES.items():
            if name in self.utilisation:
                used, available = self.utilisation[name]
                share = used / available if available else 0.0
                lines.append(f"  {what:40} {used:>7,} of {available:>7,} ({share:.1%})")
        if self.clocks_per_inference is not None:
            lines.append(
                f"  an inference at the measured activity: {self.clocks_per_inference:,.0f} "
                f"clocks, {self.latency_us(self.clocks_per_inference):,.1f} us at "
                f"{self.clock_mhz:g} MHz ({self.clock_mhz * 1e6 / self.clocks_per_inference:,.0f} "
                "inferences a second)"
            )
        lines.append(f"  bitstream: {self.bitstream}")
        return "\n".join(lines)


def _run(command: list[str], directory: pathlib.Path) -> subprocess.CompletedProcess:
    # Ctrl-C: subprocess.run kills the tool before the KeyboardInterrupt goes on.
    return subprocess.run(command, cwd=directory, capture_output=True, text=True, check=False)


def _overflow(text: str, part: str) -> str | None:
    """What nextpnr says the part lacks, in a sentence, or None."""
    found = re.search(r"cell type '(\w+)'", text) or re.search(r"(\w+) .*utili[sz]ation", text)
    if found is None:
        return None
    cell = found.group(1)
    return f"the design does not fit {part}: it needs more {_RESOURCES.get(cell, cell)} ({cell})"


def place_and_route(
    project: Project,
    part: str,
    clock_mhz: float,
    progress: Callable[[str], Any] | None = None,
    board: Board | None = None,
    baud: int = 115_200,
) -> Implementation:
    """Synthesis (Yosys), place and route (nextpnr-ecp5 or nextpnr-ice40) and packing
    (ecppack or icepack) of the project written in `project.directory` for `part` (`PARTS`):
    the network alone (its ports left to the router), or on `board` behind its UART shell at
    `baud`, the board's pins constrained."""
    flow = PARTS[part]
    directory = project.directory.resolve()
    say = progress or (lambda _: None)
    say(f"synthesis with Yosys for {part}")
    top, pins = "nolar_top", []
    if board is not None:
        top = "nolar_board"
        (directory / f"{board.name}.lpf").write_text(board.constraints)
        pins = ["--lpf", f"{board.name}.lpf"]
        # The shell's bit time, set for the board's clock.
        board_top = directory / "nolar_board.v"
        text, found = re.subn(
            r"parameter CLKS_PER_BIT = \d+",
            f"parameter CLKS_PER_BIT = {board.clocks_per_bit(baud)}",
            board_top.read_text(),
        )
        if found != 1:
            raise RuntimeError(f"{board_top} declares no CLKS_PER_BIT to set for the board")
        board_top.write_text(text)
    estimate = synthesise(directory, flow.family, netlist="design.json", top=top)
    say(f"place and route with {flow.router} at {clock_mhz:g} MHz")
    done = _run(
        [*tool_command(flow.router), *flow.options(part), "--json", "design.json",
         "--freq", f"{clock_mhz:g}", "--report", "report.json", "--timing-allow-fail", "-q",
         *pins],
        directory,
    )  # fmt: skip
    if done.returncode != 0:
        text = done.stdout + done.stderr
        raise ValueError(_overflow(text, part) or f"{flow.router} failed:\n{text[-4000:]}")
    report = json.loads((directory / "report.json").read_text())
    fmax = min((c["achieved"] for c in report.get("fmax", {}).values()), default=0.0)
    utilisation = {
        name: (int(v["used"]), int(v["available"])) for name, v in report["utilization"].items()
    }
    say(f"packing the bitstream with {flow.packer}")
    packed = _run([*tool_command(flow.packer), "design.config", flow.bitstream], directory)
    if packed.returncode != 0:
        raise RuntimeError(f"{flow.packer} failed:\n{(packed.stdout + packed.stderr)[-4000:]}")
    return Implementation(
        project, part, float(clock_mhz), float(fmax), estimate, utilisation,
        directory / flow.bitstream, f"{estimate.tool}, {flow.router}, {flow.packer}",
    )  # fmt: skip


def print_progress(message: str) -> None:
    print(f"nolar rtl: {message} ...", file=sys.stderr, flush=True)
