// The time loop of a run: activations, membranes and spike counts, advanced one timestep at a
// time by the node semantics shared by the simulator and the profiler.
#pragma once

#include "engine/plan.hpp"
#include "engine/value.hpp"
#include "host/compat.hpp"

#include <memory>
#include <vector>

namespace nolar {

struct MembraneState {
    std::vector<double> mem; // native membrane, values exact in mem_t
    DType mem_t = DType::F32;
    nb::object host; // the membrane as a host array, when numpy computed it
    long long spikes = 0;
    bool updated = false;
};

// Per-Affine working state of a run: the last result with the input it was computed from, and
// the weights laid out by input column for event-driven accumulation.
struct AffineState {
    Value* cached_in = nullptr;
    unsigned long long cached_version = 0;
    Value* cached_out = nullptr;     // retained while cached
    unsigned long long computed = 0; // results computed (cache misses)
    bool layout_tried = false;
    bool by_column = false;             // weights_t holds the transpose (all weights finite)
    std::unique_ptr<float[]> weights_t; // cols x rows (uninitialised until laid out)
    std::vector<float> acc;
    std::vector<unsigned> active; // nonzero input indices of the current step
    // With two 0/1 predecessors: each one's weighted sum, kept while its value is unchanged.
    struct Part {
        const Value* in = nullptr;
        unsigned long long version = 0;
        std::vector<float> sums;
        std::vector<unsigned> active;
    } parts[2];
};

// What the run does besides the node semantics. The profiler times node updates; the simulator
// gives an Input without a presented value a one-element zero vector.
struct NoTiming {
    void node_start(size_t) {}
    void node_end(size_t) {}
};

class Run {
  public:
    Run(Plan& plan, bool input_placeholder);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // One timestep. Raises the node's Python error (nb::python_error) on failure.
    template <class Timing> void step(Timing& timing);

    // A new dict of every activation in the order names first received one: copies of arrays,
    // other values themselves.
    nb::dict snapshot() const;
    // Output name -> final activation (the same object for outputs sharing one value).
    nb::dict outputs() const;
    // LIF name -> spike total, in order of first update.
    nb::dict spike_counts() const;
    // Sum of the byte sizes of the current activations that are arrays.
    long long activation_bytes() const;

  private:
    void set_slot(int slot, Value* v);
    // The combined input of a computing node (retained), or null when it has none. `fresh` is
    // false when it is a predecessor's own value, shared rather than copied.
    Value* gather(const Op& op, bool* fresh);
    void update(size_t k, Value* input, bool fresh);
    Value* combine(const std::vector<Value*>& values);
    Value* affine(size_t k, Value* input, bool fresh);
    bool affine_by_column(AffineState& st, const AffineParams& p, const Value* input, size_t rows,
                          size_t cols);
    bool weights_by_column(AffineState& st, const AffineParams& p, size_t rows, size_t cols);
    bool affine_by_parts(const Op& op, AffineState& st, const AffineParams& p, size_t rows,
                         size_t cols);
    Value* copy_of(const Value* v);
    Value* lif(const Op& op, Value* input);
    Value* lif_on_host(const LifParams& p, MembraneState& state, Value* input, long long* count);
    nb::object saturate_host(nb::handle x) const;
    void raise_precision_error() const;

    Plan& plan_;
    bool input_placeholder_;
    ValuePool pool_;
    std::vector<Value*> slots_;
    std::vector<char> ever_set_;
    std::vector<int> activation_order_;
    std::vector<Value*> inputs_;
    std::vector<MembraneState> membranes_;
    std::vector<AffineState> affine_state_; // by op index
    std::vector<int> lif_update_order_;
    std::vector<Value*> scratch_;
    std::vector<Operand> operands_;
};

template <class Timing> void Run::step(Timing& timing) {
    for (size_t i = 0; i < inputs_.size(); ++i)
        set_slot(plan_.inputs[i].first, inputs_[i]);
    for (size_t k = 0; k < plan_.ops.size(); ++k) {
        const Op& op = plan_.ops[k];
        if (op.fails) {
            PyErr_SetRaisedException(op.pending_error.inc_ref().ptr());
            throw nb::python_error();
        }
        switch (op.kind) {
        case EngineRule::Input:
            if (input_placeholder_ && !slots_[static_cast<size_t>(op.slot)]) {
                Value* zero = pool_.native(DType::F32, 1);
                static_cast<float*>(zero->mutable_data())[0] = 0.0f;
                set_slot(op.slot, zero);
            }
            break;
        case EngineRule::Output:
            if (!op.preds.empty() && slots_[static_cast<size_t>(op.preds[0])])
                set_slot(op.slot, slots_[static_cast<size_t>(op.preds[0])]);
            break;
        default: {
            bool fresh = true;
            Value* input = gather(op, &fresh);
            if (!input)
                break; // no predecessor has a value yet: the node is skipped, untimed
            timing.node_start(k);
            update(k, input, fresh);
            timing.node_end(k);
            pool_.release(input);
        }
        }
    }
}

} // namespace nolar
