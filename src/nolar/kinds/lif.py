"""LIF: leaky integrate-and-fire neurons. Each step a neuron leaks towards v_leak, integrates
its input, fires where its membrane reaches the threshold and rests at v_leak where it fired:

    v = decay * (v - v_leak) + v_leak;  v = v + x;  spike = v >= threshold;  v = v_leak where spike

with decay = 1 - 1/tau (tau = inf: no leak, an integrate-and-fire neuron): `lif_update.update`,
the one step every Python path takes. Other resets, several spikes a step (`spikes="multi"`)
and a membrane floor (`v_min`) are options of the same step."""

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
    refuse_inexact_leak,
    span,
    span_product,
    span_sum,
)
from nolar.kinds.lif_update import (
    RESETS,
    decay,
    multi_update,
    neuron_parameter,
    stored_bytes,
    update,
)
from nolar.kinds.nir_values import as_array, input_factor, layer_shape, per_neuron, shaped
from nolar.kinds.parts import (
    Behaviour,
    ChainLayer,
    ChainRole,
    Finding,
    HlsNeuron,
    LayerTypes,
    NirContext,
    StepModel,
    neuron_count,
    per_neuron_values,
)

__all__ = ["BEHAVIOURS", "MAX_COUNT", "SPIKE_TYPE", "export_shape", "fixed_membrane",
           "set_hls_parameters"]  # fmt: skip

SPIKE_TYPE = FixedType(1, 1, signed=False)  # ap_uint<1>: a spike in fixed point
# ap_uint<8>: a multi-spike neuron's count in a step, as the batched engine's records hold it
COUNT_TYPE = FixedType(8, 8, signed=False)
MAX_COUNT = 2**COUNT_TYPE.width - 1  # the most spikes of one neuron in a step


_PARAMETERS = ("tau", "v_threshold", "v_leak")


def _spikes(node: Any) -> str:
    return getattr(node, "spikes", "single")


def _most(node: Any) -> Any:
    return getattr(node, "max_spikes", None)


def _floor(node: Any) -> Any:
    return getattr(node, "v_min", None)


def refuse_floor(node: Any, what: str) -> None:
    """A ValueError for a path that keeps no membrane floor (a LIF's v_min)."""
    if _floor(node) is not None:
        raise ValueError(
            f"{what} keeps no membrane floor: a LIF with v_min is computed by simulate_batch "
            "(also in fixed point), evaluate and torch"
        )


def refuse_multi(node: Any, what: str) -> None:
    """A ValueError for a path that fires one spike at most."""
    if _spikes(node) == "multi":
        raise ValueError(
            f"{what} fires one spike a step at most: a LIF with spikes='multi' is computed by "
            "simulate_batch (also in fixed point), evaluate, torch and nolar.fpga's hls4ml layer"
        )


def _engine_op(node: Any, shape: tuple[int, ...] | None, _in_shape=None) -> dict[str, Any]:
    if shape is None:  # never reached: spike counts and records of zeros, one per neuron
        n = neuron_count(node)
        return {"recorded_size": n, "neurons": n}
    n = int(np.prod(shape))
    return {
        "reset": RESETS.index(_reset(node)),
        "multi": _spikes(node) == "multi",
        "max_spikes": 0 if _most(node) is None else int(_most(node)),
        "v_min": None if _floor(node) is None else float(_floor(node)),
        "size": n,
        "neurons": n,
        "decay": per_neuron_values(decay(node.tau), shape),
        "v_leak": per_neuron_values(node.v_leak, shape),
        "threshold": per_neuron_values(node.v_threshold, shape),
    }


# ---- fixed point: leak and integrate in the membrane type, parameters in the weight type ----


@dataclasses.dataclass
class _FixedLIF:
    membrane: FixedType
    decay: np.ndarray
    v_leak: np.ndarray
    threshold: np.ndarray
    rest: np.ndarray  # v_leak in the membrane type
    reset: str
    fired: np.ndarray | None = None  # the spikes of the step before, for "subtract_next"
    multi: bool = False  # spike counts (COUNT_TYPE) rather than one spike a step
    most: int | None = None  # at most this many a step (None: no cap)
    floor: np.ndarray | None = None  # v_min in the membrane type, None: no floor

    def __call__(self, x: np.ndarray, v: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        held = lambda value: quantize(value, self.membrane)  # noqa: E731
        if self.multi:
            spikes, v = multi_update(
                v, x, self.decay, self.v_leak, self.threshold, where=np.where,
                quotient=_counted, reset=self.reset, held=held, rest=self.rest,
                floor=self.floor, most=self.most,
            )  # fmt: skip
            if spikes.size and spikes.max() > MAX_COUNT:  # as the batched engine refuses it
                raise RuntimeError(
                    f"a multi-spike neuron fired more than {MAX_COUNT} spikes in one step, more "
                    "than its records hold"
                )
            return spikes, v
        spikes, v = update(
            v,
            x,
            self.decay,
            self.v_leak,
            self.threshold,
            where=np.where,
            held=held,
            rest=self.rest,
            reset=self.reset,
            fired=self.fired,
            floor=self.floor,
        )
        self.fired = spikes
        return spikes, v


def _counted(v: np.ndarray, threshold: np.ndarray) -> np.ndarray:
    """floor(v / threshold) for exact fixed-point values held in float64 (threshold > 0),
    mended where the rounded quotient lands on the next integer."""
    count = np.floor(np.maximum(v, 0) / threshold)
    count = np.where(count * threshold > v, count - 1, count)
    return np.where((count + 1) * threshold <= v, count + 1, count)


def fixed_membrane(
    layer: ChainLayer,
    tau: Any,
    reset: str,
    data: FixedType,
    multi: bool = False,
    floor: Any = None,
    most: int | None = None,
) -> _FixedLIF:
    """The fixed-point LIF step of `layer`'s neurons with time constant `tau`, integrating
    inputs of type `data`; the parameters in the weight type, the membrane in the result type
    (a CubaLIF's membrane is built the same way). `multi`: spike counts, each taking that many
    thresholds off under "subtract", at most `most` a step; `floor`: v_min (in the weight
    type, then the membrane's; in exact arithmetic the membrane is then max(v, floor))."""
    t, node, shape = layer.types, layer.node, layer.out_shape
    refuse_inexact_leak(layer.name, t.weight, t.result, data, "membrane")
    if reset in ("subtract", "subtract_next"):
        taken = span_product(span(COUNT_TYPE), span(t.weight)) if multi else span(t.weight)
        refuse_inexact(
            layer.name,
            f"the membrane ({t.result}) less its thresholds ({t.weight})",
            span_sum(span(t.result), taken),
        )

    def param(value):  # one per neuron, flat in C order
        return quantize_constant(per_neuron_values(value, shape), t.weight)

    v_leak = param(node.v_leak)
    rest = quantize(v_leak, t.result)
    threshold = param(node.v_threshold)
    if multi and np.any(threshold <= 0):
        raise ValueError(
            f"layer {layer.name!r}: a multi-spike neuron's threshold rounds to 0 or below in "
            f"{t.weight}; spikes are counted by thresholds above 0"
        )
    if floor is not None:
        floor = quantize(quantize_constant(np.float32(floor), t.weight), t.result)
    return _FixedLIF(
        t.result, param(decay(tau)), v_leak, threshold, rest, reset, multi=multi, floor=floor,
        most=most,
    )  # fmt: skip


def _fixed_step(layer: ChainLayer, data: FixedType):
    multi = _spikes(layer.node) == "multi"
    node = layer.node
    step = fixed_membrane(layer, node.tau, _reset(node), data, multi, _floor(node), _most(node))
    return step, COUNT_TYPE if multi else SPIKE_TYPE


def rtl_neuron(lif: _FixedLIF, t: LayerTypes, kind: int) -> dict[str, Any]:
    """A fixed-point LIF membrane as nolar_neuron_layer's memories (KIND 0: a LIF, 1: the
    membrane of a CubaLIF)."""
    n = lif.threshold.size
    flat = lambda values: np.broadcast_to(values, (n,)) if np.size(values) == 1 else values  # noqa: E731
    return {
        "role": "neuron",
        "kind": kind,
        "reset": RESETS.index(lif.reset),
        "current_first": True,
        "param": t.weight,
        "membrane": t.result,
        "decay": codes(flat(lif.decay), t.weight),
        "v_leak": codes(flat(lif.v_leak), t.weight),
        "threshold": codes(lif.threshold, t.weight),
        "rest": codes(flat(lif.rest), t.result),
    }


def _rtl(layer: ChainLayer, data: FixedType):
    refuse_multi(layer.node, f"layer {layer.name!r}: the RTL's neuron layer")
    refuse_floor(layer.node, f"layer {layer.name!r}: the RTL's neuron layer")
    step, out = _fixed_step(layer, data)
    return rtl_neuron(step, layer.types, 0), out


def set_hls_parameters(module: Any, layer: ChainLayer, model: StepModel) -> Any:
    """`module`'s HLS parameters set to the constants the fixed-point network uses, one per
    neuron in the layer's shape (the HLS layer reads one per neuron)."""
    shape = layer.out_shape
    values = {}
    for name, buffer in model.extension.parameter_buffers(module).items():
        value = buffer.numpy()
        if value.size == int(np.prod(shape)):  # one per neuron in C order
            value = value.reshape(shape)
        values[name] = model.constant(value, layer.types.weight, shape)
    model.extension.set_parameters(module, values)
    return module


def _hls_layer(layer: ChainLayer, model: StepModel):
    node = layer.node
    refuse_floor(node, f"layer {layer.name!r}: hls4ml's LIF layer")
    lif = model.extension.SpikingLIF(
        node.tau, node.v_threshold, node.v_leak, model.steps_per_sample, _reset(node),
        _spikes(node), _most(node),
    )  # fmt: skip
    return set_hls_parameters(lif, layer, model)


def _hls_precision(t: LayerTypes) -> dict[str, FixedType]:
    return {"weight": t.weight, "membrane": t.result}


# ---- torch and NIR ----


def _torch_module(node: Any):
    from nolar.kinds.torch_layers import LIF

    return LIF(
        node.tau, node.v_threshold, node.v_leak, _reset(node), _spikes(node), _floor(node),
        _most(node),
    )  # fmt: skip


def _torch_step(layer: Any, x: Any, state: Any):
    """One step; the state is (membrane, spikes) of the step before."""
    mem, fired = state if state is not None else (None, None)
    spikes, mem = layer(x, mem, fired)
    return spikes, (mem, spikes)


def _reset(node: Any) -> str:
    return getattr(node, "reset", "leak")


def export_shape(name: str, node: Any, ctx: NirContext) -> tuple[int, ...]:
    """The layer's shape for export: the shape pass's, else its thresholds'."""
    shape = ctx.shapes.get(name)
    return tuple(shape) if shape else tuple(np.shape(node.v_threshold))


def _stored_parameters(node: Any) -> list[np.ndarray]:
    """The decay, v_leak and threshold as the torch layer keeps them."""
    th = node.v_threshold
    return [neuron_parameter(v, th) for v in (decay(node.tau), node.v_leak, th)]


def _to_nir(name: str, node: Any, ctx: NirContext):
    refuse_multi(node, f"node {name!r}: NIR's LIF")
    refuse_floor(node, f"node {name!r}: NIR's LIF")
    if _reset(node) != "leak":
        raise ValueError(
            f"node {name!r}: NIR cannot carry reset {_reset(node)!r} (its neurons reset to "
            "v_reset); only a LIF that rests at v_leak is exported"
        )
    shape = export_shape(name, node, ctx)
    tau, v_leak, threshold = (shaped(v, shape) for v in (node.tau, node.v_leak, node.v_threshold))
    if np.all(np.isinf(tau)):
        r = np.ones(shape) if ctx.factor_in_weights else np.full(shape, 1.0 / ctx.dt)
        return ctx.nir.IF(r=r, v_threshold=threshold, v_reset=v_leak)
    r = np.ones(shape) if ctx.factor_in_weights else tau
    return ctx.nir.LIF(tau=tau * ctx.dt, r=r, v_leak=v_leak, v_threshold=threshold, v_reset=v_leak)


def _from_nir(name: str, node: Any, ctx: NirContext):
    """NIR's continuous neuron stepped by forward Euler: tau in steps of dt; the input factor
    R dt / tau is kept in `ctx.factors`, to be folded into the Affine that feeds the layer."""
    fields = ("tau", "r", "v_leak", "v_threshold", "v_reset")
    n = layer_shape(name, node, fields, ctx.edges, ctx.nodes)
    r = per_neuron(node.r, n, np.float64)
    threshold = per_neuron(node.v_threshold, n)
    if isinstance(node, ctx.nir.LIF) and ctx.decay == "exp":
        # Stepped exactly for an input held over the step: decay exp(-dt/tau) (so tau_nolar =
        # 1 / (1 - exp(-dt/tau))) and the input times R (1 - exp(-dt/tau)), as Sinabs and
        # Rockpool step their neurons.
        kept = -np.expm1(-ctx.dt / per_neuron(node.tau, n, np.float64))
        v_leak = per_neuron(node.v_leak, n)
        with np.errstate(divide="ignore"):  # nothing lost per step (tau = inf): no leak
            tau_steps = (1.0 / kept).astype(np.float32)
        ctx.factors[name] = r * kept
    elif isinstance(node, ctx.nir.LIF):
        tau = per_neuron(node.tau, n, np.float64)  # divided by dt before rounding
        v_leak = per_neuron(node.v_leak, n)
        tau_steps = (tau / ctx.dt).astype(np.float32)
        ctx.factors[name] = input_factor(r, tau, ctx.dt)
    else:  # IF, dv/dt = R I: no leak; v_reset is where a spike leaves the membrane
        v_leak = per_neuron(0.0 if node.v_reset is None else node.v_reset, n)
        tau_steps = np.full(n, np.inf, np.float32)
        ctx.factors[name] = r * ctx.dt
    if ctx.neuron_input == "unit":  # the exporter's R restates its decay: the input as it is
        ctx.factors[name] = np.ones(n)
    return ir.LIF(tau=tau_steps, v_threshold=threshold, v_leak=v_leak, reset=ctx.reset)


def _nir_refused(node: Any, ctx: NirContext) -> str | None:
    if ctx.reset != "leak":  # told to subtract: where NIR's reset would go does not matter
        return None
    if (
        isinstance(node, ctx.nir.LIF)
        and node.v_reset is not None
        and not np.array_equal(as_array(node.v_reset), as_array(node.v_leak))
    ):
        return "LIF with v_reset != v_leak"
    return None


def _fpga_findings(name: str, node: Any, out: list[Finding]) -> None:
    """What the specified FPGA backend's LIF block keeps of the layer."""
    for label in ("tau", "v_threshold"):
        value = np.asarray(getattr(node, label, None), dtype=object)
        flat = value.ravel()
        if flat.size > 1 and any(v != flat[0] for v in flat[1:]):
            out.append(
                Finding(
                    "warning",
                    name,
                    "lif-per-neuron",
                    f"{label} differs between neurons; the hls4ml "
                    f"translation keeps only the first value ({flat[0]})",
                )
            )
    if _spikes(node) == "multi":
        out.append(Finding("error", name, "lif-spikes", "the FPGA backend's LIF block fires "
                           "one spike a step at most: spikes='multi' is refused there"))  # fmt: skip
    if _floor(node) is not None:
        out.append(Finding("error", name, "lif-v-min", "the FPGA backend's LIF block keeps no "
                           "membrane floor: v_min is refused there"))  # fmt: skip
    reset = getattr(node, "reset", "leak")
    if reset != "leak":
        out.append(
            Finding(
                "warning",
                name,
                "lif-reset",
                f"the FPGA backend's LIF block rests at v_leak; reset "
                f"{reset!r} is built by nolar.fpga's hls4ml layer "
                "(model.pt)",
            )
        )


def _nir_input_gain(node: Any, dt: float) -> np.ndarray:
    n = node.v_threshold.shape[0]
    tau = np.broadcast_to(np.asarray(node.tau, np.float64), (n,))
    return np.where(np.isinf(tau), 1.0 / dt, tau)


BEHAVIOURS = {
    "LIF": Behaviour(
        engine_op=_engine_op,
        chain=ChainRole(
            "lif",
            _fixed_step,
            _hls_layer,
            _hls_precision,
            hls_neuron=HlsNeuron(
                "NolarLIF",
                "SpikingLIF",
                "lif",
                ("decay", "v_leak", "threshold"),
                (
                    ("reset", "unsigned", lambda m: RESETS.index(m.reset_mode)),
                    ("multi", "bool", lambda m: m.spikes == "multi"),
                    ("max_spikes", "unsigned", lambda m: m.max_spikes or 0),
                ),
            ),  # fmt: skip
        ),
        rtl=_rtl,
        torch_module=_torch_module,
        torch_step=_torch_step,
        footprint=lambda node: stored_bytes(*_stored_parameters(node)),
        to_nir=_to_nir,
        from_nir=("LIF", "IF"),
        import_nir=_from_nir,
        nir_refused=_nir_refused,
        nir_input_gain=_nir_input_gain,
        cost_stand_in=lambda node: dataclasses.replace(
            node, reset="leak", spikes="single", v_min=None
        ),
        fpga_findings=_fpga_findings,
    )
}
