/*
 * Maps a precision name to its largest magnitude and clamps values to that range. Both
 * precision_limit and saturate go through limit_object, which reads the Python module's table on
 * each call, so a replaced table takes effect at once.
 */
#include "graph/precision.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"

namespace nolar {
namespace {

// The table of the graphops module, looked up live so every caller reads the same mapping.
nb::object graphops_attr(const char* name) {
    return import_attr("nolar.backend.cpu.graphops", name);
}

// `PRECISION_RANGE.get(precision, _DEFAULT_PRECISION_RANGE)` as a host value.
nb::object limit_object(nb::handle precision) {
    // The exact check refuses subclasses of str too. A string that the table lacks is no error and
    // gets the default range.
    if (!PyUnicode_CheckExact(precision.ptr()))
        raise(PyExc_TypeError, "precision must be str, not " + class_name(precision));
    nb::object table = graphops_attr("PRECISION_RANGE");
    nb::object fallback = graphops_attr("_DEFAULT_PRECISION_RANGE");
    return table.attr("get")(precision, fallback);
}

} // namespace

nb::dict precision_table() {
    nb::object np = nb::module_::import_("numpy");
    nb::dict table;
    table["fp32"] = np.attr("finfo")(np.attr("float32")).attr("max");
    table["fp16"] = nb::float_(65504.0);
    table["int16"] = nb::float_(32767.0);
    table["int8"] = nb::float_(127.0);
    table["int4"] = nb::float_(7.0);
    return table;
}

double precision_limit(nb::handle precision) {
    nb::object hi = limit_object(precision);
    double value = PyFloat_AsDouble(hi.ptr());
    // -1.0 may be a genuine value, so only a pending exception marks a failed conversion.
    if (value == -1.0 && PyErr_Occurred())
        raise_current();
    return value;
}

nb::object saturate(nb::handle x, nb::handle precision) {
    nb::object hi = limit_object(precision);
    nb::object np = nb::module_::import_("numpy");
    nb::object fp32_max = np.attr("finfo")(np.attr("float32")).attr("max");
    // At or above the float32 maximum nothing is clipped: x itself comes back, infinities
    // included.
    if (truthy(checked(PyObject_RichCompare(hi.ptr(), fp32_max.ptr(), Py_GE))))
        return nb::borrow(x);
    // The range is symmetric: with a limit of 127, -128 becomes -127.
    nb::object low = checked(PyNumber_Negative(hi.ptr()));
    return np.attr("clip")(x, low, hi);
}

} // namespace nolar
