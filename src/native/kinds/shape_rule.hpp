// A kind's shape rule: the output shape of one node from its combined input's shape and its
// attributes, with the findings that say what the engines would resolve silently or refuse.
// The shape pass (graph/shape_pass.cpp) calls each computed kind's rule; the checks several
// kinds share (parameters, biases, time constants, resets) are declared here, each worded once.
#pragma once

#include "batch/program.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nolar::kinds {
namespace nb = nanobind;

using Shape = std::vector<int64_t>;

struct Finding {
    const char* severity; // "error" or "warning"
    std::string code, message;
};

// The host types the rules test values against, resolved once per pass.
struct HostTypes {
    HostTypes();
    nb::object ndarray, number, integer, floating, bool_, real;
};

// What a rule is given, and where it leaves its findings (and, for a windowed kind, its
// window over the input).
struct ShapeCall {
    nb::handle node;
    const Shape& in;
    const HostTypes& types;
    std::vector<Finding>& out;
    std::optional<batch::Window> window;

    void error(const std::string& code, const std::string& message) {
        out.push_back({"error", code, message});
    }
    void warning(const std::string& code, const std::string& message) {
        out.push_back({"warning", code, message});
    }
    // `getattr(node, name, None)`.
    nb::object field(const char* name) const;
};

// A rule (NodeKind::shape_rule) returns the output shape, or nullopt where none follows (no
// value is handed on).

// ---- reading host values as the rules see them ----

// `repr(value)`, `str(value)`, and a shape as a host tuple prints ("(3,)", "(2, 4)", "()").
std::string repr_of(nb::handle value);
std::string shape_text(const Shape& shape);
// The product of the sizes (the values a shape holds).
int64_t size_of(const Shape& shape);
bool is_array(const ShapeCall& c, nb::handle value);
// An array, an int, a float or a numpy scalar: what a parameter may be.
bool is_number_or_array(const ShapeCall& c, nb::handle value);
// A whole number (an int or a numpy integer, not a bool).
bool is_whole(const HostTypes& types, nb::handle value);
// A whole number's value, held to the range of int64 (beyond it, its end).
int64_t whole_value(nb::handle value);
// An array's or a number's shape (a number's is ()).
Shape shape_of(const ShapeCall& c, nb::handle value);
// A host text equal to `text` (ASCII), compared without UTF-8 (which some texts have none of).
bool is_text(nb::handle value, const char* text);
// A whole number's value, or nothing beyond int64.
std::optional<int64_t> exact_whole(nb::handle value);
// The array's `dtype.kind` letter.
char dtype_kind(nb::handle array);

// A value read as float64 (an array in C order, a number as one value), or nothing where
// numpy cannot read it so.
struct Values {
    nb::object owner;
    const float* f32 = nullptr;
    const double* f64 = nullptr;
    size_t size = 0;
    double operator[](size_t i) const { return f32 ? double(f32[i]) : f64[i]; }
};
std::optional<Values> values_of(nb::handle value);

// ---- checks several kinds share ----

// Element types and values the engine computes with wrongly or by surprise (`infinity`: +inf
// is a meaningful value here, a time constant without leak).
void array_findings(ShapeCall& c, const std::string& label, nb::handle value,
                    bool infinity = false);
// A weighted layer's bias: finite numbers, one per output (`per` names what an output is).
void bias_findings(ShapeCall& c, nb::handle bias, int64_t n, const char* code, const char* per);
// A time constant below 1 is an error, one of 1 or just above (a decay under 1%) a warning, as
// is one so long nothing leaks; `what` is the state that decays.
void tau_findings(ShapeCall& c, const std::string& label, nb::handle value, const char* code,
                  const char* what);
// The reset is one of the resets the engines compute.
void reset_findings(ShapeCall& c, const char* code);
// A neuron layer's thresholds: an array, one entry per neuron of a flat layer (or, over an
// input of more dimensions, one that fits its shape); nothing, with a finding, otherwise.
nb::object layer_thresholds(ShapeCall& c, const char* code);
// A neuron layer over an input of more than one dimension: its neurons take the input's shape,
// and each parameter must fit it (`fits_layer`).
Shape neuron_layer_findings(ShapeCall& c, const std::vector<const char*>& labels, const char* code);
// Whether a parameter fits a layer of `shape`: a number, an array that broadcasts to the shape,
// or one value per neuron in C order.
bool fits_layer(const Shape& value, const Shape& shape);

// A time constant (in steps) above which nothing leaks over any plausible run.
constexpr double kLongestTauSteps = 1e6;

// The resets and spike modes the engines compute, in the order of their codes.
extern const std::vector<const char*> kResets;
extern const std::vector<const char*> kSpikeModes;

} // namespace nolar::kinds
