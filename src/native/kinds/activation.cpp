// ReLU and Sigmoid: translated for hls4ml as Activation layers; the engines pass them through.
#include "hls/layer_parts.hpp"
#include "host/errors.hpp"
#include "host/values.hpp"
#include "kinds/rows.hpp"

namespace nolar::kinds {
namespace {

using namespace hls;

nb::dict relu_layer(nb::handle node, nb::handle name, nb::handle) {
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

nb::dict sigmoid_layer(nb::handle node, nb::handle name, nb::handle) {
    nb::dict d = square_layer("Activation", name, node, "features");
    d["activation"] = "sigmoid";
    return d;
}

void activation_block(Block& b, nb::handle node) {
    nb::object n = checked(PyNumber_Long(attr(node, "features").ptr()));
    b.unsigned_member("n_in", n);
    b.lines.add("    static const unsigned table_size = 1024;");
    b.typedef_line(b.default_precision, "table_t");
}

NodeKind activation_kind(const char* name, HlsLayerBuilder layer_builder) {
    NodeKind k(name, EngineRule::PassThrough);
    k.hls_layer = layer_builder;
    k.hls_block_base = "activ_config";
    k.hls_block = activation_block;
    k.fpga = true;
    return k;
}

} // namespace

NodeKind relu_row() {
    return activation_kind("ReLU", relu_layer);
}

NodeKind sigmoid_row() {
    return activation_kind("Sigmoid", sigmoid_layer);
}

} // namespace nolar::kinds
