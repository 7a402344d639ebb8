#include "fpga/project_files.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"

namespace nolar::fpga {
namespace {

// The host package's atomic writer (a temporary file beside the target, then a rename).
nb::object writer(const char* name) {
    return import_attr("nolar.backend.fpga.templates", name);
}

} // namespace

nb::object join_path(nb::handle directory, const char* name) {
    return import_attr("os.path", "join")(directory, name);
}

void make_directory(nb::handle directory) {
    import_attr("os", "makedirs")(directory, nb::arg("exist_ok") = true);
}

void write_text_file(nb::handle path, nb::handle text) {
    writer("write_text")(path, text);
}

nb::object save_model(nb::handle model, nb::handle path) {
    try {
        nb::object torch = checked(PyImport_ImportModule("torch"));
        nb::object save = import_attr("functools", "partial")(torch.attr("save"), model);
        writer("write_replacing")(path, save);
        return nb::none();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception))
            throw; // KeyboardInterrupt and the like are not save errors
        return checked(PyObject_Str(e.value().ptr()));
    }
}

} // namespace nolar::fpga
