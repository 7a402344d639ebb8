"""simulate_batch against simulate on random cyclic graphs: nodes inserted in any order (Inputs
anywhere among them), back edges and self-loops, joins, values that first arrive several steps
in. Each sample of the batch must get exactly what simulate gives it."""

import os
import zlib

import numpy as np
import pytest

from nolar import ir, simulate_batch
from nolar.backend import registry

F32 = np.float32
# The long fuzz profile (HYPOTHESIS_PROFILE=long, as tools/sanitize.sh runs it) tries more graphs.
GRAPHS = 400 if os.environ.get("HYPOTHESIS_PROFILE") == "long" else 60


def random_cyclic_graph(rng):
    """Nodes of one width (so no shape is mismatched), wired at random with every non-Input fed
    by at least one node and at least one back edge; values on a coarse grid and saturated to
    int8, so both engines' float32 sums are exact whatever their order."""
    n = int(rng.integers(1, 6))
    nodes = [
        (f"in{i}", ir.Input(input_type={"x": np.array([n])}))
        for i in range(int(rng.integers(1, 3)))
    ]
    for i in range(int(rng.integers(2, 7))):
        kind = rng.choice(["affine", "lif", "lif", "pass"])
        if kind == "affine":
            weight = rng.choice([-1.0, -0.5, 0.5, 1.0, 0.0], (n, n)).astype(F32)
            bias = rng.choice([0.0, 0.25, -0.25], n).astype(F32) if rng.random() < 0.5 else None
            nodes.append((f"fc{i}", ir.Affine(weight=weight, bias=bias)))
        elif kind == "lif":
            nodes.append(
                (
                    f"lif{i}",
                    ir.LIF(
                        tau=rng.choice([2.0, np.inf]),
                        v_threshold=rng.choice([0.5, 1.0, 1.5], n).astype(F32),
                        v_leak=float(rng.choice([0.0, -0.25])),
                    ),
                )
            )
        else:
            nodes.append((f"flat{i}", ir.Flatten()))
    computing = [name for name, _ in nodes]
    inputs = [name for name, node in nodes if isinstance(node, ir.Input)]
    nodes += [(f"out{i}", ir.Output()) for i in range(int(rng.integers(1, 3)))]
    edges = []
    for name, node in nodes:
        if isinstance(node, ir.Input):
            continue
        sources = [s for s in computing if s != name or rng.random() < 0.3]
        count = 1 if isinstance(node, ir.Output) else int(rng.integers(1, 3))
        edges += [(str(s), name) for s in rng.choice(sources, count)]
    loop = str(rng.choice([s for s in computing if not s.startswith("in")]))
    edges.append((loop, loop))  # at least one cycle
    if rng.random() < 0.3:  # an edge into an Input: neither engine reads it
        edges.append((str(rng.choice(computing)), str(rng.choice(inputs))))
    order = rng.permutation(len(nodes))
    graph = ir.Graph()
    for i in order:
        graph.add_node(*nodes[i])
    for edge in edges:
        graph.add_edge(*edge)
    return graph, n


@pytest.mark.parametrize("seed", range(GRAPHS))
def test_batch_equals_simulate_on_cyclic_graphs(seed, target_precision):
    target_precision("int8")  # both engines saturate: values stay small and exact
    rng = np.random.default_rng(zlib.crc32(f"cyclic/{seed}".encode()))
    graph, n = random_cyclic_graph(rng)
    assert not graph.is_dag
    inputs = [name for name, node in graph.nodes.items() if isinstance(node, ir.Input)]
    steps, batch = int(rng.integers(1, 12)), 3
    data = {name: rng.choice([0.0, 1.0, 0.5, -0.75], (batch, n)).astype(F32) for name in inputs}
    lifs = [name for name, node in graph.nodes.items() if isinstance(node, ir.LIF)]
    got = simulate_batch(graph, data, steps, record=lifs, threads=2)
    cpu = registry.get_backend("cpu")
    for b in range(batch):
        want = cpu.simulate(graph, {k: v[b] for k, v in data.items()}, steps, step_by_step=True)
        assert want.outputs_valid, want.errors
        for lif in lifs:
            assert got.spike_counts[lif][b].sum() == want.spike_counts.get(lif, 0), lif
            spikes = [state.get(lif, np.zeros(n, F32)) for state in want.node_states]
            np.testing.assert_array_equal(got.records[lif][b], np.array(spikes, np.uint8))
        assert sorted(got.outputs) == sorted(want.outputs)
        for name, value in want.outputs.items():
            np.testing.assert_array_equal(got.outputs[name][b], np.asarray(value, F32))
