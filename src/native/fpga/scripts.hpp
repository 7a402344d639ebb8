// Texts of the scripts a written FPGA project is built with, and the check that keeps the values
// inserted into them from changing what those scripts do.
#pragma once

#include <nanobind/nanobind.h>

namespace nolar::fpga {
namespace nb = nanobind;

// Refuses (ValueError naming `argument`) a text that would be more than one plain word in a TCL
// command or more than a plain string in a Python literal: whitespace and control characters,
// quotes, backslashes, TCL brackets, braces, `$` and `;`. Ordinary names, part numbers and paths
// pass unchanged. `spaces` allows blanks inside (a path inside a Python string literal).
void check_script_value(nb::handle text, const char* argument, bool spaces = false);

// The HLS TCL build script for a board configuration (`part`, `clock_period_ns`,
// `clock_uncertainty_pct` read from `config`).
nb::str generate_tcl(nb::handle config, nb::handle project_name);

} // namespace nolar::fpga
