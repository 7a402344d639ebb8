"""A spiking classifier simulated, then profiled on two energy presets side by side.

python examples/spiking_classifier.py
"""

import numpy as np

from nolar import examples
from nolar.backend import registry

cpu = registry.get_backend("cpu")
graph = examples.spiking_mlp(n_in=64, n_hidden=128, n_out=10, seed=1)
rng = np.random.default_rng(1)
image = (rng.random(64) < 0.25).astype(np.float32) * 1.5  # a 0/1.5 input pattern, every step
steps = 250

result = cpu.simulate(graph, {"input": image}, steps)
assert result.outputs_valid, result.errors
print(f"simulated {result.timesteps_run} steps; spikes per layer: {result.spike_counts}")

presets = ["45nm_cmos", "vexa_us_plus"]
profiles = [cpu.profile(graph, {"input": image}, steps, preset) for preset in presets]
rows = [
    ("total energy [uJ]", "energy_estimate_uj", "{:.4f}"),
    ("  MAC [uJ]", "mac_energy_uj", "{:.4f}"),
    ("  spikes [uJ]", "spike_energy_uj", "{:.4f}"),
    ("  SRAM [uJ]", "sram_energy_uj", "{:.4f}"),
    ("MAC operations", "mac_ops", "{:,}"),
    ("SRAM accesses", "total_sram_accesses", "{:,}"),
    ("weight memory [bytes]", "weight_memory_bytes", "{:,}"),
]
print(f"\n{'':24}" + "".join(f"{p:>16}" for p in presets))
for label, field, fmt in rows:
    print(f"{label:24}" + "".join(f"{fmt.format(getattr(p, field)):>16}" for p in profiles))
print(
    f"{'lif1 utilisation':24}" + "".join(f"{p.neuron_utilization['lif1']:>16.1%}" for p in profiles)
)
