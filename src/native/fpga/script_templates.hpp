// The texts of the generated scripts, UTF-8 with «marker» placeholders filled by fill_template.
#pragma once

namespace nolar::fpga {
extern const char* const kBuildScriptTemplate; // build.py
extern const char* const kTclScriptTemplate;   // build_prj.tcl
} // namespace nolar::fpga
