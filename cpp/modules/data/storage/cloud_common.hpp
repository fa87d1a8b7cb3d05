// Path text handling and local-copy helpers shared by the cloud storage backends.
// Header only: every backend module compiles its own copy.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "local_files.hpp"
#include "qm/qm.hpp"

namespace cloud {

using namespace localfs;

using qm::P;

inline qm::Param text(const char* name) { return P(name).typed("str"); }

inline bool truth(py::handle h) { return qm::truthy(h); }

inline py::str s(py::handle h) { return py::reinterpret_borrow<py::str>(h); }

inline py::str rstrip_slash(py::handle t) { return t.attr("rstrip")("/"); }
inline py::str lstrip_slash(py::handle t) { return t.attr("lstrip")("/"); }

// Text with every trailing "/" removed and one "/" appended.
inline py::str with_one_slash(py::handle t) {
    return py::str(rstrip_slash(t).attr("__add__")("/"));
}

// Directory prefix of an object key: "a/b//" -> "a/b/". The key of a bucket or
// container root has the empty prefix, so the root lists what it holds.
inline py::str key_dir_prefix(py::handle key) {
    py::str bare = rstrip_slash(key);
    if (py::len(bare) == 0) return py::str("");
    return py::str(bare.attr("__add__")("/"));
}

// remove_dir never empties a whole bucket, container or share: the root is refused.
inline void refuse_root_removal(py::handle path, py::handle key) {
    if (py::len(rstrip_slash(key)) == 0) {
        PyErr_SetObject(PyExc_ValueError,
                        qm::format("Refusing to remove the root of the store: {}", path).ptr());
        throw py::error_already_set();
    }
}

inline py::object joinpath(py::handle dir, py::handle p) {
    return rstrip_slash(dir).attr("__add__")("/").attr("__add__")(lstrip_slash(p));
}

inline py::object name_of(py::handle p) {
    py::list parts = rstrip_slash(p).attr("rsplit")("/", 1);
    return parts[py::int_(-1)];
}

inline py::object stem_of(py::handle p) {
    py::str n = name_of(p);
    Py_ssize_t dot = n.attr("rfind")(".").cast<Py_ssize_t>();
    if (dot < 0) return std::move(n);
    return n[py::slice(0, dot, 1)];
}

// (netloc, key) of an s3:// or gs:// URL: the authority and the path component with
// its leading "/" removed; query and fragment dropped, nothing decoded.
inline py::tuple split_bucket_url(py::handle path) {
    py::object parsed = qm::g("urlparse")(path);
    return py::make_tuple(parsed.attr("netloc"), lstrip_slash(parsed.attr("path")));
}

// (container, name) of an Azure URL: the first segment of the path component and the
// rest. A path that stops at the container ("/c") is its root, as "/c/" is; a URL that
// names no container (`top`: "container" or "share") is refused.
inline py::tuple split_azure_url(py::handle path, const char* top) {
    py::object parsed = qm::g("urlparse")(path);
    py::list parts = lstrip_slash(parsed.attr("path")).attr("split")("/", 1);
    py::object first = qm::item(parts, 0L);
    if (py::len(first) == 0)
        raise_text(PyExc_ValueError,
                   qm::format("Path {} names no {}: give the {} after the account's host, as "
                              "in https://<account>.<host>/<{}>/<name>",
                              path, py::str(top), py::str(top), py::str(top)));
    return py::make_tuple(first, py::len(parts) > 1 ? qm::item(parts, 1L) : py::str(""));
}

// What the first path segment of an Azure URL names: a container ("blob") or a share.
inline const char* azure_top(const char* kind) {
    return std::string(kind) == "blob" ? "container" : "share";
}

// Refuses the root of a container or share where an operation needs a blob or file name.
inline void refuse_root_as_file(py::handle path, py::handle top, const char* kind) {
    raise_text(PyExc_ValueError,
               qm::format("Path {} names the {} {} itself, not a {}", path,
                          py::str(azure_top(kind)), top,
                          py::str(std::string(kind) == "blob" ? "blob" : "file")));
}

// Whether `key` names an object or a folder of an object store. A folder is a name prefix
// ending in "/": `key` exists when an object has exactly that name or at least one name
// begins with `key` + "/". A name that merely begins with `key` does not count ("models" is
// not there because "models_archive/x" is). A key ending in "/" names the folder alone; the
// root (empty key) exists while the store holds any name. `first(prefix)` gives one name
// that begins with `prefix`, or None; `has_object(key)` tells whether an object has exactly
// that name. One listing answers most paths; the order of names is not relied on.
template <typename First, typename HasObject>
bool object_or_folder_exists(py::handle key, First first, HasObject has_object) {
    py::str bare = rstrip_slash(key);
    if (py::len(bare) == 0) return !first(py::str("")).is_none();
    py::str folder = py::str(bare.attr("__add__")("/"));
    if (truth(s(key).attr("endswith")("/"))) return !first(folder).is_none();
    py::object found = first(key);
    if (found.is_none()) return false;
    if (qm::compare(found, key, Py_EQ) || truth(found.attr("startswith")(folder))) return true;
    return has_object(key) || !first(folder).is_none();
}

// The names directly in the directory whose listing prefix gave `names`, as in
// iterdir: the directory's own marker and siblings that only share the prefix are
// skipped; deeper names are cut to their first level, or skipped without
// `include_dirs`. Order of first appearance, no duplicates.
inline py::list direct_children(py::handle names, py::handle dir_prefix, bool include_dirs) {
    py::str d = s(dir_prefix);
    Py_ssize_t n = static_cast<Py_ssize_t>(py::len(d));
    py::dict seen;
    py::list out;
    for (py::handle k_ : names) {
        py::str k = py::str(k_);
        if (qm::compare(k, d, Py_EQ)) continue;
        if (n > 0) {
            if (static_cast<Py_ssize_t>(py::len(k)) < n) continue;
            py::object ch = k[py::int_(n - 1)];
            if (!qm::compare(ch, py::str("/"), Py_EQ)) continue;
        }
        py::str rest = k[py::slice(n, static_cast<Py_ssize_t>(py::len(k)), 1)];
        if (!include_dirs && qm::contains(rest, py::str("/"))) continue;
        py::tuple parted = rest.attr("partition")("/");
        py::str first = parted[0];
        if (py::len(first) == 0) continue;
        py::object kept = k[py::slice(0, n, 1)].attr("__add__")(first);
        if (qm::contains(seen, kept)) continue;
        seen[kept] = py::none();
        out.append(kept);
    }
    return out;
}

// Ancestor directories of `key`, nearest first, the root last, each ending in one "/".
template <typename MakeUrl>
py::list parents_of(py::handle key, MakeUrl make_url) {
    py::list segs = rstrip_slash(key).attr("split")("/");
    size_t n = py::len(segs);
    py::list out;
    if (n <= 1) {
        out.append(with_one_slash(make_url(py::str(""))));
        return out;
    }
    for (size_t i = n - 1;; --i) {
        py::object head = segs[py::slice(0, static_cast<Py_ssize_t>(i), 1)];
        out.append(with_one_slash(make_url(py::str("/").attr("join")(head))));
        if (i == 0) break;
    }
    return out;
}

// The local copy of an object under `copy_dir`: `copy_dir` joined with `location` (what
// tells the object's bucket, container or share apart from every other one the backend can
// reach) and the object's `key`, so copies of one key from two places never share a file. A
// name that would land outside the directory, or on the copy of another name ("..", ".",
// empty segments, a leading "/"), is refused.
inline py::object local_copy_path(py::handle storage_path, py::handle copy_dir,
                                  py::handle location, py::handle key) {
    py::str rel = s(location).attr("__add__")("/").attr("__add__")(key);
    py::list segs = rel.attr("split")("/");
    size_t n = py::len(segs);
    bool bad = false;
    for (size_t i = 0; i < n && !bad; ++i) {
        py::str seg = segs[i];
        bool last = i + 1 == n;
        if ((py::len(seg) == 0 && !(last && i > 0)) || qm::compare(seg, py::str("."), Py_EQ) ||
            qm::compare(seg, py::str(".."), Py_EQ))
            bad = true;
    }
    if (bad)
        raise_text(PyExc_ValueError,
                   qm::format("Path {} can't be kept in the local copy directory {}: its name "
                              "holds an empty, '.' or '..' segment or begins with '/'",
                              storage_path, copy_dir));
    return qm::g("pathlib").attr("Path")(qm::g("os").attr("path").attr("join")(copy_dir, rel));
}

inline bool local_exists(py::handle p) {
    return qm::g("os").attr("path").attr("exists")(p).cast<bool>();
}

inline void make_parent_dirs(py::handle path_obj) {
    path_obj.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
}

inline py::bytes read_stream(py::handle stream) { return stream.attr("read")(); }

// Text of `err` with every given secret blanked out.
inline py::str redacted(py::handle err, const std::vector<py::object>& secrets) {
    py::str msg = py::str(err);
    // Longest first, so a secret that holds another is blanked whole.
    std::vector<py::object> order(secrets);
    std::stable_sort(order.begin(), order.end(), [](const py::object& x, const py::object& y) {
        return PyUnicode_CheckExact(x.ptr()) && PyUnicode_CheckExact(y.ptr()) &&
               py::len(x) > py::len(y);
    });
    for (const py::object& sec : order) {
        if (!PyUnicode_CheckExact(sec.ptr()) || py::len(sec) == 0) continue;
        msg = msg.attr("replace")(sec, "***");
    }
    return msg;
}

// A stand-in for `err` that carries its text with every secret blanked out: an error of the
// same type when one can be made from that text alone, else a plain Exception that names the
// type. It has no traceback, cause or context, so nothing of the original (whose text, frames
// and chained errors may hold the secrets) reaches a printed traceback.
inline py::object scrubbed(py::handle err, const std::vector<py::object>& secrets) {
    py::str text = redacted(err, secrets);
    py::object copy, made;
    qm::python_error([&] {
        made = py::type::handle_of(err)(text);
        if (PyExceptionInstance_Check(made.ptr()) && py::str(made).equal(text)) copy = made;
    });
    qm::let_go(made);  // an error not taken: freeing it may run Python
    if (!copy) copy = qm::builtin("Exception")(py::str(qm::type_name(err) + ": ") + text);
    return copy;
}

// Raises a plain Exception "{fixed}\n{error text}" caused by the caught error. No secret is
// left in the message, in the cause or in anything chained to them.
[[noreturn]] inline void raise_client_error(const qm::PyError& e, const char* fixed,
                                            const std::vector<py::object>& secrets) {
    py::object err = e.value();
    py::str msg = py::str(fixed).attr("__add__")("\n").attr("__add__")(redacted(err, secrets));
    py::object exc = qm::builtin("Exception")(msg);
    PyException_SetCause(exc.ptr(), scrubbed(err, secrets).release().ptr());
    qm::raise_obj(exc);
}

// Installs `_redact` on a backend: given an error of the client library, it returns the
// copy that `scrubbed` makes with the backend's secrets. The secrets live only in the
// function's native closure, out of reach of the instance's attributes.
inline void keep_redactor(py::handle self, std::vector<py::object> secrets) {
    self.attr("_redact") =
        qm::Fn("_redact", {P("err")}, [secrets](qm::Args& a) -> py::object {
            return scrubbed(a[0], secrets);
        }).make();
}

// Runs `read`; when the client library reports the object (or its bucket, container or
// share) missing, `is_missing(error)` being true, raises FileNotFoundError `message`
// instead, caused by the backend's redacted copy of the library's error.
template <typename Read, typename IsMissing>
py::object missing_as_not_found(py::handle self, const py::str& message, IsMissing is_missing,
                                Read read) {
    py::object result;
    qm::PyError e = qm::python_error([&] { result = read(); });
    if (!e) return result;
    if (!is_missing(e.value())) e.rethrow();
    py::object cause = self.attr("_redact")(e.value());
    // Raised outside the handler, so nothing of the original error is chained to it.
    py::object exc = qm::builtin("FileNotFoundError")(message);
    PyException_SetCause(exc.ptr(), cause.release().ptr());
    qm::raise_obj(exc);
}

// ---------------------------------------------------------------- sized and capped reads
// Two operations every cloud backend has beside the storage interface, for a reader that
// knows how large an object must be (a saved service checked against its record):
// `_object_size` asks the store for the size of an object without downloading any of it, and
// `_download_capped` writes at most `max_bytes` bytes from the start of an object into a
// writable binary stream, so an object that grew since its size was taken can't fill memory
// or disk. Each returns a count of bytes; a missing object raises FileNotFoundError.

constexpr Py_ssize_t kCappedChunk = 1 << 20;

// Writes the chunks that `next()` gives (nullopt, or an empty chunk, ends them) into
// `stream`, at most `limit` bytes in all, and asks for no chunk once the limit is reached.
// Returns the number of bytes written.
template <typename Next>
Py_ssize_t write_capped(py::handle stream, Py_ssize_t limit, Next next) {
    Py_ssize_t left = limit;
    py::object write = stream.attr("write");
    while (left > 0) {
        std::optional<py::object> chunk = next();
        if (!chunk || chunk->is_none()) break;
        Py_ssize_t n = static_cast<Py_ssize_t>(py::len(*chunk));
        if (n == 0) break;
        if (n > left) {
            write((*chunk)[py::slice(0, left, 1)]);
            left = 0;
            break;
        }
        write(*chunk);
        left -= n;
    }
    return limit - left;
}

// A stand-in stream for client libraries that write a download into a file object
// themselves: it passes on at most `limit` bytes and raises BufferError (with `full` set) at
// the first write past them, which ends the download.
inline py::object capped_writer(py::handle stream, Py_ssize_t limit) {
    // Made once per module and kept for the life of the process.
    static PyObject* cls = nullptr;
    if (cls == nullptr) {
        qm::ClassBuilder c("CappedWriter");
        c.doc("Passes at most a given number of bytes on to a stream.");
        c.method(qm::Fn("write", {P("self"), P("data")}, [](qm::Args& a) -> py::object {
            py::handle self = a.self();
            Py_ssize_t left = self.attr("left").cast<Py_ssize_t>();
            Py_ssize_t n = static_cast<Py_ssize_t>(py::len(a[1]));
            Py_ssize_t take = std::min(n, left);
            if (take > 0) {
                py::object data = take < n ? py::object(a[1][py::slice(0, take, 1)])
                                           : py::reinterpret_borrow<py::object>(a[1]);
                self.attr("stream").attr("write")(data);
                self.attr("left") = py::int_(left - take);
            }
            if (take < n) {
                self.attr("full") = py::bool_(true);
                raise_text(PyExc_BufferError, py::str("download past its cap"));
            }
            return py::int_(n);
        }));
        cls = c.build().release().ptr();
    }
    py::object w = py::handle(cls)();
    w.attr("stream") = stream;
    w.attr("left") = py::int_(limit);
    w.attr("full") = py::bool_(false);
    return w;
}

inline Py_ssize_t max_bytes_of(py::handle v) {
    Py_ssize_t n = v.cast<Py_ssize_t>();
    if (n < 0)
        raise_text(PyExc_ValueError, qm::format("max_bytes must not be negative, got {}", v));
    return n;
}

inline py::object config_param(py::handle config, const char* name, const char* section) {
    return config.attr("get_param")(py::arg("name") = name, py::arg("section") = section);
}

// Whether a configuration value is set: text that is not empty.
inline bool configured(py::handle value) {
    return PyUnicode_Check(value.ptr()) && py::len(value) > 0;
}

// "the configuration file <path>", saying when there is no such file. Values are never shown.
inline py::str config_file_text(py::handle config) {
    py::object path = py::getattr(config, "config_file", py::none());
    if (path.is_none()) return py::str("the quilmarest configuration file");
    bool found = qm::g("os").attr("path").attr("isfile")(path).cast<bool>();
    return qm::format("the configuration file {}{}", path,
                      py::str(found ? "" : " (not found; QUILMAREST_CONFIG_FILE names another)"));
}

// Runs `imports`, the loading of a backend's client library. A library that cannot be loaded
// raises an ImportError that says what needs it (`needed_by`, as in "Amazon S3 paths need")
// and how to install it (`packages`: the pip packages, or nullptr for the library's own).
template <typename Imports>
void import_client_library(const char* needed_by, const char* packages, Imports imports) {
    qm::PyError e = qm::python_error(imports);
    if (!e) return;
    py::object err = qm::missing_library_error(e, needed_by, packages);
    if (!err) e.rethrow();
    qm::raise_obj(err);
}

// Adds the sixteen-operation style method to a class under construction.
struct Ops {
    qm::ClassBuilder& c;
    void operator()(const char* name, std::vector<qm::Param> params, qm::Impl impl,
                    const char* result) {
        params.insert(params.begin(), P("self"));
        c.method(qm::Fn(name, std::move(params), std::move(impl)).ret(result));
    }
};

inline qm::Param flag(const char* name) {
    return P(name).ann("bool").dflt(py::bool_(false));
}

// ---------------------------------------------------------------- Azure

// Sets endpoint_protocol, endpoint_suffix and account_name from an Azure storage
// connection string. Elements without "=" (such as the empty one after a final ";")
// carry no setting and are skipped.
inline py::object process_connection_string(qm::Args& a) {
    py::handle self = a.self();
    py::list elements = a[1].attr("split")(";");
    py::dict settings;
    for (py::handle el : elements) {
        py::list pieces = el.attr("split")("=");
        if (py::len(pieces) < 2) continue;
        settings[pieces[0]] = pieces[1];
    }
    py::object get = settings.attr("get");
    self.attr("endpoint_protocol") = get("DefaultEndpointsProtocol", "https");
    self.attr("endpoint_suffix") = get("EndpointSuffix", "core.windows.net");
    py::object account = get("AccountName");
    self.attr("account_name") = account;
    if (account.is_none() || !truth(account))
        qm::raise(PyExc_ValueError,
                  "Storage connection string doesn't contain account name. Please check the "
                  "storage connection string in quilmarest config or use quilmarest.cli to "
                  "reconfigure the storage connection string.");
    return py::none();
}

// Whether a connection string holds an account key or a shared access signature.
inline bool signs_requests(py::handle cs) {
    for (py::handle el : cs.attr("split")(";")) {
        py::tuple kv = el.attr("partition")("=");
        if ((qm::compare(kv[0], py::str("AccountKey"), Py_EQ) ||
             qm::compare(kv[0], py::str("SharedAccessSignature"), Py_EQ)) &&
            py::len(kv[2]) > 0)
            return true;
    }
    return false;
}

// What is missing from a connection string that holds no credentials, and where it is set.
inline py::str unsigned_text(py::handle config, const char* consequence) {
    return qm::format("The Azure storage connection string (storage_connection_string in the "
                      "[azure] section of {}) holds neither an AccountKey nor a "
                      "SharedAccessSignature, {}: add one of them to it.",
                      config_file_text(config), py::str(consequence));
}

// The connection string and its key or signature values, kept out of messages.
inline std::vector<py::object> connection_secrets(py::handle cs) {
    std::vector<py::object> out;
    if (!PyUnicode_CheckExact(cs.ptr())) return out;
    out.push_back(py::reinterpret_borrow<py::object>(cs));
    for (py::handle el : cs.attr("split")(";")) {
        py::tuple kv = el.attr("partition")("=");
        py::str key = kv[0];
        if (qm::compare(key, py::str("AccountKey"), Py_EQ))
            out.push_back(kv[2]);
        if (qm::compare(key, py::str("SharedAccessSignature"), Py_EQ)) {
            // The whole token, and its signature as sent and as decoded.
            out.push_back(kv[2]);
            for (py::handle item : kv[2].attr("split")("&")) {
                py::tuple pv = item.attr("partition")("=");
                if (!qm::compare(pv[0], py::str("sig"), Py_EQ)) continue;
                out.push_back(pv[2]);
                out.push_back(py::module_::import("urllib.parse").attr("unquote")(pv[2]));
            }
        }
    }
    return out;
}

// urllib3 writes every request line to its debug log, query string included, and a shared
// access signature travels in the query string. A filter on that logger blanks "sig=" values;
// one is installed per process.
inline void hide_signatures_in_request_logs() {
    py::object logging = py::module_::import("logging");
    py::object logger = logging.attr("getLogger")("urllib3.connectionpool");
    for (py::handle f : logger.attr("filters"))
        if (py::hasattr(f, "_hides_signatures")) return;
    qm::ClassBuilder c("SignatureLogFilter", py::make_tuple(logging.attr("Filter")));
    c.doc("Blanks the signature of shared access signatures in logged request lines.");
    c.attr("_hides_signatures", py::bool_(true));
    c.method(qm::Fn("filter", {P("self"), P("record")}, [](qm::Args& a) -> py::object {
        py::handle record = a[1];
        py::str msg = record.attr("getMessage")();
        if (qm::contains(msg, py::str("sig="))) {
            record.attr("msg") = py::module_::import("re").attr("sub")(
                "(sig=)[^&\\s\"']+", "\\1REDACTED", msg);
            record.attr("args") = py::tuple();
        }
        return py::bool_(true);
    }));
    logger.attr("addFilter")(c.build()());
}

// Timeouts and retries of the Azure clients, bounded like those of the other cloud
// backends: 10 s to connect, 60 s to wait for an answer, three retries about 2.5, 4.5 and
// 8.5 s apart (the library's default waits 18, 24 and 42 s, so an unreachable endpoint held
// a call for well over a minute).
inline py::dict azure_client_options() {
    py::dict o;
    o["connection_timeout"] = 10;
    o["read_timeout"] = 60;
    o["retry_total"] = 3;
    o["initial_backoff"] = 0.5;
    o["increment_base"] = 2;
    o["random_jitter_range"] = 0.5;
    return o;
}

// Reads the connection string and makes the service client with `service_cls` and the
// module's CLIENT_OPTIONS.
inline py::object azure_construct(qm::Args& a, const char* service_cls, const char* fixed) {
    py::handle self = a.self();
    py::object config = qm::g("QuilmarestConfiguration")();
    py::object cs = config_param(config, "storage_connection_string", "azure");
    py::object client;
    qm::PyError e = qm::python_error([&] {
        if (cs.is_none() || (PyUnicode_Check(cs.ptr()) && py::len(cs) == 0))
            raise_text(PyExc_ValueError,
                       qm::format("No Azure storage connection string is configured: set "
                                  "storage_connection_string in the [azure] section of {}.",
                                  config_file_text(config)));
        self.attr("_process_connection_string")(cs);
        // Azure Files takes no anonymous requests: its client refuses such a string too.
        if (std::string(service_cls) == "ShareServiceClient" && !signs_requests(cs))
            raise_text(PyExc_ValueError, unsigned_text(config, "which Azure Files needs"));
        py::dict options = qm::g("CLIENT_OPTIONS");
        client = qm::g(service_cls).attr("from_connection_string")(cs, **options);
    });
    if (e) raise_client_error(e, fixed, connection_secrets(cs));
    self.attr("client") = client;
    keep_redactor(self, connection_secrets(cs));
    hide_signatures_in_request_logs();
    return py::none();
}

inline bool azure_missing(py::handle err) {
    return PyObject_IsInstance(err.ptr(), qm::g("ResourceNotFoundError").ptr()) == 1;
}

// The host of the configured account's `kind` ("blob" or "file") service, as its URLs name it.
inline py::str azure_host(py::handle self, const char* kind) {
    return py::str(qm::format("{}.{}.{}", self.attr("account_name"), kind,
                              self.attr("endpoint_suffix"))
                       .attr("lower")());
}

// (container or share, name) of an Azure URL of the configured account. Requests always go
// to the account of the configured credentials, so a URL naming another account (or
// another service or cloud) is refused before anything is sent; a path without "/" after
// the container raises IndexError.
inline py::tuple parse_azure_url(py::handle self, const char* kind, py::handle path) {
    py::object host = qm::g("urlparse")(path).attr("hostname");
    py::str expected = azure_host(self, kind);
    if (host.is_none() || !qm::compare(host, expected, Py_EQ))
        raise_text(PyExc_ValueError,
                   qm::format("Path {} is not on the configured Azure storage account: its host "
                              "is {}, the account's is {}. Nothing was sent.",
                              path, host.is_none() ? py::str("missing") : py::str(host),
                              expected));
    return split_azure_url(path, azure_top(kind));
}

// "{protocol}://{account}.{kind}.{suffix}/{top}/{name}"
inline py::object azure_url(py::handle self, const char* kind, py::handle top, py::handle name) {
    return qm::format("{}://{}.{}.{}/{}/{}", self.attr("endpoint_protocol"),
                      self.attr("account_name"), kind, self.attr("endpoint_suffix"), top, name);
}

// Shared by both Azure backends: read through an optional local copy.
template <typename Download>
py::object azure_read_bytes(qm::Args& a, const char* kind, Download download) {
    py::handle self = a.self();
    py::handle storage_path = a[1];
    py::handle copy_dir = a[2];
    py::object helpers = qm::g("helpers");
    if (copy_dir.is_none() || py::len(copy_dir) == 0) {
        py::str missing = qm::format("Path {} doesn't exist or is a directory.", storage_path);
        py::object data = missing_as_not_found(self, missing, azure_missing,
                                               [&]() -> py::object { return download(storage_path); });
        return helpers.attr("bytes_to_bytestream")(data);
    }
    py::tuple parts = self.attr("_parse_url")(storage_path);
    py::object location = qm::format("{}/{}", azure_host(self, kind), parts[0]);
    py::object local = local_copy_path(storage_path, copy_dir, location, parts[1]);
    if (!local_exists(local)) {
        make_parent_dirs(local);
        self.attr("storage_to_local")(storage_path, py::str(local));
    }
    return helpers.attr("localpath_to_bytestream")(local);
}

// `_object_size` of both Azure backends: the size in the properties of the blob or file
// that `client_getter` ("_get_blob", "_get_file") gives, read with `properties`.
inline py::object azure_object_size(qm::Args& a, const char* client_getter,
                                    const char* properties) {
    py::handle self = a.self();
    py::handle storage_path = a[1];
    py::str missing = qm::format("Path {} doesn't exist or is a directory.", storage_path);
    return missing_as_not_found(self, missing, azure_missing, [&]() -> py::object {
        py::object client = self.attr(client_getter)(storage_path);
        return client.attr(properties)().attr("size");
    });
}

// `_download_capped` of both Azure backends: a ranged download (`download`: "download_blob",
// "download_file") read chunk by chunk. The range starts at 0, so a refused range (416) is
// an empty object.
inline py::object azure_download_capped(qm::Args& a, const char* client_getter,
                                        const char* download) {
    py::handle self = a.self();
    py::handle storage_path = a[1];
    py::handle stream = a[2];
    Py_ssize_t limit = max_bytes_of(a[3]);
    if (limit == 0) return py::int_(0);
    py::str missing = qm::format("Path {} doesn't exist or is a directory.", storage_path);
    return missing_as_not_found(self, missing, azure_missing, [&]() -> py::object {
        py::object client = self.attr(client_getter)(storage_path);
        py::object downloader;
        if (qm::PyError e = qm::python_error([&] {
                downloader =
                    client.attr(download)(py::arg("offset") = 0, py::arg("length") = limit);
            })) {
            py::object status = py::getattr(e.value(), "status_code", py::none());
            if (PyObject_IsInstance(e.value().ptr(), qm::g("HttpResponseError").ptr()) == 1 &&
                qm::compare(status, py::int_(416), Py_EQ))
                return py::int_(0);
            e.rethrow();
        }
        py::object chunks = py::iter(downloader.attr("chunks")());
        return py::int_(write_capped(stream, limit, [&]() { return qm::next_of(chunks); }));
    });
}

inline py::object azure_storage_to_local(qm::Args& a) {
    py::handle self = a.self();
    py::handle storage_path = a[1];
    py::str missing = qm::format("Path {} doesn't exist or is a directory.", storage_path);
    // A missing container or share is reported like a missing file.
    return missing_as_not_found(self, missing, azure_missing, [&]() -> py::object {
        if (!truth(self.attr("is_file")(storage_path))) raise_text(PyExc_FileNotFoundError, missing);
        py::object local = qm::g("pathlib").attr("Path")(a[2]);
        if (!local_exists(local)) {
            make_parent_dirs(local);
            py::object stream = self.attr("read_bytes")(storage_path);
            py::object data = read_stream(stream);
            replace_atomically(local, [&](py::handle tmp) { write_bytes(tmp, data); });
        }
        return py::str(local);
    });
}

// The start of every iterdir: a missing path is an error and a file lists itself
// (returned); a directory gives nullopt.
inline std::optional<py::list> listing_of_file(py::handle self, py::handle dir_path) {
    if (!truth(self.attr("exists")(dir_path)))
        raise_text(PyExc_FileNotFoundError, qm::format("Path {} could not be found", dir_path));
    if (!truth(self.attr("is_file")(dir_path))) return std::nullopt;
    py::list one;
    one.append(dir_path);
    return one;
}

// The checks of mkdir on an object store: the marker path of `a[1]` (one trailing "/"),
// refused when it exists (unless exist_ok) or its parent is missing (unless parents).
inline py::str checked_new_dir(qm::Args& a) {
    py::handle self = a.self();
    py::str dir_path = with_one_slash(a[1]);
    if (truth(self.attr("exists")(dir_path)) && !truth(a[3]))
        raise_text(PyExc_FileExistsError, qm::format("Path {} already exists", dir_path));
    py::object parent = self.attr("parent")(dir_path);
    if (!truth(self.attr("exists")(parent)) && !truth(a[2]))
        raise_text(PyExc_FileNotFoundError, qm::format("Path {} doesn't exist", parent));
    return dir_path;
}

// The checks of remove_dir: `path` must be a directory, not the root of the store;
// returns its parsed (top, key) pair.
inline py::tuple checked_dir_to_remove(py::handle self, py::handle path) {
    if (!truth(self.attr("is_dir")(path)))
        raise_text(PyExc_ValueError, qm::format("Path is not a dir: {}", path));
    py::tuple parsed = self.attr("_parse_url")(path);
    refuse_root_removal(path, parsed[1]);
    return parsed;
}

// Operations every cloud backend shares.

// A directory of an object store is its key with a trailing "/".
inline py::object object_store_is_dir(qm::Args& a) {
    return a.self().attr("exists")(with_one_slash(a[1]));
}

inline py::object cloud_is_file(qm::Args& a) {
    py::handle self = a.self();
    bool f = truth(self.attr("exists")(a[1])) && !truth(self.attr("is_dir")(a[1]));
    return py::bool_(f);
}

inline py::object cloud_parent(qm::Args& a) {
    return qm::item(a.self().attr("parents")(a[1]), 0L);
}

inline py::object cloud_stem(qm::Args& a) { return stem_of(a[1]); }

inline py::object cloud_name(qm::Args& a) { return name_of(a[1]); }

}  // namespace cloud
