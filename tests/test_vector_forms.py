"""The hand-written vector loops' forms (AVX-512 where the processor has it, AVX2, plain) give
the same bits: the same runs in processes held to each form by NOLAR_VECTORS."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

# Every kind's case, and networks wide enough for whole vectors, several tiles and fetching
# ahead: spikes and values in, each reset, a CubaLIF current.
_RUNS = """
import sys
import numpy as np
from kind_cases import cases, spikes
from nolar import examples, ir, kinds, simulate_batch

out = {}
for i, case in enumerate(cases("engine")):
    rng = np.random.default_rng(i)
    g = case.graph(rng)
    record = [n for n in g.nodes if n not in ("in", "out")] + [f"{n}.v" for n in kinds.neurons(g)]
    result = simulate_batch(g, {"in": spikes(rng, case)}, record=record)
    out.update({f"{case}/{i}/{k}": v for k, v in result.records.items()})
rng = np.random.default_rng(7)
for n_in, n_hidden, reset in [(100, 100, "leak"), (784, 300, "subtract"), (37, 21, "subtract_next"),
                              (200, 130, "none")]:
    g = examples.spiking_mlp(n_in, n_hidden, 10, seed=n_hidden)
    g.nodes["lif1"].reset = reset
    values = rng.normal(0, 0.5, (5, 20, n_in)).astype(np.float32)
    mixed = values.copy()
    mixed[::2] = rng.random((3, 20, n_in)) < 0.2  # samples of ones beside samples of values
    for kind, x in (("spikes", rng.random((5, 20, n_in)) < 0.2), ("values", values),
                    ("mixed", mixed)):
        r = simulate_batch(g, {"input": x}, record=("lif1.v", "lif1", "lif2"))
        out.update({f"mlp{n_in}/{reset}/{kind}/{k}": v for k, v in r.records.items()})
        out.update({f"mlp{n_in}/{reset}/{kind}/{k}.counts": v for k, v in r.spike_counts.items()})
cuba = examples.spiking_mlp(40, 40, 7, seed=3)
cuba.nodes["lif1"] = ir.CubaLIF(tau_syn=2.0, tau_mem=4.0, v_threshold=np.full(40, 0.5, np.float32),
                                v_leak=0.0, reset="subtract")
cuba.add_edge("lif1", "fc1")  # recurrent
r = simulate_batch(cuba, {"input": rng.random((4, 30, 40)) < 0.3}, record=("lif1.v", "lif1.i"))
out.update({f"cuba/{k}": v for k, v in r.records.items()})
np.savez(sys.argv[1], **out)
"""


def _run(tmp_path: Path, form: str | None) -> dict[str, np.ndarray]:
    target = tmp_path / f"{form}.npz"
    env = {k: v for k, v in os.environ.items() if k != "NOLAR_VECTORS"}
    if form is not None:
        env["NOLAR_VECTORS"] = form
    env["PYTHONPATH"] = os.pathsep.join([str(Path(__file__).parent), env.get("PYTHONPATH", "")])
    subprocess.run([sys.executable, "-c", _RUNS, str(target)], env=env, check=True, timeout=600)
    with np.load(target) as saved:
        return dict(saved)


@pytest.mark.parametrize("form", ["avx2", "plain"])
def test_every_vector_form_gives_the_same_bits(tmp_path, form):
    best = _run(tmp_path, None)
    held = _run(tmp_path, form)
    assert best.keys() == held.keys()
    for key, value in best.items():
        assert value.tobytes() == held[key].tobytes(), key
