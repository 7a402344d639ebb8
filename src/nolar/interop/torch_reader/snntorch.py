"""snnTorch's neurons: Leaky (LIF), Synaptic (CubaLIF), RLeaky and RSynaptic (the same with a
recurrent dense layer), each reset mechanism and timing.

snnTorch steps mem = beta * mem + input (Synaptic: syn = alpha * syn + input first, then
mem = beta * mem + syn), fires on mem > threshold and, with reset_delay (its default), takes
the threshold off in the step after a spike ("subtract_next"); reset_mechanism="zero" rests the
membrane at 0 ("leak", the same spikes with or without reset_delay), "none" keeps it ("none").
With reset_delay=False its subtraction is refused: a membrane still above the threshold after a
spike is lowered again before the next test, which no neuron here computes. beta and alpha are
clamped to [0, 1] as snnTorch clamps them."""

from __future__ import annotations

import numpy as np
import torch

from nolar import ir
from nolar.interop.torch_reader.reading import Reading, above, array_of, tau_for_decay

__all__ = ["READERS", "SEMANTICS"]

# What nolar.check says of a graph read from this framework.
SEMANTICS = (
    "it fires on v > threshold: each threshold is the next float32 above snnTorch's (the "
    'same spikes); its default delayed subtraction is "subtract_next"'
)


def _common(m, r: Reading, name: str, kind: str) -> dict:
    where = f"{name} (snnTorch {kind})"
    if getattr(m, "inhibition", False):
        raise ValueError(f"{where}: inhibition=True is not read")
    if getattr(m, "state_quant", False):
        raise ValueError(f"{where}: state_quant is not read")
    if float(array_of(m.graded_spikes_factor).reshape(-1)[0]) != 1.0:
        raise ValueError(f"{where}: a graded_spikes_factor other than 1 is not read")
    mechanism = m.reset_mechanism
    if mechanism == "subtract" and not m.reset_delay:
        # snnTorch then lowers a membrane still above the threshold after a spike once more
        # before it tests it again: no neuron here computes that.
        raise ValueError(
            f"{where}: reset_mechanism='subtract' with reset_delay=False is not read (a membrane "
            "left above the threshold is lowered again before the next test); the default "
            "reset_delay=True and reset_mechanism='zero' are"
        )
    reset = {"subtract": "subtract_next", "zero": "leak", "none": "none"}[mechanism]
    threshold = np.broadcast_to(array_of(m.threshold), r.shape).astype(np.float32)
    r.frameworks.add("snntorch")
    return {"where": where, "reset": reset, "v_threshold": above(threshold)}


def _decay_tau(value, r: Reading, where: str) -> np.ndarray:
    decay = np.clip(np.broadcast_to(array_of(value), r.shape), 0.0, 1.0)
    return tau_for_decay(decay, where)


def _leaky(m, r: Reading, name: str) -> None:
    c = _common(m, r, name, "Leaky")
    tau = _decay_tau(m.beta, r, c["where"])
    node = ir.LIF(tau=tau, v_threshold=c["v_threshold"], v_leak=0.0, reset=c["reset"])
    r.add(name, node, r.shape)


def _synaptic(m, r: Reading, name: str) -> None:
    c = _common(m, r, name, "Synaptic")
    if c["reset"] == "leak":
        raise ValueError(
            f"{c['where']}: reset_mechanism='zero' also clears its current in snnTorch; only "
            "'subtract' and 'none' are read"
        )
    node = ir.CubaLIF(tau_syn=_decay_tau(m.alpha, r, c["where"]),
                      tau_mem=_decay_tau(m.beta, r, c["where"]),
                      v_threshold=c["v_threshold"], v_leak=0.0, reset=c["reset"],
                      current_first=True)  # fmt: skip
    r.add(name, node, r.shape)


def _recurrent(m, r: Reading, name: str, kind: str) -> None:
    """RLeaky and RSynaptic add recurrent(spikes of the step before) to their input, the
    recurrent layer's bias from the first step on: read as a LIF (CubaLIF) with an Affine on a
    back edge (which delivers nothing at the first step), that bias moved into the layer
    before."""
    c = _common(m, r, name, kind)
    if c["reset"] == "leak":
        raise ValueError(
            f"{c['where']}: reset_mechanism='zero' clears its input too in snnTorch; only "
            "'subtract' and 'none' are read"
        )
    n = int(np.prod(r.shape))
    recurrent = m.recurrent
    if isinstance(recurrent, torch.nn.Linear):
        weight = array_of(recurrent.weight)
        bias = None if recurrent.bias is None else array_of(recurrent.bias)
    elif type(recurrent).__name__ == "RecurrentOneToOne":
        weight = np.diag(np.broadcast_to(array_of(recurrent.V), (n,))).astype(np.float32)
        bias = None
    else:
        raise ValueError(f"{c['where']}: a recurrent {type(recurrent).__name__} is not read")
    if len(r.shape) != 1 or weight.shape != (n, n):
        raise ValueError(
            f"{c['where']}: its recurrent layer must map its {n} neurons to themselves"
        )
    if bias is not None and np.any(bias != 0):
        r.add_bias(bias, c["where"])
    tau = _decay_tau(m.beta, r, c["where"])
    if kind == "RSynaptic":
        node = ir.CubaLIF(tau_syn=_decay_tau(m.alpha, r, c["where"]), tau_mem=tau,
                          v_threshold=c["v_threshold"], v_leak=0.0, reset=c["reset"],
                          current_first=True)  # fmt: skip
    else:
        node = ir.LIF(tau=tau, v_threshold=c["v_threshold"], v_leak=0.0, reset=c["reset"])
    neurons = r.add(name, node, r.shape)
    r.back_edge(f"{neurons}_recurrent", ir.Affine(weight=weight.copy()))


READERS = {
    ("snntorch", "Leaky"): _leaky,
    ("snntorch", "RLeaky"): lambda m, r, name: _recurrent(m, r, name, "RLeaky"),
    ("snntorch", "RSynaptic"): lambda m, r, name: _recurrent(m, r, name, "RSynaptic"),
    ("snntorch", "Synaptic"): _synaptic,
}
