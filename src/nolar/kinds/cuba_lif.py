"""CubaLIF: current-based LIF neurons, as NIR's CubaLIF, snnTorch's Synaptic, Norse's LIF with
a current and Lava's CUBA neuron are. Each step a neuron's current decays and takes the input,
then its membrane leaks towards v_leak and integrates the current, fires on the threshold and
resets as a LIF does (`reset`):

    i = decay_syn * i + x;  v = decay_mem * (v - v_leak) + v_leak + i;  spike = v >= threshold

with decay = 1 - 1/tau. With `current_first=False` the membrane integrates the current of the
step before (NIR's forward Euler reference). Records: "<name>.v" the membrane, "<name>.i" the
current. simulate_batch, evaluate, fixed point, hls4ml, torch and NIR compute it; simulate and
profile refuse it. In fixed point the current is held in the membrane type."""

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
    refuse_inexact,
    span,
    span_product,
    span_sum,
)
from nolar.kinds.lif import (
    SPIKE_TYPE,
    export_shape,
    fixed_membrane,
    rtl_neuron,
    set_hls_parameters,
)
from nolar.kinds.lif_update import RESETS, current_step, decay, neuron_parameter, stored_bytes
from nolar.kinds.nir_values import input_factor, layer_shape, per_neuron, shaped
from nolar.kinds.parts import (
    Behaviour,
    ChainLayer,
    ChainRole,
    HlsNeuron,
    LayerTypes,
    NirContext,
    StepModel,
    neuron_count,
    per_neuron_values,
)

__all__ = ["BEHAVIOURS"]

_PARAMETERS = ("tau_syn", "tau_mem", "v_threshold", "v_leak")


def _engine_op(node: Any, shape: tuple[int, ...] | None, _in_shape=None) -> dict[str, Any]:
    n = neuron_count(node)
    if shape is None:  # never reached: spike counts and records of zeros, one per neuron
        return {"recorded_size": n, "neurons": n}
    n = int(np.prod(shape))
    return {
        "reset": RESETS.index(node.reset),
        "current_first": bool(node.current_first),
        "size": n,
        "neurons": n,
        "decay_syn": per_neuron_values(decay(node.tau_syn), shape),
        "decay": per_neuron_values(decay(node.tau_mem), shape),
        "v_leak": per_neuron_values(node.v_leak, shape),
        "threshold": per_neuron_values(node.v_threshold, shape),
    }


# ---- fixed point: the current, then the LIF membrane (`lif.fixed_membrane`) ----


@dataclasses.dataclass
class _FixedCubaLIF:
    membrane: Any  # the LIF step of the membrane, which integrates the current
    decay_syn: np.ndarray  # in the weight type
    current_type: FixedType
    current_first: bool
    current: np.ndarray | None = None

    def __call__(self, x: np.ndarray, v: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        before = self.current if self.current is not None else np.zeros_like(x)
        held = lambda value: quantize(value, self.current_type)  # noqa: E731
        self.current, drive = current_step(before, x, self.decay_syn, self.current_first, held)
        return self.membrane(drive, v)


def _fixed_step(layer: ChainLayer, data: FixedType):
    t, node = layer.types, layer.node
    refuse_inexact(
        layer.name,
        f"the current decay_syn * i + x in {t.weight}, {t.result} and {data}",
        span_sum(span_product(span(t.weight), span(t.result)), span(data)),
    )
    membrane = fixed_membrane(layer, node.tau_mem, node.reset, t.result)
    decay_syn = per_neuron_values(decay(node.tau_syn), layer.out_shape)
    step = _FixedCubaLIF(
        membrane,
        quantize_constant(decay_syn, t.weight),
        t.result,
        bool(node.current_first),
    )
    return step, SPIKE_TYPE


def _rtl(layer: ChainLayer, data: FixedType):
    step, out = _fixed_step(layer, data)
    n = step.membrane.threshold.size
    role = rtl_neuron(step.membrane, layer.types, 1)
    role["current_first"] = step.current_first
    role["decay_syn"] = codes(np.broadcast_to(step.decay_syn, (n,)), layer.types.weight)
    return role, out


def _hls_layer(layer: ChainLayer, model: StepModel):
    node = layer.node
    module = model.extension.SpikingCubaLIF(
        node.tau_syn,
        node.tau_mem,
        node.v_threshold,
        node.v_leak,
        model.steps_per_sample,
        node.reset,
        bool(node.current_first),
    )
    return set_hls_parameters(module, layer, model)


def _hls_precision(t: LayerTypes) -> dict[str, FixedType]:
    return {"weight": t.weight, "membrane": t.result}


# ---- torch and NIR ----


def _torch_module(node: Any):
    from nolar.kinds.torch_layers import CubaLIF

    return CubaLIF(
        node.tau_syn, node.tau_mem, node.v_threshold, node.v_leak, node.reset, node.current_first
    )


def _torch_step(layer: Any, x: Any, state: Any):
    spikes, state = layer(x, state)
    return spikes, state


def _to_nir(name: str, node: Any, ctx: NirContext):
    if node.reset != "leak" or not node.current_first:
        raise ValueError(
            f"node {name!r}: NIR's CubaLIF cannot carry reset {node.reset!r} or the "
            "order of its current and membrane"
        )
    shape = export_shape(name, node, ctx)
    tau_syn, tau_mem, v_leak, threshold = (
        shaped(getattr(node, k), shape) for k in ("tau_syn", "tau_mem", "v_leak", "v_threshold")
    )
    # Forward Euler with w_in = tau_syn and R = tau_mem: both factors are 1 (with
    # factor_in_weights, w_in = R = 1 and the Affine's rows carry tau_syn tau_mem).
    ones = np.ones(shape)
    r, w_in = (ones, ones) if ctx.factor_in_weights else (tau_mem.copy(), tau_syn.copy())
    return ctx.nir.CubaLIF(
        tau_syn=tau_syn * ctx.dt,
        tau_mem=tau_mem * ctx.dt,
        r=r,
        v_leak=v_leak,
        v_threshold=threshold,
        v_reset=v_leak.copy(),
        w_in=w_in,
    )


def _from_nir(name: str, node: Any, ctx: NirContext):
    """Forward Euler (or exact decay with decay="exp"), the current's input factor
    w_in dt / tau_syn and the membrane's R dt / tau_mem both folded into the Affine that feeds
    the layer (the current is linear in its input)."""
    fields = ("tau_syn", "tau_mem", "r", "w_in", "v_leak", "v_threshold", "v_reset")
    n = layer_shape(name, node, fields, ctx.edges, ctx.nodes)
    tau_syn, tau_mem = (per_neuron(v, n, np.float64) for v in (node.tau_syn, node.tau_mem))
    r, w_in = (per_neuron(v, n, np.float64) for v in (node.r, node.w_in))
    if ctx.decay == "exp":
        kept_syn, kept_mem = -np.expm1(-ctx.dt / tau_syn), -np.expm1(-ctx.dt / tau_mem)
        membrane, synaptic_nir = r * kept_mem, w_in * kept_syn
    else:
        kept_syn, kept_mem = ctx.dt / tau_syn, ctx.dt / tau_mem
        membrane = input_factor(r, tau_mem, ctx.dt)
        synaptic_nir = input_factor(w_in, tau_syn, ctx.dt)
    if ctx.neuron_input == "unit":
        membrane = np.ones(n)
    synaptic = {
        "nir": synaptic_nir,
        "direct": np.ones(n),  # added to the current as it is (Norse's LIFCell)
        "decayed": np.exp(-ctx.dt / tau_syn),  # decayed in its own step (Rockpool's LIFTorch)
    }[ctx.synaptic_input]
    ctx.factors[name] = synaptic * membrane
    with np.errstate(divide="ignore"):  # nothing lost per step (tau = inf): no leak
        tau_syn_steps, tau_mem_steps = 1.0 / kept_syn, 1.0 / kept_mem
    return ir.CubaLIF(
        tau_syn=tau_syn_steps.astype(np.float32),
        tau_mem=tau_mem_steps.astype(np.float32),
        v_threshold=per_neuron(node.v_threshold, n),
        v_leak=per_neuron(node.v_leak, n),
        reset=ctx.reset,
    )


def _nir_refused(node: Any, ctx: NirContext) -> str | None:
    if ctx.reset == "leak" and not np.array_equal(
        np.asarray(node.v_reset), np.asarray(node.v_leak)
    ):
        return "CubaLIF with v_reset != v_leak"
    return None


BEHAVIOURS = {
    "CubaLIF": Behaviour(
        engine_op=_engine_op,
        chain=ChainRole(
            "cuba_lif",
            _fixed_step,
            _hls_layer,
            _hls_precision,
            hls_neuron=HlsNeuron(
                "NolarCubaLIF",
                "SpikingCubaLIF",
                "cuba_lif",
                ("decay_syn", "decay", "v_leak", "threshold"),
                (
                    ("reset", "unsigned", lambda m: RESETS.index(m.lif.reset_mode)),
                    ("current_first", "bool", lambda m: m.current_first),
                ),
            ),  # fmt: skip
        ),
        rtl=_rtl,
        torch_module=_torch_module,
        footprint=lambda node: stored_bytes(
            *(
                neuron_parameter(v, node.v_threshold)
                for v in (decay(node.tau_mem), node.v_leak, node.v_threshold, decay(node.tau_syn))
            )
        ),
        torch_step=_torch_step,
        to_nir=_to_nir,
        from_nir=("CubaLIF",),
        import_nir=_from_nir,
        nir_refused=_nir_refused,
        nir_input_gain=lambda node, dt: (
            np.asarray(node.tau_syn, np.float64) * np.asarray(node.tau_mem, np.float64)
        ),
        # Counted as the LIF of its membrane; its current's words are counted apart.
        cost_stand_in=lambda node: ir.LIF(
            tau=node.tau_mem, v_threshold=node.v_threshold, v_leak=node.v_leak
        ),
    )
}
