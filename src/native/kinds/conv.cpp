// Conv1d and Conv2d: translated for hls4ml and costed; the batched engine computes them (a
// 1-D layer as a 2-D one of height 1), event by event where its input is sparse; the exact
// engine passes them through, as specified.
#include "batch/chunk.hpp"
#include "batch/op_fields.hpp"
#include "batch/window_kernels.hpp"
#include "hls/layer_parts.hpp"
#include "host/values.hpp"
#include "kinds/rows.hpp"
#include "kinds/window.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace nolar::kinds {
namespace {

using namespace hls;

// A 1-D convolution is the 2-D one of height 1, over (C, L).
std::optional<Shape> conv_shape(ShapeCall& c, bool one_d) {
    nb::object weight = c.field("weight");
    const Shape w = shape_of(c, weight);
    const size_t rank = one_d ? 3 : 4;
    if (!is_array(c, weight) || w.size() != rank || std::count(w.begin(), w.end(), 0)) {
        const char* layout = one_d ? "(out, in / groups, kernel)" : "(out, in / groups, kh, kw)";
        c.error("conv-weight", std::string("weight must be an array ") + layout);
        return std::nullopt;
    }
    array_findings(c, "weight", weight);
    if (dtype_kind(weight) == 'f')
        if (std::optional<Values> v = values_of(weight)) {
            bool finite = true, beyond = false;
            for (size_t i = 0; i < v->size; ++i) {
                finite &= std::isfinite((*v)[i]);
                // Rounds to infinity in float32: at or above halfway from its largest to 2^128.
                beyond |= std::fabs((*v)[i]) >= 0x1.ffffffp127;
            }
            if (finite && beyond)
                c.error("conv-weight", "a weight is beyond float32's range, where it computes");
        }
    bias_findings(c, c.field("bias"), w[0], "conv-bias", "output channel");
    nb::object groups = attr_or(c.node, "groups", nb::int_(1));
    if (!is_whole(c.types, groups)) {
        c.error("conv-groups", "groups must be a whole number, not " + repr_of(groups));
        return std::nullopt;
    }
    const Pair kernel = one_d ? Pair{1, w[2]} : Pair{w[2], w[3]};
    c.window = window_over(c, w[1], w[0], kernel, whole_value(groups), one_d, "conv-shape");
    if (!c.window)
        return std::nullopt;
    return window_shape(*c.window, one_d);
}

// The window, the weights (out, in / groups, kh, kw) and the bias (out) or None.
void read_conv(batch::OpFields& f) {
    batch::Op& op = f.op;
    op.window = read_window(f);
    const batch::Window& g = op.window;
    op.kernel = f.floats("weight", {g.out_channels, g.channels / g.groups, g.kernel_h, g.kernel_w});
    op.kernel_taps =
        f.floats("weight_taps", {g.channels / g.groups, g.kernel_h, g.kernel_w, g.out_channels});
    nb::object bias = f["bias"];
    if (!bias.is_none())
        op.bias = f.floats("bias", {g.out_channels});
    op.reach = f.int64s("reach", {g.channels, g.kernel_h, g.kernel_w}, g.out_channels / g.groups);
    op.read_next_step_only = f.flag("read_next_step_only");
}

// Spikes (bytes) and sparse inputs go event by event, dense ones tap by tap: the same bits
// either way. A sample's synaptic operations are the nonzero kernel taps its active inputs
// reach.
void conv_step(batch::Chunk& chunk, size_t k, const batch::StepInput& in) {
    auto [p, op, s] = chunk.parts(k);
    const batch::View* input = chunk.scan_active(k, in);
    const bool bytes = input == nullptr;
    const batch::ActiveInputs& active = chunk.active();
    // A tap's output channels make whole vectors for the events: worth it up to a busier input.
    const size_t busiest = op.window.out_channels / op.window.groups >= 8 ? 3 : 1;
    for (size_t i = 0; i < chunk.samples(); ++i) {
        float* out = s.own.data() + i * op.size;
        const size_t n_active = active.count[i];
        if (bytes || n_active * 4 <= op.n_in * busiest)
            batch::conv_events(op.window, op.kernel_taps, op.bias, active.active(i), n_active,
                               bytes ? nullptr : input->at(i), p.clamp, p.hi, s.scratch.data(),
                               out);
        else
            batch::conv_dense(op.window, op.kernel, op.bias, input->at(i), p.clamp, p.hi, out);
        if (!s.events.empty())
            batch::count_events(s.events, i,
                                batch::conv_reach(op.window, op.reach, active.active(i), n_active),
                                active.unit(i));
    }
    s.value = batch::View{s.own.data(), op.size};
}

// A weighted op's buffers, and the channels-last sums of one sample.
void conv_buffers(const batch::Op& op, batch::OpState& s, size_t samples, bool counted) {
    batch::weighted_buffers(op, s, samples, counted);
    s.scratch.assign(op.size, 0.0f);
}

// Conv2d: the weight shape unpacked into (out, in, kernel_h, kernel_w); a stride or padding that
// is a tuple or list is a (height, width) pair, anything else stands for both.
struct ConvGeometry {
    nb::object out_channels, in_channels;
    Window window;
};

ConvGeometry conv2d_geometry(nb::handle node) {
    std::vector<nb::object> shape = unpack(attr(attr(node, "weight"), "shape"), 4);
    auto [sh, sw] = pair_or_both(attr(node, "stride"));
    auto [ph, pw] = pair_or_both(attr(node, "padding"));
    return {shape[0], shape[1], {shape[2], shape[3], sh, sw, ph, pw}};
}

nb::dict conv2d_layer(nb::handle node, nb::handle name, nb::handle) {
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

void conv2d_block(Block& b, nb::handle node) {
    ConvGeometry g = conv2d_geometry(node);
    b.unsigned_member("n_filt", g.out_channels);
    b.unsigned_member("n_chan", g.in_channels);
    window_members(b, "filt_height", "filt_width", g.window);
    b.unsigned_member("reuse_factor", b.rf);
    b.typedef_line(b.accum_t, "accum_t");
    b.typedef_line(b.bias_t, "bias_t");
    b.typedef_line(b.weight_t, "weight_t");
}

nb::dict conv1d_layer(nb::handle node, nb::handle name, nb::handle) {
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

NodeKind conv_kind(const char* name) {
    NodeKind k(name, EngineRule::Conv, "conv");
    if (name == std::string("Conv1d"))
        k.shape_rule = [](ShapeCall& c) { return conv_shape(c, true); };
    else
        k.shape_rule = [](ShapeCall& c) { return conv_shape(c, false); };
    k.read_batch_op = read_conv;
    k.batch_fields = {"window", "weight", "weight_taps", "bias", "reach", "read_next_step_only"};
    k.batch_buffers = conv_buffers;
    k.batch_step = conv_step;
    k.carries_weights = true;
    k.cost = CostRule::Conv;
    k.fpga = true;
    return k;
}

} // namespace

NodeKind conv2d_row() {
    NodeKind k = conv_kind("Conv2d");
    k.hls_layer = conv2d_layer;
    k.hls_block_base = "conv2d_config";
    k.hls_block = conv2d_block;
    k.cpu_limits = {{"max_kernel_size", 64}, {"max_channels", 65536}};
    k.fpga_limits = {{"max_kernel_size", 64}, {"max_channels", 2048}};
    return k;
}

NodeKind conv1d_row() {
    NodeKind k = conv_kind("Conv1d");
    k.hls_layer = conv1d_layer;
    k.fpga_limits = {{"max_kernel_size", 128}, {"max_channels", 2048}};
    return k;
}

} // namespace nolar::kinds
