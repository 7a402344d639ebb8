"""The native engine against the plain numpy model on random graphs."""

import zlib

import numpy as np
import pytest
from numpy_model import simulate as reference
from random_graphs import lif_arrays32, lif_arrays64, lif_int, lif_scalars, random_network

from nolar import ir
from nolar.backend import registry

DTYPES = [np.float32, np.float64]


@pytest.fixture(scope="module")
def cpu():
    return registry.get_backend("cpu")


@pytest.mark.parametrize("dtype", DTYPES, ids=["f32", "f64"])
@pytest.mark.parametrize("recurrent", [False, True], ids=["ff", "rec"])
@pytest.mark.parametrize("lif_params", [lif_scalars, lif_arrays32, lif_arrays64, lif_int])
@pytest.mark.parametrize("precision", ["fp32", "int4"])
def test_matches_numpy_model(cpu, target_precision, dtype, recurrent, lif_params, precision):
    target_precision(precision)
    rng = np.random.default_rng(
        zlib.crc32(f"{dtype.__name__}/{recurrent}/{lif_params.__name__}".encode())
    )
    for trial in range(6):
        g, n_in = random_network(
            rng,
            dtype,
            recurrent=recurrent,
            bias=trial % 2 == 0,
            join=trial % 3 == 0,
            lif_params=lif_params,
        )
        x = rng.normal(0.5, 1.0, n_in).astype(dtype if trial % 2 else np.float32)
        got = cpu.simulate(g, {"in": x}, 7, step_by_step=True)
        outputs, counts, states = reference(g, {"in": x}, 7, step_by_step=True)
        assert got.outputs_valid, got.errors
        assert got.spike_counts == counts
        assert list(got.outputs) == list(outputs)
        for name, expected in outputs.items():
            assert got.outputs[name].dtype == expected.dtype
            np.testing.assert_allclose(got.outputs[name], expected, rtol=2e-5, atol=1e-5)
        assert len(got.node_states) == len(states)
        for snap, ref in zip(got.node_states, states, strict=True):
            assert list(snap) == list(ref)
            for k in ref:
                assert snap[k].dtype == ref[k].dtype and snap[k].shape == ref[k].shape


@pytest.mark.parametrize(
    ("x", "w_dtype"),
    [
        (np.array([1, 2, 3], np.int32), np.float32),  # integer activations take numpy's path
        (np.array([[1.0, 2.0, 3.0]]), np.float64),  # multi-dimensional input is flattened
        (np.array([True, False, True]), np.float32),
        (np.asfortranarray(np.arange(6.0).reshape(3, 2))[:, 0], np.float32),  # strided
    ],
    ids=["int32", "2d", "bool", "strided"],
)
def test_generic_inputs_match_numpy_model(cpu, x, w_dtype):
    g = ir.Graph()
    g.add_node("in", ir.Input(input_type=None))
    g.add_node("fc", ir.Affine(weight=np.arange(6, dtype=w_dtype).reshape(2, 3)))
    g.add_node("lif", ir.LIF(tau=np.float64(3.0), v_threshold=np.array([2.0, 9.0]), v_leak=0.1))
    g.add_node("out", ir.Output())
    for e in [("in", "fc"), ("fc", "lif"), ("lif", "out")]:
        g.add_edge(*e)
    got = cpu.simulate(g, {"in": x}, 4)
    outputs, counts, _ = reference(g, {"in": x}, 4)
    assert got.outputs_valid, got.errors
    assert got.spike_counts == counts
    np.testing.assert_array_equal(got.outputs["out"], outputs["out"])
    assert got.outputs["out"].dtype == outputs["out"].dtype


def compare_runs(cpu, graph, data, steps):
    got = cpu.simulate(graph, data, steps, step_by_step=True)
    outputs, counts, states = reference(graph, data, steps, step_by_step=True)
    assert got.outputs_valid, got.errors
    assert got.spike_counts == counts
    for snap, ref in zip(got.node_states, states, strict=True):
        assert list(snap) == list(ref)
        for name in ref:
            assert snap[name].dtype == ref[name].dtype, name
            np.testing.assert_allclose(snap[name], ref[name], rtol=2e-5, atol=1e-5, err_msg=name)
    return got


def recurrent_layer(rng, n, weight):
    """Input -> Affine(n x n) -> LIF(n), with a back edge LIF -> Affine: the Affine's input is
    the Input alone in the first step, then the Input plus the spikes."""
    g = ir.Graph()
    g.add_node("in", ir.Input(input_type=None))
    g.add_node("fc", ir.Affine(weight=weight, bias=rng.normal(0, 0.1, n).astype(np.float32)))
    g.add_node(
        "lif",
        ir.LIF(
            tau=np.full(n, 3.0, np.float32), v_threshold=np.full(n, 0.5, np.float32), v_leak=0.0
        ),
    )
    g.add_node("out", ir.Output())
    for e in [("in", "fc"), ("fc", "lif"), ("lif", "fc"), ("lif", "out")]:
        g.add_edge(*e)
    return g


@pytest.mark.parametrize(
    "x",
    [
        lambda rng, n: (rng.random(n) < 0.1).astype(np.float32),  # spikes: event-driven
        lambda rng, n: np.where(rng.random(n) < 0.1, rng.normal(0, 2, n), 0).astype(np.float32),
        lambda rng, n: rng.normal(0, 1, n).astype(np.float32),  # dense from the start
        lambda rng, n: np.zeros(n, np.float32),
    ],
    ids=["spikes", "sparse-values", "dense", "zeros"],
)
@pytest.mark.parametrize("precision", ["fp32", "int8"])
def test_recurrent_layer_switching_paths(cpu, rng, target_precision, x, precision):
    target_precision(precision)
    n = 40
    weight = rng.normal(0, 0.4, (n, n)).astype(np.float32)
    compare_runs(cpu, recurrent_layer(rng, n, weight), {"in": x(rng, n)}, 25)


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_non_finite_weights_keep_the_dense_products(cpu, rng):
    """0 * inf is NaN: an input that did not spike still meets an infinite weight."""
    n = 12
    weight = rng.normal(0, 0.4, (n, n)).astype(np.float32)
    weight[3, 5] = np.inf
    x = np.zeros(n, np.float32)
    x[0] = 1.0
    got = compare_runs(cpu, recurrent_layer(rng, n, weight), {"in": x}, 6)
    assert got.spike_counts["lif"] > 0


def test_presented_input_changing_shape_between_calls(cpu, rng):
    """The same graph run with inputs that take the weighted and the pass-through path."""
    g = ir.Graph()
    g.add_node("in", ir.Input(input_type=None))
    g.add_node("fc", ir.Affine(weight=rng.normal(0, 1, (3, 4)).astype(np.float32)))
    g.add_node("out", ir.Output())
    g.add_edge("in", "fc")
    g.add_edge("fc", "out")
    for x in [np.ones(4, np.float32), np.ones(5, np.float32), np.eye(2, dtype=np.float32)[0]]:
        got = compare_runs(cpu, g, {"in": x}, 3)
        assert got.outputs["out"] is not x  # a pass-through output is a new array
