"""hypothesis strategies for graphs, arrays and arguments that a user could hand the backends,
valid and malformed alike."""

import numpy as np
from hypothesis import strategies as st

from nolar import ir


def _odd_arrays():
    """Arrays of every layout and element type the engine must survive."""
    base = np.arange(12, dtype=np.float32).reshape(3, 4) - 5
    read_only = np.ones(4, np.float32)
    read_only.setflags(write=False)
    return [
        np.float32(2.0) * np.ones(4, np.float32),
        np.ones(4),
        np.zeros(0, np.float32),
        np.array(2.5),
        np.array(0.0),
        np.array([np.nan, np.inf, -np.inf, 1.0], np.float32),
        np.arange(4, dtype=np.int32),
        np.array([True, False, True, True]),
        np.ones(4, np.complex64),
        np.array([1, "a", None, 2.0], dtype=object),
        base,
        base[:, ::2],
        np.asfortranarray(base),
        read_only,
        np.ones(4, ">f4"),
        np.ones((2, 2, 2), np.float32),
        np.ones(3, np.float16),
        (base > 0).astype(np.float32),
        np.zeros(4, np.float32),
        np.ones(1, np.float32),
    ]


ODD_ARRAYS = _odd_arrays()
PLAIN_VALUES = [None, 0, 1, -1, 2.0, 0.0, float("nan"), "x", [1.0, 2.0], (2, 2), {"a": 1}, True]

arrays = st.sampled_from(ODD_ARRAYS)
values = st.one_of(arrays, st.sampled_from(PLAIN_VALUES))
names = st.sampled_from(["a", "b", "c", "d", "e", "in", "out", ""])


class Exploded(Exception):
    """What reading an attribute of an Exploding node raises."""


class Exploding:
    """A node whose every attribute read raises."""

    def __getattr__(self, name):
        raise Exploded(f"attribute {name} exploded")


@st.composite
def nodes(draw):
    kind = draw(
        st.sampled_from(
            [
                "Input",
                "Output",
                "Affine",
                "SpikingAffine",
                "LIF",
                "Conv2d",
                "Conv1d",
                "MaxPool2d",
                "AvgPool2d",
                "BatchNorm1d",
                "BatchNorm2d",
                "ReLU",
                "Sigmoid",
                "Flatten",
                "Dropout",
                "object",
                "exploding",
            ]
        )
    )
    common = {}
    if draw(st.booleans()):
        common = {"core_id": draw(st.sampled_from([None, 0, 1, 2.9, "x", True])),
                  "reuse_factor": draw(st.sampled_from([None, 0, 2, 2.5, "r"])),
                  "weight_t": draw(st.sampled_from([None, "ap_fixed<8,3>", 3])),
                  "output_type": draw(st.sampled_from([None, {}, {"output": (4,)},
                                                       {"output": np.array([2, 2])}]))}  # fmt: skip
    if kind == "Input":
        return ir.Input(
            input_type=draw(
                st.sampled_from(
                    [
                        None,
                        {"input": np.array([4])},
                        {"x": (4,)},
                        np.array([4]),
                        {"input": ()},
                        "4",
                        {"input": np.array([2, 2])},
                    ]
                )
            ),
            **common,
        )
    if kind == "Output":
        return ir.Output(**common)
    if kind in ("Affine", "SpikingAffine"):
        cls = getattr(ir, kind)
        return cls(weight=draw(values), bias=draw(st.one_of(st.none(), values)), **common)
    if kind == "LIF":
        options = {}
        if draw(st.booleans()):  # its resets, spike modes and floor, good and bad
            options = {"reset": draw(st.sampled_from(["leak", "subtract", "subtract_next", "none",
                                                      "zero", 3])),
                       "spikes": draw(st.sampled_from(["single", "multi", "many", None])),
                       "v_min": draw(st.sampled_from([None, -0.5, np.float32(0.0), np.nan, "v",
                                                      np.ones(2)])),
                       "max_spikes": draw(st.sampled_from([None, 1, 3, 0, 300, 2.0]))}  # fmt: skip
        return ir.LIF(
            tau=draw(values), v_threshold=draw(values), v_leak=draw(values), **options, **common
        )
    if kind in ("Conv2d", "Conv1d"):
        cls = getattr(ir, kind)
        return cls(
            weight=draw(values),
            stride=draw(st.sampled_from([1, 2, (1, 2), [1], "s"])),
            padding=draw(st.sampled_from([0, 1, (1, 0), None])),
            **common,
        )
    if kind in ("MaxPool2d", "AvgPool2d"):
        cls = getattr(ir, kind)
        return cls(
            kernel_size=draw(st.sampled_from([(2, 2), 2, (2,), [3, 1], None])),
            stride=draw(st.sampled_from([None, 0, (1, 1), 1])),
            padding=draw(st.sampled_from([(0, 0), 0, (1, 1, 1)])),
            **common,
        )
    if kind in ("BatchNorm1d", "BatchNorm2d"):
        cls = getattr(ir, kind)
        return cls(
            num_features=draw(st.sampled_from([4, 0, -1, 2.5, "n"])),
            running_mean=draw(st.one_of(st.none(), values)),
            **common,
        )
    if kind == "ReLU":
        return ir.ReLU(
            features=draw(st.sampled_from([4, 0, "f"])),
            negative_slope=draw(st.sampled_from([None, 0.0, 0.1, "s"])),
            **common,
        )
    if kind == "Sigmoid":
        return ir.Sigmoid(features=draw(st.sampled_from([4, -3])), **common)
    if kind == "Flatten":
        return ir.Flatten(**common)
    if kind == "Dropout":
        return ir.Dropout(**common)
    if kind == "exploding":
        return Exploding()
    return object()


@st.composite
def graphs(draw):
    node_map = draw(st.dictionaries(names, nodes(), max_size=6))
    pool = [*node_map, "ghost"]
    edges = draw(st.lists(st.tuples(st.sampled_from(pool), st.sampled_from(pool)), max_size=10))
    g = ir.Graph(nodes=node_map, edges=edges)
    shape = draw(st.sampled_from(["dict", "dict", "dict", "list", "none", "odd edge"]))
    if shape == "list":
        g.nodes = list(node_map.items())
    elif shape == "none":
        g.nodes = None
    elif shape == "odd edge":
        g.edges = [*edges, ("a",), "ab", ("a", "b", "c")]
    return g


input_data = st.one_of(
    st.none(),
    st.dictionaries(names, values, max_size=3),
    st.sampled_from([[], "x", {"in": [1.0, 2.0]}]),
)
step_counts = st.sampled_from([0, 1, 3, -1, 2.7, "2", None])
texts = st.text(alphabet=st.characters(codec="utf-8"), max_size=12)
