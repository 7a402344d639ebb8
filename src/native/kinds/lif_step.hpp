// The LIF neuron's step in float32, written once for the exact engine's float32 kernel and the
// batched engine's: leak towards v_leak, integrate the input, clip to +-hi (an infinite hi
// clips nothing; NaN passes, as numpy's clip lets it), fire where the membrane reaches the
// threshold, rest at v_leak where it fired.
#pragma once

#include <cmath>

namespace nolar::kinds {

// Updates the membrane `v` and says whether the neuron fired. Without `Input` nothing is
// integrated (not even a zero: -0 + 0 is +0). `Threshold` is float or double: a float membrane
// is compared with a double threshold in double, as numpy compares them.
template <bool Input, class Threshold>
inline bool lif_step(float& v, float decay, float v_leak, float input, float hi,
                     Threshold threshold) {
    float m = decay * (v - v_leak) + v_leak;
    if (Input)
        m = m + input;
    m = m > hi ? hi : m;
    m = m < -hi ? -hi : m;
    const bool fired = m >= threshold;
    const float spike = fired ? 1.0f : 0.0f;
    // The reset as mem * (1 - spike) + v_leak * spike, to the bit; a membrane at infinity
    // rests at v_leak too (infinity times 0 would leave it NaN for good).
    const float rest = m * (1.0f - spike) + v_leak * spike;
    v = fired && std::fabs(m) == INFINITY ? v_leak : rest;
    return fired;
}

} // namespace nolar::kinds
