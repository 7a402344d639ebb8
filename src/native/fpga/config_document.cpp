// The configuration document hls4ml_config.json: the configuration mapping without the
// system's own keys, the input shape as text inside "HLSConfig", and the model file's name.
#include "fpga/backend.hpp"

#include "host/errors.hpp"
#include "host/text.hpp"
#include "host/values.hpp"

namespace nolar::fpga {
namespace {

// "None, 1, 28, 28" for [1, 28, 28]: a batch entry first, then the dimensions as integers.
nb::object input_shape_text(nb::handle value) {
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
        return str_text(value);
    nb::list entries = list_of(value);
    bool keep_all = nb::len(entries) > 0 && !entries[0].is_none();
    nb::list texts;
    texts.append("None");
    for (nb::handle x : entries) {
        if (!keep_all && x.is_none())
            continue;
        texts.append(str_text(checked(PyNumber_Long(x.ptr()))));
    }
    return checked(PyUnicode_Join(nb::str(", ").ptr(), texts.ptr()));
}

} // namespace

nb::str config_document(nb::handle hls_config) {
    nb::object mapping = nb::borrow(hls_config);
    nb::object shape_text = input_shape_text(mapping.attr("get")("InputShape", nb::list()));

    nb::dict doc;
    for (nb::handle pair : list_of(mapping.attr("items")())) {
        auto [key, value] = unpack_pair(pair);
        bool dropped = false;
        for (const char* system_key : {"PytorchModel", "InputShape", "Layers"})
            dropped = dropped || checked_status(PyObject_RichCompareBool(
                                     key.ptr(), nb::str(system_key).ptr(), Py_EQ)) == 1;
        if (!dropped)
            doc[key] = value;
    }
    nb::handle dict_type = reinterpret_cast<PyObject*>(&PyDict_Type);
    nb::object hls = nb::borrow(dict_type)(mapping.attr("get")("HLSConfig", nb::dict()));
    hls["InputShape"] = shape_text;
    doc["HLSConfig"] = hls; // keeps its position when present
    doc["PytorchModel"] = "./model.pt";

    nb::object text = import_attr("json", "dumps")(
        doc, nb::arg("indent") = 2,
        nb::arg("default") = nb::module_::import_("builtins").attr("str"));
    return nb::borrow<nb::str>(text);
}

} // namespace nolar::fpga
