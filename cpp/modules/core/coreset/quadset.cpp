// quilmarest.core.coreset.quadset: the coreset for quadratic discriminant analysis.
#include "qm/qm.hpp"
#include "kernels/flat_sens.hpp"
#include "kernels/pca_sens.hpp"
#include "modules/core/coreset/coreset_util.hpp"

#include <vector>

using qm::P;
using cs::carr;

namespace {

// Scores rows for quadratic discriminant analysis by running a PCA sensitivity within each class
// and scaling it by the class prior, then registers that function and a coreset class built on it.
// Labels become class positions 0 to m-1, rows are grouped by position, and each score goes back
// to its row's place in the input. The coreset class checks its algorithm name at construction and
// again on every sensitivity call, then calls the registered function by name with its stored
// keyword arguments.
py::object sensitivity_qda(qm::Args& a) {
    py::object X = a.get(0), y = a.get(1);
    py::object n_components = a.get(4);
    // The default is the smaller side of the whole X, worked out once and shared by the classes:
    // 100 rows by 8 columns gives 8.
    if (n_components.is_none()) {
        py::tuple shape = py::tuple(X.attr("shape"));
        n_components = py::int_(cs::np().attr("min")(py::make_tuple(shape[0], shape[1])));
    }
    // The inverse holds each row's position in the sorted labels: y = [b, a, b] gives classes [a,
    // b] and inv [1, 0, 1].
    py::tuple uq = cs::np().attr("unique")(y, py::arg("return_inverse") = true);
    py::object classes = uq[0];
    carr<int64_t> inv = qm::as_i64(cs::np().attr("ravel")(uq[1]));
    const int64_t n = inv.size();
    const int64_t m = py::len(classes);
    carr<double> s_p(n);
    std::fill(s_p.mutable_data(), s_p.mutable_data() + n, 0.0);

    py::object w = qm::g("_check_sample_weight")(a[2], X, py::arg("dtype") = X.attr("dtype"));
    if (py::isinstance<py::dict>(a[6])) {
        // one factor per class, spread to the rows through the inverse labels
        py::dict cw = py::reinterpret_borrow<py::dict>(a[6]);
        py::list factors;
        // A class absent from the dictionary keeps factor 1.0: classes [0, 1] with {1: 3.0} give
        // [1.0, 3.0].
        for (py::handle c : classes) factors.append(cw.attr("get")(c, 1.0));
        py::object per_class = cs::np().attr("asarray")(factors, py::arg("dtype") = "float64");
        w = w * per_class[inv];
    }

    // Class j owns order[offsets[j]] up to, but not including, order[offsets[j + 1]], hence m + 1
    // offsets. For inv [1, 0, 1] the offsets are [0, 1, 3].
    carr<int64_t> order(n);
    carr<int64_t> offsets(m + 1);
    bool ok;
    qm::without_gil([&] {
        ok = qk::group_rows(inv.data(), n, m, order.mutable_data(), offsets.mutable_data());
    });
    if (!ok) qm::raise(PyExc_ValueError, "labels could not be grouped");

    std::vector<double> priors;
    // Default priors are plain row shares, untouched by w or class_weight: offsets [0, 1, 3] give
    // 1/3 and 2/3.
    if (a.is_none(5)) {
        for (int64_t j = 0; j < m; ++j)
            priors.push_back(static_cast<double>(offsets.data()[j + 1] - offsets.data()[j]) /
                             static_cast<double>(n));
    } else {
        py::object given = a.get(5);
        const size_t len = py::len(given);
        if (len != static_cast<size_t>(m))
            qm::raise(PyExc_ValueError,
                      qm::str(qm::format("`priors` must hold one value per class: {} given for "
                                         "{} classes",
                                         len, m)));
        // Given priors are matched to the classes in sorted label order and are not normalised
        // here.
        for (py::handle p : given) priors.push_back(cs::to_double(p));
    }

    // Indexing a pandas frame with an array selects columns, so it must become a numpy array
    // before X[ind] below can select rows.
    if (py::hasattr(X, "iloc")) X = X.attr("to_numpy")();
    py::object sens_pca = qm::g("sensitivity_pca");
    // The package's own PCA sensitivity runs for every class in one native call.
    py::object own = py::module_::import("quilmarest.core.coreset.coreset_pca").attr("sensitivity_pca");
    const std::string dtype = qm::str(a[7]);
    // The native path needs the very same function object; if the name is bound to another
    // function, or another dtype is asked for, the per-class loop below calls whatever is bound.
    if (sens_pca.is(own) && (dtype == "float32" || dtype == "float64")) {
        carr<double> Xd = qm::as_f64(X);
        // The kernel gets bare pointers plus n and d, so a wrong shape has to be caught here or it
        // would read outside the buffer.
        if (Xd.ndim() != 2 || Xd.shape(0) != n)
            qm::raise(PyExc_ValueError, "X must be two-dimensional with one row per label");
        carr<double> wd = qm::as_f64(w);
        qk::PcaSpec plan;
        plan.n_components = n_components.cast<int64_t>();
        // The rows are handed over as float64 either way; this flag carries the float32 request.
        plan.single = dtype == "float32";
        const int64_t d = Xd.shape(1);
        bool labels_ok;
        qm::without_gil([&] {
            labels_ok = qk::qda_sensitivity(Xd.data(), n, d, inv.data(), m, wd.data(), priors.data(),
                                            static_cast<int64_t>(priors.size()), plan,
                                            s_p.mutable_data());
        });
        if (!labels_ok) qm::raise(PyExc_ValueError, "labels could not be grouped");
        return std::move(s_p);
    }
    for (int64_t j = 0; j < m; ++j) {
        const int64_t lo = offsets.data()[j], hi = offsets.data()[j + 1];
        // With offsets [0, 1, 3], class 1 takes order[1:3], its two row positions in X.
        py::object ind = order[py::slice(lo, hi, 1)];
        py::object vals_obj = sens_pca(X[ind], py::arg("w") = w[ind],
                                       py::arg("n_components") = n_components,
                                       py::arg("svd_function") = a[3], py::arg("dtype") = a[7]);
        carr<double> vals = qm::as_f64(cs::np().attr("ravel")(vals_obj));
        // The scatter below reads hi - lo values from a raw pointer, so a shorter result must stop
        // here.
        if (vals.size() != hi - lo)
            qm::raise(PyExc_ValueError, "sensitivity_pca must give one value per row");
        carr<int64_t> idx = qm::as_i64(ind);
        qm::without_gil([&] {
            qk::scatter_scaled(idx.data(), vals.data(), hi - lo, priors[j], s_p.mutable_data());
        });
    }
    return std::move(s_p);
}

void check_algorithm(py::handle self, py::handle algorithm) {
    py::object possible = self.attr("_possible_sensitivities");
    // The call returns 0 for no match and -1 for a failed comparison, and both take the error
    // branch. The list is read from self, so a subclass can supply its own.
    if (PySequence_Contains(possible.ptr(), algorithm.ptr()) != 1)
        qm::raise(PyExc_ValueError,
                  qm::str(qm::format("Sensitivity must be in {}", possible)));
}

}  // namespace

QM_MODULE(quadset) {
    m.import("numpy", "np");
    m.from("typing", {"Any", "Dict", "Union"});
    m.from("numpy.random", {"Generator"});
    m.from("quilmarest.core.coreset._base", {"CoresetBase"});
    m.from("quilmarest.core.coreset.coreset_pca", {"sensitivity_pca"});
    m.from("sklearn.utils.validation", {"_check_sample_weight"});

    // The parameter order here fixes the argument positions read in sensitivity_qda, such as 2 for
    // w and 5 for priors; reordering one means renumbering the other.
    m.set("sensitivity_qda",
          qm::Fn("sensitivity_qda",
                 {P("X").ann("np.ndarray"), P("y").ann("np.ndarray"),
                  P("w").ann("np.ndarray").none(), P("svd_function").ann("str").none(),
                  P("n_components").typed("int").none(), P("priors").none(),
                  P("class_weight").typed("dict").none(),
                  P("dtype").typed("str").dflt(py::str("float32"))},
                 sensitivity_qda)
              .ret("np.ndarray")
              .doc("QDA sensitivities: the PCA sensitivity of each row within its class, "
                   "scaled by the class prior.")
              .make());

    py::list possible;
    for (const char* s : {"svd", "super", "group", "woodruff"}) possible.append(s);
    qm::ClassBuilder c("CoresetQDA", py::make_tuple(qm::g("CoresetBase")));
    c.doc("Classification coreset for quadratic discriminant analysis.");
    c.attr("_coreset_type", py::str("classification"));
    c.attr("_possible_sensitivities", possible);
    c.attr("_calibrate_weights", py::bool_(true));  // a draw weighs what each class weighs
    c.method(qm::Fn("__init__",
                    {P("self"), P("algorithm").typed("str").dflt(py::str("svd")),
                     P("random_state").ann("Union[int, Generator]").kwonly().none(),
                     P("sensitivity_kwargs").varkw()},
                    [](qm::Args& a) {
                        py::object self = a.get(0);
                        // Native code has no Python frame from which a bare super() could find its
                        // class, so class and instance are passed explicitly.
                        py::module_::import("builtins")
                            .attr("super")(a.owner(), self)
                            .attr("__init__")(py::arg("random_state") = a.get(2));
                        self.attr("is_classification") = py::bool_(true);
                        // The check comes before the assignment, so a rejected name is never
                        // stored.
                        check_algorithm(self, a[1]);
                        self.attr("_algorithm") = a.get(1);
                        self.attr("sensitivity_kwargs") = a.get(3);
                        return py::none();
                    })
                 .ret("None"));
    c.method(qm::Fn("sensitivity", {P("self"), P("X"), P("y").none(), P("w").none()},
                    [](qm::Args& a) {
                        py::object self = a.get(0);
                        py::object alg = self.attr("algorithm");
                        check_algorithm(self, alg);
                        // The borrow does not check the type, so sensitivity_kwargs has to stay a
                        // dictionary, as the constructor's keyword collection makes it.
                        py::dict kw = py::reinterpret_borrow<py::dict>(
                            self.attr("sensitivity_kwargs"));
                        // Options such as priors or class_weight arrive through kw. An
                        // svd_function among them would clash with the one passed here and raise.
                        return qm::g("sensitivity_qda")(a[1], a[2], a[3],
                                                        py::arg("svd_function") = alg, **kw);
                    })
                 .ret("np.ndarray"));
    m.cls(c);
}
