"""NOLAR: neural-network graphs in the NOLAR IR, simulated, profiled and translated for FPGAs."""

__version__ = "0.1.0"

__all__ = ["Finding", "check"]


def __getattr__(name: str):
    # Loaded on first use: importing a backend module must not import the IR with it.
    if name in __all__:
        from nolar import findings

        return getattr(findings, name)
    raise AttributeError(f"module 'nolar' has no attribute {name!r}")
