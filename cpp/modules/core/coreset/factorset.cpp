// quilmarest.core.coreset.factorset: the coreset for non-negative matrix factorisation.
#include "qm/qm.hpp"
#include "kernels/line_dist.hpp"
#include "modules/core/coreset/coreset_util.hpp"

#include <cmath>

using qm::P;
using cs::carr;

namespace {

// Scores the rows of a non-negative matrix against an NMF fitted to it, and fits a second NMF,
// kept as self.model, on a weighted draw of rows. nmf_sensitivity fits a temporary model and
// passes its components to a kernel; nmf_fit calls self.sample, scales the chosen rows through
// w_dot_X and fits self.model, which predict and cost then read, so fit has to come first. Two
// module functions measure distances from points to lines through the origin; both end in
// distances, which rescales the caller's lines and picks a float32 or float64 kernel.
bool is_float_name(const std::string& name) { return name == "float32" || name == "float64"; }

// Divides the rows of the caller's array of lines by their norms, in place, and returns the
// lines as a 2-D view of that array.
py::object normalise_lines(py::handle l_in, double ord) {
    // asarray hands back the caller's own object when it is already an ndarray, so the division
    // below reaches the caller's data; a list is copied to a new array and stays as it was.
    py::object l = cs::np().attr("asarray")(l_in);
    // One line given as a vector becomes one row, (3,) turning into (1, 3). For a 1-D array this
    // is a view, so writes still reach the original.
    if (py::int_(l.attr("ndim")).cast<int>() == 1)
        l = l.attr("reshape")(1, -1);
    py::object flags = l.attr("flags");
    const std::string name = cs::dtype_name(l);
    // The kernel gets a bare pointer with m and d but no strides, so the array must be
    // C-contiguous, writeable and of a type it is instantiated for. Other layouts and types take
    // the NumPy branch.
    if (is_float_name(name) && py::bool_(flags.attr("c_contiguous")) &&
        py::bool_(flags.attr("writeable"))) {
        py::array arr = l;
        auto [m, d] = cs::shape2(l);
        qm::without_gil([&, m = m, d = d] {
            if (name == "float32")
                qk::normalize_rows<float>(static_cast<float*>(arr.mutable_data()), m, d, ord);
            else
                qk::normalize_rows<double>(static_cast<double*>(arr.mutable_data()), m, d, ord);
        });
    } else {
        // NumPy's in-place division (refuses integer lines with its casting error)
        py::object norms = cs::np().attr("linalg").attr("norm")(l, py::arg("ord") = ord,
                                                                py::arg("axis") = 1);
        // The index [:, None] turns the norms from shape (m,) into (m, 1), so that a row is
        // divided by its own norm and not column by column. With order 2 the row (3, 4) has norm 5
        // and becomes (0.6, 0.8).
        cs::np().attr("divide")(l, norms[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::none())],
                                py::arg("out") = l);
    }
    return l;
}

py::object dense_points(py::handle p) {
    py::object sp = py::module_::import("scipy.sparse");
    // CSR input is made dense; todense may give a np.matrix, which asarray turns into a plain
    // ndarray.
    if (py::bool_(sp.attr("issparse")(p)) && qm::str(p.attr("format")) == "csr")
        return cs::np().attr("asarray")(p.attr("todense")());
    return cs::np().attr("asarray")(p);
}

py::object distances(py::handle p_in, py::handle l_in, double ord) {
    py::object p = dense_points(p_in);
    py::object l = normalise_lines(l_in, ord);
    auto [N, d] = cs::shape2(p);
    auto [m, dl] = cs::shape2(l);
    if (d != dl) qm::raise(PyExc_ValueError, "points and lines must have the same number of columns");
    // Two float32 inputs stay in float32. A float32 and a float64 input give float64, and other
    // result types, such as float16 or an integer type, are computed as float64 too.
    py::object rt = cs::np().attr("result_type")(p.attr("dtype"), l.attr("dtype"));
    std::string name = py::str(rt.attr("name"));
    if (name != "float32") name = "float64";
    // pc and lc own the buffers behind the raw pointers, so they must live until the kernel
    // returns.
    py::array pc = cs::contig(p, name.c_str());
    py::array lc = cs::contig(l, name.c_str());
    py::array out = cs::np().attr("empty")(N, py::arg("dtype") = name);
    qm::without_gil([&, N = N, m = m, d = d] {
        if (name == "float32")
            qk::point_line_dist<float>(static_cast<const float*>(pc.data()),
                                       static_cast<const float*>(lc.data()), N, m, d, ord,
                                       static_cast<float*>(out.mutable_data()));
        else
            qk::point_line_dist<double>(static_cast<const double*>(pc.data()),
                                        static_cast<const double*>(lc.data()), N, m, d, ord,
                                        static_cast<double*>(out.mutable_data()));
    });
    return out;
}

py::tuple unpack2(py::handle obj) {
    // Accepts an iterable other than a tuple as well, as Python's own two-name unpacking does, and
    // fails with the same messages: one item gives "got 1".
    py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(obj));
    if (t.size() > 2) qm::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (t.size() < 2)
        qm::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                        std::to_string(t.size()) + ")");
    return t;
}

py::object nmf_sensitivity(qm::Args& a) {
    py::object self = a.get(0);
    py::object X = a.get(1);
    // The weights enter twice: w_dot_X scales the rows before the fit, and the kernel receives the
    // weight vector itself through wp.
    const bool weighted = !a.is_none(3);
    if (weighted) X = self.attr("w_dot_X")(py::arg("X") = X, py::arg("y") = a[2], py::arg("w") = a[3]);
    py::object sp = py::module_::import("scipy.sparse");
    if (py::bool_(sp.attr("issparse")(X))) X = X.attr("toarray")();
    X = cs::np().attr("asarray")(X);
    auto [n, d] = cs::shape2(X);
    const int64_t k = self.attr("k").cast<int64_t>();
    // With no more rows than components nothing is fitted and the rows share alike: 4 rows with k
    // = 5 give 0.25 each.
    if (n <= k) return cs::np().attr("ones")(n) / py::int_(n);
    // This model is local, so self.model keeps its state. The extra keywords given to the
    // constructor are not passed here.
    py::object nmf = qm::g("NMF")(py::arg("n_components") = self.attr("k")).attr("fit")(X);
    py::object C = cs::np().attr("atleast_2d")(nmf.attr("components_"));
    const bool f32 = cs::both_f32(X, C);
    const char* tname = f32 ? "float32" : "float64";
    py::array Xc = cs::contig(X, tname);
    py::array Cc = cs::contig(C, tname);
    const int64_t kc = Cc.shape(0);
    if (Cc.shape(1) != d) qm::raise(PyExc_ValueError, "components do not match X");
    py::array out = cs::np().attr("empty")(n, py::arg("dtype") = tname);
    carr<double> wd;
    if (weighted) {
        // wd is declared outside the block because wp points into it until the kernel is done.
        // ravel lets a column of shape (n, 1) pass as a vector.
        wd = qm::as_f64(cs::np().attr("ravel")(a[3]));
        if (wd.size() != n) qm::raise(PyExc_ValueError, "w must hold one weight per row");
    }
    const double* wp = weighted ? wd.data() : nullptr;
    qm::without_gil([&] {
        if (f32)
            qk::nmf_sens<float>(static_cast<const float*>(Xc.data()),
                                static_cast<const float*>(Cc.data()), n, d, kc, wp,
                                static_cast<float*>(out.mutable_data()));
        else
            qk::nmf_sens<double>(static_cast<const double*>(Xc.data()),
                                 static_cast<const double*>(Cc.data()), n, d, kc, wp,
                                 static_cast<double*>(out.mutable_data()));
    });
    return out;
}

py::object nmf_fit(qm::Args& a) {
    py::object self = a.get(0);
    py::object X = a.get(1);
    py::object model = self.attr("model");
    // A dict is taken as a finished coreset: its rows and weights are used as they stand, without
    // a draw.
    if (py::isinstance<py::dict>(X)) {
        py::object rows = X["X"];
        py::object w = X["w"];
        model.attr("fit")(self.attr("w_dot_X")(rows, py::arg("w") = w));
        return model;
    }
    // The name is bound to the function time.time. The measured span covers the draw and leaves
    // out the model fit.
    py::object clock = qm::g("time");
    py::object start = clock();
    py::tuple r = unpack2(self.attr("sample")(X, py::arg("w") = a[3],
                                              py::arg("replace") = self.attr("replace")));
    self.attr("sample_time") = clock() - start;
    // r[0] holds row positions in X and r[1] the weights in the same order, so the two must stay
    // aligned.
    py::object rows = X[r[0]];
    model.attr("fit")(self.attr("w_dot_X")(rows, py::arg("w") = r[1]));
    return model;
}

}  // namespace

QM_MODULE(factorset) {
    m.from("quilmarest.core.coreset._base", {"CoresetBase"});
    m.from("sklearn.decomposition", {"NMF"});
    m.from("time", {"time"});
    m.import("numpy", "np");

    m.set("dist_points_to_line_norm",
          qm::Fn("dist_points_to_line_norm", {P("p"), P("l"), P("norm_ord").dflt(py::int_(4))},
                 [](qm::Args& a) -> py::object {
                     const double ord = cs::to_double(a[2]);
                     // Rejected before distances runs, so a zero order leaves the caller's lines
                     // unchanged.
                     if (ord == 0.0) qm::raise(PyExc_ZeroDivisionError, "float division by zero");
                     return distances(a[0], a[1], ord);
                 })
              .doc("Distances of order `norm_ord` of the points (rows of p) from the lines "
                   "through the origin given by the rows of l (normalised in place).")
              .make());
    m.set("dist_points_to_line",
          qm::Fn("dist_points_to_line", {P("p"), P("l")},
                 [](qm::Args& a) { return distances(a[0], a[1], 2.0); })
              .doc("Euclidean distances of the points (rows of p) from the line l through the "
                   "origin; the rows of l are normalised in place.")
              .make());

    qm::ClassBuilder c("CoresetNMF", py::make_tuple(qm::g("CoresetBase")));
    c.doc("Coreset for non-negative matrix factorisation, with its own NMF model.");
    c.attr("_calibrate_weights", py::bool_(true));  // a draw weighs what its rows weigh
    c.method(qm::Fn("__init__",
                    {P("self"), P("k"), P("coreset_size"), P("replace").dflt(py::bool_(true)),
                     P("uniform").dflt(py::bool_(false)), P("nmf_kwargs").varkw()},
                    [](qm::Args& a) {
                        py::object self = a.get(0);
                        py::dict kw = py::reinterpret_borrow<py::dict>(a[5]);
                        // a seed given for the model seeds the coreset's draws too
                        py::object seed = kw.attr("get")("random_state");
                        py::module_::import("builtins")
                            .attr("super")(a.owner(), self)
                            .attr("__init__")(a.get(2), a.get(3), py::arg("random_state") = seed);
                        self.attr("k") = a.get(1);
                        self.attr("what_am_i") = py::str("nmf");
                        // k sets n_components, so giving n_components again in nmf_kwargs fails as
                        // a repeated keyword.
                        self.attr("model") = qm::g("NMF")(py::arg("n_components") = a.get(1), **kw);
                        return py::none();
                    }));
    // Elementwise square root, so 9 becomes 3: a row scaled by the root of its weight has its
    // squared error multiplied by the weight itself.
    c.method(qm::Fn("reweight_func", {P("self"), P("X"), P("y").none()},
                    [](qm::Args& a) { return cs::np().attr("power")(a[1], 0.5); }));
    c.method(qm::Fn("sensitivity", {P("self"), P("X"), P("y").none(), P("w").none()},
                    nmf_sensitivity));
    c.method(qm::Fn("fit", {P("self"), P("X"), P("y").none(), P("w").none()}, nmf_fit));
    c.method(qm::Fn("predict", {P("self"), P("X")}, [](qm::Args& a) {
        return a.self().attr("model").attr("transform")(a[1]);
    }));
    c.method(qm::Fn("cost", {P("self"), P("X"), P("y").none(), P("w").none()}, [](qm::Args& a) {
        py::object model = a.self().attr("model");
        // Projects the rows on the fitted components and maps them back; the result is the root of
        // the summed squared residuals, so residuals 3 and 4 cost 5.
        py::object t = model.attr("inverse_transform")(model.attr("transform")(a[1]));
        py::object diff = a.get(1) - t;
        return cs::np().attr("sqrt")(cs::np().attr("sum")(cs::np().attr("square")(diff)));
    }));
    m.cls(c);
}
