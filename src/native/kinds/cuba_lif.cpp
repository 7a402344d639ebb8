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
    const batch::Program& p = chunk.program();
    const batch::Op& op = p.ops[k];
    batch::OpState& s = chunk.state(k);
    const batch::View& input = chunk.input_floats(in);
    const size_t n = op.size;
    for (size_t i = 0; i < chunk.samples(); ++i)
        batch::cuba_lif(n, s.current.data() + i * n, s.membrane.data() + i * n, op, input.at(i),
                        p.clamp, p.hi, s.spikes.data() + i * n,
                        op.counts + (chunk.first() + i) * n);
    s.bytes = s.spikes.data();
    s.byte_stride = n;
}

} // namespace

NodeKind cuba_lif_row() {
    NodeKind k("CubaLIF", EngineRule::CubaLif);
    k.read_batch_op = read_cuba_lif;
    k.batch_buffers = cuba_lif_buffers;
    k.batch_step = cuba_lif_step;
    k.fires = k.keeps_state = k.has_current = true;
    k.batched_only = true;
    return k;
}

} // namespace nolar::kinds
