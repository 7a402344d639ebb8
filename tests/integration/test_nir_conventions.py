"""Each framework's own neurons exported to NIR and read with `from_nir(..., convention=...)`:
per-neuron spike counts against the framework's own run (Python 3.11 with torch 2.13, run by
tools/test_hls4ml.sh). Where a framework fires on `>` and NOLAR on `>=`, thresholds are off the
grid the membranes land on."""

import numpy as np
import pytest
import torch

from nolar import kinds, simulate_batch
from nolar.nir import from_nir

pytestmark = [
    pytest.mark.hls4ml,
    pytest.mark.filterwarnings("ignore::DeprecationWarning"),
    pytest.mark.filterwarnings("ignore::FutureWarning"),
    pytest.mark.filterwarnings("ignore::UserWarning"),
]

B, T, N_IN, N = 16, 100, 10, 20


@pytest.fixture(scope="module")
def spikes():
    return np.random.default_rng(0).random((B, T, N_IN)) < 0.3


def agreement(ours, theirs):
    return float(np.mean(ours == theirs))


def stepped(module, spikes, step):
    """Spike counts (B, N) of `module` stepped over time by `step(module, x_t, state)`."""
    counts, state = np.zeros((B, N)), None
    with torch.no_grad():
        x = torch.from_numpy(spikes.astype(np.float32))
        for t in range(T):
            out, state = step(module, x[:, t], state)
            counts += out.numpy()
    return counts


def test_norse_lifcell_reads_with_the_norse_convention(spikes):
    # LIFCell: the input added to the current as it is, the membrane reading the new current;
    # its export writes no w_in, which NIR would read as dt / tau_syn.
    nt = pytest.importorskip("norse.torch")
    torch.manual_seed(0)
    params = nt.LIFParameters(v_th=torch.tensor(0.7))
    model = nt.SequentialState(torch.nn.Linear(N_IN, N), nt.LIFCell(params))
    with torch.no_grad():
        model[0].weight.mul_(8.0)
    theirs = stepped(model, spikes, lambda m, x, s: m(x, s))
    graph = from_nir(nt.to_nir(model, torch.zeros(1, N_IN)), convention="norse")
    ours = simulate_batch(graph, {"input": spikes}).spike_counts["1"]
    assert agreement(ours, theirs) >= 0.9999 and theirs.sum() > 1000
    # Read as NIR defines the file, the input is 1 / (dt / tau_syn) times too weak.
    plain = simulate_batch(
        from_nir(nt.to_nir(model, torch.zeros(1, N_IN)), dt=1e-6), {"input": spikes}
    ).spike_counts["1"]
    assert plain.sum() < theirs.sum() / 2


def snntorch_rleaky(reset_mechanism):
    snn = pytest.importorskip("snntorch")
    torch.manual_seed(0)
    net = torch.nn.Sequential(
        torch.nn.Linear(N_IN, N),
        snn.RLeaky(
            beta=0.9,
            linear_features=N,
            all_to_all=True,
            init_hidden=True,
            reset_mechanism=reset_mechanism,
            spike_grad=lambda u: (u >= 0).float(),
        ),
    )
    with torch.no_grad():
        net[0].weight.mul_(3.0)
        net[1].recurrent.weight.mul_(1.5)
        net[1].recurrent.bias.fill_(0.2)
    return net


def test_snntorch_rleaky_adds_its_recurrent_bias_from_the_first_step(spikes):
    from snntorch.export_nir import export_to_nir

    net = snntorch_rleaky("subtract")
    net[1].reset_mem()
    theirs = stepped(net, spikes, lambda m, x, s: (m(x), None))
    exported = export_to_nir(net, torch.zeros(1, N_IN), ignore_dims=[0])
    lif = next(k for k in exported.nodes if k.endswith("lif"))
    ours = simulate_batch(from_nir(exported, convention="snntorch"), {"input": spikes})
    assert agreement(ours.spike_counts[lif], theirs) >= 0.9999 and theirs.sum() > 500
    # Without the convention the back edge delivers the bias from the second step on only.
    engine = simulate_batch(from_nir(exported, reset="subtract_next"), {"input": spikes})
    assert agreement(engine.spike_counts[lif], theirs) < 0.9999


def spikingjelly():
    return pytest.importorskip("spikingjelly.activation_based")


@pytest.mark.parametrize(("neuron", "decay_input"),
                         [("LIFNode", True), ("LIFNode", False), ("IFNode", None)])  # fmt: skip
def test_spikingjelly_hard_reset_neurons_read_with_their_convention(spikes, neuron, decay_input):
    sj = spikingjelly()
    from spikingjelly.activation_based import functional
    from spikingjelly.activation_based import neuron as sj_neuron
    from spikingjelly.activation_based.nir_exchange import export_to_nir

    if neuron == "IFNode":
        cell = sj_neuron.IFNode(v_reset=0.0)
    else:
        cell = sj_neuron.LIFNode(tau=2.0, decay_input=decay_input, v_reset=0.0)
    torch.manual_seed(0)
    net = torch.nn.Sequential(sj.layer.Linear(N_IN, N), cell)
    with torch.no_grad():
        net[0].weight.mul_(3.0 if decay_input else 1.5)
    functional.reset_net(net)
    theirs = stepped(net, spikes, lambda m, x, s: (m(x), None))
    graph = from_nir(export_to_nir(net, torch.zeros(1, N_IN)), convention="spikingjelly")
    (name,) = kinds.nodes_of(graph, "input")
    (layer,) = kinds.neurons(graph)
    ours = simulate_batch(graph, {name: spikes}).spike_counts[layer]
    assert agreement(ours, theirs) >= 0.9999 and theirs.sum() > 500


def test_a_spikingjelly_convolutional_layer_reads_with_its_convention():
    # LIFNode(tau=2.) after a Conv2d writes its tau and R per neuron over (C, H, W): the input
    # factor dt / tau, the same over each channel, is folded into the convolution.
    sj = spikingjelly()
    from spikingjelly.activation_based import functional
    from spikingjelly.activation_based import neuron as sj_neuron
    from spikingjelly.activation_based.nir_exchange import export_to_nir

    torch.manual_seed(0)
    net = torch.nn.Sequential(sj.layer.Conv2d(2, 4, 3, padding=1), sj_neuron.LIFNode(tau=2.0))
    with torch.no_grad():
        net[0].weight.mul_(3.0)
    events = np.random.default_rng(0).random((8, 50, 2, 6, 6)) < 0.3
    functional.reset_net(net)
    theirs = np.zeros((8, 4, 6, 6))
    with torch.no_grad():
        x = torch.from_numpy(events.astype(np.float32))
        for t in range(50):
            theirs += net(x[:, t]).numpy()
    functional.reset_net(net)
    graph = from_nir(export_to_nir(net, torch.zeros(1, 2, 6, 6)), convention="spikingjelly")
    (name,) = kinds.nodes_of(graph, "input")
    (layer,) = kinds.neurons(graph)
    ours = simulate_batch(graph, {name: events}).spike_counts[layer]
    assert agreement(ours, theirs) >= 0.9999 and theirs.sum() > 1000


def test_a_spikingjelly_soft_reset_reads_with_subtract(spikes):
    # SpikingJelly does not export a soft reset (v_reset=None): the NIR graph written by hand
    # from its parameters, with reset="subtract".
    nir = pytest.importorskip("nir")
    sj = spikingjelly()
    from spikingjelly.activation_based import functional
    from spikingjelly.activation_based import neuron as sj_neuron

    torch.manual_seed(0)
    net = torch.nn.Sequential(sj.layer.Linear(N_IN, N), sj_neuron.LIFNode(tau=2.0, v_reset=None))
    with torch.no_grad():
        net[0].weight.mul_(3.0)
    functional.reset_net(net)
    theirs = stepped(net, spikes, lambda m, x, s: (m(x), None))
    dt, tau = 1e-4, 2.0
    written = nir.NIRGraph(
        nodes={
            "input": nir.Input(np.array([N_IN])),
            "fc": nir.Affine(net[0].weight.detach().numpy(), net[0].bias.detach().numpy()),
            "lif": nir.LIF(
                tau=np.full(N, tau * dt),
                r=np.ones(N),
                v_leak=np.zeros(N),
                v_threshold=np.ones(N),
                v_reset=np.zeros(N),
            ),
            "output": nir.Output(np.array([N])),
        },
        edges=[("input", "fc"), ("fc", "lif"), ("lif", "output")],
    )
    ours = simulate_batch(
        from_nir(written, convention="spikingjelly", reset="subtract"), {"input": spikes}
    ).spike_counts["lif"]
    assert agreement(ours, theirs) >= 0.9999 and theirs.sum() > 500


def test_rockpool_liftorch_reads_with_the_rockpool_convention(spikes):
    # LIFTorch: exact decays with dt = 1e-3 s, the input decayed with the current in its step,
    # a subtractive reset. Its default fires several spikes in a step above twice the
    # threshold: the weights keep its neurons below that, where one spike is all it fires.
    modules = pytest.importorskip("rockpool.nn.modules")
    from rockpool.nn.combinators import Sequential

    torch.manual_seed(0)
    net = Sequential(modules.LinearTorch((N_IN, N), has_bias=True), modules.LIFTorch(N, dt=1e-3))
    with torch.no_grad():
        net[0].weight.mul_(0.05)
        net[0].bias.mul_(0.05)
    with torch.no_grad():
        out, _, _ = net(torch.from_numpy(spikes.astype(np.float32)))
    theirs = out.sum(1).numpy()
    assert out.max() <= 1  # one spike a step at most: what NOLAR fires
    graph = from_nir(modules.to_nir(net), convention="rockpool")
    name = next(k for k in graph.nodes if "LIF" in k)
    ours = simulate_batch(graph, {"input": spikes}).spike_counts[name]
    assert agreement(ours, theirs) >= 0.9999 and theirs.sum() > 500


def test_the_nir_papers_sinabs_cnn_reads_with_the_sinabs_convention():
    # The topology of the NIR paper's spiking CNN (a Sinabs export): convolutions, IF layers of
    # shape (C, H, W), sum pooling, a flatten and two dense layers; weights of our own.
    sl = pytest.importorskip("sinabs.layers")
    from sinabs.activation import SingleSpike
    from sinabs.nir import to_nir as sinabs_to_nir

    batch, steps = 2, 30
    torch.manual_seed(0)

    def iaf():  # one spike a step, as NOLAR fires; the batch and time axes folded together
        return sl.IAFSqueeze(batch_size=batch, spike_fn=SingleSpike)

    net = torch.nn.Sequential(
        torch.nn.Conv2d(2, 16, 5, stride=2, padding=1, bias=False),
        iaf(),
        torch.nn.Conv2d(16, 16, 3, padding=1, bias=False),
        iaf(),
        sl.SumPool2d(2),
        torch.nn.Conv2d(16, 8, 3, padding=1, bias=False),
        iaf(),
        sl.SumPool2d(2),
        torch.nn.Flatten(),
        torch.nn.Linear(128, 256, bias=False),
        iaf(),
        torch.nn.Linear(256, 10, bias=False),
        iaf(),
    )
    with torch.no_grad():
        for layer in net:
            if hasattr(layer, "weight"):
                layer.weight.mul_(3.0)
    events = np.random.default_rng(1).random((batch, steps, 2, 34, 34)) < 0.2
    graph = from_nir(sinabs_to_nir(net, torch.zeros(batch, 2, 34, 34)), convention="sinabs")
    for layer in net:
        if hasattr(layer, "reset_states"):
            layer.reset_states()
    with torch.no_grad():
        x = torch.from_numpy(events.astype(np.float32)).reshape(batch * steps, 2, 34, 34)
        spikes, theirs = x, {}
        for i, layer in enumerate(net):
            spikes = layer(spikes)
            if isinstance(layer, sl.IAFSqueeze):
                theirs[str(i)] = spikes.reshape(batch, steps, -1).sum(1).numpy()
    (name,) = kinds.nodes_of(graph, "input")
    ours = simulate_batch(graph, {name: events}).spike_counts
    for layer, counts in theirs.items():
        assert agreement(ours[layer].reshape(batch, -1), counts) >= 0.9999, layer
    assert all(c.sum() > 0 for c in theirs.values())


def test_a_snntorch_convolutional_network_reads_with_the_snntorch_convention(spikes):
    # snnTorch's exporter takes a Leaky over (C, H, W) when its beta and threshold have that
    # shape (a scalar beta fails its own type inference).
    snn = pytest.importorskip("snntorch")
    from snntorch.export_nir import export_to_nir

    def leaky(shape, beta, output=False):
        return snn.Leaky(
            beta=torch.full(shape, beta),
            threshold=torch.ones(shape),
            init_hidden=True,
            output=output,
            spike_grad=lambda u: (u >= 0).float(),
        )

    torch.manual_seed(0)
    net = torch.nn.Sequential(
        torch.nn.Conv2d(2, 4, 3, padding=1),
        leaky((4, 6, 6), 0.9),
        torch.nn.Flatten(),
        torch.nn.Linear(144, 5),
        leaky((5,), 0.8, output=True),
    )
    with torch.no_grad():
        net[0].weight.mul_(2.0)
        net[3].weight.mul_(4.0)
    graph = from_nir(
        export_to_nir(net, torch.zeros(1, 2, 6, 6), ignore_dims=[0]), convention="snntorch"
    )
    events = np.random.default_rng(0).random((8, 50, 2, 6, 6)) < 0.3
    ours = simulate_batch(graph, {"input": events}).spike_counts
    counts = [np.zeros((8, 4, 6, 6)), np.zeros((8, 5))]
    with torch.no_grad():
        x = torch.from_numpy(events.astype(np.float32))
        for t in range(50):
            s1 = net[1](net[0](x[:, t]))
            counts[0] += s1.numpy()
            counts[1] += net[4](net[3](net[2](s1)))[0].numpy()
    assert agreement(ours["1"], counts[0]) >= 0.9999 and counts[0].sum() > 1000
    assert agreement(ours["4"], counts[1]) >= 0.9999 and counts[1].sum() > 50


def test_a_norse_convolutional_network_reads_with_the_norse_convention():
    # Norse 1.1's exporter writes no node for torch's Flatten (a None in its graph) and neuron
    # parameters without the layer's shape: the convention reads that None, between a
    # convolution and a dense layer, as the Flatten it must be, and the parameters over the
    # convolution's whole output.
    nt = pytest.importorskip("norse.torch")
    torch.manual_seed(0)
    params = nt.LIFBoxParameters(tau_mem_inv=torch.tensor(50.0), v_th=torch.tensor(0.5))
    net = nt.SequentialState(
        torch.nn.Conv2d(2, 4, 3, padding=1),
        nt.LIFBoxCell(params),
        torch.nn.Flatten(),
        torch.nn.Linear(144, 5),
        nt.LIFBoxCell(params),
    )
    with torch.no_grad():
        net[0].weight.mul_(40.0)
        net[3].weight.mul_(60.0)
    graph = from_nir(nt.to_nir(net, torch.zeros(1, 2, 6, 6)), convention="norse")
    events = np.random.default_rng(0).random((8, 50, 2, 6, 6)) < 0.3
    ours = simulate_batch(graph, {"input": events}).spike_counts
    counts, state = [np.zeros((8, 4, 6, 6)), np.zeros((8, 5))], [None, None]
    with torch.no_grad():
        x = torch.from_numpy(events.astype(np.float32))
        for t in range(50):
            s1, state[0] = net[1](net[0](x[:, t]), state[0])
            s2, state[1] = net[4](net[3](net[2](s1)), state[1])
            counts[0] += s1.numpy()
            counts[1] += s2.numpy()
    assert agreement(ours["1"], counts[0]) >= 0.9999 and counts[0].sum() > 1000
    assert agreement(ours["4"], counts[1]) >= 0.9999 and counts[1].sum() > 50
