"""simulate_batch in fixed point: quantised where the HLS layers quantise, checked by hand, and
the chains it takes."""

import numpy as np
import pytest

from nolar import examples, ir, simulate_batch
from nolar.fixed_point import FixedType, Precision, quantize, quantize_constant


def chain(weight, *, bias=None, tau=2.0, threshold=1.0, v_leak=0.0, **types):
    g = ir.Graph()
    g.add_node("in", ir.Input(input_type={"input": np.array([len(weight[0])])}))
    g.add_node("fc", ir.Affine(weight=np.array(weight, np.float32), bias=bias, **types))
    n = len(weight)
    g.add_node(
        "lif",
        ir.LIF(
            tau=np.full(n, tau, np.float32),
            v_threshold=np.full(n, threshold, np.float32),
            v_leak=v_leak,
        ),
    )
    g.add_node("out", ir.Output())
    for e in [("in", "fc"), ("fc", "lif"), ("lif", "out")]:
        g.add_edge(*e)
    return g


# ap_fixed<6,3>: steps of 1/8, range [-4, 3.875]. The weight 2.9 is the constant 2.875 (nearest).
@pytest.mark.parametrize(
    ("accum", "expected"),
    [
        ("ap_fixed<6,3>", -2.25),  # 5.75 wraps around
        ("ap_fixed<6,3,AP_TRN,AP_SAT>", 3.875),  # saturates at the first sum that overflows
        ("ap_fixed<8,4>", 5.75),
    ],
)
def test_a_dense_layer_quantises_its_sum_by_the_accumulator(accum, expected):
    g = chain([[2.9, 2.9]])
    res = simulate_batch(
        g,
        {"in": np.ones((1, 2, 2))},
        record=("fc",),
        precision={"weight": "ap_fixed<6,3>", "accum": accum, "result": "ap_fixed<8,4>"},
    )
    assert res.records["fc"][0, :, 0].tolist() == [expected, expected]


def test_a_lif_neuron_leaks_integrates_and_fires_in_its_types():
    # Membrane ap_fixed<8,3> (steps of 1/32): v = 0.5 * (v - 0) + 0 then + 0.40625 each step.
    g = chain([[1.0]], threshold=0.75)
    res = simulate_batch(
        g, {"in": np.full((1, 4, 1), 0.40625)}, record=("lif", "lif.v"), precision="ap_fixed<8,3>"
    )
    # 0.40625; the leak 0.203125 floors to 0.1875, + 0.40625 = 0.59375; 0.296875 floors to
    # 0.28125, + 0.40625 = 0.6875; 0.34375 + 0.40625 = 0.75 reaches the threshold: fires, resets
    assert res.records["lif.v"][0, :, 0].tolist() == [0.40625, 0.59375, 0.6875, 0.0]
    assert res.records["lif"][0, :, 0].tolist() == [0, 0, 0, 1]
    assert res.spike_counts["lif"].tolist() == [[1]]


def test_node_types_override_the_roles():
    g = chain([[0.3]], weight_t="ap_fixed<4,1>")  # steps of 1/8: the constant 0.25
    res = simulate_batch(g, {"in": np.ones((1, 1, 1))}, record=("fc",), precision="ap_fixed<16,6>")
    assert res.records["fc"][0, 0, 0] == 0.25


def test_wide_types_fire_as_float32_and_narrow_ones_differ_by_quantisation():
    g = examples.spiking_mlp(64, 32, 10, seed=3)
    x = np.random.default_rng(5).random((16, 50, 64)) < 0.3
    ref = simulate_batch(g, {"input": x}, record=("lif1", "lif2"))
    wide = simulate_batch(g, {"input": x}, record=("lif1", "lif2"), precision="ap_fixed<24,8>")
    narrow = simulate_batch(g, {"input": x}, record=("lif1", "lif2"), precision="ap_fixed<10,4>")
    for name in ("lif1", "lif2"):
        assert np.mean(wide.records[name] == ref.records[name]) >= 0.999
        assert wide.spike_counts[name].tolist() == wide.records[name].sum(axis=1).tolist()
    assert np.mean(narrow.records["lif1"] == ref.records["lif1"]) < 0.999
    assert ref.records["lif1"].sum() > 0


def test_constant_and_per_step_inputs_agree():
    g = examples.spiking_mlp(16, 8, 4, seed=1)
    x = np.random.default_rng(2).random((3, 16))
    const = simulate_batch(g, {"input": x}, 20, precision="ap_fixed<16,6>", record=("lif1",))
    steps = simulate_batch(
        g,
        {"input": np.repeat(x[:, None], 20, axis=1)},
        precision="ap_fixed<16,6>",
        record=("lif1",),
    )
    assert np.array_equal(const.records["lif1"], steps.records["lif1"])
    assert np.array_equal(const.outputs["output"], steps.outputs["output"])


def dense_only(weight, **types):
    g = ir.Graph()
    g.add_node("in", ir.Input(input_type={"input": np.array([weight.shape[1]])}))
    g.add_node("fc", ir.Affine(weight=weight, **types))
    g.add_node("out", ir.Output())
    g.add_edge("in", "fc")
    g.add_edge("fc", "out")
    return g


@pytest.mark.parametrize("accum", ["ap_fixed<8,2>", "ap_fixed<8,2,AP_RND,AP_SAT>",
                                   "ap_fixed<12,3,AP_TRN,AP_SAT_SYM>",
                                   "ap_ufixed<8,3,AP_RND_CONV,AP_SAT>"])  # fmt: skip
@pytest.mark.parametrize("spikes", [True, False], ids=["spikes", "analog"])
def test_dense_sums_equal_adding_one_product_at_a_time(accum, spikes):
    rng = np.random.default_rng(7)
    weight = rng.normal(0, 0.8, (6, 9)).astype(np.float32)
    x = rng.random((5, 3, 9)) < 0.5 if spikes else rng.normal(0, 1.5, (5, 3, 9))
    types = {"weight": "ap_fixed<10,3>", "accum": accum, "result": "ap_fixed<12,4>"}
    res = simulate_batch(dense_only(weight), {"in": x}, record=("fc",), precision=types)
    # The HLS dense layer, literally: each product into the accumulator, added in input order.
    acc_t = FixedType.parse(accum)
    w = quantize_constant(weight, FixedType.parse(types["weight"]))
    data = quantize(x.reshape(15, 9).astype(np.float64), types["result"])
    acc = np.zeros((15, 6))
    for i in range(9):
        acc = quantize(acc + quantize(data[:, i : i + 1] * w[:, i], acc_t), acc_t)
    expected = quantize(acc, types["result"]).reshape(5, 3, 6)
    assert np.array_equal(res.records["fc"], expected)


def test_inputs_and_wide_values_are_not_rounded_through_float32():
    g = dense_only(np.ones((1, 1), np.float32))
    x = np.full((1, 1, 1), 1.0 + 2.0**-30)  # float32 would make it 1.0
    types = {"weight": "ap_fixed<12,2>", "accum": "ap_fixed<48,8>", "result": "ap_fixed<36,4>"}
    res = simulate_batch(g, {"in": x}, record=("in", "fc"), precision=types)
    assert res.records["in"][0, 0, 0] == 1.0 + 2.0**-30
    assert res.records["fc"][0, 0, 0] == 1.0 + 2.0**-30
    assert res.outputs["out"][0, 0] == 1.0 + 2.0**-30


def _two_inputs():
    g = chain([[1.0, 1.0]])
    g.add_node("in2", ir.Input(input_type={"input": np.array([2])}))
    g.add_edge("in2", "fc")
    return g


def _with(node_name, node, edges):
    g = chain([[1.0, 1.0]])
    g.add_node(node_name, node)
    for e in edges:
        g.add_edge(*e)
    return g


@pytest.mark.parametrize(
    ("graph", "precision", "message"),
    [
        (_two_inputs(), "ap_fixed<16,6>", "one Input"),
        (_with("relu", ir.ReLU(features=1), [("fc", "relu")]), "ap_fixed<16,6>", "ReLU"),
        (
            _with("rec", ir.Affine(weight=np.ones((1, 1))), [("lif", "rec"), ("rec", "fc")]),
            "ap_fixed<16,6>",
            "'rec' -> 'fc' closes a loop",
        ),
        (chain([[1.0, 1.0]]), "ap_fixed<16,6,AP_FLOOR>", "AP_FLOOR"),
        (chain([[1.0, 1.0]]), {"weights": "ap_fixed<8,3>"}, "roles"),
        (chain([[1.0, 1.0]]), "ap_fixed<40,10>", "53"),
        (chain([[1.0, 1.0]], weight_t="int8"), "ap_fixed<16,6>", "weight_t='int8'"),
        (
            chain([[1.0, 1.0]], result_t="ap_fixed<40,2>"),
            {"result": "ap_fixed<20,20>", "weight": "ap_fixed<20,18>"},
            "plus its input",
        ),
        (chain([[1.0, 1.0]]), "ap_fixed<16,6,AP_TRN,AP_WRAP,2>", "saturation bits"),
    ],
    ids=[
        "two-inputs",
        "relu",
        "recurrent",
        "bad-type",
        "bad-role",
        "too-wide",
        "node-type",
        "membrane-sum",
        "saturation-bits",
    ],
)
def test_what_is_not_a_fixed_point_chain_is_refused(graph, precision, message):
    with pytest.raises(ValueError, match=message):
        simulate_batch(
            graph,
            {n: np.ones((1, 2, 2)) for n in graph.nodes if n.startswith("in")},
            precision=precision,
        )


def test_values_no_fixed_point_type_holds_are_refused():
    x = np.ones((2, 3, 2))
    x[1, 2, 0] = np.nan
    with pytest.raises(ValueError, match=r"'in' holds nan at index \(1, 2, 0\): inputs must be"):
        simulate_batch(chain([[1.0, 1.0]]), {"in": x}, precision="ap_fixed<16,6>")


def test_named_precisions_still_saturate():
    g = chain([[100.0, 100.0]])
    res = simulate_batch(g, {"in": np.ones((1, 1, 2))}, record=("fc",), precision="int8")
    assert res.records["fc"][0, 0, 0] == 127.0


@pytest.mark.parametrize(("shape", "n_steps"), [((0, 5, 16), None), ((0, 16), 5), ((3, 0, 16), None),
                                                ((0, 0, 16), None)])  # fmt: skip
def test_empty_batches_have_the_shapes_of_the_float32_run(shape, n_steps):
    g = examples.spiking_mlp(16, 8, 4, seed=1)
    args = ({"input": np.zeros(shape)}, n_steps)
    fixed = simulate_batch(g, *args, precision="ap_fixed<16,6>", record=("fc1", "lif2"))
    flt = simulate_batch(g, *args, record=("fc1", "lif2"))
    assert {k: v.shape for k, v in fixed.records.items()} == {
        k: v.shape for k, v in flt.records.items()
    }
    assert {k: v.shape for k, v in fixed.outputs.items()} == {
        k: v.shape for k, v in flt.outputs.items()
    }


def test_a_cast_far_beyond_the_result_range_wraps_exactly():
    # 32767 * 32767 in the accumulator, cast to a type whose whole range is below 2**-30.
    g = dense_only(np.full((1, 1), 32767.0, np.float32), result_t="ap_fixed<16,-30>")
    types = {"weight": "ap_fixed<16,16>", "accum": "ap_fixed<40,34>", "result": "ap_fixed<16,16>"}
    res = simulate_batch(g, {"in": np.full((1, 1, 1), 32767.0)}, record=("fc",), precision=types)
    assert res.records["fc"][0, 0, 0] == 0.0


@pytest.mark.parametrize("precision", [FixedType(16, 6), Precision.of("ap_fixed<16,6>")],
                         ids=["FixedType", "Precision"])  # fmt: skip
def test_type_objects_are_precisions_too(precision):
    g = examples.spiking_mlp(16, 8, 4, seed=1)
    x = np.random.default_rng(3).random((2, 10, 16)) < 0.4
    by_text = simulate_batch(g, {"input": x}, precision="ap_fixed<16,6>", record=("lif2",))
    by_object = simulate_batch(g, {"input": x}, precision=precision, record=("lif2",))
    assert np.array_equal(by_text.records["lif2"], by_object.records["lif2"])


def recurrent_cuba(rng, n=(12, 40, 7)):
    """The size of NIR's Braille model: CubaLIF neurons with a recurrent dense layer, on a grid
    every type of these tests holds exactly."""
    grid = lambda shape, s=1.0: (np.round(rng.uniform(-1, 1, shape) * 8 * s) / 8).astype(np.float32)  # noqa: E731
    g = ir.Graph()
    g.add_node("in", ir.Input(input_type={"input": np.array([n[0]])}))
    g.add_node("fc1", ir.Affine(weight=grid(n[1::-1]), bias=grid(n[1], 0.25)))
    g.add_node("cuba", ir.CubaLIF(tau_syn=2.0, tau_mem=2.0, v_threshold=np.ones(n[1], np.float32)))
    g.add_node("rec", ir.Affine(weight=grid((n[1], n[1]), 0.5), bias=grid(n[1], 0.25)))
    g.add_node("fc2", ir.Affine(weight=grid(n[:0:-1])))
    g.add_node(
        "readout", ir.CubaLIF(tau_syn=2.0, tau_mem=2.0, v_threshold=np.ones(n[2], np.float32))
    )
    g.add_node("out", ir.Output())
    for edge in [("in", "fc1"), ("fc1", "cuba"), ("cuba", "rec"), ("rec", "cuba"),
                 ("cuba", "fc2"), ("fc2", "readout"), ("readout", "out")]:  # fmt: skip
        g.add_edge(*edge)
    return g


def test_a_recurrent_dense_layer_feeds_its_neurons_the_step_after_as_in_float32():
    rng = np.random.default_rng(21)
    graph = recurrent_cuba(rng)
    x = rng.random((4, 30, 12)) < 0.3
    layers = ["cuba", "rec", "readout"]
    ours = simulate_batch(graph, {"in": x}, record=layers)
    fixed = simulate_batch(graph, {"in": x}, record=layers, precision="ap_fixed<24,10>")
    for name in layers:
        np.testing.assert_array_equal(fixed.records[name], ours.records[name])
    assert ours.records["cuba"].sum() > 0 and ours.records["readout"].sum() > 0
    # The back edge delivers nothing at the first step: its bias is not added there.
    first = simulate_batch(graph, {"in": x[:, :1]}, record=["cuba.i"], precision="ap_fixed<24,10>")
    nodes = {k: v for k, v in graph.nodes.items() if k != "rec"}
    cut = ir.Graph(nodes, [e for e in graph.edges if "rec" not in e])
    alone = simulate_batch(cut, {"in": x[:, :1]}, record=["cuba.i"], precision="ap_fixed<24,10>")
    np.testing.assert_array_equal(first.records["cuba.i"], alone.records["cuba.i"])
