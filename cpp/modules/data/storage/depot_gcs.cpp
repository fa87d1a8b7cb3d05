// quilmarest.data.storage.depot_gcs: the Google Cloud Storage backend.
#include "modules/data/storage/cloud_common.hpp"

using qm::P;
using namespace cloud;

namespace {

const char* kClientError =
    "Exception while creating GCP storage client. Check Quilmarest config fileor use the "
    "quilmarest.cli script to configure credentials for GCP storage.";

// Index 0 of the result is the bucket name, index 1 the blob name inside it.
py::tuple parse(py::handle self, py::handle path) { return self.attr("_parse_url")(path); }

py::object client_of(py::handle self) { return self.attr("client"); }

// Kept apart from `not_a_file` because `reading` needs the text in advance, for errors that the
// library raises itself.
py::str not_a_file_message(py::handle storage_path) {
    return qm::format("Path {} doesn't exist or is a directory", storage_path);
}

[[noreturn]] void not_a_file(py::handle storage_path) {
    raise_text(PyExc_FileNotFoundError, not_a_file_message(storage_path));
}

// Only a result of 1 counts as a match. `PyObject_IsInstance` returns -1 when the test itself
// fails, which must not pass for a missing blob.
bool gcs_missing(py::handle err) {
    return PyObject_IsInstance(err.ptr(), qm::g("NotFound").ptr()) == 1;
}

// Every request carries the module's timeout and retry policy: the library's own default
// retries a refused connection for two minutes.
py::dict bounded() {
    // The values are read from the module at each call and put into a new dictionary, which
    // callers expand into keyword arguments.
    py::dict kw;
    kw["timeout"] = qm::g("REQUEST_TIMEOUT");
    kw["retry"] = qm::g("REQUEST_RETRY");
    return kw;
}

// Runs `read`, reporting a blob or bucket that is missing (also one deleted after the
// existence test) as FileNotFoundError.
template <typename Read>
py::object reading(py::handle self, py::handle storage_path, Read read) {
    return missing_as_not_found(self, not_a_file_message(storage_path), gcs_missing, read);
}

// The stored blob of `storage_path`; a name that no blob has is reported as missing.
py::object stored_blob(py::handle self, py::handle storage_path) {
    py::object blob = self.attr("_get_blob")(storage_path);
    // The library's `get_blob` returns None for an unknown name instead of raising, so this case
    // needs its own test besides the one in `reading`.
    if (blob.is_none()) not_a_file(storage_path);
    return blob;
}

// Reads the settings, loads the user's credentials and builds the client. `self.client` is set
// only after success, so a failed construction doesn't leave a client behind.
py::object construct(qm::Args& a) {
    py::handle self = a.self();
    py::object config = qm::g("QuilmarestConfiguration")();
    py::object project = config_param(config, "project_id", "gcp");
    py::object cred_path = config_param(config, "credentials_path", "gcp");
    py::object endpoint = config_param(config, "endpoint_url", "gcp");
    py::object creds = qm::g("Credentials").attr("from_authorized_user_file")(cred_path);
    py::object client;
    // The error is held in `e` instead of being thrown at once, because `raise_client_error` also
    // takes the secret values, which are collected below.
    qm::PyError e = qm::python_error([&] {
        py::dict kw;
        kw["project"] = project;
        kw["credentials"] = creds;
        // An endpoint is passed only when one is configured.
        if (!endpoint.is_none() && truth(endpoint)) {
            py::dict options;
            options["api_endpoint"] = endpoint;
            kw["client_options"] = options;
        }
        client = qm::g("storage").attr("Client")(**kw);
    });
    std::vector<py::object> secrets;
    // Credentials may lack some of these attributes, in which case None is stored in their place.
    for (const char* name : {"token", "refresh_token", "client_secret"})
        secrets.push_back(py::getattr(creds, name, py::none()));
    if (e) raise_client_error(e, kClientError, secrets);
    self.attr("client") = client;
    // The same secrets are kept with the object once the client works, for errors raised by later
    // requests.
    keep_redactor(self, secrets);
    return py::none();
}

// Without a copy directory the blob is downloaded into memory. With one, it goes to a local file
// first and is read from there, and an existing local file is used without asking the store.
py::object read_bytes(qm::Args& a) {
    py::handle self = a.self();
    py::handle storage_path = a[1];
    py::handle copy_dir = a[2];
    py::object helpers = qm::g("helpers");
    if (copy_dir.is_none() || py::len(copy_dir) == 0) {
        py::object data = reading(self, storage_path, [&]() -> py::object {
            return stored_blob(self, storage_path).attr("download_as_bytes")(**bounded());
        });
        return helpers.attr("bytes_to_bytestream")(data);
    }
    py::tuple bk = parse(self, storage_path);
    py::object local = local_copy_path(storage_path, copy_dir, py::str("gs/") + py::str(bk[0]), bk[1]);
    if (!local_exists(local)) {
        make_parent_dirs(local);
        // Called through `self`, and outside `reading`, because `storage_to_local` does its own
        // reporting of missing blobs.
        self.attr("storage_to_local")(storage_path, py::str(local));
    }
    return helpers.attr("localpath_to_bytestream")(local);
}

// An existing local file is kept and nothing is downloaded. The blob is tested before that, so a
// missing blob is reported even if a local copy is there. The whole body runs inside `reading`,
// which covers a blob deleted between the test and the download.
py::object storage_to_local(qm::Args& a) {
    py::handle self = a.self();
    py::handle storage_path = a[1];
    return reading(self, storage_path, [&]() -> py::object {
        if (!truth(self.attr("is_file")(storage_path))) not_a_file(storage_path);
        py::object local = qm::g("pathlib").attr("Path")(a[2]);
        if (!local_exists(local)) {
            make_parent_dirs(local);
            // Fetched before the temporary file is made, so a blob that has disappeared doesn't
            // start a replacement.
            py::object blob = stored_blob(self, storage_path);
            replace_atomically(local, [&](py::handle tmp) {
                // The download goes to the temporary path, so an interrupted transfer doesn't
                // leave a partial file under the final name.
                blob.attr("download_to_filename")(py::str(tmp), **bounded());
            });
        }
        return py::str(local);
    });
}

py::object object_size(qm::Args& a) {
    py::handle self = a.self();
    py::handle storage_path = a[1];
    return reading(self, storage_path, [&]() -> py::object {
        // The size is filled in because `_get_blob` loads the blob's metadata from the store. A
        // blob object made by name alone, as `_create_blob` does, has no size yet.
        return stored_blob(self, storage_path).attr("size");
    });
}

// Writes at most `max_bytes` of the blob into the given stream and returns the number of bytes
// written. The cap is applied twice: as a byte range in the request and by the writer that
// receives the data.
py::object download_capped(qm::Args& a) {
    py::handle self = a.self();
    py::handle storage_path = a[1];
    Py_ssize_t limit = max_bytes_of(a[3]);
    // A cap of zero would give a range ending at -1. It returns before any request, so a missing
    // blob isn't reported in this case.
    if (limit == 0) return py::int_(0);
    return reading(self, storage_path, [&]() -> py::object {
        py::object blob = stored_blob(self, storage_path);
        // An empty blob has no byte range to ask for.
        if (qm::compare(blob.attr("size"), py::int_(0), Py_EQ)) return py::int_(0);
        // The library writes into the stream itself: the writer ends a download that goes
        // past the cap (a store that ignores the range).
        py::object writer = capped_writer(a[2], limit);
        // The end of the range is inclusive, hence `limit - 1`: a cap of 100 asks for bytes 0 to
        // 99.
        if (qm::PyError e = qm::python_error([&] {
                blob.attr("download_to_file")(writer, py::arg("start") = 0,
                                              py::arg("end") = limit - 1, **bounded());
            })) {
            // A `BufferError` is accepted only if the writer says it is full, so one from another
            // cause is still passed on. What was written up to the cap is then the valid result.
            bool past_cap = e.matches(PyExc_BufferError) && truth(writer.attr("full"));
            // The store answers this way when the range starts beyond the end of the blob, which
            // can happen if the blob was emptied after its size was read. It is treated as zero
            // bytes, not as a failure.
            bool empty = PyObject_IsInstance(e.value().ptr(),
                                             qm::g("RequestRangeNotSatisfiable").ptr()) == 1;
            if (!past_cap && !empty) e.rethrow();
        }
        // `left` is the unused part of the cap: with a cap of 100 and a blob of 30 bytes, 70 are
        // left and 30 is returned.
        return py::int_(limit - writer.attr("left").cast<Py_ssize_t>());
    });
}

// The prefix listing is flat and can include siblings and deeper levels, so the names are
// collected first and `direct_children` picks one level from them.
py::object iterdir(qm::Args& a) {
    py::handle self = a.self();
    py::handle dir_path = a[1];
    bool include_dirs = truth(a[2]);
    if (auto one = listing_of_file(self, dir_path)) return std::move(*one);
    py::tuple bk = parse(self, dir_path);
    // `bucket` only makes a handle. `get_bucket`, used elsewhere here, would spend a request on
    // loading the bucket.
    py::object bucket = client_of(self).attr("bucket")(bk[0]);
    py::list names;
    // Iterating fetches further pages as needed, and only the names are kept.
    for (py::handle blob : bucket.attr("list_blobs")(py::arg("prefix") = bk[1], **bounded()))
        names.append(blob.attr("name"));
    py::list out;
    // The blob name is the first argument and the bucket the second.
    for (py::handle k : direct_children(names, key_dir_prefix(bk[1]), include_dirs))
        out.append(self.attr("_blobname_to_gcpurl")(k, bk[0]));
    return std::move(out);
}

// Supplies two probes to `object_or_folder_exists`: one finds any blob under a prefix, which is
// what makes a folder exist here, and the other tests one exact name.
py::object exists(qm::Args& a) {
    py::handle self = a.self();
    py::tuple bk = parse(self, a[1]);
    py::object client = client_of(self);
    auto first = [&](py::handle prefix) -> py::object {
        // One result is enough to prove that the prefix is in use, so the listing stops there.
        py::list found = py::list(client.attr("list_blobs")(
            bk[0], py::arg("prefix") = prefix, py::arg("max_results") = 1, **bounded()));
        if (py::len(found) == 0) return py::none();
        return qm::item(found, 0L).attr("name");
    };
    auto has_object = [&](py::handle name) -> bool {
        // Both handles are made locally, and the only request is the `exists` call below.
        py::object blob = client.attr("bucket")(bk[0]).attr("blob")(name);
        return truth(blob.attr("exists")(**bounded()));
    };
    return py::bool_(object_or_folder_exists(bk[1], first, has_object));
}

// A directory is recorded as an empty blob under its path. The check in `checked_new_dir` runs
// while the arguments are evaluated, so a refused path writes nothing.
py::object make_dir(qm::Args& a) {
    a.self().attr("dump_bytes")(py::bytes(""), checked_new_dir(a));
    return py::none();
}

// Deletes the blobs under the directory prefix and keeps the bucket.
py::object remove_dir(qm::Args& a) {
    py::handle self = a.self();
    py::tuple bk = checked_dir_to_remove(self, a[1]);
    py::object bucket = client_of(self).attr("get_bucket")(bk[0], **bounded());
    // The listing is turned into a list before deletion starts, so removing blobs can't affect the
    // paging. The directory prefix keeps "logs-old/x" out when "logs" is removed.
    py::list blobs = py::list(
        bucket.attr("list_blobs")(py::arg("prefix") = key_dir_prefix(bk[1]), **bounded()));
    bucket.attr("delete_blobs")(blobs, **bounded());
    return py::none();
}

py::object parents(qm::Args& a) {
    py::handle self = a.self();
    py::tuple bk = parse(self, a[1]);
    py::object bucket = bk[0];
    return parents_of(bk[1], [&](py::handle key) -> py::object {
        return self.attr("_blobname_to_gcpurl")(key, bucket);
    });
}

// Serves `_create_blob` and `_get_blob`. The bucket is loaded first in both cases, so a missing
// bucket raises `NotFound` even when the blob is only about to be created.
py::object bucket_blob(qm::Args& a, const char* getter) {
    py::handle self = a.self();
    py::tuple bk = parse(self, a[1]);
    py::object bucket = client_of(self).attr("get_bucket")(bk[0], **bounded());
    // `blob` makes a local object and takes no timeout or retry arguments, so it can't share the
    // call below. `get_blob` sends a request and may return None.
    if (std::string(getter) == "blob") return bucket.attr("blob")(bk[1]);
    return bucket.attr(getter)(bk[1], **bounded());
}

}  // namespace

QM_MODULE(depot_gcs) {
    m.import("io").import("os").import("pathlib");
    m.from("typing", {"BinaryIO", "List", "Optional", "Tuple", "Union"});
    m.from("urllib.parse", {"urlparse"});
    m.from("quilmarest.data.storage.storage", {"Storage"});
    m.from("quilmarest.configuration", {"QuilmarestConfiguration"});
    m.from("quilmarest.data", {"helpers"});
    // These names are used throughout the module, and `DEFAULT_RETRY` is needed a few lines below,
    // so this must come before the constants.
    import_client_library("Google Cloud Storage paths (gs://) need", nullptr, [&] {
        m.from("google.cloud", {"storage"});
        m.from("google.oauth2.credentials", {"Credentials"});
        m.import("google.auth.transport.requests");
        m.from("google.api_core.exceptions", {"NotFound", "RequestRangeNotSatisfiable"});
        m.from("google.cloud.storage.retry", {"DEFAULT_RETRY"});
    });
    // Seconds to connect and to wait for an answer, and the retry policy of every request:
    // transient failures are retried for at most 15 s in all, starting half a second apart.
    m.set("REQUEST_TIMEOUT", py::make_tuple(10.0, 60.0));
    // The nominal wait doubles from 0.5 s to 1, 2 and 4 s and stays at 4 until the 15 s are used
    // up. `with_delay` and `with_timeout` return new policies, so the library's shared default
    // isn't changed.
    m.set("REQUEST_RETRY", qm::g("DEFAULT_RETRY")
                               .attr("with_delay")(py::arg("initial") = 0.5,
                                                   py::arg("maximum") = 4.0,
                                                   py::arg("multiplier") = 2.0)
                               .attr("with_timeout")(15.0));

    qm::ClassBuilder c("StorageGCP", py::make_tuple(qm::g("Storage")));
    Ops op{c};
    const char* path_like = "Union[str, os.PathLike]";
    c.method(qm::Fn("__init__", {P("self")}, construct).ret("None"));
    op("read_bytes", {text("storage_path"), text("local_copy_dir").none()}, read_bytes,
       "io.BytesIO");
    // Uses `_create_blob`, because `_get_blob` would return None for a name that isn't stored yet.
    // Uploading to an existing name replaces its content.
    op("dump_bytes", {P("data").typed("bytes"), text("storage_path")},
       [](qm::Args& a) -> py::object {
           py::object blob = a.self().attr("_create_blob")(a[2]);
           blob.attr("upload_from_string")(a[1], **bounded());
           return py::none();
       },
       "None");
    op("storage_to_local", {text("storage_path"), P("local_path").ann(path_like)},
       storage_to_local, "str");
    op("local_to_storage", {P("local_path").ann(path_like), text("storage_path")},
       [](qm::Args& a) -> py::object {
           py::object blob = a.self().attr("_create_blob")(a[2]);
           blob.attr("upload_from_filename")(a[1], **bounded());
           // Returns the storage path as the caller gave it.
           return a.get(2);
       },
       "str");
    op("iterdir", {P("dir_path").ann("str"), flag("include_dirs")}, iterdir, "List[str]");
    op("exists", {text("path")}, exists, "bool");
    op("is_dir", {text("path")}, object_store_is_dir, "bool");
    op("is_file", {text("path")}, cloud_is_file, "bool");
    op("is_absolute", {text("path")},
       [](qm::Args& a) -> py::object { return a[1].attr("startswith")("gs://"); }, "bool");
    op("mkdir", {text("dir_path"), flag("parents"), flag("exist_ok")}, make_dir, "None");
    op("remove_dir", {text("path")}, remove_dir, "None");
    op("joinpath", {text("dir_path"), text("blob_name")},
       [](qm::Args& a) -> py::object { return joinpath(a[1], a[2]); }, "str");
    op("parents", {text("path")}, parents, "List[str]");
    op("parent", {text("path")}, cloud_parent, "str");
    op("stem", {text("path")}, cloud_stem, "str");
    op("name", {text("path")}, cloud_name, "str");
    op("_parse_url", {text("path")},
       [](qm::Args& a) -> py::object { return split_bucket_url(a[1]); }, "Tuple[str, str]");
    op("_blobname_to_gcpurl", {text("blob_name"), text("bucket_name")},
       [](qm::Args& a) -> py::object {
           return py::str("gs://").attr("__add__")(a[2]).attr("__add__")("/").attr("__add__")(a[1]);
       },
       "str");
    op("_object_size", {text("storage_path")}, object_size, "int");
    op("_download_capped",
       {text("storage_path"), P("stream").ann("BinaryIO"), P("max_bytes").typed("int")},
       download_capped, "int");
    // Suited to writing: the returned object may name a blob that doesn't exist yet, and it
    // carries no stored metadata.
    op("_create_blob", {text("path")},
       [](qm::Args& a) -> py::object { return bucket_blob(a, "blob"); }, "storage.Blob");
    // Suited to reading: the metadata is loaded, and None stands for a missing blob, which
    // `stored_blob` turns into an error.
    op("_get_blob", {text("path")},
       [](qm::Args& a) -> py::object { return bucket_blob(a, "get_blob"); },
       "Optional[storage.Blob]");
    m.cls(c);
}
