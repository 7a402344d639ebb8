"""A chain read as the RTL builds it: stages of a dense layer and its neuron layer, each kind's
part from its own `rtl` role (`nolar.kinds`), types checked for what the hardware computes."""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np

from nolar import kinds
from nolar.fixed_point import DEFAULT_TYPE, FixedType, Precision
from nolar.kinds.lif import SPIKE_TYPE
from nolar.sim.chain import Chain, read_chain, walk_chain
from nolar.sim.fixed_chain import joined_type

__all__ = ["Design", "Stage", "read_design"]


@dataclasses.dataclass(frozen=True)
class Stage:
    """A dense layer and the neuron layer it feeds, by node name, with their RTL roles."""

    synapse: str
    neurons: str
    size: int  # neurons
    fires: bool  # a LIF or CubaLIF (False: an LI readout, whose values are read)
    layout: dict[str, Any]
    recurrent: str | None = None  # the recurrent dense layer, reading the step before's spikes


@dataclasses.dataclass(frozen=True)
class Design:
    chain: Chain
    input_type: FixedType
    stages: list[Stage]

    @property
    def layout(self) -> dict[str, Any]:
        """The description the native generator takes."""
        return {
            "input_size": self.stages[0].layout["n_in"],
            "input_type": _widths(self.input_type, "the input", saturation=False),
            "stages": [stage.layout for stage in self.stages],
        }


def _widths(t: FixedType, what: str, saturation: bool = True) -> tuple:
    """(width, fraction[, saturates]) of a type the hardware computes in: signed, truncated
    towards -inf, wrapped or saturated."""
    problem = None
    if not t.signed:
        problem = "unsigned types are not built yet"
    elif t.rounding != "TRN":
        problem = "only AP_TRN rounding is built"
    elif t.overflow not in ("WRAP", "SAT"):
        problem = "only AP_WRAP and AP_SAT overflow are built"
    elif t.fraction < 0 or t.integer < 1:
        problem = "a type needs an integer bit (its sign) and no negative fraction"
    if problem is not None:
        raise ValueError(f"{what}: {t} cannot be built in RTL ({problem})")
    return (t.width, t.fraction, t.overflow == "SAT") if saturation else (t.width, t.fraction)


MAX_NEURONS_PER_CLOCK = 64
MAX_OUTPUTS_PER_CLOCK = 512


def check_parallelism(outputs_per_clock: Any, neurons_per_clock: Any) -> None:
    """A ValueError naming the argument unless both are whole numbers the design takes."""
    for name, value, high in (
        ("outputs_per_clock", outputs_per_clock, MAX_OUTPUTS_PER_CLOCK),
        ("neurons_per_clock", neurons_per_clock, MAX_NEURONS_PER_CLOCK),
    ):
        if (
            isinstance(value, bool)
            or not isinstance(value, int | np.integer)
            or not 1 <= value <= high
        ):
            raise ValueError(f"{name} must be a whole number from 1 to {high}, not {value!r}")
    if neurons_per_clock & (neurons_per_clock - 1):
        raise ValueError(f"neurons_per_clock must be a power of two, not {neurons_per_clock}")


def lanes_of(size: int, outputs_per_clock: int, neurons_per_clock: int) -> tuple[int, int]:
    """(outputs a clock of the dense layer, neurons a clock) of a stage of `size` neurons: no
    more lanes than neurons (to the next power of two for the neurons), the dense layer's a
    multiple of the neurons' (each neuron group reads its inputs from one output group)."""
    neuron_lanes = min(int(neurons_per_clock), 1 << max(size - 1, 0).bit_length())
    lanes = min(int(outputs_per_clock), size)
    return -(-lanes // neuron_lanes) * neuron_lanes, neuron_lanes


def read_design(
    graph, precision: Any = DEFAULT_TYPE, outputs_per_clock: int = 1, neurons_per_clock: int = 1
) -> Design:
    """`graph` as stages, every kind the RTL does not build refused by name before anything is
    laid out. Each dense layer computes up to `outputs_per_clock` outputs a clock for each
    input event, each neuron layer steps up to `neurons_per_clock` neurons a clock."""
    check_parallelism(outputs_per_clock, neurons_per_clock)
    _, order, _ = walk_chain(graph, recurrent=True)  # refuses what is not a chain
    refused = [
        f"{name!r} ({type(graph.nodes[name]).__name__})"
        for name in order
        if (kind := kinds.kind_of(graph.nodes[name], lambda k: k.chain is not None)) is None
        or kind.rtl is None
    ]
    if refused:
        built = ", ".join(k.name for k in kinds.all_kinds() if k.rtl is not None)
        raise ValueError(
            "the RTL does not build these layers yet: " + ", ".join(refused) + f" (it builds "
            f"{built})"
        )
    chain = read_chain(graph, Precision.of(precision), recurrent=True)
    data, stages, synapse, loop = chain.input_type, [], None, None
    for layer in chain.layers:
        rec = chain.recurrent.get(layer.name)
        if rec is not None:  # a recurrent dense layer: the neurons add its value exactly
            loop, rec_type = rec.kind.rtl(rec, SPIKE_TYPE)
            loop["name"] = rec.name
            data = joined_type(data, rec_type)
        role, out = layer.kind.rtl(layer, data)
        kind = role.get("role")
        if kind == "synapse" and synapse is None:
            synapse = (layer, role)
        elif kind == "neuron" and synapse is not None:
            stages.append(_stage(*synapse, layer, role, loop, outputs_per_clock, neurons_per_clock))
            synapse, loop = None, None
        elif kind is not None:
            raise ValueError(
                f"layer {layer.name!r}: the RTL builds a dense layer then its neurons, in turn; "
                f"a {layer.kind.name} {'after a dense layer' if synapse else 'here'} is not "
                "built yet"
            )
        data = out
    if synapse is not None or not stages:
        raise ValueError("the RTL builds a chain that ends in a neuron layer after a dense one")
    return Design(chain, chain.input_type, stages)


def _dense(name: str, role: dict[str, Any]) -> dict[str, Any]:
    where = f"layer {name!r}"
    return {
        "weight": _widths(role["weight"], where, saturation=False),
        "accum": _widths(role["accum"], where),
        "result": _widths(role["result"], where),
        "weights": role["weights"],
        "bias": role["bias"],
    }


def _stage(dense, dense_role, neurons, neuron_role, loop, outputs, per_clock) -> Stage:
    n_out = int(dense_role["bias"].size)
    n_in = int(dense_role["weights"].size) // n_out
    where = f"layer {neurons.name!r}"
    lanes, neuron_lanes = lanes_of(n_out, outputs, per_clock)
    layout = {
        "kind": neuron_role["kind"],
        "n_in": n_in,
        "n_out": n_out,
        "lanes": lanes,
        "neuron_lanes": neuron_lanes,
        "reset": neuron_role["reset"],
        "current_first": neuron_role["current_first"],
        **_dense(dense.name, dense_role),
        "recurrent": None if loop is None else _dense(loop["name"], loop),
        "param": _widths(neuron_role["param"], where, saturation=False),
        "membrane": _widths(neuron_role["membrane"], where),
    }
    for key in ("decay", "v_leak", "threshold", "rest", "decay_syn"):
        if key in neuron_role:
            layout[key] = neuron_role[key]
    recurrent = None if loop is None else loop["name"]
    return Stage(dense.name, neurons.name, n_out, neuron_role["kind"] != 2, layout, recurrent)
