"""to_torch: the torch module fires the spikes simulate_batch fires (Python 3.11 with torch)."""

import numpy as np
import pytest
import torch
from kind_cases import cases, spikes
from random_graphs import lif_arrays32, lif_scalars, valid_network

from nolar import examples, ir, simulate_batch
from nolar.torch import module_name, node_name, to_torch

pytestmark = pytest.mark.hls4ml


@pytest.mark.parametrize("recurrent", [False, True], ids=["ff", "rec"])
@pytest.mark.parametrize("lif_params", [lif_scalars, lif_arrays32])
def test_the_module_fires_as_simulate_batch(recurrent, lif_params):
    rng = np.random.default_rng(11 + recurrent)
    for _ in range(3):
        g, n_in = valid_network(rng, recurrent=recurrent, lif_params=lif_params)
        x = rng.random((5, 40, n_in)) < 0.3
        ours = simulate_batch(g, {"in": x}, record=("lif2",))
        with torch.no_grad():
            spikes, values = to_torch(g)(torch.from_numpy(x.astype(np.float32)))
        # Matrix products sum in another order: a rare spike may differ.
        assert np.mean(spikes.numpy() == ours.records["lif2"]) >= 0.999
        np.testing.assert_allclose(
            values[:, -1].numpy(), ours.outputs["out_fc2"], rtol=1e-4, atol=1e-4
        )


def test_a_larger_network_and_its_outputs():
    g = examples.spiking_mlp(100, 80, 10, seed=4)
    x = np.random.default_rng(2).random((16, 60, 100)) < 0.2
    ours = simulate_batch(g, {"input": x}, record=("lif2",))
    with torch.no_grad():
        out = to_torch(g)(torch.from_numpy(x.astype(np.float32)))
    assert out.shape == (16, 60, 10) and np.mean(out.numpy() == ours.records["lif2"]) >= 0.999
    assert out.sum() > 0


@pytest.mark.parametrize(
    "names", [("fc.1", "fc-1"), ("fc.1", "fc_1"), ("conv.1", "conv_1"), ("a b", "a/b")], ids=str
)
def test_names_that_differ_in_punctuation_keep_their_own_layers(names):
    mlp = examples.spiking_mlp(10, 8, 5, seed=3)
    rename = dict(zip(("fc1", "fc2"), names, strict=True)).get
    g = ir.Graph(
        {rename(n, n): node for n, node in mlp.nodes.items()},
        [(rename(a, a), rename(b, b)) for a, b in mlp.edges],
    )
    model = to_torch(g)
    assert sorted(node_name(k) for k in model.layers) == sorted([*names, "lif1", "lif2"])
    for name in names:
        weight = model.layers[module_name(name)].weight.detach().numpy()
        np.testing.assert_array_equal(weight, g.nodes[name].weight)
    x = np.random.default_rng(5).random((4, 30, 10)) < 0.3
    ours = simulate_batch(g, {"input": x}, record=("lif2",))
    with torch.no_grad():
        out = model(torch.from_numpy(x.astype(np.float32)))
    assert np.mean(out.numpy() == ours.records["lif2"]) >= 0.999


@pytest.mark.parametrize("case", cases("torch"), ids=str)
def test_every_kind_torch_computes_fires_as_simulate_batch(case):
    rng = np.random.default_rng(4)
    graph, x = case.graph(rng), spikes(rng, case)
    ours = simulate_batch(graph, {"in": x})
    with torch.no_grad():
        out = to_torch(graph)(torch.from_numpy(x.astype(np.float32)))
    np.testing.assert_array_equal(out[:, -1].numpy(), ours.outputs["out"])
