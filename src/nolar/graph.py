"""Hardware descriptions shared by the backends."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(kw_only=True)
class HardwareSpec:
    """Limits a backend imposes on a graph (per core, plus the number of cores)."""

    max_neurons_per_core: int
    max_synapses_per_core: int
    sram_bytes_per_core: int
    max_fan_in: int
    max_fan_out: int
    num_cores: int
