// compile and build_bitstream: validation, the hls4ml configuration, the header and script
// texts, and the written project.
#include "fpga/backend.hpp"
#include "fpga/project_files.hpp"
#include "fpga/scripts.hpp"

#include "host/arguments.hpp"
#include "host/errors.hpp"
#include "host/text.hpp"
#include "host/values.hpp"

namespace nolar::fpga {
namespace {

const char* const kModule = "nolar.backend.fpga.hlsflow";

// A name the module bound at import (looked up on each use, so it can be replaced).
nb::object bound(const char* name) {
    return import_attr(kModule, name);
}

const char* const kTemplatePaths[] = {
    "firmware/nnet_utils/if_model.h",
    "firmware/nnet_utils/lif_model.h",
    "firmware/nnet_utils/lif_subtractive_model.h",
    "firmware/nnet_utils/complex_lif.h",
};

const char* const kFlags[] = {"csim", "synth", "cosim", "export", "vsynth", "bitfile"};

nb::kwargs config_options(const Options& o) {
    nb::kwargs kw;
    kw["output_dir"] = o.output_dir;
    kw["project_name"] = o.project_name;
    kw["part"] = o.part;
    kw["clock_period"] = o.clock_period;
    kw["io_type"] = o.io_type;
    kw["default_precision"] = o.default_precision;
    kw["default_reuse_factor"] = o.default_reuse_factor;
    kw["strategy"] = o.strategy;
    return kw;
}

nb::object tcl_script(const Options& o) {
    nb::object clock = checked(PyNumber_Float(o.clock_period.ptr()));
    nb::object board =
        bound("VexaConfig")(nb::arg("part") = o.part, nb::arg("clock_period_ns") = clock);
    return bound("generate_tcl")(board, nb::arg("project_name") = o.project_name);
}

[[noreturn]] void validation_failed(nb::handle result) {
    nb::list kinds;
    for (const char* kind : kSupportedKinds)
        kinds.append(kind);
    nb::str message = (Text() << "Graph validation failed: " << attr(result, "unsupported_nodes")
                              << ". Supported: " << kinds)
                          .str();
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

} // namespace

Options read_options(const nb::handle* v, bool scripts) {
    const char* const names[] = {"output_dir",           "project_name", "part",
                                 "clock_period",         "io_type",      "default_precision",
                                 "default_reuse_factor", "strategy"};
    Options o;
    for (int i : {0, 1, 2, 4, 5, 7})
        check_exact_text_argument(v[i], names[i]);
    o.clock_period = integer_argument(v[3], "clock_period");
    o.default_reuse_factor = integer_argument(v[6], "default_reuse_factor");
    if (scripts) {
        check_script_value(v[0], "output_dir", /*spaces=*/true);
        for (int i : {1, 2, 4})
            check_script_value(v[i], names[i]);
    }
    o.output_dir = nb::borrow(v[0]);
    o.project_name = nb::borrow(v[1]);
    o.part = nb::borrow(v[2]);
    o.io_type = nb::borrow(v[4]);
    o.default_precision = nb::borrow(v[5]);
    o.strategy = nb::borrow(v[7]);
    return o;
}

nb::object compile(nb::handle self, nb::handle graph, nb::handle config, const Options& o,
                   nb::handle bitstream_config) {
    if (!truthy(config))
        import_attr("nolar.backend.config", "CompileConfig")(); // a default; nothing read
    nb::object result = self.attr("validate")(graph);
    if (!truthy(attr(result, "is_valid")))
        validation_failed(result);

    nb::object mapping = bound("ir_to_hls4ml_config")(graph, **config_options(o));
    nb::list template_paths;
    for (const char* path : kTemplatePaths)
        template_paths.append(path);
    nb::object descriptor = import_attr("nolar.backend.config", "HardwareDescriptor")();
    nb::dict metadata;
    metadata["backend"] = "fpga";
    metadata["hls4ml_config"] = mapping;
    metadata["template_paths"] = template_paths;
    metadata["target_parts"] = bound("VEXA_PARTS");
    descriptor.attr("metadata") = metadata;

    if (!bitstream_config.is_none()) {
        nb::str script = generate_build_script(mapping, bitstream_config, o.project_name);
        nb::object tcl = tcl_script(o);
        nb::dict flags;
        for (const char* flag : kFlags)
            flags[flag] = attr(bitstream_config, flag);
        nb::dict bitstream;
        bitstream["enabled"] = true;
        bitstream["config"] = flags;
        bitstream["build_script"] = script;
        bitstream["tcl_script"] = tcl;
        metadata["bitstream"] = bitstream;
    }
    return descriptor;
}

nb::object build_bitstream(nb::handle self, nb::handle graph, const Options& o,
                           nb::handle bitstream_config, bool write_to_disk,
                           nb::handle pytorch_model) {
    nb::object flags =
        truthy(bitstream_config) ? nb::borrow(bitstream_config) : bound("BitstreamConfig")();
    nb::kwargs options = config_options(o);
    options["bitstream_config"] = flags;
    nb::object descriptor = self.attr("compile")(graph, **options);
    nb::object metadata = attr(descriptor, "metadata");
    nb::object mapping = item(metadata, nb::str("hls4ml_config"));

    nb::object header = bound("generate_parameters_h")(
        graph, nb::arg("default_precision") = o.default_precision,
        nb::arg("default_reuse_factor") = o.default_reuse_factor, nb::arg("io_type") = o.io_type);
    nb::str script = generate_build_script(mapping, flags, o.project_name);
    nb::object tcl = tcl_script(o);

    nb::dict result;
    result["hls4ml_config"] = mapping;
    result["parameters_h"] = header;
    result["build_script"] = script;
    result["tcl_script"] = tcl;
    result["template_paths"] = item(metadata, nb::str("template_paths"));
    result["descriptor"] = descriptor;
    if (!write_to_disk)
        return result;

    // Every text is formed before the first write: a value that cannot be written fails here,
    // leaving an existing project as it was.
    nb::str document = config_document(mapping);

    nb::list written;
    make_directory(o.output_dir);
    nb::object firmware = join_path(o.output_dir, "firmware");
    make_directory(firmware);
    auto write = [&](nb::handle directory, const char* name, nb::handle text) {
        nb::object path = join_path(directory, name);
        write_text_file(path, text);
        written.append(path);
    };
    write(firmware, "parameters.h", header);
    for (nb::handle path : nb::iter(bound("write_templates")(o.output_dir)))
        written.append(path);
    write(o.output_dir, "build.py", script);
    write(o.output_dir, "build_prj.tcl", tcl);
    write(o.output_dir, "hls4ml_config.json", document);
    if (!pytorch_model.is_none()) {
        nb::object path = join_path(o.output_dir, "model.pt");
        nb::object error = save_model(pytorch_model, path);
        if (error.is_none())
            written.append(path);
        else
            result["pytorch_model_save_error"] = error;
    }
    result["written_files"] = written;
    return result;
}

} // namespace nolar::fpga
