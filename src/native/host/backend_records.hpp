// The host's backend description records, built the same way by every backend.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>

namespace nolar {
namespace nb = nanobind;

// A new list of texts.
nb::list text_list(std::initializer_list<const char*> items);

// BackendCapabilities(supported_primitives=..., max_graph_size=..., ...).
nb::object backend_capabilities(nb::list primitives, long long max_graph_size, nb::list precisions,
                                bool cyclic, nb::dict constraints);

struct CoreLimits {
    long long neurons, synapses, sram_bytes, fan_in, fan_out, cores;
};

// HardwareSpec(max_neurons_per_core=..., ...), imported from nolar.graph when called.
nb::object hardware_spec(const CoreLimits& l);

} // namespace nolar
