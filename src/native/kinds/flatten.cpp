// Flatten: a reshape; translated for hls4ml as a Reshape layer, passed through by the engines.
#include "hls/layer_parts.hpp"
#include "host/errors.hpp"
#include "host/values.hpp"
#include "kinds/rows.hpp"

namespace nolar::kinds {
namespace {

// The flat size of `in_shape`, the output shape of the node's first predecessor (1 when
// unknown).
nb::dict reshape_layer(nb::handle, nb::handle name, nb::handle in_shape) {
    nb::object flat_size = nb::int_(0);
    if (PyTuple_Check(in_shape.ptr()) && PyTuple_GET_SIZE(in_shape.ptr()) > 0) {
        flat_size = nb::int_(1);
        for (nb::handle x : nb::iter(in_shape))
            flat_size = checked(PyNumber_Multiply(flat_size.ptr(), hls::to_int(x).ptr()));
    }
    if (!truthy(flat_size))
        flat_size = nb::int_(1);
    nb::dict d = hls::layer("Reshape", name);
    nb::list target;
    target.append(flat_size);
    d["target_shape"] = target;
    return d;
}

} // namespace

NodeKind flatten_row() {
    NodeKind k("Flatten", EngineRule::PassThrough, "flatten");
    k.transforms = false;
    k.hls_layer = reshape_layer;
    k.fpga = true;
    return k;
}

} // namespace nolar::kinds
