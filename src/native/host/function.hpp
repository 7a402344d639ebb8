// Host-visible functions and methods with declared signatures.
//
// A `Function` binds positional and keyword arguments to its declared parameters the way the
// interpreter binds a `def` (same error texts), calls a plain C++ implementation with the bound
// values, and shows its parameters, defaults and annotation texts through `inspect.signature`
// and `help()`. Stored in a class it binds like a method.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace nolar {
namespace nb = nanobind;

// One declared parameter. `annotation` is the declared text (nullptr: none); a parameter
// without `default_value` is required.
struct Param {
    const char* name;
    const char* annotation = nullptr;
    nb::object default_value = nb::object();

    Param(const char* n, const char* ann = nullptr, nb::object def = nb::object())
        : name(n), annotation(ann), default_value(std::move(def)) {}
};

// The bound arguments, reached by parameter name so that adding a parameter never shifts the
// others. Handles borrowed for the duration of the call.
class Args {
  public:
    Args(const std::vector<std::string>& names, const std::vector<PyObject*>& values)
        : names_(names), values_(values) {}
    // The value bound to the parameter `name`; a name the function does not declare is a
    // SystemError (a mistake in the binding, not in the caller's arguments).
    nb::handle operator[](std::string_view name) const;

  private:
    const std::vector<std::string>& names_;
    const std::vector<PyObject*>& values_;
};

using Impl = nb::object (*)(const Args&);

// `head` followed by `tail`: a parameter list built from shared pieces.
std::vector<Param> joined(std::vector<Param> head, const std::vector<Param>& tail);

struct FunctionDef {
    const char* name;              // __name__
    std::vector<Param> params;     // methods declare "self" first
    const char* returns = nullptr; // declared result text, nullptr: none
    const char* doc = nullptr;
    Impl impl = nullptr;
};

// A new callable; `module` and `qualname_prefix` ("CPUBackend" for a method, "" otherwise)
// give its __module__ and __qualname__.
nb::object make_function(FunctionDef def, const char* module, const char* qualname_prefix = "");

// Module-level function: `module.<def.name> = make_function(...)`.
void def_function(nb::module_& module, FunctionDef def);

} // namespace nolar
