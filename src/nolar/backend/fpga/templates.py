"""Neuron header templates copied into an hls4ml project's firmware, and the atomic file writes
every file of a written project goes through."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Callable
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
        write_text(path, source.joinpath(name).read_text(encoding="utf-8"))
        paths.append(path)
    return paths


def write_replacing(path: str | os.PathLike[str], write: Callable[[str], object]) -> None:
    """Write a file atomically: `write(temp)` fills a fresh temporary file beside `path`, which is
    then renamed to `path`, so a failed write never leaves a half-written file where the finished
    one belongs. The temporary file is removed on failure; an OSError names `path`."""
    directory, name = os.path.split(os.fspath(path))
    temp = os.path.join(directory, f".{name}.{os.urandom(6).hex()}.tmp")
    try:
        write(temp)
        os.replace(temp, path)
    except BaseException as error:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        if isinstance(error, OSError) and error.errno is not None:
            raise type(error)(error.errno, error.strerror, os.fspath(path)) from None
        raise


def write_text(path: str | os.PathLike[str], text: str) -> None:
    """Write `text` (UTF-8, its own line feeds on every platform) to `path` atomically."""

    def write(temp: str) -> None:
        # "x": a fresh file, never another's.
        with open(temp, "x", encoding="utf-8", newline="") as f:
            f.write(text)

    write_replacing(path, write)
