"""An RTL project on disk: the library of hand-written modules, the generated top module, test
bench and memory images, scripts that rerun each step, and a README of the interface."""

from __future__ import annotations

import dataclasses
import json
import os
import pathlib
from collections.abc import Callable, Mapping

import numpy as np

from nolar.fpga.rtl.design import Design

__all__ = ["LIBRARY", "Project", "check_project", "library_files", "write_project"]

LIBRARY = pathlib.Path(__file__).with_name("hdl")
TOP, BENCH = "nolar_top.v", "nolar_tb.v"
# Registers the library names *_copy are copies of one value, one a lane, placed beside their
# users to keep a wide fan-out off the critical path: kept (not merged into one).
KEEP_COPIES = "hierarchy -top {top}; proc; setattr -set keep 1 w:*_copy %ci1 c:* %i"


def library_files() -> list[pathlib.Path]:
    return sorted(LIBRARY.glob("*.v"))


@dataclasses.dataclass(frozen=True)
class Project:
    """What `write` wrote. clocks(events, recurrent) gives the clocks a step takes: `events`
    is the number of nonzero inputs and of spikes of each neuron layer but the last, in order
    (the events each dense layer reads), `recurrent` the spikes of the step before of each
    layer with a recurrent dense layer (which that layer reads; 0 for the others); the figure
    the design's controller takes, exactly."""

    directory: pathlib.Path
    files: list[str]
    stages: list[dict]  # per stage: "synapse", "neurons", "inputs", "size"

    def clocks(self, events, recurrent=None) -> int:
        events = list(events)
        recurrent = [0] * len(events) if recurrent is None else list(recurrent)
        if not len(events) == len(recurrent) == len(self.stages):
            raise ValueError(f"give the events read by each of the {len(self.stages)} stages")
        total = 1  # the step's start
        for stage, count, back in zip(self.stages, events, recurrent, strict=True):
            if not 0 <= count <= stage["inputs"] or not 0 <= back <= stage["size"]:
                raise ValueError(f"stage {stage['synapse']!r} reads 0 to {stage['inputs']} events")
            units = [_synapse_clocks(count, stage), _neuron_clocks(stage)]
            if stage["recurrent"] is not None:
                units.append(_synapse_clocks(back, stage))
            total += sum(units) + _HANDOVER * len(units)
        return total

    def inference_clocks(self, graph, inputs, precision) -> np.ndarray:
        """Each sample's clocks over its steps, int64 (B,), on `inputs` ((B, T, *S) for the
        graph's Input): the spikes the CPU's fixed point fires on them are the RTL's, so these
        are the clocks the RTL takes."""
        from nolar import kinds, simulate_batch

        x = np.asarray(inputs)
        if x.ndim < 3:
            raise ValueError(f"inputs must be (B, T, *S), not shape {x.shape}")
        names = [s["neurons"] for s in self.stages]
        run = simulate_batch(
            graph, {kinds.nodes_of(graph, "input")[0]: x}, precision=precision, record=names
        )
        per_step = lambda a: np.asarray(a).reshape(*x.shape[:2], -1).sum(-1)  # noqa: E731
        fired = [per_step(run.records[n]) for n in names]
        reads = [per_step(x != 0), *fired[:-1]]
        before = [np.concatenate([np.zeros_like(f[:, :1]), f[:, :-1]], axis=1) for f in fired]
        back = [
            b if s["recurrent"] else np.zeros_like(b)
            for b, s in zip(before, self.stages, strict=True)
        ]
        total = np.zeros(len(x), np.int64)
        for b, t in np.ndindex(x.shape[:2]):
            total[b] += self.clocks([int(r[b, t]) for r in reads], [int(r[b, t]) for r in back])
        return total

    def __str__(self) -> str:
        lines = [f"RTL project in {self.directory} ({len(self.files)} files)"]
        for s in self.stages:
            idle = _neuron_clocks(s) + 2 * _HANDOVER + (_HANDOVER if s["recurrent"] else 0)
            per_event = _groups(s["size"], s["outputs_per_clock"])
            lines.append(
                f"  {s['synapse']} -> {s['neurons']}: {s['inputs']} x {s['size']} "
                f"({s['outputs_per_clock']} outputs and {s['neurons_per_clock']} neurons a "
                f"clock); a step takes {idle} clocks, + {per_event} per input event (+ "
                f"{_SYNAPSE_DRAIN} once there is one)"
                + (", the same for its recurrent layer's" if s["recurrent"] else "")
            )
        return "\n".join(lines)


def _groups(size: int, lanes: int) -> int:
    return -(-size // lanes)


# Clocks from a dense layer's last pair issued to its done (its pipeline's depth, and done).
_SYNAPSE_DRAIN = 9


def _synapse_clocks(events: int, stage: dict) -> int:
    """A dense layer: each event reaches a group of outputs a clock, one event after the
    other; the last sum is written as the pipeline drains."""
    groups = _groups(stage["size"], stage["outputs_per_clock"])
    return 0 if events == 0 else events * groups + _SYNAPSE_DRAIN


_HANDOVER = 2  # clocks from a unit's done to the next unit's first clock of work

# The clocks each neuron kind's step takes (nolar_neuron_layer's KIND -> its LATENCY).
_KIND_LATENCY = {0: 1, 1: 2, 2: 1}


def _neuron_clocks(stage: dict) -> int:
    """A neuron layer: a group of neurons a clock, then its pipeline drains (read, register,
    step, write, list the spikes)."""
    return _groups(stage["size"], stage["neurons_per_clock"]) + 5 + _KIND_LATENCY[stage["kind"]]


_SCRIPTS = {
    "run_icarus.sh": """#!/bin/sh
# Simulates the test bench on stimulus.memh with Icarus Verilog; writes trace.txt.
set -e
cd "$(dirname "$0")"
iverilog -g2005 -s nolar_tb -P nolar_tb.WORDS=$(wc -l < stimulus.memh) -o nolar_tb.vvp \\
    hdl/*.v nolar_top.v nolar_tb.v
vvp -n nolar_tb.vvp
""",
    "run_verilator.sh": """#!/bin/sh
# Simulates the test bench on stimulus.memh with Verilator (5 or later); writes trace.txt.
set -e
cd "$(dirname "$0")"
verilator --binary --timing -Wno-fatal -Wno-lint -Wno-style --top-module nolar_tb \\
    -GWORDS=$(wc -l < stimulus.memh) -Mdir obj_nolar_tb hdl/*.v nolar_top.v nolar_tb.v
./obj_nolar_tb/Vnolar_tb
""",
    "synth_yosys.sh": """#!/bin/sh
# Synthesises the design with Yosys for a family: ecp5 (default), xc7 or ice40.
set -e
cd "$(dirname "$0")"
family=${1:-ecp5}
case "$family" in
    ecp5) synth=synth_ecp5 ;;
    xc7) synth="synth_xilinx -family xc7" ;;
    ice40) synth=synth_ice40 ;;
    *) echo "unknown family $family" >&2; exit 2 ;;
esac
# (Registers named *_copy are kept: copies of one value, one a lane, beside their users.)
${YOSYS:-yosys} -q -p "read_verilog -defer $(echo hdl/*.v) nolar_top.v; \\
    """
    + KEEP_COPIES.format(top="nolar_top")
    + """; $synth -top nolar_top; \\
    tee -o stat_$family.json stat -json"
""",
}

_README = """# RTL of a spiking network

Generated by nolar (`nolar.fpga.rtl.write`). The network's layers, in order:

{layers}

## Interface (`nolar_top`)

| port | direction | meaning |
|---|---|---|
| `clk`, `rst` | in | clock; synchronous reset, high |
| `in_we`, `in_index`, `in_value` | in | one nonzero input of the next step a clock, while not busy: its index and its code in the input type ({input_type}); at most one write per input a step |
| `start` | in | a pulse: compute one step from the inputs written |
| `clear` | in | a pulse: start a sample (every membrane and current 0, every accumulator its bias); needed after `rst` too |
| `done` | out | a pulse when the step (or the clear) is complete |
| `out_valid`, `out_layer`, `out_index`, `out_value` | out | each spike as it is computed (its layer's position above and its neuron), and each value of an LI readout |

Each dense layer reads only the inputs that are nonzero (the spikes of the layer before): a
step costs clocks in proportion to its activity. Neurons are time-multiplexed, one a clock,
their state and parameters in block memories (`s<stage>_*.memh`, `$readmemh` images of
two's-complement codes).

## Files

- `hdl/`: the library (dense layer, neuron layer, each kind's step, fixed-point casts);
- `nolar_top.v`, `nolar_tb.v`, `s*_*.memh`: this network;
- `run_icarus.sh`, `run_verilator.sh`: simulate the test bench on `stimulus.memh` (written by
  `nolar.fpga.rtl.verify`), writing `trace.txt`;
- `synth_yosys.sh [ecp5|xc7|ice40]`: Yosys's synthesis and its cell counts.
"""


def _stage_records(design: Design) -> list[dict]:
    return [
        {
            "synapse": s.synapse,
            "neurons": s.neurons,
            "inputs": s.layout["n_in"],
            "size": s.size,
            "recurrent": s.recurrent,
            "kind": s.layout["kind"],
            "outputs_per_clock": s.layout["lanes"],
            "neurons_per_clock": s.layout["neuron_lanes"],
        }
        for s in design.stages
    ]


def check_project(design: Design, directory: pathlib.Path) -> None:
    """A ValueError unless `directory` holds a project written for this design's layers (its
    memory images may have been edited: that is what verify is for)."""
    if not (directory / TOP).is_file():
        raise ValueError(f"{directory} holds no RTL project (no {TOP})")
    try:
        written = json.loads((directory / "layers.json").read_text())
    except (OSError, ValueError):
        raise ValueError(f"{directory}: its layers.json is missing or unreadable") from None
    if written != _stage_records(design):
        raise ValueError(
            f"{directory} was written for other layers ({written!r}), not this graph's "
            f"({_stage_records(design)!r})"
        )


def write_project(
    design: Design, directory: str | os.PathLike, generate: Callable[[dict], Mapping[str, str]]
) -> Project:
    out = pathlib.Path(directory)
    out.mkdir(parents=True, exist_ok=True)
    (out / "hdl").mkdir(exist_ok=True)
    written = []
    for source in library_files():
        (out / "hdl" / source.name).write_text(source.read_text())
        written.append(f"hdl/{source.name}")
    for name, text in generate(design.layout).items():
        (out / name).write_text(text)
        written.append(name)
    for name, text in _SCRIPTS.items():
        path = out / name
        path.write_text(text)
        path.chmod(0o755)
        written.append(name)
    stages = _stage_records(design)
    layers = "\n".join(
        f"{k}. `{s['synapse']}` ({s['inputs']} x {s['size']}) -> `{s['neurons']}`"
        + (f", with `{s['recurrent']}` on its spikes of the step before" if s["recurrent"] else "")
        for k, s in enumerate(stages)
    )
    (out / "README.md").write_text(_README.format(layers=layers, input_type=design.input_type))
    (out / "layers.json").write_text(json.dumps(stages, indent=1))
    written += ["README.md", "layers.json"]
    return Project(out, written, stages)
