"""Input and Output: where values enter and leave a graph. The engines present an Input's value
before each step and give an Output its first predecessor's value; these are their NIR
mappings."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np

from nolar import ir
from nolar.kinds.nir_values import batchless
from nolar.kinds.parts import Behaviour, NirContext

__all__ = ["BEHAVIOURS", "declared_shape"]


def declared_shape(node: Any) -> tuple[int, ...] | None:
    """An Input's shape as the simulator reads `input_type`: the first value of a mapping, or a
    shape array."""
    spec = getattr(node, "input_type", None)
    if isinstance(spec, Mapping):
        spec = next(iter(spec.values()), None)
    elif not isinstance(spec, np.ndarray):
        return None
    try:
        return tuple(int(d) for d in np.atleast_1d(np.asarray(spec)))
    except (TypeError, ValueError):
        return None


def _input_to_nir(name: str, node: Any, ctx: NirContext):
    """Its declared shape, else the one it was compiled for (a plan's)."""
    shape = declared_shape(node) or ctx.shapes.get(name) or ()
    return ctx.nir.Input(input_type={"input": np.asarray(shape, np.int64)})


def _input_from_nir(name: str, node: Any, ctx: NirContext):
    return ir.Input(input_type={"input": batchless(next(iter(node.input_type.values())))})


def _output_to_nir(name: str, node: Any, ctx: NirContext):
    shape = ctx.shapes.get(name) or ()
    return ctx.nir.Output(output_type={"output": np.asarray(shape, np.int64)})


BEHAVIOURS = {
    "Input": Behaviour(to_nir=_input_to_nir, from_nir=("Input",), import_nir=_input_from_nir),
    "Output": Behaviour(
        to_nir=_output_to_nir, from_nir=("Output",), import_nir=lambda name, node, ctx: ir.Output()
    ),
}
