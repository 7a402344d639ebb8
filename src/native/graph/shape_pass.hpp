// The shape pass: value shapes followed through a graph as the CPU engines compute it, with
// each kind's shape rule. The batched engine's compile step and nolar.check share it, so the
// order, the join and the back-edge rules are written once.
#pragma once

#include "graph/context.hpp"

#include <nanobind/nanobind.h>

namespace nolar {
namespace nb = nanobind;

struct ShapePass {
    nb::dict shapes; // name -> output shape (a tuple), or None where no value reaches
    // (severity, node, code, message), in the order the rules reported them, each (node,
    // message) once
    nb::list findings;
    nb::dict inputs; // computed node -> its predecessors' combined shape
    nb::list order;  // the engines' execution order
    nb::dict kinds;  // each node the engines compute -> its kind's name, resolved here once
    ExecutionContext context; // the order and predecessors, for the compile that follows
};

// `input_shapes`: Input name -> the per-sample shape presented to it. Each computed kind's
// shape rule (NodeKind::shape_rule) gives its output shape; the other kinds hand their input
// on.
ShapePass shape_pass(nb::handle graph, nb::handle input_shapes);

// The window of a convolution or a pooling over an input of `in_shape`, as its shape rule
// finds it: int64 (channels, height, width, out channels, kernel, stride, padding and dilation
// as (h, w), groups, out height and width); a ValueError with its findings where none fits.
nb::object node_window(nb::handle node, nb::handle in_shape);

} // namespace nolar
