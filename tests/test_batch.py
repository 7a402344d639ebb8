"""simulate_batch: the per-step semantics of simulate for batches with inputs that change every
step, bitwise the same for every thread count and split; mistakes refused before running."""

import os
import re
import signal
import threading
import time
import zlib

import numpy as np
import pytest
from conftest import chain
from numpy_model import simulate_sequence
from random_graphs import lif_arrays32, lif_scalars, valid_network

import nolar
from nolar import BatchResult, examples, ir, simulate_batch
from nolar.backend import registry

F32 = np.float32


def seeded(*key):
    return np.random.default_rng(zlib.crc32("/".join(map(str, key)).encode()))


@pytest.mark.parametrize("recurrent", [False, True], ids=["ff", "rec"])
@pytest.mark.parametrize("lif_params", [lif_scalars, lif_arrays32])
@pytest.mark.parametrize("precision", ["fp32", "int4"])
@pytest.mark.parametrize("signal_kind", ["spikes", "analog"])
def test_matches_numpy_model_with_inputs_that_change(
    target_precision, recurrent, lif_params, precision, signal_kind
):
    target_precision(precision)  # both engines saturate to the default precision
    rng = seeded(recurrent, lif_params.__name__, precision, signal_kind)
    for _ in range(3):
        g, n_in = valid_network(rng, recurrent=recurrent, lif_params=lif_params)
        batch, steps = 4, 15
        if signal_kind == "spikes":  # as booleans: the engine keeps them as bytes
            x = rng.random((batch, steps, n_in)) < 0.3
        else:
            x = rng.normal(0.4, 1.0, (batch, steps, n_in)).astype(F32)
        res = simulate_batch(g, {"in": x}, record=("in", "lif1", "lif1.v", "fc2", "lif2"))
        np.testing.assert_array_equal(res.records["in"], x.astype(F32))
        assert (res.n_steps, res.batch_size) == (steps, batch)
        for b in range(batch):
            outputs, counts, acts, mems = simulate_sequence(
                g, lambda t, b=b, x=x: {"in": x[b, t].astype(F32)}, steps
            )
            for lif in ("lif1", "lif2"):
                np.testing.assert_array_equal(res.spike_counts[lif][b], counts[lif])
                spikes = np.array([a[lif] for a in acts])
                np.testing.assert_array_equal(res.records[lif][b], spikes.astype(np.uint8))
            np.testing.assert_allclose(
                res.records["lif1.v"][b], [m["lif1"] for m in mems], rtol=1e-5, atol=1e-5
            )
            np.testing.assert_allclose(
                res.records["fc2"][b], [a["fc2"] for a in acts], rtol=1e-5, atol=1e-5
            )
            assert sorted(res.outputs) == sorted(outputs)
            for name, value in outputs.items():
                assert res.outputs[name].dtype == F32
                np.testing.assert_allclose(res.outputs[name][b], value, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize(
    "network",
    [lambda: examples.spiking_mlp(60, 40, 7, seed=4),
     lambda: valid_network(seeded("rec"), recurrent=True, lif_params=lif_arrays32)[0]],
    ids=["mlp", "recurrent"],
)  # fmt: skip
def test_constant_inputs_equal_simulate_per_sample(network):
    g = network()
    name = next(n for n, node in g.nodes.items() if isinstance(node, ir.Input))
    n_in = int(np.prod(next(iter(g.nodes[name].input_type.values()))))
    x = (seeded("const", n_in).random((6, n_in)) < 0.4).astype(F32) * 1.5
    res = simulate_batch(g, {name: x}, 40)
    cpu = registry.get_backend("cpu")
    for b in range(6):
        single = cpu.simulate(g, {name: x[b]}, 40)
        assert {k: int(v[b].sum()) for k, v in res.spike_counts.items()} == single.spike_counts
        for out, value in single.outputs.items():
            np.testing.assert_allclose(res.outputs[out][b], value, rtol=1e-6, atol=1e-6)


def test_an_affine_without_bias_and_integer_inputs():
    w = np.array([[1.0, -2.0, 0.5], [0.25, 1.0, -1.0]], F32)
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([3])})),
        ("fc", ir.Affine(weight=w)),
        ("out", ir.Output()),
    )
    x = np.array([[[1, 0, 2], [0, 0, 0]], [[3, 1, 1], [1, 1, 1]]], np.int64)  # (B, T, 3)
    res = simulate_batch(g, {"in": x})
    np.testing.assert_array_equal(res.outputs["out"], [w @ [0, 0, 0], w @ [1, 1, 1]])
    assert res.outputs["out"].dtype == F32 and not np.signbit(res.outputs["out"][0]).any()


def test_a_node_no_value_reaches_is_never_computed():
    g = chain(("in", ir.Input(input_type={"input": np.array([2])})), ("out", ir.Output()))
    g.add_node("lonely", ir.LIF(tau=0.0, v_threshold=np.ones(3), v_leak="x"))  # never runs
    res = simulate_batch(g, {"in": np.ones((2, 2))}, 3, record=("lonely", "lonely.v"))
    assert res.spike_counts["lonely"].tolist() == [[0, 0, 0]] * 2
    assert res.records["lonely"].shape == (2, 3, 3) and not res.records["lonely.v"].any()
    assert res.outputs["out"].tolist() == [[1.0, 1.0]] * 2


@pytest.mark.parametrize("spikes", [False, True], ids=["floats", "bytes"])
def test_a_value_read_along_a_back_edge_is_the_step_befores(spikes):
    # An unrelated cycle puts the nodes in insertion order: "out" runs before "p", which hands
    # on q's value, so out reads p along a back edge after q computed this step's value.
    g = ir.Graph()
    g.add_node("x", ir.Input(input_type={"input": np.array([3])}))
    if spikes:  # p hands on a LIF's spikes, held as bytes
        g.add_node("q", ir.LIF(tau=2.0, v_threshold=np.full(3, 0.5, F32), v_leak=0.0))
    else:
        g.add_node("q", ir.Affine(weight=np.eye(3, dtype=F32)))
    g.add_node("out", ir.Output())
    g.add_node("p", ir.Flatten())
    g.add_node("c1", ir.Flatten())
    g.add_node("c2", ir.Flatten())
    for e in [("x", "q"), ("q", "p"), ("p", "out"), ("c1", "c2"), ("c2", "c1")]:
        g.add_edge(*e)
    x = seeded("back-edge", spikes).random((2, 6, 3)).astype(F32)
    res = simulate_batch(g, {"x": x}, record=("out",))
    for b in range(2):
        _, _, acts, _ = simulate_sequence(g, lambda t, b=b: {"x": x[b, t]}, 6)
        expected = [a.get("out", np.zeros(3)) for a in acts]  # no value yet: zeros recorded
        np.testing.assert_allclose(res.records["out"][b], expected, rtol=1e-6)


def test_sizes_no_batch_can_hold_are_refused():
    from nolar import _batch

    # An Affine of 2**60 outputs from no input: its weights hold nothing, its rows no batch.
    g = ir.Graph(
        {
            "x": ir.Input(input_type={"input": np.array([0])}),
            "fc": ir.Affine(weight=np.zeros((2**60, 0), F32)),
        },
        [("x", "fc")],
    )
    shapes = {"x": (0,), "fc": (2**60,)}
    fields = {"fc": {"size": 2**60, "n_in": 0, "wt": np.zeros((0, 2**60), F32), "bias": None,
                     "reach": np.zeros(0, np.int64), "read_next_step_only": False}}  # fmt: skip
    with pytest.raises(ValueError, match="too large"):
        _batch.compile_program(g, shapes, fields, float("inf"), {"x": "Input", "fc": "Affine"})


class _WeightRaises(ir.Affine):
    @property
    def weight(self):
        return 1 / 0

    @weight.setter
    def weight(self, value):
        pass


@pytest.mark.parametrize(
    "shapes, graph, error",
    [
        ([("input", (3,))], None, TypeError),  # not a dict
        ({"input": (3.5,)}, None, TypeError),  # not a whole number
        # an attribute that raises as the rule reads it: its own error, unchanged
        ({"input": (3,)}, _WeightRaises(weight=None, bias=None), ZeroDivisionError),
    ],
)
def test_shape_pass_takes_only_what_it_can_trust(shapes, graph, error):
    from nolar import _batch

    g = examples.spiking_mlp(3, 4, 2, seed=1)
    if graph is not None:
        g.nodes["fc1"] = graph
    with pytest.raises(error):
        _batch.shape_pass(g, shapes)


def test_results_do_not_depend_on_threads_or_split():
    g = examples.spiking_mlp(50, 80, 10, seed=9)
    x = seeded("split").random((11, 30, 50)) < 0.2
    full = simulate_batch(g, {"input": x}, record=("lif1.v",), threads=1)
    for threads in (2, 3, 7, 64):
        other = simulate_batch(g, {"input": x}, record=("lif1.v",), threads=threads)
        for k in full.spike_counts:
            assert np.array_equal(full.spike_counts[k], other.spike_counts[k])
        assert full.records["lif1.v"].tobytes() == other.records["lif1.v"].tobytes()
        assert full.outputs["output"].tobytes() == other.outputs["output"].tobytes()
    parts = [simulate_batch(g, {"input": x[a:b]}, record=("lif1.v",)) for a, b in [(0, 4), (4, 11)]]
    joined = np.concatenate([p.records["lif1.v"] for p in parts])
    assert joined.tobytes() == full.records["lif1.v"].tobytes()


def test_precision_argument_saturates():
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([2])})),
        ("fc", ir.Affine(weight=np.full((2, 2), 100.0, F32), bias=np.zeros(2, F32))),
        ("out", ir.Output()),
    )
    x = np.ones((1, 2), F32)
    assert simulate_batch(g, {"in": x}, 1).outputs["out"].tolist() == [[200.0, 200.0]]
    assert simulate_batch(g, {"in": x}, 1, precision="int8").outputs["out"].tolist() == [
        [127.0, 127.0]
    ]


def mlp():
    return examples.spiking_mlp(10, 8, 4, seed=1)


def with_change(change):
    g = mlp()
    change(g)
    return g


X = np.zeros((2, 10), F32)


@pytest.mark.parametrize(
    ("graph", "inputs", "kwargs", "message"),
    [
        (lambda: with_change(lambda g: setattr(g.nodes["fc1"], "weight", np.ones((8, 9), F32))),
         {"input": X}, {"n_steps": 3}, "node 'fc1': weight has 9 columns but its input has 10"),
        (lambda: with_change(lambda g: setattr(g.nodes["lif1"], "v_threshold", np.ones(5, F32))),
         {"input": X}, {"n_steps": 3}, "node 'lif1': 5 neurons but an input of shape"),
        (lambda: with_change(lambda g: g.add_edge("input", "lif1")), {"input": X},
         {"n_steps": 3}, "node 'lif1': joins inputs of shapes"),
        (lambda: with_change(lambda g: (g.add_node("c", ir.Conv2d(weight=np.ones((1, 1, 2, 2)))),
                                        g.add_edge("lif2", "c"))),
         {"input": X}, {"n_steps": 3}, "node 'c': takes an input of shape \\(channels, height, width\\)"),
        (lambda: with_change(lambda g: g.nodes["fc2"].weight.__setitem__((0, 0), np.nan)),
         {"input": X}, {"n_steps": 3}, "node 'fc2': weight holds NaN"),
        (lambda: with_change(lambda g: g.nodes["lif1"].v_threshold.__setitem__(0, np.nan)),
         {"input": X}, {"n_steps": 3}, "node 'lif1': v_threshold holds NaN"),
        (mlp, {}, {"n_steps": 3}, r"no input given for the Input nodes \['input'\]"),
        (mlp, {"input": X, "other": X}, {"n_steps": 3}, r"names \['other'\], which are not"),
        (mlp, {"input": np.zeros((2, 9), F32)}, {"n_steps": 3}, "has shape \\(2, 9\\); its Input"),
        (mlp, {"input": np.zeros((2, 5, 10), F32)}, {"n_steps": 3},
         "n_steps is 3 but input 'input' has 5 steps"),
        (mlp, {"input": X}, {}, "n_steps is needed"),
        (mlp, {"input": X.astype(complex)}, {"n_steps": 3}, "element type complex128"),
        (mlp, {"input": X}, {"n_steps": 3, "threads": 0}, "threads must be"),
        (mlp, {"input": X}, {"n_steps": 3, "record": ("nope",)}, "'nope' names no node"),
        (mlp, {"input": X}, {"n_steps": 3, "record": ("fc1.v",)}, "'fc1' is no LIF"),
        (mlp, {"input": np.where(np.arange(10) == 7, np.nan, np.zeros((2, 4, 10)))}, {},
         r"input 'input' holds nan at index \(0, 0, 7\): inputs must be finite"),
        (mlp, {"input": np.full((2, 10), -np.inf, F32)}, {"n_steps": 3},
         r"holds -inf at index \(0, 0\)"),
        (mlp, {"input": X}, {"n_steps": 3, "precision": "Int8"}, "precision 'Int8' is neither"),
        (mlp, {"input": X}, {"n_steps": 3, "precision": "AP_FIXED<8,3>"}, "is neither a saturation"),
        (mlp, {"input": X}, {"n_steps": 3, "precision": "ap_fixed<99999999999,6>"},
         "a fixed-point type has 1 to 1024 bits"),
        (mlp, {"input": X}, {"n_steps": 3, "precision": "ap_fixed<4000,6>"},
         "has 1 to 1024 bits, not 4000"),
    ],
    ids=["affine", "lif", "join", "conv", "nan-weight", "nan-threshold", "missing-input",
         "unknown-input", "sample-shape", "steps", "no-steps", "complex", "threads",
         "record-name", "record-membrane", "nan-input", "inf-input", "precision-case",
         "precision-upper", "huge-width", "wide-width"],
)  # fmt: skip
def test_refusals(graph, inputs, kwargs, message):
    with pytest.raises(ValueError, match=message):
        simulate_batch(graph(), inputs, **kwargs)


@pytest.mark.parametrize(
    ("value", "refused"),
    [(float(np.finfo(F32).max), False), (2.0**128 - 2.0**103 - 2.0**75, False),
     (2.0**128 - 2.0**103, True), (-1e39, True)],
    ids=["largest-float32", "rounds-to-largest", "rounds-to-inf", "negative"],
)  # fmt: skip
def test_inputs_beyond_float32_are_refused_where_they_would_be_inf(value, refused):
    x = np.zeros((2, 3, 10))
    x[1, 2, 4] = value
    errors = [f for f in nolar.check(mlp(), {"input": x}, batch=True) if f.severity == "error"]
    assert [f.code for f in errors] == (["not-finite"] if refused else [])
    if not refused:
        simulate_batch(mlp(), {"input": x})
        return
    where = r"holds -?[0-9.e+]+ at index \(1, 2, 4\), beyond float32's range"
    assert re.search(where, errors[0].message)
    with pytest.raises(ValueError, match=f"input 'input' {where}"):
        simulate_batch(mlp(), {"input": x})
    # Fixed point reads the inputs as float64, in which the value is finite.
    simulate_batch(mlp(), {"input": x}, precision="ap_fixed<16,6>")


def test_inputs_of_different_batches_are_refused():
    g = chain(
        ("a", ir.Input(input_type={"input": np.array([3])})),
        ("fc", ir.Affine(weight=np.ones((3, 3), F32))),
        ("out", ir.Output()),
    )
    g.add_node("b", ir.Input(input_type={"input": np.array([3])}))
    g.add_edge("b", "fc")
    with pytest.raises(ValueError, match="input 'b' has a batch of 4, input 'a' one of 2"):
        simulate_batch(g, {"a": np.zeros((2, 3)), "b": np.zeros((4, 3))}, 2)


def test_progress_and_backend_entry_point():
    seen = []
    x = np.ones((3, 10), F32)
    res = registry.get_backend("cpu").simulate_batch(
        mlp(), {"input": x}, 25, progress=lambda d, t: seen.append((d, t))
    )
    assert isinstance(res, BatchResult) and seen[-1] == (25, 25)
    assert all(0 <= d <= t == 25 for d, t in seen)


def test_progress_bar(capsys):
    simulate_batch(mlp(), {"input": np.ones((3, 10), F32)}, 5, progress=True)
    assert "5/5" in capsys.readouterr().err


def test_ctrl_c_stops_a_long_batch_at_once():
    g = examples.spiking_mlp(200, 400, 10, seed=2)
    x = np.ones((64, 200), F32)

    def send():
        time.sleep(0.3)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    sent = []
    sender = threading.Thread(target=send)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            simulate_batch(g, {"input": x}, 10_000_000, threads=2)
        assert time.perf_counter() - sent[0] < 0.2
    finally:
        sender.join()
    assert simulate_batch(g, {"input": x[:2]}, 5).spike_counts["lif1"].shape == (2, 400)


def test_a_value_that_first_arrives_steps_later_in_a_cyclic_graph():
    # Inserted in reverse order and closed by a self-loop: the LIF first sees a value at step 1,
    # the Output at step 2; the Input, inserted last, is presented before anything computes.
    g = ir.Graph()
    g.add_node("out", ir.Output())
    g.add_node("lif", ir.LIF(tau=2.0, v_threshold=np.full(3, 0.5, F32), v_leak=0.0))
    g.add_node("fc", ir.Affine(weight=np.eye(3, 4, dtype=F32)))
    g.add_node("in", ir.Input(input_type={"input": np.array([4])}))
    for edge in [("in", "fc"), ("fc", "lif"), ("lif", "out"), ("lif", "lif")]:
        g.add_edge(*edge)
    x = np.array([[1.0, 0.25, 0.0, 1.0]], F32)
    want = registry.get_backend("cpu").simulate(g, {"in": x[0]}, 6, step_by_step=True)
    got = simulate_batch(g, {"in": x}, 6, record=("lif", "fc"))
    assert got.spike_counts["lif"].sum() == want.spike_counts["lif"] > 0
    np.testing.assert_array_equal(got.outputs["out"][0], want.outputs["out"])
    np.testing.assert_array_equal(got.records["fc"][0], [s["fc"] for s in want.node_states])
    assert not nolar.check(g, {"in": x[0]})


@pytest.mark.parametrize("engine", ["simulate", "simulate_batch", "simulate_float64"])
def test_a_membrane_at_infinity_fires_and_rests_at_v_leak(engine):
    # An input of float32's largest value twice over overflows the membrane to +inf: it fires
    # and rests at v_leak (inf * 0 used to leave it NaN, never to fire again).
    dtype = np.float64 if engine == "simulate_float64" else F32
    big = np.finfo(dtype).max
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([2])})),
        (
            "lif",
            ir.LIF(tau=np.inf, v_threshold=np.ones(2, dtype), v_leak=np.full(2, -0.5, dtype)),
        ),
        ("out", ir.Output()),
    )
    g.add_edge("in", "lif")  # the input twice: big + big overflows
    x = np.array([big, 0.5], dtype)
    if engine == "simulate_batch":
        res = simulate_batch(g, {"in": x[None]}, 4, record=("lif.v",))
        np.testing.assert_array_equal(res.spike_counts["lif"][0], [4, 2])
        np.testing.assert_array_equal(res.records["lif.v"][0, :, 0], [-0.5] * 4)
    else:
        res = registry.get_backend("cpu").simulate(g, {"in": x}, 4)
        assert res.outputs_valid and res.spike_counts["lif"] == 6


def test_an_edge_into_an_input_is_not_read_as_simulate_reads_none():
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([2])})),
        ("fc", ir.Affine(weight=np.eye(2, dtype=F32))),
        ("out", ir.Output()),
    )
    g.add_edge("fc", "in")
    x = np.array([[1.0, 2.0]], F32)
    want = registry.get_backend("cpu").simulate(g, {"in": x[0]}, 3)
    np.testing.assert_array_equal(
        simulate_batch(g, {"in": x}, 3).outputs["out"][0], want.outputs["out"]
    )


@pytest.mark.parametrize(
    ("reset", "membranes", "spikes"),
    [("leak", [0.75, 0.0, 0.75, 0.0, 0.75], [0, 1, 0, 1, 0]),
     ("subtract", [0.75, 0.125, 0.8125, 0.15625, 0.828125], [0, 1, 0, 1, 0]),
     ("subtract_next", [0.75, 1.125, 0.3125, 0.90625, 1.203125], [0, 1, 0, 0, 1])],
)  # fmt: skip
def test_each_reset_by_hand(reset, membranes, spikes):
    # tau 2 (decay 1/2), threshold 1, v_leak 0, input 0.75 every step: every value is exact.
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([1])})),
        ("lif", ir.LIF(tau=2.0, v_threshold=np.ones(1, F32), v_leak=0.0, reset=reset)),
        ("out", ir.Output()),
    )
    x = np.full((1, 1), 0.75, F32)
    for precision in (None, "ap_fixed<16,4>"):
        res = simulate_batch(g, {"in": x}, 5, record=("lif", "lif.v"), precision=precision)
        assert res.records["lif.v"][0, :, 0].tolist() == membranes, precision
        assert res.records["lif"][0, :, 0].tolist() == spikes, precision


def test_simulate_refuses_a_reset_it_does_not_compute():
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([1])})),
        ("lif", ir.LIF(tau=2.0, v_threshold=np.ones(1, F32), v_leak=0.0, reset="subtract")),
        ("out", ir.Output()),
    )
    with pytest.raises(ValueError, match="reset 'subtract' is computed by simulate_batch"):
        registry.get_backend("cpu").simulate(g, {"in": np.ones(1, F32)}, 3)
    g.nodes["lif"].reset = "sideways"
    with pytest.raises(ValueError, match="reset 'sideways' is not one of"):
        simulate_batch(g, {"in": np.ones((1, 1), F32)}, 3)


def test_a_leaky_integrator_by_hand_and_refused_by_simulate():
    # tau 2 (decay 1/2), v_leak 0, input 1 every step: 1, 1.5, 1.75, 1.875; never a spike.
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([2])})),
        ("li", ir.LI(tau=np.array([2.0, np.inf], F32))),
        ("out", ir.Output()),
    )
    x = np.ones((1, 2), F32)
    for precision in (None, "ap_fixed<16,4>"):
        res = simulate_batch(g, {"in": x}, 4, record=("li",), precision=precision)
        assert res.records["li"][0].tolist() == [[1, 1], [1.5, 2], [1.75, 3], [1.875, 4]]
        assert res.spike_counts == {}
    with pytest.raises(ValueError, match="node 'li': LI is computed by simulate_batch"):
        registry.get_backend("cpu").simulate(g, {"in": x[0]}, 3)
    g.nodes["li"].tau = np.array([0.5, 2.0], F32)
    assert any(f.code == "li-tau" for f in nolar.check(g, {"in": x[0]}))


@pytest.mark.parametrize(
    ("current_first", "membranes"),
    [(True, [1.0, 2.5, 4.25, 6.125]), (False, [0.0, 1.0, 2.5, 4.25])],
)
def test_a_current_based_neuron_by_hand(current_first, membranes):
    # tau_syn 2 (decay 1/2), no leak of the membrane, input 1 every step: the current goes
    # 1, 1.5, 1.75, 1.875 and the membrane integrates it (or the step before's).
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([1])})),
        (
            "cuba",
            ir.CubaLIF(
                tau_syn=2.0,
                tau_mem=np.inf,
                v_threshold=np.full(1, 9.0, F32),
                current_first=current_first,
            ),
        ),
        ("out", ir.Output()),
    )
    res = simulate_batch(g, {"in": np.ones((1, 1), F32)}, 4, record=("cuba.i", "cuba.v"))
    assert res.records["cuba.i"][0, :, 0].tolist() == [1.0, 1.5, 1.75, 1.875]
    assert res.records["cuba.v"][0, :, 0].tolist() == membranes
    with pytest.raises(ValueError, match="CubaLIF is computed by simulate_batch"):
        registry.get_backend("cpu").simulate(g, {"in": np.ones(1, F32)}, 2)
    with pytest.raises(ValueError, match="asks for a current, but 'in' has none"):
        simulate_batch(g, {"in": np.ones((1, 1), F32)}, 4, record=("in.i",))
    # A node named like the neuron's state leaves the entry ambiguous; its other entry is not.
    for state, what in (("cuba.v", "membrane"), ("cuba.i", "current")):
        g.add_node(state, ir.Output())
        g.add_edge("cuba", state)
        message = f"record: '{state}' names both a node and the {what} of 'cuba'"
        with pytest.raises(ValueError, match=message):
            simulate_batch(g, {"in": np.ones((1, 1), F32)}, 4, record=(state,))
        simulate_batch(g, {"in": np.ones((1, 1), F32)}, 4, record=("cuba",))


@pytest.mark.filterwarnings("ignore:overflow encountered in cast")  # 1e39 is inf in float32
def test_subtract_next_with_an_infinite_threshold_stays_finite():
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([2])})),
        (
            "lif",
            ir.LIF(
                tau=2.0,
                v_threshold=np.array([1e39, 1.0]),
                v_leak=0.0,  # inf in float32
                reset="subtract_next",
            ),
        ),
        ("out", ir.Output()),
    )
    res = simulate_batch(g, {"in": np.full((1, 2), 0.75, F32)}, 4, record=("lif.v",))
    np.testing.assert_array_equal(res.records["lif.v"][0, :, 0], [0.75, 1.125, 1.3125, 1.40625])


@pytest.mark.parametrize(
    ("node", "code"),
    [(ir.LI(tau=float("nan")), "not-finite"), (ir.LI(tau=1.0), "li-tau"),
     (ir.CubaLIF(tau_syn=1.0, tau_mem=2.0, v_threshold=np.ones(2, F32)), "cuba-tau"),
     (ir.CubaLIF(tau_syn=2.0, tau_mem=2.0, v_threshold=np.ones(2, F32), current_first="no"),
      "cuba-order"),
     (ir.LIF(tau=2.0, v_threshold=np.ones(2, F32), v_leak=float("nan")), "not-finite")],
)  # fmt: skip
def test_check_names_the_new_kinds_bad_parameters(node, code):
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([2])})), ("n", node), ("out", ir.Output())
    )
    assert any(f.code == code and f.node == "n" for f in nolar.check(g, {"in": np.ones(2, F32)}))


def test_the_fpga_check_says_where_a_reset_is_built():
    g = examples.spiking_mlp(4, 3, 2)
    g.nodes["lif1"].reset = "subtract"
    assert any(f.code == "lif-reset" for f in nolar.check(g, fpga=True))
