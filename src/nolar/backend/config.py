"""Records exchanged with the backends."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

#: Precision a new `CompileConfig` gets when none is given; the simulator and the profiler
#: saturate to it. Change it to change the process-wide default.
DEFAULT_TARGET_PRECISION = "fp32"


def _default_target_precision() -> str:
    return DEFAULT_TARGET_PRECISION


@dataclass
class ValidationResult:
    is_valid: bool = True
    warnings: list[str] = field(default_factory=list)
    unsupported_nodes: list[str] = field(default_factory=list)
    errors: list[str] = field(default_factory=list)


@dataclass
class NeuronConfig:
    node_name: str
    node_type: str
    core_id: int = 0
    precision: str = "fp32"
    parameters: dict[str, Any] = field(default_factory=dict)


@dataclass
class HardwareDescriptor:
    neuron_configs: dict[Any, list[NeuronConfig]] = field(default_factory=dict)
    weight_tables: dict[Any, dict[str, Any]] = field(default_factory=dict)
    execution_schedule: dict[Any, list[Any]] = field(default_factory=dict)
    metadata: dict[str, Any] = field(default_factory=dict)


@dataclass
class BackendCapabilities:
    supported_primitives: list[str] = field(default_factory=list)
    max_graph_size: int = 0
    supported_precisions: list[str] = field(default_factory=list)
    supports_cyclic: bool = False
    primitive_constraints: dict[str, dict[str, Any]] = field(default_factory=dict)


@dataclass
class CompileConfig:
    """How to compile: number format, "dag" or "cyclic" execution (None: from the graph), goal."""

    target_precision: str = field(default_factory=_default_target_precision)
    execution_mode: str | None = None
    optimize_for: str = "latency"
