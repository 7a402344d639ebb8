// What a kind's step in the batched engine sees: the op's state for the samples of one chunk
// and its input. Each computing kind's step and buffers live in its file (src/native/kinds/);
// the chunk (chunk.hpp) calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nolar::batch {

// The value of an op for every sample: sample i's values start at base + i * stride.
struct View {
    const float* base = nullptr;
    size_t stride = 0;
    const float* at(size_t i) const { return base + i * stride; }
};

// An op's state for the samples of one chunk.
struct OpState {
    View value;                     // float32 values (for 0/1 bytes: once made float32)
    const uint8_t* bytes = nullptr; // values held as 0/1 bytes: sample i at bytes + i *
    size_t byte_stride = 0;         // byte_stride, made float32 only where floats are read
    uint64_t floats_version = 0;    // the version `value` holds for byte values
    uint64_t version = 0;           // 0: no value yet; changes whenever the value does
    std::vector<uint64_t> inputs;   // predecessor versions the value was computed from
    std::vector<float> own;         // values the op computed (samples x size)
    std::vector<float> membrane;    // a neuron layer's membranes: samples x size
    std::vector<float> current;     // a CubaLIF's currents: samples x size
    std::vector<uint8_t> spikes;    // spikes of a neuron layer or a rate-coded input
    // A neuron layer's spike counts (samples x size), added up here and written to the run's
    // array when the chunk ends: an array every chunk wrote every step would share cache lines
    // between threads where their samples meet.
    std::vector<int32_t> counts;
    std::vector<int64_t> events; // each sample's (accumulates, multiply-accumulates) of a step
    std::vector<float> scratch;  // a kind's working values for one sample at a time
    bool copies = false;         // hands on a copy of its predecessor's value
};

// The input of an op's step: the sum of several predecessors (`joined`), else the value of
// predecessor `single`, which may be held as 0/1 bytes.
struct StepInput {
    const View* joined = nullptr;
    int single = -1;
};

struct Op;
// The buffers of a weighted op: its values and, when they are counted, each sample's synaptic
// operations.
void weighted_buffers(const Op& op, OpState& state, size_t samples, bool counted);
// The buffers of an op that computes a value of its own from its input and keeps nothing else
// (a pooling, a scale and shift, an activation).
void value_buffers(const Op& op, OpState& state, size_t samples, bool counted);

} // namespace nolar::batch
