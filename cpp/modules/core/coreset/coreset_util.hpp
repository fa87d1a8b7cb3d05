// Array conversion helpers shared by the coreset modules.
#pragma once

#include "qm/qm.hpp"

#include <string>

namespace cs {

template <class T>
using carr = py::array_t<T, py::array::c_style | py::array::forcecast>;

inline py::object np() { return qm::g("np"); }

inline std::string dtype_name(py::handle a) { return py::str(a.attr("dtype").attr("name")); }

// The shape of X as two numbers, with the interpreter's errors of `n, d = X.shape`.
inline std::pair<int64_t, int64_t> shape2(py::handle X) {
    py::tuple shape = py::tuple(X.attr("shape"));
    if (shape.size() < 2)
        qm::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                        std::to_string(shape.size()) + ")");
    if (shape.size() > 2) qm::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {shape[0].cast<int64_t>(), shape[1].cast<int64_t>()};
}

// True when both arrays hold float32 (the kernels then keep float32).
inline bool both_f32(py::handle a, py::handle b) {
    return dtype_name(a) == "float32" && dtype_name(b) == "float32";
}

// A C-contiguous copy or view of obj with the named element type.
inline py::array contig(py::handle obj, const char* dtype) {
    return np().attr("ascontiguousarray")(obj, py::arg("dtype") = dtype);
}

// Truth value of any object.
inline bool truth(py::handle h) {
    const int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// float(h) of any object.
inline double to_double(py::handle h) {
    const double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Calls f with the module function `name` (looked up at call time).
inline py::object call(const char* name) { return qm::g(name); }

}  // namespace cs
