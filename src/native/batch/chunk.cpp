#include "batch/chunk.hpp"

#include "batch/kernels.hpp"

#include <algorithm>
#include <cstring>

namespace nolar::batch {

Chunk::Chunk(const Program& program, size_t first, size_t last)
    : p_(program), first_(first), last_(last), states_(program.ops.size()),
      next_version_(program.steps + 2) { // versions up to steps + 1 belong to per-step inputs
    size_t n = samples();
    // Ops read along a back edge, by an op placed before them: that reader wants the value of
    // the step before, when the op's predecessor may already hold this step's.
    std::vector<char> read_earlier(p_.ops.size(), 0);
    for (size_t j = 0; j < p_.ops.size(); ++j)
        for (int pred : p_.ops[j].preds)
            if (static_cast<size_t>(pred) > j)
                read_earlier[static_cast<size_t>(pred)] = 1;
    for (size_t k = 0; k < p_.ops.size(); ++k) {
        const Op& op = p_.ops[k];
        OpState& s = states_[k];
        // An op that hands on one predecessor's value shares it, unless that predecessor comes
        // later in the order (it will compute a new value this step, and this op must keep
        // the one of the step before) or the op is read along a back edge (its reader runs
        // after the predecessor has computed this step's value).
        bool hands_on = op.kind == EngineRule::Output ||
                        (op.kind == EngineRule::PassThrough && op.preds.size() == 1);
        s.copies = hands_on && !op.preds.empty() &&
                   (static_cast<size_t>(op.preds[0]) > k || read_earlier[k]);
        // Values held as 0/1 bytes (spikes, boolean and rate-coded inputs) are made float32 in
        // `own` where floats are read.
        bool holds_bytes = op.fires || op.bytes || op.rate;
        if (holds_bytes || s.copies || (op.kind == EngineRule::PassThrough && op.preds.size() > 1))
            s.own.assign(n * op.size, 0.0f);
        if (op.rate)
            s.spikes.assign(n * op.size, 0);
        if (op.fires)
            s.counts.assign(n * op.size, 0);
        if (op.buffers)
            op.buffers(op, s, n, p_.activity != nullptr);
    }
    if (p_.activity)
        activity_.assign(n * p_.ops.size() * 2, 0);
}

const View& Chunk::floats(size_t k) {
    OpState& s = states_[k];
    if (s.bytes && s.floats_version != s.version) {
        size_t size = p_.ops[k].size;
        for (size_t i = 0; i < samples(); ++i) {
            const uint8_t* row = s.bytes + i * s.byte_stride;
            float* out = s.own.data() + i * size;
            for (size_t j = 0; j < size; ++j)
                out[j] = row[j] ? 1.0f : 0.0f;
        }
        s.value = View{s.own.data(), size};
        s.floats_version = s.version;
    }
    return s.value;
}

int Chunk::versions(size_t k, std::vector<uint64_t>& versions) const {
    versions.clear();
    int single = -1, with_value = 0;
    for (int pred : p_.ops[k].preds) {
        uint64_t version = states_[static_cast<size_t>(pred)].version;
        versions.push_back(version);
        if (version) {
            single = pred;
            ++with_value;
        }
    }
    return with_value > 1 ? kJoin : single;
}

const View& Chunk::join(size_t k) {
    // The values added in predecessor order, as numpy's sum over the first axis.
    const Op& op = p_.ops[k];
    size_t size = p_.ops[static_cast<size_t>(op.preds[0])].size;
    join_.resize(samples() * size);
    bool first = true;
    for (int pred : op.preds) {
        if (!states_[static_cast<size_t>(pred)].version)
            continue;
        const View& value = floats(static_cast<size_t>(pred));
        for (size_t i = 0; i < samples(); ++i) {
            float* out = join_.data() + i * size;
            if (first)
                std::memcpy(out, value.at(i), size * sizeof(float));
            else
                add(out, value.at(i), size, out);
        }
        first = false;
    }
    joined_ = View{join_.data(), size};
    return joined_;
}

void value_buffers(const Op& op, OpState& s, size_t samples, bool) {
    s.own.assign(samples * op.size, 0.0f);
}

void weighted_buffers(const Op& op, OpState& s, size_t samples, bool counted) {
    s.own.assign(samples * op.size + kOutputSlack, 0.0f);
    if (counted)
        s.events.assign(2 * samples, 0);
}

const View* Chunk::scan_active(size_t k, const StepInput& in) {
    active_.reset(samples(), p_.ops[k].n_in);
    const OpState* from = input_state(in);
    if (from && from->bytes) {
        for (size_t i = 0; i < samples(); ++i)
            active_.scan_bytes(i, from->bytes + i * from->byte_stride);
        return nullptr;
    }
    const View& input = input_floats(in);
    for (size_t i = 0; i < samples(); ++i)
        active_.scan(i, input.at(i));
    return &input;
}

void Chunk::compute(size_t k, const View* joined, int single) {
    const Op& op = p_.ops[k];
    OpState& s = states_[k];
    if (op.step) {
        op.step(*this, k, StepInput{joined, single});
    } else { // a pass-through join keeps its own copy of the sum
        const View& input = joined ? *joined : floats(static_cast<size_t>(single));
        for (size_t i = 0; i < samples(); ++i)
            std::memcpy(s.own.data() + i * op.size, input.at(i), op.size * sizeof(float));
        s.value = View{s.own.data(), op.size};
    }
    s.version = next_version_++;
}

namespace {

// The start of each sample's row of the next step, asked of memory a step ahead: one sample's
// steps lie far from the next sample's, more streams than the hardware follows.
void prefetch_rows(const void* first, size_t samples, size_t stride_bytes, size_t row_bytes) {
    const size_t lines = std::min<size_t>((row_bytes + 63) / 64, 16);
    for (size_t i = 0; i < samples; ++i)
        for (size_t l = 0; l < lines; ++l)
            __builtin_prefetch(static_cast<const char*>(first) + i * stride_bytes + l * 64);
}

} // namespace

void Chunk::present(size_t k, size_t t) {
    const Op& op = p_.ops[k];
    OpState& s = states_[k];
    // Sample i's row of step t begins at `first + i * stride` of the input's array.
    size_t first = op.per_step ? (first_ * p_.steps + t) * op.size : first_ * op.size;
    size_t stride = op.per_step ? p_.steps * op.size : op.size;
    uint64_t version = op.per_step ? t + 1 : p_.steps + 1;
    if (op.rate) { // a new draw every step, from probabilities that stay
        for (size_t i = 0; i < samples(); ++i)
            rate_spikes(op.seed, op.first_sample + first_ + i, t, op.data + (first_ + i) * op.size,
                        op.size, s.spikes.data() + i * op.size);
        s.bytes = s.spikes.data();
        s.byte_stride = op.size;
        version = t + 1;
    } else if (op.data) {
        s.value = View{op.data + first, stride};
        if (op.per_step && t + 1 < p_.steps)
            prefetch_rows(op.data + first + op.size, samples(), stride * sizeof(float),
                          op.size * sizeof(float));
    } else {
        s.bytes = op.bytes + first;
        s.byte_stride = stride;
        if (op.per_step && t + 1 < p_.steps)
            prefetch_rows(op.bytes + first + op.size, samples(), stride, op.size);
    }
    s.version = version;
}

void Chunk::hand_on(OpState& s, size_t from, size_t size) {
    const View& value = floats(from);
    s.version = states_[from].version;
    if (!s.copies) {
        s.value = value;
        return;
    }
    for (size_t i = 0; i < samples(); ++i)
        std::memcpy(s.own.data() + i * size, value.at(i), size * sizeof(float));
    s.value = View{s.own.data(), size};
}

void Chunk::step(size_t t) {
    // Every Input is presented before the first op computes, wherever it stands in the order.
    for (size_t k = 0; k < p_.ops.size(); ++k)
        if (p_.ops[k].kind == EngineRule::Input)
            present(k, t);
    for (size_t k = 0; k < p_.ops.size(); ++k) {
        const Op& op = p_.ops[k];
        OpState& s = states_[k];
        if (op.kind == EngineRule::Input)
            continue;
        if (op.kind == EngineRule::Output) {
            if (!op.preds.empty() && states_[static_cast<size_t>(op.preds[0])].version)
                hand_on(s, static_cast<size_t>(op.preds[0]), op.size);
            continue;
        }
        int single = versions(k, versions_);
        if (single == kNone)
            continue; // no predecessor has a value yet: the op keeps what it had
        if (op.kind == EngineRule::PassThrough && op.preds.size() == 1) {
            hand_on(s, static_cast<size_t>(op.preds[0]), op.size);
            continue;
        }
        bool unchanged = s.version && versions_ == s.inputs;
        // An op with a state computes every step its input is there; any other op computes
        // again only for new inputs (the same inputs give the same result).
        if (!unchanged || op.keeps_state) {
            compute(k, single == kJoin ? &join(k) : nullptr, single);
            s.inputs = versions_;
        }
        // Every step costs its synaptic operations on a device, computed again here or not,
        // but for a result that nothing will read.
        if (s.events.empty() || (op.read_next_step_only && t + 1 == p_.steps))
            continue;
        const size_t n_ops = p_.ops.size();
        for (size_t i = 0; i < s.events.size() / 2; ++i) {
            int64_t* counts = activity_.data() + (i * n_ops + k) * 2;
            counts[0] += s.events[2 * i];
            counts[1] += s.events[2 * i + 1];
        }
    }
    record(t);
}

void Chunk::record(size_t t) {
    for (const Record& r : p_.records) {
        const OpState& s = states_[static_cast<size_t>(r.op)];
        size_t size = p_.ops[static_cast<size_t>(r.op)].size;
        if (!s.version)
            continue;   // no value yet: the record keeps its zeros
        if (r.spikes) { // a LIF's spikes (a multi-spike layer's counts), kept as bytes
            for (size_t i = 0; i < samples(); ++i)
                std::memcpy(r.spikes + ((first_ + i) * p_.steps + t) * size,
                            s.spikes.data() + i * size, size);
            continue;
        }
        // A membrane is the LIF's own state; any other value is read as float32.
        const View value = r.membrane  ? View{s.membrane.data(), size}
                           : r.current ? View{s.current.data(), size}
                                       : floats(static_cast<size_t>(r.op));
        for (size_t i = 0; i < samples(); ++i)
            std::memcpy(r.values + ((first_ + i) * p_.steps + t) * size, value.at(i),
                        size * sizeof(float));
    }
}

void Chunk::write_outputs(std::vector<char>& had_value) const {
    int64_t* activity = p_.activity ? p_.activity + first_ * p_.ops.size() * 2 : nullptr;
    for (size_t j = 0; j < activity_.size(); ++j)
        activity[j] += activity_[j];
    for (size_t k = 0; k < p_.ops.size(); ++k)
        if (p_.ops[k].fires && p_.ops[k].counts)
            std::copy(states_[k].counts.begin(), states_[k].counts.end(),
                      p_.ops[k].counts + first_ * p_.ops[k].size);
    for (size_t o = 0; o < p_.outputs.size(); ++o) {
        auto [k, out] = p_.outputs[o];
        const OpState& s = states_[static_cast<size_t>(k)];
        size_t size = p_.ops[static_cast<size_t>(k)].size;
        had_value[o] = s.version != 0;
        if (!s.version)
            continue;
        for (size_t i = 0; i < samples(); ++i)
            std::memcpy(out + (first_ + i) * size, s.value.at(i), size * sizeof(float));
    }
}

} // namespace nolar::batch
