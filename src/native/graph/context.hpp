// The execution context of an IR graph: order, predecessor lists, acyclicity.
#pragma once

#include <nanobind/nanobind.h>

namespace nolar {
namespace nb = nanobind;

struct ExecutionContext {
    nb::list exec_order;   // node names: rustworkx's topological order, else insertion order
    nb::dict predecessors; // name -> list of source names, in edge order
    bool is_dag = true;
};

// Reads `graph.nodes` (iterated, `keys()`) and `graph.edges` (iterated twice, each edge unpacked
// into exactly two names). Edges with an end that is not a node are left out of the digraph
// that decides the order; the predecessor lists are those of `predecessor_lists`.
ExecutionContext build_execution_context(nb::handle graph);

// name -> the sources of the edges ending at it, in edge order: every name of `names` gets a
// list; an edge whose destination is not a name is skipped, an unknown source is listed.
nb::dict predecessor_lists(nb::handle names, nb::handle edges);
// The same for `graph.nodes` and `graph.edges`.
nb::dict predecessor_lists(nb::handle graph);

} // namespace nolar
