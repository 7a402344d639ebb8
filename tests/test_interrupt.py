"""Ctrl-C: long runs stop at once with KeyboardInterrupt, and the next call works."""

import os
import signal
import threading
import time

import numpy as np
import pytest
from conftest import chain

from nolar import ir
from nolar.backend import registry


def tiny_network():
    """Three neurons: each step costs almost nothing, so a long run is mostly loop."""
    n = 3
    return chain(
        ("in", ir.Input(input_type={"input": np.array([n])})),
        ("fc", ir.Affine(weight=np.eye(n, dtype=np.float32))),
        (
            "lif",
            ir.LIF(tau=np.full(n, 2.0, np.float32), v_threshold=np.ones(n, np.float32), v_leak=0.0),
        ),
        ("out", ir.Output()),
    )


def interrupted_after(delay, call):
    """Runs `call` with SIGINT sent from another thread after `delay` seconds; returns how long
    the call took after the signal, or fails if it finished without KeyboardInterrupt."""
    sent = []

    def send():
        time.sleep(delay)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=send)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
        return time.perf_counter() - sent[0]
    finally:
        sender.join()


def recurrent_network(n=600):
    """A dense recurrent layer of float64 weights: long kernels, run with the GIL released."""
    rng = np.random.default_rng(5)
    g = tiny_network()
    g.nodes["in"].input_type = {"input": np.array([n])}
    g.nodes["fc"].weight = rng.normal(0, 1.0 / np.sqrt(n), (n, n))
    g.nodes["lif"] = ir.LIF(tau=np.full(n, 5.0), v_threshold=np.ones(n), v_leak=0.0)
    g.add_edge("lif", "fc")
    return g, {"in": rng.random(n).astype(np.float32)}


@pytest.mark.parametrize(
    ("network", "run"),
    [
        (lambda: (tiny_network(), {"in": np.ones(3, np.float32)}), "simulate"),
        (lambda: (tiny_network(), {"in": np.ones(3, np.float32)}), "profile"),
        (recurrent_network, "simulate"),
    ],
    ids=["simulate", "profile", "simulate-long-kernels"],
)
def test_long_run_stops_within_a_fifth_of_a_second(network, run):
    cpu = registry.get_backend("cpu")
    g, x = network()
    assert interrupted_after(0.3, lambda: getattr(cpu, run)(g, x, 100_000_000)) < 0.2
    again = cpu.simulate(tiny_network(), {"in": np.ones(3, np.float32)}, 10)
    assert again.outputs_valid and again.spike_counts == {"lif": 30}  # the next call works


def test_other_threads_run_during_a_long_simulation():
    cpu = registry.get_backend("cpu")
    ticks = []

    def tick():
        for _ in range(10):
            time.sleep(0.02)
            ticks.append(time.perf_counter())

    ticker = threading.Thread(target=tick)
    ticker.start()
    # Simulations one after another for as long as the ticker ticks, however fast each is:
    # ticks fall inside them only if they let the ticker run.
    runs = []
    deadline = time.perf_counter() + 0.25
    while time.perf_counter() < deadline:
        start = time.perf_counter()
        cpu.simulate(tiny_network(), {"in": np.ones(3, np.float32)}, 2_000_000)
        runs.append((start, time.perf_counter()))
    ticker.join()
    assert sum(any(a < t < b for a, b in runs) for t in ticks) >= 5
