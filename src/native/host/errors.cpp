/*
 * Throws Python errors as nb::python_error, which captures the pending error, so one is set before
 * each throw.
 */
#include "host/errors.hpp"

namespace nolar {

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

void raise_current() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "native call failed without setting an error");
    throw nb::python_error();
}

} // namespace nolar
