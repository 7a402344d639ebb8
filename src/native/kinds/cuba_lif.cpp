// CubaLIF: a synaptic current that decays and integrates its input, feeding a LIF membrane
// (kinds::cuba_lif_step). Computed by the batched engine only.
#include "batch/chunk.hpp"
#include "batch/op_fields.hpp"
#include "kinds/rows.hpp"

namespace nolar::kinds {
namespace {

// A LIF's fields, with `decay` the membrane's, and the current's decay and order.
void read_cuba_lif(batch::OpFields& f) {
    f.op.decay_syn = f.per_value("decay_syn");
    f.op.current_first = f.flag("current_first");
    f.firing_fields();
}

void cuba_lif_buffers(const batch::Op& op, batch::OpState& s, size_t samples, bool) {
    s.current.assign(samples * op.size, 0.0f);
    s.membrane.assign(samples * op.size, 0.0f);
    s.spikes.assign(samples * op.size, 0);
}

void cuba_lif_step(batch::Chunk& chunk, size_t k, const batch::StepInput& in) {
    auto [p, op, s] = chunk.parts(k);
    chunk.each_sample(k, in, [&](size_t i, const float* x, size_t at) {
        batch::cuba_lif(op.size, &s.current[at], &s.membrane[at], op, x, p.clamp, p.hi,
                        &s.spikes[at], op.counts + (chunk.first() + i) * op.size);
    });
    s.bytes = s.spikes.data();
    s.byte_stride = op.size;
}

} // namespace

NodeKind cuba_lif_row() {
    NodeKind k("CubaLIF", EngineRule::CubaLif, "cuba_lif");
    k.read_batch_op = read_cuba_lif;
    k.batch_fields = {"reset", "current_first", "size",   "neurons",
                      "decay", "decay_syn",     "v_leak", "threshold"};
    k.batch_buffers = cuba_lif_buffers;
    k.batch_step = cuba_lif_step;
    k.fires = k.keeps_state = k.has_current = true;
    k.batched_only = true;
    return k;
}

} // namespace nolar::kinds
