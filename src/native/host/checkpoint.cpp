#include "host/checkpoint.hpp"

#include "host/values.hpp"

namespace nolar {

LoopCheckpoint::LoopCheckpoint() {
    // A waiting thread asks for the GIL only after waiting one switch interval (sys.
    // getswitchinterval(), 5 ms by default); letting go of it more often would wake that thread
    // each time without ever handing the GIL over. Twice the interval hands it over reliably.
    double seconds = nb::cast<double>(import_attr("sys", "getswitchinterval")());
    yield_interval_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(2.0 * seconds));
}

void LoopCheckpoint::yield(std::chrono::steady_clock::time_point now) {
    last_yield_ = now;
    PyThreadState* state = PyEval_SaveThread(); // nothing of Python is touched meanwhile
    PyEval_RestoreThread(state);
    if (PyErr_CheckSignals() != 0)
        raise_current();
}

} // namespace nolar
