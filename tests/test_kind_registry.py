"""The kind registry checks itself: every native row is joined with the behaviour its module
declares, a behaviour naming no row is refused, every path a kind declares has a row in
kind_cases.py whose graph holds the kind, and the engine refuses op fields other than those
its kind declares."""

import numpy as np
import pytest
from kind_cases import CASES

import nolar
from nolar import _batch, examples, kinds
from nolar.kinds import affine

# A kind's declared part and the kind_cases paths that test it.
PATHS_OF_PART = {
    "chain": ("fixed", "fpga"),
    "torch_module": ("torch",),
    "to_nir": ("nir",),
    "rtl": ("rtl",),
}


def declared_paths(kind: kinds.Kind) -> set[str]:
    paths = {p for part, ps in PATHS_OF_PART.items() if getattr(kind, part) for p in ps}
    if kind.exact and kind.engine != "pass_through":
        paths.add("engine")
    return paths


def paths_under_test() -> set[tuple[str, str]]:
    """(kind name, path) for every kind in every case's graph."""
    tested = set()
    for case in CASES:
        for node in case.graph(np.random.default_rng(0)).nodes.values():
            tested.update((kinds.kind_of(node).name, path) for path in case.paths)
    return tested


def test_every_path_a_kind_declares_has_a_kind_case():
    tested = paths_under_test()
    missing = [(k.name, p) for k in kinds.all_kinds() for p in sorted(declared_paths(k))
               if (k.name, p) not in tested]  # fmt: skip
    assert not missing, f"declared paths without a case in tests/kind_cases.py: {missing}"


def test_every_row_is_joined_with_its_modules_behaviour():
    rows = _batch.NODE_KINDS
    assert [k.name for k in kinds.all_kinds()] == [row["name"] for row in rows]
    for kind, row in zip(kinds.all_kinds(), rows, strict=True):
        assert (kind.neuron, kind.current) == (row["fires"], row["has_current"])


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (lambda b: b.update({"Afine": b["Affine"]}), "declares Afine, which the kind"),
        (lambda b: b.pop("SpikingAffine"), "row SpikingAffine has no behaviour"),
    ],
    ids=["a misspelt behaviour", "a row without a behaviour"],
)
def test_rows_and_behaviours_that_disagree_are_refused(change, message, monkeypatch):
    behaviours = dict(affine.BEHAVIOURS)
    change(behaviours)
    monkeypatch.setattr(affine, "BEHAVIOURS", behaviours)
    with pytest.raises(RuntimeError, match=message):
        kinds.joined_kinds(_batch.NODE_KINDS)


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (lambda f: f.update(treshold=f["threshold"]), "field 'treshold' is not one of"),
        (lambda f: f.pop("v_min"), "field 'v_min' is missing"),
    ],
    ids=["a misspelt field", "a field left out"],
)
def test_fields_other_than_a_kinds_declared_ones_are_refused_by_name(change, message):
    graph = examples.spiking_mlp(4, 3, 2)
    plan = nolar.compile(graph)
    lif = next(name for name in plan.neurons if plan.shapes.get(name))
    change(plan.fields[lif])
    with pytest.raises(ValueError, match=message):
        nolar.simulate_batch(plan, {"input": np.ones((1, 4), np.float32)}, n_steps=1)
