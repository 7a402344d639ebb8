// The pieces of the hls4ml layer descriptions every kind shares, and the per-layer precision
// and reuse-factor overrides. Every conversion is the host's own (`int(x)`, `float(x)`),
// applied in key order, so a value the host rejects fails here the same way.
#include "hls/layer_parts.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"

namespace nolar::hls {
namespace {

// The order is shared with extract_precision_dict, which pairs these names by index with its own
// short keys; reordering one list without the other would file a type under the wrong key.
const char* const kPrecisionAttrs[] = {"weight_t", "bias_t", "accum_t", "result_t"};

} // namespace

nb::object to_int(nb::handle x) {
    return checked(PyNumber_Long(x.ptr()));
}

nb::object to_float(nb::handle x) {
    return checked(PyNumber_Float(x.ptr()));
}

bool compare(nb::handle a, long b, int op) {
    return checked_status(PyObject_RichCompareBool(a.ptr(), nb::int_(b).ptr(), op)) == 1;
}

nb::object first_flat(nb::handle array) {
    return item(attr(array, "flat"), nb::int_(0));
}

// A pair (3, 5) comes back as 3 and 5, while a plain 3 comes back as the same object twice.
// Nothing is converted here, so callers that need integers apply to_int themselves.
std::pair<nb::object, nb::object> pair_or_both(nb::handle value) {
    if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr()))
        return unpack_pair(value);
    return {nb::borrow(value), nb::borrow(value)};
}

nb::dict layer(const char* class_name, nb::handle name) {
    nb::dict d;
    d["class_name"] = class_name;
    d["name"] = name;
    return d;
}

nb::dict square_layer(const char* class_name, nb::handle name, nb::handle node,
                      const char* size_attr) {
    nb::object n = to_int(attr(node, size_attr));
    nb::dict d = layer(class_name, name);
    d["n_in"] = n;
    d["n_out"] = n;
    return d;
}

void add_precision_keys(nb::dict& d, nb::handle node) {
    for (const char* attr_name : kPrecisionAttrs) {
        nb::object value = attr_or_none(node, attr_name);
        if (!value.is_none())
            d[attr_name] = value;
    }
}

// Zero is not None, so a reuse factor of 0 is still written.
void add_reuse_factor(nb::dict& d, nb::handle node) {
    nb::object rf = attr(node, "reuse_factor");
    if (!rf.is_none())
        d["reuse_factor"] = to_int(rf);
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
    // The ndarray test comes first because the truth value of an array with several elements
    // raises. As a result an empty list gives None here, but an empty array goes on and gives an
    // empty tuple.
    if (!is_instance(shape, import_attr("numpy", "ndarray")) && !truthy(shape))
        return nb::none();
    nb::list dims;
    for (nb::handle x : nb::iter(shape))
        dims.append(to_int(x));
    return checked(PyList_AsTuple(dims.ptr()));
}

// Multiplies the dimensions, so an output shape of (16, 5, 5) gives 400. Only a non-empty tuple is
// accepted as prev_shape, which fits what node_input_shape returns; None gives 0.
nb::object node_output_size(nb::handle node, nb::handle prev_shape) {
    nb::object prod = import_attr("numpy", "prod");
    nb::object output_type = attr_or_none(node, "output_type");
    if (truthy(output_type) &&
        checked_status(PySequence_Contains(output_type.ptr(), nb::str("output").ptr()))) {
        nb::object shape = item(output_type, nb::str("output"));
        // An empty array reaches numpy's prod, whose empty product is 1, whereas an empty tuple or
        // list gives 0 below. A declared but empty output does not fall back to prev_shape.
        if (is_instance(shape, import_attr("numpy", "ndarray")) || truthy(shape))
            return to_int(prod(shape));
        return nb::int_(0);
    }
    if (PyTuple_Check(prev_shape.ptr()) && PyTuple_GET_SIZE(prev_shape.ptr()) > 0)
        return to_int(prod(prev_shape));
    return nb::int_(0);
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
    // The copy is shallow: keys set below leave the caller's dict alone, but nested values stay
    // shared. An existing "Precision" entry is replaced as a whole, not merged.
    nb::dict d = nb::steal<nb::dict>(checked(PyDict_Copy(layer_dict.ptr())).release());
    nb::dict precision = extract_precision_dict(node);
    // With no types and no reuse factor set, an empty layer_dict stays empty, which
    // ir_to_hls4ml_config relies on to leave the layer out of "LayerName".
    if (nb::len(precision) > 0)
        d["Precision"] = precision;
    nb::object rf = attr_or_none(node, "reuse_factor");
    if (!rf.is_none())
        d["ReuseFactor"] = to_int(rf);
    return d;
}

} // namespace nolar::hls
