"""from_relu_mlp: the spiking network's rates follow the ReLU network's activations."""

import numpy as np
import pytest

from nolar import evaluate, ir
from nolar.convert import from_relu_mlp


def relu_mlp(rng, sizes):
    weights = [
        rng.normal(0, 1 / np.sqrt(a), (a, b)) for a, b in zip(sizes[:-1], sizes[1:], strict=True)
    ]
    biases = [rng.normal(0, 0.05, b) for b in sizes[1:]]
    return weights, biases


def test_structure_and_scaling():
    rng = np.random.default_rng(3)
    weights, biases = relu_mlp(rng, [6, 5, 3])
    calibration = rng.random((200, 6))
    g = from_relu_mlp(weights, biases, calibration, percentile=100.0)
    assert list(g.nodes) == ["input", "fc1", "lif1", "fc2", "lif2", "output"]
    assert isinstance(g.nodes["lif1"], ir.LIF) and np.isinf(g.nodes["lif1"].tau).all()
    hidden = np.maximum(calibration @ weights[0] + biases[0], 0)
    top = hidden.max()  # percentile 100: the largest activation is one spike a step
    np.testing.assert_allclose(g.nodes["fc1"].weight, (weights[0] / top).T, rtol=1e-6)
    np.testing.assert_allclose(g.nodes["fc1"].bias, biases[0] / top, rtol=1e-6)
    assert g.nodes["fc1"].weight.dtype == np.float32


def test_spike_rates_follow_the_relu_activations():
    rng = np.random.default_rng(4)
    weights, biases = relu_mlp(rng, [8, 6])
    x = rng.random((40, 8))
    g = from_relu_mlp(weights, biases, x, percentile=100.0)
    steps = 2000
    counts = evaluate(g, x.astype(np.float32), n_steps=steps, encoding="constant").output_counts
    relu = np.maximum(x @ weights[0] + biases[0], 0)
    z = relu / relu.max()  # the charge each step, up to one threshold
    rate = counts / steps
    # Reset to 0 loses the charge above the threshold: a neuron charged z a step fires every
    # ceil(1/z) steps, between 1/(1/z + 1) and z of the steps.
    positive = z > 1e-6
    assert np.all(rate[~positive] == 0)
    assert np.all(rate[positive] <= z[positive] + 1e-3)
    assert np.all(rate[positive] >= 1 / (1 / z[positive] + 1) - 1e-3)


@pytest.mark.parametrize(
    ("weights", "biases", "calibration", "message"),
    [
        ([], [], np.zeros((2, 3)), "non-empty lists of equal length"),
        ([np.zeros((3, 2))], [np.zeros(3)], np.zeros((2, 3)), "layer 0: weight"),
        ([np.zeros((3, 2)), np.zeros((4, 1))], [np.zeros(2), np.zeros(1)], np.zeros((2, 3)),
         "layer 1 takes 4 inputs; layer 0 gives 2"),
        ([np.zeros((3, 2))], [np.zeros(2)], np.zeros((2, 4)), "calibration_data must be"),
    ],
)  # fmt: skip
def test_errors(weights, biases, calibration, message):
    with pytest.raises(ValueError, match=message):
        from_relu_mlp(weights, biases, calibration)
