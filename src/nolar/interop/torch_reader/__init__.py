"""A torch module read as an IR graph, module by module, from each module's own attributes:
`nolar.from_torch(model, sample)`.

    graph = nolar.from_torch(net, sample)    # net: snnTorch, Norse, SpikingJelly, Sinabs, torch
    result = nolar.simulate_batch(graph, {"input": spikes})   # (B, T, *S)

The model is an `nn.Sequential` (nested containers, Norse's `SequentialState` and
SpikingJelly's `SeqToANNContainer` and `MultiStepContainer` included) or a module that
torch.fx traces into a chain of the modules read here. `sample` is an input as the model
takes it, which fixes the shapes: one step (B, *S) for snnTorch, Norse and single-step
SpikingJelly, (T, B, *S) for multi-step SpikingJelly, (B, T, *S) for Sinabs's LIF and IAF and
(B*T, *S) for its Squeeze layers. A module that is not read is refused, naming it and its
class: nothing is guessed. Each framework's reader (`snntorch`, `norse`, `spikingjelly`,
`sinabs`, `layers` for torch's own) says what it maps and how (docs/coming-from.md)."""

from __future__ import annotations

import dataclasses
import importlib
from collections.abc import Callable
from typing import Any

import numpy as np

from nolar import ir

__all__ = ["from_torch", "readers"]

_FRAMEWORKS = ("layers", "snntorch", "norse", "spikingjelly", "sinabs")
_STEP_AXES = {"B": 1, "TB": 2, "BT": 2, "B*T": 1}  # leading axes of the sample before S
_READERS: dict | None = None
_LAYOUTS: list[Callable] = []
_SEMANTICS: dict[str, str] = {}  # framework -> what nolar.check says of a graph read from it


def readers() -> dict[tuple[str, str], Callable]:
    """(package, class name) -> the reader of such a module, every framework's."""
    global _READERS
    if _READERS is None:
        found: dict = {}
        for framework in _FRAMEWORKS:
            module = importlib.import_module(f"nolar.interop.torch_reader.{framework}")
            found.update(module.READERS)
            _SEMANTICS[framework] = module.SEMANTICS
            if hasattr(module, "LAYOUT"):
                _LAYOUTS.append(module.LAYOUT)
        _READERS = found
    return _READERS


def _key(cls: type) -> tuple[str, str]:
    return (cls.__module__.split(".")[0], cls.__name__)


def _reader_of(module: Any) -> Callable | None:
    """The reader of the module's class, or of the class it takes its forward from (a
    subclass that only wraps the steps, as SpikingJelly's layers do); None if there is none."""
    table = readers()
    mro = type(module).__mro__
    for k, cls in enumerate(mro):
        if _key(cls) in table:
            between = mro[:k]
            if all("forward" not in vars(c) or c.__module__.startswith(_STEP_WRAPPERS)
                   for c in between):  # fmt: skip
                return table[_key(cls)]
            return None
    return None


# SpikingJelly's stateless layers: torch's own, their forward folding the steps into the batch.
_STEP_WRAPPERS = ("spikingjelly.activation_based.layer",)


@dataclasses.dataclass(frozen=True)
class _Step:
    """A module to read (`module`, by its reader `read`), or an addition of values (`module`
    None); `inputs` index the steps before (-1: the model's input)."""

    name: str
    module: Any
    inputs: tuple[int, ...]
    read: Callable | None = None


def _steps(model: Any) -> tuple[list[_Step], int]:
    """The steps of `model`, and the one whose value it returns."""
    steps: list[_Step] = []
    return steps, _append(model, "", -1, steps)


def _append(model: Any, prefix: str, source: int, steps: list[_Step]) -> int:
    """Appends `model`'s steps reading the value of step `source`; returns its last step."""
    import torch

    read = _reader_of(model)
    if read is not None:
        steps.append(_Step(prefix or type(model).__name__.lower(), model, (source,), read))
        return len(steps) - 1
    if isinstance(model, torch.nn.Sequential):
        for name, child in model.named_children():
            source = _append(child, f"{prefix}.{name}" if prefix else name, source, steps)
        return source
    return _traced(model, prefix, source, steps)


def _traced(model: Any, prefix: str, source: int, steps: list[_Step]) -> int:
    """A module that torch.fx traces into read modules, torch.flatten and additions of two
    values (a residual connection: the IR adds the values a node takes)."""
    import operator

    import torch
    import torch.fx

    class Tracer(torch.fx.Tracer):
        def is_leaf_module(self, m, qualified_name):
            return _reader_of(m) is not None or super().is_leaf_module(m, qualified_name)

    where = prefix or type(model).__name__
    try:
        graph = Tracer().trace(model)
    except Exception as error:  # noqa: BLE001 (whatever the tracer trips on, said as it is)
        raise ValueError(
            f"{where} ({_class_name(model)}) is not read: torch.fx cannot trace it "
            f"({type(error).__name__}: {error}); give the per-step network as an nn.Sequential"
        ) from None
    at: dict[Any, int] = {}
    result = None
    for node in graph.nodes:
        values = [a for a in node.args if isinstance(a, torch.fx.Node)]
        here = f"{prefix}.{node.name}".strip(".")
        if node.op == "placeholder":
            if at:
                raise ValueError(f"{where} ({_class_name(model)}) takes more than one input")
            at[node] = source
        elif node.op == "output":
            if len(values) != 1:
                raise ValueError(f"{where} ({_class_name(model)}) returns more than one value")
            result = at[values[0]]
        elif node.op == "call_module" and len(values) == len(node.args) == 1 and not node.kwargs:
            name = f"{prefix}.{node.target}".strip(".")
            at[node] = _append(model.get_submodule(node.target), name, at[values[0]], steps)
        elif (
            node.op == "call_function"
            and node.target in (operator.add, torch.add)
            and (len(values) == len(node.args) == 2 and not node.kwargs)
        ):
            steps.append(_Step(here, None, (at[values[0]], at[values[1]])))
            at[node] = len(steps) - 1
        elif node.op == "call_function" and node.target is torch.flatten and node.args[1:] == (1,):
            flatten = torch.nn.Flatten()
            steps.append(_Step(here, flatten, (at[values[0]],), _reader_of(flatten)))
            at[node] = len(steps) - 1
        else:
            raise ValueError(
                f"{where} ({_class_name(model)}): {node.format_node()} is not read (modules, "
                "torch.flatten(x, 1) and the addition of two values are)"
            )
    if result is None:
        raise ValueError(f"{where} ({_class_name(model)}) returns nothing")
    return result


def _class_name(module: Any) -> str:
    return f"{type(module).__module__}.{type(module).__qualname__}"


def _step_shape(sample: Any, steps: list[_Step]) -> tuple[int, ...]:
    modules = [step.module for step in steps if step.module is not None]
    layouts = {hint for m in modules for layout in _LAYOUTS if (hint := layout(m))}
    if len(layouts) > 1:
        raise ValueError(f"the model mixes time layouts {sorted(layouts)}: read one at a time")
    layout = layouts.pop() if layouts else "B"
    shape = getattr(sample, "shape", None)
    if shape is None:
        raise TypeError(f"sample must be a tensor or an array, not {type(sample).__name__}")
    axes = _STEP_AXES[layout]
    if len(shape) <= axes:
        raise ValueError(
            f"sample of shape {tuple(shape)}: this model takes {_LAYOUT_TEXT[layout]} inputs"
        )
    return tuple(int(s) for s in shape[axes:])


_LAYOUT_TEXT = {
    "B": "one step, (batch, *shape)",
    "TB": "multi-step SpikingJelly, (steps, batch, *shape)",
    "BT": "Sinabs, (batch, steps, *shape)",
    "B*T": "Sinabs's Squeeze layers, (batch * steps, *shape)",
}


def from_torch(model: Any, sample: Any) -> ir.Graph:
    """The IR graph of `model` (see the module's description): an Input of `sample`'s shape per
    step, then each module as its reader maps it, then an Output. ValueError names a module
    that is not read, and why."""
    import torch

    from nolar.interop.torch_reader.reading import Reading

    if not isinstance(model, torch.nn.Module):
        raise TypeError(f"model must be a torch.nn.Module, not {type(model).__name__}")
    readers()
    steps, result = _steps(model)
    if not any(step.module is not None for step in steps):
        raise ValueError("the model holds no module to read")
    shape = _step_shape(sample, steps)
    graph = ir.Graph()
    graph.add_node("input", ir.Input(input_type={"input": np.array(shape)}))
    reading = Reading(graph, ("input",), shape)
    values = {-1: (reading.sources, reading.shape, None)}  # step -> its sources, shape, weighted
    for k, step in enumerate(steps):
        if step.module is None:  # an addition: a node that takes both adds them
            (a, shape_a, _), (b, shape_b, _) = values[step.inputs[0]], values[step.inputs[1]]
            if shape_a != shape_b:
                raise ValueError(f"{step.name} adds values of shapes {shape_a} and {shape_b}")
            values[k] = (a + b, shape_a, None)
            continue
        reading.take(*values[step.inputs[0]])
        step.read(step.module, reading, step.name)
        values[k] = (reading.sources, reading.shape, reading.weighted)
    sources, shape, weighted = values[result]
    if len(sources) != 1:
        raise ValueError("the model returns a sum of values: end it with a module that takes it")
    reading.take(sources, shape, weighted)
    reading.add("output", ir.Output(), reading.shape)
    graph.metadata["read_from"] = {fw: _SEMANTICS[fw] for fw in sorted(reading.frameworks)}
    return graph
