#include "engine/plan.hpp"

#include "graph/kinds.hpp"
#include "graph/precision.hpp"
#include "host/errors.hpp"
#include "host/values.hpp"

namespace nolar {
namespace {

// The exception being raised, taken out of the error indicator so it can be raised later.
nb::object take_error() {
    PyObject* exc = PyErr_GetRaisedException();
    return nb::steal(exc);
}

// Runs `read`; a Python error it raises is returned (and cleared) instead of propagating.
template <class F> nb::object capture(F&& read) {
    try {
        read();
    } catch (nb::python_error& e) {
        e.restore();
        return take_error();
    }
    return nb::object();
}

class SlotTable {
  public:
    explicit SlotTable(Plan& plan) : plan_(plan) {}
    int slot(nb::handle name) {
        PyObject* found = PyDict_GetItemWithError(index_.ptr(), name.ptr());
        if (found)
            return static_cast<int>(PyLong_AsLong(found));
        if (PyErr_Occurred())
            raise_current();
        int index = static_cast<int>(plan_.slot_names.size());
        index_[name] = index;
        plan_.slot_names.append(name);
        return index;
    }

  private:
    Plan& plan_;
    nb::dict index_;
};

// A plain host number usable as a weak scalar operand: a float, or an int exact in a double.
bool plain_number(nb::handle obj, double* out) {
    if (PyFloat_CheckExact(obj.ptr())) {
        *out = PyFloat_AS_DOUBLE(obj.ptr());
        return true;
    }
    if (PyLong_CheckExact(obj.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        if (v > (1LL << 53) || v < -(1LL << 53))
            return false;
        *out = static_cast<double>(v);
        return true;
    }
    return false;
}

// A LIF parameter viewed natively: a plain number, or a 1-D vector of n float32/float64.
bool lif_param(nb::handle obj, ArrayView& view, size_t n, LifParam* out) {
    double scalar;
    if (plain_number(obj, &scalar)) {
        *out = LifParam{DType::Weak, scalar, nullptr};
        return true;
    }
    if (view.acquire(obj, 1) && static_cast<size_t>(view.dim(0)) == n) {
        *out = LifParam{view.dtype(), 0.0, view.data()};
        return true;
    }
    view.release();
    return false;
}

void read_lif(LifParams& lif, nb::handle node) {
    lif.tau = attr(node, "tau");
    lif.v_leak = attr(node, "v_leak");
    // decay = 1.0 - 1.0 / tau for a plain-number tau, computed as the host computes it.
    if (PyFloat_CheckExact(lif.tau.ptr()) || PyLong_CheckExact(lif.tau.ptr())) {
        nb::object one = nb::float_(1.0);
        lif.decay_error = capture([&] {
            nb::object ratio = checked(PyNumber_TrueDivide(one.ptr(), lif.tau.ptr()));
            nb::object decay = checked(PyNumber_Subtract(one.ptr(), ratio.ptr()));
            lif.decay = LifParam{DType::Weak, PyFloat_AsDouble(decay.ptr()), nullptr};
        });
        lif.tau_is_vector = false;
        lif.fast = !lif.decay_error.is_valid();
    } else {
        lif.tau_is_vector = true;
        lif.fast =
            lif.tau_view.acquire(lif.tau, 1) && static_cast<size_t>(lif.tau_view.dim(0)) == lif.n;
        if (lif.fast)
            lif.decay = LifParam{lif.tau_view.dtype(), 0.0, lif.tau_view.data()};
    }
    lif.fast = lif.fast && lif_param(lif.v_leak, lif.v_leak_view, lif.n, &lif.v_leak_param) &&
               lif.threshold_view.acquire(lif.v_threshold, 1) &&
               static_cast<size_t>(lif.threshold_view.dim(0)) == lif.n;
}

void read_affine(AffineParams& p, nb::handle node) {
    p.weight = attr(node, "weight");
    p.bias = attr(node, "bias");
    p.fast = p.weight_view.acquire(p.weight, 2);
    if (p.fast && !p.bias.is_none())
        p.fast = p.bias_view.acquire(p.bias, 1) && p.bias_view.dim(0) == p.weight_view.dim(0);
}

} // namespace

namespace {

// The LIF nodes in graph order: thresholds must be arrays before any step runs; the membranes
// start at zero. Returns name -> index into plan.lifs.
// Kinds only the batched engine computes are refused when a run is set up, rather than passed
// through as if they computed nothing.
void refuse_batched_only(nb::handle name, const NodeKind* kind) {
    if (kind && kind->batched_only)
        raise(PyExc_ValueError, "node '" + str_of(name) + "': " + kind->name +
                                    " is computed by simulate_batch; simulate and profile "
                                    "compute the specified kinds only");
}

// A LIF field other than the one value the exact engine computes, refused.
void refuse_lif_mode(nb::handle name, nb::handle node, const char* field, const char* computed,
                     const char* why) {
    nb::object value = nb::getattr(node, field, nb::str(computed));
    if (!value.equal(nb::str(computed)))
        raise(PyExc_ValueError, "LIF node '" + str_of(name) + "': " + field + " " +
                                    utf8(nb::repr(value)) +
                                    " is computed by simulate_batch; simulate and profile " + why);
}

nb::dict setup_lifs(Plan& plan, nb::handle node_items, const KindClasses& kinds) {
    nb::object ndarray = import_attr("numpy", "ndarray");
    nb::handle lif_cls = kinds.cls("LIF");
    nb::dict lif_index;
    for (nb::handle pair : node_items) {
        auto [name, node] = unpack_pair(pair);
        refuse_batched_only(name, kinds.of(node, computed_by_engine));
        if (!is_instance(node, lif_cls))
            continue;
        nb::object threshold = attr(node, "v_threshold");
        if (!is_instance(threshold, ndarray))
            raise(PyExc_TypeError, "LIF node '" + str_of(name) +
                                       "': v_threshold must be np.ndarray, got " +
                                       class_name(threshold));
        // The exact engine computes the rest at v_leak and one spike a step only; a layer that
        // resets or fires otherwise is refused rather than computed as if it did not (the
        // batched engine computes every mode).
        refuse_lif_mode(name, node, "reset", "leak", "compute the reset to v_leak only");
        refuse_lif_mode(name, node, "spikes", "single", "fire one spike a step at most");
        if (!nb::getattr(node, "v_min", nb::none()).is_none())
            raise(PyExc_ValueError, "LIF node '" + str_of(name) +
                                        "': v_min is computed by simulate_batch; simulate and "
                                        "profile keep no membrane floor");
        nb::object n = item(attr(threshold, "shape"), nb::int_(0));
        lif_index[name] = plan.lifs.size();
        plan.lifs.emplace_back();
        LifParams& lif = plan.lifs.back();
        lif.name = nb::borrow(name);
        lif.v_threshold = threshold;
        lif.n = nb::cast<size_t>(n);
    }
    return lif_index;
}

// The operation of the node `name`: its kind, predecessor slots and parameters. A failed read
// is kept in the op, to be raised when the node runs.
Op make_op(Plan& plan, SlotTable& slots, nb::handle name, nb::handle nodes, nb::handle predecessors,
           const KindClasses& kinds, nb::handle lif_index) {
    Op op;
    op.slot = slots.slot(name);
    nb::object node;
    op.pending_error = capture([&] { node = item(nodes, name); });
    if (op.pending_error.is_valid()) {
        op.fails = true;
        return op;
    }
    op.pending_error = capture([&] {
        const NodeKind* kind = kinds.of(node, computed_by_engine);
        op.kind = kind ? kind->engine : EngineRule::PassThrough;
        if (op.kind == EngineRule::Input)
            return;
        for (nb::handle pred : nb::iter(item(predecessors, name)))
            op.preds.push_back(slots.slot(pred));
        if (op.kind == EngineRule::Affine) {
            op.affine = std::make_unique<AffineParams>();
            read_affine(*op.affine, node);
        } else if (op.kind == EngineRule::Lif) {
            op.lif = nb::cast<int>(item(lif_index, name));
            read_lif(plan.lifs[static_cast<size_t>(op.lif)], node);
        }
    });
    if (op.pending_error.is_valid() && op.kind == EngineRule::Input)
        op.fails = true;
    return op;
}

} // namespace

std::unique_ptr<Plan> build_plan(nb::handle graph, nb::handle context, nb::handle input_data,
                                 nb::handle precision) {
    auto plan = std::make_unique<Plan>();
    SlotTable slots(*plan);
    KindClasses kinds;

    nb::object exec_order = item(context, nb::int_(0));
    nb::object predecessors = item(context, nb::int_(1));
    nb::object nodes = attr(graph, "nodes");

    // Inputs are presented in input_data's order, every step.
    for (auto [key, value] : nb::borrow<nb::dict>(input_data))
        plan->inputs.emplace_back(slots.slot(key), nb::borrow(value));

    // Precision: saturation raises a type error for a name that is not text, when it is first
    // applied; until then nothing fails.
    plan->precision = nb::borrow(precision);
    plan->precision_error = capture([&] { plan->hi = precision_limit(precision); });
    plan->clamp = !plan->precision_error.is_valid() && !is_full_range(plan->hi);

    nb::list node_items = list_of(nodes.attr("items")());
    nb::dict lif_index = setup_lifs(*plan, node_items, kinds);
    for (nb::handle name : nb::iter(exec_order))
        plan->ops.push_back(make_op(*plan, slots, name, nodes, predecessors, kinds, lif_index));

    nb::handle output_cls = kinds.cls("Output");
    for (nb::handle pair : node_items) {
        auto [name, node] = unpack_pair(pair);
        if (is_instance(node, output_cls))
            plan->output_slots.push_back(slots.slot(name));
    }
    return plan;
}

nb::dict default_inputs(nb::handle graph, nb::handle input_class) {
    nb::object np = nb::module_::import_("numpy");
    nb::object ndarray = np.attr("ndarray");
    nb::object mapping = import_attr("collections.abc", "Mapping");
    nb::object nodes = attr(graph, "nodes");
    nb::dict inputs;
    for (nb::handle pair : nb::iter(nodes.attr("items")())) {
        auto [name, node] = unpack_pair(pair);
        if (!is_instance(node, input_class))
            continue;
        nb::object shape_spec = attr(node, "input_type");
        nb::object shape;
        if (is_instance(shape_spec, mapping))
            shape = item(list_of(shape_spec.attr("values")()), nb::int_(0));
        else if (is_instance(shape_spec, ndarray))
            shape = shape_spec;
        else
            continue;
        inputs[name] = np.attr("zeros")(shape, np.attr("float32"));
    }
    return inputs;
}

} // namespace nolar
