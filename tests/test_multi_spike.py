"""LIF neurons that fire several spikes a step (spikes="multi", Sinabs's MultiSpike): the
batched engine against a numpy step loop, the counts read downstream as values, records and
evaluate; what fires one spike at most refuses them by name."""

import numpy as np
import pytest

import nolar
from nolar import evaluate, ir, simulate_batch
from nolar.backend import registry

F32 = np.float32


def network(rng, reset="subtract", threshold=0.7):
    g = ir.Graph()
    g.add_node("in", ir.Input(input_type={"input": np.array([6])}))
    g.add_node("fc", ir.Affine(weight=rng.normal(0, 2, (5, 6)).astype(F32),
                               bias=rng.normal(0, 0.2, 5).astype(F32)))  # fmt: skip
    g.add_node("n", ir.LIF(tau=rng.uniform(2, 8, 5).astype(F32), v_threshold=np.full(5, threshold,
                           F32), v_leak=0.0, reset=reset, spikes="multi"))  # fmt: skip
    g.add_node("fc2", ir.Affine(weight=rng.normal(0, 1, (3, 5)).astype(F32)))
    g.add_node("n2", ir.LIF(tau=4.0, v_threshold=np.ones(3, F32), v_leak=0.0))
    g.add_node("out", ir.Output())
    for edge in [("in", "fc"), ("fc", "n"), ("n", "fc2"), ("fc2", "n2"), ("n2", "out")]:
        g.add_edge(*edge)
    return g


def reference(g, x, reset):
    """The step loop in numpy float32: trunc(v / threshold) spikes where v > 0."""
    fc, n, fc2 = g.nodes["fc"], g.nodes["n"], g.nodes["fc2"]
    decay, threshold = (F32(1) - F32(1) / n.tau).astype(F32), n.v_threshold
    v, v2 = np.zeros((len(x), 5), F32), np.zeros((len(x), 3), F32)
    counts, counts2, per_step = np.zeros((len(x), 5)), np.zeros((len(x), 3)), []
    for t in range(x.shape[1]):
        v = decay * v + (x[:, t] @ fc.weight.T + fc.bias)
        s = np.where(v > 0, np.trunc(v / threshold), 0).astype(F32)
        v = np.where(s > 0, F32(0), v) if reset == "leak" else v - s * threshold
        v2 = F32(0.75) * v2 + s @ fc2.weight.T
        fired = v2 >= 1
        v2 = np.where(fired, F32(0), v2)
        counts, counts2 = counts + s, counts2 + fired
        per_step.append(s)
    return counts, counts2, np.stack(per_step, axis=1)


@pytest.mark.parametrize("reset", ["subtract", "leak"])
def test_several_spikes_a_step_as_a_numpy_loop_computes_them(reset):
    rng = np.random.default_rng(41)
    g = network(rng, reset)
    x = (rng.random((6, 30, 6)) < 0.5).astype(F32)
    got = simulate_batch(g, {"in": x}, record=("n",), threads=2)
    counts, counts2, per_step = reference(g, x, reset)
    np.testing.assert_array_equal(got.spike_counts["n"], counts)
    np.testing.assert_array_equal(got.spike_counts["n2"], counts2)
    np.testing.assert_array_equal(got.records["n"], per_step.astype(np.uint8))
    assert per_step.max() >= 2  # several spikes in a step happened
    plan = nolar.compile(g)
    np.testing.assert_array_equal(simulate_batch(plan, {"in": x}).spike_counts["n"], counts)


def test_evaluate_counts_a_multi_spike_layer_and_its_readers():
    rng = np.random.default_rng(42)
    g = network(rng)
    x, y = rng.random((20, 6)).astype(F32), rng.integers(0, 3, 20)
    result = evaluate(g, x, y, n_steps=15, batch_size=8)
    assert result.output_counts.shape == (20, 3) and result.spikes.sum() > 0
    assert result.synaptic_ops.sum() > 0


def test_more_spikes_than_a_record_holds_is_refused():
    rng = np.random.default_rng(43)
    g = network(rng, threshold=1e-4)
    with pytest.raises(RuntimeError, match="more than 255 spikes"):
        simulate_batch(g, {"in": np.ones((1, 3, 6), F32)})


def paths(g, x):
    return {
        "simulate": lambda: registry.get_backend("cpu").simulate(g, {"in": x[0, 0]}, 3),
        "fixed point": lambda: simulate_batch(g, {"in": x}, precision="ap_fixed<16,6>"),
        "RTL": lambda: __import__("nolar.fpga.rtl", fromlist=["write"]).write(g, "unused"),
    }


@pytest.mark.parametrize("path", ["simulate", "fixed point", "RTL"])
def test_what_fires_one_spike_at_most_refuses_them_by_name(path):
    g = network(np.random.default_rng(44), reset="leak")
    x = np.ones((1, 3, 6), F32)
    with pytest.raises(ValueError, match="one spike a step at most|spikes 'multi'"):
        paths(g, x)[path]()


def test_nir_and_the_checks_refuse_what_they_cannot_take(tmp_path):
    from nolar.nir import to_nir

    g = network(np.random.default_rng(45))
    with pytest.raises(ValueError, match="NIR's LIF fires one spike"):
        to_nir(g, tmp_path / "m.nir")
    for change, message in (({"spikes": "many"}, "not one of"),
                            ({"reset": "subtract_next"}, "reset by"),
                            ({"v_threshold": np.zeros(5, F32)}, "above 0")):  # fmt: skip
        bad = network(np.random.default_rng(45))
        for field, value in change.items():
            setattr(bad.nodes["n"], field, value)
        findings = [f for f in nolar.check(bad) if f.code == "lif-spikes"]
        assert findings and message in findings[0].message, findings
