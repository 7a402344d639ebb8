"""Values read from NIR nodes as the IR takes them (the kinds' NIR mappings share these)."""

from __future__ import annotations

from typing import Any

import numpy as np

__all__ = [
    "as_array",
    "batchless",
    "input_factor",
    "ints",
    "layer_shape",
    "neurons",
    "non_integral",
    "pair",
    "per_neuron",
    "shaped",
]


def as_array(value: Any) -> np.ndarray:
    """numpy from numpy, torch tensors (Norse writes them) and plain numbers."""
    if hasattr(value, "detach"):
        value = value.detach().cpu().numpy()
    return np.asarray(value)


def batchless(shape: Any) -> np.ndarray:
    """Norse keeps the batch dimension in Input and Output shapes ([1, N], [1, C, H, W]): a
    leading 1 of a shape of two or four dimensions is dropped (a value here has one, two or
    three; of three, (1, H, W) is an image of one channel)."""
    shape = as_array(shape).astype(np.int64).ravel()
    return shape[1:] if shape.size in (2, 4) and shape[0] == 1 else shape


def neurons(name: str, node: Any, edges: list[tuple[str, str]], nodes: dict[str, Any]) -> int:
    """A NIR neuron layer's size: the rows of the weights that feed it, else its thresholds."""
    for src, dst in edges:
        if dst == name and src in nodes and hasattr(nodes[src], "weight"):
            return int(as_array(nodes[src].weight).shape[0])
    threshold = as_array(node.v_threshold)
    if threshold.ndim:
        return int(threshold.shape[0])
    raise ValueError(
        f"node {name!r}: the neuron count follows from neither its parameters nor "
        "an Affine that feeds it"
    )


def layer_shape(
    name: str, node: Any, fields: tuple[str, ...], edges: list[tuple[str, str]], nodes
) -> tuple[int, ...]:
    """A NIR neuron layer's shape: that of its parameters where one has more than one
    dimension (a layer after a convolution), else (its neuron count,); a layer fed by a
    convolution with one value per parameter (Norse writes them so) is (1, 1, 1), which the
    engine broadcasts over the convolution's (C, H, W)."""
    shapes = [
        as_array(getattr(node, f)).shape for f in fields if getattr(node, f, None) is not None
    ]
    if any(len(s) > 1 for s in shapes):
        return tuple(int(d) for d in np.broadcast_shapes(*shapes))
    feeding = [nodes.get(src) for src, dst in edges if dst == name]
    weights = [as_array(n.weight) for n in feeding if n is not None and hasattr(n, "weight")]
    if weights and weights[0].ndim >= 3 and all(len(s) == 0 for s in shapes):
        return (1,) * (weights[0].ndim - 1)
    return (neurons(name, node, edges, nodes),)


def per_neuron(value: Any, shape: int | tuple[int, ...], dtype=np.float32) -> np.ndarray:
    """`value` broadcast to a layer of `shape` (a neuron count for a flat layer)."""
    shape = (shape,) if isinstance(shape, int | np.integer) else tuple(shape)
    return np.ascontiguousarray(np.broadcast_to(as_array(value).astype(dtype), shape))


def shaped(value: Any, shape: tuple[int, ...], dtype=np.float64) -> np.ndarray:
    """A layer's parameter as an array of its shape, for export: broadcast, or one value per
    neuron in C order."""
    array = as_array(value).astype(dtype)
    if array.ndim == 1 and len(shape) > 1 and array.size == int(np.prod(shape)):
        return array.reshape(shape).copy()
    return np.broadcast_to(array, shape).copy()


def ints(value: Any) -> int | tuple[int, ...]:
    """A NIR size as the IR takes it: a scalar as an int, an array as a tuple of ints."""
    array = as_array(value)
    return tuple(int(v) for v in array.ravel()) if array.ndim else int(array)


def non_integral(node: Any, fields: tuple[str, ...]) -> str | None:
    """Why a NIR node whose sizes (`fields`) are not whole numbers is refused, or None: `ints`
    and `pair` would truncate them. A padding named by a string ("same") is the IR's to read."""
    for field in fields:
        value = getattr(node, field, None)
        if value is None or isinstance(value, str):
            continue
        array = as_array(value)
        try:
            numbers = array.astype(np.float64)
        except (TypeError, ValueError):
            numbers = np.array(np.nan)
        if not np.all(np.isfinite(numbers) & (numbers == np.round(numbers))):
            shown = array.tolist() if array.dtype != object else value
            return f"{type(node).__name__} with a non-integral {field} {shown!r}"
    return None


def pair(value: Any) -> tuple[int, ...]:
    """A 2-D pooling size as a tuple of ints, one value given for both axes."""
    values = tuple(int(v) for v in np.atleast_1d(as_array(value)))
    return values * 2 if len(values) == 1 else values


def input_factor(r: np.ndarray, tau: np.ndarray, dt: float) -> np.ndarray:
    """NIR's input factor R dt / tau. Where tau and R are both infinite (snnTorch writes
    tau = dt / (1 - beta) and R = tau / dt: beta = 1 is an integrate-and-fire neuron) the
    factor is that of R = tau / dt, 1."""
    both = np.isinf(r) & np.isinf(tau)
    with np.errstate(invalid="ignore"):
        return np.where(both, 1.0, r * dt / np.where(both, 1.0, tau))
