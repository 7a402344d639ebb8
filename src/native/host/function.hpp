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

// The bound arguments, in declaration order. Handles borrowed for the duration of the call.
class Args {
  public:
    explicit Args(const std::vector<PyObject*>& values) : values_(values) {}
    nb::handle operator[](size_t i) const { return values_[i]; }
    size_t size() const { return values_.size(); }

  private:
    const std::vector<PyObject*>& values_;
};

using Impl = nb::object (*)(const Args&);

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
