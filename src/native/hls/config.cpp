// ir_to_hls4ml_config: project settings, model-wide defaults, per-layer overrides, the layer
// descriptions in execution order and the input shape.
#include "hls/hlsgen.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"

namespace nolar::hls {
namespace {

// name -> names of its sources, in edge order (every node listed, edges to unknown ends dropped).
nb::dict predecessor_map(nb::handle graph) {
    nb::dict preds;
    for (nb::handle name : nb::iter(attr(graph, "nodes")))
        preds[name] = nb::list();
    for (nb::handle edge : nb::iter(attr(graph, "edges"))) {
        auto [src, dst] = unpack_pair(edge);
        PyObject* sources = PyDict_GetItemWithError(preds.ptr(), dst.ptr());
        if (sources)
            checked_status(PyList_Append(sources, src.ptr()));
        else if (PyErr_Occurred())
            raise_current();
    }
    return preds;
}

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

nb::dict describe(const Kinds& k, nb::handle node, nb::handle name, nb::handle in_shape) {
    if (is_instance(node, k.conv2d))
        return layer_from_conv2d(node, name);
    if (is_instance(node, k.conv1d))
        return layer_from_conv1d(node, name);
    if (is_instance(node, k.affine) || is_instance(node, k.spiking_affine))
        return layer_from_affine(node, name);
    if (is_instance(node, k.lif))
        return layer_from_lif(node, name);
    if (is_instance(node, k.maxpool2d))
        return layer_from_maxpool2d(node, name);
    if (is_instance(node, k.avgpool2d))
        return layer_from_avgpool2d(node, name);
    if (is_instance(node, k.batchnorm1d) || is_instance(node, k.batchnorm2d))
        return layer_from_batchnorm2d(node, name);
    if (is_instance(node, k.relu))
        return layer_from_relu(node, name);
    if (is_instance(node, k.sigmoid))
        return layer_from_sigmoid(node, name);
    if (is_instance(node, k.flatten))
        return layer_from_flatten(node, name, in_shape);
    raise(PyExc_ValueError, "Unsupported node type for hls4ml: " + class_name(node));
}

} // namespace

nb::list topological_order(nb::handle graph) {
    nb::object context =
        import_attr("nolar.backend.cpu.graphops", "build_execution_context")(graph);
    return list_of(item(context, nb::int_(0)));
}

nb::dict ir_to_hls4ml_config(nb::handle graph, const ProjectOptions& o) {
    Kinds k = Kinds::bind();
    nb::list order = topological_order(graph);
    nb::dict preds = predecessor_map(graph);
    nb::object nodes = attr(graph, "nodes");

    nb::dict layer_name_configs;
    nb::list layers;
    nb::object input_shape = nb::none();
    for (nb::handle name : order) {
        nb::object node = item(nodes, name);
        if (is_instance(node, k.input)) {
            nb::object shape = declared_input_shape(node);
            if (!shape.is_none())
                input_shape = shape; // the last Input with a shape wins
            continue;
        }
        if (is_instance(node, k.output))
            continue;
        nb::object node_preds = preds.attr("get")(name, nb::list());
        nb::object in_shape = truthy(node_preds)
                                  ? node_input_shape(item(node_preds, nb::int_(0)), graph)
                                  : nb::none();
        layers.append(describe(k, node, name, in_shape));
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
    config["Backend"] = "Vivado";
    config["PytorchModel"] = "__pytorch_model__";
    config["InputShape"] = truthy(input_shape) ? list_of(input_shape) : nb::list();
    config["HLSConfig"] = hls_config;
    config["Layers"] = layers;
    return config;
}

} // namespace nolar::hls
