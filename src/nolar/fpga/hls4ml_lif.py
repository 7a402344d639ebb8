"""The LIF layer for hls4ml 1.3, added through hls4ml's Extension API; importing this module
registers it (once per process).

- `SpikingLIF`: the torch module hls4ml converts (one time step per call, the membrane kept
  between calls), a leaf of hls4ml's torch.fx tracing;
- `NolarLIF`: the hls4ml layer, its parser for `SpikingLIF`, its config and function templates
  and the HLS code `nnet_lif.h`, registered with the Vivado, Vitis and VivadoAccelerator
  backends.

A model saved with `SpikingLIF` layers imports this module when it is unpickled, so the
`build.py` of a written project converts it without further steps.

Types, from the layer's hls4ml configuration ("Precision"): "weight" for decay, v_leak and
threshold, "membrane" for the membrane; the output is ap_uint<1> spikes.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
import torch
from hls4ml.backends import get_backend
from hls4ml.backends.template import FunctionCallTemplate, LayerConfigTemplate
from hls4ml.converters.pytorch_to_hls import (
    get_supported_pytorch_layers,
    register_pytorch_layer_handler,
)
from hls4ml.model.attributes import Attribute, TypeAttribute, WeightAttribute
from hls4ml.model.layers import Layer, register_layer
from hls4ml.model.types import IntegerPrecisionType, NamedType
from hls4ml.utils.torch import HLS4MLModule

from nolar.fpga import BACKENDS
from nolar.kinds.lif_update import RESETS
from nolar.kinds.torch_layers import LIF

__all__ = ["NolarLIF", "SpikingLIF"]

SOURCE = Path(__file__).with_name("nnet_lif.h")
PARAMETERS = ("decay", "v_leak", "threshold")


class SpikingLIF(LIF, HLS4MLModule):
    """`nolar.torch.LIF` stepped one call at a time: forward(x) -> spikes, the membrane kept
    in the module. It returns to 0 after every `steps_per_sample` calls (0: never), as the HLS
    layer does; `reset()` starts a new sample at once."""

    def __init__(self, tau, v_threshold, v_leak, steps_per_sample: int = 0, reset: str = "leak"):
        super().__init__(tau, v_threshold, v_leak, reset)
        self.steps_per_sample = int(steps_per_sample)
        self.reset()

    def reset(self) -> None:
        self.membrane: torch.Tensor | None = None
        self.fired: torch.Tensor | None = None
        self.step = 0

    def forward(self, x: torch.Tensor) -> torch.Tensor:  # type: ignore[override]
        if self.steps_per_sample and self.step == 0:
            self.membrane = self.fired = None
        spikes, self.membrane = super().forward(x, self.membrane, self.fired)
        self.fired = spikes
        if self.steps_per_sample:
            self.step = (self.step + 1) % self.steps_per_sample
        return spikes


class NolarLIF(Layer):
    _expected_attributes = [
        Attribute("n_in"),
        Attribute("steps_per_sample"),
        Attribute("reset"),
        *(WeightAttribute(name) for name in PARAMETERS),
        *(TypeAttribute(name) for name in PARAMETERS),
        TypeAttribute("membrane"),
    ]

    def initialize(self):
        shape = list(self.get_input_variable().shape)
        self.add_output_variable(shape, precision=IntegerPrecisionType(width=1, signed=False))
        weight, _ = self.model.config.get_precision(self, var="weight")
        for name in PARAMETERS:
            self.add_weights_variable(name=name, var_name=f"{name}{{index}}", precision=weight)
        membrane, _ = self.model.config.get_precision(self, var="membrane")
        self.set_attr("membrane_t", NamedType(f"membrane{self.index}_t", membrane))


def parse_spiking_lif(
    operation, layer_name, input_names, input_shapes, node, class_object, data_reader, config
):
    """hls4ml's torch parser for SpikingLIF."""
    shape = list(input_shapes[0])
    if len(shape) != 2:
        raise ValueError(f"layer {layer_name}: the LIF layer takes (batch, n) inputs, not {shape}")
    layer = {
        "class_name": "NolarLIF",
        "name": layer_name,
        "inputs": input_names,
        "n_in": int(shape[-1]),
        "steps_per_sample": int(class_object.steps_per_sample),
        "reset": RESETS.index(class_object.reset_mode),
    }
    for name in PARAMETERS:  # SpikingLIF's buffers of the same names
        layer[f"{name}_data"] = getattr(class_object, name).detach().numpy().astype(np.float32)
    return layer, shape


_CONFIG = """struct config{index} : nnet::lif_config {{
    static const unsigned n_in = {n_in};
    static const unsigned steps_per_sample = {steps_per_sample};
    static const unsigned reset = {reset};
    typedef {membrane_t.name} membrane_t;
    typedef {decay_t.name} decay_t;
    typedef {v_leak_t.name} v_leak_t;
    typedef {threshold_t.name} threshold_t;
}};
"""

_CALL = (
    "nnet::lif<{input_t}, {output_t}, {config}>({input}, {output}, {decay}, {v_leak}, {threshold});"
)


class LIFConfigTemplate(LayerConfigTemplate):
    def __init__(self):
        super().__init__(NolarLIF)
        self.template = _CONFIG

    def format(self, node):
        return self.template.format(**self._default_config_params(node))


class LIFFunctionTemplate(FunctionCallTemplate):
    def __init__(self):
        super().__init__(NolarLIF, include_header=["nnet_utils/nnet_lif.h"])
        self.template = _CALL

    def format(self, node):
        params = self._default_function_params(node)
        for name in PARAMETERS:
            params[name] = node.get_weights(name).name
        return self.template.format(**params)


def register() -> None:
    """Registers the layer, its parser, templates and source with hls4ml (idempotent)."""
    if "SpikingLIF" in get_supported_pytorch_layers():
        return
    register_layer("NolarLIF", NolarLIF)
    register_pytorch_layer_handler("SpikingLIF", parse_spiking_lif)
    for name in BACKENDS:
        backend = get_backend(name)
        backend.register_template(LIFConfigTemplate)
        backend.register_template(LIFFunctionTemplate)
        backend.register_source(SOURCE)


register()
