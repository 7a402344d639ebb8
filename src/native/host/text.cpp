#include "host/text.hpp"

#include "host/errors.hpp"

namespace nolar {

nb::str str_text(nb::handle value) {
    return nb::steal<nb::str>(checked(PyObject_Str(value.ptr())).release());
}

nb::str fixed_text(double value, int digits) {
    char* text = PyOS_double_to_string(value, 'f', digits, 0, nullptr);
    if (!text)
        raise_current();
    nb::str out(text);
    PyMem_Free(text);
    return out;
}

Text& Text::operator<<(const char* piece) {
    parts_.append(nb::str(piece));
    return *this;
}

Text& Text::operator<<(nb::handle value) {
    parts_.append(str_text(value));
    return *this;
}

nb::str Text::str() const {
    return nb::steal<nb::str>(checked(PyUnicode_Join(nb::str("").ptr(), parts_.ptr())).release());
}

void Lines::add(const char* line) {
    lines_.append(nb::str(line));
}

nb::str Lines::joined() const {
    return nb::steal<nb::str>(checked(PyUnicode_Join(nb::str("\n").ptr(), lines_.ptr())).release());
}

} // namespace nolar
