"""A recurrent spiking layer: the LIF population feeds back into its own input layer, so the
graph has a cycle and runs in cyclic mode (node insertion order, one pass per timestep).

    python examples/recurrent_cyclic.py
"""

import numpy as np

from nolar import ir
from nolar.backend import registry

n = 200
rng = np.random.default_rng(3)
g = ir.Graph()
g.add_node("input", ir.Input(input_type={"input": np.array([n])}))
g.add_node(
    "synapses",
    ir.Affine(weight=rng.normal(0, 0.25, (n, n)).astype(np.float32), bias=np.zeros(n, np.float32)),
)
g.add_node(
    "neurons",
    ir.LIF(tau=np.full(n, 8.0, np.float32), v_threshold=np.ones(n, np.float32), v_leak=0.0),
)
g.add_node("output", ir.Output())
for src, dst in [
    ("input", "synapses"),
    ("synapses", "neurons"),
    ("neurons", "synapses"),
    ("neurons", "output"),
]:
    g.add_edge(src, dst)

cpu = registry.get_backend("cpu")
descriptor = cpu.compile(g)
print(f"acyclic: {g.is_dag}; execution mode: {descriptor.metadata['execution_mode']}")
print(f"schedule: {descriptor.execution_schedule}")

drive = (rng.random(n) < 0.05).astype(np.float32)  # 5% of the inputs driven every step
result = cpu.simulate(g, {"input": drive}, n_steps=300, step_by_step=True)
assert result.outputs_valid, result.errors
activity = [int(state["neurons"].sum()) for state in result.node_states if "neurons" in state]
print(f"spikes: {result.spike_counts['neurons']:,} over {result.timesteps_run} steps")
print("active neurons, every 30th step: " + " ".join(str(a) for a in activity[::30]))
