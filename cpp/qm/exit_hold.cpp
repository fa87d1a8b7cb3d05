// The module's one-time NumPy lookup, and the interpreter's exit waiting for it (see gil.hpp).
#include "qm/qm.hpp"

#include <pythread.h>

#include <chrono>
#include <thread>

#if defined(_WIN32)
#include <process.h>
#define QM_PID _getpid
#else
#include <unistd.h>
#define QM_PID getpid
#endif

namespace qm {

namespace {

constexpr const char* kHoldKey = "quilmarest.exit_hold";
constexpr std::chrono::seconds kLateWait{1};

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// A child forked while another thread made a module ready has no such thread.
void count_this_process(ExitHold* h) {
    const long pid = static_cast<long>(QM_PID());
    if (h->pid == pid) return;
    h->pid = pid;
    h->inside = 0;
    h->closing = false;
    h->late_waited = false;
}

// The exit's hook: once it has run, no thread starts a lookup but the exiting one; the threads
// inside one end it first (they take the GIL back before the interpreter ends them).
PyObject* hold_exit(PyObject* capsule, PyObject*) {
    auto* h = static_cast<ExitHold*>(PyCapsule_GetPointer(capsule, kHoldKey));
    if (!h) return nullptr;
    count_this_process(h);
    h->closer = PyThread_get_thread_ident();
    h->closing = true;
    if (h->inside > 0)
        without_gil([h] {
            while (h->inside > 0) pause_briefly();
        });
    Py_RETURN_NONE;
}

PyMethodDef g_hold_def = {"hold_exit", hold_exit, METH_NOARGS,
                          "Waits for the threads making a module of the package ready."};

}  // namespace

ExitHold* exit_hold() {
    static ExitHold* found = nullptr;
    if (!found) {
        PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
        if (!dict) raise(PyExc_RuntimeError, "no interpreter state to keep the exit hold in");
        if (PyObject* held = PyDict_GetItemString(dict, kHoldKey)) {
            found = static_cast<ExitHold*>(PyCapsule_GetPointer(held, kHoldKey));
            if (!found) throw_pending();
        } else {
            // Kept for the process: a thread may still look at it as the process ends.
            auto* h = new ExitHold();
            h->pid = static_cast<long>(QM_PID());
            PyObject* c = PyCapsule_New(h, kHoldKey, nullptr);
            if (!c) throw_pending();
            py::object capsule = py::reinterpret_steal<py::object>(c);
            PyObject* f = PyCFunction_New(&g_hold_def, capsule.ptr());
            if (!f) throw_pending();
            py::object hook = py::reinterpret_steal<py::object>(f);
            py::module_::import("atexit").attr("register")(hook);
            if (PyDict_SetItemString(dict, kHoldKey, capsule.ptr()) < 0) throw_pending();
            found = h;
        }
    }
    count_this_process(found);
    return found;
}

void numpy_ready() {
    static bool ready = false;  // this module's lookup made
    if (ready) return;
    ExitHold* h = exit_hold();
    // A thread that would start one once the exit has begun waits for the interpreter to end
    // it; a while at most, and once only, for a later exit hook may be waiting for that thread
    // (joining it).
    if (h->closing && !h->late_waited && PyThread_get_thread_ident() != h->closer) {
        without_gil([] {
            const auto until = std::chrono::steady_clock::now() + kLateWait;
            while (Py_IsInitialized() && std::chrono::steady_clock::now() < until)
                pause_briefly();
        });
        h->late_waited = true;
    }
    ++h->inside;
    try {
        py::dtype::of<double>();  // the lookup
    } catch (...) {
        --h->inside;
        throw;
    }
    --h->inside;
    ready = true;
}

}  // namespace qm
