// Host classes created at import: data records (genuine dataclasses) and classes deriving from
// host base classes, with methods implemented natively.
#pragma once

#include "host/function.hpp"

#include <vector>

namespace nolar {

struct FieldDef {
    const char* name;
    const char* annotation;
    nb::object default_value; // a value, or a factory when `factory` is set
    bool factory = false;
    const char* doc = nullptr;
};

// dataclasses.make_dataclass(name, fields, namespace=members, module=module), with `doc` as the
// class docstring and each field's own doc.
nb::object make_dataclass(const char* module, const char* name, const char* doc,
                          const std::vector<FieldDef>& fields, nb::dict members = nb::dict());

// A class `name(base)` created by base's metaclass, with `members` (plus module, qualname, doc).
nb::object make_class(const char* module, const char* name, const char* doc, nb::handle base,
                      nb::dict members);

// Adds native methods to a class namespace under construction.
void add_methods(nb::dict& members, const char* module, const char* class_name,
                 std::vector<FunctionDef> methods);

} // namespace nolar
