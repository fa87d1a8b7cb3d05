// Local files written so that a reader never sees a partial file: a temporary file beside
// the target, flushed to disk and moved over the target in one step. Shared by the storage
// backends (the local backend and the local copies of the cloud backends).
#pragma once

#include "qm/qm.hpp"

namespace localfs {

// Raise `type` with a message built as a Python str (paths may hold any code point).
[[noreturn]] inline void raise_text(PyObject* type, const py::str& msg) {
    PyErr_SetObject(type, msg.ptr());
    throw py::error_already_set();
}

// Re-raise a failed file-system call as the same OSError type naming `path`.
[[noreturn]] inline void reraise_for(qm::PyError& e, py::handle path) {
    if (!e.matches(PyExc_OSError)) e.rethrow();
    py::object err = e.value();
    py::object errno_ = err.attr("errno");
    if (errno_.is_none()) e.rethrow();
    py::object fresh = py::type::of(err)(errno_, err.attr("strerror"), path);
    PyException_SetCause(fresh.ptr(), err.release().ptr());
    qm::raise_obj(fresh);
}

// Creates an empty, uniquely named file next to `target` with the mode a plain
// open() would give a new file; returns its path.
inline py::object make_temp_beside(py::handle target) {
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
        qm::PyError e = qm::python_error([&] {
            py::object fd = os.attr("open")(tmp, flags, 0666);
            os.attr("close")(fd);
        });
        if (!e) return tmp;
        if (e.matches(PyExc_FileExistsError) && attempt < 100) continue;
        reraise_for(e, target);
    }
}

inline void discard(py::handle tmp) {
    qm::python_error([&] { qm::g("os").attr("unlink")(tmp); });
}

inline void fsync_file(py::handle p) {
    py::object os = qm::g("os");
    py::object fd = os.attr("open")(p, os.attr("O_WRONLY"));
    qm::then_always([&] { os.attr("fsync")(fd); }, [&] { os.attr("close")(fd); });
}

// Builds a file beside `target` with `fill(tmp)`, flushes it to disk and moves it
// over `target` in one step, so `target` is either untouched or complete.
template <typename Fill>
void replace_with(py::handle tmp, py::handle target, Fill fill) {
    qm::on_error(
        [&] {
            fill(tmp);
            fsync_file(tmp);
            qm::g("os").attr("replace")(tmp, target);
        },
        [&] { discard(tmp); });
}

template <typename Fill>
void replace_atomically(py::handle target, Fill fill) {
    replace_with(make_temp_beside(target), target, fill);
}

// Runs `use(f)` and closes the file object `f` afterwards, also when `use` fails.
template <typename Use>
void with_closing(py::object f, Use use) {
    qm::then_always([&] { use(f); }, [&] { f.attr("close")(); });
}

inline void write_bytes(py::handle target, py::handle data) {
    with_closing(qm::g("io").attr("open")(target, "wb"),
                 [&](py::handle f) { f.attr("write")(data); });
}

}  // namespace localfs
