"""A plain numpy model of the simulator's and the profiler's step loops and of the profiler's
cost model, written from the documented semantics.

It is the reference the native engine is checked against (same setup, same per-step rules,
numpy's own arithmetic) and the baseline of the benchmarks.
"""

import dataclasses
import time

import numpy as np
from nolar.backend.cpu.graphops import build_execution_context, saturate
from nolar.backend.cpu.profiler import ProfileResult, get_energy_preset

from nolar import ir
from nolar.backend.config import CompileConfig


def default_inputs(graph):
    inputs = {}
    for name, node in graph.nodes.items():
        if isinstance(node, ir.Input):
            spec = node.input_type
            if isinstance(spec, dict):
                inputs[name] = np.zeros(next(iter(spec.values())), np.float32)
            elif isinstance(spec, np.ndarray):
                inputs[name] = np.zeros(spec, np.float32)
    return inputs


def membranes(graph):
    mem = {}
    for name, node in graph.nodes.items():
        if isinstance(node, ir.LIF):
            mem[name] = np.zeros(node.v_threshold.shape[0], np.float32)
    return mem


def combine(act_list):
    if all(a.shape == act_list[0].shape for a in act_list):
        return np.sum(act_list, axis=0)
    inp = act_list[0].copy()
    for a in act_list[1:]:
        if a.shape == inp.shape:
            inp += a
    return inp


def update(name, node, inp, mem, counts, precision, neuron_counts=None):
    if isinstance(node, ir.Affine):
        w = node.weight
        b = node.bias if node.bias is not None else np.zeros(w.shape[0])
        flat = inp.flatten()
        if flat.shape[0] != w.shape[1]:
            return flat
        return saturate(np.dot(w, flat) + b, precision)
    if isinstance(node, ir.LIF):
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
        if neuron_counts is not None:
            neuron_counts[name] = neuron_counts.get(name, 0) + spikes.astype(np.int64)
        return spikes
    return inp


class Loop:
    """Activations, membranes and spike counts of one run, advanced a timestep at a time."""

    def __init__(self, graph, input_data, placeholder):
        self.graph = graph
        self.inputs = input_data
        self.placeholder = placeholder  # the simulator's zero vector for an unfed Input
        self.precision = CompileConfig().target_precision
        self.order, self.preds, _ = build_execution_context(graph)
        self.acts, self.counts = {}, {}
        self.mem = membranes(graph)
        self.latency_ns = {}
        self.neuron_counts = {}

    def step(self, timed=False):
        acts = self.acts
        for key in self.inputs:
            acts[key] = self.inputs[key]
        for name in self.order:
            node = self.graph.nodes[name]
            if isinstance(node, ir.Input):
                if self.placeholder:
                    acts.setdefault(name, np.zeros(1, np.float32))
                continue
            if isinstance(node, ir.Output):
                p = self.preds[name]
                if p and p[0] in acts:
                    acts[name] = acts[p[0]]
                continue
            act_list = [acts[p] for p in self.preds[name] if p in acts]
            if not act_list:
                continue
            inp = combine(act_list)
            start = time.perf_counter_ns() if timed else 0
            acts[name] = update(
                name, node, inp, self.mem, self.counts, self.precision, self.neuron_counts
            )
            if timed:
                elapsed = time.perf_counter_ns() - start
                self.latency_ns[name] = self.latency_ns.get(name, 0) + elapsed

    def activation_bytes(self):
        return sum(v.nbytes for v in self.acts.values() if isinstance(v, np.ndarray))


def simulate(graph, input_data=None, n_steps=1, step_by_step=False):
    loop = Loop(graph, default_inputs(graph) if input_data is None else input_data, True)
    states = []
    for _ in range(n_steps):
        loop.step()
        if step_by_step:
            states.append(
                {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in loop.acts.items()}
            )
    outputs = {
        n: loop.acts[n]
        for n, node in graph.nodes.items()
        if isinstance(node, ir.Output) and n in loop.acts
    }
    return outputs, loop.counts, states


# ---- the profiler ----

STATE_ATTRS = {"tau", "v_threshold", "v_leak", "r"}
WEIGHT_ATTRS = ("weight", "bias", "running_mean", "running_var", "gamma", "beta")


def _io(node):
    return isinstance(node, (ir.Input, ir.Output))


def _conv(node):
    return isinstance(node, (ir.Conv2d, ir.Conv1d))


def _fields(node):
    return (
        [f.name for f in dataclasses.fields(node)]
        if hasattr(node, "__dataclass_fields__")
        else None
    )


def memory(graph):
    weight = state = 0
    for node in graph.nodes.values():
        if _io(node):
            continue
        names = _fields(node)
        pairs = (
            [(n, n in STATE_ATTRS) for n in names]
            if names is not None
            else [(n, False) for n in WEIGHT_ATTRS] + [(n, True) for n in STATE_ATTRS]
        )
        for n, is_state in pairs:
            value = getattr(node, n, None)
            if isinstance(value, np.ndarray):
                if is_state:
                    state += value.nbytes
                else:
                    weight += value.nbytes
    return weight, state


def macs_per_step(graph):
    total = 0
    for node in graph.nodes.values():
        if isinstance(node, ir.Affine):
            total += node.weight.shape[0] * node.weight.shape[1]
        elif _conv(node):
            total += int(np.prod(node.weight.shape))
        elif _fields(node) is not None:
            for n in _fields(node):
                v = getattr(node, n, None)
                if not isinstance(v, np.ndarray):
                    continue
                if "weight" in n and "cheap" not in n:
                    if v.ndim >= 2:
                        total += int(np.prod(v.shape))
                elif "cheap_weight" in n and v.ndim == 4:
                    total += v.shape[0] * v.shape[2] * v.shape[3]
    return total


def _core(node):
    c = getattr(node, "core_id", None)
    return int(c) if c else 0


def _or(value, fallback):
    return fallback if value is None else value


def profile(graph, input_data=None, n_steps=1, energy_preset="neuromorphic_int8", **overrides):
    preset = get_energy_preset(energy_preset)
    mac_pj = _or(overrides.get("energy_per_mac_pj"), preset["mac_pj"])
    spike_pj = _or(overrides.get("energy_per_spike_pj"), preset["spike_pj"])
    read_pj = _or(overrides.get("energy_per_sram_read_pj"), preset["sram_read_pj"])
    write_pj = _or(overrides.get("energy_per_sram_write_pj"), preset["sram_write_pj"])

    r = ProfileResult()
    weight_mem, state_mem = memory(graph)
    r.weight_memory_bytes, r.state_memory_bytes = weight_mem, state_mem
    r.mac_ops = macs_per_step(graph) * n_steps

    loop = Loop(graph, default_inputs(graph) if input_data is None else input_data, False)
    peak = 0
    total_start = time.perf_counter_ns()
    for _ in range(n_steps):
        loop.step(timed=True)
        peak = max(peak, loop.activation_bytes())
    r.total_latency_us = (time.perf_counter_ns() - total_start) / 1000.0
    r.per_node_latency = {k: v / 1000.0 for k, v in loop.latency_ns.items()}
    r.peak_memory_bytes = peak + weight_mem + state_mem
    r.spike_counts = loop.counts

    lifs = [n for n in graph.nodes.values() if isinstance(n, ir.LIF)]
    reads = (weight_mem + 3) // 4 + sum(n.v_threshold.shape[0] * n_steps for n in lifs)
    writes = sum(n.v_threshold.shape[0] * n_steps for n in lifs)
    r.total_sram_accesses = reads + writes
    mac_e = r.mac_ops * mac_pj
    spike_e = sum(r.spike_counts.values()) * spike_pj
    sram_e = reads * read_pj + writes * write_pj
    r.energy_estimate_uj = (mac_e + spike_e + sram_e) / 1e6
    r.mac_energy_uj, r.spike_energy_uj, r.sram_energy_uj = mac_e / 1e6, spike_e / 1e6, sram_e / 1e6
    r.energy_preset = energy_preset

    core_macs, core_spikes, core_words = {}, {}, {}
    for name, node in graph.nodes.items():
        if _io(node):
            continue
        core = _core(node)
        if name in r.per_node_latency:
            r.per_core_latency[core] = r.per_core_latency.get(core, 0.0) + r.per_node_latency[name]
        pj = 0.0
        if isinstance(node, ir.Affine) or _conv(node):
            w = node.weight
            macs = (int(np.prod(w.shape)) if _conv(node) else w.shape[0] * w.shape[1]) * n_steps
            words = (w.nbytes + (node.bias.nbytes if node.bias is not None else 0) + 3) // 4
            pj = macs * mac_pj + words * read_pj
            core_macs[core] = core_macs.get(core, 0) + macs
            core_words[core] = core_words.get(core, 0) + words
        elif isinstance(node, ir.LIF):
            spikes = r.spike_counts.get(name, 0)
            steps = node.v_threshold.shape[0] * n_steps
            pj = spikes * spike_pj + steps * (read_pj + write_pj)
            r.neuron_utilization[name] = spikes / max(steps, 1)
        if pj > 0:
            r.per_layer_energy_uj[name] = pj / 1e6
        if name in r.spike_counts:
            core_spikes[core] = core_spikes.get(core, 0) + r.spike_counts[name]
    for core in {**core_macs, **core_spikes, **core_words}:
        pj = (
            core_macs.get(core, 0) * mac_pj
            + core_spikes.get(core, 0) * spike_pj
            + core_words.get(core, 0) * read_pj
        )
        r.per_core_energy[core] = pj / 1e6
    return r


def simulate_sequence(graph, inputs_at, n_steps):
    """One sample whose inputs change every step: `inputs_at(t)` gives the input mapping of
    step t. Returns the outputs at the last step, per-neuron spike counts, and per step every
    activation and membrane (copies)."""
    loop = Loop(graph, inputs_at(0) if n_steps else {}, True)
    acts, mems = [], []
    for t in range(n_steps):
        loop.inputs = inputs_at(t)
        loop.step()
        acts.append({k: np.array(v, copy=True) for k, v in loop.acts.items()})
        mems.append({k: np.array(v, copy=True) for k, v in loop.mem.items()})
    outputs = {
        name: loop.acts[name]
        for name, node in graph.nodes.items()
        if isinstance(node, ir.Output) and name in loop.acts
    }
    return outputs, loop.neuron_counts, acts, mems
