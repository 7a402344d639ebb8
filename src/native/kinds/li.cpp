// LI: a leaky integrator whose value is its membrane, a classifier's readout
// (kinds::li_step). Computed by the batched engine only.
#include "batch/chunk.hpp"
#include "batch/op_fields.hpp"
#include "kinds/rows.hpp"

namespace nolar::kinds {
namespace {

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
    k.batch_fields = {"decay", "v_leak"};
    k.batch_buffers = li_buffers;
    k.batch_step = li_step;
    k.keeps_state = k.batched_only = true;
    return k;
}

} // namespace nolar::kinds
