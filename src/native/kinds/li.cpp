// LI: a leaky integrator whose value is its membrane, a classifier's readout
// (kinds::li_step). Computed by the batched engine only.
#include "batch/op_fields.hpp"
#include "kinds/rows.hpp"

namespace nolar::kinds {
namespace {

void read_li(batch::OpFields& f) {
    f.op.decay = f.per_value("decay");
    f.op.v_leak = f.per_value("v_leak");
}

} // namespace

NodeKind li_row() {
    NodeKind k("LI", EngineRule::Li);
    k.read_batch_op = read_li;
    return k;
}

} // namespace nolar::kinds
