import importlib.util

import numpy as np
import pytest

from nolar import ir
from nolar.backend import config


def chain(*pairs):
    """Graph from (name, node) pairs, wired in the order given."""
    g = ir.Graph()
    for name, node in pairs:
        g.add_node(name, node)
    names = [name for name, _ in pairs]
    for src, dst in zip(names, names[1:], strict=False):
        g.add_edge(src, dst)
    return g


@pytest.fixture
def target_precision(monkeypatch):
    """Set the process-wide default precision for one test."""

    def set_to(name):
        monkeypatch.setattr(config, "DEFAULT_TARGET_PRECISION", name)

    return set_to


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


# The hls4ml/torch checks run in their own environment (tools/test_hls4ml.sh).
_HAVE_CONSUMERS = all(importlib.util.find_spec(m) for m in ("torch", "hls4ml"))
collect_ignore = [] if _HAVE_CONSUMERS else ["integration"]
