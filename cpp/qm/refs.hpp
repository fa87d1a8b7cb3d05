// Included ahead of every native source (see CMakeLists.txt), before pybind11: the references
// pybind11's objects let go pass through `qm_let_go`. A thread the interpreter ends at its exit
// unwinds through the native frames above it without the GIL, while the finalising thread
// frees objects and collects garbage; the objects of those frames then keep what they hold
// (the process is ending) rather than free it alongside. Everywhere else a reference goes as
// before.
#pragma once

#include <Python.h>

static inline void qm_let_go(PyObject* op) {
    if (op != nullptr && (Py_IsInitialized() || PyGILState_Check())) Py_DECREF(op);
}

#undef Py_XDECREF
#define Py_XDECREF(op) qm_let_go(_PyObject_CAST(op))
