/*
 * Advances a network by one timestep at a time. For a computing node, the values in its
 * predecessors' slots are combined into one retained input, an update turns that into an output,
 * and the output goes into the node's slot, where later nodes and the next step read it. Unchanged
 * content keeps its pointer and version, which lets an affine node hand back an earlier result.
 * Plain vectors take the native kernels, the rest goes through numpy and Python operators. The
 * reports at the end only read the slots and membranes that the steps left behind.
 */
#include "engine/run.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"

#include <algorithm>

namespace nolar {
namespace {

nb::object numpy() {
    return nb::module_::import_("numpy");
}

[[noreturn]] void raise_object(const nb::object& exc) {
    // PyErr_SetRaisedException takes over a reference, so it is given one of its own; the plan
    // keeps the error object and can raise it again.
    PyErr_SetRaisedException(nb::object(exc).release().ptr());
    throw nb::python_error();
}

nb::object shape_of(nb::handle obj) {
    return attr(obj, "shape");
}

// Lets other Python threads run during a native kernel that touches no Python object, when
// the kernel is long enough to be worth the hand-over.
class ReleaseGilFor {
  public:
    // The work is an element count: a 256 x 256 dense product reaches the limit of 65536 and
    // releases the GIL, a 256 x 255 one keeps it. No Python object may be touched while an
    // instance that released it is alive.
    explicit ReleaseGilFor(size_t work)
        : state_(work >= (size_t{1} << 16) ? PyEval_SaveThread() : nullptr) {}
    ~ReleaseGilFor() {
        if (state_)
            PyEval_RestoreThread(state_);
    }
    // A copy would restore the same thread state twice.
    ReleaseGilFor(const ReleaseGilFor&) = delete;
    ReleaseGilFor& operator=(const ReleaseGilFor&) = delete;

  private:
    PyThreadState* state_;
};

bool equal(nb::handle a, nb::handle b) {
    return truthy(checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

} // namespace

// Slots start out null, meaning no value yet, and membranes start at 0.0 rather than at v_leak.
Run::Run(Plan& plan, bool input_placeholder)
    : plan_(plan), input_placeholder_(input_placeholder),
      slots_(static_cast<size_t>(nb::len(plan.slot_names)), nullptr), ever_set_(slots_.size(), 0),
      membranes_(plan.lifs.size()), affine_state_(plan.ops.size()) {
    for (auto& [slot, obj] : plan_.inputs) {
        (void)slot;
        Value* v = pool_.host(obj);
        pool_.retain(v); // held for the whole run: presented again every step
        inputs_.push_back(v);
    }
    for (size_t i = 0; i < plan_.lifs.size(); ++i)
        membranes_[i].mem.assign(plan_.lifs[i].n, 0.0);
}

Run::~Run() = default;

// Requires a non-null v. A slot is therefore never emptied once set, and the slots listed in
// activation_order_ can be read without a null test.
void Run::set_slot(int slot, Value* v) {
    Value*& current = slots_[static_cast<size_t>(slot)];
    if (current == v)
        return;
    pool_.retain(v);
    // On the first assignment current is null, which release() accepts.
    pool_.release(current);
    current = v;
    // The flag keeps a slot from entering the order twice, however often its value changes.
    if (!ever_set_[static_cast<size_t>(slot)]) {
        ever_set_[static_cast<size_t>(slot)] = 1;
        activation_order_.push_back(slot);
    }
}

Value* Run::gather(const Op& op, bool* fresh) {
    scratch_.clear();
    // Predecessors that have no value yet are left out, so a recurrent edge adds nothing until its
    // source has run once.
    for (int pred : op.preds)
        if (Value* v = slots_[static_cast<size_t>(pred)])
            scratch_.push_back(v);
    if (scratch_.empty())
        return nullptr;
    // The sum of one vector is a copy of it; a node that only reads its input reads the
    // predecessor's value itself.
    bool reads_only = op.kind == EngineRule::Affine || op.kind == EngineRule::Lif;
    Value* input = nullptr;
    // Sharing keeps the predecessor's pointer and version, which the result cache in affine()
    // depends on. Kinds that pass their input through get a fresh value instead, since that input
    // becomes their own activation.
    if (reads_only && scratch_.size() == 1 && scratch_[0]->native) {
        input = scratch_[0];
        *fresh = false;
    } else {
        input = combine(scratch_);
        *fresh = true;
    }
    // This reference is dropped by step() after the update. It keeps the input alive even when the
    // update replaces the very slot it came from, as with a node that feeds itself.
    pool_.retain(input);
    return input;
}

Value* Run::copy_of(const Value* v) {
    Value* out = pool_.native(v->dtype, v->size);
    std::copy_n(static_cast<const char*>(v->data()), v->size * item_size(v->dtype),
                static_cast<char*>(out->mutable_data()));
    return out;
}

// Needs at least one value, since the first one sets the starting type and the reference length.
Value* Run::combine(const std::vector<Value*>& values) {
    bool native = true;
    bool same_shape = true;
    DType sum_t = values[0]->dtype;
    for (Value* v : values) {
        native = native && v->native;
        same_shape = same_shape && v->size == values[0]->size;
        sum_t = promote(sum_t, v->dtype);
    }
    if (native) {
        std::vector<Operand>& rows = operands_; // reused: a steady step allocates nothing
        rows.clear();
        for (Value* v : values)
            rows.push_back(v->operand());
        // Equal lengths are summed in the promoted type of all rows. With mixed lengths the first
        // vector alone decides the type and length of the result.
        if (same_shape) {
            Value* out = pool_.native(sum_t, values[0]->size);
            sum_rows(rows.data(), rows.size(), sum_t, out->mutable_data());
            return out;
        }
        Value* out = pool_.native(values[0]->dtype, values[0]->size);
        copy_then_add(rows[0], rows.data() + 1, rows.size() - 1, out->mutable_data());
        return out;
    }
    // numpy's own operations for everything else.
    nb::list arrays;
    for (Value* v : values)
        arrays.append(ValuePool::to_host(v));
    nb::object first = arrays[0];
    nb::object first_shape = shape_of(first);
    bool all_same = true;
    for (nb::handle a : arrays)
        if (!equal(shape_of(a), first_shape)) {
            all_same = false;
            break;
        }
    // numpy stacks the list before summing: three arrays of shape (2, 4) become (3, 2, 4), and the
    // sum over axis 0 is (2, 4) again.
    if (all_same)
        return pool_.host(numpy().attr("sum")(arrays, nb::arg("axis") = 0));
    // The copy is needed because to_host() may return a predecessor's own array, which the
    // in-place additions would overwrite. Arrays of another shape than the first are skipped: for
    // (4,), (3,), (4,) the result is the first plus the third.
    nb::object combined = first.attr("copy")();
    for (size_t i = 1; i < arrays.size(); ++i)
        if (equal(shape_of(arrays[i]), shape_of(combined)))
            combined = checked(PyNumber_InPlaceAdd(combined.ptr(), arrays[i].ptr()));
    return pool_.host(combined);
}

void Run::update(size_t k, Value* input, bool fresh) {
    const Op& op = plan_.ops[k];
    // Errors marked `fails` are raised by step() before the input is gathered. One that is only
    // pending surfaces here, so a node without any input does not raise it.
    if (op.pending_error.is_valid())
        raise_object(op.pending_error);
    Value* out = nullptr;
    switch (op.kind) {
    case EngineRule::Affine:
        out = affine(k, input, fresh);
        break;
    case EngineRule::Lif:
        out = lif(op, input);
        break;
    default:
        out = input; // every other kind passes its combined input through
    }
    // The slot takes its own reference, so a passed-through input survives the release in step().
    set_slot(op.slot, out);
}

// The error is held back until a node really computes: an affine node whose input length does not
// match its weights returns before reaching this.
void Run::raise_precision_error() const {
    if (plan_.precision_error.is_valid())
        raise_object(plan_.precision_error);
}

// Without clamping the object itself comes back, not a copy. The range is symmetric: with hi = 8,
// 10 becomes 8 and -9.5 becomes -8.
nb::object Run::saturate_host(nb::handle x) const {
    raise_precision_error();
    if (!plan_.clamp)
        return nb::borrow(x);
    nb::object hi = nb::float_(plan_.hi);
    nb::object low = nb::float_(-plan_.hi);
    return numpy().attr("clip")(x, low, hi);
}

namespace {

// The indices of the nonzero entries of x, when there are at most a quarter of them (and, with
// `binary`, every entry is 0 or 1); false otherwise.
bool sparse_entries(const float* x, size_t n, bool binary, std::vector<unsigned>& active) {
    active.clear();
    // Rounded down: ten entries allow two nonzeros and the third ends the scan, while fewer than
    // four entries allow none, so only an all-zero vector passes. After a false return `active` is
    // only partly filled.
    size_t limit = n / 4;
    for (size_t j = 0; j < n; ++j) {
        if (x[j] == 0.0f)
            continue;
        if ((binary && x[j] != 1.0f) || active.size() == limit)
            return false;
        active.push_back(static_cast<unsigned>(j));
    }
    return true;
}

// acc += the weight columns of the active inputs, each scaled by its input.
void accumulate_active(const float* wt, const std::vector<unsigned>& active, const float* x,
                       size_t rows, float* acc) {
    size_t i = 0, n = active.size();
    // Ten active inputs take two rounds of four columns, then two single ones. Column j starts at
    // wt + j * rows, because the weights are laid out by input.
    for (; i + 4 <= n; i += 4) {
        const float* columns[4];
        float scale[4];
        for (size_t q = 0; q < 4; ++q) {
            columns[q] = wt + size_t{active[i + q]} * rows;
            scale[q] = x[active[i + q]];
        }
        accumulate_columns4(acc, columns, scale, rows);
    }
    for (; i < n; ++i)
        accumulate_column(acc, wt + size_t{active[i]} * rows, x[active[i]], rows);
}

} // namespace

bool Run::weights_by_column(AffineState& st, const AffineParams& p, size_t rows, size_t cols) {
    // The first attempt settles the matter for the run, including when it failed.
    if (st.layout_tried)
        return st.by_column;
    // A layer whose input never changes is computed once: the layout pays off only from a
    // second computation on.
    if (st.computed == 0)
        return false;
    st.layout_tried = true; // laid out once per call
    st.weights_t.reset(new float[rows * cols]);
    // Non-finite weights rule the layout out: skipping a zero input would lose the NaN that
    // infinity times 0 gives in the dense product.
    st.by_column = transpose_finite(static_cast<const float*>(p.weight_view.data()), rows, cols,
                                    st.weights_t.get());
    if (!st.by_column)
        st.weights_t.reset();
    st.acc.resize(rows);
    return st.by_column;
}

bool Run::affine_by_column(AffineState& st, const AffineParams& p, const Value* input, size_t rows,
                           size_t cols) {
    if (p.weight_view.dtype() != DType::F32 || input->dtype != DType::F32)
        return false;
    // The scan comes first so that a dense input never triggers the layout. It also leaves in
    // st.active the indices that affine() accumulates afterwards.
    return sparse_entries(static_cast<const float*>(input->data()), cols, false, st.active) &&
           weights_by_column(st, p, rows, cols);
}

bool Run::affine_by_parts(const Op& op, AffineState& st, const AffineParams& p, size_t rows,
                          size_t cols) {
    // Input + recurrent spikes: when both are 0/1 vectors, their sum's products are exact and
    // W.(a + s) is W.a + W.s up to the order of the sums; an unchanged part is not recomputed.
    if (op.preds.size() != 2 || p.weight_view.dtype() != DType::F32)
        return false;
    const Value* in[2];
    for (int q = 0; q < 2; ++q) {
        // Read from the slots rather than from the combined input, since the sum no longer tells
        // the two parts apart.
        in[q] = slots_[static_cast<size_t>(op.preds[static_cast<size_t>(q)])];
        if (!in[q] || !in[q]->native || in[q]->dtype != DType::F32 || in[q]->size != cols)
            return false;
    }
    // Which parts changed, and are they still sparse 0/1 vectors? Decided before any layout.
    bool stale[2];
    for (int q = 0; q < 2; ++q) {
        AffineState::Part& part = st.parts[q];
        // A part holds no reference to its value, so the pointer may since have been recycled for
        // other content; the version tells them apart.
        stale[q] = part.in != in[q] || part.version != in[q]->version;
        if (stale[q] &&
            !sparse_entries(static_cast<const float*>(in[q]->data()), cols, true, part.active))
            return false;
    }
    if (!weights_by_column(st, p, rows, cols))
        return false;
    for (int q = 0; q < 2; ++q) {
        if (!stale[q])
            continue;
        AffineState::Part& part = st.parts[q];
        part.sums.assign(rows, 0.0f);
        accumulate_active(st.weights_t.get(), part.active, static_cast<const float*>(in[q]->data()),
                          rows, part.sums.data());
        // Recorded only once the sums are complete. If an earlier check returns false, the part
        // stays stale and is scanned again next time, while its old sums still match the old
        // version.
        part.in = in[q];
        part.version = in[q]->version;
    }
    const float* a = st.parts[0].sums.data();
    const float* b = st.parts[1].sums.data();
    // An input active in both parts counts twice, just as the combined input would hold 2 there.
    for (size_t r = 0; r < rows; ++r)
        st.acc[r] = a[r] + b[r];
    return true;
}

// Fast path first: a cached result, then two separate parts, then active columns, then the dense
// kernel. Parameters or inputs the kernels do not take go through numpy below.
Value* Run::affine(size_t k, Value* input, bool fresh) {
    const Op& op = plan_.ops[k];
    AffineParams& p = *op.affine;
    if (p.fast && input->native) {
        size_t rows = static_cast<size_t>(p.weight_view.dim(0));
        size_t cols = static_cast<size_t>(p.weight_view.dim(1));
        // With 4 weight columns and 6 input values, the 6 values pass on unchanged. A shared input
        // is copied so that this node's slot gets a value of its own.
        if (input->size != cols)
            return fresh ? input : copy_of(input); // unweighted: the flattened input itself
        raise_precision_error();
        // A hit needs a shared predecessor value, because a freshly combined input carries a new
        // version each step.
        AffineState& st = affine_state_[k];
        // The same input content as last time (a constant input, an unchanged layer): the
        // same result, already computed.
        if (st.cached_out && st.cached_in == input && st.cached_version == input->version)
            return st.cached_out;
        Operand weight{p.weight_view.data(), p.weight_view.dtype(), rows * cols};
        Operand bias{p.bias.is_none() ? nullptr : p.bias_view.data(),
                     p.bias.is_none() ? DType::F64 : p.bias_view.dtype(), rows};
        DType bias_t = bias.dtype;
        // A missing bias is passed as null, so the F64 filled in for its operand does not widen
        // the result type.
        DType out_t = affine_type(weight.dtype, input->dtype, p.bias.is_none() ? nullptr : &bias_t);
        Value* out = pool_.native(out_t, rows);
        const Operand* b = p.bias.is_none() ? nullptr : &bias;
        if (affine_by_parts(op, st, p, rows, cols)) {
            finish_affine(st.acc.data(), rows, b, plan_.clamp, plan_.hi, out_t,
                          out->mutable_data());
        } else if (affine_by_column(st, p, input, rows, cols)) {
            const float* x = static_cast<const float*>(input->data());
            // Only active columns count as work: 10 of them with 8000 rows make 80000, enough to
            // release the GIL. The output was taken from the pool beforehand, while the GIL was
            // held.
            ReleaseGilFor release(st.active.size() * rows);
            std::fill(st.acc.begin(), st.acc.end(), 0.0f);
            accumulate_active(st.weights_t.get(), st.active, x, rows, st.acc.data());
            finish_affine(st.acc.data(), rows, b, plan_.clamp, plan_.hi, out_t,
                          out->mutable_data());
        } else {
            Operand x = input->operand();
            ReleaseGilFor release(rows * cols);
            nolar::affine(weight, rows, cols, x, b, plan_.clamp, plan_.hi, out->mutable_data());
        }
        // Counts computed results only; weights_by_column() waits for the first of them before
        // laying the weights out.
        ++st.computed;
        // The cache has a reference of its own, so the result cannot be recycled while it may
        // still be returned, whatever happens to the slot.
        pool_.release(st.cached_out);
        pool_.retain(out);
        st.cached_out = out;
        st.cached_in = input;
        st.cached_version = input->version;
        return out;
    }
    nb::object np = numpy();
    nb::object bias = p.bias;
    if (bias.is_none())
        bias = np.attr("zeros")(item(shape_of(p.weight), nb::int_(0)));
    // A (2, 3) input becomes 6 values, compared below with the number of weight columns; on a
    // mismatch they are returned unweighted, as on the fast path.
    nb::object flat = ValuePool::to_host(input).attr("flatten")();
    if (!equal(item(shape_of(flat), nb::int_(0)), item(shape_of(p.weight), nb::int_(1))))
        return pool_.host(flat);
    nb::object product = np.attr("dot")(p.weight, flat);
    nb::object sum = checked(PyNumber_Add(product.ptr(), bias.ptr()));
    return pool_.host(saturate_host(sum));
}

// The membrane as the reset multiplies it: one that reached infinity and fired counts as 0, so
// that it rests at v_leak (infinity times 0 would leave it NaN for good). Other values, and
// every value of a membrane without such a neuron, are the membrane's own.
static nb::object rest_infinite_membranes(const nb::object& np, const nb::object& mem,
                                          const nb::object& fired) {
    // Only floating-point arrays can hold infinity, so other values go back untouched.
    nb::object dtype = nb::getattr(mem, "dtype", nb::none());
    if (dtype.is_none() || !equal(dtype.attr("kind"), nb::str("f")))
        return mem;
    nb::object infinite = np.attr("logical_and")(fired, np.attr("isinf")(mem));
    if (!truthy(np.attr("any")(infinite)))
        return mem;
    return np.attr("where")(infinite, np.attr("zeros_like")(mem), mem);
}

// The LIF update in host arithmetic, for parameters or values the native kernel does not take
// (other element types, shapes that do not match the neuron count, a host-held membrane).
Value* Run::lif_on_host(const LifParams& p, MembraneState& state, Value* input, long long* count) {
    nb::object np = numpy();
    nb::object mem = state.host.is_valid()
                         ? state.host
                         : new_array(state.mem_t, state.mem.data(), DType::F64, state.mem.size());
    nb::object one = nb::float_(1.0);
    // The decay is 1 - 1/tau. With tau = 4 it is 0.75, so a membrane of 2 with v_leak 0 falls to
    // 1.5 before the input is added.
    nb::object decay = checked(
        PyNumber_Subtract(one.ptr(), checked(PyNumber_TrueDivide(one.ptr(), p.tau.ptr())).ptr()));
    nb::object diff = checked(PyNumber_Subtract(mem.ptr(), p.v_leak.ptr()));
    nb::object scaled = checked(PyNumber_Multiply(decay.ptr(), diff.ptr()));
    mem = checked(PyNumber_Add(scaled.ptr(), p.v_leak.ptr()));
    nb::object inp = ValuePool::to_host(input);
    nb::object n = item(shape_of(mem), nb::int_(0));
    nb::object in_len = item(shape_of(inp), nb::int_(0));
    // A longer input is cut to the neuron count, a shorter one is ignored: with 3 neurons, 5
    // values give their first 3, and 2 values leave only the decay.
    if (truthy(checked(PyObject_RichCompare(in_len.ptr(), n.ptr(), Py_GE)))) {
        nb::object head = checked(PySlice_New(nullptr, n.ptr(), nullptr));
        mem = checked(PyNumber_Add(mem.ptr(), item(inp, head).ptr()));
    }
    // Saturation comes before the threshold test, so a spike is decided on the clamped membrane.
    // Reaching the threshold exactly counts as firing.
    mem = saturate_host(mem);
    nb::object fired = checked(PyObject_RichCompare(mem.ptr(), p.v_threshold.ptr(), Py_GE));
    nb::object spike_array = fired.attr("astype")(np.attr("float32"));
    nb::object keep = checked(PyNumber_Subtract(one.ptr(), spike_array.ptr()));
    nb::object kept =
        checked(PyNumber_Multiply(rest_infinite_membranes(np, mem, fired).ptr(), keep.ptr()));
    // A fired neuron ends at v_leak and the others keep their value: a membrane of 1.2 with
    // threshold 1.0 and v_leak 0.1 becomes 1.2 * 0 + 0.1 * 1 = 0.1.
    nb::object reset = checked(PyNumber_Multiply(p.v_leak.ptr(), spike_array.ptr()));
    mem = checked(PyNumber_Add(kept.ptr(), reset.ptr()));
    *count = nb::cast<long long>(checked(PyNumber_Long(np.attr("sum")(spike_array).ptr())));
    // Keep the membrane natively when numpy produced a kernel layout.
    ArrayView view;
    // Clearing the host membrane lets lif() use the kernel again on the next step. A result of
    // another type or length stays a host object, and this LIF then keeps coming back here.
    if (view.acquire(mem, 1) && static_cast<size_t>(view.dim(0)) == state.mem.size()) {
        for (size_t i = 0; i < state.mem.size(); ++i)
            state.mem[i] = load(view.data(), view.dtype(), i);
        state.mem_t = view.dtype();
        state.host = nb::object();
    } else {
        state.host = mem;
    }
    return pool_.host(spike_array);
}

Value* Run::lif(const Op& op, Value* input) {
    LifParams& p = plan_.lifs[static_cast<size_t>(op.lif)];
    MembraneState& state = membranes_[static_cast<size_t>(op.lif)];
    if (p.decay_error.is_valid())
        raise_object(p.decay_error);
    Value* spikes = nullptr;
    long long count = 0;
    // A membrane held by the host rules the kernel out even for fast parameters, because state.mem
    // is then out of date.
    if (p.fast && input->native && !state.host.is_valid()) {
        raise_precision_error();
        spikes = pool_.native(DType::F32, p.n);
        Operand in = input->operand();
        LifStep s{p.n,
                  state.mem.data(),
                  state.mem_t,
                  p.decay,
                  p.tau_is_vector,
                  p.v_leak_param,
                  Operand{p.threshold_view.data(), p.threshold_view.dtype(), p.n},
                  input->size >= p.n ? &in : nullptr,
                  plan_.clamp,
                  plan_.hi,
                  static_cast<float*>(spikes->mutable_data())};
        count = lif_step(s);
        // The step carries the membrane's element type in and out, so it has to be stored again
        // with the data.
        state.mem_t = s.mem_t;
    } else {
        spikes = lif_on_host(p, state, input, &count);
    }
    // Recorded on the first update even without a spike, so a silent LIF still appears in
    // spike_counts() with 0.
    if (!state.updated) {
        state.updated = true;
        lif_update_order_.push_back(op.lif);
    }
    state.spikes += count;
    return spikes;
}

nb::dict Run::snapshot() const {
    nb::dict out;
    for (int slot : activation_order_) {
        const Value* v = slots_[static_cast<size_t>(slot)];
        nb::object value;
        if (!v->host.is_valid())
            value = new_array(v->dtype, v->data(), v->dtype, v->size);
        else if (is_ndarray(v->host))
            value = v->host.attr("copy")();
        else
            value = v->host;
        out[plan_.slot_names[static_cast<size_t>(slot)]] = value;
    }
    return out;
}

nb::dict Run::outputs() const {
    nb::dict out;
    std::vector<std::pair<const Value*, nb::object>> made;
    for (int slot : plan_.output_slots) {
        const Value* v = slots_[static_cast<size_t>(slot)];
        if (!v)
            continue;
        nb::object obj;
        // Native data turns into a new array on every conversion, so outputs sharing a value must
        // look up the one already made to get the same object.
        for (auto& [value, host] : made)
            if (value == v)
                obj = host;
        if (!obj.is_valid()) {
            obj = ValuePool::to_host(v);
            made.emplace_back(v, obj);
        }
        out[plan_.slot_names[static_cast<size_t>(slot)]] = obj;
    }
    return out;
}

nb::dict Run::spike_counts() const {
    nb::dict out;
    for (int lif : lif_update_order_)
        out[plan_.lifs[static_cast<size_t>(lif)].name] =
            nb::int_(membranes_[static_cast<size_t>(lif)].spikes);
    return out;
}

// Counted per slot, so a value shared by two slots counts twice. A native float32 vector of 100
// elements adds 400 bytes, and host values that are not arrays add nothing.
long long Run::activation_bytes() const {
    long long total = 0;
    for (int slot : activation_order_) {
        const Value* v = slots_[static_cast<size_t>(slot)];
        if (!v->host.is_valid())
            total += static_cast<long long>(v->size * item_size(v->dtype));
        else if (is_ndarray(v->host))
            total += nb::cast<long long>(attr(v->host, "nbytes"));
    }
    return total;
}

} // namespace nolar
