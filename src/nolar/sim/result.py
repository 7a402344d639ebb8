"""What a batched run gives back, from the float32 engine and from the fixed-point simulation
alike, and how both read the entries to record."""

from __future__ import annotations

import dataclasses
from collections.abc import Iterable

import numpy as np

__all__ = ["BatchResult", "record_entries"]


@dataclasses.dataclass
class BatchResult:
    """The result of `simulate_batch`.

    spike_counts: LIF name -> int32 (B, neurons), spikes per neuron over the run ((B, *S) for a
        layer of shape S over more than one dimension).
    outputs: Output name -> float32 (B, *shape), the value at the last step (an Output that
        never received a value is left out).
    records: entry -> (B, T, n) for each entry of `record`: a node's value every step (uint8
        spikes for a LIF, float32 otherwise), "<lif>.v" that LIF's membrane after the reset;
        (B, T, *S) for a node of shape S over more than one dimension.
    """

    spike_counts: dict[str, np.ndarray]
    outputs: dict[str, np.ndarray]
    records: dict[str, np.ndarray]
    n_steps: int
    batch_size: int


def record_entries(record: Iterable[str], nodes, lifs, currents=()) -> list[tuple[str, str, str]]:
    """(entry, node, kind) for each entry of `record`: kind "membrane" for "<lif>.v" and
    "current" for "<layer>.i" (names that are no node), "spikes" for a neuron layer's name,
    "value" for any other node of `nodes`."""
    if isinstance(record, str):
        record = (record,)
    out = []
    for entry in record:
        if not isinstance(entry, str):
            raise TypeError(f"record entries are node names or '<lif>.v', not {entry!r}")
        # A node named like another's state ("cuba.v" beside the CubaLIF "cuba"): which one is
        # meant cannot be told.
        owners = lifs if entry.endswith(".v") else currents if entry.endswith(".i") else ()
        if entry in nodes and entry[:-2] in owners:
            what = "membrane" if entry.endswith(".v") else "current"
            raise ValueError(
                f"record: {entry!r} names both a node and the {what} of {entry[:-2]!r}; rename "
                "the node to record either"
            )
        state = entry not in nodes and entry.endswith((".v", ".i"))
        name = entry[:-2] if state else entry
        if name not in nodes:
            raise ValueError(f"record: {entry!r} names no node of the graph")
        if state and entry.endswith(".v") and name not in lifs:
            raise ValueError(f"record: {entry!r} asks for a membrane, but {name!r} is no LIF")
        if state and entry.endswith(".i") and name not in currents:
            raise ValueError(f"record: {entry!r} asks for a current, but {name!r} has none")
        kind = (
            ("membrane" if entry.endswith(".v") else "current")
            if state
            else ("spikes" if name in lifs else "value")
        )
        out.append((entry, name, kind))
    return out
