// CubaLIF: a synaptic current that decays and integrates its input, feeding a LIF membrane
// (kinds::cuba_lif_step). Computed by the batched engine only.
#include "batch/chunk.hpp"
#include "batch/op_fields.hpp"
#include "host/values.hpp"
#include "kinds/rows.hpp"
#include "kinds/shape_rule.hpp"

namespace nolar::kinds {
namespace {

// As a LIF's: one threshold per neuron of a 1-D layer; over an input of more dimensions the
// neurons take its shape and each parameter fits it.
std::optional<Shape> cuba_lif_shape(ShapeCall& c) {
    // An invalid handle is a null object, not Python's None; it ends the rule with no output
    // shape.
    nb::object threshold = layer_thresholds(c, "cuba-threshold");
    if (!threshold.is_valid())
        return std::nullopt;
    const bool layered = c.in.size() > 1;
    const Shape thresholds = shape_of(c, threshold);
    // A threshold without dimensions has no first one to read, so n becomes 0. Only the checks for
    // inputs of at most one dimension use n.
    const int64_t n = thresholds.empty() ? 0 : thresholds[0];
    static const std::vector<const char*> parameters = {"tau_syn", "tau_mem", "v_threshold",
                                                        "v_leak"};
    // Errors do not stop the loop, so one pass can report several parameters. With 100 neurons, a
    // number or an array of shape (100) passes and (100, 1) is reported. The tau checks run only
    // on a value that passed the shape and type tests.
    for (const char* label : parameters) {
        nb::object value = c.field(label);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test, true for tau_syn and tau_mem.
        const bool tau = std::string(label).rfind("tau", 0) == 0;
        array_findings(c, label, value, tau);
        const Shape shape = shape_of(c, value);
        if (!layered && is_array(c, value) && !shape.empty() && shape != Shape{n})
            c.error("cuba-parameter", std::string(label) + " has shape " + shape_text(shape) +
                                          "; the layer has " + std::to_string(n) + " neurons");
        else if (!is_number_or_array(c, value))
            c.error("cuba-parameter", std::string(label) + " must be a number or an array");
        else if (tau)
            tau_findings(c, label, value, "cuba-tau",
                         label == std::string("tau_syn") ? "current" : "membrane");
    }
    nb::object current_first = attr_or(c.node, "current_first", nb::bool_(true));
    // A missing current_first reads as True; an integer such as 1 is refused, not taken for its
    // truth value.
    if (!PyBool_Check(current_first.ptr()) && !is_instance(current_first, c.types.bool_))
        c.error("cuba-order", "current_first must be True or False, not " + repr_of(current_first));
    reset_findings(c, "cuba-reset");
    if (layered)
        return neuron_layer_findings(c, parameters, "cuba-parameter");
    // The mismatch is reported but the rule still answers with the neuron count: 10 neurons fed 12
    // values give an error and the shape (10).
    if (size_of(c.in) != n)
        c.error("cuba-shape",
                std::to_string(n) + " neurons but an input of shape " + shape_text(c.in));
    return Shape{n};
}

// A LIF's fields, with `decay` the membrane's, and the current's decay and order.
void read_cuba_lif(batch::OpFields& f) {
    f.op.decay_syn = f.per_value("decay_syn");
    f.op.current_first = f.flag("current_first");
    f.firing_fields();
}

// Zeroes the current and membrane and clears the spikes, with one run of op.size entries per
// sample: 4 samples of 10 neurons take 40 of each.
void cuba_lif_buffers(const batch::Op& op, batch::OpState& s, size_t samples, bool) {
    s.current.assign(samples * op.size, 0.0f);
    s.membrane.assign(samples * op.size, 0.0f);
    s.spikes.assign(samples * op.size, 0);
}

void cuba_lif_step(batch::Chunk& chunk, size_t k, const batch::StepInput& in) {
    auto [p, op, s] = chunk.parts(k);
    // The current and membrane carry over from one time step to the next, so steps must run in
    // time order on the same buffers.
    batch::cuba_lif(chunk.samples(), op.size, s.current.data(), s.membrane.data(), op,
                    chunk.input_floats(in), p.clamp, p.hi, s.spikes.data(), s.counts.data());
    // The output is published as spike bytes, not as a float view in s.value; op.size is the
    // distance between one sample's spikes and the next's.
    s.bytes = s.spikes.data();
    s.byte_stride = op.size;
}

} // namespace

NodeKind cuba_lif_row() {
    NodeKind k("CubaLIF", EngineRule::CubaLif, "cuba_lif");
    k.read_batch_op = read_cuba_lif;
    k.shape_rule = cuba_lif_shape;
    k.batch_fields = {"reset", "current_first", "size",   "neurons",
                      "decay", "decay_syn",     "v_leak", "threshold"};
    k.batch_buffers = cuba_lif_buffers;
    k.batch_step = cuba_lif_step;
    k.fires = k.keeps_state = k.has_current = true;
    k.batched_only = true;
    return k;
}

} // namespace nolar::kinds
