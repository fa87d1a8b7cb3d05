// quilmarest.data.storage.depot_azobject: the Azure Blob Storage backend.
#include "modules/data/storage/cloud_common.hpp"

using qm::P;
using namespace cloud;

namespace {

const char* kClientError =
    "Exception while creating Azure Blob Storage client. Check Quilmarest config fileor use "
    "the quilmarest.cli script to configure credentials for Azure Blob Storage.";

// The service takes at most this many blobs in one batch delete.
constexpr size_t kDeleteBatch = 256;

// The lookup goes through the Python attribute `_parse_url`, so a subclass that overrides it
// changes all the functions here that split a URL. Index 0 of the result is the container name,
// index 1 the blob name, which is empty for the container root.
py::tuple parse(py::handle self, py::handle path) { return self.attr("_parse_url")(path); }

// Building a container client sends no request, so a container that doesn't exist is noticed only
// when the client is first used.
py::object container_of(py::handle self, py::handle name) {
    return self.attr("client").attr("get_container_client")(name);
}

// The prefix is matched as plain text: "data/a" also brings in "data/ab.txt", so callers must pass
// a directory prefix or filter the result. `py::list` drains the lazy pager, so the names of all
// pages are in memory on return.
py::list names_under(py::handle container, py::handle prefix) {
    return py::list(container.attr("list_blob_names")(py::arg("name_starts_with") = prefix));
}

// Hands two probes to `object_or_folder_exists`: `first` finds some name under a prefix, which is
// how a folder shows itself in a flat store, and `has_object` tests one exact name.
py::object exists(qm::Args& a) {
    py::handle self = a.self();
    py::tuple cn = parse(self, a[1]);
    py::object container = container_of(self, cn[0]);
    auto first = [&](py::handle prefix) -> py::object {
        // A page size of one keeps the answer small, as only the first name is taken from the
        // iterator.
        py::object it = py::iter(container.attr("list_blob_names")(
            py::arg("name_starts_with") = prefix, py::arg("results_per_page") = 1));
        std::optional<py::object> name = qm::next_of(it);
        return name ? *name : py::none();
    };
    auto has_object = [&](py::handle name) -> bool {
        return truth(container.attr("get_blob_client")(name).attr("exists")());
    };
    return py::bool_(object_or_folder_exists(cn[1], first, has_object));
}

// The blob client is made before the local file is opened, so a storage path that `_get_blob`
// refuses fails without touching the disk. The result is the storage path as the caller gave it.
py::object local_to_storage(qm::Args& a) {
    py::handle self = a.self();
    py::object blob = self.attr("_get_blob")(a[2]);
    with_closing(qm::g("io").attr("open")(a[1], "rb"), [&](py::handle f) {
        // Without `overwrite`, `upload_blob` raises an error when the blob already exists. The
        // open file is passed as a stream, so its content needn't be loaded here first.
        blob.attr("upload_blob")(f, py::arg("overwrite") = true);
    });
    return a.get(2);
}

// A path that names a file is answered by `listing_of_file` alone. Otherwise the flat list of
// names is fetched, reduced to one directory level, and turned back into URLs.
py::object iterdir(qm::Args& a) {
    py::handle self = a.self();
    py::handle dir_path = a[1];
    bool include_dirs = truth(a[2]);
    if (auto one = listing_of_file(self, dir_path)) return std::move(*one);
    py::tuple cn = parse(self, dir_path);
    // This prefix is the bare name from the URL, so the list can hold siblings and deeper levels.
    // `direct_children` makes the selection from it, using the directory prefix.
    py::list names = names_under(container_of(self, cn[0]), cn[1]);
    py::list out;
    for (py::handle k : direct_children(names, key_dir_prefix(cn[1]), include_dirs))
        out.append(self.attr("_blobname_to_azureuri")(cn[0], k));
    return std::move(out);
}

// Blob names are flat, so a new directory is recorded as an empty blob stored under its path.
// `checked_new_dir` must run first, because its result is the path that gets written.
py::object make_dir(qm::Args& a) {
    py::str dir_path = checked_new_dir(a);
    // The container root needs no marker (and can't hold one).
    if (py::len(parse(a.self(), dir_path)[1]) > 0) a.self().attr("dump_bytes")(py::bytes(""), dir_path);
    return py::none();
}

// Deletes the blobs under the directory prefix and leaves the container itself in place.
py::object remove_dir(qm::Args& a) {
    py::handle self = a.self();
    py::tuple cn = checked_dir_to_remove(self, a[1]);
    py::object container = container_of(self, cn[0]);
    // The directory prefix matters here: since matching is textual, a bare "logs" would also
    // select "logs-old/x". The list is complete before the first delete, so deletions can't
    // disturb the paging.
    py::list names = names_under(container, key_dir_prefix(cn[1]));
    size_t n = py::len(names);
    // With 600 names the slices are 0 to 256, 256 to 512 and 512 to 600, the last one cut short by
    // `std::min`. With no names the loop doesn't run and no request is sent.
    for (size_t start = 0; start < n; start += kDeleteBatch) {
        size_t stop = std::min(n, start + kDeleteBatch);
        py::tuple batch = py::tuple(names[py::slice(static_cast<Py_ssize_t>(start),
                                                    static_cast<Py_ssize_t>(stop), 1)]);
        // `delete_blobs` takes the names as separate positional arguments, hence the tuple that is
        // unpacked here.
        container.attr("delete_blobs")(*batch);
    }
    return py::none();
}

py::object parents(qm::Args& a) {
    py::handle self = a.self();
    py::tuple cn = parse(self, a[1]);
    py::object container = cn[0];
    return parents_of(cn[1], [&](py::handle name) -> py::object {
        return self.attr("_blobname_to_azureuri")(container, name);
    });
}

}  // namespace

// Imports come first because `qm::g` looks these names up later: "Storage" as the base class
// further down, "io" when a file is uploaded.
QM_MODULE(depot_azobject) {
    m.import("io").import("os").import("pathlib");
    m.from("typing", {"BinaryIO", "List", "Tuple", "Union"});
    m.from("urllib.parse", {"urlparse"});
    m.from("quilmarest.data.storage.storage", {"Storage"});
    m.from("quilmarest.configuration", {"QuilmarestConfiguration"});
    m.from("quilmarest.data", {"helpers"});
    // The client library is imported in a callback, which leaves it to `import_client_library` to
    // deal with a failure, using the texts given here.
    import_client_library("Azure Blob Storage paths need", "azure-storage-blob", [&] {
        m.from("azure.storage.blob", {"BlobServiceClient", "BlobClient"});
        m.from("azure.core.exceptions", {"ResourceNotFoundError", "HttpResponseError"});
    });
    m.set("CLIENT_OPTIONS", azure_client_options());

    qm::ClassBuilder c("StorageAzureBlob", py::make_tuple(qm::g("Storage")));
    Ops op{c};
    const char* path_like = "Union[str, os.PathLike]";
    c.method(qm::Fn("__init__", {P("self")},
                    [](qm::Args& a) -> py::object {
                        return azure_construct(a, "BlobServiceClient", kClientError);
                    })
                 .ret("None"));
    op("read_bytes", {text("storage_path"), text("local_copy_dir").none()},
       [](qm::Args& a) -> py::object {
           // The callback supplies the one step specific to blobs. `readall` returns the whole
           // content, so the blob has to fit in memory.
           return azure_read_bytes(a, "blob", [&](py::handle p) -> py::object {
               py::object blob = a.self().attr("_get_blob")(p);
               py::object downloader = blob.attr("download_blob")();
               return downloader.attr("readall")();
           });
       },
       "io.BytesIO");
    // Data is argument 1 and the path argument 2. An existing blob is replaced, and `make_dir`
    // relies on this method to write its empty marker.
    op("dump_bytes", {P("data").typed("bytes"), text("path")},
       [](qm::Args& a) -> py::object {
           py::object blob = a.self().attr("_get_blob")(a[2]);
           blob.attr("upload_blob")(a[1], py::arg("overwrite") = true);
           return py::none();
       },
       "None");
    op("storage_to_local", {text("storage_path"), P("local_path").ann(path_like)},
       azure_storage_to_local, "str");
    op("local_to_storage", {P("local_path").ann(path_like), text("storage_path")},
       local_to_storage, "str");
    op("iterdir", {text("dir_path"), flag("include_dirs")}, iterdir, "List[str]");
    op("exists", {text("path")}, exists, "bool");
    op("is_dir", {text("path")}, object_store_is_dir, "bool");
    op("is_file", {text("path")}, cloud_is_file, "bool");
    op("is_absolute", {text("path")},
       [](qm::Args& a) -> py::object {
           // Tests the scheme prefix only. The rest of the URL isn't parsed, so a malformed
           // address with the right start also counts as absolute.
           return a[1].attr("startswith")(a.self().attr("endpoint_protocol"));
       },
       "bool");
    op("mkdir", {text("dir_path"), flag("parents"), flag("exist_ok")}, make_dir, "None");
    op("remove_dir", {text("dir_path")}, remove_dir, "None");
    op("joinpath", {text("dir_path"), text("path")},
       [](qm::Args& a) -> py::object { return joinpath(a[1], a[2]); }, "str");
    op("parents", {text("path")}, parents, "List[str]");
    op("parent", {text("path")}, cloud_parent, "str");
    op("stem", {text("path")}, cloud_stem, "str");
    op("name", {text("path")}, cloud_name, "str");
    op("_parse_url", {text("path")},
       [](qm::Args& a) -> py::object { return parse_azure_url(a.self(), "blob", a[1]); },
       "Tuple[str, str]");
    op("_blobname_to_azureuri", {text("container_name"), text("blob_name")},
       [](qm::Args& a) -> py::object { return azure_url(a.self(), "blob", a[1], a[2]); }, "str");
    op("_object_size", {text("storage_path")},
       [](qm::Args& a) -> py::object {
           // The getter names are passed as strings, so the shared helper can serve both Blob and
           // Files clients.
           return azure_object_size(a, "_get_blob", "get_blob_properties");
       },
       "int");
    op("_download_capped",
       {text("storage_path"), P("stream").ann("BinaryIO"), P("max_bytes").typed("int")},
       [](qm::Args& a) -> py::object {
           return azure_download_capped(a, "_get_blob", "download_blob");
       },
       "int");
    // Returns a client for the name without asking the service, so a blob that doesn't exist still
    // gets one and the failure shows up at the first real operation. Uploads depend on this.
    op("_get_blob", {text("path")},
       [](qm::Args& a) -> py::object {
           py::handle self = a.self();
           py::tuple cn = parse(self, a[1]);
           // A URL with only a container has an empty blob name, for which there is no blob client
           // to build.
           if (py::len(cn[1]) == 0) refuse_root_as_file(a[1], cn[0], "blob");
           return container_of(self, cn[0]).attr("get_blob_client")(cn[1]);
       },
       "BlobClient");
    op("_process_connection_string", {P("connection_string")}, process_connection_string, "None");
    m.cls(c);
}
