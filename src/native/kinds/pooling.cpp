// MaxPool2d, AvgPool2d and SumPool2d: the first two translated for hls4ml; the batched engine
// computes all three, the exact engine passes them through, as specified.
#include "batch/chunk.hpp"
#include "batch/op_fields.hpp"
#include "batch/window_kernels.hpp"
#include "hls/layer_parts.hpp"
#include "host/values.hpp"
#include "kinds/rows.hpp"
#include "kinds/window.hpp"

#include <algorithm>

namespace nolar::kinds {
namespace {

using namespace hls;

// A window over (C, H, W) that keeps the channels.
std::optional<Shape> pool_shape(ShapeCall& c) {
    std::optional<Pair> kernel = size_pair(c.field("kernel_size"), c.types, false, 1);
    if (!kernel || std::min((*kernel)[0], (*kernel)[1]) < 1) {
        c.error("pool-kernel", "kernel_size " + repr_of(c.field("kernel_size")) +
                                   " is not one or two sizes of 1 or more");
        return std::nullopt;
    }
    // Only a (C, H, W) input has channels to read. Any other rank gives 0, so an empty shape is
    // never indexed.
    const int64_t channels = c.in.size() == 3 ? c.in[0] : 0;
    c.window = window_over(c, channels, channels, *kernel, 1, false, "pool-shape", true);
    if (!c.window)
        return std::nullopt;
    return window_shape(*c.window, false);
}

// The padding test compares twice the pad with the kernel: a kernel of 3 takes a pad of 1 (2
// against 3) and refuses a pad of 2 (4 against 3).
void read_pool(batch::OpFields& f) {
    f.op.window = read_window(f);
    const batch::Window& g = f.op.window;
    if (g.out_channels != g.channels || g.groups != 1)
        batch::refuse(f.at + " window: a pooling keeps its channels");
    // As torch pools: no window lies wholly in the padding.
    if (2 * g.pad_h > g.kernel_h || 2 * g.pad_w > g.kernel_w)
        batch::refuse(f.at + " window: padding beyond half the kernel");
    // The mode stays a wide integer until its range is known, so a bad number never becomes a
    // PoolMode. Sum is the upper bound: a mode added after it in the enum is refused until this
    // test changes.
    long long mode = nb::cast<long long>(f["mode"]);
    if (mode < 0 || mode > static_cast<long long>(batch::PoolMode::Sum))
        batch::refuse(f.at + ": unknown pooling");
    f.op.pool = static_cast<batch::PoolMode>(mode);
}

// Sample i writes its pooled values at i * op.size in s.own, so the rows lie end to end without
// overlap: with op.size 12, sample 2 starts at 24. The value then points into that buffer and
// holds only until it is resized or overwritten.
void pool_step(batch::Chunk& chunk, size_t k, const batch::StepInput& in) {
    auto [p, op, s] = chunk.parts(k);
    chunk.each_sample(k, in, [&](size_t i, const float* x, size_t) {
        batch::pool(op.window, op.pool, x, s.own.data() + i * op.size);
    });
    s.value = batch::View{s.own.data(), op.size};
}

// Kernel, stride (the kernel when the stride is false) and padding, each unpacked into exactly
// two values.
Window pool_window(nb::handle node) {
    nb::object kernel = attr(node, "kernel_size");
    auto [kh, kw] = unpack_pair(kernel);
    nb::object stride = attr(node, "stride");
    // A stride of None or 0 is false and takes the kernel's sizes: kernel (2, 2) without a stride
    // moves by (2, 2). A tuple (0, 0) is not empty, so it counts as true and is kept.
    auto [sh, sw] = unpack_pair(truthy(stride) ? stride : kernel);
    auto [ph, pw] = unpack_pair(attr(node, "padding"));
    return {kh, kw, sh, sw, ph, pw};
}

// In the body, pool_layer is the text argument, which hides the function's own name.
nb::dict pool_layer(nb::handle node, nb::handle name, const char* pool_layer) {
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

// pool_op is pasted into the generated C++ as an enumerator, so it must be spelled as
// nnet::Pool_Op spells it.
void pool_block(Block& b, nb::handle node, const char* pool_op) {
    window_members(b, "pool_height", "pool_width", pool_window(node));
    b.lines.add(Text() << "    static const nnet::Pool_Op pool_op = nnet::Pool_Op::" << pool_op
                       << ";");
}

NodeKind pool_kind(const char* name) {
    NodeKind k(name, EngineRule::Pool, "pooling");
    k.read_batch_op = read_pool;
    k.shape_rule = pool_shape;
    k.batch_fields = {"window", "mode"};
    k.batch_buffers = batch::value_buffers;
    k.batch_step = pool_step;
    return k;
}

// The layer dictionary and the configuration block both take their sizes from pool_window, so the
// stride fallback is the same in the two.
NodeKind translated_pool_kind(const char* name, HlsLayerBuilder layer_builder,
                              HlsBlockMembers members) {
    NodeKind k = pool_kind(name);
    k.hls_layer = layer_builder;
    k.hls_block_base = "pooling2d_config";
    k.hls_block = members;
    k.fpga = true;
    k.fpga_limits = {{"max_kernel_size", 8}};
    return k;
}

} // namespace

NodeKind max_pool2d_row() {
    return translated_pool_kind(
        "MaxPool2d",
        [](nb::handle node, nb::handle name, nb::handle) { return pool_layer(node, name, "Max"); },
        [](Block& b, nb::handle node) { pool_block(b, node, "Max"); });
}

// The dictionary takes Avg while the enumerator is Average; the two texts are not interchangeable.
NodeKind avg_pool2d_row() {
    return translated_pool_kind(
        "AvgPool2d",
        [](nb::handle node, nb::handle name, nb::handle) { return pool_layer(node, name, "Avg"); },
        [](Block& b, nb::handle node) { pool_block(b, node, "Average"); });
}

// Not translated for hls4ml (which has no sum pooling).
NodeKind sum_pool2d_row() {
    return pool_kind("SumPool2d");
}

} // namespace nolar::kinds
