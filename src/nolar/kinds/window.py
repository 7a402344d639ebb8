"""The window of a convolution or a pooling layer over a (C, H, W) input: what both kinds'
shape rules check and what the batched engine computes with. A 1-D layer is the 2-D one with
a height of 1."""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np

from nolar.kinds.parts import Finding

__all__ = ["Window", "pair", "pool_stride", "window_findings"]

_LARGEST = 2**32 - 1  # what the engine takes of any size of a window

# The most values a window's output holds per sample (1 GiB of float32), far above any layer a
# network has: a padding far beyond its input would otherwise ask for gigabytes per array.
LARGEST_OUTPUT = 2**28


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

    @property
    def out_height(self) -> int:
        return _out(self.height, self.kernel[0], self.stride[0], self.padding[0], self.dilation[0])

    @property
    def out_width(self) -> int:
        return _out(self.width, self.kernel[1], self.stride[1], self.padding[1], self.dilation[1])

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


def _out(size: int, kernel: int, stride: int, padding: int, dilation: int) -> int:
    return (size + 2 * padding - dilation * (kernel - 1) - 1) // stride + 1


def pair(value: Any, one_d: bool, fill: int) -> tuple[int, int] | None:
    """A size as (height, width): a number for both (for a 1-D layer, the width; its height is
    `fill`), or a pair; None for anything else."""
    if isinstance(value, bool | np.bool_):
        return None
    if isinstance(value, int | np.integer):
        return (fill, int(value)) if one_d else (int(value), int(value))
    try:
        items = [
            int(v)
            for v in value
            if isinstance(v, int | np.integer) and not isinstance(v, bool | np.bool_)
        ]
    except TypeError:
        return None
    if one_d:
        return (fill, items[0]) if len(items) == 1 == len(value) else None
    return (items[0], items[1]) if len(items) == 2 == len(value) else None


def pool_stride(node: Any) -> Any:
    """A pooling's stride as given, or None where it is falsy (the kernel's); an array is read
    as its items, whose truth is plain (an array's own is ambiguous)."""
    stride = getattr(node, "stride", None)
    if isinstance(stride, np.ndarray):
        stride = stride.tolist()
    return stride or None


def window_findings(
    name: str,
    shape: tuple[int, ...],
    channels_in: int,
    out_channels: int,
    kernel: tuple[int, int],
    node: Any,
    groups: int,
    one_d: bool,
    code: str,
    out: list[Finding],
    pooling: bool = False,
) -> Window | None:
    """The window over an input of `shape` ((C, H, W), or (C, L) for a 1-D layer), or None with
    the findings that say why it does not fit. A pooling's falsy stride is its kernel."""
    rank = 2 if one_d else 3
    if len(shape) != rank:
        want = "(channels, length)" if one_d else "(channels, height, width)"
        out.append(Finding("error", name, code, f"takes an input of shape {want}, not {shape}"))
        return None
    c, h, w = (shape[0], 1, shape[1]) if one_d else shape
    stride = pool_stride(node) if pooling else getattr(node, "stride", 1)
    stride = pair(kernel if pooling and stride is None else stride, one_d, 1)
    padding = getattr(node, "padding", 0)
    dilation = pair(getattr(node, "dilation", 1), one_d, 1)
    named = isinstance(padding, str)
    if named:
        padding = _named_padding(padding, kernel, dilation, stride)
    else:
        padding = pair(padding, one_d, 0)
    problems = []
    if named and padding is None:
        problems.append(
            f"padding {getattr(node, 'padding', None)!r}: 'valid', or 'same' at stride 1 with an "
            "odd reach (dilation x (kernel - 1) even)"
        )
        padding = (0, 0)
    if stride is None or min(stride) < 1:
        problems.append(
            f"stride {getattr(node, 'stride', None)!r} is not one or two sizes of 1 or more"
        )
    if padding is None or min(padding) < 0:
        problems.append(
            f"padding {getattr(node, 'padding', None)!r} is not one or two sizes of 0 or more"
        )
    if dilation is None or min(dilation) < 1:
        problems.append(
            f"dilation {getattr(node, 'dilation', None)!r} is not one or two sizes of 1 or more"
        )
    if groups < 1 or c % groups or out_channels % groups:
        problems.append(
            f"groups {groups} does not divide its {c} input and {out_channels} output channels"
        )
    elif channels_in * groups != c:
        problems.append(
            f"its weights take {channels_in * groups} input channels, its input has {c}"
        )
    sizes = [*(stride or ()), *(padding or ()), *(dilation or ()), *kernel]
    if any(v > _LARGEST for v in sizes):
        problems.append(f"a kernel, stride, padding or dilation above {_LARGEST}")
    if (
        pooling
        and padding is not None
        and any(2 * p > k for p, k in zip(padding, kernel, strict=True))
    ):
        problems.append(
            f"padding {padding} beyond half the kernel {kernel}: windows in the padding alone"
        )
    if problems:
        out.extend(Finding("error", name, code, p) for p in problems)
        return None
    window = Window(c, h, w, out_channels, kernel, stride, padding, dilation, groups)
    if window.out_height < 1 or window.out_width < 1:
        reach = [d * (k - 1) + 1 for d, k in zip(dilation, kernel, strict=True)]
        out.append(
            Finding(
                "error",
                name,
                code,
                f"its window ({reach[0]} x {reach[1]} with dilation) is larger than its padded "
                f"input ({h + 2 * padding[0]} x {w + 2 * padding[1]})",
            )
        )
        return None
    size = window.out_channels * window.out_height * window.out_width
    if size > LARGEST_OUTPUT:
        rows = () if one_d else (window.out_height,)
        shape = (window.out_channels, *rows, window.out_width)
        out.append(
            Finding(
                "error",
                name,
                code,
                f"its output of shape {shape} holds {size} values per sample, above the "
                f"{LARGEST_OUTPUT} a window's output may hold",
            )
        )
        return None
    return window


def _named_padding(padding: str, kernel, dilation, stride) -> tuple[int, int] | None:
    """ "valid" is none; "same" keeps the size at stride 1 (an odd reach, padded evenly)."""
    if padding == "valid":
        return (0, 0)
    if padding != "same" or dilation is None or stride != (1, 1):
        return None
    reach = [d * (k - 1) for d, k in zip(dilation, kernel, strict=True)]
    return None if any(r % 2 for r in reach) else (reach[0] // 2, reach[1] // 2)
