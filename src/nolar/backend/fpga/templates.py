"""Neuron header templates copied into an hls4ml project's firmware."""

from __future__ import annotations

import contextlib
import os
from importlib import resources

#: Headers written under firmware/nnet_utils/, in this order.
TEMPLATE_NAMES = ("if_model.h", "lif_model.h", "lif_subtractive_model.h", "complex_lif.h")


def write_templates(output_dir: str | os.PathLike[str]) -> list[str]:
    """Write the neuron headers into `output_dir`/firmware/nnet_utils and return their paths."""
    target = os.path.join(os.fspath(output_dir), "firmware", "nnet_utils")
    os.makedirs(target, exist_ok=True)
    source = resources.files("nolar.backend.fpga").joinpath("neuron_headers")
    paths = []
    for name in TEMPLATE_NAMES:
        path = os.path.join(target, name)
        _write_replacing(path, source.joinpath(name).read_text(encoding="utf-8"))
        paths.append(path)
    return paths


def _write_replacing(path: str, text: str) -> None:
    """Write under a temporary name beside `path`, then rename: never a half-written file."""
    directory, name = os.path.split(path)
    temp = os.path.join(directory, f".{name}.{os.urandom(6).hex()}.tmp")
    try:
        with open(temp, "x", encoding="utf-8", newline="") as f:
            f.write(text)
        os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise
