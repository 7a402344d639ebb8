"""The window of a convolution or a pooling layer over a (C, H, W) input, as the engines' shape
rule finds it (in C++, with the findings that say why a window does not fit), for the paths
that compute with it in Python: the batched engine's fields, the fixed-point chain and the cost
of a dense step. A 1-D layer is the 2-D one with a height of 1."""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np

__all__ = ["Window", "pair", "pool_stride", "window_of"]


@dataclasses.dataclass(frozen=True)
class Window:
    channels: int
    height: int
    width: int
    out_channels: int
    kernel: tuple[int, int]
    stride: tuple[int, int]
    padding: tuple[int, int]
    dilation: tuple[int, int]
    groups: int
    out_height: int
    out_width: int

    @classmethod
    def from_fields(cls, fields: np.ndarray) -> Window:
        v = [int(x) for x in fields]
        return cls(*v[:4], (v[4], v[5]), (v[6], v[7]), (v[8], v[9]), (v[10], v[11]), *v[12:])

    def fields(self) -> np.ndarray:
        """The geometry as the engine reads it (int64, in the order of batch::Window)."""
        return np.array(
            [
                self.channels,
                self.height,
                self.width,
                self.out_channels,
                *self.kernel,
                *self.stride,
                *self.padding,
                *self.dilation,
                self.groups,
                self.out_height,
                self.out_width,
            ],
            np.int64,
        )


def window_of(node: Any, in_shape: tuple[int, ...]) -> Window:
    """The window of a convolution or a pooling its shape rule accepted, over its input's
    shape (a ValueError naming the findings where none fits)."""
    from nolar import _batch

    return Window.from_fields(_batch.node_window(node, tuple(in_shape)))


def pair(value: Any, one_d: bool, fill: int) -> tuple[int, int] | None:
    """A size as (height, width): a number for both (for a 1-D layer, the width; its height is
    `fill`), or a pair; None for anything else (read as the shape rule reads it)."""
    from nolar import _batch

    return _batch.size_pair(value, one_d, fill)


def pool_stride(node: Any) -> Any:
    """A pooling's stride as given, or None where it is falsy (the kernel's); an array is read
    as its items, whose truth is plain (an array's own is ambiguous)."""
    stride = getattr(node, "stride", None)
    if isinstance(stride, np.ndarray):
        stride = stride.tolist()
    return stride or None
