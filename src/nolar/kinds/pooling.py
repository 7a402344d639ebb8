"""Pooling over (C, H, W): MaxPool2d takes each window's maximum (padding ignored), AvgPool2d
its sum divided by the window's area (padding counted as zeros, as torch's default). The
batched engine computes them; the specified engine passes them through. NIR's SumPool2d
arrives as an AvgPool2d whose window is folded into the next Affine (a sum is the average
times the window)."""

from __future__ import annotations

from typing import Any

from nolar import ir
from nolar.kinds.nir_values import pair
from nolar.kinds.parts import Behaviour, Finding, NirContext
from nolar.kinds.window import pair as window_pair
from nolar.kinds.window import window_findings

__all__ = ["BEHAVIOURS"]


def _window(name: str, node: Any, shape: tuple[int, ...], out: list[Finding]):
    kernel = window_pair(getattr(node, "kernel_size", None), False, 1)
    if kernel is None or min(kernel) < 1:
        out.append(
            Finding(
                "error",
                name,
                "pool-kernel",
                f"kernel_size {getattr(node, 'kernel_size', None)!r} is not one or "
                "two sizes of 1 or more",
            )
        )
        return None
    channels = shape[0] if len(shape) == 3 else 0
    return window_findings(
        name, shape, channels, channels, kernel, node, 1, False, "pool-shape", out, pooling=True
    )


def _shape(name: str, node: Any, shape: tuple[int, ...], out: list[Finding]):
    window = _window(name, node, shape, out)
    if window is None:
        return None
    return (window.channels, window.out_height, window.out_width)


def _engine_op(node: Any, shape, in_shape, max_pool: bool) -> dict[str, Any]:
    if shape is None:
        return {}
    return {"window": _window("", node, in_shape, []).fields(), "max": max_pool}


def _torch_module(node: Any, name: str):
    import torch

    return getattr(torch.nn, name)(
        node.kernel_size, stride=node.stride or None, padding=node.padding
    )


def _from_nir(name: str, node: Any, ctx: NirContext):
    kernel = pair(node.kernel_size)
    if isinstance(node, ctx.nir.SumPool2d):
        ctx.sums.append((name, float(kernel[0] * kernel[1])))
    return ir.AvgPool2d(kernel_size=kernel, stride=pair(node.stride), padding=pair(node.padding))


def _behaviour(name: str, max_pool: bool, **nir: Any) -> Behaviour:
    return Behaviour(
        shape=_shape,
        engine_op=lambda node, shape, in_shape: _engine_op(node, shape, in_shape, max_pool),
        torch_module=lambda node: _torch_module(node, name),
        torch_step=lambda layer, x, state: (layer(x), state),
        **nir,
    )


BEHAVIOURS = {
    "MaxPool2d": _behaviour("MaxPool2d", True),
    "AvgPool2d": _behaviour(
        "AvgPool2d", False, from_nir=("AvgPool2d", "SumPool2d"), import_nir=_from_nir
    ),
}
