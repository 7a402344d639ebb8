"""nolar.compile: a plan runs as its graph does, byte for byte, without compiling again; it
pickles; what it cannot run (other shapes, another precision) is refused by name."""

import pickle

import numpy as np
import pytest
from kind_cases import cases, spikes

import nolar
from nolar import evaluate, examples, ir, simulate_batch

F32 = np.float32


def same_result(a, b):
    return (
        (a.spike_counts.keys(), a.records.keys(), a.outputs.keys())
        == (b.spike_counts.keys(), b.records.keys(), b.outputs.keys())
        and all(np.array_equal(a.spike_counts[k], b.spike_counts[k]) for k in a.spike_counts)
        and all(np.array_equal(a.records[k], b.records[k]) for k in a.records)
        and all(np.array_equal(a.outputs[k], b.outputs[k]) for k in a.outputs)
    )


# Every row that simulate_batch runs (each path but hls4ml's is checked against it).
BATCHED = {str(c): c for path in ("engine", "fixed", "nir", "torch") for c in cases(path)}


@pytest.mark.parametrize("case", BATCHED.values(), ids=str)
def test_a_plan_runs_every_kind_as_its_graph(case):
    rng = np.random.default_rng(31)
    graph = case.graph(rng)
    x = spikes(rng, case, batch=3)
    name = "in"
    plan = nolar.compile(graph)
    for threads in (1, 2):
        want = simulate_batch(graph, {name: x}, threads=threads)
        got = simulate_batch(plan, {name: x}, threads=threads)
        assert same_result(got, want)
    again = pickle.loads(pickle.dumps(plan))  # as a Dask worker receives it
    assert same_result(simulate_batch(again, {name: x}, threads=1), want)


def test_a_plan_records_and_saturates_as_its_graph():
    graph = examples.spiking_mlp(20, 16, 4, seed=5)
    x = np.random.default_rng(32).random((5, 12, 20)) < 0.4
    plan = nolar.compile(graph, precision="int8")
    args = {"record": ("lif1", "lif1.v"), "threads": 1}
    want = simulate_batch(graph, {"input": x}, precision="int8", **args)
    assert same_result(simulate_batch(plan, {"input": x}, **args), want)
    assert same_result(simulate_batch(plan, {"input": x}, precision="int8", **args), want)
    assert "precision 'int8'" in repr(plan)


def test_evaluate_takes_a_plan():
    graph = examples.spiking_mlp(16, 12, 3, seed=6)
    rng = np.random.default_rng(33)
    x, y = rng.random((40, 16)).astype(F32), rng.integers(0, 3, 40)
    want = evaluate(graph, x, y, n_steps=10, batch_size=16)
    got = evaluate(nolar.compile(graph), x, y, n_steps=10, batch_size=16)
    assert np.array_equal(got.output_counts, want.output_counts) and got.accuracy == want.accuracy
    assert np.array_equal(got.synaptic_ops, want.synaptic_ops)


def undeclared():
    g = ir.Graph()
    g.add_node("in", ir.Input(input_type=None))
    g.add_node("fc", ir.Affine(weight=np.ones((2, 3), F32)))
    g.add_node("out", ir.Output())
    g.add_edge("in", "fc")
    g.add_edge("fc", "out")
    return g


def test_an_input_without_a_declared_shape_is_compiled_at_the_shape_given():
    plan = nolar.compile(undeclared(), input_shapes={"in": (3,)})
    out = simulate_batch(plan, {"in": np.ones((2, 3), F32)}, n_steps=2)
    np.testing.assert_array_equal(out.outputs["out"], np.full((2, 2), 3.0, F32))
    g = undeclared()  # a shape of more dimensions, flattened on the way to the Affine
    g.nodes["flat"] = ir.Flatten()
    g.edges = [("in", "flat"), ("flat", "fc"), ("fc", "out")]
    plan = nolar.compile(g, input_shapes={"in": (1, 3)})
    out = simulate_batch(plan, {"in": np.ones((2, 4, 1, 3), F32)})
    np.testing.assert_array_equal(out.outputs["out"], np.full((2, 2), 3.0, F32))


REFUSED = [
    (lambda: nolar.compile(undeclared()), ValueError, "declares no shape"),
    (lambda: nolar.compile(undeclared(), input_shapes={"x": (3,)}), ValueError, "not Inputs"),
    (lambda: nolar.compile(examples.spiking_mlp(4, 3, 2), input_shapes={"input": (5,)}),
     ValueError, "declares the shape"),
    (lambda: nolar.compile(examples.spiking_mlp(4, 3, 2), precision="ap_fixed<16,6>"),
     ValueError, "fixed-point"),
    (lambda: nolar.compile(nolar.compile(examples.spiking_mlp(4, 3, 2))), TypeError, "plan already"),
    (lambda: nolar.compile("graph"), TypeError, "nolar.ir.Graph"),
    (lambda: simulate_batch(nolar.compile(undeclared(), input_shapes={"in": (3,)}),
                            {"in": np.ones((2, 4), F32)}, n_steps=1), ValueError, "shape \\(3,\\)"),
    (lambda: simulate_batch(nolar.compile(examples.spiking_mlp(4, 3, 2)),
                            {"input": np.ones((2, 4), F32)}, n_steps=1, precision="int8"),
     ValueError, "compiled for precision None"),
    (lambda: simulate_batch(_changed_after_compiling(), {"input": np.ones((2, 4), F32)},
                            n_steps=1), ValueError, "no LIF now: compile the graph again"),
]  # fmt: skip


def _changed_after_compiling():
    """A plan whose graph had a neuron layer swapped for a dense one before its first run."""
    plan = nolar.compile(examples.spiking_mlp(4, 3, 2))
    plan.graph.nodes["lif1"] = ir.Affine(weight=np.eye(3, dtype=F32))
    return plan


@pytest.mark.parametrize(("call", "error", "message"), REFUSED)
def test_what_a_plan_cannot_run_is_refused(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_check_and_to_nir_take_a_plan_at_its_shapes(tmp_path):
    from nolar.nir import to_nir

    plan = nolar.compile(undeclared(), input_shapes={"in": (3,)})
    assert "input-undeclared" in {f.code for f in nolar.check(plan.graph)}
    assert not [f for f in nolar.check(plan) if f.severity != "info"]
    exported = to_nir(plan, tmp_path / "m.nir")
    assert tuple(exported.nodes["in"].input_type["input"]) == (3,)


def test_runs_of_one_plan_at_once_give_its_results():
    from concurrent.futures import ThreadPoolExecutor

    plan = nolar.compile(examples.spiking_mlp(20, 30, 4, seed=8))
    x = np.random.default_rng(34).random((6, 15, 20)) < 0.3
    want = simulate_batch(plan, {"input": x}).spike_counts
    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda _: simulate_batch(plan, {"input": x}).spike_counts, range(8)))
    assert all(np.array_equal(r[k], want[k]) for r in runs for k in want)
    again = pickle.loads(pickle.dumps(plan))  # its native program is compiled again there
    assert np.array_equal(simulate_batch(again, {"input": x}).spike_counts["lif2"], want["lif2"])
