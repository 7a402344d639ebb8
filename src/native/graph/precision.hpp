// Precision names, their largest magnitudes, and saturation to them.
#pragma once

#include <nanobind/nanobind.h>

#include <limits>

namespace nolar {
namespace nb = nanobind;

// The table built at import: "fp32" (numpy's float32 max, as a float32 scalar), "fp16",
// "int16", "int8", "int4". The integer formats are symmetric.
nb::dict precision_table();

// Largest magnitude for `precision` in graphops' table (the fp32 value for unknown names).
// `precision` must be exactly of type str: TypeError naming "precision" otherwise.
double precision_limit(nb::handle precision);

// True when clamping to `limit` changes nothing (the full-range formats).
inline bool is_full_range(double limit) {
    return limit >= static_cast<double>(std::numeric_limits<float>::max());
}

// saturate(x, precision): `x` itself for full-range formats, else numpy's clip(x, -hi, hi).
nb::object saturate(nb::handle x, nb::handle precision);

} // namespace nolar
