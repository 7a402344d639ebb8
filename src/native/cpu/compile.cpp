// compile: a HardwareDescriptor for the CPU target, built in three passes over the graph
// (neuron configurations, weight tables, per-core schedules).
#include "cpu/backend.hpp"

#include "graph/kinds.hpp"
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

// mapping.setdefault(key, fresh) for any mapping.
nb::object entry(nb::handle mapping, nb::handle key, nb::object fresh) {
    int found = checked_status(PySequence_Contains(mapping.ptr(), key.ptr()));
    if (!found)
        checked_status(PyObject_SetItem(mapping.ptr(), key.ptr(), fresh.ptr()));
    return item(mapping, key);
}

// The caller's configuration, or a default one; a missing execution mode is taken from the
// graph's own acyclicity, on a copy.
nb::object effective_config(nb::handle graph, nb::handle config) {
    nb::object cfg = truthy(config) ? nb::borrow(config) : config_attr("CompileConfig")();
    if (attr(cfg, "execution_mode").is_none()) {
        const char* mode = truthy(attr(graph, "is_dag")) ? "dag" : "cyclic";
        cfg = import_attr("dataclasses", "replace")(cfg, nb::arg("execution_mode") = mode);
    }
    return cfg;
}

// One NeuronConfig per computing node, grouped by core, in graph order.
void add_neuron_configs(nb::handle descriptor, nb::handle items, const KindClasses& kinds,
                        nb::handle cfg) {
    nb::object neuron_config = config_attr("NeuronConfig");
    nb::object neuron_configs = attr(descriptor, "neuron_configs");
    for (nb::handle pair : items) {
        auto [name, node] = unpack_pair(pair);
        if (kinds.is_io(node))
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
}

// Every computing node's array parameters under "<name>.<field>", grouped by core: all array
// fields of at least one dimension of a data record, else its `weight` and `bias` arrays.
void add_weight_tables(nb::handle descriptor, nb::handle items, const KindClasses& kinds) {
    nb::object ndarray = import_attr("numpy", "ndarray");
    nb::object weight_tables = attr(descriptor, "weight_tables");
    for (nb::handle pair : items) {
        auto [name, node] = unpack_pair(pair);
        if (kinds.is_io(node))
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
}

// core -> [names of its computing nodes in execution order], cores in order of first use.
nb::dict schedule(nb::handle graph, nb::handle nodes, const KindClasses& kinds) {
    nb::object context =
        import_attr("nolar.backend.cpu.graphops", "build_execution_context")(graph);
    nb::dict by_core;
    for (nb::handle name : nb::iter(item(context, nb::int_(0)))) {
        nb::object node = item(nodes, name);
        if (kinds.is_io(node))
            continue;
        entry(by_core, core_of(node), nb::list()).attr("append")(name);
    }
    nb::dict out;
    for (auto [core, names] : by_core) {
        nb::list slot;
        slot.append(names);
        out[core] = slot;
    }
    return out;
}

} // namespace

nb::object compile(nb::handle graph, nb::handle config) {
    KindClasses kinds;
    nb::object cfg = effective_config(graph, config);
    nb::object descriptor = config_attr("HardwareDescriptor")();
    nb::object nodes = attr(graph, "nodes");
    nb::dict metadata;
    metadata["backend"] = "cpu";
    metadata["execution_mode"] = attr(cfg, "execution_mode");
    metadata["optimize_for"] = attr(cfg, "optimize_for");
    metadata["num_nodes"] = length(nodes);
    metadata["num_edges"] = length(attr(graph, "edges"));
    descriptor.attr("metadata") = metadata;

    nb::object items = list_of(nodes.attr("items")());
    add_neuron_configs(descriptor, items, kinds, cfg);
    add_weight_tables(descriptor, items, kinds);
    descriptor.attr("execution_schedule") = schedule(graph, nodes, kinds);
    return descriptor;
}

} // namespace nolar::cpu
