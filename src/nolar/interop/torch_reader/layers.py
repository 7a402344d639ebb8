"""torch's own layers: Linear and convolutions as weighted layers, pooling and Flatten as they
are, Dropout and Identity skipped (inference), BatchNorm folded into the layer before it."""

from __future__ import annotations

import numpy as np
import torch

from nolar import ir
from nolar.interop.torch_reader.reading import F32, Reading, array_of, out_shape, pair

__all__ = ["READERS", "SEMANTICS"]

SEMANTICS = "torch's layers as they are (BatchNorm folded into the layer before it)"


def _linear(m: torch.nn.Linear, r: Reading, name: str) -> None:
    n_in = int(np.prod(r.shape))
    if m.in_features != n_in:
        raise ValueError(f"{name} (Linear) takes {m.in_features} inputs; it is given {r.shape}")
    bias = None if m.bias is None else array_of(m.bias)
    r.add(name, ir.Affine(weight=array_of(m.weight).copy(), bias=bias), (m.out_features,), True)


def _conv(m: torch.nn.Conv1d | torch.nn.Conv2d, r: Reading, name: str) -> None:
    if m.padding_mode != "zeros":
        raise ValueError(
            f"{name} ({type(m).__name__}): padding_mode {m.padding_mode!r} is not read"
        )
    two = isinstance(m, torch.nn.Conv2d)
    if len(r.shape) != (3 if two else 2):
        raise ValueError(f"{name} ({type(m).__name__}) is given values of shape {r.shape}")
    shape = out_shape(lambda x: m._conv_forward(x, m.weight, m.bias), r.shape)
    cls = ir.Conv2d if two else ir.Conv1d
    keep = (lambda v: pair(v)) if two else (lambda v: int(v[0]) if isinstance(v, tuple) else v)
    node = cls(
        weight=array_of(m.weight).copy(),
        bias=None if m.bias is None else array_of(m.bias),
        stride=keep(m.stride),
        padding=m.padding if isinstance(m.padding, str) else keep(m.padding),
        dilation=keep(m.dilation),
        groups=int(m.groups),
        output_type={"output": shape},
    )
    r.add(name, node, shape, True)


def _pool(cls):
    def read(m, r: Reading, name: str) -> None:
        if len(r.shape) != 3:
            raise ValueError(f"{name} ({type(m).__name__}) is given values of shape {r.shape}")
        if getattr(m, "ceil_mode", False):
            raise ValueError(f"{name} ({type(m).__name__}): ceil_mode=True is not read")
        if isinstance(m, torch.nn.MaxPool2d) and pair(m.dilation) != (1, 1):
            raise ValueError(f"{name} (MaxPool2d): a dilation is not read")
        if isinstance(m, torch.nn.AvgPool2d) and (
            m.divisor_override is not None
            or (pair(m.padding) != (0, 0) and not m.count_include_pad)
        ):
            raise ValueError(
                f"{name} (AvgPool2d): divisor_override and count_include_pad=False are not read"
            )
        stride = m.stride if m.stride is not None else m.kernel_size
        node = cls(kernel_size=pair(m.kernel_size), stride=pair(stride), padding=pair(m.padding))
        r.add(name, node, out_shape(m, r.shape))

    return read


def _flatten(m: torch.nn.Flatten, r: Reading, name: str) -> None:
    if m.start_dim != 1 or m.end_dim != -1:
        raise ValueError(f"{name} (Flatten): only start_dim=1, end_dim=-1 is read")
    r.add(name, ir.Flatten(), (int(np.prod(r.shape)),))


def _skip(m, r: Reading, name: str) -> None:
    """Nothing at inference (Dropout, Identity)."""


def _batch_norm(m, r: Reading, name: str) -> None:
    if not m.track_running_stats or m.running_mean is None:
        raise ValueError(f"{name} ({type(m).__name__}): without running statistics it is not read")
    mean, var = (
        array_of(m.running_mean).astype(np.float64),
        array_of(m.running_var).astype(np.float64),
    )
    gamma = np.ones_like(mean) if m.weight is None else array_of(m.weight).astype(np.float64)
    beta = np.zeros_like(mean) if m.bias is None else array_of(m.bias).astype(np.float64)
    scale = gamma / np.sqrt(var + m.eps)
    if r.fold_batch_norm(scale, beta - mean * scale, name):
        return
    cls = ir.BatchNorm2d if isinstance(m, torch.nn.BatchNorm2d) else ir.BatchNorm1d
    node = cls(num_features=int(m.num_features), running_mean=mean.astype(F32),
               running_var=var.astype(F32), gamma=gamma.astype(F32), beta=beta.astype(F32),
               eps=float(m.eps))  # fmt: skip
    r.add(name, node, r.shape)


READERS = {
    ("torch", "Linear"): _linear,
    ("torch", "Conv1d"): _conv,
    ("torch", "Conv2d"): _conv,
    ("torch", "MaxPool2d"): _pool(ir.MaxPool2d),
    ("torch", "AvgPool2d"): _pool(ir.AvgPool2d),
    ("torch", "Flatten"): _flatten,
    ("torch", "Dropout"): _skip,
    ("torch", "Dropout1d"): _skip,
    ("torch", "Dropout2d"): _skip,
    ("torch", "Identity"): _skip,
    ("torch", "BatchNorm1d"): _batch_norm,
    ("torch", "BatchNorm2d"): _batch_norm,
}
