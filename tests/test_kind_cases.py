"""Every kind of the shared table through every path of the main environment (torch's is in
tests/integration): the paths agree to the bit on the table's graphs."""

import numpy as np
import pytest
from kind_cases import cases, spikes

from nolar import kinds, simulate_batch
from nolar.backend import registry


@pytest.mark.parametrize("case", cases("engine"), ids=str)
def test_the_batched_engine_equals_simulate(case):
    rng = np.random.default_rng(1)
    graph = case.graph(rng)
    x = spikes(rng, case)[:, 0].astype(np.float32)  # simulate presents one input every step
    got = simulate_batch(graph, {"in": x}, 10)
    cpu = registry.get_backend("cpu")
    for b in range(x.shape[0]):
        want = cpu.simulate(graph, {"in": x[b]}, 10)
        np.testing.assert_array_equal(got.outputs["out"][b], want.outputs["out"])
        for name, count in want.spike_counts.items():
            assert got.spike_counts[name][b].sum() == count


@pytest.mark.parametrize("case", cases("fixed"), ids=str)
def test_fixed_point_equals_float32_on_exact_values(case):
    rng = np.random.default_rng(2)
    graph, x = case.graph(rng), spikes(rng, case)
    layers = [name for name in graph.nodes if name not in ("in", "out")]
    states = [f"{n}.v" for n in kinds.neurons(graph)] + [
        f"{n}.i" for n in kinds.with_current(graph)
    ]
    ours = simulate_batch(graph, {"in": x}, record=layers + states)
    fixed = simulate_batch(graph, {"in": x}, record=layers + states, precision="ap_fixed<24,8>")
    flat = lambda r: np.asarray(r).reshape(*r.shape[:2], -1)  # noqa: E731  (B, T, values)
    for name in layers + states:
        np.testing.assert_array_equal(flat(fixed.records[name]), flat(ours.records[name]))
    np.testing.assert_array_equal(fixed.outputs["out"].ravel(), ours.outputs["out"].ravel())


@pytest.mark.parametrize("case", cases("nir"), ids=str)
def test_a_nir_round_trip_simulates_the_same(case, tmp_path):
    pytest.importorskip("nir")
    from nolar.nir import from_nir, to_nir

    rng = np.random.default_rng(3)
    graph, x = case.graph(rng), spikes(rng, case)
    to_nir(graph, tmp_path / "m.nir")
    back = from_nir(tmp_path / "m.nir")
    a, b = simulate_batch(graph, {"in": x}), simulate_batch(back, {"in": x})
    np.testing.assert_array_equal(a.outputs["out"], b.outputs["out"])
    assert {k: v.tolist() for k, v in a.spike_counts.items()} == {
        k: v.tolist() for k, v in b.spike_counts.items()
    }
