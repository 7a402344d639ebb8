#include "host/script_values.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"

#include <string>

namespace nolar {
namespace {

// Characters with a meaning of their own to TCL (substitution, quoting, command separation) or
// to a Python string literal (quotes, escapes).
bool special(Py_UCS4 c, bool spaces) {
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029)
        return true; // control characters and line separators end a line or a literal
    if (c == ' ')
        return !spaces;
    if (Py_UNICODE_ISSPACE(c))
        return true;
    switch (c) {
    case '"':
    case '\'':
    case '\\':
    case '[':
    case ']':
    case '{':
    case '}':
    case '$':
    case ';':
        return true;
    default:
        return false;
    }
}

} // namespace

void check_script_value(nb::handle text, const char* argument, bool spaces) {
    PyObject* s = text.ptr();
    Py_ssize_t n = PyUnicode_GetLength(s);
    if (n < 0)
        raise_current();
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(s, i);
        if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred())
            raise_current();
        if (!special(c, spaces))
            continue;
        nb::object shown = checked(PyObject_Repr(s));
        nb::object ch = checked(PyUnicode_FromOrdinal(static_cast<int>(c)));
        nb::object ch_shown = checked(PyObject_Repr(ch.ptr()));
        raise(PyExc_ValueError, std::string(argument) + " " + utf8(shown) + " contains " +
                                    utf8(ch_shown) +
                                    ", which would change what the generated script does");
    }
}

} // namespace nolar
