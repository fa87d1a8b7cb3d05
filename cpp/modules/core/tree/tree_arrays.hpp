// Small helpers over Python objects and arrays shared by the query members of CoresetTree.
#pragma once

#include <cstdint>
#include <string>

#include "kernels/index_sets.hpp"
#include "qm/qm.hpp"
#include "tree_members.hpp"

namespace tree {
namespace ta {

inline bool cmp(py::handle a, py::handle b, int op) { return qm::compare(a, b, op); }

inline py::object np() { return qm::g("np"); }

inline py::object asarray(py::handle a) { return np().attr("asarray")(a); }

// Number of elements (None counts as none).
inline long nelem(py::handle a) {
    if (a.is_none()) return 0;
    return np().attr("size")(a).cast<long>();
}

// Number of rows (None counts as none).
inline long nrows(py::handle a) {
    if (a.is_none()) return 0;
    return static_cast<long>(py::len(a));
}

inline py::object empty() { return np().attr("array")(py::list()); }

// Rows of an array or data frame under a mask or positions.
inline py::object rows(py::handle a, py::handle sel) {
    if (a.is_none()) return py::none();
    if (py::hasattr(a, "iloc")) return item(a.attr("iloc"), sel);
    return item(asarray(a), sel);
}

inline py::object concat(py::list parts) {
    if (py::len(parts) == 1) return parts[0];
    return np().attr("concatenate")(parts);
}

inline char kind(py::handle array) {
    return py::str(array.attr("dtype").attr("kind")).cast<std::string>()[0];
}

// The membership helper of numpy_extra: text ids by hashing.
inline py::object id_mask(py::handle a, py::handle b) {
    return py::module_::import("quilmarest.core.numpy_extra").attr("id_mask")(a, b);
}

// Element-wise membership of a in b, as a boolean array; neither side needs unique values.
inline py::object isin(py::handle a, py::handle b) {
    py::object values = py::reinterpret_borrow<py::object>(b);
    if (!py::hasattr(values, "__array__") && !PyList_Check(values.ptr()) &&
        !PyTuple_Check(values.ptr()))
        values = builtins().attr("list")(values);
    py::object A = asarray(a);
    py::object B = asarray(values).attr("ravel")();
    char ka = kind(A), kb = kind(B);
    if (A.attr("ndim").cast<long>() == 1 && (ka == 'i' || ka == 'u') && (kb == 'i' || kb == 'u')) {
        auto ai = qm::as_i64(A);
        auto bi = qm::as_i64(B);
        const int64_t n = ai.size(), m = bi.size();
        py::array_t<bool> out(n);
        const int64_t* pa = ai.data();
        const int64_t* pb = bi.data();
        uint8_t* po = reinterpret_cast<uint8_t*>(out.mutable_data());
        qm::without_gil([&] {
            qk::isin_i64(pa, n, pb, m, po);
        });
        return std::move(out);
    }
    return id_mask(A, B);
}

inline py::object logical_not(py::handle mask) { return np().attr("logical_not")(mask); }

}  // namespace ta
}  // namespace tree
