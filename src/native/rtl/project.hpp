// The per-network part of an RTL project: the top module that wires the hand-written library
// (nolar/fpga/rtl/hdl: synapse and neuron layers) into a chain with its controller and
// streaming ports, the test bench, and the memory images of every weight and parameter.
#pragma once

#include <nanobind/nanobind.h>

namespace nolar::rtl {
namespace nb = nanobind;

// `design` (laid out by nolar.fpga.rtl from a checked chain):
//   {"input_size": n, "input_type": (width, fraction), "stages": [stage, ...]}
// and each stage
//   {"kind": 0 LIF / 1 CubaLIF / 2 LI, "n_in", "n_out", "reset": 0 leak / 1 subtract /
//    2 subtract_next / 3 none, "current_first": bool, "weight": (w, f), "accum": (w, f, sat),
//    "result": (w, f, sat), "param": (w, f), "membrane": (w, f, sat),
//    "weights": int64 (n_in * n_out, input-major), "bias": int64 (n_out) in the accumulator's
//    codes, "decay", "v_leak" [, "threshold", "rest"] [, "decay_syn"]: int64 (n_out)}
// Every value is checked (sizes, widths, codes within their widths) before any text is made;
// no name reaches the texts. Returns file name -> text.
nb::dict project_files(nb::handle design);

} // namespace nolar::rtl
