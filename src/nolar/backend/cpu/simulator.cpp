// Module nolar.backend.cpu.simulator: the CPU backend (validate, compile, simulate,
// capabilities, constraints, profile), registered as "cpu" when the module is imported.
#include "cpu/backend.hpp"
#include "host/arguments.hpp"
#include "host/function.hpp"
#include "host/records.hpp"
#include "host/values.hpp"
#include "profile/profile.hpp"

namespace nb = nanobind;
using nolar::Args;
using nolar::FieldDef;
using nolar::Param;
using nolar::profile::kEnergyOverrides;

namespace {

// Builds the CPU backend class for Python and registers one instance of it when the module is
// imported. Most methods are thin wrappers that pass their arguments to the C++ backend; the
// batched run and the profile instead go back through Python, to nolar.simulate_batch and to
// CPUProfiler. Result classes are found by name at call time, so the module body must have stored
// them before a simulation runs. The import order matters too: base class, registry and profiler
// are loaded first, then the class is built, instantiated and registered.
const char* const kModule = "nolar.backend.cpu.simulator";

const char* const kModuleDoc =
    "Software simulator for NOLAR IR graph execution.\n\n"
    "Validates that compiled graphs execute correctly by running them in software, selects\n"
    "acyclic or cyclic execution from the graph's topology, and registers the CPU backend in\n"
    "the backend registry.";

const char* const kBackendDoc =
    "CPU software backend for NOLAR IR graphs.\n\n"
    "validate: check graph compatibility; compile: generate a hardware descriptor; simulate:\n"
    "run the graph in software for correctness validation; profile: latency, energy and memory\n"
    "estimation. Supports all IR primitives and both acyclic and cyclic graphs.";

const char* const kResultDoc =
    "Result of a CPU simulation.\n\n"
    "outputs maps output node names to output arrays; outputs_valid says whether the\n"
    "simulation completed without errors; timesteps_run is the number of timesteps executed;\n"
    "node_states is the per-node state history (when step_by_step is true); spike_counts maps\n"
    "node names to total spike counts; errors lists error messages (empty if valid).";

// Builds the SimulationResult dataclass. Dict and list fields have the type itself as default,
// with the flag set, because a single instance as default would be shared between results; plain
// values such as True and 0 can be given directly.
nb::object simulation_result_class() {
    nb::object dict_type = nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type));
    nb::object list_type = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
    return nolar::make_dataclass(
        kModule, "SimulationResult", kResultDoc,
        {
            {"outputs", "Dict[str, Any]", dict_type, true,
             "Final activation of every Output node that has one."},
            {"outputs_valid", "bool", nb::bool_(true), false,
             "False when the run stopped on an error."},
            {"timesteps_run", "int", nb::int_(0), false,
             "Timesteps requested for the run (set when the run completes)."},
            {"node_states", "List[Dict[str, Any]]", list_type, true,
             "One snapshot of every activation per timestep, when step_by_step is set."},
            {"spike_counts", "Dict[str, int]", dict_type, true,
             "Total spikes per LIF node over the run."},
            {"errors", "List[str]", list_type, true, "Error messages; empty when valid."},
        });
}

// The wrapper leaves self unused: the answer depends on the graph alone.
nb::object validate(const Args& a) {
    return nolar::cpu::validate(a["graph"]);
}
// A config left out arrives as None and is passed on as such; no default is put in its place here.
nb::object compile(const Args& a) {
    return nolar::cpu::compile(a["graph"], a["config"]);
}
nb::object capabilities(const Args&) {
    return nolar::cpu::capabilities();
}
nb::object constraints(const Args&) {
    return nolar::cpu::constraints();
}

// Unlike profile below, this makes no argument checks of its own before the call. It also passes
// self on, so the C++ simulation has the Python backend object at hand.
nb::object simulate(const Args& a) {
    // Looked up on each call, so results are instances of the class that the module holds under
    // this name at that moment.
    nb::object result_class = nolar::import_attr(kModule, "SimulationResult");
    return nolar::cpu::simulate(a["self"], a["graph"], a["input_data"], a["n_steps"],
                                a["step_by_step"], result_class);
}

// The batched engine of nolar.sim.batch, reached from the backend too.
nb::object simulate_batch(const Args& a) {
    nb::kwargs options;
    // These four travel as keywords, so their names must match the parameters of
    // nolar.simulate_batch as well as those registered in backend_class.
    for (const char* name : {"record", "threads", "precision", "progress"})
        options[name] = a[name];
    // Resolved at call time because the parent package may still be loading while this module is
    // imported, and might not have the attribute yet.
    return nolar::import_attr("nolar", "simulate_batch")(a["graph"], a["inputs"], a["n_steps"],
                                                         **options);
}

// Checks the arguments, then hands them to a new profiler exactly as given.
nb::object profile(const Args& a) {
    // The results of these four checks are dropped; they are called for the errors they raise. Bad
    // arguments are thus reported before a profiler is built. The preset's name is checked only as
    // text here: whether it exists is found out by the CPUProfiler constructor, which raises
    // KeyError if not.
    nolar::check_dict_or_none_argument(a["input_data"], "input_data");
    nolar::int_argument(a["n_steps"], "n_steps");
    nolar::check_text_argument(a["energy_preset"], "energy_preset");
    nolar::profile::energy_override_arguments(a);
    nb::kwargs options;
    // Overrides left as None are passed on too, and the constructor then replaces each of them
    // with the preset's value.
    for (const char* name : nolar::profile::kEnergyOverrides)
        options[name] = a[name];
    options["energy_preset"] = a["energy_preset"];
    // A new profiler for each call, so the coefficients of one call cannot carry over into the
    // next.
    nb::object profiler =
        nolar::import_attr("nolar.backend.cpu.profiler", "CPUProfiler")(**options);
    return profiler.attr("profile")(a["graph"], a["input_data"], a["n_steps"]);
}

// Builds the class from a dict of members, with BackendBase as its base. The key strings the
// wrappers read from Args must match the parameter names listed here.
nb::object backend_class() {
    nb::dict members;
    // A class attribute, shared by all instances.
    members["name"] = "cpu";
    // Two Python names differ from their wrappers: get_capabilities and get_constraints are served
    // by capabilities and constraints. The default preset of profile is written out here and also
    // held as kDefaultPreset in the profiler module; the two have to be changed together, or the
    // backend and a CPUProfiler built directly would start from different coefficients.
    nolar::add_methods(
        members, kModule, "CPUBackend",
        {
            {"validate",
             {Param("self"), Param("graph", "ir.Graph")},
             "ValidationResult",
             "Check the graph's structure: nodes present, every edge end a node.",
             validate},
            {"compile",
             {Param("self"), Param("graph", "ir.Graph"),
              Param("config", "Optional[CompileConfig]", nb::none())},
             "HardwareDescriptor",
             "Neuron configurations and weight tables per core, per-core schedules in\n"
             "execution order, and metadata.",
             compile},
            {"simulate",
             {Param("self"), Param("graph", "ir.Graph"),
              Param("input_data", "Optional[Dict[str, np.ndarray]]", nb::none()),
              Param("n_steps", "int", nb::int_(1)),
              Param("step_by_step", "bool", nb::bool_(false))},
             "SimulationResult",
             "Run the graph for n_steps timesteps and return a SimulationResult.\n\n"
             "Inputs are presented every step (zeros shaped by each Input's input_type when\n"
             "input_data is None). Acyclic graphs run in topological order, cyclic ones in\n"
             "insertion order. Affine outputs and LIF membranes saturate to the default\n"
             "compile precision. Errors inside the time loop are captured in the result.",
             simulate},
            {"simulate_batch",
             {Param("self"), Param("graph", "ir.Graph"), Param("inputs", "Dict[str, np.ndarray]"),
              Param("n_steps", "Optional[int]", nb::none()), Param("record", "Any", nb::tuple()),
              Param("threads", "Optional[int]", nb::none()),
              Param("precision", "Optional[str]", nb::none()),
              Param("progress", "Any", nb::bool_(false))},
             "BatchResult",
             "Simulate a batch of samples whose inputs may change every step, on every core:\n"
             "nolar.simulate_batch (see there).",
             simulate_batch},
            {"profile",
             {Param("self"), Param("graph", "ir.Graph"),
              Param("input_data", "Optional[Dict[str, np.ndarray]]", nb::none()),
              Param("n_steps", "int", nb::int_(1)),
              Param("energy_preset", "str", nb::str("neuromorphic_int8")),
              Param(kEnergyOverrides[0], "Optional[float]", nb::none()),
              Param(kEnergyOverrides[1], "Optional[float]", nb::none()),
              Param(kEnergyOverrides[2], "Optional[float]", nb::none()),
              Param(kEnergyOverrides[3], "Optional[float]", nb::none())},
             "ProfileResult",
             "Profile the graph for n_steps timesteps with a CPUProfiler built from the preset\n"
             "and overrides: host latency per node and in total, estimated energy, memory and\n"
             "neuron utilisation. Errors of the profiler propagate.",
             profile},
            {"get_capabilities",
             {Param("self")},
             "BackendCapabilities",
             "Primitives, precisions and limits this backend accepts.",
             capabilities},
            {"get_constraints",
             {Param("self")},
             "'HardwareSpec'",
             "Hardware limits of the CPU target.",
             constraints},
        });
    // Imported from Python, so nolar.backend.base must be loadable when this module is imported.
    nb::object base = nolar::import_attr("nolar.backend.base", "BackendBase");
    return nolar::make_class(kModule, "CPUBackend", kBackendDoc, base, members);
}

} // namespace

NB_MODULE(simulator, m) {
    m.doc() = kModuleDoc;
    m.attr("np") = nb::module_::import_("numpy");
    // Puts the shared configuration classes under this module's name as well, so they can be
    // imported from here; they are the same class objects, not copies.
    for (const char* name : {"BackendCapabilities", "CompileConfig", "HardwareDescriptor",
                             "NeuronConfig", "ValidationResult"})
        m.attr(name) = nolar::import_attr("nolar.backend.config", name);
    m.attr("BackendBase") = nolar::import_attr("nolar.backend.base", "BackendBase");
    m.attr("register_backend") = nolar::import_attr("nolar.backend.registry", "register_backend");
    // Loads the profiler module as a side effect. The dependency runs one way, since the profiler
    // does not import this module; an import back from there would make a cycle.
    m.attr("ProfileResult") = nolar::import_attr("nolar.backend.cpu.profiler", "ProfileResult");
    m.attr("SimulationResult") = simulation_result_class();
    nb::object backend_type = backend_class();
    m.attr("CPUBackend") = backend_type;
    // Called without arguments, so the class must remain constructible that way; an __init__ with
    // a required parameter would break the import.
    nb::object backend = backend_type();
    // The registered instance is also held by the module, so Python code can reach it without
    // going through the registry.
    m.attr("_cpu_backend") = backend;
    // Done last, when the class and its result type are already in place. An exception from the
    // registry makes the whole import fail.
    m.attr("register_backend")(backend);
}
