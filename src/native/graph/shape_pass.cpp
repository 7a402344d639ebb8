#include "graph/shape_pass.hpp"

#include "graph/context.hpp"
#include "graph/kinds.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"

#include <string>
#include <vector>

namespace nolar {
namespace {

// `mapping.get(key)`.
nb::object get(nb::handle mapping, nb::handle key) {
    return mapping.attr("get")(key);
}

struct Node {
    nb::object name, node;
    EngineRule rule = EngineRule::PassThrough;
    nb::object shape_rule = nb::none(); // None: the input is handed on
};

// The shape of the summed predecessor values: the engines add those shaped as the first and
// drop the others, which is worth an error.
nb::object combine(const Node& n, const std::vector<nb::object>& shapes, nb::handle finding,
                   nb::list& out) {
    const nb::object& first = shapes[0];
    nb::list joined;
    joined.append(first);
    for (size_t i = 1; i < shapes.size(); ++i)
        if (!shapes[i].equal(first))
            joined.append(shapes[i]);
    if (joined.size() > 1) {
        std::string message = "joins inputs of shapes " + str_of(nb::repr(joined)) +
                              ": only those shaped " + str_of(nb::repr(first)) +
                              " are added, the others are dropped";
        out.append(finding("error", n.name, "join-shape", text(message)));
    }
    return first;
}

} // namespace

ShapePass shape_pass(nb::handle graph, nb::handle input_shapes, nb::handle shape_rules,
                     nb::handle finding) {
    ExecutionContext ctx = build_execution_context(graph);
    nb::object nodes = attr(graph, "nodes");
    KindClasses kinds;
    std::vector<Node> order;
    for (nb::handle name : ctx.exec_order) {
        Node n;
        n.name = nb::borrow(name);
        n.node = item(nodes, name);
        if (const NodeKind* kind = kinds.of(n.node, computed_by_engine)) {
            n.rule = kind->engine;
            n.shape_rule = get(shape_rules, nb::str(kind->name));
        }
        order.push_back(n);
    }

    ShapePass pass;
    pass.order = ctx.exec_order;
    nb::set reported; // (node, message) of the findings kept
    auto visit = [&](const Node& n, nb::list& out) {
        nb::object preds = item(ctx.predecessors, n.name);
        if (n.rule == EngineRule::Input) // presented before every pass
            return;
        if (n.rule == EngineRule::Output) { // its first predecessor's value, valued or not
            pass.shapes[n.name] =
                length(preds) ? get(pass.shapes, item(preds, nb::int_(0))) : nb::none();
            return;
        }
        std::vector<nb::object> valued;
        for (nb::handle pred : nb::iter(preds)) {
            nb::object shape = get(pass.shapes, pred);
            if (!shape.is_none())
                valued.push_back(shape);
        }
        if (valued.empty()) {
            pass.shapes[n.name] = nb::none();
            return;
        }
        nb::object shape = combine(n, valued, finding, out);
        pass.inputs[n.name] = shape;
        // A kind the engines compute has its own rule; the others hand their input on.
        pass.shapes[n.name] =
            n.shape_rule.is_none() ? shape : n.shape_rule(n.name, n.node, shape, out);
    };

    // Every Input is presented before the first node of a step computes.
    for (const Node& n : order)
        if (n.rule == EngineRule::Input)
            pass.shapes[n.name] = get(input_shapes, n.name);
    // A cyclic graph sees the previous step's values along back edges, so a value may first
    // reach a node several steps in: pass after pass, as the engine's steps go, until no shape
    // changes (a value's path is at most one pass per node long).
    const size_t passes = ctx.is_dag ? 1 : order.size() + 1;
    for (size_t i = 0; i < passes; ++i) {
        nb::object before = pass.shapes.attr("copy")();
        for (const Node& n : order) {
            nb::list out;
            visit(n, out);
            for (nb::handle f : out) {
                nb::object key = nb::make_tuple(attr(f, "node"), attr(f, "message"));
                if (!reported.contains(key)) {
                    reported.add(key);
                    pass.findings.append(f);
                }
            }
        }
        if (pass.shapes.equal(before))
            break;
    }
    return pass;
}

} // namespace nolar
