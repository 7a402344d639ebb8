/*
 * Starts a validation result as valid and marks it invalid for an empty graph or an edge naming a
 * missing node; begin_validation must run first, because check_edge_ends appends to the lists it
 * fetched from the result.
 */
#include "graph/validation.hpp"

#include "host/errors.hpp"
#include "host/text.hpp"
#include "host/values.hpp"

namespace nolar {

Validation begin_validation(nb::handle nodes) {
    Validation v;
    v.result = import_attr("nolar.backend.config", "ValidationResult")(nb::arg("is_valid") = true);
    v.warnings = attr(v.result, "warnings");
    v.unsupported = attr(v.result, "unsupported_nodes");
    if (!truthy(nodes)) {
        v.fail();
        v.warnings.attr("append")("Graph has no nodes");
    }
    return v;
}

void check_edge_ends(Validation& v, nb::handle nodes, nb::handle edges, bool with_message) {
    nb::object names = checked(PySet_New(nodes.attr("keys")().ptr()));
    for (nb::handle edge : nb::iter(edges)) {
        auto [src, dst] = unpack_pair(edge);
        for (nb::handle end : {src, dst}) {
            if (checked_status(PySet_Contains(names.ptr(), end.ptr())))
                continue;
            // An edge ("x", "x") with "x" missing gets here twice, so "x" is listed twice.
            v.fail();
            v.unsupported.attr("append")(end);
            if (with_message)
                v.warnings.attr("append")(
                    (Text() << "Edge references missing node: " << end).str());
        }
    }
}

} // namespace nolar
