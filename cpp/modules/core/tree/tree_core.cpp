// CoresetTree tree core: construction, settings, addressing, tree data, sizing, traversal.
#include "tree_arrays.hpp"
#include "tree_members.hpp"

using qm::P;

namespace tree {
namespace {

// Uses Python's == rather than object identity, so a value can match an enum member or a class
// through its own __eq__, as the mode and class checks below rely on.
bool equal(py::handle a, py::handle b) { return qm::compare(a, b, Py_EQ); }

// The level list in reverse (root level first).
py::object reversed_levels(py::handle levels) {
    // The slice builds a new outer list whose entries are the same level lists. A node changed
    // through the reversed view is changed in the tree, but adding or dropping a level in the view
    // leaves the tree as it was.
    return item(levels, builtins().attr("slice")(py::none(), py::none(), -1));
}

// The level list read in the requested numbering.
py::object level_view(py::handle self, bool root_zero) {
    // Storage order is leaves first: index 0 holds the leaves and the last index the root level.
    py::object levels = self.attr("tree");
    // With three levels, root_zero level 0 is stored level 2 and root_zero level 2 is stored level
    // 0. A level number means nothing without its numbering, so callers must carry the flag along
    // with it.
    return root_zero ? reversed_levels(levels) : levels;
}

// The sample parameters carry per-class sizes.
bool has_class_sizes(py::handle sample_params) {
    // The test is for None, not for truth, so an empty class_size dict still counts as carrying
    // sizes. _update_chunks_params makes an extra check that does ask for a non-empty one.
    return is_instance(sample_params, qm::g("CoresetSampleParamsClassification")) &&
           !attr_or_none(sample_params, "class_size").is_none();
}

// Precondition: has_class_sizes is true, otherwise class_size may be None and has no values(). An
// empty dict sums to 0.
py::object sum_class_sizes(py::handle sample_params) {
    return builtins().attr("sum")(sample_params.attr("class_size").attr("values")());
}

// The second member of the Prop is the setter, and nullopt leaves the property read-only. A caller
// can still fill it in afterwards, as m_chunk_size does through p.set.
Prop getter(const char* name, std::function<py::object(py::handle)> read) {
    return {qm::Fn(name, {P("self")}, [read](qm::Args& a) -> py::object { return read(a.self()); }),
            std::nullopt};
}

// A read-only property over one attribute of the tree parameters record.
Prop tree_param(const char* name) {
    // The lambda outlives this call, so it captures its own std::string rather than the raw
    // pointer it was given.
    std::string key(name);
    return getter(name, [key](py::handle s) -> py::object {
        return s.attr("tree_params").attr(key.c_str());
    });
}

// A read-only property over one attribute of the data manager.
Prop dm_param(const char* name) {
    // The value is looked up on the data manager at each access, so it follows the manager's
    // current state. A tree whose data_manager is None raises AttributeError here.
    std::string key(name);
    return getter(name, [key](py::handle s) -> py::object {
        return s.attr("data_manager").attr(key.c_str());
    });
}

// ---------------------------------------------------------------- statistics unpickling

// Only the NumPy and pandas types that a statistics data frame is made of may be loaded.
bool allowed_global(const std::string& module, const std::string& name, py::handle obj) {
    // Module and name must both match a pair, so coming from builtins is not enough by itself. NA
    // and NaT are listed because they are instances, not types, and would fail the type tests of
    // the pandas branch below.
    static const char* explicit_names[][2] = {
        {"builtins", "slice"},        {"builtins", "complex"},     {"builtins", "range"},
        {"builtins", "set"},          {"builtins", "frozenset"},   {"builtins", "bytearray"},
        {"builtins", "object"},       {"copyreg", "_reconstructor"}, {"datetime", "datetime"},
        {"datetime", "date"},         {"datetime", "time"},        {"datetime", "timedelta"},
        {"datetime", "timezone"},     {"pandas", "NA"},            {"pandas", "NaT"},
        {"pandas._libs.missing", "NA"}, {"pandas._libs.tslibs.nattype", "NaT"}};
    for (auto& e : explicit_names)
        if (module == e[0] && name == e[1]) return true;
    // Only the first dotted part picks the branch: "pandas._libs.missing" gives "pandas". A module
    // without a dot gives npos, and substr then keeps the whole name.
    std::string top = module.substr(0, module.find('.'));
    py::object np = qm::g("np");
    py::object pd = qm::g("pd");
    // PyObject_IsSubclass raises TypeError when its first argument is not a class, so each path to
    // subclass_of has to establish is_type first.
    bool is_type = PyType_Check(obj.ptr());
    auto subclass_of = [&](py::handle base) {
        // The result has three states: 1 for yes, 0 for no and -1 for a Python error that is
        // already set. The error must be passed on, or it would surface later in an unrelated
        // call.
        int r = PyObject_IsSubclass(obj.ptr(), base.ptr());
        if (r < 0) qm::throw_pending();
        return r == 1;
    };
    // Three reconstruction helpers are accepted by name from any numpy module. Anything else must
    // be a class derived from ndarray, dtype or generic, so other numpy functions are refused.
    if (top == "numpy") {
        if (name == "_reconstruct" || name == "scalar" || name == "_frombuffer") return true;
        return is_type && (subclass_of(np.attr("ndarray")) || subclass_of(np.attr("dtype")) ||
                           subclass_of(np.attr("generic")));
    }
    if (top == "pandas") {
        // Functions and other non-type objects are judged by name alone, and this branch returns
        // in every case, so the code after it can assume a class.
        if (!is_type) {
            static const char* funcs[] = {"_new_Index",        "_unpickle_block",
                                          "new_block",         "_unpickle_timestamp",
                                          "_new_PeriodIndex",  "_new_DatetimeIndex",
                                          "_new_IntervalIndex", "_unpickle_series_compat"};
            for (const char* f : funcs)
                if (name == f) return true;
            // rfind with start position 0 can match only at the beginning, which makes it a prefix
            // test. It admits the per-class unpickle helpers that Cython generates.
            return name.rfind("__pyx_unpickle_", 0) == 0;
        }
        // The module named in the pickle only says where the object was looked up, and a pandas
        // module also exposes classes it has imported from elsewhere. The class's own __module__
        // decides whether it is defined by pandas.
        std::string owner = py::str(obj.attr("__module__")).cast<std::string>();
        if (owner.rfind("pandas", 0) != 0) return false;
        // Classes of the internals packages are accepted by where they are defined, before the
        // base class list is consulted.
        if (owner.rfind("pandas.core.internals", 0) == 0 ||
            owner.rfind("pandas._libs.internals", 0) == 0)
            return true;
        py::object ext = pd.attr("api").attr("extensions");
        // A pandas class passes when it derives from one of these data, scalar or dtype bases.
        // Being defined in pandas is not sufficient: a reader or writer class, for instance,
        // derives from none of them.
        py::object bases[] = {pd.attr("DataFrame"),          pd.attr("Series"),
                              pd.attr("Index"),              ext.attr("ExtensionArray"),
                              ext.attr("ExtensionDtype"),    pd.attr("Timestamp"),
                              pd.attr("Timedelta"),          pd.attr("Period"),
                              pd.attr("Interval"),           pd.attr("DateOffset"),
                              np.attr("dtype"),              np.attr("ndarray")};
        for (auto& b : bases)
            if (subclass_of(b)) return true;
        // BaseOffset is probed with hasattr, so a pandas that does not expose it there ends in a
        // refusal instead of an AttributeError.
        py::object offsets = py::module_::import("pandas.tseries.offsets");
        if (py::hasattr(offsets, "BaseOffset") && subclass_of(offsets.attr("BaseOffset")))
            return true;
        return false;
    }
    return false;
}

// Returns the Unpickler subclass itself, not an instance; load_statistics creates a fresh instance
// for each stream.
py::object statistics_unpickler() {
    // Built on the first call and kept for the life of the process. The raw pointer owns the
    // reference given up by release(), and unlike a static py::object it has no destructor to run
    // after the interpreter has shut down.
    static PyObject* cls = nullptr;
    if (!cls) {
        qm::ClassBuilder b("_StatisticsUnpickler",
                           py::make_tuple(qm::g("pickle").attr("Unpickler")));
        // The unpickler calls find_class for the globals a pickle names, so overriding it puts
        // both checks below ahead of any use of the object in the stream.
        b.method(qm::Fn("find_class", {P("self"), P("module"), P("name")},
                        [](qm::Args& a) -> py::object {
                            std::string module = py::str(a[1]).cast<std::string>();
                            std::string name = py::str(a[2]).cast<std::string>();
                            std::string top = module.substr(0, module.find('.'));
                            py::object pickle = qm::g("pickle");
                            // This test comes before the lookup because the base find_class
                            // imports the module, and importing runs module code. A name under any
                            // other top-level package is refused without an import.
                            const bool importable = top == "numpy" || top == "pandas" ||
                                                    top == "builtins" || top == "copyreg" ||
                                                    top == "datetime";
                            if (importable) {
                                // Calls find_class on the base class with self passed explicitly;
                                // calling it on self would come back to this override and recurse
                                // without end.
                                py::object obj = pickle.attr("Unpickler").attr("find_class")(
                                    a.self(), a[1], a[2]);
                                // The object is returned only if allowed_global accepts it.
                                // Otherwise control falls through to the same error that a foreign
                                // package gets, which aborts the whole load.
                                if (allowed_global(module, name, obj)) return obj;
                            }
                            qm::raise(pickle.attr("UnpicklingError"),
                                      "global '" + module + "." + name +
                                          "' is not allowed in node statistics");
                        }));
        cls = b.build().release().ptr();
    }
    // Borrowing adds a reference for the caller, so the one held by the static pointer stays
    // intact when the result is released.
    return py::reinterpret_borrow<py::object>(cls);
}

// Text kept as plain object arrays in the pickle (see Node.to_dict_lists) gets pandas' default
// text type back: text columns, text categories and the column labels.
py::object with_default_text(py::object frame) {
    py::object pd = qm::g("pd");
    // Statistics that unpickle to something other than a DataFrame pass through untouched.
    if (!py::isinstance(frame, pd.attr("DataFrame"))) return frame;
    py::object np_dtype = qm::g("np").attr("dtype");
    py::object categorical = pd.attr("CategoricalDtype");
    // The isinstance test is needed as well as the kind: pandas extension dtypes, categorical
    // among them, also report kind "O" but are not NumPy dtypes.
    auto plain_objects = [&](py::handle dtype) {
        return py::isinstance(dtype, np_dtype) &&
               py::str(dtype.attr("kind")).cast<std::string>() == "O";
    };
    // A shallow copy is enough, because columns are replaced as a whole below and no values are
    // written in place. The frame passed in keeps its columns.
    py::object out = frame.attr("copy")(py::arg("deep") = false);
    const size_t n = py::len(out.attr("columns"));
    for (size_t j = 0; j < n; ++j) {
        // Columns are read and written by position, not by label, so frames with duplicate column
        // labels are handled one column at a time.
        py::object col = out.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                         py::int_(j))];
        py::object dtype = col.attr("dtype");
        if (plain_objects(dtype)) {
            // Building a Series from the bare object values makes pandas infer the type anew: an
            // all-text column gets the default text type of the running pandas, while mixed values
            // stay objects. Passing the frame's own index keeps the rows aligned one to one.
            out.attr("isetitem")(py::int_(j),
                                 pd.attr("Series")(col.attr("to_numpy")(), py::arg("index") = out.attr("index"),
                                                   py::arg("name") = col.attr("name")));
        } else if (py::isinstance(dtype, categorical)) {
            // For categorical columns only the category labels are retyped. The labels stay equal
            // and in the same order, so each row keeps its category.
            py::object cats = col.attr("cat").attr("categories");
            // Categories that are numbers, dates or already a dedicated text type need no change.
            if (!plain_objects(cats.attr("dtype"))) continue;
            out.attr("isetitem")(py::int_(j), col.attr("cat").attr("set_categories")(
                                                  pd.attr("Index")(cats.attr("tolist")())));
        }
    }
    // Going through a plain Python list drops the object dtype, so the new Index infers its type
    // from the labels alone.
    out.attr("columns") = pd.attr("Index")(out.attr("columns").attr("tolist")());
    return out;
}

// `data` is the pickled bytes of one node's statistics. A disallowed global raises UnpicklingError
// out of here, so no partial frame is returned; the caller skips this call when there are no
// statistics.
py::object load_statistics(py::handle data) {
    py::object stream = qm::g("io").attr("BytesIO")(data);
    return with_default_text(statistics_unpickler()(stream).attr("load")());
}

// ---------------------------------------------------------------- tree data helpers

// The node dict of one node, with its model moved to `models`.
py::object node_to_data(py::handle node, py::handle allow_pickle, py::list& models) {
    // The model object itself goes to `models` as an (id, model) pair, and the node's dict carries
    // only the id. _load_tree_data joins the two again by that id.
    py::object d = node.attr("to_dict_lists")(allow_pickle);
    py::object model = node.attr("model");
    if (truthy(model)) {
        py::object model_id = node.attr("model_id");
        // A model without an id gets a random one for this export. It is written to the dict and
        // the pair but not back to the node, so a second export gives another id; the id only has
        // to match within one set of tree data.
        if (!truthy(model_id)) model_id = qm::g("uuid4")().attr("hex");
        models.append(py::make_tuple(model_id, model));
        d.attr("__setitem__")("model_id", model_id);
    }
    return d;
}

// Rebuilds one node in steps: constructor, typed arrays, model, coreset, statistics. It reads
// coreset_cls and coreset_params from the tree, so both must be set before any tree data is
// loaded.
py::object node_from_data(py::handle self, py::handle entry, py::handle meta, py::dict models) {
    // The check must precede the unchecked reinterpret_borrow below. The text follows Python's own
    // message for calling Node(**entry) with something that is not a mapping.
    if (!PyDict_Check(entry.ptr()))
        qm::raise(PyExc_TypeError, "Node.__init__() argument after ** must be a mapping, not " +
                                       qm::type_name(entry));
    py::dict nd = py::reinterpret_borrow<py::dict>(entry);
    py::object np = qm::g("np");
    py::object idx_dtype = item(meta, py::str("indexes_dtype"));
    py::object w_dtype = item(meta, py::str("weights_dtype"));
    // Every saved key is passed as a keyword argument, so a key that Node does not accept fails
    // here. The raw coreset and statistics values passed along are replaced by rebuilt objects
    // further down.
    py::object node = qm::g("Node")(**nd);
    // Saved fields arrive as plain lists, whose inferred NumPy type could differ from the saved
    // one; an empty list, for instance, would become float64. The dtype from meta is therefore
    // forced on each field.
    auto as_array = [&](const char* field, py::handle dtype) {
        py::object v = node.attr(field);
        // A missing array stays missing rather than failing the whole load.
        if (!v.is_none()) node.attr(field) = np.attr("array")(v, py::arg("dtype") = dtype);
    };
    as_array("weights", w_dtype);
    as_array("indexes", idx_dtype);
    as_array("build_indexes", idx_dtype);
    // later draws index these by position
    as_array("preprocessed_indexes", idx_dtype);
    as_array("random_sample_indexes", idx_dtype);
    py::object n_rep = node.attr("n_represents");
    // Only a tuple is turned into an array. A per-class dict or a single number stays as it is,
    // which is the form _add_n_represents and _divide_n_represents work on.
    if (PyTuple_Check(n_rep.ptr())) node.attr("n_represents") = np.attr("array")(n_rep);
    // Falls back to n_represents when no original weight sum was saved. This has to follow the
    // tuple conversion, so that both attributes hold the converted value.
    if (node.attr("sum_orig_weights").is_none())
        node.attr("sum_orig_weights") = node.attr("n_represents");
    // An id with no stored model gives None rather than an error, so the node loads without its
    // model.
    if (nd.contains("model_id")) node.attr("model") = models.attr("get")(nd["model_id"]);
    // A node saved without coreset state still gets a coreset object, built from an empty dict.
    py::object state = nd.contains("coreset") ? py::object(nd["coreset"]) : py::object(py::dict());
    py::object params = self.attr("coreset_params");
    py::object from_dict = self.attr("coreset_cls").attr("from_dict");
    // The branch keeps None away from the ** expansion, which needs a real dict. Empty parameters
    // take the plain call too, with the same meaning.
    if (truthy(params))
        node.attr("coreset") = from_dict(state, **py::reinterpret_borrow<py::dict>(params));
    else
        node.attr("coreset") = from_dict(state);
    // Read from the saved dict, not from the node, because the constructor was handed the raw
    // bytes. Absent or empty statistics become None.
    py::object stats = nd.attr("get")("statistics");
    node.attr("statistics") = truthy(stats) ? load_statistics(stats) : py::object(py::none());
    return node;
}

// ---------------------------------------------------------------- traversal helpers

void merge_into(py::handle target_set, py::handle target_dict, py::handle visited,
                py::handle heads) {
    // Both targets are updated in place and either may be None to skip it. A position already in
    // target_dict takes the newer value.
    if (!target_set.is_none()) target_set.attr("update")(visited);
    if (!target_dict.is_none()) target_dict.attr("update")(heads);
}

// ---------------------------------------------------------------- seen samples in tree data

char dtype_kind(py::handle dtype) { return py::str(dtype.attr("kind")).cast<std::string>()[0]; }

// Distinct sample ids the nodes of the tree (all levels and the buffer node) hold, as `dtype`,
// ascending (by sorting: NumPy's hashing unique aborts a thread the interpreter ends in it).
py::object held_ids(py::handle self, py::handle dtype) {
    // Feeds seen_from_data, which needs the tree's ids in their exact integer form. It reads
    // self.tree and self.buffer_node, so both must be in place before the call.
    py::object np = qm::g("np");
    py::list parts;
    auto add = [&](py::handle node) {
        // A slot is None while its node is still being built, and buffer_node is None when there
        // is no buffer.
        if (node.is_none()) return;
        // A sample may be listed in either field or in both; the repeats are removed at the end.
        for (const char* field : {"indexes", "build_indexes"}) {
            py::object v = node.attr(field);
            if (v.is_none()) continue;
            // Converting each part before joining keeps one integer type. Joining int64 with
            // uint64 parts would make NumPy promote to float64 and lose the large ids.
            parts.append(np.attr("asarray")(v, py::arg("dtype") = dtype).attr("ravel")());
        }
    };
    for (py::handle level : self.attr("tree"))
        for (py::handle node : level) add(node);
    add(self.attr("buffer_node"));
    // np.concatenate refuses an empty list, so a tree without ids returns an empty array of the
    // requested type.
    if (py::len(parts) == 0) return np.attr("zeros")(0, py::arg("dtype") = dtype);
    return py::module_::import("quilmarest.core.numpy_extra")
        .attr("distinct")(np.attr("concatenate")(parts));
}

// The seen store from tree data (a list): in the tree's index type `idx_dtype` where its values
// fit that type, else in the exact type of its values. Marks saved as floats (earlier releases
// kept them so) stand for every id of the tree that rounds to them: ids of 2**53 and above
// share a float with their neighbours, and those releases' queries took all of them as seen.
py::object seen_from_data(py::handle self, py::object seen, py::handle idx_dtype) {
    py::object np = qm::g("np");
    if (seen.is_none()) seen = py::list();
    py::object dt = np.attr("dtype")(idx_dtype);
    char dk = dtype_kind(dt);
    // The values are first taken in their own type and cast only after the range checks below;
    // casting at once could fail or change values.
    py::object arr = ta::exact_array(seen);
    // A non-integer index type has no iinfo, and an empty array has no min or max, so both cases
    // convert directly and skip the range logic.
    if ((dk != 'i' && dk != 'u') || np.attr("size")(arr).cast<long>() == 0)
        return np.attr("array")(seen, py::arg("dtype") = idx_dtype);
    arr = arr.attr("ravel")();
    char ak = dtype_kind(arr.attr("dtype"));
    py::object info = np.attr("iinfo")(dt);
    if (ak == 'i' || ak == 'u') {
        // With an int32 index type, [5, 7] is returned as int32, whereas [5, 3000000000] fails the
        // upper test (2147483647) and keeps its wider type, so neither id wraps.
        if (qm::compare(arr.attr("min")(), info.attr("min"), Py_GE) &&
            qm::compare(arr.attr("max")(), info.attr("max"), Py_LE))
            return arr.attr("astype")(dt);
        return arr;  // ids beyond the index type stay exact
    }
    // An object array means the values had no common native type. The conversion is tried on the
    // given list, and only an overflow is accepted as the reason to keep objects; any other error
    // is passed on.
    if (ak == 'O') {
        py::object ids;
        qm::PyError e = qm::python_error(
            [&] { ids = np.attr("array")(seen, py::arg("dtype") = idx_dtype); });
        if (!e) return ids;
        if (!e.matches(PyExc_OverflowError)) e.rethrow();
        return arr;  // integers no 64-bit type holds together stay exact as objects
    }
    // Remaining kinds, such as booleans, are left to NumPy's own conversion.
    if (ak != 'f') return np.attr("array")(seen, py::arg("dtype") = idx_dtype);
    // floats: those in the index type's range as that type, then the tree's ids that round
    // onto the values at or above 2**53 (a value rounded up past the range is no id itself)
    py::object finite = np.attr("isfinite")(arr);
    py::object lo = py::float_(info.attr("min").cast<double>());
    // For int64 the maximum 2**63 - 1 has no exact double and becomes 2**63, one past the range.
    // That is why the upper comparison is strict while the lower one includes its bound: casting
    // 2**63 to int64 would overflow.
    py::object hi = py::float_(info.attr("max").cast<double>());  // 2**63 or 2**64, exactly
    py::object fits = np.attr("logical_and")(np.attr("logical_and")(finite, arr.attr("__ge__")(lo)),
                                             arr.attr("__lt__")(hi));
    // Only values that passed the mask are cast, so NaN, the infinities and out-of-range floats do
    // not reach astype, where the result would be undefined.
    py::object base = item(arr, fits).attr("astype")(dt);
    // Doubles represent every whole number up to 2**53 and beyond it only some, so smaller marks
    // name exactly one id. abs covers negative ids as well.
    py::object wide = np.attr("abs")(arr).attr("__ge__")(py::float_(9007199254740992.0));  // 2**53
    // The finite mask matters here because infinity passes the size test. The range mask is
    // deliberately not applied: int64 id 2**63 - 1 saved as the float 2**63 is not in base, yet it
    // can still be matched to the tree's id below.
    py::object big = item(arr, np.attr("logical_and")(finite, wide));
    // Without large marks the tree need not be scanned.
    if (np.attr("size")(big).cast<long>() == 0) return base;
    py::object held = held_ids(self, dt);
    // Ids are rounded to float64 for the comparison only; the mask then selects the exact
    // integers. With the mark 9007199254740992.0 and tree ids 9007199254740992 and
    // 9007199254740993, both round to the mark and both are hits.
    py::object hits = item(held, ta::id_mask(held.attr("astype")(np.attr("float64")), big));
    // Removes hits that base already has. In the example base holds 9007199254740992, so only
    // 9007199254740993 is appended.
    hits = item(hits, np.attr("logical_not")(ta::id_mask(hits, base)));
    // Both parts have the index type, so joining them causes no promotion.
    return np.attr("concatenate")(py::make_tuple(base, hits));
}

}  // namespace

// ---------------------------------------------------------------- construction

qm::Fn init_() {
    // Evaluated when this function object is built, so the default mode is fixed then and not
    // looked up at each construction.
    py::object training = qm::g("TreeOptimizedFor").attr("training");
    return qm::Fn(
               "__init__",
               {P("self"),
                P("coreset_cls").kwonly().ann("Type[CoresetBase]"),
                P("sample_params").kwonly().ann("CoresetSampleParams").none(),
                P("chunk_size").kwonly().typed("int").none(),
                P("coreset_params").kwonly().typed("dict").none(),
                P("data_manager").kwonly().ann("DataManagerT").none(),
                P("leaf_factor").kwonly().typed("int").dflt(py::int_(2)),
                P("tree_data").kwonly().none(),
                P("num_cores").kwonly().typed("int").dflt(py::int_(1)),
                P("model_train_function")
                    .kwonly()
                    .ann("Callable[[np.ndarray, np.ndarray, np.ndarray], Any]")
                    .none(),
                P("model_train_function_params").kwonly().typed("dict").none(),
                P("optimized_for").kwonly().typed("str").dflt(training),
                P("max_memory_gb").kwonly().typed("int").none(),
                P("is_mutable_coreset_size").kwonly().none(),
                P("save_all").kwonly().ann("bool").none(),
                P("is_multitree").kwonly().ann("bool").dflt(py::bool_(false)),
                P("build_w_estimation").kwonly().ann("bool").dflt(py::bool_(false)),
                P("_QM_DEBUG_MODE").kwonly().ann("bool").dflt(py::bool_(false))},
               [](qm::Args& a) -> py::object {
                   // Arguments are read by their place in the list above: 0 is self, 3 chunk_size,
                   // 6 leaf_factor, 7 tree_data, 11 optimized_for, 17 the debug flag. Inserting or
                   // moving a parameter shifts the numbers used below.
                   py::handle self = a.self();
                   // The chunk size and leaf factor are checked before anything is stored on self.
                   qm::g("utils").attr("check_chunk_size")(a[3]);
                   // A leaf factor below 2 would never let the tree grow a level.
                   if (a[6] < py::int_(2))
                       qm::raise(PyExc_ValueError,
                                 qm::format("leaf_factor must be at least 2, got {}", a[6]));
                   py::object coreset_cls = a.get(1);
                   // Has to be stored first, because the is_classification property read a few
                   // lines below looks at coreset_cls.
                   self.attr("coreset_cls") = coreset_cls;

                   py::object sample_params = a.get(2);
                   if (sample_params.is_none()) {
                       bool classification = truthy(self.attr("is_classification"));
                       // Without given sample parameters, the defaults are of the class that fits
                       // the coreset type.
                       sample_params = qm::g(classification ? "CoresetSampleParamsClassification"
                                                            : "CoresetSampleParams")();
                   }
                   py::object coreset_params = a.get(4);
                   py::object optimized_for = a.get(11);
                   // Cleaning mode adjusts the sample and coreset parameters. This must happen
                   // before they are stored and before coreset_size is read.
                   if (equal(optimized_for, qm::g("TreeOptimizedFor").attr("cleaning"))) {
                       sample_params.attr("deterministic_size") = py::float_(1.0);
                       // Only these two coreset classes with the "unified" algorithm have their
                       // solver switched, and a solver already present in the dictionary is
                       // overwritten.
                       if (equal(coreset_cls, qm::g("CoresetLG")) ||
                           equal(coreset_cls, qm::g("CoresetDTC"))) {
                           // No coreset parameters count as an empty dictionary.
                           if (!coreset_params.is_none() &&
                               equal(coreset_params.attr("get")("algorithm", ""),
                                     py::str("unified")))
                               coreset_params.attr("__setitem__")("solver", "cleaning");
                       }
                   }
                   py::object coreset_size = sample_params.attr("coreset_size");
                   py::object save_all = a[14].is_none() ? py::object(py::bool_(false)) : a.get(14);
                   py::object is_mutable = a.get(13);
                   // Left unset, mutability follows from the size: coreset_size 1000 gives False,
                   // None gives True, so that _update_chunks_params may fill it in later. An
                   // explicit True or False is kept.
                   if (is_mutable.is_none()) is_mutable = py::bool_(!truthy(coreset_size));

                   // The record class is taken from the tree object, so a tree class can supply
                   // its own. Many of the properties below read from this record, so they work
                   // only from here on.
                   self.attr("tree_params") = self.attr("tree_params_cls")(
                       py::arg("chunk_size") = a.get(3), py::arg("num_cores") = a.get(8),
                       py::arg("leaf_factor") = a.get(6),
                       py::arg("model_train_function") = a.get(9),
                       py::arg("model_train_function_params") = a.get(10),
                       py::arg("optimized_for") = optimized_for,
                       py::arg("max_memory_gb") = a.get(12),
                       py::arg("is_mutable_coreset_size") = is_mutable,
                       py::arg("save_all") = save_all);
                   self.attr("sample_params") = sample_params;
                   self.attr("coreset_params") = coreset_params;
                   self.attr("data_manager") = a.get(5);
                   self.attr("_calculated_coreset_size") = py::none();
                   // An empty tree is a list with one empty leaf level, [[]], the same shape that
                   // _reset_tree restores.
                   py::list levels;
                   levels.append(py::list());
                   self.attr("tree") = levels;
                   self.attr("buffer_node") = py::none();
                   self.attr("_nodes_cache") = py::dict();
                   self.attr("seen_cleaning_samples") = qm::g("np").attr("array")(py::list());
                   // Loading replaces the empty tree, buffer node and seen samples set just above,
                   // so it must come after them, and after coreset_cls and coreset_params, which
                   // node_from_data reads.
                   if (truthy(a[7])) self.attr("_load_tree_data")(a[7]);
                   // A new id is drawn for each construction, also when tree data was loaded.
                   self.attr("tree_id") = qm::g("uuid4")().attr("hex");
                   self.attr("is_multitree") = a.get(15);
                   // No chunk layer exists yet. Until one is attached, buffer is None and
                   // get_buffer_size gives 0, even for a restored tree that has a buffer node.
                   self.attr("blockfeed") = py::none();
                   self.attr("_removed_features") = py::dict();
                   self.attr("size") = py::int_(0);
                   self.attr("build_w_estimation") = a.get(16);
                   self.attr("_QM_DEBUG_MODE") = a.get(17);
                   bool multi = has_class_sizes(sample_params);
                   self.attr("_is_multi_coreset_size") = py::bool_(multi);
                   // Per-class sizes need class labels. The error leaves the constructor, so the
                   // caller gets no tree.
                   if (!truthy(self.attr("is_classification")) && multi)
                       qm::raise(PyExc_ValueError,
                                 "Multi coreset size is allowed for classification tasks only");
                   return py::none();
               })
        .compiled();
}

qm::Fn p_init_chunks_layer() {
    return qm::Fn("_init_chunks_layer", {P("self")}, [](qm::Args& a) -> py::object {
        py::handle s = a.self();
        // The layer is described by a single set of sensitivity parameters, passed as a
        // one-element list. Sizes are read now, which is why _update_chunks_params sets a later
        // chunk size on the layer too.
        py::object params = qm::g("ChunkSensitivitiesParams")(
            py::arg("coreset_params") = s.attr("coreset_params"),
            py::arg("coreset_cls") = s.attr("coreset_cls"),
            py::arg("coreset_size") = s.attr("coreset_size"));
        py::list flavours;
        flavours.append(params);
        // The layer is only returned; storing it in blockfeed is up to the caller.
        return qm::g("ChunkLayer")(py::arg("chunk_coreset_params") = flavours,
                                   py::arg("parent") = s,
                                   py::arg("chunk_size") = s.attr("chunk_size"),
                                   py::arg("data_manager") = s.attr("data_manager"));
    });
}

qm::Fn p_remove() {
    return qm::Fn("_remove", {P("self"), P("indexes")}, [](qm::Args& a) -> py::object {
        // Removes the samples from the data manager only; the nodes of the tree are not touched
        // here.
        a.self().attr("data_manager").attr("remove")(a[1]);
        return py::none();
    });
}

qm::Fn m_get_params() {
    return qm::Fn("get_params", {P("self")}, [](qm::Args& a) -> py::object {
        py::handle s = a.self();
        py::dict d;
        d["sample_params"] = s.attr("sample_params").attr("to_dict")();
        // Tree parameters are merged at the top level, next to the nested sample_params dict. A
        // tree parameter with the key "sample_params" would replace that dict.
        d.attr("update")(s.attr("tree_params").attr("to_dict")());
        return std::move(d);
    });
}

Prop m_is_mutable_coreset_size() {
    return {qm::Fn("is_mutable_coreset_size", {P("self")},
                   [](qm::Args& a) -> py::object {
                       py::object v = a.self().attr("tree_params").attr("is_mutable_coreset_size");
                       // Identity with False decides, so anything else, None included, reads back
                       // as mutable.
                       return py::bool_(v.ptr() != Py_False);
                   }),
            qm::Fn("is_mutable_coreset_size", {P("self"), P("value")},
                   [](qm::Args& a) -> py::object {
                       a.self().attr("tree_params").attr("is_mutable_coreset_size") = a.get(1);
                       return py::none();
                   })};
}

Prop m_n_features() { return dm_param("n_features"); }
Prop m_n_instances() { return dm_param("n_instances"); }
Prop m_n_classes() { return dm_param("n_classes"); }
Prop m_optimized_for() { return tree_param("optimized_for"); }
Prop m_save_all() { return tree_param("save_all"); }
Prop m_max_memory_gb() { return tree_param("max_memory_gb"); }

Prop m_chunk_size() {
    // Starts from the read-only property and adds a setter to it.
    Prop p = tree_param("chunk_size");
    p.set = qm::Fn("chunk_size", {P("self"), P("value")}, [](qm::Args& a) -> py::object {
        py::object v = a.get(1);
        // int() accepts numeric text and cuts fractions, so 10.7 is stored as 10. None is kept as
        // "not set".
        if (!v.is_none()) v = builtins().attr("int")(v);
        a.self().attr("tree_params").attr("chunk_size") = v;
        return py::none();
    });
    return p;
}

qm::Fn m_is_simple_chunk_size() {
    return qm::Fn("is_simple_chunk_size", {P("self")}, [](qm::Args& a) -> py::object {
        return qm::g("utils").attr("is_simple_chunk_size")(a.self().attr("chunk_size"));
    });
}

Prop m_model_train_function() { return tree_param("model_train_function"); }
Prop m_model_train_function_params() { return tree_param("model_train_function_params"); }
Prop m_num_cores() { return tree_param("num_cores"); }
Prop m_leaf_factor() { return tree_param("leaf_factor"); }

Prop m_coreset_size() {
    return {qm::Fn("coreset_size", {P("self")},
                   [](qm::Args& a) -> py::object {
                       // Reads come from sample_params, while the setter writes tree_params as
                       // well, so code that changes the size directly has to update both records.
                       return a.self().attr("sample_params").attr("coreset_size");
                   }),
            qm::Fn("coreset_size", {P("self"), P("value")}, [](qm::Args& a) -> py::object {
                py::handle s = a.self();
                py::object v = a.get(1);
                py::object sp = s.attr("sample_params");
                if (!v.is_none()) {
                    v = builtins().attr("int")(v);
                    // Never below the total of the per-class sizes.
                    if (has_class_sizes(sp)) {
                        py::object total = sum_class_sizes(sp);
                        // With class sizes {0: 100, 1: 50}, setting 120 stores 150 and setting 200
                        // stores 200.
                        if (v < total) v = total;
                    }
                }
                s.attr("tree_params").attr("coreset_size") = v;
                sp.attr("coreset_size") = v;
                return py::none();
            })};
}

Prop m_class_size() {
    return getter("class_size",
                  [](py::handle s) -> py::object {
                      // None both when no class sizes are set and when the sample parameters have
                      // no such attribute.
                      return attr_or_none(s.attr("sample_params"), "class_size");
                  });
}

Prop m_is_optimized_for_cleaning() {
    return getter("is_optimized_for_cleaning", [](py::handle s) -> py::object {
        return py::bool_(equal(s.attr("tree_params").attr("optimized_for"),
                               qm::g("TreeOptimizedFor").attr("cleaning")));
    });
}

Prop m_is_optimized_for_training() {
    return getter("is_optimized_for_training", [](py::handle s) -> py::object {
        // Defined as "not cleaning", so exactly one of the two mode properties is true for any
        // value of optimized_for.
        return py::bool_(!equal(s.attr("tree_params").attr("optimized_for"),
                                qm::g("TreeOptimizedFor").attr("cleaning")));
    });
}

Prop m_fair() {
    return getter("fair", [](py::handle s) -> py::object {
        return attr_or_none(s.attr("sample_params"), "fair");
    });
}

Prop m_buffer() {
    return getter("buffer", [](py::handle s) -> py::object {
        py::object layer = s.attr("blockfeed");
        // A tree without a chunk layer (never built, or restored) has no buffered rows.
        if (layer.is_none()) return py::none();
        return layer.attr("get_buffer")();
    });
}

Prop m_is_classification() {
    return getter("is_classification", [](py::handle s) -> py::object {
        // Depends on the coreset class alone, which lets the constructor use it before the
        // parameters exist.
        return py::bool_(
            equal(s.attr("coreset_cls").attr("_coreset_type"), py::str("classification")));
    });
}

qm::Fn m_get_buffer_size() {
    return qm::Fn("get_buffer_size", {P("self")},
                  [](qm::Args& a) -> py::object {
                      py::object layer = a.self().attr("blockfeed");
                      if (layer.is_none()) return py::int_(0);
                      return layer.attr("get_buffer_size")();
                  })
        .ret("int")
        .ret_check(qm::Check::Int);
}

qm::Fn m_is_empty() {
    return qm::Fn("is_empty", {P("self")},
                  [](qm::Args& a) -> py::object {
                      py::object levels = a.self().attr("tree");
                      // Covers a tree that is None or has no levels at all, the state
                      // _remove_empty_levels leaves when each level was empty.
                      if (levels.is_none() || py::len(levels) == 0) return py::bool_(true);
                      // Only the leaf level is looked at, so a tree whose sole node is the buffer
                      // node counts as empty.
                      return py::bool_(py::len(item(levels, 0)) == 0);
                  })
        .ret("bool");
}

// ---------------------------------------------------------------- tree data

qm::Fn m_get_tree_data() {
    return qm::Fn(
        "get_tree_data",
        {P("self"), P("level").none(), P("allow_pickle").dflt(py::bool_(true))},
        [](qm::Args& a) -> py::object {
            py::handle s = a.self();
            py::object levels = s.attr("tree");
            // Gives an absent tree one empty leaf level, so that reading level 0 below works and a
            // lone buffer node can still be exported.
            if (levels.is_none() || py::len(levels) == 0) {
                py::list empty;
                empty.append(py::list());
                levels = empty;
            }
            // All slots are checked before any node is converted, so an unfinished tree raises
            // before any export work is done.
            for (py::handle level : levels)
                for (py::handle slot : level)
                    if (slot.is_none())
                        qm::raise(PyExc_RuntimeError,
                                  "Tree data cannot be written while nodes of the tree are still "
                                  "being built");
            py::object leaves = item(levels, 0);
            py::object buffer = s.attr("buffer_node");
            bool has_leaf = py::len(leaves) > 0;
            // None means there is nothing to save: neither a leaf nor a buffer node.
            if (!has_leaf && buffer.is_none()) return py::none();

            py::object np = qm::g("np");
            py::list models;
            // One node stands for the whole tree: its index and weight types are recorded once in
            // meta and applied to every node on load. The first leaf is preferred, with the buffer
            // node used only when there are no leaves.
            py::object rep = has_leaf ? item(leaves, 0) : buffer;
            py::dict meta;
            // dtype.str is a text form such as "<i8" that includes the byte order and that
            // np.dtype can read back.
            meta["indexes_dtype"] = np.attr("asarray")(rep.attr("indexes")).attr("dtype").attr("str");
            meta["weights_dtype"] = np.attr("asarray")(rep.attr("weights")).attr("dtype").attr("str");
            py::dict data;
            long i = 0;
            for (py::handle level : levels) {
                py::list nodes;
                for (py::handle node : level) nodes.append(node_to_data(node, a[2], models));
                // Levels are keyed by their stored number, leaves at 0, and the loader sorts these
                // keys to restore the order.
                data[py::int_(i++)] = nodes;
            }
            // The buffer node's model goes into the same list as the others, so this must run
            // before `models` is put into the result.
            py::object buffer_dict =
                buffer.is_none() ? py::object(py::none()) : node_to_data(buffer, a[2], models);
            py::dict out;
            out["data"] = data;
            out["meta"] = meta;
            out["buffer_node"] = buffer_dict;
            out["models"] = models;
            // tolist turns the ids into plain Python numbers, and integers of any size come
            // through exactly. seen_from_data picks the array type again on load.
            out["seen_cleaning_samples"] =
                np.attr("asarray")(s.attr("seen_cleaning_samples")).attr("tolist")();
            return std::move(out);
        });
}

qm::Fn p_load_tree_data() {
    return qm::Fn("_load_tree_data", {P("self"), P("data").typed("dict")},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      py::dict data = py::reinterpret_borrow<py::dict>(a[1]);
                      py::object meta = item(data, py::str("meta"));
                      py::object levels_data = item(data, py::str("data"));
                      py::object buffer = data.attr("get")("buffer_node");
                      py::object stored_models = data.attr("get")("models");
                      // The export holds (id, model) pairs, which dict() turns into a lookup
                      // table; a mapping is accepted as well. Without stored models the table is
                      // empty and nodes load with model None.
                      py::dict models = truthy(stored_models)
                                            ? py::dict(builtins().attr("dict")(stored_models))
                                            : py::dict();
                      py::object seen = data.attr("get")("seen_cleaning_samples");

                      py::list levels;
                      // Sorting puts the leaf level first again, whatever order the keys were
                      // stored in.
                      py::list keys = builtins().attr("sorted")(levels_data);
                      for (py::handle key : keys) {
                          py::list nodes;
                          for (py::handle nd : item(levels_data, key))
                              nodes.append(node_from_data(s, nd, meta, models));
                          levels.append(nodes);
                      }
                      // The tree and buffer node must be assigned before the seen samples are
                      // rebuilt, because seen_from_data may collect ids from both through
                      // held_ids.
                      s.attr("tree") = levels;
                      // None, as exported for a tree without a buffer node, and an empty dict both
                      // load as no buffer node.
                      if (PyDict_Check(buffer.ptr()) && truthy(buffer))
                          s.attr("buffer_node") = node_from_data(s, buffer, meta, models);
                      else
                          s.attr("buffer_node") = py::none();
                      // Data saved without seen samples loads with none seen.
                      s.attr("seen_cleaning_samples") =
                          seen_from_data(s, seen, item(meta, py::str("indexes_dtype")));
                      return py::none();
                  });
}

// ---------------------------------------------------------------- addressing and navigation

qm::Fn m_get_max_level() {
    return qm::Fn("get_max_level", {P("self")}, [](qm::Args& a) -> py::object {
        py::handle s = a.self();
        if (truthy(s.attr("is_empty")())) return py::int_(0);
        long n = static_cast<long>(py::len(s.attr("tree")));
        // The number of the root level in leaves-first numbering: 2 for three levels, 0 for a
        // single one.
        return py::int_(n - 1 > 0 ? n - 1 : 0);
    });
}

qm::Fn p_get_node() {
    return qm::Fn("_get_node",
                  {P("self"), P("level").typed("int"), P("index").typed("int"), P("root_zero")},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      // Any negative index means the buffer node, which lies outside the levels;
                      // `level` is then ignored. _traverse_buffer uses index -1 for it in the same
                      // way.
                      if (a[2] < py::int_(0)) return s.attr("buffer_node");
                      return item(item(level_view(s, truthy(a[3])), a[1]), a[2]);
                  })
        .ret("Node");
}

Static p_is_buffer_node() {
    return {qm::Fn("_is_buffer_node", {P("node_id")}, [](qm::Args& a) -> py::object {
        return py::bool_(equal(a[0], qm::g("BUFFER_NODE_ID")));
    })};
}

qm::Fn p_init_n_represents() {
    return qm::Fn("_init_n_represents", {P("self")}, [](qm::Args& a) -> py::object {
        // The neutral starting value for _add_n_represents: an empty dict for counts per class, or
        // 0 for a plain number. Both operands of a sum must have the same form.
        if (truthy(a.self().attr("is_classification"))) return py::dict();
        return py::int_(0);
    });
}

Static p_add_n_represents() {
    return {qm::Fn("_add_n_represents", {P("n_rep1"), P("n_rep2")}, [](qm::Args& a) -> py::object {
        // The first operand decides the form for both.
        if (!PyDict_Check(a[0].ptr())) return a[0] + a[1];
        py::dict out;
        py::object zero = py::int_(0);
        for (py::handle src : {a[0], a[1]})
            for (py::handle key : py::list(src.attr("keys")()))
                if (!out.contains(key))
                    out[key] = a[0].attr("get")(key, zero) + a[1].attr("get")(key, zero);
        return std::move(out);
    })};
}

Static p_divide_n_represents() {
    return {qm::Fn("_divide_n_represents", {P("n_rep"), P("denominator")},
                   [](qm::Args& a) -> py::object {
                       // True division, so whole counts may become fractions: {0: 3, 1: 2} divided
                       // by 2 gives {0: 1.5, 1: 1.0}.
                       py::object div = py::module_::import("operator").attr("truediv");
                       if (!PyDict_Check(a[0].ptr())) return div(a[0], a[1]);
                       py::dict out;
                       for (auto kv : py::reinterpret_borrow<py::dict>(a[0]))
                           out[kv.first] = div(kv.second, a[1]);
                       return std::move(out);
                   })};
}

qm::Fn m_get_tree_sum_build_indexes() {
    return qm::Fn("get_tree_sum_build_indexes", {P("self"), P("level").dflt(py::int_(0))},
                  [](qm::Args& a) -> py::object {
                      py::object res = a.self().attr("get_all_nodes_at_some_generalised_level")(
                          py::arg("level") = a[1]);
                      size_t total = 0;
                      // Element 0 of the result holds the nodes covering the tree at that level,
                      // and element 3 the buffer node or None.
                      for (py::handle node : item(res, 0))
                          total += py::len(node.attr("build_indexes"));
                      py::object buffer = item(res, 3);
                      // Buffer samples are added whichever level is asked for.
                      if (!buffer.is_none()) total += py::len(buffer.attr("build_indexes"));
                      return py::int_(total);
                  });
}

qm::Fn p_reset_tree() {
    return qm::Fn("_reset_tree", {P("self")}, [](qm::Args& a) -> py::object {
        py::list levels;
        levels.append(py::list());
        // Only the levels are cleared; the buffer node, the node cache and the seen samples stay
        // as they are.
        a.self().attr("tree") = levels;
        return py::none();
    });
}

qm::Fn p_read_data() {
    return qm::Fn("_read_data", {P("self")},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      // The chunk size is read at call time, so a size set just before is the one
                      // used.
                      return s.attr("data_manager").attr("read_data")(s.attr("chunk_size"));
                  })
        .ret("Iterable");
}

qm::Fn m_is_dirty() {
    return qm::Fn("is_dirty", {P("self")},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      for (py::handle level : s.attr("tree"))
                          for (py::handle node : level)
                              if (!node.is_none() && truthy(node.attr("dirty")))
                                  return py::bool_(true);
                      py::object buffer = s.attr("buffer_node");
                      py::object layer = s.attr("blockfeed");
                      // Without a chunk layer the buffer node's own flag decides.
                      bool buffered = layer.is_none() || truthy(layer.attr("has_buffer")());
                      // When a chunk layer exists but holds no rows, the buffer node is
                      // disregarded even if its flag is set.
                      if (buffered && !buffer.is_none())
                          return py::bool_(truthy(buffer.attr("dirty")));
                      return py::bool_(false);
                  })
        .ret("bool");
}

qm::Fn p_get_parent() {
    return qm::Fn("_get_parent",
                  {P("self"), P("level_idx"), P("node_idx"), P("as_idx").dflt(py::bool_(false))},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      py::object levels = s.attr("tree");
                      // Levels are numbered leaves first here, so a parent is one level up at the
                      // index divided by leaf_factor, rounded down. With leaf_factor 2, node 5 of
                      // level 0 has its parent at (1, 2).
                      py::object p = a[1] + py::int_(1);
                      // A node on the top level has no parent.
                      if (!(p < py::int_(py::len(levels)))) return py::none();
                      py::object f = py::module_::import("operator").attr("floordiv")(
                          a[2], s.attr("leaf_factor"));
                      py::object parents = item(levels, p);
                      // The parent's place may not be filled yet, as happens while a group of
                      // siblings is incomplete; that also gives None, in both return forms.
                      if (!(f < py::int_(py::len(parents)))) return py::none();
                      if (truthy(a[3])) return py::make_tuple(p, f);
                      return item(parents, f);
                  });
}

qm::Fn m_get_children() {
    return qm::Fn("get_children",
                  {P("self"), P("level"), P("node_idx"), P("root_zero").dflt(py::bool_(false)),
                   P("as_idx").dflt(py::bool_(false))},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      bool root_zero = truthy(a[3]);
                      py::object view = level_view(s, root_zero);
                      long n = static_cast<long>(py::len(view));
                      // Positions are whole numbers: anything else is refused with TypeError.
                      py::object as_index = py::module_::import("operator").attr("index");
                      long level = as_index(a[1]).cast<long>();
                      long node_idx = as_index(a[2]).cast<long>();
                      long child;
                      // The direction towards the leaves depends on the numbering: up by one with
                      // the root at 0, down by one with the leaves at 0. The leaf level itself has
                      // no children.
                      if (root_zero) {
                          if (level == n - 1) return py::list();
                          child = level + 1;
                      } else {
                          if (level == 0) return py::list();
                          child = level - 1;
                      }
                      // Python would read a negative level as counting from the end and return
                      // nodes of an unrelated level, so it is refused.
                      if (child < 0) qm::raise(PyExc_IndexError, "Negative index");
                      long k = s.attr("leaf_factor").cast<long>();
                      // Inverse of the division in _get_parent: with leaf_factor 3, node 1 has the
                      // children 3, 4 and 5.
                      long start = k * node_idx;
                      py::list out;
                      // The index form lists all leaf_factor positions, whether or not nodes exist
                      // there; the node form below returns only what is present.
                      if (truthy(a[4])) {
                          for (long i = 0; i < k; ++i)
                              out.append(py::make_tuple(child, start + i));
                          return std::move(out);
                      }
                      // A slice past the end is cut short instead of failing, so a partly filled
                      // group gives fewer nodes and an unfilled one an empty list.
                      return item(item(view, child),
                                  builtins().attr("slice")(start, start + k));
                  })
        .ret("Union[Iterable[Node], Iterable[Tuple]]");
}

qm::Fn p_where_is_node() {
    return qm::Fn("_where_is_node",
                  {P("self"), P("node_id"), P("root_zero").dflt(py::bool_(false))},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      py::object view = level_view(s, truthy(a[2]));
                      // The buffer node is in no level, so it gets this fixed position without a
                      // search and without a check that one exists.
                      if (equal(a[1], qm::g("BUFFER_NODE_ID"))) return py::make_tuple(-1, 0);
                      long l = 0;
                      for (py::handle level : view) {
                          long i = 0;
                          for (py::handle node : level) {
                              if (!node.is_none() && equal(node.attr("node_id"), a[1]))
                                  return py::make_tuple(l, i);
                              // Unfinished slots cannot match but are still counted, so the
                              // returned index is the true position in the level.
                              ++i;
                          }
                          ++l;
                      }
                      // An unknown id ends in StopIteration, not in a None result, so callers have
                      // to expect the exception.
                      qm::raise_bare(PyExc_StopIteration);
                  });
}

qm::Fn p_remove_empty_levels() {
    return qm::Fn("_remove_empty_levels", {P("self")}, [](qm::Args& a) -> py::object {
        py::list kept;
        // The remaining levels keep their order but move down to close gaps, which changes their
        // numbers. If all were empty, the tree becomes [] rather than [[]].
        for (py::handle level : a.self().attr("tree"))
            if (py::len(level) > 0) kept.append(level);
        a.self().attr("tree") = kept;
        return py::none();
    });
}

// ---------------------------------------------------------------- chunk and coreset sizing

qm::Fn p_update_chunks_params() {
    return qm::Fn(
        "_update_chunks_params", {P("self"), P("chunk_size"), P("coreset_size")},
        [](qm::Args& a) -> py::object {
            py::handle s = a.self();
            // Goes through the property setter, which converts to int and stores the value in
            // tree_params.
            s.attr("chunk_size") = a[1];
            py::object layer = s.attr("blockfeed");
            // An attached chunk layer holds its own copy of the size and must follow the change,
            // except in a multitree, where it is left alone.
            if (!truthy(s.attr("is_multitree")) && !layer.is_none())
                layer.attr("chunk_size") = a[1];
            py::object sp = s.attr("sample_params");
            bool classification_params = is_instance(sp, qm::g("CoresetSampleParamsClassification"));
            // Per-class sizes without a total are a complete setting, so neither a total size nor
            // the mutability flag is changed.
            if (s.attr("coreset_size").is_none() && classification_params &&
                truthy(attr_or_none(sp, "class_size")))
                return py::none();
            // A proposed size is only taken when none is set and the tree allows it; an existing
            // size wins. The property setter also raises it to the class total if needed.
            if (!a[2].is_none() && truthy(s.attr("is_mutable_coreset_size")) &&
                s.attr("coreset_size").is_none())
                s.attr("coreset_size") = a[2];
            py::object size = s.attr("coreset_size");
            // A size given to the constructor did not pass through the coreset_size setter, so the
            // lower bound is applied here: class sizes 100 and 50 lift a size of 120 to 150 in
            // both records. The is_int test leaves out None and other non-integer sizes.
            if (truthy(qm::g("is_int")(size)) && has_class_sizes(sp)) {
                py::object total = sum_class_sizes(sp);
                if (size < total) {
                    s.attr("tree_params").attr("coreset_size") = total;
                    sp.attr("coreset_size") = total;
                }
            }
            // Freezing comes last on purpose. Doing it before the assignment above would make
            // is_mutable_coreset_size false and keep the proposed size from being taken.
            if (truthy(qm::g("utils").attr("is_simple_chunk_size")(s.attr("chunk_size"))))
                s.attr("is_mutable_coreset_size") = py::bool_(false);
            return py::none();
        });
}

// ---------------------------------------------------------------- traversal and heads

qm::Fn p_traverse_tree() {
    return qm::Fn(
               "_traverse_tree",
               {P("self"), P("level").typed("int").dflt(py::int_(0)),
                P("node_idx").typed("int").dflt(py::int_(0)),
                P("is_orphan_head").ann("bool").dflt(py::bool_(false)),
                P("print_lines").typed("list").none(), P("graph").ann("nx.DiGraph").none(),
                P("father_graph_node_str").typed("str").none(),
                P("get_empty").ann("bool").dflt(py::bool_(false))},
               [](qm::Args& a) -> py::object {
                   py::handle s = a.self();
                   // Positions in the whole traversal use root-first numbering, so keys in visited
                   // and heads are not indexes into self.tree.
                   py::object view = reversed_levels(s.attr("tree"));
                   py::set visited;
                   py::dict heads;
                   long level = a[1].cast<long>();
                   long node_idx = a[2].cast<long>();
                   // An empty tree gives an empty set and an empty dict, which callers can merge
                   // without a special case.
                   if (py::len(view) == 0 || py::len(item(view, level)) == 0)
                       return py::make_tuple(visited, heads);
                   py::object node = item(item(view, level), node_idx);
                   bool orphan = truthy(a[3]);
                   // Only the node a walk starts from can be a head: the main root at (0, 0), or
                   // an orphan the caller marks as such. The recursive calls pass is_orphan_head
                   // as false.
                   bool is_head = (level == 0 && node_idx == 0) || orphan;
                   py::object label = s.attr("_node_id_str")(is_head, level, node_idx);
                   py::handle print_lines = a[4];
                   py::handle graph = a[5];
                   if (!print_lines.is_none())
                       print_lines.attr("append")(
                           s.attr("_generate_print_line")(is_head, level, node, label));
                   py::tuple pos = py::make_tuple(level, node_idx);
                   // Marked even if the node is empty, so _traverse_orphans does not take a node
                   // of an already walked sub-tree for a new head.
                   visited.add(pos);
                   // An empty head is left out unless get_empty is set, but its children are still
                   // walked.
                   if (is_head && (!truthy(node.attr("is_empty")()) || truthy(a[7])))
                       heads[pos] = node.attr("n_represents");
                   py::object graph_name = py::none();
                   py::object count_text = py::none();
                   // The graph texts are computed only when a graph is given; graph_name otherwise
                   // stays None and is passed down as such.
                   if (!graph.is_none()) {
                       py::object strs = s.attr("_graph_strs")(node, label);
                       count_text = item(strs, 0);
                       graph_name = item(strs, 1);
                       s.attr("_add_plot_standard_node")(graph, graph_name, is_head);
                       // Orphan heads have no parent edge, so hidden nodes are added for them to
                       // the graph.
                       if (orphan)
                           s.attr("_add_plot_hidden_nodes")(graph, graph_name, label, level);
                       if (!a[6].is_none())
                           s.attr("_add_plot_standard_edge")(graph, a[6], graph_name);
                   }
                   // The numbering flag must match the one used here. The node form is requested,
                   // so only children that exist are walked.
                   py::object children = s.attr("get_children")(level, node_idx,
                                                                py::arg("root_zero") = true);
                   if (py::len(children) == 0 && !graph.is_none())
                       s.attr("_add_plot_leaf")(
                           graph, graph_name,
                           py::str(label) + py::str(".leaf\n#samples=") + py::str(count_text));
                   long k = s.attr("leaf_factor").cast<long>();
                   long c = 0;
                   // Just the number of children matters: the recursive call finds each node again
                   // by position. Node 2 with leaf_factor 3 leads to indexes 6, 7 and 8, the same
                   // arithmetic as in get_children.
                   for (py::handle child : children) {
                       (void)child;
                       // get_empty is not passed on, which changes nothing because nodes below the
                       // start are not heads.
                       py::object res = s.attr("_traverse_tree")(
                           py::arg("level") = level + 1, py::arg("node_idx") = node_idx * k + c,
                           py::arg("is_orphan_head") = false, py::arg("print_lines") = print_lines,
                           py::arg("graph") = graph, py::arg("father_graph_node_str") = graph_name);
                       merge_into(visited, heads, item(res, 0), item(res, 1));
                       ++c;
                   }
                   return py::make_tuple(visited, heads);
               })
        .ret("tuple");
}

qm::Fn p_traverse_orphans() {
    return qm::Fn(
               "_traverse_orphans",
               {P("self"), P("heads").typed("dict"), P("print_lines").typed("list").none(),
                P("graph").ann("nx.DiGraph").none(), P("get_empty").ann("bool").dflt(py::bool_(false))},
               [](qm::Args& a) -> py::object {
                   py::handle s = a.self();
                   // Walks the levels from the root down, so an orphan sub-tree is met at its
                   // topmost node first and that node becomes the head.
                   py::object view = reversed_levels(s.attr("tree"));
                   py::set visited;
                   long k = s.attr("leaf_factor").cast<long>();
                   long n = static_cast<long>(py::len(view));
                   for (long l = 0; l < n; ++l) {
                       long len = static_cast<long>(py::len(item(view, l)));
                       // First index past the main root's sub-tree: leaf_factor ** l.
                       long first = 1;
                       // The main root covers leaf_factor ** l nodes at level l. With leaf_factor
                       // 2 and root-first level lengths 1, 3 and 7, node (1, 2) is an orphan head
                       // covering (2, 4) and (2, 5), and (2, 6) is a head by itself. The loop
                       // stops once `first` passes the level length, which also keeps the product
                       // small.
                       for (long j = 0; j < l && first <= len; ++j) first *= k;
                       for (long i = first; i < len; ++i) {
                           py::tuple pos = py::make_tuple(l, i);
                           // The position belongs to an orphan sub-tree that was walked from a
                           // higher level.
                           if (visited.contains(pos)) continue;
                           py::object res = s.attr("_traverse_tree")(
                               py::arg("level") = l, py::arg("node_idx") = i,
                               py::arg("is_orphan_head") = true, py::arg("print_lines") = a[2],
                               py::arg("graph") = a[3], py::arg("get_empty") = a[4]);
                           // The caller's heads dict is filled in place; visited stays local and
                           // holds orphan sub-trees only.
                           merge_into(visited, a[1], item(res, 0), item(res, 1));
                       }
                   }
                   return py::none();
               })
        .ret("None");
}

qm::Fn p_traverse_buffer() {
    return qm::Fn(
               "_traverse_buffer",
               {P("self"), P("heads").typed("dict"), P("print_lines").typed("list").none(),
                P("graph").ann("nx.DiGraph").none()},
               [](qm::Args& a) -> py::object {
                   py::handle s = a.self();
                   py::object buffer = s.attr("buffer_node");
                   // An empty buffer node adds no head, no line and no graph node.
                   if (buffer.is_none() || truthy(buffer.attr("is_empty")())) return py::none();
                   // In root-first numbering this is the leaf level. Together with index -1 it
                   // makes a key that no regular node can have, since their indexes start at 0.
                   long level = static_cast<long>(py::len(s.attr("tree"))) - 1;
                   py::object label = s.attr("_node_id_str")(true, level, -1);
                   a[1].attr("__setitem__")(py::make_tuple(level, -1), buffer.attr("n_represents"));
                   if (!a[2].is_none()) {
                       a[2].attr("append")(s.attr("_generate_print_line")(true, level, buffer, label));
                       py::object layer = s.attr("blockfeed");
                       // Without a chunk layer only the buffer node is known.
                       py::object ids = py::str("only buffer node available");
                       // The first element of the layer's buffer holds the sample ids of the rows
                       // not yet in a chunk.
                       if (!layer.is_none() && truthy(layer.attr("has_buffer")()))
                           ids = item(layer.attr("get_buffer")(), 0);
                       a[2].attr("append")(py::str("idxs_buffer=") + py::repr(ids));
                   }
                   if (!a[3].is_none()) {
                       // Graph and text output are independent; either, both or neither may be
                       // requested.
                       py::object name = item(s.attr("_graph_strs")(buffer, label), 1);
                       s.attr("_add_plot_buffer_node")(a[3], name);
                       s.attr("_add_plot_hidden_nodes")(a[3], name, label, level);
                   }
                   return py::none();
               })
        .ret("None");
}

qm::Fn p_get_tree_heads() {
    return qm::Fn("_get_tree_heads",
                  {P("self"), P("with_buffer").dflt(py::bool_(true)),
                   P("get_empty").dflt(py::bool_(false))},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      // Starts at the main root, and the dict it returns is then extended in place
                      // by the two calls below. The result maps root-first (level, index)
                      // positions to n_represents, in the order main root, orphans, buffer.
                      py::object heads =
                          item(s.attr("_traverse_tree")(py::arg("get_empty") = a[2]), 1);
                      s.attr("_traverse_orphans")(heads, py::arg("get_empty") = a[2]);
                      // get_empty does not apply to the buffer: an empty buffer node is left out
                      // regardless.
                      if (truthy(a[1])) s.attr("_traverse_buffer")(heads);
                      return heads;
                  });
}

}  // namespace tree
