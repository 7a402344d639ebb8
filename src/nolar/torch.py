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

from nolar import ir, kinds
from nolar.kinds import lif

__all__ = ["LIF", "GraphModule", "to_torch", "with_parameters"]


class LIF(torch.nn.Module):
    """A layer of LIF neurons with the IR's update, one step per call: forward(input, mem) ->
    (spikes, mem); `mem` None starts at 0."""

    def __init__(self, tau, v_threshold, v_leak):
        super().__init__()
        n = np.asarray(v_threshold).shape[0]
        decay = lif.decay(tau)
        for name, value in (("decay", decay), ("v_leak", v_leak), ("threshold", v_threshold)):
            tensor = torch.from_numpy(np.broadcast_to(np.asarray(value, np.float32), (n,)).copy())
            self.register_buffer(name, tensor)

    def forward(self, x: torch.Tensor, mem: torch.Tensor | None = None):
        if mem is None:
            mem = torch.zeros_like(x)
        spikes, mem = lif.update(mem, x, self.decay, self.v_leak, self.threshold, where=torch.where)
        return spikes.to(x.dtype), mem


def with_parameters(layer: torch.nn.Module, weight: Any, bias: Any) -> torch.nn.Module:
    """`layer` with its weight and its bias (None: it has none) set from arrays, as float32."""
    with torch.no_grad():
        layer.weight.copy_(torch.from_numpy(np.asarray(weight, np.float32).copy()))
        if bias is not None:
            layer.bias.copy_(torch.from_numpy(np.asarray(bias, np.float32).copy()))
    return layer


class GraphModule(torch.nn.Module):
    """The graph's nodes as submodules, stepped over the time axis of the input."""

    def __init__(self, graph: ir.Graph):
        super().__init__()
        from nolar.backend.cpu.graphops import build_execution_context

        self.order, predecessors, _ = build_execution_context(graph)
        self.preds = {name: [p for p in predecessors[name] if p in graph.nodes]
                      for name in self.order}  # fmt: skip
        # Each node's kind among those torch computes (the others hand their input on).
        self.kinds = {name: kinds.kind_of(graph.nodes[name], _in_torch) for name in self.order}
        self.inputs = [n for n in self.order if kinds.engine_rule(graph.nodes[n]) == "input"]
        self.outputs = kinds.nodes_of(graph, "output")
        self.layers = torch.nn.ModuleDict()
        self.keys = {}
        for name, kind in self.kinds.items():
            if kind is not None and kind.torch_module is not None:
                key = re.sub(r"\W", "_", f"n_{name}")
                self.keys[name] = key
                self.layers[key] = kind.torch_module(graph.nodes[name])

    def forward(self, *inputs: torch.Tensor) -> torch.Tensor | tuple[torch.Tensor, ...]:
        """Each input (B, T, *S), in the order of the graph's Inputs; returns each Output's
        value at every step, (B, T, ...)."""
        if len(inputs) != len(self.inputs):
            raise ValueError(f"the graph has the Inputs {self.inputs}: give one tensor each")
        steps = inputs[0].shape[1]
        acts: dict[str, torch.Tensor] = {}
        states: dict[str, Any] = {}  # a layer's state between steps (a LIF's membrane)
        history: dict[str, list[torch.Tensor]] = {n: [] for n in self.outputs}
        for t in range(steps):
            for name, x in zip(self.inputs, inputs, strict=True):
                acts[name] = x[:, t].to(torch.float32)
            for name in self.order:
                if name in self.inputs:
                    continue
                if name in self.outputs:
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
                kind = self.kinds[name]
                if kind is None:
                    acts[name] = x
                    continue
                layer = self.layers[self.keys[name]] if name in self.keys else None
                acts[name], states[name] = kind.torch_step(layer, x, states.get(name))
            for name in self.outputs:
                if name in acts:
                    history[name].append(acts[name])
        results = tuple(torch.stack(history[n], dim=1) for n in self.outputs if history[n])
        return results[0] if len(results) == 1 else results


def _in_torch(kind: kinds.Kind) -> bool:
    return kind.torch_step is not None


def to_torch(graph: ir.Graph) -> GraphModule:
    """A torch module computing `graph` step by step (see the module's description)."""
    return GraphModule(graph)
