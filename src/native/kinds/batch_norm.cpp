// BatchNorm1d and BatchNorm2d: translated for hls4ml; the batched engine computes them at
// inference (a scale and shift per value), the exact engine passes them through, as specified.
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

// Values of (channels, ...) whose statistics are finite, one per channel.
std::optional<Shape> batch_norm_shape(ShapeCall& c) {
    nb::object features = c.field("num_features");
    if (!is_whole(c.types, features) || whole_value(features) < 1) {
        c.error("batch-norm-features",
                "num_features " + repr_of(features) + " is not a whole number of 1 or more");
        return std::nullopt;
    }
    // Beyond int64 no input's channels are as many.
    const int64_t n = exact_whole(features).value_or(-1);
    // The empty test guards the read of c.in[0]. With num_features 8, inputs of shape (8) and (8,
    // 16, 16) pass, while (16, 8) is an error even though it holds a multiple of 8 values.
    if (c.in.empty() || c.in[0] != n) {
        c.error("batch-norm-shape", "a " + class_name(c.node) + " of " + str_of(features) +
                                        " channels is fed values of shape " + shape_text(c.in) +
                                        ": their first dimension must be its channels");
        return std::nullopt;
    }
    static const char* const statistics[] = {"running_mean", "running_var", "gamma", "beta"};
    const nb::object numpy_size = import_attr("numpy", "size");
    for (const char* field : statistics) {
        nb::object value = c.field(field);
        if (value.is_none())
            continue;
        // numpy.size counts elements whatever the layout, so a statistic of shape (1, 8, 1, 1)
        // counts as 8, and a scalar counts as 1 and fits one channel only. A statistic of None is
        // skipped here and in the loop below.
        const int64_t size = whole_value(numpy_size(value));
        if (size != n) {
            c.error("batch-norm-statistic", std::string(field) + " has " + std::to_string(size) +
                                                " values for " + str_of(features) + " channels");
            return std::nullopt;
        }
    }
    // Collects the result over all four statistics, so that one finding after the eps check covers
    // them together. A statistic whose values cannot be read counts as not finite.
    bool finite = true;
    for (const char* field : statistics) {
        nb::object value = c.field(field);
        if (value.is_none())
            continue;
        std::optional<Values> values = values_of(value);
        finite &= values.has_value();
        for (size_t i = 0; values && i < values->size; ++i)
            finite &= std::isfinite((*values)[i]);
    }
    nb::object eps_value = attr_or(c.node, "eps", nb::float_(1e-5));
    // Starting from NAN makes every path that assigns no number fail the isfinite test below: a
    // bool, a value that is not a real number, or one too large for float64. The bool needs its
    // own test because Python's bool is a subclass of int.
    double eps = NAN;
    if (!PyBool_Check(eps_value.ptr()) && is_instance(eps_value, c.types.real)) {
        if (PyObject* f = PyNumber_Float(eps_value.ptr())) {
            eps = PyFloat_AsDouble(f);
            Py_DECREF(f);
        } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear(); // beyond float64: not finite
        } else {
            raise_current();
        }
    }
    // An eps of exactly 0 is accepted here; whether it is enough depends on running_var, which is
    // checked next.
    if (!(std::isfinite(eps) && eps >= 0) || !finite) {
        c.error("batch-norm-value", "its statistics and eps must be finite (and eps not "
                                    "negative)");
        return std::nullopt;
    }
    // Batch normalization divides by the square root of running_var + eps, so the sum must be
    // positive for each channel. A variance of 0 passes with eps 1e-5 and fails with eps 0; -0.5
    // fails with either. A running_var of None leaves nothing to test.
    if (std::optional<Values> var = values_of(c.field("running_var"));
        var && !c.field("running_var").is_none())
        for (size_t i = 0; i < var->size; ++i)
            if ((*var)[i] + eps <= 0) {
                c.error("batch-norm-value",
                        "running_var + eps must be above zero for every channel");
                return std::nullopt;
            }
    return c.in;
}

// The scale and shift per value, laid out from the running statistics by nolar.kinds.
void read_scale(batch::OpFields& f) {
    // Both arrays hold one entry per value, not per channel: an input of shape (8, 16, 16) needs
    // 2048 of each. That is what lets scale_step use a single index j without knowing the channel
    // layout.
    f.op.scale = f.per_value("scale");
    f.op.shift = f.per_value("shift");
}

// Keeps no state between steps: each output depends only on the input value at the same position.
// With scale 0.5 and shift 1, an input of 2 gives 2.
void scale_step(batch::Chunk& chunk, size_t k, const batch::StepInput& in) {
    auto [p, op, s] = chunk.parts(k);
    chunk.each_sample(k, in, [&](size_t, const float* x, size_t at) {
        float* y = s.own.data() + at;
        for (size_t j = 0; j < op.size; ++j)
            y[j] = x[j] * op.scale[j] + op.shift[j];
    });
    s.value = batch::View{s.own.data(), op.size};
}

nb::dict batch_norm_layer(nb::handle node, nb::handle name, nb::handle) {
    nb::dict d = square_layer("BatchNormalization", name, node, "num_features");
    add_precision_keys(d, node);
    add_reuse_factor(d, node);
    return d;
}

void batch_norm_block(Block& b, nb::handle node) {
    // Converted once, as int(num_features), because the input count and the filter count are the
    // same number here.
    nb::object n = checked(PyNumber_Long(attr(node, "num_features").ptr()));
    b.unsigned_member("n_in", n);
    b.unsigned_member("n_filt", n);
    b.unsigned_member("io_type", b.io_enum);
    b.unsigned_member("reuse_factor", b.rf);
    b.typedef_line(b.bias_t, "bias_t");
    b.typedef_line(b.weight_t, "scale_t"); // the scale type is the node's weight type
}

NodeKind batch_norm_kind(const char* name) {
    NodeKind k(name, EngineRule::Scale, "batch_norm");
    k.read_batch_op = read_scale;
    k.shape_rule = batch_norm_shape;
    // These are the names read_scale asks for, so a field added there belongs in this list too.
    k.batch_fields = {"scale", "shift"};
    k.batch_buffers = batch::value_buffers;
    k.batch_step = scale_step;
    k.hls_layer = batch_norm_layer;
    k.hls_block_base = "batchnorm_config";
    k.hls_block = batch_norm_block;
    return k;
}

} // namespace

NodeKind batch_norm1d_row() {
    return batch_norm_kind("BatchNorm1d");
}

// Differs from the 1-D row in its name and in the fpga flag, which BatchNorm1d leaves at
// NodeKind's default.
NodeKind batch_norm2d_row() {
    NodeKind k = batch_norm_kind("BatchNorm2d");
    k.fpga = true;
    return k;
}

} // namespace nolar::kinds
