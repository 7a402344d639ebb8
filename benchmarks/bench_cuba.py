"""A recurrent current-based network against snnTorch and Norse, batched, on the same threads,
in the same run.

    .venv-hls/bin/python benchmarks/bench_cuba.py [--quick]   (run_peers.sh runs it)

The network is the recurrent shape of NIR's Braille task: 12 inputs, 40 current-based LIF
neurons with a recurrent weight matrix, 7 current-based LIF outputs; 1000 steps of Bernoulli(0.1)
spikes, batch 128, no gradients. snnTorch runs Synaptic layers (a current, then the membrane,
the threshold taken off in the step after a spike) with the recurrent Linear applied to the
step before's spikes, as the native engine's back edge delivers them. Norse runs
LIFRecurrentCell and LIFCell, its users' recurrent current-based cells, which reset to 0
after a spike and scale their current by dt * tau_mem_inv: its weights are given divided by
that factor, and its ratio is taken against the native engine computing the same neuron (the
same network with reset="leak"). Each peer's output spike counts are checked against the
native engine's computing its neuron (at least 99% of neurons equal: Norse fires on >, as
its twin does here, and both peers round their own way) and printed. Each side builds its
network once, outside the timing (the native engine its plan, `nolar.compile`); the native
engine's two threads are then compared with its one.
"""

from __future__ import annotations

import argparse
from functools import partial

import norse
import numpy as np
import snntorch as snn
import torch
from common import best_of, checked_counts, native_runner
from norse.torch import LIFCell, LIFParameters, LIFRecurrentCell

from nolar import ir

BATCH, N_IN, N_H, N_OUT = 128, 12, 40, 7
ALPHA, BETA = 0.8, 0.9  # current and membrane decays per step


def network(rng, reset="subtract_next", above=False):
    """The network, its neurons resetting by `reset` (`above`: firing on v > 1, not v >= 1)."""
    weights = {
        "fc1": rng.normal(0, 0.6, (N_H, N_IN)).astype(np.float32),
        "rec": rng.normal(0, 0.15, (N_H, N_H)).astype(np.float32),
        "fc2": rng.normal(0, 0.5, (N_OUT, N_H)).astype(np.float32),
    }
    g = ir.Graph()
    g.add_node("input", ir.Input(input_type={"input": np.array([N_IN])}))
    for name in ("fc1", "cuba1", "rec", "fc2", "cuba2"):
        if name.startswith("cuba"):
            n = N_H if name == "cuba1" else N_OUT
            node = ir.CubaLIF(
                tau_syn=1 / (1 - ALPHA),
                tau_mem=1 / (1 - BETA),
                # the next float32 above 1 fires on exactly the membranes above 1
                v_threshold=np.nextafter(np.ones(n, np.float32), np.float32(2))
                if above
                else np.ones(n, np.float32),
                reset=reset,
            )
        else:
            node = ir.Affine(weight=weights[name])
        g.add_node(name, node)
    g.add_node("output", ir.Output())
    edges = [
        ("input", "fc1"),
        ("fc1", "cuba1"),
        ("cuba1", "rec"),
        ("rec", "cuba1"),
        ("cuba1", "fc2"),
        ("fc2", "cuba2"),
        ("cuba2", "output"),
    ]
    for edge in edges:
        g.add_edge(*edge)
    return g, weights


def linear(weight):
    layer = torch.nn.Linear(weight.shape[1], weight.shape[0], bias=False)
    layer.weight.data = torch.from_numpy(weight)
    return layer


def run_snntorch(weights, x, steps):
    fc1, rec, fc2 = (linear(weights[k]) for k in ("fc1", "rec", "fc2"))
    syn1 = snn.Synaptic(alpha=ALPHA, beta=BETA, spike_grad=lambda u: (u >= 0).float())
    syn2 = snn.Synaptic(alpha=ALPHA, beta=BETA, spike_grad=lambda u: (u >= 0).float())
    i1, v1 = syn1.init_synaptic()
    i2, v2 = syn2.init_synaptic()
    z1 = torch.zeros(x.shape[0], N_H)
    counts = torch.zeros(x.shape[0], N_OUT)
    with torch.no_grad():
        for t in range(steps):
            z1, i1, v1 = syn1(fc1(x[:, t]) + rec(z1), i1, v1)
            z2, i2, v2 = syn2(fc2(z1), i2, v2)
            counts += z2
    return counts


# Norse's membrane takes its current times dt * tau_mem_inv = 1 - BETA: the native neuron's
# with every weight divided by it.
NORSE_SCALE = 1.0 / (1.0 - BETA)


def run_norse(weights, x, steps):
    params = LIFParameters(
        tau_syn_inv=torch.tensor((1 - ALPHA) * 1000.0),
        tau_mem_inv=torch.tensor((1 - BETA) * 1000.0),
        v_th=torch.tensor(1.0),
        v_leak=torch.tensor(0.0),
        v_reset=torch.tensor(0.0),
    )
    cell1 = LIFRecurrentCell(N_IN, N_H, p=params, autapses=True, dt=0.001)
    scaled = {k: (w * np.float32(NORSE_SCALE)).astype(np.float32) for k, w in weights.items()}
    cell1.input_weights.data = torch.from_numpy(scaled["fc1"])
    cell1.recurrent_weights.data = torch.from_numpy(scaled["rec"])
    fc2, cell2 = linear(scaled["fc2"]), LIFCell(p=params, dt=0.001)
    s1 = s2 = None
    counts = torch.zeros(x.shape[0], N_OUT)
    with torch.no_grad():
        for t in range(steps):
            z1, s1 = cell1(x[:, t], s1)
            z2, s2 = cell2(fc2(z1), s2)
            counts += z2
    return counts


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="fewer steps, one repeat")
    args = parser.parse_args()
    repeats, steps = (1, 100) if args.quick else (3, 1000)
    rng = np.random.default_rng(3)
    graph, weights = network(rng)
    # Norse's neuron, with the same weights: a reset to 0, firing on v > v_th.
    graph_leak, _ = network(np.random.default_rng(3), reset="leak", above=True)
    x = rng.random((BATCH, steps, N_IN)) < 0.1
    x_torch = torch.from_numpy(x.astype(np.float32))
    # The native runs timed below, checked here.
    ours, leak = native_runner(graph, x), native_runner(graph_leak, x)
    agreement = {}
    for peer, run, native in (("snnTorch", run_snntorch, ours), ("Norse", run_norse, leak)):
        ours_counts = checked_counts(native)["cuba2"]
        theirs = run(weights, x_torch, steps).numpy()
        agreement[peer] = agree = float(np.mean(ours_counts == theirs))
        assert agree >= 0.99, f"{peer} agrees on only {agree:.2%} of output counts"
        assert theirs.sum() > 0, f"{peer}'s network fires nothing"
    print(
        f"torch {torch.__version__}, snnTorch {snn.__version__}, Norse {norse.__version__}; "
        f"batch {BATCH}; samples/s, best of {repeats}; output counts equal the native engine's "
        f"on {agreement['snnTorch']:.2%} (snnTorch), {agreement['Norse']:.2%} (Norse)"
    )
    print(
        f"{'workload':50} {'thr':>3} {'native':>9} {'snnTorch':>9} {'Norse':>9} "
        f"{'vs snnT':>8} {'vs Norse':>8}  target"
    )
    name = f"12-40(rec CubaLIF)-7 CubaLIF, {steps} steps"
    for threads in (1, 2):
        torch.set_num_threads(threads)
        t_ours = best_of(partial(ours, threads), repeats)
        t_snn = best_of(partial(run_snntorch, weights, x_torch, steps), repeats)
        t_norse = best_of(partial(run_norse, weights, x_torch, steps), repeats)
        t_leak = best_of(partial(leak, threads), repeats)
        low = min(t_snn / t_ours, t_norse / t_leak)
        print(
            f"{name:50} {threads:3} {BATCH / t_ours:9.0f} {BATCH / t_snn:9.0f} "
            f"{BATCH / t_norse:9.0f} {t_snn / t_ours:7.1f}x {t_norse / t_leak:7.1f}x  >= 10x "
            f"{'met' if low >= 10 else 'MISSED'}"
        )
    # One thread and two, alternating, so that both see the same machine.
    one = two = float("inf")
    for _ in range(max(repeats, 5)):
        one = min(one, best_of(partial(ours, 1), 1))
        two = min(two, best_of(partial(ours, 2), 1))
    print(f"native, 2 threads against 1: {one / two:.2f}x  (target 1.8x) "
          f"{'met' if one / two >= 1.8 else 'MISSED'}")  # fmt: skip


if __name__ == "__main__":
    main()
