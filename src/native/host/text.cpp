/*
 * Turns Python values and UTF-8 literals into Python strings through the C API. Results of those
 * calls pass through checked, then release and steal move the one owned reference into a typed
 * nb::str. Text and Lines gather pieces in a Python list and join them only on request, so joining
 * leaves the pieces in place.
 */
#include "host/text.hpp"

#include "host/errors.hpp"

#include <string>

namespace nolar {

nb::str str_text(nb::handle value) {
    return nb::steal<nb::str>(checked(PyObject_Str(value.ptr())).release());
}

nb::str format_text(nb::handle value, const char* spec) {
    return nb::steal<nb::str>(checked(PyObject_Format(value.ptr(), nb::str(spec).ptr())).release());
}

nb::str repr_text(nb::handle value) {
    return nb::steal<nb::str>(checked(PyObject_Repr(value.ptr())).release());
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

nb::str fill_template(const char* text,
                      std::initializer_list<std::pair<const char*, nb::handle>> values) {
    static const std::string open = "\u00ab", close = "\u00bb";
    const std::string source(text);
    nb::list parts;
    size_t pos = 0;
    while (true) {
        size_t start = source.find(open, pos);
        size_t literal_end = start == std::string::npos ? source.size() : start;
        parts.append(nb::str(source.data() + pos, literal_end - pos));
        if (start == std::string::npos)
            break;
        size_t end = source.find(close, start);
        // Offsets count bytes, and a marker takes two in UTF-8: in "a«x»b" start is 1 and end is
        // 4, so the name is 4 - 1 - 2 = 1 byte long and scanning resumes at 6.
        std::string name = source.substr(start + open.size(), end - start - open.size());
        nb::handle value;
        for (auto& [key, v] : values)
            if (name == key)
                value = v;
        // Without a closing marker, end is npos and name runs to the end of the text; raising here
        // keeps npos out of the sum for pos.
        if (!value.is_valid() || end == std::string::npos)
            raise(PyExc_SystemError, "template marker without a value: " + name);
        parts.append(value);
        pos = end + close.size();
    }
    return nb::steal<nb::str>(checked(PyUnicode_Join(nb::str("").ptr(), parts.ptr())).release());
}

} // namespace nolar
