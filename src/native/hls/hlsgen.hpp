// Translation of an IR graph into the hls4ml flow's two descriptions: the configuration
// mapping (layers, overrides, project settings) and the text of parameters.h.
#pragma once

#include "hls/project_options.hpp"
#include "host/text.hpp"

#include <nanobind/nanobind.h>

#include <utility>

namespace nolar::hls {
namespace nb = nanobind;

// The module that binds the IR classes at import; the translation reads them back from it.
inline constexpr const char* kHlsgenModule = "nolar.backend.fpga.hlsgen";

// The sizes of a convolution or pooling window, as the node gives them (not converted).
struct Window {
    nb::object kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w;
};

// Conv2d: the weight shape unpacked into (out, in, kernel_h, kernel_w); a stride or padding that
// is a tuple or list is a (height, width) pair, anything else stands for both.
struct ConvGeometry {
    nb::object out_channels, in_channels;
    Window window;
};
ConvGeometry conv2d_geometry(nb::handle node);

// MaxPool2d/AvgPool2d: kernel, stride (the kernel when the stride is false) and padding, each
// unpacked into exactly two values.
Window pool_window(nb::handle node);

// Execution order of the graph (build_execution_context's first element), as a list.
nb::list topological_order(nb::handle graph);

// Shape of the node named `pred_name` from its `output_type["output"]`, as a tuple, or None.
nb::object node_input_shape(nb::handle pred_name, nb::handle graph);
// Flat output size of `node` from its own output shape, else from `prev_shape`.
nb::object node_output_size(nb::handle node, nb::handle prev_shape);

// The layer descriptions, one builder per translated kind (the kind table names them). Only
// the Flatten builder reads `in_shape`, the output shape of the node's first predecessor.
nb::dict layer_from_conv2d(nb::handle node, nb::handle name, nb::handle in_shape);
nb::dict layer_from_conv1d(nb::handle node, nb::handle name, nb::handle in_shape);
nb::dict layer_from_affine(nb::handle node, nb::handle name, nb::handle in_shape);
nb::dict layer_from_lif(nb::handle node, nb::handle name, nb::handle in_shape);
nb::dict layer_from_maxpool2d(nb::handle node, nb::handle name, nb::handle in_shape);
nb::dict layer_from_avgpool2d(nb::handle node, nb::handle name, nb::handle in_shape);
nb::dict layer_from_batchnorm(nb::handle node, nb::handle name, nb::handle in_shape);
nb::dict layer_from_relu(nb::handle node, nb::handle name, nb::handle in_shape);
nb::dict layer_from_sigmoid(nb::handle node, nb::handle name, nb::handle in_shape);
nb::dict layer_from_flatten(nb::handle node, nb::handle name, nb::handle in_shape);

// {"weight": weight_t, "bias": bias_t, "accum": accum_t, "result": result_t}, where not None.
nb::dict extract_precision_dict(nb::handle node);
// A copy of `layer_dict` plus the node's "Precision" and "ReuseFactor" overrides.
nb::dict layer_config(nb::handle node, nb::handle layer_dict);

// The LIF figures both descriptions use: neurons, first threshold, decay per step.
struct LifFigures {
    nb::object n;         // host int
    nb::object threshold; // host float
    double decay;
};
LifFigures lif_figures(nb::handle node);

nb::dict ir_to_hls4ml_config(nb::handle graph, const ProjectOptions& options);

// One configuration struct of parameters.h being written, with the values every block may use.
struct Block {
    Lines& lines;
    nb::handle name;
    nb::object weight_t, bias_t, accum_t, rf;
    nb::handle io_enum, default_precision;

    void unsigned_member(const char* field, nb::handle value);
    void typedef_line(nb::handle type, const char* alias);
};

// The members of each kind's block (the kind table names them).
void dense_block(Block& b, nb::handle node);
void conv2d_block(Block& b, nb::handle node);
void lif_block(Block& b, nb::handle node);
void max_pooling_block(Block& b, nb::handle node);
void avg_pooling_block(Block& b, nb::handle node);
void batchnorm_block(Block& b, nb::handle node);
void activation_block(Block& b, nb::handle node);

nb::str generate_parameters_h(nb::handle graph, nb::handle default_precision,
                              nb::handle default_reuse_factor, nb::handle io_type);

} // namespace nolar::hls
