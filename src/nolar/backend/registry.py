"""Backends by name. The backend modules register themselves when they are imported."""

from __future__ import annotations

import importlib
from typing import Any

_BACKEND_MODULES = ("nolar.backend.cpu.simulator", "nolar.backend.fpga.hlsflow")
_backends: dict[str, Any] = {}
_loaded = False


def register_backend(backend: Any) -> None:
    """File `backend` under its `name`; a later backend of the same name replaces it."""
    name = backend.name
    if not isinstance(name, str):
        raise TypeError(f"backend name must be str, not {type(name).__name__}")
    _backends[name] = backend


def _load_backend_modules() -> None:
    global _loaded
    if _loaded:
        return
    for module in _BACKEND_MODULES:
        try:
            importlib.import_module(module)
        except ModuleNotFoundError as exc:
            if exc.name != module:  # a dependency of the backend is missing: say so
                raise
    _loaded = True


def get_backend(name: str) -> Any:
    _load_backend_modules()
    try:
        return _backends[name]
    except KeyError:
        known = ", ".join(sorted(_backends))
        raise KeyError(f"Unknown backend {name!r}. Available: {known}") from None


def available_backends() -> list[str]:
    _load_backend_modules()
    return sorted(_backends)
