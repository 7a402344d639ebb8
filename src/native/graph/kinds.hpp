// The node kinds of the IR, in one table: for each kind, its IR class and what every consumer
// does with it (the CPU engines, the cost model, the hls4ml translation, parameters.h, the FPGA
// backend). Consumers ask the table; none of them lists kinds of its own. Each kind's row and
// the code behind it live in one file of src/native/kinds/, whose table.cpp orders the rows.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nolar {
namespace nb = nanobind;

namespace hls {
struct Block;
} // namespace hls
namespace batch {
struct OpFields;
struct Op;
struct OpState;
struct StepInput;
class Chunk;
} // namespace batch
namespace kinds {
struct ShapeCall;
} // namespace kinds

// What the CPU engines do with a node of the kind: the one kind enum of both engines' ops.
enum class EngineRule {
    Input,       // holds the value presented for it
    Output,      // takes its first predecessor's value
    Affine,      // weight x input + bias, saturated
    Lif,         // leak, integrate, saturate, fire, reset
    PassThrough, // its combined input, unchanged
    Li,          // leak, integrate, saturate: its value is its membrane (batched engine only)
    CubaLif,     // a current that decays and integrates, feeding a LIF (batched engine only)
    Conv,        // a convolution (the batched engine; the exact engine passes it through)
    Pool,        // average or maximum over windows (likewise)
    Scale,       // a scale and shift per value: a batch normalisation at inference (likewise)
    Activation,  // ReLU (leaky or not) or the logistic sigmoid, value by value (likewise)
};

// How the cost model counts it.
enum class CostRule {
    Dense,   // rows x cols MACs per step; its own weight and bias words per layer
    Conv,    // one MAC per weight element per step; likewise its words
    Neurons, // one state word read and one written per neuron per step; its spikes
    Fields,  // MACs from the weight-named array fields of a data record; no layer energy
};

// Limit name -> value, the per-kind entries of a backend's primitive_constraints.
using Limits = std::vector<std::pair<const char*, long long>>;

using HlsLayerBuilder = nb::dict (*)(nb::handle node, nb::handle name, nb::handle in_shape);
using HlsBlockMembers = void (*)(hls::Block& block, nb::handle node);
// The batched engine's parts of a kind: reading its op's fields (nolar.sim.batch lays them
// out), the buffers its state needs in a chunk of `samples` samples, and its step.
using BatchOpReader = void (*)(batch::OpFields& fields);
using BatchBuffers = void (*)(const batch::Op& op, batch::OpState& state, size_t samples,
                              bool synaptic_ops);
using BatchStep = void (*)(batch::Chunk& chunk, size_t op, const batch::StepInput& input);
// Its shape rule (kinds/shape_rule.hpp): the output shape from the input's, with findings.
using ShapeRule = std::optional<std::vector<int64_t>> (*)(kinds::ShapeCall& call);

struct NodeKind {
    NodeKind(const char* name, EngineRule engine, const char* behaviours)
        : name(name), engine(engine), behaviours(behaviours) {}

    const char* name; // the class name in nolar.ir
    EngineRule engine;
    // The nolar.kinds module whose BEHAVIOURS holds the kind's Python parts under `name`
    // (the module of the same stem as the row's file).
    const char* behaviours;
    bool transforms = true;       // its value differs from its input (Flatten only reshapes)
    bool carries_weights = false; // holds a weight matrix or kernel
    CostRule cost = CostRule::Fields;
    HlsLayerBuilder hls_layer = nullptr;  // its ir_to_hls4ml_config description; null: refused
    const char* hls_block_base = nullptr; // parameters.h: the nnet:: config it derives from;
    HlsBlockMembers hls_block = nullptr;  // ... and its members (null: skipped)
    bool fpga = false;                    // accepted by the FPGA backend (by exact class name)
    const char* neuron_header = nullptr;  // the header under nnet_utils/ its HLS layer needs
    Limits cpu_limits, fpga_limits;
    // The batched engine's parts (only the first kind of each rule is asked); a kind without a
    // step hands its combined input on.
    BatchOpReader read_batch_op = nullptr;
    // Its output shape and findings in the shape pass (null: its input is handed on).
    ShapeRule shape_rule = nullptr;
    // The fields its Python `engine_op` lays out (with what nolar.compile adds), each read by
    // read_batch_op or by the host ("size", "neurons"): compile_program refuses a node whose
    // fields are not exactly these, naming the field, so that a misspelt or forgotten one
    // fails at once.
    std::vector<const char*> batch_fields;
    BatchBuffers batch_buffers = nullptr;
    BatchStep batch_step = nullptr;
    bool fires = false;        // holds spikes (0/1 bytes), with a membrane, and counts them
    bool keeps_state = false;  // computes every step its input is there, unchanged or not
    bool has_current = false;  // keeps a synaptic current (recorded as "<name>.i")
    bool batched_only = false; // computed by the batched engine; simulate and profile refuse it
    bool exact = false;        // computed by simulate and profile (the others they pass through)
};

// Every kind, in resolution order: a node is of the first kind whose class it is an instance
// of (so a subclass counts as its base kind).
const std::vector<NodeKind>& node_kinds();

// The first kind of the table with the engine rule `rule`, or null.
const NodeKind* first_kind_with(EngineRule rule);
// The kind named `name` (a name of the table); a SystemError for any other name.
const NodeKind& kind_named(const char* name);
// The kind named `name`, or null for a name of no kind.
const NodeKind* find_kind(const char* name);

// The engine rules' names on the Python side ("input", "output", "affine", "lif",
// "pass_through", "li", "cuba_lif", "conv", "pool", "scale", "activation").
const char* engine_rule_name(EngineRule rule);
// The rule named `name`; false for no rule.
bool engine_rule_named(const std::string& name, EngineRule* rule);

// Which kinds a consumer tells apart; the others are all alike to it.
using KindFilter = bool (*)(const NodeKind&);
bool computed_by_engine(const NodeKind& kind); // Input, Output, Affine, LIF
bool has_cost_rule(const NodeKind& kind);      // any rule but the field rule

// The kinds' classes, bound from `module` (nolar.ir, or a module that re-exports them) when an
// operation runs.
class KindClasses {
  public:
    explicit KindClasses(const char* module = "nolar.ir");

    // The node's kind, or null when it is of none. With `relevant`, only the kinds it accepts
    // are tried: a node of two kinds is, to each consumer, the first that consumer knows.
    const NodeKind* of(nb::handle node, KindFilter relevant = nullptr) const;
    // An Input or an Output node.
    bool is_io(nb::handle node) const;
    // The class of the kind named `name` (a name of the table).
    nb::handle cls(const char* name) const;

  private:
    std::vector<nb::object> classes_; // in node_kinds() order
};

// A backend's primitive_constraints: kind name -> {limit name: value}, for every kind with
// limits in `member` (cpu_limits or fpga_limits), in table order.
nb::dict kind_limits(Limits NodeKind::* member);

// The table as host records, for the Python side (nolar.kinds): a tuple of dicts with the keys
// "name", "engine" (engine_rule_name), "transforms", "carries_weights", "cost" ("dense",
// "conv", "neurons", "fields"), "hls_layer", "parameters_block", "fpga", "exact", "batched_only"
// (bools) and "neuron_header" (text or None).
nb::tuple kinds_as_records();

// The names of the kinds the FPGA backend accepts, sorted by code point.
nb::list fpga_kind_names();

} // namespace nolar
