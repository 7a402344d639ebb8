// ReLU and Sigmoid: translated for hls4ml as Activation layers; the batched engine computes
// them value by value, the exact engine passes them through, as specified.
#include "batch/chunk.hpp"
#include "batch/op_fields.hpp"
#include "hls/layer_parts.hpp"
#include "host/errors.hpp"
#include "host/values.hpp"
#include "kinds/rows.hpp"
#include "kinds/shape_rule.hpp"

#include <cmath>

namespace nolar::kinds {
namespace {

using namespace hls;

// The values it is declared over (what hls4ml builds) against those that reach it (what the
// engines compute).
std::optional<Shape> features_shape(ShapeCall& c) {
    nb::object features = c.field("features");
    // The input's shape collapses to a value count here, so an input of shape (4, 5) gives n = 20
    // and features=10 draws the warning. It stays a warning: the input's shape is returned
    // unchanged either way.
    const int64_t n = size_of(c.in);
    if (checked_status(PyObject_RichCompareBool(features.ptr(), nb::int_(n).ptr(), Py_NE)))
        c.warning("activation-features",
                  "features=" + repr_of(features) + ", but " + std::to_string(n) +
                      " values of shape " + shape_text(c.in) +
                      " reach it: simulate_batch computes every one, the hls4ml translation "
                      "builds features");
    return c.in;
}

std::optional<Shape> relu_shape(ShapeCall& c) {
    // None counts as a valid slope and skips the conversion below; any other value has to convert
    // to a finite float.
    nb::object slope = c.field("negative_slope");
    bool finite = slope.is_none();
    if (!finite) {
        // PyNumber_Float returns a new reference, hence the release by hand. A TypeError,
        // ValueError or OverflowError is cleared and becomes the relu-slope finding; another
        // exception, such as one raised by the value's own __float__, propagates.
        if (PyObject* f = PyNumber_Float(slope.ptr())) {
            finite = std::isfinite(PyFloat_AsDouble(f));
            Py_DECREF(f);
        } else if (PyErr_ExceptionMatches(PyExc_TypeError) ||
                   PyErr_ExceptionMatches(PyExc_ValueError) ||
                   PyErr_ExceptionMatches(PyExc_OverflowError)) { // beyond float64: not finite
            PyErr_Clear();
        } else {
            raise_current();
        }
    }
    if (!finite) {
        c.error("relu-slope", "negative_slope " + repr_of(slope) + " is not a finite number");
        return std::nullopt;
    }
    return features_shape(c);
}

void read_activation(batch::OpFields& f) {
    f.op.sigmoid = f.flag("sigmoid");
    f.op.slope = f.floats("slope", {1})[0];
    // relu_shape tests the slope as a float64, while this tests the number as stored in the op,
    // which is the one activation_step multiplies by.
    if (!std::isfinite(f.op.slope))
        batch::refuse(f.at + ": its negative slope is not a finite number");
}

// One step serves both kinds, with op.sigmoid choosing the formula. For ReLU with slope 0.1, -2
// becomes -0.2 and 3 stays 3; a NaN fails the x < 0 test and passes through. For Sigmoid, 0 gives
// 0.5, and a very negative input makes exp infinite, so the result is 0.
void activation_step(batch::Chunk& chunk, size_t k, const batch::StepInput& in) {
    auto [p, op, s] = chunk.parts(k);
    chunk.each_sample(k, in, [&](size_t, const float* x, size_t at) {
        float* y = s.own.data() + at;
        if (op.sigmoid)
            for (size_t j = 0; j < op.size; ++j)
                y[j] = 1.0f / (1.0f + std::exp(-x[j]));
        else
            for (size_t j = 0; j < op.size; ++j)
                y[j] = x[j] < 0.0f ? x[j] * op.slope : x[j];
    });
    s.value = batch::View{s.own.data(), op.size};
}

nb::dict relu_layer(nb::handle node, nb::handle name, nb::handle) {
    nb::dict d = square_layer("Activation", name, node, "features");
    d["activation"] = "relu";
    nb::object slope = attr(node, "negative_slope");
    // The truth test has to come first: None != 0.0 holds in Python, so without it a slope of None
    // would reach to_float. None and 0.0 both stay plain relu, while 0.1 gives leaky_relu with
    // leaky_slope 0.1.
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

NodeKind activation_kind(const char* name, HlsLayerBuilder layer_builder, ShapeRule shape) {
    NodeKind k(name, EngineRule::Activation, "activation");
    k.shape_rule = shape;
    // read_activation looks up its fields by the names listed in batch_fields, so the two must
    // change together.
    k.read_batch_op = read_activation;
    k.batch_fields = {"sigmoid", "slope"};
    k.batch_buffers = batch::value_buffers;
    k.batch_step = activation_step;
    k.hls_layer = layer_builder;
    k.hls_block_base = "activ_config";
    k.hls_block = activation_block;
    k.fpga = true;
    return k;
}

} // namespace

NodeKind relu_row() {
    return activation_kind("ReLU", relu_layer, relu_shape);
}

// Sigmoid has no slope to validate, so it takes the features check directly, where ReLU reaches it
// through relu_shape.
NodeKind sigmoid_row() {
    return activation_kind("Sigmoid", sigmoid_layer, features_shape);
}

} // namespace nolar::kinds
