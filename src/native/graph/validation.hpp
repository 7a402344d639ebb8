// The structural checks both backends' validate start with.
#pragma once

#include <nanobind/nanobind.h>

namespace nolar {
namespace nb = nanobind;

struct Validation {
    nb::object result, warnings, unsupported;
    void fail() { result.attr("is_valid") = false; }
};

// ValidationResult(is_valid=True); an empty `nodes` makes it invalid with "Graph has no nodes".
Validation begin_validation(nb::handle nodes);

// Every end of an edge that is not a key of `nodes` goes to unsupported_nodes (once per
// occurrence) and makes the result invalid; `with_message` also warns "Edge references missing
// node: <end>".
void check_edge_ends(Validation& v, nb::handle nodes, nb::handle edges, bool with_message);

} // namespace nolar
