// The rows a sensitivity draw is spread over (qk::SampleSpec::rows), taken from a node's X.
#pragma once

#include "qm/qm.hpp"
#include "kernels/spatial_order.hpp"

namespace cs {

// X as the outside CoresetBase.sample spreads a draw over it (a C-contiguous float32 or
// float64 array of n rows), or None; the returned object keeps the buffer alive.
inline py::object spread_rows(py::handle X, int64_t n) {
    return py::module_::import("quilmarest.core.coreset._base").attr("_spread_rows")(X, n);
}

// The view of an array from spread_rows (empty for None).
inline qk::RowView row_view(py::handle rows) {
    qk::RowView v;
    if (rows.is_none()) return v;
    py::array a = py::reinterpret_borrow<py::array>(rows);
    v.data = a.data();
    v.d = static_cast<int64_t>(a.shape(1));
    v.f32 = a.itemsize() == 4;
    return v;
}

}  // namespace cs
