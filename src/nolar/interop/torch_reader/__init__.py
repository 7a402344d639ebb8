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

from collections.abc import Callable, Iterator
from typing import Any

import numpy as np

from nolar import ir

__all__ = ["from_torch", "readers"]

_FRAMEWORKS = ("layers", "snntorch", "norse", "spikingjelly", "sinabs")
_STEP_AXES = {"B": 1, "TB": 2, "BT": 2, "B*T": 1}  # leading axes of the sample before S
_READERS: dict | None = None
_LAYOUTS: list[Callable] = []


def readers() -> dict[tuple[str, str], Callable]:
    """(package, class name) -> the reader of such a module, every framework's."""
    global _READERS
    if _READERS is None:
        import importlib

        found: dict = {}
        for framework in _FRAMEWORKS:
            module = importlib.import_module(f"nolar.interop.torch_reader.{framework}")
            found.update(module.READERS)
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


def _chain(model: Any, prefix: str = "") -> Iterator[tuple[str, Any]]:
    """The modules of `model` in the order they run, containers opened."""
    import torch

    if _reader_of(model) is not None:
        yield prefix or type(model).__name__.lower(), model
    elif isinstance(model, torch.nn.Sequential):
        for name, child in model.named_children():
            yield from _chain(child, f"{prefix}.{name}" if prefix else name)
    else:
        yield from _traced(model, prefix)


def _traced(model: Any, prefix: str) -> Iterator[tuple[str, Any]]:
    """A module that torch.fx traces into a chain of read modules (and torch.flatten)."""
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
    previous = None
    for node in graph.nodes:
        if node.op in ("placeholder", "output", "get_attr"):
            continue
        args = [a for a in node.args if isinstance(a, torch.fx.Node)]
        if len(args) != 1 or (previous is not None and args[0] is not previous):
            raise ValueError(
                f"{where} ({_class_name(model)}): {node.format_node()} does not continue a chain "
                "of layers; only chains are read"
            )
        if node.op == "call_module":
            yield from _chain(
                model.get_submodule(node.target), f"{prefix}.{node.target}".strip(".")
            )
        elif node.op == "call_function" and node.target is torch.flatten and node.args[1:] == (1,):
            yield f"{prefix}.flatten".strip("."), torch.nn.Flatten()
        elif node.target in (operator.getitem,):
            raise ValueError(f"{where}: a module that returns a tuple is read in an nn.Sequential")
        else:
            raise ValueError(f"{where} ({_class_name(model)}): {node.format_node()} is not read")
        previous = node


def _class_name(module: Any) -> str:
    return f"{type(module).__module__}.{type(module).__qualname__}"


def _step_shape(sample: Any, modules: list[tuple[str, Any]]) -> tuple[int, ...]:
    layouts = {hint for _, m in modules for layout in _LAYOUTS if (hint := layout(m))}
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
    modules = list(_chain(model))
    if not modules:
        raise ValueError("the model holds no module to read")
    for name, module in modules:
        if _reader_of(module) is None:
            raise ValueError(f"{name} ({_class_name(module)}) is not read: no reader maps it")
    shape = _step_shape(sample, modules)
    graph = ir.Graph()
    graph.add_node("input", ir.Input(input_type={"input": np.array(shape)}))
    reading = Reading(graph, "input", shape)
    for name, module in modules:
        _reader_of(module)(module, reading, name)
    reading.add("output", ir.Output(), reading.shape)
    return graph
