"""Node names as torch module names (`nolar.interop.names`, needs no torch): one module per
node whatever its name, and the node back from its module's name (to_torch itself is tested in
tests/integration/test_to_torch.py)."""

import numpy as np
import pytest

from nolar.interop.names import module_name, node_name

NAMES = ["fc1", "fc.1", "fc-1", "fc_1", "fc__1", "fc_2e_1", "conv.1", "conv_1", "", "_",
         "e_x", "n_x", "x.", "a b", "日本.層", "\U0001f600"]  # fmt: skip


def test_every_name_has_a_module_name_of_its_own_and_comes_back():
    keys = [module_name(n) for n in NAMES]
    assert len(set(keys)) == len(NAMES)
    assert all(k and "." not in k for k in keys)  # torch refuses both in a module's name
    assert [node_name(k) for k in keys] == NAMES
    # Names torch took as they were keep their module names.
    assert module_name("fc1") == "n_fc1" and module_name("lif_2") == "n_lif_2"
    assert module_name("fc.1") == "e_fc_2e_1"


def test_random_names_of_punctuation_never_share_a_module_name():
    rng = np.random.default_rng(0)
    alphabet = list("a1_.-e2 /é")
    seen: dict[str, str] = {}
    for _ in range(20000):
        name = "".join(rng.choice(alphabet, rng.integers(0, 7)))
        key = module_name(name)
        assert seen.setdefault(key, name) == name and node_name(key) == name


@pytest.mark.parametrize("key", ["fc1", "e__", "e_fc_2e", "e_fc_zz_", "e_fc_110000_"])
def test_a_name_no_node_has_is_refused(key):
    with pytest.raises(ValueError, match="is no module name of a node"):
        node_name(key)
