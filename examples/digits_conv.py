"""A convolutional spiking network on scikit-learn's digits (1x8x8 images, no download): four
edge and blob filters into integrate-and-fire neurons over (4, 8, 8), a 2x2 sum pooling, and a
readout trained by scikit-learn on the pooled spike counts; evaluated with `nolar.evaluate`
and, where torch and hls4ml are installed, checked spike for spike on the FPGA path.

    python examples/digits_conv.py [OUTPUT_DIR]      (default: the current directory)
"""

import importlib.util
import sys
from pathlib import Path

import numpy as np
from sklearn.datasets import load_digits
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

from nolar import evaluate, ir, simulate_batch
from nolar.graph_file import save_graph

STEPS = 20
F32 = np.float32
out = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
out.mkdir(parents=True, exist_ok=True)

x, y = load_digits(return_X_y=True)
x = (x / 16.0).astype(F32).reshape(-1, 1, 8, 8)  # channels first: (N, C, H, W)
x_train, x_test, y_train, y_test = train_test_split(x, y, test_size=0.3, random_state=0, stratify=y)

# Four fixed filters: horizontal and vertical edges, a diagonal, a blob.
filters = (
    np.array(
        [
            [[-1, -1, -1], [0, 0, 0], [1, 1, 1]],
            [[-1, 0, 1], [-1, 0, 1], [-1, 0, 1]],
            [[0, 1, 1], [-1, 0, 1], [-1, -1, 0]],
            [[1, 1, 1], [1, 1, 1], [1, 1, 1]],
        ],
        F32,
    )[:, None]
    * np.array([0.5, 0.5, 0.5, 0.25], F32)[:, None, None, None]
)


def network(readout_weight, readout_bias):
    layers = [
        ("input", ir.Input(input_type={"input": np.array([1, 8, 8])})),
        ("conv", ir.Conv2d(weight=filters, bias=np.zeros(4, F32), padding=1)),
        ("if1", ir.LIF(tau=np.inf, v_threshold=np.ones((4, 8, 8), F32), v_leak=0.0,
                       reset="subtract")),
        ("pool", ir.SumPool2d(kernel_size=2)),
        ("flat", ir.Flatten()),
        ("fc", ir.Affine(weight=readout_weight, bias=readout_bias)),
        ("li", ir.LI(tau=np.inf, v_leak=0.0)),  # sums its input: the readout's evidence
        ("output", ir.Output()),
    ]  # fmt: skip
    names = [name for name, _ in layers]
    return ir.Graph(dict(layers), list(zip(names, names[1:], strict=False)))


# The pooled spike rates of the images (each presented as it is, every step) are the features
# the readout is trained on.
features = network(np.zeros((10, 64), F32), np.zeros(10, F32))


def pooled_rates(images):
    pooled = simulate_batch(features, {"input": images}, STEPS, record=("pool",)).records["pool"]
    return pooled.reshape(len(images), STEPS, -1).mean(axis=1)


readout = LogisticRegression(max_iter=3000).fit(pooled_rates(x_train), y_train)
# The integrator sums (w . pool_t + b) / STEPS over the steps: w . rate + b at the end, the
# logistic readout's score, small enough for a fixed-point membrane.
snn = network((readout.coef_ / STEPS).astype(F32), (readout.intercept_ / STEPS).astype(F32))
save_graph(snn, out / "digits_conv.npz")

ev = evaluate(snn, x_test, y_test, n_steps=STEPS, encoding="direct", readout_by="final")
print(
    f"readout on the pooled spike rates (scikit-learn): {readout.score(pooled_rates(x_test), y_test):.2%}"
)
print(ev.summary())
np.savez(out / "digits_conv_test.npz", x=x_test, y=y_test)

if importlib.util.find_spec("torch") and importlib.util.find_spec("hls4ml"):
    from nolar.fpga import verify

    report = verify(snn, x_test[:16], STEPS, labels=y_test[:16], encoding="direct",
                    precision="ap_fixed<20,10>", output_dir=out / "digits_conv_hls")  # fmt: skip
    print(report)
else:
    print(
        "check it on the FPGA path (torch and hls4ml, Python 3.11, docs/fpga.md): nolar "
        f"verify-fpga {out / 'digits_conv.npz'} --data {out / 'digits_conv_test.npz'} "
        f"--encoding direct --steps {STEPS} --precision 'ap_fixed<20,10>'"
    )
