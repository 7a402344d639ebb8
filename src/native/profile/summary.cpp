// The report text of a profile result. Values are rendered by the host's own formatting
// (`format(value, ",.4f")` and the like), so rounding, separators and the errors of odd values
// are exactly the host's.
#include "profile/profile.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"

#include <initializer_list>
#include <string>

namespace nolar::profile {
namespace {

nb::object format(nb::handle value, const char* spec) {
    return checked(PyObject_Format(value.ptr(), nb::str(spec).ptr()));
}

// Texts joined without separator: "".join(parts).
nb::object concat(std::initializer_list<nb::handle> parts) {
    nb::list list;
    for (nb::handle part : parts)
        list.append(part);
    return nb::str("").attr("join")(list);
}

class Report {
  public:
    void line(const std::string& s) { lines_.append(text(s)); }
    void line(nb::handle s) { lines_.append(s); }
    // A label (24 characters), a formatted value and a unit.
    void field(const char* label, nb::handle value, const char* spec, const char* unit = "") {
        line(concat({nb::str(label), format(value, spec), nb::str(unit)}));
    }
    nb::object joined() const { return nb::str("\n").attr("join")(lines_); }

  private:
    nb::list lines_;
};

const std::string kRule(60, '=');
const std::string kThin(60, '-');

} // namespace

nb::object summary(nb::handle result) {
    Report r;
    r.line(kRule);
    r.line("  NOLAR Energy Profile (ESTIMATED)");
    r.line(kRule);
    nb::object preset = attr(result, "energy_preset");
    if (truthy(preset))
        r.field("  Preset:               ", preset, "");
    else
        r.line("  Preset:               custom");
    r.field("  Total energy:         ", attr(result, "energy_estimate_uj"), ",.4f", " uJ");
    r.field("    MAC energy:         ", attr(result, "mac_energy_uj"), ",.4f", " uJ");
    r.field("    Spike energy:       ", attr(result, "spike_energy_uj"), ",.4f", " uJ");
    r.field("    SRAM energy:        ", attr(result, "sram_energy_uj"), ",.4f", " uJ");
    r.line(kThin);
    r.field("  MAC operations:       ", attr(result, "mac_ops"), ",");
    nb::object spikes = attr(attr(result, "spike_counts"), "values")();
    r.field("  Total spikes:         ", import_attr("builtins", "sum")(spikes), ",");
    r.field("  SRAM accesses:        ", attr(result, "total_sram_accesses"), ",");
    r.line(kThin);
    r.field("  Weight memory:        ", attr(result, "weight_memory_bytes"), ",", " bytes");
    r.field("  State memory:         ", attr(result, "state_memory_bytes"), ",", " bytes");
    r.field("  Peak activation mem:  ", attr(result, "peak_memory_bytes"), ",", " bytes");
    r.field("  Latency:              ", attr(result, "total_latency_us"), ",.1f", " us");

    nb::object per_layer = attr(result, "per_layer_energy_uj");
    if (truthy(per_layer)) {
        r.line(kThin);
        r.line("  Per-layer energy (top 10):");
        // Stable descending sort by energy: equal energies keep their mapping order.
        nb::object ranked = import_attr("builtins", "sorted")(
            attr(per_layer, "items")(), nb::arg("key") = import_attr("operator", "itemgetter")(1),
            nb::arg("reverse") = true);
        Py_ssize_t shown = 0;
        for (nb::handle entry : nb::iter(ranked)) {
            if (shown++ == 10)
                break;
            auto [name, energy] = unpack_pair(entry);
            r.line(concat({nb::str("    "), format(name, "<30s"), nb::str(" "),
                           format(energy, ",.4f"), nb::str(" uJ")}));
        }
    }
    r.line(kRule);
    r.line("  NOTE: All energy values are analytical estimates.");
    r.line(kRule);
    return r.joined();
}

} // namespace nolar::profile
