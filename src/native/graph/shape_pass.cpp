#include "graph/shape_pass.hpp"

#include "graph/context.hpp"
#include "graph/kinds.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"
#include "kinds/shape_rule.hpp"

#include <nanobind/ndarray.h>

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
    ShapeRule shape_rule = nullptr; // none: the input is handed on
};

nb::tuple finding(const kinds::Finding& f, nb::handle node) {
    return nb::make_tuple(f.severity, node, text(f.code), text(f.message));
}

kinds::Shape shape_from(nb::handle tuple) {
    kinds::Shape shape;
    for (nb::handle s : nb::iter(tuple)) {
        std::optional<int64_t> size = kinds::exact_whole(s);
        if (!size)
            raise(PyExc_ValueError, "a shape of " + str_of(tuple) + ": a size beyond 2^63");
        shape.push_back(*size);
    }
    return shape;
}

nb::object tuple_from(const kinds::Shape& shape) {
    nb::list items;
    for (int64_t s : shape)
        items.append(nb::int_(s));
    return checked(PyList_AsTuple(items.ptr()));
}

// The window as the engine reads it: int64, in the order of batch::Window.
nb::object window_fields(const batch::Window& g) {
    const size_t sizes[] = {g.channels,   g.height,     g.width,    g.out_channels, g.kernel_h,
                            g.kernel_w,   g.stride_h,   g.stride_w, g.pad_h,        g.pad_w,
                            g.dilation_h, g.dilation_w, g.groups,   g.out_h,        g.out_w};
    int64_t* data = new int64_t[15];
    for (size_t i = 0; i < 15; ++i)
        data[i] = static_cast<int64_t>(sizes[i]);
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<int64_t*>(p); });
    return nb::cast(nb::ndarray<nb::numpy, int64_t, nb::ndim<1>>(data, {15}, owner));
}

// The shape of the summed predecessor values: the engines add those shaped as the first and
// drop the others, which is worth an error.
nb::object combine(const Node& n, const std::vector<nb::object>& shapes, nb::list& out) {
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
        out.append(finding({"error", "join-shape", message}, n.name));
    }
    return first;
}

} // namespace

ShapePass shape_pass(nb::handle graph, nb::handle input_shapes) {
    ExecutionContext ctx = build_execution_context(graph);
    nb::object nodes = attr(graph, "nodes");
    KindClasses kinds;
    const kinds::HostTypes types;
    ShapePass pass;
    std::vector<Node> order;
    for (nb::handle name : ctx.exec_order) {
        Node n;
        n.name = nb::borrow(name);
        n.node = item(nodes, name);
        if (const NodeKind* kind = kinds.of(n.node, computed_by_engine)) {
            n.rule = kind->engine;
            n.shape_rule = kind->shape_rule;
            pass.kinds[n.name] = nb::str(kind->name);
        }
        order.push_back(n);
    }

    pass.order = ctx.exec_order;
    pass.context = ctx;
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
        nb::object shape = combine(n, valued, out);
        pass.inputs[n.name] = shape;
        // A kind the engines compute has its own rule; the others hand their input on.
        if (!n.shape_rule) {
            pass.shapes[n.name] = shape;
            return;
        }
        const kinds::Shape in = shape_from(shape);
        std::vector<kinds::Finding> found;
        kinds::ShapeCall call{n.node, in, types, found, std::nullopt};
        std::optional<kinds::Shape> result = n.shape_rule(call);
        for (const kinds::Finding& f : found)
            out.append(finding(f, n.name));
        pass.shapes[n.name] = result ? tuple_from(*result) : nb::none();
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
                nb::object key = nb::make_tuple(item(f, nb::int_(1)), item(f, nb::int_(3)));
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

nb::object node_window(nb::handle node, nb::handle in_shape) {
    KindClasses kinds;
    const NodeKind* kind = kinds.of(node, computed_by_engine);
    if (!kind || (kind->engine != EngineRule::Conv && kind->engine != EngineRule::Pool))
        raise(PyExc_TypeError,
              "node_window takes a convolution or a pooling, not a " + class_name(node));
    const kinds::HostTypes types;
    const kinds::Shape in = shape_from(in_shape);
    std::vector<kinds::Finding> found;
    kinds::ShapeCall call{node, in, types, found, std::nullopt};
    kind->shape_rule(call);
    if (!call.window) {
        std::string message =
            "the window does not fit its input of shape " + kinds::shape_text(in) + ":";
        for (const kinds::Finding& f : found)
            if (f.severity == std::string("error"))
                message += " " + f.message + ";";
        message.pop_back();
        raise(PyExc_ValueError, message);
    }
    return window_fields(*call.window);
}

} // namespace nolar
