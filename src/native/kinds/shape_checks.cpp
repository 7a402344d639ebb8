/*
 * Turns a node's Python attributes into C++ shapes, integers and float views, and records what is
 * wrong with them as errors and warnings on a ShapeCall. A shape rule fetches a field, sorts it by
 * type, and passes it to the findings functions, which read its numbers through values_of. A bad
 * parameter is recorded and does not throw, so one pass can report several; unexpected Python
 * errors are raised instead. Sizes beyond int64 saturate, which keeps later comparisons in the
 * right order.
 */
#include "host/errors.hpp"
#include "host/values.hpp"
#include "kinds/shape_rule.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace nolar::kinds {

// reset_findings accepts exactly the kResets entries and lists them in this order in its message.
// The LIF rule quotes kSpikeModes by index, so that list needs its two entries.
const std::vector<const char*> kResets = {"leak", "subtract", "subtract_next", "none"};
const std::vector<const char*> kSpikeModes = {"single", "multi"};

namespace {

// A time constant (in steps) up to which the decay 1 - 1/tau keeps under 1% of the state.
constexpr double kNoDecayTauSteps = 1 / 0.99;

// `format(value, "g")`.
std::string g_format(double value) {
    // Six significant digits with sign and exponent fit well within 32 characters.
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

} // namespace

HostTypes::HostTypes()
    : ndarray(import_attr("numpy", "ndarray")), number(import_attr("numpy", "number")),
      integer(import_attr("numpy", "integer")), floating(import_attr("numpy", "floating")),
      bool_(import_attr("numpy", "bool_")), real(import_attr("numbers", "Real")) {}

nb::object ShapeCall::field(const char* name) const {
    return attr_or_none(node, name);
}

// The failed UTF-8 reading leaves a Python error set, which must be cleared before the interpreter
// is called again. The characters belong to the text object, so they are copied out before it is
// released.
std::string repr_of(nb::handle value) {
    nb::object text = checked(PyObject_Repr(value.ptr()));
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size))
        return std::string(data, static_cast<size_t>(size));
    PyErr_Clear(); // a repr no UTF-8 holds (a lone surrogate): its ASCII form
    return utf8(checked(PyObject_ASCII(value.ptr())));
}

// Written as Python writes a tuple: (2, 3), (3,) with its trailing comma, and () for no
// dimensions.
std::string shape_text(const Shape& shape) {
    std::string text = "(";
    for (size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + (shape.size() == 1 ? ",)" : ")");
}

int64_t size_of(const Shape& shape) {
    // Zeros are looked for first because the product could overflow before reaching one:
    // {INT64_MAX, 4, 0} would otherwise give INT64_MAX. A shape without dimensions has size 1.
    if (std::find(shape.begin(), shape.end(), 0) != shape.end())
        return 0; // whatever the other sizes
    int64_t n = 1;
    for (int64_t s : shape)
        if (__builtin_mul_overflow(n, s, &n))
            return INT64_MAX;
    return n;
}

bool is_array(const ShapeCall& c, nb::handle value) {
    return is_instance(value, c.types.ndarray);
}

// True and False pass here, since a Python bool is an int; is_whole turns them away.
bool is_number_or_array(const ShapeCall& c, nb::handle value) {
    return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) || is_array(c, value) ||
           is_instance(value, c.types.number);
}

bool is_whole(const HostTypes& types, nb::handle value) {
    return !PyBool_Check(value.ptr()) &&
           (PyLong_Check(value.ptr()) || is_instance(value, types.integer));
}

namespace {

// A whole number's value as int64, and `overflow` -1 or 1 where it lies below or above.
int64_t index_value(nb::handle value, int& overflow) {
    // PyNumber_Index refuses a float with a TypeError, so 2.0 is not quietly taken as 2.
    nb::object index = checked(PyNumber_Index(value.ptr()));
    overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // -1 is both a legal value and the failure mark, so only a pending Python error tells them
    // apart. An overflow sets no error and is reported through the flag.
    if (v == -1 && PyErr_Occurred())
        raise_current();
    return v;
}

} // namespace

// Saturates where exact_whole returns nothing: 2**70 becomes INT64_MAX, so a range test such as
// "at most 255" still fails as it should.
int64_t whole_value(nb::handle value) {
    int overflow = 0;
    const int64_t v = index_value(value, overflow);
    return overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : v;
}

// A plain number gives the same empty shape as a zero-dimensional array; a caller that must tell
// them apart asks is_array.
Shape shape_of(const ShapeCall& c, nb::handle value) {
    if (!is_array(c, value))
        return {};
    Shape shape;
    for (nb::handle s : nb::iter(attr(value, "shape")))
        shape.push_back(whole_value(s));
    return shape;
}

bool is_text(nb::handle value, const char* text) {
    // The comparison may only be given a str object, so the type test has to come first.
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

std::optional<int64_t> exact_whole(nb::handle value) {
    int overflow = 0;
    const int64_t v = index_value(value, overflow);
    return overflow ? std::nullopt : std::optional<int64_t>(v);
}

char dtype_kind(nb::handle array) {
    std::string kind = str_of(attr(attr(array, "dtype"), "kind"));
    return kind.empty() ? '?' : kind[0];
}

// Tries the cheapest reading first: contiguous float32 in place, then contiguous float64 in place,
// then a float64 conversion by numpy. A strided float32 array therefore takes the last path.
// numpy's conversion gives at least one dimension, so the number 5 is read as one entry, 5.0.
// Nothing is returned when the value cannot be read as numbers.
std::optional<Values> values_of(nb::handle value) {
    using F32 = nb::ndarray<const float, nb::c_contig, nb::device::cpu>;
    using F64 = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
    Values v;
    F32 f32;
    if (nb::try_cast(value, f32, false)) {
        v.owner = nb::borrow(value);
        v.f32 = f32.data();
        v.size = f32.size();
        return v;
    }
    nb::object read = nb::borrow(value);
    F64 f64;
    if (!nb::try_cast(read, f64, false)) {
        // Any other element type, a number or a list: as numpy reads it.
        nb::object asarray = import_attr("numpy", "ascontiguousarray");
        nb::object float64 = import_attr("numpy", "float64");
        PyObject* got =
            PyObject_CallFunctionObjArgs(asarray.ptr(), value.ptr(), float64.ptr(), nullptr);
        if (!got) {
            // These three errors mean the value is not numeric. Others, such as running out of
            // memory, are passed on.
            if (!PyErr_ExceptionMatches(PyExc_TypeError) &&
                !PyErr_ExceptionMatches(PyExc_ValueError) &&
                !PyErr_ExceptionMatches(PyExc_OverflowError))
                raise_current();
            PyErr_Clear();
            return std::nullopt;
        }
        read = nb::steal(got);
        if (!nb::try_cast(read, f64, false))
            return std::nullopt;
    }
    // The owner may be the converted array, which would otherwise be freed on return and leave f64
    // dangling.
    v.owner = read;
    v.f64 = f64.data();
    v.size = f64.size();
    return v;
}

// With infinity set, only positive infinity is let through; NaN and negative infinity are still
// errors. A Python int has nothing to report and falls out at the array test.
void array_findings(ShapeCall& c, const std::string& label, nb::handle value, bool infinity) {
    if (PyFloat_Check(value.ptr()) || is_instance(value, c.types.floating)) {
        double v = nb::cast<double>(value);
        if (!std::isfinite(v) && !(infinity && v > 0))
            c.error("not-finite", label + " is " + str_of(value));
        return;
    }
    if (!is_array(c, value))
        return;
    const char kind = dtype_kind(value);
    const std::string dtype = str_of(attr(value, "dtype"));
    // Stops before values_of, which could convert some of these: an object array of plain numbers
    // reads as float64 without complaint.
    if (std::string("cOSUVMmT").find(kind) != std::string::npos) {
        c.error("dtype", label + " has element type " + dtype +
                             ", which the engine cannot compute with as numbers");
        return;
    }
    // Booleans and integers cannot hold NaN or infinity, so the scan below is skipped.
    if (kind == 'b' || kind == 'i' || kind == 'u') {
        c.warning("dtype", label + " has element type " + dtype +
                               ": computed with numpy's promotion (float64 results), not in "
                               "float32");
        return;
    }
    std::optional<Values> values = values_of(value);
    if (!values)
        return;
    for (size_t i = 0; i < values->size; ++i) {
        const double v = (*values)[i];
        if (!std::isfinite(v) && !(infinity && v > 0)) {
            c.error("not-finite", label + " holds NaN or infinite values");
            return;
        }
    }
}

void bias_findings(ShapeCall& c, nb::handle bias, int64_t n, const char* code, const char* per) {
    if (bias.is_none())
        return;
    array_findings(c, "bias", bias);
    // The shape must match exactly, without broadcasting: for n = 4, (4,) passes while (1,), (4,
    // 1) and a plain number are errors.
    if (!is_array(c, bias) || shape_of(c, bias) != Shape{n})
        c.error(code, std::string("bias must hold one entry per ") + per + " (" +
                          std::to_string(n) + ")");
}

void tau_findings(ShapeCall& c, const std::string& label, nb::handle value, const char* code,
                  const char* what) {
    std::optional<Values> taus = values_of(value);
    if (!taus || !taus->size)
        return;
    bool below_one = false, no_decay = false;
    double shortest = INFINITY, longest = -INFINITY;
    for (size_t i = 0; i < taus->size; ++i) {
        const double t = (*taus)[i];
        below_one |= t < 1;
        if (t <= kNoDecayTauSteps) {
            no_decay = true;
            shortest = std::min(shortest, t);
        }
        // Infinity means no leak and is legitimate, so it must not count as a suspiciously long
        // tau.
        if (std::isfinite(t))
            longest = std::max(longest, t);
    }
    const std::string state = what;
    if (below_one)
        c.error(code, label + " below 1 makes the decay 1 - 1/" + label + " negative: the " +
                          state +
                          " flips sign every step (a model read from NIR: its taus were divided "
                          "by the dt it was read with; see from_nir's dt and convention)");
    else if (no_decay) {
        // This branch runs only when no tau is below 1, so shortest is at least 1 here.
        const std::string made =
            shortest == 1 ? label + " of 1 makes the decay zero: the " + state + " keeps nothing"
                          : label + " of " + g_format(shortest) +
                                " makes the decay under 1%: the " + state + " keeps almost nothing";
        c.warning(code, made +
                            " from one step to the next (a model read from NIR with exact decay: "
                            "its taus were far below the dt it was read with; see from_nir's dt "
                            "and convention)");
    }
    // Tested apart from the short end, since one array can hold taus that are too short and too
    // long.
    if (longest > kLongestTauSteps)
        c.warning(code, label + " of " + g_format(longest) + " steps: the " + state +
                            " loses under 1% over 10,000 steps (tau = inf is the neuron without "
                            "leak; a model read from NIR: its taus were divided by the dt it was "
                            "read with, perhaps too small)");
}

// A node without the attribute counts as "leak". Anything that is not a str skips the loop and is
// reported by its repr.
void reset_findings(ShapeCall& c, const char* code) {
    nb::object reset = attr_or(c.node, "reset", nb::str("leak"));
    if (PyUnicode_Check(reset.ptr()))
        for (const char* known : kResets)
            if (is_text(reset, known))
                return;
    std::string names;
    for (const char* known : kResets)
        names += std::string(names.empty() ? "" : ", ") + "'" + known + "'";
    c.error(code, "reset " + repr_of(reset) + " is not one of " + names);
}

// For an input of at most one dimension, a returned array is one-dimensional, which lets lif_shape
// read its first size directly. Over more dimensions its fit is left to neuron_layer_findings. On
// failure the result is a null object, not None, so callers must test is_valid.
nb::object layer_thresholds(ShapeCall& c, const char* code) {
    nb::object threshold = c.field("v_threshold");
    if (is_array(c, threshold) && (shape_of(c, threshold).size() == 1 || c.in.size() > 1))
        return threshold;
    c.error(code, "v_threshold must be an array: one entry per neuron (or, over an input of "
                  "more dimensions, an array that fits its shape)");
    return nb::object();
}

// For a layer of (2, 3, 4), a flat (24,) fits, as do (4,), (2, 1, 1) and the empty shape of a
// number; (3,) does not.
bool fits_layer(const Shape& value, const Shape& shape) {
    if (value.size() == 1 && value[0] == size_of(shape))
        return true;
    if (value.size() > shape.size())
        return false;
    // Broadcast, aligned at the last dimension: the result must be the layer's own shape.
    for (size_t i = 0; i < value.size(); ++i) {
        // The rank test above keeps these unsigned indices from wrapping. Only the value may be
        // stretched: a 4 against a layer size of 1 is refused, as it would enlarge the layer.
        const int64_t a = value[value.size() - 1 - i], s = shape[shape.size() - 1 - i];
        if (a != s && a != 1)
            return false;
    }
    return true;
}

Shape neuron_layer_findings(ShapeCall& c, const std::vector<const char*>& labels,
                            const char* code) {
    for (const char* label : labels) {
        nb::object value = c.field(label);
        // Values of other types are left to the caller's own type check, so they are not reported
        // twice.
        if (!is_number_or_array(c, value))
            continue;
        const Shape shape = shape_of(c, value);
        if (!fits_layer(shape, c.in))
            c.error(code, std::string(label) + " of shape " + shape_text(shape) +
                              " fits neither the layer's shape " + shape_text(c.in) +
                              " (by broadcasting) nor its " + std::to_string(size_of(c.in)) +
                              " neurons");
    }
    return c.in;
}

} // namespace nolar::kinds
