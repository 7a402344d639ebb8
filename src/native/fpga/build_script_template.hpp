// The build.py template: UTF-8 text with «marker» placeholders.
#pragma once

namespace nolar::fpga {
extern const char* const kBuildScriptTemplate;
} // namespace nolar::fpga
