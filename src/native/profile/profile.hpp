// The profiler's operations, called by the `profiler` module: the timed run of the shared
// engine, the analytical cost model around it, and the report text of a result.
#pragma once

#include "graph/kinds.hpp"
#include "host/function.hpp"
#include "host/number.hpp"

#include <nanobind/nanobind.h>

#include <array>
#include <utility>
#include <vector>

namespace nolar::profile {
namespace nb = nanobind;

// The attributes that hold neuron state: their arrays count as state memory, all other arrays
// of a node as weights (the module exposes the set as _STATE_ATTRS).
inline constexpr const char* kStateAttrs[] = {"tau", "v_threshold", "v_leak", "r"};

// The four energy coefficients a caller may override, in their declared order, each None or a
// number; the keys of a preset record that supply them otherwise.
inline constexpr const char* kEnergyOverrides[] = {"energy_per_mac_pj", "energy_per_spike_pj",
                                                   "energy_per_sram_read_pj",
                                                   "energy_per_sram_write_pj"};
inline constexpr const char* kPresetKeys[] = {"mac_pj", "spike_pj", "sram_read_pj",
                                              "sram_write_pj"};

// The overrides among `a`'s arguments, each checked (TypeError naming it) and converted: None
// or a host float.
std::array<nb::object, 4> energy_override_arguments(const Args& a);

// Picojoules per operation, as resolved by the profiler's constructor.
struct Coefficients {
    Number mac, spike, sram_read, sram_write;
};

// profile(graph, input_data, n_steps): fills a new instance of `result_class` (ProfileResult)
// and returns it. `input_data` is None or a dict; nothing raised inside is caught.
nb::object profile(const Coefficients& k, nb::handle preset_name, nb::handle graph,
                   nb::handle input_data, long long n_steps, nb::handle result_class);

// The fixed-layout report of a ProfileResult.
nb::object summary(nb::handle result);

// ---- pieces of `profile`, in the order it runs them ----

// What the cost model reads: the graph's (name, node) pairs in order, the node classes, the
// coefficients and the step count.
struct Model {
    std::vector<std::pair<nb::object, nb::object>> nodes;
    KindClasses kinds;
    nb::object ndarray;
    Coefficients k;
    Number n_steps;
};

struct Memory {
    Number weight = 0, state = 0;
};

// Byte totals of weight-like and neuron-state arrays held by the nodes.
Memory account_memory(const Model& m);

// Multiply-accumulates of one timestep.
Number count_macs(const Model& m);

struct TimedRun {
    long long total_ns = 0;
    nb::dict per_node_latency; // name -> microseconds, in order of first timing
    long long peak_activation_bytes = 0;
    nb::dict spike_counts; // LIF name -> spikes, in order of first update
};

// n_steps timesteps of the node semantics, each node update timed on the monotonic clock.
TimedRun timed_run(nb::handle graph, nb::handle input_data, nb::handle precision,
                   long long n_steps);

struct SramAccesses {
    Number reads = 0, writes = 0;
};

// Weight words read once, plus one state word read and written per neuron per timestep.
SramAccesses count_sram(const Model& m, const Number& weight_bytes);

// Energy totals, per-layer energy, utilisation, per-core latency and energy, into `result`.
void estimate_energy(const Model& m, const Number& mac_ops, const SramAccesses& sram,
                     const TimedRun& run, nb::handle preset_name, nb::handle result);

} // namespace nolar::profile
