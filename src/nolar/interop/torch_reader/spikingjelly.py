"""SpikingJelly's nodes: LIFNode, IFNode and ParametricLIFNode (at its learned tau), hard and
soft reset, with or without decay_input, single- or multi-step.

A LIFNode charges v += (v_reset - v + x) / tau (decay_input=False: v += (v_reset - v) / tau
+ x): a decay of 1 - 1/tau towards v_reset (0 for a soft reset) and, with decay_input, its
input times 1/tau, folded into the layer before it. It fires on v >= v_threshold, as the IR
does; a hard reset sets v to v_reset ("leak"), a soft one (v_reset=None) takes the threshold
off ("subtract"). v_reset must be 0: its membrane starts there, the IR's at 0."""

from __future__ import annotations

import numpy as np

from nolar import ir
from nolar.interop.torch_reader.reading import Reading, array_of, number_of

__all__ = ["LAYOUT", "READERS", "SEMANTICS"]

# What nolar.check says of a graph read from this framework.
SEMANTICS = (
    "it fires on v >= v_threshold, as these neurons do; decay_input's 1/tau is folded into "
    "the layer before each node"
)


def _node(m, r: Reading, name: str, kind: str, tau, factor) -> None:
    where = f"{name} (SpikingJelly {kind})"
    if m.v_reset is not None and number_of(m.v_reset, f"{where} v_reset") != 0:
        raise ValueError(f"{where}: a v_reset other than 0 is not read (its membrane starts there)")
    r.fold_factor(factor, where)
    threshold = np.broadcast_to(array_of(m.v_threshold), r.shape).astype(np.float32)
    reset = "subtract" if m.v_reset is None else "leak"
    tau = np.broadcast_to(np.asarray(tau, np.float32), r.shape).astype(np.float32)
    r.frameworks.add("spikingjelly")
    r.add(name, ir.LIF(tau=tau, v_threshold=threshold, v_leak=0.0, reset=reset), r.shape)


def _lif(m, r: Reading, name: str) -> None:
    tau = number_of(m.tau, f"{name} tau")
    _node(m, r, name, "LIFNode", tau, 1.0 / tau if m.decay_input else 1.0)


def _plif(m, r: Reading, name: str) -> None:
    rate = float(array_of(m.w.detach().sigmoid()).reshape(()))  # 1 / tau
    _node(m, r, name, "ParametricLIFNode", 1.0 / rate, rate if m.decay_input else 1.0)


def _if(m, r: Reading, name: str) -> None:
    _node(m, r, name, "IFNode", np.inf, 1.0)


READERS = {
    ("spikingjelly", "LIFNode"): _lif,
    ("spikingjelly", "ParametricLIFNode"): _plif,
    ("spikingjelly", "IFNode"): _if,
}


def LAYOUT(module) -> str | None:  # noqa: N802
    """ "TB" (steps first) for a node in multi-step mode."""
    return "TB" if getattr(module, "step_mode", "s") == "m" else None
