// LIF: leak, integrate, saturate, fire, reset. Its update is kinds::lif_step (lif_step.hpp),
// used by both engines; the hls4ml layer is the H_LIF of nnet_lif.h.
#include "batch/chunk.hpp"
#include "batch/op_fields.hpp"
#include "hls/layer_parts.hpp"
#include "host/errors.hpp"
#include "host/values.hpp"
#include "kinds/rows.hpp"

#include <cmath>
#include <stdexcept>

namespace nolar::kinds {
namespace {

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
        chunk.each_sample(k, in, [&](size_t i, const float* x, size_t at) {
            const float m =
                batch::lif_multi(op.size, &s.membrane[at], op.decay, op.v_leak, op.threshold, x,
                                 p.clamp, p.hi, op.reset, op.max_spikes, &s.own[at], &s.spikes[at],
                                 op.counts + (chunk.first() + i) * op.size);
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
    chunk.each_sample(k, in, [&](size_t i, const float* x, size_t at) {
        batch::lif(op.size, &s.membrane[at], op.decay, op.v_leak, op.threshold, x, p.clamp, p.hi,
                   op.reset, &s.spikes[at], op.counts + (chunk.first() + i) * op.size);
        if (op.raised)
            batch::raise_to(op.size, &s.membrane[at], op.floor);
    });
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
    k.batch_fields = {"reset",   "multi", "max_spikes", "v_min",    "size",
                      "neurons", "decay", "v_leak",     "threshold"};
    k.batch_buffers = lif_buffers;
    k.batch_step = lif_step;
    k.fires = k.keeps_state = true;
    return k;
}

} // namespace nolar::kinds
