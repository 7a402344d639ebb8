"""NOLAR: neural-network graphs in the NOLAR IR, simulated, profiled and translated for FPGAs."""

__version__ = "0.1.0"

__all__ = ["BatchResult", "Evaluation", "Finding", "check", "evaluate", "simulate_batch"]

_HOMES = {
    "BatchResult": "batch",
    "simulate_batch": "batch",
    "Finding": "findings",
    "check": "findings",
    "Evaluation": "evaluation",
    "evaluate": "evaluation",
}


def __getattr__(name: str):
    # Loaded on first use: importing a backend module must not import the IR with it.
    if name in _HOMES:
        import importlib

        return getattr(importlib.import_module(f"nolar.{_HOMES[name]}"), name)
    raise AttributeError(f"module 'nolar' has no attribute {name!r}")
