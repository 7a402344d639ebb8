"""The neuron layers for hls4ml 1.3, added through hls4ml's Extension API; importing this
module registers them (once per process). Their names carry our prefix, apart from any
spiking layer hls4ml brings itself.

- `SpikingLIF`, `SpikingCubaLIF` and `SpikingLI`: the torch modules hls4ml converts (one time
  step per call, the state kept between calls), leaves of hls4ml's torch.fx tracing;
- `NolarLIF`, `NolarCubaLIF` and `NolarLI`: the hls4ml layers, their parsers for the torch
  modules, their config and function templates and the HLS code `nnet_lif.h`, registered with
  the Vivado, Vitis and VivadoAccelerator backends. Each is built from its kind's declaration
  (`nolar.kinds.parts.HlsNeuron`, in the kind's module): its parameters, its config's settings
  and the nnet_lif.h function it calls.

A model saved with these layers imports this module when it is unpickled, so the `build.py` of
a written project converts it without further steps.

Types, from the layer's hls4ml configuration ("Precision"): "weight" for the decays, v_leak and
threshold, "membrane" for the membrane (and a CubaLIF's current); the output is ap_uint<1>
spikes, a multi-spike LIF's ap_uint<8> counts, or an LI's values in the membrane type.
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

from nolar import kinds
from nolar.fpga import BACKENDS
from nolar.kinds.parts import HlsNeuron
from nolar.kinds.torch_layers import LI, LIF, CubaLIF

__all__ = ["LAYERS", "SpikingCubaLIF", "SpikingLI", "SpikingLIF", "declarations"]

SOURCE = Path(__file__).with_name("nnet_lif.h")


def declarations() -> dict[str, HlsNeuron]:
    """Each neuron kind's hls4ml layer, by the torch module class it is parsed from."""
    return {
        kind.chain.hls_neuron.module: kind.chain.hls_neuron
        for kind in kinds.all_kinds()
        if kind.chain is not None and kind.chain.hls_neuron is not None
    }


class SpikingLIF(LIF, HLS4MLModule):
    """`nolar.torch.LIF` stepped one call at a time: forward(x) -> spikes, the membrane kept
    in the module. It returns to 0 after every `steps_per_sample` calls (0: never), as the HLS
    layer does; `reset()` starts a new sample at once."""

    def __init__(
        self,
        tau,
        v_threshold,
        v_leak,
        steps_per_sample: int = 0,
        reset: str = "leak",
        spikes: str = "single",
        max_spikes: int | None = None,
    ):
        super().__init__(tau, v_threshold, v_leak, reset, spikes, max_spikes=max_spikes)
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


class SpikingCubaLIF(CubaLIF, HLS4MLModule):
    """`nolar.torch.CubaLIF` stepped one call at a time: forward(x) -> spikes, the current and
    membrane kept in the module, returning to 0 as `SpikingLIF`'s do."""

    def __init__(
        self,
        tau_syn,
        tau_mem,
        v_threshold,
        v_leak,
        steps_per_sample: int = 0,
        reset: str = "leak",
        current_first: bool = True,
    ):
        super().__init__(tau_syn, tau_mem, v_threshold, v_leak, reset, current_first)
        self.steps_per_sample = int(steps_per_sample)
        self.reset()

    def reset(self) -> None:
        self.state = None
        self.step = 0

    def forward(self, x: torch.Tensor) -> torch.Tensor:  # type: ignore[override]
        if self.steps_per_sample and self.step == 0:
            self.state = None
        spikes, self.state = super().forward(x, self.state)
        if self.steps_per_sample:
            self.step = (self.step + 1) % self.steps_per_sample
        return spikes


class SpikingLI(LI, HLS4MLModule):
    """`nolar.torch.LI` stepped one call at a time: forward(x) -> its values, kept in the
    module and returning to 0 as `SpikingLIF`'s membranes do; its parameters one per value."""

    def __init__(self, tau, v_leak, n: int, steps_per_sample: int = 0):
        super().__init__(tau, v_leak)
        for name in declarations()["SpikingLI"].parameters:  # one per value, as the HLS layer
            value = getattr(self, name).reshape(-1).expand(n).clone()
            setattr(self, name, value)
        self.steps_per_sample = int(steps_per_sample)
        self.reset()

    def reset(self) -> None:
        self.v = None
        self.step = 0

    def forward(self, x: torch.Tensor) -> torch.Tensor:  # type: ignore[override]
        if self.steps_per_sample and self.step == 0:
            self.v = None
        self.v = super().forward(x, self.v)
        if self.steps_per_sample:
            self.step = (self.step + 1) % self.steps_per_sample
        return self.v


def _owner(module: torch.nn.Module, name: str) -> torch.nn.Module:
    """The module holding the buffer `name`: the module itself, or its LIF (a CubaLIF's)."""
    return module if name in module._buffers else module.lif


def parameter_buffers(module: torch.nn.Module) -> dict[str, torch.Tensor]:
    """The buffers of a neuron module's HLS parameters, by the layer's parameter names."""
    declared = declarations()[type(module).__name__]
    return {name: getattr(_owner(module, name), name) for name in declared.parameters}


def set_parameters(module: torch.nn.Module, values: dict[str, np.ndarray]) -> None:
    """Replaces a neuron module's HLS parameters (`parameter_buffers`' names) with `values`."""
    for name, value in values.items():
        setattr(_owner(module, name), name, torch.from_numpy(np.array(value, np.float32)))


class _NeuronLayer(Layer):
    """What the neuron layers share: spikes out (an LI's values, in the membrane type),
    parameters in the weight type, the state in the membrane type."""

    parameters: tuple[str, ...] = ()
    spiking = True

    def initialize(self):
        shape = list(self.get_input_variable().shape)
        membrane, _ = self.model.config.get_precision(self, var="membrane")
        # One spike a step, or a multi-spike layer's count (ap_uint<8>, as the CPU's fixed point)
        spike = IntegerPrecisionType(width=8 if self.get_attr("multi") else 1, signed=False)
        self.add_output_variable(shape, precision=spike if self.spiking else membrane)
        weight, _ = self.model.config.get_precision(self, var="weight")
        for name in self.parameters:
            self.add_weights_variable(name=name, var_name=f"{name}{{index}}", precision=weight)
        self.set_attr("membrane_t", NamedType(f"membrane{self.index}_t", membrane))


def _attributes(parameters: tuple[str, ...], *extra: Attribute) -> list[Attribute]:
    return [
        Attribute("n_in"),
        Attribute("steps_per_sample"),
        *extra,
        *(WeightAttribute(name) for name in parameters),
        *(TypeAttribute(name) for name in parameters),
        TypeAttribute("membrane"),
    ]


def _layer_class(declared: HlsNeuron) -> type:
    """The hls4ml layer class of a kind's declaration."""
    return type(
        declared.layer,
        (_NeuronLayer,),
        {
            "__module__": __name__,
            "__qualname__": declared.layer,
            "__doc__": f"The hls4ml layer calling nnet::{declared.function} (nnet_lif.h).",
            "parameters": declared.parameters,
            "spiking": declared.spiking,
            "_expected_attributes": _attributes(
                declared.parameters, *(Attribute(name) for name, _, _ in declared.settings)
            ),
        },
    )


# The layer classes, as module attributes (hls4ml and pickles find them by name).
LAYERS = {module: _layer_class(declared) for module, declared in declarations().items()}
globals().update({cls.__name__: cls for cls in LAYERS.values()})
__all__ += [cls.__name__ for cls in LAYERS.values()]  # NolarLIF, NolarCubaLIF, NolarLI


def _parser(class_name: str, what: str, extra: dict):
    def parse(
        operation, layer_name, input_names, input_shapes, node, class_object, data_reader, config
    ):
        shape = list(input_shapes[0])
        if len(shape) < 2:
            raise ValueError(f"layer {layer_name}: the {what} layer takes batches, not {shape}")
        values = [int(d) for d in shape[1:]]
        layer = {
            "class_name": class_name,
            "name": layer_name,
            "inputs": input_names,
            "n_in": int(np.prod(values)),
            "steps_per_sample": int(class_object.steps_per_sample),
            **{key: int(read(class_object)) for key, read in extra.items()},
        }
        for name, buffer in parameter_buffers(class_object).items():
            data = buffer.detach().numpy().astype(np.float32)
            layer[f"{name}_data"] = _channels_last(data, values)
        return layer, shape

    parse.__doc__ = f"hls4ml's torch parser for the {what} module."
    return parse


def _channels_last(values: np.ndarray, shape: list[int]) -> np.ndarray:
    """A layer's per-neuron parameters in the order hls4ml holds a (C, ...) value: channels
    last (the models here are converted with its channels-last conversion). A number, or
    parameters of a flat layer, stay as they are."""
    if len(shape) < 2 or values.size != int(np.prod(shape)):
        return values
    full = values.reshape(shape)
    return np.ascontiguousarray(np.moveaxis(full, 0, -1)).reshape(-1)


def _config(function: str, parameters: tuple[str, ...], *extra: str) -> str:
    lines = [
        f"struct config{{index}} : nnet::{function}_config {{{{",
        "    static const unsigned n_in = {n_in};",
        "    static const unsigned steps_per_sample = {steps_per_sample};",
        *extra,
        "    typedef {membrane_t.name} membrane_t;",
        *(f"    typedef {{{name}_t.name}} {name}_t;" for name in parameters),
        "}};",
    ]
    return "\n".join(lines) + "\n"


def _templates(layer_class, function: str, extra_config: tuple[str, ...] = ()):
    """The config and function-call templates of a neuron layer calling nnet::<function>."""
    parameters = layer_class.parameters
    config = _config(function, parameters, *extra_config)
    call = (
        f"nnet::{function}<{{input_t}}, {{output_t}}, {{config}}>({{input}}, {{output}}, "
        + ", ".join(f"{{{name}}}" for name in parameters)
        + ");"
    )

    class ConfigTemplate(LayerConfigTemplate):
        def __init__(self):
            super().__init__(layer_class)
            self.template = config

        def format(self, node):
            return self.template.format(**self._default_config_params(node))

    class FunctionTemplate(FunctionCallTemplate):
        def __init__(self):
            super().__init__(layer_class, include_header=["nnet_utils/nnet_lif.h"])
            self.template = call

        def format(self, node):
            params = self._default_function_params(node)
            for name in parameters:
                params[name] = node.get_weights(name).name
            return self.template.format(**params)

    ConfigTemplate.__name__ = f"{layer_class.__name__}ConfigTemplate"
    FunctionTemplate.__name__ = f"{layer_class.__name__}FunctionTemplate"
    return ConfigTemplate, FunctionTemplate


def register() -> None:
    """Registers the layers, their parsers, templates and source with hls4ml (idempotent)."""
    if "SpikingLIF" in get_supported_pytorch_layers():
        return
    templates = []
    for module, declared in declarations().items():
        layer_class = LAYERS[module]
        extra = {name: read for name, _, read in declared.settings}
        lines = tuple(f"    static const {ctype} {name} = {{{name}}};"
                      for name, ctype, _ in declared.settings)  # fmt: skip
        register_layer(layer_class.__name__, layer_class)
        register_pytorch_layer_handler(
            module, _parser(layer_class.__name__, module.removeprefix("Spiking"), extra)
        )
        templates += _templates(layer_class, declared.function, lines)
    for name in BACKENDS:
        backend = get_backend(name)
        for template in templates:
            backend.register_template(template)
        backend.register_source(SOURCE)


register()
