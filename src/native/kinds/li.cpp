// LI: a leaky integrator whose value is its membrane, a classifier's readout
// (kinds::li_step). Computed by the batched engine only.
#include "batch/chunk.hpp"
#include "batch/op_fields.hpp"
#include "host/values.hpp"
#include "kinds/rows.hpp"
#include "kinds/shape_rule.hpp"

namespace nolar::kinds {
namespace {

// One membrane per input value; each parameter one value per value, or one that broadcasts.
std::optional<Shape> li_shape(ShapeCall& c) {
    const int64_t n = size_of(c.in);
    for (const char* label : {"tau", "v_leak"}) {
        nb::object value = c.field(label);
        array_findings(c, label, value, label == std::string("tau"));
        if (is_array(c, value)) {
            const Shape shape = shape_of(c, value);
            if (size_of(shape) != n && !fits_layer(shape, c.in))
                c.error("li-parameter",
                        std::string(label) + " has " + std::to_string(size_of(shape)) +
                            " entries; its input has " + std::to_string(n) + " values (shape " +
                            shape_text(c.in) + "), which it neither matches nor broadcasts to");
        } else if (!is_number_or_array(c, value))
            c.error("li-parameter", std::string(label) + " must be a number or an array");
    }
    tau_findings(c, "tau", c.field("tau"), "li-tau", "value");
    return c.in;
}

void read_li(batch::OpFields& f) {
    f.op.decay = f.per_value("decay");
    f.op.v_leak = f.per_value("v_leak");
}

void li_buffers(const batch::Op& op, batch::OpState& s, size_t samples, bool) {
    s.membrane.assign(samples * op.size, 0.0f);
}

// The membrane is the value.
void li_step(batch::Chunk& chunk, size_t k, const batch::StepInput& in) {
    auto [p, op, s] = chunk.parts(k);
    chunk.each_sample(k, in, [&](size_t, const float* x, size_t at) {
        batch::li(op.size, &s.membrane[at], op.decay, op.v_leak, x, p.clamp, p.hi);
    });
    s.value = batch::View{s.membrane.data(), op.size};
}

} // namespace

NodeKind li_row() {
    NodeKind k("LI", EngineRule::Li, "li");
    k.read_batch_op = read_li;
    k.shape_rule = li_shape;
    k.batch_fields = {"decay", "v_leak"};
    k.batch_buffers = li_buffers;
    k.batch_step = li_step;
    k.keeps_state = k.batched_only = true;
    return k;
}

} // namespace nolar::kinds
