"""Sinabs's layers: LIF, IAF and their Squeeze forms with MultiSpike (their default),
SingleSpike or MaxSpike, MembraneReset or MembraneSubtract, and SumPool2d.

Sinabs steps v = alpha v + (1 - alpha) x (norm_input=False: + x) with alpha = exp(-1/tau_mem):
the IR's decay 1 - 1/tau set to alpha, and the input factor folded into the layer before it.
SingleSpike fires on v >= threshold, as the IR does; MultiSpike fires trunc(v / threshold)
spikes where v > 0, as the IR's LIF with spikes="multi" does; MaxSpike(k) at most k of them
(max_spikes=k). MembraneSubtract takes the
thresholds off ("subtract"), MembraneReset sets v to 0 ("leak"); min_v_mem, the membrane's
floor after the reset, is the LIF's v_min (raised as Sinabs raises it)."""

from __future__ import annotations

import numpy as np

from nolar import ir
from nolar.interop.torch_reader.reading import Reading, array_of, out_shape, pair, tau_for_decay
from nolar.kinds.lif import MAX_COUNT

__all__ = ["LAYOUT", "READERS", "SEMANTICS"]

# What nolar.check says of a graph read from this framework.
SEMANTICS = (
    'it fires on v >= threshold, as these neurons do (MultiSpike as spikes="multi"); '
    "norm_input's 1 - alpha is folded into the layer before each layer"
)


def _neuron(m, r: Reading, name: str) -> None:
    from sinabs.activation import MaxSpike, MembraneReset, MembraneSubtract, MultiSpike, SingleSpike

    where = f"{name} (Sinabs {type(m).__name__})"
    fn, most = m.spike_fn, None
    spikes = "single" if fn is SingleSpike else "multi" if fn is MultiSpike else None
    if isinstance(fn, MaxSpike):
        spikes, most = "multi", fn.max_num_spikes_per_bin
        if most is not None and not (isinstance(most, int) and 1 <= most <= MAX_COUNT):
            raise ValueError(
                f"{where}: MaxSpike({most!r}) is not read (1 to {MAX_COUNT} spikes are)"
            )
    if spikes is None:
        raise ValueError(
            f"{where}: spike_fn={getattr(m.spike_fn, '__name__', m.spike_fn)} is not read "
            "(SingleSpike, MultiSpike and MaxSpike are)"
        )
    if getattr(m, "tau_syn", None) is not None:
        raise ValueError(f"{where}: a synaptic current (tau_syn) is not read")
    floor = getattr(m, "min_v_mem", None)
    floor = None if floor is None else float(array_of(floor).reshape(()))
    reset = m.reset_fn
    if isinstance(reset, MembraneSubtract) and reset.subtract_value is None:
        mode = "subtract"
    elif isinstance(reset, MembraneReset) and reset.reset_value == 0:
        mode = "leak"
    else:
        raise ValueError(f"{where}: reset_fn {reset!r} is not read")
    alpha = np.broadcast_to(array_of(m.alpha_mem_calculated), r.shape)
    tau = tau_for_decay(alpha, where)
    if m.norm_input:
        factor = 1.0 - alpha.astype(np.float64)
        r.fold_factor(factor, where)
    threshold = np.broadcast_to(array_of(m.spike_threshold), r.shape).astype(np.float32)
    r.frameworks.add("sinabs")
    if spikes == "multi" and np.any(~(threshold > 0)):
        raise ValueError(f"{where}: MultiSpike with a threshold of 0 or below is not read")
    node = ir.LIF(
        tau=tau, v_threshold=threshold, v_leak=0.0, reset=mode, spikes=spikes, v_min=floor,
        max_spikes=most,
    )  # fmt: skip
    r.add(name, node, r.shape)


def _sum_pool(m, r: Reading, name: str) -> None:
    if getattr(m, "ceil_mode", False):
        raise ValueError(f"{name} (Sinabs SumPool2d): ceil_mode is not read")
    if len(r.shape) != 3:
        raise ValueError(f"{name} (Sinabs SumPool2d) is given values of shape {r.shape}")
    stride = m.stride if m.stride is not None else m.kernel_size
    node = ir.SumPool2d(kernel_size=pair(m.kernel_size), stride=pair(stride))
    r.add(name, node, out_shape(m, r.shape))


READERS = {
    ("sinabs", "LIF"): _neuron,
    ("sinabs", "IAF"): _neuron,
    ("sinabs", "LIFSqueeze"): _neuron,
    ("sinabs", "IAFSqueeze"): _neuron,
    ("sinabs", "SumPool2d"): _sum_pool,
}


def LAYOUT(module) -> str | None:  # noqa: N802
    """ "B*T" for the Squeeze layers (batch and steps in one dimension), "BT" for the others."""
    name = type(module).__name__
    if name in ("LIFSqueeze", "IAFSqueeze"):
        return "B*T"
    return "BT" if name in ("LIF", "IAF") else None
