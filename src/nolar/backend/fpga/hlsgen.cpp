// Module nolar.backend.fpga.hlsgen: an IR graph translated into the hls4ml configuration mapping
// and the text of parameters.h.
#include "hls/hlsgen.hpp"
#include "host/arguments.hpp"
#include "host/function.hpp"
#include "host/values.hpp"

namespace nb = nanobind;
using nolar::Args;
using nolar::FunctionDef;
using nolar::Param;

namespace {

const char* const kModule = "nolar.backend.fpga.hlsgen";

const char* const kModuleDoc =
    "hls4ml configuration and parameters.h generation for NOLAR IR graphs.\n\n"
    "ir_to_hls4ml_config builds the hierarchical configuration hls4ml's Python interface\n"
    "consumes (project settings, model defaults, per-layer overrides) plus the layer list and\n"
    "input shape; generate_parameters_h writes one nnet:: configuration struct per layer.\n"
    "Both visit nodes in the execution order of build_execution_context.";

const char* const kIrClasses[] = {"Affine", "AvgPool2d", "BatchNorm1d", "BatchNorm2d",  "Conv1d",
                                  "Conv2d", "Flatten",   "Input",       "LIF",          "MaxPool2d",
                                  "Output", "ReLU",      "Sigmoid",     "SpikingAffine"};

nb::object ir_to_hls4ml_config(const Args& a) {
    const char* const text_params[] = {"output_dir", "project_name",      "part",
                                       "io_type",    "default_precision", "strategy"};
    const size_t text_index[] = {1, 2, 3, 5, 6, 8};
    for (size_t i = 0; i < 6; ++i)
        nolar::check_exact_text_argument(a[text_index[i]], text_params[i]);
    nolar::hls::ProjectOptions o;
    o.clock_period = nolar::integer_argument(a[4], "clock_period");
    o.default_reuse_factor = nolar::integer_argument(a[7], "default_reuse_factor");
    o.output_dir = nb::borrow(a[1]);
    o.project_name = nb::borrow(a[2]);
    o.part = nb::borrow(a[3]);
    o.io_type = nb::borrow(a[5]);
    o.default_precision = nb::borrow(a[6]);
    o.strategy = nb::borrow(a[8]);
    return nolar::hls::ir_to_hls4ml_config(a[0], o);
}

nb::object generate_parameters_h(const Args& a) {
    nolar::check_exact_text_argument(a[1], "default_precision");
    nb::object rf = nolar::integer_argument(a[2], "default_reuse_factor");
    nolar::check_exact_text_argument(a[3], "io_type");
    return nolar::hls::generate_parameters_h(a[0], a[1], rf, a[3]);
}

nb::object topological_order(const Args& a) {
    return nolar::hls::topological_order(a[0]);
}

nb::object node_input_shape(const Args& a) {
    nolar::check_text_argument(a[1], "name");
    nolar::check_text_argument(a[2], "pred_name");
    return nolar::hls::node_input_shape(a[2], a[3]);
}

nb::object node_output_size(const Args& a) {
    nolar::check_text_argument(a[1], "name");
    nolar::check_tuple_or_none_argument(a[2], "prev_shape");
    return nolar::hls::node_output_size(a[0], a[2]);
}

template <nb::dict (*Build)(nb::handle, nb::handle)> nb::object builder(const Args& a) {
    nolar::check_text_argument(a[1], "name");
    return Build(a[0], a[1]);
}

nb::object layer_from_flatten(const Args& a) {
    nolar::check_text_argument(a[1], "name");
    nolar::check_tuple_or_none_argument(a[2], "in_shape");
    return nolar::hls::layer_from_flatten(a[0], a[1], a[2]);
}

nb::object extract_precision_dict(const Args& a) {
    return nolar::hls::extract_precision_dict(a[0]);
}

nb::object layer_config(const Args& a) {
    nolar::check_dict_argument(a[2], "layer_dict");
    return nolar::hls::layer_config(a[0], a[2]);
}

FunctionDef layer_builder(const char* name, nolar::Impl impl, const char* doc) {
    return {name, {Param("node"), Param("name", "str")}, "Dict[str, Any]", doc, impl};
}

} // namespace

NB_MODULE(hlsgen, m) {
    m.doc() = kModuleDoc;
    m.attr("np") = nb::module_::import_("numpy");
    for (const char* name : kIrClasses)
        m.attr(name) = nolar::import_attr("nolar.ir", name);

    nolar::def_function(
        m,
        {"ir_to_hls4ml_config",
         {Param("graph", "ir.Graph"), Param("output_dir", "str", nb::str("hls4ml_project")),
          Param("project_name", "str", nb::str("myproject")),
          Param("part", "str", nb::str("xczu9eg-ffvb1156-2-i")),
          Param("clock_period", "int", nb::int_(5)), Param("io_type", "str", nb::str("io_stream")),
          Param("default_precision", "str", nb::str("ap_fixed<16,6>")),
          Param("default_reuse_factor", "int", nb::int_(1)),
          Param("strategy", "str", nb::str("Latency"))},
         "Dict[str, Any]",
         "The hls4ml configuration of the graph: project settings, \"HLSConfig\" (model\n"
         "defaults and per-layer overrides), the layer descriptions in execution order and\n"
         "the input shape. Raises ValueError for a node kind hls4ml cannot take.",
         ir_to_hls4ml_config});
    nolar::def_function(
        m,
        {"generate_parameters_h",
         {Param("graph", "ir.Graph"), Param("default_precision", "str", nb::str("ap_fixed<16,6>")),
          Param("default_reuse_factor", "int", nb::int_(1)),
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
    using namespace nolar::hls;
    nolar::def_function(m, layer_builder("_layer_from_conv2d", builder<layer_from_conv2d>,
                                         "Conv2D layer description."));
    nolar::def_function(m, layer_builder("_layer_from_conv1d", builder<layer_from_conv1d>,
                                         "Conv1D layer description."));
    nolar::def_function(m, layer_builder("_layer_from_affine", builder<layer_from_affine>,
                                         "Dense layer description (weight is outputs x inputs)."));
    nolar::def_function(m, layer_builder("_layer_from_lif", builder<layer_from_lif>,
                                         "H_LIF layer description: first tau and threshold."));
    nolar::def_function(m, layer_builder("_layer_from_maxpool2d", builder<layer_from_maxpool2d>,
                                         "Pooling2D (Max) layer description."));
    nolar::def_function(m, layer_builder("_layer_from_avgpool2d", builder<layer_from_avgpool2d>,
                                         "Pooling2D (Avg) layer description."));
    nolar::def_function(m, layer_builder("_layer_from_batchnorm2d", builder<layer_from_batchnorm2d>,
                                         "BatchNormalization layer description."));
    nolar::def_function(m, layer_builder("_layer_from_relu", builder<layer_from_relu>,
                                         "Activation (relu or leaky_relu) layer description."));
    nolar::def_function(m, layer_builder("_layer_from_sigmoid", builder<layer_from_sigmoid>,
                                         "Activation (sigmoid) layer description."));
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
