"""A network trained in snnTorch, brought in through NIR, then evaluated and profiled here.

    python examples/snntorch_nir.py [OUTPUT_DIR]     (needs torch and snntorch: the Python 3.11
                                                     environment of tools/env_hls4ml.sh)

Two classes of spike trains (inputs firing at different rates in each class) train a small
Linear-Leaky-Linear-Leaky network with backpropagation through time; snnTorch exports it to a
.nir file, which NOLAR reads with snnTorch's dt and evaluates and profiles.
"""

import sys
from pathlib import Path

import numpy as np
import snntorch as snn
import torch
from snntorch import surrogate
from snntorch.export_nir import export_to_nir

from nolar import evaluate
from nolar.backend import registry
from nolar.nir import from_nir

out = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
out.mkdir(parents=True, exist_ok=True)
torch.manual_seed(0)
n_in, n_hidden, steps = 20, 32, 40

# Class 0 drives the first half of the inputs harder, class 1 the second half.
rates = np.where(np.arange(n_in) < n_in // 2, 0.4, 0.1)[None, :]
rates = np.concatenate([rates, rates[:, ::-1]])  # (2, n_in)
labels = np.arange(512) % 2
x = rates[labels].astype(np.float32)  # spike probabilities, (512, n_in)


def leaky(n):
    return snn.Leaky(
        beta=torch.full((n,), 0.9),
        threshold=torch.ones(n),
        init_hidden=True,
        reset_mechanism="zero",
        spike_grad=surrogate.fast_sigmoid(),
    )


net = torch.nn.Sequential(
    torch.nn.Linear(n_in, n_hidden), leaky(n_hidden), torch.nn.Linear(n_hidden, 2), leaky(2)
)
net[3].output = True
optimizer = torch.optim.Adam(net.parameters(), lr=5e-3)
for epoch in range(30):
    spikes = torch.from_numpy(
        (np.random.default_rng(epoch).random((512, steps, n_in)) < x[:, None, :]).astype(np.float32)
    )
    counts = 0
    for m in net.modules():
        if isinstance(m, snn.Leaky):
            m.reset_hidden()
    for t in range(steps):
        spk, _ = net(spikes[:, t])
        counts = counts + spk
    loss = torch.nn.functional.cross_entropy(counts, torch.from_numpy(labels))
    optimizer.zero_grad()
    loss.backward()
    optimizer.step()
snn_accuracy = float((counts.argmax(1).numpy() == labels).mean())
print(f"snnTorch training accuracy after 30 epochs: {snn_accuracy:.1%}")

import nir  # noqa: E402

nir.write(out / "trained.nir", export_to_nir(net, torch.zeros(1, n_in), ignore_dims=[0]))
# dt = 1e-4, what snnTorch's exporter assumes; its neurons reset to zero
graph = from_nir(out / "trained.nir", convention="snntorch", reset="leak")
print("imported:", " -> ".join(f"{n} ({type(v).__name__})" for n, v in graph.nodes.items()))

ev = evaluate(graph, x, labels, n_steps=steps, seed=1)
print(f"NOLAR accuracy on fresh spike trains: {ev.accuracy:.1%}")
print(ev.summary())

cpu = registry.get_backend("cpu")
profile = cpu.profile(graph, {"input": x[0]}, steps, "45nm_cmos")
print(profile.summary())
