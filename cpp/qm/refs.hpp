// Included ahead of every native source (see CMakeLists.txt), before pybind11: the references
// pybind11's objects let go pass through `qm_let_go`. A thread the interpreter ends at its exit
// unwinds through the native frames above it without the GIL, while the finalising thread
// frees objects and collects garbage; the objects of those frames then keep what they hold
// (the process is ending) rather than free it alongside. Everywhere else a reference goes as
// before.
#pragma once

#include <Python.h>

// Whether this thread holds the GIL while the interpreter is finalising. PyGILState_Check alone
// does not tell: once the finalising thread has deleted the thread-state key it answers yes in
// every thread, and then this thread has no thread state of its own either.
static inline bool qm_holds_gil_finalising() {
    return PyGILState_Check() && PyGILState_GetThisThreadState() != nullptr;
}

static inline void qm_let_go(PyObject* op) {
    if (op != nullptr && (Py_IsInitialized() || qm_holds_gil_finalising())) Py_DECREF(op);
}

#undef Py_XDECREF
#define Py_XDECREF(op) qm_let_go(_PyObject_CAST(op))
