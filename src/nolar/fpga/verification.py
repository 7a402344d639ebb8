"""Does the FPGA compute what the CPU simulated? hls4ml's C simulation of a chain against the
CPU's fixed-point simulation (which must agree on every spike) and the float32 simulation
(which differs by quantisation only), on the same inputs.

    report = verify(graph, spikes, precision="ap_fixed<16,6>")     # spikes: (B, T, n)
    print(report); report.passed
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import tempfile
from collections.abc import Mapping
from typing import Any

import numpy as np

from nolar import ir
from nolar.fixed_point import DEFAULT_TYPE

__all__ = ["LayerAgreement", "Verification", "layer_agreement", "steps_of", "verify"]

# A type is far from float32 when the network's answer moves, not when spikes only move in
# time: a layer's spike count (or the summed outputs) off by more than this share,
FAR_SPIKES = 0.1
FAR_CLASSES = 0.01  # or the class of more than this share of the samples changed


@dataclasses.dataclass(frozen=True)
class LayerAgreement:
    """How the FPGA's spikes of one LIF layer compare with a CPU run's."""

    layer: str
    neurons: int
    agreement: float  # share of (sample, step, neuron) with the same spike or none
    first_difference: tuple[int, int, int] | None  # (sample, step, neuron) at the earliest step
    spikes_fpga: int
    spikes_cpu: int


@dataclasses.dataclass
class Verification:
    """The result of `verify`: per LIF layer against the CPU's fixed-point and float32 runs,
    the output (the Output's value summed over the steps: spike counts after a LIF) of all three,
    and their accuracies when labels were given (the largest count picks the class; ties: the
    lowest index)."""

    precision: str
    n_samples: int
    n_steps: int
    against_fixed: list[LayerAgreement]
    against_float: list[LayerAgreement]
    outputs: dict[str, np.ndarray]  # "fpga", "cpu_fixed", "cpu_float32" -> (B, n_out)
    accuracy: dict[str, float] | None

    @property
    def passed(self) -> bool:
        """Every spike and every output of the FPGA equals the CPU's fixed-point simulation."""
        return all(a.agreement == 1.0 for a in self.against_fixed) and np.array_equal(
            self.outputs["fpga"], self.outputs["cpu_fixed"]
        )

    def __str__(self) -> str:
        lines = [
            f"hls4ml C simulation against the CPU: {self.n_samples} samples x "
            f"{self.n_steps} steps, {self.precision}",
            "",
            f"{'LIF layer':12} {'neurons':>7}  {'vs CPU fixed point':>18}  "
            f"{'vs CPU float32':>14}  spikes FPGA / fixed / float32",
        ]
        for fixed, flt in zip(self.against_fixed, self.against_float, strict=True):
            lines.append(
                f"{fixed.layer:12} {fixed.neurons:7}  {fixed.agreement:18.4%}  "
                f"{flt.agreement:14.4%}  {fixed.spikes_fpga} / {fixed.spikes_cpu} / "
                f"{flt.spikes_cpu}"
            )
        for label, rows in (
            ("CPU fixed point", self.against_fixed),
            ("CPU float32", self.against_float),
        ):
            for a in rows:
                if a.first_difference is not None:
                    s, t, n = a.first_difference
                    lines.append(
                        f"  {a.layer} first differs from {label}: sample {s}, step {t}, neuron {n}"
                    )
        lines += ["", "output summed over the steps (first samples): FPGA | CPU fixed | float32"]
        for i in range(min(5, self.n_samples)):
            row = [
                " ".join(f"{v:g}" for v in self.outputs[k][i][:12])
                for k in ("fpga", "cpu_fixed", "cpu_float32")
            ]
            lines.append(f"  sample {i}: " + " | ".join(row))
        if self.accuracy is not None:
            lines.append(
                "accuracy: "
                + ", ".join(f"{k.replace('_', ' ')} {v:.2%}" for k, v in self.accuracy.items())
            )
        lines.append("")
        lines.append(
            "PASSED: every spike and output of the FPGA equals the CPU's fixed-point simulation"
            if self.passed
            else "DIFFERENT: the FPGA does not compute what the CPU simulated in fixed point"
        )
        lines.append(self.distance_to_float32())
        return "\n".join(lines)

    def distance_to_float32(self) -> str:
        """How far the fixed-point network is from float32: the verdict above is about the
        FPGA against the CPU's fixed point, not about the type chosen. Spike counts, classes
        and spike timing are given apart; timing alone does not make a type far."""
        worst = min(self.against_float, key=lambda a: a.agreement, default=None)
        output = self._output_distance()
        if output is not None:
            return (
                f"FAR FROM FLOAT32 at {self.precision}: {output} (a value beyond the type's "
                "range wraps); compare wider types with nolar.fpga.precision_sweep"
            )
        if worst is None:
            return "no neuron layer to compare with float32"
        far = [
            a
            for a in self.against_float
            if abs(a.spikes_fpga - a.spikes_cpu) > FAR_SPIKES * max(a.spikes_cpu, 1)
        ]
        if not far:
            off = max(
                (
                    abs(a.spikes_fpga - a.spikes_cpu) / max(a.spikes_cpu, 1)
                    for a in self.against_float
                ),
                default=0.0,
            )
            return (
                f"close to float32: spike counts within {off:.1%} of float32's in every layer, "
                f"the same class in {self._same_classes():.2%} of samples; spike timing agrees "
                f"in {worst.agreement:.2%} or more of (sample, step, neuron)"
            )
        a = far[0]
        return (
            f"FAR FROM FLOAT32 at {self.precision}: {a.layer} fires {a.spikes_fpga} spikes "
            f"against float32's {a.spikes_cpu} ({a.agreement:.2%} agree); the type changes what "
            "the network computes: compare wider ones with nolar.fpga.precision_sweep"
        )

    def _same_classes(self) -> float:
        """The share of samples whose class (the largest output) is float32's."""
        fixed, flt = self.outputs["cpu_fixed"], self.outputs["cpu_float32"]
        return float(np.mean(fixed.argmax(axis=1) == flt.argmax(axis=1)))

    def _output_distance(self) -> str | None:
        """What is far between the fixed-point outputs and float32's: the accuracy, the
        classes, or the outputs summed over the steps (None: none of them)."""
        acc = self.accuracy or {}
        if "cpu_fixed" in acc and acc["cpu_fixed"] < acc["cpu_float32"] - 0.01:
            return (
                f"the accuracy is {acc['cpu_fixed']:.2%} against float32's {acc['cpu_float32']:.2%}"
            )
        changed = 1.0 - self._same_classes()
        if changed > FAR_CLASSES:
            return f"the class of {changed:.2%} of the samples is not float32's"
        fixed, flt = self.outputs["cpu_fixed"], self.outputs["cpu_float32"]
        scale = float(np.abs(flt).max(initial=0.0))
        if scale and float(np.abs(fixed - flt).max(initial=0.0)) > FAR_SPIKES * scale:
            return "the outputs differ from float32's by more than 10% of their largest"
        return None


def layer_agreement(layer: str, fpga: np.ndarray, cpu: np.ndarray) -> LayerAgreement:
    """Two runs' spikes of one layer, each (B, T, *S): a layer over (C, H, W) counts C*H*W
    neurons, numbered in C order."""
    fpga, cpu = (np.reshape(a, (*a.shape[:2], int(np.prod(a.shape[2:])))) for a in (fpga, cpu))
    differ = fpga != cpu
    first = None
    if differ.any():
        sample, step, neuron = np.nonzero(differ)
        k = np.lexsort((neuron, sample, step))[0]  # the earliest step first
        first = (int(sample[k]), int(step[k]), int(neuron[k]))
    return LayerAgreement(
        layer,
        fpga.shape[-1],
        float(1.0 - differ.mean()) if differ.size else 1.0,
        first,
        int(fpga.sum()),
        int(cpu.sum()),
    )


def steps_of(
    graph: ir.Graph, inputs: Any, n_steps: int | None, encoding: str, seed: int
) -> tuple[str, np.ndarray]:
    """The chain's Input and its values at every step, (B, T, *S) float64."""
    from nolar.sim.batch import whole_number
    from nolar.sim.chain import walk_chain
    from nolar.sim.checks import declared_shape
    from nolar.sim.encoding import encoded, refuse_outside_unit_range, resolve

    name = walk_chain(graph)[0]
    if isinstance(inputs, Mapping):
        if set(inputs) != {name}:
            raise ValueError(f"inputs: give one array for the Input {name!r}, not {list(inputs)}")
        inputs = inputs[name]
    x = np.asarray(inputs)
    if x.dtype.kind not in "biuf":
        raise ValueError(f"inputs have element type {x.dtype}; bool, integer or float expected")
    shape = declared_shape(graph.nodes[name])
    rank = len(shape) if shape is not None else 1
    encoding = resolve(encoding)
    drawn = encoding in ("rate", "latency")
    if x.ndim == rank + 1:  # the same every step: encoded, or presented as it is
        if n_steps is None:
            raise ValueError("n_steps is needed for inputs without a step axis")
        n_steps = whole_number("n_steps", n_steps, 1)
        if encoding in ("none", "delta"):
            raise ValueError(f"encoding {encoding!r} takes inputs with a step axis, (B, T, *S)")
        refuse_outside_unit_range(name, x, encoding, 0)
        if encoding == "rate":
            rng = np.random.default_rng(seed)
            x = rng.random((x.shape[0], n_steps, *x.shape[1:])) < x[:, None]
        elif encoding == "latency":
            spikes = encoded(x, encoding, seed, 0, n_steps, step_axis=False)["data"]
            x = spikes.reshape(x.shape[0], n_steps, *x.shape[1:])
        else:
            x = np.broadcast_to(x[:, None], (x.shape[0], n_steps, *x.shape[1:]))
    elif x.ndim == rank + 2:
        if drawn or encoding == "constant":
            raise ValueError(
                f"encoding {encoding!r} makes the steps itself: give inputs without a step axis"
            )
        if encoding == "delta":
            spikes = encoded(x, encoding, seed, 0, x.shape[1], step_axis=True)["data"]
            x = spikes.reshape(x.shape)
        if n_steps is not None and n_steps != x.shape[1]:
            raise ValueError(f"n_steps is {n_steps} but the inputs have {x.shape[1]} steps")
    else:
        raise ValueError(f"inputs of shape {x.shape}: (batch, steps, *S) or (batch, *S) expected")
    if x.shape[0] < 1 or x.shape[1] < 1:
        raise ValueError(f"inputs of shape {x.shape} hold no sample or no step")
    return name, np.ascontiguousarray(x, dtype=np.float64)


def _c_order(traced, shape, shaped: bool, batch: int, steps: int) -> np.ndarray:
    """A layer's values as hls4ml gave them, (B, T, n) in C order: a layer of more dimensions
    is held channels last there."""
    values = np.asarray(traced).reshape(batch, steps, -1)
    if not shaped or len(shape) < 2:
        return values
    last = values.reshape(batch, steps, *shape[1:], shape[0])
    return np.moveaxis(last, -1, 2).reshape(batch, steps, -1)


def verify(
    graph: ir.Graph,
    inputs: Any,
    n_steps: int | None = None,
    *,
    precision: str | Mapping[str, str] = DEFAULT_TYPE,
    labels: Any = None,
    encoding: str = "direct",
    seed: int = 0,
    reuse_factor: int = 1,
    io_type: str = "io_parallel",
    output_dir: str | os.PathLike | None = None,
) -> Verification:
    """Runs hls4ml's C simulation of the chain `graph` (compiled with g++ by `hls_model`) and
    the CPU's fixed-point and float32 simulations on the same inputs and compares them.

    inputs: (B, T, *S) values for every step, or (B, *S) with `n_steps`: presented every step
        (encoding "direct"), as spikes drawn with probability x in [0, 1] each step ("rate",
        from numpy's generator seeded with `seed`) or once each ("latency"); (B, T, *S)
        signals as "delta" spikes (`nolar.sim.encoding`); a mapping {Input name: array} is
        accepted too.
    labels: (B,) classes, for the accuracies.
    output_dir: where hls4ml writes its project (None: a temporary directory)."""
    from nolar import simulate_batch
    from nolar.fixed_point import Precision
    from nolar.fpga.model import hls_layer_names, neuron_layers, quiet_hls4ml, write_hls_model
    from nolar.sim.chain import read_chain

    neuron_layers()  # before any simulation: fails at once without torch or hls4ml
    roles = Precision.of(precision)
    name, x = steps_of(graph, inputs, n_steps, encoding, seed)
    batch, steps = x.shape[:2]
    chain = read_chain(graph, roles, x.shape[2:])
    if labels is not None:
        labels = np.asarray(labels)
        if labels.shape != (batch,) or labels.dtype.kind not in "iu":
            raise ValueError(
                f"labels must be {batch} whole numbers, not {labels.shape} {labels.dtype}"
            )
    lifs = [layer.name for layer in chain.layers if layer.kind.neuron]
    record = (*lifs, chain.output)
    fixed = simulate_batch(graph, {name: x}, precision=precision, record=record)
    flt = simulate_batch(graph, {name: x}, record=record)
    with contextlib.ExitStack() as stack:
        if output_dir is None:
            output_dir = stack.enter_context(tempfile.TemporaryDirectory(prefix="nolar_hls_"))
        with quiet_hls4ml():
            model = write_hls_model(
                graph,
                output_dir,
                precision=precision,
                reuse_factor=reuse_factor,
                io_type=io_type,
                steps_per_sample=steps,
            )
            out, trace = model.trace(x.reshape(batch * steps, -1))
    names = hls_layer_names(chain)
    shapes = {layer.name: layer.out_shape for layer in chain.layers}
    fpga = {
        lif: _c_order(trace[names[lif]], shapes[lif], chain.shaped, batch, steps).astype(np.uint8)
        for lif in lifs
    }
    flat = lambda r: r.reshape(batch, steps, -1)  # noqa: E731
    last = chain.layers[-1].out_shape if chain.layers else chain.input_shape
    fpga_out = _c_order(np.asarray(out, np.float64), last, chain.shaped, batch, steps).sum(axis=1)
    outputs = {
        "fpga": fpga_out,
        "cpu_fixed": flat(fixed.records[chain.output]).astype(np.float64).sum(axis=1),
        "cpu_float32": flat(flt.records[chain.output]).astype(np.float64).sum(axis=1),
    }
    accuracy = None
    if labels is not None:
        accuracy = {k: float(np.mean(v.argmax(axis=1) == labels)) for k, v in outputs.items()}
    return Verification(
        precision=str(roles.weight)
        if len({roles.weight, roles.accum, roles.result}) == 1
        else f"weight {roles.weight}, accum {roles.accum}, result {roles.result}",
        n_samples=batch,
        n_steps=steps,
        against_fixed=[layer_agreement(k, fpga[k], flat(fixed.records[k])) for k in lifs],
        against_float=[layer_agreement(k, fpga[k], flat(flt.records[k])) for k in lifs],
        outputs=outputs,
        accuracy=accuracy,
    )
