// float32 kernels of the batched engine, one sample at a time: each sample's result depends on
// that sample's values alone, so a batch gives the same bits however it is split.
#pragma once

#include "batch/step.hpp"

#include "neuron/lif_step.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nolar::batch {

// The nonzero entries of each sample's input: sample i's indices, ascending, are
// index[start[i] .. start[i] + count[i]), packed one sample after another in scan order;
// ones[i] says all its nonzero values are exactly 1 (spikes). Buffers are kept from one step
// to the next.
struct ActiveInputs {
    std::unique_ptr<uint32_t[]> index;
    std::vector<size_t> start;
    std::vector<uint32_t> count;
    std::vector<char> ones;
    std::vector<const float*> x; // each sample's input vector
    size_t width = 0, capacity = 0, used = 0;

    // Room for `samples` inputs of n values each.
    void reset(size_t samples, size_t n);
    // Scans sample i's input x (n values, as given to reset); samples in order 0, 1, ...
    void scan(size_t i, const float* x);
    // The same for 0/1 bytes (spikes): every nonzero byte is an input of 1.
    void scan_bytes(size_t i, const uint8_t* bytes);
    size_t samples() const { return x.size(); }
    const uint32_t* active(size_t i) const { return index.get() + start[i]; }
    // Whether sample i's nonzero inputs are all +1 or -1: its synaptic operations are then
    // accumulates, else multiply-accumulates.
    bool unit(size_t i) const;
};

// The nonzero weights sample i's active inputs reach: the sum of reach[j] over them.
int64_t dense_reach(const int64_t* reach, const ActiveInputs& inputs, size_t i);

// A sample's synaptic operations of a step into events[2i] (accumulates: its nonzero inputs
// all +-1) or events[2i + 1] (multiply-accumulates).
inline void count_events(std::vector<int64_t>& events, size_t i, int64_t reached, bool unit) {
    events[2 * i] = unit ? reached : 0;
    events[2 * i + 1] = unit ? 0 : reached;
}

// The floats past a dense layer's outputs (its own buffer) that its sums may write: a layer
// summed in one tile stores whole vectors, whose rows past the layer's land in the next
// sample's outputs, written after, or here.
inline constexpr size_t kOutputSlack = 16;

// Output rows per register tile: eight vectors of eight.
inline constexpr size_t kTileRows = 64;
// The rows of the widest tile: a layer of at most these many (padded) rows is summed in one
// tile, whose accumulators still fit the vector registers.
inline constexpr size_t kWidestTile = 112;

// The row length of a transposed weight matrix for n outputs: padded to whole vectors of eight.
size_t padded_rows(size_t n);

// For every sample i: out[i * n_out + r] = clip(sum over j in its active inputs of
// x_i[j] * wt[j * padded_rows(n_out) + r] + bias[r], -hi, hi), the terms summed in ascending
// j. `wt` is the weight matrix transposed, rows padded (n_in x padded_rows(n_out), row j the
// weights of input j, zeros after the last output); `bias` may be null.
// Equals the matrix-vector product over all n_in terms up to the sign of a zero, as long as
// the weights are finite; the products are left out where every value is 1, which changes no
// bit. Output rows go in tiles held in registers, each tile done for all samples before the
// next, so a tile's weights are read from memory once for the whole chunk. `out` has
// kOutputSlack floats of room past its samples' outputs.
void affine(const float* wt, const float* bias, size_t n_out, const ActiveInputs& inputs,
            bool clamp, float hi, float* out);

// One LIF step of n neurons (kinds::lif_step) for each of `samples` samples: mem = decay *
// (mem - v_leak) + v_leak, plus the input, clipped to +-hi when `clamp`; spike where mem >=
// threshold, then reset by `reset`. Sample i's membranes, spikes and counts are at i * n of
// mem, spikes and counts, its input at input.at(i). `spikes` holds the step before's spikes
// (0/1 bytes) and receives this step's; they are added to `counts`.
void lif(size_t samples, size_t n, float* mem, const float* decay, const float* v_leak,
         const float* threshold, View input, bool clamp, float hi, kinds::Reset reset,
         uint8_t* spikes, int32_t* counts);

// Each of n membranes raised to `floor` after its reset (kinds::raised_to).
void raise_to(size_t n, float* mem, float floor);

// The same for neurons that fire several spikes at once (kinds::lif_multi_step, reset Leak or
// Subtract; at most `max_spikes` a step, 0: no cap): each neuron's spikes go to `values`
// (float32, what the next layers read), to
// `spikes` (bytes, for records) and are added to `counts`. Returns the most spikes of one
// neuron (256 for any count above 255), for the caller to refuse more than a byte holds.
float lif_multi(size_t n, float* mem, const float* decay, const float* v_leak,
                const float* threshold, const float* input, bool clamp, float hi,
                kinds::Reset reset, uint32_t max_spikes, float* values, uint8_t* spikes,
                int32_t* counts);

// One step of n current-based LIF neurons (kinds::cuba_lif_step) with the op's parameters,
// for each sample, its currents at i * n of `current`; the rest as for `lif`.
struct Op;
void cuba_lif(size_t samples, size_t n, float* current, float* mem, const Op& op, View input,
              bool clamp, float hi, uint8_t* spikes, int32_t* counts);

// One step of n leaky integrators: mem = decay * (mem - v_leak) + v_leak, plus the input,
// clipped to +-hi when `clamp` (kinds::li_step).
void li(size_t n, float* mem, const float* decay, const float* v_leak, const float* input,
        bool clamp, float hi);

// Rate coding of one sample's step: spikes[j] = 1 where the uniform number of (seed, sample,
// step, j) is below probability[j]. The numbers come from a counter-based generator: a
// strong integer hash of the four, so they are the same however the work is split.
void rate_spikes(uint64_t seed, uint64_t sample, uint64_t step, const float* probability, size_t n,
                 uint8_t* spikes);

// out = a + b, element-wise (joins add their inputs in order).
void add(const float* a, const float* b, size_t n, float* out);

} // namespace nolar::batch
