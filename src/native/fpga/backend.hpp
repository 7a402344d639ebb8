// The FPGA backend's operations, called by the `hlsflow` module's HLS4MLBackend methods.
#pragma once

#include "hls/project_options.hpp"

#include <nanobind/nanobind.h>

namespace nolar::fpga {
namespace nb = nanobind;

nb::object validate(nb::handle graph);
nb::object capabilities();
nb::object constraints();

// compile(graph, config, options, bitstream_config): a HardwareDescriptor; `self` validates.
nb::object compile(nb::handle self, nb::handle graph, nb::handle config,
                   const hls::ProjectOptions& o, nb::handle bitstream_config);

// build_bitstream(...): the artefacts, and the written project when `write_to_disk`.
nb::object build_bitstream(nb::handle self, nb::handle graph, const hls::ProjectOptions& o,
                           nb::handle bitstream_config, bool write_to_disk,
                           nb::handle pytorch_model);

// The texts of build.py (generate_build_script) and of hls4ml_config.json.
nb::str generate_build_script(nb::handle hls_config, nb::handle flags, nb::handle project_name);
nb::str config_document(nb::handle hls_config);

} // namespace nolar::fpga
