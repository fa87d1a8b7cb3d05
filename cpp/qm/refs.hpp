// Included ahead of every native source (see CMakeLists.txt), before pybind11: the references
// pybind11's objects let go pass through `qm_let_go`, mostly from destructors and other frames
// that must not throw. Freeing an object may run Python (a weak reference's callback, a
// finaliser, a generator's clean-up), which may give the GIL up and take it back, and a thread
// the interpreter ends as it takes the GIL back cannot unwind through such a frame. So the last
// reference is not let go there: the object is kept until the end of the native call
// (qm::drop_deferred, in the frame of a function). A thread the interpreter ends at its exit
// unwinds through the native frames above it without the GIL, while the finalising thread
// frees objects and collects garbage; the objects of those frames then keep what they hold
// (the process is ending) rather than free it alongside.
#pragma once

#include <Python.h>

// Whether this thread holds the GIL while the interpreter is finalising. PyGILState_Check alone
// does not tell: once the finalising thread has deleted the thread-state key it answers yes in
// every thread, and then this thread has no thread state of its own either.
static inline bool qm_holds_gil_finalising() {
    return PyGILState_Check() && PyGILState_GetThisThreadState() != nullptr;
}

// Keeps the last reference `op` until the next qm::drop_deferred (see qm.hpp).
void qm_defer_last(PyObject* op) noexcept;

static inline void qm_let_go(PyObject* op) {
    if (op == nullptr) return;
    if (!Py_IsInitialized()) {
        // the finalising thread (never ended) lets go; a thread being ended keeps
        if (qm_holds_gil_finalising()) Py_DECREF(op);
        return;
    }
    if (Py_REFCNT(op) > 1)
        Py_DECREF(op);  // not the last: nothing runs
    else
        qm_defer_last(op);
}

#undef Py_XDECREF
#define Py_XDECREF(op) qm_let_go(_PyObject_CAST(op))
