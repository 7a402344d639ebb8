// The neuron steps (kinds::lif_lanes) are inline templates that GCC would also compile on their
// own for 64-byte vectors, a form it warns changes the calling convention; every use here is
// inlined into the functions that have AVX-512.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "batch/avx512_kernels.hpp"

#include "engine/dispatch.hpp"

#include <array>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace nolar::batch {
namespace {

#if defined(__x86_64__) && defined(__GNUC__)
#define NOLAR_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,popcnt")))

// 16 lanes of floats and their masks, with the compiler's vector operations (kinds::lif_lanes).
using Floats = float __attribute__((vector_size(64)));
using Lanes = int32_t __attribute__((vector_size(64)));

// A tile of Z vectors of 16 rows, the last of them 8 rows where `Half` (rows are padded to
// eight): input k's row added to the accumulators (times its value unless every value is 1).
// Unrolled, so that the accumulators live in registers.
template <bool Ones, int Z, bool Half>
NOLAR_AVX512 inline void add_row(__m512 (&s)[Z], const float* w, const float* x, uint32_t k) {
    constexpr __mmask16 last = Half ? 0x00ff : 0xffff;
    // The last vector's rows past the padding belong to the next input: not read.
    if (Ones) {
#pragma GCC unroll 16
        for (int v = 0; v + 1 < Z; ++v)
            s[v] = _mm512_add_ps(s[v], _mm512_loadu_ps(w + 16 * v));
        s[Z - 1] = _mm512_add_ps(s[Z - 1], _mm512_maskz_loadu_ps(last, w + 16 * (Z - 1)));
    } else {
        const __m512 xj = _mm512_set1_ps(x[k]);
#pragma GCC unroll 16
        for (int v = 0; v + 1 < Z; ++v)
            s[v] = _mm512_add_ps(s[v], _mm512_mul_ps(xj, _mm512_loadu_ps(w + 16 * v)));
        s[Z - 1] = _mm512_add_ps(s[Z - 1],
                                 _mm512_mul_ps(xj, _mm512_maskz_loadu_ps(last, w + 16 * (Z - 1))));
    }
}

// The sums plus the bias (padded) or + 0, then max(-limit, v) and min(limit, v), which hand
// on a NaN, stored: whole vectors whole where there is room, so that the next layer's loads of
// them forward (from a store under a mask they would wait for it to be written).
template <int Z, bool Half>
NOLAR_AVX512 inline void store_tile(const __m512 (&s)[Z], const float* bias, size_t r0, float limit,
                                    size_t width, size_t room, float* out) {
    constexpr __mmask16 last = Half ? 0x00ff : 0xffff;
    const Floats hi = Floats(_mm512_set1_ps(limit)), lo = Floats(_mm512_set1_ps(-limit));
#pragma GCC unroll 16
    for (int v = 0; v < Z; ++v) {
        const __mmask16 read = v + 1 < Z ? __mmask16(0xffff) : last;
        const __m512 b =
            bias ? _mm512_maskz_loadu_ps(read, bias + r0 + 16 * v) : _mm512_setzero_ps();
        // max(lo, v) and min(hi, v) as maxps and minps take them: v where it is NaN.
        Floats r = Floats(_mm512_add_ps(s[v], b));
        r = lo > r ? lo : r;
        r = hi < r ? hi : r;
        const size_t left = width - 16 * static_cast<size_t>(v);
        if (left >= 16 || room >= 16 * static_cast<size_t>(v + 1))
            _mm512_storeu_ps(out + 16 * v, __m512(r));
        else
            _mm512_mask_storeu_ps(out + 16 * v, static_cast<__mmask16>((1u << left) - 1),
                                  __m512(r));
    }
}

// Each active input's row added to the accumulators in the order of the inputs, then the bias
// and the clip, as tile_sum_avx2 does.
template <bool Ones, int Z, bool Half>
NOLAR_AVX512 void tile_sum_z(const float* wt, size_t stride, size_t r0, const float* x,
                             const uint32_t* active, size_t n_active, const float* bias,
                             float limit, size_t width, size_t room, float* out) {
    __m512 s[Z];
#pragma GCC unroll 16
    for (int v = 0; v < Z; ++v)
        s[v] = _mm512_setzero_ps();
    for (size_t k = 0; k < n_active; ++k) {
        fetch_ahead(wt, stride, r0, active, k, n_active, Z * 64);
        add_row<Ones, Z, Half>(s, wt + static_cast<size_t>(active[k]) * stride + r0, x, active[k]);
    }
    store_tile<Z, Half>(s, bias, r0, limit, width, room, out);
}

// Two samples' sums over a small tile at once, each in its own inputs' order (the bits of
// tile_sum_z): a small tile's few chains of dependent adds would otherwise wait on each
// other's latency. Sample a's outputs are stored before b's (b's rows may take a's spill).
template <bool Ones, int Z, bool Half>
NOLAR_AVX512 void tile_sum_pair(const float* wt, size_t stride, const TileInputs& a,
                                const TileInputs& b, const float* bias, float limit, size_t width,
                                size_t room) {
    __m512 sa[Z], sb[Z];
#pragma GCC unroll 16
    for (int v = 0; v < Z; ++v)
        sa[v] = sb[v] = _mm512_setzero_ps();
    const size_t both = a.n_active < b.n_active ? a.n_active : b.n_active;
    size_t k = 0;
    for (; k < both; ++k) {
        add_row<Ones, Z, Half>(sa, wt + static_cast<size_t>(a.active[k]) * stride, a.x,
                               a.active[k]);
        add_row<Ones, Z, Half>(sb, wt + static_cast<size_t>(b.active[k]) * stride, b.x,
                               b.active[k]);
    }
    for (size_t j = k; j < a.n_active; ++j)
        add_row<Ones, Z, Half>(sa, wt + static_cast<size_t>(a.active[j]) * stride, a.x,
                               a.active[j]);
    for (size_t j = k; j < b.n_active; ++j)
        add_row<Ones, Z, Half>(sb, wt + static_cast<size_t>(b.active[j]) * stride, b.x,
                               b.active[j]);
    store_tile<Z, Half>(sa, bias, 0, limit, width, room, a.out);
    store_tile<Z, Half>(sb, bias, 0, limit, width, room, b.out);
}

// The kernels of a tile sum by its vectors of eight rows ([vectors - 1]: vectors 2z - 1 and 2z
// end in a half and a whole vector of 16), for inputs of ones and of values; null where the
// processor lacks AVX-512 or the tile is wider than the kind's most.
struct SingleTiles {
    using Fn = TileSum;
    static constexpr int kMost = static_cast<int>(kWidestTile512 / 8);
    template <bool Ones, int Z, bool Half> static constexpr Fn at = &tile_sum_z<Ones, Z, Half>;
};
struct PairedTiles {
    using Fn = TileSumPair;
    static constexpr int kMost = static_cast<int>(kPairTile / 8);
    template <bool Ones, int Z, bool Half> static constexpr Fn at = &tile_sum_pair<Ones, Z, Half>;
};

template <class K, bool Ones, int... E> constexpr auto table(std::integer_sequence<int, E...>) {
    return std::array<typename K::Fn, sizeof...(E)>{
        K::template at<Ones, (E + 2) / 2, (E % 2) == 0>...};
}

template <class K> typename K::Fn pick(bool ones, size_t vectors) {
    if (!have_avx512() || vectors > static_cast<size_t>(K::kMost))
        return nullptr;
    static const auto with_ones = table<K, true>(std::make_integer_sequence<int, K::kMost>());
    static const auto with_values = table<K, false>(std::make_integer_sequence<int, K::kMost>());
    return (ones ? with_ones : with_values)[vectors - 1];
}

#else
struct SingleTiles {
    using Fn = TileSum;
};
struct PairedTiles {
    using Fn = TileSumPair;
};
template <class K> typename K::Fn pick(bool, size_t) {
    return nullptr; // no AVX-512 on this processor's architecture
}
#endif

} // namespace

TileSumPair tile_sum_pair_avx512(bool ones, size_t vectors) {
    return pick<PairedTiles>(ones, vectors);
}

TileSum tile_sum_avx512(bool ones, size_t vectors) {
    return pick<SingleTiles>(ones, vectors);
}

#if defined(__x86_64__) && defined(__GNUC__)
// 16 bytes at a time, as the neuron loops store their spikes (a load across several stores
// would wait for them all to be written), the indices of each 16's set bytes written by one
// compress.
NOLAR_AVX512 size_t scan_bytes_avx512(const uint8_t* bytes, size_t n, uint32_t* out) {
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    uint32_t* end = out;
    for (size_t j = 0; j < n; j += 16) {
        const size_t left = n - j;
        const __m128i v =
            left >= 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + j))
                       : _mm_maskz_loadu_epi8(static_cast<__mmask16>((1u << left) - 1), bytes + j);
        const __mmask16 set = _mm_test_epi8_mask(v, v);
        const __m512i at = _mm512_add_epi32(iota, _mm512_set1_epi32(static_cast<int>(j)));
        _mm512_storeu_si512(end, _mm512_maskz_compress_epi32(set, at));
        end += __builtin_popcount(set);
    }
    return static_cast<size_t>(end - out);
}

namespace {

NOLAR_AVX512 inline Floats load_lanes(const float* from, __mmask16 k) {
    return Floats(_mm512_maskz_loadu_ps(k, from));
}

// 16 neurons from i, those of k (all 16 where Whole: stored whole, so that later loads of them
// forward; else under the mask).
template <kinds::Reset R, bool Cuba, bool CurrentFirst, bool Whole>
NOLAR_AVX512 inline void neuron_block(size_t i, __mmask16 k, const NeuronArrays& a, Floats hi) {
    auto store = [&](float* to, Floats v) NOLAR_AVX512 {
        if (Whole)
            _mm512_storeu_ps(to + i, __m512(v));
        else
            _mm512_mask_storeu_ps(to + i, k, __m512(v));
    };
    // The step before's spikes (read by this reset only) as floats: a mask held in a vector of
    // integers GCC 12 would select with lane by lane.
    Floats before = Floats(_mm512_setzero_ps());
    if (R == kinds::Reset::SubtractNext)
        before = Floats(_mm512_maskz_cvtepi32_ps(
            0xffff, _mm512_maskz_cvtepu8_epi32(0xffff, _mm_maskz_loadu_epi8(k, a.spikes + i))));
    Floats v = load_lanes(a.mem + i, k);
    Lanes fired;
    if constexpr (Cuba) {
        Floats current = load_lanes(a.current + i, k);
        fired = kinds::cuba_lif_lanes<R, CurrentFirst>(
            current, v, load_lanes(a.decay_syn + i, k), load_lanes(a.decay + i, k),
            load_lanes(a.v_leak + i, k), load_lanes(a.input + i, k), hi,
            load_lanes(a.threshold + i, k), before);
        store(a.current, current);
    } else {
        fired = kinds::lif_lanes<R, true>(v, load_lanes(a.decay + i, k),
                                          load_lanes(a.v_leak + i, k), load_lanes(a.input + i, k),
                                          hi, load_lanes(a.threshold + i, k), before);
    }
    store(a.mem, v);
    const __m512i one = _mm512_and_si512(__m512i(fired), _mm512_set1_epi32(1));
    const __m512i count = _mm512_add_epi32(_mm512_maskz_loadu_epi32(k, a.counts + i), one);
    const __m128i spikes = _mm512_maskz_cvtepi32_epi8(0xffff, one);
    if (Whole) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(a.spikes + i), spikes);
        _mm512_storeu_si512(a.counts + i, count);
    } else {
        _mm_mask_storeu_epi8(a.spikes + i, k, spikes);
        _mm512_mask_storeu_epi32(a.counts + i, k, count);
    }
}

// Cuba: a CubaLIF (its current first or not), else a LIF.
template <kinds::Reset R, bool Cuba, bool CurrentFirst>
NOLAR_AVX512 void neuron_lanes(size_t samples, size_t n, const NeuronArrays& arrays, float limit) {
    NeuronArrays a = arrays; // held here: the stores cannot change where it points
    const Floats hi = Floats(_mm512_set1_ps(limit));
    const __mmask16 tail = static_cast<__mmask16>((1u << (n % 16)) - 1);
    for (size_t s = 0; s < samples; ++s) {
        size_t i = 0;
        for (; i + 16 <= n; i += 16)
            neuron_block<R, Cuba, CurrentFirst, true>(i, 0xffff, a, hi);
        if (i < n)
            neuron_block<R, Cuba, CurrentFirst, false>(i, tail, a, hi);
        if (Cuba)
            a.current += n;
        a.mem += n;
        a.input += a.input_stride;
        a.spikes += n;
        a.counts += n;
    }
}

template <bool Cuba, bool CurrentFirst>
void neurons_of(kinds::Reset reset, size_t samples, size_t n, const NeuronArrays& a, float limit) {
    using R = kinds::Reset;
    switch (reset) {
    case R::Leak:
        return neuron_lanes<R::Leak, Cuba, CurrentFirst>(samples, n, a, limit);
    case R::Subtract:
        return neuron_lanes<R::Subtract, Cuba, CurrentFirst>(samples, n, a, limit);
    case R::SubtractNext:
        return neuron_lanes<R::SubtractNext, Cuba, CurrentFirst>(samples, n, a, limit);
    case R::Keep:
        return neuron_lanes<R::Keep, Cuba, CurrentFirst>(samples, n, a, limit);
    }
}

} // namespace

void neurons_avx512(bool cuba, kinds::Reset reset, bool current_first, size_t samples, size_t n,
                    const NeuronArrays& a, float limit) {
    if (!cuba)
        return neurons_of<false, false>(reset, samples, n, a, limit);
    if (current_first)
        return neurons_of<true, true>(reset, samples, n, a, limit);
    neurons_of<true, false>(reset, samples, n, a, limit);
}
#else
size_t scan_bytes_avx512(const uint8_t*, size_t, uint32_t*) {
    return 0;
}
void neurons_avx512(bool, kinds::Reset, bool, size_t, size_t, const NeuronArrays&, float) {}
#endif

} // namespace nolar::batch
