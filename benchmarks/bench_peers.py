"""simulate_batch against snnTorch, Norse, SpikingJelly and Sinabs, batched, on the same
threads, in the same run.

    bash benchmarks/run_peers.sh [--quick]   (Python 3.11: torch 2.13 CPU and the peers)

Every side runs a batch of 128 samples, without gradients, on the same number of threads (1,
then 2), and samples per second are compared. Each side builds its network once, outside the
timing: the peers their modules, the native engine its plan (`nolar.compile`), which
`simulate_batch` then runs batch after batch. The peers run as their users run them: a
Linear layer and a LIF cell per layer, stepped in a Python loop over time; snnTorch's Leaky
gets the native decay (beta = 1 - 1/tau in float32) and threshold and resets to zero; Norse's LIFBoxCell
gets parameters for the same dynamics (its input scaled by tau). SpikingJelly runs in its
multi-step mode (each Linear over all the steps at once, LIFNode's own loop, no input decay)
and Sinabs with its LIF layers on (batch, steps, n) as its fastest users run them: SingleSpike,
MembraneReset, no input normalisation and the native decay (held as its alpha, train_alphas). With a constant input the peers compute the first layer once per batch, as the
native engine does. Every peer computes the native neuron, and each workload checks it: each
peer's output counts must equal the native engine's on at least 99% of the output neurons
(snnTorch fires with a spike function of >= 0 and Norse at the float32 below the threshold,
both then firing where the native engine does; torch's products sum in their own order, and
Norse and SpikingJelly write the leak as their own arithmetic: a few counts may differ); the
agreement is printed.
"""

from __future__ import annotations

import argparse
from functools import partial

import norse
import numpy as np
import snntorch as snn
import torch
from common import best_of, checked_counts, native_runner
from norse.torch import LIFBoxCell, LIFBoxParameters

from nolar import examples

BATCH = 128


def linear(node, scale=1.0):
    layer = torch.nn.Linear(node.weight.shape[1], node.weight.shape[0])
    layer.weight.data = torch.from_numpy(node.weight * np.float32(scale))
    layer.bias.data = torch.from_numpy(node.bias * np.float32(scale))
    return layer


def native_decay(lif) -> float:
    """The native engine's decay per step, 1 - 1/tau in float32: a peer given it decays to the
    bit as the native engine does."""
    return float(np.float32(1) - np.float32(1) / lif.tau[0])


def fire_at_threshold(u):
    """snnTorch's spike where mem - threshold >= 0, the native comparison (its default fires on
    > 0)."""
    return (u >= 0).float()


def snntorch_layers(graph):
    lifs = [graph.nodes[n] for n in ("lif1", "lif2")]
    return (
        [linear(graph.nodes["fc1"]), linear(graph.nodes["fc2"])],
        [
            snn.Leaky(
                beta=native_decay(lif),
                threshold=float(lif.v_threshold[0]),
                reset_mechanism="zero",
                spike_grad=fire_at_threshold,
            )
            for lif in lifs
        ],
    )


def norse_layers(graph):
    """LIFBoxCell steps v += dt * tau_mem_inv * (v_leak - v + i): with dt * tau_mem_inv = 1/tau
    and the input scaled by tau, that is v = (1 - 1/tau) v + i, the native neuron."""
    cells, layers = [], []
    for fc, lif in (("fc1", "lif1"), ("fc2", "lif2")):
        tau = float(graph.nodes[lif].tau[0])
        params = LIFBoxParameters(
            tau_mem_inv=torch.tensor(1000.0 / tau),
            # v > the float32 below the threshold is v >= the threshold: the native comparison
            v_th=torch.tensor(np.nextafter(graph.nodes[lif].v_threshold[0], np.float32(-np.inf))),
            v_leak=torch.tensor(0.0),
            v_reset=torch.tensor(0.0),
        )
        cells.append(LIFBoxCell(p=params, dt=0.001))
        layers.append(linear(graph.nodes[fc], scale=tau))
    return layers, cells


def run_peer(net, initial_states, x, steps, constant):
    """The peers' step loop: per step, each Linear then its LIF cell, cell(input, state) ->
    (spikes, state); returns the output layer's spike counts."""
    (fc1, fc2), (lif1, lif2) = net
    s1, s2 = initial_states
    counts = torch.zeros(x.shape[0], fc2.out_features)
    with torch.no_grad():
        h_constant = fc1(x) if constant else None
        for t in range(steps):
            h = h_constant if constant else fc1(x[:, t])
            z1, s1 = lif1(h, s1)
            z2, s2 = lif2(fc2(z1), s2)
            counts += z2
    return counts


def run_snntorch(net, x, steps, constant):
    return run_peer(net, [lif.init_leaky() for lif in net[1]], x, steps, constant)


def run_norse(net, x, steps, constant):
    return run_peer(net, [None, None], x, steps, constant)


def sj_layers(graph):
    from spikingjelly.activation_based import layer, neuron

    def lif(name):
        node = graph.nodes[name]
        return neuron.LIFNode(tau=float(node.tau[0]), v_threshold=float(node.v_threshold[0]),
                              decay_input=False, step_mode="m")  # fmt: skip

    return (
        layer.SeqToANNContainer(linear(graph.nodes["fc1"])),
        lif("lif1"),
        layer.SeqToANNContainer(linear(graph.nodes["fc2"])),
        lif("lif2"),
    )


def run_spikingjelly(net, x, steps, constant):
    from spikingjelly.activation_based import functional

    fc1, lif1, fc2, lif2 = net
    with torch.no_grad():
        if constant:  # the first layer once, its value every step
            h = fc1[0](x).unsqueeze(0).expand(steps, *x.shape[:1], -1)
        else:
            h = fc1(x.transpose(0, 1))  # (steps, batch, n)
        out = lif2(fc2(lif1(h)))
    for cell in (lif1, lif2):
        functional.reset_net(cell)
    return out.sum(dim=0)


def sinabs_layers(graph):
    import sinabs.layers as sl
    from sinabs.activation import MembraneReset, SingleSpike

    def lif(name):
        node = graph.nodes[name]
        tau = -1.0 / np.log1p(-1.0 / float(node.tau[0]))  # exp(-1/tau) = 1 - 1/node.tau
        layer = sl.LIF(tau_mem=tau, spike_threshold=float(node.v_threshold[0]),
                       spike_fn=SingleSpike, reset_fn=MembraneReset(), norm_input=False,
                       train_alphas=True)  # fmt: skip
        layer.alpha_mem.data.fill_(native_decay(node))  # its decay held as a value, to the bit
        return layer

    return (linear(graph.nodes["fc1"]), lif("lif1"), linear(graph.nodes["fc2"]), lif("lif2"))


def run_sinabs(net, x, steps, constant):
    fc1, lif1, fc2, lif2 = net
    with torch.no_grad():
        h = fc1(x).unsqueeze(1).expand(-1, steps, -1) if constant else fc1(x)  # (B, T, n)
        out = lif2(fc2(lif1(h)))
    for cell in (lif1, lif2):
        cell.reset_states()
    return out.sum(dim=1)


def workloads(quick: bool):
    rng = np.random.default_rng(11)
    scale = 10 if quick else 1
    g784 = examples.spiking_mlp(784, 1000, 10, seed=1)
    spikes784 = rng.random((BATCH, 100 // scale, 784)) < 0.1
    yield (f"784-1000-10, {100 // scale} steps, Bernoulli(0.1) each step", g784, spikes784, None, 3)
    constant = (rng.random((BATCH, 784)) < 0.1).astype(np.float32)
    yield (f"784-1000-10, {100 // scale} steps, constant input", g784, constant, 100 // scale, 3)
    g100 = examples.spiking_mlp(100, 100, 10, seed=1)
    spikes100 = rng.random((BATCH, 1000 // scale, 100)) < 0.1
    yield (
        f"100-100-10, {1000 // scale} steps, Bernoulli(0.1) each step",
        g100,
        spikes100,
        None,
        10,
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="fewer steps, one repeat")
    args = parser.parse_args()
    repeats = 1 if args.quick else 3
    print(
        f"torch {torch.__version__}, snnTorch {snn.__version__}, Norse {norse.__version__}; "
        f"batch {BATCH}; samples/s, best of {repeats}"
    )
    peers = ("snnTorch", "Norse", "SpikingJelly", "Sinabs")
    print(f"{'workload':50} {'thr':>3} {'native':>9} " + " ".join(f"{p:>12}" for p in peers)
          + f" {'vs fastest':>10}  target")  # fmt: skip
    single_thread = {}
    for name, graph, x, steps, target in workloads(args.quick):
        constant = steps is not None
        n_steps = steps if constant else x.shape[1]
        x_torch = torch.from_numpy(x.astype(np.float32))
        nets = {
            "snnTorch": (run_snntorch, snntorch_layers(graph)),
            "Norse": (run_norse, norse_layers(graph)),
            "SpikingJelly": (run_spikingjelly, sj_layers(graph)),
            "Sinabs": (run_sinabs, sinabs_layers(graph)),
        }
        native = native_runner(graph, x, steps)  # the computation timed below, checked here
        counts = checked_counts(native)
        ours = counts["lif2"]
        agreement = {
            p: float(np.mean(ours == run(net, x_torch, n_steps, constant).numpy()))
            for p, (run, net) in nets.items()
        }
        print(f"{'  output counts equal to the native ones':54}"
              + " ".join(f"{agreement[p]:12.2%}" for p in peers))  # fmt: skip
        for peer, agree in agreement.items():
            assert agree >= 0.99, f"{name}: {peer} agrees on only {agree:.2%} of output counts"
        for threads in (1, 2):
            torch.set_num_threads(threads)
            t_ours = best_of(partial(native, threads), repeats)
            times = {p: best_of(partial(run, net, x_torch, n_steps, constant), repeats)
                     for p, (run, net) in nets.items()}  # fmt: skip
            single_thread.setdefault(name, t_ours)
            low = min(times.values()) / t_ours
            verdict = "met" if low >= target else "MISSED"
            print(f"{name:50} {threads:3} {BATCH / t_ours:9.0f} "
                  + " ".join(f"{BATCH / times[p]:12.0f}" for p in peers)
                  + f" {low:9.1f}x  >= {target}x {verdict}")  # fmt: skip
        # One thread and two, alternating, so that both see the same machine.
        one = two = float("inf")
        for _ in range(max(repeats, 5)):
            one = min(one, best_of(partial(native, 1), 1))
            two = min(two, best_of(partial(native, 2), 1))
        scaling = one / two
        print(
            f"  2 threads against 1: {scaling:.2f}x  (target 1.8x) "
            f"{'met' if scaling >= 1.8 else 'MISSED'}"
        )
        if name.startswith("784") and not constant:
            events = float(x.sum()) * 1000 + float(counts["lif1"].sum()) * 10
            per_core = events / single_thread[name]
            print(
                f"  synaptic events/s on one core: {per_core:.2e}  (target 5e9) "
                f"{'met' if per_core >= 5e9 else 'MISSED'}"
            )


if __name__ == "__main__":
    main()
