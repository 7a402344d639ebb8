"""Convolution and pooling in the batched engine: against a plain numpy reference on values
every type holds exactly, the event-driven and the dense path to the bit, any split of the
batch, a convolutional spiking network end to end, and the refusals."""

import math
import re

import numpy as np
import pytest

from nolar import check, ir, simulate_batch

F32 = np.float32


def grid(rng, shape):
    return (np.round(rng.uniform(-1, 1, shape) * 8) / 8).astype(F32)


def reference_conv(x, weight, bias, stride, padding, dilation, groups):
    """(B, C, H, W) -> (B, O, Ho, Wo), as the engine defines it (float64)."""
    b, c, h, w = x.shape
    o, cg, kh, kw = weight.shape
    (sh, sw), (ph, pw), (dh, dw) = stride, padding, dilation
    xp = np.zeros((b, c, h + 2 * ph, w + 2 * pw))
    xp[:, :, ph : ph + h, pw : pw + w] = x
    ho = (h + 2 * ph - dh * (kh - 1) - 1) // sh + 1
    wo = (w + 2 * pw - dw * (kw - 1) - 1) // sw + 1
    out = np.zeros((b, o, ho, wo))
    og = o // groups
    for oc in range(o):
        c0 = (oc // og) * cg
        for ky in range(kh):
            for kx in range(kw):
                patch = xp[
                    :,
                    c0 : c0 + cg,
                    ky * dh : ky * dh + sh * (ho - 1) + 1 : sh,
                    kx * dw : kx * dw + sw * (wo - 1) + 1 : sw,
                ]
                out[:, oc] += np.einsum("bchw,c->bhw", patch, weight[oc, :, ky, kx])
    return out + (0 if bias is None else bias[None, :, None, None])


def tap_order_conv32(x, weight, stride, padding, dilation, groups):
    """(C, H, W) -> (O, Ho, Wo) in float32, each output's terms added one by one in (ci, ky,
    kx) order: the order both of the engine's paths keep, so its bits."""
    c, h, w = x.shape
    o, cg, kh, kw = weight.shape
    (sh, sw), (ph, pw), (dh, dw) = stride, padding, dilation
    ho = (h + 2 * ph - dh * (kh - 1) - 1) // sh + 1
    wo = (w + 2 * pw - dw * (kw - 1) - 1) // sw + 1
    oy, ox = np.arange(ho)[:, None], np.arange(wo)[None, :]
    out = np.zeros((o, ho, wo), F32)
    og = o // groups
    for oc in range(o):
        for ci in range(cg):
            for ky in range(kh):
                for kx in range(kw):
                    y, xx = oy * sh - ph + ky * dh, ox * sw - pw + kx * dw
                    inside = (y >= 0) & (y < h) & (xx >= 0) & (xx < w)
                    values = x[(oc // og) * cg + ci, np.clip(y, 0, h - 1), np.clip(xx, 0, w - 1)]
                    term = weight[oc, ci, ky, kx] * values
                    out[oc] = np.where(inside, out[oc] + term, out[oc])
    return out


def around(node, shape, *more):
    nodes = {"in": ir.Input(input_type={"input": np.array(shape)}), "layer": node}
    edges, prev = [("in", "layer")], "layer"
    for name, extra in more:
        nodes[name] = extra
        edges.append((prev, name))
        prev = name
    nodes["out"] = ir.Output()
    edges.append((prev, "out"))
    return ir.Graph(nodes, edges)


CONVS = {
    "plain": dict(out=4, c=2, k=(3, 3), stride=1, padding=0, dilation=1, groups=1),
    "strided-padded": dict(out=3, c=2, k=(3, 2), stride=(2, 1), padding=(1, 2), dilation=1, groups=1),
    "dilated": dict(out=2, c=3, k=(2, 2), stride=1, padding=1, dilation=(2, 3), groups=1),
    "grouped": dict(out=4, c=4, k=(3, 3), stride=2, padding=1, dilation=1, groups=2),
    "depthwise": dict(out=3, c=3, k=(1, 3), stride=1, padding=(0, 1), dilation=1, groups=3),
    "stride-beyond-kernel": dict(out=2, c=2, k=(2, 2), stride=3, padding=(0, 1), dilation=1, groups=1),
    "wide-grouped": dict(out=16, c=4, k=(3, 3), stride=1, padding=1, dilation=1, groups=2),
}  # fmt: skip


def _conv(rng, spec, bias=True):
    weight = grid(rng, (spec["out"], spec["c"] // spec["groups"], *spec["k"]))
    return ir.Conv2d(
        weight=weight,
        bias=grid(rng, spec["out"]) if bias else None,
        stride=spec["stride"],
        padding=spec["padding"],
        dilation=spec["dilation"],
        groups=spec["groups"],
    )


def pair(v):
    return (v, v) if isinstance(v, int) else tuple(v)


@pytest.mark.parametrize("spec", CONVS.values(), ids=CONVS.keys())
def test_a_convolution_computes_the_reference_on_exact_values(spec):
    rng = np.random.default_rng(0)
    node = _conv(rng, spec)
    shape = (spec["c"], 7, 8)
    x = grid(rng, (3, *shape))  # the same every step
    res = simulate_batch(around(node, shape), {"in": x}, n_steps=2)
    expected = reference_conv(
        x.astype(np.float64),
        node.weight.astype(np.float64),
        node.bias,
        pair(spec["stride"]),
        pair(spec["padding"]),
        pair(spec["dilation"]),
        spec["groups"],
    )
    assert res.outputs["out"].shape == expected.shape
    np.testing.assert_array_equal(res.outputs["out"], expected.astype(F32))


@pytest.mark.parametrize("spec", CONVS.values(), ids=CONVS.keys())
def test_events_and_dense_taps_give_the_same_bits_on_any_split(spec):
    rng = np.random.default_rng(1)
    node = _conv(rng, spec)
    node.weight = rng.normal(0, 1, node.weight.shape).astype(F32)  # sums that round
    shape = (spec["c"], 9, 6)
    spikes = rng.random((7, 5, *shape)) < 0.15  # bytes: event by event
    dense = spikes.astype(F32)  # floats: sparse, event by event too
    dense[:, :, 0, 0, 0] = 0.5  # and with a value that is not a spike
    busy = np.where(rng.random(spikes.shape) < 0.9, dense, 0).astype(F32)  # mostly active: dense
    g = around(node, shape)
    runs = [simulate_batch(g, {"in": spikes}, record=["layer"], threads=t) for t in (1, 2, 3)]
    for r in runs[1:]:
        np.testing.assert_array_equal(r.records["layer"], runs[0].records["layer"])
    as_floats = simulate_batch(g, {"in": spikes.astype(F32)}, record=["layer"])
    np.testing.assert_array_equal(as_floats.records["layer"], runs[0].records["layer"])
    geometry = (pair(spec["stride"]), pair(spec["padding"]), pair(spec["dilation"]))
    for x in (spikes.astype(F32), dense, busy):  # events, events, taps: the same order
        res = simulate_batch(g, {"in": x}, record=["layer"], threads=2)
        for b, t in ((0, 0), (3, 4), (6, 2)):
            expected = tap_order_conv32(x[b, t], node.weight, *geometry, spec["groups"])
            expected = expected + node.bias[:, None, None]
            np.testing.assert_array_equal(res.records["layer"][b, t], expected)


POOLS = {
    "max": (ir.MaxPool2d(kernel_size=(2, 2)), lambda w: w.max(axis=(-1, -2))),
    "avg": (ir.AvgPool2d(kernel_size=(2, 2)), lambda w: w.sum(axis=(-1, -2)) / 4),
}


@pytest.mark.parametrize("kind", POOLS)
def test_pooling_takes_each_windows_maximum_or_mean(kind):
    node, reduce = POOLS[kind]
    x = grid(np.random.default_rng(2), (2, 3, 6, 8))
    res = simulate_batch(around(node, (3, 6, 8)), {"in": x}, n_steps=1)
    windows = x.reshape(2, 3, 3, 2, 4, 2).transpose(0, 1, 2, 4, 3, 5)
    np.testing.assert_array_equal(res.outputs["out"], reduce(windows).astype(F32))


@pytest.mark.parametrize(
    ("stride", "same_as"),
    [(np.array([1, 2]), (1, 2)), (np.array([], np.int64), None), (np.int64(3), (3, 3))],
    ids=["pair", "empty", "number"],
)
def test_a_pooling_stride_given_as_an_array_is_read_as_its_sizes(stride, same_as):
    x = grid(np.random.default_rng(3), (2, 1, 6, 9))
    runs = []
    for s in (stride, same_as):
        g = around(ir.MaxPool2d(kernel_size=2, stride=s), (1, 6, 9))
        assert [f for f in check(g, {"in": x}, batch=True) if f.severity == "error"] == []
        runs.append(simulate_batch(g, {"in": x}, n_steps=1).outputs["out"])
    np.testing.assert_array_equal(runs[0], runs[1])


def test_a_padded_max_pool_ignores_its_padding_and_an_average_counts_it():
    x = -np.ones((1, 1, 2, 2), F32)
    mx = simulate_batch(
        around(ir.MaxPool2d(kernel_size=(2, 2), padding=(1, 1)), (1, 2, 2)), {"in": x}, n_steps=1
    )
    av = simulate_batch(
        around(ir.AvgPool2d(kernel_size=(2, 2), padding=(1, 1)), (1, 2, 2)), {"in": x}, n_steps=1
    )
    np.testing.assert_array_equal(mx.outputs["out"], -np.ones((1, 1, 2, 2)))
    np.testing.assert_array_equal(av.outputs["out"], np.full((1, 1, 2, 2), -0.25))


def small_cnn(rng):
    """1x12x12 -> conv 4 3x3 -> LIF (4, 10, 10) -> avg pool 2 -> flatten -> dense 10 -> LIF."""
    return around(
        ir.Conv2d(weight=rng.normal(0, 0.6, (4, 1, 3, 3)).astype(F32), bias=np.zeros(4, F32)),
        (1, 12, 12),
        (
            "lif1",
            ir.LIF(
                tau=np.full((4, 1, 1), 5.0, F32), v_threshold=np.ones((4, 1, 1), F32), v_leak=0.0
            ),
        ),
        ("pool", ir.AvgPool2d(kernel_size=(2, 2))),
        ("flat", ir.Flatten()),
        ("fc", ir.Affine(weight=rng.normal(0, 0.4, (10, 100)).astype(F32), bias=None)),
        ("lif2", ir.LIF(tau=np.full(10, 5.0, F32), v_threshold=np.ones(10, F32), v_leak=0.0)),
    )


def test_a_convolutional_spiking_network_runs_end_to_end():
    rng = np.random.default_rng(3)
    g = small_cnn(rng)
    x = rng.random((4, 30, 1, 12, 12)) < 0.3
    res = simulate_batch(g, {"in": x}, record=["lif1", "pool"])
    assert res.spike_counts["lif1"].shape == (4, 4, 10, 10)
    assert res.records["pool"].shape == (4, 30, 4, 5, 5)
    assert res.spike_counts["lif1"].sum() > 100 and res.spike_counts["lif2"].sum() > 0
    assert check(g, {"in": np.zeros((1, 12, 12), F32)}) == [
        f for f in check(g, {"in": np.zeros((1, 12, 12), F32)}) if f.severity == "warning"
    ]


def ones_conv():
    """A 3x3 convolution of ones, padded by 1, over (1, 4, 4), into neurons that never fire."""
    node = ir.Conv2d(weight=np.ones((2, 1, 3, 3), F32), padding=1)
    lif = ir.LIF(
        tau=np.full((2, 1, 1), 2.0, F32), v_threshold=np.full((2, 1, 1), 9.0, F32), v_leak=0.0
    )
    return around(node, (1, 4, 4), ("lif", lif))


def test_a_convolutions_synaptic_operations_are_the_taps_its_spikes_reach():
    from nolar import evaluate

    x = np.zeros((1, 1, 1, 4, 4), bool)
    x[0, 0, 0, 0, 0] = x[0, 0, 0, 1, 1] = True  # a corner reaches 2x2 taps, the inside 3x3
    ev = evaluate(ones_conv(), x, np.zeros(1, int), n_steps=1, encoding="none", readout="lif")
    assert ev.synaptic_ops == 2 * (4 + 9) and ev.effective_acs == 2 * (4 + 9)
    # A zero weight is no synaptic operation (the centre tap of output channel 0), and neurons
    # of the convolution's whole (C, H, W) shape are evaluated too.
    weight = np.ones((2, 1, 3, 3), F32)
    weight[0, 0, 1, 1] = 0.0
    lif = ir.LIF(tau=2.0, v_threshold=np.full((2, 4, 4), 9.0, F32), v_leak=0.0)
    pruned = around(ir.Conv2d(weight=weight, padding=1), (1, 4, 4), ("lif", lif))
    ev = evaluate(pruned, x, np.zeros(1, int), n_steps=1, encoding="none", readout="lif")
    assert ev.synaptic_ops == 2 * (4 + 9) - 2  # both inputs reach the centre tap
    # every in-bounds tap: 4 corners x 4, 8 edges x 6, 4 inside x 9, per output channel
    assert ev.connection_sparsity == 1 / 18 and ev.layers["layer"].dense == 2 * 100


def test_the_dense_count_of_a_convolution_is_every_in_bounds_tap():
    from nolar import evaluate

    x = np.zeros((1, 3, 1, 4, 4), bool)
    ev = evaluate(ones_conv(), x, np.zeros(1, int), n_steps=3, encoding="none", readout="lif")
    # 16 outputs of each channel: 4 corners reach 4 taps, 8 edges 6, 4 inside 9.
    assert ev.dense_macs.tolist() == [3 * 2 * (4 * 4 + 8 * 6 + 4 * 9)]


@pytest.mark.parametrize(
    ("node", "shape", "message"),
    [(ir.Conv2d(weight=np.ones((2, 3, 3, 3), F32)), (2, 8, 8), "its weights take 3 input channels"),
     (ir.Conv2d(weight=np.ones((2, 1, 5, 5), F32)), (1, 3, 3), "larger than its padded input"),
     (ir.Conv2d(weight=np.ones((3, 1, 3, 3), F32), groups=2), (2, 8, 8), "groups 2 does not divide"),
     (ir.Conv2d(weight=np.ones((2, 1, 3, 3), F32), stride=0), (1, 8, 8), "stride 0"),
     (ir.Conv2d(weight=np.ones((2, 1, 3, 3), F32), padding="same", stride=2), (1, 8, 8), "padding 'same'"),
     (ir.MaxPool2d(kernel_size=(3, 3)), (1, 2, 2), "larger than its padded input"),
     (ir.MaxPool2d(kernel_size=(2, 2), padding=(2, 0)), (1, 4, 4), "beyond half the kernel"),
     (ir.SumPool2d(kernel_size=(2**32 + 1, 1), stride=1, padding=(2**31, 0)), (1, 1, 1),
      "above 4294967295"),
     (ir.Conv2d(weight=np.full((1, 1, 1, 1), 1e39)), (1, 2, 2), "beyond float32's range"),
     (ir.Conv2d(weight=np.ones((1, 1, 1, 1), F32), stride=[True, 2]), (1, 2, 2), "stride")],
    ids=["channels", "kernel", "groups", "stride", "same-strided", "pool", "pool-padding",
         "huge", "float32-range", "bool-stride"],
)  # fmt: skip
def test_what_does_not_fit_is_refused_naming_it(node, shape, message):
    with pytest.raises(ValueError, match=message):
        simulate_batch(around(node, shape), {"in": np.zeros((1, *shape), F32)}, n_steps=1)


@pytest.mark.parametrize(
    ("node", "shape", "output"),
    [(ir.Conv2d(weight=np.ones((1, 1, 1, 1), F32), padding=30000), (1, 1, 1), (1, 60001, 60001)),
     (ir.Conv2d(weight=np.ones((1, 1, 1, 1), F32), padding=2**31), (1, 1, 1),
      (1, 2**32 + 1, 2**32 + 1)),
     (ir.Conv1d(weight=np.ones((1, 1, 1), F32), padding=2**27), (1, 2), (1, 2**28 + 2))],
    ids=["padding-30000", "padding-2^31", "conv1d"],
)  # fmt: skip
def test_a_window_whose_output_is_too_large_is_refused_before_anything_is_allocated(
    node, shape, output
):
    g = around(node, shape)
    message = (
        f"its output of shape {output} holds {math.prod(output)} values per sample, above the "
        "268435456 a window's output may hold"
    )
    assert [(f.node, f.message) for f in check(g) if f.severity == "error"] == [("layer", message)]
    with pytest.raises(ValueError, match=rf"node 'layer': {re.escape(message)}"):
        simulate_batch(g, {"in": np.zeros((1, *shape), F32)}, n_steps=1)


def test_a_window_output_of_the_largest_size_is_taken():
    g = around(ir.Conv1d(weight=np.ones((1, 1, 1), F32), padding=2**27 - 1), (1, 2))
    assert [f for f in check(g) if f.severity == "error"] == []


def test_samples_of_many_values_run_in_chunks_of_their_own_with_the_same_bits():
    # About 1.5 MB of values per sample: a chunk per sample, taken by the threads in turn.
    rng = np.random.default_rng(7)
    conv = ir.Conv2d(weight=rng.normal(0, 1, (32, 1, 3, 3)).astype(F32), bias=None)
    lif = ir.LIF(tau=np.inf, v_threshold=np.ones((32, 1, 1), F32), v_leak=0.0)
    g = around(conv, (1, 64, 64), ("lif", lif))
    x = rng.random((5, 3, 1, 64, 64)) < 0.05
    together = [simulate_batch(g, {"in": x}, record=["lif.v"], threads=t) for t in (1, 2)]
    for b in range(5):
        alone = simulate_batch(g, {"in": x[b : b + 1]}, record=["lif.v"])
        for run in together:
            assert run.records["lif.v"][b].tobytes() == alone.records["lif.v"][0].tobytes()
            assert np.array_equal(run.spike_counts["lif"][b], alone.spike_counts["lif"][0])
