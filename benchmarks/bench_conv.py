"""A convolutional spiking network against snnTorch, Norse, Sinabs and SpikingJelly, batched,
on the same threads, in the same run.

    .venv-hls/bin/python benchmarks/bench_conv.py [--quick] [--density 0.1]   (run_peers.sh runs it)

The network is the topology of the NIR paper's spiking CNN (event-camera input 2x34x34; conv
2->16 5x5 stride 2 padding 1, IF; conv 16->16 3x3 padding 1, IF; sum pooling 2x2; conv 16->8
3x3 padding 1, IF; sum pooling 2x2; flatten; dense 128->256, IF; dense 256->10, IF) with
weights of our own; 100 steps of sparse events (2% of the pixels each step), batch 64, no
gradients. Each peer runs as its users run it: snnTorch and Norse step torch's Conv2d and
Linear layers over the whole batch each step (snnTorch's Leaky without leak and its default
reset, Norse's IAFCell); Sinabs and SpikingJelly run every stateless layer over all the steps
at once (Sinabs's IAFSqueeze on (batch x steps, ...), SpikingJelly's multi-step mode on (steps,
batch, ...)). Each peer's neuron differs in its reset and its comparison, so each is timed
against the native engine computing that peer's neuron, with the same weights (snnTorch: the
threshold taken off in the next step; Norse's IAFCell: a reset to 0, firing on >; Sinabs's
default IAFSqueeze: several spikes a step, subtracted; SpikingJelly's IFNode: a reset to 0);
each peer's output counts are checked against that twin's (at least 99% of neurons equal) and
printed. Each side builds its network once, outside the timing (the native engine its plan,
`nolar.compile`).
"""

from __future__ import annotations

import argparse
from functools import partial

import numpy as np
import snntorch as snn
import torch
from common import best_of, checked_counts, native_runner

from nolar import ir

BATCH = 64
LAYERS = [
    ("conv", (16, 2, 5, 5), 2, 1),
    ("if", (16, 16, 16)),
    ("conv", (16, 16, 3, 3), 1, 1),
    ("if", (16, 16, 16)),
    ("pool",),
    ("conv", (8, 16, 3, 3), 1, 1),
    ("if", (8, 8, 8)),
    ("pool",),
    ("flatten",),
    ("dense", (256, 128)),
    ("if", (256,)),
    ("dense", (10, 256)),
    ("if", (10,)),
]


# Each peer's neuron, as the native engine computes it: (reset, spikes, fires on >).
NEURONS = {
    "snnTorch": ("subtract_next", "single", False),
    "Norse": ("leak", "single", True),
    "Sinabs": ("subtract", "multi", False),
    "SpikingJelly": ("leak", "single", False),
}


def network(rng, reset="subtract_next", spikes="single", above=False):
    """The network with the given neuron (`above`: fires on v > 1 rather than v >= 1)."""
    g = ir.Graph()
    g.add_node("input", ir.Input(input_type={"input": np.array([2, 34, 34])}))
    prev, weights = "input", []
    for i, layer in enumerate(LAYERS):
        name = f"{layer[0]}{i}"
        if layer[0] in ("conv", "dense"):
            shape = layer[1]
            w = rng.normal(0, 2.5 / np.sqrt(np.prod(shape[1:])), shape).astype(np.float32)
            weights.append(w)
            node = (
                ir.Conv2d(weight=w, stride=layer[2], padding=layer[3])
                if layer[0] == "conv"
                else ir.Affine(weight=w)
            )
        elif layer[0] == "if":
            ones = np.ones((layer[1][0],) + (1,) * (len(layer[1]) - 1), np.float32)
            if above:  # the next float32 above 1: fires on exactly the membranes above 1
                ones = np.nextafter(ones, np.float32(2))
            node = ir.LIF(tau=np.inf, v_threshold=ones, v_leak=0.0, reset=reset, spikes=spikes)
        elif layer[0] == "pool":
            node = ir.SumPool2d(kernel_size=(2, 2))
        else:
            node = ir.Flatten()
        g.add_node(name, node)
        g.add_edge(prev, name)
        prev = name
    g.add_node("output", ir.Output())
    g.add_edge(prev, "output")
    return g, weights


def run_snntorch(weights, x, steps):
    def leaky(shape):
        return snn.Leaky(beta=1.0, init_hidden=True, spike_grad=lambda u: (u >= 0).float())

    net = torch.nn.Sequential(*torch_layers(weights, leaky, sum_pool))
    counts = torch.zeros(x.shape[0], 10)
    with torch.no_grad():
        for t in range(steps):
            counts += net(x[:, t])
    return counts


def sum_pool():
    """torch's fastest 2x2 sum pooling: one average-pooling kernel that divides by 1."""
    return torch.nn.AvgPool2d(2, divisor_override=1)


def torch_layers(weights, neuron, pool):
    """The network's torch layers, with `neuron(shape)` and `pool()` for the spiking parts."""
    layers, w = [], iter(weights)
    for layer in LAYERS:
        if layer[0] in ("conv", "dense"):
            weight = next(w)
            module = (
                torch.nn.Conv2d(weight.shape[1], weight.shape[0], weight.shape[2:],
                                stride=layer[2], padding=layer[3], bias=False)
                if layer[0] == "conv"
                else torch.nn.Linear(weight.shape[1], weight.shape[0], bias=False)
            )  # fmt: skip
            module.weight.data = torch.from_numpy(weight)
            layers.append(module)
        elif layer[0] == "if":
            layers.append(neuron(layer[1]))
        elif layer[0] == "pool":
            layers.append(pool())
        else:
            layers.append(torch.nn.Flatten())
    return layers


def run_norse(weights, x, steps):
    import norse.torch as nt

    net = nt.SequentialState(*torch_layers(weights, lambda shape: nt.IAFCell(),
                                           sum_pool))  # fmt: skip
    counts, state = torch.zeros(x.shape[0], 10), None
    with torch.no_grad():
        for t in range(steps):
            out, state = net(x[:, t], state)
            counts += out
    return counts


def run_sinabs(weights, x, steps):
    import sinabs.layers as sl

    batch = x.shape[0]
    net = torch.nn.Sequential(*torch_layers(weights, lambda shape: sl.IAFSqueeze(batch_size=batch),
                                            lambda: sl.SumPool2d(2)))  # fmt: skip
    with torch.no_grad():
        out = net(x.reshape(batch * steps, *x.shape[2:]))  # (batch x steps, ...), time inside
    return out.reshape(batch, steps, -1).sum(dim=1)


def run_spikingjelly(weights, x, steps):
    from spikingjelly.activation_based import functional, layer, neuron

    layers = torch_layers(weights, lambda shape: neuron.IFNode(), sum_pool)
    wrapped = [m if isinstance(m, neuron.IFNode) else layer.SeqToANNContainer(m) for m in layers]
    net = torch.nn.Sequential(*wrapped)
    functional.set_step_mode(net, "m")
    with torch.no_grad():
        out = net(x.transpose(0, 1))  # (steps, batch, ...)
    functional.reset_net(net)
    return out.sum(dim=0)


TWIN_ROW = "  native, computing each peer's neuron"
PEERS = {"Norse": run_norse, "Sinabs": run_sinabs, "SpikingJelly": run_spikingjelly}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="fewer steps, one repeat")
    parser.add_argument("--density", type=float, default=0.02, help="pixels active per step")
    args = parser.parse_args()
    repeats, steps = (1, 20) if args.quick else (3, 100)
    rng = np.random.default_rng(5)
    _, weights = network(rng)
    x = rng.random((BATCH, steps, 2, 34, 34)) < args.density
    x_torch = torch.from_numpy(x.astype(np.float32))
    twins = {  # the same weights, each peer's neuron
        peer: network(np.random.default_rng(5), *neuron)[0] for peer, neuron in NEURONS.items()
    }
    peers = {"snnTorch": run_snntorch, **PEERS}
    runners = {p: native_runner(g, x) for p, g in twins.items()}  # timed below, checked here
    agreement = {}
    for peer, run in peers.items():
        ours = checked_counts(runners[peer])["if12"]
        theirs = run(weights, x_torch, steps).numpy()
        agreement[peer] = agree = float(np.mean(ours == theirs))
        assert agree >= 0.99, f"{peer} agrees on only {agree:.2%} of output counts"
        assert theirs.sum() > 0, f"{peer}'s network fires nothing"
    print(
        f"torch {torch.__version__}, snnTorch {snn.__version__}; batch {BATCH}; samples/s, "
        f"best of {repeats}; output counts equal the native engine's computing each peer's "
        "neuron on " + ", ".join(f"{a:.2%} ({p})" for p, a in agreement.items())
    )
    print(f"{'workload':44} {'thr':>3} " + " ".join(f"{p:>12}" for p in peers)
          + f" {'vs fastest':>10}")  # fmt: skip
    name = f"NIR paper CNN topology, {args.density:.0%} events, {steps} steps"
    native_rate = {}
    for threads in (1, 2):
        torch.set_num_threads(threads)
        rates = {p: BATCH / best_of(partial(run, weights, x_torch, steps), repeats)
                 for p, run in peers.items()}  # fmt: skip
        # Each peer against the native engine computing its neuron.
        native = {p: BATCH / best_of(partial(r, threads), repeats) for p, r in runners.items()}
        native_rate[threads] = native["snnTorch"]
        low = min(native[p] / rates[p] for p in peers)
        print(f"{name:44} {threads:3} " + " ".join(f"{rates[p]:12.1f}" for p in peers)
              + f" {low:9.1f}x")  # fmt: skip
        print(f"{TWIN_ROW:48} "
              + " ".join(f"{native[p]:12.1f}" for p in peers))  # fmt: skip
    print(f"native, 2 threads against 1: {native_rate[2] / native_rate[1]:.2f}x")


if __name__ == "__main__":
    main()
