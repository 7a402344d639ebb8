// BatchNorm1d and BatchNorm2d: translated for hls4ml; the batched engine computes them at
// inference (a scale and shift per value), the exact engine passes them through, as specified.
#include "batch/chunk.hpp"
#include "batch/op_fields.hpp"
#include "hls/layer_parts.hpp"
#include "host/errors.hpp"
#include "host/values.hpp"
#include "kinds/rows.hpp"

namespace nolar::kinds {
namespace {

using namespace hls;

// The scale and shift per value, laid out from the running statistics by nolar.kinds.
void read_scale(batch::OpFields& f) {
    f.op.scale = f.per_value("scale");
    f.op.shift = f.per_value("shift");
}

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

NodeKind batch_norm2d_row() {
    NodeKind k = batch_norm_kind("BatchNorm2d");
    k.fpga = true;
    return k;
}

} // namespace nolar::kinds
