#include "batch/window_kernels.hpp"

#include "engine/dispatch.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace nolar::batch {
namespace {

const bool kHaveAvx2 = have_avx2();

// The output position an input at `pos` reaches along one axis through tap `k`: pos = o *
// stride - pad + k * dilation for an o in [0, out); -1 when none. A stride of 1, the common
// case, needs no division.
inline long reached(size_t pos, size_t k, size_t stride, size_t pad, size_t dilation, size_t out) {
    long t = static_cast<long>(pos + pad) - static_cast<long>(k * dilation);
    if (t < 0)
        return -1;
    if (stride != 1) {
        if (t % static_cast<long>(stride))
            return -1;
        t /= static_cast<long>(stride);
    }
    return t < static_cast<long>(out) ? t : -1;
}

// An input index's (channel, row, column), in 32 bits: a sample's values are counted in 32
// bits, and 32-bit division is the cheaper.
struct Position {
    size_t c, y, x;
};

inline Position position(uint32_t idx, uint32_t plane, uint32_t width) {
    const uint32_t c = idx / plane, rest = idx - c * plane, y = rest / width;
    return {c, y, rest - y * width};
}

inline float clip(float v, bool clamp, float hi) {
    return clamp ? std::min(std::max(v, -hi), hi) : v;
}

// Dilation 1 along an axis: the taps through which an input at `pos` reaches an output, k =
// first, first + stride, ... below last, the first reaching output `o` and each next one
// output lower. One division per input, none per tap.
struct AxisTaps {
    size_t first = 0, last = 0, o = 0;
};

inline AxisTaps axis_taps(size_t pos, size_t pad, size_t kernel, size_t stride, size_t out) {
    AxisTaps a;
    const size_t t = pos + pad; // tap k reaches output (t - k) / stride where that divides
    if (out == 0)
        return a;
    // The outputs end at out - 1: the taps from t - (out - 1) * stride on.
    const size_t reach = (out - 1) * stride;
    size_t k = t > reach ? t - reach : 0;
    k += (t - k) % stride; // the first k >= that one with t - k a whole number of strides
    a.first = k;
    a.last = std::max(k, std::min(kernel, t + 1));
    a.o = (t - k) / stride;
    return a;
}

// A tap's output channels: dst += w (a spike: its weights, as w * 1 gives them), or dst += w * v.
inline void add_row(float* __restrict dst, const float* __restrict w, size_t n) {
    for (size_t o = 0; o < n; ++o)
        dst[o] += w[o];
}

inline void add_scaled_row(float* __restrict dst, const float* __restrict w, float v, size_t n) {
    for (size_t o = 0; o < n; ++o)
        dst[o] += w[o] * v;
}

#if defined(__x86_64__) && defined(__GNUC__)

// Eight positions by eight channels of channels-last sums (rows j, row stride oc) written
// channels-first (out[o * plane + j]), each with its channel's bias when given.
__attribute__((target("avx2"))) void transpose_8x8(const float* rows, size_t oc, const float* bias,
                                                   float* out, size_t plane) {
    __m256 r[8], t[8];
    for (int k = 0; k < 8; ++k)
        r[k] = _mm256_loadu_ps(rows + static_cast<size_t>(k) * oc);
    for (int k = 0; k < 8; k += 2) {
        t[k] = _mm256_unpacklo_ps(r[k], r[k + 1]);
        t[k + 1] = _mm256_unpackhi_ps(r[k], r[k + 1]);
    }
    for (int k = 0; k < 8; k += 4) {
        r[k] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(1, 0, 1, 0));
        r[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(3, 2, 3, 2));
        r[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(1, 0, 1, 0));
        r[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int k = 0; k < 4; ++k) {
        t[k] = _mm256_permute2f128_ps(r[k], r[k + 4], 0x20);
        t[k + 4] = _mm256_permute2f128_ps(r[k], r[k + 4], 0x31);
    }
    for (int k = 0; k < 8; ++k) {
        __m256 v = bias ? _mm256_add_ps(t[k], _mm256_set1_ps(bias[k])) : t[k];
        _mm256_storeu_ps(out + static_cast<size_t>(k) * plane, v);
    }
}
#else
void transpose_8x8(const float*, size_t, const float*, float*, size_t) {}
#endif

// out[o, j] = clip(sums[j, o] (+ bias[o])): channels-last sums laid out channels-first, eight
// by eight where the machine has AVX2, else a tile of 16 positions (a cache line of each
// channel's plane) at a time, whose sums stay in the first-level cache.
void channels_first(const float* sums, size_t oc, size_t plane, const float* bias, bool clamp,
                    float hi, float* out) {
    size_t j0 = 0;
    if (kHaveAvx2 && oc % 8 == 0) {
        for (; j0 + 8 <= plane; j0 += 8)
            for (size_t o = 0; o < oc; o += 8)
                transpose_8x8(sums + j0 * oc + o, oc, bias ? bias + o : nullptr,
                              out + o * plane + j0, plane);
    }
    constexpr size_t tile = 16;
    for (; j0 < plane; j0 += tile) {
        const size_t n = std::min(tile, plane - j0);
        const float* __restrict rows = sums + j0 * oc;
        for (size_t o = 0; o < oc; ++o) {
            float* __restrict po = out + o * plane + j0;
            const float b = bias ? bias[o] : 0.0f;
            for (size_t j = 0; j < n; ++j)
                po[j] = bias ? rows[j * oc + o] + b : rows[j * oc + o];
        }
    }
    if (clamp)
        for (size_t i = 0; i < oc * plane; ++i)
            out[i] = clip(out[i], true, hi);
}

} // namespace

// The outputs o in [first, last) along one axis whose tap k lands inside the input.
inline void tap_range(size_t size, size_t out, size_t k, size_t stride, size_t pad, size_t dilation,
                      size_t* first, size_t* last) {
    // o * stride - pad + k * dilation in [0, size)
    const long offset = static_cast<long>(k * dilation) - static_cast<long>(pad);
    const long s = static_cast<long>(stride), room = static_cast<long>(size) - 1 - offset;
    // Called for every tap of every channel pair: a stride of 1 needs no division.
    long lo = offset >= 0 ? 0 : (s == 1 ? -offset : (-offset + s - 1) / s);
    long hi = room < 0 ? 0 : (s == 1 ? room : room / s) + 1;
    hi = std::min(hi, static_cast<long>(out));
    *first = static_cast<size_t>(std::max(lo, 0L));
    *last = static_cast<size_t>(std::max(hi, static_cast<long>(*first)));
}

NOLAR_DISPATCH void conv_dense(const Window& g, const float* kernel, const float* bias,
                               const float* x, bool clamp, float hi, float* out) {
    // Tap by tap over whole output rows (contiguous, so the compiler vectorises them): every
    // output still gathers its terms in (ci, ky, kx) order, as conv_events adds them.
    const size_t cg = g.channels / g.groups, og = g.out_channels / g.groups;
    const size_t taps = cg * g.kernel_h * g.kernel_w, plane = g.out_h * g.out_w;
    std::memset(out, 0, g.out_channels * plane * sizeof(float));
    for (size_t o = 0; o < g.out_channels; ++o) {
        const size_t c0 = (o / og) * cg;
        float* po = out + o * plane;
        for (size_t ci = 0; ci < cg; ++ci)
            for (size_t ky = 0; ky < g.kernel_h; ++ky) {
                size_t oy0, oy1;
                tap_range(g.height, g.out_h, ky, g.stride_h, g.pad_h, g.dilation_h, &oy0, &oy1);
                for (size_t kx = 0; kx < g.kernel_w; ++kx) {
                    size_t ox0, ox1;
                    tap_range(g.width, g.out_w, kx, g.stride_w, g.pad_w, g.dilation_w, &ox0, &ox1);
                    const float w = kernel[o * taps + (ci * g.kernel_h + ky) * g.kernel_w + kx];
                    if (ox1 <= ox0)
                        continue;
                    // Output ox reads input column ox * stride + kx * dilation - pad, which is
                    // inside the row for every ox in [ox0, ox1).
                    const size_t x0 = ox0 * g.stride_w + kx * g.dilation_w - g.pad_w;
                    for (size_t oy = oy0; oy < oy1; ++oy) {
                        const size_t y = oy * g.stride_h + ky * g.dilation_h - g.pad_h;
                        const float* __restrict src = x + ((c0 + ci) * g.height + y) * g.width + x0;
                        float* __restrict dst = po + oy * g.out_w + ox0;
                        const size_t n = ox1 - ox0;
                        if (g.stride_w == 1) {
                            for (size_t j = 0; j < n; ++j)
                                dst[j] += w * src[j];
                        } else {
                            for (size_t j = 0; j < n; ++j)
                                dst[j] += w * src[j * g.stride_w];
                        }
                    }
                }
            }
        for (size_t j = 0; j < plane; ++j)
            po[j] = clip(bias ? po[j] + bias[o] : po[j], clamp, hi);
    }
}

NOLAR_DISPATCH void conv_events(const Window& g, const float* kernel_taps, const float* bias,
                                const uint32_t* active, size_t n_active, const float* x, bool clamp,
                                float hi, float* scratch, float* out) {
    // The sums are gathered channels-last, so that each tap adds its output channels as one
    // contiguous (vectorised) row, then laid out channels-first. Each output still gathers its
    // terms in event order, (ci, ky, kx) as conv_dense adds them.
    const size_t cg = g.channels / g.groups, og = g.out_channels / g.groups, oc = g.out_channels;
    const size_t taps = g.kernel_h * g.kernel_w * oc, out_plane = g.out_h * g.out_w;
    const auto plane = static_cast<uint32_t>(g.height * g.width);
    const auto width = static_cast<uint32_t>(g.width);
    std::memset(scratch, 0, oc * out_plane * sizeof(float));
    const bool undilated = g.dilation_h == 1 && g.dilation_w == 1;
    for (size_t a = 0; a < n_active; ++a) {
        const Position at = position(active[a], plane, width);
        const size_t group = g.groups == 1 ? 0 : at.c / cg, ci = at.c - group * cg;
        const float* tap_rows = kernel_taps + ci * taps + group * og;
        const float v = x ? x[active[a]] : 1.0f;
        // A tap's weights `w` added to the output channels of its group at `dst`.
        auto add = [&](const float* w, float* dst) {
            if (x)
                add_scaled_row(dst + group * og, w, v, og);
            else
                add_row(dst + group * og, w, og);
        };
        auto tap = [&](size_t ky, size_t kx) { return tap_rows + (ky * g.kernel_w + kx) * oc; };
        auto at_output = [&](size_t oy, size_t ox) { return scratch + (oy * g.out_w + ox) * oc; };
        if (undilated) {
            // Along a row of taps the weights move on by `stride` taps, the output back by one
            // position.
            const AxisTaps ys = axis_taps(at.y, g.pad_h, g.kernel_h, g.stride_h, g.out_h);
            const AxisTaps xs = axis_taps(at.x, g.pad_w, g.kernel_w, g.stride_w, g.out_w);
            for (size_t ky = ys.first, oy = ys.o; ky < ys.last; ky += g.stride_h, --oy) {
                const float* w = tap(ky, xs.first);
                float* dst = at_output(oy, xs.o);
                for (size_t kx = xs.first; kx < xs.last; kx += g.stride_w) {
                    add(w, dst);
                    w += g.stride_w * oc;
                    dst -= oc;
                }
            }
            continue;
        }
        for (size_t ky = 0; ky < g.kernel_h; ++ky) {
            long oy = reached(at.y, ky, g.stride_h, g.pad_h, g.dilation_h, g.out_h);
            if (oy < 0)
                continue;
            for (size_t kx = 0; kx < g.kernel_w; ++kx) {
                long ox = reached(at.x, kx, g.stride_w, g.pad_w, g.dilation_w, g.out_w);
                if (ox >= 0)
                    add(tap(ky, kx), at_output(static_cast<size_t>(oy), static_cast<size_t>(ox)));
            }
        }
    }
    channels_first(scratch, oc, out_plane, bias, clamp, hi, out);
}

int64_t conv_reach(const Window& g, const int64_t* reach, const uint32_t* active, size_t n_active) {
    const auto plane = static_cast<uint32_t>(g.height * g.width);
    const auto width = static_cast<uint32_t>(g.width);
    uint64_t total = 0; // bounded by the weights times the inputs: no wrap in practice
    for (size_t a = 0; a < n_active; ++a) {
        const Position at = position(active[a], plane, width);
        for (size_t ky = 0; ky < g.kernel_h; ++ky) {
            if (reached(at.y, ky, g.stride_h, g.pad_h, g.dilation_h, g.out_h) < 0)
                continue;
            const int64_t* row = reach + (at.c * g.kernel_h + ky) * g.kernel_w;
            for (size_t kx = 0; kx < g.kernel_w; ++kx)
                if (reached(at.x, kx, g.stride_w, g.pad_w, g.dilation_w, g.out_w) >= 0)
                    total += static_cast<uint64_t>(row[kx]);
        }
    }
    return static_cast<int64_t>(total);
}

// The taps k in [first, last) of output position `o` that land inside the input along one
// axis: o * stride - pad + k * dilation in [0, size). Wide arithmetic: sizes reach 2^32.
inline void window_taps(size_t o, size_t size, size_t kernel, size_t stride, size_t pad,
                        size_t dilation, size_t* first, size_t* last) {
    using Wide = __int128;
    const Wide start = static_cast<Wide>(o) * stride - static_cast<Wide>(pad);
    const Wide d = static_cast<Wide>(dilation);
    Wide lo = start >= 0 ? 0 : (-start + d - 1) / d;
    Wide hi = static_cast<Wide>(size) - start; // taps below hi * dilation + start < size
    hi = hi <= 0 ? 0 : (hi - 1) / d + 1;
    hi = std::min<Wide>(hi, static_cast<Wide>(kernel));
    *first = static_cast<size_t>(std::min<Wide>(lo, hi));
    *last = static_cast<size_t>(hi);
}

namespace {

// Pooling without padding (every tap of every window inside the input), a row of outputs at a
// time: each output still takes its taps in (ky, kx) order.
template <PoolMode M>
NOLAR_DISPATCH void pool_unpadded(const Window& g, const float* x, float* out) {
    const float area = static_cast<float>(g.kernel_h) * static_cast<float>(g.kernel_w);
    for (size_t c = 0; c < g.channels; ++c)
        for (size_t oy = 0; oy < g.out_h; ++oy) {
            float* __restrict acc = out + (c * g.out_h + oy) * g.out_w;
            for (size_t ox = 0; ox < g.out_w; ++ox)
                acc[ox] = M == PoolMode::Maximum ? -std::numeric_limits<float>::infinity() : 0.0f;
            for (size_t ky = 0; ky < g.kernel_h; ++ky) {
                const float* __restrict row = x + (c * g.height + oy * g.stride_h + ky) * g.width;
                for (size_t kx = 0; kx < g.kernel_w; ++kx)
                    for (size_t ox = 0; ox < g.out_w; ++ox) {
                        const float v = row[ox * g.stride_w + kx];
                        acc[ox] = M == PoolMode::Maximum ? std::max(acc[ox], v) : acc[ox] + v;
                    }
            }
            if (M == PoolMode::Average)
                for (size_t ox = 0; ox < g.out_w; ++ox)
                    acc[ox] /= area;
        }
}

} // namespace

NOLAR_DISPATCH void pool(const Window& g, PoolMode mode, const float* x, float* out) {
    const float area = static_cast<float>(g.kernel_h) * static_cast<float>(g.kernel_w);
    const bool max_pool = mode == PoolMode::Maximum;
    if (g.pad_h == 0 && g.pad_w == 0 && g.dilation_h == 1 && g.dilation_w == 1) {
        if (mode == PoolMode::Maximum)
            pool_unpadded<PoolMode::Maximum>(g, x, out);
        else if (mode == PoolMode::Average)
            pool_unpadded<PoolMode::Average>(g, x, out);
        else
            pool_unpadded<PoolMode::Sum>(g, x, out);
        return;
    }
    for (size_t c = 0; c < g.channels; ++c)
        for (size_t oy = 0; oy < g.out_h; ++oy) {
            size_t ky0, ky1;
            window_taps(oy, g.height, g.kernel_h, g.stride_h, g.pad_h, g.dilation_h, &ky0, &ky1);
            for (size_t ox = 0; ox < g.out_w; ++ox) {
                size_t kx0, kx1;
                window_taps(ox, g.width, g.kernel_w, g.stride_w, g.pad_w, g.dilation_w, &kx0, &kx1);
                float acc = max_pool ? -std::numeric_limits<float>::infinity() : 0.0f;
                for (size_t ky = ky0; ky < ky1; ++ky) {
                    const size_t y = oy * g.stride_h + ky * g.dilation_h - g.pad_h;
                    const float* row = x + (c * g.height + y) * g.width;
                    for (size_t kx = kx0; kx < kx1; ++kx) {
                        const float v = row[ox * g.stride_w + kx * g.dilation_w - g.pad_w];
                        acc = max_pool ? std::max(acc, v) : acc + v;
                    }
                }
                out[(c * g.out_h + oy) * g.out_w + ox] =
                    mode == PoolMode::Average ? acc / area : acc;
            }
        }
}

} // namespace nolar::batch
