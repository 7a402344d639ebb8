/*
 * Wraps CPython object calls so that callers get owned nanobind objects or plain C++ values, while
 * a failed call leaves as a C++ exception instead of a null or -1 result. Steal takes over the new
 * references the C API returns, and borrow adds one where a caller's handle is given back. The
 * unpacking and text helpers build on each other, so their errors travel the same way.
 */
#include "host/values.hpp"

#include "host/errors.hpp"

namespace nolar {

nb::object import_attr(const char* module, const char* attr_name) {
    // For a dotted name this call returns the innermost module, not the top-level package, so the
    // attribute is looked up where the caller means.
    nb::object mod = checked(PyImport_ImportModule(module));
    return checked(PyObject_GetAttrString(mod.ptr(), attr_name));
}

std::string class_name(nb::handle obj) {
    nb::object name = checked(PyType_GetName(Py_TYPE(obj.ptr())));
    return utf8(name);
}

nb::str class_name_text(nb::handle obj) {
    return nb::steal<nb::str>(checked(PyType_GetName(Py_TYPE(obj.ptr()))).release());
}

std::string utf8(nb::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    // Null means the object is not a str or holds lone surrogates, which UTF-8 cannot encode; the
    // Python error is already set.
    if (!data)
        raise_current();
    return std::string(data, static_cast<size_t>(size));
}

std::string str_of(nb::handle obj) {
    nb::object text = checked(PyObject_Str(obj.ptr()));
    return utf8(text);
}

std::vector<nb::object> unpack(nb::handle obj, size_t n) {
    nb::object it = nb::steal(PyObject_GetIter(obj.ptr()));
    if (!it.is_valid()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            // The pending error is cleared first because class_name calls back into the C API,
            // which expects none to be set.
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable " + class_name(obj) + " object");
        }
        raise_current();
    }
    std::vector<nb::object> values(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = nb::steal(PyIter_Next(it.ptr()));
        if (!values[i].is_valid()) {
            // PyIter_Next returns null both at the end and on failure, so only the error indicator
            // tells a short iterable from one that raised.
            if (PyErr_Occurred())
                raise_current();
            raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                        ", got " + std::to_string(i) + ")");
        }
    }
    // One item past n is requested to detect a surplus: with n = 2, a third item raises, and
    // however long the iterable is, no fourth is read.
    nb::object extra = nb::steal(PyIter_Next(it.ptr()));
    if (extra.is_valid())
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    if (PyErr_Occurred())
        raise_current();
    return values;
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle obj) {
    std::vector<nb::object> values = unpack(obj, 2);
    return {std::move(values[0]), std::move(values[1])};
}

nb::object attr_or(nb::handle obj, const char* name, nb::handle fallback) {
    PyObject* value = nullptr;
    // Status 0 means the attribute is missing and value stays null, so the fallback is returned
    // with a reference of its own.
    if (checked_status(PyObject_GetOptionalAttrString(obj.ptr(), name, &value)) == 0)
        return nb::borrow(fallback);
    return nb::steal(value);
}

nb::object attr_or_none(nb::handle obj, const char* name) {
    return attr_or(obj, name, nb::none());
}

nb::object attr_or_none(nb::handle obj, nb::handle name) {
    PyObject* value = nullptr;
    if (checked_status(PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value)) == 0)
        return nb::none();
    return nb::steal(value);
}

nb::object attr(nb::handle obj, const char* name) {
    return checked(PyObject_GetAttrString(obj.ptr(), name));
}

bool is_instance(nb::handle obj, nb::handle cls) {
    return checked_status(PyObject_IsInstance(obj.ptr(), cls.ptr())) == 1;
}

bool truthy(nb::handle obj) {
    return checked_status(PyObject_IsTrue(obj.ptr())) == 1;
}

Py_ssize_t length(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0)
        raise_current();
    return n;
}

nb::object item(nb::handle obj, nb::handle key) {
    return checked(PyObject_GetItem(obj.ptr(), key.ptr()));
}

nb::list list_of(nb::handle obj) {
    return nb::steal<nb::list>(checked(PySequence_List(obj.ptr())).release());
}

} // namespace nolar
