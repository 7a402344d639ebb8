"""NOLAR: neural-network graphs in the NOLAR IR, simulated, profiled and translated for FPGAs."""

__version__ = "0.1.0"

__all__ = [
    "BatchResult",
    "Evaluation",
    "Finding",
    "check",
    "evaluate",
    "from_torch",
    "simulate_batch",
]

_HOMES = {
    "BatchResult": "sim.result",
    "simulate_batch": "sim.batch",
    "Finding": "sim.checks",
    "check": "sim.checks",
    "Evaluation": "sim.evaluation",
    "evaluate": "sim.evaluation",
    "from_torch": "interop.torch_reader",
}


def __getattr__(name: str):
    # Loaded on first use: importing a backend module must not import the IR with it.
    if name in _HOMES:
        import importlib

        return getattr(importlib.import_module(f"nolar.{_HOMES[name]}"), name)
    raise AttributeError(f"module 'nolar' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), *_HOMES})
