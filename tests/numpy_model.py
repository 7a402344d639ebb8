"""A plain numpy model of the simulator's step loop, written from the documented semantics.

It is the reference the native engine is checked against: same setup, same per-step rules,
numpy's own arithmetic.
"""

import numpy as np
from nolar.backend.cpu.graphops import build_execution_context, saturate

from nolar import ir
from nolar.backend.config import CompileConfig


def simulate(graph, input_data=None, n_steps=1, step_by_step=False):
    precision = CompileConfig().target_precision
    if input_data is None:
        input_data = {}
        for name, node in graph.nodes.items():
            if isinstance(node, ir.Input):
                spec = node.input_type
                if isinstance(spec, dict):
                    input_data[name] = np.zeros(next(iter(spec.values())), np.float32)
                elif isinstance(spec, np.ndarray):
                    input_data[name] = np.zeros(spec, np.float32)
    order, preds, _ = build_execution_context(graph)
    acts, mem, counts, states = {}, {}, {}, []
    for name, node in graph.nodes.items():
        if isinstance(node, ir.LIF):
            mem[name] = np.zeros(node.v_threshold.shape[0], np.float32)
    for _ in range(n_steps):
        for key in input_data:
            acts[key] = input_data[key]
        for name in order:
            node = graph.nodes[name]
            if isinstance(node, ir.Input):
                acts.setdefault(name, np.zeros(1, np.float32))
                continue
            if isinstance(node, ir.Output):
                p = preds[name]
                if p and p[0] in acts:
                    acts[name] = acts[p[0]]
                continue
            act_list = [acts[p] for p in preds[name] if p in acts]
            if not act_list:
                continue
            if all(a.shape == act_list[0].shape for a in act_list):
                inp = np.sum(act_list, axis=0)
            else:
                inp = act_list[0].copy()
                for a in act_list[1:]:
                    if a.shape == inp.shape:
                        inp += a
            if isinstance(node, ir.Affine):
                w = node.weight
                b = node.bias if node.bias is not None else np.zeros(w.shape[0])
                flat = inp.flatten()
                out = (
                    saturate(np.dot(w, flat) + b, precision)
                    if flat.shape[0] == w.shape[1]
                    else flat
                )
            elif isinstance(node, ir.LIF):
                m = mem[name]
                decay = 1.0 - 1.0 / node.tau
                m = decay * (m - node.v_leak) + node.v_leak
                if inp.shape[0] >= m.shape[0]:
                    m = m + inp[: m.shape[0]]
                m = saturate(m, precision)
                spikes = (m >= node.v_threshold).astype(np.float32)
                m = m * (1.0 - spikes) + node.v_leak * spikes
                mem[name] = m
                counts[name] = counts.get(name, 0) + int(np.sum(spikes))
                out = spikes
            else:
                out = inp
            acts[name] = out
        if step_by_step:
            states.append(
                {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in acts.items()}
            )
    outputs = {
        n: acts[n] for n, node in graph.nodes.items() if isinstance(node, ir.Output) and n in acts
    }
    return outputs, counts, states
