// quilmarest.data.storage.depot_router: routes every path to the storage backend that owns it.
#include "qm/qm.hpp"

using qm::P;

namespace {

qm::Param text(const char* name) { return P(name).typed("str"); }

// error_already_set takes over the error that is pending in the interpreter, so PyErr_SetObject
// has to run first. Being [[noreturn]], it lets callers such as identify_storage end without a
// return value.
[[noreturn]] void raise_text(PyObject* type, const py::object& msg) {
    PyErr_SetObject(type, msg.ptr());
    throw py::error_already_set();
}

// Storage names in cache order, with the class and module of each backend.
struct Backend {
    const char* name;
    const char* cls;
    const char* module;
};
// The order here becomes the key order of the storages dict built in init, and so the order of
// names in the error of create_storage. A name is the cache key, the lookup key here and the
// result of identify_storage, so a new backend needs an entry here, a test there and the predicate
// method it names.
const Backend kBackends[] = {
    {"aws", "StorageAWS", "quilmarest.data.storage.depot_s3"},
    {"gcp", "StorageGCP", "quilmarest.data.storage.depot_gcs"},
    {"azure_blob", "StorageAzureBlob", "quilmarest.data.storage.depot_azobject"},
    {"azure_file", "StorageAzureFile", "quilmarest.data.storage.depot_azshare"},
    {"local", "StorageLocal", "quilmarest.data.storage.depot_disk"},
};

bool starts_with(py::handle s, const char* prefix) {
    py::str p(prefix);
    // Direction -1 asks for a match at the start of the string. A result of -1 means that a Python
    // error is pending, so it has to be thrown and not read as "no match".
    Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) qm::throw_pending();
    return r == 1;
}

bool contains(py::handle s, const char* part) {
    py::str p(part);
    int r = PyUnicode_Contains(s.ptr(), p.ptr());
    if (r < 0) qm::throw_pending();
    return r == 1;
}

bool is_http(py::handle path) { return starts_with(path, "http://") || starts_with(path, "https://"); }

// The predicate is looked up on self by name, so overriding is_aws or one of the other tests in a
// subclass changes the routing as well. The answer is reduced to its Python truth value.
bool ask(py::handle self, const char* predicate, py::handle path) {
    return py::bool_(self.attr(predicate)(path));
}

// "from <module> import <cls>" at call time.
py::object import_backend(const Backend& b) {
    // The import waits until a path needs this backend, so a missing cloud SDK does not stop work
    // with local paths or with other clouds.
    py::object module;
    if (qm::PyError e = qm::python_error([&] { module = py::module_::import(b.module); })) {
        // a missing cloud SDK: the error gets a note naming what to install
        if (e.matches(PyExc_ImportError))
            py::module_::import("quilmarest.data.common").attr("add_install_hint")(e.value());
        // The same exception object travels on, so a note attached above reaches the caller, and
        // errors other than ImportError pass through unchanged.
        e.rethrow();
    }
    // Without this test a module that lacks the class would surface as an AttributeError from the
    // lookup below, not as the ImportError that a from-import gives.
    if (!py::hasattr(module, b.cls)) {
        py::object err = py::module_::import("builtins")
                             .attr("ImportError")(std::string("cannot import name '") + b.cls +
                                                      "' from '" + b.module + "'",
                                                  py::arg("name") = b.module);
        qm::raise_obj(err);
    }
    return module.attr(b.cls);
}

// Only os.PathLike objects are turned into text; everything else, including self, bytes and None,
// comes back as the same object. The borrow adds a reference, because the caller gets an owning
// object while v is just a handle.
py::object path_to_text(py::handle v, py::handle path_like) {
    int r = PyObject_IsInstance(v.ptr(), path_like.ptr());
    if (r < 0) qm::throw_pending();
    if (r == 1) return py::str(v);
    return py::reinterpret_borrow<py::object>(v);
}

// The returned wrapper holds its own reference to func, so the wrapped operation lives as long as
// the wrapper does. Positional and keyword arguments are both converted, into a new tuple and a
// new dict, before func is called.
py::object pathlike_to_str_args(qm::Args& a) {
    py::object func = a.get(0);
    return qm::Fn("wrapper", {P("args").varpos(), P("kwargs").varkw()},
                  [func](qm::Args& w) -> py::object {
                      py::object path_like = qm::g("os").attr("PathLike");
                      py::tuple args = py::reinterpret_borrow<py::tuple>(w[0]);
                      py::tuple conv(py::len(args));
                      for (size_t i = 0; i < py::len(args); ++i)
                          conv[i] = path_to_text(args[i], path_like);
                      py::dict kwargs;
                      for (auto item : py::reinterpret_borrow<py::dict>(w[1]))
                          kwargs[item.first] = path_to_text(item.second, path_like);
                      return func(*conv, **kwargs);
                  })
        .qualname("pathlike_to_str_args.<locals>.wrapper")
        .make();
}

// Result rules of the forwarded operations: text or None, list or None.
py::object want_text(py::object r) {
    // The check is exact: a subclass of str is refused, while None passes.
    if (!r.is_none() && !PyUnicode_CheckExact(r.ptr()))
        raise_text(PyExc_TypeError, qm::format("Expected unicode, got {:.200}", qm::type_name(r)));
    return r;
}

py::object want_list(py::object r) {
    if (!r.is_none() && !PyList_CheckExact(r.ptr()))
        raise_text(PyExc_TypeError, qm::format("Expected list, got {:.200}", qm::type_name(r)));
    return r;
}

// Routing is decided by one argument alone, given by its position with self at 0. For
// dump_bytes(data, path) that is 2, for read_bytes(path, ...) it is 1. _get_storage is called
// through self, so identification, creation and caching happen before the operation is forwarded.
py::object backend(qm::Args& a, size_t routing_arg) {
    return a.self().attr("_get_storage")(a[routing_arg]);
}

py::object get_storage(qm::Args& a) {
    py::handle self = a.self();
    py::object name = self.attr("_identify_storage")(a[1]);
    py::object cache = self.attr("storages");
    // None marks a backend that was not created yet. If _create_storage throws, the entry stays
    // None and the next path of that kind tries again; after a success the same backend object
    // serves later calls.
    if (py::object(cache[name]).is_none()) {
        qm::print(py::str("Detected storage: ") + name + py::str(". Initializing storage..."));
        cache[name] = self.attr("_create_storage")(name);
        qm::print(py::str("Storage ") + name + py::str(" initialized."));
    }
    return cache[name];
}

py::object identify_storage(qm::Args& a) {
    py::handle self = a.self();
    py::handle path = a[1];
    // The first predicate that holds decides, so order matters: an http(s) path with both ".blob."
    // and ".file." in it goes to azure_blob. is_local comes last and is true only when the cloud
    // tests fail and the path is not http(s).
    static const std::pair<const char*, const char*> tests[] = {
        {"is_aws", "aws"},
        {"is_gcp", "gcp"},
        {"is_azure_blob", "azure_blob"},
        {"is_azure_file", "azure_file"},
        {"is_local", "local"},
    };
    for (const auto& [predicate, name] : tests)
        if (ask(self, predicate, path)) return py::str(name);
    // Reached by an http(s) path that has neither Azure marker: it is no cloud path, and is_local
    // refuses it because of its prefix.
    raise_text(PyExc_ValueError,
               py::str("Given path can't be associated with any of the supported cload storage "
                       "solutions or local storage: ") +
                   py::str(path));
}

py::object create_storage(qm::Args& a) {
    py::handle name = a[1];
    for (const Backend& b : kBackends)
        if (py::str(b.name).equal(name)) return import_backend(b)();
    py::object keys = py::list(a.self().attr("storages").attr("keys")());
    raise_text(PyExc_ValueError, py::str("Invalid storage name. Received ") + py::str(name) +
                                     py::str(". Expected one of: ") + py::str(keys));
}

py::object new_instance(qm::Args& a) {
    py::handle cls = a[0];
    if (!py::hasattr(cls, "instance")) {
        // super gets both arguments explicitly because its zero-argument form depends on the frame
        // of a Python-defined method, which native code does not have. The new object is then
        // stored on the class, where the hasattr test finds it on the next call.
        py::object sup = py::module_::import("builtins").attr("super")(a.owner(), cls);
        py::object obj = sup.attr("__new__")(cls);
        cls.attr("instance") = obj;
    }
    return cls.attr("instance");
}

py::object init(qm::Args& a) {
    py::dict cache;
    // Every known name gets an entry up front, because get_storage indexes the dict directly and
    // an absent key would raise KeyError.
    for (const Backend& b : kBackends) cache[py::str(b.name)] = py::none();
    a.self().attr("storages") = cache;
    return py::none();
}

}  // namespace

QM_MODULE(depot_router) {
    m.import("io").import("os");
    m.from("typing", {"List", "Union"});
    m.from("quilmarest.data.storage.storage", {"Storage"});
    // The decorator has to exist before the first op call below, since op applies it to each
    // method it registers.
    py::object deco =
        qm::Fn("pathlike_to_str_args", {P("func")}, pathlike_to_str_args).make();
    m.set("pathlike_to_str_args", deco);

    qm::ClassBuilder c("StorageManager", py::make_tuple(qm::g("Storage")));
    c.staticmethod(qm::Fn("__new__", {P("cls")}, new_instance));
    c.method(qm::Fn("__init__", {P("self")}, init));
    // self is inserted at position 0, so a[1] in an implementation is the first parameter listed
    // in its op call. Methods added here accept os.PathLike arguments; __new__ and __init__ are
    // registered directly and stay undecorated.
    auto op = [&](const char* name, std::vector<qm::Param> params, qm::Impl impl) {
        params.insert(params.begin(), P("self"));
        c.method(qm::Fn(name, std::move(params), std::move(impl)));
        c.decorate(name, deco);
    };

    op("read_bytes", {text("path"), text("local_copy_dir").none()}, [](qm::Args& a) -> py::object {
        py::object copy_dir = a.get(2);
        // An empty directory is forwarded as None, so a backend reached from here sees either None
        // or a value with content.
        if (!copy_dir.is_none() && py::len(copy_dir) == 0) copy_dir = py::none();
        return backend(a, 1).attr("read_bytes")(a[1], copy_dir);
    });
    op("dump_bytes", {P("data").typed("bytes"), text("path")}, [](qm::Args& a) -> py::object {
        // What the backend returns is dropped: StorageAWS gives back the path, but callers of the
        // manager get None.
        backend(a, 2).attr("dump_bytes")(a[1], a[2]);
        return py::none();
    });
    op("storage_to_local", {text("storage_path"), P("local_path")}, [](qm::Args& a) -> py::object {
        return want_text(backend(a, 1).attr("storage_to_local")(a[1], a[2]));
    });
    // The storage path is the second argument here, hence index 2; local_path has no say in which
    // backend is used.
    op("local_to_storage", {P("local_path"), text("storage_path")}, [](qm::Args& a) -> py::object {
        return want_text(backend(a, 2).attr("local_to_storage")(a[1], a[2]));
    });
    op("iterdir", {text("path"), P("include_dirs").kwonly().dflt(py::bool_(false))},
       [](qm::Args& a) -> py::object {
           return want_list(
               backend(a, 1).attr("iterdir")(a[1], py::arg("include_dirs") = a[2]));
       });
    // The lambda copies the pointer, not the text. That is enough because the names are string
    // literals, which outlive the loop and the module setup.
    for (const char* name : {"exists", "is_dir", "is_file", "is_absolute"})
        op(name, {text("path")},
           [name](qm::Args& a) -> py::object { return backend(a, 1).attr(name)(a[1]); });
    op("mkdir",
       {text("dir_path"), P("parents").dflt(py::bool_(false)),
        P("exist_ok").dflt(py::bool_(false))},
       [](qm::Args& a) -> py::object {
           backend(a, 1).attr("mkdir")(a[1], a[2], a[3]);
           return py::none();
       });
    op("remove_dir", {text("dir_path")}, [](qm::Args& a) -> py::object {
        backend(a, 1).attr("remove_dir")(a[1]);
        return py::none();
    });
    op("joinpath", {text("dir_path"), text("path")}, [](qm::Args& a) -> py::object {
        return want_text(backend(a, 1).attr("joinpath")(a[1], a[2]));
    });
    op("parents", {text("path")},
       [](qm::Args& a) -> py::object { return want_list(backend(a, 1).attr("parents")(a[1])); });
    for (const char* name : {"parent", "stem", "name"})
        op(name, {text("path")},
           [name](qm::Args& a) -> py::object { return want_text(backend(a, 1).attr(name)(a[1])); });

    op("_get_storage", {text("path")}, get_storage);
    op("_identify_storage", {text("path")}, identify_storage);
    op("_create_storage", {text("storage_name")}, create_storage);
    op("is_aws", {text("path")},
       [](qm::Args& a) -> py::object { return py::object(py::bool_(starts_with(a[1], "s3://"))); });
    op("is_gcp", {text("path")},
       [](qm::Args& a) -> py::object { return py::object(py::bool_(starts_with(a[1], "gs://"))); });
    op("is_azure_blob", {text("path")}, [](qm::Args& a) -> py::object {
        return py::object(py::bool_(is_http(a[1]) && contains(a[1], ".blob.")));
    });
    op("is_azure_file", {text("path")}, [](qm::Args& a) -> py::object {
        return py::object(py::bool_(is_http(a[1]) && contains(a[1], ".file.")));
    });
    // Defined by exclusion: a path that none of these tests claims counts as local, whether or not
    // it exists. A new cloud scheme therefore has to be added here too, or its paths would satisfy
    // two tests.
    op("is_local", {text("path")}, [](qm::Args& a) -> py::object {
        py::handle self = a.self();
        py::handle path = a[1];
        bool remote = starts_with(path, "http://") || starts_with(path, "https://") ||
                      ask(self, "is_aws", path) || ask(self, "is_gcp", path) ||
                      ask(self, "is_azure_file", path) || ask(self, "is_azure_blob", path);
        return py::object(py::bool_(!remote));
    });
    m.cls(c);
}
