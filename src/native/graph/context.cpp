/*
 * Turns a graph's nodes and edges into a visiting order and, for each node, the names that feed
 * it. Names go into a rustworkx digraph under integer indices, and the sorted indices are mapped
 * back to names. The predecessor lists come from a separate pass over the edges, so an edge left
 * out of the ordering can still appear there.
 */
#include "graph/context.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"

namespace nolar {

ExecutionContext build_execution_context(nb::handle graph) {
    nb::object nodes = attr(graph, "nodes");
    nb::object edges = attr(graph, "edges");
    nb::object rx = nb::module_::import_("rustworkx");

    // Indices follow insertion order from 0; each node's payload is its name.
    nb::object digraph = rx.attr("PyDiGraph")();
    nb::list names = list_of(nodes);
    nb::object indices = digraph.attr("add_nodes_from")(names);
    nb::dict name_to_idx;
    nb::dict idx_to_name;
    {
        nb::list index_list = list_of(indices);
        for (size_t i = 0; i < names.size(); ++i) {
            name_to_idx[names[i]] = index_list[i];
            idx_to_name[index_list[i]] = names[i];
        }
    }

    nb::list digraph_edges;
    for (nb::handle edge : nb::iter(edges)) {
        auto [src, dst] = unpack_pair(edge);
        // An end that is not a node has no index to look up. An unhashable end gives -1, which
        // fails this test too and is raised just below.
        if (PyDict_Contains(name_to_idx.ptr(), src.ptr()) == 1 &&
            PyDict_Contains(name_to_idx.ptr(), dst.ptr()) == 1)
            digraph_edges.append(nb::make_tuple(name_to_idx[src], name_to_idx[dst], nb::none()));
        if (PyErr_Occurred())
            raise_current();
    }
    digraph.attr("add_edges_from")(digraph_edges);

    ExecutionContext ctx;
    ctx.is_dag = truthy(rx.attr("is_directed_acyclic_graph")(digraph));
    if (ctx.is_dag) {
        for (nb::handle idx : nb::iter(rx.attr("topological_sort")(digraph)))
            ctx.exec_order.append(idx_to_name[idx]);
    } else {
        // A cyclic graph has no topological order, and asking rustworkx for one would raise.
        ctx.exec_order = list_of(nodes.attr("keys")());
    }

    ctx.predecessors = predecessor_lists(names, edges);
    return ctx;
}

nb::dict predecessor_lists(nb::handle names, nb::handle edges) {
    nb::dict predecessors;
    for (nb::handle name : nb::iter(names))
        predecessors[name] = nb::list();
    for (nb::handle edge : nb::iter(edges)) {
        auto [src, dst] = unpack_pair(edge);
        // Null means either an absent destination, which is skipped, or a failed lookup, which
        // sets an exception. Repeated edges stay: (a, c), (b, c), (a, c) give c the list [a, b,
        // a].
        PyObject* preds = PyDict_GetItemWithError(predecessors.ptr(), dst.ptr());
        if (preds)
            checked_status(PyList_Append(preds, src.ptr()));
        else if (PyErr_Occurred())
            raise_current();
    }
    return predecessors;
}

nb::dict predecessor_lists(nb::handle graph) {
    nb::object nodes = attr(graph, "nodes");
    return predecessor_lists(nodes, attr(graph, "edges"));
}

} // namespace nolar
