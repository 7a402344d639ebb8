// float32 kernels of the batched engine's windowed kinds (convolution, pooling), one sample at
// a time, over (channels, height, width) values in C order.
#pragma once

#include "batch/program.hpp"

#include <cstddef>
#include <cstdint>

namespace nolar::batch {

// out[o, oy, ox] = clip(sum of kernel[o, ci, ky, kx] * x[c0 + ci, y, x] over the in-bounds
// taps, in (ci, ky, kx) order, + bias[o], -hi, hi), where y = oy * stride - pad + ky *
// dilation (likewise x) and c0 is the first input channel of o's group.
void conv_dense(const Window& g, const float* kernel, const float* bias, const float* x, bool clamp,
                float hi, float* out);

// The same, event by event: each active input (indices ascending; its value x[index], or 1
// when x is null) adds its kernel's taps to the outputs it reaches. Every output gathers its
// terms in the same order as conv_dense, so both give the same bits (up to the sign of a
// zero). `kernel_taps` holds the weights as (in / groups, kh, kw, out); `scratch`, the
// outputs' count of floats, is overwritten.
void conv_events(const Window& g, const float* kernel_taps, const float* bias,
                 const uint32_t* active, size_t n_active, const float* x, bool clamp, float hi,
                 float* scratch, float* out);

// The nonzero weights the active inputs reach through in-bounds taps: for each, the sum of
// reach[c, ky, kx] (the nonzero weights of input channel c at tap (ky, kx) over its group's
// output channels) over the taps that land on an output.
int64_t conv_reach(const Window& g, const int64_t* reach, const uint32_t* active, size_t n_active);

// out[c, oy, ox] = the maximum of the in-bounds taps, their sum, or their sum divided by the
// window's area (padding counts as zeros), the taps taken in (ky, kx) order.
void pool(const Window& g, PoolMode mode, const float* x, float* out);

} // namespace nolar::batch
