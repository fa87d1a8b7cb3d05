// Small checked operations on Python objects, shared by the modules.
#pragma once

#include <optional>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace qm {

[[noreturn]] void throw_pending();

inline py::module_ builtins() { return py::module_::import("builtins"); }
inline py::object builtin(const char* name) { return builtins().attr(name); }

inline bool truthy(py::handle h) {
    // PyObject_IsTrue gives -1 when the object's own __bool__ or __len__ raises, so the result
    // cannot be used as a flag directly.
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw_pending();
    return r == 1;
}

// Rich comparison as a flag: op is Py_EQ, Py_LT, Py_GT, ...
inline bool compare(py::handle a, py::handle b, int op) {
    // Identical objects count as equal for Py_EQ without being asked, so a NaN object equals
    // itself here.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw_pending();
    return r == 1;
}

inline bool is_instance(py::handle obj, py::handle cls) {
    // cls may also be a tuple of classes, as with isinstance.
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw_pending();
    return r == 1;
}

inline bool contains(py::handle container, py::handle value) {
    // For a dict this looks among the keys; an object without __contains__ is searched by
    // iterating.
    int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) throw_pending();
    return r == 1;
}

// container[key]
inline py::object item(py::handle container, py::handle key) {
    PyObject* r = PyObject_GetItem(container.ptr(), key.ptr());
    if (!r) throw_pending();
    return py::reinterpret_steal<py::object>(r);
}
inline py::object item(py::handle container, long i) { return item(container, py::int_(i)); }

inline void set_item(py::handle container, long i, py::handle value) {
    // The temporary index object lives until the whole expression ends, so its pointer stays valid
    // during the call.
    if (PyObject_SetItem(container.ptr(), py::int_(i).ptr(), value.ptr()) < 0) throw_pending();
}

inline py::object attr_or_none(py::handle obj, const char* name) {
    return py::getattr(obj, name, py::none());
}

// Next item of a Python iterator, or nullopt at its end.
inline std::optional<py::object> next_of(py::handle it) {
    PyObject* r = PyIter_Next(it.ptr());
    // Null means either the end or a failure; only a pending error tells them apart.
    if (!r) {
        if (PyErr_Occurred()) throw_pending();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace qm
