"""`evaluate`'s activity figures against NeuroBench 2.3's own metric classes, run in NeuroBench's
Benchmark through the adapter (nolar.interop.neurobench) on the same networks and the same
inputs: dense and pruned weights, spikes and real values, a recurrent layer, a convolution
(Python 3.11 with torch 2.13, run by tools/test_hls4ml.sh)."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("neurobench")

from neurobench.benchmarks import Benchmark  # noqa: E402
from neurobench.metrics.static import ConnectionSparsity, Footprint  # noqa: E402
from neurobench.metrics.workload import (  # noqa: E402
    ActivationSparsity,
    ActivationSparsityByLayer,
    ClassificationAccuracy,
    SynapticOperations,
)
from torch.utils.data import DataLoader, TensorDataset  # noqa: E402

from nolar import evaluate, examples, ir  # noqa: E402
from nolar.interop.neurobench import NolarModel  # noqa: E402
from nolar.torch import node_name  # noqa: E402

pytestmark = [
    pytest.mark.hls4ml,
    pytest.mark.filterwarnings("ignore::DeprecationWarning"),
    pytest.mark.filterwarnings("ignore::UserWarning"),
]

F32 = np.float32
METRICS = [
    [Footprint, ConnectionSparsity],
    [ClassificationAccuracy, ActivationSparsity, ActivationSparsityByLayer, SynapticOperations],
]


def mlp(pruned: bool):
    graph = examples.spiking_mlp(64, 128, 10, seed=4)
    if pruned:  # half of every weight matrix set to zero
        rng = np.random.default_rng(5)
        for name in ("fc1", "fc2"):
            w = graph.nodes[name].weight
            w[rng.random(w.shape) < 0.5] = 0.0
    return graph


def recurrent():
    graph = examples.spiking_mlp(64, 48, 10, seed=6)
    rng = np.random.default_rng(7)
    graph.add_node(
        "rec",
        ir.Affine(weight=(rng.normal(0, 0.3, (48, 48)) * (rng.random((48, 48)) < 0.7)).astype(F32)),
    )
    graph.add_edge("lif1", "rec")
    graph.add_edge("rec", "lif1")
    return graph


def conv():
    rng = np.random.default_rng(8)
    g = ir.Graph()
    g.add_node("input", ir.Input(input_type={"input": np.array([1, 8, 8])}))
    weight = rng.normal(0, 0.6, (4, 1, 3, 3)).astype(F32)
    weight[0, 0, 1, 1] = 0.0  # a zero tap
    g.add_node("conv", ir.Conv2d(weight=weight, bias=np.zeros(4, F32), stride=1, padding=1))
    g.add_node("lif1", ir.LIF(tau=np.inf, v_threshold=np.full((4, 8, 8), 0.5, F32), v_leak=0.0))
    g.add_node("flat", ir.Flatten())
    g.add_node(
        "fc", ir.Affine(weight=rng.normal(0, 0.2, (10, 256)).astype(F32), bias=np.zeros(10, F32))
    )
    g.add_node("lif2", ir.LIF(tau=20.0, v_threshold=np.full(10, 0.8, F32), v_leak=0.0))
    g.add_node("output", ir.Output())
    for a, b in [
        ("input", "conv"),
        ("conv", "lif1"),
        ("lif1", "flat"),
        ("flat", "fc"),
        ("fc", "lif2"),
        ("lif2", "output"),
    ]:
        g.add_edge(a, b)
    return g


def punctuated():
    """Nodes whose names differ in punctuation only: each keeps a torch layer of its own."""
    graph = examples.spiking_mlp(64, 48, 10, seed=6)
    names = {"fc1": "fc.1", "fc2": "fc_1", "lif1": "lif.1", "lif2": "lif-1"}
    rename = lambda n: names.get(n, n)  # noqa: E731
    return ir.Graph(
        {rename(n): node for n, node in graph.nodes.items()},
        [(rename(a), rename(b)) for a, b in graph.edges],
    )


CASES = {
    "dense weights, rate-coded spikes": (lambda: mlp(False), (64,), "rate"),
    "pruned weights": (lambda: mlp(True), (64,), "rate"),
    "real-valued inputs": (lambda: mlp(False), (64,), "direct"),
    "recurrent layer": (recurrent, (64,), "rate"),
    "convolution": (conv, (1, 8, 8), "rate"),
    "names that differ in punctuation": (punctuated, (64,), "rate"),
}  # fmt: skip


@pytest.mark.parametrize(("make", "shape", "encoding"), CASES.values(), ids=CASES.keys())
def test_every_figure_equals_neurobenchs_own(make, shape, encoding):
    graph = make()
    rng = np.random.default_rng(9)
    x = rng.random((60, *shape)).astype(F32)
    y = rng.integers(0, 10, 60)
    steps = 25
    ours = evaluate(graph, x, y, n_steps=steps, encoding=encoding, batch_size=16)
    model = NolarModel(graph, steps, encoding=encoding)
    loader = DataLoader(TensorDataset(torch.from_numpy(x), torch.from_numpy(y)), batch_size=16)
    theirs = Benchmark(model, loader, [], [], METRICS).run(quiet=True)
    want = ours.neurobench()
    assert theirs["Footprint"] == want["Footprint"]
    assert theirs["ConnectionSparsity"] == round(want["ConnectionSparsity"], 4)  # theirs rounds
    # NeuroBench takes each batch's accuracy as a float32 mean: equal to float32's precision.
    assert theirs["ClassificationAccuracy"] == pytest.approx(
        want["ClassificationAccuracy"], rel=1e-7
    )
    assert theirs["ActivationSparsity"] == pytest.approx(want["ActivationSparsity"], rel=1e-9)
    # NeuroBench keys each layer by its module's name in the model (layers.<module name>).
    by_layer = {
        node_name(k.rsplit(".", 1)[-1]): v for k, v in theirs["ActivationSparsityByLayer"].items()
    }
    assert by_layer == pytest.approx(want["ActivationSparsityByLayer"], rel=1e-9)
    assert len(by_layer) >= 2
    for key, value in want["SynapticOperations"].items():
        assert float(theirs["SynapticOperations"][key]) == pytest.approx(
            value, rel=1e-9, abs=1e-9
        ), key
    ops = want["SynapticOperations"]
    if encoding == "direct":  # the first layer multiplies, the second accumulates spikes
        assert ops["Effective_MACs"] > 0 and ops["Effective_ACs"] > 0
    else:
        assert ops["Effective_MACs"] == 0 and ops["Effective_ACs"] > 0
