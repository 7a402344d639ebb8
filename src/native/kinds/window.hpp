// The window of a convolution or a pooling op, read from its fields and checked, shared by the
// two kinds' files.
#pragma once

#include "batch/op_fields.hpp"
#include "kinds/shape_rule.hpp"

#include <array>
#include <optional>
#include <string>

namespace nolar::kinds {

// The op's "window" field (int64: channels, height, width, out channels, kernel h and w,
// stride h and w, padding h and w, dilation h and w, groups, out h and w), every size checked
// against the others and the op's output size; the op's input size set from it.
batch::Window read_window(batch::OpFields& f);

using Pair = std::array<int64_t, 2>;         // (height, width)
using PairText = std::array<std::string, 2>; // each as the host prints it

// A size as (height, width): a number for both (for a 1-D layer, the width; its height is
// `fill`), or a pair; nothing for anything else. The value is read once (it may be an
// iterator); sizes beyond int64 are held at its ends, and `text` (if given) receives each as
// the host prints it.
std::optional<Pair> size_pair(nb::handle value, const HostTypes& types, bool one_d, int64_t fill,
                              PairText* text = nullptr);

// The window of a layer over its input (c.in: (C, H, W), or (C, L) for a 1-D layer), or
// nothing with the findings (under `code`) that say why it does not fit. The stride, padding
// and dilation are the node's; a pooling's falsy stride is its kernel.
std::optional<batch::Window> window_over(ShapeCall& c, int64_t channels_in, int64_t out_channels,
                                         Pair kernel, int64_t groups, bool one_d, const char* code,
                                         bool pooling = false);

// The output shape of a window: (C, H, W), or (C, L) for a 1-D layer.
Shape window_shape(const batch::Window& g, bool one_d);

} // namespace nolar::kinds
