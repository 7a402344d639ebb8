"""Pooling. NIR's SumPool2d arrives as an AvgPool2d whose window is folded into the next
Affine (a sum is the average times the window); the CPU engines pass pooling through."""

from __future__ import annotations

from typing import Any

from nolar import ir
from nolar.kinds.nir_values import pair
from nolar.kinds.parts import Behaviour, NirContext

__all__ = ["BEHAVIOURS"]


def _from_nir(name: str, node: Any, ctx: NirContext):
    kernel = pair(node.kernel_size)
    if isinstance(node, ctx.nir.SumPool2d):
        ctx.sums.append((name, float(kernel[0] * kernel[1])))
    return ir.AvgPool2d(kernel_size=kernel, stride=pair(node.stride), padding=pair(node.padding))


BEHAVIOURS = {"AvgPool2d": Behaviour(from_nir=("AvgPool2d", "SumPool2d"), import_nir=_from_nir)}
