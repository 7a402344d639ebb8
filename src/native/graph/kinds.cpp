#include "graph/kinds.hpp"

#include "hls/hlsgen.hpp"
#include "host/errors.hpp"
#include "host/values.hpp"

#include <algorithm>
#include <cstring>

namespace nolar {

const std::vector<NodeKind>& node_kinds() {
    using E = EngineRule;
    using C = CostRule;
    using namespace hls;
    // clang-format off
    static const std::vector<NodeKind> table = {
        // Columns: name, engine rule, transforms, carries weights, cost rule, hls4ml layer
        // builder, parameters.h block (base and members), accepted by the FPGA backend, neuron
        // header; then, on the next line, the CPU's and the FPGA's primitive_constraints.
        {"Input",         E::Input,       false, false, C::Fields,  nullptr,              nullptr,            nullptr,           false, nullptr,
         {}, {}},
        {"Output",        E::Output,      false, false, C::Fields,  nullptr,              nullptr,            nullptr,           false, nullptr,
         {}, {}},
        {"Conv2d",        E::PassThrough, true,  true,  C::Conv,    layer_from_conv2d,    "conv2d_config",    conv2d_block,      true,  nullptr,
         {{"max_kernel_size", 64}, {"max_channels", 65536}}, {{"max_kernel_size", 64}, {"max_channels", 2048}}},
        {"Conv1d",        E::PassThrough, true,  true,  C::Conv,    layer_from_conv1d,    nullptr,            nullptr,           true,  nullptr,
         {}, {{"max_kernel_size", 128}, {"max_channels", 2048}}},
        {"Affine",        E::Affine,      true,  true,  C::Dense,   layer_from_affine,    "dense_config",     dense_block,       true,  nullptr,
         {{"max_params", 100000000}}, {{"max_params", 16000000}}},
        // Translated as a dense layer, passed through by the engine, counted by its fields.
        {"SpikingAffine", E::PassThrough, true,  true,  C::Fields,  layer_from_affine,    "dense_config",     dense_block,       false, nullptr,
         {}, {}},
        {"LIF",           E::Lif,         true,  false, C::Neurons, layer_from_lif,       "lif_config",       lif_block,         true,  "complex_lif.h",
         {{"max_neurons", 1000000}}, {{"max_neurons", 262144}}},
        // Current-based LIF neurons: computed by the batched engine only.
        {"CubaLIF",       E::CubaLif,     true,  false, C::Fields,  nullptr,              nullptr,            nullptr,           false, nullptr,
         {}, {}},
        // A leaky integrator, a classifier's readout: computed by the batched engine only.
        {"LI",            E::Li,          true,  false, C::Fields,  nullptr,              nullptr,            nullptr,           false, nullptr,
         {}, {}},
        {"MaxPool2d",     E::PassThrough, true,  false, C::Fields,  layer_from_maxpool2d, "pooling2d_config", max_pooling_block, true,  nullptr,
         {}, {{"max_kernel_size", 8}}},
        {"AvgPool2d",     E::PassThrough, true,  false, C::Fields,  layer_from_avgpool2d, "pooling2d_config", avg_pooling_block, true,  nullptr,
         {}, {{"max_kernel_size", 8}}},
        {"BatchNorm1d",   E::PassThrough, true,  false, C::Fields,  layer_from_batchnorm, "batchnorm_config", batchnorm_block,   false, nullptr,
         {}, {}},
        {"BatchNorm2d",   E::PassThrough, true,  false, C::Fields,  layer_from_batchnorm, "batchnorm_config", batchnorm_block,   true,  nullptr,
         {}, {}},
        {"ReLU",          E::PassThrough, true,  false, C::Fields,  layer_from_relu,      "activ_config",     activation_block,  true,  nullptr,
         {}, {}},
        {"Sigmoid",       E::PassThrough, true,  false, C::Fields,  layer_from_sigmoid,   "activ_config",     activation_block,  true,  nullptr,
         {}, {}},
        {"Flatten",       E::PassThrough, false, false, C::Fields,  layer_from_flatten,   nullptr,            nullptr,           true,  nullptr,
         {}, {}},
    };
    // clang-format on
    return table;
}

KindClasses::KindClasses(const char* module) {
    nb::object m = checked(PyImport_ImportModule(module));
    for (const NodeKind& kind : node_kinds())
        classes_.push_back(attr(m, kind.name));
}

bool computed_by_engine(const NodeKind& kind) {
    return kind.engine != EngineRule::PassThrough;
}

bool has_cost_rule(const NodeKind& kind) {
    return kind.cost != CostRule::Fields;
}

const NodeKind* KindClasses::of(nb::handle node, KindFilter relevant) const {
    const std::vector<NodeKind>& kinds = node_kinds();
    for (size_t i = 0; i < kinds.size(); ++i)
        if ((!relevant || relevant(kinds[i])) && is_instance(node, classes_[i]))
            return &kinds[i];
    return nullptr;
}

bool KindClasses::is_io(nb::handle node) const {
    const NodeKind* kind = of(node, computed_by_engine);
    return kind && (kind->engine == EngineRule::Input || kind->engine == EngineRule::Output);
}

nb::handle KindClasses::cls(const char* name) const {
    const std::vector<NodeKind>& kinds = node_kinds();
    for (size_t i = 0; i < kinds.size(); ++i)
        if (std::strcmp(kinds[i].name, name) == 0)
            return classes_[i];
    raise(PyExc_SystemError, std::string("no node kind named ") + name);
}

nb::dict kind_limits(Limits NodeKind::* member) {
    nb::dict constraints;
    for (const NodeKind& kind : node_kinds()) {
        const Limits& limits = kind.*member;
        if (limits.empty())
            continue;
        nb::dict entry;
        for (auto& [name, value] : limits)
            entry[name] = value;
        constraints[kind.name] = entry;
    }
    return constraints;
}

nb::tuple kinds_as_records() {
    static const char* const engine_names[] = {"input",        "output", "affine",  "lif",
                                               "pass_through", "li",     "cuba_lif"};
    static const char* const cost_names[] = {"dense", "conv", "neurons", "fields"};
    nb::list records;
    for (const NodeKind& kind : node_kinds()) {
        nb::dict r;
        r["name"] = kind.name;
        r["engine"] = engine_names[static_cast<int>(kind.engine)];
        r["transforms"] = kind.transforms;
        r["carries_weights"] = kind.carries_weights;
        r["cost"] = cost_names[static_cast<int>(kind.cost)];
        r["hls_layer"] = kind.hls_layer != nullptr;
        r["parameters_block"] = kind.hls_block != nullptr;
        r["fpga"] = kind.fpga;
        r["neuron_header"] =
            kind.neuron_header ? nb::object(nb::str(kind.neuron_header)) : nb::object(nb::none());
        records.append(r);
    }
    return nb::tuple(records);
}

nb::list fpga_kind_names() {
    std::vector<const char*> names;
    for (const NodeKind& kind : node_kinds())
        if (kind.fpga)
            names.push_back(kind.name);
    std::sort(names.begin(), names.end(),
              [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
    nb::list out;
    for (const char* name : names)
        out.append(name);
    return out;
}

} // namespace nolar
