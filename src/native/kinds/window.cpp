/*
 * Turns the fifteen integers of a window field into a batch::Window, refusing any set that
 * contradicts itself or the op's output size. The checks run in a needed order: the range check
 * makes the casts and sums sound, the zero checks come before any division, and only then is the
 * output shape recomputed and compared. The op's output size must be set before the call, and its
 * input size is set here. Every check relies on batch::refuse not returning.
 */
#include "kinds/window.hpp"

#include <nanobind/ndarray.h>

#include <limits>
#include <string>

namespace nolar::kinds {
namespace {

// The most values a window's output holds per sample, as the shape rule bounds it
// (nolar.kinds.window.LARGEST_OUTPUT).
constexpr size_t kLargestOutput = size_t{1} << 28;

// Multiplies with an overflow check: a wrapped product could otherwise happen to equal the op's
// size and pass the comparison in read_window.
size_t product(size_t a, size_t b, const std::string& what) {
    size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out))
        batch::refuse(what + ": sizes too large");
    return out;
}

} // namespace

batch::Window read_window(batch::OpFields& f) {
    using Longs = nb::ndarray<const int64_t, nb::c_contig, nb::device::cpu>;
    const int64_t* v = batch::array<Longs>(f["window"], {15}, f.at + " window", f.program).data();
    const std::string at = f.at + " window";
    // Checked while still signed, since a negative value cast to size_t would turn into a huge
    // size.
    for (size_t i = 0; i < 15; ++i)
        if (v[i] < 0 || v[i] > std::numeric_limits<uint32_t>::max())
            batch::refuse(at + ": a size out of range");
    auto u = [&](size_t i) { return static_cast<size_t>(v[i]); };
    batch::Window g{u(0), u(1), u(2),  u(3),  u(4),  u(5),  u(6), u(7),
                    u(8), u(9), u(10), u(11), u(12), u(13), u(14)};
    // The order matters: !g.groups cuts the test short before the remainders divide by it. Nonzero
    // strides and kernels are also what out_size needs, as it divides by the stride and takes
    // kernel - 1.
    if (!g.kernel_h || !g.kernel_w || !g.stride_h || !g.stride_w || !g.dilation_h ||
        !g.dilation_w || !g.groups || g.channels % g.groups || g.out_channels % g.groups)
        batch::refuse(at + ": kernel, stride, dilation and groups must be at least 1, groups "
                           "dividing the channels");
    // Every size is below 2^32, so the padded input fits; the window's reach may not.
    auto out_size = [&](size_t size, size_t kernel, size_t stride, size_t pad, size_t dilation) {
        // The reach is the distance from a window's first tap to its last; a window that does not
        // fit yields 0, which the test below refuses even where the field also says 0.
        size_t reach = 0, padded = size + 2 * pad;
        if (__builtin_mul_overflow(dilation, kernel - 1, &reach) || reach >= padded)
            return size_t{0};
        // Size 28, kernel 3, stride 2, padding 1, dilation 1: padded 30, reach 2, so 27 / 2 + 1 =
        // 14 positions.
        return (padded - reach - 1) / stride + 1;
    };
    if (g.out_h != out_size(g.height, g.kernel_h, g.stride_h, g.pad_h, g.dilation_h) ||
        g.out_w != out_size(g.width, g.kernel_w, g.stride_w, g.pad_w, g.dilation_w) || !g.out_h ||
        !g.out_w)
        batch::refuse(at + ": the output's height and width do not follow from the window");
    if (product(product(g.out_channels, g.out_h, at), g.out_w, at) != f.op.size)
        batch::refuse(at + ": the output's size does not fit the window");
    if (f.op.size > kLargestOutput)
        batch::refuse(at + ": an output of more than 2^28 values per sample");
    // Its input: the window's channels, height and width (checked against the predecessors).
    f.op.n_in = product(product(g.channels, g.height, at), g.width, at);
    batch::per_sample(nb::int_(f.op.n_in), at + " input", f.program);
    return g;
}

} // namespace nolar::kinds
