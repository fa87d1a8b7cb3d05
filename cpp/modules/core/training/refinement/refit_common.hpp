// Code shared by the boosting refinement modules: array views and the kernel calls.
#pragma once

#include <string>
#include <vector>

#include "kernels/leaf_refit.hpp"
#include "qm/qm.hpp"

namespace refit {

template <class T>
using carr = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Per-slot result of a re-fit.
struct LeafValues {
    std::vector<double> value;
    std::vector<int8_t> status;
};

inline py::object np() { return qm::g("np"); }

// Version text comparison, character by character as the interpreter compares text.
inline bool version_below(py::handle version, const char* floor) {
    return qm::compare(version, py::str(floor), Py_LT);
}

// The array as int64 values laid out as n rows (any further axes flattened per row).
inline carr<int64_t> rows_i64(py::handle arr, int64_t n) {
    py::object a = np().attr("asarray")(arr);
    py::object r = a.attr("reshape")(n, -1);
    return qm::as_i64(r);
}

inline int64_t ncols(const carr<int64_t>& a) { return a.ndim() == 2 ? a.shape(1) : 1; }

// Residual re-fit over m slots; raises ValueError for a leaf index outside the slots.
inline LeafValues residual_values(const carr<int64_t>& leaf, const carr<double>& y,
                                  const carr<double>* pred, double base,
                                  const carr<double>* w, int64_t m, double alpha,
                                  double lambda, double lr) {
    const int64_t n = y.size();
    if (leaf.size() != n || (pred && pred->size() != n) || (w && w->size() != n))
        qm::raise(PyExc_ValueError,
                  "Refinement rows, their leaves, predictions and weights differ in length");
    LeafValues out{std::vector<double>(static_cast<size_t>(m)),
                   std::vector<int8_t>(static_cast<size_t>(m))};
    int64_t bad;
    {
        py::gil_scoped_release nogil;
        bad = qk::residual_leaf_values(leaf.data(), y.data(), pred ? pred->data() : nullptr,
                                       base, w ? w->data() : nullptr, n, m, alpha, lambda, lr,
                                       out.value.data(), out.status.data());
    }
    if (bad >= 0)
        qm::raise(PyExc_ValueError,
                  "Leaf index of refinement row " + std::to_string(bad) + " is out of range");
    return out;
}

// Newton re-fit of k trees; leaf and p are n x k, slots per tree from counts.
inline LeafValues newton_values(const carr<int64_t>& leaf, const carr<double>& p,
                                const carr<double>& y, int64_t k,
                                const std::vector<int64_t>& counts, double ct, double alpha,
                                double lambda, double lr) {
    const int64_t n = y.size();
    if (leaf.size() != n * k || p.size() != n * k)
        qm::raise(PyExc_ValueError,
                  "Refinement rows, their leaves and probabilities differ in shape");
    std::vector<int64_t> offsets(static_cast<size_t>(k) + 1, 0);
    for (int64_t t = 0; t < k; ++t) offsets[t + 1] = offsets[t] + counts[t];
    const int64_t m = offsets[k];
    LeafValues out{std::vector<double>(static_cast<size_t>(m)),
                   std::vector<int8_t>(static_cast<size_t>(m))};
    int64_t bad;
    {
        py::gil_scoped_release nogil;
        bad = qk::newton_leaf_values(leaf.data(), p.data(), y.data(), n, k, offsets.data(), ct,
                                     alpha, lambda, lr, out.value.data(), out.status.data());
    }
    if (bad >= 0)
        qm::raise(PyExc_ValueError,
                  "Leaf index of refinement row " + std::to_string(bad) + " is out of range");
    return out;
}

// Class labels of a multi-class re-fit must name one of the k trees of a round.
inline void check_class_labels(const carr<double>& y, int64_t k) {
    int64_t bad;
    {
        py::gil_scoped_release nogil;
        bad = qk::first_bad_label(y.data(), y.size(), k);
    }
    if (bad >= 0)
        qm::raise(PyExc_ValueError,
                  "Refinement labels must be class indices from 0 to " + std::to_string(k - 1) +
                      ", found " + qm::repr(py::float_(y.data()[bad])));
}

}  // namespace refit
