/*
 * Type checks and conversions for caller-supplied values, where a failed type test ends in
 * wrong_type, which throws a TypeError naming the parameter, the accepted type and the class
 * received. The integer path is layered: int_argument narrows what integer_argument returns.
 */
#include "host/arguments.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"

#include <string>

namespace nolar {
namespace {

[[noreturn]] void wrong_type(const char* name, const char* expected, nb::handle obj) {
    raise(PyExc_TypeError, std::string(name) + " must be " + expected + ", not " + class_name(obj));
}

} // namespace

bool is_real_number(nb::handle obj) {
    PyObject* o = obj.ptr();
    // PyNumber_Check also accepts complex, so that is excluded explicitly; bool passes as a
    // subclass of int.
    return PyLong_Check(o) || PyFloat_Check(o) || (PyNumber_Check(o) && !PyComplex_Check(o));
}

nb::object integer_argument(nb::handle obj, const char* name) {
    if (!is_real_number(obj))
        wrong_type(name, "an integer", obj);
    // PyNumber_Long would also parse text, so the check above is what keeps "12" out; 2.7 gives 2
    // and -2.7 gives -2, while NaN raises ValueError.
    return checked(PyNumber_Long(obj.ptr()));
}

long long int_argument(nb::handle obj, const char* name) {
    nb::object value = integer_argument(obj, name);
    long long result = PyLong_AsLongLong(value.ptr());
    // -1 is also a valid result, so only a pending error marks failure, such as OverflowError for
    // a value beyond long long.
    if (result == -1 && PyErr_Occurred())
        raise_current();
    return result;
}

nb::object optional_float_argument(nb::handle obj, const char* name) {
    if (obj.is_none())
        return nb::none();
    if (!is_real_number(obj))
        wrong_type(name, "a number or None", obj);
    return checked(PyNumber_Float(obj.ptr()));
}

void check_text_argument(nb::handle obj, const char* name) {
    if (!PyUnicode_Check(obj.ptr()))
        wrong_type(name, "a str", obj);
}

void check_exact_text_argument(nb::handle obj, const char* name) {
    if (!PyUnicode_CheckExact(obj.ptr()))
        wrong_type(name, "a str", obj);
}

void check_tuple_or_none_argument(nb::handle obj, const char* name) {
    if (!obj.is_none() && !PyTuple_Check(obj.ptr()))
        wrong_type(name, "a tuple or None", obj);
}

void check_dict_argument(nb::handle obj, const char* name) {
    if (!PyDict_CheckExact(obj.ptr()))
        wrong_type(name, "a dict", obj);
}

void check_dict_or_none_argument(nb::handle obj, const char* name) {
    if (!obj.is_none() && !PyDict_CheckExact(obj.ptr()))
        wrong_type(name, "a dict or None", obj);
}

} // namespace nolar
