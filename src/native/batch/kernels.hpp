// float32 kernels of the batched engine, one sample at a time: each sample's result depends on
// that sample's values alone, so a batch gives the same bits however it is split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nolar::batch {

// The nonzero entries of x (n values): their indices, ascending, into `active`. Returns true
// when every one of them is exactly 1 (spikes).
bool nonzero_entries(const float* x, size_t n, std::vector<uint32_t>& active);

// out[r] = clip(sum over j in active of x[j] * wt[j * n_out + r] + bias[r], -hi, hi) for
// r < n_out, the terms summed in the order of `active`. `wt` is the weight matrix transposed
// (n_in x n_out, row j holding the weights of input j); `bias` may be null; `ones` says every
// x[j] of `active` is 1 (the products are then left out, which changes no bit). Equals the
// matrix-vector product with all n_in terms up to the sign of a zero, as long as the weights
// are finite. Output rows are done in tiles held in registers, so the weights of a tile stay
// in cache while they serve every active input.
void affine(const float* wt, const float* bias, size_t n_out, const float* x,
            const std::vector<uint32_t>& active, bool ones, bool clamp, float hi, float* out);

// One LIF step of n neurons: mem = decay * (mem - v_leak) + v_leak, plus the input when given,
// clipped to +-hi when `clamp`; spike where mem >= threshold, then reset to v_leak there.
// Writes spikes (0.0/1.0) and adds them to `counts`.
void lif(size_t n, float* mem, const float* decay, const float* v_leak, const float* threshold,
         const float* input, bool clamp, float hi, float* spikes, int32_t* counts);

// out = a + b, element-wise (joins add their inputs in order).
void add(const float* a, const float* b, size_t n, float* out);

} // namespace nolar::batch
