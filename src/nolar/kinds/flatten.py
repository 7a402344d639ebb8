"""Flatten: the values laid out as one vector. The engines hand values on unchanged (they hold
every value flat), so a chain's Flatten changes nothing in fixed point either; the hls4ml step
model flattens a value of more dimensions (hls4ml turns its channels-last tensor back into C
order first) and leaves a flat one alone."""

from __future__ import annotations

from typing import Any

import numpy as np

from nolar import ir
from nolar.kinds.parts import Behaviour, ChainRole, NirContext

__all__ = ["BEHAVIOURS"]


def _hls_layer(layer, model):
    import torch

    return torch.nn.Flatten() if model.shaped and len(layer.in_shape) > 1 else None


def _to_nir(name: str, node: Any, ctx: NirContext):
    shape = ctx.shapes.get(name) or ()
    return ctx.nir.Flatten(input_type={"input": np.asarray(shape, np.int64)}, start_dim=0)


BEHAVIOURS = {
    "Flatten": Behaviour(
        chain=ChainRole(
            "flatten",
            lambda layer, data: (None, data),
            _hls_layer,
            in_step_model=lambda layer, shaped: shaped and len(layer.in_shape) > 1,
        ),
        torch_step=lambda layer, x, state: (x.flatten(1), state),
        rtl=lambda layer, data: ({}, data),  # values are held flat: nothing to build
        to_nir=_to_nir,
        from_nir=("Flatten",),
        import_nir=lambda name, node, ctx: ir.Flatten(),
    )
}
