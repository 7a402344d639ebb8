"""NIR exchange checked against the real exporters and importers: snnTorch 1.0, Norse 1.1 and
Sinabs 3.1 (Python 3.11 with torch 2.13, run by tools/test_hls4ml.sh)."""

import numpy as np
import pytest
import torch

from nolar import examples, simulate_batch
from nolar.nir import from_nir, to_nir

# The peers' own deprecation notices (nirtorch, torch.jit) are theirs to act on, not failures.
pytestmark = [
    pytest.mark.hls4ml,
    pytest.mark.filterwarnings("ignore::DeprecationWarning"),
    pytest.mark.filterwarnings("ignore::FutureWarning"),
]
snn = pytest.importorskip("snntorch")
nt = pytest.importorskip("norse.torch")

B, T, N_IN, N_H, N_OUT = 16, 100, 20, 30, 8


@pytest.fixture(scope="module")
def spikes():
    return np.random.default_rng(0).random((B, T, N_IN)) < 0.3


def agreement(ours, theirs):
    return float(np.mean(ours == theirs))


def snntorch_counts(net, spikes):
    """Per-neuron spike counts of a two-layer snnTorch net (its last layer returns its spikes
    first, then its state), stepped over the time axis."""
    counts = [np.zeros((B, N_H)), np.zeros((B, N_OUT))]
    with torch.no_grad():
        x = torch.from_numpy(spikes.astype(np.float32))
        for t in range(T):
            s1 = net[1](net[0](x[:, t]))
            s2 = net[3](net[2](s1))[0]
            counts[0] += s1.numpy()
            counts[1] += s2.numpy()
    return counts


def snntorch_net(reset_mechanism="zero"):
    def leaky(n, beta, output=False):  # a >= threshold, as NOLAR fires
        return snn.Leaky(
            beta=torch.full((n,), beta),
            threshold=torch.ones(n),
            reset_mechanism=reset_mechanism,
            init_hidden=True,
            output=output,
            spike_grad=lambda u: (u >= 0).float(),
        )

    torch.manual_seed(0)
    net = torch.nn.Sequential(
        torch.nn.Linear(N_IN, N_H),
        leaky(N_H, 0.8),
        torch.nn.Linear(N_H, N_OUT),
        leaky(N_OUT, 0.9, output=True),
    )
    with torch.no_grad():
        net[0].weight.mul_(3.0)
    return net


# snnTorch's Leaky resets to zero, or by default takes the threshold off in the step after the
# spike (reset_delay): NIR does not say which, the importer is told.
@pytest.mark.parametrize(("mechanism", "reset"), [("zero", "leak"), ("subtract", "subtract_next")])
def test_a_snntorch_export_runs_as_in_snntorch(spikes, tmp_path, mechanism, reset):
    from snntorch.export_nir import export_to_nir

    net = snntorch_net(mechanism)
    exported = export_to_nir(net, torch.zeros(1, N_IN), ignore_dims=[0])
    import nir

    nir.write(tmp_path / "snn.nir", exported)
    graph = from_nir(tmp_path / "snn.nir", reset=reset)  # dt = 1e-4, snnTorch's
    ours = simulate_batch(graph, {"input": spikes})
    counts = snntorch_counts(net, spikes)
    assert agreement(ours.spike_counts["1"], counts[0]) >= 0.9999
    assert agreement(ours.spike_counts["3"], counts[1]) >= 0.9999
    assert counts[0].sum() > 1000  # the comparison is not of silent networks


def test_a_norse_export_runs_as_in_norse(spikes):
    params = nt.LIFBoxParameters(
        tau_mem_inv=torch.tensor(200.0),
        v_th=torch.tensor(0.5),
        v_leak=torch.tensor(0.0),
        v_reset=torch.tensor(0.0),
    )
    torch.manual_seed(1)
    model = nt.SequentialState(
        torch.nn.Linear(N_IN, N_H),
        nt.LIFBoxCell(params),
        torch.nn.Linear(N_H, N_OUT),
        nt.LIFBoxCell(params),
    )
    with torch.no_grad():
        model[0].weight.mul_(40.0)
        model[2].weight.mul_(20.0)
    # Norse writes tau as dt/tau_mem_inv with its export dt (0.001) and steps its cells with
    # dt = 0.001 again: the product is NOLAR's dt.
    graph = from_nir(nt.to_nir(model, torch.zeros(1, N_IN)), dt=1e-3 * 1e-3)
    ours = simulate_batch(graph, {"input": spikes})
    counts = [np.zeros((B, N_H)), np.zeros((B, N_OUT))]
    with torch.no_grad():
        x = torch.from_numpy(spikes.astype(np.float32))
        s1 = s2 = None
        for t in range(T):
            z1, s1 = model[1](model[0](x[:, t]), s1)
            z2, s2 = model[3](model[2](z1), s2)
            counts[0] += z1.numpy()
            counts[1] += z2.numpy()
    assert agreement(ours.spike_counts["1"], counts[0]) >= 0.9999
    assert agreement(ours.spike_counts["3"], counts[1]) >= 0.9999
    assert counts[0].sum() > 1000


def run_module(module, spikes, n_out):
    counts = np.zeros((B, n_out))
    with torch.no_grad():
        x = torch.from_numpy(spikes.astype(np.float32))
        state = None
        for t in range(T):
            out, state = module(x[:, t], state)
            counts += out.numpy()
    return counts


@pytest.mark.parametrize("reader", ["snntorch", "norse"])
def test_our_export_runs_in_the_peers(spikes, reader):
    graph = examples.spiking_mlp(N_IN, N_H, N_OUT, seed=3)
    ours = simulate_batch(graph, {"input": spikes})
    if reader == "snntorch":
        from snntorch.import_nir import import_from_nir

        module = import_from_nir(to_nir(graph))  # dt = 1e-4, R = tau / dt
    else:  # Norse reads tau with its dt (0.001) and ignores R: the factor goes in the weights
        module = nt.from_nir(to_nir(graph, dt=1e-3, factor_in_weights=True))
    counts = run_module(module, spikes, N_OUT)
    assert agreement(ours.spike_counts["lif2"], counts) >= 0.9999
    assert counts.sum() > 100


def test_the_snntorch_example_trains_imports_and_profiles(tmp_path):
    import subprocess
    import sys
    from pathlib import Path

    example = Path(__file__).resolve().parents[2] / "examples" / "snntorch_nir.py"
    run = subprocess.run(
        [sys.executable, str(example), str(tmp_path)], capture_output=True, text=True, timeout=600
    )
    assert run.returncode == 0, run.stderr
    trained = float(run.stdout.split("training accuracy after 30 epochs:")[1].split("%")[0])
    ours = float(run.stdout.split("NOLAR accuracy on fresh spike trains:")[1].split("%")[0])
    assert trained >= 90 and ours >= 90 and "NOLAR Energy Profile" in run.stdout
    assert (tmp_path / "trained.nir").exists()


def test_a_sinabs_export_runs_as_in_sinabs(spikes):
    # Sinabs steps its neurons exactly (exp(-1/tau), inputs times 1 - exp(-1/tau)), with dt = 1
    # implied, and takes the threshold off at once. Its default MultiSpike fires several spikes
    # in a step where the membrane passes several thresholds: SingleSpike fires one, as NOLAR.
    sl = pytest.importorskip("sinabs.layers")
    from sinabs.activation import SingleSpike
    from sinabs.nir import to_nir as sinabs_to_nir

    torch.manual_seed(2)
    net = torch.nn.Sequential(
        torch.nn.Linear(N_IN, N_H, bias=False),
        sl.LIF(
            tau_mem=torch.full((N_H,), 6.0), spike_fn=SingleSpike, spike_threshold=torch.ones(N_H)
        ),
        torch.nn.Linear(N_H, N_OUT, bias=False),
        sl.IAF(spike_fn=SingleSpike),
    )
    with torch.no_grad():
        net[0].weight.mul_(12.0)
        net[2].weight.mul_(3.0)
        x = torch.from_numpy(spikes.astype(np.float32))
        s1 = net[1](net[0](x))
        s2 = net[3](net[2](s1))
    # Exported after the run: Sinabs reads the IAF layer's size from its state.
    with pytest.warns(UserWarning, match="convention='sinabs': its default MultiSpike"):
        graph = from_nir(sinabs_to_nir(net, torch.zeros(1, 1, N_IN)), convention="sinabs")
    ours = simulate_batch(graph, {"input": spikes})
    lif, iaf = (name for name in ours.spike_counts)
    assert agreement(ours.spike_counts[lif], s1.sum(1).numpy()) >= 0.9999
    assert agreement(ours.spike_counts[iaf], s2.sum(1).numpy()) >= 0.9999
    assert s1.sum() > 1000 and s2.sum() > 100


def test_a_norse_leaky_integrator_readout_reads_as_in_norse(spikes):
    # Norse's usual classifier: LIF cells, then an LI cell whose value is read out.
    params = nt.LIFBoxParameters(
        tau_mem_inv=torch.tensor(200.0),
        v_th=torch.tensor(0.5),
        v_leak=torch.tensor(0.0),
        v_reset=torch.tensor(0.0),
    )
    torch.manual_seed(1)
    model = nt.SequentialState(
        torch.nn.Linear(N_IN, N_H),
        nt.LIFBoxCell(params),
        torch.nn.Linear(N_H, N_OUT),
        nt.LIBoxCell(),
    )
    with torch.no_grad():
        model[0].weight.mul_(40.0)
        model[2].weight.mul_(20.0)
    graph = from_nir(nt.to_nir(model, torch.zeros(1, N_IN)), dt=1e-3 * 1e-3)
    ours = simulate_batch(graph, {"input": spikes}, record=("3",))
    x, state, values = torch.from_numpy(spikes.astype(np.float32)), None, []
    with torch.no_grad():
        for t in range(T):
            out, state = model(x[:, t], state)
            values.append(out.numpy())
    theirs = np.stack(values, axis=1)
    assert np.abs(theirs).max() > 1.0  # the readout is not silent
    np.testing.assert_allclose(ours.records["3"], theirs, rtol=1e-5, atol=1e-4)


def test_a_snntorch_synaptic_export_runs_as_in_snntorch(spikes):
    # snnTorch's Synaptic (a current, then the membrane; by default the threshold taken off in
    # the step after the spike) arrives as NIR CubaLIF.
    from snntorch.export_nir import export_to_nir

    def synaptic(n, alpha, beta, output=False):
        return snn.Synaptic(
            alpha=torch.full((n,), alpha),
            beta=torch.full((n,), beta),
            threshold=torch.ones(n),
            init_hidden=True,
            output=output,
            spike_grad=lambda u: (u >= 0).float(),
        )

    torch.manual_seed(0)
    net = torch.nn.Sequential(
        torch.nn.Linear(N_IN, N_H),
        synaptic(N_H, 0.7, 0.85),
        torch.nn.Linear(N_H, N_OUT),
        synaptic(N_OUT, 0.6, 0.9, True),
    )
    with torch.no_grad():
        net[0].weight.mul_(2.0)
    graph = from_nir(
        export_to_nir(net, torch.zeros(1, N_IN), ignore_dims=[0]), reset="subtract_next"
    )
    ours = simulate_batch(graph, {"input": spikes})
    counts = snntorch_counts(net, spikes)
    assert agreement(ours.spike_counts["1"], counts[0]) >= 0.9999
    assert agreement(ours.spike_counts["3"], counts[1]) >= 0.9999
    assert counts[0].sum() > 1000
