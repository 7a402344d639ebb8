"""Graphs the benchmarks time, beside the built-in examples."""

from __future__ import annotations

import numpy as np

from nolar import ir


def affine_chain(n_layers: int, width: int, seed: int = 0) -> ir.Graph:
    """Input -> n_layers x Affine(width x width) -> Output."""
    rng = np.random.default_rng(seed)
    g = ir.Graph()
    g.add_node("input", ir.Input(input_type={"input": np.array([width])}))
    prev = "input"
    for i in range(n_layers):
        w = (rng.normal(0, 1.0 / np.sqrt(width), (width, width))).astype(np.float32)
        g.add_node(f"fc{i}", ir.Affine(weight=w, bias=np.zeros(width, np.float32)))
        g.add_edge(prev, f"fc{i}")
        prev = f"fc{i}"
    g.add_node("output", ir.Output())
    g.add_edge(prev, "output")
    return g


def recurrent_layer(n: int, seed: int = 0) -> ir.Graph:
    """Input -> Affine(n x n) -> LIF(n) -> Output, with the back edge LIF -> Affine."""
    rng = np.random.default_rng(seed)
    g = ir.Graph()
    g.add_node("input", ir.Input(input_type={"input": np.array([n])}))
    w = rng.normal(0, 1.0 / np.sqrt(n), (n, n)).astype(np.float32)
    g.add_node("fc", ir.Affine(weight=w, bias=np.zeros(n, np.float32)))
    g.add_node(
        "lif",
        ir.LIF(tau=np.full(n, 5.0, np.float32), v_threshold=np.ones(n, np.float32), v_leak=0.0),
    )
    g.add_node("output", ir.Output())
    for src, dst in [("input", "fc"), ("fc", "lif"), ("lif", "fc"), ("lif", "output")]:
        g.add_edge(src, dst)
    return g


def digits_split(steps: int = 100):
    """examples/digits.py's network (64-128-10, trained with scikit-learn, converted to
    integrate-and-fire) with its held-out split: (graph, x_test, y_test, spike trains drawn
    from the pixels with numpy's seeded generator, (N, steps, 64))."""
    import warnings

    from sklearn.datasets import load_digits
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.model_selection import train_test_split
    from sklearn.neural_network import MLPClassifier

    from nolar.convert import from_relu_mlp

    x, y = load_digits(return_X_y=True)
    x = (x / 16.0).astype(np.float32)
    x_train, x_test, y_train, y_test = train_test_split(
        x, y, test_size=0.3, random_state=0, stratify=y
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        ann = MLPClassifier(
            hidden_layer_sizes=(128,), activation="relu", max_iter=400, random_state=0
        ).fit(x_train, y_train)
    graph = from_relu_mlp(ann.coefs_, ann.intercepts_, x_train, percentile=99.9)
    spikes = np.random.default_rng(0).random((len(x_test), steps, 64)) < x_test[:, None, :]
    return graph, x_test, y_test, spikes
