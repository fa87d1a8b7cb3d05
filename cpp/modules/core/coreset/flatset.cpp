// quilmarest.core.coreset.flatset: uniform coresets and their k-means-uniform variant.
#include "qm/qm.hpp"
#include "kernels/flat_sens.hpp"
#include "modules/core/coreset/coreset_util.hpp"

using qm::P;
using cs::carr;

namespace {

// Gives rows sensitivities that do not depend on their distance from anything: one equal value, or
// a value derived from the k-means cluster a row falls in. The CoresetUniform constructor checks
// and stores the algorithm name and its keywords, and the sensitivity method later picks the
// module function for that name and passes the keywords on. The classification and regression
// classes inherit both methods and change just _coreset_type, which the constructor reads through
// self.
py::object sensitivity_uniform(qm::Args& a) {
    const int64_t n = py::len(a[0]);
    carr<double> out(n);
    qm::without_gil([&] {
        qk::uniform_sens(n, out.mutable_data());
    });
    return std::move(out);
}

py::object sensitivity_kmeans(qm::Args& a) {
    py::object X = a.get(0);
    const int64_t k = a[3].cast<int64_t>();
    if (!a.is_none(4)) {
        // astype with copy=False returns the same array when the type already matches, so float32
        // data asked for as float32 is not duplicated.
        const bool copy = cs::dtype_name(X) != qm::str(a[4]);
        X = X.attr("astype")(a[4], py::arg("copy") = copy);
    }
    // No random_state is passed, so KMeans draws from NumPy's global random state, and repeating a
    // result requires seeding that state.
    py::object labels_obj = qm::g("KMeans")(py::arg("n_clusters") = a[3]).attr("fit_predict")(X);
    carr<int64_t> labels = qm::as_i64(labels_obj);
    const int64_t n = labels.size();
    carr<double> out(n);
    bool ok;
    qm::without_gil([&] {
        ok = qk::kmeans_uniform_sens(labels.data(), n, k, out.mutable_data());
    });
    // The kernel reports a bad label through ok, since a Python exception can be raised only once
    // the GIL is held again.
    if (!ok) qm::raise(PyExc_ValueError, "cluster label out of range");
    return std::move(out);
}

void check_algorithm(py::handle self, py::handle algorithm) {
    // The list is read through self, so a subclass that overrides _possible_sensitivities changes
    // both the check and the message.
    py::object possible = self.attr("_possible_sensitivities");
    if (PySequence_Contains(possible.ptr(), algorithm.ptr()) != 1)
        qm::raise(PyExc_ValueError, "Sensitivity must be in " + qm::str(possible));
}

}  // namespace

QM_MODULE(flatset) {
    m.import("numpy", "np");
    m.from("typing", {"Any", "Optional", "Union"});
    m.from("numpy.random", {"Generator"});
    m.from("quilmarest.core.coreset._base", {"CoresetBase"});
    // KMeans is bound here as a module name, and sensitivity_kmeans looks it up by that name when
    // it is called.
    m.from("sklearn.cluster", {"KMeans"});

    m.set("sensitivity_uniform",
          qm::Fn("sensitivity_uniform",
                 {P("X"), P("y").none(), P("w").none(), P("dtype").typed("str").none()},
                 sensitivity_uniform)
              .ret("np.ndarray")
              .doc("The same sensitivity 1 / n for every row.")
              .make());
    m.set("sensitivity_kmeans",
          qm::Fn("sensitivity_kmeans",
                 {P("X"), P("y").none(), P("w").none(),
                  P("k").typed("int").kwonly().dflt(py::int_(2)),
                  P("dtype").typed("str").kwonly().none()},
                 sensitivity_kmeans)
              .ret("np.ndarray")
              .doc("k times the size of the k-means cluster each row falls in.")
              .make());

    py::list possible;
    possible.append("uniform");
    possible.append("kmeans");
    qm::ClassBuilder c("CoresetUniform", py::make_tuple(qm::g("CoresetBase")));
    c.doc("Coreset with uniform (or k-means-cluster-uniform) sensitivities.");
    c.attr("_coreset_type", py::str("unsupervised"));
    c.attr("_possible_sensitivities", possible);
    c.method(qm::Fn("__init__",
                    {P("self"), P("algorithm").typed("str").kwonly().dflt(py::str("uniform")),
                     P("random_state").ann("Union[int, Generator]").kwonly().none(),
                     P("det_weights_behaviour").typed("str").kwonly().dflt(py::str("auto")),
                     P("deterministic_size").typed("float").kwonly().none(),
                     P("is_classification").ann("bool").kwonly().dflt(py::bool_(false)),
                     P("sensitivity_kwargs").varkw()},
                    [](qm::Args& a) {
                        py::object self = a.get(0);
                        // super takes the class that owns this method, not type(self): for a
                        // CoresetUniformRegression object, type(self) would lead back to this same
                        // constructor without end.
                        py::module_::import("builtins")
                            .attr("super")(a.owner(), self)
                            .attr("__init__")(py::arg("random_state") = a.get(2));
                        // A classification class forces is_classification to true even when false
                        // is passed; other classes keep the argument.
                        const bool cls_type =
                            qm::str(self.attr("_coreset_type")) == "classification";
                        self.attr("is_classification") =
                            cls_type ? py::bool_(true) : a.get(5);
                        check_algorithm(self, a[1]);
                        // Stored under the underscored name after the check has passed;
                        // sensitivity reads it back through `algorithm`.
                        self.attr("_algorithm") = a.get(1);
                        self.attr("sensitivity_kwargs") = a.get(6);
                        return py::none();
                    })
                 .ret("None"));
    c.method(qm::Fn("sensitivity", {P("self"), P("X"), P("y").none(), P("w").none()},
                    [](qm::Args& a) {
                        py::object self = a.get(0);
                        py::object alg = self.attr("algorithm");
                        // The name is tested again here, with a type check first, so a non-string
                        // value falls to the error even if its text would match.
                        const char* fname = nullptr;
                        if (py::isinstance<py::str>(alg) && qm::str(alg) == "uniform")
                            fname = "sensitivity_uniform";
                        else if (py::isinstance<py::str>(alg) && qm::str(alg) == "kmeans")
                            fname = "sensitivity_kmeans";
                        else
                            qm::raise(PyExc_ValueError,
                                      "Sensitivity must be in " +
                                          qm::str(self.attr("_possible_sensitivities")));
                        py::dict kw = py::reinterpret_borrow<py::dict>(
                            self.attr("sensitivity_kwargs"));
                        // The stored keywords must fit the chosen function: k is a parameter of
                        // sensitivity_kmeans but not of sensitivity_uniform.
                        return qm::g(fname)(a[1], **kw);
                    })
                 .ret("np.ndarray"));
    // The finished class is kept because the two classes below use it as their base.
    py::object uniform = m.cls(c);

    qm::ClassBuilder cc("CoresetUniformClassification", py::make_tuple(uniform));
    cc.doc("Uniform coreset for classification data.");
    cc.attr("_coreset_type", py::str("classification"));
    m.cls(cc);
    qm::ClassBuilder cr("CoresetUniformRegression", py::make_tuple(uniform));
    cr.doc("Uniform coreset for regression data.");
    cr.attr("_coreset_type", py::str("regression"));
    m.cls(cr);
}
