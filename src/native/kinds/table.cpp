// The kind table: every kind's row, from its own file, in the order nodes resolve.
#include "kinds/rows.hpp"

#include <vector>

namespace nolar {

const std::vector<NodeKind>& node_kinds() {
    using namespace kinds;
    // In resolution order (see the header): a new row goes before any kind its class derives from.
    static const std::vector<NodeKind> table = {
        input_row(),        output_row(),         conv2d_row(),     conv1d_row(),
        affine_row(),       spiking_affine_row(), lif_row(),        cuba_lif_row(),
        li_row(),           max_pool2d_row(),     avg_pool2d_row(), sum_pool2d_row(),
        batch_norm1d_row(), batch_norm2d_row(),   relu_row(),       sigmoid_row(),
        flatten_row(),
    };
    return table;
}

} // namespace nolar
