// Between the steps of a long native loop: a signal (Ctrl-C) is raised as soon as it arrives,
// and the GIL is let go now and then so that other Python threads run (among them one that
// sends the signal, or that the caller needs to make progress meanwhile).
#pragma once

#include "host/errors.hpp"

#include <chrono>

namespace nolar {

class LoopCheckpoint {
  public:
    LoopCheckpoint();

    // Call between steps, with the GIL held. Raises the signal handler's exception.
    void operator()() {
        if (PyErr_CheckSignals() != 0)
            raise_current();
        if (++steps_ % kStepsPerClockRead != 0)
            return;
        auto now = std::chrono::steady_clock::now();
        if (now - last_yield_ >= yield_interval_)
            yield(now);
    }

  private:
    void yield(std::chrono::steady_clock::time_point now);

    // Steps can take tens of nanoseconds: the clock is read only now and then.
    static constexpr unsigned kStepsPerClockRead = 64;
    std::chrono::steady_clock::duration yield_interval_;
    unsigned steps_ = 0;
    std::chrono::steady_clock::time_point last_yield_ = std::chrono::steady_clock::now();
};

} // namespace nolar
