// quilmarest.core.sklearn_extra.weightcode: 0/1 encoding of array-valued columns with labels
// chosen by weighted counts.
#include "qm/qm.hpp"
#include "kernels/label_weights.hpp"

#include <cmath>
#include <functional>
#include <numeric>
#include <optional>

using qm::P;

namespace {

// Learns which labels to keep for each array-valued column and encodes rows as 0/1 columns for
// those labels. Unless the classes are supplied, fit sends each column through one of two
// counters, a short one for integer labels under equal weights and a general one that ties every
// label to its row. Both return a (labels, counts) pair, which may be cut by the limits before the
// labels are sorted and stored under the column position. Transforming and naming only read that
// stored dictionary, so fit must come first, and its label order fixes the order of the output
// columns.
template <class T>
using carr = py::array_t<T, py::array::c_style | py::array::forcecast>;

py::object np() { return qm::g("np"); }

// Gives numpy's one-letter kind code: i and u for integers, f for floats, O for Python objects.
std::string dtype_kind(py::handle arr) { return py::str(arr.attr("dtype").attr("kind")); }

// list(obj)
py::list to_list(py::handle obj) {
    // This builds a new list and returns an owned reference, hence the steal; callers may change
    // the list without touching the source.
    PyObject* l = PySequence_List(obj.ptr());
    if (!l) qm::throw_pending();
    return py::reinterpret_steal<py::list>(l);
}

// operator.index(v) as a number.
int64_t as_index(py::handle v) {
    // Unlike a cast, this refuses floats: 3.0 raises a TypeError instead of becoming 3, while
    // numpy integers pass.
    PyObject* idx = PyNumber_Index(v.ptr());
    if (!idx) qm::throw_pending();
    return py::reinterpret_steal<py::int_>(idx).cast<int64_t>();
}

// Boolean arrays have kind b and so do not count as integers here.
bool int_kind(py::handle arr) {
    const std::string k = dtype_kind(arr);
    return k == "i" || k == "u";
}

// X[:, i]
py::object column(py::handle X, int64_t i) {
    py::object key = py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i));
    return qm::item(X, key);
}

// Labels taken at `order` from an array of labels, as a list of plain values.
py::list take_list(py::handle labels, const carr<int64_t>& order) {
    // Labels [3, 5, 9] at order [2, 0, 1] give [9, 3, 5]; tolist turns numpy scalars into Python
    // values.
    py::object taken = np().attr("asarray")(labels).attr("take")(order);
    return taken.attr("tolist")();
}

// (labels, counts) ordered by count descending, then label ascending; `labels` are sorted
// ascending on entry.
py::tuple by_count(py::handle labels, py::object counts) {
    carr<double> c = qm::as_f64(counts);
    const int64_t m = c.size();
    carr<int64_t> order(m);
    qm::without_gil([&] {
        // Labels arrive ascending, so breaking ties by position also breaks them by label: labels
        // [3, 5, 9] with counts [2, 4, 2] give order [1, 0, 2], hence [5, 3, 9].
        qk::order_by_count_desc(c.data(), m, order.mutable_data());
    });
    py::list out_labels = take_list(labels, order);
    py::object out_counts = c.attr("take")(order);
    return py::make_tuple(out_labels, out_counts);
}

// Counts labels from one flat array in which the cells are already joined. Row boundaries are gone
// by then, so it suits only absent or equal weights, the case in which fit calls it.
py::object get_bin_unique(qm::Args& a) {
    py::handle x = a[0];
    // Without limits nobody reads the counts, so the second item is None and the labels are not
    // ordered by count.
    if (!qm::truthy(a[2])) {
        py::object vals = qm::g("unique_extra")(x);
        return py::make_tuple(np().attr("asarray")(vals).attr("tolist")(), py::none());
    }
    py::tuple vc = qm::g("unique_extra")(x, py::arg("return_counts") = true);
    py::object counts = np().attr("asarray")(vc[1]);
    // With equal weights, a weighted count is the plain count times the first weight: counts [3,
    // 1] at weight 2.0 become [6, 2]. A given w must therefore hold at least one entry.
    if (!a.is_none(1)) counts = counts * qm::item(a[1], 0);
    return by_count(vc[0], counts);
}

// Missing labels (None and NaN) of a flat array of labels, as a keep mask; none when every
// label is kept.
std::optional<carr<bool>> present_mask(py::handle flat) {
    // Float arrays are tested in bulk and object arrays item by item; other kinds are treated as
    // having nothing missing. An empty result lets the caller skip filtering.
    const std::string kind = dtype_kind(flat);
    if (kind == "f") {
        py::object isnan = np().attr("isnan")(flat);
        py::object keep = np().attr("logical_not")(isnan);
        if (qm::truthy(keep.attr("all")())) return std::nullopt;
        return carr<bool>(keep);
    }
    if (kind != "O") return std::nullopt;
    py::list items = flat.attr("tolist")();
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    carr<bool> keep(n);
    bool* k = keep.mutable_data();
    bool all = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyList_GET_ITEM(items.ptr(), i);
        // The float test must come first, since the NaN macro is valid only on float objects. The
        // labels ["a", None, nan] give the mask [true, false, false].
        k[i] = !(v == Py_None || (PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v))));
        all = all && k[i];
    }
    if (all) return std::nullopt;
    return keep;
}

// Counts labels of any sortable kind, crediting each occurrence with its row's weight. Cells [[7,
// 8], None, [8]] with weights [1, 5, 2] join to labels [7, 8, 8] with rows [0, 0, 2]; label 7
// weighs 1 and label 8 weighs 1 + 2 = 3, so the result is [8, 7] with [3, 1].
py::object get_bucket_unique(qm::Args& a) {
    // Non-empty present cells, joined, with the row position of every label.
    py::list cells = to_list(a[0]);
    const Py_ssize_t n_cells = PyList_GET_SIZE(cells.ptr());
    py::list parts;
    std::vector<int64_t> positions, lengths;
    for (Py_ssize_t p = 0; p < n_cells; ++p) {
        PyObject* cell = PyList_GET_ITEM(cells.ptr(), p);
        if (cell == Py_None) continue;
        const Py_ssize_t len = PyObject_Length(cell);
        if (len < 0) qm::throw_pending();
        if (len == 0) continue;
        parts.append(py::handle(cell));
        // The original row number is kept, not the position among the retained cells, so weights
        // still line up after empty or None cells are skipped.
        positions.push_back(p);
        lengths.push_back(len);
    }
    py::object empty_counts = np().attr("zeros")(0);
    // numpy refuses to concatenate an empty list, so a column without labels returns here.
    if (parts.empty()) return py::make_tuple(py::list(), empty_counts);
    py::object flat = np().attr("concatenate")(parts);
    const int64_t total = py::len(flat);
    // A nested cell has a length that differs from its label count or yields a multi-dimensional
    // join. The fill below writes by cell length into a buffer of total entries, so the two sums
    // must agree.
    if (py::len(py::tuple(flat.attr("shape"))) != 1 ||
        total != std::accumulate(lengths.begin(), lengths.end(), int64_t{0}))
        qm::raise(PyExc_ValueError, "Each cell must hold a one-dimensional sequence of labels");
    carr<int64_t> rows(total);
    {
        int64_t* r = rows.mutable_data();
        for (size_t c = 0, at = 0; c < positions.size(); ++c)
            for (int64_t j = 0; j < lengths[c]; ++j) r[at++] = positions[c];
    }
    py::object rows_obj = rows;
    // Labels and row numbers go through the same mask, or the pairs would drift apart.
    if (auto keep = present_mask(flat)) {
        flat = qm::item(flat, *keep);
        rows_obj = qm::item(rows_obj, *keep);
    }
    // Reached when cells had entries but every one of them was missing.
    if (py::len(flat) == 0) return py::make_tuple(py::list(), empty_counts);

    // Sorting gives by_count the ascending labels it requires, and the inverse gives each
    // occurrence its label position: [7, 8, 8] has codes [0, 1, 1]. Labels in an object column
    // must be comparable with one another.
    py::tuple lu = np().attr("unique")(flat, py::arg("return_inverse") = true);
    py::object labels = lu[0];
    carr<int64_t> codes = qm::as_i64(lu[1].attr("ravel")());
    carr<int64_t> rws = qm::as_i64(rows_obj);
    const int64_t m = py::len(labels);
    std::optional<carr<double>> w;
    if (!a.is_none(1)) w = qm::as_f64(np().attr("ravel")(a[1]));
    // A null pointer tells the kernel that no weights were given.
    const double* wp = w ? w->data() : nullptr;
    const int64_t n_w = w ? w->size() : 0;
    carr<double> acc(m);
    bool ok;
    qm::without_gil([&] {
        ok = qk::weighted_label_counts(codes.data(), rws.data(), codes.size(), wp, n_w, m,
                                       acc.mutable_data());
    });
    if (!ok) qm::raise(PyExc_IndexError, "sample_weight has fewer entries than the column has rows");
    return by_count(labels, acc);
}

// Which labels of a count-ordered (labels, counts) pair survive max_categories and
// min_frequency.
py::list constrain(py::handle self, py::handle labels, py::handle counts) {
    carr<double> c = qm::as_f64(counts);
    const int64_t m = c.size();
    // No cap is written as -1 because fit accepts 0 as a real max_categories value.
    int64_t cap = -1;
    py::object mc = self.attr("max_categories");
    if (!mc.is_none()) cap = as_index(mc);
    qk::Threshold mode = qk::Threshold::None;
    double value = 0.0;
    py::object mf = self.attr("min_frequency");
    if (!mf.is_none() && !qm::compare(mf, py::int_(0), Py_EQ)) {
        // The Python type picks the meaning, not the size: 1.0 is a fraction while 1 is an
        // absolute count. A min_frequency of None or 0 leaves the threshold off.
        mode = PyFloat_Check(mf.ptr()) ? qk::Threshold::Fraction : qk::Threshold::Absolute;
        value = py::float_(mf).cast<double>();
    }
    carr<int64_t> keep(m);
    int64_t kept;
    qm::without_gil([&] {
        kept = qk::select_labels(c.data(), m, cap, mode, value, keep.mutable_data());
    });
    py::list out;
    const int64_t* k = keep.data();
    // Only the first kept entries of the buffer are meaningful. They are positions in the
    // count-ordered labels, so labels and counts must still be in the same order.
    for (int64_t i = 0; i < kept; ++i) out.append(qm::item(labels, static_cast<long>(k[i])));
    return out;
}

// Validates the input, then fills feature_classes_ with one sorted label list per column position.
// The y argument is accepted but not read.
py::object fit(qm::Args& a) {
    py::object self = a.get(0);
    py::handle X = a[1];
    py::handle sw = a[3];
    if (!qm::is_instance(X, np().attr("ndarray")))
        qm::raise(PyExc_TypeError, "X must be a numpy array");
    const int64_t ndim = X.attr("ndim").cast<int64_t>();
    if (ndim != 2)
        qm::raise(PyExc_ValueError,
                  "Expected a 2D array, but got " + std::to_string(ndim) + "D array instead.");
    py::tuple shape = X.attr("shape");
    const int64_t n_rows = shape[0].cast<int64_t>(), n_cols = shape[1].cast<int64_t>();
    if (n_rows == 0) qm::raise(PyExc_ValueError, "Cannot fit an encoder with an empty dataset.");
    qm::g("check_same_length")(X, sw, py::arg("allow_None") = true);

    py::object given = self.attr("feature_classes");
    // Supplied classes are stored as they are, with no counting or sorting. Transform looks them
    // up by column position, so the keys must be 0, 1, 2 and so on.
    if (!given.is_none()) {
        self.attr("feature_classes_") = given;
        return self;
    }
    py::object mc = self.attr("max_categories");
    // Setting either limit makes the counters return counts, which constrain needs.
    const bool constrained = !mc.is_none() || !self.attr("min_frequency").is_none();
    if (!mc.is_none()) {
        if (as_index(mc) < 0)
            qm::raise(PyExc_ValueError,
                      "max_categories must be a non-negative integer, got " + qm::str(mc));
    }
    py::dict classes;
    // The attribute and the local name share one dictionary, so entries added in the loop below
    // show up on self.
    self.attr("feature_classes_") = classes;

    bool uniform = sw.is_none();
    if (!uniform) {
        carr<double> w = qm::as_f64(np().attr("ravel")(sw));
        const int64_t n = w.size();
        qm::without_gil([&] {
            // Equal weights such as [2, 2, 2] also count as uniform, which opens the shorter path
            // to weighted input.
            uniform = n == 0 || qk::all_equal(w.data(), n);
        });
    }
    py::object sorted = qm::builtin("sorted");
    for (int64_t i = 0; i < n_cols; ++i) {
        py::object col = column(X, i);
        py::object res;
        if (uniform) {
            py::object joined = np().attr("concatenate")(col);
            // Integer labels cannot be None or NaN, so they need no mask or row numbers. An empty
            // list among the cells makes numpy join to float, and the column then takes the
            // general path, which skips empty cells.
            if (int_kind(joined))
                res = self.attr("_get_bin_unique")(joined, sw, py::bool_(constrained));
            else
                res = self.attr("_get_bucket_unique")(col, sw);
        } else {
            // Weights differ between rows, so each label occurrence has to stay tied to its row.
            res = self.attr("_get_bucket_unique")(col, sw);
        }
        py::object labels = qm::item(res, 0);
        if (constrained) labels = constrain(self, labels, qm::item(res, 1));
        // Sorting by label replaces the count order, so [8, 7] is stored as [7, 8] and column
        // order does not depend on the weights.
        classes[py::int_(i)] = sorted(labels);
    }
    return self;
}

// Runs body with warnings of the user-warning category ignored; the previous filters come
// back afterwards, also on failure.
py::object without_user_warnings(const std::function<py::object()>& body) {
    // The context manager is driven by hand: one exit call runs on failure and the other on
    // success. Missing either would leave the interpreter's warning filters changed.
    py::object warnings = qm::g("warnings");
    py::object ctx = warnings.attr("catch_warnings")();
    ctx.attr("__enter__")();
    py::object out = qm::on_error(
        [&] {
            warnings.attr("simplefilter")("ignore", py::handle(PyExc_UserWarning));
            return body();
        },
        [&] { ctx.attr("__exit__")(py::none(), py::none(), py::none()); });
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
    return out;
}

// The cells of a column as a list, a missing cell as an empty one.
py::list cells_of(py::handle col) {
    py::list cells = to_list(col);
    const Py_ssize_t n = PyList_GET_SIZE(cells.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyList_GET_ITEM(cells.ptr(), i) == Py_None) {
            py::tuple empty;
            // The list takes over the reference, which is why the tuple is released. An empty
            // tuple encodes as a row of zeros.
            PyList_SetItem(cells.ptr(), i, empty.release().ptr());
        }
    }
    return cells;
}

// Builds one 0/1 block per column and joins them side by side. With classes [7, 8], the cells
// [[8], None] become [[0, 1], [0, 0]].
py::object transform(qm::Args& a) {
    py::object self = a.get(0);
    py::object X = a.get(1);
    qm::g("check_is_fitted")(self, "feature_classes_");
    py::tuple shape = X.attr("shape");
    const int64_t n_rows = shape[0].cast<int64_t>(), n_cols = shape[1].cast<int64_t>();
    py::object classes = self.attr("feature_classes_");
    py::list blocks;
    // The binarizer warns about labels outside its classes and ignores them. Labels cut by the
    // limits in fit are expected here, so those warnings are silenced.
    without_user_warnings([&]() -> py::object {
        for (int64_t i = 0; i < n_cols; ++i) {
            py::object cls_list = qm::item(classes, py::int_(i));
            // Passing the stored list fixes both the set and the order of output columns;
            // otherwise the binarizer would learn them from X.
            py::object mlb = qm::g("MultiLabelBinarizer")(py::arg("classes") = cls_list);
            blocks.append(mlb.attr("fit_transform")(cells_of(column(X, i))));
        }
        return py::none();
    });
    py::object out;
    // An X without columns leaves nothing to concatenate, so an array of n_rows by 0 keeps the row
    // count.
    if (blocks.empty())
        out = np().attr("zeros")(py::make_tuple(n_rows, 0), py::arg("dtype") = "int64");
    else
        out = np().attr("concatenate")(blocks, py::arg("axis") = 1);
    // The dense array is built in full before conversion, so sparse output does not lower peak
    // memory.
    if (qm::truthy(self.attr("sparse_output"))) return qm::g("csr_matrix")(out);
    return out;
}

py::object get_feature_names_out(qm::Args& a) {
    py::object self = a.get(0);
    qm::g("check_is_fitted")(self, "feature_classes_");
    py::object names = a.is_none(1) ? self.attr("array_columns") : a.get(1);
    py::object classes = self.attr("feature_classes_");
    const Py_ssize_t n_names = PyObject_Length(names.ptr());
    // A negative length means Python has already set an error, for instance when names is None
    // because neither source was given.
    if (n_names < 0) qm::throw_pending();
    const Py_ssize_t n_feat = py::len(classes);
    // The loop below advances the name iterator once per class entry without testing for its end,
    // so the lengths must match first.
    if (n_names != n_feat)
        qm::raise(PyExc_ValueError,
                  "input_features should have length equal to number of features (" +
                      std::to_string(n_feat) + "), got " + std::to_string(n_names));
    py::list out;
    py::iterator name_it = py::iter(names);
    // Names pair with entries in dictionary insertion order, which fit makes the column order;
    // supplied classes need that order too.
    for (py::handle key : classes) {
        py::object name = py::reinterpret_borrow<py::object>(*name_it);
        ++name_it;
        const std::string prefix = qm::str(name) + "_";
        const Py_ssize_t n_cls = py::len(qm::item(classes, key));
        // The suffix is a position, not the label: column tags with labels [7, 8] gives tags_0 and
        // tags_1.
        for (Py_ssize_t j = 0; j < n_cls; ++j) out.append(py::str(prefix + std::to_string(j)));
    }
    return std::move(out);
}

}  // namespace

QM_MODULE(weightcode) {
    m.import("warnings");
    m.import("numpy", "np");
    m.from("scipy.sparse", {"csr_matrix"});
    m.from("sklearn.preprocessing", {"MultiLabelBinarizer"});
    m.from("sklearn.utils.validation", {"check_is_fitted"});
    // The alias is the name get_bin_unique looks up, so the two must change together.
    m.from("quilmarest.core.numpy_extra", {"check_same_length", "unique as unique_extra"});
    m.from("quilmarest.core.sklearn_extra.sklearn_1_5_1_mask.base",
           {"TransformerMixin", "BaseEstimator"});

    qm::ClassBuilder c("WeightedArrayEncoder",
                       py::make_tuple(qm::g("TransformerMixin"), qm::g("BaseEstimator")));
    c.doc("0/1 (multi-label) encoder of array-valued columns.\n\n"
          "Every column becomes one indicator column per retained label; the labels kept are\n"
          "the heaviest by weighted count, at most max_categories of them and none lighter\n"
          "than min_frequency.");
    c.method(qm::Fn("__init__",
                    {P("self"), P("min_frequency").typed("float").none(),
                     P("max_categories").typed("int").none(),
                     P("array_columns").typed("list").none(),
                     P("feature_classes").typed("dict").none(),
                     P("sparse_output").dflt(py::bool_(false))},
                    [](qm::Args& a) -> py::object {
                        // Parameters are stored unchanged and checked only in fit, as
                        // scikit-learn's cloning and parameter access expect.
                        py::handle self = a.self();
                        self.attr("min_frequency") = a.get(1);
                        self.attr("max_categories") = a.get(2);
                        self.attr("array_columns") = a.get(3);
                        self.attr("feature_classes") = a.get(4);
                        self.attr("sparse_output") = a.get(5);
                        return py::none();
                    }));
    c.method(qm::Fn("fit", {P("self"), P("X"), P("y").none(), P("sample_weight").none()}, fit)
                 .doc("Choose the labels of every column from weighted label counts."));
    c.method(qm::Fn("transform", {P("self"), P("X")}, transform)
                 .doc("Encode X as 0/1 indicator columns of the fitted labels."));
    c.method(qm::Fn("fit_transform",
                    {P("self"), P("X"), P("y").none(), P("sample_weight").none()},
                    [](qm::Args& a) -> py::object {
                        // Both steps go through attributes, so a subclass that overrides fit or
                        // transform is respected. y is not forwarded.
                        py::object fitted =
                            a.self().attr("fit")(a[1], py::arg("sample_weight") = a[3]);
                        return fitted.attr("transform")(a[1]);
                    })
                 .doc("fit, then transform X."));
    c.method(qm::Fn("get_feature_names_out", {P("self"), P("input_features").none()},
                    get_feature_names_out)
                 .doc("Output column names: input name, '_' and the label's position."));
    // Static methods receive no self, so argument 0 is already the data. fit still calls both
    // through self, which lets a subclass replace them.
    c.staticmethod(qm::Fn("_get_bin_unique",
                          {P("x_values"), P("w").none(),
                           P("apply_constraints").dflt(py::bool_(false))},
                          get_bin_unique));
    c.staticmethod(qm::Fn("_get_bucket_unique", {P("column_data"), P("w").none()},
                          get_bucket_unique));
    m.cls(c);
}
