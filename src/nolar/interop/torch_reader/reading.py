"""The graph a torch module is read into, one module after the other, and the rules every
framework's reader shares: a neuron's decay as the IR's tau, a threshold crossed with > as
the IR's >=, an input factor folded into the weighted layer before the neuron."""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np

from nolar import ir

__all__ = ["Reading", "above", "array_of", "number_of", "out_shape", "pair", "tau_for_decay"]

F32 = np.float32


def pair(value: Any) -> tuple[int, int]:
    """A torch size given as one number or a pair, as a pair."""
    return tuple(value) if isinstance(value, tuple | list) else (value, value)


def out_shape(function, shape: tuple[int, ...]) -> tuple[int, ...]:
    """The per-sample shape `function` (a module) gives a sample of `shape`."""
    import torch

    with torch.no_grad():
        return tuple(function(torch.zeros((1, *shape))).shape[1:])


def array_of(value: Any) -> np.ndarray:
    """A tensor, number or array as a float32 numpy array (detached, on the CPU)."""
    detach = getattr(value, "detach", None)
    if detach is not None:
        value = detach().cpu().numpy()
    return np.asarray(value, F32)


def number_of(value: Any, what: str) -> float:
    array = array_of(value)
    if array.size != 1:
        raise ValueError(f"{what} must be one number, not an array of shape {array.shape}")
    return float(array.reshape(()))


def tau_for_decay(decay: np.ndarray, where: str) -> np.ndarray:
    """The float32 tau whose decay 1 - 1/tau, as the engines compute it in float32, is `decay`
    to the bit where such a tau exists (the nearest otherwise); inf for a decay of 1."""
    d = np.asarray(decay, F32)
    if np.any(~np.isfinite(d)) or np.any(d < 0) or np.any(d > 1):
        raise ValueError(f"{where}: a decay per step must be from 0 to 1, not {d.min()}..{d.max()}")
    tau = np.full(d.shape, np.inf, F32)
    leaky = d < 1
    with np.errstate(divide="ignore"):
        guess = (1.0 / (1.0 - d[leaky].astype(np.float64))).astype(F32)
    best = guess.copy()
    error = np.abs(_decay(guess) - d[leaky])
    for direction in (np.inf, -np.inf):  # a few float32 neighbours either way
        candidate = guess
        for _ in range(4):
            candidate = np.nextafter(candidate, F32(direction))
            miss = np.abs(_decay(candidate) - d[leaky])
            better = miss < error
            best, error = np.where(better, candidate, best), np.minimum(miss, error)
    tau[leaky] = best
    if np.any(tau < 1):
        raise ValueError(f"{where}: a decay below 0 has no time constant")
    return tau


def _decay(tau: np.ndarray) -> np.ndarray:
    return (F32(1) - F32(1) / tau.astype(F32)).astype(F32)


def above(threshold: np.ndarray) -> np.ndarray:
    """The threshold at which v >= it is v > `threshold` for every float32 v: the next float32
    above (a framework that fires on > read by engines that fire on >=)."""
    t = np.asarray(threshold, F32)
    return np.nextafter(t, F32(np.inf)).astype(F32)


@dataclasses.dataclass
class Reading:
    """The graph so far: `sources` the nodes whose values, added (a join), the next module
    takes, `shape` that value's shape per sample and step, `weighted` the one source when it
    is an Affine or a convolution (a neuron's input factor or a BatchNorm is folded into it),
    `frameworks` the frameworks whose neurons were read."""

    graph: ir.Graph
    sources: tuple[str, ...]
    shape: tuple[int, ...]
    weighted: str | None = None
    frameworks: set[str] = dataclasses.field(default_factory=set)

    @property
    def last(self) -> str:
        if len(self.sources) != 1:
            raise ValueError(
                "a module that keeps a state of its own here takes one input, not a sum"
            )
        return self.sources[0]

    def take(self, sources: tuple[str, ...], shape: tuple[int, ...], weighted: str | None) -> None:
        """The next module's input: the sum of `sources`, of `shape`."""
        self.sources, self.shape = tuple(sources), tuple(shape)
        self.weighted = weighted if len(self.sources) == 1 else None

    def add(self, name: str, node: Any, shape: tuple[int, ...], weighted: bool = False) -> str:
        """`node` after the sources (their sum its input); returns its name (made unique)."""
        base, k = name.replace(".", "_") or "node", 1
        name = base
        while name in self.graph.nodes:
            k += 1
            name = f"{base}_{k}"
        self.graph.add_node(name, node)
        for source in self.sources:
            self.graph.add_edge(source, name)
        self.sources, self.shape = (name,), tuple(int(s) for s in shape)
        self.weighted = name if weighted else None
        return name

    def back_edge(self, name: str, node: Any) -> str:
        """`node` on a back edge from the last node to itself (it reads the value of the step
        before, nothing at the first step); the last node stays the last."""
        last, shape = self.last, self.shape
        name = self.add(name, node, shape)
        self.graph.add_edge(name, last)
        self.sources, self.shape, self.weighted = (last,), shape, None
        return name

    def add_bias(self, bias: np.ndarray, where: str) -> None:
        """`bias` added to the weighted layer just before, from the first step on."""
        if self.weighted is None:
            raise ValueError(
                f"{where} adds a bias from the first step, which goes into the Linear or "
                "convolution before it; here no such layer comes straight before it"
            )
        node = self.graph.nodes[self.weighted]
        base = np.zeros(node.weight.shape[0]) if node.bias is None else node.bias
        node.bias = (np.asarray(base, np.float32) + np.asarray(bias, np.float32)).astype(F32)

    def fold_factor(self, factor: Any, where: str) -> None:
        """Multiplies the weighted layer just before by `factor` (a number, or one per output
        channel or value; one the same everywhere is a number): a neuron that scales its
        input, read as one that does not."""
        f = np.asarray(factor, np.float64)
        if f.size and np.all(f == f.reshape(-1)[0]):
            f = f.reshape(-1)[:1]
        if np.all(f == 1.0):
            return
        if self.weighted is None:
            raise ValueError(
                f"{where} scales its input, which is folded into the Linear or convolution "
                "before it; here no such layer comes straight before it"
            )
        node = self.graph.nodes[self.weighted]
        per_output = _per_output(f, node.weight.shape[0], where)
        shape = (-1,) + (1,) * (node.weight.ndim - 1)
        node.weight = (node.weight * per_output.reshape(shape)).astype(F32)
        if node.bias is not None:
            node.bias = (np.asarray(node.bias, np.float64) * per_output).astype(F32)

    def fold_batch_norm(self, scale: np.ndarray, shift: np.ndarray, where: str) -> bool:
        """x * scale + shift per channel folded into the weighted layer just before; False when
        there is none (the caller keeps a BatchNorm node)."""
        if self.weighted is None:
            return False
        node = self.graph.nodes[self.weighted]
        out = node.weight.shape[0]
        scale, shift = _per_output(scale, out, where), _per_output(shift, out, where)
        bias = np.zeros(out) if node.bias is None else np.asarray(node.bias, np.float64)
        node.weight = (node.weight * scale.reshape((-1,) + (1,) * (node.weight.ndim - 1))).astype(
            F32
        )
        node.bias = (bias * scale + shift).astype(F32)
        return True


def _per_output(factor: np.ndarray, outputs: int, where: str) -> np.ndarray:
    f = np.asarray(factor, np.float64).reshape(-1)
    if f.size == 1:
        return np.full(outputs, f[0])
    if f.size == outputs:
        return f
    raise ValueError(
        f"{where}: a factor per value of a convolution's output cannot be folded into its "
        f"weights ({f.size} factors, {outputs} output channels)"
    )
