"""NIR exchange: the round trip simulates bit for bit, mappings fold R dt / tau and Scale into
weights, and what NOLAR cannot express is refused, every such node named."""

import copy
import re
import warnings

import numpy as np
import pytest
from random_graphs import lif_arrays32, valid_network

from nolar import check, examples, ir, simulate_batch
from nolar.backend import registry
from nolar.interop.nir_conventions import CONVENTIONS

nir = pytest.importorskip("nir")
from nolar.nir import from_nir, to_nir  # noqa: E402

F32 = np.float32


def same_run(a, b, n_in, name="in"):
    x = np.random.default_rng(0).random((6, 30, n_in)) < 0.3
    ra = simulate_batch(
        a, {name: x}, record=tuple(n + ".v" for n, v in a.nodes.items() if isinstance(v, ir.LIF))
    )
    rb = simulate_batch(b, {name: x}, record=tuple(ra.records))
    assert all(ra.records[k].tobytes() == rb.records[k].tobytes() for k in ra.records)
    assert all(np.array_equal(ra.spike_counts[k], rb.spike_counts[k]) for k in ra.spike_counts)


@pytest.mark.parametrize("recurrent", [False, True], ids=["ff", "rec"])
def test_round_trip_simulates_bit_for_bit(tmp_path, recurrent):
    g, n_in = valid_network(np.random.default_rng(8), recurrent=recurrent, lif_params=lif_arrays32)
    before = copy.deepcopy(g)
    back = from_nir(to_nir(g, tmp_path / "g.nir"))
    for name, node in before.nodes.items():  # to_nir left the graph alone
        for key, value in node.to_dict().items():
            assert np.array_equal(g.nodes[name].to_dict()[key], value), (name, key)
    same_run(g, back, n_in)
    same_run(g, from_nir(tmp_path / "g.nir"), n_in)  # through the file too
    if recurrent:  # the back edge delivers the previous step's value in both
        assert list(back.nodes).index("rec") > list(back.nodes).index("lif1")


def test_examples_round_trip_with_simulate():
    g = examples.spiking_mlp(30, 20, 5, seed=1)
    back = from_nir(to_nir(g))
    cpu = registry.get_backend("cpu")
    x = {"input": (np.random.default_rng(1).random(30) < 0.4).astype(F32)}
    a, b = cpu.simulate(g, x, 60), cpu.simulate(back, x, 60)
    assert a.spike_counts == b.spike_counts
    assert a.outputs["output"].tobytes() == b.outputs["output"].tobytes()


def test_nir_semantics_are_mapped_by_forward_euler():
    # tau = 2 ms, dt = 1 ms: NOLAR tau 2 steps; R dt / tau = 0.5 * 3 = 1.5 folds into weights.
    n = nir.NIRGraph(
        nodes={
            "in": nir.Input(input_type={"input": np.array([2])}),
            "fc": nir.Affine(weight=np.array([[1.0, 2.0], [0.0, 1.0]]), bias=np.ones(2)),
            "lif": nir.LIF(
                tau=np.full(2, 2e-3), r=np.full(2, 3.0), v_leak=np.zeros(2), v_threshold=np.ones(2)
            ),
            "out": nir.Output(output_type={"output": np.array([2])}),
        },
        edges=[("in", "fc"), ("fc", "lif"), ("lif", "out")],
        type_check=False,
    )
    g = from_nir(n, dt=1e-3)
    assert list(g.nodes) == ["in", "fc", "lif", "out"]
    np.testing.assert_allclose(g.nodes["lif"].tau, [2.0, 2.0])
    np.testing.assert_allclose(g.nodes["fc"].weight, [[1.5, 3.0], [0.0, 1.5]])
    np.testing.assert_allclose(g.nodes["fc"].bias, [1.5, 1.5])
    exported = to_nir(g, dt=1e-3, factor_in_weights=True)  # R = 1: the factor in the weights
    np.testing.assert_allclose(exported.nodes["lif"].r, [1.0, 1.0])
    np.testing.assert_allclose(exported.nodes["fc"].weight, [[3.0, 6.0], [0.0, 3.0]])


def test_scale_folds_into_the_next_affine():
    n = nir.NIRGraph(
        nodes={
            "in": nir.Input(input_type={"input": np.array([2])}),
            "s": nir.Scale(scale=np.array([2.0, 3.0])),
            "fc": nir.Linear(weight=np.ones((1, 2))),
            "out": nir.Output(output_type={"output": np.array([1])}),
        },
        edges=[("in", "s"), ("s", "fc"), ("fc", "out")],
        type_check=False,
    )
    g = from_nir(n)
    assert list(g.nodes) == ["in", "fc", "out"] and ("in", "fc") in g.edges
    np.testing.assert_allclose(g.nodes["fc"].weight, [[2.0, 3.0]])


def test_what_cannot_be_expressed_is_listed_whole():
    n = nir.NIRGraph(
        nodes={
            "in": nir.Input(input_type={"input": np.array([2])}),
            "c": nir.Threshold(threshold=np.ones(2)),
            "d": nir.Delay(delay=np.ones(2)),
            "l": nir.LIF(
                tau=np.ones(2),
                r=np.ones(2),
                v_leak=np.zeros(2),
                v_threshold=np.ones(2),
                v_reset=np.full(2, -1.0),
            ),
            "out": nir.Output(output_type={"output": np.array([2])}),
        },
        edges=[("in", "c"), ("c", "d"), ("d", "l"), ("l", "out")],
        type_check=False,
    )
    with pytest.raises(ValueError) as err:
        from_nir(n)
    message = str(err.value)
    assert "c (Threshold)" in message and "d (Delay)" in message
    assert "l (LIF with v_reset != v_leak)" in message


def test_export_refuses_kinds_nir_is_not_given():
    g = examples.conv_classifier()
    with pytest.raises(ValueError, match="relu1 \\(ReLU\\)"):
        to_nir(g)


def test_a_sum_pool_arrives_as_a_sum_pool_and_leaves_as_one():
    n = nir.NIRGraph(
        nodes={
            "in": nir.Input(input_type={"input": np.array([1, 4, 4])}),
            "pool": nir.SumPool2d(
                kernel_size=np.array([2, 2]), stride=np.array([2, 2]), padding=np.array([0, 0])
            ),
            "flat": nir.Flatten(input_type={"input": np.array([1, 2, 2])}),
            "fc": nir.Affine(weight=np.ones((3, 4)), bias=np.zeros(3)),
            "out": nir.Output(output_type={"output": np.array([3])}),
        },
        edges=[("in", "pool"), ("pool", "flat"), ("flat", "fc"), ("fc", "out")],
        type_check=False,
    )
    g = from_nir(n)
    assert isinstance(g.nodes["pool"], ir.SumPool2d) and g.nodes["pool"].kernel_size == (2, 2)
    np.testing.assert_array_equal(g.nodes["fc"].weight, np.ones((3, 4)))  # nothing folded
    x = np.ones((1, 1, 1, 4, 4), bool)
    assert simulate_batch(g, {"in": x}).outputs["out"].tolist() == [[16.0, 16.0, 16.0]]
    assert isinstance(to_nir(g).nodes["pool"], nir.SumPool2d)


W2, W1, B = np.ones((3, 2, 3, 3)), np.ones((3, 2, 3)), np.zeros(3)


@pytest.mark.parametrize(
    ("node", "in_shape", "message"),
    [(nir.SumPool2d(np.array([2, 2]), np.array([1.5, 1.5]), np.array([0, 0])), (2, 6, 6),
      r"cannot express these NIR nodes: w \(SumPool2d with a non-integral stride \[1.5, 1.5\]\)"),
     (nir.AvgPool2d(np.array(2.5), np.array([2, 2]), np.array([0, 0])), (2, 6, 6),
      r"w \(AvgPool2d with a non-integral kernel_size 2.5\)"),
     (nir.Conv2d(None, W2, np.float64(2.7), 1, 1, 1, B), (2, 6, 6),
      r"w \(Conv2d with a non-integral stride 2.7\)"),
     (nir.Conv2d(None, W2, 1, np.array([1.0, np.nan]), 1, 1, B), (2, 6, 6),
      r"w \(Conv2d with a non-integral padding \[1.0, nan\]\)"),
     (nir.Conv2d((5, 5), W2, 1, 1, 1, 1, B), (2, 6, 6),
      r"input_shape the graph contradicts: w \(Conv2d with input_shape \(5, 5\), its input "
      r"\(2, 6, 6\) in the graph\)"),
     (nir.Conv1d(7, W1, 1, 1, 1, 1, B), (2, 6),
      r"w \(Conv1d with input_shape \(7,\), its input \(2, 6\) in the graph\)"),
     (nir.Conv2d((6, 6), W2, np.array([2.0, 2.0]), 1, 1, 1, B), (2, 6, 6), None),
     (nir.SumPool2d(np.array([2.0, 2.0]), np.array([2.0, 2.0]), np.array([0.0, 0.0])), (2, 6, 6),
      None)],
    ids=["pool-stride", "pool-kernel", "conv-stride", "conv-padding", "conv2d-input-shape",
         "conv1d-input-shape", "conv-whole", "pool-whole"],
)  # fmt: skip
def test_window_sizes_not_whole_or_against_the_graph_are_refused(node, in_shape, message):
    n = nir.NIRGraph(
        nodes={"input": nir.Input(np.array(in_shape)), "w": node, "output": nir.Output([1])},
        edges=[("input", "w"), ("w", "output")],
        type_check=False,
    )
    if message is None:  # whole numbers stored as floats are what they say
        g = from_nir(n)
        assert g.nodes["w"].stride in (2, (2, 2))
        return
    with pytest.raises(ValueError, match=message):
        from_nir(n)


def test_export_keeps_an_imported_models_kinds_shapes_and_values():
    rng = np.random.default_rng(2)
    n = nir.NIRGraph(
        nodes={
            "input": nir.Input(input_type={"input": np.array([3])}),
            "0": nir.Affine(weight=rng.normal(size=(2, 3)), bias=rng.normal(size=2)),
            "1": nir.LIF(
                tau=np.full(2, 5e-4),
                r=np.full(2, 5.0),
                v_leak=np.zeros(2),
                v_threshold=np.array([1.0, 0.5]),
                v_reset=np.zeros(2),
            ),
            "output": nir.Output(output_type={"output": np.array([2])}),
        },
        edges=[("input", "0"), ("0", "1"), ("1", "output")],
        type_check=False,
    )
    with pytest.warns(UserWarning, match="read without a convention"):
        again = to_nir(from_nir(n))
    assert {k: type(v).__name__ for k, v in again.nodes.items()} == {
        k: type(v).__name__ for k, v in n.nodes.items()
    }
    for name in ("tau", "v_leak", "v_threshold", "v_reset"):
        np.testing.assert_allclose(
            getattr(again.nodes["1"], name), getattr(n.nodes["1"], name), rtol=1e-6
        )
    np.testing.assert_allclose(again.nodes["0"].weight, n.nodes["0"].weight, rtol=1e-6)
    assert list(again.nodes["input"].input_type["input"]) == [3]


def _conv_lif(tau, channels=3):
    """input (2, 5, 5) -> Conv2d (3 channels) -> LIF over (channels, 5, 5), R = 1 and `tau`
    given per neuron, as SpikingJelly writes a LIFNode after a Conv2d."""
    rng = np.random.default_rng(3)
    shape = (channels, 5, 5)
    return nir.NIRGraph(
        nodes={
            "input": nir.Input(np.array([2, 5, 5])),
            "conv": nir.Conv2d((5, 5), rng.normal(size=(3, 2, 3, 3)), 1, 1, 1, 1,
                               rng.normal(size=3)),
            "lif": nir.LIF(tau=np.broadcast_to(tau, shape).copy(), r=np.ones(shape),
                           v_leak=np.zeros(shape), v_threshold=np.ones(shape),
                           v_reset=np.zeros(shape)),
            "output": nir.Output(np.array(shape)),
        },
        edges=[("input", "conv"), ("conv", "lif"), ("lif", "output")],
        type_check=False,
    )  # fmt: skip


def test_an_input_factor_per_neuron_but_one_per_channel_folds_into_the_convolution():
    factor = np.array([0.5, 0.25, 0.125])  # R dt / tau at dt = 1: powers of two, exact
    per_channel, taus = factor[:, None, None, None], 1 / factor[:, None, None]
    n = _conv_lif(taus)
    g = from_nir(n, dt=1.0)
    conv = n.nodes["conv"]
    np.testing.assert_array_equal(g.nodes["conv"].weight, F32(conv.weight) * per_channel)
    np.testing.assert_array_equal(g.nodes["conv"].bias, F32(conv.bias) * factor)
    np.testing.assert_array_equal(g.nodes["lif"].tau, np.broadcast_to(taus, (3, 5, 5)))
    # The same model written with the factor already in the weights (R = tau / dt: 1).
    folded = _conv_lif(taus)
    folded.nodes["conv"].weight = conv.weight * per_channel
    folded.nodes["conv"].bias = conv.bias * factor
    folded.nodes["lif"].r = folded.nodes["lif"].tau.copy()
    x = {"input": np.random.default_rng(4).random((4, 20, 2, 5, 5)) < 0.3}
    ours, theirs = (simulate_batch(m, x, record=("lif.v",)) for m in (g, from_nir(folded, dt=1.0)))
    assert ours.records["lif.v"].tobytes() == theirs.records["lif.v"].tobytes()
    assert np.array_equal(ours.spike_counts["lif"], theirs.spike_counts["lif"])
    assert ours.spike_counts["lif"].sum(axis=(0, 2, 3)).min() > 20  # every channel fires


@pytest.mark.parametrize(
    ("tau", "channels", "message"),
    [(np.arange(1.0, 76.0).reshape(3, 5, 5), 3,
      r"node 'lif': its input factor R\*dt/tau differs within output channel 0 of the Conv2d "
      r"'conv' that feeds it"),
     (2.0 + (np.arange(75).reshape(3, 5, 5) == 40), 3, "differs within output channel 1 of"),
     (np.full((2, 5, 5), 2.0), 2,
      "its input factor has 50 values, the Conv2d 'conv' that feeds it 3 output channels")],
    ids=["per-neuron", "one-neuron", "other-channels"],
)  # fmt: skip
def test_an_input_factor_a_convolution_cannot_carry_is_refused_naming_it(tau, channels, message):
    with pytest.raises(ValueError, match=message):
        from_nir(_conv_lif(tau, channels), dt=1.0)


def tampered(tmp_path, change):
    """A small valid .nir file, then `change(h5py.File)` applied to it."""
    h5py = pytest.importorskip("h5py")
    path = tmp_path / "m.nir"
    to_nir(examples.spiking_mlp(3, 2, 2, seed=1), path)
    with h5py.File(path, "a") as f:
        change(f)
    return path


def replace(f, key, **dataset):
    del f[key]
    f.create_dataset(key, **dataset)


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda p: (p / "t.nir").write_text("hello") and p / "t.nir",
         r"t.nir: not a NIR file \(.*signature"),
        (lambda p: tampered(p, lambda f: replace(f, "node/nodes/fc1/type", data="Bogus")),
         r"node types that nir .* does not know: 'Bogus' \(fc1\)"),
        (lambda p: tampered(p, lambda f: replace(
            f, "node/nodes/fc1/weight", shape=(40000, 40000), dtype="f8", chunks=(100, 100),
            compression="gzip")),
         r"damaged NIR file: its datasets declare far more data \(12,800,000,184 bytes\) than"),
        (lambda p: tampered(p, lambda f: replace(f, "node/nodes/fc1/weight", data="x")),
         r"nir cannot read this file|cannot|weight"),
        (lambda p: tampered(p, lambda f: [f.__setitem__(f"node/extra/k{i}", f["node/nodes/fc1/weight"])
                                          for i in range(3)]),
         "damaged NIR file: node/.* links an object a second time"),
        (lambda p: tampered(p, lambda f: f.__setitem__("node/ext", pytest.importorskip("h5py").ExternalLink("/etc/passwd", "/"))),
         "damaged NIR file: node/ext is a link to elsewhere"),
        (lambda p: tampered(p, lambda f: replace(f, "version", data="2.0.0")),
         r"m.nir: written by NIR 2.0.0, a major version this nir \(1\.\S+\) does not read"),
    ],
    ids=["not-hdf5", "unknown-type", "declared-size", "bad-field", "hard-links", "external-link",
         "major-version"],
)  # fmt: skip
def test_damaged_files_are_refused_with_the_files_name(tmp_path, make, message):
    with pytest.raises(ValueError, match=message):
        from_nir(make(tmp_path))


@pytest.mark.parametrize("version", ["0.1.0", "0.2.0", b"0.5.0", "1.9.0"])
def test_files_of_an_older_or_the_same_major_version_are_read(tmp_path, version):
    # nir 1.x reads what nir 0.x wrote: only a newer major version is refused (above).
    path = tampered(tmp_path, lambda f: replace(f, "version", data=version))
    same_run(examples.spiking_mlp(3, 2, 2, seed=1), from_nir(path), 3, "input")


def test_the_reset_is_what_the_importer_is_told_and_export_refuses_what_nir_cannot_carry():
    g = examples.spiking_mlp(4, 3, 2, seed=1)
    n = to_nir(g)
    n.nodes["lif1"].v_reset = np.full(3, -5.0)  # where NIR's neuron would go: not used
    back = from_nir(n, reset="subtract")
    assert {back.nodes[k].reset for k in ("lif1", "lif2")} == {"subtract"}
    with pytest.raises(ValueError, match="LIF with v_reset != v_leak"):
        from_nir(n)
    with pytest.raises(ValueError, match="reset must be one of"):
        from_nir(n, reset="zero")
    with pytest.raises(ValueError, match="NIR cannot carry reset 'subtract'"):
        to_nir(back)


def test_an_exponential_decay_exporter_is_stepped_exactly():
    nir = pytest.importorskip("nir")
    n = nir.NIRGraph(
        nodes={
            "in": nir.Input(input_type={"input": np.array([2])}),
            "fc": nir.Linear(weight=np.eye(2)),
            "lif": nir.LIF(
                tau=np.array([4.0, 8.0]), r=np.ones(2), v_leak=np.zeros(2), v_threshold=np.ones(2)
            ),
            "out": nir.Output(output_type={"output": np.array([2])}),
        },
        edges=[("in", "fc"), ("fc", "lif"), ("lif", "out")],
    )
    g = from_nir(n, dt=1.0, decay="exp")
    kept = 1 - np.exp(-1 / np.array([4.0, 8.0]))
    np.testing.assert_allclose(1 - 1 / g.nodes["lif"].tau, 1 - kept, rtol=1e-6)  # exp(-dt/tau)
    np.testing.assert_allclose(np.diag(g.nodes["fc"].weight), kept, rtol=1e-6)  # R(1 - e^-dt/tau)
    with pytest.raises(ValueError, match="decay must be 'euler' or 'exp'"):
        from_nir(n, decay="rk4")


def _recurrent_nir(rec_bias, feeds=("fc",)):
    """input -> fc -> lif, with lif -> rec -> lif: an Affine with a bias on the back edge."""
    nodes = {"input": nir.Input(np.array([2])),
             "lif": nir.LIF(tau=np.full(2, 1e-3), r=np.full(2, 10.0), v_leak=np.zeros(2),
                            v_threshold=np.ones(2), v_reset=np.zeros(2)),
             "rec": nir.Affine(np.eye(2) * 0.5, np.full(2, rec_bias)),
             "output": nir.Output(np.array([2]))}  # fmt: skip
    edges = [("input", "lif") if not feeds else ("input", feeds[0])]
    for name in feeds:
        nodes[name] = nir.Affine(np.eye(2), np.array([0.1, 0.2]))
        edges.append((name, "lif"))
    edges += [("lif", "rec"), ("rec", "lif"), ("lif", "output")]
    return nir.NIRGraph(nodes=nodes, edges=edges, type_check=False)


@pytest.mark.filterwarnings("ignore:convention='snntorch'")  # its caveat, tested below
def test_a_convention_sets_what_is_not_given_and_moves_recurrent_biases_forward():
    g = from_nir(_recurrent_nir(0.3), convention="snntorch")
    assert g.nodes["lif"].reset == "subtract_next"  # snnTorch's default Leaky
    assert g.nodes["rec"].bias is None  # added from the first step: carried by the forward Affine
    np.testing.assert_allclose(g.nodes["fc"].bias, [0.4, 0.5], rtol=1e-6)
    told = from_nir(_recurrent_nir(0.3), convention="snntorch", reset="leak", dt=1e-4)
    assert told.nodes["lif"].reset == "leak"  # what is given wins
    with pytest.warns(UserWarning, match="read without a convention"):
        plain = from_nir(_recurrent_nir(0.3))  # without: the engine's back edge, bias kept
    np.testing.assert_allclose(plain.nodes["rec"].bias, [0.3, 0.3], rtol=1e-6)


@pytest.mark.parametrize(
    ("graph", "kwargs", "message"),
    [(lambda: _recurrent_nir(0.3), {"convention": "lava"}, "convention must be one of"),
     (lambda: _recurrent_nir(0.3, feeds=()), {"convention": "snntorch"},
      "no single Affine feeds that node")],
    ids=["unknown", "nowhere-to-move-the-bias"],
)  # fmt: skip
def test_conventions_refuse_what_they_cannot_do(graph, kwargs, message):
    with pytest.raises(ValueError, match=message):
        from_nir(graph(), **kwargs)


def _one_lif(tau, r):
    return nir.NIRGraph(
        nodes={
            "input": nir.Input(np.array([3])),
            "fc": nir.Affine(np.eye(3, dtype=np.float32), np.zeros(3, np.float32)),
            "lif": nir.LIF(tau=np.full(3, tau), r=np.full(3, r), v_leak=np.zeros(3),
                           v_threshold=np.ones(3)),
            "output": nir.Output(np.array([3])),
        },
        edges=[("input", "fc"), ("fc", "lif"), ("lif", "output")],
    )  # fmt: skip


def test_an_infinite_tau_and_r_import_as_integrate_and_fire_without_a_warning():
    # snnTorch's beta = 1 writes tau = dt / (1 - beta) = inf and R = tau / dt = inf.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", "convention='snntorch'")  # its caveat, tested below
        g = from_nir(_one_lif(np.inf, np.inf), convention="snntorch")
    assert np.isinf(g.nodes["lif"].tau).all()
    np.testing.assert_array_equal(g.nodes["fc"].weight, np.eye(3))


@pytest.mark.parametrize(
    ("tau", "kwargs", "message"),
    [(2e-7, {}, r"tau 2e-07 s, read at dt = 0.0001 s, the default without a convention, is "
                r"0.002 steps, below one step: .* dt = 1e-08 s would make it 20 steps"),
     (2e-3, {"dt": 1e-10}, r"read at dt = 1e-10 s as given, is 2e\+07 steps, over 1,000,000 "
                           r"steps: nothing would leak; read it with convention='snntorch'"),
     (5.0, {"convention": "norse"}, r"at dt = 1e-06 s, norse's, is 5e\+06 steps.* "
                                    r"convention='sinabs' \(dt = 1\)"),
     # Exact decay: a snnTorch tau read at Sinabs's dt = 1 is 1 step in float32 (0.2% agree).
     (1e-3, {"convention": "sinabs"}, r"tau 0.001 s, read at dt = 1 s, sinabs's, is 0.001 "
                                      r"steps, below one step: the state would keep 0 of itself "
                                      r"each step; read it with convention='snntorch'"),
     (0.1, {"decay": "exp", "dt": 1.0}, r"is 0.1 steps, below one step: .* keep 4.5e-05 of "),
     (2e-3, {"decay": "exp", "dt": 1e-10}, r"2e\+07 steps, over 1,000,000 steps")],
)  # fmt: skip
@pytest.mark.filterwarnings("ignore:convention=")  # a convention's caveat, tested below
def test_time_constants_nobody_means_are_named_with_the_dt_that_fits(tau, kwargs, message):
    with pytest.warns(UserWarning, match=message):
        graph = from_nir(_one_lif(tau, 1.0), **kwargs)
    assert "lif-tau" in {f.code for f in check(graph)}  # and so does nolar.check


def _one_cuba(tau_syn, tau_mem):
    graph, ones = _one_lif(tau_mem, 1.0), np.ones(3)
    graph.nodes["lif"] = nir.CubaLIF(
        tau_syn=np.full(3, tau_syn),
        tau_mem=np.full(3, tau_mem),
        r=ones,
        v_leak=0 * ones,
        v_threshold=ones,
        w_in=ones,
    )
    return graph  # fmt: skip


@pytest.mark.parametrize(
    ("graph", "kwargs", "message"),
    [(lambda: _one_lif(2e-3, 20.0), {"dt": 1e-320},
      r"node 'lif': tau 0.002 s, read at dt = \S+ s as given, is more steps than float32 holds "
      r"\(3.4e\+38\); dt must be the time step its taus are written in"),
     (lambda: _one_lif(2e-3, 20.0), {"dt": 1e300}, "is fewer steps than float32 holds"),
     (lambda: _one_lif(2e-3, 20.0), {"dt": 1e-300, "convention": "sinabs"},
      "read at dt = 1e-300 s as given, is more steps"),
     (lambda: _one_cuba(5.0, 2e-3), {"dt": 1e-40}, "tau_syn 5 s, read at .* is more steps")],
    ids=["tiny", "huge", "exact-decay", "cuba-current"],
)  # fmt: skip
def test_a_dt_that_makes_a_time_constant_overflow_or_vanish_is_refused(graph, kwargs, message):
    with pytest.raises(ValueError, match=message):
        from_nir(graph(), **kwargs)


@pytest.mark.parametrize("dt", ["1e-4", 0, -1.0, True, None])
def test_dt_must_be_seconds_above_zero(dt):
    if dt is None:  # the default: no refusal
        from_nir(_one_lif(2e-3, 20.0), reset="leak")
        return
    with pytest.raises(ValueError, match="dt must be a number of seconds above 0"):
        from_nir(_one_lif(2e-3, 20.0), dt=dt)


@pytest.mark.parametrize("told", [{}, {"dt": 1e-4}, {"reset": "leak"}, {"decay": "euler"}])
def test_neurons_read_with_no_word_of_how_are_warned_about_once(told):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        from_nir(_one_lif(2e-3, 20.0), **told)
    assert len(caught) == (0 if told else 1)
    if not told:
        assert re.match(
            r"neurons \('lif'\) read without a convention, at dt = 0.0001 s with reset 'leak' "
            r"and forward Euler: .*\('snntorch', 'norse', 'sinabs', 'rockpool', 'spikingjelly'\), "
            r"or dt=, reset= and decay=",
            str(caught[0].message),
        )


def test_our_own_graphs_are_read_at_the_dt_they_were_written_with(tmp_path):
    g = examples.spiking_mlp(4, 3, 2, seed=1)
    written = to_nir(g, tmp_path / "m.nir", dt=1e-3)
    for ours in (written, tmp_path / "m.nir"):  # no warning: pytest turns one into an error
        np.testing.assert_array_equal(from_nir(ours).nodes["lif1"].tau, g.nodes["lif1"].tau)
    told = from_nir(tmp_path / "m.nir", dt=1e-4)  # a dt given wins
    np.testing.assert_allclose(told.nodes["lif1"].tau, g.nodes["lif1"].tau * 10)


@pytest.mark.parametrize("convention", sorted(CONVENTIONS))
def test_a_conventions_caveat_is_shown_once_when_it_reads_neurons(convention):
    meant = CONVENTIONS[convention]
    with pytest.warns(UserWarning) as caught:
        from_nir(_one_lif(20 * meant.dt, 1.0), convention=convention)  # 20 steps: no other
    assert [str(w.message) for w in caught] == [f"convention={convention!r}: {meant.note}"]
    dense = nir.NIRGraph(
        nodes={"input": nir.Input(np.array([2])), "fc": nir.Linear(np.eye(2)),
               "output": nir.Output(np.array([2]))},
        edges=[("input", "fc"), ("fc", "output")],
    )  # fmt: skip
    from_nir(dense, convention=convention)  # no neurons, no caveat (a warning would fail)
    # A dt or a reset given: the caller has settled what the caveat is about.
    from_nir(_one_lif(20 * meant.dt, 1.0), convention=convention, dt=meant.dt)
    from_nir(_one_lif(20 * meant.dt, 1.0), convention=convention, reset=meant.reset)
