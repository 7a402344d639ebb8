#include "kinds/window.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"

#include <nanobind/ndarray.h>

#include <limits>
#include <string>

namespace nolar::kinds {
namespace {

// The most values a window's output holds per sample (1 GiB of float32), far above any layer
// a network has: a padding far beyond its input would otherwise ask for gigabytes per array.
constexpr size_t kLargestOutput = size_t{1} << 28;
// What the engine takes of any size of a window.
constexpr int64_t kLargestSize = std::numeric_limits<uint32_t>::max();

using Wide = __int128;

std::string wide_text(Wide v) {
    if (v < 0)
        return "-" + wide_text(-v);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v);
    return digits;
}

// The windows along one dimension: floor((size + 2 padding - reach) / stride) + 1.
Wide out_count(int64_t size, int64_t kernel, int64_t stride, int64_t padding, int64_t dilation) {
    const Wide span = Wide(size) + 2 * Wide(padding) - Wide(dilation) * (kernel - 1) - 1;
    const Wide quotient = span / stride;
    return (span % stride != 0 && span < 0 ? quotient - 1 : quotient) + 1;
}

// A host int of the value.
nb::object host_int(Wide v) {
    return checked(PyLong_FromString(wide_text(v).c_str(), nullptr, 10));
}

std::string pair_text(Pair p) {
    return "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ")";
}

// "valid" is none; "same" keeps the size at stride 1 (an odd reach, padded evenly).
std::optional<Pair> named_padding(nb::handle padding, Pair kernel,
                                  const std::optional<Pair>& dilation,
                                  const std::optional<Pair>& stride) {
    // Compared as host texts: a text no UTF-8 holds is simply no name.
    if (PyUnicode_CompareWithASCIIString(padding.ptr(), "valid") == 0)
        return Pair{0, 0};
    if (PyUnicode_CompareWithASCIIString(padding.ptr(), "same") != 0 || !dilation || !stride ||
        *stride != Pair{1, 1})
        return std::nullopt;
    const Wide reach_h = Wide((*dilation)[0]) * (kernel[0] - 1);
    const Wide reach_w = Wide((*dilation)[1]) * (kernel[1] - 1);
    if (reach_h % 2 || reach_w % 2)
        return std::nullopt;
    // Each half reach is below 2^63 (a size above 2^32 is refused by name after).
    auto half = [](Wide reach) {
        return reach / 2 > INT64_MAX ? INT64_MAX : static_cast<int64_t>(reach / 2);
    };
    return Pair{half(reach_h), half(reach_w)};
}

// A pooling's stride as given, or None where it is falsy (the kernel's); an array is read as
// its items, whose truth is plain (an array's own is ambiguous).
nb::object pool_stride(ShapeCall& c) {
    nb::object stride = c.field("stride");
    if (is_array(c, stride))
        stride = attr(stride, "tolist")();
    return truthy(stride) ? stride : nb::none();
}

// Multiplies with an overflow check: a wrapped product could otherwise happen to equal the op's
// size and pass the comparison in read_window.
size_t product(size_t a, size_t b, const std::string& what) {
    size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out))
        batch::refuse(what + ": sizes too large");
    return out;
}

} // namespace

std::optional<Pair> size_pair(nb::handle value, const HostTypes& types, bool one_d, int64_t fill,
                              PairText* text) {
    // A bool is no size (numpy's is no integer, nor can it be iterated).
    auto whole = [&](nb::handle v) { return is_whole(types, v); };
    // Each size as the host prints the whole number, whatever its size (held in int64 here).
    auto text_of = [](nb::handle v) { return str_of(checked(PyNumber_Index(v.ptr()))); };
    if (whole(value)) {
        const int64_t v = whole_value(value);
        if (text)
            *text = {one_d ? std::to_string(fill) : text_of(value), text_of(value)};
        return one_d ? Pair{fill, v} : Pair{v, v};
    }
    PyObject* listed = PySequence_List(value.ptr());
    if (!listed) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            raise_current();
        PyErr_Clear();
        return std::nullopt;
    }
    nb::list items = nb::steal<nb::list>(listed); // read once: the value may be an iterator
    std::vector<int64_t> sizes;
    std::vector<std::string> texts;
    for (nb::handle v : items)
        if (whole(v)) {
            sizes.push_back(whole_value(v));
            texts.push_back(text_of(v));
        }
    const size_t want = one_d ? 1 : 2;
    if (sizes.size() != want || items.size() != want)
        return std::nullopt;
    if (text)
        *text = one_d ? PairText{std::to_string(fill), texts[0]} : PairText{texts[0], texts[1]};
    return one_d ? Pair{fill, sizes[0]} : Pair{sizes[0], sizes[1]};
}

std::optional<batch::Window> window_over(ShapeCall& c, int64_t channels_in, int64_t out_channels,
                                         Pair kernel, int64_t groups, bool one_d, const char* code,
                                         bool pooling) {
    // As given (a whole number beyond int64 is held at its end above, not here).
    const std::string groups_text = pooling ? "1" : str_of(attr_or(c.node, "groups", nb::int_(1)));
    const Shape& shape = c.in;
    if (shape.size() != (one_d ? 2u : 3u)) {
        const char* want = one_d ? "(channels, length)" : "(channels, height, width)";
        c.error(code,
                std::string("takes an input of shape ") + want + ", not " + shape_text(shape));
        return std::nullopt;
    }
    const int64_t ch = shape[0], h = one_d ? 1 : shape[1], w = shape.back();
    nb::object given_stride = pooling ? pool_stride(c) : attr_or(c.node, "stride", nb::int_(1));
    std::optional<Pair> stride = pooling && given_stride.is_none()
                                     ? std::optional<Pair>(kernel)
                                     : size_pair(given_stride, c.types, one_d, 1);
    nb::object given_padding = attr_or(c.node, "padding", nb::int_(0));
    std::optional<Pair> dilation =
        size_pair(attr_or(c.node, "dilation", nb::int_(1)), c.types, one_d, 1);
    const bool named = PyUnicode_Check(given_padding.ptr());
    PairText padding_text;
    std::optional<Pair> padding = named
                                      ? named_padding(given_padding, kernel, dilation, stride)
                                      : size_pair(given_padding, c.types, one_d, 0, &padding_text);
    std::vector<std::string> problems;
    auto least = [](const std::optional<Pair>& p) { return std::min((*p)[0], (*p)[1]); };
    if (named && !padding) {
        problems.push_back("padding " + repr_of(c.field("padding")) +
                           ": 'valid', or 'same' at stride 1 with an odd reach (dilation x "
                           "(kernel - 1) even)");
        padding = Pair{0, 0};
    }
    if (!stride || least(stride) < 1)
        problems.push_back("stride " + repr_of(c.field("stride")) +
                           " is not one or two sizes of 1 or more");
    if (!padding || least(padding) < 0)
        problems.push_back("padding " + repr_of(c.field("padding")) +
                           " is not one or two sizes of 0 or more");
    if (!dilation || least(dilation) < 1)
        problems.push_back("dilation " + repr_of(c.field("dilation")) +
                           " is not one or two sizes of 1 or more");
    if (groups < 1 || ch % groups || out_channels % groups)
        problems.push_back("groups " + groups_text + " does not divide its " + std::to_string(ch) +
                           " input and " + std::to_string(out_channels) + " output channels");
    else if (channels_in * groups != ch)
        problems.push_back("its weights take " + std::to_string(channels_in * groups) +
                           " input channels, its input has " + std::to_string(ch));
    bool too_large = kernel[0] > kLargestSize || kernel[1] > kLargestSize;
    for (const auto* p : {&stride, &padding, &dilation})
        if (*p)
            too_large |= (**p)[0] > kLargestSize || (**p)[1] > kLargestSize;
    if (too_large)
        problems.push_back("a kernel, stride, padding or dilation above " +
                           std::to_string(kLargestSize));
    if (pooling && padding &&
        (2 * Wide((*padding)[0]) > kernel[0] || 2 * Wide((*padding)[1]) > kernel[1]))
        problems.push_back(
            "padding " +
            (named ? pair_text(*padding) : "(" + padding_text[0] + ", " + padding_text[1] + ")") +
            " beyond half the kernel " + pair_text(kernel) + ": windows in the padding alone");
    if (!problems.empty()) {
        for (const std::string& p : problems)
            c.error(code, p);
        return std::nullopt;
    }
    const Pair s = *stride, pad = *padding, d = *dilation;
    const Wide out_h = out_count(h, kernel[0], s[0], pad[0], d[0]);
    const Wide out_w = out_count(w, kernel[1], s[1], pad[1], d[1]);
    if (out_h < 1 || out_w < 1) {
        c.error(code, "its window (" + wide_text(Wide(d[0]) * (kernel[0] - 1) + 1) + " x " +
                          wide_text(Wide(d[1]) * (kernel[1] - 1) + 1) +
                          " with dilation) is larger than its padded input (" +
                          wide_text(h + 2 * Wide(pad[0])) + " x " +
                          wide_text(w + 2 * Wide(pad[1])) + ")");
        return std::nullopt;
    }
    // Each factor is at least 1: one above the limit makes the product so too (which int128
    // may not hold; the message's count is the host's exact product).
    const Wide limit = Wide(kLargestOutput);
    const bool beyond = Wide(out_channels) > limit || out_h > limit || out_w > limit ||
                        Wide(out_channels) * out_h * out_w > limit;
    if (beyond) {
        std::string out_shape = "(" + std::to_string(out_channels) + ", " +
                                (one_d ? "" : wide_text(out_h) + ", ") + wide_text(out_w) + ")";
        nb::object size = checked(PyNumber_Multiply(
            checked(PyNumber_Multiply(host_int(Wide(out_channels)).ptr(), host_int(out_h).ptr()))
                .ptr(),
            host_int(out_w).ptr()));
        c.error(code, "its output of shape " + out_shape + " holds " + str_of(size) +
                          " values per sample, above the " + std::to_string(kLargestOutput) +
                          " a window's output may hold");
        return std::nullopt;
    }
    auto u = [](int64_t v) { return static_cast<size_t>(v); };
    return batch::Window{u(ch),
                         u(h),
                         u(w),
                         u(out_channels),
                         u(kernel[0]),
                         u(kernel[1]),
                         u(s[0]),
                         u(s[1]),
                         u(pad[0]),
                         u(pad[1]),
                         u(d[0]),
                         u(d[1]),
                         u(groups),
                         static_cast<size_t>(out_h),
                         static_cast<size_t>(out_w)};
}

Shape window_shape(const batch::Window& g, bool one_d) {
    auto i = [](size_t v) { return static_cast<int64_t>(v); };
    if (one_d)
        return {i(g.out_channels), i(g.out_w)};
    return {i(g.out_channels), i(g.out_h), i(g.out_w)};
}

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
