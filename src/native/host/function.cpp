/*
 * Implements a Python callable type that wraps a C++ function pointer together with its declared
 * parameters. make_function builds the signature and the FunctionData, then hands both to a
 * FunctionObject. Calls arrive through the vectorcall pointer at call_function, which fills one
 * value per parameter, runs the implementation and turns C++ exceptions back into Python errors.
 * FunctionData is shared between calls and only read there, while the bound values are local to
 * each call.
 */
#include "host/function.hpp"

#include "host/errors.hpp"

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>

namespace nolar {
namespace {

// The three vectors run parallel: index i means the same parameter in each, which call_function
// relies on.
struct FunctionData {
    std::string name;
    std::vector<std::string> param_names;
    std::vector<nb::object> param_names_py; // interned, for identity checks of keywords
    std::vector<nb::object> defaults;       // invalid handle: required
    Impl impl;
};

// Allocated as raw memory without running constructors, so the members are plain pointers. The
// object owns data and one reference to each Python object below, all released in dealloc.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    FunctionData* data;
    PyObject* signature;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
};

std::string plural(size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Python's own wording for a call that passes too many positional arguments.
[[noreturn]] void too_many_positional(const FunctionData& d, size_t given) {
    size_t total = d.param_names.size();
    size_t required = 0;
    for (const auto& def : d.defaults)
        required += def.is_valid() ? 0 : 1;
    // With three parameters of which one is required this reads "from 1 to 3 positional
    // arguments"; with all three required, "3 positional arguments".
    std::string takes = required == total ? plural(total, "positional argument")
                                          : "from " + std::to_string(required) + " to " +
                                                plural(total, "positional argument");
    raise(PyExc_TypeError, d.name + "() takes " + takes + " but " + std::to_string(given) +
                               (given == 1 ? " was" : " were") + " given");
}

[[noreturn]] void missing_arguments(const FunctionData& d, const std::vector<PyObject*>& values) {
    std::vector<std::string> missing;
    for (size_t i = 0; i < values.size(); ++i)
        if (!values[i])
            missing.push_back("'" + d.param_names[i] + "'");
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i) {
        // Two names are joined as 'a' and 'b', three as 'a', 'b', and 'c'.
        if (i > 0)
            list += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        list += missing[i];
    }
    raise(PyExc_TypeError, d.name + "() missing " +
                               plural(missing.size(), "required positional argument") + ": " +
                               list);
}

PyObject* call_function(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const FunctionData& d = *reinterpret_cast<FunctionObject*>(self)->data;
    try {
        size_t nargs = PyVectorcall_NARGS(nargsf);
        size_t n = d.param_names.size();
        if (nargs > n)
            too_many_positional(d, nargs);
        // Entries are borrowed from the caller's arguments or from the defaults; null means not
        // bound yet, which the duplicate and missing checks below rely on.
        std::vector<PyObject*> values(n, nullptr);
        for (size_t i = 0; i < nargs; ++i)
            values[i] = args[i];
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // n stands for "not found". Comparing pointers against the interned names is the quick
            // path; the second loop compares text, for equal strings that are distinct objects.
            size_t index = n;
            for (size_t i = 0; i < n && index == n; ++i)
                if (key == d.param_names_py[i].ptr())
                    index = i;
            for (size_t i = 0; i < n && index == n; ++i)
                if (PyUnicode_Compare(key, d.param_names_py[i].ptr()) == 0)
                    index = i;
            if (index == n)
                raise(PyExc_TypeError, d.name + "() got an unexpected keyword argument '" +
                                           std::string(PyUnicode_AsUTF8(key)) + "'");
            if (values[index])
                raise(PyExc_TypeError, d.name + "() got multiple values for argument '" +
                                           d.param_names[index] + "'");
            // Vectorcall places keyword values straight after the positional ones: with two
            // positional arguments, the first keyword value is args[2].
            values[index] = args[nargs + static_cast<size_t>(k)];
        }
        bool missing = false;
        // Defaults go in only after the keywords, or a filled slot would look like a duplicate.
        // The loop runs on past a gap because missing_arguments lists whatever is still null,
        // which must not include parameters that have defaults.
        for (size_t i = 0; i < n; ++i) {
            if (!values[i]) {
                if (d.defaults[i].is_valid())
                    values[i] = d.defaults[i].ptr();
                else
                    missing = true;
            }
        }
        if (missing)
            missing_arguments(d, values);
        nb::object result = d.impl(Args(d.param_names, values));
        return result.release().ptr();
    } catch (nb::python_error& e) {
        // The interpreter cannot handle C++ exceptions, so each handler leaves a Python error set
        // and control falls through to the null return. python_error has to be caught before
        // std::exception, its base, to keep the original exception type.
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const nb::builtin_exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject* bind_method(PyObject* self, PyObject* obj, PyObject*) {
    // Access through the class passes no instance and yields the plain function; access through an
    // instance yields a method that supplies it as the first argument.
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Instances of a heap type hold a reference to their type, so the collector has to see it as
    // well.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->signature);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    return 0;
}

int clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    return 0;
}

// Untracking comes first so that the collector cannot visit half-cleared fields. The type is saved
// up front because self is gone after tp_free, and the instance's reference to it is dropped last.
void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    delete reinterpret_cast<FunctionObject*>(self)->data;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U.%U>", f->module, f->qualname);
}

// __vectorcalloffset__ is not an ordinary attribute: PyType_FromSpec reads it to learn where each
// instance keeps its vectorcall pointer.
PyMemberDef members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {"__signature__", Py_T_OBJECT_EX, offsetof(FunctionObject, signature), Py_READONLY, nullptr},
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// PyVectorcall_Call converts a tuple-and-dict call to the vectorcall form, so both calling routes
// end in call_function.
PyType_Slot slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(bind_method)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_members, members},
    {0, nullptr},
};

// The METHOD_DESCRIPTOR flag lets the interpreter skip the temporary bound method in obj.f(x) and
// pass obj as the first argument, which requires bind_method to have that same effect.
PyType_Spec spec = {
    "nolar.native_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

PyTypeObject* function_type() {
    // One type per extension module (each links this library); created on first use and kept
    // for the life of the process, like the functions that use it.
    static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!type)
        raise_current();
    return type;
}

nb::object make_signature(const FunctionDef& def) {
    nb::object inspect = checked(PyImport_ImportModule("inspect"));
    nb::object parameter = inspect.attr("Parameter");
    // Parameter.empty marks an absent annotation or default, so a real default of None stays
    // distinguishable from a required parameter.
    nb::object empty = parameter.attr("empty");
    nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::list params;
    for (const Param& p : def.params) {
        nb::object annotation = p.annotation ? nb::object(nb::str(p.annotation)) : empty;
        nb::object default_value = p.default_value.is_valid() ? p.default_value : empty;
        params.append(parameter(p.name, kind, nb::arg("default") = default_value,
                                nb::arg("annotation") = annotation));
    }
    nb::object returns = def.returns ? nb::object(nb::str(def.returns)) : empty;
    return inspect.attr("Signature")(params, nb::arg("return_annotation") = returns);
}

} // namespace

std::vector<Param> joined(std::vector<Param> head, const std::vector<Param>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

nb::handle Args::operator[](std::string_view name) const {
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name)
            return values_[i];
    raise(PyExc_SystemError, "no parameter named " + std::string(name));
}

nb::object make_function(FunctionDef def, const char* module, const char* qualname_prefix) {
    PyTypeObject* type = function_type();
    nb::object signature = make_signature(def);
    auto data = std::make_unique<FunctionData>();
    data->name = def.name;
    data->impl = def.impl;
    for (Param& p : def.params) {
        data->param_names.emplace_back(p.name);
        PyObject* interned = PyUnicode_InternFromString(p.name);
        data->param_names_py.push_back(checked(interned));
        data->defaults.push_back(std::move(p.default_value));
    }
    std::string qualname = qualname_prefix && *qualname_prefix
                               ? std::string(qualname_prefix) + "." + def.name
                               : std::string(def.name);

    // The steps that can throw come before this allocation, since the raw object has no owner
    // until nb::steal below.
    auto* f = PyObject_GC_New(FunctionObject, type);
    if (!f)
        raise_current();
    f->vectorcall = call_function;
    f->data = data.release();
    f->signature = signature.release().ptr();
    f->name = PyUnicode_FromString(def.name);
    f->qualname = PyUnicode_FromString(qualname.c_str());
    f->module = PyUnicode_FromString(module);
    f->doc = def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
    // Tracking waits until every field is assigned, because PyObject_GC_New leaves them
    // uninitialised and traverse would follow garbage. A null field is fine, as Py_VISIT skips it.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    nb::object result = nb::steal(reinterpret_cast<PyObject*>(f));
    // Checked only now that result owns the object, so throwing here releases it along with
    // whichever fields were created.
    if (!f->name || !f->qualname || !f->module || !f->doc)
        raise_current();
    return result;
}

void def_function(nb::module_& module, FunctionDef def) {
    const char* name = def.name;
    nb::object module_name = module.attr("__name__");
    nb::object fn = make_function(std::move(def), nb::str(module_name).c_str());
    module.attr(name) = fn;
}

} // namespace nolar
