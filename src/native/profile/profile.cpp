// profile(): static counts, the timed run, then the energy model, in that order. Nothing raised
// on the way is caught; no partial result is returned.
#include "profile/profile.hpp"

#include "engine/plan.hpp"
#include "host/arguments.hpp"
#include "host/values.hpp"

#include <algorithm>

namespace nolar::profile {

std::array<nb::object, 4> energy_override_arguments(const Args& a) {
    std::array<nb::object, 4> values;
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = optional_float_argument(a[kEnergyOverrides[i]], kEnergyOverrides[i]);
    return values;
}

nb::object profile(const Coefficients& k, nb::handle preset_name, nb::handle graph,
                   nb::handle input_data, long long n_steps, nb::handle result_class) {
    nb::object result = nb::borrow(result_class)();
    nb::object precision =
        attr(import_attr("nolar.backend.config", "CompileConfig")(), "target_precision");

    // A negative step count runs no step, and is counted as none: no negative operation counts.
    Number counted_steps(std::max(n_steps, 0LL));
    Model m{{}, KindClasses(), import_attr("numpy", "ndarray"), k, counted_steps};
    for (nb::handle pair : list_of(attr(graph, "nodes").attr("items")()))
        m.nodes.push_back(unpack_pair(pair));

    Memory memory = account_memory(m);
    result.attr("weight_memory_bytes") = memory.weight.object();
    result.attr("state_memory_bytes") = memory.state.object();
    Number mac_ops = count_macs(m) * m.n_steps;
    result.attr("mac_ops") = mac_ops.object();

    nb::object inputs = nb::borrow(input_data);
    if (inputs.is_none())
        inputs = default_inputs(graph, m.kinds.cls("Input"));
    TimedRun run = timed_run(graph, inputs, precision, n_steps);

    Number thousand = Number::real(1000.0);
    result.attr("total_latency_us") = (Number(run.total_ns) / thousand).object();
    result.attr("per_node_latency") = run.per_node_latency;
    result.attr("peak_memory_bytes") =
        (Number(run.peak_activation_bytes) + memory.weight + memory.state).object();
    result.attr("spike_counts") = run.spike_counts;

    SramAccesses sram = count_sram(m, memory.weight);
    result.attr("total_sram_accesses") = (sram.reads + sram.writes).object();
    estimate_energy(m, mac_ops, sram, run, preset_name, result);
    return result;
}

} // namespace nolar::profile
