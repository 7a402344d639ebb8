"""The RTL backend: the written Verilog simulated (Icarus Verilog; Verilator for one case)
against simulate_batch's fixed point, spike for spike, for every kind it builds; its refusals;
an edited project checked as it is; Yosys's synthesis."""

import shutil
import tempfile

import numpy as np
import pytest
from kind_cases import cases, spikes

from nolar import _batch, ir
from nolar.fpga import rtl
from nolar.fpga.rtl.design import read_design

pytestmark = pytest.mark.skipif(
    shutil.which("iverilog") is None, reason="Icarus Verilog (the test command installs it)"
)
F32 = np.float32


@pytest.mark.parametrize("case", cases("rtl"), ids=str)
@pytest.mark.parametrize("precision", ["ap_fixed<16,6>", "ap_fixed<24,8>"])
def test_every_kind_the_rtl_builds_fires_as_the_fixed_point(case, precision):
    rng = np.random.default_rng(7)
    graph = case.graph(rng)
    report = rtl.verify(graph, spikes(rng, case, batch=2), precision, simulator="icarus")
    assert report.passed, str(report)
    assert report.compared > 0


def network(rng, neuron, reset="leak", readout="LIF", n=(12, 10, 4)):
    """Input -> Affine -> `neuron` layer -> Affine -> `readout` layer, random parameters."""

    def layer(kind, size):
        threshold = rng.uniform(0.5, 1.5, size).astype(F32)
        tau = rng.uniform(2, 10, size).astype(F32)
        return {
            "LIF": lambda: ir.LIF(tau=tau, v_threshold=threshold, v_leak=0.125, reset=reset),
            "IF": lambda: ir.LIF(tau=np.inf, v_threshold=threshold, v_leak=0.0, reset=reset),
            "CubaLIF": lambda: ir.CubaLIF(tau_syn=3.0, tau_mem=tau, v_threshold=threshold,
                                          reset=reset, current_first=reset != "subtract"),
            "LI": lambda: ir.LI(tau=tau, v_leak=0.0625),
        }[kind]()  # fmt: skip

    g = ir.Graph()
    g.add_node("in", ir.Input(input_type={"input": np.array([n[0]])}))
    g.add_node("fc1", ir.Affine(weight=rng.normal(0, 0.6, n[1::-1]).astype(F32),
                                bias=rng.normal(0, 0.1, n[1]).astype(F32)))  # fmt: skip
    g.add_node("n1", layer(neuron, n[1]))
    g.add_node("fc2", ir.Affine(weight=rng.normal(0, 0.6, (n[2], n[1])).astype(F32)))
    g.add_node("n2", layer(readout, n[2]))
    g.add_node("out", ir.Output())
    for edge in [("in", "fc1"), ("fc1", "n1"), ("n1", "fc2"), ("fc2", "n2"), ("n2", "out")]:
        g.add_edge(*edge)
    return g


PRECISIONS = {
    "default": "ap_fixed<16,6>",
    "saturating": "ap_fixed<10,4,AP_TRN,AP_SAT>",
    "per role": {"weight": "ap_fixed<8,3>", "accum": "ap_fixed<18,8>", "result": "ap_fixed<12,5>"},
}


# A dense layer's outputs and a neuron layer's neurons a clock: one at a time, some lanes
# (layers of 10 and 4 neurons: groups left partly empty).
LANES = {"serial": (1, 1), "lanes": (4, 2)}


@pytest.mark.parametrize("lanes", LANES.values(), ids=LANES.keys())
@pytest.mark.parametrize("precision", PRECISIONS.values(), ids=PRECISIONS.keys())
@pytest.mark.parametrize("reset", ["leak", "subtract", "subtract_next"])
@pytest.mark.parametrize("neuron", ["LIF", "IF", "CubaLIF"])
def test_kinds_resets_and_types_equal_the_cpu_on_real_valued_inputs(
    neuron, reset, precision, lanes
):
    rng = np.random.default_rng(11)
    graph = network(rng, neuron, reset, readout="LI" if reset == "subtract" else "LIF")
    x = rng.random((2, 12, 12)) * (rng.random((2, 12, 12)) < 0.5)  # values, half of them 0
    report = rtl.verify(graph, x, precision, simulator="icarus", outputs_per_clock=lanes[0],
                        neurons_per_clock=lanes[1])  # fmt: skip
    assert report.passed, str(report)
    assert sum(int(s.sum()) for s in report.spikes.values()) > 0


def test_per_layer_types_given_on_the_nodes():
    rng = np.random.default_rng(12)
    graph = network(rng, "LIF")
    graph.nodes["fc1"].accum_t = "ap_fixed<20,8,AP_TRN,AP_SAT>"
    graph.nodes["n1"].result_t = "ap_fixed<14,5>"
    graph.nodes["fc2"].weight_t = "ap_fixed<6,2>"
    x = rng.random((2, 10, 12)) < 0.4
    assert rtl.verify(graph, x, simulator="icarus").passed


@pytest.mark.parametrize("lanes", [(1, 1), (12, 4)], ids=["serial", "lanes"])
def test_verilator_agrees_and_the_clocks_follow_the_activity(tmp_path, monkeypatch, lanes):
    rng = np.random.default_rng(13)
    graph = network(rng, "LIF", "subtract")
    x = rng.random((2, 15, 12)) < 0.3
    parallel = {"outputs_per_clock": lanes[0], "neurons_per_clock": lanes[1]}
    project = rtl.write(graph, tmp_path / "prj", **parallel)
    monkeypatch.chdir(tmp_path)  # a project named relative to the working directory
    report = rtl.verify(graph, x, simulator="verilator", rtl_dir="prj", **parallel)
    assert report.passed, str(report)
    inputs, spikes1 = x.sum(-1), report.spikes["n1"].sum(-1)
    want = np.vectorize(lambda a, b: project.clocks([a, b]))(inputs, spikes1)
    np.testing.assert_array_equal(report.clocks, want)
    assert project.clocks([0, 0]) < project.clocks([5, 0]) < project.clocks([5, 5])


def test_an_edited_memory_image_is_caught(tmp_path):
    rng = np.random.default_rng(14)
    graph = network(rng, "LIF")
    x = rng.random((2, 10, 12)) < 0.5
    rtl.write(graph, tmp_path)
    assert rtl.verify(graph, x, simulator="icarus", rtl_dir=tmp_path).passed
    image = tmp_path / "s0_weights_b0000.memh"
    lines = image.read_text().splitlines()
    lines[:10] = ["7fff"] * 10  # input 0's weights: the largest value
    image.write_text("\n".join(lines) + "\n")
    report = rtl.verify(graph, x, simulator="icarus", rtl_dir=tmp_path)
    assert not report.passed and report.differences[0].layer in ("n1", "n2")
    assert "FAILED" in str(report)


REFUSED = {
    "a convolution": (lambda g: g.nodes.__setitem__("fc1", ir.Conv1d(weight=np.ones((10, 12, 1),
                      F32))), "Conv1d"),
    "an unsigned type": (lambda g: setattr(g.nodes["n1"], "result_t", "ap_ufixed<16,6>"),
                         "unsigned"),
    "a rounding mode": (lambda g: setattr(g.nodes["fc1"], "accum_t", "ap_fixed<16,6,AP_RND>"),
                        "AP_TRN"),
    "neurons without a dense layer": (lambda g: g.nodes.update(fc2=ir.Flatten(), n2=ir.LIF(
        tau=2.0, v_threshold=np.ones(10, F32), v_leak=0.0)), "dense layer"),
}  # fmt: skip


@pytest.mark.parametrize(("change", "message"), REFUSED.values(), ids=REFUSED.keys())
def test_what_the_rtl_does_not_build_is_refused_before_anything_is_written(
    change, message, tmp_path
):
    graph = network(np.random.default_rng(15), "LIF")
    change(graph)
    with pytest.raises(ValueError, match=message):
        rtl.write(graph, tmp_path / "prj")
    assert not (tmp_path / "prj").exists()


def test_the_generator_checks_every_value_it_writes():
    design = read_design(network(np.random.default_rng(16), "LIF")).layout
    bad = dict(design["stages"][0], weights=design["stages"][0]["weights"] + (1 << 20))
    with pytest.raises(ValueError, match="beyond its 16-bit type"):
        _batch.rtl_project(dict(design, stages=[bad, design["stages"][1]]))
    with pytest.raises(ValueError, match="int64 array"):
        first = dict(design["stages"][0], bias=[0] * 10)
        _batch.rtl_project(dict(design, stages=[first, design["stages"][1]]))
    with pytest.raises(ValueError, match="not the values before it"):
        _batch.rtl_project(dict(design, stages=design["stages"][::-1]))
    for lanes, message in (({"neuron_lanes": 3}, "power of two"), ({"lanes": 6, "neuron_lanes": 4},
                           "multiple of neuron_lanes"), ({"lanes": 0}, "lanes must be from")):  # fmt: skip
        with pytest.raises(ValueError, match=message):
            _batch.rtl_project(dict(design, stages=[dict(design["stages"][0], **lanes)]))


@pytest.mark.parametrize("bad", [{"simulator": "modelsim"}, {"inputs": np.zeros((2, 12))},
                                 {"inputs": np.zeros((2, 3, 5))}, {"neurons_per_clock": 3},
                                 {"outputs_per_clock": 0}, {"neurons_per_clock": 2.0}])  # fmt: skip
def test_verify_refuses_bad_arguments(bad):
    graph = network(np.random.default_rng(17), "LIF")
    args = {"inputs": np.zeros((2, 3, 12)), "simulator": "icarus", **bad}
    with pytest.raises(ValueError):
        rtl.verify(graph, args.pop("inputs"), **args)


def test_yosys_synthesises_the_design_for_each_family():
    graph = network(np.random.default_rng(18), "LIF", n=(8, 6, 3))
    for family in rtl.FAMILIES:
        estimate = rtl.estimate(graph, family=family)
        assert estimate.luts > 0 and estimate.flip_flops > 0, str(estimate)
        assert ("not the vendor's" in str(estimate)) == (family != "ecp5")
    with pytest.raises(ValueError, match="family"):
        rtl.estimate(graph, family="virtex2")


def test_a_recurrent_cuba_network_of_the_braille_models_size(tmp_path):
    from test_fixed_chain import recurrent_cuba

    rng = np.random.default_rng(22)
    graph = recurrent_cuba(rng)
    x = rng.random((2, 20, 12)) < 0.3
    project = rtl.write(graph, tmp_path)
    report = rtl.verify(graph, x, simulator="icarus", rtl_dir=tmp_path)
    assert report.passed, str(report)
    spikes = report.spikes["cuba"].sum(-1)
    before = np.concatenate([np.zeros((2, 1), np.int64), spikes[:, :-1]], axis=1)
    want = np.vectorize(lambda a, b, c: project.clocks([a, b], [c, 0]))(x.sum(-1), spikes, before)
    np.testing.assert_array_equal(report.clocks, want)
    # The same from the CPU's spikes alone, as implement measures an activity.
    inference = project.inference_clocks(graph, x, "ap_fixed<16,6>")
    np.testing.assert_array_equal(inference, report.clocks.sum(axis=1))


def random_neurons(rng, kind, n, reset):
    tau = rng.uniform(1.5, 20, n).astype(F32)
    threshold = rng.uniform(0.3, 1.5, n).astype(F32)
    if kind == "LI":
        return ir.LI(tau=tau)
    if kind == "LIF":
        return ir.LIF(tau=tau, v_threshold=threshold, v_leak=0.0, reset=reset)
    return ir.CubaLIF(tau_syn=float(rng.uniform(1.5, 5)), tau_mem=tau, v_threshold=threshold,
                      reset=reset, current_first=bool(rng.integers(2)))  # fmt: skip


def random_chain(rng):
    """1 to 3 stages of random sizes, kinds, resets and (now and then) a recurrent layer."""
    sizes = [int(rng.integers(2, 20)) for _ in range(int(rng.integers(2, 5)))]
    g = ir.Graph()
    g.add_node("in", ir.Input(input_type={"input": np.array([sizes[0]])}))
    last = "in"
    for k, (n_in, n) in enumerate(zip(sizes, sizes[1:], strict=False)):
        weight = rng.normal(0, 1.5 / np.sqrt(n_in), (n, n_in)).astype(F32)
        g.add_node(f"fc{k}", ir.Affine(weight=weight, bias=rng.normal(0, 0.1, n).astype(F32)))
        kinds = ["LIF", "CubaLIF"] + (["LI"] if k == len(sizes) - 2 else [])
        kind, reset = rng.choice(kinds), str(rng.choice(["leak", "subtract", "subtract_next"]))
        g.add_node(f"n{k}", random_neurons(rng, kind, n, reset))
        g.add_edge(last, f"fc{k}")
        g.add_edge(f"fc{k}", f"n{k}")
        if kind != "LI" and rng.random() < 0.4:
            rec = rng.normal(0, 0.4, (n, n)).astype(F32)
            g.add_node(f"rec{k}", ir.Affine(weight=rec))
            g.add_edge(f"n{k}", f"rec{k}")
            g.add_edge(f"rec{k}", f"n{k}")
        last = f"n{k}"
    g.add_node("out", ir.Output())
    g.add_edge(last, "out")
    return g, sizes[0]


@pytest.mark.parametrize("seed", range(8))
def test_random_chains_fire_as_the_fixed_point(seed):
    rng = np.random.default_rng(100 + seed)
    graph, n_in = random_chain(rng)
    precision = ["ap_fixed<16,6>", "ap_fixed<12,4,AP_TRN,AP_SAT>", "ap_fixed<20,8>"][seed % 3]
    x = rng.random((2, 12, n_in)) < 0.4
    # Half of them computed several outputs and neurons a clock: the same spikes, other clocks.
    lanes = {} if seed % 2 else {"outputs_per_clock": int(rng.choice([2, 3, 8, 32])),
                                 "neurons_per_clock": int(rng.choice([1, 2, 4, 8]))}  # fmt: skip
    with tempfile.TemporaryDirectory() as prj:
        project = rtl.write(graph, prj, precision, **lanes)
        report = rtl.verify(graph, x, precision, simulator="icarus", rtl_dir=prj, **lanes)
    assert report.passed, str(report)
    # The clocks of every step, as the design counts them: each stage reads the spikes of the
    # layer before (the inputs first), a recurrent one its own of the step before.
    read, back = [x.sum(-1)], []
    for stage in project.stages:
        fired = report.spikes.get(stage["neurons"])
        fired = np.zeros_like(read[0]) if fired is None else fired.sum(-1)
        read.append(fired)
        before = np.concatenate([np.zeros_like(fired[:, :1]), fired[:, :-1]], axis=1)
        back.append(before if stage["recurrent"] else np.zeros_like(fired))
    for b, t in np.ndindex(report.clocks.shape):
        events = [int(r[b, t]) for r in read[:-1]]
        assert report.clocks[b, t] == project.clocks(events, [int(r[b, t]) for r in back])


def test_a_project_written_for_other_layers_is_refused(tmp_path):
    rng = np.random.default_rng(19)
    rtl.write(network(rng, "LIF", n=(12, 6, 5)), tmp_path)
    with pytest.raises(ValueError, match="written for other layers"):
        rtl.verify(network(rng, "LIF"), np.zeros((1, 2, 12)), simulator="icarus", rtl_dir=tmp_path)
    with pytest.raises(ValueError, match="no RTL project"):
        rtl.verify(network(rng, "LIF"), np.zeros((1, 2, 12)), rtl_dir=tmp_path / "nothing")


# Casts that move a value left past 64 bits before saturating: the product of two wide codes
# into a finer accumulator, and an accumulator into a finer result.
WIDE_CASTS = {
    "product into the accumulator": {"weight_t": "ap_fixed<20,18>", "result_t": "ap_fixed<20,18>",
                                     "accum_t": "ap_fixed<48,2,AP_TRN,AP_SAT>"},
    "accumulator into the result": {"accum_t": "ap_fixed<40,38>",
                                    "result_t": "ap_fixed<30,2,AP_TRN,AP_SAT>"},
}  # fmt: skip


@pytest.mark.parametrize("types", WIDE_CASTS.values(), ids=WIDE_CASTS.keys())
def test_a_saturating_cast_far_left_saturates(types):
    g = ir.Graph()
    g.add_node("in", ir.Input(input_type={"input": np.array([2])}, result_t="ap_fixed<20,18>"))
    g.add_node("fc", ir.Affine(weight=np.full((4, 2), 512.0, F32)))
    for field, text in types.items():
        setattr(g.nodes["fc"], field, text)
    g.add_node("li", ir.LI(tau=np.full(4, 2.0, F32), weight_t="ap_fixed<8,3>",
                           result_t="ap_fixed<32,24,AP_TRN,AP_SAT>"))  # fmt: skip
    g.add_node("out", ir.Output())
    for edge in [("in", "fc"), ("fc", "li"), ("li", "out")]:
        g.add_edge(*edge)
    x = np.full((1, 3, 2), 512.0)
    report = rtl.verify(g, x, simulator="icarus")
    assert report.passed, str(report)


def test_a_design_placed_routed_and_packed_for_an_ecp5(tmp_path):
    graph = network(np.random.default_rng(23), "CubaLIF", n=(8, 6, 3))
    x = np.random.default_rng(28).random((2, 6, 8)) < 0.5
    done = rtl.implement(graph, tmp_path, part="LFE5U-12F", clock_mhz=50, progress=False, inputs=x)
    assert done.fmax_mhz > 50 and done.meets_timing, str(done)
    clocks = rtl.verify(graph, x, simulator="icarus", rtl_dir=tmp_path).clocks.sum(axis=1)
    assert done.clocks_per_inference == clocks.mean() and "at the measured activity" in str(done)
    assert done.bitstream.stat().st_size > 100_000  # an ECP5-12F bitstream
    used, available = done.utilisation["TRELLIS_FF"]
    assert 0 < used < available and done.estimate.flip_flops > 0
    assert done.latency_us(1000) == 20.0  # 1,000 clocks at 50 MHz


ICE40_TOOLS = pytest.mark.skipif(
    shutil.which("nextpnr-ice40") is None or shutil.which("icepack") is None,
    reason="Debian's nextpnr-ice40 and icepack (the test command installs them)",
)


@ICE40_TOOLS
def test_a_design_placed_routed_and_packed_for_an_ice40(tmp_path):
    graph = network(np.random.default_rng(23), "LIF", n=(8, 6, 3))
    done = rtl.implement(graph, tmp_path, part="iCE40HX8K", clock_mhz=30, progress=False)
    assert done.meets_timing and "nextpnr-ice40, icepack" in done.tools, str(done)
    assert done.bitstream.name == "design.bin" and done.bitstream.stat().st_size > 100_000
    used, available = done.utilisation["ICESTORM_LC"]
    assert 0 < used < available and "logic cells" in str(done)


@pytest.mark.parametrize("part", ["LFE5U-12F", pytest.param("iCE40UP5K", marks=ICE40_TOOLS)])
def test_a_part_too_small_is_named_with_what_it_lacks(tmp_path, part):
    rng = np.random.default_rng(24)
    graph = network(rng, "LIF", n=(400, 256, 2))  # 102,400 weights: more block RAM than either
    with pytest.raises(ValueError, match=f"does not fit {part}: it needs more block RAMs"):
        rtl.implement(graph, tmp_path, part=part, progress=False)
    for bad in ({"part": "XC7A35T"}, {"clock_mhz": 0}, {"clock_mhz": True}):
        with pytest.raises(ValueError):
            rtl.implement(graph, tmp_path, **bad)


@pytest.mark.parametrize(
    ("readout", "simulator", "lanes"),
    [("LIF", "icarus", 1), ("LI", "verilator", 1), ("LIF", "icarus", 4), ("LI", "icarus", 4)],
)
def test_the_uart_shell_answers_the_host_as_the_cpu_computes(readout, simulator, lanes):
    rng = np.random.default_rng(25)
    graph = network(rng, "CubaLIF", "subtract", readout=readout)
    x = rng.random((3, 10, 12)) * (rng.random((3, 10, 12)) < 0.5)
    report = rtl.verify(graph, x, simulator=simulator, interface="uart", outputs_per_clock=lanes,
                        neurons_per_clock=lanes)  # fmt: skip
    assert report.passed and report.compared == 3 * 4, str(report)
    outputs = next(iter(report.values.values()))
    assert outputs.shape == (3, 4) and np.abs(outputs).sum() > 0


def test_the_host_refuses_a_board_that_does_not_answer():
    design = read_design(network(np.random.default_rng(26), "LIF"))
    link = rtl.UartLink(rtl.uart.Replay(b"K" + b"X"))  # acknowledges the clear, not the step
    with pytest.raises(RuntimeError, match="did not acknowledge a step"):
        link.run(design, np.ones((1, 2, 12), np.int64))
    with pytest.raises(RuntimeError, match="sent 0 of the 8 bytes"):
        rtl.UartLink(rtl.uart.Replay(b"")).read_outputs(design)


def test_a_bitstream_for_the_ulx3s_behind_its_uart_shell(tmp_path):
    graph = network(np.random.default_rng(27), "LIF", n=(8, 6, 3))
    done = rtl.implement(graph, tmp_path, part="LFE5U-25F", board="ulx3s", progress=False)
    assert done.clock_mhz == 25 and done.meets_timing and done.bitstream.is_file()
    assert done.utilisation["TRELLIS_IO"][0] == 3  # the clock and the two UART lines
    assert "L4" in (tmp_path / "ulx3s.lpf").read_text()
    with pytest.raises(ValueError, match="carries"):
        rtl.implement(graph, tmp_path, part="LFE5UM-25F", board="ulx3s")
