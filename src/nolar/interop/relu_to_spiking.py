"""Conventional networks turned into spiking ones.

    graph = from_relu_mlp(clf.coefs_, clf.intercepts_, x_train)   # a scikit-learn MLP

A ReLU network becomes Affine layers followed by integrate-and-fire neurons (LIF without leak,
`tau = inf`, threshold 1, reset to 0): a neuron's firing rate stands for the ReLU's activation.
Each layer's weights and biases are scaled by data-based normalisation: the activation of a
layer at a high percentile of the calibration data maps to one spike per step, so few neurons
saturate while the rest keep a usable rate. A high percentile rather than the maximum: neurons
reset to 0 lose the charge above the threshold, and one outlier would otherwise slow every
neuron of its layer down.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from nolar import ir

__all__ = ["from_relu_mlp"]


def _layer_scales(weights, biases, calibration: np.ndarray, percentile: float) -> list[float]:
    """The activation of each layer at `percentile` over the calibration data (the input layer:
    1, the largest rate)."""
    scales = [1.0]
    a = calibration
    for k, (w, b) in enumerate(zip(weights, biases, strict=True)):
        z = a @ w + b
        a = np.maximum(z, 0.0) if k < len(weights) - 1 else z
        positive = a[a > 0]
        scales.append(float(np.percentile(positive, percentile)) if positive.size else 1.0)
    return scales


def from_relu_mlp(
    weights: Sequence[np.ndarray],
    biases: Sequence[np.ndarray],
    calibration_data: np.ndarray,
    *,
    percentile: float = 99.9,
    threshold: float = 1.0,
) -> ir.Graph:
    """A spiking network for a ReLU MLP given as scikit-learn's `coefs_` and `intercepts_`
    ((inputs, outputs) matrices and output vectors, input layer first).

    calibration_data: samples as the spiking network will see them (values in [0, 1]: rate
    coding presents x as a spike probability). The graph is Input -> (Affine -> LIF) per layer
    -> Output; the last LIF's spike counts pick the class (`evaluate`'s default readout)."""
    weights = [np.asarray(w, dtype=np.float64) for w in weights]
    biases = [np.asarray(b, dtype=np.float64) for b in biases]
    if not weights or len(weights) != len(biases):
        raise ValueError("weights and biases must be non-empty lists of equal length")
    for k, (w, b) in enumerate(zip(weights, biases, strict=True)):
        if w.ndim != 2 or b.shape != (w.shape[1],):
            raise ValueError(
                f"layer {k}: weight {w.shape} and bias {b.shape} do not fit "
                "(inputs x outputs, one bias per output)"
            )
        if k and w.shape[0] != weights[k - 1].shape[1]:
            raise ValueError(
                f"layer {k} takes {w.shape[0]} inputs; layer {k - 1} gives "
                f"{weights[k - 1].shape[1]}"
            )
    calibration = np.asarray(calibration_data, dtype=np.float64)
    if calibration.ndim != 2 or calibration.shape[1] != weights[0].shape[0] or not len(calibration):
        raise ValueError(f"calibration_data must be (samples, {weights[0].shape[0]})")
    if not 0 < percentile <= 100:
        raise ValueError(f"percentile must be in (0, 100], not {percentile}")
    scales = _layer_scales(weights, biases, calibration, percentile)

    g = ir.Graph()
    g.add_node("input", ir.Input(input_type={"input": np.array([weights[0].shape[0]])}))
    prev = "input"
    for k, (w, b) in enumerate(zip(weights, biases, strict=True)):
        n = w.shape[1]
        # A rate of scales[k] upstream is one spike a step; scales[k + 1] here is one spike.
        weight = (w.T * (scales[k] / scales[k + 1]) * threshold).astype(np.float32)
        bias = (b / scales[k + 1] * threshold).astype(np.float32)
        g.add_node(f"fc{k + 1}", ir.Affine(weight=weight, bias=bias))
        g.add_node(
            f"lif{k + 1}",
            ir.LIF(
                tau=np.full(n, np.inf, np.float32),
                v_threshold=np.full(n, threshold, np.float32),
                v_leak=0.0,
            ),
        )
        g.add_edge(prev, f"fc{k + 1}")
        g.add_edge(f"fc{k + 1}", f"lif{k + 1}")
        prev = f"lif{k + 1}"
    g.add_node("output", ir.Output())
    g.add_edge(prev, "output")
    return g
