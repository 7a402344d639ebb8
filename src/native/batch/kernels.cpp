#include "batch/kernels.hpp"

#include "engine/dispatch.hpp"

#include <algorithm>

namespace nolar::batch {
namespace {

// Output rows per register tile: eight 8-float vectors.
constexpr size_t kTile = 64;

inline float clip(float v, float hi) {
    // As numpy's clip: NaN stays NaN.
    return v < -hi ? -hi : (v > hi ? hi : v);
}

template <bool Ones>
NOLAR_DISPATCH void tile_sum(const float* wt, size_t n_out, size_t r0, const float* x,
                             const uint32_t* active, size_t n_active, float* acc) {
    float sums[kTile] = {};
    for (size_t k = 0; k < n_active; ++k) {
        const float* w = wt + static_cast<size_t>(active[k]) * n_out + r0;
        if (Ones) {
            for (size_t i = 0; i < kTile; ++i)
                sums[i] += w[i];
        } else {
            const float xj = x[active[k]];
            for (size_t i = 0; i < kTile; ++i)
                sums[i] += xj * w[i];
        }
    }
    std::copy_n(sums, kTile, acc);
}

template <bool Ones>
void tail_sum(const float* wt, size_t n_out, size_t r0, size_t width, const float* x,
              const uint32_t* active, size_t n_active, float* acc) {
    std::fill_n(acc, width, 0.0f);
    for (size_t k = 0; k < n_active; ++k) {
        const float* w = wt + static_cast<size_t>(active[k]) * n_out + r0;
        const float xj = x[active[k]];
        for (size_t i = 0; i < width; ++i)
            acc[i] += Ones ? w[i] : xj * w[i];
    }
}

} // namespace

bool nonzero_entries(const float* x, size_t n, std::vector<uint32_t>& active) {
    active.clear();
    bool ones = true;
    for (size_t j = 0; j < n; ++j) {
        if (x[j] != 0.0f) {
            active.push_back(static_cast<uint32_t>(j));
            ones = ones && x[j] == 1.0f;
        }
    }
    return ones;
}

void affine(const float* wt, const float* bias, size_t n_out, const float* x,
            const std::vector<uint32_t>& active, bool ones, bool clamp, float hi, float* out) {
    float acc[kTile];
    for (size_t r0 = 0; r0 < n_out; r0 += kTile) {
        size_t width = std::min(kTile, n_out - r0);
        if (width == kTile) {
            if (ones)
                tile_sum<true>(wt, n_out, r0, x, active.data(), active.size(), acc);
            else
                tile_sum<false>(wt, n_out, r0, x, active.data(), active.size(), acc);
        } else if (ones) {
            tail_sum<true>(wt, n_out, r0, width, x, active.data(), active.size(), acc);
        } else {
            tail_sum<false>(wt, n_out, r0, width, x, active.data(), active.size(), acc);
        }
        for (size_t i = 0; i < width; ++i) {
            float v = bias ? acc[i] + bias[r0 + i] : acc[i] + 0.0f;
            out[r0 + i] = clamp ? clip(v, hi) : v;
        }
    }
}

NOLAR_DISPATCH void lif(size_t n, float* mem, const float* decay, const float* v_leak,
                        const float* threshold, const float* input, bool clamp, float hi,
                        float* spikes, int32_t* counts) {
    for (size_t i = 0; i < n; ++i) {
        float m = decay[i] * (mem[i] - v_leak[i]) + v_leak[i];
        if (input)
            m = m + input[i];
        if (clamp)
            m = clip(m, hi);
        const float s = m >= threshold[i] ? 1.0f : 0.0f;
        mem[i] = m * (1.0f - s) + v_leak[i] * s;
        spikes[i] = s;
        counts[i] += static_cast<int32_t>(s);
    }
}

NOLAR_DISPATCH void add(const float* a, const float* b, size_t n, float* out) {
    for (size_t i = 0; i < n; ++i)
        out[i] = a[i] + b[i];
}

} // namespace nolar::batch
