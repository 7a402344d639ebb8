// Input and Output: the values a run is given and the values it hands back.
#include "batch/op_fields.hpp"
#include "host/values.hpp"
#include "kinds/rows.hpp"

namespace nolar::kinds {
namespace {

// Data (batch, size), the same every step, or (batch, steps, size), one row per step: float32,
// or 0/1 bytes; or, rate-coded, one float32 probability per input with the seed of its draws.
void read_input(batch::OpFields& f) {
    batch::Op& op = f.op;
    batch::Program& p = f.program;
    if (!op.preds.empty())
        batch::refuse(f.at + ": an input has no predecessors");
    op.per_step = f.flag("per_step");
    op.rate = truthy(f.desc.attr("get")("rate", false));
    if (op.rate) {
        if (op.per_step)
            batch::refuse(f.at + ": a rate-coded input holds one probability per input");
        op.seed = nb::cast<uint64_t>(f["seed"]);
        op.first_sample = nb::cast<uint64_t>(f["first_sample"]);
    }
    bool boolean = f.flag("boolean");
    if (op.rate && boolean)
        batch::refuse(f.at + ": a rate-coded input holds float32 probabilities");
    nb::object data = f["data"];
    std::initializer_list<size_t> per_step = {p.batch, p.steps, op.size};
    std::initializer_list<size_t> constant = {p.batch, op.size};
    const std::string what = f.at + " data";
    using batch::array;
    if (boolean)
        op.bytes = op.per_step ? array<batch::ReadOnlyBytes>(data, per_step, what, p).data()
                               : array<batch::ReadOnlyBytes>(data, constant, what, p).data();
    else
        op.data = op.per_step ? array<batch::ReadOnlyFloats>(data, per_step, what, p).data()
                              : array<batch::ReadOnlyFloats>(data, constant, what, p).data();
}

} // namespace

NodeKind input_row() {
    NodeKind k("Input", EngineRule::Input, "io");
    k.transforms = false;
    k.read_batch_op = read_input;
    k.exact = true;
    return k;
}

NodeKind output_row() {
    NodeKind k("Output", EngineRule::Output, "io");
    k.transforms = false;
    k.exact = true;
    return k;
}

} // namespace nolar::kinds
