"""evaluate: the same answer however the work is split (batch size, threads, Dask workers, a
worker lost mid-run), the energy formula, rate coding, and the errors."""

import os
import signal
import threading
import time

import numpy as np
import pytest
from conftest import chain

from nolar import evaluate, examples, ir, simulate_batch

F32 = np.float32
FIELDS = ["predictions", "output_counts", "spikes", "synaptic_ops", "energy_uj", "dense_macs"]


def same(a, b):
    return all(np.array_equal(getattr(a, f), getattr(b, f)) for f in FIELDS) and (
        a.accuracy == b.accuracy
    )


@pytest.fixture(scope="module")
def task():
    rng = np.random.default_rng(21)
    graph = examples.spiking_mlp(64, 80, 10, seed=2)
    x = rng.random((700, 64)).astype(F32)
    y = rng.integers(0, 10, 700)
    return graph, x, y, evaluate(graph, x, y, n_steps=30, batch_size=256)


@pytest.mark.parametrize(("batch_size", "threads"), [(1000, 1), (33, 2), (7, 1), (256, 3)])
def test_the_split_does_not_change_the_result(task, batch_size, threads):
    graph, x, y, reference = task
    assert same(
        evaluate(graph, x, y, n_steps=30, batch_size=batch_size, threads=threads), reference
    )
    assert reference.predictions.dtype == np.int64 and reference.output_counts.shape == (700, 10)
    assert 0.0 <= reference.accuracy <= 1.0


def test_a_dask_array_is_read_shard_by_shard(task):
    da = pytest.importorskip("dask.array")
    graph, x, y, reference = task
    assert same(
        evaluate(graph, da.from_array(x, chunks=100), y, n_steps=30, batch_size=64), reference
    )


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def test_a_local_cluster_gives_the_same_result(task, cluster):
    da = pytest.importorskip("dask.array")
    graph, x, y, reference = task
    assert same(evaluate(graph, x, y, n_steps=30, batch_size=50, client=cluster), reference)
    address = cluster.scheduler.address  # a scheduler's address: connected for the call
    assert same(evaluate(graph, x, y, n_steps=30, batch_size=100, client=address), reference)
    assert same(
        evaluate(graph, da.from_array(x, chunks=128), y, n_steps=30, batch_size=50, client=cluster),
        reference,
    )


def test_a_worker_lost_mid_run_costs_only_its_shards(cluster):
    rng = np.random.default_rng(5)
    graph = examples.spiking_mlp(784, 400, 10, seed=3)
    x = rng.random((3000, 784)).astype(F32) * 0.3
    reference = evaluate(graph, x, n_steps=60, batch_size=100)
    pids = list(cluster.run(os.getpid).values())
    started = threading.Event()
    results, done = {}, []

    def progress(samples_done, n):
        done.append(samples_done)
        started.set()

    def run():
        results["ev"] = evaluate(
            graph, x, n_steps=60, batch_size=100, client=cluster, progress=progress
        )

    runner = threading.Thread(target=run)
    runner.start()
    assert started.wait(120)  # the first shards are back: the run is under way
    os.kill(pids[0], signal.SIGKILL)
    assert done[-1] < len(x)  # killed mid-run
    runner.join(300)
    assert not runner.is_alive() and same(results["ev"], reference)
    deadline = time.monotonic() + 60
    while len(cluster.scheduler_info()["workers"]) < 2 and time.monotonic() < deadline:
        time.sleep(0.2)  # the nanny brings the worker back for the tests after this one


def test_energy_formula_on_a_hand_computed_case():
    # Input [1, 0] every step into W = [[1, 0], [0, 0]] and two integrate-and-fire neurons of
    # threshold 1: neuron 0 fires every step, neuron 1 never.
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([2])})),
        ("fc", ir.Affine(weight=np.array([[1, 0], [0, 0]], F32), bias=np.zeros(2, F32))),
        ("lif", ir.LIF(tau=np.full(2, np.inf, F32), v_threshold=np.ones(2, F32), v_leak=0.0)),
        ("out", ir.Output()),
    )
    steps = 10
    ev = evaluate(
        g,
        np.array([[1.0, 0.0]], F32),
        np.array([0]),
        n_steps=steps,
        encoding="constant",
        energy_preset="45nm_cmos",
    )
    assert ev.output_counts.tolist() == [[10, 0]] and ev.accuracy == 1.0
    # Input 0 (a 1: an accumulate) reaches the one nonzero weight of its column.
    assert ev.spikes.tolist() == [10] and ev.synaptic_ops.tolist() == [steps]
    assert ev.effective_acs.tolist() == [steps] and ev.effective_macs.tolist() == [0]
    assert ev.dense_macs.tolist() == [4 * steps]
    state = 2 * steps  # two neurons' state read and written every step
    mac, spike, read, write = 0.9, 0.1, 5.0, 5.0
    ac = mac * 0.9 / 4.6
    expected = (steps * ac + 10 * spike + (steps + state) * read + state * write) / 1e6
    assert ev.energy_uj.tolist() == pytest.approx([expected], rel=1e-12)
    weight_words = (16 + 8) // 4  # a 2x2 float32 weight and a 2-entry bias, read once
    dense = (4 * steps * mac + 10 * spike + (weight_words + state) * read + state * write) / 1e6
    assert ev.dense_energy_uj.tolist() == pytest.approx([dense], rel=1e-12)
    assert "accuracy:                 100.00%" in ev.summary()
    assert ev.activation_sparsity.tolist() == [0.5] and ev.connection_sparsity == 0.75
    assert ev.footprint_bytes == 4 * (4 + 2) + 4 * 3 * 2  # weights, bias; 3 parameters x 2
    assert ev.neurobench() == {
        "Footprint": 48, "ConnectionSparsity": 0.75, "ActivationSparsity": 0.5, "ActivationSparsityByLayer": {"lif": 0.5},
        "SynapticOperations": {"Effective_MACs": 0.0, "Effective_ACs": 10.0, "Dense": 40.0},
        "ClassificationAccuracy": 1.0,
    }  # fmt: skip
    # Real values cost multiply-accumulates; an accumulate's energy can be given.
    real = evaluate(g, np.array([[0.5, 2.0]], F32), n_steps=steps, encoding="constant",
                    energy_preset="45nm_cmos", ac_energy=0.0)  # fmt: skip
    assert real.effective_macs.tolist() == [steps] and real.effective_acs.tolist() == [0]
    assert real.ac_energy_pj == 0.0


def test_a_layer_read_only_by_the_next_step_is_not_counted_at_the_last_step():
    # fc -> lif, lif -> rec -> fc (a back edge): rec's result of the last step is never read.
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([2])})),
        ("fc", ir.Affine(weight=np.eye(2, dtype=F32))),
        ("lif", ir.LIF(tau=np.full(2, np.inf, F32), v_threshold=np.full(2, 0.5, F32), v_leak=0.0)),
        ("out", ir.Output()),
    )
    g.add_node("rec", ir.Affine(weight=np.array([[0, 1], [1, 0]], F32)))
    g.add_edge("lif", "rec")
    g.add_edge("rec", "fc")
    x = np.array([[1.0, 0.0]], F32)
    ev = evaluate(g, x, n_steps=4, encoding="constant")
    run = simulate_batch(g, {"in": x}, 4, record=("lif", "rec"))
    per_step = run.records["lif"][0].sum(axis=1)  # each spike reaches one weight of rec
    assert ev.layers["rec"].effective_acs.tolist() == [int(per_step[:-1].sum())]
    # fc reads the input and the step before's rec: one weight per nonzero input.
    fc_in = x + np.vstack([np.zeros((1, 2), F32), run.records["rec"][0, :-1]])
    fc = ev.layers["fc"]
    assert (fc.effective_acs + fc.effective_macs).tolist() == [int(np.count_nonzero(fc_in))]
    assert fc.effective_macs.tolist() == [sum(np.count_nonzero(r) for r in fc_in
                                              if np.any(np.abs(r[r != 0]) != 1))]  # fmt: skip
    assert ev.layers["rec"].dense == 4 * 4  # the dense count keeps every step


def test_rate_coding_draws_bernoulli_spikes_independently_of_the_split():
    # Each input drives one integrate-and-fire neuron of threshold 1: it fires once per input
    # spike, so its count is the number of spikes drawn.
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([4])})),
        ("fc", ir.Affine(weight=np.eye(4, dtype=F32), bias=np.zeros(4, F32))),
        ("lif", ir.LIF(tau=np.full(4, np.inf, F32), v_threshold=np.ones(4, F32), v_leak=0.0)),
        ("out", ir.Output()),
    )
    p = np.array([[0.0, 0.25, 0.5, 1.0]], F32).repeat(6, axis=0)
    steps = 4000
    ev = evaluate(g, p, n_steps=steps, seed=7, batch_size=6)
    counts = ev.output_counts
    assert (counts[:, 0] == 0).all() and (counts[:, 3] == steps).all()
    for j, rate in [(1, 0.25), (2, 0.5)]:
        sigma = np.sqrt(steps * rate * (1 - rate))
        assert np.all(np.abs(counts[:, j] - steps * rate) < 5 * sigma)
    assert len({tuple(row) for row in counts}) == 6  # every sample its own stream
    assert np.array_equal(evaluate(g, p, n_steps=steps, seed=7, batch_size=1).output_counts, counts)
    assert not np.array_equal(evaluate(g, p, n_steps=steps, seed=8).output_counts, counts)


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"labels": np.zeros(5)}, ValueError, "labels has shape \\(5,\\); the data has 700"),
        ({"readout": "fc1"}, ValueError, "readout 'fc1' is not a LIF or LI node"),
        ({"data": np.zeros((10, 63), F32)}, ValueError, "samples of shape \\(63,\\); its Input"),
        ({"encoding": "poisson"}, ValueError, "encoding must be one of"),
        ({"encoding": "none"}, ValueError, "with encoding 'none' it is \\(N, n_steps=30"),
        ({"batch_size": 0}, ValueError, "batch_size must be"),
        ({"energy_preset": "nope"}, KeyError, "Unknown energy preset 'nope'"),
        ({"data": {"input": np.zeros((3, 64)), "other": np.zeros((3, 64))}}, ValueError,
         "data must hold the Inputs"),
        ({"data": np.full((3, 64), "a")}, ValueError, "input 'input' has element type <U1"),
        ({"data": np.zeros((3, 64), complex)}, ValueError, "element type complex128"),
        ({"data": np.zeros((3, 64), object)}, ValueError, "element type object"),
        ({"labels": np.zeros(700)}, ValueError, "labels must be integers .* not float64"),
        ({"labels": np.full(700, "1")}, ValueError, "labels must be integers"),
        ({"labels": np.full(700, 10)}, ValueError, "label 10 names no class: .* from 0 to 9"),
        ({"labels": np.full(700, -1)}, ValueError, "label -1 names no class"),
        ({"data": np.where(np.arange(64) == 5, np.nan, np.zeros((300, 64)))}, ValueError,
         "input 'input' holds nan at index \\(0, 5\\): inputs must be finite"),
        ({"data": np.where(np.arange(300)[:, None] == 290, np.inf, np.zeros((300, 64))),
          "batch_size": 100}, ValueError, "holds inf at index \\(290, 0\\)"),
        ({"data": np.where(np.arange(300)[:, None] == 290, 1e39, np.zeros((300, 64))),
          "batch_size": 100, "encoding": "direct"}, ValueError,
         "holds 1e\\+39 at index \\(290, 0\\), beyond float32's range"),
        ({"threads": 0}, ValueError, "threads must be a whole number of at least 1"),
        ({"n_steps": 0}, ValueError, "n_steps must be a whole number of at least 1"),
        ({"data": np.zeros((0, 64), F32)}, ValueError, "the data set holds no sample"),
        ({"data": np.full((3, 64), 255.0)}, ValueError,
         "holds 255.0 at index \\(0, 0\\): rate coding takes values in \\[0, 1\\]; .* x / 255"),
        ({"data": np.full((3, 64), -0.5), "encoding": "latency"}, ValueError, "latency coding"),
        ({"time_major": True}, ValueError, "time_major: the data has no step axis"),
        ({"encoding": "delta", "delta_threshold": 0}, ValueError, "delta_threshold must be"),
        ({"client": 5}, TypeError, "client must be a dask.distributed.Client"),
    ],
)  # fmt: skip
def test_errors(task, kwargs, error, message):
    graph, x, y, _ = task
    args = {"data": x, "labels": None, "n_steps": 30, **kwargs}
    with pytest.raises(error, match=message):
        evaluate(graph, args.pop("data"), args.pop("labels"), **args)


def test_a_readout_wider_than_the_labels_is_warned_about(task):
    graph, x, y, _ = task
    with pytest.warns(UserWarning, match="10 neurons but the labels name classes 0 to 4 only"):
        evaluate(graph, x, y % 5, n_steps=5)


@pytest.fixture(scope="module")
def identity():
    """Each input drives one integrate-and-fire neuron of threshold 1: its spikes are the
    encoder's, one by one."""
    return chain(
        ("in", ir.Input(input_type={"input": np.array([4])})),
        ("fc", ir.Affine(weight=np.eye(4, dtype=F32))),
        ("lif", ir.LIF(tau=np.full(4, np.inf, F32), v_threshold=np.ones(4, F32), v_leak=0.0)),
        ("out", ir.Output()),
    )


def test_latency_coding_fires_each_input_once_the_brightest_first(identity):
    x = np.array([[1.0, 0.5, 0.0, 0.25]], F32)
    spikes = simulate_batch(identity, {"in": x}, 1).spike_counts  # warm: shapes only
    assert spikes["lif"].shape == (1, 4)
    counts = []
    for steps in (1, 2, 3, 5, 9):  # the step of a spike is round((1 - x) (T - 1))
        counts.append(evaluate(identity, x, n_steps=steps, encoding="latency").output_counts)
    assert [c.tolist() for c in counts] == [[[1, 1, 0, 1]]] * 5
    ev = evaluate(identity, x, n_steps=9, encoding="latency", readout_by="spikes")
    assert ev.spikes.tolist() == [3]


def test_delta_coding_spikes_where_the_signal_rises(identity):
    signal = np.array([[[0.0, 0.0, 0.5, 0.5], [0.05, 0.2, 0.5, 0.0], [0.3, 0.2, 0.6, 0.4]]], F32)
    ev = evaluate(identity, signal, n_steps=3, encoding="delta", delta_threshold=0.1)
    # rises: input 0 at step 2; input 1 at step 1; input 2 at step 0 and 2; input 3 at 0 and 2
    assert ev.output_counts.tolist() == [[1, 1, 2, 2]]


def test_time_major_data_and_the_shared_encoding_names(task):
    graph, x, y, _ = task
    steps = np.random.default_rng(5).random((40, 6, 64)).astype(F32) < 0.3
    batch_major = evaluate(graph, steps, y[:40], n_steps=6, encoding="none")
    time_major = evaluate(graph, steps.swapaxes(0, 1), y[:40], n_steps=6, encoding="direct",
                          time_major=True)  # fmt: skip
    assert same(batch_major, time_major)
    constant = evaluate(graph, x[:40], y[:40], n_steps=6, encoding="constant")
    assert same(constant, evaluate(graph, x[:40], y[:40], n_steps=6, encoding="direct"))


def test_progress_counts_samples_step_by_step_up_to_the_data_set(task):
    graph, x, _, _ = task
    seen = []
    evaluate(graph, x[:20], n_steps=50, batch_size=8, progress=lambda d, n: seen.append((d, n)))
    assert seen == sorted(seen) and seen[-1] == (20, 20) and {8, 16} <= {d for d, _ in seen}


def test_numpy_integers_and_huge_thread_counts_are_accepted(task):
    graph, x, y, reference = task
    got = evaluate(
        graph,
        x,
        y,
        n_steps=np.int64(30),
        batch_size=np.int32(256),
        seed=np.uint64(0),
        threads=2**63,
    )
    assert same(got, reference)


def test_ctrl_c_during_a_dask_run_frees_the_cluster(cluster):
    graph = examples.spiking_mlp(784, 400, 10, seed=3)
    x = np.random.default_rng(6).random((4000, 784)).astype(F32) * 0.3

    def interrupt(done, n):
        raise KeyboardInterrupt  # as Ctrl-C does once the first shard is back

    # The traceback is kept (as an interactive session keeps it): it holds the futures.
    with pytest.raises(KeyboardInterrupt) as interrupted:
        evaluate(graph, x, n_steps=1000, batch_size=50, client=cluster, progress=interrupt)
    assert interrupted.traceback
    deadline = time.monotonic() + 5
    while any(cluster.processing().values()) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(cluster.processing().values())  # nothing left running on the workers
    small = evaluate(graph, x[:4], n_steps=5, client=cluster)
    assert small.output_counts.shape == (4, 10)


@pytest.mark.parametrize("threads", [0, 2.5, "2"])
def test_threads_are_checked_before_anything_goes_to_the_cluster(task, cluster, threads):
    graph, x, _, _ = task
    with pytest.raises(ValueError, match="threads must be a whole number"):
        evaluate(graph, x[:4], n_steps=5, client=cluster, threads=threads)


def test_no_readout_without_a_lif_before_the_only_output():
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([2])})),
        ("fc", ir.Affine(weight=np.ones((2, 2), F32))),
        ("out", ir.Output()),
    )
    with pytest.raises(ValueError, match="no readout: give readout=<LIF or LI name>"):
        evaluate(g, np.zeros((3, 2), F32), n_steps=5)


def test_rate_coded_spikes_read_as_floats_equal_those_scanned_as_spikes():
    # Input -> LIF reads the drawn spikes as floats; Input -> identity Affine -> LIF scans them.
    lif = dict(tau=np.full(4, np.inf, F32), v_threshold=np.ones(4, F32), v_leak=0.0)
    direct = chain(
        ("in", ir.Input(input_type={"input": np.array([4])})),
        ("lif", ir.LIF(**lif)),
        ("out", ir.Output()),
    )
    through = chain(
        ("in", ir.Input(input_type={"input": np.array([4])})),
        ("fc", ir.Affine(weight=np.eye(4, dtype=F32), bias=np.zeros(4, F32))),
        ("lif", ir.LIF(**lif)),
        ("out", ir.Output()),
    )
    p = np.random.default_rng(3).random((9, 4)).astype(F32)
    a = evaluate(direct, p, n_steps=300, seed=4, batch_size=4)
    b = evaluate(through, p, n_steps=300, seed=4, batch_size=4)
    assert np.array_equal(a.output_counts, b.output_counts) and a.output_counts.sum() > 0


@pytest.mark.parametrize("readout_by", ["max", "final", "mean", None])
def test_a_leaky_integrator_readout_is_read_by_its_values(readout_by):
    rng = np.random.default_rng(8)
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([6])})),
        ("fc", ir.Affine(weight=rng.normal(0, 1, (3, 6)).astype(F32))),
        ("li", ir.LI(tau=4.0)),
        ("out", ir.Output()),
    )
    x = rng.random((40, 6)).astype(F32)
    ev = evaluate(
        g,
        x,
        rng.integers(0, 3, 40),
        n_steps=12,
        encoding="constant",
        readout_by=readout_by,
        batch_size=16,
    )
    values = simulate_batch(g, {"in": x}, 12, record=("li",)).records["li"].astype(np.float64)
    how = readout_by or "max"
    want = {"max": values.max(1), "final": values[:, -1], "mean": values.mean(1)}[how]
    np.testing.assert_allclose(ev.scores, want, rtol=1e-12)
    assert ev.readout_by == how and np.array_equal(ev.predictions, want.argmax(1))
    assert not ev.output_counts.any()
    with pytest.raises(ValueError, match="does not fire: read it by 'max', 'final' or 'mean'"):
        evaluate(g, x, n_steps=12, readout_by="spikes")


@pytest.mark.parametrize(
    "neuron",
    [lambda: ir.LIF(tau=2.0, v_threshold=np.full(3, 0.5, F32), v_leak=0.0, reset="subtract"),
     lambda: ir.LIF(tau=2.0, v_threshold=np.full(3, 0.5, F32), v_leak=0.0,
                    reset="subtract_next"),
     lambda: ir.CubaLIF(tau_syn=2.0, tau_mem=4.0, v_threshold=np.full(3, 0.5, F32))],
    ids=["subtract", "subtract_next", "cuba"],
)  # fmt: skip
def test_every_neuron_the_batched_engine_computes_is_evaluated(neuron):
    rng = np.random.default_rng(9)
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([4])})),
        ("fc", ir.Affine(weight=rng.normal(0, 1, (3, 4)).astype(F32))),
        ("n", neuron()),
        ("out", ir.Output()),
    )
    x = rng.random((10, 4)).astype(F32)
    ev = evaluate(g, x, n_steps=20, encoding="constant")
    want = simulate_batch(g, {"in": x}, 20).spike_counts["n"]
    assert np.array_equal(ev.output_counts, want) and want.sum() > 0
    assert np.all(ev.energy_uj > 0)


def misaligned(x):
    """`x` copied into a buffer at an odd offset, as a shard unpickled on a Dask worker may be."""
    raw = np.zeros(x.nbytes + 1, np.uint8)
    out = np.frombuffer(raw.data, dtype=x.dtype, count=x.size, offset=1).reshape(x.shape)
    out[...] = x
    assert not out.flags.aligned
    return out


def test_data_at_an_odd_offset_is_read_as_the_aligned_data(task):
    graph, x, y, _ = task
    for encoding in ("rate", "direct"):
        want = evaluate(graph, x[:40], y[:40], n_steps=8, encoding=encoding)
        assert same(evaluate(graph, misaligned(x[:40]), y[:40], n_steps=8, encoding=encoding), want)
    steps = np.random.default_rng(2).random((4, 6, 64)).astype(F32)
    want = simulate_batch(graph, {"input": steps}).spike_counts["lif2"]
    got = simulate_batch(graph, {"input": misaligned(steps)}).spike_counts["lif2"]
    assert np.array_equal(got, want)


def test_activation_sparsity_by_layer_counts_each_neuron_layers_silent_steps():
    graph = examples.spiking_mlp(20, 12, 5, seed=3)
    x = np.random.default_rng(4).random((9, 20)).astype(np.float32)
    ours = evaluate(graph, x, n_steps=15, encoding="direct", batch_size=4)
    run = simulate_batch(graph, {"input": x}, 15)
    want = {
        name: 1.0 - counts.sum() / (counts.shape[1] * 15 * 9)
        for name, counts in run.spike_counts.items()
    }
    assert set(want) == {"lif1", "lif2"} and 0 < want["lif1"] < 1
    assert ours.activation_sparsity_by_layer == pytest.approx(want, rel=1e-12)
    assert ours.neurobench()["ActivationSparsityByLayer"] == ours.activation_sparsity_by_layer
