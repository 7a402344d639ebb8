// Validation against the supported kinds, capabilities and hardware constraints.
#include "fpga/backend.hpp"

#include "graph/kinds.hpp"
#include "graph/validation.hpp"
#include "host/backend_records.hpp"
#include "host/errors.hpp"
#include "host/text.hpp"
#include "host/values.hpp"

namespace nolar::fpga {

nb::object validate(nb::handle graph) {
    nb::object nodes = attr(graph, "nodes");
    Validation v = begin_validation(nodes);
    // Unknown edge ends are recorded without a message.
    check_edge_ends(v, nodes, attr(graph, "edges"), /*with_message=*/false);
    nb::object ir = checked(PyImport_ImportModule("nolar.ir"));
    nb::object input_cls = ir.attr("Input"), output_cls = ir.attr("Output");
    nb::object kinds = checked(PyFrozenSet_New(fpga_kind_names().ptr()));
    for (nb::handle pair : list_of(nodes.attr("items")())) {
        auto [name, node] = unpack_pair(pair);
        if (is_instance(node, input_cls) || is_instance(node, output_cls))
            continue;
        // The kind is the node's own class name: a renamed subclass is another kind.
        nb::str kind = class_name_text(node);
        if (checked_status(PySet_Contains(kinds.ptr(), kind.ptr())))
            continue;
        v.fail();
        v.unsupported.attr("append")(name);
        v.warnings.attr("append")(
            (Text() << "Node '" << name << "': " << kind << " not supported by FPGA backend")
                .str());
    }
    return v.result;
}

nb::object capabilities() {
    nb::dict constraints = kind_limits(&NodeKind::fpga_limits);
    return backend_capabilities(fpga_kind_names(), 50000,
                                text_list({"fp32", "int16", "int8", "int4", "ap_fixed<16,6>"}),
                                false, constraints);
}

nb::object constraints() {
    // The default target: one hls4ml IP core on the XCZU9EG, its whole block RAM as budget.
    return hardware_spec({4096, 1000000, 4202496, 8192, 8192, 1});
}

} // namespace nolar::fpga
