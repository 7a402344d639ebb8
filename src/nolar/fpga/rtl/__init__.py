"""Spiking networks as RTL: Verilog-2005 that computes, spike for spike, what the CPU's
fixed-point simulation computes (`simulate_batch(..., precision=...)`), simulated with Icarus
Verilog or Verilator and synthesised with Yosys (the `rtl` extra).

    from nolar.fpga import rtl
    project = rtl.write(graph, "rtl_prj", precision="ap_fixed<16,6>")
    report = rtl.verify(graph, spikes, precision="ap_fixed<16,6>")      # (B, T, n) inputs
    print(report)                              # PASSED / FAILED, what differs, clocks per step
    print(rtl.estimate(graph, family="ecp5"))  # LUTs, carries, flip-flops, block RAMs, DSPs

The design: a few hand-written, parameterised modules (`hdl/`: a dense layer driven by
events, a time-multiplexed neuron layer, each neuron kind's step, the fixed-point casts) and,
per network, a generated top module with its controller, a test bench and `$readmemh` memory
images. See docs/fpga.md.
"""

from __future__ import annotations

import dataclasses
import os
import pathlib
import tempfile
from typing import Any

import numpy as np

from nolar.fixed_point import DEFAULT_TYPE
from nolar.fpga.rtl import uart
from nolar.fpga.rtl.design import read_design
from nolar.fpga.rtl.implementation import (
    BOARDS,
    ECP5_PARTS,
    ICE40_PARTS,
    PARTS,
    Implementation,
    place_and_route,
    print_progress,
)
from nolar.fpga.rtl.project import Project, check_project, write_project
from nolar.fpga.rtl.simulate import SIMULATORS, read_trace, run_simulator, write_stimulus
from nolar.fpga.rtl.synthesis import FAMILIES, Estimate, synthesise
from nolar.fpga.rtl.uart import UartLink
from nolar.fpga.rtl.verification import RtlVerification, compare

__all__ = ["BOARDS", "ECP5_PARTS", "FAMILIES", "ICE40_PARTS", "PARTS", "SIMULATORS", "Estimate", "Implementation", "Project",
           "RtlVerification", "UartLink", "estimate", "implement", "verify", "write"]  # fmt: skip


def _generate(layout: dict) -> dict[str, str]:
    from nolar import _batch

    return _batch.rtl_project(layout)


def write(
    graph,
    output_dir: str | os.PathLike,
    precision: Any = DEFAULT_TYPE,
    outputs_per_clock: int = 1,
    neurons_per_clock: int = 1,
) -> Project:
    """Writes the RTL project of `graph` (a chain of dense layers, each followed by LIF,
    CubaLIF or LI neurons) into `output_dir`: the library, the top module, the test bench, the
    memory images, scripts and a README. Every kind the RTL does not build, and every type it
    cannot compute in, is refused by name before anything is written.

    Parallelism (the same spikes, other clocks and resources): each dense layer computes up
    to `outputs_per_clock` of its outputs a clock for each input event (a multiplier each
    where its inputs are values, not spikes), each neuron layer steps up to
    `neurons_per_clock` neurons a clock (a power of two)."""
    design = read_design(graph, precision, outputs_per_clock, neurons_per_clock)
    return write_project(design, output_dir, _generate)


def verify(
    graph,
    inputs,
    precision: Any = DEFAULT_TYPE,
    simulator: str = "verilator",
    rtl_dir: str | os.PathLike | None = None,
    interface: str = "stream",
    outputs_per_clock: int = 1,
    neurons_per_clock: int = 1,
) -> RtlVerification:
    """Simulates the RTL of `graph` on `inputs` ((B, T, *S) spike trains or values for its
    Input) and compares every spike of every firing layer, and every value of an LI readout,
    with `simulate_batch(graph, ..., precision=precision)`. `rtl_dir`: an existing project to
    simulate as it is (an edited memory image is simulated edited); by default one is written
    to a temporary directory. The stimulus and trace are written into the project.

    interface="uart" drives the UART shell instead, as a host would (`UartLink`): each sample
    from a clear, each step as a frame, then the output layer's counts (or an LI's last
    values) read back and compared with the CPU's; the report then holds those (`outputs`).
    outputs_per_clock, neurons_per_clock: the parallelism of the design written (`write`); an
    existing project's must match it."""
    from nolar import simulate_batch

    if simulator not in SIMULATORS:
        raise ValueError(f"simulator must be one of {SIMULATORS}, not {simulator!r}")
    if interface not in ("stream", "uart"):
        raise ValueError(f"interface must be 'stream' or 'uart', not {interface!r}")
    design = read_design(graph, precision, outputs_per_clock, neurons_per_clock)
    x = np.asarray(inputs)
    if x.ndim < 3 or x.shape[0] == 0 or x.shape[1] == 0:
        raise ValueError(
            f"inputs must be (B, T, *S) with at least one sample and step, not shape {x.shape}"
        )
    x = x.reshape(x.shape[0], x.shape[1], -1).astype(np.float64)
    n_in = design.stages[0].layout["n_in"]
    if x.shape[2] != n_in:
        raise ValueError(f"inputs hold {x.shape[2]} values per step; the network takes {n_in}")
    layers = [s.neurons for s in design.stages]
    cpu = simulate_batch(graph, {design.chain.input: x}, precision=precision, record=layers)
    with tempfile.TemporaryDirectory(prefix="nolar-rtl-") as scratch:
        directory = pathlib.Path(rtl_dir if rtl_dir is not None else scratch).resolve()
        if rtl_dir is None:
            write_project(design, directory, _generate)
        else:
            check_project(design, directory)
        if interface == "uart":
            return _verify_uart(design, x, cpu, directory, simulator, str(precision))
        words = write_stimulus(design, x, directory)
        trace = run_simulator(directory, simulator, words)
    spikes, values, clocks = read_trace(trace, design, x.shape[0], x.shape[1])
    compared, count, listed = compare({**spikes, **values}, cpu.records)
    return RtlVerification(
        simulator, str(precision), spikes, values, clocks, compared, count, listed
    )


def _verify_uart(design, x, cpu, directory, simulator: str, precision: str) -> RtlVerification:
    """The UART shell simulated with the host's own bytes, its replies read by the host."""
    codes = uart.input_codes(design, x)
    recorder = uart.Recorder()
    uart.UartLink(recorder).run(design, codes)  # what the host sends, and when it waits
    (directory / "uart_host.memh").write_text("".join(f"{w:08x}\n" for w in recorder.words))
    reply = run_simulator(
        directory, simulator, len(recorder.words), "nolar_uart_tb", "uart_reply.txt"
    )
    outputs = uart.UartLink(uart.Replay(bytes(int(v) for v in reply.split()))).run(design, codes)
    last = design.stages[-1]
    if last.fires:
        want = cpu.spike_counts[last.neurons].reshape(len(x), -1)
    else:
        want = np.asarray(cpu.records[last.neurons]).reshape(len(x), x.shape[1], -1)[:, -1]
    name = f"{last.neurons} (over the UART)"
    compared, count, listed = compare({name: outputs[:, None, :]}, {name: want[:, None, :]})
    return RtlVerification(
        simulator, precision, {}, {name: outputs}, np.zeros((0, 0), np.int64), compared,
        count, listed,
    )  # fmt: skip


def estimate(
    graph,
    family: str = "ecp5",
    precision: Any = DEFAULT_TYPE,
    outputs_per_clock: int = 1,
    neurons_per_clock: int = 1,
) -> Estimate:
    """Yosys's synthesis of the written design (`write`'s parallelism) for an FPGA family
    ("ecp5", "xc7" or "ice40"): LUTs, carry cells, flip-flops, block RAMs and multipliers. The
    7-series and iCE40 figures are Yosys's mapping, not the vendor's."""
    if family not in FAMILIES:
        raise ValueError(f"family must be one of {sorted(FAMILIES)}, not {family!r}")
    design = read_design(graph, precision, outputs_per_clock, neurons_per_clock)
    with tempfile.TemporaryDirectory(prefix="nolar-rtl-") as scratch:
        write_project(design, scratch, _generate)
        return synthesise(pathlib.Path(scratch), family)


def implement(
    graph,
    output_dir: str | os.PathLike,
    part: str = "LFE5U-85F",
    clock_mhz: float = 100.0,
    precision: Any = DEFAULT_TYPE,
    progress: bool | Any = True,
    board: str | None = None,
    baud: int = 115_200,
    inputs: Any = None,
    outputs_per_clock: int = 1,
    neurons_per_clock: int = 1,
) -> Implementation:
    """Writes the RTL of `graph` into `output_dir` and takes it through Yosys, nextpnr and the
    packer for `part` at `clock_mhz`: an ECP5 part (`ECP5_PARTS`: nextpnr-ecp5 and ecppack,
    `design.bit`) or an iCE40 part (`ICE40_PARTS`: Debian's nextpnr-ice40 and icepack,
    `design.bin`). The report: LUTs, carry cells, flip-flops, block RAMs and multipliers,
    their share of the part, the router's Fmax, and the bitstream. A part the design does not fit is named with what it lacks. `progress`:
    True prints each step; a callable gets each step's description.

    board ("ulx3s", `BOARDS`): the network behind its UART shell (`UartLink` talks to it) at
    `baud`, on the board's part, clock and pins; `clock_mhz` is then the board's clock.

    inputs ((B, T, *S), optional): the activity to measure the latency at; the report's
    `clocks_per_inference` is then their mean (`Project.inference_clocks`), and any
    `Implementation.latency_us(clocks)` gives other activities'. outputs_per_clock,
    neurons_per_clock: the design's parallelism (`write`)."""
    if board is not None:
        if board not in BOARDS:
            raise ValueError(f"board must be one of {sorted(BOARDS)}, not {board!r}")
        if part not in BOARDS[board].parts:
            raise ValueError(f"the {board} carries {', '.join(BOARDS[board].parts)}, not {part}")
        clock_mhz = BOARDS[board].clock_mhz
        if isinstance(baud, bool) or not isinstance(baud, int) or not 1200 <= baud <= 3_000_000:
            raise ValueError(f"baud must be a whole number of bits per second, not {baud!r}")
    if part not in PARTS:
        raise ValueError(f"part must be one of {sorted(PARTS)}, not {part!r}")
    if (
        isinstance(clock_mhz, bool)
        or not isinstance(clock_mhz, int | float | np.number)
        or not 0 < clock_mhz <= 1000
    ):
        raise ValueError(f"clock_mhz must be a number of MHz above 0 (to 1000), not {clock_mhz!r}")
    project = write(graph, output_dir, precision, outputs_per_clock, neurons_per_clock)
    say = print_progress if progress is True else (progress or None)
    measured = None if inputs is None else project.inference_clocks(graph, inputs, precision)
    chosen = None if board is None else BOARDS[board]
    done = place_and_route(project, part, float(clock_mhz), say, chosen, baud)
    if measured is None or not len(measured):
        return done
    return dataclasses.replace(done, clocks_per_inference=float(measured.mean()))
