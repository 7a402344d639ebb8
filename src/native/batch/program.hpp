// A graph compiled for the batched engine: plain structs over float32 arrays whose owners (host
// arrays, checked when the program is read) outlive the run. Nothing here touches Python while
// the run goes on.
#pragma once

#include "graph/context.hpp"
#include "graph/kinds.hpp"
#include "neuron/lif_step.hpp"

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nolar::batch {
namespace nb = nanobind;

// What a pooling takes of each window: the average over its whole area, the maximum of its
// in-bounds taps, or their sum.
enum class PoolMode : uint8_t { Average, Maximum, Sum };

// A convolution's or a pooling's window over a (channels, height, width) input.
struct Window {
    size_t channels = 0, height = 0, width = 0, out_channels = 0;
    size_t kernel_h = 0, kernel_w = 0, stride_h = 0, stride_w = 0, pad_h = 0, pad_w = 0;
    size_t dilation_h = 0, dilation_w = 0, groups = 1, out_h = 0, out_w = 0;
};

struct Op {
    EngineRule kind = EngineRule::PassThrough;
    // The kind's parts, from its row: its step (none: it hands its combined input on), its
    // buffers, and whether it fires and keeps a state.
    BatchStep step = nullptr;
    BatchBuffers buffers = nullptr;
    bool fires = false, keeps_state = false, has_current = false;
    std::vector<int> preds; // op indices in edge order; a later op is a back edge
    size_t size = 0;        // values of one sample
    // Input: (batch, size), the same every step, or (batch, steps, size), one row per step;
    // float32, or 0/1 bytes (a boolean array), made float32 by the chunk that reads them.
    const float* data = nullptr;
    const uint8_t* bytes = nullptr;
    bool per_step = false;
    // Rate coding: `data` holds each input's probability (batch, size); every step draws a
    // spike where the uniform number of (seed, sample, step, index) is below the probability
    // (rate_spikes). `first_sample` is the
    // data set index of the batch's first sample.
    bool rate = false;
    uint64_t seed = 0, first_sample = 0;
    // Affine: the weights transposed (n_in x padded_rows(size)) and the bias (padded_rows(size),
    // zeros after the last output) or null.
    const float* wt = nullptr;
    const float* bias = nullptr;
    size_t n_in = 0; // values per sample of its input (its own size unless its kind says)
    // LIF: per-neuron decay (1 - 1/tau), resting level and threshold; counts (batch, size).
    // LI: decay and resting level per value (its membrane is its value).
    // CubaLIF: a LIF's fields, with `decay` the membrane's, and the current's decay.
    const float* decay_syn = nullptr;
    bool current_first = true;
    const float* decay = nullptr;
    const float* v_leak = nullptr;
    const float* threshold = nullptr;
    kinds::Reset reset = kinds::Reset::Leak;
    bool multi = false;      // a LIF that fires several spikes at once (its spikes read as values)
    uint32_t max_spikes = 0; // ... at most this many a step (0: no cap)
    bool raised = false;     // a LIF whose membrane is raised to `floor` after its reset (v_min)
    float floor = 0.0f;
    int32_t* counts = nullptr;
    // Conv: its window and weights (out, in / groups, kh, kw), `bias` or null; Pool: its
    // window and what it takes of each.
    Window window;
    const float* kernel = nullptr;
    const float* kernel_taps = nullptr; // the same weights as (in / groups, kh, kw, out)
    PoolMode pool = PoolMode::Average;
    // Scale: each value times `scale` plus `shift` (per value). Activation: the logistic
    // sigmoid, or a ReLU whose negative values are multiplied by `slope` (0: a plain ReLU).
    const float* scale = nullptr;
    const float* shift = nullptr;
    bool sigmoid = false;
    float slope = 0.0f;
    // A weighted op's synaptic operations, when they are counted: the nonzero weights each
    // input reaches (Affine: per input; Conv: per (input channel, ky, kx), the output channels
    // of its group).
    const int64_t* reach = nullptr;
    // Its value is read by nothing but the next step (nolar.sim.activity): at the last step
    // nothing reads it, so that step's synaptic operations are not counted.
    bool read_next_step_only = false;
};

// A value recorded every step into (batch, steps, size): the op's value (spikes as 0/1 bytes
// for a LIF) or a LIF's membrane after the reset.
struct Record {
    int op = 0;
    bool membrane = false;
    bool current = false;    // a CubaLIF's current
    float* values = nullptr; // float32 records
    uint8_t* spikes = nullptr;
};

struct Program {
    std::vector<Op> ops;                // in execution order
    std::vector<std::string> names;     // "node '<name>'" of each op, for messages
    std::vector<nb::object> node_names; // each op's node name, as the run's mappings key it
    nb::dict index;                     // node name -> its op's index
    std::vector<Record> records;
    std::vector<std::pair<int, float*>> outputs; // Output op, (batch, size) at the last step
    // When given, (batch, ops, 2): each weighted op's synaptic operations with nonzero
    // weights summed over the steps, as accumulates (a step whose nonzero inputs are all +-1)
    // and multiply-accumulates (any other step).
    int64_t* activity = nullptr;
    size_t batch = 0, steps = 0;
    bool clamp = false;
    float hi = 0;
    std::vector<nb::object> owners; // the host arrays behind every pointer above
};

// What one run binds to the compiled graph, by node name.
struct RunArrays {
    nb::handle inputs;   // Input -> {"data", "per_step", "boolean"} or rate-coded
                         // {"data", "rate": True, "seed", "first_sample", ...}
    nb::handle counts;   // neuron layer -> int32 (batch, neurons)
    nb::handle records;  // [(node, "value" | "spikes" | "membrane" | "current", buffer)]
    nb::handle outputs;  // Output -> float32 (batch, size)
    nb::handle activity; // None, or int64 (batch, ops, 2)
};

// Compiles `graph` for the batched engine, once for every run of it: the execution order and
// predecessors of build_execution_context (as the exact engine takes them), each node's kind
// from `kinds` (name -> a kind's name, as the shape pass resolved it; a node absent is passed
// through), its size from `shapes` (name -> the checked shape, None where no value
// reaches), its kind's fields from `fields` (name -> the mapping its Python kind lays out:
// weights transposed, decays, ...; exactly the fields its row declares); every array's type,
// layout and shape, every size is checked. A ValueError names what does not fit. The
// program's ops are complete but for what a run binds (bind_run).
// `order`: the order and predecessors the shape pass found for this graph (null: found again).
Program compile_program(nb::handle graph, nb::handle shapes, nb::handle fields, nb::handle hi,
                        nb::handle kinds, const ExecutionContext* order = nullptr);

// A copy of `compiled` bound to one run of `batch` samples and `steps` steps: its inputs'
// data, its neuron layers' spike counts, its records, outputs and activity, each checked, and
// every op's buffers checked against the batch. `compiled` is not changed (runs of one
// program may bind it at the same time).
Program bind_run(const Program& compiled, const RunArrays& run, size_t batch, size_t steps);

} // namespace nolar::batch
