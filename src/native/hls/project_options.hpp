// The project settings of the FPGA flow (directory, names, part, clock, I/O, precision, reuse,
// strategy): their defaults, their declared parameters and their one reader, shared by
// ir_to_hls4ml_config, the backend's compile and build_bitstream, and the script generators.
#pragma once

#include "host/function.hpp"

#include <nanobind/nanobind.h>

#include <vector>

namespace nolar::hls {
namespace nb = nanobind;

inline constexpr const char* kDefaultOutputDir = "hls4ml_project";
inline constexpr const char* kDefaultProjectName = "myproject";
inline constexpr const char* kDefaultPart = "xczu9eg-ffvb1156-2-i"; // the ZCU102's XCZU9EG
inline constexpr long kDefaultClockPeriod = 5;                      // ns
inline constexpr const char* kDefaultIoType = "io_stream";
inline constexpr const char* kDefaultPrecision = "ap_fixed<16,6>";
inline constexpr long kDefaultReuseFactor = 1;
inline constexpr const char* kDefaultStrategy = "Latency";
inline constexpr const char* kBackendName = "Vivado";

struct ProjectOptions {
    nb::object output_dir, project_name, part, clock_period, io_type, default_precision,
        default_reuse_factor, strategy;

    // The settings as keyword arguments of ir_to_hls4ml_config.
    nb::kwargs as_kwargs() const;
};

// The eight parameters, in their declared order, with their defaults.
std::vector<Param> project_option_params();

// Reads the eight parameters by name: the texts must be exactly text and the two integers are
// converted (a TypeError naming the parameter otherwise). With `scripts`, values that would
// change the generated scripts are refused too (ValueError).
ProjectOptions read_project_options(const Args& a, bool scripts);

} // namespace nolar::hls
