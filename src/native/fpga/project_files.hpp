// Writing the project directory: every file goes through the host package's atomic writer
// (nolar.backend.fpga.templates), so a failed write never leaves a half-written file where the
// finished one belongs.
#pragma once

#include <nanobind/nanobind.h>

namespace nolar::fpga {
namespace nb = nanobind;

// os.path.join(directory, name).
nb::object join_path(nb::handle directory, const char* name);

// os.makedirs(directory, exist_ok=True).
void make_directory(nb::handle directory);

// Writes `text` (UTF-8, line feeds as they are) to `path`. An OSError names `path`.
void write_text_file(nb::handle path, nb::handle text);

// torch.save(model, path) through a temporary file. Returns None on success, else the error's
// message text (a missing torch included); ordinary errors are not raised.
nb::object save_model(nb::handle model, nb::handle path);

} // namespace nolar::fpga
