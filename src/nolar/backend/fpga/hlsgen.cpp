// Module nolar.backend.fpga.hlsgen: an IR graph translated into the hls4ml configuration mapping
// and the text of parameters.h.
#include "hls/hlsgen.hpp"
#include "graph/kinds.hpp"
#include "host/arguments.hpp"
#include "host/function.hpp"
#include "host/values.hpp"

namespace nb = nanobind;
using nolar::Args;
using nolar::Param;

namespace {

// Exposes the translation of an IR graph into hls4ml configuration and C++ parameter text. Each
// adapter checks the types of the arguments it relies on and then forwards to nolar::hls, or, for
// a single layer, to the hls_layer function of the node kind found by name. The adapters keep no
// state between calls. Module initialisation publishes the two main functions, the
// underscore-named helpers for single steps of the translation, and the IR node classes listed in
// the kind table.
const char* const kModuleDoc =
    "hls4ml configuration and parameters.h generation for NOLAR IR graphs.\n\n"
    "ir_to_hls4ml_config builds the hierarchical configuration hls4ml's Python interface\n"
    "consumes (project settings, model defaults, per-layer overrides) plus the layer list and\n"
    "input shape; generate_parameters_h writes one nnet:: configuration struct per layer.\n"
    "Both visit nodes in the execution order of build_execution_context.";

// Reads the options the same way as the backend's compile, with scripts set to false, because the
// result is a configuration mapping and no script text.
nb::object ir_to_hls4ml_config(const Args& a) {
    nolar::hls::ProjectOptions o = nolar::hls::read_project_options(a, /*scripts=*/false);
    return nolar::hls::ir_to_hls4ml_config(a["graph"], o);
}

// The checks run in parameter order and before the graph is touched, so with several bad arguments
// the first one in the signature is reported.
nb::object generate_parameters_h(const Args& a) {
    nolar::check_exact_text_argument(a["default_precision"], "default_precision");
    // The object returned by integer_argument is what goes on, not the raw argument. It stays a
    // Python object, so this function does not narrow it to a C++ integer.
    nb::object rf = nolar::integer_argument(a["default_reuse_factor"], "default_reuse_factor");
    nolar::check_exact_text_argument(a["io_type"], "io_type");
    return nolar::hls::generate_parameters_h(a["graph"], a["default_precision"], rf, a["io_type"]);
}

nb::object topological_order(const Args& a) {
    return nolar::hls::topological_order(a["graph"]);
}

// The shape is found through pred_name and graph. name has no influence on the result but is still
// checked, so a call with a name that is not text is refused.
nb::object node_input_shape(const Args& a) {
    nolar::check_text_argument(a["name"], "name");
    nolar::check_text_argument(a["pred_name"], "pred_name");
    return nolar::hls::node_input_shape(a["pred_name"], a["graph"]);
}

// prev_shape may be None, for a predecessor whose shape is not known; otherwise it has to be a
// tuple. name is checked but does not enter the calculation.
nb::object node_output_size(const Args& a) {
    nolar::check_text_argument(a["name"], "name");
    nolar::check_tuple_or_none_argument(a["prev_shape"], "prev_shape");
    return nolar::hls::node_output_size(a["node"], a["prev_shape"]);
}

// The layer builder of the kind named `Kind`, as its own function.
template <const char* Kind> nb::object builder(const Args& a) {
    // Checked before the lookup, since the name is passed on to the layer description.
    nolar::check_text_argument(a["name"], "name");
    // The kind is looked up by its text on each call. None stands in the place of the input shape,
    // which layer_from_flatten alone supplies.
    return nolar::kind_named(Kind).hls_layer(a["node"], a["name"], nb::none());
}

// Named arrays, because a string literal cannot be a template argument. Each array yields a
// separate plain function from builder, with no captured state. The texts must equal the names in
// the kind table, since kind_named searches by them.
constexpr char kConv2d[] = "Conv2d", kConv1d[] = "Conv1d", kAffine[] = "Affine", kLif[] = "LIF",
               kMaxPool2d[] = "MaxPool2d", kAvgPool2d[] = "AvgPool2d",
               kBatchNorm2d[] = "BatchNorm2d", kReLU[] = "ReLU", kSigmoid[] = "Sigmoid";

// Kept apart from the builder template because a flatten layer takes its size from the shape that
// enters it, so the caller has to pass in_shape as a third argument.
nb::object layer_from_flatten(const Args& a) {
    nolar::check_text_argument(a["name"], "name");
    nolar::check_tuple_or_none_argument(a["in_shape"], "in_shape");
    return nolar::kind_named("Flatten").hls_layer(a["node"], a["name"], a["in_shape"]);
}

nb::object extract_precision_dict(const Args& a) {
    return nolar::hls::extract_precision_dict(a["node"]);
}

// layer_dict must be a real dict, as it is the base to which the overrides of the node are added.
nb::object layer_config(const Args& a) {
    nolar::check_dict_argument(a["layer_dict"], "layer_dict");
    return nolar::hls::layer_config(a["node"], a["layer_dict"]);
}

} // namespace

// The module name must match the extension's file name, as Python derives the init symbol from it.
NB_MODULE(hlsgen, m) {
    m.doc() = kModuleDoc;
    // Makes numpy a requirement of the import itself: without it, loading this module fails.
    m.attr("np") = nb::module_::import_("numpy");
    // Publishes one attribute per entry of the kind table. A kind added to the table therefore
    // needs a class of the same name in nolar.ir, or this loop cannot complete.
    for (const nolar::NodeKind& kind : nolar::node_kinds())
        m.attr(kind.name) = nolar::import_attr("nolar.ir", kind.name);

    // graph comes first and the shared project options follow, which is the list
    // read_project_options later picks out of Args by name.
    nolar::def_function(
        m, {"ir_to_hls4ml_config",
            nolar::joined({Param("graph", "ir.Graph")}, nolar::hls::project_option_params()),
            "Dict[str, Any]",
            "The hls4ml configuration of the graph: project settings, \"HLSConfig\" (model\n"
            "defaults and per-layer overrides), the layer descriptions in execution order and\n"
            "the input shape. Raises ValueError for a node kind hls4ml cannot take.",
            ir_to_hls4ml_config});
    // The defaults for precision and reuse factor are the nolar::hls constants, so this signature
    // moves with them when they change.
    nolar::def_function(
        m, {"generate_parameters_h",
            {Param("graph", "ir.Graph"),
             Param("default_precision", "str", nb::str(nolar::hls::kDefaultPrecision)),
             Param("default_reuse_factor", "int", nb::int_(nolar::hls::kDefaultReuseFactor)),
             Param("io_type", "str", nb::str("io_parallel"))},
            "str",
            "The text of parameters.h: one nnet:: configuration struct per layer in execution\n"
            "order; kinds without a template get a skip comment.",
            generate_parameters_h});
    nolar::def_function(m, {"_topological_order",
                            {Param("graph", "ir.Graph")},
                            "List[str]",
                            "Node names in execution order (build_execution_context).",
                            topological_order});
    nolar::def_function(
        m, {"_node_input_shape",
            {Param("node", "Any"), Param("name", "str"), Param("pred_name", "str"),
             Param("graph", "ir.Graph")},
            "Optional[Tuple[int, ...]]",
            "Output shape of the node named pred_name (its output_type[\"output\"]), or None.",
            node_input_shape});
    nolar::def_function(
        m, {"_node_output_size",
            {Param("node", "Any"), Param("name", "str"),
             Param("prev_shape", "Optional[Tuple[int, ...]]")},
            "int",
            "Flat output size of the node: its own output shape, else prev_shape's product.",
            node_output_size});
    // One row per layer builder that needs just a node and a name. A new kind of that sort takes a
    // name array above and a row here.
    const struct {
        const char* name;
        nolar::Impl impl;
        const char* doc;
    } builders[] = {
        {"_layer_from_conv2d", builder<kConv2d>, "Conv2D layer description."},
        {"_layer_from_conv1d", builder<kConv1d>, "Conv1D layer description."},
        {"_layer_from_affine", builder<kAffine>,
         "Dense layer description (weight is outputs x inputs)."},
        {"_layer_from_lif", builder<kLif>, "H_LIF layer description: first tau and threshold."},
        {"_layer_from_maxpool2d", builder<kMaxPool2d>, "Pooling2D (Max) layer description."},
        {"_layer_from_avgpool2d", builder<kAvgPool2d>, "Pooling2D (Avg) layer description."},
        {"_layer_from_batchnorm2d", builder<kBatchNorm2d>, "BatchNormalization layer description."},
        {"_layer_from_relu", builder<kReLU>, "Activation (relu or leaky_relu) layer description."},
        {"_layer_from_sigmoid", builder<kSigmoid>, "Activation (sigmoid) layer description."},
    };
    // The table is local to this function, but its name and doc pointers refer to string literals,
    // which stay valid for the life of the program.
    for (const auto& b : builders)
        nolar::def_function(
            m, {b.name, {Param("node"), Param("name", "str")}, "Dict[str, Any]", b.doc, b.impl});
    // in_shape has no default, so a caller who does not know the shape must pass None explicitly.
    nolar::def_function(m,
                        {"_layer_from_flatten",
                         {Param("node", "Any"), Param("name", "str"),
                          Param("in_shape", "Optional[Tuple[int, ...]]")},
                         "Dict[str, Any]",
                         "Reshape layer description: the flat size of in_shape (1 when unknown).",
                         layer_from_flatten});
    nolar::def_function(m, {"_extract_precision_dict",
                            {Param("node", "Any")},
                            "Dict[str, Any]",
                            "The node's weight/bias/accum/result types, where not None.",
                            extract_precision_dict});
    nolar::def_function(
        m, {"_layer_config",
            {Param("node", "Any"), Param("name", "str"), Param("layer_dict", "dict")},
            "Dict[str, Any]",
            "A copy of layer_dict plus the node's \"Precision\" and \"ReuseFactor\" overrides.",
            layer_config});
}
