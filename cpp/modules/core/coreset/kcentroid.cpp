// quilmarest.core.coreset.kcentroid: the k-means coreset and its sensitivity functions.
#include "qm/qm.hpp"
#include "kernels/kmeans_sens.hpp"
#include "modules/core/coreset/coreset_util.hpp"

#include <cmath>
#include <vector>

using qm::P;
using cs::carr;

namespace {

// Scores rows for a k-means coreset and draws from it, by two routes. The lightweight route
// compares rows with the weighted mean: mean_and_total feeds lightweight_core, and mean, total
// weight and distance sum can be kept as a record for scoring later rows. The practical and
// offline route seeds centres with weighted k-means++, assigns rows to them and stores centre
// rows, cluster sizes and row clusters on the object. kmeans_sample needs those three arrays, so
// compute_sensitivities must run first; the methods for taking rows, saving and restoring carry
// them along.
const char* kPossible[] = {"lightweight", "lightweight_per_feature", "practical", "offline"};
// The algorithms that can score unseen rows from a stored record. kmeans_sample and kmeans_rebuild
// also use this list to tell the two routes apart, so a name added here must be in kPossible too
// and must work without cluster arrays.
const char* kEstimators[] = {"lightweight", "lightweight_per_feature"};

py::list names_list(const char* const* names, size_t n) {
    py::list l;
    for (size_t i = 0; i < n; ++i) l.append(py::str(names[i]));
    return l;
}

bool contains(py::handle seq, py::handle value) {
    return PySequence_Contains(seq.ptr(), value.ptr()) == 1;
}

py::object dflt_dtype_scalar(const char* dtype, double v) {
    // Calls np.float32 or np.float64 by name, so the result is a NumPy scalar of that type rather
    // than a Python float; as float32, 0.1 is rounded to about 0.100000001.
    return cs::np().attr(dtype)(v);
}

// Lightweight sensitivities of X under w against mu. di_sum (1 or d values) is used when
// given, else computed. Returns (sensitivities, di_sum as a scalar or vector of X's type).
py::tuple lightweight_core(py::handle X_in, py::handle w_in, py::handle mu_in, double w_sum,
                           py::handle di_sum_in, bool per_feature) {
    auto [n, d] = cs::shape2(X_in);
    // ravel accepts a mean of shape (1, d) as well as (d,); the length check then counts its
    // entries.
    py::object mu_obj = cs::np().attr("ravel")(cs::np().attr("asarray")(mu_in));
    if (py::len(mu_obj) != static_cast<size_t>(d))
        qm::raise(PyExc_ValueError, "mu and X must have the same number of features");
    // The kernel takes X and w in one type, so a single float64 side moves both to float64.
    const bool f32 = cs::dtype_name(X_in) == "float32" && cs::dtype_name(w_in) == "float32";
    const char* tname = f32 ? "float32" : "float64";
    py::array X = cs::contig(X_in, tname);
    py::array w = cs::contig(w_in, tname);
    // The kernel reads n weights through a bare pointer, so this check is what keeps it inside the
    // buffer.
    if (w.ndim() != 1 || w.shape(0) != n)
        qm::raise(PyExc_ValueError, "w must hold one weight per row of X");
    carr<double> mu = qm::as_f64(mu_obj);
    // One sum per feature or one for the whole matrix: with d = 3 the buffer holds 3 values or 1.
    const int64_t nd = per_feature ? d : 1;
    std::vector<double> di_sum(static_cast<size_t>(nd), 0.0);
    const bool have = !di_sum_in.is_none();
    if (have) {
        carr<double> given = qm::as_f64(cs::np().attr("ravel")(di_sum_in));
        if (given.size() != nd)
            qm::raise(PyExc_ValueError, per_feature
                                            ? "di_sum must hold one value per feature"
                                            : "di_sum must be a single value");
        // The given sums are copied to a local buffer, so the kernel works on that and not on the
        // caller's array. The flag `have` tells it whether they are input or still to be computed.
        for (int64_t j = 0; j < nd; ++j) di_sum[j] = given.data()[j];
    }
    py::array out = cs::np().attr("empty")(n, py::arg("dtype") = tname);
    qm::without_gil([&] {
        if (f32)
            qk::lightweight<float>(static_cast<const float*>(X.data()),
                                   static_cast<const float*>(w.data()), n, d, mu.data(), w_sum,
                                   per_feature, have, di_sum.data(),
                                   static_cast<float*>(out.mutable_data()));
        else
            qk::lightweight<double>(static_cast<const double*>(X.data()),
                                    static_cast<const double*>(w.data()), n, d, mu.data(),
                                    w_sum, per_feature, have, di_sum.data(),
                                    static_cast<double*>(out.mutable_data()));
    });
    py::object di_out;
    // A given di_sum goes back as the very object that came in; computed sums are converted to the
    // working type.
    if (have) {
        di_out = py::reinterpret_borrow<py::object>(di_sum_in);
    } else if (per_feature) {
        di_out = cs::np().attr("asarray")(py::cast(di_sum), py::arg("dtype") = tname);
    } else {
        di_out = dflt_dtype_scalar(tname, di_sum[0]);
    }
    return py::make_tuple(out, di_out);
}

// Weighted mean of X (as X's float type) and the total weight (as w's type).
std::pair<py::object, py::object> mean_and_total(py::handle X_in, py::handle w_in) {
    auto [n, d] = cs::shape2(X_in);
    const bool f32 = cs::both_f32(X_in, w_in);
    const char* tname = f32 ? "float32" : "float64";
    py::array X = cs::contig(X_in, tname);
    py::array w = cs::contig(w_in, tname);
    // The mean is accumulated in double and rounded to the working type on return. The callers
    // pass that rounded mean to lightweight_core and store the same one in the record, so later
    // estimates use the same centre as the first scores.
    std::vector<double> mu(static_cast<size_t>(d));
    double wsum;
    qm::without_gil([&] {
        wsum = f32 ? qk::weighted_mean<float>(static_cast<const float*>(X.data()),
                                              static_cast<const float*>(w.data()), n, d,
                                              mu.data())
                   : qk::weighted_mean<double>(static_cast<const double*>(X.data()),
                                               static_cast<const double*>(w.data()), n, d,
                                               mu.data());
    });
    return {cs::np().attr("asarray")(py::cast(mu), py::arg("dtype") = tname),
            dflt_dtype_scalar(tname, wsum)};
}

py::object check_weights(py::handle w, py::handle X) {
    // None becomes a vector of ones and a single number a constant vector; a vector whose length
    // differs from the row count raises. The type follows X when that is float32 or float64.
    return qm::g("_check_sample_weight")(w, X, py::arg("dtype") = X.attr("dtype"));
}

// The estimation record {"mu", "w_sum", "di_sum"} of X under w.
py::dict estimation_record(py::handle X, py::handle w, bool per_feature) {
    auto [mu, wsum] = mean_and_total(X, w);
    // Passing None for di_sum makes the core compute it. The sensitivities in r[0] are dropped, as
    // just the sums are wanted.
    py::tuple r = lightweight_core(X, w, mu, wsum.cast<double>(), py::none(), per_feature);
    py::dict info;
    info["mu"] = mu;
    info["w_sum"] = wsum;
    info["di_sum"] = r[1];
    return info;
}

py::object sensitivity_lightweight(qm::Args& a) {
    py::object X = a.get(0);
    auto [n, d] = cs::shape2(X);
    (void)d;
    py::object w = check_weights(a[1], X);
    const bool per_feature = cs::truth(a[2]);
    const bool return_info = cs::truth(a[3]);
    // Below 20 rows no distances are computed: weights 1, 1, 2 give 0.25, 0.25, 0.5. The result is
    // a bare array even when return_info is set, and kmeans_sensitivity_method tests for a tuple
    // to notice this.
    if (n < 20) {
        // each sample's share of the total weight
        carr<double> wd = qm::as_f64(w);
        double total = 0.0;
        for (int64_t i = 0; i < n; ++i) total += wd.data()[i];
        carr<double> out(n);
        for (int64_t i = 0; i < n; ++i) out.mutable_data()[i] = 1.0 / total * wd.data()[i];
        return std::move(out);
    }
    auto [mu, wsum] = mean_and_total(X, w);
    py::tuple r = lightweight_core(X, w, mu, wsum.cast<double>(), py::none(), per_feature);
    if (!return_info) return r[0];
    py::dict info;
    info["mu"] = mu;
    info["w_sum"] = wsum;
    info["di_sum"] = r[1];
    // The record holds the same mean and sums that produced r[0], so new rows can be scored on the
    // same scale.
    return py::make_tuple(r[0], info);
}

py::object lightweight_inner(qm::Args& a) {
    py::object X = cs::np().attr("asarray")(a[0]);
    py::object w = cs::np().attr("asarray")(a[1]);
    // The sum is needed in two forms: a double for the kernel, and w_sum_out, which keeps the
    // NumPy scalar type of w, or the caller's object, for the returned triple.
    double w_sum = a.is_none(3) ? py::float_(w.attr("sum")()).cast<double>()
                                : cs::to_double(a[3]);
    py::object w_sum_out = a.is_none(3) ? w.attr("sum")() : a.get(3);
    py::tuple r = lightweight_core(X, w, a[2], w_sum, a[4], cs::truth(a[5]));
    return py::make_tuple(r[0], w_sum_out, r[1]);
}

py::object estimate_lightweight(qm::Args& a) {
    // A single new row of shape (d,) becomes (1, d). The 20-row rule of sensitivity_lightweight
    // does not apply here, so even one row is scored against the record.
    py::object X = cs::np().attr("atleast_2d")(a[0]);
    py::object w = check_weights(a[1], X);
    const double w_sum = a[3].cast<double>();
    // Mean, total and distance sum come from the earlier data, so the new rows do not shift the
    // reference they are measured against.
    py::tuple r = lightweight_core(X, w, a[2], w_sum, a[4], cs::truth(a[5]));
    return r[0];
}

// The warning points at the caller's caller: `stacklevel` counts Python frames above this
// native code, 2 for a direct call, 1 when a native sensitivity function calls it.
py::object adjust_centers(py::handle centers_ind, py::handle actual, py::handle planned,
                          int stacklevel) {
    // With 8 clusters planned and 5 found, this warns and keeps the first 5 entries of the index
    // array; with equal numbers the array passes through unchanged.
    if (py::bool_(actual < planned)) {
        qm::warn(qm::str(qm::format(
                     "Number of actual distinct clusters found ({}) smaller than planned ({}), "
                     "possibly due to duplicate points in X. Center indices array will be "
                     "adjusted.",
                     actual, planned)),
                 PyExc_UserWarning, stacklevel);
        return centers_ind[py::slice(py::none(), py::reinterpret_borrow<py::object>(actual),
                                     py::none())];
    }
    return py::reinterpret_borrow<py::object>(centers_ind);
}

py::object adjust_centers_ind(qm::Args& a) { return adjust_centers(a[0], a[1], a[2], 2); }

// Shared body of the practical (alpha from k) and offline (no alpha) bounds.
py::object kmeans_sensitivity(qm::Args& a, bool practical) {
    py::object X = a.get(0);
    auto [n, d] = cs::shape2(X);
    (void)d;
    // The weights are checked against X before the conversion below, so they follow the original
    // type of X. With float64 data and dtype "float32", w stays float64.
    py::object w = check_weights(a[1], X);
    const int64_t k = a[2].cast<int64_t>();
    if (!a.is_none(3)) {
        const bool copy = cs::dtype_name(X) != qm::str(a[3]);
        X = X.attr("astype")(a[3], py::arg("copy") = copy);
    }
    // For k = 8 the factor is 16 * (2.079 + 2), about 65.3, and for k = 1 it is 32. The offline
    // bound has no such factor, and -1 tells the kernel so.
    const double alpha = practical ? 16.0 * (std::log(static_cast<double>(k)) + 2.0) : -1.0;
    // The seeding returns centre coordinates first, used for the distances, and then their row
    // positions in X, which become the centre indices.
    py::tuple seeded = qm::g("kmeans_plusplus_w")(X, a[2], py::arg("w") = w);
    py::object centers = seeded[0], centers_ind = seeded[1];
    // This is a full float64 matrix of n rows by one column per centre: 100000 rows and 8 centres
    // take 6.4 million bytes.
    carr<double> dists = qm::as_f64(qm::g("cdist")(X, centers));
    if (dists.ndim() != 2 || dists.shape(0) != n)
        qm::raise(PyExc_ValueError, "distance matrix does not match X");
    // The number of centres is read from the matrix and not from k, so the kernels index just the
    // columns that exist.
    const int64_t kc = dists.shape(1);
    // The kernels are chosen by the type of w alone, because the distances are float64 in either
    // case.
    const bool w32 = cs::dtype_name(w) == "float32";
    py::array wc = cs::contig(w, w32 ? "float32" : "float64");
    carr<int64_t> closest(n);
    carr<double> cdist_row(n), sens(n);
    qk::ClusterStats st;
    qm::without_gil([&] {
        const double eps = 2.220446049250313e-16;  // inertia is a float64 sum
        if (w32) {
            auto* wp = static_cast<const float*>(wc.data());
            // This step has to come first: it fills closest and cdist_row and returns the cluster
            // statistics, all of which kmeans_bound reads. The float64 branch below keeps the same
            // order.
            st = qk::assign_clusters<float>(dists.data(), wp, n, kc, closest.mutable_data(),
                                            cdist_row.mutable_data());
            qk::kmeans_bound<float>(cdist_row.data(), wp, closest.data(), n, kc, st, alpha,
                                    eps, sens.mutable_data());
        } else {
            auto* wp = static_cast<const double*>(wc.data());
            st = qk::assign_clusters<double>(dists.data(), wp, n, kc, closest.mutable_data(),
                                             cdist_row.mutable_data());
            qk::kmeans_bound<double>(cdist_row.data(), wp, closest.data(), n, kc, st, alpha,
                                     eps, sens.mutable_data());
        }
    });
    // The clusters found can be fewer than k, for instance when X has duplicate rows;
    // adjust_centers then warns and shortens the index array.
    const int64_t m = static_cast<int64_t>(st.clusters.size());
    py::object adjusted = adjust_centers(centers_ind, py::int_(m), a[2], 1);
    // The sizes take the type of w, since kmeans_sample may return them directly as the weights of
    // the centre rows.
    py::object sizes = cs::np().attr("asarray")(py::cast(st.sizes), py::arg("dtype") = w.attr("dtype"));
    // kmeans_sensitivity_method reads this tuple by position, so its order is part of the
    // contract.
    return py::make_tuple(sens, adjusted, sizes, closest);
}

// ---------------------------------------------------------------- CoresetKMeans

py::object super_of(qm::Args& a) {
    // Binds super to the class that owns the running method. With type(self), a subclass object
    // would find the same method again and recurse.
    return py::module_::import("builtins").attr("super")(a.owner(), a.self());
}

py::object kmeans_init(qm::Args& a) {
    py::object self = a.get(0);
    py::object algorithm = a.get(1);
    super_of(a).attr("__init__")(py::arg("random_state") = a.get(3));
    self.attr("enable_estimation") = a.get(2);
    // None means that no clustering has been computed; kmeans_sample tests center_idxs_ for it
    // before drawing.
    self.attr("pred_idxs_") = py::none();
    self.attr("cluster_sizes_") = py::none();
    self.attr("center_idxs_") = py::none();
    // When switched on, the sensitivity method lowers k to the number of rows if there are fewer
    // rows than k.
    self.attr("safe_mode") = py::bool_(false);
    py::object possible = self.attr("_possible_sensitivities");
    // The general check comes first, so an unknown name is reported with the full list and not
    // with the shorter list of estimators.
    if (!contains(possible, algorithm))
        qm::raise(PyExc_ValueError, qm::str(qm::format("`Algorithm` must be one of {}, found {}",
                                                       possible, algorithm)));
    py::object estimators = self.attr("_possible_estimators");
    // Estimation needs a record of mean and sums. The practical and offline algorithms produce
    // none, so enabling it for them is refused at construction.
    if (cs::truth(a[2]) && !contains(estimators, algorithm))
        qm::raise(PyExc_ValueError,
                  qm::str(qm::format("For estimation, `algorithm` must be one of {}, found {}",
                                     estimators, algorithm)));
    self.attr("_algorithm") = algorithm;
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[4]);
    // sensitivity_lightweight has no k parameter, so a k left in the keywords would fail the later
    // call as an unexpected argument.
    if (qm::str(algorithm) == "lightweight" && kwargs.contains("k")) PyDict_DelItemString(kwargs.ptr(), "k");
    self.attr("sensitivity_kwargs") = kwargs;
    self.attr("estimation_params_") = py::none();
    return py::none();
}

py::object kmeans_sensitivity_method(qm::Args& a) {
    py::object self = a.get(0);
    py::object X = a.get(1), w = a.get(3);
    py::object algorithm = self.attr("algorithm");
    py::object possible = self.attr("_possible_sensitivities");
    // An algorithm that is not a string matches none of the names and ends in the ValueError
    // below.
    std::string alg = py::isinstance<py::str>(algorithm) ? qm::str(algorithm) : std::string();
    const char* fname = nullptr;
    if (alg == "lightweight" || alg == "lightweight_per_feature")
        fname = "sensitivity_lightweight";
    else if (alg == "practical")
        fname = "sensitivity_practical";
    else if (alg == "offline")
        fname = "sensitivity_offline";
    else
        qm::raise(PyExc_ValueError, qm::str(qm::format(
                                        "`self.algorithm` must be one of {}, found {}", possible,
                                        algorithm)));
    py::object f = qm::g(fname);
    self.attr("sensitivity_f") = f;
    py::object kwargs = self.attr("sensitivity_kwargs");
    const bool lightweight = contains(self.attr("_possible_estimators"), algorithm);
    // kwargs is the dict stored on the object and not a copy, so return_info, and per_feature
    // below, stay in it for later calls.
    if (lightweight) kwargs["return_info"] = self.attr("enable_estimation");
    const bool per_feature = alg == "lightweight_per_feature";
    // With estimate set, rows are scored against the stored record and the record itself is left
    // alone. The requirements are checked before the record's keys are read.
    if (cs::truth(a[4])) {
        self.attr("_check_estimation_requirements")();
        py::object params = self.attr("estimation_params_");
        return qm::g("estimate_lightweight")(
            py::arg("X") = X, py::arg("w") = w, py::arg("mu") = params["mu"],
            py::arg("w_sum") = params["w_sum"], py::arg("di_sum") = params["di_sum"],
            py::arg("per_feature") = per_feature);
    }
    if (lightweight) {
        if (per_feature) kwargs["per_feature"] = py::bool_(true);
        py::object r = f(X, w, **py::reinterpret_borrow<py::dict>(kwargs));
        if (!py::bool_(self.attr("enable_estimation"))) return r;
        // A tuple means the function returned its record along with the sensitivities; the record
        // is stored with the name of the algorithm that made it.
        if (py::isinstance<py::tuple>(r)) {
            py::tuple pair = r;
            self.attr("estimation_params_") = pair[1];
            self.attr("_estimation_algorithm_used") = algorithm;
            return pair[0];
        }
        // small sets come back without a record: build it from the data
        py::object Xa = cs::np().attr("asarray")(X);
        py::object wa = check_weights(w, Xa);
        // The returned values stay plain weight shares, while the record is built with the full
        // formula, so rows scored later with estimate have a reference.
        self.attr("estimation_params_") = estimation_record(Xa, wa, per_feature);
        self.attr("_estimation_algorithm_used") = algorithm;
        return r;
    }
    const int64_t n = py::len(X);
    if (py::bool_(self.attr("safe_mode"))) {
        // The default of 8 must match the default k of the practical and offline functions. With 5
        // rows and no k given, k is set to 5 in the stored dict, so the seeding is not asked for
        // more centres than there are rows.
        py::object k = kwargs.attr("get")("k", 8);
        if (py::bool_(py::int_(n) < k)) kwargs["k"] = py::int_(n);
    }
    py::tuple r = f(X, w, **py::reinterpret_borrow<py::dict>(kwargs));
    // The three arrays come from one clustering and describe the same rows, so they must be
    // replaced together.
    self.attr("center_idxs_") = r[1];
    self.attr("cluster_sizes_") = r[2];
    self.attr("pred_idxs_") = r[3];
    return r[0];
}

py::object kmeans_compute_sensitivities(qm::Args& a) {
    py::object self = a.get(0);
    py::object X = a.get(1);
    // This hook runs before the scoring, and just when the object has it; it receives the weights
    // as they were passed in.
    if (py::hasattr(self, "_keep_data_weights")) self.attr("_keep_data_weights")(X, a[3]);
    const int64_t n = py::tuple(X.attr("shape"))[0].cast<int64_t>();
    // An empty set gets an empty array, and the sensitivity method, whose seeding and averages
    // need rows, is not called.
    if (n > 0)
        self.attr("sensitivities") =
            self.attr("sensitivity")(X, a[2], a[3], py::arg("estimate") = a.get(4));
    else
        self.attr("sensitivities") = cs::np().attr("array")(py::list());
    return self;
}

py::object kmeans_union(qm::Args&) { qm::raise_bare(PyExc_NotImplementedError); }

py::object kmeans_sample(qm::Args& a) {
    py::object self = a.get(0);
    py::object coreset_size = a.get(1);
    if (!a.is_none(5) && !py::isinstance<py::str>(a[5])) qm::raise_arg_type("order", "str", a[5]);
    if (!py::isinstance<py::str>(a[6])) qm::raise_arg_type("det_weights_behaviour", "str", a[6]);
    if (!coreset_size.is_none() &&
        !py::bool_(qm::g("is_int")(coreset_size, py::arg("positive") = true)))
        qm::raise(PyExc_TypeError,
                  qm::str(qm::format("`coreset_size` must be None or a positive int, found {} "
                                     "(resampling is not yet supported for k-Means)",
                                     py::str(py::type::of(coreset_size)))));
    // A missing size is taken from the sample_kwargs stored on the object.
    if (coreset_size.is_none()) {
        coreset_size = self.attr("sample_kwargs")["coreset_size"];
        // Follows the rule of Python's assert statement: under python -O, where sys.flags.optimize
        // is above 0, the check is skipped.
        const bool optimized =
            py::module_::import("sys").attr("flags").attr("optimize").cast<int>() > 0;
        if (coreset_size.is_none() && !optimized)
            qm::raise(PyExc_AssertionError,
                      "sample_kwargs should contain `coreset_size` different than None");
    }
    py::object base_sample = super_of(a).attr("sample");
    // The draw may be made twice. Routing both through one lambda keeps the other arguments
    // identical, so that just the size differs.
    auto call_base = [&](py::object size, py::handle sum_to_previous) -> py::tuple {
        return base_sample(py::arg("coreset_size") = size, py::arg("deterministic_size") = a[2],
                           py::arg("keep_duplicates") = a[3],
                           py::arg("sum_to_previous") = sum_to_previous,
                           py::arg("det_weights_behaviour") = a[6], py::arg("order") = a[5]);
    };
    py::object alg = self.attr("algorithm");
    // Lightweight algorithms have no clusters to cover, so the base draw is returned as it is.
    if (contains(self.attr("_possible_estimators"), alg)) return call_base(coreset_size, a[4]);

    py::object centres_obj = self.attr("center_idxs_");
    if (centres_obj.is_none())
        qm::raise(PyExc_ValueError, "Sensitivities are not computed: call `compute_sensitivities` first");
    const int64_t n = self.attr("n_samples").cast<int64_t>();
    const int64_t c = py::len(centres_obj);
    // When the centres alone fill the request they are the coreset, weighted by their cluster
    // sizes. With 8 centres and a size of 5 all 8 are returned. The base draw does not run here,
    // so idxs, weights and w are set by hand.
    if (c >= n || py::bool_(py::int_(c) >= coreset_size)) {
        self.attr("idxs") = centres_obj;
        self.attr("weights") = self.attr("cluster_sizes_");
        self.attr("w") = self.attr("weights");
        return py::make_tuple(centres_obj, self.attr("cluster_sizes_"));
    }
    carr<int64_t> pred = qm::as_i64(self.attr("pred_idxs_"));
    carr<int64_t> centres = qm::as_i64(centres_obj);
    carr<double> sizes = qm::as_f64(self.attr("cluster_sizes_"));
    // The sizes are indexed by cluster number up to c, both in the lambda below and in the kernel,
    // so the lengths must agree.
    if (sizes.size() != c) qm::raise(PyExc_ValueError, "`cluster_sizes_` must match `center_idxs_`");
    // The whole size is drawn; only clusters left without a drawn row take a row for their
    // centre, so the draw is repeated with that many rows less.
    auto empty_clusters = [&](py::handle positions) {
        carr<int64_t> pos = qm::as_i64(positions);
        std::vector<char> hit(static_cast<size_t>(c), 0);
        for (int64_t e = 0; e < pos.size(); ++e) {
            const int64_t i = pos.data()[e];
            // Positions or labels outside the range are passed over here; they are reported when
            // centre_residuals returns false.
            if (i >= 0 && i < pred.size() && pred.data()[i] >= 0 && pred.data()[i] < c)
                hit[pred.data()[i]] = 1;
        }
        int64_t empty = 0;
        // Clusters of size zero do not count. With sizes 5, 3, 0 and drawn rows in the first
        // cluster alone, the result is 1.
        for (int64_t j = 0; j < c; ++j) empty += !hit[j] && sizes.data()[j] > 0;
        return empty;
    };
    py::tuple drawn = call_base(coreset_size, a[4]);
    const int64_t empty = empty_clusters(drawn[0]);
    // A size of 10 with 2 uncovered clusters is drawn again with 8, which leaves room for two
    // centres. The size stays positive, because at this point c is below coreset_size and the
    // uncovered clusters number at most c.
    if (empty > 0) drawn = call_base(coreset_size - py::int_(empty), a[4]);
    carr<int64_t> idxs = qm::as_i64(drawn[0]);
    // The kernel changes the weights in place, and as_f64 may return the array the base class
    // still holds, so a copy is made first.
    carr<double> weights(qm::as_f64(drawn[1]).attr("copy")());
    // The kernel fills these two with the centre rows to append and their weights.
    std::vector<int64_t> app_idx;
    std::vector<double> app_w;
    bool ok;
    qm::without_gil([&] {
        ok = qk::centre_residuals(idxs.data(), weights.mutable_data(), idxs.size(), pred.data(),
                                  pred.size(), centres.data(), sizes.data(), c, app_idx, app_w);
    });
    if (!ok) qm::raise(PyExc_IndexError, "sampled index or cluster number out of range");
    // Drawn rows come first and appended centres last, in the indices and in the weights alike, so
    // entry i of one belongs to entry i of the other. This also means the appended part does not
    // follow the requested order.
    py::object out_idx = cs::np().attr("concatenate")(
        py::make_tuple(idxs, cs::np().attr("asarray")(py::cast(app_idx), py::arg("dtype") = "int64")));
    py::object out_w = cs::np().attr("concatenate")(
        py::make_tuple(weights, cs::np().attr("asarray")(py::cast(app_w), py::arg("dtype") = "float64")));
    // Replaces what the base draw stored, so the object agrees with the returned pair. weights and
    // w share one array.
    self.attr("idxs") = out_idx;
    self.attr("weights") = out_w;
    self.attr("w") = out_w;
    return py::make_tuple(out_idx, out_w);
}

// A rebuild after rows left: the clustering of the practical and offline algorithms numbers
// the rows it was computed on, so it is computed again over the rows left (the lightweight
// sensitivities of the rows left are reused as they are).
py::object kmeans_rebuild(qm::Args& a) {
    py::object self = a.get(0);
    // With new_state set, the sensitivities are not cleared here, whatever the algorithm;
    // otherwise the practical and offline ones are reset before the base class rebuilds.
    if (!cs::truth(a[4]) && !contains(self.attr("_possible_estimators"), self.attr("algorithm")))
        self.attr("sensitivities") = py::none();
    py::dict kw = py::reinterpret_borrow<py::dict>(a[7]);
    return super_of(a).attr("rebuild")(a[1], py::arg("y") = a[2], py::arg("w") = a[3],
                                       py::arg("new_state") = a[4],
                                       py::arg("idxs_removed") = a[5],
                                       py::arg("random_state") = a[6], **kw);
}

// The cluster arrays follow the rows the coreset keeps (CoresetBase._take_rows): clusters
// left without rows are dropped, a centre not kept is replaced by its cluster's heaviest row.
py::object kmeans_take_extra_rows(qm::Args& a) {
    py::object self = a.get(0);
    const int64_t n = a[2].cast<int64_t>();
    py::object pred_obj = self.attr("pred_idxs_");
    // There is nothing to cut when no clustering exists or when it covers a different number of
    // rows than n. The length test also catches the empty array that set_state puts in place of
    // None.
    if (pred_obj.is_none() || static_cast<int64_t>(py::len(pred_obj)) != n || n == 0)
        return py::none();
    carr<int64_t> pred = qm::as_i64(pred_obj);
    carr<int64_t> pos = qm::as_i64(a[1]);
    carr<int64_t> centres = qm::as_i64(self.attr("center_idxs_"));
    // Entry e of pos is the old position of the row that is now row e, so r is the new row count.
    const int64_t r = pos.size();
    py::object wd_obj = self.attr("data_weights");
    // Without stored weights each kept row counts as 1. Stored weights must already be cut to the
    // kept rows, which the next check enforces.
    carr<double> w = wd_obj.is_none() ? carr<double>(cs::np().attr("ones")(r))
                                      : qm::as_f64(wd_obj);
    if (w.size() != r) qm::raise(PyExc_ValueError, "data weights must follow the kept rows");
    std::vector<int64_t> new_pred, new_centres;
    std::vector<double> new_sizes;
    bool ok;
    qm::without_gil([&] {
        // With row clusters 0, 0, 1, 2 and kept positions 0, 1, 3, no row of cluster 1 is left, so
        // that cluster goes.
        ok = qk::restrict_clusters(pred.data(), n, pos.data(), w.data(), r, centres.data(),
                                   centres.size(), new_pred, new_centres, new_sizes);
    });
    if (!ok) qm::raise(PyExc_IndexError, "kept row or cluster number out of range");
    // The explicit dtype matters for empty vectors: without it NumPy would make an empty list
    // float64, which cannot serve as an index array.
    auto as = [](auto& v, const char* dtype) {
        return cs::np().attr("asarray")(py::cast(v), py::arg("dtype") = dtype);
    };
    // The arrays are assigned after the kernel has succeeded, so a failure leaves the old three in
    // place and consistent with each other.
    self.attr("pred_idxs_") = as(new_pred, "int64");
    self.attr("center_idxs_") = as(new_centres, "int64");
    self.attr("cluster_sizes_") = as(new_sizes, "float64");
    return py::none();
}

py::object kmeans_to_dict(qm::Args& a) {
    py::object self = a.get(0);
    py::object d = super_of(a).attr("to_dict")(
        py::arg("with_important") = a[1], py::arg("to_list") = a[2], py::arg("sensi_only") = a[3],
        py::arg("use_keep_selected_only") = a[4]);
    const bool to_list = cs::truth(a[2]);
    for (const char* key : {"center_idxs_", "cluster_sizes_", "pred_idxs_"}) {
        py::object v = self.attr(key);
        // Lists suit formats such as JSON; None stays None. With to_list false the dict holds the
        // object's own arrays and not copies, so changing them changes the coreset.
        if (to_list && !v.is_none()) v = cs::np().attr("asarray")(v).attr("tolist")();
        d[key] = v;
    }
    return d;
}

py::object kmeans_set_state(qm::Args& a) {
    py::object self = a.get(0);
    super_of(a).attr("set_state")(a[1]);
    for (const char* key : {"center_idxs_", "cluster_sizes_", "pred_idxs_"}) {
        // The default covers a state without these keys. Lists saved by to_dict become arrays
        // again, and np.array copies, so the object does not share memory with the given state.
        py::object v = py::getattr(self, key, py::none());
        self.attr(key) = v.is_none() ? cs::np().attr("array")(py::list())
                                     : cs::np().attr("array")(v);
    }
    return self;
}

}  // namespace

QM_MODULE(kcentroid) {
    m.import("numpy", "np");
    m.from("typing", {"Any", "Dict", "List", "Optional", "Tuple", "Union"});
    m.from("numpy.random", {"Generator"});
    m.from("quilmarest.core.coreset._base", {"CoresetBase"});
    m.from("quilmarest.core.coreset.common", {"is_int", "safe_average", "safe_mv", "safe_norm"});
    m.from("quilmarest.core.sklearn_extra.wkmeans_plusplus", {"kmeans_plusplus_w"});
    m.from("scipy.spatial.distance", {"cdist"});
    // The imported functions are looked up by these names when the code above runs, so renaming an
    // entry here breaks its qm::g call.
    m.from("sklearn.utils.validation", {"_check_sample_weight"});

    m.set("sensitivity_lightweight",
          qm::Fn("sensitivity_lightweight",
                 {P("X").ann("np.ndarray"), P("w").ann("Optional[np.ndarray]").none(),
                  P("per_feature").ann("bool").dflt(py::bool_(false)),
                  P("return_info").ann("bool").dflt(py::bool_(false)),
                  P("dtype").typed("str").none()},
                 sensitivity_lightweight)
              .doc("Lightweight k-means sensitivities: half the share of the total weight, half "
                   "the share of the weighted squared distance to the weighted mean.")
              .make());
    m.set("_lightweight_inner_sens",
          qm::Fn("_lightweight_inner_sens",
                 {P("X"), P("w"), P("mu"), P("w_sum").none(), P("di_sum").none(),
                  P("per_feature").dflt(py::bool_(false))},
                 lightweight_inner)
              .make());
    // w_sum and di_sum may be left out here and are then computed from the data, unlike in
    // estimate_lightweight, where both are required.
    m.set("estimate_lightweight",
          qm::Fn("estimate_lightweight",
                 {P("X"), P("w"), P("mu"), P("w_sum").ann("float").chk(qm::Check::FloatConv),
                  P("di_sum"), P("per_feature").dflt(py::bool_(false))},
                 estimate_lightweight)
              .doc("Sensitivities of new rows against a stored estimation record.")
              .make());
    m.set("adjust_centers_ind",
          qm::Fn("adjust_centers_ind",
                 {P("centers_ind"), P("n_clusters_actual"), P("n_clusters_planned")},
                 adjust_centers_ind)
              .make());
    // Both bounds share one parameter list because kmeans_sensitivity reads its arguments by
    // position: X, w, k and dtype are 0 to 3.
    auto kparams = [] {
        return std::vector<qm::Param>{P("X").ann("np.ndarray"),
                                      P("w").ann("Optional[np.ndarray]").none(),
                                      P("k").typed("int").kwonly().dflt(py::int_(8)),
                                      P("dtype").typed("str").kwonly().none()};
    };
    m.set("sensitivity_practical",
          qm::Fn("sensitivity_practical", kparams(),
                 [](qm::Args& a) { return kmeans_sensitivity(a, true); })
              .ret("Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]")
              .doc("k-means sensitivities of the practical bound over a weighted k-means++ "
                   "seeding; returns (sensitivities, centre rows, cluster sizes, cluster of "
                   "each row).")
              .make());
    m.set("sensitivity_offline",
          qm::Fn("sensitivity_offline", kparams(),
                 [](qm::Args& a) { return kmeans_sensitivity(a, false); })
              .ret("Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]")
              .doc("k-means sensitivities of the offline bound; same results as the practical one.")
              .make());

    qm::ClassBuilder c("CoresetKMeans", py::make_tuple(qm::g("CoresetBase")));
    c.doc("Coreset for k-means clustering.");
    c.attr("_coreset_type", py::str("unsupervised"));
    // The counts 4 and 2 are written by hand and must follow the lengths of kPossible and
    // kEstimators; a larger count would read past the array.
    c.attr("_possible_sensitivities", names_list(kPossible, 4));
    c.attr("_possible_estimators", names_list(kEstimators, 2));
    c.method(qm::Fn("__init__",
                    {P("self"), P("algorithm").typed("str").kwonly().dflt(py::str("lightweight")),
                     P("enable_estimation").ann("bool").kwonly().dflt(py::bool_(false)),
                     P("random_state").ann("Union[int, Generator]").kwonly().none(),
                     P("sensitivity_kwargs").varkw()},
                    kmeans_init)
                 .ret("None"));
    c.method(qm::Fn("sensitivity",
                    {P("self"), P("X"), P("y").none(), P("w").none(),
                     P("estimate").ann("bool").dflt(py::bool_(false))},
                    kmeans_sensitivity_method)
                 .ret("np.ndarray"));
    c.method(qm::Fn("compute_sensitivities",
                    {P("self"), P("X"), P("y").none(), P("w").none(),
                     P("estimate").ann("bool").dflt(py::bool_(false))},
                    kmeans_compute_sensitivities));
    c.method(qm::Fn("union", {P("self"), P("coresets").typed("list")}, kmeans_union));
    // kmeans_sample reads its arguments by index, for example order as a[5], so a parameter
    // inserted in the middle shifts the later ones. The other methods of the class follow the same
    // rule.
    c.method(qm::Fn("sample",
                    {P("self"), P("coreset_size").kwonly().none(),
                     P("deterministic_size").kwonly().none(),
                     P("keep_duplicates").ann("bool").kwonly().dflt(py::bool_(false)),
                     P("sum_to_previous").ann("bool").kwonly().dflt(py::bool_(false)),
                     P("order").ann("Optional[str]").kwonly().dflt(py::str("sort")),
                     P("det_weights_behaviour").ann("str").kwonly().dflt(py::str("keep")),
                     P("sample_kwargs").varkw()},
                    kmeans_sample)
                 .ret("Tuple[np.ndarray, np.ndarray]"));
    c.method(qm::Fn("rebuild",
                    {P("self"), P("X"), P("y").none(), P("w").none(), P("new_state").none(),
                     P("idxs_removed").none(), P("random_state").none(),
                     P("sample_kwargs").varkw()},
                    kmeans_rebuild));
    c.method(qm::Fn("to_dict",
                    {P("self"), P("with_important").ann("bool").dflt(py::bool_(true)),
                     P("to_list").ann("bool").dflt(py::bool_(true)),
                     P("sensi_only").ann("bool").dflt(py::bool_(false)),
                     P("use_keep_selected_only").ann("bool").dflt(py::bool_(true))},
                    kmeans_to_dict)
                 .ret("dict"));
    c.method(qm::Fn("set_state", {P("self"), P("state_dict").ann("dict")}, kmeans_set_state));
    // n_rows is the row count before the cut, and the method compares it with the length of
    // pred_idxs_ to decide whether the clustering belongs to these rows.
    c.method(qm::Fn("_take_extra_rows", {P("self"), P("positions"), P("n_rows")},
                    kmeans_take_extra_rows));
    m.cls(c);
}
