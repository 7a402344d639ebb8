"""LI: leaky integrators, a classifier's usual readout. Each step every value leaks towards
v_leak and integrates its input, v = decay * (v - v_leak) + v_leak + x with decay = 1 - 1/tau,
and the node's value is v: it never fires. Its shape is its input's; tau and v_leak are numbers
or one entry per value."""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np

from nolar import ir
from nolar.fixed_point import (
    FixedType,
    codes,
    quantize,
    quantize_constant,
    refuse_inexact_leak,
)
from nolar.kinds.lif import set_hls_parameters
from nolar.kinds.lif_update import decay, leak_integrate, stored_bytes
from nolar.kinds.nir_values import as_array
from nolar.kinds.parts import (
    Behaviour,
    ChainLayer,
    ChainRole,
    HlsNeuron,
    LayerTypes,
    NirContext,
    StepModel,
)

__all__ = ["BEHAVIOURS"]


def per_value(value: Any, shape: tuple[int, ...]) -> np.ndarray:
    """A parameter as one float32 per value, flat: one entry per value (in C order), or a
    number or an array that broadcasts to the shape (one per channel, ...)."""
    array = np.asarray(value, np.float32)
    n = int(np.prod(shape))
    if array.size == n:
        return np.ascontiguousarray(array.reshape(n))
    return np.ascontiguousarray(np.broadcast_to(array, shape).reshape(n))


def _engine_op(node: Any, shape: tuple[int, ...] | None, _in_shape=None) -> dict[str, Any]:
    if shape is None:
        return {}
    return {"decay": per_value(decay(node.tau), shape), "v_leak": per_value(node.v_leak, shape)}


# ---- fixed point: leak and integrate in the result type, parameters in the weight type ----


@dataclasses.dataclass
class _FixedLI:
    membrane: FixedType
    decay: np.ndarray
    v_leak: np.ndarray
    v: np.ndarray | None = None  # the values of the step before (0 at first)

    def __call__(self, x: np.ndarray) -> np.ndarray:
        v = np.zeros_like(x) if self.v is None else self.v
        held = lambda value: quantize(value, self.membrane)  # noqa: E731
        self.v = leak_integrate(v, x, self.decay, self.v_leak, held)
        return self.v


def _fixed_step(layer: ChainLayer, data: FixedType):
    t, node = layer.types, layer.node
    refuse_inexact_leak(layer.name, t.weight, t.result, data, "value")
    params = [
        quantize_constant(per_value(v, layer.out_shape), t.weight)
        for v in (decay(node.tau), node.v_leak)
    ]
    return _FixedLI(t.result, *params), t.result


def _rtl(layer: ChainLayer, data: FixedType):
    """nolar_neuron_layer's memories for KIND 2: its values' leak, read out every step."""
    step, out = _fixed_step(layer, data)
    t = layer.types
    return {
        "role": "neuron",
        "kind": 2,
        "reset": 0,
        "current_first": True,
        "param": t.weight,
        "membrane": t.result,
        "decay": codes(step.decay, t.weight),
        "v_leak": codes(step.v_leak, t.weight),
    }, out


def _hls_layer(layer: ChainLayer, model: StepModel):
    node, n = layer.node, int(np.prod(layer.out_shape))
    module = model.extension.SpikingLI(node.tau, node.v_leak, n, model.steps_per_sample)
    return set_hls_parameters(module, layer, model)


def _hls_precision(t: LayerTypes) -> dict[str, FixedType]:
    return {"weight": t.weight, "membrane": t.result}


# ---- torch and NIR ----


def _torch_module(node: Any):
    from nolar.kinds.torch_layers import LI

    return LI(node.tau, node.v_leak)


def _to_nir(name: str, node: Any, ctx: NirContext):
    shape = tuple(ctx.shapes.get(name) or ())
    tau = per_value(node.tau, shape).astype(np.float64).reshape(shape)
    if not np.all(np.isfinite(tau)):
        raise ValueError(
            f"node {name!r}: NIR's LI leaks; an LI without leak (tau = inf) is not exported"
        )
    r = np.ones(shape) if ctx.factor_in_weights else tau
    v_leak = per_value(node.v_leak, shape).astype(np.float64).reshape(shape)
    return ctx.nir.LI(tau=tau * ctx.dt, r=r, v_leak=v_leak)


def _from_nir(name: str, node: Any, ctx: NirContext):
    """Its values in the shape its parameters have (flat in the engine)."""
    tau = as_array(node.tau).astype(np.float64)
    r = np.broadcast_to(as_array(node.r).astype(np.float64), tau.shape)
    if ctx.decay == "exp":
        kept = -np.expm1(-ctx.dt / tau)
        tau_steps, ctx.factors[name] = 1.0 / kept, r * kept
    else:
        tau_steps, ctx.factors[name] = tau / ctx.dt, r * ctx.dt / tau
    v_leak = as_array(node.v_leak).astype(np.float32)
    return ir.LI(tau=tau_steps.astype(np.float32), v_leak=np.broadcast_to(v_leak, tau.shape).copy())


def _nir_input_gain(node: Any, dt: float) -> np.ndarray:
    return np.asarray(node.tau, np.float64).ravel()


BEHAVIOURS = {
    "LI": Behaviour(
        integrator=True,
        engine_op=_engine_op,
        chain=ChainRole(
            "li",
            _fixed_step,
            _hls_layer,
            _hls_precision,
            hls_neuron=HlsNeuron("NolarLI", "SpikingLI", "li", ("decay", "v_leak"), spiking=False),
        ),
        rtl=_rtl,
        torch_module=_torch_module,
        footprint=lambda node: stored_bytes(decay(node.tau), node.v_leak),
        torch_step=lambda layer, x, state: (lambda v: (v, v))(layer(x, state)),
        to_nir=_to_nir,
        from_nir=("LI",),
        import_nir=_from_nir,
        nir_input_gain=_nir_input_gain,
        cost_stand_in=lambda node: ir.Flatten(),  # no weights, no MAC; its state counted apart
    )
}
