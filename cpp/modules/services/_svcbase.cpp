// quilmarest.services._svcbase: CoresetServiceBase, the abstract base of every coreset service.
#include "qm/qm.hpp"

using qm::P;
using qm::truthy;

namespace {

// These three texts are also published as module constants at the bottom of this module, and
// missing_target_message appends a sentence to this one, so it has to stay a complete sentence
// that reads well in both places.
const char* kMissingTarget =
    "Missing target (y). Please provide target data or use the class data_param input parameter "
    "to specify the target column.";
const char* kDiffTarget =
    "The target data has a different number of data instances compared to the feature data";
const char* kDiffWeight =
    "The weight data has a different number of data instances compared to the feature data";

py::object B(const char* name) { return qm::builtin(name); }

// Every operation of this module reports argument-count errors in the compiled style.
qm::Fn F(const std::string& name, std::vector<qm::Param> params, qm::Impl impl) {
    qm::Fn f(name, std::move(params), std::move(impl));
    f.compiled();
    return f;
}

// handle_of gives a borrowed handle to the type. reinterpret_borrow takes a reference of its own
// for the returned object, which keeps the count of the type balanced when that object goes away.
py::object cls_of(py::handle obj) { return py::reinterpret_borrow<py::object>(py::type::handle_of(obj)); }

py::object getitem_or_none(py::handle mapping, const char* key) {
    if (mapping.is_none()) return py::none();
    return mapping.attr("get")(key);
}

// The length of the first axis, read through `shape`, so the same helper serves arrays and pandas
// objects. The batch checks compare features with targets and weights by this number alone: arrays
// of shape (100, 5) and (100,) both count 100 rows.
Py_ssize_t n_rows(py::handle arr) {
    py::object shape = py::reinterpret_borrow<py::object>(arr).attr("shape");
    return qm::item(shape, 0).cast<Py_ssize_t>();
}

// A cache-directory or saved-service name that is one plain path component.
void check_plain_name(py::handle name) {
    // _save joins the name to a directory and, with `override`, removes the folder it finds there,
    // and _resolve_load_dir looks for it in the same way, so a name such as "../x" would reach
    // outside that directory. Both kinds of slash are refused on each platform. Dots inside a name
    // are fine: "a..b" passes. An empty name would pass as well, but both callers put the save
    // name in its place first.
    std::string s = qm::fs_bytes(name);
    if (s == "." || s == ".." || s.find('/') != std::string::npos ||
        s.find('\\') != std::string::npos || s.find('\0') != std::string::npos)
        qm::raise(PyExc_ValueError, "`name` must be a plain directory name, got " + qm::repr(name));
}

// Goes through the Python attribute and not straight to the C++ function, so a subclass that
// overrides _get_save_name is respected. As that is a class method, a class and an instance both
// work as the argument.
py::object save_name(py::handle cls_or_self) { return cls_or_self.attr("_get_save_name")(); }

// A saved model (a joblib pickle); a model library that is not installed says what to install.
py::object load_model(py::handle model_file) {
    // The load error is replaced only when missing_library_error recognises it as a library that
    // is not installed. Other failures are rethrown unchanged, so a damaged model file is not
    // reported as an installation problem.
    py::object model;
    qm::PyError e = qm::python_error([&] { model = qm::g("joblib").attr("load")(model_file); });
    if (!e) return model;
    py::object err = qm::missing_library_error(e, "Loading this service's model needs");
    if (!err) e.rethrow();
    qm::raise_obj(err);
}

// Whether the cache directory's name is the save name, "_" and eight characters (the save
// name matched literally).
bool has_own_pattern(py::handle self, py::handle cache) {
    // The first two characters, "%s", give way to the escaped save name. For the save name "svc"
    // the expression is "svc_.{8}$": "svc_1a2b3c4d" matches, while "svc_1a2b" is too short and
    // "mysvc_1a2b3c4d" fails because re.match starts at the first character. The constructor uses
    // this test to decide on ownership and _cleanup repeats it before removing a folder, so it
    // must keep accepting the names _make_cache_dir builds.
    std::string pattern = "%s_.{8}$";
    py::object expr = py::str(pattern.replace(0, 2, qm::g("re").attr("escape")(save_name(self)).cast<std::string>()));
    py::object leaf = qm::g("pathlib").attr("Path")(cache).attr("name");
    return !qm::g("re").attr("match")(expr, leaf).is_none();
}

// ---------------------------------------------------------------- construction (9.101)

qm::Fn ctor() {
    // The order of the steps in the constructor matters. The cache directory is settled first and
    // its ownership judged while it is still as the service found it. Then the data manager is
    // moved into it or made there, the directory is registered as held, and the parameters are
    // stored last. The arguments are keyword-only, and data_tuning_params is the one without a
    // default.
    return F("__init__",
             {P("self"), P("data_manager").kwonly().ann("DataManagerT").none(),
              P("data_params").kwonly().ann("Union[DataParams, dict]").none(),
              P("data_tuning_params").kwonly().ann("Union[DataTuningParams, dict]"),
              P("coreset_params").kwonly().ann("Union[CoresetParams, dict]").none(),
              P("working_directory").kwonly().ann("Union[str, os.PathLike]").none(),
              P("cache_dir").kwonly().ann("Union[str, os.PathLike]").none(),
              P("chunk_by").kwonly().ann("Union[Callable, str, list]").none()},
             [](qm::Args& a) -> py::object {
                 py::object self = a.get(0);
                 // Taken from the current directory once, here, as the cache directory is below.
                 py::object wd = truthy(a[5]) ? qm::g("absolute_path")(a.get(5)) : qm::g("get_working_directory")();
                 py::object configured =
                     qm::g("QuilmarestConfiguration")().attr("get_param_str")("cache_dir");
                 py::object path_cls = qm::g("pathlib").attr("Path");
                 py::object cache_dir;
                 // A named directory is made absolute once, here, as the package's own is: the
                 // service's files stay where they are when the process changes its current
                 // directory.
                 py::object absolute_path = qm::g("absolute_path");
                 // The argument comes before the configured value, and an empty one of either
                 // counts as not given. The last branch hands on the class attribute
                 // create_cache_dir, so a subclass that sets it to False gets a path here without
                 // the directory being made by this call.
                 if (truthy(a[6]))
                     cache_dir = path_cls(absolute_path(qm::g("os").attr("fspath")(a[6])));
                 else if (truthy(configured))
                     cache_dir = path_cls(absolute_path(configured));
                 else
                     cache_dir = self.attr("_make_cache_dir")(wd, self.attr("create_cache_dir"));
                 // Staging folders that killed processes left in a given or configured directory.
                 if (truthy(a[6]) || truthy(configured)) qm::g("sweep_cache_dir")(cache_dir);
                 // The service removes at its end only a folder it named itself, or one that
                 // held nothing when it started: never one with a user's files in it.
                 bool named = truthy(qm::g("take_named_cache")(cache_dir));
                 // Ownership needs the right name and one of two proofs: the package chose the
                 // name itself, or the folder is empty. The emptiness has to be asked here, before
                 // a data manager puts its files into the folder, since afterwards the answer
                 // would be no even for a folder the service may remove.
                 bool owned = has_own_pattern(self, cache_dir) &&
                              (named || truthy(qm::g("holds_nothing")(cache_dir)));
                 py::object pid = qm::g("os").attr("getpid")();
                 // The process the service belongs to: a forked child leaves its things alone.
                 self.attr("_service_pid") = pid;
                 self.attr("_cache_dir") = cache_dir;
                 // The owner is stored as a process number, not as a flag. A forked child inherits
                 // the attribute but has another number, so the comparison in _cleanup fails there
                 // and the parent's folder stays. None means that the service does not own the
                 // directory.
                 self.attr("_cache_owner") = owned ? pid : py::none();
                 // A folder the package named goes whole; one the user named keeps whatever
                 // the service did not make in it.
                 self.attr("_cache_whole") = py::bool_(named);

                 py::object dm = a.get(1);
                 // Remembers who made the manager. One made here has to be closed here when the
                 // constructor fails further on, while one that the caller passed in stays open,
                 // because it is the caller's to close.
                 const bool made_dm = !truthy(dm);
                 if (!made_dm) {
                     // One data manager serves one service: two would store their rows in one place.
                     py::object owner = py::getattr(dm, "_owner_service", py::none());
                     // `_owner_service` holds a weak reference, and calling it gives the service
                     // or None once that service is gone. A manager whose former service no longer
                     // exists can therefore be used again, and so can one that already belongs to
                     // this very object.
                     py::object alive = owner.is_none() ? py::object(py::none()) : owner();
                     if (!alive.is_none() && !alive.is(self))
                         qm::raise(PyExc_ValueError,
                                   "This data manager already belongs to another service; give each "
                                   "service its own data manager (and its own database file).");
                     dm.attr("set_working_directory")(cache_dir);
                 } else {
                     // Two calls in a row: _get_default_manager returns a class, and the second
                     // pair of parentheses creates the manager from it, directly in the cache
                     // directory. A manager passed in by the caller is moved there by
                     // set_working_directory instead.
                     dm = self.attr("_get_default_manager")()(py::arg("working_directory") = cache_dir);
                 }
                 // A weak reference, because the service holds the manager strongly. A strong one
                 // back would form a cycle, and the service's __del__, which closes files and
                 // removes the cache, would then wait for the cycle collector instead of running
                 // when the last user lets go.
                 dm.attr("_owner_service") = qm::g("weakref").attr("ref")(self);
                 py::object data_params = a.get(2);
                 qm::on_python_error(
                     [&] {
                         // None or an empty value leaves the manager with the data parameters it
                         // already has. A dictionary becomes keyword arguments of DataParams, so
                         // an unknown key fails in that call, and another value is assigned as it
                         // stands.
                         if (truthy(data_params)) {
                             if (py::isinstance<py::dict>(data_params))
                                 dm.attr("data_params") = qm::g("DataParams")(**data_params);
                             else
                                 dm.attr("data_params") = data_params;
                         }
                     },
                     [&](py::handle) {
                         // A manager made here that no service will hold is closed, so its
                         // files leave the cache folder free to go with the half-made service.
                         if (!made_dm) return;
                         // The error that brought us here is the one the caller needs to see, so a
                         // second failure while closing is put aside and does not replace it.
                         if (qm::PyError e = qm::python_error([&] { dm.attr("close")(); }))
                             e.discard_as_unraisable("closing the data manager of a failed service");
                     });
                 // Set only once the data parameters were accepted. Until then _cleanup finds no
                 // data_manager attribute to close, which is why the handler above has to close a
                 // manager made here by itself.
                 self.attr("data_manager") = dm;
                 // Live from here on: saves into the folder are refused, and an owned one goes
                 // at the service's end or the process's.
                 qm::g("hold_cache")(cache_dir, self, py::bool_(owned), py::bool_(named));
                 // The data manager checks targets as classes on a classification service.
                 dm.attr("is_classification") = self.attr("is_classification");
                 // The schema gets its own copy of the save_orig setting, taken after data_params
                 // was assigned above. Read earlier, it would still show the setting the manager
                 // had before the caller's data parameters arrived.
                 py::object schema = dm.attr("schema");
                 schema.attr("save_orig") = dm.attr("data_params").attr("save_orig");

                 py::object cp = a.get(4);
                 // A dictionary goes through coreset_params_cls, so a subclass chooses the record
                 // type by its `_coreset_params_cls` attribute. None and ready-made records are
                 // kept as they are.
                 if (py::isinstance<py::dict>(cp)) cp = self.attr("coreset_params_cls")(**cp);
                 py::dict params;
                 // What a save needs to rebuild the service. _save writes a copy of this
                 // dictionary as "class_params", and _load passes it back to the constructor as
                 // keyword arguments, so the keys here must be names the constructor accepts. The
                 // working directory is stored as text because the dictionary ends up as JSON; it
                 // is also what the working_directory property returns.
                 params["data_tuning_params"] = a.get(3);
                 params["coreset_params"] = cp;
                 params["working_directory"] = py::str(wd);
                 self.attr("params") = params;
                 // Unlike params["coreset_params"], which keeps an absent value as None and is
                 // saved like that, this attribute gets a default record, so _fit can call to_dict
                 // on it without a test for None.
                 self.attr("coreset_params") = truthy(cp) ? cp : self.attr("coreset_params_cls")();
                 self.attr("service_params") = py::none();
                 self.attr("model") = py::none();
                 self.attr("chunk_by") = a.get(7);
                 self.attr("depot_router") = qm::g("StorageManager")();
                 return py::none();
             })
        .doc(R"(Set up the service: its cache directory, data manager and parameters.

Parameters
----------
data_manager : DataManagerBase, default=None
    Where the samples are stored; it is moved into the service's cache directory. None
    makes the configured default data manager ("default_data_manager").
data_params : DataParams or dict, default=None
    The data's schema and preprocessing, set on the data manager.
data_tuning_params : DataTuningParams or dict
    The per-tree sampling set-up.
coreset_params : CoresetParams or dict, default=None
    Keyword arguments of the coreset class.
working_directory : str or path, default=None
    The local directory for intermediate data; None takes the configured one, else the
    current directory. A relative directory is taken from the current directory once, here.
cache_dir : str or path, default=None
    The service's cache directory; None takes the configured "cache_dir", else makes one
    under ".quilmarest_cache" in the working directory, removed with the service. A relative
    directory is taken from the current directory once, here. In a given or configured
    directory the service takes file names that are free there (or the database a service
    left there at the default name, once nobody holds it and the directory's record shows it
    is the very file the package made there); a database at a name of its own goes with the
    service. It removes what it made there (its database and working files), and the
    directory once that leaves it empty,
    only when its name is the class name in lower case, "_" and eight characters and it
    held nothing when the service started: files of others in it are never written over or
    removed. Saves that replace a live service's cache directory or any of its files are
    refused.
chunk_by : str, list or callable, default=None
    How rows are grouped into leaves (see the concrete service).

Raises
------
OSError
    When the cache directory cannot be made.)");
}

// Returns a manager class and leaves creating it to the caller. The configured texts "sqlite" and
// "hdf5" select their classes, and with another value, or none, the class attribute
// data_manager_cls decides, which a subclass may replace.
qm::Fn get_default_manager() {
    return F("_get_default_manager", {P("cls")}, [](qm::Args& a) -> py::object {
        py::object v = qm::g("QuilmarestConfiguration")().attr("get_param_str")("default_data_manager");
        if (qm::compare(v, py::str("sqlite"), Py_EQ)) return qm::g("DataManagerSqlite");
        if (qm::compare(v, py::str("hdf5"), Py_EQ)) return qm::g("DataManagerHDF5");
        return a.get(0).attr("data_manager_cls");
    });
}

// Python may run this on a service whose constructor stopped halfway, and an exception could not
// reach a caller from here. The result of python_error is dropped and other C++ exceptions are
// swallowed. qm::ThreadEnd is the exception that must pass, so it is caught first and thrown on;
// the catch-all after it would otherwise stop it.
qm::Fn finaliser() {
    return F("__del__", {P("self")}, [](qm::Args& a) -> py::object {
        try {
            qm::python_error([&] { a.self().attr("_cleanup")(); });
        } catch (qm::ThreadEnd&) {
            throw;
        } catch (...) {
        }
        return py::none();
    });
}

// ---------------------------------------------------------------- cache directory (9.102)

qm::Fn make_cache_dir() {
    return F("_make_cache_dir", {P("cls"), P("root"), P("create").dflt(py::bool_(true))},
             [](qm::Args& a) -> py::object {
                 py::object root = truthy(a[1]) ? a.get(1) : qm::g("get_working_directory")();
                 // The text of a UUID begins with a group of eight hexadecimal digits before its
                 // first hyphen, so the tag has no hyphen in it. A save name "svc" and a UUID that
                 // begins "3f2b8c1d-" give the folder "svc_3f2b8c1d". has_own_pattern expects
                 // exactly this form; with another tag length _cleanup would no longer recognise
                 // the folder and would leave it behind.
                 std::string tag = py::str(qm::g("uuid").attr("uuid4")()).cast<std::string>().substr(0, 8);
                 std::string leaf = save_name(a[0]).cast<std::string>() + "_" + tag;
                 // Absolute: the service's files stay where they are when the process changes
                 // its current directory.
                 py::object path =
                     qm::g("pathlib").attr("Path")(root, ".quilmarest_cache", leaf).attr("absolute")();
                 if (truthy(a[2])) {
                     // The directory names its owner, so that once the process is gone (killed
                     // before it could remove it) a later service removes it; such leftovers of
                     // other services are removed here. A working directory that cannot be
                     // written is named in the error, not the folders made in it.
                     if (truthy(qm::g("make_cache_folder")(path, root))) qm::g("note_named_cache")(path);
                     qm::g("sweep_cache_root")(path.attr("parent"));
                 } else {
                     // The name is noted although no folder is made, so that the constructor's
                     // take_named_cache can still tell that this path was chosen here and not by
                     // the user. In the other branch it is noted when make_cache_folder reports
                     // success.
                     qm::g("note_named_cache")(path);
                 }
                 // The constructor uses this path as its cache directory, and _load_params calls
                 // this method too, before a service exists: there the path travels to the
                 // constructor as the cache_dir argument.
                 return path;
             })
        .ret("pathlib.Path");
}

// Works in two stages. The data manager is closed first, whatever remove_cache says, so that its
// files are free. Then the directory is removed if its name, its owner and remove_cache allow it.
// It is called by __del__ and may meet a service that is only half set up, hence the lookups with
// a default value.
qm::Fn cleanup() {
    return F("_cleanup", {P("self"), P("remove_cache").dflt(py::bool_(true))}, [](qm::Args& a) -> py::object {
        py::object self = a.get(0);
        // A forked child closes nothing of its parent's: the data manager's files, locks and
        // connections are the parent's.
        py::object pid = py::getattr(self, "_service_pid", py::none());
        // A missing process number counts as this process, so a service that failed before the
        // number was stored is still closed. In a forked child the numbers differ, and the whole
        // closing step is skipped.
        bool here = pid.is_none() || pid.equal(qm::g("os").attr("getpid")());
        try {
            // Errors of this step are dropped on purpose: a manager that cannot be closed, or one
            // that was not yet set, must not keep the steps below from dealing with the directory.
            qm::python_error([&] {
                py::object dm = self.attr("data_manager");
                if (here && truthy(dm)) {
                    // Its file stays held while the service lives (another process's service
                    // would take it over); the end lets it go once it is closed, and a file it
                    // took at a free name of its own goes with it.
                    dm.attr("close")();
                    qm::g("let_go")(dm, py::bool_(true));
                    qm::g("remove_taken")(dm);
                }
            });
        } catch (qm::ThreadEnd&) {
            throw;
        } catch (...) {
        }
        if (!truthy(a[1])) return py::none();
        py::object cache = self.attr("_cache_dir");
        if (!truthy(cache)) return py::none();
        // The name is tested again although ownership was settled at construction. Whatever the
        // attributes say by now, a folder without the service's own kind of name is not touched.
        if (!has_own_pattern(self, cache)) return py::none();
        // Only by the process of the service that owns it (not a forked child).
        py::object owner = py::getattr(self, "_cache_owner", py::none());
        // Owner None means that the constructor did not find the folder to be the service's own. A
        // different number means that this is a forked child. In both cases the directory stays as
        // it is.
        if (owner.is_none() || !owner.equal(qm::g("os").attr("getpid")())) return py::none();
        qm::PyError failure = qm::python_error([&] {
            py::object os_path = qm::g("os").attr("path");
            py::object dm = py::getattr(self, "data_manager", py::none());
            // Stays None when nothing was left in use, which includes a directory that no longer
            // exists. Otherwise it holds what remove_made reported as in use, and this decides
            // both the last argument of release_cache and whether an error is raised.
            py::object busy = py::none();
            if (truthy(os_path.attr("exists")(cache)))
                // What another data manager or process uses there stays, and the folder with it.
                busy = qm::g("remove_made")(cache, dm, py::getattr(self, "_cache_whole", py::bool_(true)));
            // What stayed is swept again at the process's end, when nothing of this process
            // holds it any more.
            qm::g("release_cache")(cache, self, py::bool_(!busy.is_none()));
            // This error does not reach the caller. It is raised inside python_error so that a
            // folder in use ends in the same warning as a removal that failed in the file system.
            // release_cache has to come before it, or the directory would stay registered for this
            // service.
            if (!busy.is_none())
                qm::raise_text(PyExc_OSError,
                               qm::format("it holds {}, in use by another data manager or process", busy));
        });
        // A folder that cannot be removed is worth a warning but no exception: the service itself
        // has ended properly, and _cleanup often runs from __del__, where an exception would be
        // lost.
        if (failure)
            qm::g("user_warning")(
                qm::format("Failed to remove cache {} ({})", py::str(cache), py::str(failure.value())));
        return py::none();
    });
}

// ---------------------------------------------------------------- normalisation (9.104)

py::object check_dataset(py::handle v) {
    // None stands for a part that was not given and passes through, so the caller decides whether
    // it was required. Another value must satisfy is_ndarray, which is asked before the
    // conversion; a plain list is therefore meant to be refused with its type name and not quietly
    // turned into an array.
    if (v.is_none()) return py::none();
    if (!truthy(qm::g("data_helpers").attr("is_ndarray")(v)))
        qm::raise(PyExc_ValueError, "All arrays must be numpy arrays. Found array of type " +
                                        py::str(cls_of(v).attr("__name__")).cast<std::string>());
    return qm::g("data_helpers").attr("to_ndarray")(v);
}

py::object check_df(py::handle v) {
    // The counterpart of check_dataset for the pandas road: None passes through, a DataFrame or
    // Series goes on to to_df, and another type is refused by name.
    if (v.is_none()) return py::none();
    if (!truthy(qm::g("data_helpers").attr("is_pd_array")(v)))
        qm::raise(PyExc_ValueError,
                  "All arrays must be pandas DataFrame or pandas Series. Found array of type " +
                      py::str(cls_of(v).attr("__name__")).cast<std::string>());
    return qm::g("data_helpers").attr("to_df")(v);
}

py::object to_dset(py::handle self, py::handle batch) {
    // The members of a batch are passed to Dataset by position, so a batch has to follow the field
    // order of Dataset. An absent member stays None and keeps its place; leaving it out would
    // shift the members after it.
    py::list fields;
    for (py::handle entry : batch) fields.append(check_dataset(entry));
    py::object ds = qm::g("Dataset")(*fields);
    py::object y = ds.attr("y");
    // Tested before the shapes, so a supervised service that got no target says so instead of
    // reporting a mismatch. For an unsupervised service y may be missing, and the checks on y
    // below are then skipped.
    if (y.is_none() && truthy(self.attr("is_supervised")))
        qm::raise(PyExc_ValueError, "Missing target (y). Please provide target data.");
    if (!y.is_none() && y.attr("ndim").cast<int>() == 2) {
        // _replace returns a new record and leaves the old one alone, so both ds and y have to be
        // taken again. Without the second line the row check below would still look at the
        // two-dimensional target.
        ds = ds.attr("_replace")(py::arg("y") = qm::g("data_helpers").attr("y_to1d")(y));
        y = ds.attr("y");
    }
    py::object X = ds.attr("X");
    // One-dimensional features are refused and not reshaped, since ten numbers could be ten
    // samples of one feature or one sample of ten features. The row checks after this rely on X
    // being present.
    if (X.is_none() || X.attr("ndim").cast<int>() != 2)
        qm::raise(PyExc_ValueError, "Feature data must have shape of (`n_samples`,`n_features`).");
    if (!y.is_none() && n_rows(y) != n_rows(X)) qm::raise(PyExc_ValueError, kDiffTarget);
    py::object w = ds.attr("sample_weight");
    if (!w.is_none() && n_rows(w) != n_rows(X)) qm::raise(PyExc_ValueError, kDiffWeight);
    return ds;
}

qm::Fn norm_datasets() {
    return F("_norm_datasets", {P("self"), P("datasets")}, [](qm::Args& a) -> py::object {
        py::object self = a.get(0);
        py::object ds = a.get(1);
        // A tuple is read as one batch, such as (X, y), and wrapped into a list. A list or an
        // iterator is read as a series of batches. The container type thus decides the meaning:
        // [X, y] would be taken as two batches.
        if (py::isinstance<py::tuple>(ds)) {
            py::list one;
            one.append(ds);
            ds = one;
        }
        // Python's map is lazy, so this function runs when the build pulls a batch and not during
        // the call to _norm_datasets. It therefore keeps its own reference to self. A bad third
        // batch is reported after the first two were handed on, and the result can be walked
        // through just once.
        py::object fn = qm::Fn("_to_dset", {P("dataset")}, [self](qm::Args& b) -> py::object {
                            return to_dset(self, b[0]);
                        }).make();
        return B("map")(fn, ds);
    });
}

py::object norm_dfs_impl(py::object datasets, bool must_be_valid) {
    // Three kinds of input lead to one form. What is_dataset accepts as a single frame is wrapped
    // into a list, an iterable is mapped lazily, and None either raises or comes back as None,
    // depending on must_be_valid.
    if (truthy(qm::g("data_helpers").attr("is_dataset")(datasets))) {
        py::list one;
        one.append(datasets);
        datasets = one;
    }
    if (!datasets.is_none()) {
        // With must_be_valid, a None inside the series is refused as well as a missing series. The
        // test runs as each entry is pulled, because an iterator cannot be looked through
        // beforehand without using it up.
        py::object fn = qm::Fn("_verify_df", {P("dataset")}, [must_be_valid](qm::Args& b) -> py::object {
                            if (must_be_valid && b[0].is_none()) qm::raise(PyExc_ValueError, kMissingTarget);
                            return check_df(b[0]);
                        }).make();
        return B("map")(fn, datasets);
    }
    if (must_be_valid) qm::raise(PyExc_ValueError, kMissingTarget);
    return py::none();
}

qm::Fn norm_dfs() {
    return F("_norm_dfs", {P("self"), P("datasets"), P("target_df_must_be_valid").dflt(py::bool_(false))},
             [](qm::Args& a) -> py::object { return norm_dfs_impl(a.get(1), truthy(a[2])); });
}

qm::Fn check_df_fn() {
    return F("_check_df", {P("dataset")}, [](qm::Args& a) -> py::object { return check_df(a[0]); });
}

qm::Fn check_dataset_fn() {
    return F("_check_dataset", {P("dataset")}, [](qm::Args& a) -> py::object { return check_dataset(a[0]); });
}

py::object copy_one(py::handle e) {
    // A list or tuple is copied member by member, and the result is a plain tuple whatever the
    // input was, so field names are gone afterwards. _preprocess_datasets reads the first batch by
    // the positions 0, 1 and 2, which works with and without names. A value that is neither, such
    // as a frame, is copied through its own copy method.
    if (py::isinstance<py::list>(e) || py::isinstance<py::tuple>(e)) {
        py::list out;
        for (py::handle x : e) out.append(x.is_none() ? py::object(py::none()) : py::reinterpret_borrow<py::object>(x).attr("copy")());
        return py::tuple(out);
    }
    return py::reinterpret_borrow<py::object>(e).attr("copy")();
}

// The copies are made lazily, one batch at a time, so a long series is not held in memory twice.
// Changes that later steps make in place then land in the copy and not in the caller's arrays.
qm::Fn copy_datasets() {
    return F("_copy_datasets", {P("datasets")}, [](qm::Args& a) -> py::object {
        py::object fn = qm::Fn("_copy", {P("dataset")}, [](qm::Args& b) -> py::object { return copy_one(b[0]); }).make();
        return B("map")(fn, a.get(0));
    });
}

qm::Fn convert_build_params() {
    // The result has another order than the arguments: indices come first, then X, y,
    // sample_weight and props. A caller that unpacks it has to follow that order.
    return F("_convert_build_params",
             {P("X"), P("y"), P("indices"), P("sample_weight").none(), P("props").none()},
             [](qm::Args& a) -> py::object {
                 // A single data set gives one tuple, not a list holding one. The branch below
                 // gives an iterator of such tuples, so the caller must know which of the two
                 // forms it passed in.
                 if (truthy(qm::g("data_helpers").attr("is_dataset")(a[0])))
                     return py::make_tuple(a.get(2), a.get(0), a.get(1), a.get(3), a.get(4));
                 auto or_empty = [&](size_t i) -> py::object { return a.is_none(i) ? py::object(py::list()) : a.get(i); };
                 // The longest input sets the number of tuples, and gaps are filled with None.
                 // X=[X1, X2] with y=[y1] and nothing else gives (None, X1, y1, None, None) and
                 // then (None, X2, None, None, None). An argument of None becomes an empty list
                 // first, because zip_longest cannot iterate over None.
                 return qm::g("itertools").attr("zip_longest")(or_empty(2), a.get(0), or_empty(1), or_empty(3), or_empty(4));
             });
}

// ---------------------------------------------------------------- chunking by sequence (9.110)

qm::Fn make_chunk_by_params() {
    // Decides the chunk_by value for one build call. In the "every_build" mode it also moves the
    // stored sequence value on, so it has to run exactly once per build: a second call would use
    // up another number.
    return F("_make_chunk_by_params", {P("self"), P("new_sequence")}, [](qm::Args& a) -> py::object {
        py::object self = a.get(0);
        py::object dm = self.attr("data_manager");
        py::object seq_column = dm.attr("data_params").attr("seq_column");
        py::object chunk_by = self.attr("chunk_by");
        py::object seq_chunk_by = truthy(seq_column) ? seq_column.attr("get")("chunk_by") : py::none();
        if (truthy(seq_column) && truthy(seq_chunk_by) && truthy(chunk_by))
            qm::raise(PyExc_ValueError,
                      "Both `chunk_by` and `seq_column.chunk_by` are defined. Please remove one of them.");
        py::str every("every_build");
        // The mode can be asked for in the service's chunk_by or in the sequence column's own
        // setting. Both giving a value was refused above, so the two conditions cannot compete.
        bool every_build = (truthy(seq_column) && qm::compare(seq_chunk_by, every, Py_EQ)) ||
                           qm::compare(chunk_by, every, Py_EQ);
        if (every_build) {
            py::object fmt = truthy(seq_column) ? seq_column.attr("get")("datetime_format") : py::none();
            py::object internal = dm.attr("data_params_internal");
            py::object current = internal.attr("seq_every_build");
            py::object seq = a.get(1);
            py::object value;
            if (truthy(fmt)) {
                // With a date format there is no sensible "next" value to count up to, so the
                // caller has to pass one for each build. Without a format the branches below can
                // supply a number.
                if (!truthy(seq))
                    qm::raise(PyExc_ValueError,
                              "When using 'every_build' chunking together with a 'datetime_format', a "
                              "'seq' must be passed for every build call.");
                // errors="coerce" makes pandas return NaT for text that does not fit the format,
                // and NaT is a single object, so the identity test below is enough. The parsed
                // date serves as a check only: the value that is stored is the one the caller
                // passed.
                py::object conv = qm::g("pd").attr("to_datetime")(seq, py::arg("format") = fmt,
                                                                  py::arg("errors") = "coerce");
                if (conv.is(qm::g("pd").attr("NaT")))
                    qm::raise(PyExc_ValueError,
                              "Invalid 'seq' passed for 'every_build' chunking with 'granularity' defined. "
                              "Expected format: " + qm::str(fmt) + ", value passed: " + qm::str(seq));
                value = seq;
            } else if (!truthy(seq) && !truthy(current)) {
                // The first build without a sequence starts the count at 1. A falsy value, 0
                // included, counts as not given, both for the argument and for the stored one.
                value = py::int_(1);
                qm::g("user_warning")("No 'sequence' defined for 'every_build' chunking. Defaulting to 'sequence' = 1.");
            } else if (!truthy(seq)) {
                // Counts on from the stored value: after a build numbered 1 the next one without a
                // sequence gets 2, and after an explicit 10 it gets 11. If the stored value is
                // text, adding 1 raises TypeError, which is turned into a message about the
                // sequence. Another error is passed on as it is. The result of PyNumber_Add is a
                // new reference, hence reinterpret_steal.
                PyObject* r = PyNumber_Add(current.ptr(), py::int_(1).ptr());
                if (!r) {
                    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                        PyErr_Clear();
                        qm::raise(PyExc_TypeError, "Invalid 'sequence' passed for 'every_build' chunking. Expected integer.");
                    }
                    qm::throw_pending();
                }
                value = py::reinterpret_steal<py::object>(r);
            } else {
                value = seq;
            }
            // Written while chunk_by is being worked out, before the build pulls its batches. The
            // next call reads it back as `current`.
            internal.attr("seq_every_build") = value;
            return every;
        }
        // The comparison is by identity with True, so a column name or a number in the sequence
        // column's setting does not count as this switch. In the remaining cases the service's own
        // chunk_by is returned unchanged, None included.
        if (truthy(seq_column) && seq_chunk_by.is(py::bool_(true))) return py::str("seq_column");
        return chunk_by;
    });
}

// ---------------------------------------------------------------- build dispatch (9.103, 9.108)

qm::Fn build() {
    // The road for arrays: normalise, settle the chunking, copy on request, preprocess, then hand
    // the stream to the subclass's _build_internal. The steps are chained generators, so most of
    // the work happens while _build_internal pulls batches. The copy has to come before
    // preprocessing to protect the caller's arrays.
    return F("_build", {P("self"), P("datasets").none(), P("copy").dflt(py::bool_(false)), P("params").varkw()},
             [](qm::Args& a) -> py::object {
                 py::object self = a.get(0);
                 py::dict params = py::reinterpret_borrow<py::dict>(a[3]);
                 py::object ds = self.attr("_norm_datasets")(a.get(1));
                 // Replaces a chunk_by that came with the call, so the service's own setting is
                 // what the build sees. The sequence is read under the key "sequence" here, while
                 // _build_from_df reads it under "seq". It is not removed from params, so later
                 // steps still receive it.
                 params["chunk_by"] = self.attr("_make_chunk_by_params")(params.attr("get")("sequence"));
                 if (truthy(a[2])) ds = self.attr("_copy_datasets")(ds);
                 ds = self.attr("_preprocess_datasets")(ds, **params);
                 self.attr("_build_internal")(ds, **params);
                 return self;
             });
}

qm::Fn preprocess_datasets() {
    return F("_preprocess_datasets", {P("self"), P("datasets"), P("kwargs").varkw()}, [](qm::Args& a) -> py::object {
        py::object dm = a.self().attr("data_manager");
        // The manager must be initialised from a real batch before it can preprocess one, so the
        // first batch is taken out here. This happens during the call: an input without a single
        // batch raises StopIteration at once and does not yield an empty stream.
        py::object it = B("iter")(a.get(1));
        auto first = qm::next_of(it);
        if (!first) qm::raise_bare(PyExc_StopIteration);
        py::list head;
        head.append(*first);
        // Puts the batch that was taken out back in front of the rest. Without it, the first batch
        // would set up the manager but its rows would be missing from the build.
        py::object stream = qm::g("itertools").attr("chain")(head, it);
        dm.attr("init_from_dataset")(qm::item(*first, 0), qm::item(*first, 1), qm::item(*first, 2));
        return B("map")(dm.attr("preprocess_dataset"), stream);
    });
}

qm::Fn preprocess_df() {
    // Unlike the array road, no batch is looked at here. The manager gets the whole stream and
    // does its own initialising and preprocessing. The keyword arguments, with the chunk_by that
    // _build_from_df settled, go along with it.
    return F("_preprocess_df", {P("self"), P("datasets"), P("kwargs").varkw()}, [](qm::Args& a) -> py::object {
        return a.self().attr("data_manager").attr("init_and_preprocess")(a.get(1), **a.get(2));
    });
}

// The missing-target message, naming the target column the data parameters declare (a frame
// that lacks it gives no targets).
std::string missing_target_message(py::handle data_params) {
    // Each lookup tolerates absence: without data parameters, a target or a name for it, the plain
    // message is returned. With a target column named "label" the text goes on with: The data has
    // no column 'label', the target column of the data parameters.
    py::object target = data_params.is_none() ? py::object(py::none()) : qm::attr_or_none(data_params, "target");
    py::object name = target.is_none() ? py::object(py::none()) : qm::attr_or_none(target, "name");
    if (!truthy(name)) return kMissingTarget;
    return std::string(kMissingTarget) + " The data has no column " + qm::repr(name) +
           ", the target column of the data parameters.";
}

py::object checked_batch(bool supervised, py::handle data_params, py::handle batch) {
    // The same rules as in to_dset, applied after preprocessing and not before it. On the pandas
    // road the target may be a column of the feature frame, so whether there is one is known only
    // once the manager has split the frame. The batch is returned unchanged.
    py::object X = batch.attr("X"), y = batch.attr("y"), w = batch.attr("sample_weight");
    if (supervised && y.is_none()) qm::raise(PyExc_ValueError, missing_target_message(data_params));
    if (!y.is_none() && n_rows(X) != n_rows(y)) qm::raise(PyExc_ValueError, kDiffTarget);
    if (!w.is_none() && n_rows(X) != n_rows(w)) qm::raise(PyExc_ValueError, kDiffWeight);
    return py::reinterpret_borrow<py::object>(batch);
}

// Number of batches of a road's input: 1 for one frame, the length of a list or tuple, -1 when
// only iteration tells (an iterator).
Py_ssize_t n_batches(py::handle v) {
    if (truthy(qm::g("data_helpers").attr("is_dataset")(v))) return 1;
    if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) return static_cast<Py_ssize_t>(py::len(v));
    return -1;
}

const char* kOneTargetEach = "; give one target frame or series per feature frame.";

// Unequal numbers of feature and target batches are refused: at the call when both inputs have a
// length, else at the first batch without a partner (the batches before it were built).
void check_batch_counts(py::handle features, py::handle targets) {
    if (targets.is_none()) return;
    // Two feature frames in a list against a single target frame give 2 and 1 and are refused
    // before anything is built. An iterator on either side gives -1, and the comparison is then
    // left to paired_batches.
    Py_ssize_t nf = n_batches(features), nt = n_batches(targets);
    if (nf >= 0 && nt >= 0 && nf != nt)
        qm::raise(PyExc_ValueError, "The feature data has " + std::to_string(nf) +
                                        " batch(es) and the target data " + std::to_string(nt) +
                                        kOneTargetEach);
}

// (feature frame, target frame) pairs, position by position.
py::object paired_batches(py::object features, py::object targets) {
    // A fresh object marks the end of the shorter input. It is compared by identity and cannot
    // occur in the caller's data, so a None in either series is not mistaken for the end. A plain
    // zip would stop at the shorter input and drop the remaining batches without a word.
    py::object end = B("object")();
    // The counter is shared because the function that uses it runs after this one has returned,
    // whenever the build asks for the next pair. A reference to a local variable would no longer
    // be valid by then.
    auto paired = std::make_shared<Py_ssize_t>(0);
    py::object check = qm::Fn("_paired", {P("pair")}, [end, paired](qm::Args& b) -> py::object {
                           // With three feature frames and two targets, the third pair is (frame,
                           // end): no_feature is false, and the message says that the target data
                           // ended after 2 batches while the feature data has more. The counter is
                           // raised only after the test, so it tells how many complete pairs were
                           // handed out.
                           bool no_feature = qm::item(b[0], 0).is(end);
                           if (no_feature || qm::item(b[0], 1).is(end))
                               qm::raise(PyExc_ValueError,
                                         std::string(no_feature ? "The feature data" : "The target data") +
                                             " ended after " + std::to_string(*paired) + " batch(es) while the " +
                                             (no_feature ? "target" : "feature") + " data has more" +
                                             kOneTargetEach);
                           ++*paired;
                           return b.get(0);
                       }).make();
    return B("map")(check, qm::g("itertools").attr("zip_longest")(features, targets, py::arg("fillvalue") = end));
}

qm::Fn build_from_df() {
    // The road for pandas data, on which the file, tensor and Databricks builds also end. A
    // subclass that overrides this method therefore changes those as well. Like _build it is lazy:
    // frames are checked, paired, preprocessed and checked again as _build_internal pulls them.
    return F("_build_from_df",
             {P("self"), P("datasets").ann("Union[Iterator[pd.DataFrame], pd.DataFrame]"),
              P("target_datasets").ann("Union[Iterator[Union[pd.DataFrame, pd.Series]], pd.DataFrame, pd.Series]").none(),
              P("copy").dflt(py::bool_(false)), P("params").varkw()},
             [](qm::Args& a) -> py::object {
                 py::object self = a.get(0);
                 py::dict params = py::reinterpret_borrow<py::dict>(a[4]);
                 check_batch_counts(a[1], a[2]);
                 params["chunk_by"] = self.attr("_make_chunk_by_params")(params.attr("get")("seq"));
                 py::object ds = self.attr("_norm_dfs")(a.get(1));
                 bool supervised = truthy(self.attr("is_supervised"));
                 py::object dp = self.attr("data_manager").attr("data_params");
                 // Separate targets are compulsory only when the service learns from a target and
                 // the data parameters do not declare a target column. With a declared column the
                 // target is expected inside the feature frames, and its absence is noticed later,
                 // in checked_batch.
                 bool must = supervised && !dp.is_none() && dp.attr("target").is_none();
                 py::object targets = self.attr("_norm_dfs")(a.get(2), py::bool_(must));
                 if (truthy(a[3])) {
                     ds = self.attr("_copy_datasets")(ds);
                     if (!targets.is_none()) targets = self.attr("_copy_datasets")(targets);
                 }
                 // From here on the stream holds (features, target) pairs instead of plain frames,
                 // and init_and_preprocess receives it in that form. Both sides must already be
                 // normalised and copied, because the two series can no longer be treated
                 // separately afterwards.
                 if (!a.is_none(2)) ds = paired_batches(ds, targets);
                 py::object pre = self.attr("_preprocess_df")(ds, **params);
                 // Keeps the supervised flag and the data parameters by value, since it is called
                 // long after this function set them up. It sits between the manager and the
                 // subclass, so _build_internal does not receive a batch whose target or weights
                 // have a different number of rows.
                 py::object fn = qm::Fn("_check_processed_dataset", {P("dataset")}, [supervised, dp](qm::Args& b) -> py::object {
                                     return checked_batch(supervised, dp, b[0]);
                                 }).make();
                 self.attr("_build_internal")(B("map")(fn, pre), **params);
                 return self;
             })
        .ret("CoresetServiceBaseT");
}

qm::Fn prepare_datasets_from_df() {
    // Joins the targets to the feature frames as a column, so that later steps can treat a frame
    // as complete. Without targets the normalised frames are returned as they are, and the data
    // parameters are not touched.
    return F("_prepare_datasets_from_df", {P("self"), P("datasets"), P("target_datasets").none()},
             [](qm::Args& a) -> py::object {
                 py::object self = a.get(0);
                 check_batch_counts(a[1], a[2]);
                 py::object ds = self.attr("_norm_dfs")(a.get(1));
                 py::object targets = self.attr("_norm_dfs")(a.get(2));
                 if (a.is_none(2)) return ds;
                 py::object dp = self.attr("data_manager").attr("data_params");
                 // The target column needs a name to be written under. When the data parameters
                 // declare none, "y" is set on the manager's own parameters and stays there after
                 // this call, so later steps find the column under the same name.
                 if (!truthy(dp.attr("target"))) dp.attr("target") = qm::g("TargetField")("y");
                 py::object pair = qm::Fn("_with_target", {P("df"), P("target")}, [dp](qm::Args& b) -> py::object {
                                       py::object df = b.get(0);
                                       py::object t = b.get(1);
                                       // A target frame with one column is reduced to that column,
                                       // as iloc[:, 0] would do, which makes its values
                                       // one-dimensional. A frame with several columns is left
                                       // alone here.
                                       if (py::isinstance(t, qm::g("pd").attr("DataFrame")) && py::len(t.attr("columns")) == 1)
                                           t = t.attr("iloc").attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0));
                                       // Taking the bare values matters: pandas lines a Series up
                                       // by its index when it is assigned to a frame. Targets
                                       // numbered from 0 beside a frame numbered from 100 would
                                       // leave a column of missing values. As an array they go in
                                       // row by row.
                                       if (py::hasattr(t, "to_numpy")) t = t.attr("to_numpy")();
                                       PyObject_SetItem(df.ptr(), dp.attr("target").attr("name").ptr(), t.ptr());
                                       return df;
                                   }).make();
                 return qm::g("itertools").attr("starmap")(pair, paired_batches(ds, targets));
             });
}

// ---------------------------------------------------------------- tensors, files, Databricks

qm::Fn tf_build(const char* name, bool with_partial_kw, bool partial) {
    // One factory makes both TensorFlow entry points; the two flags decide whether "partial" is
    // put into the parameters and with which value. The conversion is not lazy: the whole data set
    // becomes a single frame, which is passed on as a series of one batch.
    return F(name, {P("self"), P("dataset"), P("params").varkw()}, [with_partial_kw, partial](qm::Args& a) -> py::object {
        // Imported inside the call, so the module can be loaded without tensorflow_datasets, and
        // just the users of this road need to have it installed.
        py::object tfds = py::module_::import("tensorflow_datasets");
        py::object self = a.get(0);
        // The service may reshape the data set before the conversion (unbatch, name tuple
        // members) and the frame after it (split array cells into columns).
        py::object dataset = a.get(1);
        if (py::hasattr(self, "_tensorflow_input")) dataset = self.attr("_tensorflow_input")(dataset);
        // The argument is unpacked into the parameters of as_dataframe, so it has to be a sequence
        // such as the data set followed by its info object, not the data set alone.
        py::object frame = qm::g("pd").attr("DataFrame")(tfds.attr("as_dataframe")(*dataset));
        if (py::hasattr(self, "_tensorflow_frame")) frame = self.attr("_tensorflow_frame")(frame);
        py::list one;
        one.append(frame);
        py::dict params = py::reinterpret_borrow<py::dict>(a[2]);
        if (with_partial_kw) params["partial"] = py::bool_(partial);
        return self.attr("_build_from_df")(one, **params);
    });
}

qm::Fn tensor_build(const char* name, bool with_partial_kw) {
    // The tensor must be something that pandas can turn into a frame in one go. Unlike the
    // TensorFlow variant, the full build adds no "partial" entry at all, so the subclass has to
    // treat its absence as a full build.
    return F(name, {P("self"), P("dataset"), P("params").varkw()}, [with_partial_kw](qm::Args& a) -> py::object {
        py::list one;
        one.append(qm::g("pd").attr("DataFrame")(a.get(1)));
        py::dict params = py::reinterpret_borrow<py::dict>(a[2]);
        if (with_partial_kw) params["partial"] = py::bool_(true);
        return a.self().attr("_build_from_df")(one, **params);
    });
}

qm::Fn build_from_file() {
    // The default reader is looked up when this function runs, at module start, and not when a
    // file is read. pandas therefore has to be imported before the class is put together.
    return F("_build_from_file",
             {P("self"), P("file_path").ann("Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]]"),
              P("target_file_path").none(), P("reader_f").kwonly().dflt(qm::g("pd").attr("read_csv")),
              P("reader_kwargs").kwonly().typed("dict").none(), P("local_copy_dir").kwonly().typed("str").none(),
              P("params").varkw()},
             [](qm::Args& a) -> py::object {
                 py::object self = a.get(0);
                 py::object dm = self.attr("data_manager");
                 // Features and targets are paired by position later on, so the order of the files
                 // matters as soon as there are two lists. Sorting is asked for in that case, for
                 // both lists alike. With features alone the given order is kept.
                 bool sort_by_name = !a.is_none(2);
                 auto read = [&](py::handle paths) {
                     return dm.attr("read_file")(paths, py::arg("reader_f") = a.get(3), py::arg("reader_kwargs") = a.get(4),
                                                 py::arg("sort_by_name") = sort_by_name,
                                                 py::arg("local_copy_dir") = a.get(5));
                 };
                 py::object features = read(a[1]);
                 py::object targets = sort_by_name ? read(a[2]) : py::object(py::none());
                 // The names of the target files do not travel further: what arrives at
                 // _build_from_df are two series of frames, so its rules on batch counts and
                 // missing targets apply to files too.
                 self.attr("_build_from_df")(features, py::arg("target_datasets") = targets, **a.get(6));
                 return self;
             })
        .ret("CoresetServiceBaseT");
}

qm::Fn build_from_databricks() {
    return F("_build_from_databricks",
             {P("self"), P("query"), P("target_query").none(), P("catalog").kwonly().typed("str").none(),
              P("schema").kwonly().typed("str").none(), P("http_path").kwonly().typed("str").none(),
              P("local_copy_dir").kwonly().none(), P("params").varkw()},
             [](qm::Args& a) -> py::object {
                 py::object self = a.get(0);
                 py::dict params = py::reinterpret_borrow<py::dict>(a[7]);
                 // Chunks that an earlier call left in local_copy_dir are used instead of the
                 // database, and no connection is opened then. The feature files decide: if there
                 // are none, the query runs even when target files exist.
                 if (!a.is_none(6)) {
                     py::object dir = qm::g("pathlib").attr("Path")(a[6]);
                     auto find = [&](const char* prefix_name) {
                         std::string pat = qm::str(qm::g(prefix_name)) + "_chunk_*.parquet";
                         // glob promises no order, so the paths are sorted by their text. Features
                         // and targets go through the same sort, which matters because they are
                         // paired by position further on.
                         py::list found = B("sorted")(dir.attr("glob")(pat), py::arg("key") = B("str"));
                         return found;
                     };
                     py::list feats = find("PREFIX");
                     py::list targs = find("TARGET_PREFIX");
                     if (py::len(feats) > 0) {
                         // The saved chunks are parquet files; read them as such.
                         py::dict kw(params);
                         // A reader passed by the caller is kept, and parquet is filled in only
                         // when there is none. Without this, _build_from_file would fall back to
                         // its default, the CSV reader.
                         if (!kw.contains("reader_f")) kw["reader_f"] = qm::g("pd").attr("read_parquet");
                         return self.attr("_build_from_file")(feats, py::len(targs) ? py::object(targs) : py::object(py::none()), **kw);
                     }
                 }
                 py::object conn = qm::g("DatabricksConnection")(py::arg("catalog") = a.get(3), py::arg("schema") = a.get(4),
                                                                 py::arg("http_path") = a.get(5));
                 py::object manager = qm::g("DatabricksQueryManager")(py::arg("connection") = conn);
                 // Read here because the generators below need it. It also stays in params and
                 // thus reaches _build_from_df with the other parameters.
                 py::object chunk_size = params.attr("get")("chunk_size");
                 // concatenate_generators: one lazy stream of the chunks of every query, in order.
                 auto concatenate_generators = [manager, chunk_size](py::object query) -> py::object {
                     py::object expand = qm::Fn("queries", {P("q")}, [](qm::Args& b) -> py::object {
                                             // A string is itself iterable, so without this test
                                             // the query "SELECT 1" would be run letter by letter.
                                             // Something else is taken as an iterable of queries,
                                             // and a generator of them works as well.
                                             if (py::isinstance<py::str>(b[0])) {
                                                 py::list one;
                                                 one.append(b[0]);
                                                 return one;
                                             }
                                             return B("iter")(b[0]);
                                         }).make();
                     py::object get = qm::Fn("chunks", {P("q")}, [manager, chunk_size](qm::Args& b) -> py::object {
                                          return manager.attr("get_data")(b[0], py::arg("chunk_size") = chunk_size);
                                      }).make();
                     // Wrapping the query in a list lets expand run through map, and so lazily
                     // like the rest. "q1" gives the chunks of q1; ["q1", "q2"] gives the chunks
                     // of q1 followed by those of q2. A query is sent on to get_data only when the
                     // build has used up the chunks before it.
                     py::list holder;
                     holder.append(query);
                     py::object chain = qm::g("itertools").attr("chain").attr("from_iterable");
                     py::object queries = chain(B("map")(expand, holder));
                     return chain(B("map")(get, queries));
                 };
                 py::object features = concatenate_generators(a.get(1));
                 py::object targets = a.is_none(2) ? py::object(py::none()) : concatenate_generators(a.get(2));
                 if (!a.is_none(6)) {
                     // The two streams are generators and can be read once, so the build must go
                     // on with the pair returned here and not with the streams that were passed
                     // in. The second item becomes the target series.
                     py::object pair = qm::g("save_databricks_chunks")(features, targets, qm::g("pathlib").attr("Path")(a[6]));
                     features = qm::item(pair, 0);
                     targets = qm::item(pair, 1);
                 }
                 return self.attr("_build_from_df")(features, targets, **params);
             });
}

// ---------------------------------------------------------------- cleaning-sample checks (9.107)

qm::Fn validate_cleaning() {
    return F("validate_cleaning_samples_arguments",
             {P("self"), P("is_classification"), P("size").typed("int").none(), P("class_size").typed("dict").none()},
             [](qm::Args& a) -> py::object {
                 py::object self = a.get(0);
                 py::object size = a.get(2);
                 py::object class_size = a.get(3);
                 bool is_cls = truthy(a[1]);
                 if (!size.is_none() && qm::compare(size, py::int_(0), Py_LT))
                     qm::raise(PyExc_ValueError, "`size` needs to be greater than 0");
                 if (!class_size.is_none())
                     for (auto kv : py::reinterpret_borrow<py::dict>(class_size)) {
                         py::handle v = kv.second;
                         // The values may be counts or the words "all" and "any". Comparing a word
                         // with 0 would raise TypeError, so the range test is limited to numbers,
                         // those of numpy included.
                         bool number = py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v) ||
                                       py::isinstance(v, qm::g("np").attr("number"));
                         if (number && qm::compare(v, py::int_(0), Py_LT))
                             qm::raise(PyExc_ValueError, "`class_size` needs counts of 0 or more, got " +
                                                             qm::repr(v) + " for class " + qm::repr(kv.first));
                     }
                 // Without a size, a classification service needs a class_size that is not empty,
                 // while another service always needs the size. class_size given to a service that
                 // does not classify is refused only at the end, so a missing size is reported
                 // first.
                 if (size.is_none()) {
                     if (is_cls && !truthy(class_size))
                         qm::raise(PyExc_ValueError, "Either `class_size` or `size` must be provided.");
                     if (!is_cls) qm::raise(PyExc_ValueError, "`size` must be provided.");
                 }
                 py::object dm = self.attr("data_manager");
                 py::object target = dm.attr("data_params").attr("target");
                 if (truthy(class_size) && truthy(target)) {
                     py::object np = qm::g("np");
                     py::object ttype = qm::attr_or_none(target, "dtype");
                     py::object keys = np.attr("array")(B("list")(class_size));
                     bool mixed = truthy(dm.attr("data_params_internal").attr("y_mixed_types"));
                     if (truthy(ttype)) {
                         py::object tdt = np.attr("dtype")(ttype);
                         // Keys are converted when their kind differs from that of the target's
                         // type. With an integer target, {"0": 5, "1": "all"} has text keys and
                         // becomes {0: 5, 1: "all"}; left as text, the keys would match no class.
                         // Targets of mixed types are left alone, since there is no one type to
                         // convert to.
                         if (!qm::compare(tdt.attr("kind"), keys.attr("dtype").attr("kind"), Py_EQ) && !mixed) {
                             py::object conv;
                             if (qm::python_error([&] { conv = keys.attr("astype")(tdt); }))
                                 qm::raise(PyExc_ValueError, "Cannot convert `class_size` keys. Expected " +
                                                                 qm::str(tdt.attr("name")) + " got " +
                                                                 qm::str(keys.attr("dtype").attr("name")) + " instead.");
                             py::dict out;
                             py::list values = B("list")(class_size.attr("values")());
                             // tolist turns the numpy values into plain Python ones for use as
                             // keys. The keys came from list(class_size) and the values are read
                             // from the same unchanged dictionary, so position i belongs to the
                             // same class in both lists.
                             py::list ck = conv.attr("tolist")();
                             for (size_t i = 0; i < py::len(ck); ++i) out[ck[i]] = values[i];
                             class_size = out;
                         }
                     }
                 }
                 py::str any("any"), all("all");
                 auto has_value = [](py::handle d, py::handle v) {
                     for (auto kv : py::reinterpret_borrow<py::dict>(d))
                         if (qm::compare(kv.second, v, Py_EQ)) return true;
                     return false;
                 };
                 py::object classes = py::none();
                 if (truthy(class_size) && has_value(class_size, any)) {
                     // One "any" turns the whole dictionary into a limit: classes takes all its
                     // keys, those with a count or "all" included. For {"a": 10, "b": "any", "c":
                     // "all"} it is [a, b, c]. Then the "any" entries are dropped and {"a": 10,
                     // "c": "all"} is left for the next step.
                     classes = B("list")(class_size);
                     py::dict out;
                     for (auto kv : py::reinterpret_borrow<py::dict>(class_size))
                         if (!qm::compare(kv.second, any, Py_EQ)) out[kv.first] = kv.second;
                     class_size = out;
                 }
                 py::object sample_all = py::none();
                 if (truthy(class_size) && has_value(class_size, all)) {
                     // Splits off the classes marked "all", so that only counts remain in
                     // class_size. The example above ends with sample_all [c] and class_size {"a":
                     // 10}. This must come after the "any" step, which needs the complete set of
                     // keys for its limit.
                     py::list sa;
                     py::dict out;
                     for (auto kv : py::reinterpret_borrow<py::dict>(class_size)) {
                         if (qm::compare(kv.second, all, Py_EQ))
                             sa.append(kv.first);
                         else
                             out[kv.first] = kv.second;
                     }
                     sample_all = sa;
                     class_size = out;
                 }
                 // When "all" entries are the sole request, the result must hold those classes and
                 // nothing else. {"c": "all"} without a size returns None, {}, [c] and [c]. A size
                 // of 0 counts as not given here.
                 if (!truthy(size) && !truthy(class_size) && truthy(sample_all)) classes = sample_all;
                 if ((truthy(class_size) || truthy(sample_all) || truthy(classes)) && !is_cls)
                     qm::raise(PyExc_ValueError, "`class_size and sample_all can only be used in classification tasks");
                 return py::make_tuple(size, class_size, classes, sample_all);
             })
        .doc(R"(Check the size arguments of a cleaning query and split `class_size` into its parts.

Parameters
----------
is_classification : bool
    Whether the service classifies.
size : int, default=None
    The number of samples asked for.
class_size : dict, default=None
    Per class: a number of samples, "all" or "any".

Returns
-------
size : int or None
    `size` as given.
class_size : dict or None
    The classes with a number of samples, keys converted to the target's type.
classes : list or None
    The classes the result is limited to (those marked "any", or those marked "all" when
    nothing else is asked for).
sample_all : list or None
    The classes whose every sample is asked for.

Raises
------
ValueError
    When `size` or a count of `class_size` is negative, neither `size` nor `class_size` is
    given (`size` alone for a service that does not classify), `class_size` is given to a
    service that does not classify, or its keys cannot be converted to the target's type.
TypeError
    When `size` is not an integer or `class_size` not a dictionary.)");
}

// ---------------------------------------------------------------- column types (9.111)

qm::Fn get_feature_type() {
    return F("_get_feature_type", {P("self"), P("feature_name")}, [](qm::Args& a) -> py::object {
        py::object schema = a.self().attr("data_manager").attr("schema");
        // The columns are looked up in data_schema first, and dataset_schema serves when the first
        // schema is absent or does not know the name. The first match gives its type as text, and
        // a name found in neither gives None, which _set_df_dtypes takes as "leave the column as
        // it is".
        for (const char* which : {"data_schema", "dataset_schema"}) {
            py::object part = qm::attr_or_none(schema, which);
            py::object cols = part.is_none() ? py::object(py::none()) : qm::attr_or_none(part, "columns");
            if (cols.is_none()) {
                if (std::string(which) == "dataset_schema") return py::none();
                continue;
            }
            for (py::handle c : cols)
                if (qm::compare(c.attr("name"), a[1], Py_EQ)) return py::str(c.attr("dtype"));
        }
        return py::none();
    });
}

qm::Fn set_df_dtypes() {
    return F("_set_df_dtypes",
             {P("self"), P("X").ann("np.ndarray"), P("cat_columns").typed("list").none(), P("features_out").typed("list").none()},
             [](qm::Args& a) -> py::object {
                 py::object self = a.get(0);
                 py::object dm = self.attr("data_manager");
                 py::list names;
                 for (py::handle f : dm.attr("data_params").attr("features")) names.append(f.attr("name"));
                 // features_out replaces the declared feature names when the array has other
                 // columns than the declared features. Its length must equal the number of columns
                 // of X, or pandas refuses to make the frame.
                 py::object cols = a.is_none(3) ? py::object(names) : a.get(3);
                 py::object df = qm::g("pd").attr("DataFrame")(a.get(1), py::arg("columns") = cols);
                 py::list bool_names;
                 py::object bools = dm.attr("data_params_internal").attr("bool_features_");
                 // bool_features_ holds positions in the declared feature list, not names. They
                 // are translated through `names` and not through the frame's columns, since
                 // features_out may have changed the latter.
                 if (!bools.is_none())
                     for (size_t i = 0; i < py::len(names); ++i)
                         if (qm::contains(bools, py::int_(i))) bool_names.append(names[i]);
                 py::object object_dtype = qm::g("np").attr("dtype")("O");
                 for (py::handle col : py::list(df.attr("columns"))) {
                     py::object series = qm::item(df, col);
                     // Columns of a specific type are already settled, so only object columns are
                     // looked at. Boolean features are left out, so that a declared numeric type
                     // does not turn them into numbers.
                     if (!qm::compare(series.attr("dtype"), object_dtype, Py_EQ) || qm::contains(bool_names, col)) continue;
                     if (qm::PyError e = qm::python_error([&] {
                             py::object t = self.attr("_get_feature_type")(col);
                             if (t.is_none()) return;
                             // The test looks for a part of the type's name, so "int32" and
                             // "uint8" both lead to int64 and "float32" leads to float64. Other
                             // types, such as text or dates, leave the column as object.
                             std::string ts = t.cast<std::string>();
                             if (ts.find("int") != std::string::npos)
                                 PyObject_SetItem(df.ptr(), col.ptr(), series.attr("astype")("int64").ptr()) < 0 ? qm::throw_pending() : (void)0;
                             else if (ts.find("float") != std::string::npos)
                                 PyObject_SetItem(df.ptr(), col.ptr(), series.attr("astype")("float64").ptr()) < 0 ? qm::throw_pending() : (void)0;
                         })) {
                         // A column that does not convert stays as it was, for example one
                         // declared as integer that contains None. These two error types are what
                         // a failed conversion raises; others point to a different problem and are
                         // passed on.
                         if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) e.rethrow();
                     }
                 }
                 // Categories come last, so that their values already have the numeric type set
                 // above. Made before it, they would be built from the raw objects.
                 if (truthy(a[2]))
                     for (py::handle c : a[2]) {
                         py::object cat = qm::item(df, c).attr("astype")("category");
                         if (PyObject_SetItem(df.ptr(), c.ptr(), cat.ptr()) < 0) qm::throw_pending();
                     }
                 return df;
             });
}

// ---------------------------------------------------------------- training (9.112)

qm::Fn fit() {
    // The steps are separate methods so that a subclass can replace one of them:
    // _get_coreset_internal picks the rows, _prepare_encoded_data encodes them, _fit_internal
    // trains and _fit_after stores the result. They are called as Python attributes, and the
    // keyword names used here are thus part of what an override has to accept.
    return F("_fit",
             {P("self"), P("tree_idx").typed("int"), P("model").none(), P("model_params").none(), P("coreset_params").none(),
              P("sparse_threshold").none(), P("model_fit_params").none(), P("params").varkw()},
             [](qm::Args& a) -> py::object {
                 py::object self = a.get(0);
                 py::dict params(py::reinterpret_borrow<py::dict>(a[7]));
                 // `purpose` is set by this method below. A caller's own value would collide with
                 // it, so it is refused with the kind of TypeError Python gives for a doubled
                 // keyword, before work is done.
                 if (params.contains("purpose"))
                     qm::raise(PyExc_TypeError, "_get_coreset_internal() got multiple values for keyword argument 'purpose'");
                 py::object cp = truthy(a[4]) ? a.get(4) : self.attr("coreset_params");
                 py::object model = a.get(2);
                 py::object model_params = a.get(3);
                 if (truthy(self.attr("is_classification"))) {
                     py::str key("inverse_class_weight");
                     // Works out the setting when the caller left it out or passed the marker
                     // "empty". Class weights on the model or in its parameters give True, class
                     // weights in the coreset parameters give False, and the model's side is asked
                     // first. If neither has them, the marker is removed, so that it does not
                     // reach _get_coreset_internal as a value.
                     if (!params.contains(key) || qm::compare(params[key], py::str("empty"), Py_EQ)) {
                         if (!model.is_none() && !qm::attr_or_none(model, "class_weight").is_none())
                             params[key] = py::bool_(true);
                         else if (!model_params.is_none() && !model_params.attr("get")("class_weight").is_none())
                             params[key] = py::bool_(true);
                         else if (!cp.attr("to_dict")().attr("get")("class_weight").is_none())
                             params[key] = py::bool_(false);
                         else if (params.contains(key))
                             PyDict_DelItem(params.ptr(), key.ptr());
                     } else if (py::object(params[key]).is_none()) {
                         // An explicit None is the same as not passing the setting: the key goes,
                         // and the default of the called method applies. An explicit True or False
                         // is kept.
                         PyDict_DelItem(params.ptr(), key.ptr());
                     }
                 }
                 py::object coreset = self.attr("_get_coreset_internal")(py::arg("purpose") = "fit",
                                                                         py::arg("tree_idx") = a.get(1), **params);
                 py::object X = qm::item(coreset, py::str("X"));
                 // The target is fetched with get because an unsupervised service has none. X and
                 // w are required, and their absence raises an error here.
                 py::object y = coreset.attr("get")("y");
                 py::object w = qm::item(coreset, py::str("w"));
                 py::object prep = self.attr("_prepare_encoded_data");
                 py::object sig_params = qm::g("inspect").attr("signature")(prep).attr("parameters");
                 py::object encoded;
                 // An override of _prepare_encoded_data opts in to the longer call by naming
                 // calc_replacements in its signature. The base version takes extra arguments
                 // through **kwargs, which does not count as naming it, so it gets the short call.
                 // Renaming that parameter in a subclass would silently switch the call.
                 if (qm::contains(sig_params, py::str("calc_replacements"))) {
                     bool calc = false;
                     if (py::hasattr(self, "fit_params")) {
                         py::object fp = self.attr("fit_params");
                         py::object refine = fp.attr("get")("refine", false);
                         // Replacements are worked out only when the fit parameters ask for refine
                         // or resample. A service without fit_params counts as asking for neither.
                         calc = truthy(refine) ? true : truthy(fp.attr("get")("resample", false));
                     }
                     encoded = prep(py::arg("X") = X, py::arg("y") = y, py::arg("weights") = w, py::arg("model") = model,
                                    py::arg("params") = params, py::arg("calc_replacements") = calc,
                                    py::arg("model_params") = model_params, py::arg("sparse_threshold") = a.get(5));
                     // The encoding may change the model's parameters, so the returned ones
                     // replace the caller's. The short call below returns none, and the caller's
                     // are used as they came.
                     model_params = qm::item(encoded, py::str("model_params"));
                 } else {
                     encoded = prep(py::arg("X") = X, py::arg("y") = y, py::arg("weights") = w, py::arg("params") = params);
                 }
                 py::object data = qm::item(encoded, py::str("data"));
                 py::tuple four = py::tuple(data);
                 // The encoded data is the tuple (row numbers, X, y, weights). The first item is
                 // not used for training, and items 1 to 3 go to _fit_internal by position. A
                 // tuple of another length would shift them, so it is refused here.
                 if (py::len(four) != 4)
                     qm::raise(PyExc_ValueError, "expected 4 items of encoded data, got " + std::to_string(py::len(four)));
                 py::object pinfo = qm::item(encoded, py::str("preprocessing_info"));
                 py::dict mp = model_params.is_none() ? py::dict() : py::dict(model_params);
                 py::object trained = self.attr("_fit_internal")(four[1], four[2], four[3], py::arg("model") = model,
                                                                 py::arg("params") = params, py::arg("preprocessing_info") = pinfo,
                                                                 py::arg("sparse_threshold") = a.get(5),
                                                                 py::arg("model_fit_params") = a.get(6), **mp);
                 // The model is returned from the attribute and not from `trained`, so an override
                 // of _fit_after that stores something else also decides what the caller receives.
                 self.attr("_fit_after")(trained, params, py::arg("preprocessing_info") = pinfo);
                 return self.attr("model");
             });
}

qm::Fn prepare_encoded_data() {
    return F("_prepare_encoded_data", {P("self"), P("X"), P("y"), P("weights"), P("params"), P("kwargs").varkw()},
             [](qm::Args& a) -> py::object {
                 // The base version encodes nothing: the data pass through with row numbers 0 to
                 // n-1 in front, together with default preprocessing settings. An override has to
                 // return the same two keys and keep the order of the four items, because _fit
                 // reads them by position.
                 py::object n = py::reinterpret_borrow<py::object>(a[1]).attr("shape");
                 py::object idx = qm::g("np").attr("arange")(qm::item(n, 0));
                 py::dict res;
                 res["data"] = py::make_tuple(idx, a.get(1), a.get(2), a.get(3));
                 res["preprocessing_info"] = py::dict(qm::g("PreprocessingParams")().attr("to_dict")());
                 return res;
             });
}

qm::Fn fit_internal() {
    return F("_fit_internal",
             {P("self"), P("X"), P("y"), P("weights"), P("model").none(), P("params").none(),
              P("preprocessing_info").typed("dict").none(), P("sparse_threshold").typed("float").none(),
              P("model_fit_params").typed("dict").none(), P("model_params").varkw()},
             [](qm::Args& a) -> py::object {
                 py::object X = a.get(1);
                 // Tested here so that an empty coreset is named as the cause. The libraries would
                 // otherwise fail with messages of their own that do not mention the coreset. size
                 // is 0 when either the rows or the columns are missing.
                 if (qm::compare(X.attr("size"), py::int_(0), Py_EQ))
                     qm::raise(PyExc_ValueError, "Can't fit on empty data! Check that the coreset contains data. Given X: " +
                                                     qm::str(X) + " with shape: " + qm::str(X.attr("shape")));
                 py::dict mp = py::reinterpret_borrow<py::dict>(a[9]);
                 py::object model = a.get(4);
                 // Without a model, a new one is made from the class attribute model_cls. A given
                 // model is changed in place by set_params and then trained, so the caller's own
                 // object is the one that ends up fitted.
                 if (model.is_none())
                     model = a.self().attr("model_cls")(**mp);
                 else
                     model.attr("set_params")(**mp);
                 py::dict fit_kw = truthy(a[8]) ? py::dict(a.get(8)) : py::dict();
                 // The weights go in by keyword, so a sample_weight inside model_fit_params would
                 // be a doubled argument and raises TypeError. The weights belong to the coreset
                 // and are not meant to be replaced there.
                 model.attr("fit")(X, a.get(2), py::arg("sample_weight") = a.get(3), **fit_kw);
                 return model;
             });
}

qm::Fn fit_after() {
    return F("_fit_after", {P("self"), P("model"), P("params").typed("dict"), P("preprocessing_info").typed("dict").none()},
             [](qm::Args& a) -> py::object {
                 a.self().attr("model") = a.get(1);
                 a.self().attr("preprocessing_info") = a.get(3);
                 return py::none();
             });
}

// ---------------------------------------------------------------- save and load (9.113, 9.114)

qm::Fn get_save_name() {
    // The class name in lower case, "coresettreeservicedtc" for CoresetTreeServiceDTC. Saved
    // folders and cache folders are named after it and searched by it, so a renamed class no
    // longer finds its earlier saves unless the old name is passed.
    return F("_get_save_name", {P("cls")}, [](qm::Args& a) -> py::object {
        return py::str(a[0].attr("__name__")).attr("lower")();
    });
}

qm::Fn save() {
    // Folder first, then the data manager's rows, then the JSON file, then the model. The manager
    // has to be saved before the JSON is written, since what its save method returns becomes the
    // data_manager_schema entry.
    return F("_save",
             {P("self"), P("dir_path").none(), P("name").typed("str").none(), P("override").dflt(py::bool_(false)),
              P("service_params").typed("dict").none(), P("is_tree").dflt(py::bool_(false))},
             [](qm::Args& a) -> py::object {
                 py::object self = a.get(0);
                 py::object name = truthy(a[2]) ? a.get(2) : save_name(self);
                 check_plain_name(name);
                 py::object dir = a.get(1);
                 // The first value that is not empty wins: the argument, the service's working
                 // directory, then the configured "dir_path".
                 if (!truthy(dir)) dir = self.attr("working_directory");
                 if (!truthy(dir)) dir = qm::g("QuilmarestConfiguration")().attr("get_param_str")("dir_path");
                 if (!truthy(dir))
                     qm::raise(PyExc_AssertionError, "Cannot resolve `dir_path`. Neither `dir_path` nor `working_directory` are defined");
                 py::str dir_s(dir);
                 py::object router = self.attr("depot_router");
                 if (truthy(router.attr("exists")(dir_s)) && !truthy(router.attr("is_dir")(dir_s)))
                     qm::raise_text(PyExc_AssertionError, qm::format("`dir_path` is not a directory ({})", dir_s));
                 router.attr("mkdir")(dir_s, py::arg("parents") = true, py::arg("exist_ok") = true);
                 py::object save_dir;
                 if (truthy(a[3])) {
                     save_dir = router.attr("joinpath")(dir_s, name);
                     // With override the old folder is removed as a whole before the new one is
                     // made, so files of the earlier save, such as a model the service no longer
                     // has, cannot mix with the new ones.
                     if (truthy(router.attr("exists")(save_dir))) router.attr("remove_dir")(save_dir);
                     router.attr("mkdir")(save_dir);
                 } else {
                     py::object now = qm::g("datetime").attr("now")(qm::g("timezone").attr("utc"));
                     // UTC time with the most significant part first, so sorting the names as text
                     // also sorts them by time, independent of the time zone; _resolve_load_dir
                     // relies on that. The resolution is one second: a second save under the same
                     // name within it meets the existing folder and is refused below.
                     py::object stamp = now.attr("strftime")("%Y%m%d_%H%M%S");
                     save_dir = router.attr("joinpath")(dir_s, py::str(name) + py::str("_") + stamp);
                     if (truthy(router.attr("exists")(save_dir)))
                         qm::raise_text(PyExc_AssertionError, qm::format("save_dir already exist ({})", save_dir));
                     router.attr("mkdir")(save_dir);
                 }
                 py::str save_s(save_dir);
                 py::object model_path = router.attr("joinpath")(save_s, "model.pickle");
                 py::object params_path = router.attr("joinpath")(save_s, "service_params.json");
                 // Works on a copy of the params, because the coreset_params entry is replaced
                 // below by its JSON form, while the live service must keep its record objects.
                 py::dict class_params(self.attr("params").attr("copy")());
                 py::object cp = class_params.attr("get")("coreset_params");
                 if (!truthy(cp)) {
                     class_params["coreset_params"] = py::none();
                 } else if (truthy(a[5])) {
                     // For a tree service this entry is a dictionary of records, so each value is
                     // converted under its own key. Otherwise it is a single record, converted as
                     // a whole.
                     py::dict out;
                     for (auto kv : py::reinterpret_borrow<py::dict>(cp)) out[kv.first] = kv.second.attr("to_json")();
                     class_params["coreset_params"] = out;
                 } else {
                     class_params["coreset_params"] = cp.attr("to_json")();
                 }
                 py::object own = self.attr("service_params");
                 // A service that has service_params already, for instance after a load, adds to
                 // that same dictionary, so entries this method does not know are saved again.
                 // With none, a new dictionary is filled.
                 py::object target = truthy(own) ? own : py::object(py::dict());
                 py::object schema = self.attr("data_manager").attr("save")(save_s);
                 py::dict update;
                 update["data_manager_schema"] = schema;
                 update["data_manager_cls"] = cls_of(self.attr("data_manager")).attr("__name__");
                 update["class_params"] = class_params;
                 if (truthy(a[4]))
                     for (auto kv : py::reinterpret_borrow<py::dict>(a[4])) {
                         // The extra parameters may add entries but not replace the three written
                         // above, which _load_params needs to rebuild the manager and the service.
                         if (update.contains(kv.first))
                             qm::raise(PyExc_TypeError, "update() got multiple values for keyword argument '" + qm::str(kv.first) + "'");
                         update[kv.first] = kv.second;
                     }
                 target.attr("update")(update);
                 py::object helpers = qm::g("data_helpers");
                 router.attr("dump_bytes")(helpers.attr("jsonobj_to_bytes")(target, qm::g("JSONEncoderExtra")), params_path);
                 py::object model = self.attr("model");
                 // A service that has not been trained gets no model file. _load takes the missing
                 // file as "no model" and not as an error.
                 if (truthy(model)) router.attr("dump_bytes")(helpers.attr("joblib_dumps")(model), model_path);
                 return save_s;
             });
}

qm::Fn resolve_load_dir() {
    return F("_resolve_load_dir",
             {P("cls"), P("dir_path"), P("name").typed("str").none(), P("depot_router").dflt(qm::g("StorageManager")())},
             [](qm::Args& a) -> py::object {
                 // Finds the newest complete save of this name inside dir_path. The candidates are
                 // folders called exactly like the name, as override makes them, and folders with
                 // a time stamp after it.
                 py::object name = truthy(a[2]) ? a.get(2) : save_name(a[0]);
                 check_plain_name(name);
                 py::object router = a.get(3);
                 py::object dir = a.get(1);
                 py::list candidates;
                 if (truthy(router.attr("exists")(dir))) {
                     py::object re = qm::g("re");
                     // re.match is tied to the start of the name but not to its end, so four
                     // digits are enough to recognise the six-digit time that _save writes. The
                     // name is escaped, so a dot in it stands for a dot.
                     py::object expr = py::str(re.attr("escape")(name)) + py::str("_\\d{8}_\\d{4}");
                     py::object complete = qm::g("is_complete_save");
                     for (py::handle e : router.attr("iterdir")(dir, py::arg("include_dirs") = true)) {
                         if (!truthy(router.attr("is_dir")(e))) continue;
                         py::object stem = router.attr("stem")(e);
                         // Only complete saves: an interrupted one is never taken for the newest.
                         if ((qm::compare(stem, name, Py_EQ) || !re.attr("match")(expr, stem).is_none()) &&
                             truthy(complete(router, e)))
                             candidates.append(e);
                     }
                 }
                 if (py::len(candidates)) {
                     // In descending text order the latest stamp comes first. A folder with the
                     // bare name is the beginning of the stamped ones and sorts below them, so
                     // "svc" is chosen only when no complete "svc_..." folder exists.
                     py::list s = B("sorted")(candidates, py::arg("reverse") = true);
                     return py::str(s[0]);
                 }
                 // Nothing suitable was found, and the path is returned without a check that it
                 // exists. The load that follows is what reports the missing save, and it can then
                 // name the place where it was expected.
                 return py::str(router.attr("joinpath")(dir, name));
             });
}

// Removes what a failed load made: its data manager (unless the caller gave it) and its cache
// directory.
void undo_load(py::handle data_manager, bool given, py::handle cache_dir) {
    // Closing and removing are guarded separately, so a manager that fails to close does not keep
    // the folder from being removed. Closing comes first, because its open files lie in that
    // folder. Errors are dropped, since the failure that led here is the one to report.
    qm::python_error([&] {
        if (!given && !data_manager.is_none()) data_manager.attr("close")();
    });
    qm::python_error([&] {
        if (!cache_dir.is_none()) {
            qm::g("remove_tree")(cache_dir);
            qm::g("release_cache")(cache_dir);
        }
    });
}

qm::Fn load_params() {
    // Reads a save and prepares the constructor's arguments, but creates no service. It returns
    // the parameters and the path of the private copy, which _load still needs for the model. On
    // failure it takes back what it made, so the caller has nothing to clean up.
    return F("_load_params",
             {P("cls"), P("dir_path"), P("name").typed("str").none(), P("data_manager").kwonly().none(),
              P("working_directory").kwonly().none()},
             [](qm::Args& a) -> py::object {
                 py::object cls = a.get(0);
                 py::object router = qm::g("StorageManager")();
                 py::object load_dir = cls.attr("_resolve_load_dir")(a.get(1), a.get(2), router);
                 // The working directory is the caller's (or the configured or current one),
                 // never one named by the saved files.
                 py::object wd = truthy(a[4]) ? qm::g("absolute_path")(a.get(4)) : qm::g("get_working_directory")();
                 // Made before the service exists, because the copy of the save and the loaded
                 // data manager have to live somewhere. The constructor later receives the same
                 // folder as cache_dir and takes it over.
                 py::object cache_dir = truthy(wd) ? cls.attr("_make_cache_dir")(wd) : py::object(py::none());
                 py::object dm = a.get(3);
                 bool given = truthy(dm);
                 // Declared outside the guarded step so that the failure handler can see it. It
                 // stays None until a manager was really loaded, which tells undo_load whether
                 // there is something to close.
                 py::object made_dm = py::none();
                 return qm::on_error(
                     [&]() -> py::object {
                         // Everything is read from a checked private copy of the save: a damaged,
                         // missing or linked file is refused by name before anything is unpickled,
                         // and a save replaced meanwhile is never read half old, half new.
                         py::object snap = qm::g("snapshot_dir")(cache_dir);
                         qm::g("snapshot_save")(router, load_dir, snap);
                         // Keeps the place the user knows. load_dir points to the private copy
                         // from the next line on, and an error message naming that copy would not
                         // help.
                         py::object saved_at = load_dir;
                         load_dir = snap;
                         py::object file = router.attr("joinpath")(load_dir, "service_params.json");
                         py::object sp = qm::g("json").attr("load")(router.attr("read_bytes")(file));
                         py::object schema = qm::item(sp, py::str("data_manager_schema"));
                         py::object class_params = qm::item(sp, py::str("class_params"));
                         py::object dm_cls_name = qm::item(sp, py::str("data_manager_cls"));
                         if (!given) {
                             // The saved class name is looked up through resolve_manager_cls. When
                             // the save names none, or it gives nothing, the service class's own
                             // default is used.
                             py::object dm_cls = truthy(dm_cls_name) ? qm::g("resolve_manager_cls")(dm_cls_name) : py::object(py::none());
                             if (!truthy(dm_cls)) dm_cls = cls.attr("data_manager_cls");
                             py::object seq_column = qm::item(qm::item(schema, py::str("data_params")), py::str("seq_column"));
                             if (!seq_column.is_none()) {
                                 py::object gran = seq_column.attr("get")("granularity");
                                 // A granularity that is a dictionary is a function in its saved
                                 // form. It is turned back into a function once and stored both in
                                 // the data parameters and in the internal ones. This has to
                                 // happen before the schema record is made from these
                                 // dictionaries.
                                 if (py::isinstance<py::dict>(gran)) {
                                     py::object f = qm::g("deserialize_function")(gran);
                                     PyObject_SetItem(seq_column.ptr(), py::str("granularity").ptr(), f.ptr());
                                     py::object internal = qm::item(schema, py::str("data_params_internal"));
                                     PyObject_SetItem(internal.ptr(), py::str("seq_granularity_").ptr(), f.ptr());
                                 }
                             }
                             py::object record = dm_cls.attr("schema_cls")(**schema);
                             made_dm = dm_cls.attr("load")(record, py::arg("working_directory") = cache_dir,
                                                           py::arg("load_dir") = load_dir);
                             dm = made_dm;
                         } else {
                             // A given manager stands for the saved one only when it holds its rows.
                             py::object why = qm::g("missing_saved_rows")(dm, load_dir);
                             if (!why.is_none())
                                 qm::raise_text(
                                     PyExc_ValueError,
                                     qm::format("The given data_manager does not hold the samples of the service "
                                                "saved in {}: {}. Load without data_manager (the saved samples "
                                                "are loaded with the service), or give the data manager the "
                                                "service was saved with.",
                                                saved_at, why));
                         }
                         py::object dtp = cls.attr("_data_tuning_params_cls")(**qm::item(class_params, py::str("data_tuning_params")));
                         py::dict upd;
                         // These entries replace what the file said. The manager, cache directory
                         // and working directory belong to this process, and the tuning parameters
                         // are turned from plain data back into a record. Afterwards class_params
                         // can be passed to the constructor as it is.
                         upd["data_manager"] = dm;
                         upd["cache_dir"] = cache_dir;
                         upd["data_tuning_params"] = dtp;
                         upd["working_directory"] = py::str(wd);
                         class_params.attr("update")(upd);
                         py::object sample_cls = cls.attr("_data_tuning_params_cls").attr("_sample_params_cls");
                         // Each saved tree entry holds its sampling settings under
                         // "sample_params". They are rebuilt as records of the class that the
                         // tuning parameters use, in the saved order, and replace the raw list.
                         py::list tree_params;
                         for (py::handle entry : qm::item(sp, py::str("tree_params")))
                             tree_params.append(sample_cls(**qm::item(entry, py::str("sample_params"))));
                         PyObject_SetItem(sp.ptr(), py::str("tree_params").ptr(), tree_params.ptr());
                         return py::make_tuple(sp, py::str(load_dir));
                     },
                     [&] {
                         // made_dm and not dm is passed, so a failure before the manager was
                         // loaded closes nothing, and one given by the caller stays open.
                         undo_load(made_dm, given, cache_dir);
                     });
             });
}

qm::Fn load() {
    // Two guarded stages. _load_params cleans up after its own failures, and from its return on
    // this method answers for the manager, the cache directory and the private copy until the
    // service holds them.
    return F("_load",
             {P("cls"), P("dir_path"), P("name").typed("str").none(), P("data_manager").kwonly().none(),
              P("working_directory").kwonly().none()},
             [](qm::Args& a) -> py::object {
                 py::object cls = a.get(0);
                 py::object res = cls.attr("_load_params")(a.get(1), a.get(2), py::arg("data_manager") = a.get(3),
                                                           py::arg("working_directory") = a.get(4));
                 py::object sp = qm::item(res, 0);
                 py::object load_dir = qm::item(res, 1);
                 // Taken out of the parameters for good: class_params now holds live objects such
                 // as the data manager, and the rest becomes service_params, which the next save
                 // writes as JSON.
                 py::object class_params = sp.attr("pop")("class_params");
                 py::object dm = class_params.attr("get")("data_manager");
                 bool given = truthy(a[3]) && dm.is(a[3]);
                 py::object cache_dir = class_params.attr("get")("cache_dir");
                 return qm::on_error(
                     [&]() -> py::object {
                         // The constructor sets model and service_params to None, so both are
                         // filled in after it. _post_load comes last and finds them in place.
                         py::object service = cls(**class_params);
                         // The model file is a joblib pickle: only load services from trusted directories.
                         py::object model_file = qm::g("pathlib").attr("Path")(load_dir) / py::str("model.pickle");
                         py::object model = truthy(model_file.attr("exists")()) ? load_model(model_file)
                                                                                : py::object(py::none());
                         service.attr("model") = model;
                         service.attr("service_params") = sp;
                         service.attr("_post_load")(qm::g("pathlib").attr("Path")(load_dir));
                         // Removed only after _post_load, which gets this path and may still read
                         // files from it. On failure the handler below does the same.
                         qm::g("remove_snapshot")(load_dir);
                         return service;
                     },
                     [&] {
                         qm::g("remove_snapshot")(load_dir);
                         // For a manager given by the caller, None is passed on and it is not
                         // closed. One loaded for this service is closed before its folder goes.
                         undo_load(given ? py::object(py::none()) : dm, given, cache_dir);
                     });
             });
}

qm::Fn post_load() {
    // A hook for subclasses, which does nothing here. An override can read further files of the
    // save from load_dir, but must finish with them before it returns, because the directory is
    // removed straight afterwards.
    return F("_post_load", {P("self"), P("load_dir")}, [](qm::Args&) -> py::object { return py::none(); });
}

qm::Fn prop(const char* name, const char* attr_name, const char* doc) {
    // The getter outlives this call, so it keeps its own copy of the attribute name. The value is
    // looked up at each access, and a subclass changes the property simply by setting the
    // underscore attribute.
    std::string an(attr_name);
    return F(name, {P("self")}, [an](qm::Args& a) -> py::object { return a.self().attr(an.c_str()); }).doc(doc);
}

}  // namespace

// Fills the names that qm::g looks up in the functions above, so a name used there needs an import
// here, under the alias used there, such as snapshot_save. The imports must come before the class
// is put together: _build_from_file and _resolve_load_dir take their defaults from pd and
// StorageManager at that moment.
QM_MODULE(_svcbase) {
    m.import("abc").import("inspect").import("itertools").import("json").import("os").import("pathlib");
    m.import("re").import("shutil").import("uuid").import("weakref");
    m.from("datetime", {"datetime", "timezone"});
    m.from("typing", {"Union", "Iterable", "TypeVar", "Iterator", "Any", "Dict", "Callable", "List"});
    m.import("joblib");
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.from("quilmarest.data.storage.depot_router", {"StorageManager"});
    m.from("quilmarest.services.common", {"CoresetParams", "PreprocessingParams", "DataTuningParams"});
    m.from("quilmarest.services.helpers", {"JSONEncoderExtra"});
    m.from("quilmarest.data", {"DataManagerBase", "DataParams", "Dataset", "TargetField", "get_working_directory",
                               "resolve_manager_cls", "helpers as data_helpers", "DefaultDataManager",
                               "DataManagerSqlite", "DataManagerHDF5"});
    m.from("quilmarest.configuration", {"QuilmarestConfiguration"});
    m.from("quilmarest.data.common", {"absolute_path"});
    m.from("quilmarest.data._store", {"missing_saved_rows"});
    m.from("quilmarest.data.utils", {"deserialize_function"});
    m.from("quilmarest.data.databricks.connection", {"DatabricksConnection"});
    m.from("quilmarest.utils", {"user_warning"});
    m.from("quilmarest.data._owners", {"make_cache_folder", "sweep_cache_root", "sweep_cache_dir", "remove_tree",
                                       "note_named_cache", "take_named_cache", "holds_nothing",
                                       "hold_cache", "release_cache", "remove_made", "let_go", "remove_taken"});
    m.from("quilmarest.services._savedir",
           {"is_complete as is_complete_save", "snapshot as snapshot_save", "snapshot_dir", "remove_snapshot"});
    m.from("quilmarest.data.databricks.manager", {"DatabricksQueryManager"});
    m.from("quilmarest.data.databricks.utils", {"save_databricks_chunks", "PREFIX", "TARGET_PREFIX"});

    py::object TypeVar = qm::g("TypeVar");
    m.set("DataManagerT", TypeVar("DataManagerT", py::arg("bound") = qm::g("DataManagerBase")));
    m.set("MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE", py::str(kMissingTarget));
    m.set("DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE", py::str(kDiffTarget));
    m.set("DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE", py::str(kDiffWeight));

    qm::ClassBuilder c("CoresetServiceBase", py::make_tuple(qm::g("abc").attr("ABC")));
    c.doc("Abstract base of every coreset service: data manager, cache directory, input roads, "
          "training on a coreset, save and load.\n\n"
          "Use a concrete service (CoresetTreeServiceDTC, CoresetTreeServiceSVD, "
          "CoresetTreeServiceAnalytics).");
    // Declared without a value, unlike _is_classification below, which starts as False. A concrete
    // service has to say whether it learns from a target, since the is_supervised property reads
    // this attribute during each build.
    c.field("_is_supervised", "bool");
    // Class attributes through which a subclass adapts the shared methods without overriding them.
    // model_cls is None here, so a service that trains without being given a model must set it;
    // _fit_internal calls it to create one.
    c.attr("data_manager_cls", qm::g("DefaultDataManager"));
    c.attr("_coreset_params_cls", qm::g("CoresetParams"));
    c.attr("_data_tuning_params_cls", qm::g("DataTuningParams"));
    c.attr("_coreset_cls", py::none());
    c.attr("model_cls", py::none());
    c.attr("create_cache_dir", py::bool_(true));
    c.field("_is_classification", "bool", py::bool_(false));

    c.property(prop("is_supervised", "_is_supervised", "True when the service learns from a target."));
    c.property(prop("is_classification", "_is_classification", "True when the service classifies."));
    c.property(prop("coreset_cls", "_coreset_cls", "The coreset class the service's trees use."));
    c.property(prop("coreset_params_cls", "_coreset_params_cls",
                    "The record class of the service's coreset parameters."));
    c.method(ctor());
    c.property(F("working_directory", {P("self")}, [](qm::Args& a) -> py::object {
        return qm::item(a.self().attr("params"), py::str("working_directory"));
    }).doc("The service's working directory (text)."));
    // The constructor above does not put a "sample_all" entry into params, so the result is None
    // unless a subclass adds one.
    c.property(F("sample_all", {P("self")}, [](qm::Args& a) -> py::object {
        return a.self().attr("params").attr("get")("sample_all");
    }).doc("The classes whose every sample goes into the coreset, when the parameters name them."));
    c.method(finaliser());
    c.classmethod(get_default_manager());
    c.classmethod(load());
    c.method(post_load());
    // Called by _fit with purpose, tree_idx and its remaining parameters. The result has to work
    // like a dictionary with "X" and "w", and with "y" when there is a target.
    c.abstract(F("_get_coreset_internal", {P("self"), P("params").varkw()}, [](qm::Args&) -> py::object { return py::none(); }));
    // Both predict helpers use the model attribute, which is None until _fit or _load has set it.
    // They pass X on as it comes, so encoding that matches the training has to be done before or
    // in an override.
    c.method(F("_predict", {P("self"), P("X")}, [](qm::Args& a) -> py::object { return a.self().attr("model").attr("predict")(a[1]); }));
    c.method(F("_predict_proba", {P("self"), P("X")},
               [](qm::Args& a) -> py::object { return a.self().attr("model").attr("predict_proba")(a[1]); }));
    c.method(norm_datasets());
    c.method(norm_dfs());
    c.staticmethod(check_df_fn());
    c.staticmethod(check_dataset_fn());
    c.method(tf_build("_build_from_tensorflow_dataset", true, false));
    c.method(tf_build("_partial_build_from_tensorflow_dataset", true, true));
    c.method(tensor_build("_build_from_tensor", false));
    c.method(tensor_build("_partial_build_from_tensor", true));
    c.method(build_from_databricks());
    c.method(save());
    c.classmethod(load_params());
    c.method(fit());
    c.method(fit_after());
    c.method(prepare_encoded_data());
    c.method(fit_internal());
    c.method(build_from_file());
    c.method(prepare_datasets_from_df());
    c.method(preprocess_df());
    c.method(preprocess_datasets());
    c.method(make_chunk_by_params());
    c.method(build_from_df());
    c.method(set_df_dtypes());
    c.method(get_feature_type());
    c.staticmethod(copy_datasets());
    // Gets a stream of preprocessed batches that can be read once, and the build parameters with
    // the final chunk_by. The implementation has to read the stream to its end: batches it does
    // not pull are neither checked nor preprocessed.
    c.abstract(F("_build_internal", {P("self"), P("datasets"), P("build_params").varkw()},
                 [](qm::Args&) -> py::object { return py::none(); }));
    c.method(build());
    c.classmethod(get_save_name());
    c.classmethod(resolve_load_dir());
    c.classmethod(make_cache_dir());
    c.method(cleanup());
    c.staticmethod(convert_build_params());
    c.method(validate_cleaning());
    // The class must exist before the type variable below can name it as its bound, so this order
    // cannot be turned round.
    py::object cls = m.cls(c);
    m.set("CoresetServiceBaseT", TypeVar("CoresetServiceBaseT", py::arg("bound") = cls));
}
