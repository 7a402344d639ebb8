// simulate: setup (arguments, default inputs, execution context, step override, the plan), then
// the native time loop, with errors inside the loop captured into the result.
#include "cpu/backend.hpp"

#include "engine/run.hpp"
#include "host/arguments.hpp"
#include "host/checkpoint.hpp"
#include "host/errors.hpp"
#include "host/values.hpp"

namespace nolar::cpu {
namespace {

// The step count after the backend's `cyclic_config` override, which applies only when the
// caller left n_steps at 1.
long long effective_steps(nb::handle backend, long long n_steps) {
    nb::object cyclic = attr_or_none(backend, "cyclic_config");
    if (!truthy(cyclic))
        return n_steps;
    nb::object max_iter = cyclic.attr("get")("max_iterations");
    // A caller who passes 1 on purpose is overridden as well: with max_iterations at 50, n_steps 1
    // becomes 50, while n_steps 10 stays 10.
    if (max_iter.is_none() || n_steps != 1)
        return n_steps;
    return int_argument(max_iter, "max_iterations");
}

} // namespace

nb::object simulate(nb::handle backend, nb::handle graph, nb::handle input_data,
                    nb::handle n_steps_arg, nb::handle step_by_step_arg, nb::handle result_class) {
    check_dict_or_none_argument(input_data, "input_data");
    long long n_steps = int_argument(n_steps_arg, "n_steps");
    bool step_by_step = truthy(step_by_step_arg);

    nb::object result = nb::borrow(result_class)();
    nb::object precision =
        attr(import_attr("nolar.backend.config", "CompileConfig")(), "target_precision");
    nb::object inputs = nb::borrow(input_data);
    // Only None selects the defaults; an empty dict goes to the plan as it is.
    if (inputs.is_none())
        inputs = default_inputs(graph, import_attr("nolar.ir", "Input"));
    nb::object context =
        import_attr("nolar.backend.cpu.graphops", "build_execution_context")(graph);
    n_steps = effective_steps(backend, n_steps);
    std::unique_ptr<Plan> plan = build_plan(graph, context, inputs, precision);

    // The run works on the plan, which is declared first and so is destroyed after it.
    Run run(*plan, /*input_placeholder=*/true);
    NoTiming timing;
    nb::object node_states = attr(result, "node_states");
    LoopCheckpoint checkpoint;
    // Errors raised before this point, from bad arguments or while building the plan, reach the
    // caller as exceptions; from here on they are recorded in the result.
    try {
        for (long long t = 0; t < n_steps; ++t) {
            checkpoint();
            run.step(timing);
            if (step_by_step)
                checked_status(PyList_Append(node_states.ptr(), run.snapshot().ptr()));
        }
        // Both dicts are built before either is stored, so a failure while gathering them leaves
        // the result's outputs and counts as its class set them. The valid flag is set last.
        nb::dict outputs = run.outputs();
        nb::dict counts = run.spike_counts();
        result.attr("outputs") = outputs;
        result.attr("timesteps_run") = nb::int_(n_steps);
        result.attr("spike_counts") = counts;
        result.attr("outputs_valid") = true;
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so
        // they pass through and can still stop the program.
        if (!e.matches(PyExc_Exception))
            throw;
        // Snapshots appended by the steps before the failure stay in node_states.
        nb::object message = checked(PyObject_Str(e.value().ptr()));
        result.attr("outputs_valid") = false;
        attr(result, "errors").attr("append")(message);
    }
    return result;
}

} // namespace nolar::cpu
