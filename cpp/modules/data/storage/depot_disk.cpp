// quilmarest.data.storage.depot_disk: the local file-system storage backend.
#include "qm/qm.hpp"

using qm::P;

namespace {

qm::Param text(const char* name) { return P(name).typed("str"); }

// Raise `type` with a message built as a Python str (paths may hold any code point).
[[noreturn]] void raise_text(PyObject* type, const py::str& msg) {
    PyErr_SetObject(type, msg.ptr());
    throw py::error_already_set();
}

py::object path_of(py::handle p) { return qm::g("pathlib").attr("Path")(p); }

bool exists(py::handle p) { return qm::g("os").attr("path").attr("exists")(p).cast<bool>(); }

// Re-raise a failed file-system call as the same OSError type naming `path`.
[[noreturn]] void reraise_for(py::error_already_set& e, py::handle path) {
    if (!e.matches(PyExc_OSError)) throw;
    py::object err = e.value();
    py::object errno_ = err.attr("errno");
    if (errno_.is_none()) throw;
    py::object fresh = py::type::of(err)(errno_, err.attr("strerror"), path);
    PyException_SetCause(fresh.ptr(), err.release().ptr());
    qm::raise_obj(fresh);
}

// Creates an empty, uniquely named file next to `target` with the mode a plain
// open() would give a new file; returns its path.
py::object make_temp_beside(py::handle target) {
    py::object os = qm::g("os");
    py::object ospath = os.attr("path");
    py::object dir = ospath.attr("dirname")(target);
    py::object base = ospath.attr("basename")(target);
    int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() |
                os.attr("O_EXCL").cast<int>();
    if (py::hasattr(os, "O_BINARY")) flags |= os.attr("O_BINARY").cast<int>();
    for (int attempt = 0;; ++attempt) {
        py::str tag = os.attr("urandom")(6).attr("hex")();
        py::object tmp = ospath.attr("join")(dir, qm::format(".{:.64}.{}.tmp", base, tag));
        try {
            py::object fd = os.attr("open")(tmp, flags, 0666);
            os.attr("close")(fd);
            return tmp;
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileExistsError) && attempt < 100) continue;
            reraise_for(e, target);
        }
    }
}

void discard(py::handle tmp) {
    try {
        qm::g("os").attr("unlink")(tmp);
    } catch (py::error_already_set&) {
    }
}

void fsync_file(py::handle p) {
    py::object os = qm::g("os");
    py::object fd = os.attr("open")(p, os.attr("O_WRONLY"));
    try {
        os.attr("fsync")(fd);
    } catch (py::error_already_set&) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
}

// Builds a file beside `target` with `fill(tmp)`, flushes it to disk and moves it
// over `target` in one step, so `target` is either untouched or complete.
template <typename Fill>
void replace_with(py::handle tmp, py::handle target, Fill fill) {
    try {
        fill(tmp);
        fsync_file(tmp);
        qm::g("os").attr("replace")(tmp, target);
    } catch (...) {
        discard(tmp);
        throw;
    }
}

template <typename Fill>
void replace_atomically(py::handle target, Fill fill) {
    replace_with(make_temp_beside(target), target, fill);
}

void write_bytes(py::handle target, py::handle data) {
    py::object f = qm::g("io").attr("open")(target, "wb");
    try {
        f.attr("write")(data);
    } catch (py::error_already_set&) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

py::object read_bytes(qm::Args& a) {
    py::handle self = a.self();
    py::handle storage_path = a[1];
    py::handle copy_dir = a[2];
    py::object helpers = qm::g("helpers");
    if (copy_dir.is_none() || py::len(copy_dir) == 0)
        return helpers.attr("localpath_to_bytestream")(storage_path);
    py::object cached =
        path_of(copy_dir) / self.attr("_get_abs_path_no_root")(storage_path);
    if (!exists(cached)) {
        cached.attr("parent").attr("mkdir")(py::arg("parents") = true,
                                            py::arg("exist_ok") = true);
        self.attr("storage_to_local")(storage_path, py::str(cached));
    }
    return helpers.attr("localpath_to_bytestream")(cached);
}

py::object dump_bytes(qm::Args& a) {
    py::handle data = a[1];
    py::handle path = a[2];
    py::object os = qm::g("os");
    py::object ospath = os.attr("path");
    // Writing through a symbolic link updates the file it points to.
    py::object target = ospath.attr("islink")(path).cast<bool>()
                            ? ospath.attr("realpath")(path)
                            : py::reinterpret_borrow<py::object>(path);
    bool existed = exists(target);
    if (existed) {
        // Same refusal as opening the file for writing (read-only file, directory),
        // without touching its content.
        py::object probe = qm::g("io").attr("open")(target, "ab");
        probe.attr("close")();
    }
    py::object tmp;
    try {
        tmp = make_temp_beside(target);
    } catch (py::error_already_set& e) {
        if (!existed || !e.matches(PyExc_PermissionError)) throw;
        // A writable file in a directory that takes no new entries: write it in place.
        write_bytes(target, data);
        return py::reinterpret_borrow<py::object>(path);
    }
    replace_with(tmp, target, [&](py::handle t) {
        write_bytes(t, data);
        if (existed) qm::g("shutil").attr("copymode")(target, t);
    });
    return py::reinterpret_borrow<py::object>(path);
}

py::object storage_to_local(qm::Args& a) {
    py::handle self = a.self();
    py::handle storage_path = a[1];
    if (!self.attr("is_file")(storage_path).cast<bool>())
        raise_text(PyExc_FileNotFoundError,
                   qm::format("Path {} doesn't exist or is a directory.", storage_path));
    py::object local = path_of(py::str(a[2]));
    if (!exists(local)) {
        local.attr("parent").attr("mkdir")(py::arg("parents") = true,
                                           py::arg("exist_ok") = true);
        py::object shutil = qm::g("shutil");
        replace_atomically(local, [&](py::handle tmp) {
            shutil.attr("copyfile")(storage_path, tmp);
            shutil.attr("copymode")(storage_path, tmp);
        });
    }
    return py::str(local);
}

py::object local_to_storage(qm::Args& a) {
    py::handle local_path = a[1];
    if (!exists(local_path))
        raise_text(PyExc_FileNotFoundError, qm::format("Path {} could not be found", local_path));
    return qm::g("shutil").attr("copy")(local_path, a[2]);
}

py::object iterdir(qm::Args& a) {
    py::handle self = a.self();
    py::handle dir_path = a[1];
    int include_dirs = PyObject_IsTrue(a[2].ptr());
    if (include_dirs < 0) qm::throw_pending();
    if (!self.attr("exists")(dir_path).cast<bool>())
        raise_text(PyExc_FileNotFoundError, qm::format("Path {} could not be found", dir_path));
    py::list out;
    if (self.attr("is_file")(dir_path).cast<bool>()) {
        out.append(dir_path);
        return std::move(out);
    }
    for (py::handle name : qm::g("os").attr("listdir")(dir_path)) {
        py::object full = self.attr("joinpath")(dir_path, name);
        if (!include_dirs && self.attr("is_dir")(full).cast<bool>()) continue;
        out.append(full);
    }
    return std::move(out);
}

py::object remove_dir(qm::Args& a) {
    try {
        qm::g("shutil").attr("rmtree")(a[1]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    return py::none();
}

py::object parents(qm::Args& a) {
    py::list out;
    py::object ancestors = path_of(a[1]).attr("parents");
    for (py::handle p : ancestors) out.append(py::str(p));
    if (out.empty()) out.append(a[1]);
    return std::move(out);
}

py::object abs_path_no_root(qm::Args& a) {
    py::object pathlib = qm::g("pathlib");
    py::tuple parts = pathlib.attr("Path")(qm::g("os").attr("path").attr("abspath")(a[1]))
                          .attr("parts");
    py::tuple rest = parts[py::slice(1, static_cast<Py_ssize_t>(py::len(parts)), 1)];
    return py::str(pathlib.attr("Path")(*rest));
}

}  // namespace

QM_MODULE(depot_disk) {
    m.import("io").import("pathlib").import("shutil").import("os").import("typing");
    m.from("quilmarest.data.storage.storage", {"Storage"});
    m.import("quilmarest.data.helpers", "helpers");

    qm::ClassBuilder c("StorageLocal", py::make_tuple(qm::g("Storage")));
    auto op = [&](const char* name, std::vector<qm::Param> params, qm::Impl impl,
                  const char* result) {
        params.insert(params.begin(), P("self"));
        c.method(qm::Fn(name, std::move(params), std::move(impl)).ret(result));
    };
    auto on_path = [](const char* attr) {
        return [attr](qm::Args& a) -> py::object { return path_of(a[1]).attr(attr)(); };
    };
    const char* path_like = "Union[str, os.PathLike]";
    op("read_bytes", {text("storage_path"), text("local_copy_dir").none()}, read_bytes,
       "io.BytesIO");
    op("dump_bytes", {P("data").typed("bytes"), text("path")}, dump_bytes, "str");
    op("storage_to_local", {text("storage_path"), P("local_path").ann(path_like)},
       storage_to_local, "str");
    op("local_to_storage", {P("local_path").ann(path_like), text("storage_path")},
       local_to_storage, "str");
    op("iterdir", {text("dir_path"), P("include_dirs").ann("bool").dflt(py::bool_(false))},
       iterdir, "List[str]");
    op("exists", {text("path")}, [](qm::Args& a) -> py::object { return py::object(py::bool_(exists(a[1]))); },
       "bool");
    op("is_dir", {text("path")}, on_path("is_dir"), "bool");
    op("is_file", {text("path")}, on_path("is_file"), "bool");
    op("is_absolute", {text("path")}, on_path("is_absolute"), "bool");
    op("mkdir",
       {text("dir_path"), P("parents").ann("bool").dflt(py::bool_(false)),
        P("exist_ok").ann("bool").dflt(py::bool_(false))},
       [](qm::Args& a) -> py::object {
           path_of(a[1]).attr("mkdir")(py::arg("parents") = a[2], py::arg("exist_ok") = a[3]);
           return py::none();
       },
       "None");
    op("remove_dir", {text("path")}, remove_dir, "None");
    op("joinpath", {P("dir_path").ann(path_like), P("path").ann(path_like)},
       [](qm::Args& a) -> py::object { return py::object(py::str(path_of(a[1]) / a[2])); }, "str");
    op("parents", {text("path")}, parents, "List[str]");
    op("parent", {text("path")},
       [](qm::Args& a) -> py::object { return py::object(a.self().attr("parents")(a[1])[py::int_(0)]); },
       "str");
    op("stem", {text("path")}, [](qm::Args& a) -> py::object { return path_of(a[1]).attr("stem"); }, "str");
    op("name", {text("path")}, [](qm::Args& a) -> py::object { return path_of(a[1]).attr("name"); }, "str");
    op("_get_abs_path_no_root", {text("path")}, abs_path_no_root, "str");
    m.cls(c);
}
