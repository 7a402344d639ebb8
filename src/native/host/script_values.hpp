// The check that keeps a value written into a script (a TCL build script, a Python literal)
// from changing what that script does.
#pragma once

#include <nanobind/nanobind.h>

namespace nolar {
namespace nb = nanobind;

// Refuses (ValueError naming `argument`) a text that would be more than one plain word in a TCL
// command or more than a plain string in a Python literal: whitespace and control characters,
// quotes, backslashes, TCL brackets, braces, `$` and `;`. Ordinary names, part numbers and paths
// pass unchanged. `spaces` allows blanks inside (a path inside a Python string literal).
void check_script_value(nb::handle text, const char* argument, bool spaces = false);

} // namespace nolar
