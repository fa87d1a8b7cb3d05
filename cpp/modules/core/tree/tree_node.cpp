// TreeOptimizedFor.check and the members of the Node record.
#include "node_ids.hpp"
#include "tree_members.hpp"

using qm::P;

namespace tree {
namespace {

// None stays None; arrays are kept when pickling is allowed or the value is a list.
py::object array_rule(py::handle v, bool allow_pickle) {
    // A plain list has no tolist method, so it has to leave here. The object itself is handed
    // back, not a copy, so the resulting dict shares its arrays with the node.
    if (v.is_none() || allow_pickle || PyList_Check(v.ptr()))
        return py::reinterpret_borrow<py::object>(v);
    return v.attr("tolist")();
}

// A per-class count dictionary as a list of (label, count) pairs; other values unchanged.
py::object counts_rule(py::handle v) {
    if (!PyDict_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    // Dict subclasses pass the first test but are refused here with a type error; only an exact
    // dict is converted.
    if (!PyDict_CheckExact(v.ptr())) qm::raise_arg_type("data", "dict", v);
    py::object np = qm::g("np");
    // Keys and values are both read in the dict's own order, which is what lets zip pair them
    // again at the end.
    py::list given(v.attr("keys")());
    py::object arr = np.attr("array")(given);
    // The detour through NumPy turns NumPy scalars into plain Python values: {np.int64(3): 5} ends
    // as [(3, 5)].
    py::object keys = arr.attr("tolist")();
    // integer classes beside ones of 2**63 and above: no NumPy integer type holds both kinds
    // as a whole, so each label is kept as the integer it is
    if (arr.attr("dtype").attr("kind").cast<std::string>() == "f") {
        // Kind "f" also appears for labels that really are floats, so the labels are tested one by
        // one before the float versions are dropped.
        py::object integer = np.attr("integer");
        py::list plain;
        for (py::handle k : given) {
            // Python's bool is a subclass of int and would pass as a whole number, so it is
            // excluded by name.
            bool whole = (PyLong_Check(k.ptr()) && !PyBool_Check(k.ptr())) || py::isinstance(k, integer);
            if (!whole) break;
            plain.append(py::int_(py::reinterpret_borrow<py::object>(k)));
        }
        // The lengths agree only when the loop never broke off. For [1, 2.5] it stops after one
        // label and the float list stays in use.
        if (py::len(plain) == py::len(given)) keys = plain;
    }
    py::object vals = np.attr("array")(py::list(v.attr("values")())).attr("tolist")();
    return py::list(builtins().attr("zip")(keys, vals));
}

// Zero every count of a dictionary in place; a number becomes 0.
py::object zero_counts(py::handle v) {
    if (PyDict_Check(v.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(v);
        // The keys are copied first, so the loop does not walk the dict it is writing to. The
        // labels stay; only their counts change.
        py::list keys(d.attr("keys")());
        for (py::handle k : keys) d[k] = py::int_(0);
        // The same dict object goes back, so another attribute that refers to it sees the zeros
        // too.
        return py::reinterpret_borrow<py::object>(v);
    }
    // Whatever is not a dict, None included, becomes 0.
    return py::int_(0);
}

// Statistics as they are pickled: text columns, text categories and the column labels as plain
// object arrays. pandas' default text type keeps its values in pyarrow when that is installed;
// such a pickle needs pyarrow to load, and the statistics loader takes NumPy and pandas types
// only (the loader gives the text its default type back).
py::object portable_statistics(py::handle stats) {
    py::object pd = qm::g("pd");
    py::object text = pd.attr("StringDtype");
    py::object categorical = pd.attr("CategoricalDtype");
    py::object index_cls = pd.attr("Index");
    // The copy is shallow, and isetitem replaces whole columns instead of writing into them, so
    // the node's own statistics keep their types.
    py::object out = stats.attr("copy")(py::arg("deep") = false);
    const size_t n = py::len(out.attr("columns"));
    for (size_t j = 0; j < n; ++j) {
        // Columns are reached by position, which works whatever the labels are, even repeated
        // ones.
        py::object col = out.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                         py::int_(j))];
        py::object dtype = col.attr("dtype");
        if (py::isinstance(dtype, text)) {
            out.attr("isetitem")(py::int_(j), col.attr("astype")(py::str("object")));
        } else if (py::isinstance(dtype, categorical)) {
            py::object cats = col.attr("cat").attr("categories");
            // Categories of another type, such as integers, stay as they are.
            if (!py::isinstance(cats.attr("dtype"), text)) continue;
            py::object plain = index_cls(cats.attr("to_numpy")(py::arg("dtype") = "object"),
                                         py::arg("dtype") = "object");
            // The new categories hold the same values in the same order, so each row keeps its
            // category and only the type of the category list changes.
            out.attr("isetitem")(py::int_(j), col.attr("cat").attr("set_categories")(plain));
        }
    }
    out.attr("columns") = index_cls(stats.attr("columns"), py::arg("dtype") = "object");
    return out;
}

}  // namespace

// ---------------------------------------------------------------- TreeOptimizedFor

Static tof_check() {
    // Returns a list with exactly one valid choice. A repeated value such as ["a", "a"] collapses
    // in the set and passes the length test, while ["a", "b"] and an empty list raise ValueError.
    return {qm::Fn("check", {P("optimized_for")}, [](qm::Args& a) -> py::object {
        py::object valid = qm::g("TreeOptimizedFor").attr("valid_values");
        const char* msg = "optimized_for must be one of {}, got {}";
        py::list items;
        // A string is iterable as well; without this branch the set would split it into letters.
        if (PyUnicode_Check(a[0].ptr())) {
            items.append(a[0]);
        } else {
            items = py::list(builtins().attr("set")(a[0]));
            if (py::len(items) != 1) qm::raise(PyExc_ValueError, qm::format(msg, valid, items));
        }
        for (py::handle e : items) {
            // A result of -1 means that a comparison raised. That Python error is passed on
            // instead of being read as "not found".
            int in = PySequence_Contains(valid.ptr(), e.ptr());
            if (in < 0) qm::throw_pending();
            if (!in) qm::raise(PyExc_ValueError, qm::format(msg, valid, e));
        }
        return std::move(items);
    })};
}

// ---------------------------------------------------------------- Node

qm::Fn node_to_dict_lists() {
    // With allow_pickle the arrays go into the dict as they are; without it they become lists.
    // Per-class counts become pairs in both cases, and __post_init__ turns such pairs back into a
    // dict.
    return qm::Fn("to_dict_lists", {P("self"), P("allow_pickle").dflt(py::bool_(true))},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      bool keep = truthy(a[1]);
                      py::dict d;
                      d["indexes"] = array_rule(s.attr("indexes"), keep);
                      d["weights"] = array_rule(s.attr("weights"), keep);
                      d["metadata"] = s.attr("metadata");
                      // The coreset's flag has the opposite sense: allow_pickle=False gives
                      // to_list=True.
                      d["coreset"] = s.attr("coreset").attr("to_dict")(
                          py::arg("to_list") = py::bool_(!keep));
                      d["dirty"] = s.attr("dirty");
                      d["weighted_leaf"] = s.attr("weighted_leaf");
                      d["build_indexes"] = array_rule(s.attr("build_indexes"), keep);
                      d["preprocessed_indexes"] = array_rule(s.attr("preprocessed_indexes"), keep);
                      d["random_sample_indexes"] =
                          array_rule(s.attr("random_sample_indexes"), keep);
                      d["node_id"] = s.attr("node_id");
                      d["chunk_node_id"] = s.attr("chunk_node_id");
                      d["coreset_size"] = s.attr("coreset_size");
                      d["n_represents"] = counts_rule(s.attr("n_represents"));
                      d["sum_orig_weights"] = counts_rule(s.attr("sum_orig_weights"));
                      // Statistics become pickled bytes under either flag value, and None stays
                      // None.
                      py::object stats = s.attr("statistics");
                      d["statistics"] =
                          stats.is_none() ? py::object(py::none())
                                          : qm::g("pickle").attr("dumps")(
                                                portable_statistics(stats));
                      return std::move(d);
                  });
}

// Runs after the dataclass constructor and undoes the pair form written by to_dict_lists: [(0,
// 10), (1, 5)] becomes {0: 10, 1: 5}.
qm::Fn node_post_init() {
    return qm::Fn("__post_init__", {P("self")}, [](qm::Args& a) -> py::object {
        py::handle s = a.self();
        // Only a missing or empty id is replaced, so a node rebuilt from saved data keeps the id
        // it came with.
        if (!truthy(s.attr("node_id"))) s.attr("node_id") = nodeid::new_id();
        py::object dict_cls = builtins().attr("dict");
        py::object n_rep = s.attr("n_represents");
        if (PyList_Check(n_rep.ptr())) s.attr("n_represents") = dict_cls(n_rep);
        py::object sow = s.attr("sum_orig_weights");
        if (PyList_Check(sow.ptr())) s.attr("sum_orig_weights") = dict_cls(sow);
        // This has to follow the conversion above, or the raw list would be picked up. Both
        // attributes then refer to one object, so an in-place change to that dict shows in both.
        if (s.attr("sum_orig_weights").is_none())
            s.attr("sum_orig_weights") = s.attr("n_represents");
        return py::none();
    });
}

// Read-only, as no setter is given. Counts {0: 10, 1: 5} give 15; a plain number comes back
// unchanged.
Prop node_n_represents_total() {
    return {qm::Fn("n_represents_total", {P("self")},
                   [](qm::Args& a) -> py::object {
                       py::object n_rep = a.self().attr("n_represents");
                       if (PyDict_Check(n_rep.ptr()))
                           return builtins().attr("sum")(n_rep.attr("values")());
                       return n_rep;
                   }),
            std::nullopt};
}

// Empties the node in place but keeps its identity: node_id, chunk_node_id and metadata are not
// touched, and per-class dicts keep their labels with zero counts.
qm::Fn node_clear() {
    return qm::Fn("clear", {P("self")},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      py::object np = qm::g("np");
                      // The type is stated because NumPy makes an empty list a float array, which
                      // cannot be used as an index.
                      for (const char* name : {"build_indexes", "indexes", "preprocessed_indexes",
                                               "random_sample_indexes"})
                          s.attr(name) =
                              np.attr("array")(py::list(), py::arg("dtype") = np.attr("int64"));
                      s.attr("weights") = np.attr("array")(py::list());
                      s.attr("n_represents") = zero_counts(s.attr("n_represents"));
                      s.attr("sum_orig_weights") = zero_counts(s.attr("sum_orig_weights"));
                      py::object stats = s.attr("statistics");
                      // Assigning one number to the column writes 0 into each row of the node's
                      // own frame; the other columns keep their values.
                      if (!stats.is_none()) stats.attr("__setitem__")("count", 0);
                      // A node without a coreset has nothing more to empty.
                      py::object coreset = s.attr("coreset");
                      if (!coreset.is_none()) coreset.attr("clear")();
                      s.attr("dirty") = py::bool_(false);
                      return py::none();
                  })
        .ret("None");
}

// Only the selected samples decide this; build_indexes may still hold entries.
qm::Fn node_is_empty() {
    return qm::Fn("is_empty", {P("self")}, [](qm::Args& a) -> py::object {
        return py::bool_(py::len(a.self().attr("indexes")) == 0);
    });
}

// build_indexes may be None and is then shown as length 0, whereas indexes must have a length.
qm::Fn node_str() {
    return qm::Fn("__str__", {P("self")}, [](qm::Args& a) -> py::object {
        py::handle s = a.self();
        py::object build = s.attr("build_indexes");
        size_t n_build = build.is_none() ? 0 : py::len(build);
        return qm::format("Node(len(indexes)={}, len(build_indexes)={}) self.n_represents={!r}",
                          py::len(s.attr("indexes")), n_build, s.attr("n_represents"));
    });
}

}  // namespace tree
