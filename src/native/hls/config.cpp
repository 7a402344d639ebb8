// ir_to_hls4ml_config: project settings, model-wide defaults, per-layer overrides, the layer
// descriptions in execution order and the input shape.
#include "hls/hlsgen.hpp"

#include "graph/context.hpp"
#include "graph/kinds.hpp"
#include "host/errors.hpp"
#include "host/values.hpp"

namespace nolar::hls {
namespace {

// The shape under "input" of an Input's `input_type`, or None when it has none.
nb::object declared_input_shape(nb::handle node) {
    nb::object input_type = attr_or(node, "input_type", nb::dict());
    nb::str key("input");
    if (!checked_status(PySequence_Contains(input_type.ptr(), key.ptr())))
        return nb::none();
    nb::object shape = item(input_type, key);
    if (!is_instance(shape, import_attr("numpy", "ndarray")))
        return checked(PySequence_Tuple(shape.ptr()));
    nb::list dims;
    for (nb::handle x : nb::iter(shape))
        dims.append(checked(PyNumber_Long(x.ptr())));
    return checked(PyList_AsTuple(dims.ptr()));
}

// The node's layer description, by the builder its kind names.
nb::dict describe(const KindClasses& kinds, nb::handle node, nb::handle name, nb::handle in_shape) {
    const NodeKind* kind = kinds.of(node);
    if (!kind || !kind->hls_layer)
        raise(PyExc_ValueError, "Unsupported node type for hls4ml: " + class_name(node));
    return kind->hls_layer(node, name, in_shape);
}

} // namespace

nb::list topological_order(nb::handle graph) {
    nb::object context =
        import_attr("nolar.backend.cpu.graphops", "build_execution_context")(graph);
    return list_of(item(context, nb::int_(0)));
}

nb::dict ir_to_hls4ml_config(nb::handle graph, const ProjectOptions& o) {
    KindClasses kinds(kHlsgenModule);
    nb::list order = topological_order(graph);
    nb::dict preds = predecessor_lists(graph);
    nb::object nodes = attr(graph, "nodes");

    nb::dict layer_name_configs;
    nb::list layers;
    nb::object input_shape = nb::none();
    for (nb::handle name : order) {
        nb::object node = item(nodes, name);
        const NodeKind* kind = kinds.of(node);
        if (kind && kind->engine == EngineRule::Input) {
            nb::object shape = declared_input_shape(node);
            if (!shape.is_none())
                input_shape = shape; // the last Input with a shape wins
            continue;
        }
        if (kind && kind->engine == EngineRule::Output)
            continue;
        nb::object node_preds = preds.attr("get")(name, nb::list());
        nb::object in_shape = truthy(node_preds)
                                  ? node_input_shape(item(node_preds, nb::int_(0)), graph)
                                  : nb::none();
        layers.append(describe(kinds, node, name, in_shape));
        nb::dict overrides = layer_config(node, nb::dict());
        if (nb::len(overrides) > 0)
            layer_name_configs[name] = overrides;
    }

    nb::dict model;
    model["Precision"] = o.default_precision;
    model["ReuseFactor"] = o.default_reuse_factor;
    model["Strategy"] = o.strategy;
    // hls4ml transposes PyTorch Linear weights into its own layout only under channels-last
    // conversion; without it the synthesised network computes with transposed weights.
    model["ChannelsLastConversion"] = "full";
    model["TransposeOutputs"] = false;
    nb::dict hls_config;
    hls_config["Model"] = model;
    if (nb::len(layer_name_configs) > 0)
        hls_config["LayerName"] = layer_name_configs;

    nb::dict config;
    config["OutputDir"] = o.output_dir;
    config["ProjectName"] = o.project_name;
    config["Part"] = o.part;
    config["ClockPeriod"] = o.clock_period;
    config["IOType"] = o.io_type;
    config["Backend"] = kBackendName;
    config["PytorchModel"] = "__pytorch_model__";
    config["InputShape"] = truthy(input_shape) ? list_of(input_shape) : nb::list();
    config["HLSConfig"] = hls_config;
    config["Layers"] = layers;
    return config;
}

} // namespace nolar::hls
