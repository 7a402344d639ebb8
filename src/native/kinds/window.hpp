// The window of a convolution or a pooling op, read from its fields and checked, shared by the
// two kinds' files.
#pragma once

#include "batch/op_fields.hpp"

namespace nolar::kinds {

// The op's "window" field (int64: channels, height, width, out channels, kernel h and w,
// stride h and w, padding h and w, dilation h and w, groups, out h and w), every size checked
// against the others and the op's output size; the op's input size set from it.
batch::Window read_window(batch::OpFields& f);

} // namespace nolar::kinds
