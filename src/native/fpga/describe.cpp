// Validation against the supported kinds, capabilities and hardware constraints.
#include "fpga/backend.hpp"

#include "graph/validation.hpp"
#include "host/backend_records.hpp"
#include "host/errors.hpp"
#include "host/text.hpp"
#include "host/values.hpp"

namespace nolar::fpga {

// Sorted by code point, the order in which they are listed everywhere.
const char* const kSupportedKinds[10] = {"Affine", "AvgPool2d", "BatchNorm2d", "Conv1d",
                                         "Conv2d", "Flatten",   "LIF",         "MaxPool2d",
                                         "ReLU",   "Sigmoid"};

namespace {

nb::object supported_set() {
    nb::list kinds;
    for (const char* kind : kSupportedKinds)
        kinds.append(kind);
    return checked(PyFrozenSet_New(kinds.ptr()));
}

} // namespace

nb::object validate(nb::handle graph) {
    nb::object nodes = attr(graph, "nodes");
    Validation v = begin_validation(nodes);
    // Unknown edge ends are recorded without a message.
    check_edge_ends(v, nodes, attr(graph, "edges"), /*with_message=*/false);
    nb::object ir = checked(PyImport_ImportModule("nolar.ir"));
    nb::object input_cls = ir.attr("Input"), output_cls = ir.attr("Output");
    nb::object kinds = supported_set();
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
    nb::list primitives;
    for (const char* kind : kSupportedKinds)
        primitives.append(kind);
    nb::dict constraints;
    constraints["Conv2d"] = limits({{"max_kernel_size", 64}, {"max_channels", 2048}});
    constraints["Conv1d"] = limits({{"max_kernel_size", 128}, {"max_channels", 2048}});
    constraints["Affine"] = limits({{"max_params", 16000000}});
    constraints["LIF"] = limits({{"max_neurons", 262144}});
    constraints["MaxPool2d"] = limits({{"max_kernel_size", 8}});
    constraints["AvgPool2d"] = limits({{"max_kernel_size", 8}});
    return backend_capabilities(primitives, 50000,
                                text_list({"fp32", "int16", "int8", "int4", "ap_fixed<16,6>"}),
                                false, constraints);
}

nb::object constraints() {
    // The default target: one hls4ml IP core on the XCZU9EG, its whole block RAM as budget.
    return hardware_spec({4096, 1000000, 4202496, 8192, 8192, 1});
}

} // namespace nolar::fpga
