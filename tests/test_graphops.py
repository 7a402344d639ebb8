import inspect

import numpy as np
import pytest
import rustworkx as rx

from nolar import ir
from nolar.backend.cpu import graphops


def graph(names, edges):
    return ir.Graph(nodes={n: ir.Flatten() for n in names}, edges=edges)


def rustworkx_order(names, edges):
    """The order the context must reproduce: rustworkx's own topological sort."""
    dg = rx.PyDiGraph()
    idx = {n: dg.add_node(n) for n in names}
    for s, d in edges:
        if s in idx and d in idx:
            dg.add_edge(idx[s], idx[d], None)
    return [names[i] for i in rx.topological_sort(dg)]


def test_is_a_compiled_extension():
    assert graphops.__file__.endswith(".so")
    assert graphops.np is np and graphops.rx is rx


@pytest.mark.parametrize(
    ("names", "edges"),
    [
        ("abcd", []),
        ("abcd", [("a", "b"), ("a", "b"), ("c", "b")]),
        ("abcdef", [("f", "a"), ("a", "c"), ("b", "c"), ("c", "d")]),
        ("abc", [("zz", "c"), ("a", "yy"), ("b", "a")]),
    ],
    ids=["isolated", "parallel", "diamondish", "dangling"],
)
def test_acyclic_order_is_rustworkx_topological_sort(names, edges):
    order, preds, is_dag = graphops.build_execution_context(graph(names, edges))
    assert is_dag is True
    assert order == rustworkx_order(list(names), edges)


def test_predecessors_follow_edge_order_and_keep_repeats_and_unknown_sources():
    g = graph("abc", [("b", "c"), ("a", "c"), ("b", "c"), ("zz", "a"), ("a", "qq")])
    _, preds, _ = graphops.build_execution_context(g)
    assert preds == {"a": ["zz"], "b": [], "c": ["b", "a", "b"]}
    assert list(preds) == ["a", "b", "c"]


@pytest.mark.parametrize("edges", [[("a", "b"), ("b", "a")], [("b", "b")]], ids=["cycle", "self"])
def test_cyclic_graph_runs_in_insertion_order(edges):
    order, _, is_dag = graphops.build_execution_context(graph("cab", edges))
    assert (order, is_dag) == (["c", "a", "b"], False)


def test_empty_graph():
    assert graphops.build_execution_context(ir.Graph()) == ([], {}, True)


@pytest.mark.parametrize(
    ("edge", "exc", "message"),
    [
        (("a", "b", "c"), ValueError, r"too many values to unpack \(expected 2\)"),
        (("a",), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        (5, TypeError, "cannot unpack non-iterable int object"),
    ],
)
def test_edge_that_is_not_a_pair_raises_unpacking_error(edge, exc, message):
    g = graph("ab", [])
    g.edges = [edge]
    with pytest.raises(exc, match=message):
        graphops.build_execution_context(g)


@pytest.mark.parametrize(
    "bad_graph",
    [object(), type("G", (), {"nodes": 5, "edges": []})(),
     type("G", (), {"nodes": {"a": 1}, "edges": None})(),
     type("G", (), {"nodes": {"a": 1}, "edges": [({}, "a")]})()],
    ids=["no-attrs", "nodes-int", "edges-none", "unhashable-name"],
)  # fmt: skip
def test_malformed_graphs_raise_python_errors(bad_graph):
    with pytest.raises((AttributeError, TypeError)):
        graphops.build_execution_context(bad_graph)


def test_precision_table():
    table = graphops.PRECISION_RANGE
    assert list(table) == ["fp32", "fp16", "int16", "int8", "int4"]
    assert table["fp32"] == np.finfo(np.float32).max and isinstance(table["fp32"], np.float32)
    assert [table[k] for k in ["fp16", "int16", "int8", "int4"]] == [65504.0, 32767.0, 127.0, 7.0]
    assert graphops._DEFAULT_PRECISION_RANGE is table["fp32"]


@pytest.mark.parametrize("precision", ["fp32", "int32", ""])
def test_full_range_returns_the_same_object(precision):
    x = np.array([1e30, -5.0], dtype=np.float64)
    assert graphops.saturate(x, precision) is x


@pytest.mark.parametrize(
    ("precision", "values", "expected"),
    [
        ("int4", [9.0, -9.0, 3.6], [7.0, -7.0, 3.6]),
        ("int8", [200.0, 3.6, -128.0], [127.0, 3.6, -127.0]),
        ("int16", [40000.0], [32767.0]),
        ("fp16", [np.inf, -np.inf], [65504.0, -65504.0]),
    ],
)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_saturation_clamps_and_keeps_dtype(precision, values, expected, dtype):
    x = np.array(values, dtype=dtype)
    out = graphops.saturate(x, precision)
    assert out is not x and out.dtype == dtype
    np.testing.assert_array_equal(out, np.array(expected, dtype=dtype))


def test_saturation_keeps_nan():
    assert np.isnan(graphops.saturate(np.array([np.nan]), "int8")[0])


class Text(str):
    pass


@pytest.mark.parametrize("precision", [None, 8, b"int8", Text("int8")])
def test_non_string_precision_is_type_error(precision):
    with pytest.raises(TypeError, match="precision"):
        graphops.saturate(np.zeros(1), precision)


def test_signatures_show_declared_annotations():
    sig = inspect.signature(graphops.build_execution_context)
    assert str(sig) == "(graph: 'ir.Graph') -> 'Tuple[List[str], Dict[str, List[str]], bool]'"
    sig = inspect.signature(graphops.saturate)
    assert str(sig) == "(x: 'np.ndarray', precision: 'str') -> 'np.ndarray'"
    assert graphops.saturate(x=np.ones(1), precision="int4")[0] == 1.0


def test_argument_binding_errors_match_the_interpreter():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'precision'"):
        graphops.saturate(np.ones(1))
    with pytest.raises(TypeError, match="unexpected keyword argument 'y'"):
        graphops.saturate(np.ones(1), "fp32", y=1)
    with pytest.raises(TypeError, match="multiple values for argument 'x'"):
        graphops.saturate(np.ones(1), x=1, precision="fp32")
