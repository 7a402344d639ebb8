// Validation, capabilities and constraints of the CPU backend.
#include "cpu/backend.hpp"

#include "graph/kinds.hpp"
#include "graph/validation.hpp"
#include "host/backend_records.hpp"
#include "host/errors.hpp"
#include "host/values.hpp"

namespace nolar::cpu {

nb::object validate(nb::handle graph) {
    nb::object nodes = attr(graph, "nodes");
    Validation v = begin_validation(nodes);
    nb::object edges = attr(graph, "edges");
    if (!truthy(edges))
        v.warnings.attr("append")("Graph has no edges");
    check_edge_ends(v, nodes, edges, /*with_message=*/true);
    return v.result;
}

nb::object capabilities() {
    // The published list of what the backend accepts: it names kinds the IR does not define
    // and the engine passes most of them through.
    nb::list primitives =
        text_list({"Affine",  "SpikingAffine", "Conv2d", "SepConv2d",   "MaxPool2d",   "AvgPool2d",
                   "Flatten", "LIF",           "ReLU",   "Sigmoid",     "Tanh",        "Softmax",
                   "GELU",    "ELU",           "PReLU",  "BatchNorm1d", "BatchNorm2d", "LayerNorm",
                   "Dropout", "HybridRegion",  "Skip",   "Upsample"});
    return backend_capabilities(primitives, 1000000,
                                text_list({"fp32", "fp16", "int16", "int8", "int4"}), true,
                                kind_limits(&NodeKind::cpu_limits));
}

nb::object constraints() {
    return hardware_spec({10000, 10000000, 1000000000, 10000, 10000, 1});
}

} // namespace nolar::cpu
