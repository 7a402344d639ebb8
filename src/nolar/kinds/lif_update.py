"""The neurons' steps, written once for numpy (the fixed-point layers) and torch (the torch
layers): the leak and integration every kind with a membrane shares (LIF, CubaLIF's membrane,
LI), a CubaLIF's current, and the LIF's firing and reset by the layer's mode."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

from nolar import _batch

__all__ = ["RESETS", "SPIKES", "current_step", "decay", "leak_integrate", "multi_update",
           "neuron_parameter", "raised_to", "stored_bytes", "update"]  # fmt: skip


def decay(tau: Any) -> np.ndarray:
    """The decay per step, 1 - 1/tau, as simulate computes it: in tau's own type (float32 where
    the caller makes it so)."""
    return 1.0 - 1.0 / np.asarray(tau)


#: The resets and spike modes the engines compute, in the order of their codes (the engines'
#: own table).
RESETS: tuple[str, ...] = _batch.RESETS
SPIKES: tuple[str, ...] = _batch.SPIKES


def neuron_parameter(value: Any, v_threshold: Any) -> np.ndarray:
    """A neuron parameter as a layer keeps it, float32: one per neuron of a 1-D layer (its
    thresholds' count); in a layer of more dimensions, as given (a number, an array of the
    layer's shape or one that broadcasts to it, or one value per neuron in C order)."""
    array = np.asarray(value, np.float32)
    threshold = np.asarray(v_threshold)
    if threshold.ndim == 1:
        array = np.broadcast_to(array, threshold.shape)
    return array


def stored_bytes(*values: Any) -> int:
    """Bytes of float32 arrays as a layer stores them (weights, biases, neuron parameters)."""
    return sum(4 * int(np.size(v)) for v in values if v is not None)


def leak_integrate(v, x, decay, v_leak, held: Callable = lambda v: v):
    """A membrane's leak towards v_leak, then its input: v = decay * (v - v_leak) + v_leak,
    v = v + x, each assignment `held` in the membrane's type (identity in float32)."""
    return held(held(decay * (v - v_leak) + v_leak) + x)


def current_step(i, x, decay_syn, current_first: bool, held: Callable = lambda v: v):
    """A CubaLIF's synaptic current: (the new current, decay_syn * i + x held in its type; what
    the membrane integrates: that current, or with `current_first` False the one before)."""
    current = held(decay_syn * i + x)
    return current, current if current_first else i


def update(
    v,
    x,
    decay,
    v_leak,
    threshold,
    *,
    where: Callable,
    held: Callable = lambda v: v,
    rest=None,
    reset: str = "leak",
    fired=None,
    floor=None,
):
    """One step of LIF neurons: (spikes as booleans, the membrane after the reset).

    `where` is numpy's or torch's; `held(v)` is each assignment of the membrane in its own type
    (a fixed-point type rounds and wraps it); `rest` is where a neuron that fired rests under
    "leak" (v_leak, unless the membrane's type holds it otherwise); `fired` the spikes of the
    step before, whose thresholds "subtract_next" takes off after the leak (None: none);
    "none" keeps the membrane; `floor` (v_min, None: none) is what the membrane is then raised
    to (`raised_to`).

    Every reset selects rather than multiplies by (1 - spike): a membrane at infinity times 0
    would be NaN."""
    v = leak_integrate(v, x, decay, v_leak, held)
    if reset == "subtract_next" and fired is not None:
        v = held(where(fired != 0, v - threshold, v))  # booleans, or spikes as 0.0 / 1.0
    spikes = v >= threshold
    if reset == "leak":
        v = where(spikes, v_leak if rest is None else rest, v)
    elif reset == "subtract":
        v = where(spikes, held(v - threshold), v)
    return spikes, raised_to(v, floor, where=where, held=held)


def raised_to(v, floor, *, where: Callable, held: Callable = lambda v: v):
    """The membrane raised to `floor` (None: as it is) as Sinabs's min_v_mem raises it:
    max(v - floor, 0) + floor, which in float32 may round v; NaN stays NaN."""
    if floor is None:
        return v
    above = v - floor
    return held(where(above < 0, 0.0, above) + floor)


def multi_update(
    v,
    x,
    decay,
    v_leak,
    threshold,
    *,
    where: Callable,
    quotient: Callable,
    reset: str,
    held: Callable = lambda v: v,
    rest=None,
    floor=None,
    most=None,
):
    """One step of LIF neurons that fire several spikes at once (Sinabs's MultiSpike): (spike
    counts, the membrane after the reset). `quotient(v, threshold)` spikes where v > 0 (the
    quotient truncated towards 0); "leak" rests a neuron that fired at v_leak (`rest` where
    the membrane's type holds it otherwise), "subtract" takes that many thresholds off; at
    most `most` spikes a step (None: no cap). `where`, `held` and `floor` as in `update`."""
    v = leak_integrate(v, x, decay, v_leak, held)
    spikes = where(v > 0, quotient(v, threshold), 0.0)  # not v * 0: NaN at an infinite v
    if most is not None:
        spikes = where(spikes > most, float(most), spikes)
    if reset == "leak":
        v = where(spikes > 0, v_leak if rest is None else rest, v)
    else:
        v = held(v - spikes * threshold)
    return spikes, raised_to(v, floor, where=where, held=held)
