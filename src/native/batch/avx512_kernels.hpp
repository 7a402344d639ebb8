// The AVX-512 forms of the batched engine's event-driven sums, byte scans and neuron steps, for
// processors that have AVX-512 (F, BW and VL; chosen once): each computes exactly what its AVX2 and
// plain forms in kernels.cpp compute, in the same order, 16 rows at a time, the partial vector of a
// row under a mask.
#pragma once

#include "neuron/lif_step.hpp"

#include <cstddef>
#include <cstdint>

namespace nolar::batch {

// The signature of a tile's sums (kernels.cpp's tile_sum_avx2 and tile_sum_plain): out[r] =
// clip(sum over the active inputs k of (x[k] *) wt[k * stride + r0 + r] + bias[r0 + r]) for
// r < width; out[width, room) may be written too (with the padding rows' sums), which lets the
// AVX-512 form store its last vector whole.
using TileSum = void (*)(const float* wt, size_t stride, size_t r0, const float* x,
                         const uint32_t* active, size_t n_active, const float* bias, float limit,
                         size_t width, size_t room, float* out);

// In a tile's sums with many active inputs (rows in no foreseeable order), the weights of the
// input kAhead ahead are asked of memory: `bytes` of its row from the tile's first.
inline constexpr size_t kAhead = 8;
inline constexpr size_t kPrefetchFrom = 16; // fewer active rows: not worth fetching ahead
inline void fetch_ahead(const float* wt, size_t stride, size_t r0, const uint32_t* active, size_t k,
                        size_t n_active, size_t bytes) {
    if (n_active <= kPrefetchFrom || k + kAhead >= n_active)
        return;
    const char* next =
        reinterpret_cast<const char*>(wt + static_cast<size_t>(active[k + kAhead]) * stride + r0);
    for (size_t line = 0; line < bytes; line += 64)
        __builtin_prefetch(next + line);
}

// The rows of the widest tile AVX-512 sums at once (its accumulators in 14 of 32 registers),
// and those of a tile of a larger layer.
inline constexpr size_t kWidestTile512 = 224;
inline constexpr size_t kTileRows512 = 128;

// The AVX-512 tile sum over `vectors` vectors of eight rows (at most kWidestTile512 / 8);
// null where the processor lacks AVX-512.
TileSum tile_sum_avx512(bool ones, size_t vectors);

// One sample's inputs to a whole layer's tile, and where its outputs go.
struct TileInputs {
    const float* x; // its values (null where every value is 1)
    const uint32_t* active;
    size_t n_active;
    float* out;
};
// Two samples' sums over a whole layer of up to kPairTile rows (row 0 on), as two calls of
// the tile sum would give them, a's stored before b's; `room` as for TileSum.
using TileSumPair = void (*)(const float* wt, size_t stride, const TileInputs& a,
                             const TileInputs& b, const float* bias, float limit, size_t width,
                             size_t room);
inline constexpr size_t kPairTile = 64;
// The paired sum over `vectors` vectors of eight rows; null where the processor lacks AVX-512
// or the layer is wider than kPairTile (its own accumulators then hide their adds' latency).
TileSumPair tile_sum_pair_avx512(bool ones, size_t vectors);

// The indices of the nonzero bytes of bytes[0, n) into out, ascending (out has room for 16
// past the count); returns the count. Only called where the processor has AVX-512.
size_t scan_bytes_avx512(const uint8_t* bytes, size_t n, uint32_t* out);

// A neuron layer's arrays for the samples of a chunk: per neuron its state (the current of a
// CubaLIF; null for a LIF), parameters (the same for every sample), this step's input (sample
// i's at input + i * input_stride), its spikes (the step before's until written) and counts;
// sample i's state, spikes and counts at i * n.
struct NeuronArrays {
    float* current;
    float* mem;
    const float *decay_syn, *decay, *v_leak, *threshold, *input;
    size_t input_stride;
    uint8_t* spikes;
    int32_t* counts;
};

// A LIF or CubaLIF layer's step for every sample (kernels.cpp's lif and cuba_lif:
// kinds::lif_lanes and cuba_lif_lanes on every neuron), 16 neurons at a time, the last of them
// under a mask. Only called where the processor has AVX-512.
void neurons_avx512(bool cuba, kinds::Reset reset, bool current_first, size_t samples, size_t n,
                    const NeuronArrays& a, float limit);

} // namespace nolar::batch
