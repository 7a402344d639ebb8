// The report text of a profile result. Values are rendered by the host's own formatting
// (`format(value, ",.4f")` and the like), so rounding, separators and the errors of odd values
// are exactly the host's.
#include "profile/profile.hpp"

#include "host/errors.hpp"
#include "host/text.hpp"
#include "host/values.hpp"

#include <string>

namespace nolar::profile {
namespace {

// A label (24 characters), a formatted value and a unit.
Text field(const char* label, nb::handle value, const char* spec, const char* unit = "") {
    return Text() << label << format_text(value, spec) << unit;
}

const std::string kRule(60, '=');
const std::string kThin(60, '-');

} // namespace

nb::object summary(nb::handle result) {
    Lines r;
    r.add(kRule.c_str());
    r.add("  NOLAR Energy Profile (ESTIMATED)");
    r.add(kRule.c_str());
    nb::object preset = attr(result, "energy_preset");
    if (truthy(preset))
        r.add(field("  Preset:               ", preset, ""));
    else
        r.add("  Preset:               custom");
    r.add(field("  Total energy:         ", attr(result, "energy_estimate_uj"), ",.4f", " uJ"));
    r.add(field("    MAC energy:         ", attr(result, "mac_energy_uj"), ",.4f", " uJ"));
    r.add(field("    Spike energy:       ", attr(result, "spike_energy_uj"), ",.4f", " uJ"));
    r.add(field("    SRAM energy:        ", attr(result, "sram_energy_uj"), ",.4f", " uJ"));
    r.add(kThin.c_str());
    r.add(field("  MAC operations:       ", attr(result, "mac_ops"), ","));
    nb::object spikes = attr(attr(result, "spike_counts"), "values")();
    r.add(field("  Total spikes:         ", import_attr("builtins", "sum")(spikes), ","));
    r.add(field("  SRAM accesses:        ", attr(result, "total_sram_accesses"), ","));
    r.add(kThin.c_str());
    r.add(field("  Weight memory:        ", attr(result, "weight_memory_bytes"), ",", " bytes"));
    r.add(field("  State memory:         ", attr(result, "state_memory_bytes"), ",", " bytes"));
    r.add(field("  Peak activation mem:  ", attr(result, "peak_memory_bytes"), ",", " bytes"));
    r.add(field("  Latency:              ", attr(result, "total_latency_us"), ",.1f", " us"));

    nb::object per_layer = attr(result, "per_layer_energy_uj");
    if (truthy(per_layer)) {
        r.add(kThin.c_str());
        r.add("  Per-layer energy (top 10):");
        // Stable descending sort by energy: equal energies keep their mapping order.
        nb::object ranked = import_attr("builtins", "sorted")(
            attr(per_layer, "items")(), nb::arg("key") = import_attr("operator", "itemgetter")(1),
            nb::arg("reverse") = true);
        Py_ssize_t shown = 0;
        for (nb::handle entry : nb::iter(ranked)) {
            if (shown++ == 10)
                break;
            auto [name, energy] = unpack_pair(entry);
            r.add(Text() << "    " << format_text(name, "<30s") << " "
                         << format_text(energy, ",.4f") << " uJ");
        }
    }
    r.add(kRule.c_str());
    r.add("  NOTE: All energy values are analytical estimates.");
    r.add(kRule.c_str());
    return r.joined();
}

} // namespace nolar::profile
