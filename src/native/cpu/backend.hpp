// The CPU backend's operations, called by the `simulator` module's CPUBackend methods.
#pragma once

#include <nanobind/nanobind.h>

namespace nolar::cpu {
namespace nb = nanobind;

// validate(graph): structural findings in a ValidationResult.
nb::object validate(nb::handle graph);

// compile(graph, config): a HardwareDescriptor (neuron configs, weight tables, schedules).
nb::object compile(nb::handle graph, nb::handle config);

nb::object capabilities();
nb::object constraints();

// simulate(...): a new instance of `result_class` (SimulationResult).
nb::object simulate(nb::handle backend, nb::handle graph, nb::handle input_data, nb::handle n_steps,
                    nb::handle step_by_step, nb::handle result_class);

} // namespace nolar::cpu
