"""An IR graph as a torch module (the `torch` extra).

    model = to_torch(graph)
    spikes = model(x)            # x: (B, T, *S) -> the Output's value every step, (B, T, ...)

The module runs the graph's per-step semantics in float32, as `simulate_batch` does: execution
order, back edges that deliver the previous step's value, joins, Affine as `torch.nn.Linear`,
LIF neurons with the IR's update (leak towards v_leak, integrate, fire on >=, reset to v_leak),
Flatten, and Conv1d/Conv2d as torch's own layers (which the CPU engine passes through). Results
equal simulate_batch's up to the order of the sums inside a matrix product.
"""

from __future__ import annotations

import re
from typing import Any

import numpy as np
import torch

from nolar import ir
from nolar.batch import lif_decay

__all__ = ["LIF", "GraphModule", "to_torch", "with_parameters"]


class LIF(torch.nn.Module):
    """A layer of LIF neurons with the IR's update, one step per call: forward(input, mem) ->
    (spikes, mem); `mem` None starts at 0."""

    def __init__(self, tau, v_threshold, v_leak):
        super().__init__()
        n = np.asarray(v_threshold).shape[0]
        decay = lif_decay(tau)
        for name, value in (("decay", decay), ("v_leak", v_leak), ("threshold", v_threshold)):
            tensor = torch.from_numpy(np.broadcast_to(np.asarray(value, np.float32), (n,)).copy())
            self.register_buffer(name, tensor)

    def forward(self, x: torch.Tensor, mem: torch.Tensor | None = None):
        if mem is None:
            mem = torch.zeros_like(x)
        mem = self.decay * (mem - self.v_leak) + self.v_leak
        mem = mem + x
        spikes = (mem >= self.threshold).to(x.dtype)
        # Selected, not multiplied: a membrane at infinity times 0 would be NaN.
        mem = torch.where(spikes > 0, self.v_leak, mem)
        return spikes, mem


def with_parameters(layer: torch.nn.Module, weight: Any, bias: Any) -> torch.nn.Module:
    """`layer` with its weight and its bias (None: it has none) set from arrays, as float32."""
    with torch.no_grad():
        layer.weight.copy_(torch.from_numpy(np.asarray(weight, np.float32).copy()))
        if bias is not None:
            layer.bias.copy_(torch.from_numpy(np.asarray(bias, np.float32).copy()))
    return layer


def _module(node: Any) -> torch.nn.Module | None:
    if isinstance(node, ir.LIF):
        return LIF(node.tau, node.v_threshold, node.v_leak)
    if not isinstance(node, ir.Affine | ir.Conv1d | ir.Conv2d):
        return None
    weight = np.asarray(node.weight)
    if isinstance(node, ir.Affine):
        layer = torch.nn.Linear(weight.shape[1], weight.shape[0], bias=node.bias is not None)
    else:
        cls = torch.nn.Conv1d if isinstance(node, ir.Conv1d) else torch.nn.Conv2d
        layer = cls(weight.shape[1], weight.shape[0], tuple(weight.shape[2:]), stride=node.stride,
                    padding=node.padding, bias=node.bias is not None)  # fmt: skip
    return with_parameters(layer, weight, node.bias)


class GraphModule(torch.nn.Module):
    """The graph's nodes as submodules, stepped over the time axis of the input."""

    def __init__(self, graph: ir.Graph):
        super().__init__()
        from nolar.backend.cpu.graphops import build_execution_context

        self.order, predecessors, _ = build_execution_context(graph)
        self.preds = {name: [p for p in predecessors[name] if p in graph.nodes]
                      for name in self.order}  # fmt: skip
        self.kinds = {name: type(graph.nodes[name]).__name__ for name in self.order}
        self.inputs = [n for n in self.order if isinstance(graph.nodes[n], ir.Input)]
        self.outputs = [n for n in graph.nodes if isinstance(graph.nodes[n], ir.Output)]
        self.layers = torch.nn.ModuleDict()
        self.keys = {}
        for name in self.order:
            module = _module(graph.nodes[name])
            if module is not None:
                key = re.sub(r"\W", "_", f"n_{name}")
                self.keys[name] = key
                self.layers[key] = module

    def forward(self, *inputs: torch.Tensor) -> torch.Tensor | tuple[torch.Tensor, ...]:
        """Each input (B, T, *S), in the order of the graph's Inputs; returns each Output's
        value at every step, (B, T, ...)."""
        if len(inputs) != len(self.inputs):
            raise ValueError(f"the graph has the Inputs {self.inputs}: give one tensor each")
        steps = inputs[0].shape[1]
        acts: dict[str, torch.Tensor] = {}
        mems: dict[str, torch.Tensor] = {}
        history: dict[str, list[torch.Tensor]] = {n: [] for n in self.outputs}
        for t in range(steps):
            for name, x in zip(self.inputs, inputs, strict=True):
                acts[name] = x[:, t].to(torch.float32)
            for name in self.order:
                kind = self.kinds[name]
                if kind == "Input":
                    continue
                if kind == "Output":
                    first = self.preds[name][:1]
                    if first and first[0] in acts:
                        acts[name] = acts[first[0]]
                    continue
                values = [acts[p] for p in self.preds[name] if p in acts]
                if not values:
                    continue
                x = values[0]
                for v in values[1:]:
                    x = x + v  # a join adds its inputs in order
                layer = self.layers[self.keys[name]] if name in self.keys else None
                if kind == "Affine":
                    acts[name] = layer(x.flatten(1))
                elif kind == "LIF":
                    acts[name], mems[name] = layer(x, mems.get(name))
                elif kind in ("Conv1d", "Conv2d"):
                    acts[name] = layer(x)
                elif kind == "Flatten":
                    acts[name] = x.flatten(1)
                else:
                    acts[name] = x
            for name in self.outputs:
                if name in acts:
                    history[name].append(acts[name])
        results = tuple(torch.stack(history[n], dim=1) for n in self.outputs if history[n])
        return results[0] if len(results) == 1 else results


def to_torch(graph: ir.Graph) -> GraphModule:
    """A torch module computing `graph` step by step (see the module's description)."""
    return GraphModule(graph)
