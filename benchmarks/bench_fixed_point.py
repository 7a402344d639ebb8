"""The CPU's fixed-point simulation against hls4ml's C simulation of the same network, as an
FPGA user would check a quantised spiking network without it: rows through `predict`.

    bash benchmarks/run_peers.sh          (Python 3.11 with torch and hls4ml)
    .venv-hls/bin/python benchmarks/bench_fixed_point.py [--quick]

Both compute the same bits (checked here too); hls4ml's compile (g++) is not timed. The float32
engine on the same inputs is printed beside them.
"""

from __future__ import annotations

import argparse
import tempfile

import numpy as np
from common import best_of

from nolar import examples, simulate_batch
from nolar.fpga import hls_model

PRECISION = "ap_fixed<16,6>"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="fewer samples")
    args = parser.parse_args()
    batch, steps = (8, 50) if args.quick else (64, 100)
    graph = examples.spiking_mlp(100, 100, 10, seed=1)
    spikes = np.random.default_rng(4).random((batch, steps, 100)) < 0.2
    rows = np.ascontiguousarray(spikes.reshape(batch * steps, 100), dtype=np.float64)
    with tempfile.TemporaryDirectory() as out:
        model = hls_model(graph, out, precision=PRECISION, steps_per_sample=steps)
        hls = model.predict(rows).reshape(batch, steps, 10)  # also the warm-up of the timing
        t_hls = best_of(lambda: model.predict(rows), 1)
    ours = simulate_batch(graph, {"input": spikes}, precision=PRECISION, record=("lif2",))
    assert np.array_equal(hls, ours.records["lif2"]), "the two simulations differ"
    t_fixed = best_of(lambda: simulate_batch(graph, {"input": spikes}, precision=PRECISION), 3)
    t_float = best_of(lambda: simulate_batch(graph, {"input": spikes}, threads=1), 3)
    print(f"100-100(LIF)-10(LIF), {batch} samples x {steps} steps, {PRECISION}, same spikes")
    print(f"  hls4ml C simulation (predict):  {t_hls:8.3f} s")
    print(
        f"  CPU fixed point (simulate_batch): {t_fixed:6.3f} s   {t_hls / t_fixed:6.1f}x faster, "
        "the same bits"
    )
    print(f"  CPU float32 engine, one thread: {t_float:8.4f} s   {t_hls / t_float:6.0f}x faster")


if __name__ == "__main__":
    main()
