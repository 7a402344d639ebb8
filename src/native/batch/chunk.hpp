// The samples [first, last) of a batch, advanced one step at a time through the program. Every
// sample has its own state; nothing is shared with other chunks, and no Python object is
// touched, so chunks run on threads of their own without the GIL.
#pragma once

#include "batch/kernels.hpp"
#include "batch/program.hpp"

#include <cstdint>
#include <vector>

namespace nolar::batch {

class Chunk {
  public:
    Chunk(const Program& program, size_t first, size_t last);

    // Step t of every sample of the chunk, then its records.
    void step(size_t t);
    // The outputs at the last step, into the program's output arrays; false for an Output
    // that never received a value.
    void write_outputs(std::vector<char>& had_value) const;

    size_t samples() const { return last_ - first_; }

  private:
    // The value of an op for every sample: sample i's values start at base + i * stride.
    struct View {
        const float* base = nullptr;
        size_t stride = 0;
        const float* at(size_t i) const { return base + i * stride; }
    };
    struct State {
        View value;                     // float32 values (for 0/1 bytes: once made float32)
        const uint8_t* bytes = nullptr; // an input given as 0/1 bytes: sample i at bytes + i *
        size_t byte_stride = 0;         // byte_stride, made float32 only where floats are read
        uint64_t floats_version = 0;    // the version `value` holds for a byte input
        uint64_t version = 0;           // 0: no value yet; changes whenever the value does
        std::vector<uint64_t> inputs;   // predecessor versions the value was computed from
        std::vector<float> own;         // values the op computed (samples x size)
        std::vector<float> membrane;    // LIF, CubaLIF and LI: samples x size
        std::vector<float> current;     // CubaLIF: samples x size
        std::vector<uint8_t> spikes;    // LIF or rate-coded input: its spikes, samples x size
        std::vector<int64_t> events;    // Affine: each sample's synaptic operations of a step
        bool copies = false;            // hands on a copy of its predecessor's value
    };

    static constexpr int kNone = -1, kJoin = -2;
    // The predecessors' versions into `versions`; returns the one predecessor with a value,
    // kNone when none has one, kJoin when several have (their sum is `join(k)`).
    int versions(size_t k, std::vector<uint64_t>& versions) const;
    // The sum of the predecessors with a value, in predecessor order (into `join_`).
    const View& join(size_t k);
    // The op's value as float32 (a byte input's made so once per value).
    const View& floats(size_t k);
    void compute(size_t k, const View* joined, int single);
    void hand_on(State& s, size_t from, size_t size);
    void present(size_t k, size_t t);
    void record(size_t t);

    const Program& p_;
    size_t first_, last_;
    std::vector<State> states_;
    std::vector<float> join_; // summed inputs of a join
    View joined_;
    ActiveInputs active_;
    std::vector<uint64_t> versions_;
    uint64_t next_version_;
};

} // namespace nolar::batch
