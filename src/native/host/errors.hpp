// Raising the host's exceptions from native code.
//
// Every failure leaves native code as a `nb::python_error` carrying a Python exception; the
// argument binder (function.cpp) restores it for the interpreter. Raising through one path keeps
// the exception types and texts exactly as chosen here.
#pragma once

#include "host/compat.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace nolar {
namespace nb = nanobind;

// Sets `type(message)` as the current Python error and throws it as a C++ exception.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// Throws the Python error that the C API just reported (a NULL or -1 result).
[[noreturn]] void raise_current();

// Returns `obj` when the C API call that produced it succeeded, else throws the current error.
inline nb::object checked(PyObject* obj) {
    if (!obj)
        raise_current();
    return nb::steal(obj);
}

// Throws the current Python error when a C API call returned a negative status.
inline int checked_status(int status) {
    if (status < 0)
        raise_current();
    return status;
}

} // namespace nolar
