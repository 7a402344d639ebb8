"""simulate: the behaviours a numpy model cannot show (identity, errors, overrides, snapshots)."""

import dataclasses
import inspect

import numpy as np
import pytest
from conftest import chain

from nolar import ir
from nolar.backend import registry
from nolar.backend.cpu import simulator


@pytest.fixture
def cpu():
    backend = registry.get_backend("cpu")
    yield backend
    backend.__dict__.pop("cyclic_config", None)


def lif(threshold=(1.0,), tau=2.0, v_leak=0.0):
    return ir.LIF(tau=tau, v_threshold=np.array(threshold), v_leak=v_leak)


def affine_chain(weight, bias=None):
    return chain(
        ("in", ir.Input(input_type={"input": np.array([3])})),
        ("fc", ir.Affine(weight=weight, bias=bias)),
        ("out", ir.Output()),
    )


def test_result_is_a_dataclass_with_fresh_defaults():
    R = simulator.SimulationResult
    assert [f.name for f in dataclasses.fields(R)] == [
        "outputs",
        "outputs_valid",
        "timesteps_run",
        "node_states",
        "spike_counts",
        "errors",
    ]
    a, b = R(), R()
    a.errors.append("x")
    assert b.errors == [] and a != b and R() == R()
    assert dataclasses.replace(b, timesteps_run=3).timesteps_run == 3
    assert dataclasses.asdict(R())["outputs_valid"] is True
    assert dataclasses.fields(R)[0].metadata["doc"]


def test_affine_without_bias_is_float64(cpu):
    w = np.arange(6, dtype=np.float32).reshape(2, 3)
    r = cpu.simulate(affine_chain(w), {"in": np.array([1, 2, 3], np.float32)})
    assert r.outputs["out"].dtype == np.float64
    np.testing.assert_array_equal(r.outputs["out"], [8.0, 26.0])


def test_affine_with_wrong_input_length_passes_flattened_input(cpu):
    w = np.ones((2, 4), np.float32)
    r = cpu.simulate(affine_chain(w), {"in": np.array([1, 2, 3], np.float32)})
    np.testing.assert_array_equal(r.outputs["out"], [1, 2, 3])


def test_lif_worked_example(cpu):
    g = chain(("in", ir.Input(input_type=None)), ("lif", lif()), ("out", ir.Output()))
    r = cpu.simulate(g, {"in": np.array([0.6])}, 3, step_by_step=True)
    assert r.spike_counts == {"lif": 1}
    assert [s["lif"][0] for s in r.node_states] == [0.0, 0.0, 1.0]
    assert r.outputs["out"].dtype == np.float32


def test_lif_with_short_input_never_fires(cpu):
    g = chain(("in", ir.Input(input_type=None)), ("lif", lif((0.5, 0.5))), ("out", ir.Output()))
    r = cpu.simulate(g, {"in": np.array([5.0])}, 5)
    assert r.spike_counts == {"lif": 0}


def test_input_wired_to_output_returns_callers_array(cpu):
    x = np.array([1.0, 2.0])
    g = chain(("in", ir.Input(input_type=None)), ("out", ir.Output()))
    assert cpu.simulate(g, {"in": x}, 3).outputs["out"] is x


def test_two_outputs_of_one_node_share_one_array(cpu):
    g = chain(("in", ir.Input(input_type=None)), ("fc", ir.Affine(weight=np.eye(2))))
    g.add_node("o1", ir.Output())
    g.add_node("o2", ir.Output())
    g.add_edge("fc", "o1")
    g.add_edge("fc", "o2")
    r = cpu.simulate(g, {"in": np.ones(2)}, 2)
    assert r.outputs["o1"] is r.outputs["o2"]


@pytest.mark.parametrize(
    ("input_type", "input_data", "expected"),
    [
        ({"input": np.array([3])}, None, np.zeros(3, np.float32)),
        (np.array([2]), None, np.zeros(2, np.float32)),
        ("nonsense", None, np.zeros(1, np.float32)),
        ({"input": np.array([3])}, {}, np.zeros(1, np.float32)),
    ],
    ids=["mapping", "array", "other", "empty-input-data"],
)
def test_default_inputs(cpu, input_type, input_data, expected):
    g = chain(("in", ir.Input(input_type=input_type)), ("out", ir.Output()))
    out = cpu.simulate(g, input_data, 1).outputs["out"]
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, expected)


def test_joins_sum_equal_shapes_and_keep_first_of_unequal(cpu):
    g = ir.Graph()
    for name in "abc":
        g.add_node(name, ir.Input(input_type=None))
    g.add_node("same", ir.Flatten())
    g.add_node("diff", ir.Flatten())
    g.add_node("o1", ir.Output())
    g.add_node("o2", ir.Output())
    for e in [
        ("a", "same"),
        ("b", "same"),
        ("a", "diff"),
        ("c", "diff"),
        ("same", "o1"),
        ("diff", "o2"),
    ]:
        g.add_edge(*e)
    data = {"a": np.ones(4), "b": np.full(4, 2.0), "c": np.ones(3)}
    r = cpu.simulate(g, data)
    np.testing.assert_array_equal(r.outputs["o1"], np.full(4, 3.0))
    np.testing.assert_array_equal(r.outputs["o2"], np.ones(4))
    assert r.outputs["o2"] is not data["a"]


def test_cycle_sees_previous_step_values(cpu):
    g = ir.Graph()
    g.add_node("in", ir.Input(input_type=None))
    g.add_node("A", ir.Flatten())
    g.add_node("B", ir.Affine(weight=np.eye(1) * 2))
    g.add_node("outA", ir.Output())
    for e in [("in", "A"), ("A", "B"), ("B", "A"), ("A", "outA")]:
        g.add_edge(*e)
    r = cpu.simulate(g, {"in": np.array([1.0])}, 3, step_by_step=True)
    # A = in + B(prev); B = 2 A (same step)
    assert [s["A"][0] for s in r.node_states] == [1.0, 3.0, 7.0]
    assert [s["B"][0] for s in r.node_states] == [2.0, 6.0, 14.0]


@pytest.mark.parametrize(("n_steps", "expected"), [(1, 5), (3, 3)])
def test_cyclic_config_overrides_a_step_count_of_one(cpu, n_steps, expected):
    cpu.cyclic_config = {"max_iterations": 5}
    g = chain(("in", ir.Input(input_type=None)), ("out", ir.Output()))
    assert cpu.simulate(g, {"in": np.ones(1)}, n_steps).timesteps_run == expected


@pytest.mark.parametrize("n_steps", [0, -2])
def test_no_steps(cpu, n_steps):
    r = cpu.simulate(affine_chain(np.ones((2, 3))), None, n_steps)
    assert (r.outputs, r.timesteps_run, r.outputs_valid) == ({}, n_steps, True)


def test_snapshots_are_copies(cpu):
    g = chain(("in", ir.Input(input_type=None)), ("lif", lif()), ("out", ir.Output()))
    r = cpu.simulate(g, {"in": np.array([0.6])}, 3, step_by_step=True)
    assert len(r.node_states) == 3 and list(r.node_states[0]) == ["in", "lif", "out"]
    assert r.node_states[0]["lif"] is not r.node_states[1]["lif"]
    assert r.node_states[0]["in"] is not r.node_states[1]["in"]


def test_threshold_not_array_raises_before_any_step(cpu):
    g = chain(
        ("in", ir.Input(input_type=None)), ("lif", ir.LIF(tau=2.0, v_threshold=1.0, v_leak=0.0))
    )
    with pytest.raises(
        TypeError, match="LIF node 'lif': v_threshold must be np.ndarray, got float"
    ):
        cpu.simulate(g, None, 0)


@pytest.mark.parametrize(
    ("node", "message"),
    [
        (ir.Affine(weight=np.ones(3)), "tuple index out of range"),
        (ir.LIF(tau=0.0, v_threshold=np.ones(3), v_leak=0.0), "float division by zero"),
        (ir.LIF(tau=2.0, v_threshold=np.ones((3, 2)), v_leak=0.0), "broadcast"),
    ],
    ids=["1d-weight", "tau-zero", "bad-shapes"],
)
def test_errors_in_the_loop_are_captured(cpu, node, message):
    g = chain(("in", ir.Input(input_type=None)), ("n", node), ("out", ir.Output()))
    r = cpu.simulate(g, {"in": np.ones(3)}, 4, step_by_step=True)
    assert not r.outputs_valid and len(r.errors) == 1 and message in r.errors[0]
    assert (r.outputs, r.timesteps_run, r.spike_counts, r.node_states) == ({}, 0, {}, [])


def test_attribute_that_raises_is_captured_when_the_node_runs(cpu):
    class Flaky(ir.Affine):
        @property
        def weight(self):
            raise RuntimeError("weight unavailable")

        @weight.setter
        def weight(self, value):
            pass

    g = chain(("in", ir.Input(input_type=None)), ("n", Flaky(weight=None)), ("out", ir.Output()))
    assert cpu.simulate(g, {"in": np.ones(3)}, 0).outputs_valid
    assert cpu.simulate(g, {"in": np.ones(3)}, 2).errors == ["weight unavailable"]


@pytest.mark.parametrize(
    ("kwargs", "name"),
    [({"input_data": [1]}, "input_data"), ({"input_data": type("D", (dict,), {})()}, "input_data"),
     ({"n_steps": "3"}, "n_steps"), ({"n_steps": None}, "n_steps"), ({"n_steps": 2j}, "n_steps")],
)  # fmt: skip
def test_argument_types(cpu, kwargs, name):
    with pytest.raises(TypeError, match=name):
        cpu.simulate(affine_chain(np.ones((2, 3))), **kwargs)


def test_float_step_count_is_truncated(cpu):
    assert cpu.simulate(affine_chain(np.ones((2, 3))), None, 2.9).timesteps_run == 2


def test_saturation_uses_default_precision(cpu, target_precision):
    target_precision("int4")
    r = cpu.simulate(
        affine_chain(np.full((1, 3), 10.0, np.float32), np.zeros(1, np.float32)),
        {"in": np.ones(3, np.float32)},
    )
    assert r.outputs["out"][0] == 7.0 and r.outputs["out"].dtype == np.float32
    target_precision(5)  # not text: the first saturation fails inside the loop
    r = cpu.simulate(affine_chain(np.ones((1, 3))), {"in": np.ones(3)})
    assert not r.outputs_valid and "precision" in r.errors[0]


@pytest.mark.parametrize(
    "x",
    [np.array([np.nan, np.inf, -np.inf]), np.zeros(0), np.ones(3)[::-1], np.ones(3).astype(">f8"),
     np.array([1 + 2j, 0, 0]), np.array([1, None, 2], dtype=object)],
    ids=["nan-inf", "empty", "reversed", "big-endian", "complex", "object"],
)  # fmt: skip
def test_odd_arrays_end_in_a_result_never_a_crash(cpu, x):
    g = chain(
        ("in", ir.Input(input_type=None)),
        ("fc", ir.Affine(weight=np.ones((3, 3)))),
        ("lif", lif((1.0, 1.0, 1.0))),
        ("out", ir.Output()),
    )
    r = cpu.simulate(g, {"in": x}, 3)
    assert isinstance(r, simulator.SimulationResult)


def test_signatures():
    sig = inspect.signature(simulator.CPUBackend.simulate)
    assert str(sig) == (
        "(self, graph: 'ir.Graph', input_data: 'Optional[Dict[str, np.ndarray]]' = None, "
        "n_steps: 'int' = 1, step_by_step: 'bool' = False) -> 'SimulationResult'"
    )
    assert (
        inspect.signature(simulator.CPUBackend.get_constraints).return_annotation
        == "'HardwareSpec'"
    )


def test_failing_node_lookup_is_captured_inside_the_loop(cpu):
    class Nodes(dict):
        def __getitem__(self, key):
            if key == "fc":
                raise LookupError("node store offline")
            return super().__getitem__(key)

    g = affine_chain(np.ones((2, 3)))
    g.nodes = Nodes(g.nodes)
    assert cpu.simulate(g, None, 0).outputs_valid
    r = cpu.simulate(g, None, 2)
    assert r.errors == ["node store offline"] and not r.outputs_valid


def test_concurrent_runs_match_sequential(cpu):
    import threading

    from nolar import examples

    g = examples.spiking_mlp(30, 30, 5)
    x = {"input": (np.random.default_rng(3).random(30) < 0.4).astype(np.float32) * 2}
    expected = cpu.simulate(g, x, 100)
    results = []
    threads = [
        threading.Thread(target=lambda: results.append(cpu.simulate(g, x, 100))) for _ in range(4)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 4
    for r in results:
        assert r.spike_counts == expected.spike_counts
        np.testing.assert_array_equal(r.outputs["output"], expected.outputs["output"])
