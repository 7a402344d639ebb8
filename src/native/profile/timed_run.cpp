// The timed run: the engine's time loop with the monotonic clock read around every node update
// and around the whole run, and the activation footprint measured after every timestep.
#include "profile/profile.hpp"

#include "engine/run.hpp"
#include "host/checkpoint.hpp"
#include "host/errors.hpp"
#include "host/values.hpp"

#include <algorithm>
#include <chrono>

namespace nolar::profile {
namespace {

// The clock behind the host's perf_counter_ns on this platform (CLOCK_MONOTONIC).
long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Nanoseconds per operation of the plan, summed over timesteps; bookkeeping happens after the
// closing clock read so that it falls outside the node's figure.
class NodeClock {
  public:
    explicit NodeClock(size_t n_ops) : elapsed_(n_ops, 0), timed_(n_ops, 0) {}

    void node_start(size_t) { start_ = now_ns(); }
    void node_end(size_t op) {
        long long end = now_ns();
        if (!timed_[op]) {
            timed_[op] = 1;
            order_.push_back(op);
        }
        elapsed_[op] += end - start_;
    }

    const std::vector<size_t>& order() const { return order_; }
    long long elapsed(size_t op) const { return elapsed_[op]; }

  private:
    long long start_ = 0;
    std::vector<long long> elapsed_;
    std::vector<char> timed_;
    std::vector<size_t> order_; // operations in order of their first timing
};

// name -> microseconds; operations sharing a name share its entry.
nb::dict latencies_us(const Plan& plan, const NodeClock& clock) {
    nb::dict ns;
    for (size_t op : clock.order()) {
        nb::object name = plan.slot_names[static_cast<size_t>(plan.ops[op].slot)];
        Number total = Number(clock.elapsed(op));
        if (PyObject* before = PyDict_GetItemWithError(ns.ptr(), name.ptr()))
            total += Number(nb::borrow(before));
        else if (PyErr_Occurred())
            raise_current();
        ns[name] = total.object();
    }
    nb::dict us;
    Number thousand = Number::real(1000.0);
    for (auto [name, value] : ns)
        us[name] = (Number(nb::borrow(value)) / thousand).object();
    return us;
}

} // namespace

TimedRun timed_run(nb::handle graph, nb::handle input_data, nb::handle precision,
                   long long n_steps) {
    nb::object context =
        import_attr("nolar.backend.cpu.graphops", "build_execution_context")(graph);
    std::unique_ptr<Plan> plan = build_plan(graph, context, input_data, precision);

    // An Input without a presented value stays without one: its dependants are skipped.
    Run run(*plan, /*input_placeholder=*/false);
    NodeClock clock(plan->ops.size());
    TimedRun out;
    LoopCheckpoint checkpoint;
    long long total_start = now_ns();
    for (long long t = 0; t < n_steps; ++t) {
        checkpoint();
        run.step(clock);
        out.peak_activation_bytes = std::max(out.peak_activation_bytes, run.activation_bytes());
    }
    long long total_end = now_ns();

    out.total_ns = total_end - total_start;
    out.per_node_latency = latencies_us(*plan, clock);
    out.spike_counts = run.spike_counts();
    return out;
}

} // namespace nolar::profile
