"""Choosing fixed-point types: the same inputs through the CPU's fixed-point simulation at
several precisions (the FPGA computes the same bits: `verify`), each against float32.

    sweep = precision_sweep(graph, x, 50, precisions=["ap_fixed<8,3>", "ap_fixed<12,4>",
                            ("ap_fixed<8,3>", {"lif2": {"result_t": "ap_fixed<12,5>"}})],
                            labels=y, encoding="rate")
    print(sweep)          # one row per precision: spike agreement and accuracy against float32

Pick the narrowest type whose spikes and accuracy stay where float32's are. Needs neither
torch nor hls4ml.
"""

from __future__ import annotations

import copy
import dataclasses
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np

from nolar import ir

__all__ = ["PrecisionSweep", "SweepRow", "precision_sweep"]

_LAYER_FIELDS = ("weight_t", "bias_t", "accum_t", "result_t")


@dataclasses.dataclass(frozen=True)
class SweepRow:
    """One precision against float32: `agreement` is the share of (sample, step, neuron) of
    every neuron layer with the same spike or none; `spikes` per layer, (fixed, float32)."""

    precision: str
    agreement: float
    spikes: dict[str, tuple[int, int]]
    accuracy: float | None


@dataclasses.dataclass
class PrecisionSweep:
    rows: list[SweepRow]
    float_accuracy: float | None
    n_samples: int
    n_steps: int

    def __str__(self) -> str:
        layers = list(self.rows[0].spikes) if self.rows else []
        head = f"{'precision':40} {'spikes agree':>12}  " + "  ".join(
            f"{name + ' spikes':>16}" for name in layers
        )
        if self.float_accuracy is not None:
            head += f"  {'accuracy':>8}"
        lines = [
            f"Precisions against float32: {self.n_samples} samples x {self.n_steps} steps",
            "",
            head,
        ]
        for row in self.rows:
            cells = "  ".join(f"{f'{row.spikes[n][0]} / {row.spikes[n][1]}':>16}" for n in layers)
            line = f"{row.precision:40} {row.agreement:12.2%}  {cells}"
            if row.accuracy is not None:
                line += f"  {row.accuracy:8.2%}"
            lines.append(line)
        if self.float_accuracy is not None:
            lines.append(
                f"{'float32':40} {'':12}  "
                + " " * (18 * len(layers))
                + (f"{self.float_accuracy:8.2%}")
            )
        lines.append("(spikes: fixed point / float32)")
        return "\n".join(lines)


def _with_layer_types(graph: ir.Graph, layers: Mapping[str, Mapping[str, str]]) -> ir.Graph:
    """A copy of `graph` whose named layers carry their own types (weight_t, ...)."""
    nodes = dict(graph.nodes)
    for name, fields in layers.items():
        if name not in nodes:
            raise ValueError(f"per-layer types name {name!r}, which is no node of the graph")
        if not isinstance(fields, Mapping) or not set(fields) <= set(_LAYER_FIELDS):
            raise ValueError(
                f"layer {name!r}: per-layer types are a mapping of {', '.join(_LAYER_FIELDS)}"
            )
        node = copy.copy(nodes[name])
        for field, text in fields.items():
            setattr(node, field, text)
        nodes[name] = node
    return ir.Graph(nodes, list(graph.edges))


def _label(spec: Any, layers: Mapping[str, Any]) -> str:
    text = spec if isinstance(spec, str) else ", ".join(f"{k} {v}" for k, v in dict(spec).items())
    for name, fields in layers.items():
        text += "; " + name + " " + ", ".join(f"{k} {v}" for k, v in fields.items())
    return text


def precision_sweep(
    graph: ir.Graph,
    inputs: Any,
    n_steps: int | None = None,
    *,
    precisions: Iterable[Any],
    labels: Any = None,
    encoding: str = "direct",
    seed: int = 0,
) -> PrecisionSweep:
    """The chain `graph` at each of `precisions` against float32, on the same inputs (as
    `verify` takes them: encoding "direct", "rate", "latency" or "delta").

    precisions: each an ap_fixed type's text, a mapping of the roles weight, accum and result
        to such texts, or (one of those, {layer name: {"weight_t" | "bias_t" | "accum_t" |
        "result_t": type}}) for per-layer overrides, as hls4ml's per-layer precision takes them.
    labels: (B,) classes: each row's accuracy (the largest summed output picks the class)."""
    from nolar import simulate_batch
    from nolar.fpga.verification import layer_agreement, steps_of
    from nolar.sim.chain import read_chain

    name, x = steps_of(graph, inputs, n_steps, encoding, seed)
    batch, steps = x.shape[:2]
    chain = read_chain(graph, _roles(DEFAULT_SPEC), x.shape[2:])
    neurons = [layer.name for layer in chain.layers if layer.kind.neuron]
    record = (*neurons, chain.output)
    if labels is not None:
        labels = np.asarray(labels)
        if labels.shape != (batch,) or labels.dtype.kind not in "iu":
            raise ValueError(f"labels must be {batch} whole numbers, not {labels.shape}")

    def accuracy(result) -> float | None:
        if labels is None:
            return None
        summed = result.records[chain.output].astype(np.float64).sum(axis=1)
        return float(np.mean(summed.reshape(batch, -1).argmax(axis=1) == labels))

    reference = simulate_batch(graph, {name: x}, record=record)
    rows = []
    for item in list(precisions):
        spec, layers = item if isinstance(item, tuple) else (item, {})
        swept = _with_layer_types(graph, layers)
        fixed = simulate_batch(swept, {name: x}, precision=_roles(spec), record=record)
        same = [layer_agreement(k, fixed.records[k], reference.records[k]) for k in neurons]
        total = sum(a.neurons for a in same) or 1
        rows.append(
            SweepRow(
                precision=_label(spec, layers),
                agreement=sum(a.agreement * a.neurons for a in same) / total,
                spikes={a.layer: (a.spikes_fpga, a.spikes_cpu) for a in same},
                accuracy=accuracy(fixed),
            )
        )
    if not rows:
        raise ValueError("precisions is empty: give the types to compare")
    return PrecisionSweep(rows, accuracy(reference), batch, steps)


DEFAULT_SPEC = "ap_fixed<16,6>"


def _roles(spec: Any):
    from nolar.fixed_point import Precision

    if not isinstance(spec, str | Mapping):
        raise TypeError(
            "each precision is an ap_fixed type's text, a mapping of roles to such texts, or "
            f"(either, per-layer types); not {type(spec).__name__}"
        )
    return Precision.of(spec)
