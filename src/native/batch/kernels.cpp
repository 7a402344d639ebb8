#include "batch/kernels.hpp"

#include "batch/avx512_kernels.hpp"
#include "batch/program.hpp"

#include "engine/dispatch.hpp"
#include "neuron/lif_step.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace nolar::batch {
namespace {

const bool kHaveAvx2 = have_avx2();
const bool kHaveAvx512 = have_avx512();

inline float clip(float v, float hi) {
    // As numpy's clip: NaN stays NaN.
    return v < -hi ? -hi : (v > hi ? hi : v);
}

// out = clip(acc + bias, -limit, limit); without a bias, acc + 0 (so a -0 sum reads +0, as
// numpy's adding of float zeros gives).
NOLAR_DISPATCH void finish(const float* __restrict__ acc, const float* __restrict__ bias,
                           size_t width, float limit, float* __restrict__ out) {
    if (bias) {
        for (size_t k = 0; k < width; ++k)
            out[k] = clip(acc[k] + bias[k], limit);
    } else {
        for (size_t k = 0; k < width; ++k)
            out[k] = clip(acc[k] + 0.0f, limit);
    }
}

// The sums of a tile of V * 8 output rows: V accumulators of eight stay in registers while
// every active input adds its row of weights (rows are padded to whole vectors), then bias and
// clip. Written with AVX2 intrinsics where the processor has them (chosen once), and as plain
// loops otherwise; both add in the same order, so the bits are the same.
template <bool Ones, int V>
void tile_sum_plain(const float* wt, size_t stride, size_t r0, const float* x,
                    const uint32_t* active, size_t n_active, const float* bias, float limit,
                    size_t width, size_t, float* out) {
    float sums[V * 8] = {};
    for (size_t k = 0; k < n_active; ++k) {
        const float* w = wt + static_cast<size_t>(active[k]) * stride + r0;
        const float xj = Ones ? 1.0f : x[active[k]]; // inputs of ones have no values (null)
        for (int i = 0; i < V * 8; ++i)
            sums[i] += Ones ? w[i] : xj * w[i];
    }
    finish(sums, bias ? bias + r0 : nullptr, width, limit, out);
}

// The indices of the nonzero entries of values[from, n) into out[count...], without branches
// (spikes come at random); `ones` stays true while every nonzero entry is exactly 1. Returns
// the new count.
size_t scan_plain(const float* values, size_t from, size_t n, uint32_t* out, size_t count,
                  bool* ones) {
    for (size_t j = from; j < n; ++j) {
        out[count] = static_cast<uint32_t>(j);
        bool nonzero = values[j] != 0.0f;
        count += nonzero;
        *ones = *ones && (!nonzero || values[j] == 1.0f);
    }
    return count;
}

// The same for 0/1 bytes.
size_t scan_bytes_plain(const uint8_t* bytes, size_t from, size_t n, uint32_t* out, size_t count) {
    for (size_t j = from; j < n; ++j) {
        out[count] = static_cast<uint32_t>(j);
        count += bytes[j] != 0;
    }
    return count;
}

#if defined(__x86_64__) && defined(__GNUC__)
template <bool Ones, int V>
__attribute__((target("avx2"))) void
tile_sum_avx2(const float* wt, size_t stride, size_t r0, const float* x, const uint32_t* active,
              size_t n_active, const float* bias, float limit, size_t width, size_t, float* out) {
    __m256 s[V];
    for (auto& v : s)
        v = _mm256_setzero_ps();
    for (size_t k = 0; k < n_active; ++k) {
        const float* w = wt + static_cast<size_t>(active[k]) * stride + r0;
        fetch_ahead(wt, stride, r0, active, k, n_active, V * 32);
        if (Ones) {
            for (int v = 0; v < V; ++v)
                s[v] = _mm256_add_ps(s[v], _mm256_loadu_ps(w + 8 * v));
        } else {
            const __m256 xj = _mm256_set1_ps(x[active[k]]);
            for (int v = 0; v < V; ++v)
                s[v] = _mm256_add_ps(s[v], _mm256_mul_ps(xj, _mm256_loadu_ps(w + 8 * v)));
        }
    }
    // The bias (padded: whole vectors can be read) or + 0, then the clip: max(-limit, v) and
    // min(limit, v) hand on a NaN v, as numpy's clip does.
    const __m256 hi = _mm256_set1_ps(limit), lo = _mm256_set1_ps(-limit);
    for (int v = 0; v < V; ++v) {
        __m256 b = bias ? _mm256_loadu_ps(bias + r0 + 8 * v) : _mm256_setzero_ps();
        __m256 r = _mm256_min_ps(hi, _mm256_max_ps(lo, _mm256_add_ps(s[v], b)));
        size_t left = width - 8 * static_cast<size_t>(v);
        if (left >= 8) {
            _mm256_storeu_ps(out + 8 * v, r);
        } else { // the rows of a padded vector that belong to the output
            const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
            __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(left)), lanes);
            _mm256_maskstore_ps(out + 8 * v, mask, r);
        }
    }
}

// The positions of the set bits of every byte value, in ascending order.
struct BitPositions {
    uint8_t of[256][8];
};

constexpr BitPositions bit_positions() {
    BitPositions t{};
    for (int b = 0; b < 256; ++b) {
        int n = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (b & (1 << bit))
                t.of[b][n++] = static_cast<uint8_t>(bit);
    }
    return t;
}

constexpr BitPositions kBitPositions = bit_positions();

// Writes base + the position of each set bit of an 8-bit mask to out, in ascending order,
// without a branch per bit (spikes come at random): eight indices are always stored (out has
// room past its end), of which the set bits' count are kept. Returns the new end.
__attribute__((target("avx2,popcnt"))) inline uint32_t*
write_positions(unsigned byte, uint32_t base, uint32_t* out) {
    const __m128i at = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kBitPositions.of[byte]));
    const __m256i idx =
        _mm256_add_epi32(_mm256_cvtepu8_epi32(at), _mm256_set1_epi32(static_cast<int>(base)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), idx);
    return out + __builtin_popcount(byte);
}

// The nonzero entries of 8 floats as a bit mask, and whether they are all 1.
__attribute__((target("avx2,popcnt"))) size_t scan_avx2(const float* values, size_t n,
                                                        uint32_t* out, bool* all_ones) {
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    size_t count = 0, j = 0;
    bool ones = true;
    for (; j + 8 <= n; j += 8) {
        __m256 v = _mm256_loadu_ps(values + j);
        // Not equal to zero, NaN included (unordered), as the plain scan's !=.
        unsigned mask =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, zero, _CMP_NEQ_UQ)));
        if (!mask)
            continue;
        unsigned not_one =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, one, _CMP_NEQ_UQ)));
        ones = ones && (mask & not_one) == 0;
        count =
            static_cast<size_t>(write_positions(mask, static_cast<uint32_t>(j), out + count) - out);
    }
    count = scan_plain(values, j, n, out, count, &ones);
    *all_ones = ones;
    return count;
}

// The nonzero bytes' indices, 32 bytes at a time.
__attribute__((target("avx2,popcnt"))) size_t scan_bytes_avx2(const uint8_t* bytes, size_t n,
                                                              uint32_t* out) {
    const __m256i zero = _mm256_setzero_si256();
    uint32_t* end = out;
    size_t j = 0;
    for (; j + 32 <= n; j += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + j));
        unsigned mask = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, zero)));
        if (!mask)
            continue;
        for (unsigned b = 0; b < 4; ++b)
            end = write_positions((mask >> (8 * b)) & 0xffu, static_cast<uint32_t>(j + 8 * b), end);
    }
    return scan_bytes_plain(bytes, j, n, out, static_cast<size_t>(end - out));
}

#else
size_t scan_bytes_avx2(const uint8_t*, size_t, uint32_t*) {
    return 0;
}
template <bool Ones, int V>
void tile_sum_avx2(const float* wt, size_t stride, size_t r0, const float* x,
                   const uint32_t* active, size_t n_active, const float* bias, float limit,
                   size_t width, size_t room, float* out) {
    tile_sum_plain<Ones, V>(wt, stride, r0, x, active, n_active, bias, limit, width, room, out);
}
size_t scan_avx2(const float*, size_t, uint32_t*, bool*) {
    return 0;
}
#endif

template <bool Ones, int... V> constexpr auto tile_sums(std::integer_sequence<int, V...>) {
    return std::array<TileSum, sizeof...(V)>{&tile_sum_avx2<Ones, V + 1>...};
}
template <bool Ones, int... V> constexpr auto plain_tile_sums(std::integer_sequence<int, V...>) {
    return std::array<TileSum, sizeof...(V)>{&tile_sum_plain<Ones, V + 1>...};
}

// tile_sum[ones][vectors - 1].
TileSum tile_sum(bool ones, size_t vectors) {
    constexpr int most = static_cast<int>(kWidestTile / 8);
    static const auto avx2_ones = tile_sums<true>(std::make_integer_sequence<int, most>());
    static const auto avx2_values = tile_sums<false>(std::make_integer_sequence<int, most>());
    static const auto plain_ones = plain_tile_sums<true>(std::make_integer_sequence<int, most>());
    static const auto plain_values =
        plain_tile_sums<false>(std::make_integer_sequence<int, most>());
    const auto& table =
        kHaveAvx2 ? (ones ? avx2_ones : avx2_values) : (ones ? plain_ones : plain_values);
    return table[vectors - 1];
}

} // namespace

size_t padded_rows(size_t n) {
    return (n + 7) / 8 * 8;
}

void ActiveInputs::reset(size_t samples, size_t n) {
    if (samples * n > capacity) {
        capacity = samples * n;
        // Written before it is read: left uninitialised. The scans store up to 16 indices at
        // a time, so it has room for 16 past its end.
        index.reset(new uint32_t[capacity + 16]);
    }
    width = n;
    used = 0;
    start.resize(samples);
    count.resize(samples);
    ones.resize(samples);
    x.resize(samples);
}

void ActiveInputs::scan_bytes(size_t i, const uint8_t* bytes) {
    uint32_t* out = index.get() + used;
    size_t n = kHaveAvx512 ? scan_bytes_avx512(bytes, width, out)
               : kHaveAvx2 ? scan_bytes_avx2(bytes, width, out)
                           : scan_bytes_plain(bytes, 0, width, out, 0);
    start[i] = used;
    used += n;
    count[i] = static_cast<uint32_t>(n);
    ones[i] = true;
    x[i] = nullptr; // every value is 1: the values are never read
}

bool ActiveInputs::unit(size_t i) const {
    if (ones[i] || x[i] == nullptr)
        return true;
    const uint32_t* idx = active(i);
    for (size_t a = 0; a < count[i]; ++a)
        if (std::fabs(x[i][idx[a]]) != 1.0f)
            return false;
    return true;
}

int64_t dense_reach(const int64_t* reach, const ActiveInputs& inputs, size_t i) {
    const uint32_t* idx = inputs.active(i);
    uint64_t total = 0; // bounded by the weights times the inputs: no wrap in practice
    for (size_t a = 0; a < inputs.count[i]; ++a)
        total += static_cast<uint64_t>(reach[idx[a]]);
    return static_cast<int64_t>(total);
}

void ActiveInputs::scan(size_t i, const float* values) {
    bool all_ones = true;
    uint32_t* out = index.get() + used;
    size_t n = kHaveAvx2 ? scan_avx2(values, width, out, &all_ones)
                         : scan_plain(values, 0, width, out, 0, &all_ones);
    start[i] = used;
    used += n;
    count[i] = static_cast<uint32_t>(n);
    ones[i] = all_ones;
    x[i] = values;
}

void affine(const float* wt, const float* bias, size_t n_out, const ActiveInputs& inputs,
            bool clamp, float hi, float* out) {
    if (n_out == 0) // a layer of no outputs has nothing to sum
        return;
    const size_t stride = padded_rows(n_out);
    const float limit = clamp ? hi : std::numeric_limits<float>::infinity();
    // A small layer's rows in one tile: one pass over each sample's inputs, whose sums (each a
    // chain of dependent adds) then run side by side.
    const size_t widest = kHaveAvx512 ? kWidestTile512 : kWidestTile;
    const size_t tile = stride <= widest ? stride : kHaveAvx512 ? kTileRows512 : kTileRows;
    if (tile == stride) {
        // One tile, the samples in order: a sample's rows past the layer's fall on the next
        // sample's, written after them, or on the slack past the last.
        const size_t vectors = stride / 8, room = n_out + kOutputSlack;
        const TileSum sums[2] = {
            kHaveAvx512 ? tile_sum_avx512(false, vectors) : tile_sum(false, vectors),
            kHaveAvx512 ? tile_sum_avx512(true, vectors) : tile_sum(true, vectors)};
        const TileSumPair pairs[2] = {tile_sum_pair_avx512(false, vectors),
                                      tile_sum_pair_avx512(true, vectors)};
        auto of = [&](size_t i) {
            return TileInputs{inputs.x[i], inputs.active(i), inputs.count[i], out + i * n_out};
        };
        for (size_t i = 0; i < inputs.samples(); ++i) {
            const int ones = inputs.ones[i] ? 1 : 0;
            // Two samples of the same kind of input at once, where the layer is small.
            if (pairs[ones] && i + 1 < inputs.samples() && inputs.ones[i + 1] == inputs.ones[i]) {
                pairs[ones](wt, stride, of(i), of(i + 1), bias, limit, n_out, room);
                ++i;
                continue;
            }
            sums[ones](wt, stride, 0, inputs.x[i], inputs.active(i), inputs.count[i], bias, limit,
                       n_out, room, out + i * n_out);
        }
        return;
    }
    for (size_t r0 = 0; r0 < n_out; r0 += tile) {
        const size_t width = std::min(tile, n_out - r0);
        const size_t vectors = (width + 7) / 8;
        for (int ones = 0; ones < 2; ++ones) { // one kernel at a time: its code stays hot
            TileSum sum = kHaveAvx512 ? tile_sum_avx512(ones, vectors) : tile_sum(ones, vectors);
            for (size_t i = 0; i < inputs.samples(); ++i) {
                if (inputs.ones[i] != ones)
                    continue;
                sum(wt, stride, r0, inputs.x[i], inputs.active(i), inputs.count[i], bias, limit,
                    width, width, out + i * n_out + r0);
            }
        }
    }
}

namespace {

float clip_limit(bool clamp, float hi) {
    return clamp ? hi : std::numeric_limits<float>::infinity(); // an infinite limit clips nothing
}

// Calls f with the reset as a compile-time constant, so that each mode's loop is its own.
template <class F> void with_reset(kinds::Reset reset, F&& f) {
    using R = kinds::Reset;
    switch (reset) {
    case R::Leak:
        return f(std::integral_constant<R, R::Leak>{});
    case R::Subtract:
        return f(std::integral_constant<R, R::Subtract>{});
    case R::SubtractNext:
        return f(std::integral_constant<R, R::SubtractNext>{});
    case R::Keep:
        return f(std::integral_constant<R, R::Keep>{});
    }
}

// The arrays never overlap (restrict), which lets the loops be vectorised. `spikes` holds the
// step before's spikes until this step's are written. Selections, not casts of a bool: those
// GCC does not vectorise.
template <kinds::Reset R>
NOLAR_DISPATCH void lif_loop(size_t n, float* __restrict__ mem, const float* __restrict__ decay,
                             const float* __restrict__ v_leak, const float* __restrict__ threshold,
                             const float* __restrict__ input, float limit,
                             uint8_t* __restrict__ spikes, int32_t* __restrict__ counts) {
    for (size_t i = 0; i < n; ++i) {
        const bool fired = kinds::lif_step<R, true>(mem[i], decay[i], v_leak[i], input[i], limit,
                                                    threshold[i], spikes[i] != 0);
        spikes[i] = fired ? 1 : 0;
        counts[i] += fired ? 1 : 0;
    }
}

// Returns the most spikes one neuron fired, capped at 256 (above a byte's range): one integer
// reduction, which vectorises with the step (a float maximum would not without fast-math).
// `Capped`: at most `cap` spikes a step (a loop of its own: the cap costs the others 15%).
template <kinds::Reset R, bool Capped>
NOLAR_DISPATCH int32_t lif_multi_loop(size_t n, float* __restrict__ mem,
                                      const float* __restrict__ decay,
                                      const float* __restrict__ v_leak,
                                      const float* __restrict__ threshold,
                                      const float* __restrict__ input, float limit, float cap,
                                      float* __restrict__ values, uint8_t* __restrict__ spikes,
                                      int32_t* __restrict__ counts) {
    int32_t most = 0;
    for (size_t i = 0; i < n; ++i) {
        const float fired = kinds::lif_multi_step<R, Capped>(mem[i], decay[i], v_leak[i], input[i],
                                                             limit, threshold[i], cap);
        const int32_t capped = static_cast<int32_t>(fired < 256.0f ? fired : 256.0f);
        const int32_t held = capped < 255 ? capped : 255;
        values[i] = fired;
        spikes[i] = static_cast<uint8_t>(held);
        counts[i] += held;
        most = capped > most ? capped : most;
    }
    return most;
}

template <kinds::Reset R, bool CurrentFirst>
NOLAR_DISPATCH void cuba_loop(size_t n, float* __restrict__ current, float* __restrict__ mem,
                              const float* __restrict__ decay_syn,
                              const float* __restrict__ decay_mem, const float* __restrict__ v_leak,
                              const float* __restrict__ threshold, const float* __restrict__ input,
                              float limit, uint8_t* __restrict__ spikes,
                              int32_t* __restrict__ counts) {
    for (size_t i = 0; i < n; ++i) {
        const bool fired = kinds::cuba_lif_step<R, CurrentFirst>(
            current[i], mem[i], decay_syn[i], decay_mem[i], v_leak[i], input[i], limit,
            threshold[i], spikes[i] != 0);
        spikes[i] = fired ? 1 : 0;
        counts[i] += fired ? 1 : 0;
    }
}

} // namespace

void lif(size_t samples, size_t n, float* mem, const float* decay, const float* v_leak,
         const float* threshold, View input, bool clamp, float hi, kinds::Reset reset,
         uint8_t* spikes, int32_t* counts) {
    const float limit = clip_limit(clamp, hi);
    if (kHaveAvx512) // every neuron in vectors, the last ones under a mask
        return neurons_avx512(false, reset, false, samples, n,
                              {nullptr, mem, nullptr, decay, v_leak, threshold, input.base,
                               input.stride, spikes, counts},
                              limit);
    with_reset(reset, [&](auto mode) {
        for (size_t i = 0; i < samples; ++i)
            lif_loop<decltype(mode)::value>(n, mem + i * n, decay, v_leak, threshold, input.at(i),
                                            limit, spikes + i * n, counts + i * n);
    });
}

float lif_multi(size_t n, float* mem, const float* decay, const float* v_leak,
                const float* threshold, const float* input, bool clamp, float hi,
                kinds::Reset reset, uint32_t max_spikes, float* values, uint8_t* spikes,
                int32_t* counts) {
    const float limit = clip_limit(clamp, hi);
    const float cap = static_cast<float>(max_spikes);
    auto loop = [&](auto mode, auto capped) {
        return lif_multi_loop<decltype(mode)::value, decltype(capped)::value>(
            n, mem, decay, v_leak, threshold, input, limit, cap, values, spikes, counts);
    };
    using R = kinds::Reset;
    using Leak = std::integral_constant<R, R::Leak>;
    using Subtract = std::integral_constant<R, R::Subtract>;
    const int32_t most = reset == R::Leak ? (max_spikes ? loop(Leak{}, std::true_type{})
                                                        : loop(Leak{}, std::false_type{}))
                                          : (max_spikes ? loop(Subtract{}, std::true_type{})
                                                        : loop(Subtract{}, std::false_type{}));
    return static_cast<float>(most);
}

void cuba_lif(size_t samples, size_t n, float* current, float* mem, const Op& op, View input,
              bool clamp, float hi, uint8_t* spikes, int32_t* counts) {
    const float limit = clip_limit(clamp, hi);
    if (kHaveAvx512) // every neuron in vectors, the last ones under a mask
        return neurons_avx512(true, op.reset, op.current_first, samples, n,
                              {current, mem, op.decay_syn, op.decay, op.v_leak, op.threshold,
                               input.base, input.stride, spikes, counts},
                              limit);
    with_reset(op.reset, [&](auto mode) {
        constexpr kinds::Reset R = decltype(mode)::value;
        for (size_t i = 0; i < samples; ++i) {
            const size_t at = i * n;
            if (op.current_first)
                cuba_loop<R, true>(n, current + at, mem + at, op.decay_syn, op.decay, op.v_leak,
                                   op.threshold, input.at(i), limit, spikes + at, counts + at);
            else
                cuba_loop<R, false>(n, current + at, mem + at, op.decay_syn, op.decay, op.v_leak,
                                    op.threshold, input.at(i), limit, spikes + at, counts + at);
        }
    });
}

void raise_to(size_t n, float* mem, float floor) {
    for (size_t i = 0; i < n; ++i)
        mem[i] = kinds::raised_to(mem[i], floor);
}

NOLAR_DISPATCH void li(size_t n, float* __restrict__ mem, const float* __restrict__ decay,
                       const float* __restrict__ v_leak, const float* __restrict__ input,
                       bool clamp, float hi) {
    const float limit = clip_limit(clamp, hi);
    for (size_t i = 0; i < n; ++i)
        mem[i] = kinds::li_step(mem[i], decay[i], v_leak[i], input[i], limit);
}

namespace {

uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A 32-bit mixer with low bias (two multiply-xorshift rounds), vectorisable.
inline uint32_t mix32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// The 64-bit key of one (seed, sample, step): each of the three hashed in turn.
uint64_t step_key(uint64_t seed, uint64_t sample, uint64_t step) {
    return splitmix64(splitmix64(splitmix64(seed) ^ sample) ^ step);
}

// 24 random bits as a float in [0, 1), exactly.
inline float unit(uint32_t bits) {
    return static_cast<float>(bits >> 8) * (1.0f / 16777216.0f);
}

inline uint32_t draw(uint64_t key, uint32_t index) {
    return mix32(mix32(index ^ static_cast<uint32_t>(key)) + static_cast<uint32_t>(key >> 32));
}

} // namespace

NOLAR_DISPATCH void rate_spikes(uint64_t seed, uint64_t sample, uint64_t step,
                                const float* __restrict__ probability, size_t n,
                                uint8_t* __restrict__ spikes) {
    const uint64_t key = step_key(seed, sample, step);
    for (size_t j = 0; j < n; ++j)
        spikes[j] = unit(draw(key, static_cast<uint32_t>(j))) < probability[j] ? 1 : 0;
}

NOLAR_DISPATCH void add(const float* a, const float* b, size_t n, float* out) {
    for (size_t i = 0; i < n; ++i)
        out[i] = a[i] + b[i];
}

} // namespace nolar::batch
