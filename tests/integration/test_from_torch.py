"""nolar.from_torch against each framework's own forward: snnTorch 1.0, Norse 1.1, SpikingJelly
2.0 and Sinabs 3.1 models with their defaults, read and simulated, their per-neuron output
spike counts compared (Python 3.11 with torch 2.13, run by tools/test_hls4ml.sh)."""

from __future__ import annotations

import dataclasses
import shutil
from collections.abc import Callable

import numpy as np
import pytest
import torch

import nolar

pytestmark = [
    pytest.mark.hls4ml,
    pytest.mark.filterwarnings("ignore::DeprecationWarning"),
    pytest.mark.filterwarnings("ignore::FutureWarning"),
    pytest.mark.filterwarnings("ignore::UserWarning"),
]
snn = pytest.importorskip("snntorch")
snn_utils = pytest.importorskip("snntorch.utils")
nt = pytest.importorskip("norse.torch")
sj_neuron = pytest.importorskip("spikingjelly.activation_based.neuron")
sj_layer = pytest.importorskip("spikingjelly.activation_based.layer")
sj_functional = pytest.importorskip("spikingjelly.activation_based.functional")
sinabs = pytest.importorskip("sinabs")

B, T = 32, 60


def scaled(layer, gain):
    """A torch layer with its weights times `gain` (enough input for the neurons to fire)."""
    with torch.no_grad():
        layer.weight.mul_(gain)
    return layer


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    build: Callable[[], torch.nn.Module]
    run: Callable  # (model, x (B, T, *S) float32 tensor) -> the output layer's counts (B, n)
    sample: Callable  # (x (B, T, *S)) -> the sample as the model takes it
    shape: tuple[int, ...]

    def __str__(self):
        return self.name


def snntorch_run(net, x):
    snn_utils.reset(net)
    with torch.no_grad():
        return sum(net(x[:, t]) for t in range(x.shape[1]))


def norse_run(net, x):
    state, total = None, 0
    with torch.no_grad():
        for t in range(x.shape[1]):
            out, state = net(x[:, t], state)
            total = total + out
    return total


def sj_multi_run(net, x):
    sj_functional.reset_net(net)
    with torch.no_grad():
        return net(x.transpose(0, 1)).sum(0)


def sj_single_run(net, x):
    sj_functional.reset_net(net)
    with torch.no_grad():
        return sum(net(x[:, t]) for t in range(x.shape[1]))


def sinabs_run(net, x):
    sinabs.reset_states(net)
    with torch.no_grad():
        return net(x).sum(1)


def sinabs_squeeze_run(net, x):
    sinabs.reset_states(net)
    with torch.no_grad():
        out = net(x.reshape(-1, *x.shape[2:]))
    return out.reshape(x.shape[0], x.shape[1], -1).sum(1)


one_step = lambda x: x[:, 0]  # noqa: E731
steps_first = lambda x: x.transpose(0, 1)  # noqa: E731
merged = lambda x: x.reshape(-1, *x.shape[2:])  # noqa: E731


def snntorch_mlp(**leaky):
    return lambda: torch.nn.Sequential(
        scaled(torch.nn.Linear(20, 30), 3.0), snn.Leaky(beta=0.9, init_hidden=True, **leaky),
        scaled(torch.nn.Linear(30, 8), 3.0), snn.Leaky(beta=0.8, init_hidden=True, **leaky),
    )  # fmt: skip


def snntorch_per_neuron():
    beta, threshold = torch.rand(30) * 0.5 + 0.5, torch.rand(30) + 0.5
    return torch.nn.Sequential(
        scaled(torch.nn.Linear(20, 30), 3.0),
        snn.Leaky(beta=beta, threshold=threshold, init_hidden=True, learn_beta=True,
                  reset_mechanism="zero", reset_delay=False),
        scaled(torch.nn.Linear(30, 8), 3.0),
        snn.Leaky(beta=0.7, init_hidden=True),
    )  # fmt: skip


def snntorch_synaptic():
    return torch.nn.Sequential(
        scaled(torch.nn.Linear(20, 30), 2.0), snn.Synaptic(alpha=0.8, beta=0.9, init_hidden=True),
        scaled(torch.nn.Linear(30, 8), 2.0), snn.Synaptic(alpha=0.5, beta=0.8, init_hidden=True),
    )  # fmt: skip


def snntorch_no_reset():
    return torch.nn.Sequential(
        scaled(torch.nn.Linear(20, 30), 1.5),
        snn.Leaky(beta=0.9, init_hidden=True, reset_mechanism="none"),
        scaled(torch.nn.Linear(30, 8), 0.5),
        snn.Synaptic(alpha=0.5, beta=0.8, init_hidden=True, reset_mechanism="none"),
    )  # fmt: skip


def snntorch_recurrent(gains=(2.0, 2.0, 3.0), **rleaky):
    """An RLeaky layer between two Linears: `gains` of its recurrent layer, then the two."""

    def build():
        layer = snn.RLeaky(beta=0.85, linear_features=30, init_hidden=True, **rleaky)
        scaled(layer.recurrent, gains[0])
        return torch.nn.Sequential(
            scaled(torch.nn.Linear(20, 30), gains[1]), layer,
            scaled(torch.nn.Linear(30, 8), gains[2]), snn.Leaky(beta=0.8, init_hidden=True),
        )  # fmt: skip

    return build


def snntorch_rsynaptic():
    layer = snn.RSynaptic(alpha=0.7, beta=0.85, linear_features=30, init_hidden=True)
    scaled(layer.recurrent, 1.5)
    return torch.nn.Sequential(
        scaled(torch.nn.Linear(20, 30), 1.5), layer,
        scaled(torch.nn.Linear(30, 8), 2.0), snn.Synaptic(alpha=0.5, beta=0.8, init_hidden=True),
    )  # fmt: skip


def snntorch_conv(batch_norm=False):
    def build():
        layers = [scaled(torch.nn.Conv2d(1, 4, 3, padding=1), 3.0)]
        if batch_norm:
            bn = torch.nn.BatchNorm2d(4)
            bn.running_mean.uniform_(-0.2, 0.2), bn.running_var.uniform_(0.5, 2.0)
            bn.weight.data.uniform_(0.5, 1.5), bn.bias.data.uniform_(-0.2, 0.2)
            layers.append(bn)
        layers += [snn.Leaky(beta=0.9, init_hidden=True), torch.nn.MaxPool2d(2)]
        layers += [torch.nn.Dropout(0.3)] if batch_norm else []
        layers += [torch.nn.Flatten(), scaled(torch.nn.Linear(64, 10), 3.0),
                   snn.Leaky(beta=0.9, init_hidden=True)]  # fmt: skip
        return torch.nn.Sequential(*layers).eval()

    return build


def norse_net(cell, dt=1e-3, gain=30.0, **p):
    return lambda: nt.SequentialState(
        scaled(torch.nn.Linear(20, 30), gain), cell(dt=dt, **p),
        scaled(torch.nn.Linear(30, 8), gain), cell(dt=dt, **p),
    )  # fmt: skip


def norse_recurrent():
    cell = nt.LIFRecurrentCell(20, 30)
    with torch.no_grad():
        cell.input_weights.mul_(30.0), cell.recurrent_weights.mul_(10.0)
    return nt.SequentialState(cell, scaled(torch.nn.Linear(30, 8), 30.0), nt.LIFCell())


class Residual(torch.nn.Module):
    """A residual block as torch.fx traces it: x + the block's spikes, then the readout."""

    def __init__(self):
        super().__init__()
        self.fc0, self.lif0 = (
            scaled(torch.nn.Linear(20, 30), 3.0),
            snn.Leaky(beta=0.9, init_hidden=True),
        )
        self.fc1, self.lif1 = (
            scaled(torch.nn.Linear(30, 30), 2.0),
            snn.Leaky(beta=0.9, init_hidden=True),
        )
        self.fc2, self.lif2 = (
            scaled(torch.nn.Linear(30, 8), 2.0),
            snn.Leaky(beta=0.8, init_hidden=True),
        )

    def forward(self, x):
        h = self.lif0(self.fc0(x))
        h = h + self.lif1(self.fc1(h))
        return self.lif2(self.fc2(torch.flatten(h, 1)))


def sj_mlp():
    n = sj_neuron
    return torch.nn.Sequential(
        sj_layer.SeqToANNContainer(scaled(torch.nn.Linear(20, 30), 4.0)),
        n.LIFNode(step_mode="m"),
        sj_layer.SeqToANNContainer(scaled(torch.nn.Linear(30, 8), 4.0)),
        n.LIFNode(step_mode="m"),
    )


def sj_soft_conv():
    n, layer = sj_neuron, sj_layer
    return torch.nn.Sequential(
        scaled(layer.Conv2d(1, 4, 3, padding=1), 10.0), n.LIFNode(tau=4.0, v_reset=None),
        layer.MaxPool2d(2), layer.Flatten(), scaled(layer.Linear(64, 10), 4.0),
        n.ParametricLIFNode(init_tau=3.0, v_reset=None, decay_input=False),
    )  # fmt: skip


def sj_if():
    n = sj_neuron
    return torch.nn.Sequential(
        scaled(torch.nn.Linear(20, 30), 1.5), n.IFNode(),
        scaled(torch.nn.Linear(30, 8), 1.5), n.LIFNode(tau=5.0, decay_input=False),
    )  # fmt: skip


def sinabs_lif():
    from sinabs.activation import MembraneReset, SingleSpike

    sl = sinabs.layers
    return torch.nn.Sequential(
        scaled(torch.nn.Linear(20, 30), 3.0),
        sl.LIF(tau_mem=5.0, spike_fn=SingleSpike, reset_fn=MembraneReset()),
        scaled(torch.nn.Linear(30, 8), 3.0), sl.IAF(spike_fn=SingleSpike),
    )  # fmt: skip


def sinabs_floor():
    from sinabs.activation import SingleSpike

    sl = sinabs.layers
    return torch.nn.Sequential(
        scaled(torch.nn.Linear(20, 30), 3.0), sl.IAF(min_v_mem=-0.5),
        scaled(torch.nn.Linear(30, 8), 6.0),
        sl.LIF(tau_mem=5.0, spike_fn=SingleSpike, min_v_mem=-1.0),
    )  # fmt: skip


def sinabs_max_spike():
    from sinabs.activation import MaxSpike

    sl = sinabs.layers
    return torch.nn.Sequential(
        scaled(torch.nn.Linear(20, 30), 3.0), sl.IAF(spike_fn=MaxSpike(2)),
        scaled(torch.nn.Linear(30, 8), 6.0), sl.LIF(tau_mem=5.0, spike_fn=MaxSpike(3)),
    )  # fmt: skip


def sinabs_squeeze_conv():
    from sinabs.activation import SingleSpike

    sl = sinabs.layers
    return torch.nn.Sequential(
        scaled(torch.nn.Conv2d(1, 4, 3, padding=1), 4.0),
        sl.IAFSqueeze(batch_size=B, spike_fn=SingleSpike), sl.SumPool2d(2),
        torch.nn.Flatten(), scaled(torch.nn.Linear(64, 10), 12.0),
        sl.LIFSqueeze(tau_mem=8.0, batch_size=B, spike_fn=SingleSpike),
    )  # fmt: skip


def sinabs_defaults():
    sl = sinabs.layers
    return torch.nn.Sequential(
        scaled(torch.nn.Conv2d(1, 4, 3, padding=1), 3.0), sl.IAFSqueeze(batch_size=B),
        sl.SumPool2d(2), torch.nn.Flatten(), scaled(torch.nn.Linear(64, 10), 10.0),
        sl.LIFSqueeze(tau_mem=8.0, batch_size=B),
    )  # fmt: skip


CASES = [
    Case("snntorch MLP, defaults", snntorch_mlp(), snntorch_run, one_step, (20,)),
    Case("snntorch zero reset at once, per-neuron beta and threshold", snntorch_per_neuron,
         snntorch_run, one_step, (20,)),
    Case("snntorch Synaptic", snntorch_synaptic, snntorch_run, one_step, (20,)),
    Case("snntorch Leaky and Synaptic without a reset", snntorch_no_reset, snntorch_run,
         one_step, (20,)),
    Case("snntorch RLeaky, recurrent", snntorch_recurrent(), snntorch_run, one_step, (20,)),
    Case("snntorch RSynaptic, recurrent", snntorch_rsynaptic, snntorch_run, one_step, (20,)),
    Case("snntorch RLeaky without a reset", snntorch_recurrent((0.5, 1.0, 0.5),
         reset_mechanism="none"), snntorch_run, one_step, (20,)),
    Case("snntorch residual block, traced", Residual, snntorch_run, one_step, (20,)),
    Case("snntorch conv and max pooling", snntorch_conv(), snntorch_run, one_step, (1, 8, 8)),
    Case("snntorch conv, BatchNorm2d and Dropout", snntorch_conv(True), snntorch_run, one_step,
         (1, 8, 8)),
    Case("norse LIFCell, defaults", norse_net(nt.LIFCell), norse_run, one_step, (20,)),
    Case("norse LIFRecurrentCell", norse_recurrent, norse_run, one_step, (20,)),
    Case("norse LIFBoxCell at dt=1e-4", norse_net(nt.LIFBoxCell, dt=1e-4, gain=300.0),
         norse_run, one_step, (20,)),
    Case("spikingjelly multi-step MLP, defaults", sj_mlp, sj_multi_run, steps_first, (20,)),
    Case("spikingjelly soft-reset conv net, ParametricLIF", sj_soft_conv, sj_single_run,
         one_step, (1, 8, 8)),
    Case("spikingjelly IF and LIF without input decay", sj_if, sj_single_run, one_step, (20,)),
    Case("sinabs LIF and IAF on (B, T, n)", sinabs_lif, sinabs_run, lambda x: x, (20,)),
    Case("sinabs MultiSpike and SingleSpike with a membrane floor", sinabs_floor, sinabs_run,
         lambda x: x, (20,)),
    Case("sinabs MaxSpike", sinabs_max_spike, sinabs_run, lambda x: x, (20,)),
    Case("sinabs Squeeze conv net with sum pooling", sinabs_squeeze_conv, sinabs_squeeze_run,
         merged, (1, 8, 8)),
    Case("sinabs defaults: MultiSpike and MembraneSubtract", sinabs_defaults, sinabs_squeeze_run,
         merged, (1, 8, 8)),
]  # fmt: skip


@pytest.mark.parametrize("case", CASES, ids=str)
def test_a_framework_model_read_fires_as_the_framework(case):
    torch.manual_seed(3)
    model = case.build()
    rng = np.random.default_rng(5)
    x = (rng.random((B, T, *case.shape)) < 0.3).astype(np.float32)
    theirs = case.run(model, torch.from_numpy(x)).numpy().reshape(B, -1)
    graph = nolar.from_torch(model, case.sample(torch.from_numpy(x)))
    result = nolar.simulate_batch(graph, {"input": x})
    ours = result.spike_counts[list(result.spike_counts)[-1]].reshape(B, -1)
    assert theirs.sum() > B, "the case fires too little to tell anything"
    assert np.mean(ours == theirs) >= 0.9999, (case.name, np.mean(ours == theirs))


REFUSED = {
    "Sinabs's MaxSpike beyond a byte": (lambda: torch.nn.Sequential(torch.nn.Linear(4, 3),
                                        sinabs.layers.IAF(spike_fn=sinabs.activation.MaxSpike(
                                        300))), (2, 5, 4), "is not read"),
    "snnTorch's zero reset of a current": (lambda: torch.nn.Sequential(torch.nn.Linear(4, 3),
                                           snn.Synaptic(alpha=0.5, beta=0.9, init_hidden=True,
                                           reset_mechanism="zero")), (2, 4), "clears its current"),
    "snnTorch's subtraction at once": (lambda: torch.nn.Sequential(torch.nn.Linear(4, 3),
                                       snn.Leaky(beta=0.9, init_hidden=True, reset_delay=False)),
                                       (2, 4), "reset_delay=False is not read"),
    "an unknown module": (lambda: torch.nn.Sequential(torch.nn.Linear(4, 3), torch.nn.GELU()),
                          (2, 4), "torch.nn.modules.activation.GELU"),
    "a loop over steps": (lambda: StepLoop(), (2, 4), "cannot trace"),
    "a neuron after pooling that scales its input": (
        lambda: torch.nn.Sequential(torch.nn.Conv2d(1, 2, 3), torch.nn.MaxPool2d(2),
                                    sj_neuron.LIFNode()), (2, 1, 8, 8), "folded"),
}  # fmt: skip


class StepLoop(torch.nn.Module):
    """A snnTorch model as its tutorials write it: the steps looped inside forward."""

    def __init__(self):
        super().__init__()
        self.fc, self.lif = torch.nn.Linear(4, 3), snn.Leaky(beta=0.9)

    def forward(self, x):
        mem = self.lif.init_leaky()
        for step in range(x.shape[0]):
            spk, mem = self.lif(self.fc(x[step]), mem)
        return spk


@pytest.mark.parametrize(("build", "shape", "message"), REFUSED.values(), ids=REFUSED.keys())
def test_what_is_not_read_is_refused_by_name(build, shape, message):
    with pytest.raises(ValueError, match=message):
        nolar.from_torch(build(), torch.zeros(shape))


def test_a_norse_li_readout_gives_its_values():
    torch.manual_seed(5)
    net = nt.SequentialState(scaled(torch.nn.Linear(20, 30), 30.0), nt.LIFBoxCell(),
                             torch.nn.Linear(30, 4), nt.LICell())  # fmt: skip
    x = (np.random.default_rng(7).random((B, T, 20)) < 0.3).astype(np.float32)
    state, values = None, []
    with torch.no_grad():
        for t in range(T):
            out, state = net(torch.from_numpy(x[:, t]), state)
            values.append(out)
    theirs = torch.stack(values, 1).numpy()
    graph = nolar.from_torch(net, torch.zeros(1, 20))
    readout = [n for n, node in graph.nodes.items() if type(node).__name__ == "LI"][-1]
    ours = nolar.simulate_batch(graph, {"input": x}, record=(readout,)).records[readout]
    np.testing.assert_allclose(ours, theirs, rtol=1e-4, atol=1e-5)


def test_a_graph_read_from_torch_runs_through_the_other_paths(tmp_path):
    torch.manual_seed(4)
    model = snntorch_mlp(reset_mechanism="zero")()  # NIR's neurons rest at v_reset
    graph = nolar.from_torch(model, torch.zeros(1, 20))
    x = (np.random.default_rng(6).random((4, 20, 20)) < 0.3).astype(np.float32)
    fixed = nolar.simulate_batch(graph, {"input": x}, precision="ap_fixed<16,6>")
    assert fixed.spike_counts["3"].shape == (4, 8)
    from nolar.nir import from_nir, to_nir

    to_nir(graph, tmp_path / "m.nir")
    again = from_nir(tmp_path / "m.nir")
    assert list(again.nodes)[0] == "input"
    notes = [f for f in nolar.check(graph) if f.code == "read-from"]
    assert len(notes) == 1 and "snntorch" in notes[0].message and "next float32" in notes[0].message
    data, labels = x[:, 0], np.random.default_rng(7).integers(0, 8, 4)
    evaluation = nolar.evaluate(graph, data, labels, n_steps=10)
    assert evaluation.output_counts.shape == (4, 8)
    from nolar.interop.neurobench import NolarModel

    model = NolarModel(nolar.compile(graph), n_steps=10)  # every batch on one plan
    predictions = model(torch.from_numpy(data))
    np.testing.assert_array_equal(np.asarray(predictions), evaluation.predictions)
    if shutil.which("iverilog"):  # the RTL, spike for spike against the CPU's fixed point
        from nolar.fpga import rtl

        assert rtl.verify(graph, x[:2, :8], simulator="icarus").passed
    from nolar.fpga import verify  # hls4ml's C simulation, spike for spike

    assert verify(graph, x[:2, :6], output_dir=tmp_path / "hls").passed
    with pytest.raises(TypeError, match="torch.nn.Module"):
        nolar.from_torch("model", torch.zeros(1, 20))
