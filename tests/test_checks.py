"""nolar.check: each silent resolution of the engine and the FPGA flow is reported."""

import numpy as np
import pytest
from conftest import chain

import nolar
from nolar import examples, ir

F32 = np.float32


def mlp():
    return examples.spiking_mlp(10, 8, 4, seed=3)


def x(n=10):
    return {"input": np.zeros(n, F32)}


def codes(findings):
    return [(f.severity, f.node, f.code) for f in findings]


def test_a_sound_graph_has_no_findings():
    assert nolar.check(mlp()) == [] and nolar.check(mlp(), x()) == []
    assert nolar.check(mlp(), x(), fpga=True, part="xczu9eg-ffvb1156-2-i", clock_period=5) == []


def with_change(change):
    g = mlp()
    change(g)
    return g


def add(g, name, node, src):
    g.add_node(name, node)
    g.add_edge(src, name)


# (graph change, input_data, expected (severity, node, code) among the findings)
CASES = {
    "affine columns": (lambda g: setattr(g.nodes["fc1"], "weight", np.ones((8, 7), F32)), None,
                       ("error", "fc1", "affine-shape")),
    "lif too few inputs": (lambda g: setattr(g.nodes["lif1"], "v_threshold", np.ones(9, F32)),
                           None, ("error", "lif1", "lif-shape")),
    "lif too many inputs": (lambda g: setattr(g.nodes["lif2"], "v_threshold", np.ones(3, F32)),
                            None, ("error", "lif2", "lif-shape")),
    "unequal join": (lambda g: g.add_edge("input", "lif1"), None, ("error", "lif1", "join-shape")),
    "nan weight": (lambda g: g.nodes["fc2"].weight.__setitem__((0, 0), np.nan), None,
                   ("error", "fc2", "not-finite")),
    "complex weight": (lambda g: setattr(g.nodes["fc2"], "weight", np.ones((4, 8), complex)),
                       None, ("error", "fc2", "dtype")),
    "integer weight": (lambda g: setattr(g.nodes["fc2"], "weight", np.ones((4, 8), int)), None,
                       ("warning", "fc2", "dtype")),
    "tau below one": (lambda g: setattr(g.nodes["lif1"], "tau", np.full(8, 0.5, F32)), None,
                      ("error", "lif1", "lif-tau")),
    "tau of one": (lambda g: setattr(g.nodes["lif1"], "tau", 1.0), None,
                   ("warning", "lif1", "lif-tau")),
    "tau just above one": (lambda g: setattr(g.nodes["lif1"], "tau", np.full(8, 1.005, F32)),
                           None, ("warning", "lif1", "lif-tau")),
    "tau too long to leak": (lambda g: setattr(g.nodes["lif1"], "tau", 5e7), None,
                             ("warning", "lif1", "lif-tau")),
    "nan threshold": (lambda g: g.nodes["lif2"].v_threshold.__setitem__(1, np.inf), None,
                      ("error", "lif2", "not-finite")),
    "missing node": (lambda g: g.add_edge("fc2", "ghost"), None, (("error", None, "missing-node"))),
    "conv passed through by simulate": (lambda g: add(g, "conv", ir.Conv2d(weight=np.ones((1, 1, 3, 3))),
                                                      "lif2"), None,
                                        ("warning", "conv", "simulate-passes-through")),
    "conv on a flat input": (lambda g: add(g, "conv", ir.Conv2d(weight=np.ones((1, 1, 3, 3))),
                                           "lif2"), None, ("error", "conv", "conv-shape")),
    "spiking affine": (lambda g: add(g, "sa", ir.SpikingAffine(weight=np.ones((4, 4))), "lif2"),
                       None, ("error", "sa", "weights-ignored")),
    "relu passed through by simulate": (lambda g: add(g, "relu", ir.ReLU(features=4), "lif2"), None,
                            ("warning", "relu", "simulate-passes-through")),
    "unfed node": (lambda g: g.add_node("lonely", ir.Affine(weight=np.ones((2, 2)))), None,
                   ("warning", "lonely", "no-input")),
    "output of two": (lambda g: g.add_edge("lif1", "output"), None,
                      ("warning", "output", "output-join")),
    "2-D input": (lambda g: None, {"input": np.zeros((5, 10), F32)},
                  ("error", "input", "input-flattened")),
    "unknown input name": (lambda g: None, {"input": np.zeros(10, F32), "inpt": np.zeros(10)},
                           ("error", None, "input-name")),
    "input name of another node": (lambda g: None, {"input": np.zeros(10, F32),
                                                    "fc1": np.zeros(8)},
                                   ("error", None, "input-name")),
    "input left out": (lambda g: None, {}, ("error", "input", "input-missing")),
    "bool input": (lambda g: None, {"input": np.zeros(10, bool)},
                   ("warning", "input", "dtype")),
    "object input": (lambda g: None, {"input": np.zeros(10, object)},
                     ("error", "input", "dtype")),
}  # fmt: skip


@pytest.mark.parametrize(("change", "inputs", "expected"), CASES.values(), ids=CASES.keys())
def test_each_mistake_is_reported(change, inputs, expected):
    assert expected in codes(nolar.check(with_change(change), inputs))


def test_errors_come_first_in_graph_order_and_read_well():
    g = with_change(lambda g: setattr(g.nodes["fc2"], "weight", np.ones((4, 5), F32)))
    add(g, "relu", ir.ReLU(features=4), "lif2")
    findings = nolar.check(g, {"input": np.zeros((2, 5), F32)})
    assert [f.severity for f in findings] == sorted(f.severity for f in findings)
    assert str(findings[0]).startswith("error: node 'input': a 2-D array of shape (2, 5)")
    assert any(
        str(f).startswith("error: node 'fc2': weight has 5 columns but its input has 8")
        for f in findings
    )


@pytest.mark.parametrize(
    ("value", "note"),
    [(np.zeros((3, 10), bool), "read as a batch of 3 samples of shape (10,) (the same value"),
     (np.zeros((3, 7, 10), np.int8), "read as a batch of 3 samples of 7 steps of shape (10,)")],
)  # fmt: skip
def test_a_batch_is_checked_as_simulate_batch_reads_it(value, note):
    findings = nolar.check(mlp(), {"input": value}, batch=True)
    assert [(f.severity, f.code) for f in findings] == [("info", "input-batch")]
    assert note in findings[0].message
    assert "no errors or warnings" in nolar.sim.checks.describe(findings)
    # Read as one sample, the same array is an error: it would be flattened.
    assert ("error", "input", "input-flattened") in codes(nolar.check(mlp(), {"input": value}))


def test_a_batch_of_no_fitting_shape_is_one_error():
    findings = nolar.check(mlp(), {"input": np.zeros((3, 2, 2, 10), F32)}, batch=True)
    assert codes(findings) == [("error", "input", "input-batch")]
    assert "neither (batch, 10) nor (batch, steps, 10)" in findings[0].message


def _one_node(node, shape):
    from nolar.sim.checks import shape_pass

    g = ir.Graph({"i": ir.Input(input_type=None), "n": node, "o": ir.Output()},
                 [("i", "n"), ("n", "o")])  # fmt: skip
    found = shape_pass(g, {"i": shape})
    return found.shapes["n"], [(f.code, f.message) for f in found.findings if f.node == "n"]


_LIF = {"tau": 2.0, "v_threshold": np.ones(2, F32), "v_leak": 0.0}


@pytest.mark.parametrize(
    "node, shape, code, text",
    [
        # an output beyond what 128 bits hold, counted exactly
        (ir.MaxPool2d(kernel_size=1), (2**62,) * 3, "pool-shape", f"holds {2**186} values"),
        # texts that UTF-8 cannot hold are no names, not an encoding error
        (ir.LIF(**_LIF, reset="\ud800"), (2,), "lif-reset", "is not one of"),
        (ir.LIF(**_LIF, spikes="\ud800"), (2,), "lif-spikes", "is not one of"),
        (ir.MaxPool2d(kernel_size=3, padding="\ud800"), (1, 4, 4), "pool-shape", "'valid'"),
        # read once: a padding given as an iterator
        (ir.MaxPool2d(kernel_size=1, padding=iter([1, 1])), (1, 4, 4), "pool-shape",
         "padding (1, 1) beyond half the kernel (1, 1)"),
        (ir.Affine(weight=np.array([["1", "2"]], dtype=np.dtypes.StringDType())), (2,),
         "dtype", "cannot compute with as numbers"),
        (ir.ReLU(features=4, negative_slope=10**400), (4,), "relu-slope", "not a finite"),
    ],
)  # fmt: skip
def test_odd_values_give_their_finding(node, shape, code, text):
    _, found = _one_node(node, shape)
    assert any(c == code and text in m for c, m in found), found


def test_an_input_with_no_values_has_none_whatever_its_other_sizes():
    assert _one_node(ir.Affine(weight=np.ones((3, 4), F32)), (2**40, 2**40, 0))[0] == (0,)


def test_a_back_edge_is_followed_with_the_previous_steps_value():
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([4])})),
        ("fc", ir.Affine(weight=np.ones((4, 4), F32))),
        ("lif", ir.LIF(tau=2.0, v_threshold=np.ones(4, F32), v_leak=0.0)),
    )
    assert nolar.check(g) == []
    g.add_node("rec", ir.Affine(weight=np.ones((3, 4), F32)))
    g.add_edge("lif", "rec")
    g.add_edge("rec", "fc")  # a 3-vector joins the 4-vector input of fc from step 2 on
    assert ("error", "fc", "join-shape") in codes(nolar.check(g))


@pytest.mark.parametrize(
    ("options", "change", "expected"),
    [
        ({"clock_period": 0}, None, ("error", None, "clock")),
        ({"reuse_factor": 0}, None, ("error", None, "reuse-factor")),
        ({}, lambda g: setattr(g.nodes["fc1"], "reuse_factor", 0),
         ("error", "fc1", "reuse-factor")),
        ({"part": "xc7a35t"}, None, ("warning", None, "part")),
        ({}, lambda g: g.nodes["lif1"].tau.__setitem__(0, 3.0),
         ("warning", "lif1", "lif-per-neuron")),
        ({}, lambda g: g.add_edge("lif2", "fc1"), ("error", None, "cyclic")),
        ({}, lambda g: add(g, "drop", ir.Dropout(), "lif2"), ("error", "drop", "fpga-kind")),
    ],
)  # fmt: skip
def test_fpga_findings(options, change, expected):
    g = with_change(change) if change else mlp()
    assert expected in codes(nolar.check(g, fpga=True, **options))
    assert expected not in codes(nolar.check(g, **options))
