// The pieces the kinds' hls4ml builders share: the host's own conversions (`int(x)`,
// `float(x)`), a layer description's common keys and a window's parameters.h members.
#pragma once

#include "hls/hlsgen.hpp"

#include <utility>

namespace nolar::hls {

nb::object to_int(nb::handle x);
nb::object to_float(nb::handle x);
// `a <op> b` as the host compares (op: Py_GT, ...).
bool compare(nb::handle a, long b, int op);
// The first element of an array, in C order.
nb::object first_flat(nb::handle array);
// A value that is a tuple or list is a (height, width) pair; anything else stands for both.
std::pair<nb::object, nb::object> pair_or_both(nb::handle value);

// {"class_name": class_name, "name": name}, the start of every layer description.
nb::dict layer(const char* class_name, nb::handle name);
// n_in = n_out = int(node.<size_attr>).
nb::dict square_layer(const char* class_name, nb::handle name, nb::handle node,
                      const char* size_attr);
// The node's precision attributes under their own names, where present and not None.
void add_precision_keys(nb::dict& d, nb::handle node);
// "reuse_factor" from the node's required attribute, unless None.
void add_reuse_factor(nb::dict& d, nb::handle node);

// The sizes of a convolution or pooling window, as the node gives them (not converted).
struct Window {
    nb::object kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w;
};
// Height and width members of a window in a parameters.h block, with symmetric padding.
void window_members(Block& b, const char* kernel_h, const char* kernel_w, const Window& w);

} // namespace nolar::hls
