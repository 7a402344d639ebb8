// Module nolar.backend.cpu.graphops: the one execution order, predecessor lists and acyclicity
// flag that every consumer shares, and the saturating clamp of fixed-point hardware.
#include "graph/context.hpp"
#include "graph/precision.hpp"
#include "host/function.hpp"

namespace nb = nanobind;
using nolar::Args;
using nolar::Param;

namespace {

// Gives Python the execution context of an IR graph and the clamp to a named number format, both
// computed by shared C++ code and only repackaged here. At import the module also publishes the
// precision table, so that Python code can read the same limits. The wrappers keep no state.
const char* const kModuleDoc =
    "Graph utilities shared by the backends: the execution context of an IR graph (order,\n"
    "predecessor lists, acyclicity) and saturation of arrays to a named number format.";

nb::object build_execution_context(const Args& a) {
    // The nolar:: prefix picks the shared function; without it the name would mean this wrapper.
    nolar::ExecutionContext ctx = nolar::build_execution_context(a["graph"]);
    return nb::make_tuple(ctx.exec_order, ctx.predecessors, nb::bool_(ctx.is_dag));
}

nb::object saturate(const Args& a) {
    return nolar::saturate(a["x"], a["precision"]);
}

} // namespace

NB_MODULE(graphops, m) {
    m.doc() = kModuleDoc;
    // Both packages are imported with the module, so if either is absent the import of this module
    // fails, not a later call.
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("rx") = nb::module_::import_("rustworkx");
    nb::dict table = nolar::precision_table();
    m.attr("PRECISION_RANGE") = table;
    // This is the very object stored under "fp32" in the table, not a copy, and that key has to
    // exist or the import fails.
    m.attr("_DEFAULT_PRECISION_RANGE") = table["fp32"];

    nolar::def_function(
        m, {"build_execution_context",
            {Param("graph", "ir.Graph")},
            "Tuple[List[str], Dict[str, List[str]], bool]",
            "Execution order, predecessor lists and acyclicity flag of an IR graph.\n\n"
            "The order is topological (rustworkx's) when the graph, restricted to edges whose\n"
            "ends are both nodes, is acyclic, and node insertion order otherwise. Each\n"
            "predecessor list holds the sources of the edges ending at that node, in edge\n"
            "order; a source that is not a node is still listed.",
            build_execution_context});
    nolar::def_function(
        m, {"saturate",
            {Param("x", "np.ndarray"), Param("precision", "str")},
            "np.ndarray",
            "Clamp `x` to +/- the largest magnitude of the named precision.\n\n"
            "Full-range formats (\"fp32\" and unknown names) return `x` itself; otherwise a new\n"
            "array from numpy's clip. Values are clamped, never rounded.",
            saturate});
}
