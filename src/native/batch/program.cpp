/*
 * Turns a node graph into a Program in two stages, refusing with a ValueError whatever does not
 * fit. compile_program numbers the nodes in execution order, has build_op make one op per node,
 * and then compares sizes across edges. bind_run copies that result for one run, sets the batch
 * and steps, and attaches the inputs, spike counts, records, activity and outputs. Both stages
 * share per_sample as the limit on sizes and OpFields as the way a kind's row reads its fields
 * into an op. The index from node name to op number, filled at compile time, is what later lets a
 * run's buffers find their op.
 */
#include "batch/program.hpp"

#include "batch/kernels.hpp"
#include "batch/op_fields.hpp"
#include "graph/context.hpp"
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

// Values per sample of a shape (a tuple of whole numbers), as per_sample checks them.
size_t shape_size(nb::handle shape, const std::string& what, const Program& p) {
    // The product is kept as a Python integer, which cannot overflow; only the final total must
    // pass per_sample's range check. Shape (2, 3, 4) gives 24, and an empty shape gives 1.
    nb::object total = nb::int_(1);
    for (nb::handle dim : nb::iter(shape)) {
        // Each dimension is tested on its own because the product can hide a sign: (-2, -3) would
        // multiply to 6.
        if (nb::cast<long long>(dim) < 0)
            refuse(what + ": a negative dimension");
        total = checked(PyNumber_Multiply(total.ptr(), dim.ptr()));
    }
    return per_sample(total, what, p);
}

// Refuses fields other than `row`'s declared ones, and a declared one that is missing.
void check_declared_fields(nb::handle desc, const NodeKind& row, const std::string& at) {
    auto declared = [&](const std::string& key) {
        return std::any_of(row.batch_fields.begin(), row.batch_fields.end(),
                           [&](const char* name) { return key == name; });
    };
    // Both directions are checked, so a misspelt field is reported by its own name before the
    // field it should have filled is reported missing.
    nb::dict fields = nb::borrow<nb::dict>(desc);
    for (auto [key, value] : fields) {
        std::string name = utf8(nb::str(key));
        if (!declared(name))
            refuse(at + ": field '" + name + "' is not one of its kind's fields");
    }
    for (const char* name : row.batch_fields)
        if (!fields.contains(name))
            refuse(at + ": its kind's field '" + std::string(name) + "' is missing");
}

// The op of node `name`: its rule from the kind table, its predecessors among the nodes that
// hold a value (an Input has none: it is presented, never computed; an Output takes its first
// predecessor, valued or not), its size from its checked shape, and its kind's own fields.
// The kind the shape pass resolved for node `name` (null: none the engines compute), checked
// to be still the node's: a plan's graph changed after it was compiled needs a new plan.
const NodeKind* resolved_kind(nb::handle name, nb::handle node, nb::handle kinds,
                              const KindClasses& classes, const std::string& at) {
    // Three outcomes: no entry gives null and the node is passed through, an entry that does not
    // hold up is refused, and otherwise the kind's row is returned.
    nb::object given = kinds.attr("get")(name);
    if (given.is_none())
        return nullptr;
    if (!PyUnicode_Check(given.ptr()))
        refuse(at + ": its kind is not named by a text");
    const std::string kind_name = utf8(given);
    const NodeKind* kind = find_kind(kind_name.c_str());
    if (!kind || !computed_by_engine(*kind))
        refuse(at + ": " + kind_name + " is no kind the engines compute");
    if (!is_instance(node, classes.cls(kind->name)))
        refuse(at + ": the node is no " + kind_name + " now: compile the graph again");
    return kind;
}

// Settles the op in stages: kind and size first, then predecessors, then the kind's own fields,
// and last the functions and flags of its row. A kind whose row has no field reader returns early,
// with the step, buffers and flags at their defaults. The row's reader runs after the size is set,
// so it can rely on op.size and replace op.n_in.
Op build_op(nb::handle name, nb::handle node, nb::handle kinds, const KindClasses& classes,
            const ExecutionContext& ctx, nb::handle index, nb::handle shapes, nb::handle fields,
            Program& p) {
    const std::string at = "node '" + str_of(name) + "'";
    const NodeKind* kind = resolved_kind(name, node, kinds, classes, at);
    Op op;
    op.kind = kind ? kind->engine : EngineRule::PassThrough;
    nb::object shape = shapes.attr("get")(name);
    const bool valued = !shape.is_none();
    op.size = valued ? shape_size(shape, at + " size", p) : 0;
    // Default for kinds that keep their size; a kind whose input and output differ sets its own
    // value while its fields are read.
    op.n_in = op.size;
    if (op.kind != EngineRule::Input)
        for (nb::handle pred : nb::iter(item(ctx.predecessors, name))) {
            nb::object k = index.attr("get")(pred);
            if (k.is_none())
                continue; // no node: nothing ever flows from it
            // Indices come from the complete index, so a predecessor later in the order (a back
            // edge) resolves too. An Output keeps valueless predecessors so that preds[0] stays
            // its first one.
            if (op.kind == EngineRule::Output || !shapes.attr("get")(pred).is_none())
                op.preds.push_back(nb::cast<int>(k));
        }
    const NodeKind* row = first_kind_with(op.kind);
    if (!row || !row->read_batch_op)
        return op;
    // Turning the op into a pass-through also means bind_run asks for no data for an Input without
    // a value.
    if (!valued) { // never reached: it never computes, whatever its parameters hold
        op.kind = EngineRule::PassThrough;
        op.preds.clear();
        return op;
    }
    if (op.kind != EngineRule::Input) { // an Input's fields are a run's data, read when bound
        nb::object desc = item(fields, name);
        if (!nb::isinstance<nb::dict>(desc))
            refuse(at + ": its fields are not a dict");
        check_declared_fields(desc, *row, at);
        OpFields f{desc, name, at, p, op};
        row->read_batch_op(f);
    }
    // Set for an Input as well, although its fields are still unread at this point.
    op.step = row->batch_step;
    op.buffers = row->batch_buffers;
    op.fires = row->fires;
    op.keeps_state = row->keeps_state;
    op.has_current = row->has_current;
    return op;
}

// Every computing op's predecessors hold values of one size, the size its computation takes.
void check_sizes(const Program& p) {
    // Needs the finished op list: a back edge points at an op with a higher index than the one
    // being checked.
    for (size_t i = 0; i < p.ops.size(); ++i) {
        const Op& op = p.ops[i];
        if (op.kind == EngineRule::Input)
            continue;
        if (op.kind == EngineRule::Output) {
            // Only the first predecessor counts for an Output; an Output without predecessors is
            // accepted.
            if (!op.preds.empty() && p.ops[static_cast<size_t>(op.preds[0])].size != op.size)
                refuse(p.names[i] + ": an output's size is its first predecessor's");
            continue;
        }
        for (int pred : op.preds) {
            size_t size = p.ops[static_cast<size_t>(pred)].size;
            if (size != op.n_in)
                refuse(p.names[i] + ": a predecessor's values do not fit its input");
        }
    }
}

int op_named(nb::handle index, nb::handle name, const char* what) {
    nb::object k = index.attr("get")(name);
    if (k.is_none())
        refuse(std::string(what) + ": " + str_of(name) + " names no node of the graph");
    return nb::cast<int>(k);
}

} // namespace

void refuse(const std::string& message) {
    raise(PyExc_ValueError, message);
}

// The one gate for counts per sample. A number too big for long long makes the cast throw, which
// compile_program and bind_run turn into their wrong-type refusal.
size_t per_sample(nb::handle obj, const std::string& what, const Program& p) {
    long long v = nb::cast<long long>(nb::borrow(obj));
    if (v < 0)
        refuse(what + " must not be negative");
    size_t n = static_cast<size_t>(v);
    size_t bytes = 0;
    // The 32-bit limit is tested first, which keeps the byte computation after it small enough to
    // trust; the product with the batch is then tested for overflow. While compiling, p.batch is
    // still 0 and counts as 1, so bind_run repeats the check with the real batch.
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
    // Only a raw pointer is handed on, so it is valid just as long as the host array behind it;
    // Program::owners is the place for those arrays.
    return array<ReadOnlyFloats>((*this)[key], shape, at + " " + key, program).data();
}

const int64_t* OpFields::int64s(const char* key, std::initializer_list<size_t> shape,
                                size_t most) const {
    auto a = array<nb::ndarray<const int64_t, nb::c_contig, nb::device::cpu>>(
        (*this)[key], shape, at + " " + key, program);
    // The sign is tested before the cast, since a negative count would become a huge unsigned one.
    // `most` itself is allowed.
    for (size_t i = 0; i < a.size(); ++i)
        if (a.data()[i] < 0 || static_cast<uint64_t>(a.data()[i]) > most)
            refuse(at + " " + key + ": a count outside 0.." + std::to_string(most));
    return a.data();
}

void OpFields::firing_fields() const {
    op.decay = per_value("decay");
    op.v_leak = per_value("v_leak");
    op.threshold = per_value("threshold");
    long long reset = nb::cast<long long>((*this)["reset"]);
    // The range is checked before the cast to the enum, with Keep as the highest value accepted.
    if (reset < 0 || reset > static_cast<long long>(kinds::Reset::Keep))
        refuse(at + ": unknown reset");
    op.reset = static_cast<kinds::Reset>(reset);
}

Program compile_program(nb::handle graph, nb::handle shapes, nb::handle fields, nb::handle hi,
                        nb::handle kinds, const ExecutionContext* order) {
    Program p;
    try {
        double limit = nb::cast<double>(hi);
        // A limit at or beyond the largest float32, infinity included, could never clip a finite
        // value, so clamping is switched off. A limit of 100 gives clamp = true and hi = 100.
        p.clamp = !(limit >= static_cast<double>(std::numeric_limits<float>::max()));
        p.hi = p.clamp ? static_cast<float>(limit) : 0.0f;
        const ExecutionContext ctx = order ? *order : build_execution_context(graph);
        nb::object nodes = attr(graph, "nodes");
        // Numbers all nodes before any op is built, since build_op looks predecessors up here and
        // some come later. The current length is the next number: 0, 1, 2 and so on, matching
        // positions in p.ops.
        for (nb::handle name : ctx.exec_order)
            p.index[name] = nb::int_(nb::len(p.index));
        KindClasses classes;
        for (nb::handle name : ctx.exec_order) {
            p.ops.push_back(
                build_op(name, item(nodes, name), kinds, classes, ctx, p.index, shapes, fields, p));
            p.names.push_back("node '" + str_of(name) + "'");
            p.node_names.push_back(nb::borrow(name));
        }
        check_sizes(p);
    } catch (nb::cast_error&) {
        refuse("the program description holds a value of the wrong type");
    }
    return p;
}

Program bind_run(const Program& compiled, const RunArrays& run, size_t batch, size_t steps) {
    // The copied index still refers to the same Python dict as the compiled program's, so binding
    // must only read it.
    Program p = compiled; // the compiled ops are only read: each run binds a copy
    // Must come before the checks below, as per_sample measures against p.batch.
    p.batch = batch;
    p.steps = steps;
    try {
        // Looked up once for the whole loop, as the same row reads the data of every Input.
        const NodeKind* inputs = first_kind_with(EngineRule::Input);
        for (size_t k = 0; k < p.ops.size(); ++k) {
            Op& op = p.ops[k];
            const std::string& at = p.names[k];
            per_sample(nb::int_(op.size), at + " size", p); // its buffers, for this batch
            per_sample(nb::int_(op.n_in), at + " input size", p);
            if (op.kind == EngineRule::Input) {
                nb::object desc = item(run.inputs, p.node_names[k]); // held while it is read
                OpFields f{desc, p.node_names[k], at, p, op};
                inputs->read_batch_op(f);
            } else if (op.fires) {
                // A count adds at most 255 spikes a step (a multi-spike layer's) or 1.
                if (steps >
                    static_cast<size_t>(std::numeric_limits<int32_t>::max()) / (op.multi ? 255 : 1))
                    refuse(at + ": its spike counts would overflow over this many steps");
                op.counts = array<IntArray>(item(run.counts, p.node_names[k]), {batch, op.size},
                                            at + " counts", p)
                                .data();
            }
        }
        for (nb::handle r : nb::iter(run.records)) {
            std::vector<nb::object> entry = unpack(r, 3); // (node name, kind, buffer)
            Record rec;
            rec.op = op_named(p.index, entry[0], "record");
            const Op& op = p.ops[static_cast<size_t>(rec.op)];
            std::string kind = utf8(entry[1]);
            if (kind != "value" && kind != "spikes" && kind != "membrane" && kind != "current")
                refuse("record: unknown kind " + kind);
            // With "value" both flags stay false, and the record takes the op's value as floats.
            rec.membrane = kind == "membrane";
            rec.current = kind == "current";
            if (rec.membrane && !op.fires)
                refuse("record: a membrane belongs to a LIF op");
            if (rec.current && !op.has_current)
                refuse("record: a current belongs to a CubaLIF op");
            const nb::object& buffer = entry[2];
            if (kind == "spikes") {
                if (!op.fires)
                    refuse("record: spikes belong to a LIF op");
                // Exactly one of the two pointers is set: bytes for "spikes", float32 for the
                // other three kinds.
                rec.spikes = array<ByteArray>(buffer, {batch, steps, op.size}, "record", p).data();
            } else {
                rec.values = array<FloatArray>(buffer, {batch, steps, op.size}, "record", p).data();
            }
            p.records.push_back(rec);
        }
        // The middle dimension covers every op, not just the weighted ones, so an op's index
        // addresses its row directly.
        if (!run.activity.is_none())
            p.activity = array<nb::ndarray<int64_t, nb::c_contig, nb::device::cpu>>(
                             run.activity, {batch, p.ops.size(), 2}, "activity", p)
                             .data();
        for (auto [name, buffer] : nb::borrow<nb::dict>(run.outputs)) {
            int k = op_named(p.index, name, "output");
            if (p.ops[static_cast<size_t>(k)].kind != EngineRule::Output)
                refuse("output: " + str_of(name) + " is not an Output");
            float* data =
                array<FloatArray>(buffer, {batch, p.ops[static_cast<size_t>(k)].size}, "output", p)
                    .data();
            // Entries follow the order of the run's outputs mapping, not execution order; the
            // flags returned by run() are sized to this list.
            p.outputs.emplace_back(k, data);
        }
    } catch (nb::cast_error&) {
        refuse("the program description holds a value of the wrong type");
    }
    return p;
}

} // namespace nolar::batch
