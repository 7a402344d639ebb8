// A graph compiled for one run: slots for every name that can hold an activation, and one
// operation per entry of the execution order, with the node's parameters read once and viewed
// natively where their layout allows.
#pragma once

#include "engine/array_view.hpp"
#include "engine/kernels.hpp"
#include "graph/kinds.hpp"

#include <deque>
#include <memory>
#include <vector>

namespace nolar {

struct AffineParams {
    nb::object weight, bias; // host values (bias: None when absent)
    ArrayView weight_view, bias_view;
    bool fast = false; // 2-D weight and (absent or matching 1-D) bias viewed natively
};

struct LifParams {
    nb::object name;
    nb::object tau, v_threshold, v_leak;
    ArrayView tau_view, threshold_view, v_leak_view;
    LifParam decay, v_leak_param;
    bool tau_is_vector = false;
    nb::object decay_error; // raised when the node updates (tau of zero)
    bool fast = false;
    size_t n = 0;
};

struct Op {
    EngineRule kind = EngineRule::PassThrough;
    bool fails = false; // raises pending_error whenever it is reached
    int slot = -1;
    std::vector<int> preds;   // slots of the predecessor names, in edge order
    nb::object pending_error; // an attribute read that failed: raised when the node computes
    std::unique_ptr<AffineParams> affine;
    int lif = -1; // index into Plan::lifs
};

struct Plan {
    nb::list slot_names;           // host name of each slot
    std::vector<Op> ops;           // in execution order
    std::deque<LifParams> lifs;    // in graph.nodes order (a deque: views do not move)
    std::vector<int> output_slots; // Output nodes, in graph.nodes order
    std::vector<std::pair<int, nb::object>> inputs; // input_data presented each step
    nb::object precision;                           // host value of the target precision
    nb::object precision_error; // raised at the first saturation when the name is not text
    double hi = 0;
    bool clamp = false;
};

// Reads the graph (`graph.nodes`, node attributes), the execution context `context` (the
// triple of graphops) and `input_data` (a dict, already defaulted). Raises the setup errors of
// a run (a LIF threshold that is not an array); errors of reading a node are kept in its op
// and raised when the node runs, where a step-by-step reading of the graph would meet them.
std::unique_ptr<Plan> build_plan(nb::handle graph, nb::handle context, nb::handle input_data,
                                 nb::handle precision);

// Default inputs: zeros (float32) shaped by each Input's `input_type` (first value of a
// mapping, or a shape array).
nb::dict default_inputs(nb::handle graph, nb::handle input_class);

} // namespace nolar
