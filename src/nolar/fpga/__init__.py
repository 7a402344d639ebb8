"""Spiking networks through hls4ml, and the check that the FPGA computes what the CPU
simulated (needs torch and hls4ml: the `hls4ml` and `torch` extras).

    from nolar import fpga
    model = fpga.hls_model(graph, "prj", precision="ap_fixed<16,6>")   # compiled C simulation
    report = fpga.verify(graph, spikes, n_steps=50)                   # hls4ml against the CPU
    print(report)
    print(fpga.precision_sweep(graph, spikes, precisions=["ap_fixed<8,3>", "ap_fixed<12,4>"]))

The specified FPGA backend (`nolar.backend.fpga`) is separate and unchanged.
"""

from __future__ import annotations

__all__ = [
    "BACKENDS",
    "PrecisionSweep",
    "Verification",
    "hls_config",
    "hls_model",
    "precision_sweep",
    "step_model",
    "verify",
]

BACKENDS = ("Vivado", "Vitis", "VivadoAccelerator")  # the hls4ml backends with the LIF layer

_HOMES = {
    "hls_config": "model",
    "hls_model": "model",
    "step_model": "model",
    "Verification": "verification",
    "verify": "verification",
    "PrecisionSweep": "sweep",
    "precision_sweep": "sweep",
}


def __getattr__(name: str):
    # torch and hls4ml are imported on first use only.
    if name in _HOMES:
        import importlib

        return getattr(importlib.import_module(f"nolar.fpga.{_HOMES[name]}"), name)
    raise AttributeError(f"module 'nolar.fpga' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), *_HOMES})
