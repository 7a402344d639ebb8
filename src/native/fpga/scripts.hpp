// Texts of the scripts a written FPGA project is built with, and the check that keeps the values
// inserted into them from changing what those scripts do.
#pragma once

#include "host/script_values.hpp"

#include <nanobind/nanobind.h>

namespace nolar::fpga {
namespace nb = nanobind;

// The HLS TCL build script for a board configuration (`part`, `clock_period_ns`,
// `clock_uncertainty_pct` read from `config`).
nb::str generate_tcl(nb::handle config, nb::handle project_name);

} // namespace nolar::fpga
