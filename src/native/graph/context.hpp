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
// into exactly two names). Edges with an end that is not a node are left out of the digraph;
// an unknown source is still listed among its destination's predecessors.
ExecutionContext build_execution_context(nb::handle graph);

} // namespace nolar
