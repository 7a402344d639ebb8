"""An IR graph as a torch module (the `torch` extra).

    model = to_torch(graph)
    spikes = model(x)            # x: (B, T, *S) -> the Output's value every step, (B, T, ...)

The module runs the graph's per-step semantics in float32, as `simulate_batch` does: execution
order, back edges that deliver the previous step's value, joins, Affine as `torch.nn.Linear`,
LIF neurons with the IR's update (leak towards v_leak, integrate, fire on >=, reset to v_leak),
Flatten, and Conv1d/Conv2d as torch's own layers (which the CPU engine passes through). Results
equal simulate_batch's up to the order of the sums inside a matrix product.

A node's layer is `model.layers[module_name(node)]` (`fc1` -> `n_fc1`, `fc.1` -> `e_fc_2e_1`:
every node its own, whatever its name); `node_name` gives the node of a module's name.
"""

from __future__ import annotations

from typing import Any

import torch

from nolar import ir, kinds
from nolar.interop.names import module_name, node_name
from nolar.kinds.torch_layers import LIF, with_parameters

__all__ = ["LIF", "GraphModule", "module_name", "node_name", "to_torch", "with_parameters"]


class GraphModule(torch.nn.Module):
    """The graph's nodes as submodules, stepped over the time axis of the input."""

    def __init__(self, graph: ir.Graph):
        super().__init__()
        from nolar.backend.cpu.graphops import build_execution_context

        self.order, predecessors, _ = build_execution_context(graph)
        self.preds = {
            name: [p for p in predecessors[name] if p in graph.nodes] for name in self.order
        }
        # Each node's kind among those torch computes (the others hand their input on).
        self.kinds = {name: kinds.kind_of(graph.nodes[name], _in_torch) for name in self.order}
        self.inputs = [n for n in self.order if kinds.engine_rule(graph.nodes[n]) == "input"]
        self.outputs = kinds.nodes_of(graph, "output")
        self.layers = torch.nn.ModuleDict()
        self.keys = {}
        for name, kind in self.kinds.items():
            if kind is not None and kind.torch_module is not None:
                key = module_name(name)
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
