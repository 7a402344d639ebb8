"""What a network's activity costs, in NeuroBench's terms: effective accumulates and
multiply-accumulates per weighted layer, the dense count, activation and connection sparsity,
and the footprint. `evaluate` reports them; the engine counts the operations as it runs.

- Effective synaptic operations of a weighted layer (Affine, Conv): for every step and sample,
  the nonzero weights its nonzero inputs reach (a convolution's through in-bounds taps only).
  They are accumulates when the sample's nonzero inputs to the layer that step are all +1 or
  -1 (spikes), multiply-accumulates otherwise. A layer read only by the next step (a back
  edge) is not counted at the last step: nothing reads that result.
- Dense: every weight of the layer every step, zeros included (a convolution's in-bounds taps).
- Activation sparsity: the share of (neuron, step) of the firing layers without a spike.
- Connection sparsity: the share of zero weights over the weighted layers.
- Footprint: the bytes of every layer's parameters and buffers as the torch module of
  `nolar.torch.to_torch` holds them (weights, biases, neuron parameters, float32).
"""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np

from nolar import kinds

__all__ = [
    "AC_SHARE_OF_MAC",
    "LayerActivity",
    "ac_energy_pj",
    "dense_per_step",
    "read_next_step_only",
    "static_metrics",
    "weighted_layers",
]

#: An accumulate's energy as a share of a multiply-accumulate's: a 32-bit float add against a
#: multiply and an add at 45 nm (0.9 pJ against 3.7 + 0.9 pJ; Horowitz, ISSCC 2014).
AC_SHARE_OF_MAC = 0.9 / 4.6


def ac_energy_pj(preset: dict[str, Any]) -> float:
    """The default energy of an accumulate on a preset: its MAC energy times AC_SHARE_OF_MAC."""
    return float(preset["mac_pj"]) * AC_SHARE_OF_MAC


@dataclasses.dataclass(frozen=True)
class LayerActivity:
    """One weighted layer over N samples: effective accumulates and multiply-accumulates per
    sample, int64 (N,), and its dense count per inference."""

    effective_acs: np.ndarray
    effective_macs: np.ndarray
    dense: int


def weighted_layers(compiled) -> list[tuple[int, str]]:
    """(position in the engine's order, name) of the layers whose operations the engine
    counts: those its kinds lay out with the nonzero weights each input reaches."""
    return [
        (k, name)
        for k, name in enumerate(compiled.order)
        if "reach" in compiled.fields.get(name, {})
    ]


def read_next_step_only(graph, order: list[str]) -> set[str]:
    """The nodes whose every reader comes earlier in the execution order (back edges): their
    value is read by the next step only, so nothing reads what they compute at the last step,
    and its synaptic operations are not counted (nor by NeuroBench, whose recurrent layers
    read the step before's spikes)."""
    position = {name: k for k, name in enumerate(order)}
    readers: dict[str, list[str]] = {}
    for src, dst in graph.edges:
        if src in position and dst in position:
            readers.setdefault(src, []).append(dst)
    return {
        name
        for name, after in readers.items()
        if all(position[dst] <= position[name] for dst in after)
    }


def dense_per_step(compiled, name: str) -> int:
    """Every weight of a layer for one step: an Affine's, or a kind's own rule (in-bounds taps)."""
    node = compiled.graph.nodes[name]
    kind = kinds.kind_of(node, kinds.COMPUTED)
    if kind is not None and kind.dense_cost is not None:
        return int(kind.dense_cost(node, compiled.inputs[name])[0])
    return int(np.size(node.weight))


def static_metrics(compiled) -> tuple[float, int]:
    """(connection sparsity, footprint in bytes) of the compiled graph."""
    zeros = weights = 0
    for _, name in weighted_layers(compiled):
        weight = np.asarray(compiled.graph.nodes[name].weight)
        zeros += weight.size - int(np.count_nonzero(weight))
        weights += weight.size
    footprint = 0
    for node in compiled.graph.nodes.values():
        kind = kinds.kind_of(node, lambda k: k.footprint is not None)
        if kind is not None:
            footprint += kind.footprint(node)
    return (zeros / weights if weights else 0.0), footprint
