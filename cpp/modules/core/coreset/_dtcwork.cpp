// quilmarest.core.coreset._dtcwork: the decision-tree coreset's numeric work on one node's rows
// (quantile scale, per-class coverage, cross-fitted pilot) in one native stretch without the GIL.
#include "qm/qm.hpp"
#include "kernels/dtc_sens.hpp"
#include "modules/core/tree/native_sens.hpp"

#include <cstring>

using qm::P;

namespace {

template <class T>
using carr = py::array_t<T, py::array::c_style | py::array::forcecast>;

template <class T>
py::array_t<T> to_array(const std::vector<T>& v) {
    py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(T));
    return out;
}

carr<double> rows_2d(py::handle obj) {
    carr<double> X = qm::as_f64(obj);
    if (X.ndim() != 2) qm::raise(PyExc_ValueError, "X must be two-dimensional");
    return X;
}

// dtc_terms(X, codes, n_classes, y, w, k, seed, pilot, n_quantiles, n_bins, folds, rounds,
//           depth, max_features, fit): the per-row terms of the decision-tree coreset.
py::object dtc_terms(qm::Args& a) {
    carr<double> X = rows_2d(a[0]);
    const int64_t n = X.shape(0), d = X.shape(1);
    carr<int64_t> codes = qm::as_i64(a[1]);
    if (codes.size() != n) qm::raise(PyExc_ValueError, "codes must hold one value per row");
    const int64_t n_classes = a[2].cast<int64_t>();
    const bool regression = !a.is_none(3);
    carr<double> y;
    if (regression) {
        y = qm::as_f64(a[3]);
        if (y.size() != n) qm::raise(PyExc_ValueError, "y must hold one value per row");
    }
    const bool weighted = !a.is_none(4);
    carr<double> w;
    if (weighted) {
        w = qm::as_f64(a[4]);
        if (w.size() != n) qm::raise(PyExc_ValueError, "w must hold one value per row");
    }
    const int k = a[5].cast<int>();
    const uint64_t seed = a[6].cast<uint64_t>();
    const bool pilot = qm::truthy(a[7]);
    const int n_q = a[8].cast<int>();
    const int n_bins = a[9].cast<int>();
    if (n_q < 1 || n_bins < 2 || n_bins > 254)
        qm::raise(PyExc_ValueError, "n_quantiles must be at least 1 and n_bins in 2 .. 254");
    qk::PilotSpec spec;
    spec.folds = std::max(2, a[10].cast<int>());
    spec.rounds = a[11].cast<int>();
    spec.depth = std::max(1, a[12].cast<int>());
    spec.max_features = a[13].cast<int>();
    const bool fit = qm::truthy(a[14]);
    spec.eta = a[15].cast<double>();
    spec.lambda = a[16].cast<double>();
    spec.min_hess = a[17].cast<double>();

    carr<double> grid({static_cast<py::ssize_t>(n_q + 1), static_cast<py::ssize_t>(d)});
    carr<double> coverage(n), loss(n), grad(n), hess(n);
    qk::CoverageFit cov_fit;
    {
        nsens::NativeStretch nogil;
        std::vector<double> Z(static_cast<size_t>(n * d));
        std::vector<uint8_t> B(static_cast<size_t>(n * d));
        qk::quantile_scale(X.data(), n, d, n_q, n_bins, 4096, grid.mutable_data(), Z.data(),
                           B.data());
        const double* wp = weighted ? w.data() : nullptr;
        qk::class_coverage(Z.data(), n, d, codes.data(), n_classes, wp, k, seed,
                           coverage.mutable_data(), fit ? &cov_fit : nullptr);
        if (pilot) {
            const qk::PilotLoss kind = regression ? qk::PilotLoss::squared
                                       : n_classes > 2 ? qk::PilotLoss::softmax
                                                       : qk::PilotLoss::logistic;
            qk::pilot_crossfit(B.data(), n, d, n_bins, kind, codes.data(), n_classes,
                               regression ? y.data() : nullptr, wp, spec, seed ^ 0x5851F42D4C957F2DULL,
                               loss.mutable_data(), grad.mutable_data(), hess.mutable_data());
        } else {
            std::fill(loss.mutable_data(), loss.mutable_data() + n, 0.0);
            std::fill(grad.mutable_data(), grad.mutable_data() + n, 0.0);
            std::fill(hess.mutable_data(), hess.mutable_data() + n, 0.0);
        }
    }
    py::dict out;
    out["grid"] = grid;
    out["coverage"] = coverage;
    out["loss"] = loss;
    out["grad"] = grad;
    out["hess"] = hess;
    if (fit) {
        py::array_t<double> centres = to_array(cov_fit.centres);
        out["cov_centres"] = centres.attr("reshape")(-1, d);
        out["cov_owner"] = to_array(cov_fit.owner);
        out["cov_size"] = to_array(cov_fit.size);
        out["class_cost"] = to_array(cov_fit.cost);
        out["class_k"] = to_array(cov_fit.k_of);
    }
    return std::move(out);
}

// quantile_rows(X, grid): the rows of X on the quantile scale of `grid`.
py::object quantile_rows(qm::Args& a) {
    carr<double> X = rows_2d(a[0]);
    carr<double> grid = rows_2d(a[1]);
    const int64_t n = X.shape(0), d = X.shape(1);
    if (grid.shape(1) != d || grid.shape(0) < 2)
        qm::raise(PyExc_ValueError, "grid must hold at least two levels of every column");
    carr<double> Z({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(d)});
    {
        nsens::NativeStretch nogil;
        qk::apply_quantile_grid(X.data(), n, d, grid.data(), static_cast<int>(grid.shape(0) - 1),
                                Z.mutable_data());
    }
    return std::move(Z);
}

}  // namespace

QM_MODULE(_dtcwork) {
    m.set("dtc_terms",
          qm::Fn("dtc_terms",
                 {P("X"), P("codes"), P("n_classes"), P("y").none(), P("w").none(), P("k"),
                  P("seed"), P("pilot"), P("n_quantiles"), P("n_bins"), P("folds"), P("rounds"),
                  P("depth"), P("max_features"), P("fit"), P("eta").dflt(py::float_(0.3)),
                  P("reg_lambda").dflt(py::float_(1.0)), P("min_hess").dflt(py::float_(1.0))},
                 dtc_terms)
              .doc("Per-row terms of the decision-tree coreset: the quantile grid, the coverage "
                   "term and the cross-fitted pilot's loss, gradient norm and hessian; with "
                   "`fit`, the coverage clustering.")
              .make());
    m.set("quantile_rows",
          qm::Fn("quantile_rows", {P("X"), P("grid")}, quantile_rows)
              .doc("The rows on the quantile scale of a grid (missing values at 0.5).")
              .make());
}
