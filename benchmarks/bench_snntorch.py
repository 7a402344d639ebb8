"""simulate against snnTorch on the CPU: the same networks, one sample, the same steps.

    bash benchmarks/run_snntorch.sh      (Python 3.11 with torch 2.13 and snntorch)

snnTorch's Leaky neuron gets the same decay (beta = 1 - 1/tau) and threshold and resets to
zero; the layers get the graph's own weights. Both run without gradients.
"""

from __future__ import annotations

import numpy as np
import snntorch as snn
import torch
from common import best_of

from nolar import examples
from nolar.backend import registry


def snntorch_network(graph):
    layers = []
    for name in ["fc1", "lif1", "fc2", "lif2"]:
        node = graph.nodes[name]
        if name.startswith("fc"):
            linear = torch.nn.Linear(node.weight.shape[1], node.weight.shape[0])
            linear.weight.data = torch.from_numpy(node.weight.copy())
            linear.bias.data = torch.from_numpy(node.bias.copy())
            layers.append(linear)
        else:
            beta = float(1.0 - 1.0 / node.tau[0])
            threshold = float(node.v_threshold[0])
            layers.append(snn.Leaky(beta=beta, threshold=threshold, reset_mechanism="zero"))
    return layers


def run_snntorch(layers, x, steps):
    fc1, lif1, fc2, lif2 = layers
    mem1, mem2 = lif1.init_leaky(), lif2.init_leaky()
    spikes = 0.0
    with torch.no_grad():
        for _ in range(steps):
            spk1, mem1 = lif1(fc1(x), mem1)
            spk2, mem2 = lif2(fc2(spk1), mem2)
            spikes += float(spk2.sum())
    return spikes


def main() -> None:
    torch.set_num_threads(1)
    cpu = registry.get_backend("cpu")
    rng = np.random.default_rng(7)
    cases = [
        ("100-100(LIF)-10(LIF), 1000 steps", examples.spiking_mlp(100, 100, 10), 0.5, 1000),
        ("784-1000(LIF)-10(LIF), 100 steps, 10% spikes", examples.spiking_mlp(784, 1000, 10),
         0.1, 100),
    ]  # fmt: skip
    print(f"torch {torch.__version__}, snntorch {snn.__version__}, one thread each")
    print(f"{'workload':52} {'snnTorch [s]':>12} {'native [s]':>11} {'ratio':>8}  target")
    for name, graph, rate, steps in cases:
        n_in = graph.nodes["fc1"].weight.shape[1]
        x = (rng.random(n_in) < rate).astype(np.float32)
        layers = snntorch_network(graph)
        x_torch = torch.from_numpy(x).unsqueeze(0)
        t_torch = best_of(lambda ls=layers, xt=x_torch, s=steps: run_snntorch(ls, xt, s), 3)
        t_native = best_of(lambda g=graph, d={"input": x}, s=steps: cpu.simulate(g, d, s), 3)
        ratio = t_torch / t_native
        verdict = "met" if ratio >= 20 else "MISSED"
        print(f"{name:52} {t_torch:12.4f} {t_native:11.4f} {ratio:7.1f}x  >= 20x {verdict}")


if __name__ == "__main__":
    main()
