#include "batch/window_kernels.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace nolar::batch {
namespace {

// The output positions an input at `pos` reaches along one axis through tap `k`: pos = o *
// stride - pad + k * dilation for an o in [0, out); -1 when none.
inline long reached(size_t pos, size_t k, size_t stride, size_t pad, size_t dilation, size_t out) {
    long t = static_cast<long>(pos + pad) - static_cast<long>(k * dilation);
    if (t < 0 || t % static_cast<long>(stride))
        return -1;
    long o = t / static_cast<long>(stride);
    return o < static_cast<long>(out) ? o : -1;
}

inline float clip(float v, bool clamp, float hi) {
    return clamp ? std::min(std::max(v, -hi), hi) : v;
}

} // namespace

// The outputs o in [first, last) along one axis whose tap k lands inside the input.
inline void tap_range(size_t size, size_t out, size_t k, size_t stride, size_t pad, size_t dilation,
                      size_t* first, size_t* last) {
    // o * stride - pad + k * dilation in [0, size)
    const long offset = static_cast<long>(k * dilation) - static_cast<long>(pad);
    const long s = static_cast<long>(stride);
    long lo = offset >= 0 ? 0 : (-offset + s - 1) / s;
    long hi = (static_cast<long>(size) - 1 - offset) < 0
                  ? 0
                  : (static_cast<long>(size) - 1 - offset) / s + 1;
    hi = std::min(hi, static_cast<long>(out));
    *first = static_cast<size_t>(std::max(lo, 0L));
    *last = static_cast<size_t>(std::max(hi, static_cast<long>(*first)));
}

void conv_dense(const Window& g, const float* kernel, const float* bias, const float* x, bool clamp,
                float hi, float* out) {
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

void conv_events(const Window& g, const float* kernel, const float* bias, const uint32_t* active,
                 size_t n_active, const float* x, bool clamp, float hi, float* out) {
    const size_t cg = g.channels / g.groups, og = g.out_channels / g.groups;
    const size_t taps = cg * g.kernel_h * g.kernel_w, plane = g.height * g.width;
    const size_t n_out = g.out_channels * g.out_h * g.out_w;
    std::memset(out, 0, n_out * sizeof(float));
    for (size_t a = 0; a < n_active; ++a) {
        const size_t idx = active[a];
        const size_t c = idx / plane, y = (idx % plane) / g.width, xx = idx % g.width;
        const float v = x ? x[idx] : 1.0f;
        const size_t group = c / cg, ci = c - group * cg;
        for (size_t ky = 0; ky < g.kernel_h; ++ky) {
            long oy = reached(y, ky, g.stride_h, g.pad_h, g.dilation_h, g.out_h);
            if (oy < 0)
                continue;
            for (size_t kx = 0; kx < g.kernel_w; ++kx) {
                long ox = reached(xx, kx, g.stride_w, g.pad_w, g.dilation_w, g.out_w);
                if (ox < 0)
                    continue;
                const size_t tap = (ci * g.kernel_h + ky) * g.kernel_w + kx;
                const size_t at = static_cast<size_t>(oy) * g.out_w + static_cast<size_t>(ox);
                for (size_t o = group * og; o < (group + 1) * og; ++o)
                    out[o * g.out_h * g.out_w + at] += kernel[o * taps + tap] * v;
            }
        }
    }
    for (size_t o = 0; o < g.out_channels; ++o)
        for (size_t j = 0; j < g.out_h * g.out_w; ++j) {
            float& v = out[o * g.out_h * g.out_w + j];
            v = clip(bias ? v + bias[o] : v, clamp, hi);
        }
}

int64_t conv_reach(const Window& g, const int64_t* reach, const uint32_t* active, size_t n_active) {
    const size_t plane = g.height * g.width;
    uint64_t total = 0; // bounded by the weights times the inputs: no wrap in practice
    for (size_t a = 0; a < n_active; ++a) {
        const size_t idx = active[a], c = idx / plane;
        const size_t y = (idx % plane) / g.width, xx = idx % g.width;
        for (size_t ky = 0; ky < g.kernel_h; ++ky) {
            if (reached(y, ky, g.stride_h, g.pad_h, g.dilation_h, g.out_h) < 0)
                continue;
            const int64_t* row = reach + (c * g.kernel_h + ky) * g.kernel_w;
            for (size_t kx = 0; kx < g.kernel_w; ++kx)
                if (reached(xx, kx, g.stride_w, g.pad_w, g.dilation_w, g.out_w) >= 0)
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

void pool(const Window& g, PoolMode mode, const float* x, float* out) {
    const float area = static_cast<float>(g.kernel_h) * static_cast<float>(g.kernel_w);
    const bool max_pool = mode == PoolMode::Maximum;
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
