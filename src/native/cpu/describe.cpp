// Validation, compilation into a hardware descriptor, capabilities and constraints.
#include "cpu/backend.hpp"

#include "graph/validation.hpp"
#include "host/backend_records.hpp"
#include "host/errors.hpp"
#include "host/values.hpp"

namespace nolar::cpu {
namespace {

nb::object config_attr(const char* name) {
    return import_attr("nolar.backend.config", name);
}

// A node's core: its `core_id` when present and truthy, else 0.
nb::object core_of(nb::handle node) {
    nb::object core = attr_or_none(node, "core_id");
    return truthy(core) ? core : nb::object(nb::int_(0));
}

bool is_io(nb::handle node, nb::handle input_cls, nb::handle output_cls) {
    return is_instance(node, input_cls) || is_instance(node, output_cls);
}

// mapping.setdefault(key, factory()) for any mapping.
nb::object entry(nb::handle mapping, nb::handle key, nb::object fresh) {
    int found = checked_status(PySequence_Contains(mapping.ptr(), key.ptr()));
    if (!found)
        checked_status(PyObject_SetItem(mapping.ptr(), key.ptr(), fresh.ptr()));
    return item(mapping, key);
}

} // namespace

nb::object validate(nb::handle graph) {
    nb::object nodes = attr(graph, "nodes");
    Validation v = begin_validation(nodes);
    nb::object edges = attr(graph, "edges");
    if (!truthy(edges))
        v.warnings.attr("append")("Graph has no edges");
    check_edge_ends(v, nodes, edges, /*with_message=*/true);
    return v.result;
}

nb::object compile(nb::handle graph, nb::handle config) {
    nb::object ir = checked(PyImport_ImportModule("nolar.ir"));
    nb::object input_cls = ir.attr("Input"), output_cls = ir.attr("Output");
    nb::object ndarray = import_attr("numpy", "ndarray");

    nb::object cfg = truthy(config) ? nb::borrow(config) : config_attr("CompileConfig")();
    if (attr(cfg, "execution_mode").is_none()) {
        const char* mode = truthy(attr(graph, "is_dag")) ? "dag" : "cyclic";
        cfg = import_attr("dataclasses", "replace")(cfg, nb::arg("execution_mode") = mode);
    }
    nb::object descriptor = config_attr("HardwareDescriptor")();
    nb::object nodes = attr(graph, "nodes");
    nb::dict metadata;
    metadata["backend"] = "cpu";
    metadata["execution_mode"] = attr(cfg, "execution_mode");
    metadata["optimize_for"] = attr(cfg, "optimize_for");
    metadata["num_nodes"] = length(nodes);
    metadata["num_edges"] = length(attr(graph, "edges"));
    descriptor.attr("metadata") = metadata;

    nb::object neuron_config = config_attr("NeuronConfig");
    nb::object neuron_configs = attr(descriptor, "neuron_configs");
    nb::object items = list_of(nodes.attr("items")());
    for (nb::handle pair : items) {
        auto [name, node] = unpack_pair(pair);
        if (is_io(node, input_cls, output_cls))
            continue;
        nb::object core = core_of(node);
        nb::object precision = attr_or_none(node, "precision");
        if (!truthy(precision))
            precision = attr(cfg, "target_precision");
        nb::object type_name =
            attr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(node.ptr()))), "__name__");
        nb::object nc = neuron_config(nb::arg("node_name") = name, nb::arg("node_type") = type_name,
                                      nb::arg("core_id") = core, nb::arg("precision") = precision);
        nb::object params = node.attr("to_dict")();
        if (checked_status(PySequence_Contains(params.ptr(), nb::str("type").ptr())))
            checked_status(PyObject_DelItem(params.ptr(), nb::str("type").ptr()));
        nc.attr("parameters") = params;
        entry(neuron_configs, core, nb::list()).attr("append")(nc);
    }

    nb::object weight_tables = attr(descriptor, "weight_tables");
    for (nb::handle pair : items) {
        auto [name, node] = unpack_pair(pair);
        if (is_io(node, input_cls, output_cls))
            continue;
        nb::object table = entry(weight_tables, core_of(node), nb::dict());
        auto store = [&](nb::handle field, nb::handle value) {
            table[text(str_of(name) + "." + str_of(field))] = value;
        };
        PyObject* fields = nullptr; // a data record has a field table, whatever its value
        if (checked_status(
                PyObject_GetOptionalAttrString(node.ptr(), "__dataclass_fields__", &fields))) {
            for (nb::handle field : nb::iter(nb::steal(fields))) {
                nb::object value = attr_or_none(node, utf8(nb::str(field)).c_str());
                if (is_instance(value, ndarray) && nb::cast<long>(attr(value, "ndim")) >= 1)
                    store(field, value);
            }
        } else {
            for (const char* field : {"weight", "bias"}) {
                nb::object value = attr_or_none(node, field);
                if (is_instance(value, ndarray))
                    store(nb::str(field), value);
            }
        }
    }

    nb::object context =
        import_attr("nolar.backend.cpu.graphops", "build_execution_context")(graph);
    nb::dict by_core;
    for (nb::handle name : nb::iter(item(context, nb::int_(0)))) {
        nb::object node = item(nodes, name);
        if (is_io(node, input_cls, output_cls))
            continue;
        entry(by_core, core_of(node), nb::list()).attr("append")(name);
    }
    nb::dict schedule;
    for (auto [core, names] : by_core) {
        nb::list slot;
        slot.append(names);
        schedule[core] = slot;
    }
    descriptor.attr("execution_schedule") = schedule;
    return descriptor;
}

nb::object capabilities() {
    nb::list primitives =
        text_list({"Affine",  "SpikingAffine", "Conv2d", "SepConv2d",   "MaxPool2d",   "AvgPool2d",
                   "Flatten", "LIF",           "ReLU",   "Sigmoid",     "Tanh",        "Softmax",
                   "GELU",    "ELU",           "PReLU",  "BatchNorm1d", "BatchNorm2d", "LayerNorm",
                   "Dropout", "HybridRegion",  "Skip",   "Upsample"});
    nb::dict constraints;
    constraints["Conv2d"] = limits({{"max_kernel_size", 64}, {"max_channels", 65536}});
    constraints["Affine"] = limits({{"max_params", 100000000}});
    constraints["LIF"] = limits({{"max_neurons", 1000000}});
    return backend_capabilities(primitives, 1000000,
                                text_list({"fp32", "fp16", "int16", "int8", "int4"}), true,
                                constraints);
}

nb::object constraints() {
    return hardware_spec({10000, 10000000, 1000000000, 10000, 10000, 1});
}

} // namespace nolar::cpu
