/*
 * Creates Python classes at run time: make_dataclass goes through the standard dataclasses module,
 * make_class calls the base's metaclass directly, and add_methods fills a namespace dict that can
 * be passed to either. What the host's dataclasses module supports is detected from its function
 * signatures, not from the interpreter version.
 */
#include "host/records.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"

namespace nolar {

nb::object make_dataclass(const char* module, const char* name, const char* doc,
                          const std::vector<FieldDef>& fields, nb::dict members) {
    nb::object dataclasses = nb::module_::import_("dataclasses");
    nb::object field = dataclasses.attr("field");
    // Field docs travel in the field's metadata ("doc"), and as `doc` where the host has it.
    nb::object parameters = import_attr("inspect", "signature")(field).attr("parameters");
    bool has_doc = checked_status(PySequence_Contains(parameters.ptr(), nb::str("doc").ptr()));
    nb::list specs;
    for (const FieldDef& f : fields) {
        nb::kwargs options;
        // A field takes a default or a default_factory, not both; a factory runs once per new
        // instance, so mutable defaults such as lists are not shared.
        options[f.factory ? "default_factory" : "default"] = f.default_value;
        if (f.doc) {
            nb::dict metadata;
            metadata["doc"] = nb::str(f.doc);
            options["metadata"] = metadata;
            if (has_doc)
                options["doc"] = nb::str(f.doc);
        }
        specs.append(nb::make_tuple(f.name, nb::str(f.annotation), field(**options)));
    }
    if (doc)
        members["__doc__"] = nb::str(doc);
    nb::object make = dataclasses.attr("make_dataclass");
    nb::object make_parameters = import_attr("inspect", "signature")(make).attr("parameters");
    if (checked_status(PySequence_Contains(make_parameters.ptr(), nb::str("module").ptr())))
        return make(name, specs, nb::arg("namespace") = members, nb::arg("module") = module);
    nb::object cls = make(name, specs, nb::arg("namespace") = members); // before 3.12
    cls.attr("__module__") = module;
    return cls;
}

nb::object make_class(const char* module, const char* name, const char* doc, nb::handle base,
                      nb::dict members) {
    members["__module__"] = nb::str(module);
    members["__qualname__"] = nb::str(name);
    members["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
    // Calling the base's own type instead of plain type keeps a custom metaclass, such as ABCMeta,
    // in charge of creating the class.
    nb::handle metaclass = reinterpret_cast<PyObject*>(Py_TYPE(base.ptr()));
    return nb::borrow(metaclass)(name, nb::make_tuple(base), members);
}

void add_methods(nb::dict& members, const char* module, const char* class_name,
                 std::vector<FunctionDef> methods) {
    for (FunctionDef& def : methods) {
        const char* name = def.name;
        // class_name becomes the qualname prefix, so a method "run" added for "CPUBackend" reports
        // CPUBackend.run; a repeated name replaces the earlier entry.
        members[name] = make_function(std::move(def), module, class_name);
    }
}

} // namespace nolar
