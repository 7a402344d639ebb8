#include "batch/program.hpp"

#include "batch/kernels.hpp"
#include "batch/op_fields.hpp"
#include "graph/kinds.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace nolar::batch {
namespace {

std::string where(size_t index) {
    return "op " + std::to_string(index);
}

Op read_op(nb::handle desc, size_t index, size_t n_ops, Program& p) {
    const std::string at = where(index);
    std::string kind = utf8(item(desc, nb::str("kind")));
    Op op;
    op.size = per_sample(item(desc, nb::str("size")), at + " size", p);
    for (nb::handle pred : nb::iter(item(desc, nb::str("preds")))) {
        long long k = nb::cast<long long>(pred);
        if (k < 0 || static_cast<size_t>(k) >= n_ops)
            refuse(at + ": predecessor index out of range");
        op.preds.push_back(static_cast<int>(k));
    }
    if (!engine_rule_named(kind, &op.kind))
        refuse(at + ": unknown kind " + kind);
    OpFields fields{desc, at, p, op};
    if (const NodeKind* row = first_kind_with(op.kind); row && row->read_batch_op)
        row->read_batch_op(fields);
    return op;
}

// Every computing op's predecessors hold values of one size, the size its computation takes.
void check_sizes(const Program& p) {
    for (size_t i = 0; i < p.ops.size(); ++i) {
        const Op& op = p.ops[i];
        if (op.kind == EngineRule::Input)
            continue;
        if (op.kind == EngineRule::Output) {
            if (!op.preds.empty() && p.ops[static_cast<size_t>(op.preds[0])].size != op.size)
                refuse(where(i) + ": an output's size is its first predecessor's");
            continue;
        }
        for (int pred : op.preds) {
            size_t size = p.ops[static_cast<size_t>(pred)].size;
            size_t wanted = op.kind == EngineRule::Affine ? op.n_in : op.size;
            if (size != wanted)
                refuse(where(i) + ": a predecessor's values do not fit its input");
        }
    }
}

} // namespace

void refuse(const std::string& message) {
    raise(PyExc_ValueError, message);
}

size_t per_sample(nb::handle obj, const std::string& what, const Program& p) {
    long long v = nb::cast<long long>(nb::borrow(obj));
    if (v < 0)
        refuse(what + " must not be negative");
    size_t n = static_cast<size_t>(v);
    size_t bytes = 0;
    if (n > std::numeric_limits<uint32_t>::max() ||
        __builtin_mul_overflow(std::max<size_t>(p.batch, 1), padded_rows(n) * sizeof(float),
                               &bytes))
        refuse(what + " is too large for a batch of " + std::to_string(p.batch));
    return n;
}

nb::object OpFields::operator[](const char* key) const {
    return item(desc, nb::str(key));
}

bool OpFields::flag(const char* key) const {
    return truthy((*this)[key]);
}

size_t OpFields::size(const char* key) const {
    return per_sample((*this)[key], at + " " + key, program);
}

const float* OpFields::floats(const char* key, std::initializer_list<size_t> shape) const {
    return array<ReadOnlyFloats>((*this)[key], shape, at + " " + key, program).data();
}

void OpFields::firing_fields() const {
    op.decay = per_value("decay");
    op.v_leak = per_value("v_leak");
    op.threshold = per_value("threshold");
    op.counts =
        array<IntArray>((*this)["counts"], {program.batch, op.size}, at + " counts", program)
            .data();
    long long reset = nb::cast<long long>((*this)["reset"]);
    if (reset < 0 || reset > static_cast<long long>(kinds::Reset::SubtractNext))
        refuse(at + ": unknown reset");
    op.reset = static_cast<kinds::Reset>(reset);
}

Program read_program(nb::handle ops, nb::handle records, nb::handle outputs, size_t batch,
                     size_t steps, nb::handle hi, nb::handle synaptic_ops) {
    Program p;
    p.batch = batch;
    p.steps = steps;
    try {
        double limit = nb::cast<double>(hi);
        p.clamp = !(limit >= static_cast<double>(std::numeric_limits<float>::max()));
        p.hi = p.clamp ? static_cast<float>(limit) : 0.0f;
        nb::list op_list = list_of(ops);
        for (size_t i = 0; i < op_list.size(); ++i)
            p.ops.push_back(read_op(op_list[i], i, op_list.size(), p));
        check_sizes(p);
        for (nb::handle r : nb::iter(records)) {
            std::vector<nb::object> fields = unpack(r, 3); // (op index, kind, buffer)
            const nb::object &index = fields[0], &what = fields[1], &buffer = fields[2];
            Record rec;
            long long k = nb::cast<long long>(index);
            if (k < 0 || static_cast<size_t>(k) >= p.ops.size())
                refuse("record: op index out of range");
            rec.op = static_cast<int>(k);
            const Op& op = p.ops[static_cast<size_t>(k)];
            std::string kind = utf8(what);
            if (kind != "value" && kind != "spikes" && kind != "membrane" && kind != "current")
                refuse("record: unknown kind " + kind);
            rec.membrane = kind == "membrane";
            rec.current = kind == "current";
            if (rec.membrane && !fires(op.kind))
                refuse("record: a membrane belongs to a LIF op");
            if (rec.current && op.kind != EngineRule::CubaLif)
                refuse("record: a current belongs to a CubaLIF op");
            if (kind == "spikes") {
                if (!fires(op.kind))
                    refuse("record: spikes belong to a LIF op");
                rec.spikes = array<ByteArray>(buffer, {batch, steps, op.size}, "record", p).data();
            } else {
                rec.values = array<FloatArray>(buffer, {batch, steps, op.size}, "record", p).data();
            }
            p.records.push_back(rec);
        }
        if (!synaptic_ops.is_none())
            p.synaptic_ops = array<nb::ndarray<int64_t, nb::c_contig, nb::device::cpu>>(
                                 synaptic_ops, {batch}, "synaptic_ops", p)
                                 .data();
        for (nb::handle o : nb::iter(outputs)) {
            long long k = nb::cast<long long>(item(o, nb::int_(0)));
            if (k < 0 || static_cast<size_t>(k) >= p.ops.size() ||
                p.ops[static_cast<size_t>(k)].kind != EngineRule::Output)
                refuse("output: not an output op");
            float* data =
                array<FloatArray>(item(o, nb::int_(1)), {batch, p.ops[static_cast<size_t>(k)].size},
                                  "output", p)
                    .data();
            p.outputs.emplace_back(static_cast<int>(k), data);
        }
    } catch (nb::cast_error&) {
        refuse("the program description holds a value of the wrong type");
    }
    return p;
}

} // namespace nolar::batch
