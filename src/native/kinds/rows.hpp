// The rows of the kind table, one function per kind, each defined in the kind's own file here
// (its engine reading, its hls4ml layer builder and parameters.h block beside the row).
#pragma once

#include "graph/kinds.hpp"

namespace nolar::kinds {

NodeKind input_row();
NodeKind output_row();
NodeKind affine_row();
NodeKind spiking_affine_row();
NodeKind lif_row();
NodeKind cuba_lif_row();
NodeKind li_row();
NodeKind conv1d_row();
NodeKind conv2d_row();
NodeKind max_pool2d_row();
NodeKind avg_pool2d_row();
NodeKind sum_pool2d_row();
NodeKind batch_norm1d_row();
NodeKind batch_norm2d_row();
NodeKind relu_row();
NodeKind sigmoid_row();
NodeKind flatten_row();

} // namespace nolar::kinds
