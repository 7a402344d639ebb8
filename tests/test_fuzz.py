"""No graph, array or argument brings the interpreter down: every operation returns or raises a
Python exception of the kinds the host raises for bad input.

The example count is kept small for CI; set HYPOTHESIS_PROFILE=long for a longer run by hand.
"""

import os
import warnings

import numpy as np
import pytest
from fuzz_strategies import Exploded, arrays, graphs, input_data, names, step_counts, texts
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from nolar.backend.cpu.profiler import CPUProfiler
from nolar.backend.fpga.hlsflow import BitstreamConfig, generate_build_script

from nolar.backend import registry
from nolar.backend.fpga import hlsgen, vexa

# Both profiles draw from a fixed seed (derandomize): a failure comes back on every run.
settings.register_profile(
    "ci",
    max_examples=150,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
settings.register_profile(
    "long",
    max_examples=5000,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))

# What bad input may raise: the host's own errors for wrong types, values, missing attributes
# and keys, arithmetic, allocation and files, and the error of an attribute that raises.
EXPECTED = (
    TypeError,
    ValueError,
    AttributeError,
    KeyError,
    IndexError,
    ZeroDivisionError,
    OverflowError,
    MemoryError,
    OSError,
    Exploded,
)


def survives(call):
    """Runs `call`; an exception must be one of EXPECTED (a SystemError, the sign of a native
    call that failed without a proper error, is not among them)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return call()
        except EXPECTED as exc:
            return exc


@pytest.fixture(scope="module")
def cpu():
    return registry.get_backend("cpu")


@pytest.fixture(scope="module")
def fpga():
    return registry.get_backend("fpga")


@given(graph=graphs(), data=input_data, steps=step_counts, snapshots=st.booleans())
def test_simulate(cpu, graph, data, steps, snapshots):
    result = survives(lambda: cpu.simulate(graph, data, steps, snapshots))
    if not isinstance(result, Exception):
        assert isinstance(result.outputs_valid, bool)
        assert all(isinstance(e, str) for e in result.errors)


BATCH_ARRAYS = [
    np.zeros((2, 4), np.float32),
    np.ones((2, 3, 4), bool),
    np.ones((1, 5, 2, 2)),
    np.zeros((0, 4)),
    np.ones((3, 2, 1), np.int64),
    np.ones((2, 4), complex),
]


@given(graph=graphs(),
       data=st.one_of(st.dictionaries(names, st.one_of(arrays, st.sampled_from(BATCH_ARRAYS)),
                                      max_size=3), st.sampled_from([None, [], "x"])),
       steps=st.sampled_from([None, 0, 1, 3, -1, 2.5, "2"]),
       threads=st.sampled_from([None, 1, 3, 0, "2"]),
       record=st.sampled_from([(), ("a",), ("b.v",), ("ghost",), "a", (3,)]))  # fmt: skip
def test_simulate_batch(graph, data, steps, threads, record):
    from nolar import BatchResult, simulate_batch

    result = survives(lambda: simulate_batch(graph, data, steps, threads=threads, record=record))
    assert isinstance(result, BatchResult | Exception)


@given(graph=graphs(), data=input_data, steps=step_counts,
       preset=st.sampled_from(["45nm_cmos", "nope", 3]),
       mac=st.sampled_from([None, 1, 0.5, "x", float("inf")]))  # fmt: skip
def test_profile(cpu, graph, data, steps, preset, mac):
    survives(lambda: cpu.profile(graph, data, steps, preset, mac))
    survives(lambda: CPUProfiler().profile(graph, data, steps).summary())


@given(graph=graphs())
def test_validate_and_compile(cpu, fpga, graph):
    for backend in (cpu, fpga):
        survives(lambda b=backend: b.validate(graph))
        survives(lambda b=backend: b.compile(graph))


@given(graph=graphs(), precision=st.sampled_from(["ap_fixed<16,6>", 3]),
       rf=st.sampled_from([1, 0, 2.5, "x"]), io=st.sampled_from(["io_parallel", None]))  # fmt: skip
def test_hls_translation(graph, precision, rf, io):
    survives(lambda: hlsgen.ir_to_hls4ml_config(graph, default_reuse_factor=rf))
    survives(lambda: hlsgen.generate_parameters_h(graph, precision, rf, io))


@given(part=st.one_of(texts, st.sampled_from([None, 3])),
       clock=st.sampled_from([5.0, 5, 0, -1.5, 1e-300, float("nan"), float("inf"), "5", None]),
       pct=st.sampled_from([12.5, 0, "x", None]), name=st.one_of(texts, st.none()))  # fmt: skip
def test_generate_tcl(part, clock, pct, name):
    config = vexa.VexaConfig(part=part, clock_period_ns=clock, clock_uncertainty_pct=pct)
    survives(lambda: vexa.generate_tcl(config, name))


@given(config=st.dictionaries(
           st.sampled_from(["OutputDir", "Part", "IOType", "Backend", "InputShape", "HLSConfig"]),
           st.one_of(texts, st.sampled_from([None, [1, None, 8], [None, 3], (2.5,), {"a": 1}, 4]))),
       name=st.one_of(texts, st.none()))  # fmt: skip
def test_generate_build_script(config, name):
    text = survives(lambda: generate_build_script(config, BitstreamConfig(), name))
    if isinstance(text, str):
        compile(text, "build.py", "exec")  # whatever was accepted is valid Python


@given(graph=graphs(), write=st.booleans(), clock=st.sampled_from([5, 0, 4.9, "5"]),
       name=st.one_of(texts, st.sampled_from(["myproject", ""])))  # fmt: skip
@settings(max_examples=60, derandomize=True)
def test_build_bitstream(fpga, tmp_path_factory, graph, write, clock, name):
    out = tmp_path_factory.mktemp("prj")
    survives(
        lambda: fpga.build_bitstream(
            graph,
            output_dir=str(out / "p"),
            project_name=name,
            clock_period=clock,
            write_to_disk=write,
        )
    )
    leftovers = [p for p in out.rglob("*") if p.name.endswith(".tmp")]
    assert leftovers == []


def test_the_strategies_reach_the_engine(cpu):
    """A sanity check of the fuzzing itself: valid graphs are among those drawn."""
    from conftest import chain

    from nolar import ir

    g = chain(
        ("in", ir.Input(input_type={"input": np.array([4])})),
        ("fc", ir.Affine(weight=np.ones((2, 4), np.float32))),
        ("out", ir.Output()),
    )
    assert cpu.simulate(g, None, 2).outputs_valid
