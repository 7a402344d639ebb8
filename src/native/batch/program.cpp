#include "batch/program.hpp"

#include "batch/kernels.hpp"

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

using FloatArray = nb::ndarray<float, nb::c_contig, nb::device::cpu>;
using ReadOnlyFloats = nb::ndarray<const float, nb::c_contig, nb::device::cpu>;
using ReadOnlyBytes = nb::ndarray<const uint8_t, nb::c_contig, nb::device::cpu>;
using ByteArray = nb::ndarray<uint8_t, nb::c_contig, nb::device::cpu>;
using IntArray = nb::ndarray<int32_t, nb::c_contig, nb::device::cpu>;

[[noreturn]] void refuse(const std::string& message) {
    raise(PyExc_ValueError, message);
}

std::string where(size_t index) {
    return "op " + std::to_string(index);
}

// The array `obj` as T (dtype, C order, writable when T is), with exactly `shape`.
template <class Array>
Array array(nb::handle obj, std::initializer_list<size_t> shape, const std::string& what,
            Program& p) {
    Array a;
    if (!nb::try_cast(obj, a, /*convert=*/false))
        refuse(what + ": not a C-contiguous array of the expected element type (writable for "
                      "results)");
    if (a.ndim() != shape.size())
        refuse(what + ": wrong number of dimensions");
    size_t i = 0;
    for (size_t d : shape)
        if (a.shape(i++) != d)
            refuse(what + ": wrong shape");
    p.owners.push_back(nb::borrow(obj));
    return a;
}

size_t count(nb::handle obj, const std::string& what) {
    long long v = nb::cast<long long>(nb::borrow(obj));
    if (v < 0)
        refuse(what + " must not be negative");
    return static_cast<size_t>(v);
}

// A count of values per sample the chunks hold for every sample (padded to whole vectors):
// indices into it are 32-bit and the batch's buffers must have sizes that can be computed.
size_t per_sample(nb::handle obj, const std::string& what, const Program& p) {
    size_t n = count(obj, what);
    size_t bytes = 0;
    if (n > std::numeric_limits<uint32_t>::max() ||
        __builtin_mul_overflow(std::max<size_t>(p.batch, 1), padded_rows(n) * sizeof(float),
                               &bytes))
        refuse(what + " is too large for a batch of " + std::to_string(p.batch));
    return n;
}

Op read_op(nb::handle desc, size_t index, size_t n_ops, Program& p) {
    const std::string at = where(index);
    auto field = [&](const char* key) { return item(desc, nb::str(key)); };
    std::string kind = utf8(field("kind"));
    Op op;
    op.size = per_sample(field("size"), at + " size", p);
    for (nb::handle pred : nb::iter(field("preds"))) {
        long long k = nb::cast<long long>(pred);
        if (k < 0 || static_cast<size_t>(k) >= n_ops)
            refuse(at + ": predecessor index out of range");
        op.preds.push_back(static_cast<int>(k));
    }
    if (kind == "input") {
        op.kind = OpKind::Input;
        op.per_step = truthy(field("per_step"));
        if (!op.preds.empty())
            refuse(at + ": an input has no predecessors");
        nb::object data = field("data");
        std::initializer_list<size_t> per_step = {p.batch, p.steps, op.size};
        std::initializer_list<size_t> constant = {p.batch, op.size};
        const std::string what = at + " data";
        op.rate = truthy(desc.attr("get")("rate", false));
        if (op.rate) {
            if (op.per_step)
                refuse(at + ": a rate-coded input holds one probability per input");
            op.seed = nb::cast<uint64_t>(field("seed"));
            op.first_sample = nb::cast<uint64_t>(field("first_sample"));
        }
        bool boolean = truthy(field("boolean"));
        if (op.rate && boolean)
            refuse(at + ": a rate-coded input holds float32 probabilities");
        if (boolean)
            op.bytes = op.per_step ? array<ReadOnlyBytes>(data, per_step, what, p).data()
                                   : array<ReadOnlyBytes>(data, constant, what, p).data();
        else
            op.data = op.per_step ? array<ReadOnlyFloats>(data, per_step, what, p).data()
                                  : array<ReadOnlyFloats>(data, constant, what, p).data();
    } else if (kind == "output") {
        op.kind = OpKind::Output;
    } else if (kind == "affine") {
        op.kind = OpKind::Affine;
        op.n_in = per_sample(field("n_in"), at + " n_in", p);
        op.wt =
            array<ReadOnlyFloats>(field("wt"), {op.n_in, padded_rows(op.size)}, at + " weights", p)
                .data();
        nb::object bias = field("bias");
        if (!bias.is_none())
            op.bias = array<ReadOnlyFloats>(bias, {padded_rows(op.size)}, at + " bias", p).data();
    } else if (kind == "lif" || kind == "cuba_lif") {
        op.kind = kind == "lif" ? OpKind::Lif : OpKind::CubaLif;
        if (op.kind == OpKind::CubaLif) {
            op.decay_syn =
                array<ReadOnlyFloats>(field("decay_syn"), {op.size}, at + " decay_syn", p).data();
            op.current_first = truthy(field("current_first"));
        }
        op.decay = array<ReadOnlyFloats>(field("decay"), {op.size}, at + " decay", p).data();
        op.v_leak = array<ReadOnlyFloats>(field("v_leak"), {op.size}, at + " v_leak", p).data();
        op.threshold =
            array<ReadOnlyFloats>(field("threshold"), {op.size}, at + " threshold", p).data();
        op.counts = array<IntArray>(field("counts"), {p.batch, op.size}, at + " counts", p).data();
        long long reset = nb::cast<long long>(field("reset"));
        if (reset < 0 || reset > static_cast<long long>(kinds::Reset::SubtractNext))
            refuse(at + ": unknown reset");
        op.reset = static_cast<kinds::Reset>(reset);
    } else if (kind == "li") {
        op.kind = OpKind::Li;
        op.decay = array<ReadOnlyFloats>(field("decay"), {op.size}, at + " decay", p).data();
        op.v_leak = array<ReadOnlyFloats>(field("v_leak"), {op.size}, at + " v_leak", p).data();
    } else if (kind == "pass") {
        op.kind = OpKind::Pass;
    } else {
        refuse(at + ": unknown kind " + kind);
    }
    return op;
}

// Every computing op's predecessors hold values of one size, the size its computation takes.
void check_sizes(const Program& p) {
    for (size_t i = 0; i < p.ops.size(); ++i) {
        const Op& op = p.ops[i];
        if (op.kind == OpKind::Input)
            continue;
        if (op.kind == OpKind::Output) {
            if (!op.preds.empty() && p.ops[static_cast<size_t>(op.preds[0])].size != op.size)
                refuse(where(i) + ": an output's size is its first predecessor's");
            continue;
        }
        for (int pred : op.preds) {
            size_t size = p.ops[static_cast<size_t>(pred)].size;
            size_t wanted = op.kind == OpKind::Affine ? op.n_in : op.size;
            if (size != wanted)
                refuse(where(i) + ": a predecessor's values do not fit its input");
        }
    }
}

} // namespace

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
            if (rec.current && op.kind != OpKind::CubaLif)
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
                p.ops[static_cast<size_t>(k)].kind != OpKind::Output)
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
