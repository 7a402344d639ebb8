// The LIF neuron's step in float32, written once for the exact engine's float32 kernel and the
// batched engine's: leak towards v_leak, integrate the input, clip to +-hi (an infinite hi
// clips nothing; NaN passes, as numpy's clip lets it), fire where the membrane reaches the
// threshold, then reset by the layer's mode.
#pragma once

#include <cmath>
#include <cstdint>

namespace nolar::kinds {

// Where a neuron that fired goes (nolar.ir.LIF.reset): rest at v_leak, take the threshold off
// at once, take it off in the next step after the leak, or keep its membrane (no reset).
enum class Reset : uint8_t { Leak, Subtract, SubtractNext, Keep };

// A membrane raised to `floor` after its reset, as Sinabs's min_v_mem computes it:
// max(v - floor, 0) + floor in float32 (which may round v; NaN stays NaN).
inline float raised_to(float v, float floor) {
    const float above = v - floor;
    return (above < 0.0f ? 0.0f : above) + floor;
}

// Updates the membrane `v` and says where the neuron fired, over lanes: F is float (one neuron,
// M bool) or a vector of floats with the compiler's vector operations (M a vector of floats,
// nonzero where the neuron fired before; the result the lanes' masks, as its comparisons give
// them), the same operations in the same order either way. Without
// `Input` nothing is integrated (not even a zero: -0 + 0 is +0). `T` is F, or for one neuron
// double: a float membrane is compared with a double threshold in double, as numpy compares
// them. `fired_before`: the neuron fired in the step before (read by SubtractNext only).
// Always inlined: a vector form compiled on its own would be for the baseline processor.
#define NOLAR_LANES inline __attribute__((always_inline))

template <Reset R, bool Input, class F, class T, class M>
NOLAR_LANES auto lif_lanes(F& v, F decay, F v_leak, F input, F hi, T threshold, M fired_before) {
    const F taken = static_cast<F>(threshold);
    F m = decay * (v - v_leak) + v_leak;
    if (Input)
        m = m + input;
    // Selected: an infinite threshold times 0 would be NaN. (Compared in place, so that lanes
    // select as one vector operation.)
    if (R == Reset::SubtractNext)
        m = fired_before != 0 ? m - taken : m;
    m = m > hi ? hi : m;
    m = m < -hi ? -hi : m;
    const auto fired = m >= threshold;
    // Selected, not multiplied by (1 - spike), which would leave a membrane at infinity NaN for
    // good. (Only the sign of a zero membrane can differ from the product's, and no later value
    // or spike depends on it.)
    if (R == Reset::Leak)
        v = fired ? v_leak : m;
    else if (R == Reset::Subtract)
        v = fired ? m - taken : m;
    else
        v = m;
    return fired;
}

// One neuron's step (lif_lanes over one lane).
template <Reset R, bool Input, class Threshold>
inline bool lif_step(float& v, float decay, float v_leak, float input, float hi,
                     Threshold threshold, bool fired_before = false) {
    return lif_lanes<R, Input>(v, decay, v_leak, input, hi, threshold, fired_before);
}

// A leaky integrator's step: the LIF's leak, input and clip, without firing.
inline float li_step(float v, float decay, float v_leak, float input, float hi) {
    float m = decay * (v - v_leak) + v_leak;
    m = m + input;
    m = m > hi ? hi : m;
    return m < -hi ? -hi : m;
}

// A LIF neuron's step that fires several spikes at once (multi-spike, as Sinabs's MultiSpike
// neurons do): leak, integrate and clip as lif_step, then trunc(v / threshold) spikes where v
// is above 0 (the division in float32, as torch's rounding_mode="trunc" takes it), at most
// `most` where `Capped` (Sinabs's MaxSpike), reset by resting at v_leak or by taking that
// many thresholds off. Returns the spikes, as a float.
template <Reset R, bool Capped>
inline float lif_multi_step(float& v, float decay, float v_leak, float input, float hi,
                            float threshold, float most) {
    const float m = li_step(v, decay, v_leak, input, hi);
    // Divided everywhere, then selected: a division under the condition keeps the loop scalar.
    const float quotient = std::trunc(m / threshold);
    const float counted = m > 0.0f ? quotient : 0.0f;
    const float spikes = Capped && counted > most ? most : counted;
    if (R == Reset::Leak)
        v = spikes > 0.0f ? v_leak : m;
    else
        v = m - spikes * threshold;
    return spikes;
}

// A current-based LIF neuron's step over lanes (as lif_lanes): the current decays and takes the
// input, then the membrane leaks and integrates the current (of this step with `CurrentFirst`,
// else of the step before, as NIR's forward Euler reads it), then fires and resets as a LIF.
// Updates `i` and `v`.
template <Reset R, bool CurrentFirst, class F, class M>
NOLAR_LANES auto cuba_lif_lanes(F& i, F& v, F decay_syn, F decay_mem, F v_leak, F input, F hi,
                                F threshold, M fired_before) {
    const F current = decay_syn * i + input;
    const F drive = CurrentFirst ? current : i;
    i = current;
    return lif_lanes<R, true>(v, decay_mem, v_leak, drive, hi, threshold, fired_before);
}

template <Reset R, bool CurrentFirst>
inline bool cuba_lif_step(float& i, float& v, float decay_syn, float decay_mem, float v_leak,
                          float input, float hi, float threshold, bool fired_before) {
    return cuba_lif_lanes<R, CurrentFirst>(i, v, decay_syn, decay_mem, v_leak, input, hi, threshold,
                                           fired_before);
}

} // namespace nolar::kinds
