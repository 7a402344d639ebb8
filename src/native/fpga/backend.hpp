// The FPGA backend's operations, called by the `hlsflow` module's HLS4MLBackend methods.
#pragma once

#include <nanobind/nanobind.h>

namespace nolar::fpga {
namespace nb = nanobind;

// The ten node kinds (class names) the hls4ml translation takes.
extern const char* const kSupportedKinds[10];

nb::object validate(nb::handle graph);
nb::object capabilities();
nb::object constraints();

// The options shared by compile and build_bitstream, checked and converted.
struct Options {
    nb::object output_dir, project_name, part, clock_period, io_type, default_precision,
        default_reuse_factor, strategy;
};

// Checks the text and integer options (TypeError naming the argument) and converts the two
// integers; `scripts` also refuses values that would change the generated scripts.
Options read_options(const nb::handle* values, bool scripts);

// compile(graph, config, options, bitstream_config): a HardwareDescriptor; `self` validates.
nb::object compile(nb::handle self, nb::handle graph, nb::handle config, const Options& o,
                   nb::handle bitstream_config);

// build_bitstream(...): the artefacts, and the written project when `write_to_disk`.
nb::object build_bitstream(nb::handle self, nb::handle graph, const Options& o,
                           nb::handle bitstream_config, bool write_to_disk,
                           nb::handle pytorch_model);

// The texts of build.py (generate_build_script) and of hls4ml_config.json.
nb::str generate_build_script(nb::handle hls_config, nb::handle flags, nb::handle project_name);
nb::str config_document(nb::handle hls_config);

} // namespace nolar::fpga
