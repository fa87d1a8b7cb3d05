// quilmarest.core._native: bindings of plain kernels for the outside Python layer.
#include "qm/qm.hpp"
#include "kernels/sampling.hpp"
#include "modules/core/tree/native_sens.hpp"

#include <cstring>

using qm::P;

namespace {

template <class T>
using carr = py::array_t<T, py::array::c_style | py::array::forcecast>;

bool cs_truth(py::handle h) {
    const int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

qk::DetWeights det_weights_of(const std::string& v) {
    if (v == "auto") return qk::DetWeights::autoscale;
    if (v == "inv") return qk::DetWeights::inverse;
    return qk::DetWeights::keep;
}

py::object sensitivity_sample(qm::Args& a) {
    carr<double> sens = qm::as_f64(a[0]);
    const int64_t n = sens.size();
    carr<double> wd;
    const bool weighted = !a.is_none(1);
    if (weighted) {
        wd = qm::as_f64(a[1]);
        if (wd.size() != n) qm::raise(PyExc_ValueError, "data weights must hold one value per row");
    }
    qk::SampleSpec spec;
    spec.size = a[2].cast<int64_t>();
    spec.deterministic = a[3].cast<int64_t>();
    spec.replace = cs_truth(a[4]);
    spec.keep_duplicates = cs_truth(a[5]);
    spec.sum_to_previous = cs_truth(a[6]);
    spec.det_weights = det_weights_of(qm::str(a[7]));
    if (a.is_none(8))
        spec.order = qk::SampleOrder::none;
    else
        spec.order = qm::str(a[8]) == "random" ? qk::SampleOrder::random : qk::SampleOrder::sort;
    spec.seed = a[9].cast<uint64_t>();
    // rows the draw is spread over: a two-dimensional float32 or float64 array, one row per
    // sensitivity
    py::array rows;
    if (!a.is_none(10)) {
        py::array given = py::array::ensure(a[10]);
        const bool f32 = given && given.dtype().kind() == 'f' && given.itemsize() == 4;
        if (!given || given.ndim() != 2 || given.shape(0) != n ||
            !(f32 || (given.dtype().kind() == 'f' && given.itemsize() == 8)))
            qm::raise(PyExc_ValueError,
                      "rows must be a two-dimensional float32 or float64 array with one row per "
                      "sensitivity");
        rows = f32 ? py::array(carr<float>::ensure(given)) : py::array(carr<double>::ensure(given));
        spec.rows = {rows.data(), static_cast<int64_t>(rows.shape(1)), f32};
    }
    std::vector<int64_t> pos;
    std::vector<double> w;
    qk::SampleStatus st;
    {
        // on a pool worker the task gate goes too: other tasks run their Python meanwhile
        nsens::NativeStretch nogil;
        st = qk::sensitivity_sample(sens.data(), weighted ? wd.data() : nullptr, n, spec, pos, w);
    }
    if (st == qk::SampleStatus::bad_sensitivity)
        qm::raise(PyExc_ValueError, "Sensitivities must be non-negative numbers");
    if (st == qk::SampleStatus::bad_size)
        qm::raise(PyExc_ValueError, "sample sizes must be non-negative");
    py::array_t<int64_t> out_pos(static_cast<py::ssize_t>(pos.size()));
    py::array_t<double> out_w(static_cast<py::ssize_t>(w.size()));
    if (!pos.empty()) std::memcpy(out_pos.mutable_data(), pos.data(), pos.size() * sizeof(int64_t));
    if (!w.empty()) std::memcpy(out_w.mutable_data(), w.data(), w.size() * sizeof(double));
    return py::make_tuple(out_pos, out_w);
}

py::object inclusion_probabilities(qm::Args& a) {
    carr<double> p = qm::as_f64(a[0]);
    const int64_t m = a[1].cast<int64_t>();
    carr<double> pi(p.size());
    {
        py::gil_scoped_release nogil;
        qk::inclusion_probabilities(p.data(), p.size(), m, pi.mutable_data());
    }
    return std::move(pi);
}

}  // namespace

QM_MODULE(_native) {
    m.set("sensitivity_sample",
          qm::Fn("sensitivity_sample",
                 {P("sensitivities"), P("data_weights"), P("size"), P("deterministic"),
                  P("replace"), P("keep_duplicates"), P("sum_to_previous"),
                  P("det_weights_behaviour"), P("order"), P("seed"), P("rows").none()},
                 sensitivity_sample)
              .doc("Weighted sample of row positions by sensitivity; returns (positions, weights). Given "
                   "`rows` (the rows of the sensitivities), the sample is spread over them.")
              .make());
    m.set("inclusion_probabilities",
          qm::Fn("inclusion_probabilities", {P("p"), P("m")}, inclusion_probabilities)
              .doc("Inclusion probabilities min(1, c * p) summing to m.")
              .make());
}
