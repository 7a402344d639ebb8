/*
 * Builds host-side Python objects, importing each record class at call time and passing its values
 * by keyword, so the order of the class's own parameters does not matter here.
 */
#include "host/backend_records.hpp"

#include "host/values.hpp"

namespace nolar {

nb::list text_list(std::initializer_list<const char*> items) {
    nb::list out;
    for (const char* item : items)
        out.append(item);
    return out;
}

nb::object backend_capabilities(nb::list primitives, long long max_graph_size, nb::list precisions,
                                bool cyclic, nb::dict constraints) {
    return import_attr("nolar.backend.config", "BackendCapabilities")(
        nb::arg("supported_primitives") = primitives, nb::arg("max_graph_size") = max_graph_size,
        nb::arg("supported_precisions") = precisions, nb::arg("supports_cyclic") = cyclic,
        nb::arg("primitive_constraints") = constraints);
}

nb::object hardware_spec(const CoreLimits& l) {
    // The field names differ from the keywords: neurons becomes max_neurons_per_core, while cores
    // becomes num_cores, a total and not a per-core limit.
    return import_attr("nolar.graph", "HardwareSpec")(
        nb::arg("max_neurons_per_core") = l.neurons, nb::arg("max_synapses_per_core") = l.synapses,
        nb::arg("sram_bytes_per_core") = l.sram_bytes, nb::arg("max_fan_in") = l.fan_in,
        nb::arg("max_fan_out") = l.fan_out, nb::arg("num_cores") = l.cores);
}

} // namespace nolar
