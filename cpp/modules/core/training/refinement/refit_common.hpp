// Code shared by the boosting refinement modules: array views, the kernel call and the
// refusal of what the refinement cannot serve.
#pragma once

#include <functional>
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
    return qm::as_i64(a.attr("reshape")(n, -1));
}

// The array as float64 values laid out as n rows of k.
inline carr<double> rows_f64(py::handle arr, int64_t n, int64_t k) {
    py::object a = np().attr("asarray")(arr, py::arg("dtype") = np().attr("float64"));
    return qm::as_f64(a.attr("reshape")(n, k));
}

// A parameter of a model by name (None when it has none).
using ParamLookup = std::function<py::object(const char*)>;

// The module function that refuses, from an estimator's get_params(), what the refinement
// cannot re-fit.
inline py::object check_refinable_fn(qm::Impl impl) {
    return qm::Fn("check_refinable", {qm::P("params")}, std::move(impl))
        .doc("Refuse, with ValueError, an estimator whose leaves the refinement cannot re-fit.\n\n"
             "params are the estimator's get_params(); returns the objective named there (None "
             "for the default).")
        .make();
}

// Refusal of a model the refinement cannot re-fit; raised before anything is changed.
[[noreturn]] inline void unsupported(const std::string& what, const char* supported) {
    qm::raise(PyExc_ValueError, "Leaf refinement does not support " + what + ". It re-fits " +
                                    supported + ".");
}

// Leaf values of the k trees of one round (tree t has counts[t] slots); raises ValueError for
// a target the loss cannot take or a leaf index outside its tree.
inline LeafValues leaf_values(const qk::LossSpec& loss, const qk::LeafRule& rule,
                              const carr<int64_t>& leaf, const carr<double>& margin,
                              const carr<double>& y, const carr<double>* w, int64_t k,
                              const std::vector<int64_t>& counts) {
    const int64_t n = y.size();
    if (leaf.size() != n * k || margin.size() != n * k || (w && w->size() != n))
        qm::raise(PyExc_ValueError,
                  "Refinement rows, their leaves, margins and weights differ in shape");
    if (k != 1 && !qk::is_class_loss(loss.kind))
        qm::raise(PyExc_ValueError,
                  "Leaf refinement re-fits one tree per round for this objective, found " +
                      std::to_string(k));
    std::vector<int64_t> offsets(static_cast<size_t>(k) + 1, 0);
    for (int64_t t = 0; t < k; ++t) offsets[t + 1] = offsets[t] + counts[t];
    const int64_t m = offsets[k];
    LeafValues out{std::vector<double>(static_cast<size_t>(m)),
                   std::vector<int8_t>(static_cast<size_t>(m))};
    int64_t bad_label, bad_leaf;
    qm::without_gil([&] {
        bad_label = qk::first_bad_label(loss, y.data(), n, k);
        bad_leaf = bad_label >= 0 ? -1
                                  : qk::refit_leaf_values(loss, rule, leaf.data(), margin.data(),
                                                          y.data(), w ? w->data() : nullptr, n, k,
                                                          offsets.data(), out.value.data(),
                                                          out.status.data());
    });
    if (bad_label >= 0)
        qm::raise(PyExc_ValueError,
                  "Refinement labels must be class indices from 0 to " + std::to_string(k - 1) +
                      ", found " + qm::repr(py::float_(y.data()[bad_label])));
    if (bad_leaf >= 0)
        qm::raise(PyExc_ValueError,
                  "Leaf index of refinement row " + std::to_string(bad_leaf) + " is out of range");
    return out;
}

}  // namespace refit
