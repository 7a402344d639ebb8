// CubaLIF: a synaptic current that decays and integrates its input, feeding a LIF membrane
// (kinds::cuba_lif_step). Computed by the batched engine only.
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

} // namespace

NodeKind cuba_lif_row() {
    NodeKind k("CubaLIF", EngineRule::CubaLif);
    k.read_batch_op = read_cuba_lif;
    return k;
}

} // namespace nolar::kinds
