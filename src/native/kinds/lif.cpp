// LIF: leak, integrate, saturate, fire, reset. Its update is kinds::lif_step (lif_step.hpp),
// used by both engines; the hls4ml layer is the H_LIF of nnet_lif.h.
#include "batch/chunk.hpp"
#include "batch/op_fields.hpp"
#include "hls/layer_parts.hpp"
#include "host/errors.hpp"
#include "host/values.hpp"
#include "kinds/rows.hpp"
#include "kinds/shape_rule.hpp"

#include <cmath>
#include <stdexcept>

namespace nolar::kinds {
namespace {

constexpr int64_t kMostSpikes = 255; // a count in a step is 8 bits

void spikes_findings(ShapeCall& c) {
    nb::object spikes = attr_or(c.node, "spikes", nb::str("single"));
    nb::object most = c.field("max_spikes");
    if (!is_text(spikes, "single") && !is_text(spikes, "multi")) {
        c.error("lif-spikes", "spikes " + repr_of(spikes) + " is not one of ('" + kSpikeModes[0] +
                                  "', '" + kSpikeModes[1] + "')");
    } else if (is_text(spikes, "single") && !most.is_none()) {
        c.error("lif-spikes", "max_spikes caps spikes='multi' only");
    } else if (is_text(spikes, "multi")) {
        nb::object reset = attr_or(c.node, "reset", nb::str("leak"));
        if (!is_text(reset, "leak") && !is_text(reset, "subtract"))
            c.error("lif-spikes", "multi-spike neurons reset by \"leak\" or \"subtract\"");
        if (!most.is_none() && !(is_whole(c.types, most) && whole_value(most) >= 1 &&
                                 whole_value(most) <= kMostSpikes))
            c.error("lif-spikes", "max_spikes " + repr_of(most) + " is not a whole 1 to " +
                                      std::to_string(kMostSpikes));
        nb::object threshold = c.field("v_threshold");
        if (is_array(c, threshold))
            if (std::optional<Values> v = values_of(threshold))
                for (size_t i = 0; i < v->size; ++i)
                    if (!((*v)[i] > 0)) {
                        c.error("lif-spikes", "multi-spike neurons need thresholds above 0");
                        break;
                    }
    }
}

void floor_findings(ShapeCall& c) {
    nb::object floor = c.field("v_min");
    if (floor.is_none())
        return;
    if (PyBool_Check(floor.ptr()) || !(PyLong_Check(floor.ptr()) || PyFloat_Check(floor.ptr()) ||
                                       is_instance(floor, c.types.number))) {
        c.error("lif-v-min", "v_min " + repr_of(floor) + " is not a number (or None)");
        return;
    }
    double value = NAN;
    if (PyObject* f = PyNumber_Float(floor.ptr())) {
        value = PyFloat_AsDouble(f);
        Py_DECREF(f);
    } else {
        PyErr_Clear(); // an int beyond float64, a complex number: not finite here
    }
    if (!std::isfinite(value))
        c.error("lif-v-min", "v_min " + repr_of(floor) + " is not finite");
}

// One neuron per input value: a 1-D layer has one threshold per neuron; over an input of more
// dimensions the neurons take its shape, and each parameter fits it (`fits_layer`).
std::optional<Shape> lif_shape(ShapeCall& c) {
    nb::object threshold = layer_thresholds(c, "lif-threshold");
    if (!threshold.is_valid())
        return std::nullopt;
    static const std::vector<const char*> parameters = {"tau", "v_threshold", "v_leak"};
    for (const char* label : parameters) {
        nb::object value = c.field(label);
        // tau = inf: no leak (decay 1), an integrate-and-fire neuron.
        array_findings(c, label, value, label == std::string("tau"));
        if (!value.is_none() && !is_number_or_array(c, value))
            c.error("lif-parameter", std::string(label) + " must be a number or an array");
    }
    reset_findings(c, "lif-reset");
    spikes_findings(c);
    floor_findings(c);
    tau_findings(c, "tau", c.field("tau"), "lif-tau", "membrane");
    if (c.in.size() > 1)
        return neuron_layer_findings(c, parameters, "lif-parameter");
    const int64_t n = shape_of(c, threshold)[0];
    for (const char* label : parameters) {
        nb::object value = c.field(label);
        const Shape shape = shape_of(c, value);
        if (is_array(c, value) && !shape.empty() && shape != Shape{n})
            c.error("lif-parameter", std::string(label) + " has shape " + shape_text(shape) +
                                         "; the layer has " + std::to_string(n) + " neurons");
    }
    const int64_t length = c.in.empty() ? 1 : c.in[0];
    if (length < n)
        c.error("lif-shape", std::to_string(n) + " neurons but an input of " +
                                 std::to_string(length) + " values: the neurons never integrate");
    else if (length > n)
        c.error("lif-shape", std::to_string(n) + " neurons but an input of shape " +
                                 shape_text(c.in) + ": entries beyond the first " +
                                 std::to_string(n) + " are dropped");
    return Shape{n};
}

void read_lif(batch::OpFields& f) {
    f.firing_fields();
    f.op.multi = f.flag("multi");
    const long long most = nb::cast<long long>(f["max_spikes"]);
    if (most < 0 || most > 255 || (most && !f.op.multi))
        batch::refuse(f.at + ": max_spikes is 1 to 255 spikes of a multi-spike layer, or 0");
    f.op.max_spikes = static_cast<uint32_t>(most);
    if (f.op.multi && f.op.reset != Reset::Leak && f.op.reset != Reset::Subtract)
        batch::refuse(f.at + ": multi-spike neurons reset by leak or subtract only");
    nb::object floor = f["v_min"];
    f.op.raised = !floor.is_none();
    if (f.op.raised) {
        f.op.floor = nb::cast<float>(floor);
        if (!std::isfinite(f.op.floor))
            batch::refuse(f.at + ": v_min is not a finite float32");
    }
    if (f.op.multi) // a count divides by the threshold: one of 0 or below has no count
        for (size_t i = 0; i < f.op.size; ++i)
            if (!(f.op.threshold[i] > 0.0f))
                batch::refuse(f.at + ": a multi-spike neuron's threshold is not above 0");
}

void lif_buffers(const batch::Op& op, batch::OpState& s, size_t samples, bool) {
    s.membrane.assign(samples * op.size, 0.0f);
    s.spikes.assign(samples * op.size, 0);
}

// Spikes held as bytes, made float32 only where floats are read; a multi-spike layer's counts
// are its value, as float32 (the next layers multiply their weights by them), or as bytes in
// a step where no neuron fired twice (the event-driven products then read them as spikes).
void lif_step(batch::Chunk& chunk, size_t k, const batch::StepInput& in) {
    auto [p, op, s] = chunk.parts(k);
    if (op.multi) {
        float most = 0.0f;
        chunk.each_sample(k, in, [&](size_t, const float* x, size_t at) {
            const float m = batch::lif_multi(
                op.size, &s.membrane[at], op.decay, op.v_leak, op.threshold, x, p.clamp, p.hi,
                op.reset, op.max_spikes, &s.own[at], &s.spikes[at], &s.counts[at]);
            most = m > most ? m : most;
            if (op.raised)
                batch::raise_to(op.size, &s.membrane[at], op.floor);
        });
        if (most > 255.0f) // thrown in a chunk thread: the run stops and raises it
            throw std::overflow_error(
                "a multi-spike neuron fired more than 255 spikes in one step, more than its "
                "records hold");
        if (most <= 1.0f) { // no neuron fired twice: 0/1 bytes, read as a LIF's spikes are
            s.bytes = s.spikes.data();
            s.byte_stride = op.size;
        } else {
            s.bytes = nullptr;
            s.value = batch::View{s.own.data(), op.size};
        }
        return;
    }
    batch::lif(chunk.samples(), op.size, s.membrane.data(), op.decay, op.v_leak, op.threshold,
               chunk.input_floats(in), p.clamp, p.hi, op.reset, s.spikes.data(), s.counts.data());
    if (op.raised) // after the reset, each sample's membranes on their own
        batch::raise_to(chunk.samples() * op.size, s.membrane.data(), op.floor);
    s.bytes = s.spikes.data();
    s.byte_stride = op.size;
}

// The figures both hls4ml descriptions use: neurons, first threshold, decay per step.
struct LifFigures {
    nb::object n;         // host int
    nb::object threshold; // host float
    double decay;
};

LifFigures lif_figures(nb::handle node) {
    using namespace hls;
    nb::object spikes = nb::getattr(node, "spikes", nb::str("single"));
    if (!spikes.equal(nb::str("single")))
        raise(PyExc_ValueError, "LIF spikes " + utf8(nb::repr(spikes)) +
                                    ": the FPGA backend's LIF block fires one spike a step at "
                                    "most");
    nb::object floor = nb::getattr(node, "v_min", nb::none());
    if (!floor.is_none())
        raise(PyExc_ValueError, "LIF v_min " + utf8(nb::repr(floor)) +
                                    ": the FPGA backend's LIF block keeps no membrane floor");
    nb::object tau = attr(node, "tau");
    nb::object n;
    if (PyLong_Check(tau.ptr()) || PyFloat_Check(tau.ptr())) {
        // A plain number, one time constant for the layer: its neurons are its thresholds.
        nb::object threshold = attr(node, "v_threshold");
        n = compare(attr(threshold, "ndim"), 0, Py_GT)
                ? to_int(item(attr(threshold, "shape"), nb::int_(0)))
                : nb::int_(1);
        tau = nb::module_::import_("numpy").attr("asarray")(tau);
    } else {
        n = compare(attr(tau, "ndim"), 0, Py_GT) ? to_int(item(attr(tau, "shape"), nb::int_(0)))
                                                 : nb::int_(1);
    }
    // Hardware takes one time constant and one threshold for the whole layer: the first.
    double tau_first =
        compare(attr(tau, "size"), 0, Py_GT) ? nb::cast<double>(to_float(first_flat(tau))) : 1.0;
    nb::object threshold_array = attr(node, "v_threshold");
    nb::object threshold = compare(attr(threshold_array, "size"), 0, Py_GT)
                               ? to_float(first_flat(threshold_array))
                               : nb::float_(1.0);
    if (tau_first == 0.0)
        raise(PyExc_ZeroDivisionError, "float division");
    return {n, threshold, 1.0 - 1.0 / tau_first};
}

nb::dict lif_layer(nb::handle node, nb::handle name, nb::handle) {
    LifFigures lif = lif_figures(node);
    nb::dict d = hls::layer("H_LIF", name);
    d["n_in"] = lif.n;
    d["n_out"] = lif.n;
    d["threshold"] = lif.threshold;
    d["leak"] = nb::float_(lif.decay);
    hls::add_precision_keys(d, node);
    return d;
}

void lif_block(hls::Block& b, nb::handle node) {
    LifFigures lif = lif_figures(node);
    b.unsigned_member("n_in", lif.n);
    b.unsigned_member("n_out", lif.n);
    b.lines.add(Text() << "    static constexpr float threshold = " << lif.threshold << "f;");
    b.lines.add(Text() << "    static constexpr float leak = "
                       << format_text(nb::float_(lif.decay), ".6f") << "f;");
}

} // namespace

NodeKind lif_row() {
    NodeKind k("LIF", EngineRule::Lif, "lif");
    k.cost = CostRule::Neurons;
    k.exact = true;
    k.hls_layer = lif_layer;
    k.hls_block_base = "lif_config";
    k.hls_block = lif_block;
    k.fpga = true;
    k.neuron_header = "complex_lif.h";
    k.cpu_limits = {{"max_neurons", 1000000}};
    k.fpga_limits = {{"max_neurons", 262144}};
    k.read_batch_op = read_lif;
    k.shape_rule = lif_shape;
    k.batch_fields = {"reset",   "multi", "max_spikes", "v_min",    "size",
                      "neurons", "decay", "v_leak",     "threshold"};
    k.batch_buffers = lif_buffers;
    k.batch_step = lif_step;
    k.fires = k.keeps_state = true;
    return k;
}

} // namespace nolar::kinds
