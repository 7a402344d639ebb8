"""Yosys's synthesis of a written project: cell counts by role for an FPGA family."""

from __future__ import annotations

import dataclasses
import json
import pathlib
import shutil
import subprocess
import sys

from nolar.fpga.rtl.project import KEEP_COPIES, TOP, library_files

__all__ = ["FAMILIES", "Estimate", "counts", "synthesise", "tool_command", "yosys_command"]

# family -> (Yosys's synthesis command, {role: cell types}), the roles of each family's cells.
FAMILIES = {
    "ecp5": (
        "synth_ecp5 -top nolar_top",
        {
            "luts": ("LUT4",),
            "carries": ("CCU2C",),
            "flip_flops": ("TRELLIS_FF",),
            "block_rams": ("DP16KD",),
            "multipliers": ("MULT18X18D",),
            "distributed_rams": ("TRELLIS_DPR16X4",),
        },
    ),
    "xc7": (
        "synth_xilinx -family xc7 -top nolar_top",
        {
            "luts": ("LUT1", "LUT2", "LUT3", "LUT4", "LUT5", "LUT6"),
            "carries": ("CARRY4",),
            "flip_flops": ("FDRE", "FDSE", "FDCE", "FDPE"),
            "block_rams": ("RAMB18E1", "RAMB36E1"),
            "multipliers": ("DSP48E1",),
            "distributed_rams": ("RAM32M", "RAM64M", "RAM32X1D", "RAM64X1D", "RAM128X1D"),
        },
    ),
    "ice40": (
        "synth_ice40 -top nolar_top",
        {
            "luts": ("SB_LUT4",),
            "carries": ("SB_CARRY",),
            "flip_flops": ("SB_DFF", "SB_DFFE", "SB_DFFSR", "SB_DFFR", "SB_DFFS", "SB_DFFESR",
                           "SB_DFFER", "SB_DFFES", "SB_DFFSS", "SB_DFFESS"),
            "block_rams": ("SB_RAM40_4K",),
            "multipliers": ("SB_MAC16",),
            "distributed_rams": (),
        },
    ),
}  # fmt: skip


@dataclasses.dataclass(frozen=True)
class Estimate:
    """Cells of Yosys's synthesis of the design (`tool` says which Yosys; for "xc7" and
    "ice40" the figures are Yosys's mapping, not the vendor's)."""

    family: str
    luts: int
    carries: int
    flip_flops: int
    block_rams: int
    multipliers: int
    distributed_rams: int
    cells: dict[str, int]
    tool: str

    def __str__(self) -> str:
        source = "Yosys's mapping, not the vendor's" if self.family != "ecp5" else self.tool
        return (
            f"{self.family} ({source}): {self.luts:,} LUTs, {self.carries:,} carry cells, "
            f"{self.flip_flops:,} flip-flops, {self.block_rams} block RAMs, "
            f"{self.multipliers} multipliers, {self.distributed_rams} distributed RAMs"
        )


def tool_command(name: str) -> list[str]:
    """An open FPGA tool ("yosys", "nextpnr-ecp5", "ecppack"): the YoWASP wheel's beside this
    interpreter, else one on PATH."""
    beside = pathlib.Path(sys.executable).with_name(f"yowasp-{name}")
    if beside.exists():
        return [str(beside)]
    for candidate in (f"yowasp-{name}", name):
        found = shutil.which(candidate)
        if found:
            return [found]
    raise RuntimeError(f"{name} is not installed: pip install yowasp-{name} (the rtl extra)")


def yosys_command() -> list[str]:
    return tool_command("yosys")


def synthesise(
    directory: pathlib.Path, family: str, netlist: str | None = None, top: str = "nolar_top"
) -> Estimate:
    """Yosys's synthesis of the project in `directory` (with `netlist`, also written as JSON
    for place and route; `top`: the module at the top, the network's or the board's)."""
    command, roles = FAMILIES[family]
    command = command.replace("-top nolar_top", f"-top {top}")
    sources = " ".join(f"hdl/{p.name}" for p in library_files()) + f" {TOP}"
    if top != "nolar_top":
        sources += f" {top}.v"
    if netlist is not None:  # without the scope records older routers do not know
        command += f"; delete t:$scopeinfo; write_json {netlist}"
    script = f"read_verilog -defer {sources}; {KEEP_COPIES.format(top=top)}; {command}; tee -q -o stat.json stat -json"
    yosys = yosys_command()
    done = subprocess.run(
        [*yosys, "-q", "-p", script], cwd=directory, capture_output=True, text=True, check=False
    )
    if done.returncode != 0:
        raise RuntimeError(f"Yosys failed (exit {done.returncode}):\n{done.stderr[-4000:]}")
    stat = json.loads((directory / "stat.json").read_text())
    cells = {str(k): int(v) for k, v in stat["design"]["num_cells_by_type"].items()}
    version = subprocess.run([*yosys, "-V"], capture_output=True, text=True, check=False)
    tool = version.stdout.split(" (")[0].strip() or pathlib.Path(yosys[0]).name
    return Estimate(family, cells=cells, tool=tool, **counts(cells, roles))


def counts(cells: dict[str, int], roles: dict[str, tuple[str, ...]]) -> dict[str, int]:
    return {role: sum(cells.get(c, 0) for c in types) for role, types in roles.items()}
