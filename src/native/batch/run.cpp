#include "batch/run.hpp"

#include "batch/chunk.hpp"
#include "host/errors.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace nolar::batch {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWatchInterval = std::chrono::milliseconds(20);
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// What the chunk threads and the watching thread share.
struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<size_t> sample_steps{0};
    std::mutex mutex;
    std::condition_variable finished;
    size_t running = 0;
    std::exception_ptr error;
};

void run_chunk(Chunk& chunk, size_t steps, Shared& shared) {
    try {
        for (size_t t = 0; t < steps && !shared.stop.load(std::memory_order_relaxed); ++t) {
            chunk.step(t);
            shared.sample_steps.fetch_add(chunk.samples(), std::memory_order_relaxed);
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (!shared.error)
            shared.error = std::current_exception();
        shared.stop = true;
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    --shared.running;
    shared.finished.notify_all();
}

// Calls progress(done, steps) with the GIL held; its exception stops the run.
void report(nb::handle progress, size_t done, size_t steps) {
    if (progress.is_none())
        return;
    PyObject* r = PyObject_CallFunction(progress.ptr(), "nn", static_cast<Py_ssize_t>(done),
                                        static_cast<Py_ssize_t>(steps));
    if (!r)
        raise_current();
    Py_DECREF(r);
}

// Stops every chunk thread and waits for them (on every way out of `run`).
struct Joiner {
    Shared& shared;
    std::vector<std::thread>& threads;
    ~Joiner() {
        shared.stop = true;
        nb::gil_scoped_release unlocked; // the threads touch no Python object
        for (std::thread& t : threads)
            if (t.joinable())
                t.join();
    }
};

} // namespace

std::vector<char> run(const Program& program, size_t threads, nb::handle progress) {
    size_t batch = program.batch;
    size_t n_chunks = std::max<size_t>(1, std::min(threads, batch));
    std::vector<std::unique_ptr<Chunk>> chunks;
    for (size_t c = 0; c < n_chunks; ++c)
        chunks.push_back(
            std::make_unique<Chunk>(program, batch * c / n_chunks, batch * (c + 1) / n_chunks));

    Shared shared;
    shared.running = n_chunks;
    std::vector<std::thread> workers;
    {
        Joiner joiner{shared, workers};
        for (auto& chunk : chunks)
            workers.emplace_back(run_chunk, std::ref(*chunk), program.steps, std::ref(shared));
        Clock::time_point last_report = Clock::now();
        while (true) {
            bool done;
            {
                nb::gil_scoped_release unlocked; // waiting touches no Python object
                std::unique_lock<std::mutex> lock(shared.mutex);
                shared.finished.wait_for(lock, kWatchInterval, [&] { return shared.running == 0; });
                done = shared.running == 0;
            }
            if (PyErr_CheckSignals() != 0)
                raise_current(); // the joiner stops the threads
            if (done)
                break;
            if (Clock::now() - last_report >= kProgressInterval) {
                last_report = Clock::now();
                report(progress, shared.sample_steps.load() / std::max<size_t>(batch, 1),
                       program.steps);
            }
        }
    }
    if (shared.error)
        std::rethrow_exception(shared.error);
    report(progress, program.steps, program.steps);
    std::vector<char> had_value(program.outputs.size(), 0);
    for (auto& chunk : chunks)
        chunk->write_outputs(had_value);
    return had_value;
}

} // namespace nolar::batch
