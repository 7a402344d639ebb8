#include "fpga/project_files.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"

namespace nolar::fpga {
namespace {

nb::object os_attr(const char* name) {
    return import_attr("os", name);
}

// A fresh name beside `path`: ".<name>.<random>.tmp" in the same directory.
nb::object temporary_beside(nb::handle path) {
    nb::object split = import_attr("os.path", "split")(path);
    auto [directory, name] = unpack_pair(split);
    nb::object token = os_attr("urandom")(6).attr("hex")();
    nb::object temp_name = nb::str(".{}.{}.tmp").attr("format")(name, token);
    return import_attr("os.path", "join")(directory, temp_name);
}

// Deletes a leftover temporary file; called with no error pending, leaves none.
void remove_quietly(nb::handle path) {
    nb::object unlink = os_attr("unlink");
    PyObject* r = PyObject_CallOneArg(unlink.ptr(), path.ptr());
    Py_XDECREF(r);
    PyErr_Clear();
}

} // namespace

nb::object join_path(nb::handle directory, const char* name) {
    return import_attr("os.path", "join")(directory, name);
}

void make_directory(nb::handle directory) {
    os_attr("makedirs")(directory, nb::arg("exist_ok") = true);
}

void write_text_file(nb::handle path, nb::handle text) {
    nb::object temp = temporary_beside(path);
    nb::object open = import_attr("builtins", "open");
    try {
        // "x": never clobbers; newline="": the text's own line feeds on every platform.
        nb::object f = open(temp, "x", nb::arg("encoding") = "utf-8", nb::arg("newline") = "");
        try {
            f.attr("write")(text);
        } catch (nb::python_error&) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        os_attr("replace")(temp, path);
    } catch (nb::python_error& e) {
        remove_quietly(temp);
        if (!e.matches(PyExc_OSError))
            throw;
        // The same error, about the file the caller asked for rather than the temporary one.
        nb::object err = nb::borrow(e.value());
        nb::object type = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())));
        nb::object replaced = type(attr(err, "errno"), attr(err, "strerror"), path);
        PyErr_SetObject(type.ptr(), replaced.ptr());
        throw nb::python_error();
    }
}

nb::object save_model(nb::handle model, nb::handle path) {
    nb::object temp = temporary_beside(path);
    try {
        nb::object torch = checked(PyImport_ImportModule("torch"));
        torch.attr("save")(model, temp);
        os_attr("replace")(temp, path);
        return nb::none();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception))
            throw; // KeyboardInterrupt and the like are not save errors
        remove_quietly(temp);
        return checked(PyObject_Str(e.value().ptr()));
    }
}

} // namespace nolar::fpga
