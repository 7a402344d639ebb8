// The analytical half of a profile: memory held by the nodes, multiply-accumulates, SRAM
// words, and the energy they cost on the target device, whole-model, per layer and per core.
// Counts are exact host integers and energies host floats, computed in the order of the
// model's formulas so that every figure equals the host's evaluation of them.
#include "profile/profile.hpp"

#include "host/arguments.hpp"
#include "host/values.hpp"

#include <optional>
#include <string>

namespace nolar::profile {
namespace {

// Looked up only on nodes that are not data records. No name here is also in kStateAttrs, so one
// attribute is not counted as both weight and state.
const char* const kWeightAttrs[] = {"weight",      "bias",  "running_mean",
                                    "running_var", "gamma", "beta"};

bool is_state_attr(const std::string& name) {
    for (const char* state : kStateAttrs)
        if (name == state)
            return true;
    return false;
}

Number nbytes(nb::handle array) {
    return Number(attr(array, "nbytes"));
}

Number dim(nb::handle array, long i) {
    return Number(item(attr(array, "shape"), nb::int_(i)));
}

// The product of all dimensions, as an integer (1 for a 0-d shape).
Number shape_product(nb::handle array) {
    // A weight of shape (8, 3, 5, 5) gives 600; a zero dimension gives 0.
    Number product = 1;
    for (nb::handle d : nb::iter(attr(array, "shape")))
        product = product * Number(nb::borrow(d));
    return Number(checked(PyNumber_Long(product.object().ptr())));
}

// The comparison can raise in Python; checked_status stands between that failure and the plain yes
// or no.
bool ndim_is(nb::handle array, long n) {
    return checked_status(
               PyObject_RichCompareBool(attr(array, "ndim").ptr(), nb::int_(n).ptr(), Py_EQ)) == 1;
}

bool ndim_at_least(nb::handle array, long n) {
    return checked_status(
               PyObject_RichCompareBool(attr(array, "ndim").ptr(), nb::int_(n).ptr(), Py_GE)) == 1;
}

// A field's name in two forms: the Python object for looking the attribute up, the text for
// matching it against names.
struct Field {
    nb::object name;
    std::string text;
};

// The field names of a data-record node in declaration order; nothing for other nodes.
std::optional<std::vector<Field>> declared_fields(nb::handle node) {
    // A missing attribute is an ordinary answer here, not an error. Callers must tell nullopt from
    // an empty list: a record without fields is still a record, and account_memory does not try
    // the fixed names on it.
    PyObject* table = nullptr;
    if (checked_status(
            PyObject_GetOptionalAttrString(node.ptr(), "__dataclass_fields__", &table)) == 0)
        return std::nullopt;
    // Only the attribute's presence matters, but the lookup returned a new reference that has to
    // be given back.
    Py_DECREF(table);
    std::vector<Field> fields;
    for (nb::handle f : nb::iter(import_attr("dataclasses", "fields")(node))) {
        nb::object name = attr(f, "name");
        fields.push_back({name, utf8(name)});
    }
    return fields;
}

// Matches anywhere in the name, so "weight" is also found in "cheap_weight"; count_macs has to
// tell the two apart itself.
bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// A node's core: its `core_id` when true, truncated to an integer; otherwise core 0.
nb::object core_of(nb::handle name, nb::handle node) {
    nb::object core = attr_or_none(node, "core_id");
    if (!truthy(core))
        return nb::int_(0);
    if (!is_real_number(core))
        raise(PyExc_TypeError,
              "node '" + str_of(name) + "': core_id must be a number, not " + class_name(core));
    return checked(PyNumber_Long(core.ptr()));
}

// counts[key] += amount, starting from 0.
void add_to(nb::dict& counts, nb::handle key, const Number& amount) {
    // A null result means either an absent key or a failed lookup, so the error indicator decides.
    // The reference is borrowed, hence nb::borrow before the value is used.
    PyObject* before = PyDict_GetItemWithError(counts.ptr(), key.ptr());
    if (!before && PyErr_Occurred())
        raise_current();
    counts[key] = (before ? Number(nb::borrow(before)) + amount : amount).object();
}

Number get_or(const nb::dict& counts, nb::handle key, const Number& absent) {
    PyObject* value = PyDict_GetItemWithError(counts.ptr(), key.ptr());
    if (!value && PyErr_Occurred())
        raise_current();
    return value ? Number(nb::borrow(value)) : absent;
}

// The neuron count is the first dimension of the threshold array, whatever further dimensions it
// has.
Number n_neurons(nb::handle lif) {
    return dim(attr(lif, "v_threshold"), 0);
}

// The node's kind among those with a cost rule of their own (null: the field rule).
const NodeKind* costed_kind(const Model& m, nb::handle node) {
    return m.kinds.of(node, has_cost_rule);
}

bool is_array(const Model& m, nb::handle value) {
    return is_instance(value, m.ndarray);
}

// Energy of one Dense or Conv layer: its MACs over the run plus its own weight words read once.
struct LayerCost {
    Number macs, words;
};

// The MACs cover the whole run, the words a single read of the weights. A Dense weight of 4 x 3
// float32 with a bias of 4 over 10 steps gives 120 MACs and (48 + 16 + 3) // 4 = 16 words.
LayerCost weighted_layer_cost(const Model& m, nb::handle node, bool conv) {
    nb::object weight = attr(node, "weight");
    Number macs = conv ? shape_product(weight) : dim(weight, 0) * dim(weight, 1);
    Number bytes = nbytes(weight);
    nb::object bias = attr(node, "bias");
    if (!bias.is_none())
        bytes = bytes + nbytes(bias);
    // Weight and bias bytes are summed before rounding up to four-byte words, so two odd sizes are
    // rounded once: 5 + 5 bytes make 3 words, not 4.
    return {macs * m.n_steps, (bytes + Number(3)).floor_div(Number(4))};
}

} // namespace

// Data records are judged by their declared fields, other nodes by the two fixed name lists. An
// array under an unlisted name therefore counts as weight on a record and is left out on any other
// node.
Memory account_memory(const Model& m) {
    Memory memory;
    for (auto& [name, node] : m.nodes) {
        if (m.kinds.is_io(node))
            continue;
        if (auto fields = declared_fields(node)) {
            // Every array field counts, as state when it is a neuron-state name.
            for (const Field& f : *fields) {
                nb::object value = attr_or_none(node, f.name);
                if (is_array(m, value))
                    (is_state_attr(f.text) ? memory.state : memory.weight) += nbytes(value);
            }
            continue;
        }
        for (const char* attr_name : kWeightAttrs) {
            nb::object value = attr_or_none(node, attr_name);
            if (is_array(m, value))
                memory.weight += nbytes(value);
        }
        for (const char* attr_name : kStateAttrs) {
            nb::object value = attr_or_none(node, attr_name);
            if (is_array(m, value))
                memory.state += nbytes(value);
        }
    }
    return memory;
}

// Counts a single step; the caller multiplies by the step count, so multiplying here as well would
// count the steps twice.
Number count_macs(const Model& m) {
    Number total = 0;
    for (auto& [name, node] : m.nodes) {
        const NodeKind* kind = costed_kind(m, node);
        CostRule rule = kind ? kind->cost : CostRule::Fields;
        if (rule == CostRule::Dense) {
            nb::object weight = attr(node, "weight");
            total += dim(weight, 0) * dim(weight, 1);
        } else if (rule == CostRule::Conv) {
            total += shape_product(attr(node, "weight")); // one MAC per weight element
        } else if (auto fields = declared_fields(node)) { // neurons included
            for (const Field& f : *fields) {
                // "weight" is a weight field, "cheap_weight" a cheap one, "cheap_bias" neither.
                bool weight_field = contains(f.text, "weight") && !contains(f.text, "cheap");
                bool cheap_field = !weight_field && contains(f.text, "cheap_weight");
                if (!weight_field && !cheap_field)
                    continue;
                nb::object value = attr_or_none(node, f.name);
                if (!is_array(m, value))
                    continue;
                // A one-dimensional weight adds nothing. A cheap weight leaves out its second
                // dimension: shape (16, 1, 3, 3) adds 16 * 3 * 3 = 144.
                if (weight_field && ndim_at_least(value, 2))
                    total += shape_product(value);
                else if (cheap_field && ndim_is(value, 4))
                    total += dim(value, 0) * dim(value, 2) * dim(value, 3);
            }
        }
    }
    return total;
}

// Rounds the whole model's weight bytes up once, so the reads can come out lower than the sum of
// the layers' words, each of which is rounded by itself.
SramAccesses count_sram(const Model& m, const Number& weight_bytes) {
    SramAccesses sram;
    sram.reads = (weight_bytes + Number(3)).floor_div(Number(4));
    for (auto& [name, node] : m.nodes) {
        if (!m.kinds.of(node, [](const NodeKind& k) { return k.cost == CostRule::Neurons; }))
            continue;
        // 100 neurons over 10 steps add 1000 reads and 1000 writes.
        Number traffic = n_neurons(node) * m.n_steps;
        sram.reads += traffic;
        sram.writes += traffic;
    }
    return sram;
}

// Works out the whole-model totals from the counts passed in, then walks the nodes once for the
// per-layer figures while gathering counts per core, and prices the cores last. `mac_ops` must
// already cover all steps. The layers need not add up to the total: a node under the field rule
// has its MACs in the total but gets no layer energy.
void estimate_energy(const Model& m, const Number& mac_ops, const SramAccesses& sram,
                     const TimedRun& run, nb::handle preset_name, nb::handle result) {
    const Coefficients& k = m.k;
    const Number mega = Number::real(1e6); // picojoules per microjoule
    const nb::dict& spike_counts = run.spike_counts;
    const nb::dict& per_node_latency = run.per_node_latency;

    // Whole-model totals.
    Number total_spikes = Number(import_attr("builtins", "sum")(spike_counts.values()));
    Number mac_pj = mac_ops * k.mac;
    Number spike_pj = total_spikes * k.spike;
    Number sram_pj = sram.reads * k.sram_read + sram.writes * k.sram_write;
    // Float addition depends on grouping, so reordering these terms could change the last digits
    // of the figure.
    Number total_pj = mac_pj + spike_pj + sram_pj;
    result.attr("energy_estimate_uj") = (total_pj / mega).object();
    result.attr("mac_energy_uj") = (mac_pj / mega).object();
    result.attr("spike_energy_uj") = (spike_pj / mega).object();
    result.attr("sram_energy_uj") = (sram_pj / mega).object();
    result.attr("energy_preset") = preset_name;

    // Per node, attributed to its core.
    nb::dict per_core_latency, per_layer, utilization;
    nb::dict core_macs, core_spikes, core_sram;
    for (auto& [name, node] : m.nodes) {
        if (m.kinds.is_io(node))
            continue;
        nb::object core = core_of(name, node);
        Number layer_pj = Number::real(0.0);
        // A node without a timing adds no entry, so a core none of whose nodes was timed is
        // missing from the result rather than shown as zero.
        if (PyObject* latency = PyDict_GetItemWithError(per_node_latency.ptr(), name.ptr()))
            per_core_latency[core] =
                (get_or(per_core_latency, core, Number::real(0.0)) + Number(nb::borrow(latency)))
                    .object();
        else if (PyErr_Occurred())
            raise_current();
        const NodeKind* kind = costed_kind(m, node);
        CostRule rule = kind ? kind->cost : CostRule::Fields;
        if (rule == CostRule::Dense || rule == CostRule::Conv) {
            LayerCost cost = weighted_layer_cost(m, node, rule == CostRule::Conv);
            layer_pj = cost.macs * k.mac + cost.words * k.sram_read;
            add_to(core_macs, core, cost.macs);
            add_to(core_sram, core, cost.words);
        } else if (rule == CostRule::Neurons) {
            // Neurons with no recorded spikes count as 0 and still pay for reading and writing
            // their state at each step.
            Number spikes = get_or(spike_counts, name, 0);
            Number neuron_steps = n_neurons(node) * m.n_steps;
            layer_pj = spikes * k.spike + neuron_steps * (k.sram_read + k.sram_write);
            Number one = 1;
            // Spikes per neuron and step: 50 spikes from 100 neurons over 10 steps give 0.05. The
            // floor of one keeps a run of no steps from dividing by zero.
            utilization[name] = (spikes / (neuron_steps > one ? neuron_steps : one)).object();
        }
        // Layers that cost nothing are left out, so a reader of the result must not expect a key
        // for each node.
        if (layer_pj > Number(0))
            per_layer[name] = (layer_pj / mega).object();
        // Outside the rule branches on purpose of the count: whatever node has an entry in
        // spike_counts adds to its core, not just those under the Neurons rule.
        if (PyObject* spikes = PyDict_GetItemWithError(spike_counts.ptr(), name.ptr()))
            add_to(core_spikes, core, Number(nb::borrow(spikes)));
        else if (PyErr_Occurred())
            raise_current();
    }

    // Per core: MACs, spikes and weight words (read coefficient only) of its nodes.
    nb::dict per_core_energy;
    // Walks all three count dictionaries because a core may appear in only one of them, such as a
    // core holding neurons alone. The membership test prices a core once, at its first appearance.
    for (const nb::dict* counts : {&core_macs, &core_spikes, &core_sram})
        for (auto [core, unused] : *counts) {
            (void)unused;
            if (checked_status(PyDict_Contains(per_core_energy.ptr(), core.ptr())))
                continue;
            // The neurons' state reads and writes are in the total and in their layer's energy but
            // not in this sum, so the cores can add up to less than the whole model.
            Number core_pj = get_or(core_macs, core, 0) * k.mac +
                             get_or(core_spikes, core, 0) * k.spike +
                             get_or(core_sram, core, 0) * k.sram_read;
            per_core_energy[core] = (core_pj / mega).object();
        }
    result.attr("per_core_latency") = per_core_latency;
    result.attr("per_layer_energy_uj") = per_layer;
    result.attr("neuron_utilization") = utilization;
    result.attr("per_core_energy") = per_core_energy;
}

} // namespace nolar::profile
