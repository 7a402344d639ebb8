"""A NOLAR graph inside NeuroBench's harness, run on NOLAR's engine (needs neurobench and
torch).

    from neurobench.benchmarks import Benchmark
    from neurobench.metrics.static import Footprint, ConnectionSparsity
    from neurobench.metrics.workload import (
        ActivationSparsity, ClassificationAccuracy, SynapticOperations)
    from nolar.interop.neurobench import NolarModel

    model = NolarModel(graph, n_steps=100, encoding="rate")
    loader = DataLoader(TensorDataset(x, y), batch_size=256)   # shuffle=False: see below
    results = Benchmark(model, loader, [], [], [[Footprint, ConnectionSparsity],
        [ClassificationAccuracy, ActivationSparsity, SynapticOperations]]).run()

Each batch runs on NOLAR's engine as `evaluate` runs a shard; the values of that run are then
handed to NeuroBench's hooks, so NeuroBench's own metric classes compute their figures from
them: the layer inputs of every step to the connection hooks (the torch layers of
`to_torch(graph)` hold the weights they binarise), the spikes of every step to the activation
hooks. The model returns the predicted classes (no post-processor needed). Rate coding draws
each spike from the sample's index in the data set: with the samples in order (no shuffling),
the figures equal those of `nolar.evaluate` on the same data.

A layer read only by the next step (a recurrent Affine on a back edge) is handed, at step t,
the input it computed from at step t - 1 (zeros at the first): NeuroBench's recurrent layers
read the step before's spikes, so it counts what `evaluate` counts.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import torch
from neurobench.models import NeuroBenchModel

from nolar import ir
from nolar.interop.torch import to_torch
from nolar.kinds.torch_layers import LIF, CubaLIF
from nolar.sim.activity import read_next_step_only, weighted_layers
from nolar.sim.batch import Compiled, thread_count
from nolar.sim.evaluation import prepare, run_shard

__all__ = ["NolarModel"]


class NolarModel(NeuroBenchModel):
    """`graph` as a NeuroBench model: a call takes a batch (B, *S), or (B, T, *S) for the
    encodings with a step axis, and returns the predicted classes, int64 (B,). The arguments
    are `evaluate`'s; `graph` may be a plan (`nolar.compile`), which every batch runs."""

    def __init__(
        self,
        graph: ir.Graph,
        n_steps: int,
        *,
        encoding: str = "rate",
        seed: int = 0,
        readout: str | None = None,
        readout_by: str | None = None,
        time_major: bool = False,
        delta_threshold: float = 0.1,
        threads: int | None = None,
    ):
        super().__init__()
        plan = graph if isinstance(graph, Compiled) else None
        self.graph = graph = graph if plan is None else plan.graph
        self.options = dict(
            n_steps=n_steps,
            encoding=encoding,
            seed=seed,
            readout=readout,
            readout_by=readout_by,
            time_major=time_major,
            delta_threshold=delta_threshold,
        )
        self.threads = thread_count(threads)
        self.net = to_torch(graph)
        for neuron in (LIF, CubaLIF):  # the firing layers' spikes: activation sparsity
            self.add_activation_module(neuron)
        self.samples_seen = 0  # the data-set index of the next batch's first sample
        self.compiled = plan  # the graph compiled for the samples' shapes, kept between batches
        self.plan = plan  # the user's plan, which no batch of other shapes replaces

    def __net__(self) -> torch.nn.Module:
        return self.net

    def reset(self) -> None:
        """Starts the data set again (rate coding draws from each sample's index)."""
        self.samples_seen = 0

    def __call__(self, batch: Any) -> torch.Tensor:
        data = batch.detach().cpu().numpy() if isinstance(batch, torch.Tensor) else batch
        prepared = prepare(self.graph, data, **self.options, compiled=self.compiled, plan=self.plan)
        self.compiled = compiled = prepared.compiled
        steps = prepared.n_steps
        layers = [name for _, name in weighted_layers(compiled)]
        feeding = {name: self._predecessors(name, compiled.order) for name in layers}
        record = tuple(
            dict.fromkeys([*compiled.neurons, *(p for f in feeding.values() for p, _ in f)])
        )
        shard = {name: np.asarray(value) for name, value in prepared.arrays.items()}
        result = run_shard(
            compiled,
            shard,
            self.samples_seen,
            steps,
            prepared.coding,
            prepared.readout,
            self.threads,
            record=record,
        )
        self.samples_seen += prepared.n
        self._feed_hooks(compiled, result["records"], feeding, steps)
        return torch.from_numpy(result["scores"].argmax(axis=1).astype(np.int64))

    def _predecessors(self, name: str, order: list[str]) -> list[tuple[str, bool]]:
        """(node, whether it arrives from the step before) of each value a layer adds up."""
        position = {n: k for k, n in enumerate(order)}
        return [
            (src, position[src] >= position[name])
            for src, dst in self.graph.edges
            if dst == name and src in position
        ]

    def _feed_hooks(self, compiled, records, feeding, steps: int) -> None:
        modules = {id(self.net.layers[key]): name for name, key in self.net.keys.items()}
        shifted = read_next_step_only(self.graph, compiled.order)
        for hook in self.connection_hooks:
            name = modules.get(id(hook.layer))
            if name not in feeding:
                continue
            inputs = _layer_inputs(records, feeding[name], steps)
            if name in shifted:  # computed at step t for step t + 1: NeuroBench's step t + 1
                inputs = np.concatenate([np.zeros_like(inputs[:, :1]), inputs[:, :-1]], axis=1)
            # A Linear takes its input flat, a convolution in its (C, H, W) shape.
            flat = isinstance(hook.layer, torch.nn.Linear)
            shape = (-1,) if flat else compiled.inputs[name]
            for t in range(steps):
                x = torch.from_numpy(np.ascontiguousarray(inputs[:, t]))
                hook.hook_fn(hook.layer, (x.reshape(x.shape[0], *shape),))
        for hook in self.activation_hooks:
            name = modules.get(id(hook.layer))
            if name not in records:
                continue
            spikes = records[name]
            for t in range(steps):
                out = torch.from_numpy(np.ascontiguousarray(spikes[:, t], dtype=np.float32))
                hook.hook_fn(hook.layer, (out,), out)


def _layer_inputs(records, sources: list[tuple[str, bool]], steps: int) -> np.ndarray:
    """A layer's input at every step, (B, T, n): its predecessors' values added up, those of
    a back edge as they were the step before (zeros at the first)."""
    total = None
    for src, from_before in sources:
        values = np.asarray(records[src], np.float32)
        values = values.reshape(values.shape[0], steps, -1)
        if from_before:
            values = np.concatenate([np.zeros_like(values[:, :1]), values[:, :-1]], axis=1)
        total = values if total is None else total + values
    return total
