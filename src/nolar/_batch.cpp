// Module nolar._batch: the native half of nolar.simulate_batch (nolar.sim.batch), which builds the
// program description this module reads and checks.
#include "batch/program.hpp"
#include "batch/run.hpp"
#include "graph/kinds.hpp"
#include "host/arguments.hpp"
#include "host/errors.hpp"
#include "host/function.hpp"

namespace nb = nanobind;
using nolar::Args;
using nolar::Param;

namespace {

nb::object run(const Args& a) {
    long long batch = nolar::int_argument(a["batch"], "batch");
    long long steps = nolar::int_argument(a["steps"], "steps");
    long long threads = nolar::int_argument(a["threads"], "threads");
    if (batch < 0 || steps < 0 || threads < 1)
        nolar::raise(PyExc_ValueError, "batch and steps must be >= 0 and threads >= 1");
    nolar::batch::Program program =
        nolar::batch::read_program(a["ops"], a["records"], a["outputs"], static_cast<size_t>(batch),
                                   static_cast<size_t>(steps), a["hi"], a["synaptic_ops"]);
    std::vector<char> had_value =
        nolar::batch::run(program, static_cast<size_t>(threads), a["progress"]);
    nb::list out;
    for (char v : had_value)
        out.append(nb::bool_(v != 0));
    return out;
}

} // namespace

NB_MODULE(_batch, m) {
    m.doc() = "The batched, multi-threaded float32 engine behind nolar.simulate_batch, and the "
              "node-kind table the Python paths share with it.";
    // The rows and order of the kind table, read by nolar.kinds.
    m.attr("NODE_KINDS") = nolar::kinds_as_records();
    nolar::def_function(
        m, {"run",
            {Param("ops", "List[Dict[str, Any]]"), Param("records", "List[Tuple[int, str, Any]]"),
             Param("outputs", "List[Tuple[int, Any]]"), Param("batch", "int"),
             Param("steps", "int"), Param("hi", "float"), Param("threads", "int"),
             Param("progress", "Optional[Callable[[int, int], Any]]"),
             Param("synaptic_ops", "Optional[np.ndarray]", nb::none())},
            "List[bool]",
            "Runs the program over the batch, writing spike counts, records and outputs into the\n"
            "arrays the description holds; returns, per output, whether it received a value.",
            run});
}
