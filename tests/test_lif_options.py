"""The LIF's options beyond one spike and a rest at v_leak: several spikes a step
(spikes="multi", Sinabs's MultiSpike) against a numpy step loop, read downstream as values,
records, evaluate and the fixed-point simulation; a membrane floor (v_min) and no reset
(reset="none"); what a path cannot compute it refuses by name."""

import numpy as np
import pytest

import nolar
from nolar import evaluate, ir, simulate_batch
from nolar.backend import registry

F32 = np.float32


def grid(values):
    """Values on a grid of 1/8: sums of a few of them are exact in any order."""
    return (np.round(values * 8) / 8).astype(F32)


def network(rng, reset="subtract", threshold=0.7, n=5):
    g = ir.Graph()
    g.add_node("in", ir.Input(input_type={"input": np.array([6])}))
    g.add_node("fc", ir.Affine(weight=grid(rng.normal(0, 2, (n, 6))),
                               bias=grid(rng.normal(0, 0.2, n))))  # fmt: skip
    g.add_node("n", ir.LIF(tau=rng.uniform(2, 8, n).astype(F32), v_threshold=np.full(n, threshold,
                           F32), v_leak=0.0, reset=reset, spikes="multi"))  # fmt: skip
    g.add_node("fc2", ir.Affine(weight=grid(rng.normal(0, 1, (3, n)))))
    g.add_node("n2", ir.LIF(tau=4.0, v_threshold=np.ones(3, F32), v_leak=0.0))
    g.add_node("out", ir.Output())
    for edge in [("in", "fc"), ("fc", "n"), ("n", "fc2"), ("fc2", "n2"), ("n2", "out")]:
        g.add_edge(*edge)
    return g


def reference(g, x, reset):
    """The step loop in numpy float32: trunc(v / threshold) spikes where v > 0."""
    fc, n, fc2 = g.nodes["fc"], g.nodes["n"], g.nodes["fc2"]
    decay, threshold = (F32(1) - F32(1) / n.tau).astype(F32), n.v_threshold
    v, v2 = np.zeros((len(x), n.tau.size), F32), np.zeros((len(x), 3), F32)
    counts, counts2, per_step = np.zeros(v.shape), np.zeros(v2.shape), []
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


@pytest.mark.parametrize("n", [5, 37], ids=["a few", "whole vectors"])
@pytest.mark.parametrize("reset", ["subtract", "leak"])
def test_several_spikes_a_step_as_a_numpy_loop_computes_them(reset, n):
    rng = np.random.default_rng(41)
    g = network(rng, reset, n=n)
    x = (rng.random((6, 30, 6)) < 0.5).astype(F32)
    got = simulate_batch(g, {"in": x}, record=("n",), threads=2)
    counts, counts2, per_step = reference(g, x, reset)
    np.testing.assert_array_equal(got.spike_counts["n"], counts)
    np.testing.assert_array_equal(got.spike_counts["n2"], counts2)
    np.testing.assert_array_equal(got.records["n"], per_step.astype(np.uint8))
    assert per_step.max() >= 2  # several spikes in a step happened
    plan = nolar.compile(g)
    np.testing.assert_array_equal(simulate_batch(plan, {"in": x}).spike_counts["n"], counts)


@pytest.mark.parametrize("fields", [{}, {"v_min": -0.5}, {"spikes": "single", "reset": "none"}],
                         ids=["multi-spike", "floor", "no reset"])  # fmt: skip
def test_evaluate_counts_a_layer_with_each_option(fields):
    rng = np.random.default_rng(42)
    g = network(rng)
    for field, value in fields.items():
        setattr(g.nodes["n"], field, value)
    x, y = rng.random((20, 6)).astype(F32), rng.integers(0, 3, 20)
    result = evaluate(g, x, y, n_steps=15, batch_size=8)
    assert result.output_counts.shape == (20, 3) and result.spikes.sum() > 0
    assert result.synaptic_ops.sum() > 0


def test_more_spikes_than_a_record_holds_is_refused():
    rng = np.random.default_rng(43)
    g = network(rng, threshold=1e-4)
    with pytest.raises(RuntimeError, match="more than 255 spikes"):
        simulate_batch(g, {"in": np.ones((1, 3, 6), F32)})


@pytest.mark.parametrize("reset", ["subtract", "leak"])
def test_fixed_point_counts_as_the_float_engine_where_both_are_exact(reset):
    """Weights, inputs, decays and thresholds of a few binary digits: both simulations compute
    every membrane exactly, so their counts must agree everywhere."""
    rng = np.random.default_rng(46)
    g = network(rng, reset, threshold=0.25)
    g.nodes["fc"].weight = (rng.integers(-16, 17, (5, 6)) / 8).astype(F32)
    g.nodes["fc"].bias = None
    g.nodes["n"].tau = np.array([2, 4, 4, 2, 4], F32)  # decays 0.5 and 0.75
    x = rng.integers(0, 3, (4, 20, 6)).astype(F32)
    fixed = simulate_batch(g, {"in": x}, record=("n",), precision="ap_fixed<24,10>")
    exact = simulate_batch(g, {"in": x}, record=("n",))
    np.testing.assert_array_equal(fixed.records["n"], exact.records["n"])
    np.testing.assert_array_equal(fixed.spike_counts["n"], exact.spike_counts["n"])
    assert exact.records["n"].max() >= 2
    with pytest.raises(RuntimeError, match="more than 255 spikes"):
        simulate_batch(g, {"in": 100 * x}, precision="ap_fixed<24,10>")
    g.nodes["n"].max_spikes = 3  # capped first: no more than a record holds
    for precision in ("ap_fixed<24,10>", None):
        capped = simulate_batch(g, {"in": 100 * x}, record=("n",), precision=precision)
        assert capped.records["n"].max() == 3


# Each option of the LIF that a path cannot compute: the node's fields and what the refusal says.
OPTIONS = {
    "multi-spike": ({"reset": "leak"}, "one spike a step at most|spikes 'multi'"),
    "floor": ({"spikes": "single", "reset": "leak", "v_min": -0.5}, "membrane floor|v_min"),
    "no reset": ({"spikes": "single", "reset": "none"}, "reset 'none'|reset"),
}


def refused_paths(g, x, tmp_path):
    from nolar.fpga import rtl
    from nolar.nir import to_nir

    return {
        "simulate": lambda: registry.get_backend("cpu").simulate(g, {"in": x[0, 0]}, 3),
        "profile": lambda: registry.get_backend("cpu").profile(g, {"in": x[0, 0]}, 3),
        "fpga descriptions": lambda: registry.get_backend("fpga").compile(g),
        "RTL": lambda: rtl.write(g, tmp_path / "rtl"),
        "NIR": lambda: to_nir(g, tmp_path / "m.nir"),
    }


PATHS = ("simulate", "profile", "fpga descriptions", "RTL", "NIR")
# The hls4ml layer and the RTL keep a membrane that is not reset (kind_cases.py's rows); the
# descriptions pass a reset on as hls4ml's layer takes it.
COMPUTED = {("no reset", "fpga descriptions"), ("no reset", "RTL")}


@pytest.mark.parametrize(("option", "path"),
                         [(o, p) for o in OPTIONS for p in PATHS if (o, p) not in COMPUTED])  # fmt: skip
def test_what_a_path_cannot_compute_it_refuses_by_name(option, path, tmp_path):
    fields, message = OPTIONS[option]
    g = network(np.random.default_rng(44))
    for field, value in fields.items():
        setattr(g.nodes["n"], field, value)
    with pytest.raises(ValueError, match=message):
        refused_paths(g, np.ones((1, 3, 6), F32), tmp_path)[path]()


def test_nir_and_the_checks_refuse_what_they_cannot_take(tmp_path):
    from nolar.nir import to_nir

    g = network(np.random.default_rng(45))
    with pytest.raises(ValueError, match="NIR's LIF fires one spike"):
        to_nir(g, tmp_path / "m.nir")
    for change, code, message in (({"spikes": "many"}, "lif-spikes", "not one of"),
                                  ({"reset": "subtract_next"}, "lif-spikes", "reset by"),
                                  ({"reset": "none"}, "lif-spikes", "reset by"),
                                  ({"v_threshold": np.zeros(5, F32)}, "lif-spikes", "above 0"),
                                  ({"v_min": "low"}, "lif-v-min", "not a number"),
                                  ({"max_spikes": 0}, "lif-spikes", "not a whole 1 to 255"),
                                  ({"max_spikes": 2.5}, "lif-spikes", "not a whole 1 to 255"),
                                  ({"spikes": "single", "max_spikes": 2}, "lif-spikes",
                                   "multi' only"),
                                  ({"v_min": np.inf}, "lif-v-min", "not finite")):  # fmt: skip
        bad = network(np.random.default_rng(45))
        for field, value in change.items():
            setattr(bad.nodes["n"], field, value)
        findings = [f for f in nolar.check(bad) if f.code == code]
        assert findings and message in findings[0].message, findings
    for field, value, code in (("spikes", "multi", "lif-spikes"), ("v_min", -1.0, "lif-v-min")):
        g = network(np.random.default_rng(45), reset="leak")
        setattr(g.nodes["n"], field, value)
        assert not [f for f in nolar.check(g) if f.code == code and f.severity == "error"]
        fpga = [f for f in nolar.check(g, fpga=True) if f.code == code]
        assert fpga and fpga[0].severity == "error" and "FPGA backend" in fpga[0].message
