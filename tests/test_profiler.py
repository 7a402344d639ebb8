"""CPUProfiler and CPUBackend.profile: the timed run and the cost model."""

import dataclasses
import zlib
from typing import Any

import numpy as np
import pytest
from conftest import chain
from nolar.backend.cpu.profiler import CPUProfiler, ProfileResult
from numpy_model import profile as reference
from random_graphs import lif_arrays32, lif_scalars, random_network

from nolar import examples, ir
from nolar.backend import registry

F32 = np.float32


@pytest.fixture(scope="module")
def cpu():
    return registry.get_backend("cpu")


def affine_graph(**affine_fields):
    return chain(
        ("in", ir.Input(input_type={"x": (4,)})),
        ("fc", ir.Affine(weight=np.ones((3, 4), F32), bias=np.zeros(3, F32), **affine_fields)),
        ("out", ir.Output()),
    )


def lif_graph(tau=None, threshold=None):
    """Input -> LIF(4); fed 0.5 on neuron 0 it spikes every second step."""
    tau = np.full(4, np.inf, F32) if tau is None else tau
    threshold = np.ones(4, F32) if threshold is None else threshold
    lif = ir.LIF(tau=tau, v_threshold=threshold, v_leak=np.zeros(4, F32))
    return chain(("in", ir.Input(input_type=None)), ("lif", lif), ("out", ir.Output()))


LIF_INPUT = {"in": np.array([0.5, 0, 0, 0], F32)}


def test_affine_worked_example():
    r = CPUProfiler(energy_preset="45nm_cmos").profile(affine_graph(), n_steps=2)
    assert (r.weight_memory_bytes, r.state_memory_bytes, r.mac_ops) == (60, 0, 24)
    assert r.total_sram_accesses == 15 and r.energy_preset == "45nm_cmos"
    assert r.mac_energy_uj == 24 * 0.9 / 1e6 and r.sram_energy_uj == 75.0 / 1e6
    assert r.spike_energy_uj == 0.0 and r.energy_estimate_uj == 96.6 / 1e6
    assert r.per_layer_energy_uj == {"fc": 96.6 / 1e6} and r.per_core_energy == {0: 96.6 / 1e6}
    assert r.neuron_utilization == {} and r.spike_counts == {}
    # activations: the 4-float input, fc's 3 floats and the Output sharing them
    assert r.peak_memory_bytes == 16 + 12 + 12 + 60
    assert list(r.per_node_latency) == ["fc"] and list(r.per_core_latency) == [0]
    assert r.per_core_latency[0] == r.per_node_latency["fc"] > 0
    assert r.total_latency_us >= r.per_node_latency["fc"]


def test_lif_worked_example():
    r = CPUProfiler(energy_preset="28nm_cmos").profile(lif_graph(), LIF_INPUT, 10)
    assert r.spike_counts == {"lif": 5} and r.state_memory_bytes == 48
    assert r.weight_memory_bytes == 0 and r.total_sram_accesses == 80
    assert r.neuron_utilization == {"lif": 0.125}
    assert r.per_layer_energy_uj == {"lif": (5 * 0.06 + 40 * (2.5 + 2.5)) / 1e6}
    assert r.per_core_energy == {0: 5 * 0.06 / 1e6}  # no state traffic per core
    assert r.sram_energy_uj == 40 * 2.5 / 1e6 + 40 * 2.5 / 1e6


@pytest.mark.parametrize("n_steps", [0, -3])  # a negative count runs, and counts, no step
def test_zero_steps(n_steps):
    r = CPUProfiler(energy_preset="45nm_cmos").profile(
        chain(
            ("in", ir.Input(input_type={"x": (4,)})),
            ("fc", affine_graph().nodes["fc"]),
            ("lif", ir.LIF(tau=2.0, v_threshold=np.ones(3, F32), v_leak=0.0)),
        ),
        n_steps=n_steps,
    )
    assert r.energy_estimate_uj == r.sram_energy_uj > 0 and r.mac_energy_uj == 0.0
    assert r.per_layer_energy_uj == {"fc": 15 * 5.0 / 1e6}
    assert r.per_node_latency == {} and r.spike_counts == {} and r.mac_ops == 0
    assert r.peak_memory_bytes == r.weight_memory_bytes + r.state_memory_bytes == 60 + 12
    assert r.total_sram_accesses == 15 and r.sram_energy_uj == 75.0 / 1e6
    assert r.neuron_utilization == {"lif": 0.0} and r.total_latency_us >= 0.0


@pytest.mark.parametrize(
    ("core_ids", "expected"),
    [((1, 2, None), {0, 1, 2}), ((2.9, 0, False), {2, 0}), ((True, True, 1), {1})],
)
def test_cores(core_ids, expected):
    nodes = [("in", ir.Input(input_type={"x": (4,)}))]
    for i, core in enumerate(core_ids):
        nodes.append((f"fc{i}", ir.Affine(weight=np.ones((4, 4), F32), core_id=core)))
    r = CPUProfiler().profile(chain(*nodes))
    assert set(r.per_core_energy) == expected == set(r.per_core_latency)
    assert sum(r.per_core_energy.values()) == pytest.approx(sum(r.per_layer_energy_uj.values()))


def test_core_id_must_be_a_number():
    with pytest.raises(TypeError, match="core_id must be a number, not str"):
        CPUProfiler().profile(affine_graph(core_id="1"))


@dataclasses.dataclass
class Custom:
    weight: Any = None
    cheap_weight: Any = None
    other: Any = None
    v_leak: Any = None


@pytest.mark.parametrize(
    ("fields", "macs"),
    [
        ({"cheap_weight": np.zeros((2, 3, 5, 7), F32)}, 70),
        ({"weight": np.zeros((2, 3, 5, 7), F32)}, 210),
        ({"cheap_weight": np.zeros((2, 3), F32)}, 0),
        ({"weight": np.zeros(5, F32), "other": np.zeros((3, 3), F32)}, 0),
    ],
)
def test_declared_field_macs_and_memory(fields, macs):
    node = Custom(v_leak=np.zeros(2), **fields)
    g = chain(("in", ir.Input(input_type=None)), ("c", node))
    r = CPUProfiler().profile(g, n_steps=3)
    assert r.mac_ops == 3 * macs
    assert r.weight_memory_bytes == sum(a.nbytes for a in fields.values())
    assert r.state_memory_bytes == 16
    assert r.per_layer_energy_uj == {} and r.per_core_energy == {}


class Plain:
    """A node without declared fields: only the named weight and state attributes count."""

    def __init__(self):
        self.gamma = np.zeros(3)
        self.r = np.zeros(2, F32)
        self.weight_extra = np.zeros((9, 9))


def test_memory_of_a_node_without_declared_fields():
    r = CPUProfiler().profile(chain(("in", ir.Input(input_type=None)), ("p", Plain())))
    assert (r.weight_memory_bytes, r.state_memory_bytes, r.mac_ops) == (24, 8, 0)


def test_conv_counts_one_mac_per_weight_element():
    conv = ir.Conv2d(weight=np.zeros((4, 2, 3, 3), F32), bias=np.zeros(4, F32))
    r = CPUProfiler(energy_preset="45nm_cmos").profile(
        chain(("in", ir.Input(input_type=None)), ("conv", conv)), n_steps=5
    )
    assert r.mac_ops == 72 * 5 and r.weight_memory_bytes == 288 + 16
    assert r.per_layer_energy_uj == {"conv": (360 * 0.9 + 76 * 5.0) / 1e6}


def test_unfed_input_skips_its_dependants():
    g = affine_graph()
    g.nodes["in"].input_type = "not a shape"
    r = CPUProfiler().profile(g, n_steps=3)
    assert r.per_node_latency == {} and r.spike_counts == {} and r.per_core_latency == {}
    assert r.mac_ops == 36 and r.per_layer_energy_uj  # never ran, still counted
    assert r.peak_memory_bytes == 60


def test_run_details():
    g = lif_graph()
    g.add_node("fc", ir.Affine(weight=np.ones((2, 3), F32)))  # input length 4 != 3
    g.add_edge("in", "fc")
    data = {**LIF_INPUT, "stray": np.zeros(100, np.float64)}
    r = CPUProfiler().profile(g, data, 2)
    assert set(r.per_node_latency) == {"lif", "fc"} and r.spike_counts == {"lif": 1}
    # in + stray + lif spikes (shared by out) + fc passing its flattened input through
    assert r.peak_memory_bytes - r.state_memory_bytes - r.weight_memory_bytes == (
        16 + 800 + 16 + 16 + 16
    )


def test_lif_ignores_a_short_input_and_counts_zero():
    r = CPUProfiler().profile(lif_graph(), {"in": np.ones(2, F32)}, 4)
    assert r.spike_counts == {"lif": 0} and r.neuron_utilization == {"lif": 0.0}


def test_cyclic_graph_runs_in_insertion_order():
    a = ir.Affine(weight=np.eye(2, dtype=F32), bias=np.ones(2, F32))
    lif = ir.LIF(tau=np.full(2, np.inf, F32), v_threshold=np.full(2, 2.0, F32), v_leak=0.0)
    g = ir.Graph()
    g.add_node("lif", lif)
    g.add_node("in", ir.Input(input_type={"x": (2,)}))
    g.add_node("fc", a)
    for e in [("in", "fc"), ("fc", "lif"), ("lif", "fc")]:
        g.add_edge(*e)
    r = CPUProfiler().profile(g, n_steps=4)
    ref = reference(g, n_steps=4)
    assert r.spike_counts == ref.spike_counts and list(r.per_node_latency) == ["fc", "lif"]


def test_two_profiles_agree_on_everything_but_time():
    g = examples.spiking_mlp(20, 30, 5)
    x = {"input": np.ones(20, F32)}
    p = CPUProfiler(1, 2, 3.5, True, energy_preset="vexa_7020")
    a, b = p.profile(g, x, 20), p.profile(g, x, 20)
    timing = {"total_latency_us", "per_node_latency", "per_core_latency"}
    for f in dataclasses.fields(ProfileResult):
        if f.name not in timing:
            assert getattr(a, f.name) == getattr(b, f.name), f.name
    assert a.spike_counts is not b.spike_counts and a.energy_preset == "vexa_7020"


@pytest.mark.parametrize("lif_params", [lif_scalars, lif_arrays32])
@pytest.mark.parametrize("recurrent", [False, True], ids=["ff", "rec"])
@pytest.mark.parametrize("preset", ["neuromorphic_int8", "45nm_cmos"])
def test_matches_numpy_model(target_precision, lif_params, recurrent, preset):
    target_precision("int8")
    rng = np.random.default_rng(zlib.crc32(f"{lif_params.__name__}/{recurrent}/{preset}".encode()))
    for trial in range(4):
        g, n_in = random_network(
            rng,
            np.float32,
            recurrent=recurrent,
            bias=trial % 2 == 0,
            join=trial % 3 == 0,
            lif_params=lif_params,
        )
        g.nodes["fc2"].core_id = trial
        x = {"in": rng.normal(0.5, 1.0, n_in).astype(F32)}
        got = CPUProfiler(energy_preset=preset).profile(g, x, 9)
        want = reference(g, x, 9, energy_preset=preset)
        for f in dataclasses.fields(ProfileResult):
            g_value, w_value = getattr(got, f.name), getattr(want, f.name)
            if f.name in ("per_node_latency", "per_core_latency"):
                assert list(g_value) == list(w_value) and min(g_value.values()) >= 0
            elif f.name != "total_latency_us":
                assert g_value == w_value, f.name


def test_constructor():
    p = CPUProfiler(1, None, 2.5, None, "45nm_cmos")
    assert (p.energy_per_mac_pj, p.energy_per_spike_pj) == (1.0, 0.1)
    assert (p.energy_per_sram_read_pj, p.energy_per_sram_write_pj) == (2.5, 5.0)
    assert type(p.energy_per_mac_pj) is float and p._preset_name == "45nm_cmos"
    q = CPUProfiler(energy_per_mac_pj=np.float32(0.5))
    assert q.energy_per_mac_pj == 0.5 and q.energy_per_spike_pj == 0.9
    r = q.profile(affine_graph())
    assert r.energy_preset == "neuromorphic_int8" and r.mac_ops == 12


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"energy_preset": "nope"}, KeyError, "Unknown energy preset 'nope'"),
        ({"energy_preset": "nope", "energy_per_mac_pj": 1, "energy_per_spike_pj": 1,
          "energy_per_sram_read_pj": 1, "energy_per_sram_write_pj": 1},
         KeyError, "Unknown energy preset"),
        ({"energy_preset": 3}, TypeError, "energy_preset must be a str, not int"),
        ({"energy_per_spike_pj": "1.0"}, TypeError, "energy_per_spike_pj must be a number"),
        ({"energy_per_mac_pj": 1j}, TypeError, "energy_per_mac_pj must be a number"),
    ],
)  # fmt: skip
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        CPUProfiler(**kwargs)


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        (({"in": np.ones(4)}.items(),), TypeError, "input_data must be a dict or None"),
        ((None, None), TypeError, "n_steps must be an integer, not NoneType"),
        ((None, "3"), TypeError, "n_steps must be an integer, not str"),
    ],
)
def test_profile_argument_errors(args, error, message):
    with pytest.raises(error, match=message):
        CPUProfiler().profile(affine_graph(), *args)


def test_n_steps_is_truncated():
    assert CPUProfiler().profile(affine_graph(), None, 2.9).mac_ops == 24


@pytest.mark.parametrize(
    ("graph", "error", "message"),
    [
        (lif_graph(threshold=[1.0] * 4), TypeError,
         "LIF node 'lif': v_threshold must be np.ndarray, got list"),
        (lif_graph(tau=0), ZeroDivisionError, "float division by zero"),
        (chain(("in", ir.Input(input_type=None)), ("fc", ir.Affine(weight=np.ones(3)))),
         IndexError, "tuple index out of range"),
    ],
)  # fmt: skip
def test_run_errors_propagate(graph, error, message):
    with pytest.raises(error, match=message):
        CPUProfiler().profile(graph, LIF_INPUT, 3)


def test_backend_profile_passes_through(cpu):
    g = examples.spiking_mlp(10, 8, 4)
    x = {"input": np.ones(10, F32)}
    got = cpu.profile(g, x, 5, "zcu102", None, 0.5)
    want = CPUProfiler(energy_preset="zcu102", energy_per_spike_pj=0.5).profile(g, x, 5)
    assert got.energy_estimate_uj == want.energy_estimate_uj and got.energy_preset == "zcu102"
    assert type(got) is ProfileResult and got.spike_counts == want.spike_counts


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"input_data": [1]}, "input_data must be a dict or None"),
        ({"n_steps": "2"}, "n_steps must be an integer"),
        ({"energy_preset": 1.0}, "energy_preset must be a str"),
        ({"energy_per_sram_write_pj": "x"}, "energy_per_sram_write_pj must be a number"),
    ],
)
def test_backend_profile_argument_errors(cpu, kwargs, message):
    class Exploding:
        @property
        def nodes(self):
            raise AssertionError("the graph was read")

    with pytest.raises(TypeError, match=message):
        cpu.profile(Exploding(), **kwargs)
