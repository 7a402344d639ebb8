"""A spiking digit classifier, end to end: train a ReLU network with scikit-learn on its own
digits data set (no download), convert it to a spiking network, evaluate it on the held-out
split with rate coding, draw accuracy against steps and the energy of one inference on each
device preset, and write the FPGA project of the converted network.

    python examples/digits.py [OUTPUT_DIR]      (default: the current directory)
"""

import sys
import warnings
from pathlib import Path

import numpy as np
from nolar.backend.cpu.profiler import ENERGY_PRESETS
from sklearn.datasets import load_digits
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import train_test_split
from sklearn.neural_network import MLPClassifier

from nolar import evaluate
from nolar.backend import registry
from nolar.convert import from_relu_mlp
from nolar.graph_file import save_graph

out = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
out.mkdir(parents=True, exist_ok=True)

# Pixels 0..16 become spike probabilities 0..1: the network is trained on what it will see.
x, y = load_digits(return_X_y=True)
x = (x / 16.0).astype(np.float32)
x_train, x_test, y_train, y_test = train_test_split(x, y, test_size=0.3, random_state=0, stratify=y)
with warnings.catch_warnings():
    warnings.simplefilter("ignore", ConvergenceWarning)
    ann = MLPClassifier(
        hidden_layer_sizes=(128,), activation="relu", max_iter=400, random_state=0
    ).fit(x_train, y_train)
ann_accuracy = ann.score(x_test, y_test)

snn = from_relu_mlp(ann.coefs_, ann.intercepts_, x_train, percentile=99.9)
ev = evaluate(snn, x_test, y_test, n_steps=100)
print(f"ANN (64-128-10, ReLU) accuracy:      {ann_accuracy:.2%}")
print(
    f"spiking network, 100 steps accuracy: {ev.accuracy:.2%} "
    f"({(ev.accuracy - ann_accuracy) * 100:+.2f} points)"
)
print(ev.summary())

steps = [5, 10, 25, 50, 100, 200]
accuracy = [evaluate(snn, x_test, y_test, n_steps=n).accuracy for n in steps]
energy = {
    name: evaluate(snn, x_test, y_test, n_steps=100, energy_preset=name).energy_uj.mean()
    for name in ENERGY_PRESETS
}
for n, a in zip(steps, accuracy, strict=True):
    print(f"  {n:4} steps: {a:.2%}")

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    print("(matplotlib is not installed: no picture)")
else:
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
    left.plot(steps, [a * 100 for a in accuracy], marker="o", label="spiking network")
    left.axhline(ann_accuracy * 100, color="grey", linestyle="--", label="ReLU network")
    left.set(
        xscale="log",
        xlabel="steps per inference",
        ylabel="test accuracy [%]",
        title="Accuracy against steps",
    )
    left.legend()
    names = list(energy)
    right.barh(names, [energy[n] for n in names])
    right.set(xlabel="energy per inference [uJ], 100 steps", title="Energy per device preset")
    fig.tight_layout()
    fig.savefig(out / "digits.png", dpi=110)
    plt.close(fig)
    print(f"picture: {out / 'digits.png'}")

# The network and the held-out split, for `nolar evaluate` and `nolar verify-fpga`.
save_graph(snn, out / "digits.npz")
np.savez(out / "digits_test.npz", x=x_test, y=y_test)
try:  # the per-step torch model makes the project's build.py work (torch and hls4ml needed)
    from nolar.fpga import step_model

    model = step_model(snn)
except ImportError:
    model = None
project = registry.get_backend("fpga").build_bitstream(
    snn,
    output_dir=str(out / "digits_project"),
    project_name="digits",
    io_type="io_parallel",
    write_to_disk=True,
    pytorch_model=model,
)
print(f"FPGA project: {len(project['written_files'])} files in {out / 'digits_project'}")
print(
    f"check the FPGA against the CPU: nolar verify-fpga {out / 'digits.npz'} "
    f"--data {out / 'digits_test.npz'} --steps 100 --samples {len(y_test)}"
)
