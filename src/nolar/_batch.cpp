// Module nolar._batch: the native half of nolar.simulate_batch (nolar.sim.batch): the graph
// compiled for the batched engine and run, with the arrays and fields the Python side gives.
#include "batch/program.hpp"
#include "batch/run.hpp"
#include "engine/dispatch.hpp"
#include "graph/kinds.hpp"
#include "graph/shape_pass.hpp"
#include "host/arguments.hpp"
#include "host/errors.hpp"
#include "host/function.hpp"
#include "host/values.hpp"
#include "kinds/shape_rule.hpp"
#include "kinds/window.hpp"
#include "rtl/project.hpp"

#include <limits>
#include <string>

namespace nb = nanobind;
using nolar::Args;
using nolar::Param;

namespace {

// A graph compiled for the batched engine, opaque to the host: runs bind copies of it.
struct CompiledProgram {
    // Held by value, so the Python object owns the program. run() reads it through a const
    // reference, which lets one compiled program serve many runs.
    nolar::batch::Program program;
};

// The order and predecessors a shape pass found, opaque to the host: the compile that follows
// takes them rather than finding them again.
struct GraphOrder {
    // A copy of the shape pass's context. compile_program() points at it during its call and
    // doesn't copy it there.
    nolar::ExecutionContext context;
};

// Takes its shapes, kinds and order from what shape_pass() returns, checks the containers here,
// and wraps the native result in a Python object that run() accepts as `program`.
nb::object compile_program(const Args& a) {
    nolar::check_dict_argument(a["shapes"], "shapes");
    nolar::check_dict_argument(a["fields"], "fields");
    nolar::check_dict_argument(a["kinds"], "kinds");
    // Stays null when the caller passes None, which tells the compile to find the order and
    // predecessors again.
    const nolar::ExecutionContext* order = nullptr;
    if (!a["order"].is_none()) {
        // Tested before the cast, so a wrong object gives a TypeError that names the argument
        // rather than nanobind's general cast failure.
        if (!nb::isinstance<GraphOrder>(a["order"]))
            nolar::raise(PyExc_TypeError, "order must be a shape pass's GraphOrder or None");
        // Borrowed from inside the Python object, not copied: the pointer is good only while that
        // object lives, so nothing may keep it past this call.
        order = &nb::cast<const GraphOrder&>(a["order"]).context;
    }
    // The temporary is moved into a new Python object. This cast works only because NB_MODULE
    // registers CompiledProgram as a class.
    return nb::cast(CompiledProgram{nolar::batch::compile_program(
        a["graph"], a["shapes"], a["fields"], a["hi"], a["kinds"], order)});
}

// Runs in three stages: the numbers and containers are checked, the arrays are bound to a program
// for this batch and step count, and that bound program is run on the threads.
nb::object run(const Args& a) {
    long long batch = nolar::int_argument(a["batch"], "batch");
    long long steps = nolar::int_argument(a["steps"], "steps");
    long long threads = nolar::int_argument(a["threads"], "threads");
    // Read as signed numbers so that negatives are caught here; the casts to size_t below would
    // turn -1 into a huge count. A batch or step count of 0 passes, but 0 threads is refused.
    if (batch < 0 || steps < 0 || threads < 1)
        nolar::raise(PyExc_ValueError, "batch and steps must be >= 0 and threads >= 1");
    // Samples are counted in 32 bits; more could only be samples of no values, each still a
    // loop of its own between two checks for Ctrl-C.
    if (batch > std::numeric_limits<int32_t>::max())
        nolar::raise(PyExc_ValueError, "batch of " + std::to_string(batch) +
                                           " samples: more than the engine runs at once");
    nolar::check_dict_argument(a["inputs"], "inputs");
    nolar::check_dict_argument(a["counts"], "counts");
    nolar::check_dict_argument(a["outputs"], "outputs");
    // Filled by position, so this order must follow the field order of RunArrays. `records` is a
    // list and `activity` may be None, which is why neither has a dict check above.
    nolar::batch::RunArrays arrays{a["inputs"], a["counts"], a["records"], a["outputs"],
                                   a["activity"]};
    nb::handle compiled = a["program"];
    if (!nb::isinstance<CompiledProgram>(compiled))
        nolar::raise(PyExc_TypeError, "program must be a compiled program (compile_program)");
    // bind_run returns a Program of its own for this run, leaving the compiled one as it was. The
    // size_t casts rely on the range checks above.
    nolar::batch::Program program =
        nolar::batch::bind_run(nb::cast<const CompiledProgram&>(compiled).program, arrays,
                               static_cast<size_t>(batch), static_cast<size_t>(steps));
    std::vector<char> had_value =
        nolar::batch::run(program, static_cast<size_t>(threads), a["progress"]);
    nb::list out;
    // nanobind would hand a bare char to Python as a one-character string, so each flag is made a
    // bool first.
    for (char v : had_value)
        out.append(nb::bool_(v != 0));
    return out;
}

// The step before compile_program(): its tuple carries the shapes, the kinds and the GraphOrder
// that the compile takes as arguments.
nb::object shape_pass(const Args& a) {
    nolar::check_dict_argument(a["input_shapes"], "input_shapes");
    nolar::ShapePass pass = nolar::shape_pass(a["graph"], a["input_shapes"]);
    // Python unpacks this by position, so the order must match the return type declared for
    // shape_pass in NB_MODULE. The context is copied into the GraphOrder because `pass` ends with
    // this function.
    return nb::make_tuple(pass.shapes, pass.findings, pass.inputs, pass.order, pass.kinds,
                          GraphOrder{pass.context});
}

// The findings of one value (an array or a number) as a kind's parameters are checked.
nb::object value_findings(const Args& a) {
    const nolar::kinds::HostTypes types;
    const nolar::kinds::Shape none;
    std::vector<nolar::kinds::Finding> found;
    // A lone value has no node and no input shape, so None and an empty Shape are given. The
    // findings come back through `found`, which is read after the check.
    nolar::kinds::ShapeCall call{nb::none(), none, types, found, std::nullopt};
    nolar::kinds::array_findings(call, nolar::str_of(a["label"]), a["value"],
                                 nolar::truthy(a["infinity"]));
    nb::list out;
    // Three items each, without the node name that shape_pass() findings carry, since no node is
    // involved.
    for (const nolar::kinds::Finding& f : found)
        out.append(nb::make_tuple(f.severity, nolar::text(f.code), nolar::text(f.message)));
    return out;
}

nb::object size_pair(const Args& a) {
    const nolar::kinds::HostTypes types;
    // With fill 1, the value 3 gives (1, 3) when one_d is true and (3, 3) when it is false.
    std::optional<nolar::kinds::Pair> pair = nolar::kinds::size_pair(
        a["value"], types, nolar::truthy(a["one_d"]), nolar::int_argument(a["fill"], "fill"));
    // Both branches are converted to nb::object because a conditional expression needs one common
    // type, and a tuple and None have none.
    return pair ? nb::object(nb::make_tuple((*pair)[0], (*pair)[1])) : nb::object(nb::none());
}

nb::object node_window(const Args& a) {
    return nolar::node_window(a["node"], a["in_shape"]);
}

nb::object rtl_project(const Args& a) {
    // The design is passed on unchecked; project_files checks every value before it makes any
    // text.
    return nolar::rtl::project_files(a["design"]);
}

} // namespace

NB_MODULE(_batch, m) {
    m.doc() = "The batched, multi-threaded float32 engine behind nolar.simulate_batch, and the "
              "node-kind table the Python paths share with it.";
    // The rows and order of the kind table, read by nolar.kinds.
    m.attr("NODE_KINDS") = nolar::kinds_as_records();
    // The resets and spike modes of the neuron kinds, in the order of the engines' codes.
    auto names = [](const std::vector<const char*>& items) {
        nb::list out;
        for (const char* item : items)
            out.append(item);
        // PyList_AsTuple returns a new reference, or null with a Python error set, so its result
        // goes through checked(). A tuple also keeps Python code from reordering names whose
        // positions are codes.
        return nolar::checked(PyList_AsTuple(out.ptr()));
    };
    m.attr("RESETS") = names(nolar::kinds::kResets);
    m.attr("SPIKES") = names(nolar::kinds::kSpikeModes);
    m.attr("LONGEST_TAU_STEPS") = nolar::kinds::kLongestTauSteps;
    // The form of the hand-written vector loops in use: "avx512", "avx2" or "plain".
    m.attr("VECTOR_FORM") = nolar::have_avx512() ? "avx512" : nolar::have_avx2() ? "avx2" : "plain";
    // Registered without a constructor, so Python can't build one itself and gets instances from
    // compile_program.
    nb::class_<CompiledProgram>(m, "CompiledProgram",
                                "A graph compiled for the batched engine (compile_program).");
    nb::class_<GraphOrder>(m, "GraphOrder",
                           "The order and predecessors a shape pass found (for compile_program).");
    // The functions read their arguments by name, so each Param name must equal the key used in
    // a["..."]. Leaving out `order` gives None and so the null pointer path.
    nolar::def_function(
        m, {"compile_program",
            {Param("graph", "ir.Graph"), Param("shapes", "Dict[str, Optional[Tuple[int, ...]]]"),
             Param("fields", "Dict[str, Dict[str, Any]]"), Param("hi", "float"),
             Param("kinds", "Dict[str, str]"), Param("order", "Optional[GraphOrder]", nb::none())},
            "CompiledProgram",
            "Compiles the graph (its checked shapes, each computed node's kind as the shape\n"
            "pass resolved it, the kinds' fields, the saturation limit `hi`, and the order and\n"
            "predecessors it found, else found again) once, for every run of it.",
            compile_program});
    // `progress` has no default, so callers must pass it even when it is None; only `activity` may
    // be left out.
    nolar::def_function(
        m,
        {"run",
         {Param("program", "CompiledProgram"), Param("inputs", "Dict[str, Any]"),
          Param("counts", "Dict[str, np.ndarray]"),
          Param("records", "List[Tuple[str, str, np.ndarray]]"),
          Param("outputs", "Dict[str, np.ndarray]"), Param("batch", "int"), Param("steps", "int"),
          Param("threads", "int"), Param("progress", "Optional[Callable[[int, int], Any]]"),
          Param("activity", "Optional[np.ndarray]", nb::none())},
         "List[bool]",
         "Runs a compiled program over the batch, writing spike counts, records and outputs\n"
         "into the given arrays (and, with `activity`, int64 (batch, ops, 2), each op's\n"
         "accumulates and multiply-accumulates with nonzero weights, ops in execution\n"
         "order); returns, per output in the order given, whether it received a value.",
         run});
    nolar::def_function(
        m, {"shape_pass",
            {Param("graph", "ir.Graph"), Param("input_shapes", "Dict[str, Tuple[int, ...]]")},
            "Tuple[Dict[str, Optional[Tuple[int, ...]]], List[Tuple[str, Optional[str], str, "
            "str]], Dict[str, Tuple[int, ...]], List[str], Dict[str, str], GraphOrder]",
            "Follows value shapes through the graph in the engines' order, with each kind's\n"
            "shape rule (the kinds without one hand their input on): returns each node's\n"
            "output shape (None where no value reaches), the findings (severity, node, code,\n"
            "message) in the order reported, each computed node's combined input shape, the\n"
            "execution order, each computed node's kind (its name in the table), and the order\n"
            "and predecessors for compile_program.",
            shape_pass});
    // `infinity` is false unless given, so +inf counts as a meaningful value only when the caller
    // asks for it.
    nolar::def_function(
        m, {"value_findings",
            {Param("label", "str"), Param("value", "Any"),
             Param("infinity", "bool", nb::bool_(false))},
            "List[Tuple[str, str, str]]",
            "What the engine would compute with wrongly or by surprise in a value (an array or\n"
            "a number), as the kinds' parameters are checked: (severity, code, message) each;\n"
            "`infinity`: +inf is a meaningful value.",
            value_findings});
    nolar::def_function(
        m, {"size_pair",
            {Param("value", "Any"), Param("one_d", "bool"), Param("fill", "int")},
            "Optional[Tuple[int, int]]",
            "A window's size as (height, width): a number for both (for a 1-D layer, the\n"
            "width, its height `fill`), or a pair of whole numbers; None for anything else.",
            size_pair});
    nolar::def_function(
        m, {"node_window",
            {Param("node", "Any"), Param("in_shape", "Tuple[int, ...]")},
            "np.ndarray",
            "The window of a convolution or a pooling over an input of `in_shape`, as its\n"
            "shape rule finds it (int64: channels, height, width, out channels, kernel,\n"
            "stride, padding and dilation as (h, w), groups, out height and width).",
            node_window});
    nolar::def_function(
        m, {"rtl_project",
            {Param("design", "Dict[str, Any]")},
            "Dict[str, str]",
            "The per-network files of an RTL project (top module, test bench, memory images)\n"
            "for a design laid out by nolar.fpga.rtl; every value checked first.",
            rtl_project});
}
