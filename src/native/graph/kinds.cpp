/*
 * Answers lookups over the node kind table: by name, by engine rule, or by a Python node's class.
 * KindClasses imports a module once, when constructed, and keeps one class per table row, so its
 * later lookups pair a row with its class by index alone. The remaining functions turn the table
 * into Python dicts, lists and tuples for hosts. Searches run in table order and stop at the first
 * match, so the order of rows decides ties.
 */
#include "graph/kinds.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace nolar {

namespace {

// Indexed by the numeric value of EngineRule, so the entries must keep the enum's order: Lif is 3
// and gives "lif". A new rule needs its name at the same position.
const char* const kEngineRuleNames[] = {"input",        "output", "affine",    "lif",
                                        "pass_through", "li",     "cuba_lif",  "conv",
                                        "pool",         "scale",  "activation"};

} // namespace

const char* engine_rule_name(EngineRule rule) {
    return kEngineRuleNames[static_cast<int>(rule)];
}

// Writes the rule only on a match; on false the caller's variable keeps its old value.
bool engine_rule_named(const std::string& name, EngineRule* rule) {
    for (size_t i = 0; i < std::size(kEngineRuleNames); ++i)
        if (name == kEngineRuleNames[i]) {
            *rule = static_cast<EngineRule>(i);
            return true;
        }
    return false;
}

const NodeKind* first_kind_with(EngineRule rule) {
    for (const NodeKind& kind : node_kinds())
        if (kind.engine == rule)
            return &kind;
    return nullptr;
}

const NodeKind* find_kind(const char* name) {
    for (const NodeKind& kind : node_kinds())
        if (std::strcmp(kind.name, name) == 0)
            return &kind;
    return nullptr;
}

const NodeKind& kind_named(const char* name) {
    if (const NodeKind* kind = find_kind(name))
        return *kind;
    raise(PyExc_SystemError, std::string("no node kind named ") + name);
}

KindClasses::KindClasses(const char* module) {
    nb::object m = checked(PyImport_ImportModule(module));
    // A class missing from the module makes construction fail here, rather than at a later lookup.
    for (const NodeKind& kind : node_kinds())
        classes_.push_back(attr(m, kind.name));
}

bool computed_by_engine(const NodeKind& kind) {
    return kind.engine != EngineRule::PassThrough;
}

bool has_cost_rule(const NodeKind& kind) {
    return kind.cost != CostRule::Fields;
}

// The filter runs before the instance test, so a rejected kind cannot hide a later one that the
// node also belongs to.
const NodeKind* KindClasses::of(nb::handle node, KindFilter relevant) const {
    const std::vector<NodeKind>& kinds = node_kinds();
    for (size_t i = 0; i < kinds.size(); ++i)
        if ((!relevant || relevant(kinds[i])) && is_instance(node, classes_[i]))
            return &kinds[i];
    return nullptr;
}

bool KindClasses::is_io(nb::handle node) const {
    const NodeKind* kind = of(node, computed_by_engine);
    return kind && (kind->engine == EngineRule::Input || kind->engine == EngineRule::Output);
}

// The returned handle owns no reference; classes_ holds it, so keep this object alive while using
// the class.
nb::handle KindClasses::cls(const char* name) const {
    const std::vector<NodeKind>& kinds = node_kinds();
    for (size_t i = 0; i < kinds.size(); ++i)
        if (std::strcmp(kinds[i].name, name) == 0)
            return classes_[i];
    raise(PyExc_SystemError, std::string("no node kind named ") + name);
}

nb::dict kind_limits(Limits NodeKind::* member) {
    nb::dict constraints;
    for (const NodeKind& kind : node_kinds()) {
        const Limits& limits = kind.*member;
        if (limits.empty())
            continue;
        nb::dict entry;
        for (auto& [name, value] : limits)
            entry[name] = value;
        constraints[kind.name] = entry;
    }
    return constraints;
}

nb::tuple kinds_as_records() {
    // Indexed by CostRule, in the enum's order: Neurons is 2 and gives "neurons".
    static const char* const cost_names[] = {"dense", "conv", "neurons", "fields"};
    nb::list records;
    for (const NodeKind& kind : node_kinds()) {
        nb::dict r;
        r["name"] = kind.name;
        r["engine"] = engine_rule_name(kind.engine);
        r["transforms"] = kind.transforms;
        r["carries_weights"] = kind.carries_weights;
        r["cost"] = cost_names[static_cast<int>(kind.cost)];
        r["hls_layer"] = kind.hls_layer != nullptr;
        r["parameters_block"] = kind.hls_block != nullptr;
        r["fpga"] = kind.fpga;
        r["exact"] = kind.exact;
        r["batched_only"] = kind.batched_only;
        r["behaviours"] = kind.behaviours;
        r["fires"] = kind.fires;
        r["has_current"] = kind.has_current;
        r["neuron_header"] =
            kind.neuron_header ? nb::object(nb::str(kind.neuron_header)) : nb::object(nb::none());
        records.append(r);
    }
    return nb::tuple(records);
}

nb::list fpga_kind_names() {
    std::vector<const char*> names;
    for (const NodeKind& kind : node_kinds())
        if (kind.fpga)
            names.push_back(kind.name);
    // Compares the characters, since the default ordering of const char* would compare addresses.
    std::sort(names.begin(), names.end(),
              [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
    nb::list out;
    for (const char* name : names)
        out.append(name);
    return out;
}

} // namespace nolar
