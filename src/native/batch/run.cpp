#include "batch/run.hpp"

#include "batch/chunk.hpp"
#include "batch/kernels.hpp"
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
constexpr size_t kStepsPerCount = 32; // steps a chunk counts before it adds them to the progress

// What the chunk threads and the watching thread share.
struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<size_t> sample_steps{0};
    std::mutex mutex;
    std::condition_variable finished;
    size_t running = 0;
    std::exception_ptr error;
};

void finish(Shared& shared) {
    std::lock_guard<std::mutex> lock(shared.mutex);
    --shared.running;
    shared.finished.notify_all();
}

// Samples are independent, so a chunk runs every step for its samples before the next chunk
// starts, at least one chunk per thread. Where the weights are large, chunks are as large as
// that allows, as each step reads the weights once per chunk; otherwise small enough for
// their values to stay in cache (the measured best for convolutional networks, whose values
// per sample are many).
size_t chunk_count(const Program& p, size_t threads) {
    constexpr size_t kChunkBytes = 1 << 20;
    constexpr size_t kBytesPerValue = 12; // a value, a neuron's membrane, spike and count
    size_t per_sample = 1, weights = 0;
    for (const Op& op : p.ops) {
        per_sample += op.size * kBytesPerValue;
        if (op.wt)
            weights += op.n_in * padded_rows(op.size) * sizeof(float);
    }
    const size_t even = (p.batch + threads - 1) / threads;
    const size_t fit = weights > kChunkBytes ? even : std::max<size_t>(1, kChunkBytes / per_sample);
    const size_t samples = std::max<size_t>(1, std::min(fit, even));
    return std::max<size_t>(1, (p.batch + samples - 1) / samples);
}

// The chunks of a run: each made by the thread that runs it, so that its buffers come from
// that thread's own heap and share no cache line with another thread's (written every step,
// such a line would pass from core to core).
struct Chunks {
    const Program& program;
    std::vector<std::pair<size_t, size_t>> samples; // each chunk's [first, last)
    std::vector<std::unique_ptr<Chunk>> made;
};

// A thread's work: the next chunk no thread has taken, all its steps, until none is left.
void run_chunks(Chunks& chunks, std::atomic<size_t>& next, size_t steps, Shared& shared) {
    try {
        for (size_t c = next++; c < chunks.samples.size(); c = next++) {
            auto [first, last] = chunks.samples[c];
            chunks.made[c] = std::make_unique<Chunk>(chunks.program, first, last);
            Chunk& chunk = *chunks.made[c];
            for (size_t t = 0; t < steps; ++t) {
                if (shared.stop.load(std::memory_order_relaxed))
                    return finish(shared);
                chunk.step(t);
                // The progress every few steps: a count every thread wrote every step would
                // pass its cache line from core to core.
                if (t % kStepsPerCount == kStepsPerCount - 1 || t + 1 == steps)
                    shared.sample_steps.fetch_add(chunk.samples() * (t % kStepsPerCount + 1),
                                                  std::memory_order_relaxed);
            }
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (!shared.error)
            shared.error = std::current_exception();
        shared.stop = true;
    }
    finish(shared);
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
    size_t n_chunks = chunk_count(program, threads);
    Chunks chunks{program, {}, std::vector<std::unique_ptr<Chunk>>(n_chunks)};
    for (size_t c = 0; c < n_chunks; ++c)
        chunks.samples.emplace_back(batch * c / n_chunks, batch * (c + 1) / n_chunks);

    Shared shared;
    size_t n_threads = std::max<size_t>(1, std::min(threads, n_chunks));
    shared.running = n_threads;
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    {
        Joiner joiner{shared, workers};
        for (size_t t = 0; t < n_threads; ++t)
            workers.emplace_back(run_chunks, std::ref(chunks), std::ref(next), program.steps,
                                 std::ref(shared));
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
    for (auto& chunk : chunks.made)
        if (chunk) // every chunk was made: a stopped run raised above
            chunk->write_outputs(had_value);
    return had_value;
}

} // namespace nolar::batch
