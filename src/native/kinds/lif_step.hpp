// The LIF neuron's step in float32, written once for the exact engine's float32 kernel and the
// batched engine's: leak towards v_leak, integrate the input, clip to +-hi (an infinite hi
// clips nothing; NaN passes, as numpy's clip lets it), fire where the membrane reaches the
// threshold, rest at v_leak where it fired.
#pragma once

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
    // A spike sets the resting level: selected, not multiplied by (1 - spike), which would leave
    // a membrane at infinity NaN for good. (Only the sign of a zero membrane can differ from the
    // product's, and no later value or spike depends on it.)
    v = fired ? v_leak : m;
    return fired;
}

} // namespace nolar::kinds
