"""Nothing leaks, threads agree, and the generated scripts stay inert whatever the names."""

import ast
import functools
import os
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest
from conftest import chain
from hypothesis import given, settings
from hypothesis import strategies as st
from nolar.backend.fpga.hlsflow import BitstreamConfig, generate_build_script

from nolar import examples, ir
from nolar.backend import registry
from nolar.backend.fpga import hlsgen, vexa


def small_graph():
    return chain(
        ("in", ir.Input(input_type={"input": np.array([4])})),
        ("fc", ir.Affine(weight=np.ones((3, 4), np.float32), bias=np.zeros(3, np.float32))),
        (
            "lif",
            ir.LIF(tau=np.full(3, 2.0, np.float32), v_threshold=np.ones(3, np.float32), v_leak=0.0),
        ),
        ("out", ir.Output()),
    )


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.skipif(sys.platform != "linux", reason="reads /proc")
def test_repeated_calls_leak_neither_memory_nor_references():
    cpu, fpga = registry.get_backend("cpu"), registry.get_backend("fpga")
    graph = small_graph()
    x = np.array([1.0, 0.0, 2.0, 0.5], np.float32)
    arrays = [
        x,
        *(
            getattr(graph.nodes[n], a)
            for n, a in [("fc", "weight"), ("fc", "bias"), ("lif", "tau"), ("lif", "v_threshold")]
        ),
    ]
    operations = [
        lambda: cpu.simulate(graph, {"in": x}, 3, True),
        lambda: cpu.profile(graph, {"in": x}, 3).summary(),
        lambda: cpu.validate(graph),
        lambda: cpu.compile(graph),
        lambda: fpga.validate(graph),
        lambda: fpga.build_bitstream(graph),
        lambda: hlsgen.ir_to_hls4ml_config(graph),
        lambda: hlsgen.generate_parameters_h(graph),
        lambda: vexa.generate_tcl(vexa.VexaConfig()),
        lambda: cpu.simulate(graph, {"in": [1]}, 1),  # an error path
    ]
    for op in operations:  # warm caches and pools first
        for _ in range(200):
            try:
                op()
            except TypeError:
                pass
    counts = [sys.getrefcount(a) for a in arrays]
    before = resident_bytes()
    for op in operations:
        for _ in range(10_000):
            try:
                op()
            except TypeError:
                pass
    grown = resident_bytes() - before
    # Under AddressSanitizer freed memory is held in quarantine: LeakSanitizer judges there.
    if not os.environ.get("NOLAR_SANITIZED"):
        assert grown < 16 * 2**20, f"resident memory grew by {grown / 2**20:.1f} MiB"
    assert [sys.getrefcount(a) for a in arrays] == counts


def test_threads_agree_with_one_after_the_other():
    cpu = registry.get_backend("cpu")
    graph = examples.spiking_mlp(300, 400, 20)
    x = {"input": (np.random.default_rng(0).random(300) < 0.3).astype(np.float32)}
    expected = cpu.simulate(graph, x, 120, True)
    expected_profile = cpu.profile(graph, x, 120)
    results, failures = [], []

    def work():
        try:
            for _ in range(3):
                results.append((cpu.simulate(graph, x, 120, True), cpu.profile(graph, x, 120)))
        except Exception as exc:  # noqa: BLE001 - reported below
            failures.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == [] and len(results) == 12
    for sim, prof in results:
        assert sim.spike_counts == expected.spike_counts
        for name, value in expected.outputs.items():
            np.testing.assert_array_equal(sim.outputs[name], value)
        assert len(sim.node_states) == len(expected.node_states)
        assert prof.energy_estimate_uj == expected_profile.energy_estimate_uj
        assert prof.spike_counts == expected_profile.spike_counts


# ---- the generated scripts ----

ADVERSARIAL = st.text(
    alphabet=st.sampled_from([*"ab_-./ \"'\n\r\t[]{}$;#()`|&<>*?~\\", "\u2028", "\x00"]),
    max_size=10,
)

# tclsh with every HLS command defined to record its name and word count, and any other
# command recorded as UNKNOWN instead of run.
TCL_RECORDER = r"""
set calls {}
foreach cmd {open_project set_top add_files open_solution set_part create_clock
             set_clock_uncertainty csim_design csynth_design export_design} {
    proc $cmd args "lappend ::calls \[list $cmd \[llength \$args\]\]"
}
proc unknown args { lappend ::calls [list UNKNOWN [lindex $args 0]] }
rename exit _exit
proc exit args { puts $::calls }
"""


def tcl_calls(script):
    run = subprocess.run(
        ["tclsh"], input=TCL_RECORDER + script, capture_output=True, text=True, timeout=30
    )
    return run.returncode, run.stdout.strip(), run.stderr


def python_shape(text):
    """The script's statements with every string constant blanked: what it does, not the
    names it prints."""
    tree = ast.parse(text)
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            node.value = ""
    return ast.dump(tree)


ORDINARY = {
    "OutputDir": "prj",
    "Part": "xc7z020clg400-1",
    "IOType": "io_parallel",
    "Backend": "Vivado",
    "InputShape": [1, 4],
    "HLSConfig": {"Model": {}},
}


@given(value=ADVERSARIAL, key=st.sampled_from(["OutputDir", "Part", "IOType", "Backend", "name"]))
@settings(max_examples=200, deadline=None, derandomize=True)
def test_build_script_keeps_its_statements(value, key):
    config = dict(ORDINARY)
    name = "net"
    if key == "name":
        name = value
    else:
        config[key] = value
    try:
        text = generate_build_script(config, BitstreamConfig(), name)
    except ValueError as err:
        assert "would change what the generated script does" in str(err)
        return
    assert python_shape(text) == python_shape(
        generate_build_script(ORDINARY, BitstreamConfig(), "net")
    )


@pytest.mark.skipif(shutil.which("tclsh") is None, reason="needs Debian's tclsh")
@given(name=ADVERSARIAL, part=ADVERSARIAL)
@settings(max_examples=60, deadline=None, derandomize=True)
def test_tcl_script_runs_only_its_own_commands(name, part):
    try:
        script = vexa.generate_tcl(vexa.VexaConfig(part=part), name)
    except ValueError as err:
        assert "would change what the generated script does" in str(err)
        return
    code, calls, err = tcl_calls(script)
    assert code == 0, err
    # The same commands, each with the same number of words (an empty name leaves set_top
    # without one, as written).
    assert calls == ordinary_tcl_calls(name == "")


@functools.cache
def ordinary_tcl_calls(empty_name):
    return tcl_calls(vexa.generate_tcl(vexa.VexaConfig(), "" if empty_name else "net"))[1]


def test_tcl_recorder_sees_the_default_script():
    _, calls, _ = tcl_calls(vexa.generate_tcl(vexa.VexaConfig(), "net"))
    assert calls.startswith("{open_project 2} {set_top 1} {add_files 3} {add_files 4}")
    assert "UNKNOWN" not in calls and calls.endswith("{export_design 2}")
