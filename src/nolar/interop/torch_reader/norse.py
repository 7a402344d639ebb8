"""Norse's cells: LIFCell (CubaLIF), LIFRecurrentCell (its weights as Affines, one of them on a
back edge), LIFBoxCell (LIF), LIBoxCell (LI) and LICell (two LIs: its current, its membrane),
at their own dt.

A Norse cell steps v += dt * tau_mem_inv * ((v_leak - v) + i): a decay of 1 - dt *
tau_mem_inv and its input times dt * tau_mem_inv, the factor folded into the layer before it;
LIFCell's current takes its input first (i += input), feeds the membrane, then decays by dt *
tau_syn_inv. It fires on v > v_th and sets v to v_reset, which must be v_leak (the IR's neuron
rests there), and v_leak must be 0 (a Norse membrane starts at v_leak, the IR's at 0)."""

from __future__ import annotations

import numpy as np

from nolar import ir
from nolar.interop.torch_reader.reading import Reading, above, array_of, tau_for_decay

__all__ = ["READERS", "SEMANTICS"]

# What nolar.check says of a graph read from this framework.
SEMANTICS = (
    "it fires on v > v_th: each threshold is the next float32 above Norse's; its input "
    "factor dt * tau_mem_inv is folded into the layer before each cell"
)


def _rates(m, r: Reading, name: str, kind: str, fires: bool = True) -> dict:
    where = f"{name} (Norse {kind})"
    p, dt = m.p, float(m.dt)
    shaped = lambda v: np.broadcast_to(array_of(v), r.shape).astype(np.float64)  # noqa: E731
    v_leak = shaped(p.v_leak)
    if np.any(v_leak != 0):
        raise ValueError(f"{where}: a v_leak other than 0 is not read (its membrane starts there)")
    mem = dt * shaped(p.tau_mem_inv)
    out = {"where": where, "mem": mem, "tau_mem": tau_for_decay(1.0 - mem, where)}
    if fires:
        if np.any(shaped(p.v_reset) != v_leak):
            raise ValueError(f"{where}: a v_reset other than v_leak is not read")
        out["v_threshold"] = above(shaped(p.v_th).astype(np.float32))
    if hasattr(p, "tau_syn_inv") and kind in ("LIFCell", "LIFRecurrentCell"):
        out["tau_syn"] = tau_for_decay(1.0 - dt * shaped(p.tau_syn_inv), where)
    r.frameworks.add("norse")
    return out


def _fold(r: Reading, c: dict) -> None:
    r.fold_factor(c["mem"], c["where"])


def _lif_cell(m, r: Reading, name: str) -> None:
    c = _rates(m, r, name, "LIFCell")
    _fold(r, c)
    node = ir.CubaLIF(tau_syn=c["tau_syn"], tau_mem=c["tau_mem"], v_threshold=c["v_threshold"],
                      v_leak=0.0, reset="leak", current_first=True)  # fmt: skip
    r.add(name, node, r.shape)


def _lif_box_cell(m, r: Reading, name: str) -> None:
    c = _rates(m, r, name, "LIFBoxCell")
    _fold(r, c)
    r.add(name, ir.LIF(tau=c["tau_mem"], v_threshold=c["v_threshold"], v_leak=0.0), r.shape)


def _li_box_cell(m, r: Reading, name: str) -> None:
    c = _rates(m, r, name, "LIBoxCell", fires=False)
    _fold(r, c)
    r.add(name, ir.LI(tau=c["tau_mem"], v_leak=0.0), r.shape)


def _lif_recurrent_cell(m, r: Reading, name: str) -> None:
    """Its input weights as an Affine before a LIFCell's neurons, its recurrent weights as an
    Affine on a back edge (the spikes of the step before), both times dt * tau_mem_inv."""
    if r.shape != (int(m.input_size),):
        raise ValueError(
            f"{name} (Norse LIFRecurrentCell) takes {m.input_size} inputs, not {r.shape}"
        )
    r.add(f"{name}_input", ir.Affine(weight=array_of(m.input_weights).copy()), (int(m.hidden_size),),
          weighted=True)  # fmt: skip
    c = _rates(m, r, name, "LIFRecurrentCell")
    _fold(r, c)
    node = ir.CubaLIF(tau_syn=c["tau_syn"], tau_mem=c["tau_mem"], v_threshold=c["v_threshold"],
                      v_leak=0.0, reset="leak", current_first=True)  # fmt: skip
    r.add(name, node, r.shape)
    recurrent = array_of(m.recurrent_weights).astype(np.float64) * c["mem"].reshape(-1, 1)
    r.back_edge(f"{name}_recurrent", ir.Affine(weight=recurrent.astype(np.float32)))


def _li_cell(m, r: Reading, name: str) -> None:
    """A current (i = (1 - dt tau_syn_inv) i + input) read by a leaky membrane: two LI
    layers, the current's and the membrane's, the membrane's input factor folded first."""
    c = _rates(m, r, name, "LICell", fires=False)
    shaped = np.broadcast_to(array_of(m.p.tau_syn_inv), r.shape).astype(np.float64)
    tau_syn = tau_for_decay(1.0 - float(m.dt) * shaped, c["where"])
    _fold(r, c)
    r.add(f"{name}_current", ir.LI(tau=tau_syn, v_leak=0.0), r.shape)
    r.add(name, ir.LI(tau=c["tau_mem"], v_leak=0.0), r.shape)


READERS = {
    ("norse", "LICell"): _li_cell,
    ("norse", "LIFRecurrentCell"): _lif_recurrent_cell,
    ("norse", "LIFCell"): _lif_cell,
    ("norse", "LIFBoxCell"): _lif_box_cell,
    ("norse", "LIBoxCell"): _li_box_cell,
}
