// quilmarest.data.storage.depot_disk: the local file-system storage backend.
#include "local_files.hpp"
#include "qm/qm.hpp"

using qm::P;

namespace {

using namespace localfs;

qm::Param text(const char* name) { return P(name).typed("str"); }

py::object path_of(py::handle p) { return qm::g("pathlib").attr("Path")(p); }

// Follows symbolic links, so a link whose target is gone counts as not existing.
bool exists(py::handle p) { return qm::g("os").attr("path").attr("exists")(p).cast<bool>(); }

// Without a copy directory the file is read where it is. With one, a copy is made under that
// directory on the first read, and later reads use it as it stands without comparing it with the
// source.
py::object read_bytes(qm::Args& a) {
    py::handle self = a.self();
    py::handle storage_path = a[1];
    py::handle copy_dir = a[2];
    py::object helpers = qm::g("helpers");
    if (copy_dir.is_none() || py::len(copy_dir) == 0)
        return helpers.attr("localpath_to_bytestream")(storage_path);
    // The source path must be made relative first, because joining an absolute path with `/`
    // discards the left side. "/data/x.bin" with the directory "/tmp/c" gives "/tmp/c/data/x.bin".
    py::object cached =
        path_of(copy_dir) / self.attr("_get_abs_path_no_root")(storage_path);
    if (!exists(cached)) {
        cached.attr("parent").attr("mkdir")(py::arg("parents") = true,
                                            py::arg("exist_ok") = true);
        self.attr("storage_to_local")(storage_path, py::str(cached));
    }
    return helpers.attr("localpath_to_bytestream")(cached);
}

// Prepares the new content in a temporary file beside the target and then swaps it in, so a failed
// write doesn't leave the target half written. Writing in place is the fallback when no temporary
// file can be made.
py::object dump_bytes(qm::Args& a) {
    py::handle data = a[1];
    py::handle path = a[2];
    py::object os = qm::g("os");
    py::object ospath = os.attr("path");
    // Writing through a symbolic link updates the file it points to.
    py::object target = ospath.attr("islink")(path).cast<bool>()
                            ? ospath.attr("realpath")(path)
                            : py::reinterpret_borrow<py::object>(path);
    // Recorded before anything is written, because it later decides on the probe, the fallback and
    // the copying of the mode. For a link to a missing file `target` is that missing file, so this
    // is false.
    bool existed = exists(target);
    if (existed) {
        // Same refusal as opening the file for writing (read-only file, directory),
        // without touching its content.
        py::object probe = qm::g("io").attr("open")(target, "ab");
        probe.attr("close")();
    }
    py::object tmp;
    if (qm::PyError e = qm::python_error([&] { tmp = make_temp_beside(target); })) {
        // The fallback needs both conditions. If the file is new, a directory that refuses entries
        // can't take it either, and errors other than a permission error are passed on.
        if (!existed || !e.matches(PyExc_PermissionError)) e.rethrow();
        // A writable file in a directory that takes no new entries: write it in place.
        write_bytes(target, data);
        // Both exits return the path the caller gave, not the link target it was resolved to.
        return py::reinterpret_borrow<py::object>(path);
    }
    replace_with(tmp, target, [&](py::handle t) {
        write_bytes(t, data);
        // The temporary file has a mode of its own, so without this the swap would change the
        // permissions of an existing file. It is copied before the swap, while the old file can
        // still be read.
        if (existed) qm::g("shutil").attr("copymode")(target, t);
    });
    return py::reinterpret_borrow<py::object>(path);
}

// Copies a stored file to a local path unless something is already there, in which case that is
// kept. The source is checked first, so a missing source fails even when a local copy exists.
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
        // `copyfile` transfers only the content and `copymode` adds the permission bits. Both work
        // on the temporary file, so the local path appears with its content and mode complete.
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
    // `shutil.copy` returns the path it wrote. If the destination is a directory, that is the file
    // inside it under its original name, which can differ from argument 2.
    return qm::g("shutil").attr("copy")(local_path, a[2]);
}

py::object iterdir(qm::Args& a) {
    py::handle self = a.self();
    py::handle dir_path = a[1];
    // The call returns -1 when the object's own truth test raises. The Python error is then
    // pending and has to be thrown before other Python calls are made.
    int include_dirs = PyObject_IsTrue(a[2].ptr());
    if (include_dirs < 0) qm::throw_pending();
    if (!self.attr("exists")(dir_path).cast<bool>())
        raise_text(PyExc_FileNotFoundError, qm::format("Path {} could not be found", dir_path));
    py::list out;
    // A file lists as itself, whatever `include_dirs` says.
    if (self.attr("is_file")(dir_path).cast<bool>()) {
        out.append(dir_path);
        return std::move(out);
    }
    for (py::handle name : qm::g("os").attr("listdir")(dir_path)) {
        py::object full = self.attr("joinpath")(dir_path, name);
        // `is_dir` is asked only when directories are to be left out, which saves a file-system
        // call per entry otherwise.
        if (!include_dirs && self.attr("is_dir")(full).cast<bool>()) continue;
        out.append(full);
    }
    return std::move(out);
}

// A directory that is already missing counts as removed. Other errors, such as a refused
// permission, reach the caller.
py::object remove_dir(qm::Args& a) {
    if (qm::PyError e = qm::python_error([&] { qm::g("shutil").attr("rmtree")(a[1]); })) {
        if (!e.matches(PyExc_FileNotFoundError)) e.rethrow();
    }
    return py::none();
}

// Ancestors come nearest first: "/a/b/c" gives "/a/b", "/a", "/".
py::object parents(qm::Args& a) {
    py::list out;
    py::object ancestors = path_of(a[1]).attr("parents");
    for (py::handle p : ancestors) out.append(py::str(p));
    // A root such as "/" has no ancestors and is returned as its own parent. The list is therefore
    // not empty, which lets `parent` take element 0 without a check.
    if (out.empty()) out.append(a[1]);
    return std::move(out);
}

// Turns a path into one that can be placed under another directory. `abspath` also resolves ".."
// parts, so the result can't climb out of the directory it is joined to.
py::object abs_path_no_root(qm::Args& a) {
    py::object pathlib = qm::g("pathlib");
    py::tuple parts = pathlib.attr("Path")(qm::g("os").attr("path").attr("abspath")(a[1]))
                          .attr("parts");
    // Part 0 is the root: "/data/x.bin" splits into "/", "data" and "x.bin", and the last two are
    // joined again as "data/x.bin".
    py::tuple rest = parts[py::slice(1, static_cast<Py_ssize_t>(py::len(parts)), 1)];
    return py::str(pathlib.attr("Path")(*rest));
}

}  // namespace

QM_MODULE(depot_disk) {
    m.import("io").import("pathlib").import("shutil").import("os").import("typing");
    m.from("quilmarest.data.storage.storage", {"Storage"});
    m.import("quilmarest.data.helpers", "helpers");

    qm::ClassBuilder c("StorageLocal", py::make_tuple(qm::g("Storage")));
    // `self` is inserted in front of the declared parameters, so in the implementations `a[1]` is
    // the first parameter listed here.
    auto op = [&](const char* name, std::vector<qm::Param> params, qm::Impl impl,
                  const char* result) {
        params.insert(params.begin(), P("self"));
        c.method(qm::Fn(name, std::move(params), std::move(impl)).ret(result));
    };
    // Makes a method that calls the named `pathlib.Path` test. The name is captured as a pointer,
    // which is fine for string literals because they live as long as the program.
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
    // As in `pathlib`, an absolute second path replaces the first: "/a" joined with "/b" is "/b".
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
