// quilmarest.services.coreset_tree._mixin: the mixins the public coreset services are made of.
#include "qm/qm.hpp"
#include "service_docs.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using qm::P;
using qm::truthy;

namespace {

// Looks a Python builtin up by name at the moment of the call, so that list, max, super and the
// like act on Python objects with Python's own rules. A max taken this way compares two Python
// integers without first narrowing them to a C++ type.
py::object B(const char* name) { return qm::builtin(name); }
// numpy under the name the module initialiser imports it by; that import has to have run before
// the first call.
py::object np() { return qm::g("np"); }

// Every operation of this module reports argument-count errors in the compiled style.
qm::Fn F(const std::string& name, std::vector<qm::Param> params, qm::Impl impl) {
    qm::Fn f(name, std::move(params), std::move(impl));
    f.compiled();
    return f;
}

qm::Param Int(const char* name) { return P(name).typed("int"); }
// An int parameter for which None is a legal value. Code that receives one has to pass None on or
// test for it before doing arithmetic with it.
qm::Param IntOr(const char* name) { return P(name).typed("int").none(); }
// The C++ default is boxed as a Python float, so the default seen from Python stays a float even
// when its value is a whole number.
qm::Param Float(const char* name, double def) {
    return P(name).ann("float").chk(qm::Check::FloatConv).dflt(py::float_(def));
}

// Makes a new list from the iterable, and callers depend on it being a copy: levels_from_root
// reverses it in place without touching the tree, and load_estimator walks a list of keys while it
// changes the dictionary they came from.
py::object list_of(py::handle iterable) { return B("list")(iterable); }
// Subscripts with a C++ index by Python's rules, where a negative index counts from the end;
// estimate_leaf_sensitivities uses -1 to reach the task submitted last.
py::object at(py::handle c, long i) { return qm::item(c, i); }
// Needed for calls with a literal 0. With the long and const char* overloads alone, 0 converts
// equally well to an integer or to a null pointer and the call would be ambiguous; an exact match
// on int settles it.
py::object at(py::handle c, int i) { return qm::item(c, static_cast<long>(i)); }
py::object at(py::handle c, const char* key) { return qm::item(c, py::str(key)); }
Py_ssize_t length(py::handle obj) { return py::len(obj); }

// A drawn sample the data manager does not hold is an error, never a smaller sample. `ids`
// are distinct.
void check_all_served(py::handle ids, py::handle dset, const char* what) {
    py::object asked = py::reinterpret_borrow<py::object>(ids);
    // The mask has one entry for each asked id, true where that id is among the ids the data
    // manager returned. The order of the returned rows therefore does not matter here.
    py::object held = qm::g("id_mask")(asked, dset.attr("ind"));
    // Counts the ids that were not served: 5 asked with 4 of them found gives 1, and the call
    // raises. The count is right because the ids are distinct; callers pass ids that have already
    // been made unique.
    Py_ssize_t missing = length(asked) - py::int_(held.attr("sum")()).cast<Py_ssize_t>();
    if (missing > 0)
        qm::raise(PyExc_ValueError, qm::str(qm::format(
                                        "The data manager does not hold {} of the {} samples "
                                        "drawn for {}",
                                        py::int_(missing), py::int_(length(asked)), py::str(what))));
}

// A node's sample ids as one array: ids held as numbers become int64, as the data managers
// take them; ids of any other kind (text) stay as they are: read as numbers they would fail,
// or name other samples ("007" as 7).
py::object sample_ids(py::handle ids) {
    // The conversion to an array comes first, since the decision below is made on the array's
    // dtype kind and not on single ids.
    py::object arr = np().attr("asarray")(ids);
    // An empty list becomes a float64 array in numpy, and concatenating that with int64 ids would
    // turn all of them into floats. An empty int64 array adds no rows and leaves the joined dtype
    // alone.
    if (length(arr) == 0) return np().attr("zeros")(0, py::arg("dtype") = "int64");
    std::string kind = py::str(arr.attr("dtype").attr("kind"));
    bool numeric = kind == "i" || kind == "u" || kind == "f" || kind == "b";
    // An object array says nothing about its contents, so pandas inspects the values. Just an
    // array made up of integers passes: a text among them, or a missing value (skipna is false, so
    // it is not skipped), gives another answer and the ids stay as they are.
    if (kind == "O")
        numeric = qm::compare(qm::g("pd").attr("api").attr("types").attr("infer_dtype")(arr, py::arg("skipna") = false),
                              py::str("integer"), Py_EQ);
    // With copy=False numpy hands back the same array when it is int64 already, so the result may
    // share memory with the node's own ids. Treat it as read-only.
    return numeric ? arr.attr("astype")("int64", py::arg("copy") = false) : arr;
}

// The tree at `tree_idx` of the service's trees.
py::object tree_at(py::handle self, py::handle tree_idx) { return qm::item(self.attr("trees"), tree_idx); }

// tree.tree reversed: indexed by generalised level.
py::object levels_from_root(py::handle tree) {
    // tree.tree holds the leaves at index 0 and the root level last, the opposite of the
    // generalised level, where 0 is the root. With three stored levels, leaves, middle and root,
    // the reversed list gives the root at 0 and the leaves at 2. The reversal works on a copy, so
    // the tree keeps its own order.
    py::object levels = list_of(tree.attr("tree"));
    levels.attr("reverse")();
    return levels;
}

// Nodes under the training nodes of fit_params, at `level_of(address level)`. An address
// with a negative part is the tree's address of the buffer node, which has no nodes below.
template <typename LevelOf>
py::list nodes_under_training(py::handle tree, py::handle addresses, LevelOf level_of) {
    // The reversed list is built once per call and shared by the addresses that follow.
    py::object levels = levels_from_root(tree);
    py::list nodes;
    for (py::handle lvl_idx : addresses) {
        // Either part being negative is enough to mark the buffer. The test has to come before
        // nodes_below, which would otherwise be given an address that names no place in the
        // levels.
        if (at(lvl_idx, 0).cast<long>() < 0 || at(lvl_idx, 1).cast<long>() < 0) {
            py::object buffer = tree.attr("buffer_node");
            // An address of the buffer is passed over quietly when the tree has no buffer node at
            // the moment, so the result can hold fewer nodes than there are addresses.
            if (!buffer.is_none()) nodes.append(buffer);
            continue;
        }
        // The caller decides how deep to go for each address. Resampling takes the deeper of its
        // own level and the address level, refinement goes to the leaves whatever the address
        // level is.
        py::object below = level_of(at(lvl_idx, 0));
        // nodes_below yields (level, index) addresses, which are then resolved against the
        // reversed levels. Nodes come out grouped by training address, in the order of the
        // addresses, and no step here removes duplicates: training addresses that overlap would
        // yield a node twice.
        for (py::handle addr : qm::g("nodes_below")(lvl_idx, below))
            nodes.append(qm::item(at(levels, at(addr, 0).cast<long>()), at(addr, 1)));
    }
    return nodes;
}

// time.time as a Python float. It is the wall clock, so differences between two readings serve
// progress messages and should not steer any logic.
py::object now() { return qm::g("time")(); }

// "<seconds>.3f seconds" in yellow.
py::object seconds_since(py::handle t0) {
    // t0 has to be a value from now(), as the subtraction is a plain Python one. An elapsed
    // 2.34567 is shown as "2.346 seconds".
    py::object elapsed = now() - py::reinterpret_borrow<py::object>(t0);
    py::str text = qm::format("{:.3f} seconds", elapsed);
    return qm::g("colored")(text, "yellow");
}

// localtime here is the helper imported from quilmarest.utils, not the function of the same name
// in Python's time module. Its result is formatted straight into the progress messages.
py::object stamp() { return qm::g("localtime")(); }

// Builds the keyword dictionary of a call that is passed on. Each pair gives the keyword and the
// position of the argument in the operation's own parameter list, where self is 0. The positions
// are written by hand, so inserting or moving a parameter means renumbering the pairs in the same
// operation; a wrong number would silently pass a neighbour's value.
py::dict kwargs_of(qm::Args& a, std::initializer_list<std::pair<const char*, int>> names) {
    py::dict kw;
    for (auto& n : names) kw[py::str(n.first)] = a.get(static_cast<size_t>(n.second));
    return kw;
}

// ---------------------------------------------------------------- supervised builds

// Hands the call on, by keyword, to the next class of the instance's order that defines it.
py::object forward(qm::Args& a, const char* name, const py::dict& kw) {
    // The two-argument form of super, with the class that owns the operation and the instance. The
    // lookup starts after the mixin in the instance's method resolution order, so the mixin has to
    // stand before the class that does the work. Looking the name up on self instead would find
    // the mixin's own method again and recurse.
    py::object sup = B("super")(a.owner(), a.self());
    // If no later class defines the name, this attribute access raises AttributeError, and it does
    // so before any argument has been used.
    py::object fn = sup.attr(name);
    return fn(**kw);
}

// One factory serves both the full and the partial build from files. The two differ just in the
// name, which selects the method forward looks up and the documentation entry, so a change to the
// parameters here changes both operations.
qm::Fn file_build(const char* name) {
    // The lambda keeps its own copy of the name because it lives as long as the Python function
    // does, well beyond this call. The default for reader_f is also fixed at this point:
    // pandas.read_csv is fetched when the function is built, so pandas must be imported before the
    // class is put together.
    std::string n(name);
    return F(name,
             {P("self"), P("file_path").ann("Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]]"),
              P("target_file_path").ann("Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]]").none(),
              P("reader_f").kwonly().dflt(qm::g("pd").attr("read_csv")),
              P("reader_kwargs").kwonly().typed("dict").none(),
              P("reader_chunk_size_param_name").kwonly().typed("str").none(),
              P("local_copy_dir").kwonly().typed("str").none(), P("seq").kwonly().ann("Any").none(),
              P("n_jobs").kwonly().typed("int").none(), P("verbose").kwonly().typed("int").dflt(py::int_(1))},
             [n](qm::Args& a) -> py::object {
                 // Arguments left out are passed on too, with the defaults declared above. The
                 // receiving method thus sees this signature's defaults and not its own.
                 py::dict kw = kwargs_of(a, {{"file_path", 1}, {"target_file_path", 2}, {"reader_f", 3},
                                             {"reader_kwargs", 4}, {"reader_chunk_size_param_name", 5},
                                             {"local_copy_dir", 6}, {"seq", 7}, {"n_jobs", 8}, {"verbose", 9}});
                 return forward(a, n.c_str(), kw);
             })
        .ret("CoresetTreeService")
        .doc(service_docs::operation_doc(name));
}

// Makes build_from_df and partial_build_from_df. The options after target_datasets are
// keyword-only, so they can be reordered here without breaking a caller's positional arguments, as
// long as the positions in the lambda follow.
qm::Fn df_build(const char* name) {
    std::string n(name);
    return F(name,
             {P("self"), P("datasets").ann("Union[Iterator[pd.DataFrame], pd.DataFrame]"),
              P("target_datasets").ann("Union[Iterator[Union[pd.DataFrame, pd.Series]], pd.DataFrame, pd.Series]").none(),
              P("seq").kwonly().ann("Any").none(), P("copy").kwonly().ann("bool").dflt(py::bool_(false)),
              P("n_jobs").kwonly().typed("int").none(), P("verbose").kwonly().typed("int").dflt(py::int_(1))},
             [n](qm::Args& a) -> py::object {
                 py::dict kw = kwargs_of(a, {{"datasets", 1}, {"target_datasets", 2}, {"seq", 3}, {"copy", 4},
                                             {"n_jobs", 5}, {"verbose", 6}});
                 return forward(a, n.c_str(), kw);
             })
        .ret("CoresetTreeService")
        .doc(service_docs::operation_doc(name));
}

// Makes build and partial_build, which take arrays. Unlike the file and frame variants, y has no
// None default here, while sample_weight, indices and props may be left out. Those three can also
// be given by position, so their order is part of the public signature.
qm::Fn array_build(const char* name) {
    std::string n(name);
    const char* arr = "Union[Iterable, Iterable[Iterable]]";
    return F(name,
             {P("self"), P("X").ann(arr), P("y").ann(arr), P("sample_weight").ann(arr).none(),
              P("indices").ann(arr).none(), P("props").ann(arr).none(), P("seq").kwonly().ann("Any").none(),
              P("copy").kwonly().ann("bool").dflt(py::bool_(false)), P("n_jobs").kwonly().typed("int").none(),
              P("verbose").kwonly().typed("int").dflt(py::int_(1))},
             [n](qm::Args& a) -> py::object {
                 py::dict kw = kwargs_of(a, {{"X", 1}, {"y", 2}, {"sample_weight", 3}, {"indices", 4}, {"props", 5},
                                             {"seq", 6}, {"copy", 7}, {"n_jobs", 8}, {"verbose", 9}});
                 return forward(a, n.c_str(), kw);
             })
        .ret("CoresetTreeService")
        .doc(service_docs::operation_doc(name));
}

// Makes the two builds that read from Databricks queries. It opens no connection itself: query,
// catalog, schema and http_path go unchanged to the next class in the instance's order.
qm::Fn databricks_build(const char* name) {
    std::string n(name);
    return F(name,
             {P("self"), P("query").ann("Union[str, List[str]]"), P("target_query").ann("Union[str, List[str]]").none(),
              P("catalog").kwonly().typed("str").none(), P("schema").kwonly().typed("str").none(),
              P("http_path").kwonly().typed("str").none(), P("seq").kwonly().ann("Any").none(),
              P("local_copy_dir").kwonly().ann("Union[str, os.PathLike]").none(),
              P("n_jobs").kwonly().typed("int").none(), P("verbose").kwonly().typed("int").dflt(py::int_(1))},
             [n](qm::Args& a) -> py::object {
                 py::dict kw = kwargs_of(a, {{"query", 1}, {"target_query", 2}, {"catalog", 3}, {"schema", 4},
                                             {"http_path", 5}, {"seq", 6}, {"local_copy_dir", 7}, {"n_jobs", 8},
                                             {"verbose", 9}});
                 return forward(a, n.c_str(), kw);
             })
        .ret("CoresetTreeService")
        .doc(service_docs::operation_doc(name));
}

// Differs from the builds in two ways: the reader options may be given by position, and the result
// is checked to be a dict before it reaches the caller.
qm::Fn file_insights() {
    return F("build_from_file_insights",
             {P("self"), P("file_path").ann("Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]]"),
              P("target_file_path").ann("Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]]").none(),
              P("reader_f").dflt(qm::g("pd").attr("read_csv")), P("reader_kwargs").ann("dict").none(),
              P("reader_chunk_size_param_name").ann("str").none()},
             [](qm::Args& a) -> py::object {
                 // The public parameter is called file_path, but the next class's method receives
                 // it as file_paths. The rename takes place here and once more in the
                 // documentation call below, so the two places have to change together. The order
                 // of the pairs is free, since the call is made by keyword.
                 py::dict kw = kwargs_of(a, {{"file_paths", 1}, {"reader_f", 3}, {"target_file_path", 2},
                                             {"reader_kwargs", 4}, {"reader_chunk_size_param_name", 5}});
                 return forward(a, "build_from_file_insights", kw);
             })
        .ret("dict")
        .ret_check(qm::Check::Dict)
        .doc(service_docs::operation_doc("build_from_file_insights", "", py::dict(py::arg("file_paths") = "file_path")));
}

// Forwards the frames and the optional targets by keyword. No seq, copy or n_jobs is offered here,
// so the receiving method's own defaults hold for such options.
qm::Fn df_insights() {
    return F("build_from_df_insights",
             {P("self"), P("datasets").ann("Union[Iterator[pd.DataFrame], pd.DataFrame]"),
              P("target_datasets").ann("Union[Iterator[pd.DataFrame], pd.DataFrame]").none()},
             [](qm::Args& a) -> py::object {
                 return forward(a, "build_from_df_insights", kwargs_of(a, {{"datasets", 1}, {"target_datasets", 2}}));
             })
        .ret("dict")
        .ret_check(qm::Check::Dict)
        .doc(service_docs::operation_doc("build_from_df_insights"));
}

// The target y is optional here, in contrast to the array build, where it must be given. None is
// passed on explicitly when it is left out.
qm::Fn array_insights() {
    return F("build_insights",
             {P("self"), P("X").ann("Union[Iterable, Iterable[Iterable]]"),
              P("y").ann("Union[Iterable, Iterable[Iterable]]").none()},
             [](qm::Args& a) -> py::object { return forward(a, "build_insights", kwargs_of(a, {{"X", 1}, {"y", 2}})); })
        .ret("dict")
        .ret_check(qm::Check::Dict)
        .doc(service_docs::operation_doc("build_insights"));
}

// ---------------------------------------------------------------- classifier queries

qm::Fn get_coreset() {
    // Takes the coreset through _get_tree_coreset and, when save_path is given, also writes it
    // through _save_coreset. The returned value is the one from the first call, in the form as_df
    // asked for, whether or not a file is written.
    return F("get_coreset",
             {P("self"), Int("tree_idx").dflt(py::int_(0)), Int("level").dflt(py::int_(0)),
              P("seq_from").ann("Any").none(), P("seq_to").ann("Any").none(),
              P("preprocessing_stage").ann("Union[str, None]").dflt(py::str("user")), Float("sparse_threshold", 0.01),
              P("as_df").ann("bool").dflt(py::bool_(false)), P("with_index").ann("bool").dflt(py::bool_(false)),
              P("inverse_class_weight").ann("bool").dflt(py::bool_(true)),
              P("save_path").ann("Union[str, os.PathLike]").none()},
             [](qm::Args& a) -> py::object {
                 py::handle self = a.self();
                 // Comes before the tree is touched, so an error it raises reaches the caller
                 // before any coreset work or file output has begun.
                 self.attr("_requires_tree")();
                 py::object cs = self.attr("_get_tree_coreset")(
                     py::arg("tree_idx") = a[1], py::arg("level") = a[2], py::arg("seq_from") = a[3],
                     py::arg("seq_to") = a[4], py::arg("preprocessing_stage") = a[5],
                     py::arg("sparse_threshold") = a[6], py::arg("as_df") = a[7], py::arg("with_index") = a[8],
                     py::arg("inverse_class_weight") = a[9]);
                 // The test is for a true value, so an empty path counts as no path and nothing is
                 // written.
                 if (truthy(a[10])) {
                     // The file holds the coreset returned: same range, same weights.
                     py::object data = truthy(a[7]) ? cs
                         : self.attr("_get_tree_coreset")(
                               py::arg("tree_idx") = a[1], py::arg("level") = a[2], py::arg("seq_from") = a[3],
                               py::arg("seq_to") = a[4], py::arg("preprocessing_stage") = a[5],
                               py::arg("sparse_threshold") = a[6], py::arg("as_df") = true,
                               py::arg("with_index") = a[8], py::arg("inverse_class_weight") = a[9]);
                     // The ready data is handed over through coreset_data. The level, stage and
                     // index options go along as well and have to match the ones the data was
                     // taken with. In the as_df=false case this means _get_tree_coreset ran twice,
                     // once for the caller and once as a frame for the file.
                     self.attr("_save_coreset")(a[10], py::arg("tree_idx") = a[1], py::arg("level") = a[2],
                                                py::arg("preprocessing_stage") = a[5], py::arg("with_index") = a[8],
                                                py::arg("coreset_data") = data);
                 }
                 return cs;
             })
        .ret("dict")
        .ret_check(qm::Check::Dict)
        .doc(service_docs::operation_doc("get_coreset"));
}

// Shared by get_cleaning_samples and its deprecated predecessor, so the two signatures cannot
// drift apart. A fresh vector is returned on each call, because F takes ownership of the one it is
// given.
std::vector<qm::Param> cleaning_params() {
    return {P("self"), IntOr("size"), P("class_size").typed("dict").none(),
            P("ignore_indices").ann("Iterable").none(), P("select_from_indices").ann("Iterable").none(),
            P("select_from_function").ann("Callable[[Iterable, Iterable, Union[Iterable, None], Union[Iterable, None]], Iterable[Any]]").none(),
            P("ignore_seen_samples").ann("bool").dflt(py::bool_(true))};
}

// The positions belong to the list in cleaning_params. A parameter added there has to be added
// here too, or it would be accepted from the caller and then dropped.
py::dict cleaning_kwargs(qm::Args& a) {
    return kwargs_of(a, {{"size", 1}, {"class_size", 2}, {"ignore_indices", 3}, {"select_from_indices", 4},
                         {"select_from_function", 5}, {"ignore_seen_samples", 6}});
}

// A thin public entry: it calls _requires_tree and leaves the selection to _get_cleaning_samples.
// No result check is attached, unlike get_coreset, whose result must be a dict.
qm::Fn get_cleaning_samples() {
    return F("get_cleaning_samples", cleaning_params(), [](qm::Args& a) -> py::object {
               a.self().attr("_requires_tree")();
               return a.self().attr("_get_cleaning_samples")(**cleaning_kwargs(a));
           })
        .ret("Union[ValueError, dict]")
        .doc(service_docs::operation_doc("get_cleaning_samples"));
}

// Kept for existing callers. It warns and then calls the public get_cleaning_samples by attribute,
// so an override in a subclass and the telemetry decorator on that method take effect here as
// well.
qm::Fn get_important_samples() {
    return F("get_important_samples", cleaning_params(), [](qm::Args& a) -> py::object {
               // Python hides DeprecationWarning by default in many contexts, so callers may not
               // see the message. When warnings are turned into errors, this line raises and no
               // samples are selected.
               qm::g("warnings").attr("warn")(
                   "get_important_samples() is deprecated and will be removed in the future. "
                   "Use get_cleaning_samples() instead.",
                   py::handle(PyExc_DeprecationWarning));
               return a.self().attr("get_cleaning_samples")(**cleaning_kwargs(a));
           })
        .ret("Union[ValueError, dict]")
        .doc(service_docs::operation_doc("get_important_samples"));
}

// Declares the public signature and passes its twelve arguments by keyword to
// _get_hyperparameter_tuning_data. Note the defaults that differ from get_coreset: level is None
// instead of 0, and as_df is true.
qm::Fn get_hyperparameter_tuning_data() {
    return F("get_hyperparameter_tuning_data",
             {P("self"), Int("tree_idx").dflt(py::int_(0)), IntOr("level"),
              P("validation_method").typed("str").dflt(py::str("cross validation")),
              P("preprocessing_stage").ann("Union[str, None]").dflt(py::str("user")), Float("sparse_threshold", 0.01),
              Float("validation_size", 0.2), P("seq_train_from").ann("Any").none(), P("seq_train_to").ann("Any").none(),
              P("seq_validate_from").ann("Any").none(), P("seq_validate_to").ann("Any").none(),
              P("inverse_class_weight").ann("bool").dflt(py::bool_(true)), P("as_df").ann("bool").dflt(py::bool_(true))},
             [](qm::Args& a) -> py::object {
                 a.self().attr("_requires_tree")();
                 py::dict kw = kwargs_of(a, {{"tree_idx", 1}, {"level", 2}, {"validation_method", 3},
                                             {"preprocessing_stage", 4}, {"sparse_threshold", 5},
                                             {"validation_size", 6}, {"seq_train_from", 7}, {"seq_train_to", 8},
                                             {"seq_validate_from", 9}, {"seq_validate_to", 10},
                                             {"inverse_class_weight", 11}, {"as_df", 12}});
                 return a.self().attr("_get_hyperparameter_tuning_data")(**kw);
             })
        .ret("Dict[str, Union[np.ndarray, FoldIterator, dict]]")
        .ret_check(qm::Check::Dict)
        .doc(service_docs::operation_doc("get_hyperparameter_tuning_data"));
}

// ---------------------------------------------------------------- resampling

qm::Fn get_resampling_level() {
    // Walks down from the root level and stops at the first level whose rows would not fit in
    // memory; the level before it is the answer. For each level the rows needed are the smaller of
    // two figures: the samples all resampling rounds could draw, and the build rows the nodes of
    // that level stand on.
    return F("_get_resampling_level",
             {P("self"), Int("n_rounds"), Int("tree_idx"), P("verbose").ann("bool").dflt(py::bool_(false))},
             [](qm::Args& a) -> py::object {
                 py::handle self = a.self();
                 bool verbose = truthy(a[3]);
                 py::object dm = self.attr("data_manager");
                 py::object n_features = dm.attr("n_features");
                 py::object n_features_expected = dm.attr("n_features_expected");
                 // The memory limit is worked out once, from n_features_expected and not from
                 // n_features, since the rows are held after preparation, where the expected
                 // column count applies. n_features is read just for the verbose line.
                 py::object max_in_mem = qm::g("evaluate_max_batch_size")(py::arg("n_features") = n_features_expected);
                 py::object leaf_level = self.attr("get_max_level")();
                 py::object tree = tree_at(self, a[2]);
                 long n_levels = leaf_level.cast<long>();
                 py::object n_rounds = a.get(1);
                 // The leaf level itself is not tested. With a deepest level of 3 the loop looks
                 // at 0, 1 and 2, and if all of them fit the answer is 2. A tree whose deepest
                 // level is 0 skips the loop and gives -1, which _get_resample_nodes lifts with
                 // its max against the requested level.
                 for (long lvl = 0; lvl < n_levels; ++lvl) {
                     py::object res = tree.attr("get_all_nodes_at_some_generalised_level")(py::arg("level") = lvl);
                     // The result of the level query is read by position: item 0 holds the nodes,
                     // item 3 the buffer node or None. The other resampling and refinement code
                     // reads the same two positions.
                     py::object nodes = at(res, 0), buffer = at(res, 3);
                     py::object sum_build = py::int_(0);
                     // Counts the rows the nodes were built from, not the rows of their coresets.
                     // The sum is a Python integer and cannot overflow.
                     for (py::handle node : nodes) sum_build = sum_build + py::int_(length(node.attr("build_indexes")));
                     py::object upper = self.attr("_get_level_specific_n_samples_upper_bound")(a[2], lvl);
                     // One round is taken off because _get_resample_training_data draws n_iter - 1
                     // samples as well; the two have to agree or the memory estimate no longer
                     // describes what is drawn. With n_rounds 10 and an upper bound of 2000 the
                     // draws come to at most 18000.
                     py::object max_sampled = upper * (n_rounds - py::int_(1));
                     // There cannot be more distinct rows to load than the nodes were built on.
                     // With 18000 possible draws and 12000 build rows the level needs 12000; with
                     // 50000 build rows it needs 18000.
                     py::object prefetch = B("min")(max_sampled, B("int")(sum_build));
                     // The buffer's size appears in the verbose line but takes no part in the
                     // comparison.
                     Py_ssize_t len_buffer = buffer.is_none() ? 0 : length(buffer.attr("build_indexes"));
                     // The comparison is strict, so a level that needs exactly the limit still
                     // counts as fitting.
                     bool overflow = qm::compare(prefetch, max_in_mem, Py_GT);
                     if (verbose) {
                         std::string line = "Resampling level calculation: [level " + std::to_string(lvl) + " of " +
                                            qm::str(leaf_level) + "], n_rounds=" + qm::repr(n_rounds) +
                                            ", n_samples_upper_bound=" + qm::repr(upper) +
                                            ", n_features=" + qm::repr(n_features) +
                                            ", n_features_expected=" + qm::repr(n_features_expected) +
                                            ", max_in_mem_samples=" + qm::repr(max_in_mem) +
                                            ", max_sampled_idxs=" + qm::repr(max_sampled) +
                                            ", sum_build_indexes=" + qm::repr(sum_build) +
                                            " [buffer EXCLUDED], len_buffer_build_indexes=" + std::to_string(len_buffer) +
                                            " [buffer EXCLUDED], max_tree_level_prefetch_samples=" + qm::repr(prefetch) +
                                            "=min(" + qm::str(max_sampled) + ", " + qm::str(sum_build) +
                                            "), max_tree_level_prefetch_samples > max_in_mem_samples=" +
                                            (overflow ? "True" : "False");
                         qm::print(py::str(line));
                     }
                     if (overflow) {
                         // At the root there is no level above to fall back on, so the call fails
                         // instead of returning -1.
                         if (lvl == 0)
                             qm::raise(PyExc_ValueError,
                                       "Training data for resampling cannot fit in coreset tree root level=0");
                         if (verbose)
                             qm::print(py::str("Resampling level calculation: returning level " +
                                               std::to_string(lvl - 1) + " (tree traversal)"));
                         // The last level that passed. With a limit of 20000 and needs of 12000,
                         // 18000 and 25000 at levels 0, 1 and 2, the walk stops at 2 and returns
                         // 1.
                         return py::int_(lvl - 1);
                     }
                 }
                 // Reached when no tested level overflowed. The result is one above the leaf
                 // level, the deepest level the loop examined.
                 py::object result = leaf_level - py::int_(1);
                 if (verbose)
                     qm::print(py::str("Resampling level calculation: returning level " + qm::str(result) +
                                       " (default maximum)"));
                 return result;
             })
        .ret("int")
        .ret_check(qm::Check::Int);
}

// Registered as a static method, hence the empty parameter list without self. Passed as n_iter,
// the value 10 leads to 9 drawn samples, because the drawing code works with one round less.
qm::Fn n_resampling_rounds() {
    return F("_n_resampling_rounds", {}, [](qm::Args&) -> py::object { return py::int_(10); })
        .ret("int")
        .ret_check(qm::Check::Int);
}

// Largest-remainder split of `budget` rows over nodes standing for `counts` samples: each
// node gets the whole part of its share and the rows left go to the largest remainders, so the
// sizes add up to the budget exactly. Remainders that tie share out the rows left evenly over
// the tied nodes (the first of them included): nodes of one size that outnumber the budget
// draw from the whole plan, not from its start. Integer arithmetic: no float error decides.
std::vector<long long> largest_remainder(long long budget, const std::vector<long long>& counts) {
    size_t n = counts.size();
    std::vector<long long> sizes(n, 0);
    // 128 bits are used since the product of a 64-bit budget and a 64-bit count can need up to 126
    // bits; in 64 bits it could overflow and give shares that are negative or far off.
    __int128 total = 0;
    for (long long c : counts) total += c;
    // With nothing to share or nothing to share it over, every node gets 0. This also guards the
    // division by total below, as a list of nodes that all stand for 0 samples ends here.
    if (total <= 0 || budget <= 0) return sizes;
    std::vector<__int128> rem(n);
    long long left = budget;
    for (size_t i = 0; i < n; ++i) {
        // A budget of 10 over counts 5, 3 and 3 (total 11) gives products 50, 30 and 30: whole
        // parts 4, 2 and 2, remainders 6, 8 and 8, and 2 rows left. The second and third nodes
        // have the larger remainders, so the sizes end as 4, 3 and 3.
        __int128 scaled = static_cast<__int128>(budget) * counts[i];
        sizes[i] = static_cast<long long>(scaled / total);
        rem[i] = scaled % total;
        left -= sizes[i];
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    // Sorts positions rather than sizes, so the result keeps the order of the input. The sort is
    // stable, which leaves nodes with equal remainders in plan order and makes the split
    // repeatable.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rem[a] > rem[b]; });
    // Goes through the groups of equal remainders from the largest down. The remainders add up to
    // left times total and each is below total, so fewer rows are left than there are nodes, and
    // one extra row per node is enough to use them up.
    for (size_t g = 0; g < n && left > 0;) {
        size_t e = g;
        while (e < n && rem[order[e]] == rem[order[g]]) ++e;
        long long tied = static_cast<long long>(e - g);
        long long take = std::min(left, tied);
        // Spreads the rows over the tied group at even steps. With 5 tied nodes and 2 rows, j
        // gives offsets 0 and 1*5/2 = 2, so the first and third nodes get one each. As take never
        // exceeds tied, the offsets are distinct and no node gets two.
        for (long long j = 0; j < take; ++j) ++sizes[order[g + static_cast<size_t>(j * tied / take)]];
        left -= take;
        g = e;
    }
    return sizes;
}

// Turns the split into a Python list that runs parallel to nodes. The weight of a node is
// n_represents_total, the samples it stands for, so a small coreset over many samples gets a large
// share.
py::list apportion(py::object upper, const py::list& nodes) {
    std::vector<long long> counts;
    for (py::handle n : nodes) counts.push_back(py::int_(n.attr("n_represents_total")).cast<long long>());
    py::list sizes;
    // The upper bound passes through Python's int first, so a fractional bound loses its fraction
    // before it is shared out.
    for (long long s : largest_remainder(py::int_(upper).cast<long long>(), counts)) sizes.append(py::int_(s));
    return sizes;
}

// Makes the plan for one resampling: the nodes to draw from and, in the same order, how many rows
// each gives per round. _get_resample_training_data reads the pair by position.
qm::Fn get_resample_nodes() {
    return F("_get_resample_nodes", {P("self"), Int("n_rounds"), Int("tree_idx"), Int("level")},
             [](qm::Args& a) -> py::object {
                 py::handle self = a.self();
                 py::object tree = tree_at(self, a[2]);
                 py::object rl = self.attr("_get_resampling_level")(py::arg("tree_idx") = a[2], py::arg("n_rounds") = a[1]);
                 // Never goes above the level that was asked for. When memory would allow just
                 // level 1 but level 2 is requested, nodes are taken at 2; when memory allows 3,
                 // the deeper level 3 is used.
                 py::object resampling_level = B("max")(rl, a[3]);
                 py::object fit_params = self.attr("fit_params");
                 py::list nodes;
                 // When the model was fitted on particular nodes, resampling keeps to the data
                 // under them. Without that entry the whole level is used.
                 if (qm::contains(fit_params, py::str("training_nodes_levels_indexes"))) {
                     nodes = nodes_under_training(tree, at(fit_params, "training_nodes_levels_indexes"),
                                                  [&](py::object l) { return B("max")(resampling_level, l); });
                 } else {
                     py::object res = tree.attr("get_all_nodes_at_some_generalised_level")(py::arg("level") = resampling_level);
                     for (py::handle n : at(res, 0)) nodes.append(n);
                     // The level query returns the buffer separately from the nodes, so it has to
                     // be added here or its samples would have no chance of being drawn. In the
                     // other branch the buffer joins when an address names it.
                     py::object buffer = at(res, 3);
                     if (!buffer.is_none()) nodes.append(buffer);
                 }
                 // The bound is taken for the requested level, a[3], and not for the deeper level
                 // the nodes come from. A round therefore draws as many rows as a coreset of the
                 // requested level may hold; going deeper changes where rows come from, not how
                 // many there are.
                 py::object upper = self.attr("_get_level_specific_n_samples_upper_bound")(a[2], a[3]);
                 return py::make_tuple(nodes, apportion(upper, nodes));
             });
}

// Draws the rounds' samples from the planned nodes, loads each distinct row once and prepares the
// rows in a single pass. The result keeps the distinct rows ("idxs_unq", "X_unq", "y_unq") apart
// from the draws ("idxs_all", "weights_all", "iter_idxs"), and _get_resample_iteration_data joins
// them again for one round. This way a row drawn in several rounds is held in memory once.
qm::Fn get_resample_training_data() {
    return F("_get_resample_training_data",
             {P("self"), Int("tree_idx"), Int("n_iter"), Int("level"), P("model").none(),
              P("params").typed("dict").none(), P("preprocessing_info").typed("dict").none(),
              Float("sparse_threshold", 0.01)},
             [](qm::Args& a) -> py::object {
                 py::handle self = a.self();
                 py::object plan = self.attr("_get_resample_nodes")(py::arg("tree_idx") = a[1], py::arg("n_rounds") = a[2],
                                                                    py::arg("level") = a[3]);
                 py::object plan_nodes = at(plan, 0), plan_sizes = at(plan, 1);
                 // Nodes and sizes are filtered together into two parallel vectors. The index k
                 // below means the same node in nodes, sizes, pres and iw_all.
                 std::vector<py::object> nodes, sizes;
                 Py_ssize_t np_ = length(plan_nodes);
                 for (Py_ssize_t i = 0; i < np_; ++i) {
                     py::object node = at(plan_nodes, static_cast<long>(i));
                     if (truthy(node.attr("is_empty")())) continue;
                     nodes.push_back(node);
                     sizes.push_back(at(plan_sizes, static_cast<long>(i)));
                 }
                 // One round fewer than n_iter is drawn. An n_iter of 1 would leave no parts to
                 // join, and numpy refuses to concatenate an empty list, so callers need at least
                 // 2.
                 long n_rounds = a[2].cast<long>() - 1;
                 py::object sample_all = self.attr("sample_all");
                 // Removed samples are never drawn: a node that kept them (it was not
                 // recomputed) draws from a copy of its coreset without them.
                 py::object dm = self.attr("data_manager");
                 // A data manager without get_removed counts as one with no removed samples; the
                 // empty list then skips the filtering for all nodes.
                 py::object removed = py::hasattr(dm, "get_removed") ? dm.attr("get_removed")()
                                                                      : py::object(py::list());
                 bool any_removed = length(removed) > 0;
                 std::vector<py::object> iw_all, pres;
                 for (size_t k = 0; k < nodes.size(); ++k) {
                     py::object coreset = nodes[k].attr("coreset");
                     // These ids run parallel to the rows of the node's coreset. The sampler
                     // returns positions, and this array turns a position into a sample id.
                     py::object pre = np().attr("asarray")(nodes[k].attr("preprocessed_indexes"));
                     if (any_removed) {
                         py::object gone = qm::g("id_mask")(pre, removed);
                         // Just the nodes that still hold a removed sample pay for the copy; the
                         // rest are sampled from the tree's own coreset.
                         if (truthy(gone.attr("any")())) {
                             py::object keep = np().attr("flatnonzero")(np().attr("logical_not")(gone));
                             // The copy has to be deep and come before _take_rows, which narrows
                             // the object it is called on. Without it the tree's own node would
                             // lose rows through what is meant to be a read.
                             coreset = py::module_::import("copy").attr("deepcopy")(coreset);
                             coreset.attr("_take_rows")(keep);
                             // The ids are narrowed with the same positions as the coreset. If one
                             // of the two were skipped, a sampled position would point at another
                             // sample's id.
                             pre = qm::item(pre, keep);
                         }
                     }
                     pres.push_back(pre);
                     // coreset_size is given as a pair of rounds and rows per round, so one call
                     // yields the draws of all rounds. Item 0 of the answer holds positions and
                     // item 1 weights, each indexed by round.
                     iw_all.push_back(coreset.attr("sample")(
                         py::arg("coreset_size") = py::make_tuple(n_rounds, sizes[k]), py::arg("sample_all") = sample_all));
                 }
                 py::list idx_parts, w_parts, r_parts;
                 // Rounds on the outside and nodes inside, so the joined arrays hold round 0 for
                 // all nodes, then round 1, and so on. The three lists grow in step, which keeps
                 // id, weight and round number of a draw at one position after concatenation.
                 for (long r = 0; r < n_rounds; ++r) {
                     for (size_t k = 0; k < nodes.size(); ++k) {
                         py::object pos = at(at(iw_all[k], 0), r);
                         py::object w = at(at(iw_all[k], 1), r);
                         idx_parts.append(qm::item(pres[k], pos));
                         w_parts.append(w);
                         // Tags each draw with its round, counted from 0. With n_iter 10 the tags
                         // run from 0 to 8, and these are the values _get_resample_iteration_data
                         // accepts as iteration.
                         r_parts.append(np().attr("full")(length(w), r, py::arg("dtype") = B("int")));
                     }
                 }
                 py::object idxs_all = np().attr("concatenate")(idx_parts);
                 py::object weights_all = np().attr("concatenate")(w_parts);
                 py::object r_nums_all = np().attr("concatenate")(r_parts);
                 // The same sample may be drawn in several rounds or from overlapping nodes.
                 // Making the ids unique keeps the load small and is also what check_all_served
                 // requires of its input.
                 py::object unq = qm::g("fast_1dim_unique")(idxs_all);
                 py::object dset = self.attr("data_manager").attr("get_by_index")(unq);
                 // Runs before the preparation, so a sample that could not be served is reported
                 // as such and is not mistaken for a row the preparation dropped.
                 check_all_served(unq, dset, "resampling");
                 py::object prep = qm::g("PreprocessingParams").attr("from_dict")(a[6]);
                 // No weights are passed: the rows are distinct samples here, while a weight
                 // belongs to a draw. The weights join in later, round by round.
                 py::object enc = self.attr("_prepare_encoded_data")(
                     dset.attr("X"), dset.attr("y"), py::arg("weights") = py::none(), py::arg("model") = a[4],
                     py::arg("params") = a[5], py::arg("preprocessing_params") = prep,
                     py::arg("sparse_threshold") = a[7]);
                 py::object data = at(enc, "data");
                 py::object ind_mask = at(data, 0), X_unq = at(data, 1), y_unq = at(data, 2);
                 // The rows may come back from the data manager in another order than asked, and
                 // the preparation may keep a part of them. Indexing dset.ind with ind_mask gives
                 // the ids in the same order as X_unq and y_unq.
                 py::object ind_unq = qm::item(dset.attr("ind"), ind_mask);
                 // Selects the draws whose sample survived the preparation. assume_unique is false
                 // because draws repeat. With draws 7, 3, 7 in rounds 0, 0, 1 and sample 3
                 // dropped, the remaining draws are 7 and 7 with rounds 0 and 1.
                 py::object a_mask = qm::g("argisin")(idxs_all, ind_unq, py::arg("assume_unique") = false);
                 py::dict out;
                 out["idxs_unq"] = ind_unq;
                 out["X_unq"] = X_unq;
                 out["y_unq"] = y_unq;
                 // The same selection is applied to ids, weights and round numbers. Leaving one of
                 // them out would shift it against the other two.
                 out["idxs_all"] = qm::item(idxs_all, a_mask);
                 out["weights_all"] = qm::item(weights_all, a_mask);
                 out["iter_idxs"] = qm::item(r_nums_all, a_mask);
                 return out;
             })
        .ret("dict");
}

// For each draw, the position of its sample in `idxs_unq` (the first, should a sample occur
// twice there), -1 for a sample it does not hold. Ids of any kind.
py::object draw_rows(py::handle idxs_unq, py::handle draws) {
    py::object index = qm::g("pd").attr("Index")(idxs_unq);
    // The usual case: with unique labels, get_indexer returns the position of each draw and -1 for
    // an unknown one. pandas raises an error when get_indexer is called on an index with
    // duplicates, which is why the longer way below exists.
    if (truthy(index.attr("is_unique"))) return index.attr("get_indexer")(draws);
    // Positions of the first occurrences. For ids a, b, a, c this is 0, 1, 3, and the index
    // reduced to them is a, b, c, which is unique again.
    py::object first = np().attr("flatnonzero")(np().attr("logical_not")(index.attr("duplicated")()));
    // These positions count in the reduced index. Draws c, z, a give 2, -1, 0 and still have to be
    // translated back to positions in idxs_unq.
    py::object pos = qm::item(index, first).attr("get_indexer")(draws);
    py::object found = np().attr("greater_equal")(pos, 0);
    // The inner where replaces -1 by 0 so that the lookup in first does not wrap round to its last
    // element; the outer one puts -1 back. For the draws c, z, a the lookup gives 3, 0, 0 and the
    // result is 3, -1, 0.
    return np().attr("where")(found, qm::item(first, np().attr("where")(found, pos, 0)), -1);
}

// Cuts one round out of the dictionary made by _get_resample_training_data and returns features,
// targets and weights row by row. A sample drawn twice in the round appears as two rows, each with
// its own weight.
qm::Fn get_resample_iteration_data() {
    return F("_get_resample_iteration_data", {P("self"), P("data").typed("dict"), Int("iteration")},
             [](qm::Args& a) -> py::object {
                 py::handle data = a[1];
                 py::object idxs_unq = at(data, "idxs_unq"), X_unq = at(data, "X_unq"), y_unq = at(data, "y_unq");
                 py::object idxs_all = at(data, "idxs_all"), weights_all = at(data, "weights_all");
                 py::object iter_idxs = at(data, "iter_idxs");
                 // Rounds are numbered from 0. A number that was not drawn matches nothing and
                 // yields empty results, not an error.
                 py::object iter_mask = np().attr("equal")(iter_idxs, a[2]);
                 py::object w = qm::item(weights_all, iter_mask);
                 // One row per draw, in draw order, so that each row meets its own weight: the
                 // rows of "X_unq" follow the data manager's order, the draws the nodes' order.
                 py::object u_mask = draw_rows(idxs_unq, qm::item(idxs_all, iter_mask));
                 if (!truthy(np().attr("all")(np().attr("greater_equal")(u_mask, 0)))) {
                     // a draw without its row (the invariants of `data` broken) is left out
                     py::object found = np().attr("greater_equal")(u_mask, 0);
                     u_mask = qm::item(u_mask, found);
                     // The weights are cut with the same mask as the row positions, so a draw that
                     // is left out takes its weight with it. Both lines are needed to keep the
                     // three results the same length.
                     w = qm::item(w, found);
                 }
                 py::object X;
                 // A frame needs its own path because plain subscripting with integers selects
                 // columns there. loc looks up by label, so the positions in u_mask fit when the
                 // frame is labelled 0 to n-1 in row order. Other containers, arrays among them,
                 // are indexed by position.
                 if (qm::is_instance(X_unq, qm::g("pd").attr("DataFrame")))
                     X = qm::item(X_unq.attr("loc"), u_mask);
                 else
                     X = qm::item(X_unq, u_mask);
                 py::object y = qm::item(y_unq, u_mask);
                 return py::make_tuple(X, y, w);
             });
}

// ---------------------------------------------------------------- refinement

qm::Fn get_refinement_data() {
    // Collects the random samples that were kept when the leaves were built, thins them if they
    // exceed the memory limit, and returns the prepared features, targets and weights. It follows
    // the training nodes of the last fit when fit_params names them, as the resampling plan does.
    return F("_get_refinement_data",
             {P("self"), Int("tree_idx"), P("model").none(), P("params").typed("dict").none(),
              P("preprocessing_info").typed("dict").none(), Float("sparse_threshold", 0.01)},
             [](qm::Args& a) -> py::object {
                 py::handle self = a.self();
                 py::object tree = tree_at(self, a[1]);
                 py::object fit_params = self.attr("fit_params");
                 py::list nodes;
                 if (qm::contains(fit_params, py::str("training_nodes_levels_indexes"))) {
                     py::object leaf = self.attr("get_max_level")();
                     nodes = nodes_under_training(tree, at(fit_params, "training_nodes_levels_indexes"),
                                                  [&](py::object) { return leaf; });
                 } else {
                     // Without training nodes, all nodes at the deepest level are used, plus the
                     // buffer, which the query returns apart from them.
                     py::object res = tree.attr("get_all_nodes_at_some_generalised_level")(
                         py::arg("level") = self.attr("get_max_level")());
                     for (py::handle n : at(res, 0)) nodes.append(n);
                     py::object buffer = at(res, 3);
                     if (!buffer.is_none()) nodes.append(buffer);
                 }
                 // Nodes built without a random sample (chunk_sample_ratio unset or 0) add none.
                 py::list parts, with_samples;
                 for (py::handle n : nodes) {
                     py::object r = n.attr("random_sample_indexes");
                     if (r.is_none()) continue;
                     // Brings the ids to one kind before joining. parts and with_samples are
                     // extended together so that the index k in the thinning below means the same
                     // node in both.
                     parts.append(sample_ids(r));
                     with_samples.append(n);
                 }
                 py::object ref_idxs = py::len(parts) ? np().attr("concatenate")(parts)
                                                      : np().attr("zeros")(0, py::arg("dtype") = "int64");
                 // A tree can be complete and still hold no random samples, so the error names the
                 // build setting that provides them. The fallback to an empty array above is what
                 // lets this one test cover both no nodes with samples and nodes whose samples are
                 // empty.
                 if (length(ref_idxs) == 0)
                     qm::raise(PyExc_ValueError,
                               "Refinement needs the random samples of the tree's leaves: build the "
                               "service with chunk_sample_ratio above 0");
                 // From here on nodes holds just those that contributed ids, in the order of
                 // parts. Without this assignment the shares below would be paired with the wrong
                 // id arrays.
                 nodes = with_samples;
                 py::object dm = self.attr("data_manager");
                 // The limit comes from the number of expected features, the width the rows have
                 // when they are held in memory.
                 py::object max_samples =
                     qm::g("evaluate_max_batch_size")(py::arg("n_features") = dm.attr("n_features_expected"));
                 if (qm::compare(py::int_(length(ref_idxs)), max_samples, Py_GT)) {
                     // The total runs over the contributing nodes alone, so their shares add up to
                     // 1 even when other leaves had no samples.
                     py::object total = py::int_(0);
                     for (py::handle n : nodes) total = total + py::object(n.attr("n_represents_total"));
                     py::list drawn;
                     for (size_t k = 0; k < py::len(nodes); ++k) {
                         py::object pc = py::object(nodes[k].attr("n_represents_total")) / total;
                         // A node's part of the limit follows the number of samples it stands for.
                         // With a limit of 1000 and nodes standing for 300 and 100 samples, the
                         // shares are 0.75 and 0.25 and the sizes 750 and 250.
                         py::object size = B("round")(max_samples * pc);
                         // Draws without replacement, so an id is taken at most once per node.
                         // numpy's global random state is used: seeding it makes the choice
                         // repeatable, and each call moves that state on for other users of it.
                         drawn.append(np().attr("random").attr("choice")(parts[k], size, py::arg("replace") = false));
                     }
                     ref_idxs = np().attr("concatenate")(drawn);
                 }
                 py::object dset = dm.attr("get_by_index")(ref_idxs);
                 py::object prep = qm::g("PreprocessingParams").attr("from_dict")(a[4]);
                 py::object enc = self.attr("_prepare_encoded_data")(
                     dset.attr("X"), dset.attr("y"), py::arg("weights") = py::none(), py::arg("params") = a[3],
                     py::arg("model") = a[2], py::arg("preprocessing_params") = prep,
                     py::arg("sparse_threshold") = a[5]);
                 py::object data = at(enc, "data");
                 // Item 0, the selection of rows the preparation kept, is left out, as no ids are
                 // returned to the caller. The three values stay aligned with each other.
                 return py::make_tuple(at(data, 1), at(data, 2), at(data, 3));
             });
}

// A static rule for the number of rounds: the larger the coreset is relative to the data, the
// fewer rounds are needed, from 10 down to a floor of 1.
qm::Fn n_refinement_rounds() {
    return F("_n_refinement_rounds", {Int("coreset_size"), Int("n_instances")}, [](qm::Args& a) -> py::object {
               // The share in percent, by Python's true division, so an n_instances of 0 raises
               // ZeroDivisionError. The factor 100 is applied first, in integers.
               py::object share = (py::int_(100) * a.get(0)) / a.get(1);
               // A coreset of 500 out of 10000 is 5 percent and gives 10 - 5 = 5 rounds. At 0.4
               // percent the floor is 0 and all 10 rounds remain.
               py::object r = py::int_(10) - qm::g("math").attr("floor")(share);
               // From 9 percent upwards the difference is 1 or less, and the result stays at 1: a
               // share of 20 percent would otherwise give -10.
               return qm::compare(r, py::int_(1), Py_GT) ? r : py::object(py::int_(1));
           })
        .ret("int")
        .ret_check(qm::Check::Int);
}

// ---------------------------------------------------------------- estimation

// A setting of the tree's coreset parameters; one they leave out is the coreset class's own
// default (None when the class has no such attribute).
py::object coreset_setting(py::handle self, py::handle tree, const char* name) {
    // coreset_params may be None as a whole, which has to be tested before the membership test. A
    // setting that is present with the value None is returned as None and does not fall through to
    // the class default.
    py::object params = tree.attr("coreset_params");
    if (!params.is_none() && qm::contains(params, py::str(name))) return at(params, name);
    // The default is read from an instance made without arguments, because defaults set in a
    // constructor are not visible on the class itself.
    py::object made = self.attr("_coreset_cls")();
    return B("getattr")(made, name, py::none());
}

// Picks the estimator class from the algorithm the tree's coresets were built with. Two separate
// checks apply: the service's own list of allowed types, and the mapping to the classes available
// here.
qm::Fn get_estimator_cls() {
    return F("_get_estimator_cls", {P("self"), P("tree_idx")}, [](qm::Args& a) -> py::object {
        py::handle self = a.self();
        py::object tree = tree_at(self, a[1]);
        py::object algorithm = coreset_setting(self, tree, "algorithm");
        // The mixin starts with an empty list, which refuses any algorithm. A service class has to
        // supply its own list for this method to succeed.
        py::object types = self.attr("_estimator_types");
        if (!qm::contains(types, algorithm))
            qm::raise(PyExc_ValueError,
                      "estimator type must be one of " + qm::str(types) + ", found " + qm::str(algorithm));
        if (qm::compare(algorithm, py::str("unified"), Py_EQ)) return qm::g("SensitivityEstimatorUnified");
        if (qm::compare(algorithm, py::str("lightweight"), Py_EQ) ||
            qm::compare(algorithm, py::str("lightweight_per_feature"), Py_EQ))
            return qm::g("SensitivityEstimatorLightweight");
        // Reached by an algorithm the service lists but for which no branch above exists. A newly
        // supported algorithm therefore needs an entry in the service's list and a branch here.
        qm::raise(PyExc_ValueError, "no sensitivity estimator is available for the coreset algorithm " +
                                        qm::repr(algorithm));
    });
}

// {stored text: label as given} of the service's labels of mixed types, or None.
py::object mixed_labels(py::handle self) {
    // The method is optional on the data manager; one without it is treated as having no mixed
    // labels, and the labels then pass through unchanged.
    py::object dm = self.attr("data_manager");
    return py::hasattr(dm, "mixed_labels") ? dm.attr("mixed_labels")() : py::object(py::none());
}

// Provides the coreset that new rows are measured against, together with the preprocessing that
// brings rows into its column layout. With build_w_estimation the statistics kept by the tree's
// nodes are merged; otherwise, or when those do not fit the data, they are computed from the
// selected coreset's rows.
qm::Fn get_coreset_for_estimation() {
    return F("_get_coreset_for_estimation",
             {P("self"), Int("tree_idx"), Int("level").dflt(py::int_(0)), P("seq_from").none(), P("seq_to").none()},
             [](qm::Args& a) -> py::object {
                 py::handle self = a.self();
                 // The rows are always fetched, also when the nodes' statistics are going to be
                 // used: the preprocessing comes from here, and the first row serves as the trial
                 // further down.
                 py::object data = self.attr("_get_tree_coreset")(
                     py::arg("tree_idx") = a[1], py::arg("level") = a[2], py::arg("seq_from") = a[3],
                     py::arg("seq_to") = a[4], py::arg("with_index") = py::none(),
                     py::arg("inverse_class_weight") = py::none(), py::arg("preprocessing_stage") = "auto",
                     py::arg("sparse_threshold") = 0.01, py::arg("as_df") = false,
                     py::arg("return_preprocessing") = true);
                 py::object prep = at(data, "preprocessing");
                 py::object dm = self.attr("data_manager");
                 py::object expand = dm.attr("expand_encoded_used_categories");
                 // This dictionary is returned to the user and saved as JSON by save_estimator.
                 // Its keys are read again by name in load_estimator and in the leaf estimation,
                 // so renaming one affects all three places.
                 py::dict prep_dict;
                 prep_dict["missing_values"] = prep.attr("missing_values_params");
                 prep_dict["ohe_used_categories"] = expand(prep.attr("ohe_used_categories"),
                                                           prep.attr("ohe_cat_features_idxs"),
                                                           py::arg("include_mapping") = false);
                 prep_dict["te_used_categories"] = expand(prep.attr("te_used_categories"),
                                                          prep.attr("te_cat_features_idxs"),
                                                          py::arg("include_mapping") = false);
                 // The same expansion with keep_encoded set. The encoded form is what the leaf
                 // estimation hands to preprocess_data_ohe, while the form without it goes into
                 // the dictionary for the user.
                 py::object ohe_enc = at(expand(prep.attr("ohe_used_categories"), prep.attr("ohe_cat_features_idxs"),
                                                py::arg("include_mapping") = false, py::arg("keep_encoded") = true),
                                         "order");
                 py::object te_enc = at(expand(prep.attr("te_used_categories"), prep.attr("te_cat_features_idxs"),
                                               py::arg("include_mapping") = false, py::arg("keep_encoded") = true),
                                        "order");
                 py::object tree = tree_at(self, a[1]);
                 py::object coreset;
                 // labels of mixed types as the texts the tree's coresets name their classes by
                 py::object y_est = qm::g("_as_stored")(at(data, "y"), mixed_labels(self));
                 auto computed_anew = [&]() -> py::object {
                     py::object cp = tree.attr("coreset_params");
                     // Reproduces Python's own error for ** applied to something that is not a
                     // mapping, since None or another unsuitable value would otherwise fail less
                     // clearly inside the call.
                     if (!PyMapping_Check(cp.ptr()) || cp.is_none())
                         qm::raise(PyExc_TypeError, "argument after ** must be a mapping, not " + qm::type_name(cp));
                     py::object made = self.attr("_coreset_cls")(**cp);
                     // made to estimate with: it keeps its statistics whatever the tree's setting
                     made.attr("enable_estimation") = py::bool_(true);
                     made.attr("compute_sensitivities")(py::arg("X") = at(data, "X"), py::arg("y") = y_est,
                                                        py::arg("w") = at(data, "w"));
                     return made;
                 };
                 if (truthy(self.attr("build_w_estimation"))) {
                     py::object nodes;
                     // Either end of the range is enough to select by sequence. With neither
                     // given, the nodes of the requested level are taken directly.
                     if (!a.is_none(3) || !a.is_none(4)) {
                         // The candidates for a sequence selection, keyed by (level, index): the
                         // tree heads at the requested level or deeper, and the nodes of the
                         // requested level itself.
                         py::dict due;
                         py::object heads = tree.attr("_get_tree_heads")();
                         for (auto kv : py::reinterpret_borrow<py::dict>(heads.attr("copy")())) {
                             // Level numbers grow towards the leaves, so this keeps heads at or
                             // below the requested level and leaves out those nearer the root.
                             if (qm::compare(at(kv.first, 0), a[2], Py_GE)) due[kv.first] = kv.second;
                         }
                         py::object level_nodes = at(levels_from_root(tree), a[2].cast<long>());
                         long i = 0;
                         // Keys follow the position within the level. A head that is also a node
                         // of this level has the same key, so it is overwritten here and not
                         // counted twice.
                         for (py::handle n : level_nodes) due[py::make_tuple(a[2], i++)] = n.attr("n_represents");
                         py::object cfg = py::module_::import("quilmarest.configuration").attr("QuilmarestConfiguration")();
                         py::object threshold = cfg.attr("get_param_str")("data_mix_threshold");
                         // A setting that reads as false in Python gives the fallback 0.75. A
                         // configured text such as "0.5" is converted with Python's float, which
                         // raises ValueError if the text is no number.
                         py::object thr = truthy(threshold) ? B("float")(threshold) : py::object(py::float_(0.75));
                         py::list seq_params;
                         seq_params.append(a[3]);
                         seq_params.append(a[4]);
                         py::list seq_ops;
                         // One flag for each end of the range, in the order of seq_params; the two
                         // lists have to keep the same length and order.
                         seq_ops.append(py::bool_(false));
                         seq_ops.append(py::bool_(false));
                         nodes = tree.attr("compute_seq_nodes")(due, py::arg("seq_params") = seq_params,
                                                                py::arg("seq_operators") = seq_ops,
                                                                py::arg("data_mix_threshold") = thr);
                     } else {
                         nodes = at(tree.attr("get_all_nodes_at_some_generalised_level")(a[2]), 0);
                     }
                     py::list coresets;
                     for (py::handle n : nodes) coresets.append(n.attr("coreset"));
                     // Stands before the guarded block on purpose of order: the block below turns
                     // a ValueError into a fresh computation, and this ValueError has to reach the
                     // caller instead. One node without estimation data is enough to raise it.
                     for (py::handle c : coresets)
                         if (!truthy(c.attr("enable_estimation")))
                             qm::raise(PyExc_ValueError,
                                       "Not all selected coresets have enable estimation on. Rebuild the tree with "
                                       "'enable_estimation' set to True");
                     // Nodes whose chunks held other categories kept statistics of another
                     // column layout than the data's: then the statistics are computed anew.
                     py::object X = at(data, "X"), y = y_est;
                     if (qm::PyError e = qm::python_error([&] {
                             coreset = self.attr("_coreset_cls")();
                             // union is called on a new instance, which takes up the statistics of
                             // the listed coresets. The nodes' own coresets are passed as inputs.
                             coreset.attr("union")(coresets);
                             if (length(X) > 0) {
                                 // A slice and not an index, so that the row stays
                                 // two-dimensional, as sensitivity expects a matrix of rows.
                                 py::object first = B("slice")(0, 1);
                                 py::object X1 = qm::item(X, first);
                                 // A sparse row is made dense first; the leaf estimation also
                                 // works on dense values.
                                 if (py::hasattr(X1, "toarray")) X1 = X1.attr("toarray")();
                                 py::object y1 =
                                     y.is_none() ? y : qm::item(np().attr("asarray")(y), first);
                                 // The result is thrown away. The call is a trial on a single row
                                 // that brings out a mismatch between the columns of the merged
                                 // statistics and those of the data now, before the long leaf run
                                 // starts. With no rows at all there is nothing to try and the
                                 // merged coreset is used as it is.
                                 coreset.attr("sensitivity")(X1, y1, py::arg("estimate") = true);
                             }
                         })) {
                         // A ValueError is taken as the sign of a layout mismatch and leads to the
                         // fresh computation. Errors of another type are passed on, so that they
                         // are not hidden behind a slower path that happens to work.
                         if (!e.matches(PyExc_ValueError)) e.rethrow();
                         coreset = computed_anew();
                     }
                 } else {
                     coreset = computed_anew();
                 }
                 return py::make_tuple(coreset, prep_dict, ohe_enc, te_enc);
             })
        .ret("Tuple[CoresetBase, dict, dict, dict]");
}

// State shared by one leaf-sensitivity estimation run and its inner operations.
struct EstRun {
    // executor is None when the run is serial; tasks is then not used by the preprocessing step,
    // and results go to all_sens instead. dtype is the type the rows are cast to, and also enters
    // the memory estimate.
    py::object self, coreset, prep, ohe_enc, te_enc, n_jobs, dtype, executor, tasks;
    // all_y is filled for every batch in both modes, all_sens just in a serial run. Batches are
    // added in the order they are prepared, so the joined sensitivities and targets match row by
    // row.
    py::list all_sens, all_y;
    Py_ssize_t n_nodes = 0;
    // The number of columns a prepared batch must have. It is used both to check the batches and
    // to work out how many rows fit in memory.
    Py_ssize_t n_features_ohe = 0;
    // Holds a function that itself holds the run through a shared pointer. This circle would keep
    // both alive for good, so the caller has to let go of the function once the run ends.
    py::object est_sens_fn;
};

// Both inner functions take the same parameters, in this order. The positions a[0] to a[5] in
// their bodies and the positional call in the batch loop depend on it. With b_idx and num_b both 1
// by default, a node handled in one piece counts as its own last batch.
std::vector<qm::Param> batch_params() {
    return {P("X").ann("np.ndarray"), P("y").ann("np.ndarray"), Int("node_idx"), P("node_time").ann("float"),
            Int("b_idx").dflt(py::int_(1)), Int("num_b").dflt(py::int_(1))};
}

// Makes the function that scores one batch. In a parallel run it is executed by the executor's
// workers, so it just reads from the run and returns its result instead of appending it to a
// shared list.
py::object make_est_sens(std::shared_ptr<EstRun> run) {
    return F("_est_sens", batch_params(), [run](qm::Args& a) -> py::object {
               // (the BLAS threads are held by the run's caller: see estimate_leaf_sensitivities)
               py::object sens = run->coreset.attr("sensitivity")(a[0], a[1], py::arg("estimate") = true);
               // Reports a node once, when the batch with the highest number finishes. The time
               // runs from the start of the node, since all batches of a node carry the same
               // node_time.
               if (qm::compare(a[4], a[5], Py_EQ)) {
                   py::object secs = seconds_since(a[3]);
                   qm::print(qm::format("{} Completed node {} / {} in {}", stamp(), a[2], run->n_nodes, secs));
               }
               return sens;
           })
        .ret("np.ndarray")
        .qualname("EstimationMixin._estimate_leaf_sensitivities.<locals>._est_sens")
        .make();
}

// Makes the step between loading and scoring. It always runs in the calling thread, one batch
// after another, which is what keeps the order of all_y, all_sens and tasks the same; just the
// scoring is handed to the executor.
py::object make_preprocess_and_estimate(std::shared_ptr<EstRun> run) {
    return F("_preprocess_and_estimate", batch_params(), [run](qm::Args& a) -> py::object {
               py::object mv = at(run->prep, "missing_values");
               // The entry is optional, and an empty list stands for no removed columns.
               py::object removed = mv.attr("get")("removed_features", py::list());
               py::object df = qm::g("preprocess_data_ohe")(
                   a[0], py::arg("ohe_used_categories") = run->ohe_enc, py::arg("te_used_categories") = run->te_enc,
                   py::arg("missing_values") = at(mv, "features"), py::arg("removed_columns") = removed,
                   py::arg("categories_as_str") = false, py::arg("copy") = false);
               py::object X = df.attr("astype")(run->dtype).attr("values");
               // Behaves like a Python assert: it is skipped when the interpreter runs with -O. A
               // batch with a different column count than computed from the categories would
               // otherwise be scored against statistics of other columns.
               if (!Py_OptimizeFlag) {
                   py::object shape = X.attr("shape");
                   if (length(shape) < 2 || at(shape, 1).cast<Py_ssize_t>() != run->n_features_ohe)
                       qm::raise_bare(PyExc_AssertionError);
               }
               // Appended here and not in the scoring function, so the order does not depend on
               // which task finishes first.
               run->all_y.append(np().attr("asarray")(a[1]));
               // Without an executor the batch is scored at once and the sensitivities are kept;
               // with one, the future is kept and its result read at the end. Both paths pass the
               // same arguments by keyword.
               if (run->executor.is_none()) {
                   run->all_sens.append(run->est_sens_fn(py::arg("X") = X, py::arg("y") = a[1],
                                                         py::arg("node_time") = a[3], py::arg("node_idx") = a[2],
                                                         py::arg("b_idx") = a[4], py::arg("num_b") = a[5]));
               } else {
                   py::object task = run->executor.attr("submit")(
                       run->est_sens_fn, py::arg("X") = X, py::arg("y") = a[1], py::arg("node_time") = a[3],
                       py::arg("node_idx") = a[2], py::arg("b_idx") = a[4], py::arg("num_b") = a[5]);
                   run->tasks.attr("append")(task);
               }
               return py::none();
           })
        .qualname("EstimationMixin._estimate_leaf_sensitivities.<locals>._preprocess_and_estimate")
        .make();
}

// The handed-over tasks of a run that ends, by an error too: those not started are dropped,
// the running ones waited for, so that none works on behind the call.
void settle_tasks(const EstRun& run) {
    if (run.tasks.is_none()) return;
    // cancel has an effect on tasks that have not started; a running one goes on. The wait that
    // follows covers those.
    for (py::handle t : run.tasks) t.attr("cancel")();
    qm::g("wait")(run.tasks);
}

// Wait until no handed-over task is running; re-raise the error of a task that failed.
void wait_running(const EstRun& run) {
    if (run.tasks.is_none()) return;
    while (true) {
        py::list running;
        // The list is made anew on each turn, since a queued task may have started while an
        // earlier one was being waited for. The loop ends when a pass finds none running.
        for (py::handle t : run.tasks)
            if (truthy(t.attr("running")())) running.append(t);
        if (py::len(running) == 0) return;
        py::object it = B("iter")(qm::g("as_completed")(running));
        py::object done = B("next")(it);
        // Calling result on a failed future raises the task's own error. This stops the run early,
        // before the next large node is loaded.
        if (!done.attr("exception")().is_none()) done.attr("result")();
    }
}

// Scores the leaves' rows against the estimation coreset, node by node, and returns the
// sensitivities and the targets as two arrays in the same row order. A node that fits in memory is
// loaded whole, a larger one in parts. Scoring may be parallel; loading and preprocessing are not.
qm::Fn estimate_leaf_sensitivities() {
    return F("_estimate_leaf_sensitivities",
             {P("self"), Int("tree_idx"), P("coreset").ann("CoresetBase"), P("preprocessing_dict").typed("dict"),
              P("ohe_used_cat_encoded"), P("te_used_cat_encoded"), IntOr("n_jobs")},
             [](qm::Args& a) -> py::object {
                 // The check comes first, so an unsupported encoding is refused before an executor
                 // is created or thread limits are changed.
                 if (length(a[5]) > 0)
                     qm::raise(PyExc_NotImplementedError, "TE/MIXED encoding support not implemented for estimation");
                 auto run = std::make_shared<EstRun>();
                 run->self = a.get(0);
                 run->coreset = a.get(2);
                 run->prep = a.get(3);
                 run->ohe_enc = a.get(4);
                 run->te_enc = a.get(5);
                 run->n_jobs = a.get(6);
                 py::object tree = tree_at(a.self(), a[1]);
                 py::list nodes;
                 // Index 0 of tree.tree is the leaf level. The buffer is appended after the
                 // leaves, and the loop below recognises it by being the last node.
                 for (py::handle n : at(tree.attr("tree"), 0)) nodes.append(n);
                 py::object buffer = tree.attr("buffer_node");
                 bool has_buffer = !buffer.is_none();
                 if (has_buffer) nodes.append(buffer);
                 run->n_nodes = py::len(nodes);
                 py::object pe = qm::g("get_parallel_executor")(py::arg("n_jobs") = run->n_jobs);
                 // The helper returns the task list first and the executor second.
                 run->tasks = at(pe, 0);
                 run->executor = at(pe, 1);
                 run->dtype = coreset_setting(a.self(), tree, "dtype");
                 // The fallback applies when neither the tree's parameters nor the coreset class
                 // names a dtype.
                 if (run->dtype.is_none()) run->dtype = py::str("float64");
                 py::object order = at(at(run->prep, "ohe_used_categories"), "order");
                 py::object dm = a.self().attr("data_manager");
                 // Each encoded column is replaced by one column per category. With 10 features, 2
                 // of them encoded with 3 and 4 categories, the width is 10 - 2 + 3 + 4 = 15.
                 Py_ssize_t width = dm.attr("n_features").cast<Py_ssize_t>() - length(order);
                 for (py::handle v : order.attr("values")()) width += length(v);
                 run->n_features_ohe = width;
                 run->est_sens_fn = make_est_sens(run);
                 // The BLAS threads each of the n_jobs tasks may use, held here for all of
                 // them: the setting is the process's (see thread_limits).
                 py::object limit = qm::g("calc_blas_limits")(py::arg("n_jobs") = run->n_jobs);
                 py::object n_cpu = qm::g("os").attr("cpu_count")();
                 py::object blas = qm::g("thread_limits")(
                     qm::compare(limit, n_cpu, Py_EQ) ? py::none() : limit, py::arg("openmp") = false);
                 // Entered by hand because a C++ scope has no with statement; the matching
                 // __exit__ is in the cleanup below and has to stay there for the error path.
                 blas.attr("__enter__")();
                 // The inner functions hold the run; the run's hold on them goes when done.
                 return qm::then_always([&]() -> py::object {
                     py::object pae = make_preprocess_and_estimate(run);
                     bool save_all = truthy(a.self().attr("save_all"));
                     // Waiting on the last task is possible just when both an executor and a task
                     // list exist.
                     bool parallel = !run->executor.is_none() && !run->tasks.is_none();

                     for (Py_ssize_t i = 1; i <= run->n_nodes; ++i) {
                         py::object node = at(nodes, static_cast<long>(i - 1));
                         qm::print(qm::format("Starting node {} / {}", i, run->n_nodes));
                         bool is_buffer = has_buffer && i == run->n_nodes;
                         // The buffer is scored on all its rows, as it has not been reduced to a
                         // leaf yet. Leaves use their random sample.
                         py::object idxs = node.attr(is_buffer ? "build_indexes" : "random_sample_indexes");
                         // A leaf without a random sample is estimated on the rows it keeps.
                         if (idxs.is_none()) idxs = node.attr("build_indexes");
                         // Evaluated anew for each node, since it asks for the memory available
                         // now, which changes as batches and results pile up.
                         py::object fit = qm::g("evaluate_max_batch_size")(py::arg("n_features") = run->n_features_ohe,
                                                                           py::arg("available") = true,
                                                                           py::arg("dtype") = run->dtype);
                         py::int_ count(length(idxs));
                         // The comparison is strict: a node with exactly as many rows as fit is
                         // split as well.
                         if (qm::compare(count, fit, Py_LT)) {
                             py::object node_time = now();
                             py::object X, y;
                             // With save_all the rows are loaded through the node and then cut
                             // down to the wanted ids; without it they are fetched by id directly.
                             if (save_all) {
                                 py::list one;
                                 one.append(node);
                                 py::object ds = tree.attr("_get_by_nodes")(py::arg("nodes") = one);
                                 // The wanted rows by their ids among the rows the data manager
                                 // served (ids need not be contiguous; removed ones are not served).
                                 py::object pos = qm::g("argisin")(ds.attr("ind"), idxs);
                                 // Features and targets are cut with the same positions, which
                                 // keeps them aligned. y may be None and is then passed on as
                                 // None.
                                 X = qm::item(ds.attr("X"), pos);
                                 py::object dy = ds.attr("y");
                                 y = dy.is_none() ? dy : qm::item(dy, pos);
                             } else {
                                 py::object ds = tree.attr("_get_by_index")(idxs);
                                 X = ds.attr("X");
                                 y = ds.attr("y");
                             }
                             pae(py::arg("X") = X, py::arg("y") = y, py::arg("node_idx") = i, py::arg("node_time") = node_time);
                         } else {
                             // Waits for the running tasks before an oversized node is loaded,
                             // because their batches still take up memory.
                             wait_running(*run);
                             py::object node_time = now();
                             // With 2500 rows and room for 1000 this gives 2 + 1 = 3 parts of 834,
                             // 833 and 833. With exactly 1000 rows it gives 2 parts of 500. Adding
                             // 1 ensures that no part is larger than what fits.
                             py::object n_parts = B("int")(count.attr("__floordiv__")(fit)) + py::int_(1);
                             py::object parts = np().attr("array_split")(idxs, n_parts);
                             long b = 0;
                             for (py::handle part : parts) {
                                 ++b;
                                 py::object ds = tree.attr("_get_by_index")(part);
                                 // b counts from 1, so the last part has b equal to n_parts, which
                                 // is the condition _est_sens uses to report the node as
                                 // completed.
                                 pae(ds.attr("X"), ds.attr("y"), i, node_time, py::arg("b_idx") = b,
                                     py::arg("num_b") = n_parts);
                                 if (parallel) {
                                     // Waits for the part just submitted before the next one is
                                     // loaded, so that a node's parts do not sit in memory
                                     // together. The effect is that the parts of one oversized
                                     // node are scored one at a time even in a parallel run.
                                     py::list last;
                                     last.append(at(run->tasks, -1));
                                     qm::g("wait")(last);
                                 }
                             }
                         }
                     }
                     py::object sens;
                     if (!parallel) {
                         sens = np().attr("concatenate")(run->all_sens);
                     } else {
                         // Returns as soon as one task fails, or when all are done. The cleanup
                         // then drops the tasks that have not started.
                         qm::g("wait")(run->tasks, py::arg("return_when") = qm::g("FIRST_EXCEPTION"));
                         py::list results;
                         for (py::handle t : run->tasks) {
                             // Errors are looked for in submission order, before any result is
                             // collected. exception() waits for a task that is still running, so
                             // after this loop all tasks have finished without an error.
                             py::object e = t.attr("exception")();
                             if (!e.is_none()) qm::raise_obj(e);
                         }
                         // Results are read in the order of submission and not of completion,
                         // which is the order of all_y.
                         for (py::handle t : run->tasks) results.append(t.attr("result")());
                         sens = np().attr("concatenate")(results);
                     }
                     py::object ys = np().attr("concatenate")(run->all_y);
                     return py::make_tuple(sens, ys);
                 }, [&] {
                     // The order matters: the tasks are settled first, while the thread limits
                     // still hold, and just then are the limits lifted. The nested call makes sure
                     // the limits are lifted and the function is let go even when settling the
                     // tasks raises an error.
                     qm::then_always([&] { settle_tasks(*run); }, [&] {
                         qm::let_go(run->est_sens_fn);
                         blas.attr("__exit__")(py::none(), py::none(), py::none());
                     });
                 });
             })
        .ret("Tuple[np.ndarray, np.ndarray]");
}

// Makes one estimator for each settings dictionary from the same coreset, sensitivities and
// targets. A single dictionary gives a single estimator, a list gives a list, even when it has one
// entry.
qm::Fn create_estimator() {
    return F("_create_estimator",
             {P("self"), Int("tree_idx"), P("estimator_params").ann("Union[dict, List[dict]]"),
              P("coreset").ann("CoresetBase"), P("sensitivities").ann("np.ndarray"), P("y").ann("np.ndarray")},
             [](qm::Args& a) -> py::object {
                 // labels of mixed types: the estimators take them, and give them back, as given
                 py::object labels = mixed_labels(a.self());
                 py::object y = a.get(5);
                 // y comes from the leaf run in its stored form. With mixed labels it is changed
                 // back to the labels as the user gave them, and the mapping is passed along as a
                 // further keyword.
                 if (!labels.is_none())
                     y = a.self().attr("data_manager").attr("targets_to_user")(y);
                 py::list configs;
                 bool single = qm::is_instance(a[2], B("dict"));
                 if (single)
                     configs.append(a[2]);
                 else
                     for (py::handle c : a[2]) configs.append(c);
                 py::list out;
                 for (py::handle c : configs) {
                     py::object cls = a.self().attr("_get_estimator_cls")(a[1]);
                     // Mirrors the error Python gives when ** is applied to something else than a
                     // mapping.
                     if (!PyMapping_Check(c.ptr()) || c.is_none())
                         qm::raise(PyExc_TypeError, "argument after ** must be a mapping, not " + qm::type_name(c));
                     py::dict kw;
                     // The service's own arguments go in first, so that a setting with the same
                     // name is noticed below and cannot replace them.
                     kw["coreset"] = a[3];
                     kw["sensitivities"] = a[4];
                     kw["y"] = y;
                     if (!labels.is_none()) kw["labels"] = labels;
                     // Goes over a plain dict made from the settings, so any mapping is accepted
                     // and the caller's object is not changed.
                     for (auto kv : py::reinterpret_borrow<py::dict>(B("dict")(c))) {
                         // Settings named coreset, sensitivities or y are refused with the message
                         // Python uses for a keyword given twice. "labels" is refused in the same
                         // way, but just when the service has mixed labels.
                         if (kw.contains(kv.first))
                             qm::raise(PyExc_TypeError, qm::str(cls.attr("from_coreset").attr("__qualname__")) +
                                                            "() got multiple values for keyword argument '" +
                                                            qm::str(kv.first) + "'");
                         kw[kv.first] = kv.second;
                     }
                     out.append(cls.attr("from_coreset")(**kw));
                 }
                 if (py::len(out) == 1 && single) return at(out, 0);
                 return std::move(out);
             })
        .ret("Union[SensitivityEstimatorBase, List[SensitivityEstimatorBase]]");
}

// Documentation entries shared by the estimator operations.
const char* kEstimationSource = R"(tree_idx : int, default=0
    The tree the estimator is made from.
level : int, default=0
    The tree level whose coreset becomes the estimation coreset (0: the root level).
seq_from, seq_to : object, default=None
    A sequence range to take the estimation coreset from.)";
// Spliced into the documentation of both get_estimators and get_estimator. It ends without a line
// break, as the texts around it supply their own, and parameters are listed in the layout of a
// numpy docstring.
const char* kEstimationOptions = R"(return_preprocessing : bool, default=False
    Also return the preprocessing dictionary new rows need before they are scored.
n_jobs : int, default=None
    Parallel jobs of the leaf estimation.)";

// Runs the three steps in order: _get_coreset_for_estimation, _estimate_leaf_sensitivities and
// _create_estimator. The coreset and the encoded categories of the first step feed the second, and
// the results of both feed the third.
qm::Fn get_estimators() {
    return F("get_estimators",
             {P("self"), P("estimators_params").typed("list"), Int("tree_idx").dflt(py::int_(0)),
              Int("level").dflt(py::int_(0)), P("seq_from").ann("Any").none(), P("seq_to").ann("Any").none(),
              P("return_preprocessing").ann("bool").dflt(py::bool_(false)), IntOr("n_jobs")},
             [](qm::Args& a) -> py::object {
                 py::handle self = a.self();
                 qm::print(qm::format("{} Estimator build started", stamp()));
                 qm::print(qm::format("{} Estimator build part 1/3 started", stamp()));
                 py::object t0 = now();
                 py::object est = self.attr("_get_coreset_for_estimation")(py::arg("tree_idx") = a[2], py::arg("level") = a[3],
                                                                           py::arg("seq_from") = a[4], py::arg("seq_to") = a[5]);
                 // The steps are looked up on the instance and may be overridden, so the number of
                 // returned values is checked before they are unpacked by position.
                 py::tuple parts = B("tuple")(est);
                 if (parts.size() != 4)
                     qm::raise(PyExc_ValueError, "expected 4 values from _get_coreset_for_estimation, got " +
                                                     std::to_string(parts.size()));
                 py::object coreset = parts[0], prep = parts[1], ohe_enc = parts[2], te_enc = parts[3];
                 qm::print(qm::format("{} Estimator build part 1/3 completed in {}", stamp(), seconds_since(t0)));
                 qm::print(qm::format("{} Estimator build part 2/3 started", stamp()));
                 // The timer is set anew for each part; the reported times are those of the single
                 // parts and do not add up across messages.
                 t0 = now();
                 py::tuple sy = B("tuple")(self.attr("_estimate_leaf_sensitivities")(
                     py::arg("tree_idx") = a[2], py::arg("coreset") = coreset, py::arg("preprocessing_dict") = prep,
                     py::arg("ohe_used_cat_encoded") = ohe_enc, py::arg("te_used_cat_encoded") = te_enc,
                     py::arg("n_jobs") = a[7]));
                 if (sy.size() != 2)
                     qm::raise(PyExc_ValueError, "expected 2 values from _estimate_leaf_sensitivities, got " +
                                                     std::to_string(sy.size()));
                 qm::print(qm::format("{} Estimator build part 2/3 completed in {}", stamp(), seconds_since(t0)));
                 qm::print(qm::format("{} Estimator build part 3/3 started", stamp()));
                 t0 = now();
                 // Passed by position: tree index, settings, coreset, sensitivities, targets. As
                 // the settings are a list here, the answer is a list too, which the assertion
                 // below checks.
                 py::object ests = self.attr("_create_estimator")(a[2], a[1], coreset, sy[0], sy[1]);
                 qm::print(qm::format("{} Estimator build part 3/3 completed in {}", stamp(), seconds_since(t0)));
                 if (!Py_OptimizeFlag && !qm::is_instance(ests, B("list"))) qm::raise_bare(PyExc_AssertionError);
                 // prep is the form for the user, with expanded categories; the encoded variants
                 // stay inside the build.
                 if (truthy(a[6])) return py::make_tuple(ests, prep);
                 return ests;
             })
        .ret("Union[List[SensitivityEstimatorBase], Tuple[List[SensitivityEstimatorBase], dict]]")
        .doc(R"(Sensitivity estimators made from a tree: they score rows the tree has not seen.

The estimation coreset, the sensitivities of the leaves' rows and the estimators are built in
three parts, each reported with its time.

Parameters
----------
estimators_params : list of dict
    One dictionary of estimator settings per estimator (the settings of `get_estimator`).
)" + std::string(kEstimationSource) + "\n" + kEstimationOptions + R"(

Returns
-------
estimators : list of SensitivityEstimatorBase
    One estimator per settings dictionary, in order.
preprocessing : dict
    With `return_preprocessing`: "missing_values", "ohe_used_categories" and
    "te_used_categories" (returned as a pair with `estimators`).

Raises
------
TypeError
    When `estimators_params` is not a list, or `tree_idx`, `level` or `n_jobs` is not an
    integer.
ValueError
    With `build_w_estimation`: when a chosen node's coreset holds no estimation data.)");
}

// A convenience over get_estimators for one estimator: the settings are spelled out as parameters,
// packed into one dictionary and unpacked from a list of one.
qm::Fn get_estimator() {
    return F("get_estimator",
             {P("self"), Int("tree_idx").dflt(py::int_(0)), Int("level").dflt(py::int_(0)),
              P("seq_from").ann("Any").none(), P("seq_to").ann("Any").none(),
              P("percent").ann("Union[float, dict]").dflt(py::int_(1)), Float("percent_step", 0.1),
              Int("percent_n_steps").dflt(py::int_(5)), IntOr("sliding_window_size"),
              P("auto_adjust").ann("bool").dflt(py::bool_(true)), Int("adjust_threshold").dflt(py::int_(1000000)),
              Float("adjustment_strength", 0.1), P("random_state").ann("Union[int, Generator, None]").none(),
              P("return_preprocessing").ann("bool").dflt(py::bool_(false)), IntOr("n_jobs")},
             [](qm::Args& a) -> py::object {
                 // The keys are passed on as keywords to the estimator's from_coreset, so they
                 // have to match its parameter names. All eight are included even when left at
                 // their defaults, which means the defaults in this signature are the ones that
                 // take effect.
                 py::dict settings = kwargs_of(a, {{"percent", 5}, {"percent_step", 6}, {"percent_n_steps", 7},
                                                   {"sliding_window_size", 8}, {"auto_adjust", 9},
                                                   {"adjust_threshold", 10}, {"adjustment_strength", 11},
                                                   {"random_state", 12}});
                 py::list one;
                 one.append(settings);
                 // The preprocessing is always requested, whatever the caller wants, so the answer
                 // has one fixed shape to unpack. It is dropped at the end if the caller did not
                 // ask for it.
                 py::tuple res = B("tuple")(a.self().attr("get_estimators")(
                     one, py::arg("tree_idx") = a[1], py::arg("level") = a[2], py::arg("seq_from") = a[3],
                     py::arg("seq_to") = a[4], py::arg("n_jobs") = a[14], py::arg("return_preprocessing") = true));
                 if (res.size() != 2) qm::raise(PyExc_ValueError, "expected (estimators, preprocessing)");
                 py::object ests = res[0], prep = res[1];
                 if (!Py_OptimizeFlag && (length(ests) != 1 || !qm::is_instance(prep, B("dict"))))
                     qm::raise_bare(PyExc_AssertionError);
                 py::object est = at(ests, 0);
                 if (truthy(a[13])) return py::make_tuple(est, prep);
                 return est;
             })
        .ret("Union[SensitivityEstimatorBase, Tuple[SensitivityEstimatorBase, dict]]")
        .doc(R"(A sensitivity estimator made from a tree: it scores rows the tree has not seen.

Its `estimate` gives each row the sensitivity it would have got, `predict` the number of
thresholds it exceeds (0: ordinary, `percent_n_steps`: among the rarest of its class).

Parameters
----------
)" + std::string(kEstimationSource) + R"(
percent : float or dict, default=1
    The share, in percent, of the rarest rows of each class the first level marks; a
    dictionary gives each class its own share.
percent_step : float, default=0.1
    The step between the shares of consecutive levels.
percent_n_steps : int, default=5
    The number of levels (thresholds).
sliding_window_size : int, default=None
    Keep only the newest reference sensitivities, this many.
auto_adjust : bool, default=True
    Let the estimator's `update` move the thresholds towards new rows.
adjust_threshold : int, default=1000000
    New rows seen before an adjustment; references above this many rows are thinned.
adjustment_strength : float, default=0.1
    How far an adjustment moves the thresholds.
random_state : int, numpy.random.Generator or None, default=None
    Seeds the thinning of the references.
)" + std::string(kEstimationOptions) + R"(

Returns
-------
estimator : SensitivityEstimatorBase
    The estimator.
preprocessing : dict
    With `return_preprocessing` (returned as a pair with `estimator`).

Raises
------
TypeError
    When an integer argument is not an integer.
ValueError
    With `build_w_estimation`: when a chosen node's coreset holds no estimation data.)");
}

// The attribute's name after Python's name mangling, as if it had been written with two leading
// underscores inside the class EstimationMixin. Code in C++ gets no mangling, so the full form is
// spelled out; it depends on the class name staying the same.
const char* kLastSaved = "_EstimationMixin__last_saved_estimator_tree_idx";

// Builds an estimator through get_estimator, then writes two files: the estimator by its own save
// method and the preprocessing as JSON. It also remembers the tree index on the instance for a
// later load_estimator.
qm::Fn save_estimator() {
    return F("save_estimator",
             {P("self"), P("file").ann("Union[str, os.PathLike]"), P("as_json").ann("bool").dflt(py::bool_(false)),
              P("return_filepaths").ann("bool").dflt(py::bool_(false)), IntOr("n_jobs"),
              P("estimator_params").varkw()},
             [](qm::Args& a) -> py::object {
                 py::handle self = a.self();
                 py::dict params(py::reinterpret_borrow<py::dict>(a[5]));
                 // A return_preprocessing among the extra arguments is discarded, with None as the
                 // default so that its absence is no error. The value is set to true below, since
                 // the preprocessing is needed for the file.
                 params.attr("pop")("return_preprocessing", py::none());
                 // Fills in 0, the same default get_estimator has, so that the index which is
                 // remembered and the one which is used are the same.
                 py::object tree_idx = params.contains("tree_idx") ? py::object(params["tree_idx"]) : py::object(py::int_(0));
                 params["tree_idx"] = tree_idx;
                 py::setattr(self, kLastSaved, tree_idx);
                 params["return_preprocessing"] = py::bool_(true);
                 params["n_jobs"] = a[4];
                 py::tuple res = B("tuple")(self.attr("get_estimator")(**params));
                 py::object est = res[0], prep = res[1];
                 qm::print(py::str("Saving estimator and preprocessing parameters..."));
                 py::object saved = est.attr("save")(a[1], py::arg("as_json") = a[2], py::arg("return_filepath") = true);
                 py::object est_path = at(saved, 1);
                 py::object Path = qm::g("Path");
                 // with_suffix replaces whatever follows the last dot. "model" gives
                 // "model_preprocessing.json", while "model.joblib" first becomes
                 // "model.joblib_preprocessing" and then "model.json".
                 py::object pre_path = Path(py::str(B("str")(a[1])) + py::str("_preprocessing")).attr("with_suffix")(".json");
                 // Never write the preprocessing file over the estimator's own file.
                 py::object osp = qm::g("os").attr("path");
                 // For a file named "model.json" the rule above leads back to "model.json", the
                 // estimator's own path. The name then becomes "model.json_preprocessing.json".
                 // Absolute paths are compared so that a relative and a full spelling of one file
                 // are seen as equal.
                 if (qm::compare(osp.attr("abspath")(pre_path), osp.attr("abspath")(est_path), Py_EQ))
                     pre_path = Path(py::str(B("str")(a[1])) + py::str("_preprocessing.json"));
                 py::object f = B("open")(pre_path, "w");
                 // Closes the file also when the dump fails, for instance on a value JSON cannot
                 // represent. The estimator's file has been written by then and stays.
                 qm::then_always([&] { qm::g("json").attr("dump")(prep, f); },
                                 [&] { f.attr("close")(); });
                 qm::print(py::str("Saved"));
                 if (truthy(a[3])) return py::make_tuple(est, prep, est_path, pre_path);
                 return py::make_tuple(est, prep);
             })
        .ret("Union[Tuple[SensitivityEstimatorBase, dict], Tuple[SensitivityEstimatorBase, dict, str, Path]]")
        .doc(R"(Make a sensitivity estimator (`get_estimator`) and save it with its preprocessing.

The estimator's own file and a JSON preprocessing file beside it ("<file>_preprocessing"
with the suffix ".json") are written on the local file system.

Parameters
----------
file : str or path
    The estimator's file.
as_json : bool, default=False
    Write the estimator as JSON instead of a joblib file.
return_filepaths : bool, default=False
    Also return the paths of the two files.
n_jobs : int, default=None
    Parallel jobs of the leaf estimation.
**estimator_params
    The arguments of `get_estimator` (`tree_idx`, `level`, the settings...).

Returns
-------
estimator : SensitivityEstimatorBase
    The estimator saved.
preprocessing : dict
    Its preprocessing dictionary.
estimator_path, preprocessing_path : str, pathlib.Path
    With `return_filepaths`: the files written.

Raises
------
TypeError
    When `n_jobs` is not an integer.
OSError
    When a file cannot be written.)");
}

// The counterpart of save_estimator: the estimator class is chosen from the tree's algorithm,
// reads its file, and the preprocessing is read from JSON with its integer keys restored.
qm::Fn load_estimator() {
    return F("load_estimator",
             {P("self"), P("file").ann("Union[str, os.PathLike]"), P("preprocessing_file").ann("Union[str, os.PathLike]"),
              IntOr("tree_idx")},
             [](qm::Args& a) -> py::object {
                 py::handle self = a.self();
                 py::object tree_idx = a.get(3);
                 if (tree_idx.is_none()) {
                     // Falls back to the index the instance remembered at its last save. In a new
                     // process that memory is not there, so pass tree_idx explicitly when loading
                     // elsewhere.
                     tree_idx = self.attr(kLastSaved);
                     // A value given by the caller was checked as an argument, but the remembered
                     // one was not. The check is for exactly int, so a bool is refused as well;
                     // None is let through to the lookup.
                     if (!tree_idx.is_none() && !PyLong_CheckExact(tree_idx.ptr()))
                         qm::raise(PyExc_TypeError, "Expected int, got " + qm::type_name(tree_idx).substr(0, 200));
                 }
                 py::object cls = self.attr("_get_estimator_cls")(tree_idx);
                 py::object est = cls.attr("load")(a[1]);
                 py::object f = B("open")(a[2], "r");
                 py::object prep = qm::then_always([&] { return qm::g("json").attr("load")(f); },
                                                   [&] { f.attr("close")(); });
                 // The mappings whose keys are feature indices. JSON turns dictionary keys into
                 // text, so 3 comes back as "3", and a lookup by integer would find nothing.
                 const char* maps[3][2] = {{"missing_values", "features"},
                                           {"ohe_used_categories", "order"},
                                           {"te_used_categories", "order"}};
                 for (auto& m : maps) {
                     py::object mp = at(at(prep, m[0]), m[1]);
                     // The keys are listed before the loop because each step removes one key and
                     // adds another; changing a dictionary's keys while iterating over it is an
                     // error in Python.
                     py::object keys = list_of(mp);
                     for (py::handle k : keys) {
                         py::object v = mp.attr("pop")(k);
                         // Each entry is taken out and put back at the end, so after a full pass
                         // the entries stand in their old order, now under integer keys.
                         mp.attr("__setitem__")(B("int")(k), v);
                     }
                 }
                 return py::make_tuple(est, prep);
             })
        .ret("Tuple[SensitivityEstimatorBase, dict]")
        .doc(R"(Load a sensitivity estimator saved by `save_estimator`, with its preprocessing.

Parameters
----------
file : str or path
    The estimator's file.
preprocessing_file : str or path
    The preprocessing file written beside it.
tree_idx : int, default=None
    The tree whose estimator class reads the file; None takes the tree of the service's
    last `save_estimator`.

Returns
-------
estimator : SensitivityEstimatorBase
    The estimator.
preprocessing : dict
    Its preprocessing dictionary (feature indices as integers again).

Raises
------
TypeError
    When `tree_idx` is not an integer.
FileNotFoundError
    When a file is missing.)");
}

}  // namespace

// Imports first, classes second. The order is needed: file_build and file_insights read
// pandas.read_csv while their signatures are being made, and the telemetry decorator is applied as
// the classes are built. Names the functions above fetch through qm::g have to be imported here,
// including those used just inside a call.
QM_MODULE(_mixin) {
    m.import("math").import("os").import("warnings").import("json");
    m.from("pathlib", {"Path"});
    m.from("time", {"time"});
    m.from("concurrent.futures", {"wait", "FIRST_EXCEPTION", "as_completed"});
    m.import("numpy", "np");
    m.from("numpy.random", {"Generator"});
    m.import("pandas", "pd");
    m.from("quilmarest.utils", {"telemetry", "localtime", "colored"});
    m.from("quilmarest.services.common", {"PreprocessingParams", "FoldIterator"});
    m.from("quilmarest.services.coreset_tree._base", {"CoresetTreeService", "calc_blas_limits"});
    m.from("quilmarest.core.tree.common", {"nodes_below"});
    m.from("quilmarest.core.tree.utils", {"evaluate_max_batch_size"});
    m.from("quilmarest.core.coreset.coreset_dtr", {"fast_1dim_unique"});
    m.from("quilmarest.core.numpy_extra", {"argisin", "id_mask"});
    m.from("quilmarest.core.coreset._base", {"CoresetBase"});
    m.from("quilmarest.core.estimator", {"SensitivityEstimatorUnified", "SensitivityEstimatorLightweight"});
    m.from("quilmarest.core.estimator._base", {"SensitivityEstimatorBase", "_as_stored"});
    m.from("quilmarest.data.data_auto_processor", {"preprocess_data_ohe"});
    m.from("quilmarest.common", {"get_parallel_executor", "thread_limits"});

    // Adds a public operation and puts the telemetry decorator around it. The internal methods are
    // added with c.method alone, so calls among them are not wrapped.
    auto wrap = [](qm::ClassBuilder& c, qm::Fn fn) {
        // The name is taken from the function itself, so the method that is decorated is always
        // the one just added.
        std::string name = fn.info().name;
        c.method(fn);
        c.decorate(name, qm::g("telemetry"));
    };

    {
        // Carries two flags and no methods: a service built on it uses the build operations of its
        // other base classes directly.
        qm::ClassBuilder c("CoresetTreeServiceUnsupervisedMixin");
        c.attr("_is_supervised", py::bool_(false));
        c.attr("_is_classification", py::bool_(false));
        m.cls(c);
    }
    {
        qm::ClassBuilder c("CoresetTreeServiceSupervisedMixin");
        // Sets just the supervised flag. Whether the service classifies is left to the other
        // classes it is combined with.
        c.attr("_is_supervised", py::bool_(true));
        wrap(c, file_build("build_from_file"));
        wrap(c, file_build("partial_build_from_file"));
        wrap(c, df_build("build_from_df"));
        wrap(c, df_build("partial_build_from_df"));
        wrap(c, array_build("build"));
        wrap(c, array_build("partial_build"));
        wrap(c, file_insights());
        wrap(c, df_insights());
        wrap(c, array_insights());
        wrap(c, databricks_build("build_from_databricks"));
        wrap(c, databricks_build("partial_build_from_databricks"));
        m.cls(c);
    }
    {
        qm::ClassBuilder c("CoresetTreeServiceClassifierMixin");
        // The counterpart for classifiers: it sets the classification flag and leaves the
        // supervised one alone, so a classifier service needs the supervised mixin as well.
        c.attr("_is_classification", py::bool_(true));
        wrap(c, get_coreset());
        wrap(c, get_cleaning_samples());
        wrap(c, get_important_samples());
        wrap(c, get_hyperparameter_tuning_data());
        m.cls(c);
    }
    {
        qm::ClassBuilder c("ResampleMixin");
        c.method(get_resampling_level());
        // Static because the function declares no self; registered as an ordinary method it would
        // be handed the instance as an unexpected argument.
        c.staticmethod(n_resampling_rounds());
        c.method(get_resample_nodes());
        c.method(get_resample_training_data());
        c.method(get_resample_iteration_data());
        m.cls(c);
    }
    {
        qm::ClassBuilder c("RefinementMixin");
        c.method(get_refinement_data());
        // Static for the same reason; it needs just the two sizes it is given.
        c.staticmethod(n_refinement_rounds());
        m.cls(c);
    }
    {
        qm::ClassBuilder c("EstimationMixin");
        // An empty default that service classes replace with the algorithms they support. As a
        // class-level list it is shared by all users of the default, so assign a new list and do
        // not append to this one.
        c.field("_estimator_types", "List[str]", py::list());
        c.method(get_estimator_cls());
        c.method(get_coreset_for_estimation());
        c.method(estimate_leaf_sensitivities());
        c.method(create_estimator());
        wrap(c, get_estimator());
        wrap(c, get_estimators());
        wrap(c, save_estimator());
        wrap(c, load_estimator());
        m.cls(c);
    }
}
