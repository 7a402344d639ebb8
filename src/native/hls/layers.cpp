// Layer descriptions of the hls4ml configuration, one builder per node kind, and the per-layer
// precision and reuse-factor overrides. Every conversion is the host's own (`int(x)`,
// `float(x)`), applied in key order, so a value the host rejects fails here the same way.
#include "hls/hlsgen.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"

#include <utility>

namespace nolar::hls {
namespace {

nb::object to_int(nb::handle x) {
    return checked(PyNumber_Long(x.ptr()));
}

nb::object to_float(nb::handle x) {
    return checked(PyNumber_Float(x.ptr()));
}

bool compare(nb::handle a, long b, int op) {
    return checked_status(PyObject_RichCompareBool(a.ptr(), nb::int_(b).ptr(), op)) == 1;
}

nb::dict layer(const char* class_name, nb::handle name) {
    nb::dict d;
    d["class_name"] = class_name;
    d["name"] = name;
    return d;
}

const char* const kPrecisionAttrs[] = {"weight_t", "bias_t", "accum_t", "result_t"};

// The node's precision attributes under their own names, where present and not None.
void add_precision_keys(nb::dict& d, nb::handle node) {
    for (const char* attr_name : kPrecisionAttrs) {
        nb::object value = attr_or_none(node, attr_name);
        if (!value.is_none())
            d[attr_name] = value;
    }
}

// "reuse_factor" from the node's required attribute, unless None.
void add_reuse_factor(nb::dict& d, nb::handle node) {
    nb::object rf = attr(node, "reuse_factor");
    if (!rf.is_none())
        d["reuse_factor"] = to_int(rf);
}

nb::object first_flat(nb::handle array) {
    return item(attr(array, "flat"), nb::int_(0));
}

nb::dict layer_from_pool(nb::handle node, nb::handle name, const char* pool_layer) {
    Window w = pool_window(node);
    nb::dict d = layer("Pooling2D", name);
    d["pool_height"] = to_int(w.kernel_h);
    d["pool_width"] = to_int(w.kernel_w);
    d["stride_height"] = to_int(w.stride_h);
    d["stride_width"] = to_int(w.stride_w);
    d["padding_height"] = to_int(w.pad_h);
    d["padding_width"] = to_int(w.pad_w);
    d["pool_layer"] = pool_layer;
    add_reuse_factor(d, node);
    return d;
}

// n_in = n_out = int(node.<attr>).
nb::dict square_layer(const char* class_name, nb::handle name, nb::handle node,
                      const char* size_attr) {
    nb::object n = to_int(attr(node, size_attr));
    nb::dict d = layer(class_name, name);
    d["n_in"] = n;
    d["n_out"] = n;
    return d;
}

std::pair<nb::object, nb::object> pair_or_both(nb::handle value) {
    if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr()))
        return unpack_pair(value);
    return {nb::borrow(value), nb::borrow(value)};
}

} // namespace

ConvGeometry conv2d_geometry(nb::handle node) {
    std::vector<nb::object> shape = unpack(attr(attr(node, "weight"), "shape"), 4);
    auto [sh, sw] = pair_or_both(attr(node, "stride"));
    auto [ph, pw] = pair_or_both(attr(node, "padding"));
    return {shape[0], shape[1], {shape[2], shape[3], sh, sw, ph, pw}};
}

Window pool_window(nb::handle node) {
    nb::object kernel = attr(node, "kernel_size");
    auto [kh, kw] = unpack_pair(kernel);
    nb::object stride = attr(node, "stride");
    auto [sh, sw] = unpack_pair(truthy(stride) ? stride : kernel);
    auto [ph, pw] = unpack_pair(attr(node, "padding"));
    return {kh, kw, sh, sw, ph, pw};
}

nb::object node_input_shape(nb::handle pred_name, nb::handle graph) {
    nb::object pred = attr(graph, "nodes").attr("get")(pred_name);
    if (pred.is_none())
        return nb::none();
    nb::object output_type = attr_or_none(pred, "output_type");
    if (!truthy(output_type) ||
        !checked_status(PySequence_Contains(output_type.ptr(), nb::str("output").ptr())))
        return nb::none();
    nb::object shape = item(output_type, nb::str("output"));
    if (!is_instance(shape, import_attr("numpy", "ndarray")) && !truthy(shape))
        return nb::none();
    nb::list dims;
    for (nb::handle x : nb::iter(shape))
        dims.append(to_int(x));
    return checked(PyList_AsTuple(dims.ptr()));
}

nb::object node_output_size(nb::handle node, nb::handle prev_shape) {
    nb::object prod = import_attr("numpy", "prod");
    nb::object output_type = attr_or_none(node, "output_type");
    if (truthy(output_type) &&
        checked_status(PySequence_Contains(output_type.ptr(), nb::str("output").ptr()))) {
        nb::object shape = item(output_type, nb::str("output"));
        if (is_instance(shape, import_attr("numpy", "ndarray")) || truthy(shape))
            return to_int(prod(shape));
        return nb::int_(0);
    }
    if (PyTuple_Check(prev_shape.ptr()) && PyTuple_GET_SIZE(prev_shape.ptr()) > 0)
        return to_int(prod(prev_shape));
    return nb::int_(0);
}

nb::dict layer_from_conv2d(nb::handle node, nb::handle name, nb::handle) {
    ConvGeometry g = conv2d_geometry(node);
    nb::dict d = layer("Conv2D", name);
    d["n_filt"] = to_int(g.out_channels);
    d["filt_height"] = to_int(g.window.kernel_h);
    d["filt_width"] = to_int(g.window.kernel_w);
    d["stride_height"] = to_int(g.window.stride_h);
    d["stride_width"] = to_int(g.window.stride_w);
    d["padding_height"] = to_int(g.window.pad_h);
    d["padding_width"] = to_int(g.window.pad_w);
    d["n_in"] = to_int(g.in_channels);
    add_precision_keys(d, node);
    add_reuse_factor(d, node);
    return d;
}

nb::dict layer_from_conv1d(nb::handle node, nb::handle name, nb::handle) {
    std::vector<nb::object> shape = unpack(attr(attr(node, "weight"), "shape"), 3);
    nb::object stride = attr(node, "stride");
    nb::object padding = attr(node, "padding");
    nb::dict d = layer("Conv1D", name);
    d["n_filt"] = to_int(shape[0]);
    d["filt_width"] = to_int(shape[2]);
    d["stride_width"] = to_int(stride);
    d["padding_width"] = to_int(padding);
    d["n_in"] = to_int(shape[1]);
    add_precision_keys(d, node);
    add_reuse_factor(d, node);
    return d;
}

nb::dict layer_from_affine(nb::handle node, nb::handle name, nb::handle) {
    auto [n_out, n_in] = unpack_pair(attr(attr(node, "weight"), "shape")); // output-major
    nb::dict d = layer("Dense", name);
    d["n_in"] = to_int(n_in);
    d["n_out"] = to_int(n_out);
    add_precision_keys(d, node);
    add_reuse_factor(d, node);
    return d;
}

LifFigures lif_figures(nb::handle node) {
    nb::object tau = attr(node, "tau");
    nb::object n;
    if (PyLong_Check(tau.ptr()) || PyFloat_Check(tau.ptr())) {
        // A plain number, one time constant for the layer: its neurons are its thresholds.
        nb::object threshold = attr(node, "v_threshold");
        n = compare(attr(threshold, "ndim"), 0, Py_GT)
                ? to_int(item(attr(threshold, "shape"), nb::int_(0)))
                : nb::int_(1);
        tau = nb::module_::import_("numpy").attr("asarray")(tau);
    } else {
        n = compare(attr(tau, "ndim"), 0, Py_GT) ? to_int(item(attr(tau, "shape"), nb::int_(0)))
                                                 : nb::int_(1);
    }
    // Hardware takes one time constant and one threshold for the whole layer: the first.
    double tau_first =
        compare(attr(tau, "size"), 0, Py_GT) ? nb::cast<double>(to_float(first_flat(tau))) : 1.0;
    nb::object threshold_array = attr(node, "v_threshold");
    nb::object threshold = compare(attr(threshold_array, "size"), 0, Py_GT)
                               ? to_float(first_flat(threshold_array))
                               : nb::float_(1.0);
    if (tau_first == 0.0)
        raise(PyExc_ZeroDivisionError, "float division");
    return {n, threshold, 1.0 - 1.0 / tau_first};
}

nb::dict layer_from_lif(nb::handle node, nb::handle name, nb::handle) {
    LifFigures lif = lif_figures(node);
    nb::dict d = layer("H_LIF", name);
    d["n_in"] = lif.n;
    d["n_out"] = lif.n;
    d["threshold"] = lif.threshold;
    d["leak"] = nb::float_(lif.decay);
    add_precision_keys(d, node);
    return d;
}

nb::dict layer_from_maxpool2d(nb::handle node, nb::handle name, nb::handle) {
    return layer_from_pool(node, name, "Max");
}

nb::dict layer_from_avgpool2d(nb::handle node, nb::handle name, nb::handle) {
    return layer_from_pool(node, name, "Avg");
}

nb::dict layer_from_batchnorm(nb::handle node, nb::handle name, nb::handle) {
    nb::dict d = square_layer("BatchNormalization", name, node, "num_features");
    add_precision_keys(d, node);
    add_reuse_factor(d, node);
    return d;
}

nb::dict layer_from_relu(nb::handle node, nb::handle name, nb::handle) {
    nb::dict d = square_layer("Activation", name, node, "features");
    d["activation"] = "relu";
    nb::object slope = attr(node, "negative_slope");
    if (truthy(slope) &&
        checked_status(PyObject_RichCompareBool(slope.ptr(), nb::float_(0.0).ptr(), Py_NE))) {
        d["activation"] = "leaky_relu"; // keeps its place among the keys
        d["leaky_slope"] = to_float(slope);
    }
    return d;
}

nb::dict layer_from_sigmoid(nb::handle node, nb::handle name, nb::handle) {
    nb::dict d = square_layer("Activation", name, node, "features");
    d["activation"] = "sigmoid";
    return d;
}

nb::dict layer_from_flatten(nb::handle, nb::handle name, nb::handle in_shape) {
    nb::object flat_size = nb::int_(0);
    if (PyTuple_Check(in_shape.ptr()) && PyTuple_GET_SIZE(in_shape.ptr()) > 0) {
        flat_size = nb::int_(1);
        for (nb::handle x : nb::iter(in_shape))
            flat_size = checked(PyNumber_Multiply(flat_size.ptr(), to_int(x).ptr()));
    }
    if (!truthy(flat_size))
        flat_size = nb::int_(1);
    nb::dict d = layer("Reshape", name);
    nb::list target;
    target.append(flat_size);
    d["target_shape"] = target;
    return d;
}

nb::dict extract_precision_dict(nb::handle node) {
    const char* const keys[] = {"weight", "bias", "accum", "result"};
    nb::dict d;
    for (size_t i = 0; i < 4; ++i) {
        nb::object value = attr_or_none(node, kPrecisionAttrs[i]);
        if (!value.is_none())
            d[keys[i]] = value;
    }
    return d;
}

nb::dict layer_config(nb::handle node, nb::handle layer_dict) {
    nb::dict d = nb::steal<nb::dict>(checked(PyDict_Copy(layer_dict.ptr())).release());
    nb::dict precision = extract_precision_dict(node);
    if (nb::len(precision) > 0)
        d["Precision"] = precision;
    nb::object rf = attr_or_none(node, "reuse_factor");
    if (!rf.is_none())
        d["ReuseFactor"] = to_int(rf);
    return d;
}

} // namespace nolar::hls
