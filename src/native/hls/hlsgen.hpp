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

// Execution order of the graph (build_execution_context's first element), as a list.
nb::list topological_order(nb::handle graph);

// Shape of the node named `pred_name` from its `output_type["output"]`, as a tuple, or None.
nb::object node_input_shape(nb::handle pred_name, nb::handle graph);
// Flat output size of `node` from its own output shape, else from `prev_shape`.
nb::object node_output_size(nb::handle node, nb::handle prev_shape);

// {"weight": weight_t, "bias": bias_t, "accum": accum_t, "result": result_t}, where not None.
nb::dict extract_precision_dict(nb::handle node);
// A copy of `layer_dict` plus the node's "Precision" and "ReuseFactor" overrides.
nb::dict layer_config(nb::handle node, nb::handle layer_dict);

nb::dict ir_to_hls4ml_config(nb::handle graph, const ProjectOptions& options);

// One configuration struct of parameters.h being written, with the values every block may use.
// (Each kind's layer builder and block members live in the kind's file, src/native/kinds/.)
struct Block {
    Lines& lines;
    nb::handle name;
    nb::object weight_t, bias_t, accum_t, rf;
    nb::handle io_enum, default_precision;

    void unsigned_member(const char* field, nb::handle value);
    void typedef_line(nb::handle type, const char* alias);
};

nb::str generate_parameters_h(nb::handle graph, nb::handle default_precision,
                              nb::handle default_reuse_factor, nb::handle io_type);

// Refuses a node's weight_t, bias_t, accum_t or result_t that is not the text of an HLS type, as
// generate_parameters_h refuses those it writes: the configuration mapping carries every one
// of them into hls4ml_config.json and build.py.
void check_written_types(nb::handle graph);

} // namespace nolar::hls
