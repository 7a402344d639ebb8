"""NOLAR: neural-network graphs in the NOLAR IR, simulated, profiled and translated for FPGAs."""

__version__ = "0.1.0"

__all__ = [
    "BatchResult",
    "Evaluation",
    "Finding",
    "check",
    "compile",
    "evaluate",
    "from_torch",
    "simulate_batch",
]

_HOMES = {
    "BatchResult": "sim.result",
    "simulate_batch": "sim.batch",
    "Finding": "sim.checks",
    "check": "sim.checks",
    "compile": "sim.batch",
    "Evaluation": "sim.evaluation",
    "evaluate": "sim.evaluation",
    "from_torch": "interop.torch_reader",
}


# Public name -> its name in its module, where the two differ.
_NAMED = {"compile": "compile_plan"}


def __getattr__(name: str):
    # Loaded on first use: importing a backend module must not import the IR with it.
    if name in _HOMES:
        import importlib

        module = importlib.import_module(f"nolar.{_HOMES[name]}")
        return getattr(module, _NAMED.get(name, name))
    raise AttributeError(f"module 'nolar' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), *_HOMES})
