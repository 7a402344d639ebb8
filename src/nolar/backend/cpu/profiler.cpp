// Module nolar.backend.cpu.profiler: energy presets, the profile result and its report, and the
// profiler that times a run and estimates its energy.
#include "host/arguments.hpp"
#include "host/errors.hpp"
#include "host/function.hpp"
#include "host/records.hpp"
#include "host/values.hpp"
#include "profile/profile.hpp"

namespace nb = nanobind;
using nolar::Args;
using nolar::FieldDef;
using nolar::Number;
using nolar::Param;
using nolar::profile::kEnergyOverrides;
using nolar::profile::kPresetKeys;

namespace {

// Builds the Python side of the energy profiler: a table of presets, a lookup that copies one
// record, a dataclass for results and the profiler class. The constructor settles four
// coefficients from overrides and a preset and stores them on the Python object; a later profile
// call reads them back and passes them to the C++ profiler with the graph and inputs. The built-in
// C++ rows only seed the module's table at import, and lookups go to that Python table. Classes
// and table are module attributes, so they must be set before a call needs them.
const char* const kModule = "nolar.backend.cpu.profiler";
const char* const kDefaultPreset = "neuromorphic_int8";

const char* const kModuleDoc =
    "Latency, energy and memory profiling of NOLAR IR graphs on the CPU.\n\n"
    "Latencies are host simulation times measured with the monotonic clock, not target-device\n"
    "times. Energies are analytical estimates: operation counts (MACs, spikes, SRAM word\n"
    "accesses) multiplied by the per-operation coefficients of a device preset. No hardware\n"
    "power measurement, external profiler or performance counter is used.";

const char* const kResultDoc =
    "Result of a profile run.\n\n"
    "All energy values are analytical estimates derived from operation counts (MACs, spikes,\n"
    "SRAM accesses) multiplied by configurable per-operation coefficients, not hardware\n"
    "measurements. Latencies are host simulation times (microseconds) measured with the\n"
    "monotonic clock, not target-device times.";

const char* const kProfilerDoc =
    "Times a graph's run node by node and estimates its energy, memory and utilisation.\n\n"
    "Coefficients left as None come from the energy preset. Latencies are host simulation\n"
    "times; energies are estimates from counts and coefficients; only the monotonic clock is\n"
    "read, no hardware power measurement or performance counter.";

// One built-in row. The rows below are filled by position, so a new or moved member means changing
// each of them.
struct Preset {
    const char* name;
    // Picojoules per operation, as the _pj keys that preset_table gives them show.
    double mac, spike, sram_read, sram_write;
    const char* description;
};

// Two rows hold the same four numbers because one is an alias of the other. Nothing links them in
// code, so a change to one must be repeated in its twin.
const Preset kPresets[] = {
    {"45nm_cmos", 0.9, 0.1, 5.0, 5.0, "Standard 45 nm CMOS process (Quennorz 2014)"},
    {"28nm_cmos", 0.5, 0.06, 2.5, 2.5, "28 nm CMOS process"},
    {"neuromorphic_int8", 4.6, 0.9, 5.0, 5.0, "Representative INT8 neuromorphic accelerator"},
    {"vexa_us_plus", 3.2, 0.7, 4.0, 4.0,
     "Vexa UltraScale+ XCZU9EG on ZCU102 (16 nm FinFET, 274K LUTs, 2520 DSP48, 32.1 Mb BRAM)"},
    {"zcu102", 3.2, 0.7, 4.0, 4.0, "Alias for vexa_us_plus (XCZU9EG-2FFVB1156 on ZCU102)"},
    {"vexa_7020", 6.5, 1.2, 8.0, 8.0, "Xilinx Vexa-7020 FPGA (28 nm)"},
};

nb::dict preset_table() {
    nb::dict table;
    for (const Preset& p : kPresets) {
        // A new dict for each row: one dict reused across the loop would leave all names pointing
        // at the last row's values.
        nb::dict record;
        record["mac_pj"] = p.mac;
        record["spike_pj"] = p.spike;
        record["sram_read_pj"] = p.sram_read;
        record["sram_write_pj"] = p.sram_write;
        record["description"] = p.description;
        table[p.name] = record;
    }
    return table;
}

// The module's table as it is now: entries added by the caller count.
nb::object presets() {
    return nolar::import_attr(kModule, "ENERGY_PRESETS");
}

// Returns a copy of a record from the live table, so that a caller who edits the result does not
// alter the preset for later lookups. Both get_energy_preset and the profiler's constructor come
// through here and so fail alike on an unknown name.
nb::object lookup_preset(nb::handle name) {
    nolar::check_text_argument(name, "name");
    nb::object table = presets();
    // PySequence_Contains tests the keys of a dict and answers 1, 0, or -1 with a Python error
    // set. A bare ! would take -1 for "found", hence the status check around it.
    if (!nolar::checked_status(PySequence_Contains(table.ptr(), name.ptr()))) {
        // Iterating a dict gives its keys, so the message lists the names now in the table,
        // including any added from Python.
        nb::object names = nolar::import_attr("builtins", "sorted")(table);
        nb::object listed = nb::str(", ").attr("join")(names);
        nb::object message =
            nb::str("Unknown energy preset '{}'. Available: {}").attr("format")(name, listed);
        // The error is set by hand and then thrown: python_error picks up the pending Python
        // exception, so PyErr_SetObject must come first.
        PyErr_SetObject(PyExc_KeyError, message.ptr());
        throw nb::python_error();
    }
    nb::handle dict_type = reinterpret_cast<PyObject*>(&PyDict_Type);
    return nb::borrow(dict_type)(nolar::item(table, name)); // a fresh shallow copy
}

nb::object get_energy_preset(const Args& a) {
    return lookup_preset(a["name"]);
}

nb::object summary(const Args& a) {
    return nolar::profile::summary(a["self"]);
}

// Builds the ProfileResult dataclass. The three helpers below cover number fields and dict fields;
// the preset's name is the one str field and is written out in full.
nb::object result_class() {
    nb::object dict_type = nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type));
    nb::dict members;
    nolar::add_methods(members, kModule, "ProfileResult",
                       {{"summary",
                         {Param("self")},
                         "str",
                         "The whole-model figures as a fixed-layout text report.",
                         summary}});
    auto real = [](const char* name, const char* doc) {
        return FieldDef{name, "float", nb::float_(0.0), false, doc};
    };
    auto integer = [](const char* name, const char* doc) {
        return FieldDef{name, "int", nb::int_(0), false, doc};
    };
    // The default is the dict type with the flag set, not a dict instance: one instance used as
    // default would be shared by all results, and filling one result would show up in the others.
    auto mapping = [&](const char* name, const char* annotation, const char* doc) {
        return FieldDef{name, annotation, dict_type, true, doc};
    };
    // In a dataclass the field order is also the order of positional constructor arguments, so
    // inserting a field in the middle shifts the meaning of those after it.
    return nolar::make_dataclass(
        kModule, "ProfileResult", kResultDoc,
        {
            real("total_latency_us", "Host wall-clock time of the whole timed run, us."),
            mapping("per_node_latency", "Dict[str, float]",
                    "Node name -> host time of its updates summed over timesteps, us."),
            real("energy_estimate_uj", "Estimated total energy of the run, uJ."),
            real("mac_energy_uj", "Part of the total from MAC operations, uJ."),
            real("spike_energy_uj", "Part of the total from spike events, uJ."),
            real("sram_energy_uj", "Part of the total from SRAM accesses, uJ."),
            mapping("per_layer_energy_uj", "Dict[str, float]",
                    "Node name -> estimated energy, uJ; only nodes above zero."),
            integer("peak_memory_bytes",
                    "Peak activation bytes plus weight bytes plus neuron-state bytes."),
            integer("weight_memory_bytes", "Total bytes of weight-like arrays."),
            integer("state_memory_bytes", "Total bytes of neuron-state arrays."),
            integer("total_sram_accesses", "Estimated SRAM word reads plus writes."),
            mapping("spike_counts", "Dict[str, int]",
                    "LIF node name -> total spikes over all timesteps."),
            integer("mac_ops", "Multiply-accumulate operations over all timesteps."),
            mapping("neuron_utilization", "Dict[str, float]",
                    "LIF node name -> fraction of neuron-timesteps that fired."),
            mapping("per_core_latency", "Dict[int, float]",
                    "Core id -> summed latencies of its timed nodes, us."),
            mapping("per_core_energy", "Dict[int, float]",
                    "Core id -> estimated energy of its nodes, uJ."),
            {"energy_preset", "str", nb::str(""), false,
             "Name of the energy preset of the estimate."},
        },
        members);
}

// Settles each coefficient once, at construction. Editing the preset table afterwards does not
// change a profiler that already exists.
nb::object profiler_init(const Args& a) {
    nb::handle self = a["self"];
    std::array<nb::object, 4> overrides = nolar::profile::energy_override_arguments(a);
    nb::handle preset_name = a["energy_preset"];
    nolar::check_text_argument(preset_name, "energy_preset");
    // Looked up even when all four overrides are given, so an unknown preset name raises KeyError
    // in that case too.
    nb::object preset = lookup_preset(preset_name);
    for (size_t i = 0; i < overrides.size(); ++i) {
        nb::object value = overrides[i];
        // Only None falls back to the preset; an override of 0.0 is kept. With the default preset,
        // an override of 1.0 for the coefficient paired with mac_pj and None for the rest,
        // mac_pj's 4.6 gives way to 1.0, while 0.9, 5.0 and 5.0 come from the record. The pairing
        // is by index, so kPresetKeys and kEnergyOverrides must keep the same order.
        if (value.is_none())
            value = nolar::item(preset, nb::str(kPresetKeys[i]));
        self.attr(kEnergyOverrides[i]) = value;
    }
    // Kept for profiler_profile, which passes the name on with the coefficients.
    self.attr("_preset_name") = preset_name;
    // Python requires __init__ to return None; another value would raise TypeError.
    return nb::none();
}

nb::object profiler_profile(const Args& a) {
    nb::handle self = a["self"];
    nolar::check_dict_or_none_argument(a["input_data"], "input_data");
    long long n_steps = nolar::int_argument(a["n_steps"], "n_steps");
    // Read from the object on each call, so an attribute reassigned between two profile calls
    // takes effect in the second. Coefficients is filled by position, in the order of
    // kEnergyOverrides.
    nolar::profile::Coefficients k{Number(nolar::attr(self, kEnergyOverrides[0])),
                                   Number(nolar::attr(self, kEnergyOverrides[1])),
                                   Number(nolar::attr(self, kEnergyOverrides[2])),
                                   Number(nolar::attr(self, kEnergyOverrides[3]))};
    nb::object preset_name = nolar::attr(self, "_preset_name");
    // The result class is fetched from the module at call time, which works because the module
    // body has stored it there by then.
    return nolar::profile::profile(k, preset_name, a["graph"], a["input_data"], n_steps,
                                   nolar::import_attr(kModule, "ProfileResult"));
}

// The override parameters take their names from kEnergyOverrides, the same array that names the
// attributes, so signature and stored attributes cannot drift apart.
nb::object profiler_class() {
    nb::dict members;
    nolar::add_methods(
        members, kModule, "CPUProfiler",
        {
            {"__init__",
             {Param("self"), Param(kEnergyOverrides[0], "Optional[float]", nb::none()),
              Param(kEnergyOverrides[1], "Optional[float]", nb::none()),
              Param(kEnergyOverrides[2], "Optional[float]", nb::none()),
              Param(kEnergyOverrides[3], "Optional[float]", nb::none()),
              Param("energy_preset", "str", nb::str(kDefaultPreset))},
             "None",
             "Resolve the coefficients: each None takes the preset's value.",
             profiler_init},
            {"profile",
             {Param("self"), Param("graph", "ir.Graph"),
              Param("input_data", "Optional[Dict[str, np.ndarray]]", nb::none()),
              Param("n_steps", "int", nb::int_(1))},
             "ProfileResult",
             "Run the graph for n_steps timesteps, timing every node update, and return a\n"
             "ProfileResult with latencies, memory, MAC and SRAM counts, spike counts and the\n"
             "estimated energy (whole model, per layer and per core).",
             profiler_profile},
        });
    // PyBaseObject_Type is Python's own object, so the class has no other base.
    nb::object base = nb::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return nolar::make_class(kModule, "CPUProfiler", kProfilerDoc, base, members);
}

} // namespace

NB_MODULE(profiler, m) {
    m.doc() = kModuleDoc;
    m.attr("np") = nb::module_::import_("numpy");
    // A plain, mutable dict: what callers add or change in it is seen by the next lookup.
    m.attr("ENERGY_PRESETS") = preset_table();
    m.attr("DEFAULT_ENERGY_PRESET") = kDefaultPreset;
    nb::list state_attrs;
    for (const char* name : nolar::profile::kStateAttrs)
        state_attrs.append(name);
    // Collected in a list first, then frozen, so Python code can test membership but not change
    // the set.
    m.attr("_STATE_ATTRS") = nb::frozenset(state_attrs);
    nolar::def_function(m, {"get_energy_preset",
                            {Param("name", "str")},
                            "Dict[str, Any]",
                            "A fresh copy of the named preset record (coefficients in pJ and a\n"
                            "description). Raises KeyError listing the known names.",
                            get_energy_preset});
    // Each class is built once, at import, and stored under the name that profiler_profile and
    // other modules look up.
    m.attr("ProfileResult") = result_class();
    m.attr("CPUProfiler") = profiler_class();
}
