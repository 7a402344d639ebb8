// generate_build_script: build.py, which loads hls4ml_config.json and model.pt beside it,
// converts the model with hls4ml, compiles it and optionally builds the bitstream.
#include "fpga/backend.hpp"
#include "fpga/script_templates.hpp"
#include "fpga/scripts.hpp"

#include "host/arguments.hpp"
#include "host/errors.hpp"
#include "host/text.hpp"
#include "host/values.hpp"

namespace nolar::fpga {
namespace {

// `str(hls_config.get(key, fallback))`, refused when it would change the script.
nb::str setting(nb::handle hls_config, const char* key, const char* fallback, bool spaces) {
    // The default applies only when the key is absent. The value is turned into text before the
    // check, so what is checked is exactly what the script receives.
    nb::str text = str_text(nb::borrow<nb::dict>(hls_config).attr("get")(key, fallback));
    check_script_value(text, key, spaces);
    return text;
}

// The input shape without the batch dimension: a leading None is the batch; other Nones drop.
nb::list shape_without_batch(nb::handle value) {
    nb::list shape;
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
        return shape;
    nb::list entries = list_of(value);
    // [None, 16] gives [16]. Without a leading None no batch entry is assumed, and [16, None, 8]
    // gives [16, 8].
    bool batch_first = nb::len(entries) > 0 && entries[0].is_none();
    for (size_t i = batch_first ? 1 : 0; i < nb::len(entries); ++i) {
        nb::handle x = entries[i];
        if (!batch_first && x.is_none())
            continue;
        shape.append(checked(PyNumber_Long(x.ptr())));
    }
    return shape;
}

} // namespace

nb::str generate_build_script(nb::handle hls_config, nb::handle flags, nb::handle project_name) {
    // These checks must come first: the borrow as a dict below does not test the type itself.
    check_dict_argument(hls_config, "hls_config");
    check_text_argument(project_name, "project_name");
    check_script_value(project_name, "project_name");
    nb::dict config = nb::borrow<nb::dict>(hls_config);

    // OutputDir is the one setting checked with spaces=true. These four texts enter the template
    // as they are, unlike the values further down that go through repr_text.
    nb::str output_dir = setting(config, "OutputDir", hls::kDefaultOutputDir, /*spaces=*/true);
    nb::str part = setting(config, "Part", hls::kDefaultPart, false);
    nb::str io_type = setting(config, "IOType", hls::kDefaultIoType, false);
    nb::str backend = setting(config, "Backend", hls::kBackendName, false);

    nb::list shape = shape_without_batch(config.attr("get")("InputShape", nb::list()));
    // The script gets a list with one tuple per input: [3, 8] becomes [(3, 8)]. An absent or empty
    // shape leaves the list empty.
    nb::list input_shape;
    if (nb::len(shape) > 0)
        input_shape.append(checked(PyList_AsTuple(shape.ptr())));

    nb::handle dict_type = reinterpret_cast<PyObject*>(&PyDict_Type);
    // Calling dict() makes a shallow copy, so removing InputShape below does not change the
    // caller's configuration. An absent HLSConfig yields an empty section.
    nb::object section = nb::borrow(dict_type)(config.attr("get")("HLSConfig", nb::dict()));
    // The shape is passed to the template separately. The None default makes a section without
    // this key acceptable.
    section.attr("pop")("InputShape", nb::none());

    // A flag missing from the object stops the generation here, before any text is put together.
    nb::object bitfile = repr_text(attr(flags, "bitfile"));
    nb::object csim = repr_text(attr(flags, "csim")), synth = repr_text(attr(flags, "synth"));
    nb::object cosim = repr_text(attr(flags, "cosim")), exported = repr_text(attr(flags, "export"));
    nb::object vsynth = repr_text(attr(flags, "vsynth"));

    // Each pair names a placeholder and its text, so a name changed here has to change in the
    // template as well.
    return fill_template(kBuildScriptTemplate, {{"project_name", project_name},
                                                {"part", part},
                                                {"output_dir", output_dir},
                                                {"backend", backend},
                                                {"io_type", io_type},
                                                {"hls_config", repr_text(section)},
                                                {"input_shape", repr_text(input_shape)},
                                                {"bitfile", bitfile},
                                                {"csim", csim},
                                                {"synth", synth},
                                                {"cosim", cosim},
                                                {"export", exported},
                                                {"vsynth", vsynth}});
}

} // namespace nolar::fpga
