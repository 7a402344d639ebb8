"""Built-in example networks, with random weights from a fixed seed."""

from __future__ import annotations

import numpy as np

from nolar import ir


def spiking_mlp(n_in: int = 100, n_hidden: int = 100, n_out: int = 10, seed: int = 0) -> ir.Graph:
    """Input -> Affine -> LIF -> Affine -> LIF -> Output, float32 weights."""
    rng = np.random.default_rng(seed)
    g = ir.Graph()
    g.add_node("input", ir.Input(input_type={"input": np.array([n_in])}))
    g.add_node("fc1", _affine(rng, n_hidden, n_in, 1.0))
    g.add_node("lif1", _lif(n_hidden))
    g.add_node("fc2", _affine(rng, n_out, n_hidden, 2.0))
    g.add_node("lif2", _lif(n_out))
    g.add_node("output", ir.Output())
    for src, dst in [
        ("input", "fc1"),
        ("fc1", "lif1"),
        ("lif1", "fc2"),
        ("fc2", "lif2"),
        ("lif2", "output"),
    ]:
        g.add_edge(src, dst)
    return g


def _lif(n: int, tau: float = 5.0, threshold: float = 1.0) -> ir.LIF:
    return ir.LIF(
        tau=np.full(n, tau, np.float32),
        v_threshold=np.full(n, threshold, np.float32),
        v_leak=0.0,
    )


def _affine(rng: np.random.Generator, n_out: int, n_in: int, gain: float) -> ir.Affine:
    weight = rng.normal(0.0, gain / np.sqrt(n_in), (n_out, n_in)).astype(np.float32)
    return ir.Affine(weight=weight, bias=np.zeros(n_out, np.float32))


def conv_classifier(seed: int = 0) -> ir.Graph:
    """A conventional image classifier for 1x8x8 inputs: Conv2d(4, 3x3, padding 1) -> ReLU ->
    MaxPool2d(2x2) -> Flatten -> Affine(10), every layer of a kind the FPGA backend maps."""
    rng = np.random.default_rng(seed)
    g = ir.Graph()
    g.add_node("input", ir.Input(input_type={"input": np.array([1, 8, 8])}))
    g.add_node(
        "conv1",
        ir.Conv2d(
            weight=rng.normal(0.0, 0.3, (4, 1, 3, 3)).astype(np.float32),
            bias=np.zeros(4, np.float32),
            stride=1,
            padding=1,
            output_type={"output": (4, 8, 8)},
        ),
    )
    g.add_node("relu1", ir.ReLU(features=256, output_type={"output": (4, 8, 8)}))
    g.add_node("pool1", ir.MaxPool2d(kernel_size=(2, 2), output_type={"output": (4, 4, 4)}))
    g.add_node("flatten", ir.Flatten())
    g.add_node("fc1", _affine(rng, 10, 64, 1.0))
    g.add_node("output", ir.Output())
    names = list(g.nodes)
    for src, dst in zip(names, names[1:], strict=False):
        g.add_edge(src, dst)
    return g
