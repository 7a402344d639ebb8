"""The engine against the machine: event-driven accumulation rate, dense bandwidth, scaling
with steps, neurons and synaptic events, and memory that does not grow with the steps.

    .venv/bin/python benchmarks/bench_machine.py [--quick]
"""

from __future__ import annotations

import argparse
import time

import numpy as np
from nolar.backend.cpu.profiler import CPUProfiler

from nolar import examples, ir
from nolar.backend import registry


def spiking_fanout(n_in: int, rows: int, rate: float, seed: int = 0) -> tuple[ir.Graph, dict]:
    """Input -> LIF(n_in) -> Affine(rows x n_in): the Affine sees a new spike vector each step.

    The LIF neurons never leak; neuron i gets input 1/k_i, so it spikes every k_i steps and
    about `rate` of the neurons spike in any one step."""
    rng = np.random.default_rng(seed)
    period = rng.integers(max(1, int(0.5 / rate)), max(2, int(1.5 / rate)) + 1, n_in)
    g = ir.Graph()
    g.add_node("input", ir.Input(input_type=None))
    g.add_node(
        "lif",
        ir.LIF(
            tau=np.full(n_in, np.inf, np.float32),
            v_threshold=np.full(n_in, 0.999, np.float32),
            v_leak=0.0,
        ),
    )
    w = rng.normal(0, 0.1, (rows, n_in)).astype(np.float32)
    g.add_node("fc", ir.Affine(weight=w, bias=np.zeros(rows, np.float32)))
    g.add_edge("input", "lif")
    g.add_edge("lif", "fc")
    return g, {"input": (1.0 / period).astype(np.float32)}


def dense_loop(n: int, seed: int = 0) -> tuple[ir.Graph, dict]:
    """Input -> Affine(n x n) with a self-loop: a new dense input every step."""
    rng = np.random.default_rng(seed)
    g = ir.Graph()
    g.add_node("input", ir.Input(input_type=None))
    w = (rng.normal(0, 1, (n, n)) * (0.5 / np.sqrt(n))).astype(np.float32)
    g.add_node("fc", ir.Affine(weight=w, bias=np.zeros(n, np.float32)))
    g.add_edge("input", "fc")
    g.add_edge("fc", "fc")
    return g, {"input": rng.normal(0, 1, n).astype(np.float32)}


def read_bandwidth() -> float:
    """Bytes per second numpy reads a 256 MB array with."""
    big = np.ones(64 * 1024 * 1024, np.float32)
    big.sum()
    best = min(_timed(big.sum) for _ in range(5))
    return big.nbytes / best


def _timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def event_rate(steps: int) -> None:
    graph, data = spiking_fanout(1000, 256, 0.1)  # 1 MB of weights: in cache
    r = CPUProfiler().profile(graph, data, steps)
    events = r.spike_counts["lif"] * 256
    seconds = r.per_node_latency["fc"] / 1e6
    rate = events / seconds
    verdict = "met" if rate >= 3e9 else "MISSED"
    print(
        f"event-driven accumulation, 1000 -> 256, {r.spike_counts['lif'] / steps / 10:.1f}% "
        f"spiking: {rate / 1e9:.2f} x 10^9 synaptic events/s  (target >= 3) {verdict}"
    )


def dense_bandwidth(steps: int) -> None:
    n = 4096
    graph, data = dense_loop(n)  # 64 MB of weights: not in cache
    r = CPUProfiler().profile(graph, data, steps)
    rate = n * n * 4 * steps / (r.per_node_latency["fc"] / 1e6)
    machine = read_bandwidth()
    share = rate / machine
    verdict = "met" if share >= 0.6 else "MISSED"
    print(
        f"dense Affine {n}x{n}: {rate / 1e9:.1f} GB/s of weights, memory reads at "
        f"{machine / 1e9:.1f} GB/s (numpy sum): {share:.0%}  (target >= 60%) {verdict}"
    )


def time_of(graph, data, steps) -> float:
    cpu = registry.get_backend("cpu")
    cpu.simulate(graph, data, steps)
    return min(_timed(lambda: cpu.simulate(graph, data, steps)) for _ in range(3))


def scaling(quick: bool) -> None:
    print("\nscaling (simulate; time per step should stay flat along each row)")
    rng = np.random.default_rng(1)
    g = examples.spiking_mlp(100, 100, 10)
    x = {"input": (rng.random(100) < 0.5).astype(np.float32)}
    steps_list = [250, 500, 1000, 2000] if not quick else [100, 200]
    cells = [f"{s} steps: {time_of(g, x, s) / s * 1e6:6.2f} us/step" for s in steps_list]
    print("  100-100-10, steps    " + " | ".join(cells))
    cells = []
    for neurons in [250, 500, 1000, 2000] if not quick else [250, 500]:
        graph, data = spiking_fanout(neurons, 256, 0.1)
        t = time_of(graph, data, 500)
        cells.append(f"{neurons} neurons: {t / 500 / neurons * 1e9:6.2f} ns/neuron-step")
    print("  LIF(n) -> 256, n     " + " | ".join(cells))
    cells = []
    for rate in [0.02, 0.05, 0.1, 0.2] if not quick else [0.05, 0.1]:
        graph, data = spiking_fanout(1000, 1000, rate)
        r = CPUProfiler().profile(graph, data, 500)
        events = r.spike_counts["lif"] * 1000
        cells.append(
            f"{events / 500:7.0f} ev/step: {r.per_node_latency['fc'] * 1e3 / events:5.3f} ns/event"
        )
    print("  1000 -> 1000, events " + " | ".join(cells))


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def memory(quick: bool) -> None:
    print("\nmemory (resident set after a run; must not grow with the steps)")
    cpu = registry.get_backend("cpu")
    graph, data = spiking_fanout(1000, 1000, 0.1)
    cells = []
    for steps in [100, 1000, 10000] if not quick else [100, 1000]:
        cpu.simulate(graph, data, steps)
        cells.append(f"{steps} steps: {resident_bytes() / 2**20:6.1f} MiB")
    print("  fan-out 1000x1000    " + " | ".join(cells))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="fewer steps")
    args = parser.parse_args()
    event_rate(500 if args.quick else 2000)
    dense_bandwidth(5 if args.quick else 20)
    scaling(args.quick)
    memory(args.quick)


if __name__ == "__main__":
    main()
