// A program run over its whole batch: the batch split into contiguous chunks that the threads
// take in turn, the GIL released while they run. The calling thread watches them: it raises a
// signal's exception (Ctrl-C) within a few hundredths of a second, and reports progress.
#pragma once

#include "batch/program.hpp"

#include <vector>

namespace nolar::batch {

// Runs every step for every sample; returns, per output of the program, whether it received a
// value. `progress` is None or a callable taking (steps done, steps), called a few times a
// second and at the end, with the GIL held.
std::vector<char> run(const Program& program, size_t threads, nb::handle progress);

} // namespace nolar::batch
