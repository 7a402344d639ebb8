"""A chain as a per-step torch model and as a compiled hls4ml model.

model = step_model(graph)                       # torch: one call is one time step
hls = hls_model(graph, "prj", precision="ap_fixed<16,6>", steps_per_sample=50)
hls.predict(x.reshape(-1, n))                   # rows: sample 0 steps 0..49, sample 1 ...
"""

from __future__ import annotations

import contextlib
import io
import os
import re
from collections.abc import Mapping
from typing import Any

import numpy as np

from nolar import ir
from nolar.fixed_point import DEFAULT_TYPE, Precision
from nolar.fpga import BACKENDS
from nolar.kinds.parts import StepModel
from nolar.sim.batch import whole_number
from nolar.sim.chain import Chain, read_chain

__all__ = ["hls_config", "hls_layer_names", "hls_model", "step_model", "write_hls_model"]

IO_TYPES = ("io_parallel", "io_stream")
_PART = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.\-]*")
_WIDEST_CONSTANT = 24  # bits a float32 holds exactly: constants reach hls4ml as float32

PrecisionSpec = str | Mapping[str, str]


def neuron_layers():
    """The neuron layers for hls4ml (imports torch and hls4ml, registers the layers)."""
    try:
        from nolar.fpga import hls4ml_lif
    except ImportError as exc:
        raise ImportError(
            f"nolar.fpga needs torch and hls4ml ({exc}): pip install 'nolar[torch,hls4ml]'",
            name=exc.name,
        ) from exc
    return hls4ml_lif


def _chain(graph: ir.Graph, precision: PrecisionSpec) -> Chain:
    return read_chain(graph, Precision.of(precision))


def _step_model(chain: Chain, steps_per_sample: int, quantised: bool):
    import torch

    from nolar.fixed_point import quantize_constant

    def constant(value, t, shape):
        value = np.broadcast_to(np.asarray(value, np.float32), shape)
        return np.array(quantize_constant(value, t) if quantised else value, np.float32)

    parts = StepModel(neuron_layers(), constant, steps_per_sample, chain.shaped)
    return torch.nn.Sequential(
        *(layer.kind.chain.hls_layer(layer, parts) for layer in chain.in_step_model())
    )


def step_model(
    graph: ir.Graph, *, steps_per_sample: int = 0, precision: PrecisionSpec | None = None
):
    """The chain `graph` as a `torch.nn.Sequential` of Linear, Conv, pooling and neuron
    layers, named `_0`, `_1`, ... by hls4ml: one call is one time step, the input flattened,
    (B, n) (a chain with a convolution or pooling: (B, C, H, W)), in and the last layer's value
    out. (A Flatten of a flat value changes nothing, so the model leaves it out: hls4ml would
    treat a 2-D input as channels and lay it out anew.) With
    `precision`, weights, biases and LIF parameters are the constants the fixed-point network
    uses (rounded to their types, see `nolar.sim.fixed_chain`)."""
    steps_per_sample = whole_number("steps_per_sample", steps_per_sample, 0)
    chain = _chain(graph, precision or DEFAULT_TYPE)
    return _step_model(chain, steps_per_sample, quantised=precision is not None)


def hls_layer_names(chain: Chain) -> dict[str, str]:
    """The name in hls4ml (`_0`, `_1`, ...: the position in step_model) of each layer of the
    chain that the step model holds."""
    return {layer.name: f"_{i}" for i, layer in enumerate(chain.in_step_model())}


def _hls_config(chain: Chain, reuse_factor: int) -> dict[str, Any]:
    layer_names: dict[str, Any] = {}
    names = hls_layer_names(chain)
    for layer in chain.in_step_model():
        role = layer.kind.chain
        if role.hls_precision is None:
            continue  # a layer without types of its own
        types = role.hls_precision(layer.types)
        layer_names[names[layer.name]] = {
            "Precision": {k: str(v) for k, v in types.items()},
            "ReuseFactor": reuse_factor,
            "Trace": True,
        }
    return {
        "Model": {
            "Precision": str(chain.input_type),
            "ReuseFactor": reuse_factor,
            "Strategy": "Latency",
        },
        "LayerName": layer_names,
    }


def hls_config(
    graph: ir.Graph, precision: PrecisionSpec = DEFAULT_TYPE, *, reuse_factor: int = 1
) -> dict[str, Any]:
    """The hls4ml configuration ("Model" and "LayerName") of `step_model(graph)`: each layer's
    types from its role (and the node's own types), the Latency strategy. The LIF layer reads
    the types "weight" (its parameters) and "membrane"."""
    return _hls_config(_chain(graph, precision), whole_number("reuse_factor", reuse_factor, 1))


def write_hls_model(
    graph: ir.Graph,
    output_dir: str | os.PathLike,
    *,
    precision: PrecisionSpec = DEFAULT_TYPE,
    reuse_factor: int = 1,
    io_type: str = "io_parallel",
    steps_per_sample: int = 0,
    part: str = "xcu250-figd2104-2L-e",
    backend: str = "Vivado",
):
    """hls4ml's model of the chain, written but not compiled (see `hls_model`)."""
    # hls4ml writes the part between quotes into a TCL script: only a part's own characters.
    if not isinstance(part, str) or not _PART.fullmatch(part):
        raise ValueError(
            f"part {part!r} is not an FPGA part name (letters, digits, '-', '_', "
            "'.'); it is written into hls4ml's TCL scripts"
        )
    neuron_layers()
    import hls4ml

    if io_type not in IO_TYPES:
        raise ValueError(f"io_type must be one of {IO_TYPES}, not {io_type!r}")
    if backend not in BACKENDS:
        raise ValueError(
            f"backend must be one of {BACKENDS} (those with the LIF layer), not {backend!r}"
        )
    reuse_factor = whole_number("reuse_factor", reuse_factor, 1)
    steps_per_sample = whole_number("steps_per_sample", steps_per_sample, 0)
    chain = _chain(graph, precision)
    if not any(layer.kind.chain.hls_precision is not None for layer in chain.layers):
        raise ValueError("the chain has no Affine or LIF node: hls4ml would have nothing to do")
    for layer in chain.layers:
        widest = max(layer.types.weight.width, layer.types.bias.width)
        if widest > _WIDEST_CONSTANT:
            raise ValueError(
                f"layer {layer.name!r}: weight types of up to {_WIDEST_CONSTANT} "
                f"bits reach hls4ml exactly, not {widest}"
            )
    model = _step_model(chain, steps_per_sample, quantised=True)
    # hls4ml's own configuration of the model (channels-last conversion, which lays torch's
    # weights out for its kernels, and the rest), with the types and reuse factors set here.
    input_shape = chain.input_shape if chain.shaped else (int(np.prod(chain.input_shape)),)
    config = hls4ml.utils.config_from_pytorch_model(
        model,
        [tuple(input_shape)],
        granularity="name",
        backend=backend,
        default_precision=str(chain.input_type),
        default_reuse_factor=reuse_factor,
    )
    ours = _hls_config(chain, reuse_factor)
    config["Model"].update(ours["Model"])
    for name, layer in ours["LayerName"].items():
        config["LayerName"].setdefault(name, {}).update(layer)
    return hls4ml.converters.convert_from_pytorch_model(
        model,
        output_dir=os.fspath(output_dir),
        project_name="nolar_snn",
        backend=backend,
        part=part,
        io_type=io_type,
        hls_config=config,
    )


@contextlib.contextmanager
def quiet_hls4ml():
    """hls4ml's progress printing kept back; when it fails, its text (the compiler's errors
    among it) goes into the exception."""
    text = io.StringIO()
    try:
        with contextlib.redirect_stdout(text):
            yield
    except Exception as exc:
        printed = text.getvalue().strip()
        if printed:
            raise RuntimeError(f"{exc}\nhls4ml printed:\n{printed[-6000:]}") from exc
        raise


def hls_model(
    graph: ir.Graph,
    output_dir: str | os.PathLike,
    *,
    precision: PrecisionSpec = DEFAULT_TYPE,
    reuse_factor: int = 1,
    io_type: str = "io_parallel",
    steps_per_sample: int = 0,
    part: str = "xcu250-figd2104-2L-e",
    backend: str = "Vivado",
):
    """Converts the chain `graph` with hls4ml and the LIF extension in this process, compiles
    its C simulation (g++; no Vivado) and returns hls4ml's model.

    One `predict` row is one time step; the LIF membranes are kept between rows and return to
    0 after every `steps_per_sample` rows (0: never; compiling again also resets them). Types by
    role as in `simulate_batch(precision=...)`, which computes the same bits from the same
    float64 rows. `io_parallel` passes arrays between layers, `io_stream` streams (the LIF
    layer reads a step's packs, then computes it)."""
    with quiet_hls4ml():
        model = write_hls_model(
            graph,
            output_dir,
            precision=precision,
            reuse_factor=reuse_factor,
            io_type=io_type,
            steps_per_sample=steps_per_sample,
            part=part,
            backend=backend,
        )
        model.compile()
    return model
