// Validation against the supported kinds, capabilities and hardware constraints.
#include "fpga/backend.hpp"

#include "host/errors.hpp"
#include "host/text.hpp"
#include "host/values.hpp"

namespace nolar::fpga {

// Sorted by code point, the order in which they are listed everywhere.
const char* const kSupportedKinds[10] = {"Affine", "AvgPool2d", "BatchNorm2d", "Conv1d",
                                         "Conv2d", "Flatten",   "LIF",         "MaxPool2d",
                                         "ReLU",   "Sigmoid"};

namespace {

nb::object config_attr(const char* name) {
    return import_attr("nolar.backend.config", name);
}

nb::object supported_set() {
    nb::list kinds;
    for (const char* kind : kSupportedKinds)
        kinds.append(kind);
    return checked(PyFrozenSet_New(kinds.ptr()));
}

nb::dict limits(std::initializer_list<std::pair<const char*, long long>> entries) {
    nb::dict d;
    for (auto& [name, value] : entries)
        d[name] = value;
    return d;
}

} // namespace

nb::object validate(nb::handle graph) {
    nb::object result = config_attr("ValidationResult")(nb::arg("is_valid") = true);
    nb::object warnings = attr(result, "warnings");
    nb::object unsupported = attr(result, "unsupported_nodes");
    nb::object nodes = attr(graph, "nodes");
    if (!truthy(nodes)) {
        result.attr("is_valid") = false;
        warnings.attr("append")("Graph has no nodes");
    }
    nb::object names = checked(PySet_New(nodes.ptr()));
    // Unknown edge ends are recorded without a message.
    for (nb::handle edge : nb::iter(attr(graph, "edges"))) {
        auto [src, dst] = unpack_pair(edge);
        for (nb::handle end : {src, dst}) {
            if (checked_status(PySet_Contains(names.ptr(), end.ptr())))
                continue;
            result.attr("is_valid") = false;
            unsupported.attr("append")(end);
        }
    }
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
        result.attr("is_valid") = false;
        unsupported.attr("append")(name);
        warnings.attr("append")(
            (Text() << "Node '" << name << "': " << kind << " not supported by FPGA backend")
                .str());
    }
    return result;
}

nb::object capabilities() {
    nb::list primitives;
    for (const char* kind : kSupportedKinds)
        primitives.append(kind);
    nb::list precisions;
    for (const char* p : {"fp32", "int16", "int8", "int4", "ap_fixed<16,6>"})
        precisions.append(p);
    nb::dict constraints;
    constraints["Conv2d"] = limits({{"max_kernel_size", 64}, {"max_channels", 2048}});
    constraints["Conv1d"] = limits({{"max_kernel_size", 128}, {"max_channels", 2048}});
    constraints["Affine"] = limits({{"max_params", 16000000}});
    constraints["LIF"] = limits({{"max_neurons", 262144}});
    constraints["MaxPool2d"] = limits({{"max_kernel_size", 8}});
    constraints["AvgPool2d"] = limits({{"max_kernel_size", 8}});
    return config_attr("BackendCapabilities")(
        nb::arg("supported_primitives") = primitives, nb::arg("max_graph_size") = 50000,
        nb::arg("supported_precisions") = precisions, nb::arg("supports_cyclic") = false,
        nb::arg("primitive_constraints") = constraints);
}

nb::object constraints() {
    // The default target: one hls4ml IP core on the XCZU9EG, its whole block RAM as budget.
    return import_attr("nolar.graph", "HardwareSpec")(
        nb::arg("max_neurons_per_core") = 4096, nb::arg("max_synapses_per_core") = 1000000,
        nb::arg("sram_bytes_per_core") = 4202496, nb::arg("max_fan_in") = 8192,
        nb::arg("max_fan_out") = 8192, nb::arg("num_cores") = 1);
}

} // namespace nolar::fpga
