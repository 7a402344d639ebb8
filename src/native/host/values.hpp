// Reading host values safely: imports, type names, text, unpacking, attribute reads.
#pragma once

#include "host/compat.hpp"

#include <nanobind/nanobind.h>

#include <string>
#include <utility>
#include <vector>

namespace nolar {
namespace nb = nanobind;

// `from module import attr`, resolved now (call-time binding when used inside an operation).
nb::object import_attr(const char* module, const char* attr);

// `type(obj).__name__`, as the host prints it in messages ("float", "list", "float64").
std::string class_name(nb::handle obj);

// `type(obj).__name__` as a host text.
nb::str class_name_text(nb::handle obj);

// `str(obj)` as UTF-8.
std::string str_of(nb::handle obj);

// UTF-8 of an object known to be text.
std::string utf8(nb::handle text);

// `a, b, ... = obj` into exactly `n` values, with the interpreter's own errors otherwise.
std::vector<nb::object> unpack(nb::handle obj, size_t n);

// `a, b = obj`.
std::pair<nb::object, nb::object> unpack_pair(nb::handle obj);

// `getattr(obj, name, fallback)`: a missing attribute reads as `fallback`.
nb::object attr_or(nb::handle obj, const char* name, nb::handle fallback);

// `getattr(obj, name, None)`: a missing attribute reads as None; any other failure propagates.
nb::object attr_or_none(nb::handle obj, const char* name);
nb::object attr_or_none(nb::handle obj, nb::handle name);

// `getattr(obj, name)`, raising the host's AttributeError.
nb::object attr(nb::handle obj, const char* name);

// `isinstance(obj, cls)`, propagating errors of odd metaclasses.
bool is_instance(nb::handle obj, nb::handle cls);

// Truth value under the host's rules, propagating errors of `__bool__`/`__len__`.
bool truthy(nb::handle obj);

// `len(obj)`.
Py_ssize_t length(nb::handle obj);

// `obj[key]`, `obj.get(key)` on any mapping.
nb::object item(nb::handle obj, nb::handle key);

// A new list of `iter(obj)`'s items, so a one-shot iterator is read once and reused.
nb::list list_of(nb::handle obj);

} // namespace nolar

namespace nolar {
// A host text from UTF-8 bytes (embedded NULs kept).
inline nb::str text(const std::string& s) {
    return nb::str(s.data(), s.size());
}
} // namespace nolar
