// Small helpers over Python objects and arrays shared by the query members of CoresetTree.
#pragma once

#include <cstdint>
#include <limits>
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
        // Both sides go through int64: keys of the other kind outside a's range (negative
        // ones for unsigned a, 2**63 and above for signed a) would wrap onto other values.
        if (ka == 'u' && kb == 'i')
            B = item(B, B.attr("__ge__")(0));
        else if (ka == 'i' && kb == 'u')
            B = item(B, B.attr("__le__")(py::int_(std::numeric_limits<int64_t>::max())));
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

// `values` as an array, integers exactly: a list of Python integers some of which pass
// int64's end becomes uint64 (objects beside negative ones) where NumPy would take floats.
inline py::object exact_array(py::handle values) {
    py::object A = asarray(values);
    if (kind(A) != 'f' || py::isinstance(values, np().attr("ndarray"))) return A;
    py::object O = np().attr("asarray")(values, py::arg("dtype") = builtins().attr("object"));
    py::object inferred = qm::g("pd").attr("api").attr("types").attr("infer_dtype")(
        O.attr("ravel")(), py::arg("skipna") = false);
    if (py::str(inferred).cast<std::string>() != "integer") return A;
    py::object wide;
    qm::PyError e = qm::python_error([&] { wide = O.attr("astype")(np().attr("uint64")); });
    if (!e) return wide;
    if (!e.matches(PyExc_OverflowError)) e.rethrow();
    return O;
}

inline py::object logical_not(py::handle mask) { return np().attr("logical_not")(mask); }

}  // namespace ta
}  // namespace tree
