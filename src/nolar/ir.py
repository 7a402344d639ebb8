"""The NOLAR intermediate representation: a graph of named nodes joined by directed edges.

Nodes are keyword-only dataclasses. Arrays are numpy arrays; shapes exclude the batch dimension.
"""

from __future__ import annotations

from dataclasses import dataclass, field, fields
from typing import Any

__all__ = [
    "Graph",
    "Node",
    "Input",
    "Output",
    "Affine",
    "SpikingAffine",
    "Conv1d",
    "Conv2d",
    "LIF",
    "CubaLIF",
    "LI",
    "MaxPool2d",
    "AvgPool2d",
    "SumPool2d",
    "BatchNorm1d",
    "BatchNorm2d",
    "ReLU",
    "Sigmoid",
    "Flatten",
    "Dropout",
]


@dataclass(kw_only=True)
class Node:
    """Fields every node carries: placement, precision and hls4ml type overrides."""

    core_id: int | None = None
    precision: str | None = None
    reuse_factor: int | None = None
    weight_t: str | None = None
    bias_t: str | None = None
    accum_t: str | None = None
    result_t: str | None = None
    output_type: dict[str, Any] | None = None

    def to_dict(self) -> dict[str, Any]:
        """A new mapping with the class name under "type" and every field (arrays by reference);
        a field added to a kind later is left out while it holds its default, so a graph that
        does not use it describes itself as it always did."""
        out: dict[str, Any] = {"type": type(self).__name__}
        for f in fields(self):
            value = getattr(self, f.name)
            if f.metadata.get("added") and _is_plain(value) and value == f.default:
                continue
            out[f.name] = value
        return out


def _is_plain(value: Any) -> bool:
    """None, a text or a whole number, which compares with a default as one value (an array
    would not)."""
    return value is None or isinstance(value, str | int) and not isinstance(value, bool)


@dataclass(kw_only=True)
class Input(Node):
    """A graph input; `input_type` maps a port ("input") to its shape, or is a shape array."""

    input_type: Any


@dataclass(kw_only=True)
class Output(Node):
    """A graph output: takes the value of its first predecessor."""


@dataclass(kw_only=True)
class _Dense(Node):
    weight: Any
    bias: Any = None


@dataclass(kw_only=True)
class Affine(_Dense):
    """Dense layer: `weight` is outputs x inputs, `bias` one entry per output or None."""


@dataclass(kw_only=True)
class SpikingAffine(_Dense):
    """Dense layer driven by spikes (same parameters as `Affine`, a kind of its own)."""


@dataclass(kw_only=True)
class _Conv(Node):
    weight: Any
    bias: Any = None
    stride: Any = 1
    padding: Any = 0
    # Spacing of the kernel's taps and the channel groups (weights are out x in / groups x
    # kernel): computed by simulate_batch, torch and NIR; 1 is a plain convolution.
    dilation: Any = field(default=1, metadata={"added": True})
    groups: int = field(default=1, metadata={"added": True})


@dataclass(kw_only=True)
class Conv1d(_Conv):
    """1-D convolution: `weight` is out_channels x in_channels x kernel."""


@dataclass(kw_only=True)
class Conv2d(_Conv):
    """2-D convolution: `weight` is out x in x kernel_h x kernel_w; stride/padding int or pair."""


@dataclass(kw_only=True)
class LIF(Node):
    """Leaky integrate-and-fire neurons, one per entry of `v_threshold`."""

    tau: Any
    v_threshold: Any
    v_leak: Any
    r: Any = None
    # Where a neuron that fired goes: "leak" rests it at v_leak; "subtract" takes the threshold
    # off at once; "subtract_next" takes it off in the next step, after the leak (snnTorch's
    # default timing); "none" keeps the membrane. simulate and profile compute "leak" only.
    reset: str = field(default="leak", metadata={"added": True})
    # "multi": a step fires trunc(v / v_threshold) spikes where v > 0 (Sinabs's MultiSpike) and
    # the reset takes that many thresholds off ("subtract") or rests at v_leak ("leak"); the
    # layer's value is its spike counts. Computed by simulate_batch, evaluate and torch.
    spikes: str = field(default="single", metadata={"added": True})
    # With spikes="multi": at most this many spikes a step, a whole number from 1 to 255
    # (Sinabs's MaxSpike); None: no cap.
    max_spikes: Any = field(default=None, metadata={"added": True})
    # A number: after its reset the membrane is raised to it, max(v - v_min, 0) + v_min in
    # float32 (Sinabs's min_v_mem). Computed by simulate_batch, evaluate, fixed point and torch.
    v_min: Any = field(default=None, metadata={"added": True})


@dataclass(kw_only=True)
class CubaLIF(Node):
    """Current-based LIF neurons, one per entry of `v_threshold`: each step the current decays
    and takes the input (i = (1 - 1/tau_syn) i + x), then the membrane leaks and integrates it
    (v = (1 - 1/tau_mem) (v - v_leak) + v_leak + i), fires on v >= v_threshold and resets by
    `reset` (as LIF's). `current_first=False`: the membrane integrates the current of the step
    before. simulate_batch computes it; simulate and profile refuse it."""

    tau_syn: Any
    tau_mem: Any
    v_threshold: Any
    v_leak: Any = 0.0
    r: Any = None
    reset: str = "leak"
    current_first: bool = True


@dataclass(kw_only=True)
class LI(Node):
    """A leaky integrator per input value, a classifier's usual readout: each step
    `v = decay * (v - v_leak) + v_leak + input` (decay = 1 - 1/tau) and its value is `v`; it
    never fires. `tau` and `v_leak` are numbers or one entry per value. simulate_batch computes
    it; simulate and profile refuse it."""

    tau: Any
    v_leak: Any = 0.0
    r: Any = None


@dataclass(kw_only=True)
class _Pool2d(Node):
    kernel_size: Any
    stride: Any = None
    padding: Any = (0, 0)


@dataclass(kw_only=True)
class MaxPool2d(_Pool2d):
    """2-D max pooling; a falsy `stride` means the kernel size."""


@dataclass(kw_only=True)
class AvgPool2d(_Pool2d):
    """2-D average pooling; a falsy `stride` means the kernel size."""


@dataclass(kw_only=True)
class SumPool2d(_Pool2d):
    """2-D sum pooling (each window's sum, padding counted as zeros), as Sinabs and NIR's
    SumPool2d pool spikes; computed by simulate_batch, torch and NIR."""


@dataclass(kw_only=True)
class _BatchNorm(Node):
    num_features: int
    running_mean: Any = None
    running_var: Any = None
    gamma: Any = None
    beta: Any = None
    eps: float = field(default=1e-5, metadata={"added": True})


@dataclass(kw_only=True)
class BatchNorm1d(_BatchNorm):
    """Batch normalisation over features."""


@dataclass(kw_only=True)
class BatchNorm2d(_BatchNorm):
    """Batch normalisation over channels."""


@dataclass(kw_only=True)
class ReLU(Node):
    features: int
    negative_slope: float | None = None


@dataclass(kw_only=True)
class Sigmoid(Node):
    features: int


@dataclass(kw_only=True)
class Flatten(Node):
    pass


@dataclass(kw_only=True)
class Dropout(Node):
    p: float = 0.5


class Graph:
    """Nodes by name in insertion order, and directed edges as (source, destination) pairs.

    Edges may name nodes that do not exist; the backends report or skip them.
    """

    def __init__(
        self,
        nodes: dict[str, Node] | None = None,
        edges: list[tuple[str, str]] | None = None,
    ) -> None:
        self.nodes: dict[str, Any] = dict(nodes) if nodes is not None else {}
        self.edges: list[tuple[str, str]] = [tuple(e) for e in edges] if edges is not None else []
        # Where the graph came from, for `nolar.check` to say (nolar.from_torch writes
        # "read_from": framework -> how its semantics were read); not kept in graph files.
        self.metadata: dict[str, Any] = {}

    def add_node(self, name: str, node: Any) -> None:
        self.nodes[name] = node

    def add_edge(self, src: str, dst: str) -> None:
        self.edges.append((src, dst))

    @property
    def is_dag(self) -> bool:
        """No directed cycle among the edges whose both ends are nodes (the backends' own rule)."""
        from nolar.backend.cpu.graphops import build_execution_context

        return build_execution_context(self)[2]

    def __repr__(self) -> str:
        return f"Graph(nodes={list(self.nodes)!r}, edges={self.edges!r})"
