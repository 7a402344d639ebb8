"""The hand-written vector loops' forms (AVX-512 where the processor has it, AVX2, plain) give
the same bits: the same runs in processes held to each form by NOLAR_VECTORS."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from nolar import _batch, ir, simulate_batch

# Every kind's case; networks wide enough for whole vectors, several tiles and fetching ahead,
# with spikes, values, and samples of ones beside samples of values; and dense layers of
# widths at every tile and tail boundary (1, 16, 224, 225, 230, 231, 300 rows), biases read at
# a tile's offset, sums that clip (int4, int8), each reset and CubaLIF order, batches 0 and 1.
_RUNS = """
import sys
import numpy as np
from kind_cases import cases, spikes
from nolar import _batch, examples, ir, kinds, simulate_batch

print(_batch.VECTOR_FORM)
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
    mixed[::2] = rng.random((3, 20, n_in)) < 0.2
    for kind, x in (("spikes", rng.random((5, 20, n_in)) < 0.2), ("values", values),
                    ("mixed", mixed)):
        r = simulate_batch(g, {"input": x}, record=("lif1.v", "lif1", "lif2"))
        out.update({f"mlp{n_in}/{reset}/{kind}/{k}": v for k, v in r.records.items()})
        out.update({f"mlp{n_in}/{reset}/{kind}/{k}.counts": v for k, v in r.spike_counts.items()})
for n_in, hidden, n_out, reset, neuron, batch, precision in [
    (5, 1, 16, "leak", "lif", 4, None),
    (33, 16, 8, "subtract_next", "cuba", 4, "int4"),
    (64, 224, 225, "subtract", "cuba_previous", 3, "int8"),
    (17, 230, 1, "subtract_next", "lif", 4, "int4"),
    (40, 300, 32, "none", "lif", 1, "int4"),
    (40, 231, 9, "leak", "cuba", 0, None),
]:
    rng = np.random.default_rng(hidden * 1000 + n_out)
    threshold = np.full(hidden, 2.0, np.float32)
    neuron_node = (
        ir.LIF(tau=5.0, v_threshold=threshold, v_leak=0.0, reset=reset) if neuron == "lif"
        else ir.CubaLIF(tau_syn=2.0, tau_mem=4.0, v_threshold=threshold, v_leak=0.0, reset=reset,
                        current_first=neuron == "cuba"))
    g = ir.Graph()
    g.add_node("in", ir.Input(input_type={"input": np.array([n_in])}))
    g.add_node("fc1", ir.Affine(weight=rng.normal(0, 4, (hidden, n_in)).astype(np.float32),
                                bias=rng.normal(0, 2, hidden).astype(np.float32)))
    g.add_node("n1", neuron_node)
    g.add_node("fc2", ir.Affine(weight=rng.normal(0, 4, (n_out, hidden)).astype(np.float32)))
    g.add_node("out", ir.Output())
    for edge in [("in", "fc1"), ("fc1", "n1"), ("n1", "fc2"), ("fc2", "out")]:
        g.add_edge(*edge)
    x = rng.normal(0, 1, (batch, 12, n_in)).astype(np.float32)
    x[::2] = rng.random(x[::2].shape) < 0.3
    r = simulate_batch(g, {"in": x}, record=("fc1", "fc2", "n1", "n1.v"), precision=precision,
                       threads=2)
    key = f"edge{hidden}x{n_out}"
    out.update({f"{key}/{k}": v for k, v in r.records.items()})
    out.update({f"{key}/{k}.counts": v for k, v in r.spike_counts.items()})
np.savez(sys.argv[1], **out)
"""


@pytest.fixture(scope="module")
def runs(tmp_path_factory) -> dict[str, tuple[str, dict[str, np.ndarray]]]:
    """Each form's name as the module reports it, and its results."""
    found = {}
    for form in ("best", "avx2", "plain"):
        target = tmp_path_factory.mktemp(form) / "out.npz"
        env = {k: v for k, v in os.environ.items() if k != "NOLAR_VECTORS"}
        if form != "best":
            env["NOLAR_VECTORS"] = form
        env["PYTHONPATH"] = os.pathsep.join([str(Path(__file__).parent), env.get("PYTHONPATH", "")])
        done = subprocess.run([sys.executable, "-c", _RUNS, str(target)], env=env,
                              timeout=600, capture_output=True, text=True)  # fmt: skip
        assert done.returncode == 0, done.stderr
        with np.load(target) as saved:
            found[form] = (done.stdout.strip(), dict(saved))
    return found


@pytest.mark.parametrize("form", ["avx2", "plain"])
def test_every_vector_form_gives_the_same_bits(runs, form):
    best_name, best = runs["best"]
    held_name, held = runs[form]
    assert best_name == _batch.VECTOR_FORM
    # Held to a form the processor has, and to none beyond it.
    assert held_name == (form if not (form == "avx2" and best_name == "plain") else "plain")
    assert best.keys() == held.keys()
    for key, value in best.items():
        assert value.tobytes() == held[key].tobytes(), key


@pytest.mark.parametrize("batch", [0, 1, 3])
def test_a_layer_of_no_outputs_runs(batch):
    g = ir.Graph(
        {"in": ir.Input(input_type={"input": np.array([5])}),
         "fc": ir.Affine(weight=np.ones((0, 5), np.float32)), "out": ir.Output()},
        [("in", "fc"), ("fc", "out")],
    )  # fmt: skip
    for x in (np.ones((batch, 4, 5), np.float32), np.ones((batch, 4, 5), bool)):
        assert simulate_batch(g, {"in": x}).outputs["out"].shape == (batch, 0)
