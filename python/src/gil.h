// The GIL and the interpreter's exit, as the readers' calls meet them.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <thread>

#include "reader/reader.h"

namespace qelbor::binding {

// Disarmed at the end of a scope that Python may end by unwinding the
// thread's stack as the interpreter exits: the thread sleeps there for good.
struct StopIfUnwound {
    bool armed = true;
    ~StopIfUnwound() {
        while (armed) std::this_thread::sleep_for(std::chrono::hours(24));
    }
};

// The GIL released for a scope, as by py::gil_scoped_release, for threads
// that may take it back while the interpreter finalizes (daemon threads at
// exit). Python ends such a thread in PyEval_RestoreThread by pthread_exit,
// which unwinds its stack: at a noexcept destructor that aborts the process,
// and the frames above would run cleanups that touch Python objects without
// the GIL. So the unwinding stops in takeBack, where the thread sleeps for
// good: the process is exiting, and the thread holds no lock of ours.
class GilReleased {
public:
    GilReleased() : state_(PyEval_SaveThread()) {}
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;
    // Not noexcept: the unwinding must reach takeBack's cleanup, not a terminate.
    ~GilReleased() noexcept(false) { takeBack(state_); }

private:
    static void takeBack(PyThreadState* state) {
        StopIfUnwound stop;
        PyEval_RestoreThread(state);
        stop.armed = false;
    }

    PyThreadState* state_;
};

// Tells the user once per process that the decode ignored QELBOR_THREADS,
// on Python's own standard error and with the GIL held: made before the GIL
// is released, so it speaks after it is taken back, whether the decode
// went through or not.
struct ThreadsWarning {
    ThreadsWarning() = default;
    ThreadsWarning(const ThreadsWarning&) = delete;
    ThreadsWarning& operator=(const ThreadsWarning&) = delete;
    ~ThreadsWarning() {
        if (const char* warning = qelbor::takeThreadsWarning()) PySys_FormatStderr("qelbor: warning: %s\n", warning);
    }
};

inline bool interpreterEnding() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

}  // namespace qelbor::binding
