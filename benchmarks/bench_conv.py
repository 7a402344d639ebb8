"""A convolutional spiking network against snnTorch, batched, on the same threads, in the same
run.

    .venv-hls/bin/python benchmarks/bench_conv.py [--quick]   (run_peers.sh runs it)

The network is the topology of the NIR paper's spiking CNN (event-camera input 2x34x34; conv
2->16 5x5 stride 2 padding 1, IF; conv 16->16 3x3 padding 1, IF; sum pooling 2x2; conv 16->8
3x3 padding 1, IF; sum pooling 2x2; flatten; dense 128->256, IF; dense 256->10, IF) with
weights of our own; 100 steps of sparse events (2% of the pixels each step), batch 32, no
gradients. snnTorch runs torch's Conv2d and Linear layers on the whole batch each step (what
its users run) and Leaky neurons with no leak and its default reset (the threshold subtracted
in the step after a spike); its output counts are checked against the native engine's.
"""

from __future__ import annotations

import argparse
from functools import partial

import numpy as np
import snntorch as snn
import torch
from common import best_of

from nolar import ir, simulate_batch

BATCH = 32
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


def network(rng):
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
            node = ir.LIF(tau=np.inf, v_threshold=ones, v_leak=0.0, reset="subtract_next")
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
    layers, w = [], iter(weights)
    for layer in LAYERS:
        if layer[0] == "conv":
            weight = next(w)
            conv = torch.nn.Conv2d(
                weight.shape[1],
                weight.shape[0],
                weight.shape[2:],
                stride=layer[2],
                padding=layer[3],
                bias=False,
            )
            conv.weight.data = torch.from_numpy(weight)
            layers.append(conv)
        elif layer[0] == "dense":
            weight = next(w)
            dense = torch.nn.Linear(weight.shape[1], weight.shape[0], bias=False)
            dense.weight.data = torch.from_numpy(weight)
            layers.append(dense)
        elif layer[0] == "if":
            layers.append(
                snn.Leaky(beta=1.0, init_hidden=True, spike_grad=lambda u: (u >= 0).float())
            )
        elif layer[0] == "pool":
            layers.append(torch.nn.LPPool2d(1, 2))  # a window's sum, for spikes (>= 0)
        else:
            layers.append(torch.nn.Flatten())
    net = torch.nn.Sequential(*layers)
    counts = torch.zeros(x.shape[0], 10)
    with torch.no_grad():
        for t in range(steps):
            counts += net(x[:, t])
    return counts


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="fewer steps, one repeat")
    args = parser.parse_args()
    repeats, steps = (1, 20) if args.quick else (3, 100)
    rng = np.random.default_rng(5)
    graph, weights = network(rng)
    x = rng.random((BATCH, steps, 2, 34, 34)) < 0.02
    x_torch = torch.from_numpy(x.astype(np.float32))
    ours = simulate_batch(graph, {"input": x}, threads=1)
    theirs = run_snntorch(weights, x_torch, steps).numpy()
    agree = np.mean(ours.spike_counts["if12"] == theirs)
    assert agree >= 0.99, f"snnTorch agrees on only {agree:.2%} of output counts"
    assert theirs.sum() > 0
    print(
        f"torch {torch.__version__}, snnTorch {snn.__version__}; batch {BATCH}; samples/s, "
        f"best of {repeats}; output counts equal snnTorch's on {agree:.2%}"
    )
    print(f"{'workload':50} {'thr':>3} {'native':>9} {'snnTorch':>9} {'vs snnT':>8}")
    name = f"NIR paper CNN topology, 2x34x34 events, {steps} steps"
    for threads in (1, 2):
        torch.set_num_threads(threads)
        t_ours = best_of(partial(simulate_batch, graph, {"input": x}, threads=threads), repeats)
        t_snn = best_of(partial(run_snntorch, weights, x_torch, steps), repeats)
        print(
            f"{name:50} {threads:3} {BATCH / t_ours:9.1f} {BATCH / t_snn:9.1f} "
            f"{t_snn / t_ours:7.1f}x"
        )


if __name__ == "__main__":
    main()
