// The shape pass: value shapes followed through a graph as the CPU engines compute it, with
// each kind's shape rule. The batched engine's compile step and nolar.check share it, so the
// order, the join and the back-edge rules are written once.
#pragma once

#include <nanobind/nanobind.h>

namespace nolar {
namespace nb = nanobind;

struct ShapePass {
    nb::dict shapes;   // name -> output shape (a tuple), or None where no value reaches
    nb::list findings; // in the order the rules reported them, each (node, message) once
    nb::dict inputs;   // computed node -> its predecessors' combined shape
    nb::list order;    // the engines' execution order
};

// `input_shapes`: Input name -> the per-sample shape presented to it. `shape_rules`: kind name
// -> rule(name, node, input shape, findings) -> output shape or None, for the kinds that have
// one (the others hand their input on). `finding(severity, node, code, message)` makes the
// join rule's findings.
ShapePass shape_pass(nb::handle graph, nb::handle input_shapes, nb::handle shape_rules,
                     nb::handle finding);

} // namespace nolar
