"""Neuron header templates copied into an hls4ml project's firmware."""

from __future__ import annotations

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
        with open(path, "w", encoding="utf-8") as f:
            f.write(source.joinpath(name).read_text(encoding="utf-8"))
        paths.append(path)
    return paths
