// quilmarest.core.coreset._dtcwork: the decision-tree coreset's numeric work on one node's rows
// (quantile scale, per-class coverage, cross-fitted pilot) in one native stretch without the GIL.
#include "qm/qm.hpp"
#include "kernels/dtc_sens.hpp"
#include "modules/core/text_gather.hpp"
#include "modules/core/tree/native_sens.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

using qm::P;

namespace {

// An array of this type is contiguous and row-major with element type T, so the kernels can take
// data() as a plain pointer and find row i, column j at i * d + j. An input of another dtype or
// layout is converted into a copy, so writes through such an array need not reach the caller's
// object.
template <class T>
using carr = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Copies the vector into a new array, so the result stays valid after the vector is gone.
template <class T>
py::array_t<T> to_array(const std::vector<T>& v) {
    // The copy is skipped for an empty vector because its data() may be null, and memcpy requires
    // valid pointers even for zero bytes.
    py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(T));
    return out;
}

// The kernels receive only n, d and a flat pointer, so a one- or three-dimensional input has to be
// refused here, before shape(1) is read.
carr<double> rows_2d(py::handle obj) {
    carr<double> X = qm::as_f64(obj);
    if (X.ndim() != 2) qm::raise(PyExc_ValueError, "X must be two-dimensional");
    return X;
}

// dtc_terms(X, codes, n_classes, y, w, k, seed, pilot, n_quantiles, n_bins, folds, rounds,
//           depth, max_features, fit, eta, reg_lambda, min_hess, max_classes): the per-row
//           terms of the decision-tree coreset.
py::object dtc_terms(qm::Args& a) {
    // Every argument is converted and checked before the native stretch below, because casts and
    // Python errors need the GIL. Inside the stretch only raw pointers and plain C++ values are
    // used.
    carr<double> X = rows_2d(a[0]);
    const int64_t n = X.shape(0), d = X.shape(1);
    carr<int64_t> codes = qm::as_i64(a[1]);
    // The test is on the number of elements and not on the shape, so a column of shape (n, 1)
    // passes as well as a flat array.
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
    // Bin numbers are stored in one byte each (B below), which is why n_bins has an upper limit
    // under 256.
    if (n_q < 1 || n_bins < 2 || n_bins > 254)
        qm::raise(PyExc_ValueError, "n_quantiles must be at least 1 and n_bins in 2 .. 254");
    qk::PilotSpec plan;
    // Cross-fitting scores a row with a model fitted on the other folds, so at least two folds are
    // needed; a request for 0 or 1 is raised to 2. The depth is likewise raised to at least 1.
    plan.folds = std::max(2, a[10].cast<int>());
    plan.rounds = a[11].cast<int>();
    plan.depth = std::max(1, a[12].cast<int>());
    plan.max_features = a[13].cast<int>();
    const bool fit = qm::truthy(a[14]);
    // Only the softmax case is checked here. A regression pilot works from y, and with two classes
    // or fewer the logistic loss is chosen below.
    if (pilot && !regression && n_classes > 2) {
        // the softmax pilot's class scores are indexed by code
        const int64_t* cp = codes.data();
        for (int64_t i = 0; i < n; ++i)
            if (cp[i] < 0 || cp[i] >= n_classes)
                qm::raise(PyExc_ValueError, "the pilot needs class codes in 0 .. n_classes - 1");
    }
    plan.eta = a[15].cast<double>();
    plan.lambda = a[16].cast<double>();
    plan.min_hess = a[17].cast<double>();
    plan.max_classes = a[18].cast<int64_t>();

    // n_q intervals have n_q + 1 end points, so n_quantiles = 4 gives a grid of 5 rows, one column
    // per feature. quantile_rows relies on this layout when it derives the interval count from the
    // row count.
    carr<double> grid({static_cast<py::ssize_t>(n_q + 1), static_cast<py::ssize_t>(d)});
    // The output arrays are allocated while the GIL is still held, since creating a NumPy array
    // needs the interpreter. They are uninitialised, so each branch below must fill all of its
    // values.
    carr<double> coverage(n), loss(n), grad(n), hess(n);
    qk::CoverageFit cov_fit;
    nsens::native_stretch([&] {
        // Z holds the rows on the quantile scale and B their bin numbers, both row-major with n *
        // d entries. They are scratch space, freed when the stretch ends.
        std::vector<double> Z(static_cast<size_t>(n * d));
        std::vector<uint8_t> B(static_cast<size_t>(n * d));
        // This has to run first: it produces the grid, and the two later steps read its other
        // results, the coverage term from Z and the pilot from B.
        qk::quantile_scale(X.data(), n, d, n_q, n_bins, 4096, grid.mutable_data(), Z.data(),
                           B.data());
        const double* wp = weighted ? w.data() : nullptr;
        // A null weight pointer stands for unweighted rows. The clustering itself is handed back
        // only when `fit` is set, otherwise cov_fit stays empty and is not put into the result.
        qk::class_coverage(Z.data(), n, d, codes.data(), n_classes, wp, k, seed,
                           coverage.mutable_data(), fit ? &cov_fit : nullptr);
        if (pilot) {
            // Regression is tested first because the class count does not matter for it. For
            // classes, n_classes = 2 gives the logistic loss and n_classes = 3 the softmax.
            // loss_kind makes the same choice for pilot_fit, so the two should change together.
            const qk::PilotLoss kind = regression ? qk::PilotLoss::squared
                                       : n_classes > 2 ? qk::PilotLoss::softmax
                                                       : qk::PilotLoss::logistic;
            // The exclusive-or gives the pilot a seed different from the one used for the coverage
            // term, while both still follow from the caller's single seed, so equal inputs start
            // from equal seeds.
            qk::pilot_crossfit(B.data(), n, d, n_bins, kind, codes.data(), n_classes,
                               regression ? y.data() : nullptr, wp, plan, seed ^ 0x5851F42D4C957F2DULL,
                               loss.mutable_data(), grad.mutable_data(), hess.mutable_data());
        } else {
            // Without a pilot the three terms are still returned, so they are set to zero here in
            // place of uninitialised memory.
            std::fill(loss.mutable_data(), loss.mutable_data() + n, 0.0);
            std::fill(grad.mutable_data(), grad.mutable_data() + n, 0.0);
            std::fill(hess.mutable_data(), hess.mutable_data() + n, 0.0);
        }
    });
    py::dict out;
    out["grid"] = grid;
    out["coverage"] = coverage;
    out["loss"] = loss;
    out["grad"] = grad;
    out["hess"] = hess;
    if (fit) {
        py::array_t<double> centres = to_array(cov_fit.centres);
        // The centres come as one flat vector and are reshaped to one row per centre: six values
        // with d = 2 become a 3 by 2 array.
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
    // At least two levels are needed because the kernel is given the number of intervals, which
    // would be zero for a single level. The column counts must agree since the grid is read with
    // the d of X.
    if (grid.shape(1) != d || grid.shape(0) < 2)
        qm::raise(PyExc_ValueError, "grid must hold at least two levels of every column");
    carr<double> Z({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(d)});
    nsens::native_stretch([&] {
        // The kernel takes intervals, not levels: a grid of 5 rows is passed as 4, the inverse of
        // the n_q + 1 rows that dtc_terms allocates.
        qk::apply_quantile_grid(X.data(), n, d, grid.data(), static_cast<int>(grid.shape(0) - 1),
                                Z.mutable_data());
    });
    return std::move(Z);
}

// pilot_fit stores the chosen value as an integer in the model dict and pilot_score casts it back,
// so renumbering the enum would change the meaning of models already fitted.
qk::PilotLoss loss_kind(bool regression, int64_t n_classes) {
    return regression ? qk::PilotLoss::squared
                      : n_classes > 2 ? qk::PilotLoss::softmax : qk::PilotLoss::logistic;
}

// This also serves for class codes and integer targets, so a wrong length there is reported with
// the word "ids" too.
carr<int64_t> ids_of(py::handle obj, int64_t n) {
    carr<int64_t> ids = qm::as_i64(obj);
    if (ids.size() != n) qm::raise(PyExc_ValueError, "ids must hold one value per row");
    return ids;
}

// pilot_fit(X, ids, codes, n_classes, y, w, folds, rounds, depth, max_features, eta,
//           reg_lambda, min_hess, n_bins, seed, salt, n_threads, max_classes): the fold models
// of a stream pilot, as a dict of arrays.
py::object pilot_fit(qm::Args& a) {
    carr<double> X = rows_2d(a[0]);
    const int64_t n = X.shape(0), d = X.shape(1);
    carr<int64_t> ids = ids_of(a[1], n);
    const int64_t n_classes = a[3].cast<int64_t>();
    const bool regression = !a.is_none(4);
    carr<int64_t> codes;
    carr<double> y, w;
    // For regression, argument 2 is not read and codes stays empty; the fit then receives a null
    // pointer for the codes. For classes it is y that stays empty and is passed as null.
    if (regression) {
        y = qm::as_f64(a[4]);
        if (y.size() != n) qm::raise(PyExc_ValueError, "y must hold one value per row");
    } else {
        codes = ids_of(a[2], n);
    }
    const bool weighted = !a.is_none(5);
    if (weighted) {
        w = qm::as_f64(a[5]);
        if (w.size() != n) qm::raise(PyExc_ValueError, "w must hold one value per row");
    }
    qk::PilotSpec plan;
    plan.folds = std::max(2, a[6].cast<int>());
    plan.rounds = a[7].cast<int>();
    plan.depth = std::max(1, a[8].cast<int>());
    plan.max_features = a[9].cast<int>();
    plan.eta = a[10].cast<double>();
    plan.lambda = a[11].cast<double>();
    plan.min_hess = a[12].cast<double>();
    const int n_bins = a[13].cast<int>();
    if (n_bins < 2 || n_bins > 254) qm::raise(PyExc_ValueError, "n_bins must be in 2 .. 254");
    const uint64_t seed = a[14].cast<uint64_t>(), salt = a[15].cast<uint64_t>();
    const int n_threads = std::max(1, a[16].cast<int>());
    plan.max_classes = a[17].cast<int64_t>();
    // Unlike in dtc_terms, -1 is accepted as a code here; pilot_score uses the same value for a
    // target that is in none of the classes. Anything lower, or n_classes and above, is refused
    // before the kernel sees it.
    if (!regression) {
        const int64_t* cp = codes.data();
        for (int64_t i = 0; i < n; ++i)
            if (cp[i] < -1 || cp[i] >= n_classes)
                qm::raise(PyExc_ValueError, "class codes must be in -1 .. n_classes - 1");
    }
    const qk::PilotLoss kind = loss_kind(regression, n_classes);
    // The forest is declared outside the stretch so that its plain vectors are filled without the
    // GIL and turned into NumPy arrays afterwards, with the GIL held again.
    qk::PilotForest m;
    nsens::native_stretch([&] {
        qk::stream_pilot_fit(X.data(), n, d, ids.data(), kind,
                             regression ? nullptr : codes.data(), n_classes,
                             regression ? y.data() : nullptr, weighted ? w.data() : nullptr, plan,
                             n_bins, seed, salt, n_threads, m);
    });
    py::dict out;
    // The dict keys from here on are the format that pilot_score reads back by name. A key renamed
    // on one side only makes scoring fail on lookup.
    out["loss"] = py::int_(static_cast<int>(kind));
    out["K"] = py::int_(m.K);
    out["folds"] = py::int_(m.folds);
    out["d"] = py::int_(d);
    // The salt is kept with the model so that scoring uses the one from the fit. pilot_score takes
    // no salt argument and reads this entry, which keeps the treatment of an id the same in both.
    out["salt"] = py::int_(salt);
    out["feat"] = to_array(m.feat);
    out["thr"] = to_array(m.thr);
    out["left"] = to_array(m.left);
    out["right"] = to_array(m.right);
    out["value"] = to_array(m.value);
    out["tree_start"] = to_array(m.tree_start);
    out["tree_root"] = to_array(m.tree_root);
    out["base"] = to_array(m.base);
    out["y_mu"] = to_array(m.y_mu);
    out["y_sd"] = to_array(m.y_sd);
    out["n_train"] = to_array(m.n_train);
    out["n_classes"] = py::int_(m.n_classes);
    out["class_of"] = to_array(m.class_of);
    out["class_shift"] = to_array(m.class_shift);
    return std::move(out);
}

// The result is either the model's own array or a converted copy of it. The caller must therefore
// hold it for as long as it uses the data pointer, since nothing else may keep a copy alive.
template <class T>
carr<T> field(py::handle model, const char* key) {
    return carr<T>::ensure(model[py::str(key)]);
}

// pilot_score(model, X, ids, codes, y, classes): the (3, n) loss, gradient norm and hessian of
// every row under the fold model of its id; with `classes` (sorted integers), `codes` holds the
// rows' integer targets, coded here.
py::object pilot_score(qm::Args& a) {
    py::handle model = a[0];
    carr<double> X = rows_2d(a[1]);
    const int64_t n = X.shape(0), d = X.shape(1);
    // The trees refer to features by column number, so rows with another width than in the fit
    // would be read at wrong or missing columns.
    if (d != model[py::str("d")].cast<int64_t>())
        qm::raise(PyExc_ValueError, "the rows have another number of columns than the pilot");
    carr<int64_t> ids = ids_of(a[2], n);
    // The kind of target comes from the model, not from the caller: a squared-loss model needs y
    // and ignores the codes, any other model needs codes or, with `classes`, integer targets.
    const auto kind = static_cast<qk::PilotLoss>(model[py::str("loss")].cast<int>());
    const bool regression = kind == qk::PilotLoss::squared;
    carr<int64_t> codes, target, classes;
    bool coded_here = false;
    carr<double> y;
    if (regression) {
        y = qm::as_f64(a[4]);
        if (y.size() != n) qm::raise(PyExc_ValueError, "y must hold one value per row");
    } else if (!a.is_none(5)) {
        // integer targets, coded below (without the GIL) by their position in the sorted
        // classes (-1 for none)
        target = ids_of(a[3], n);
        classes = qm::as_i64(a[5]);
        // Only the memory is taken here, while the GIL is held. The codes are computed inside the
        // stretch, and coded_here postpones their range check until they exist.
        codes = carr<int64_t>(n);
        coded_here = true;
    } else {
        codes = ids_of(a[3], n);
    }
    // These locals must stay in scope until scoring is done: the view built below holds only raw
    // pointers into them.
    auto feat = field<int32_t>(model, "feat"), left = field<int32_t>(model, "left"),
         right = field<int32_t>(model, "right"), start = field<int32_t>(model, "tree_start");
    auto thr = field<double>(model, "thr"), value = field<double>(model, "value"),
         base = field<double>(model, "base"), mu = field<double>(model, "y_mu"),
         sd = field<double>(model, "y_sd"), n_train = field<double>(model, "n_train");
    auto root = field<int64_t>(model, "tree_root");
    auto class_of = field<int64_t>(model, "class_of");
    auto class_shift = field<double>(model, "class_shift");
    // The braces fill the view by position, so the order here has to follow the order of its
    // members. Many neighbours share a pointer type, and swapping two of them would compile
    // without an error.
    qk::PilotForestView v{model[py::str("K")].cast<int64_t>(),
                          model[py::str("folds")].cast<int>(),
                          feat.data(), left.data(), right.data(), start.data(),
                          thr.data(), value.data(), base.data(), mu.data(), sd.data(),
                          n_train.data(), root.data()};
    v.n_classes = model[py::str("n_classes")].cast<int64_t>();
    // An empty table leaves the view without class_of. Otherwise both arrays hold one entry for
    // each fold and class, so 2 folds and 40 classes need 80 entries; another length would let the
    // scorer index past the end.
    if (class_of.size() > 0) {
        if (class_of.size() != v.folds * v.n_classes || class_shift.size() != class_of.size())
            qm::raise(PyExc_ValueError, "the pilot's class table does not match its classes");
        v.class_of = class_of.data();
        v.class_shift = class_shift.data();
    }
    // the class scores are indexed by code
    const int64_t top = v.class_of ? v.n_classes : v.K > 1 ? v.K : 2;
    if (!regression && !coded_here) {
        const int64_t* cp = codes.data();
        for (int64_t i = 0; i < n; ++i)
            if (cp[i] < -1 || cp[i] >= top)
                qm::raise(PyExc_ValueError, "class codes must be -1 or a class of the pilot");
    }
    const uint64_t salt = model[py::str("salt")].cast<uint64_t>();
    carr<double> out({static_cast<py::ssize_t>(3), static_cast<py::ssize_t>(n)});
    // A Python error cannot be raised without the GIL, so the stretch only sets this flag, skips
    // the scoring and leaves the raise to the line after it.
    bool bad_code = false;
    nsens::native_stretch([&] {
        if (coded_here) {
            const int64_t* t = target.data();
            const int64_t* c = classes.data();
            const int64_t nc = classes.size();
            int64_t* cd = codes.mutable_data();
            for (int64_t i = 0; i < n; ++i) {
                // Finds the first class not below the target, which needs ascending classes. With
                // classes 2, 5, 9 a target of 5 gets code 1; 6 lands on 9, which differs, and gets
                // -1; 12 lands on the end, which is tested first so that it is not dereferenced.
                const int64_t* at = std::lower_bound(c, c + nc, t[i]);
                cd[i] = at != c + nc && *at == t[i] ? at - c : -1;
                // This can happen when `classes` lists more values than the model knows. A code of
                // -1 stays below the limit and is passed on.
                if (cd[i] >= top) bad_code = true;
            }
        }
        double* o = out.mutable_data();
        // The output is row-major with 3 rows of n values, so the loss starts at o, the gradient
        // norm at o + n and the hessian at o + 2 * n.
        if (!bad_code) qk::stream_pilot_score(v, kind, salt, X.data(), n, d, ids.data(),
                               regression ? nullptr : codes.data(), regression ? y.data() : nullptr,
                               o, o + n, o + 2 * n);
    });
    if (bad_code) qm::raise(PyExc_ValueError, "class codes must be -1 or a class of the pilot");
    return std::move(out);
}

// pilot_hash(ids, salt): a 64-bit hash of every sample id.
py::object pilot_hash(qm::Args& a) {
    carr<int64_t> ids = qm::as_i64(a[0]);
    const int64_t n = ids.size();
    const uint64_t salt = a[1].cast<uint64_t>();
    py::array_t<uint64_t> out(n);
    nsens::native_stretch([&] {
        qk::pilot_hash(ids.data(), n, salt, out.mutable_data());
    });
    return std::move(out);
}

// pilot_text_keys(ids): the integer key of every text sample id (an object array of str);
// None when an entry is not a str.
py::object pilot_text_keys(qm::Args& a) {
    qm::TextBuffer t;
    // Gathering reads Python string objects and so happens with the GIL held; only the hashing of
    // the gathered bytes runs without it.
    if (!t.gather(a[0])) return py::none();
    const qk::Texts texts = t.texts();
    py::array_t<int64_t> out(texts.n);
    nsens::native_stretch(
        [&] { qk::pilot_text_keys(texts.data, texts.offsets, texts.n, out.mutable_data()); });
    return std::move(out);
}

// `what` is the argument's name for the error message, so that dtc_mix can report which of its
// many arrays has the wrong length.
carr<double> per_row(py::handle obj, int64_t n, const char* what) {
    carr<double> v = qm::as_f64(obj);
    if (v.size() != n) qm::raise(PyExc_ValueError, std::string(what) + " must hold one value per row");
    return v;
}

// The codes of n rows, each in 0 .. groups - 1.
carr<int64_t> group_codes(py::handle obj, int64_t groups) {
    // The codes index arrays with one entry per group, so one outside the range would read past
    // their ends. With zero groups only an empty array of codes passes.
    carr<int64_t> codes = qm::as_i64(obj);
    const int64_t* c = codes.data();
    for (int64_t i = 0; i < codes.size(); ++i)
        if (c[i] < 0 || c[i] >= groups)
            qm::raise(PyExc_ValueError, "codes must lie in 0 .. the number of groups - 1");
    return codes;
}

// dtc_mix(codes, class_w, share, coverage, loss, grad, hess, w, neglog, mix, mvs_lambda,
//         draw_size, draws_per_group, parent, regression, has_y): (sensitivities, explained
//         share or -1) of the unified algorithm.
py::object dtc_mix(qm::Args& a) {
    // The number of groups is the length of class_w; share, neglog and the codes are all checked
    // against it. It has to be known before the codes can be converted and checked.
    carr<double> class_w = qm::as_f64(a[1]), share = qm::as_f64(a[2]);
    const int64_t groups = class_w.size();
    if (share.size() != groups) qm::raise(PyExc_ValueError, "share must hold one value per group");
    carr<int64_t> codes = group_codes(a[0], groups);
    const int64_t n = codes.size();
    carr<double> cov = per_row(a[3], n, "coverage"), loss = per_row(a[4], n, "loss"),
                 grad = per_row(a[5], n, "grad"), hess = per_row(a[6], n, "hess"),
                 w = per_row(a[7], n, "w");
    // An empty array stands for "not given" and is passed to the kernel as a null pointer.
    carr<double> neglog;
    if (!a.is_none(8)) {
        neglog = qm::as_f64(a[8]);
        if (neglog.size() != groups) qm::raise(PyExc_ValueError, "neglog must hold one value per group");
    }
    carr<double> mix = qm::as_f64(a[9]);
    if (mix.size() != 3) qm::raise(PyExc_ValueError, "mix must hold three shares");
    qk::MixSpec plan;
    for (int k = 0; k < 3; ++k) plan.mix[k] = mix.data()[k];
    plan.mvs_lambda = a[10].cast<double>();
    // None becomes a draw size of 0, so the kernel cannot tell a missing size from an explicit 0.
    plan.draw_size = a.is_none(11) ? 0 : a[11].cast<int64_t>();
    plan.draws_per_group = a[12].cast<double>();
    plan.n_groups = groups;
    plan.parent = qm::truthy(a[13]);
    plan.regression = qm::truthy(a[14]);
    plan.has_y = qm::truthy(a[15]);
    // A given neglog already has the right length at this point, so this catches the case where it
    // was None although a class target is present.
    if (plan.has_y && !plan.regression && neglog.size() != groups)
        qm::raise(PyExc_ValueError, "classes need neglog");
    carr<double> out(n);
    // a pass of a fraction of a millisecond: the task gate stays (handing it to another task
    // and queueing for it again would cost more than the pass)
    const double explained = qm::without_gil([&] {
        return qk::mix_terms(n, codes.data(), class_w.data(), share.data(), cov.data(),
                             loss.data(), grad.data(), hess.data(), w.data(),
                             neglog.size() ? neglog.data() : nullptr, plan, out.mutable_data());
    });
    return py::make_tuple(out, explained);
}

// pilot_explained(loss, w, codes, neglog): the share of a constant model's loss the pilot
// explains (neglog None for a regression target).
py::object pilot_explained(qm::Args& a) {
    carr<double> loss = qm::as_f64(a[0]);
    const int64_t n = loss.size();
    carr<double> w = per_row(a[1], n, "w");
    carr<double> neglog;
    carr<int64_t> codes;
    // neglog decides whether this is a class target. Its length gives the number of groups for the
    // range check, so it is converted before the codes; when it is None the codes are not read at
    // all.
    if (!a.is_none(3)) {
        neglog = qm::as_f64(a[3]);
        codes = group_codes(a[2], neglog.size());
        if (codes.size() != n) qm::raise(PyExc_ValueError, "codes must hold one value per row");
    }
    // a few sums: the task gate stays (see dtc_mix)
    const double f = qm::without_gil([&] {
        return qk::pilot_explained(loss.data(), w.data(), n, neglog.size() ? codes.data() : nullptr,
                                   neglog.size() ? neglog.data() : nullptr);
    });
    return py::float_(f);
}

// A PCG64 generator's state as six words (state high and low, increment high and low, whether
// a 32-bit half is kept, that half), stepped as NumPy's PCG64 steps it.
using u128 = unsigned __int128;
// The multiplier of the 128-bit linear congruential step, joined from two halves because the
// language has no 128-bit integer literals.
constexpr u128 kPcgMult = (static_cast<u128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;

// A view on the caller's six words and not a copy: each draw writes the new state straight into
// them, so nothing has to be stored back afterwards and the next call continues the stream.
struct Pcg {
    uint64_t* w;
    u128 state() const { return (static_cast<u128>(w[0]) << 64) | w[1]; }
    u128 inc() const { return (static_cast<u128>(w[2]) << 64) | w[3]; }
    void set_state(u128 s) {
        w[0] = static_cast<uint64_t>(s >> 64);
        w[1] = static_cast<uint64_t>(s);
    }
    // Steps the state first and builds the output from the new state: its two halves are combined
    // by exclusive-or and rotated right by the top six bits, a count of 0 to 63. A kept 32-bit
    // half in w[4] and w[5] is left as it is.
    uint64_t next64() {
        const u128 s = state() * kPcgMult + inc();
        set_state(s);
        const uint64_t x = static_cast<uint64_t>(s >> 64) ^ static_cast<uint64_t>(s);
        const unsigned rot = static_cast<unsigned>(s >> 122);
        // The mask matters for a rotation of 0: a shift by 64 would be undefined, while (64 - 0) &
        // 63 is 0 and the result is x itself.
        return (x >> rot) | (x << ((64u - rot) & 63u));
    }
    // One 64-bit output serves two calls, low half first. If next64 gives 0xAAAAAAAABBBBBBBB, this
    // call returns 0xBBBBBBBB and the next one 0xAAAAAAAA without stepping the state. Reversing
    // the halves would break the agreement with NumPy.
    uint32_t next32() {
        if (w[4]) {
            w[4] = 0;
            return static_cast<uint32_t>(w[5]);
        }
        const uint64_t next = next64();
        w[4] = 1;
        w[5] = next >> 32;
        return static_cast<uint32_t>(next & 0xFFFFFFFFULL);
    }
};

// The array is checked but never converted: a conversion could produce a copy, and the steps made
// on it would be lost to the caller. The pointer is valid only while the caller's array lives.
uint64_t* rng_words_of(py::handle obj) {
    if (!py::isinstance<py::array_t<uint64_t>>(obj)) qm::raise(PyExc_TypeError, "words must be a uint64 array");
    auto arr = py::reinterpret_borrow<py::array_t<uint64_t>>(obj);
    if (arr.ndim() != 1 || arr.size() != 6 || !(arr.flags() & py::array::c_style) || !arr.writeable())
        qm::raise(PyExc_ValueError, "words must be a writable array of six uint64");
    return arr.mutable_data();
}

// rng_seed(words, seed): seeds the words from four seed words as NumPy's PCG64 takes the state
// of its seed sequence.
py::object rng_seed(qm::Args& a) {
    Pcg g{rng_words_of(a[0])};
    // The seed is only read, so here a converted copy does no harm. ensure gives an empty handle
    // when the conversion fails, hence the test before size().
    carr<uint64_t> seed = carr<uint64_t>::ensure(a[1]);
    if (!seed || seed.size() != 4) qm::raise(PyExc_ValueError, "seed must hold four uint64");
    const uint64_t* s = seed.data();
    const u128 initstate = (static_cast<u128>(s[0]) << 64) | s[1];
    const u128 initseq = (static_cast<u128>(s[2]) << 64) | s[3];
    // The increment of the generator must be odd, so the sequence number is shifted up by one and
    // the lowest bit set: 5 becomes 11. The top bit of the number is lost.
    const u128 inc = (initseq << 1u) | 1u;
    g.w[2] = static_cast<uint64_t>(inc >> 64);
    g.w[3] = static_cast<uint64_t>(inc);
    // The order is part of the seeding. From state 0 the first step leaves the state equal to the
    // increment, then the seed state is added and a second step mixes it. Both outputs are
    // dropped; only the state counts.
    g.set_state(0);
    g.next64();
    g.set_state(g.state() + initstate);
    g.next64();
    // A half kept from an earlier stream would otherwise be returned as the first 32-bit draw
    // after seeding.
    g.w[4] = g.w[5] = 0;
    return py::none();
}

// An integer in [0, r] (r < 2**32 - 1) as NumPy's bounded draw on 32-bit words takes it
// (Lemire's method).
uint32_t bounded32(Pcg& g, uint32_t r) {
    // For r = 2**32 - 1 this would wrap to 0. rng_integers handles that range separately, and
    // rng_tail_draw refuses an n that could lead to it.
    const uint32_t excl = r + 1;
    // The result is the high half of the product. For r = 9 the factor is 10, and a word of
    // 0x80000001 gives 0x50000000A: high half 5, low half 10, so 5 is returned.
    uint64_t m = static_cast<uint64_t>(g.next32()) * excl;
    uint32_t left = static_cast<uint32_t>(m & 0xFFFFFFFFULL);
    // The threshold is below excl, so a low half of excl or more is accepted without the costly
    // remainder. For r = 9 the threshold is 6: the word 0x80000000 gives a low half of 0 and is
    // drawn again, which keeps all ten results equally likely.
    if (left < excl) {
        const uint32_t threshold = (UINT32_MAX - r) % excl;
        while (left < threshold) {
            m = static_cast<uint64_t>(g.next32()) * excl;
            left = static_cast<uint32_t>(m & 0xFFFFFFFFULL);
        }
    }
    return static_cast<uint32_t>(m >> 32);
}

// rng_integers(words, high): an integer in [0, high) as NumPy's Generator.integers(high) draws
// it (int64, 1 <= high <= 2**63), the words stepped.
py::object rng_integers(qm::Args& a) {
    Pcg g{rng_words_of(a[0])};
    const uint64_t high = a[1].cast<uint64_t>();
    // The upper limit also keeps rng + 1 from wrapping in the 64-bit branch below.
    if (high < 1 || high > (1ULL << 63)) qm::raise(PyExc_ValueError, "high must be in 1 .. 2**63");
    const uint64_t rng = high - 1;
    uint64_t out;
    // high = 1 has a single possible result, so no word is drawn and the state stays as it was.
    if (rng == 0) {
        out = 0;
    } else if (rng <= 0xFFFFFFFFULL) {
        // high = 2**32 covers every 32-bit word, so the word itself is the result.
        if (rng == 0xFFFFFFFFULL) {
            out = g.next32();
        } else {
            out = bounded32(g, static_cast<uint32_t>(rng));
        }
    } else {
        // The same method as bounded32 with 64-bit words and a 128-bit product, used from high =
        // 2**32 + 1 on. It draws with next64 and so leaves a kept 32-bit half for a later call.
        const uint64_t excl = rng + 1;
        u128 m = static_cast<u128>(g.next64()) * excl;
        uint64_t left = static_cast<uint64_t>(m);
        if (left < excl) {
            const uint64_t threshold = (UINT64_MAX - rng) % excl;
            while (left < threshold) {
                m = static_cast<u128>(g.next64()) * excl;
                left = static_cast<uint64_t>(m);
            }
        }
        out = static_cast<uint64_t>(m >> 64);
    }
    return py::int_(out);
}

// rng_tail_draw(words, n, k): the positions NumPy's Generator.choice(n, k, replace=False)
// draws from the PCG64 state `words` (stepped in place) where it shuffles the tail of all the
// positions (n above 10,000 and k above n // 50), in ascending order; None elsewhere.
py::object rng_tail_draw(qm::Args& a) {
    Pcg g{rng_words_of(a[0])};
    const int64_t n = a[1].cast<int64_t>(), k = a[2].cast<int64_t>();
    // Returning before any draw leaves the words untouched, so the caller can still draw in
    // another way from the same state. For n = 20000 the limit is 400: k = 400 gives None and k =
    // 401 is drawn here. The upper bound on n keeps each index within the range of bounded32.
    if (n <= 10000 || k <= n / 50 || k > n || n >= int64_t(0xFFFFFFFF)) return py::none();
    py::array_t<int64_t> out(static_cast<py::ssize_t>(k));
    int64_t* o = out.mutable_data();
    qm::without_gil([&] {
        // the positions n - 1 down to `first` swapped with a drawn one below (in a buffer
        // the thread keeps: a chunk's positions are drawn at every leaf)
        thread_local std::vector<int64_t> idx;
        // The buffer still holds the shuffled positions of the thread's previous call, so all n
        // entries are reset before the swaps.
        idx.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) idx[i] = i;
        // Position 0 has nothing below it to swap with. For k = n the loop therefore stops at 1
        // and makes n - 1 bounded draws; going on to 0 would consume another word and put the
        // stream out of step with NumPy.
        const int64_t first = std::max<int64_t>(n - k, 1);
        // Going down, each i takes an entry from 0 .. i, so an entry already placed above i is not
        // moved again. The direction also fixes which word belongs to which position.
        for (int64_t i = n - 1; i >= first; --i)
            std::swap(idx[i], idx[bounded32(g, static_cast<uint32_t>(i))]);
        // The last k entries are the sample. Sorting changes their order only, not which positions
        // were drawn.
        std::copy(idx.begin() + (n - k), idx.end(), o);
        std::sort(o, o + k);
    });
    return std::move(out);
}

}  // namespace

QM_MODULE(_dtcwork) {
    // The functions read their arguments by position, so the order of the names here must match
    // the indices a[0], a[1] and so on. An argument marked none() may arrive as None, and defaults
    // are set here and not in the function.
    m.set("dtc_terms",
          qm::Fn("dtc_terms",
                 {P("X"), P("codes"), P("n_classes"), P("y").none(), P("w").none(), P("k"),
                  P("seed"), P("pilot"), P("n_quantiles"), P("n_bins"), P("folds"), P("rounds"),
                  P("depth"), P("max_features"), P("fit"), P("eta").dflt(py::float_(0.3)),
                  P("reg_lambda").dflt(py::float_(1.0)), P("min_hess").dflt(py::float_(1.0)),
                  P("max_classes").dflt(py::int_(32))},
                 dtc_terms)
              .doc("Per-row terms of the decision-tree coreset: the quantile grid, the coverage "
                   "term and the cross-fitted pilot's loss, gradient norm and hessian (at most "
                   "`max_classes` classes modelled, the smallest pooled); with `fit`, the "
                   "coverage clustering.")
              .make());
    m.set("quantile_rows",
          qm::Fn("quantile_rows", {P("X"), P("grid")}, quantile_rows)
              .doc("The rows on the quantile scale of a grid (missing values at 0.5).")
              .make());
    // No defaults exist here for eta, reg_lambda and min_hess, unlike in dtc_terms, so the caller
    // has to pass them.
    m.set("pilot_fit",
          qm::Fn("pilot_fit",
                 {P("X"), P("ids"), P("codes").none(), P("n_classes"), P("y").none(),
                  P("w").none(), P("folds"), P("rounds"), P("depth"), P("max_features"),
                  P("eta"), P("reg_lambda"), P("min_hess"), P("n_bins"), P("seed"), P("salt"),
                  P("n_threads").dflt(py::int_(1)), P("max_classes").dflt(py::int_(32))},
                 pilot_fit)
              .doc("The fold models of a pilot cross-fitted by sample id, as a dict of arrays "
                   "(at most `max_classes` classes modelled, the smallest pooled).")
              .make());
    m.set("pilot_score",
          qm::Fn("pilot_score",
                 {P("model"), P("X"), P("ids"), P("codes").none(), P("y").none(),
                  P("classes").none()},
                 pilot_score)
              .doc("(3, n) array of the loss of the given target, gradient norm and hessian of "
                   "every row under the fold model of its sample id; with `classes` (sorted "
                   "integers) `codes` holds integer targets, coded by their class position.")
              .make());
    m.set("dtc_mix",
          qm::Fn("dtc_mix",
                 {P("codes"), P("class_w"), P("share"), P("coverage"), P("loss"), P("grad"),
                  P("hess"), P("w"), P("neglog").none(), P("mix"), P("mvs_lambda"),
                  P("draw_size").none(), P("draws_per_group"), P("parent"), P("regression"),
                  P("has_y")},
                 dtc_mix)
              .doc("(sensitivities, explained share or -1) of the unified algorithm from the "
                   "rows' terms: uniform, coverage and hardness mixed, the shares moved towards "
                   "uniform for a small draw and by the share of the loss the pilot explains.")
              .make());
    m.set("pilot_explained",
          qm::Fn("pilot_explained", {P("loss"), P("w"), P("codes").none(), P("neglog").none()},
                 pilot_explained)
              .doc("The share of a constant model's loss the pilot explains, in [0, 1] (sums "
                   "in NumPy's order).")
              .make());
    m.set("rng_seed",
          qm::Fn("rng_seed", {P("words"), P("seed")}, rng_seed)
              .doc("Seeds a PCG64 state (six uint64 words) from four seed words as NumPy's "
                   "PCG64 takes its seed sequence's state.")
              .make());
    m.set("rng_integers",
          qm::Fn("rng_integers", {P("words"), P("high")}, rng_integers)
              .doc("An integer in [0, high) as NumPy's Generator.integers(high) draws it from "
                   "the PCG64 state `words` (stepped in place).")
              .make());
    // A result of None means that the words have not been stepped.
    m.set("rng_tail_draw",
          qm::Fn("rng_tail_draw", {P("words"), P("n"), P("k")}, rng_tail_draw)
              .doc("The positions NumPy's Generator.choice(n, k, replace=False) draws from the "
                   "PCG64 state `words` (stepped in place), ascending, where it shuffles the "
                   "tail of all the positions (n above 10,000 and k above n // 50); else None.")
              .make());
    m.set("pilot_hash",
          qm::Fn("pilot_hash", {P("ids"), P("salt")}, pilot_hash)
              .doc("A 64-bit hash of every sample id.")
              .make());
    m.set("pilot_text_keys",
          qm::Fn("pilot_text_keys", {P("ids")}, pilot_text_keys)
              .doc("The integer a stream pilot takes for every text sample id (a hash of its "
                   "UTF-8 bytes, the same in every process); None when an entry of the object "
                   "array is not a str.")
              .make());
}
