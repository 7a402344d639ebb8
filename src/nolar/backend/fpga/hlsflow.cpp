// Module nolar.backend.fpga.hlsflow: the FPGA backend (validate, compile, build_bitstream,
// capabilities, constraints) and the build-script generator, registered as "fpga" when the
// module is imported.
#include "fpga/backend.hpp"
#include "graph/kinds.hpp"
#include "hls/project_options.hpp"
#include "host/arguments.hpp"
#include "host/errors.hpp"
#include "host/function.hpp"
#include "host/records.hpp"
#include "host/values.hpp"

#include <string>

namespace nb = nanobind;
using nolar::Args;
using nolar::Param;

namespace {

// Binds the Python face of the FPGA backend. Small adapters pull arguments out of Args by
// parameter name and hand them to the nolar::fpga functions, which do the work and return Python
// objects. backend_class gathers the method adapters into HLS4MLBackend, and
// bitstream_config_class makes the record that carries the build flags. Module initialisation
// first re-exports names from sibling modules, then builds the two classes and
// generate_build_script, and finally creates one backend instance and registers it, so a
// successful import is what makes the backend available.
const char* const kModule = "nolar.backend.fpga.hlsflow";

const char* const kModuleDoc =
    "FPGA backend: NOLAR IR graphs translated into hls4ml projects.\n\n"
    "compile validates a graph against the supported layer kinds and builds the hls4ml\n"
    "configuration; build_bitstream adds parameters.h, build.py and the HLS TCL script and can\n"
    "write them, with the neuron header templates and the model, as a project directory.\n"
    "Nothing here runs hls4ml, Vivado or Vitis: the written scripts do, later.";

// The class description, naming the supported kinds as the kind table gives them.
std::string backend_doc() {
    // Taken from the kind table when the class is built, so the description follows the table
    // without a second list to maintain.
    nb::list kinds = nolar::fpga_kind_names();
    std::string names;
    // The first position is tested before the last, so a single kind gets no separator. Two kinds
    // give "A and B", three give "A, B and C".
    for (size_t i = 0; i < kinds.size(); ++i)
        names += (i == 0 ? "" : i + 1 == kinds.size() ? " and " : ", ") + nolar::utf8(kinds[i]);
    return "FPGA backend generating hls4ml projects for NOLAR IR graphs.\n\nSupports " + names +
           " nodes (by class name) in acyclic graphs; the whole model maps to one IP core.";
}

const char* const kFlagsDoc =
    "Build flags of an hls4ml bitstream build.\n\n"
    "csim, synth, cosim, export and vsynth are passed to hls4ml's build call by the generated\n"
    "build.py; bitfile is the default of its bitstream switch.";

// A record built without arguments asks for synth, export, vsynth and bitfile, and leaves both
// simulations, csim and cosim, off.
nb::object bitstream_config_class() {
    // Each flag has the same type and differs in name, default and description, so the lambda
    // fixes the rest of the FieldDef.
    auto flag = [](const char* name, bool value, const char* doc) {
        return nolar::FieldDef{name, "bool", nb::bool_(value), false, doc};
    };
    return nolar::make_dataclass(kModule, "BitstreamConfig", kFlagsDoc,
                                 {
                                     flag("csim", false, "Run C simulation."),
                                     flag("synth", true, "Run HLS synthesis."),
                                     flag("cosim", false, "Run co-simulation."),
                                     flag("export", true, "Export the IP core."),
                                     flag("vsynth", true, "Run Vivado synthesis."),
                                     flag("bitfile", true, "Generate the bitstream file."),
                                 });
}

// Parameters shared by compile and build_bitstream, after `graph` (and compile's `config`).
std::vector<Param> option_params() {
    // The project options come from the same function that hlsgen uses for ir_to_hls4ml_config, so
    // an option added there shows up in all three signatures. The None default keeps
    // bitstream_config optional for compile and build_bitstream.
    return nolar::joined(nolar::hls::project_option_params(),
                         {Param("bitstream_config", "Optional[BitstreamConfig]", nb::none())});
}

// The check depends on the graph alone; self is not read.
nb::object validate(const Args& a) {
    return nolar::fpga::validate(a["graph"]);
}

// The options are read into one ProjectOptions value first, so an error raised while reading them
// surfaces before fpga::compile is entered. bitstream_config is not among those options and
// travels separately, None included.
nb::object compile(const Args& a) {
    nolar::hls::ProjectOptions o = nolar::hls::read_project_options(a, /*scripts=*/false);
    return nolar::fpga::compile(a["self"], a["graph"], a["config"], o, a["bitstream_config"]);
}

nb::object build_bitstream(const Args& a) {
    // The same parameters as in compile, but read with scripts set to true, since this path always
    // produces the script texts, whereas compile does so when given a bitstream_config.
    nolar::hls::ProjectOptions o = nolar::hls::read_project_options(a, /*scripts=*/true);
    return nolar::fpga::build_bitstream(a["self"], a["graph"], o, a["bitstream_config"],
                                        nolar::truthy(a["write_to_disk"]), a["pytorch_model"]);
}

// Args stays unnamed because the answer depends on no argument; the parameter is there to match
// the signature the method table expects.
nb::object capabilities(const Args&) {
    return nolar::fpga::capabilities();
}

nb::object constraints(const Args&) {
    return nolar::fpga::constraints();
}

// A module-level function without self. Unlike in compile, bitstream_config has no default here,
// so the caller must supply one.
nb::object generate_build_script(const Args& a) {
    return nolar::fpga::generate_build_script(a["hls_config"], a["bitstream_config"],
                                              a["project_name"]);
}

// Builds the class from a namespace dictionary: the class attribute name, then the five methods.
// The Param names below are the keys the adapters look up with a["..."], so renaming a parameter
// means changing both places.
nb::object backend_class() {
    nb::dict members;
    members["name"] = "fpga";
    nolar::add_methods(
        members, kModule, "HLS4MLBackend",
        {
            {"validate",
             {Param("self"), Param("graph", "ir.Graph")},
             "ValidationResult",
             "Check the graph: nodes present, edge ends known, every node of a supported kind.",
             validate},
            {"compile",
             nolar::joined({Param("self"), Param("graph", "ir.Graph"),
                            Param("config", "Optional[CompileConfig]", nb::none())},
                           option_params()),
             "HardwareDescriptor",
             "Validate the graph and build its hls4ml configuration; the descriptor's metadata\n"
             "holds it with the template paths and the boards, and with bitstream_config also\n"
             "the build.py and TCL texts. Raises ValueError for an invalid graph.",
             compile},
            {"build_bitstream",
             nolar::joined(
                 nolar::joined({Param("self"), Param("graph", "ir.Graph")}, option_params()),
                 {Param("write_to_disk", "bool", nb::bool_(false)),
                  Param("pytorch_model", "Optional[Any]", nb::none())}),
             "Dict[str, Any]",
             "Every artefact of an hls4ml project: configuration, parameters.h, build.py, the\n"
             "TCL script, template paths and the descriptor. With write_to_disk the project is\n"
             "written to output_dir (with model.pt when a model is given) and written_files\n"
             "lists the paths; a failed model save is reported in pytorch_model_save_error.",
             build_bitstream},
            {"get_capabilities",
             {Param("self")},
             "BackendCapabilities",
             "Supported kinds, precisions and per-kind limits (information only).",
             capabilities},
            {"get_constraints",
             {Param("self")},
             "'HardwareSpec'",
             "Hardware limits of the default target (XCZU9EG, one IP core).",
             constraints},
        });
    // The base class is fetched while this module is still being initialised, so
    // nolar.backend.base must be importable without needing a finished hlsflow.
    nb::object base = nolar::import_attr("nolar.backend.base", "BackendBase");
    // The string returned by backend_doc lives until the end of this statement, which covers the
    // whole make_class call that reads its c_str pointer.
    return nolar::make_class(kModule, "HLS4MLBackend", backend_doc().c_str(), base, members);
}

} // namespace

// The name given here becomes part of the init symbol Python looks for, so it must match the file
// name of the extension module.
NB_MODULE(hlsflow, m) {
    m.doc() = kModuleDoc;
    m.attr("BackendBase") = nolar::import_attr("nolar.backend.base", "BackendBase");
    for (const char* name :
         {"BackendCapabilities", "CompileConfig", "HardwareDescriptor", "ValidationResult"})
        m.attr(name) = nolar::import_attr("nolar.backend.config", name);
    // Has to be set before the end of this function, where the backend is registered through this
    // same attribute.
    m.attr("register_backend") = nolar::import_attr("nolar.backend.registry", "register_backend");
    m.attr("write_templates") =
        nolar::import_attr("nolar.backend.fpga.templates", "write_templates");
    for (const char* name : {"ir_to_hls4ml_config", "generate_parameters_h"})
        m.attr(name) = nolar::import_attr("nolar.backend.fpga.hlsgen", name);
    for (const char* name : {"VEXA_PARTS", "VexaConfig", "generate_tcl"})
        m.attr(name) = nolar::import_attr("nolar.backend.fpga.vexa", name);

    // A frozen snapshot of the kind names taken at import, from the same source as the class
    // description.
    m.attr("_SUPPORTED") = nb::frozenset(nolar::fpga_kind_names());
    m.attr("BitstreamConfig") = bitstream_config_class();
    m.attr("HLS4MLBackend") = backend_class();
    nolar::def_function(
        m, {"generate_build_script",
            {Param("hls_config", "Dict[str, Any]"), Param("bitstream_config", "BitstreamConfig"),
             Param("project_name", "str", nb::str(nolar::hls::kDefaultProjectName))},
            "str",
            "The text of build.py: loads hls4ml_config.json and model.pt beside it, converts\n"
            "the model with hls4ml, compiles it and, with --bitstream, builds the bitstream.\n"
            "Values that would change what the script does are refused with ValueError.",
            generate_build_script});
    // The attribute is turned into an object and called with no arguments, so HLS4MLBackend must
    // remain constructible without any.
    nb::object backend = nb::borrow(m.attr("HLS4MLBackend"))();
    m.attr("_fpga_backend") = backend;
    // Registration comes last: if an earlier step throws, the import fails before the registry has
    // been handed a backend whose module is incomplete.
    m.attr("register_backend")(backend);
}
