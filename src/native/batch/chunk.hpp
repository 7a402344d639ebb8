// The samples [first, last) of a batch, advanced one step at a time through the program. Every
// sample has its own state; nothing is shared with other chunks, and no Python object is
// touched, so chunks run on threads of their own without the GIL.
#pragma once

#include "batch/kernels.hpp"
#include "batch/program.hpp"
#include "batch/step.hpp"

#include <cstdint>
#include <vector>

namespace nolar::batch {

class Chunk {
  public:
    Chunk(const Program& program, size_t first, size_t last);

    // Step t of every sample of the chunk, then its records.
    void step(size_t t);
    // The spike counts, the synaptic operations and the outputs at the last step, into the
    // program's arrays; false for an Output that never received a value.
    void write_outputs(std::vector<char>& had_value) const;

    size_t samples() const { return last_ - first_; }

    // For the kinds' steps (src/native/kinds/): the program, the batch index of the chunk's
    // first sample, an op's state, and a step's input as float32 values or, where one
    // predecessor holds 0/1 bytes, as its state.
    const Program& program() const { return p_; }
    size_t first() const { return first_; }
    OpState& state(size_t k) { return states_[k]; }
    const View& input_floats(const StepInput& in) {
        return in.joined ? *in.joined : floats(static_cast<size_t>(in.single));
    }
    const OpState* input_state(const StepInput& in) const {
        return in.single >= 0 ? &states_[static_cast<size_t>(in.single)] : nullptr;
    }
    ActiveInputs& active() { return active_; }
    // Op k's program, its description and its state, for a step.
    struct Parts {
        const Program& program;
        const Op& op;
        OpState& state;
    };
    Parts parts(size_t k) { return {p_, p_.ops[k], states_[k]}; }
    // For steps that read their input's nonzero entries: active() filled for every sample
    // (spikes held as bytes found without making floats); the input as float32, or null when
    // it was bytes.
    const View* scan_active(size_t k, const StepInput& in);
    // f(sample, its input as float32, the offset of its values in the op's buffers) for each
    // sample of the chunk, in order.
    template <class F> void each_sample(size_t k, const StepInput& in, F&& f) {
        const View& input = input_floats(in);
        const size_t n = p_.ops[k].size;
        for (size_t i = 0; i < samples(); ++i)
            f(i, input.at(i), i * n);
    }

  private:
    static constexpr int kNone = -1, kJoin = -2;
    // The predecessors' versions into `versions`; returns the one predecessor with a value,
    // kNone when none has one, kJoin when several have (their sum is `join(k)`).
    int versions(size_t k, std::vector<uint64_t>& versions) const;
    // The sum of the predecessors with a value, in predecessor order (into `join_`).
    const View& join(size_t k);
    // The op's value as float32 (a byte input's made so once per value).
    const View& floats(size_t k);
    void compute(size_t k, const View* joined, int single);
    void hand_on(OpState& s, size_t from, size_t size);
    void present(size_t k, size_t t);
    void record(size_t t);

    const Program& p_;
    size_t first_, last_;
    std::vector<OpState> states_;
    std::vector<float> join_; // summed inputs of a join
    View joined_;
    ActiveInputs active_;
    std::vector<uint64_t> versions_;
    // Each sample's synaptic operations per op, added to the run's array when the chunk ends
    // (as the spike counts are, and for the same reason).
    std::vector<int64_t> activity_;
    uint64_t next_version_;
};

} // namespace nolar::batch
