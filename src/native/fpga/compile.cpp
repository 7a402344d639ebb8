// compile and build_bitstream: validation, the hls4ml configuration, the header and script
// texts, and the written project.
#include "fpga/backend.hpp"
#include "fpga/project_files.hpp"
#include "fpga/scripts.hpp"

#include "graph/kinds.hpp"
#include "hls/hlsgen.hpp"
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

// The neuron headers the templates writer puts under firmware/nnet_utils/, as project paths.
nb::list template_paths() {
    nb::list paths;
    for (nb::handle name : nb::iter(import_attr("nolar.backend.fpga.templates", "TEMPLATE_NAMES")))
        paths.append((Text() << "firmware/nnet_utils/" << name).str());
    return paths;
}

const char* const kFlags[] = {"csim", "synth", "cosim", "export", "vsynth", "bitfile"};

nb::object tcl_script(const hls::ProjectOptions& o) {
    nb::object clock = checked(PyNumber_Float(o.clock_period.ptr()));
    nb::object board =
        bound("VexaConfig")(nb::arg("part") = o.part, nb::arg("clock_period_ns") = clock);
    return bound("generate_tcl")(board, nb::arg("project_name") = o.project_name);
}

[[noreturn]] void validation_failed(nb::handle result) {
    nb::str message = (Text() << "Graph validation failed: " << attr(result, "unsupported_nodes")
                              << ". Supported: " << fpga_kind_names())
                          .str();
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

} // namespace

nb::object compile(nb::handle self, nb::handle graph, nb::handle config,
                   const hls::ProjectOptions& o, nb::handle bitstream_config) {
    // A default configuration stands in for a missing one. Nothing of it is read, but building
    // it is part of compile: a host whose CompileConfig cannot be built fails here.
    if (!truthy(config))
        import_attr("nolar.backend.config", "CompileConfig")();
    nb::object result = self.attr("validate")(graph);
    if (!truthy(attr(result, "is_valid")))
        validation_failed(result);

    nb::object mapping = bound("ir_to_hls4ml_config")(graph, **o.as_kwargs());
    nb::object descriptor = import_attr("nolar.backend.config", "HardwareDescriptor")();
    nb::dict metadata;
    metadata["backend"] = "fpga";
    metadata["hls4ml_config"] = mapping;
    metadata["template_paths"] = template_paths();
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

nb::object build_bitstream(nb::handle self, nb::handle graph, const hls::ProjectOptions& o,
                           nb::handle bitstream_config, bool write_to_disk,
                           nb::handle pytorch_model) {
    nb::object flags =
        truthy(bitstream_config) ? nb::borrow(bitstream_config) : bound("BitstreamConfig")();
    nb::kwargs options = o.as_kwargs();
    options["bitstream_config"] = flags;
    // A pooling's sizes given as one number (or an array) are translated as the pairs every
    // other path reads them as; the caller's graph is not changed.
    nb::object translated = import_attr("nolar.kinds", "hls_graph")(graph);
    nb::object descriptor = self.attr("compile")(translated, **options);
    nb::object metadata = attr(descriptor, "metadata");
    nb::object mapping = item(metadata, nb::str("hls4ml_config"));

    nb::object header = bound("generate_parameters_h")(
        translated, nb::arg("default_precision") = o.default_precision,
        nb::arg("default_reuse_factor") = o.default_reuse_factor, nb::arg("io_type") = o.io_type);
    hls::check_written_types(translated);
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
