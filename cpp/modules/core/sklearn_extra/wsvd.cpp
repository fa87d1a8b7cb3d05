// quilmarest.core.sklearn_extra.wsvd: truncated SVD of weighted samples.
#include "qm/qm.hpp"
#include "kernels/lowrank.hpp"

using qm::P;

namespace {

template <class T>
using carr = py::array_t<T, py::array::c_style | py::array::forcecast>;

py::object np() { return qm::g("np"); }

// The fitted components, or NotFittedError.
py::object fitted_model(py::handle self) {
    // fit sets model as its last step, so the attribute's presence marks a fitted instance; a
    // first fit that raises midway leaves the instance unfitted.
    if (!py::hasattr(self, "model"))
        qm::raise(qm::g("NotFittedError"),
                  "This " + std::string(Py_TYPE(self.ptr())->tp_name) +
                      " instance is not fitted yet. Call 'fit' with appropriate arguments "
                      "before using this estimator.");
    return self.attr("model");
}

// obj[:stop], with the interpreter's slicing rules for any stop value.
py::object head(py::handle obj, py::handle stop) {
    // Null start and step stand for None. A stop of 2 keeps the first two rows, None keeps all, -1
    // drops the last, and one past the end keeps what there is.
    PyObject* s = PySlice_New(nullptr, stop.ptr(), nullptr);
    if (!s) qm::throw_pending();
    py::object sl = py::reinterpret_steal<py::object>(s);
    return qm::item(obj, sl);
}

// The kernel works on doubles, so booleans, integers and floats qualify; complex and object arrays
// go to numpy's own arithmetic, since a cast to double would drop imaginary parts or fail with a
// different error.
bool real_2d(py::handle arr) {
    if (py::len(py::tuple(arr.attr("shape"))) != 2) return false;
    const std::string kind = py::str(arr.attr("dtype").attr("kind"));
    return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

// Frobenius norm of X - proj * model.
py::object residual_norm(py::object X, py::object proj, py::object model) {
    // np.asarray does not expand a scipy sparse matrix but wraps it as a single object, hence
    // toarray first.
    if (py::hasattr(X, "toarray")) X = X.attr("toarray")();
    py::object Xa = np().attr("asarray")(X);
    py::object Pa = np().attr("asarray")(proj);
    py::object Ma = np().attr("asarray")(model);
    if (real_2d(Xa) && real_2d(Pa) && real_2d(Ma)) {
        py::tuple xs = Xa.attr("shape"), ps = Pa.attr("shape"), ms = Ma.attr("shape");
        const int64_t n = xs[0].cast<int64_t>(), d = xs[1].cast<int64_t>();
        const int64_t k = ms[0].cast<int64_t>();
        // The kernel gets bare pointers and has only n, d and k to bound its reads, so the shapes
        // must agree: X of 100 x 5 with k = 2 needs proj 100 x 2 and model 2 x 5.
        if (ps[0].cast<int64_t>() == n && ps[1].cast<int64_t>() == k &&
            ms[1].cast<int64_t>() == d) {
            // Conversions touch Python objects and so come before the GIL is released; these
            // locals keep the buffers alive while the kernel reads them.
            carr<double> x = qm::as_f64(Xa), p = qm::as_f64(Pa), mm = qm::as_f64(Ma);
            double out;
            qm::without_gil([&] {
                out = qk::lowrank_residual_norm(x.data(), p.data(), mm.data(), n, d, k);
            });
            return py::float_(out);
        }
    }
    // Any other shape or element type: the library's own arithmetic and errors.
    py::object recon = proj.attr("dot")(model);
    return np().attr("linalg").attr("norm")(X - recon);
}

py::object cost(qm::Args& a) {
    py::object self = a.get(0);
    py::object X = a.get(1);
    // A dict stands for its "X" entry. It is unpacked before predict, which calls dot on its
    // argument directly.
    if (PyDict_Check(X.ptr())) X = qm::item(X, py::str("X"));
    py::object model = fitted_model(self);
    py::object proj = self.attr("predict")(X);
    return residual_norm(X, proj, model);
}

}  // namespace

QM_MODULE(wsvd) {
    m.import("numpy", "np");
    m.from("sklearn.exceptions", {"NotFittedError"});
    m.from("quilmarest.core.coreset.common", {"w_dot_X"});

    qm::ClassBuilder c("WSVD");
    c.doc("Truncated singular value decomposition of weighted samples.\n\n"
          "Keeps the k right singular vectors of the largest singular values of the\n"
          "weighted data and projects data onto them.");
    c.method(qm::Fn("__init__", {P("self"), P("k").dflt(py::int_(2))},
                    [](qm::Args& a) -> py::object {
                        a.self().attr("k") = a.get(1);
                        return py::none();
                    }));
    c.method(qm::Fn("fit", {P("self"), P("X"), P("y").none(), P("sample_weight").none()},
                    [](qm::Args& a) -> py::object {
                        py::object self = a.get(0);
                        py::object X = a.get(1);
                        // The decomposition is of a dense matrix: a sparse one is expanded.
                        if (py::hasattr(X, "toarray")) X = X.attr("toarray")();
                        py::object Xw = qm::g("w_dot_X")(X, py::arg("w") = a[3]);
                        // The thin form: a 1000 x 5 matrix gives U of 1000 x 5 instead of 1000 x
                        // 1000, and vt has min(rows, columns) rows, which caps the number of
                        // components whatever k is.
                        py::object res = np().attr("linalg").attr("svd")(
                            Xw, py::arg("full_matrices") = false);
                        // svd returns U, the singular values in descending order and vt, so the
                        // leading rows of vt belong to the largest values.
                        py::object vt = qm::item(res, 2);
                        py::object k = self.attr("k");
                        self.attr("model") = head(vt, k);
                        return self;
                    })
                 .doc("Fit the model to X weighted by sample_weight; y is ignored."));
    c.method(qm::Fn("predict", {P("self"), P("X")},
                    [](qm::Args& a) -> py::object {
                        py::object model = fitted_model(a.self());
                        // An n x d input times the d x k transpose gives n x k. Calling dot on the
                        // input lets a sparse X be projected without expanding it.
                        py::object t = model.attr("T");
                        return a.get(1).attr("dot")(t);
                    })
                 .doc("Project X onto the kept components."));
    c.method(qm::Fn("cost", {P("self"), P("X"), P("y").none()}, cost)
                 .doc("Frobenius norm of the error of reconstructing X from its projection."));
    c.method(qm::Fn("score", {P("self"), P("X"), P("y").none()},
                    [](qm::Args& a) -> py::object {
                        // Looked up on the instance, so a subclass's own cost is what gets
                        // negated; a cost of 3.5 scores -3.5.
                        py::object c = a.self().attr("cost")(a[1], a[2]);
                        return -c;
                    })
                 .doc("The negated cost: larger is better."));
    c.method(qm::Fn("get_params", {P("self"), P("deep").dflt(py::bool_(true))},
                    [](qm::Args& a) -> py::object {
                        py::dict out;
                        out["k"] = a.self().attr("k");
                        return std::move(out);
                    })
                 .doc("The constructor parameters, for scikit-learn's clone and searches."));
    c.method(qm::Fn("set_params", {P("self"), P("params").varkw()},
                    [](qm::Args& a) -> py::object {
                        py::object self = a.get(0);
                        py::dict params = py::reinterpret_borrow<py::dict>(a[1]);
                        // Names are checked in a pass of their own, so a call with one bad name
                        // raises before k is changed.
                        for (auto item : params) {
                            if (qm::str(item.first) != "k")
                                qm::raise(PyExc_ValueError,
                                          "Invalid parameter " + qm::repr(item.first) +
                                              " for estimator " +
                                              std::string(Py_TYPE(self.ptr())->tp_name) +
                                              ". Valid parameters are: ['k'].");
                        }
                        // A model fitted earlier keeps its old number of components until fit runs
                        // again.
                        for (auto item : params) self.attr("k") = item.second;
                        return self;
                    })
                 .doc("Set constructor parameters; returns the model."));
    m.cls(c);
}
