"""BatchNorm (at inference), ReLU and Sigmoid in the batched engine: computed as torch computes
them in evaluation mode, never handed on unchanged; refused by name where a path cannot take
them."""

import numpy as np
import pytest
from kind_cases import chain, grid

import nolar
from nolar import ir, simulate_batch

F32 = np.float32


def batch_norm(cls, rng, c, eps=1e-5):
    return cls(num_features=c, running_mean=rng.normal(size=c).astype(F32),
               running_var=(rng.random(c) + 0.5).astype(F32), gamma=rng.normal(size=c).astype(F32),
               beta=rng.normal(size=c).astype(F32), eps=eps)  # fmt: skip


def normalised(x, node, channel_axes):
    shape = (-1,) + (1,) * channel_axes
    stat = lambda a: np.asarray(a, np.float64).reshape(shape)  # noqa: E731
    return (x - stat(node.running_mean)) / np.sqrt(stat(node.running_var) + node.eps) * stat(
        node.gamma
    ) + stat(node.beta)


CASES = {
    "BatchNorm2d after a convolution": (
        lambda rng: chain(("conv", ir.Conv2d(weight=grid(rng, (3, 2, 3, 3)), padding=1)),
                          ("bn", batch_norm(ir.BatchNorm2d, rng, 3)), n_in=(2, 5, 5)),
        (2, 5, 5), lambda x, g: normalised(x, g.nodes["bn"], 2)),
    "BatchNorm1d over (C, L)": (
        lambda rng: chain(("bn", batch_norm(ir.BatchNorm1d, rng, 4, eps=1e-3)), n_in=(4, 6)),
        (4, 6), lambda x, g: normalised(x, g.nodes["bn"], 1)),
    "BatchNorm1d over features": (
        lambda rng: chain(("bn", batch_norm(ir.BatchNorm1d, rng, 7)), n_in=7),
        (7,), lambda x, g: normalised(x, g.nodes["bn"], 0)),
    "ReLU": (lambda rng: chain(("relu", ir.ReLU(features=6)), n_in=6), (6,),
             lambda x, g: np.maximum(x, 0)),
    "leaky ReLU": (lambda rng: chain(("relu", ir.ReLU(features=6, negative_slope=0.2)), n_in=6),
                   (6,), lambda x, g: np.where(x < 0, x * F32(0.2), x)),
    "Sigmoid": (lambda rng: chain(("sig", ir.Sigmoid(features=6)), n_in=6), (6,),
                lambda x, g: 1 / (1 + np.exp(-x.astype(np.float64)))),
}  # fmt: skip


@pytest.mark.parametrize(("build", "shape", "reference"), CASES.values(), ids=CASES.keys())
def test_the_batched_engine_computes_the_layer(build, shape, reference):
    rng = np.random.default_rng(5)
    graph = build(rng)
    layer = list(graph.nodes)[-2]
    x = rng.normal(size=(3, 4, *shape)).astype(F32)
    got = simulate_batch(graph, {"in": x}, record=list(graph.nodes)[1:-1])
    before = got.records["conv"] if "conv" in got.records else x
    np.testing.assert_allclose(got.records[layer], reference(before, graph), rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(got.outputs["out"], got.records[layer][:, -1])


def test_a_batch_norm_between_a_convolution_and_its_neurons_changes_the_spikes():
    rng = np.random.default_rng(6)
    conv = ir.Conv2d(weight=grid(rng, (3, 2, 3, 3)), padding=1)
    lif = ir.LIF(tau=2.0, v_threshold=np.ones((3, 1, 1), F32), v_leak=0.0)
    bn = ir.BatchNorm2d(num_features=3, running_mean=np.zeros(3, F32),
                        running_var=np.ones(3, F32), gamma=np.full(3, 4.0, F32), eps=0.0)  # fmt: skip
    x = rng.random((4, 10, 2, 5, 5)) < 0.5
    with_bn = simulate_batch(chain(("conv", conv), ("bn", bn), ("lif", lif), n_in=(2, 5, 5)),
                             {"in": x})  # fmt: skip
    scaled = ir.Conv2d(weight=conv.weight * 4, padding=1)
    folded = simulate_batch(chain(("conv", scaled), ("lif", lif), n_in=(2, 5, 5)), {"in": x})
    np.testing.assert_array_equal(with_bn.spike_counts["lif"], folded.spike_counts["lif"])


BAD = {
    "channels": (ir.BatchNorm2d(num_features=4), (3, 2, 2), "batch-norm-shape"),
    "statistic size": (ir.BatchNorm1d(num_features=3, gamma=np.ones(2)), (3,),
                       "batch-norm-statistic"),
    "variance": (ir.BatchNorm1d(num_features=2, running_var=np.array([1.0, -1.0]), eps=0.0),
                 (2,), "batch-norm-value"),
    "eps": (ir.BatchNorm1d(num_features=2, eps=float("nan")), (2,), "batch-norm-value"),
    "features": (ir.BatchNorm1d(num_features=0), (2,), "batch-norm-features"),
    "slope": (ir.ReLU(features=2, negative_slope=float("inf")), (2,), "relu-slope"),
}  # fmt: skip


@pytest.mark.parametrize(("node", "shape", "code"), BAD.values(), ids=BAD.keys())
def test_bad_parameters_are_named_by_check_and_refused(node, shape, code):
    graph = chain(("layer", node), n_in=shape)
    x = np.zeros((1, 2, *shape), F32)
    assert ("error", "layer", code) in [
        (f.severity, f.node, f.code) for f in nolar.check(graph, {"in": x[0, 0]})
    ]
    with pytest.raises(ValueError, match="layer"):
        simulate_batch(graph, {"in": x})


def test_eps_may_be_a_numpy_number_and_features_are_checked_against_the_input():
    graph = chain(("bn", ir.BatchNorm1d(num_features=3, eps=np.float32(1e-3))), n_in=3)
    assert not [f for f in nolar.check(graph, {"in": np.zeros(3, F32)}) if f.severity == "error"]
    relu = chain(("relu", ir.ReLU(features=3)), n_in=4)
    assert ("warning", "relu", "activation-features") in [
        (f.severity, f.node, f.code) for f in nolar.check(relu, {"in": np.zeros(4, F32)})
    ]


@pytest.mark.parametrize("node", [ir.BatchNorm1d(num_features=4), ir.ReLU(features=4),
                                  ir.Sigmoid(features=4)], ids=lambda n: type(n).__name__)  # fmt: skip
def test_fixed_point_refuses_them_by_name(node):
    graph = chain(("layer", node), n_in=4)
    with pytest.raises(ValueError, match=type(node).__name__):
        simulate_batch(graph, {"in": np.zeros((1, 2, 4), F32)}, precision="ap_fixed<16,6>")
