// quilmarest._unwind_probe: frames of the package around a call into Python, for the tests that
// tell apart the aborts of a thread ended at the interpreter's exit. A thread ended inside the
// call unwinds through them: one that lets no exception through (noexcept, or a destructor)
// stops that unwind and the process aborts; one with no handler data lets it pass.
#include "qm/qm.hpp"

#include <atomic>

namespace {

std::atomic<long> g_calls{0};

// fn(arg) in a frame that lets no exception through.
__attribute__((noinline)) PyObject* call_in_noexcept(PyObject* fn, PyObject* arg) noexcept {
    PyObject* r = PyObject_CallOneArg(fn, arg);
    g_calls.fetch_add(1, std::memory_order_relaxed);  // keeps the frame (no tail call)
    return r;
}

// fn(arg) in a destructor, run as its scope ends (not during an unwind).
struct CallOnLeaving {
    PyObject* fn;
    PyObject* arg;
    PyObject** result;
    __attribute__((noinline)) ~CallOnLeaving() {
        *result = PyObject_CallOneArg(fn, arg);
        g_calls.fetch_add(1, std::memory_order_relaxed);
    }
};

__attribute__((noinline)) PyObject* call_in_destructor(PyObject* fn, PyObject* arg) {
    PyObject* r = nullptr;
    { CallOnLeaving leaving{fn, arg, &r}; }
    return r;
}

// fn(arg) in a frame with nothing to run or stop on an unwind.
__attribute__((noinline)) PyObject* call_passing(PyObject* fn, PyObject* arg) {
    PyObject* r = PyObject_CallOneArg(fn, arg);
    g_calls.fetch_add(1, std::memory_order_relaxed);
    return r;
}

// call_passing(fn, arg) under a frame that lets no exception through.
__attribute__((noinline)) PyObject* call_passing_in_noexcept(PyObject* fn, PyObject* arg) noexcept {
    PyObject* r = call_passing(fn, arg);
    g_calls.fetch_add(1, std::memory_order_relaxed);
    return r;
}

py::object result_of(PyObject* r) {
    if (!r) qm::throw_pending();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

QM_MODULE(_unwind_probe) {
    // fn(arg), called from a frame of the kind `how`: "noexcept", "destructor", "passing"
    // (nothing stops an unwind there) or "passing in noexcept" (the last under the first).
    m.set("call", qm::Fn("call", {qm::P("how").typed("str"), qm::P("fn"), qm::P("arg")},
                         [](qm::Args& a) -> py::object {
                             const std::string how = a[0].cast<std::string>();
                             PyObject* fn = a[1].ptr();
                             PyObject* arg = a[2].ptr();
                             if (how == "noexcept") return result_of(call_in_noexcept(fn, arg));
                             if (how == "destructor")
                                 return result_of(call_in_destructor(fn, arg));
                             if (how == "passing") return result_of(call_passing(fn, arg));
                             if (how == "passing in noexcept")
                                 return result_of(call_passing_in_noexcept(fn, arg));
                             qm::raise(PyExc_ValueError, "no such frame: " + how);
                         })
                      .make());
}
