"""How each framework's NIR export is meant, where NIR itself does not say: the time step its
taus are written in, how its neurons reset, how a step is taken, and what its input factors
mean. `from_nir(path, convention="snntorch")` reads a file as the framework that wrote it
steps its neurons; each value can still be given on its own (`dt=`, `reset=`, `decay=`)."""

from __future__ import annotations

import dataclasses

__all__ = ["CONVENTIONS", "Convention"]


@dataclasses.dataclass(frozen=True)
class Convention:
    """dt: the time step the exporter's taus are written in (seconds per NOLAR step).
    reset: the reset of its default neurons ("leak", "subtract", "subtract_next").
    decay: "euler" (forward Euler) or "exp" (exact exponential decay).
    neuron_input: "nir" (a neuron's input times R dt / tau, as NIR defines it) or "unit" (the
        input as it is: the exporter's R only restates its own decay).
    synaptic_input: a CubaLIF's input: "nir" (times w_in dt / tau_syn), "direct" (added to the
        current as it is) or "decayed" (added, then decayed with the current in the same step).
    recurrent_bias: "engine" (a back edge delivers nothing at the first step, so neither does
        its Affine's bias) or "from_start" (the bias of an Affine on a back edge is added from
        the first step, moved into the Affine that feeds the same layer).
    note: what the values above cannot settle about the framework's export; `from_nir` warns
        with it when the graph holds neurons and neither dt nor reset is given."""

    dt: float
    reset: str = "leak"
    decay: str = "euler"
    neuron_input: str = "nir"
    synaptic_input: str = "nir"
    recurrent_bias: str = "engine"
    note: str = ""


CONVENTIONS = {
    # tau = dt / (1 - beta) with dt = 1e-4 hard-coded; the default Leaky subtracts its
    # threshold in the step after a spike (reset_delay); RLeaky's recurrent Linear adds its
    # bias from the first step.
    "snntorch": Convention(
        1e-4,
        reset="subtract_next",
        recurrent_bias="from_start",
        note="reset_mechanism='zero' layers: pass reset='leak'",
    ),
    # taus written as dt_export / tau_inv with the cell's own dt as a step: dt = 1e-3 * 1e-3;
    # LIFCell adds its input to the current unscaled, and its export writes no w_in.
    "norse": Convention(
        1e-6,
        synaptic_input="direct",
        note="a cell that did not run at dt = 1e-3 s: pass dt = its dt * 1e-3; Norse's "
        "membranes start at v_leak, these at 0",
    ),
    # Exponential decay, subtractive reset, taus in steps.
    "sinabs": Convention(
        1.0,
        reset="subtract",
        decay="exp",
        note="its default MultiSpike neurons fire several spikes in a step, which no neuron "
        "here models: counts agree for SingleSpike neurons",
    ),
    # Exponential decay with dt = 1e-3 s, subtractive reset; LIFTorch's current is decayed in
    # the step its input arrives and its membrane adds the current as it is.
    "rockpool": Convention(
        1e-3,
        reset="subtract",
        decay="exp",
        neuron_input="unit",
        synaptic_input="decayed",
        note="a dt other than 1e-3 s is not written: pass it as dt=; the export drops "
        "biases; several spikes per step are one here",
    ),
    # Its export's default dt; LIFNode and IFNode with a hard reset (a soft reset is not
    # exported: pass reset='subtract' for a graph written by hand).
    "spikingjelly": Convention(
        1e-4,
        note="a soft reset (v_reset=None) is not exported: export a copy with v_reset=0.0 and "
        "read it with reset='subtract'",
    ),
}
