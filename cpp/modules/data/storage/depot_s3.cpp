// quilmarest.data.storage.depot_s3: the Amazon S3 storage backend.
#include "modules/data/storage/cloud_common.hpp"

using qm::P;
using namespace cloud;

namespace {

const char* kClientError =
    "Exception while creating S3 client. Check Quilmarest config fileor use the "
    "quilmarest.cli script to configure credentials for AWS S3.";

// S3 takes at most this many keys in one delete request.
constexpr size_t kDeleteBatch = 1000;

// The result is a pair used throughout the backend: index 0 is the bucket, index 1 the key. Going
// through self keeps an override of _parse_url in effect.
py::tuple parse(py::handle self, py::handle path) { return self.attr("_parse_url")(path); }

py::object client_of(py::handle self) { return self.attr("client"); }

// Every "Key" under `prefix`, over all result pages.
py::list list_keys(py::handle self, py::handle bucket, py::handle prefix, bool* any_contents) {
    // S3 compares a prefix as plain text, so "logs" also finds "logs2/a". Callers have to allow
    // for that: remove_dir lists with the result of key_dir_prefix, and iterdir hands the keys to
    // direct_children. The keys of all pages are held in memory together.
    py::object client = client_of(self);
    py::list keys;
    py::object token = py::none();
    bool first = true;
    while (true) {
        py::dict kw;
        kw["Bucket"] = bucket;
        kw["Prefix"] = prefix;
        if (!token.is_none()) kw["ContinuationToken"] = token;
        py::object resp = client.attr("list_objects_v2")(**kw);
        py::object contents = resp.attr("get")("Contents");
        // Only the first page sets the flag. S3 leaves "Contents" out of the response when nothing
        // matches, so None here means that the prefix has no keys.
        if (first && any_contents) *any_contents = !contents.is_none();
        first = false;
        if (!contents.is_none())
            for (py::handle entry : contents) keys.append(qm::item(entry, py::str("Key")));
        if (!truth(resp.attr("get")("IsTruncated", false))) break;
        token = resp.attr("get")("NextContinuationToken");
        // A truncated page without a token ends the loop. Going on would send a request without
        // ContinuationToken, which returns the first page again, without end.
        if (token.is_none()) break;
    }
    return keys;
}

// Whether an error of the client says that the object or its bucket is missing.
bool s3_missing(py::handle err) {
    if (PyObject_IsInstance(err.ptr(), qm::g("exceptions").attr("ClientError").ptr()) != 1)
        return false;
    // The empty dict stands in for an error response without an "Error" part; the code is then
    // None and matches nothing.
    py::object code = err.attr("response").attr("get")("Error", py::dict()).attr("get")("Code");
    // A HEAD response has no body to carry an error name, so head_object reports the bare status
    // "404", while other calls give NoSuchKey or NoSuchBucket. Other codes, such as "403", are not
    // taken as missing, and the error keeps its own meaning.
    for (const char* c : {"404", "NoSuchKey", "NoSuchBucket"})
        if (qm::compare(code, py::str(c), Py_EQ)) return true;
    return false;
}

py::str not_a_file_message(py::handle storage_path) {
    return qm::format("Path {} doesn't exist or is a directory.", storage_path);
}

// Where boto3 looks for credentials when the configuration gives none.
const char* kSdkCredentials =
    "the environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (with "
    "AWS_SESSION_TOKEN for temporary credentials), a profile (AWS_PROFILE) in ~/.aws/credentials "
    "or ~/.aws/config, or the role of the machine";

py::object construct(qm::Args& a) {
    py::handle self = a.self();
    py::object config = qm::g("QuilmarestConfiguration")();
    py::object key_id = config_param(config, "access_key_id", "aws");
    py::object secret = config_param(config, "secret_access_key", "aws");
    py::object region = config_param(config, "region", "aws");
    py::object endpoint = config_param(config, "endpoint_url", "aws");
    py::object client;
    qm::PyError e = qm::python_error([&] {
        // One key of the pair alone is a mistake boto3 reports only by its own argument names.
        if (configured(key_id) != configured(secret))
            raise_text(PyExc_ValueError,
                       qm::format("The [aws] section of {} sets {} but not {}: set both, or "
                                  "neither to let boto3 find credentials in {}.",
                                  config_file_text(config),
                                  py::str(configured(key_id) ? "access_key_id" : "secret_access_key"),
                                  py::str(configured(key_id) ? "secret_access_key" : "access_key_id"),
                                  py::str(kSdkCredentials)));
        py::dict kw;
        kw["aws_access_key_id"] = key_id;
        kw["aws_secret_access_key"] = secret;
        kw["region_name"] = region;
        // An endpoint is passed only when one is configured (S3-compatible stores).
        if (!endpoint.is_none() && truth(endpoint)) kw["endpoint_url"] = endpoint;
        client = qm::g("boto3").attr("client")("s3", **kw);
    });
    if (e) raise_client_error(e, kClientError, {key_id, secret});
    self.attr("client") = client;
    keep_redactor(self, {key_id, secret});
    return py::none();
}

py::object read_bytes(qm::Args& a) {
    py::handle self = a.self();
    py::handle storage_path = a[1];
    py::object copy_dir = a.get(2);
    // Recorded before copy_dir is overwritten on the next line; afterwards nothing would tell a
    // directory made here from one the caller gave, and the cleanup must not delete the caller's.
    bool temporary = copy_dir.is_none();
    if (copy_dir.is_none() || py::len(copy_dir) == 0) copy_dir = qm::g("tempfile").attr("mkdtemp")();
    return qm::then_always(
        [&] {
            py::tuple bk = parse(self, storage_path);
            // The bucket name is part of the local path, so equal keys from different buckets do
            // not share one copy.
            py::object local =
                local_copy_path(storage_path, copy_dir, py::str("s3/") + py::str(bk[0]), bk[1]);
            // A copy already present in the caller's directory is used as it is, without a request
            // to S3.
            if (!local_exists(local)) {
                make_parent_dirs(local);
                self.attr("storage_to_local")(storage_path, py::str(local));
            }
            // The stream has to hold the bytes itself, because the cleanup below may remove the
            // file before the caller reads from it.
            return qm::g("helpers").attr("localpath_to_bytestream")(local);
        },
        [&] {
            // A temporary directory is removed whether the read worked or not.
            if (temporary)
                qm::g("shutil").attr("rmtree")(copy_dir, py::arg("ignore_errors") = true);
        });
}

py::object dump_bytes(qm::Args& a) {
    py::handle self = a.self();
    // Splitting the URL first means that a bad path fails before the data is written to disk.
    py::tuple bk = parse(self, a[2]);
    with_closing(qm::g("tempfile").attr("TemporaryFile")("wb+"), [&](py::handle f) {
        f.attr("write")(a[1]);
        // upload_fileobj reads from the current position. After a write of 10 bytes that is 10, so
        // without the rewind an empty object would be uploaded.
        f.attr("seek")(0);
        // The upload has to finish inside this callback, since a TemporaryFile disappears when it
        // is closed.
        client_of(self).attr("upload_fileobj")(f, bk[0], bk[1]);
    });
    return a.get(2);
}

py::object storage_to_local(qm::Args& a) {
    py::handle self = a.self();
    py::handle storage_path = a[1];
    py::str missing = not_a_file_message(storage_path);
    // A bucket or object that goes missing between the test and the download is reported
    // the same way as one that was never there.
    return missing_as_not_found(self, missing, s3_missing, [&]() -> py::object {
        // This error is raised with the same text that missing_as_not_found receives for errors
        // recognised by s3_missing, so callers see one message for both cases.
        if (!truth(self.attr("is_file")(storage_path))) raise_text(PyExc_FileNotFoundError, missing);
        py::tuple bk = parse(self, storage_path);
        py::object local = qm::g("pathlib").attr("Path")(a[2]);
        // An existing local file is kept and its path returned, with no download and no comparison
        // with the object.
        if (!local_exists(local)) {
            make_parent_dirs(local);
            py::object client = client_of(self);
            // The transfer writes to tmp and not to local. A partial file left at local by a
            // broken download would pass the local_exists test on the next call and be taken for
            // the whole object.
            replace_atomically(local, [&](py::handle tmp) {
                client.attr("download_file")(bk[0], bk[1], py::str(tmp));
            });
        }
        return py::str(local);
    });
}

// The size comes from a HEAD request, so the content is not transferred. There is no is_file test
// first; a missing key shows up as an error of head_object, which s3_missing recognises.
py::object object_size(qm::Args& a) {
    py::handle self = a.self();
    py::handle storage_path = a[1];
    return missing_as_not_found(self, not_a_file_message(storage_path), s3_missing,
                                [&]() -> py::object {
                                    py::tuple bk = parse(self, storage_path);
                                    py::object head = client_of(self).attr("head_object")(
                                        py::arg("Bucket") = bk[0], py::arg("Key") = bk[1]);
                                    return qm::item(head, py::str("ContentLength"));
                                });
}

// Whether an error of the client refuses a byte range: the range starts at 0, so the
// object is empty.
bool s3_empty_range(py::handle err) {
    if (PyObject_IsInstance(err.ptr(), qm::g("exceptions").attr("ClientError").ptr()) != 1)
        return false;
    py::object code = err.attr("response").attr("get")("Error", py::dict()).attr("get")("Code");
    return qm::compare(code, py::str("InvalidRange"), Py_EQ);
}

py::object download_capped(qm::Args& a) {
    py::handle self = a.self();
    py::handle storage_path = a[1];
    py::handle stream = a[2];
    Py_ssize_t limit = max_bytes_of(a[3]);
    // A zero cap returns before any request, so a missing object is not reported in this case. It
    // also keeps the range below well formed: limit - 1 would be -1.
    if (limit == 0) return py::int_(0);
    return missing_as_not_found(self, not_a_file_message(storage_path), s3_missing,
                                [&]() -> py::object {
        py::tuple bk = parse(self, storage_path);
        py::object resp;
        if (qm::PyError e = qm::python_error([&] {
                resp = client_of(self).attr("get_object")(
                    py::arg("Bucket") = bk[0], py::arg("Key") = bk[1],
                    py::arg("Range") = qm::format("bytes=0-{}", limit - 1));
            })) {
            // Handled here because an empty object is a valid result of 0 bytes. Other errors are
            // rethrown, so that missing_as_not_found can still sort out the missing ones.
            if (s3_empty_range(e.value())) return py::int_(0);
            e.rethrow();
        }
        py::object body = qm::item(resp, py::str("Body"));
        // A store that ignores the range still gives no more than the cap.
        Py_ssize_t written = qm::then_always(
            [&] {
                // The reader returns a value on every call; at the end of the body that is an
                // empty bytes object.
                return write_capped(stream, limit, [&]() -> std::optional<py::object> {
                    return py::object(body.attr("read")(kCappedChunk));
                });
            },
            [&] { body.attr("close")(); });
        return py::int_(written);
    });
}

// Returns the storage path it was given, as dump_bytes does, and not a response of the client.
py::object local_to_storage(qm::Args& a) {
    py::handle self = a.self();
    py::tuple bk = parse(self, a[2]);
    client_of(self).attr("upload_file")(a[1], bk[0], bk[1]);
    return a.get(2);
}

py::object iterdir(qm::Args& a) {
    py::handle self = a.self();
    py::handle dir_path = a[1];
    bool include_dirs = truth(a[2]);
    // When listing_of_file has an answer it is the whole result, and the prefix is not listed at
    // all.
    if (auto one = listing_of_file(self, dir_path)) return std::move(*one);
    py::tuple bk = parse(self, dir_path);
    bool any = false;
    py::list keys = list_keys(self, bk[0], bk[1], &any);
    // S3 has no real directories, so a prefix without keys is reported as not found. The test uses
    // the raw listing and not the result: if keys exist but direct_children selects none, the
    // caller gets an empty list.
    if (!any)
        raise_text(PyExc_FileNotFoundError, qm::format("Path: {} could not be found.", dir_path));
    py::list out;
    for (py::handle k : direct_children(keys, key_dir_prefix(bk[1]), include_dirs))
        out.append(self.attr("_objkey_to_s3url")(k, bk[0]));
    return std::move(out);
}

py::object exists(qm::Args& a) {
    py::handle self = a.self();
    py::tuple bk = parse(self, a[1]);
    py::object client = client_of(self);
    // Asks for a single key, which is enough to learn whether anything lies under the prefix and
    // avoids paging through a large folder. The answer is that key, or None.
    auto first = [&](py::handle prefix) -> py::object {
        py::object resp = client.attr("list_objects_v2")(
            py::arg("Bucket") = bk[0], py::arg("Prefix") = prefix, py::arg("MaxKeys") = 1);
        py::object contents = resp.attr("get")("Contents");
        if (contents.is_none() || py::len(contents) == 0) return py::none();
        return qm::item(qm::item(contents, 0L), py::str("Key"));
    };
    auto has_object = [&](py::handle key) -> bool {
        qm::PyError e = qm::python_error(
            [&] { client.attr("head_object")(py::arg("Bucket") = bk[0], py::arg("Key") = key); });
        if (!e) return true;
        // Only a missing object counts as false. A denied request or a network failure is
        // rethrown, because it says nothing about whether the object exists.
        if (s3_missing(e.value())) return false;
        e.rethrow();
    };
    return py::bool_(object_or_folder_exists(bk[1], first, has_object));
}

py::object make_dir(qm::Args& a) {
    py::handle self = a.self();
    // The check gets the full argument list, with parents and exist_ok, and runs before anything
    // is written. The path it returns, not the raw argument, supplies the key.
    py::str dir_path = checked_new_dir(a);
    py::tuple bk = parse(self, dir_path);
    // Without a Body the object is empty; it is a marker that makes the folder show up in
    // listings.
    client_of(self).attr("put_object")(py::arg("Bucket") = bk[0], py::arg("Key") = bk[1]);
    return py::none();
}

py::object remove_dir(qm::Args& a) {
    py::handle self = a.self();
    py::handle path = a[1];
    py::tuple bk = checked_dir_to_remove(self, path);
    // All keys are collected before the first delete, so the paging does not run over a listing
    // that is being changed. With no keys the loop below sends no request.
    py::list keys = list_keys(self, bk[0], key_dir_prefix(bk[1]), nullptr);
    py::object client = client_of(self);
    size_t n = py::len(keys);
    size_t failed = 0;
    py::object first_error = py::none();
    // 2500 keys go out as batches of 1000, 1000 and 500. Keys refused in one batch do not stop the
    // next, but an exception from delete_objects ends the loop at once.
    for (size_t start = 0; start < n; start += kDeleteBatch) {
        py::list objects;
        for (size_t i = start; i < n && i < start + kDeleteBatch; ++i) {
            py::dict entry;
            entry["Key"] = keys[i];
            objects.append(entry);
        }
        py::dict del;
        del["Objects"] = objects;
        py::object resp =
            client.attr("delete_objects")(py::arg("Bucket") = bk[0], py::arg("Delete") = del);
        // delete_objects reports refused keys inside a successful response, so without this check
        // they would go unnoticed. Two refusals in the first batch and three in the third give
        // failed = 5, with first_error taken from the first batch.
        py::object errors = resp.attr("get")("Errors");
        if (!errors.is_none() && py::len(errors) > 0) {
            failed += py::len(errors);
            if (first_error.is_none()) first_error = qm::item(errors, 0L);
        }
    }
    if (failed > 0) {
        // first_error is set whenever failed rises above 0, so it is not None here.
        py::object get = first_error.attr("get");
        raise_text(PyExc_OSError,
                   qm::format("Path {} was not removed completely: {} objects could not be "
                              "deleted, the first {} ({}: {})",
                              path, failed, get("Key"), get("Code"), get("Message")));
    }
    return py::none();
}

py::object parents(qm::Args& a) {
    py::handle self = a.self();
    py::tuple bk = parse(self, a[1]);
    py::object bucket = bk[0];
    return parents_of(bk[1], [&](py::handle key) -> py::object {
        return py::str("s3://").attr("__add__")(bucket).attr("__add__")("/").attr("__add__")(key);
    });
}

}  // namespace

QM_MODULE(depot_s3) {
    m.import("io").import("os").import("pathlib").import("shutil").import("tempfile");
    m.from("typing", {"BinaryIO", "List", "Tuple", "Union"});
    m.from("urllib.parse", {"urlparse"});
    m.from("quilmarest.data.storage.storage", {"Storage"});
    m.from("quilmarest.configuration", {"QuilmarestConfiguration"});
    m.from("quilmarest.data", {"helpers"});
    // boto3 and the botocore exceptions are imported inside this callback, apart from the other
    // imports, so that a failure can be tied to the text about S3 paths. The functions above fetch
    // both names with qm::g when they run.
    import_client_library("Amazon S3 paths (s3://) need", nullptr, [&] {
        m.import("boto3");
        m.from("botocore", {"exceptions"});
    });

    qm::ClassBuilder c("StorageAWS", py::make_tuple(qm::g("Storage")));
    Ops op{c};
    const char* path_like = "Union[str, os.PathLike]";
    c.method(qm::Fn("__init__", {P("self")}, construct).ret("None"));
    // The names and parameter order of the public operations have to fit StorageManager, which
    // forwards most arguments by position.
    op("read_bytes", {text("storage_path"), text("local_copy_dir").none()}, read_bytes,
       "io.BytesIO");
    op("dump_bytes", {P("data").typed("bytes"), text("storage_path")}, dump_bytes, "str");
    op("storage_to_local", {text("storage_path"), P("local_path").ann(path_like)},
       storage_to_local, "str");
    op("local_to_storage", {P("local_path").ann(path_like), text("storage_path")},
       local_to_storage, "str");
    op("iterdir", {text("dir_path"), flag("include_dirs")}, iterdir, "List[str]");
    op("exists", {text("path")}, exists, "bool");
    op("is_dir", {text("path")}, object_store_is_dir, "bool");
    op("is_file", {text("path")}, cloud_is_file, "bool");
    op("is_absolute", {text("path")},
       [](qm::Args& a) -> py::object { return a[1].attr("startswith")("s3://"); }, "bool");
    op("mkdir", {text("dir_path"), flag("parents"), flag("exist_ok")}, make_dir, "None");
    op("remove_dir", {text("path")}, remove_dir, "None");
    op("joinpath", {text("dir_path"), text("obj_key")},
       [](qm::Args& a) -> py::object { return joinpath(a[1], a[2]); }, "str");
    op("parents", {text("path")}, parents, "List[str]");
    op("parent", {text("path")}, cloud_parent, "str");
    op("stem", {text("path")}, cloud_stem, "str");
    op("name", {text("path")}, cloud_name, "str");
    op("_parse_url", {text("path")},
       [](qm::Args& a) -> py::object { return split_bucket_url(a[1]); }, "Tuple[str, str]");
    // StorageManager does not forward this operation or _download_capped; they are reached on the
    // backend object itself.
    op("_object_size", {text("storage_path")}, object_size, "int");
    op("_download_capped",
       {text("storage_path"), P("stream").ann("BinaryIO"), P("max_bytes").typed("int")},
       download_capped, "int");
    op("_objkey_to_s3url", {text("obj_key"), text("bucket_name")},
       [](qm::Args& a) -> py::object {
           return py::str("s3://").attr("__add__")(a[2]).attr("__add__")("/").attr("__add__")(a[1]);
       },
       "str");
    m.cls(c);
}
