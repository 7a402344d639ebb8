"""Neuron layers over inputs of more than one dimension (after a convolution, say): each neuron
computes as in a flat layer, parameters given per channel, per neuron or as one number, and
counts and records come in the layer's shape."""

import numpy as np
import pytest

from nolar import check, ir, simulate_batch

F32 = np.float32
SHAPE = (2, 3, 4)
N = 24


def per_channel(values):
    return np.asarray(values, F32).reshape(-1, 1, 1)


def flat(value):
    return np.broadcast_to(np.asarray(value, F32), SHAPE).reshape(N).copy()


# (layer over SHAPE, the same layer flat): parameters per channel, per neuron in the shape,
# per neuron flat in C order, and numbers.
LAYERS = {
    "LIF": lambda rng: (
        ir.LIF(tau=per_channel([2.0, 5.0]), v_threshold=per_channel([0.6, 0.9]),
               v_leak=np.linspace(-0.2, 0.2, N).astype(F32), reset="subtract"),
        ir.LIF(tau=flat(per_channel([2.0, 5.0])), v_threshold=flat(per_channel([0.6, 0.9])),
               v_leak=np.linspace(-0.2, 0.2, N).astype(F32), reset="subtract"),
    ),
    "CubaLIF": lambda rng: (lambda tau_mem: (
        ir.CubaLIF(tau_syn=3.0, tau_mem=tau_mem, v_threshold=per_channel([1.0, 1.5]),
                   reset="subtract_next"),
        ir.CubaLIF(tau_syn=3.0, tau_mem=tau_mem.reshape(N),
                   v_threshold=flat(per_channel([1.0, 1.5])), reset="subtract_next"),
    ))(rng.uniform(2, 8, SHAPE).astype(F32)),
    "LI": lambda rng: (
        ir.LI(tau=per_channel([2.0, 4.0]), v_leak=0.25),
        ir.LI(tau=flat(per_channel([2.0, 4.0])), v_leak=0.25),
    ),
}  # fmt: skip


def around(layer, shape):
    return ir.Graph(
        {"in": ir.Input(input_type={"input": np.array(shape)}), "layer": layer, "out": ir.Output()},
        [("in", "layer"), ("layer", "out")],
    )


@pytest.mark.parametrize("kind", LAYERS)
def test_a_layer_over_three_dimensions_computes_as_its_flat_layer(kind):
    shaped, flat_layer = LAYERS[kind](np.random.default_rng(1))
    x = np.random.default_rng(2).random((5, 40, *SHAPE)) < 0.4
    record = ["layer"] + ([] if kind == "LI" else ["layer.v"])
    ours = simulate_batch(around(shaped, SHAPE), {"in": x}, record=record)
    reference = simulate_batch(around(flat_layer, (N,)), {"in": x.reshape(5, 40, N)}, record=record)
    for entry in record:
        assert ours.records[entry].shape == (5, 40, *SHAPE)
        np.testing.assert_array_equal(
            ours.records[entry].reshape(5, 40, N), reference.records[entry]
        )
    if kind != "LI":
        assert ours.spike_counts["layer"].shape == (5, *SHAPE)
        np.testing.assert_array_equal(
            ours.spike_counts["layer"].reshape(5, N), reference.spike_counts["layer"]
        )
        assert reference.spike_counts["layer"].sum() > 100
    np.testing.assert_array_equal(ours.outputs["out"].reshape(5, N), reference.outputs["out"])


@pytest.mark.parametrize(
    ("layer", "message"),
    [(ir.LIF(tau=2.0, v_threshold=np.ones((3, 1, 1), F32), v_leak=0.0), "fits neither"),
     (ir.LIF(tau=np.ones(7, F32) * 2, v_threshold=np.ones(SHAPE, F32), v_leak=0.0), "tau of shape (7,)"),
     (ir.CubaLIF(tau_syn=2.0, tau_mem=2.0, v_threshold=np.ones((5,), F32)), "fits neither")],
    ids=["channels", "tau", "cuba"],
)  # fmt: skip
def test_parameters_that_fit_no_layer_of_the_shape_are_named(layer, message):
    result = check(around(layer, SHAPE), {"in": np.zeros(SHAPE, F32)})
    assert any(message in f.message for f in result if f.severity == "error"), result
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        simulate_batch(around(layer, SHAPE), {"in": np.zeros((1, 3, *SHAPE), bool)})


def test_a_fixed_point_chain_computes_neurons_of_any_shape_as_float32_does():
    layer = ir.LIF(tau=2.0, v_threshold=np.full(SHAPE, 0.5, F32), v_leak=0.0)
    x = (np.random.default_rng(2).random((2, 6, *SHAPE)) < 0.5).astype(F32)
    fixed = simulate_batch(around(layer, SHAPE), {"in": x}, precision="ap_fixed<16,6>")
    ours = simulate_batch(around(layer, SHAPE), {"in": x})
    (name,) = ours.spike_counts
    assert fixed.spike_counts[name].ravel().tolist() == ours.spike_counts[name].ravel().tolist()
    assert fixed.spike_counts[name].sum() > 0
