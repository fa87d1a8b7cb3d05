// quilmarest.data.storage.depot_azshare: the Azure Files backend.
#include "modules/data/storage/cloud_common.hpp"

using qm::P;
using namespace cloud;

namespace {

const char* kClientError =
    "Exception while creating Azure File Storage client. Check Quilmarest config fileor use "
    "the quilmarest.cli script to configure credentials for Azure File Storage.";

// Index 0 of the result is the share name, index 1 the path inside the share, which is empty for
// the share root.
py::tuple parse(py::handle self, py::handle path) { return self.attr("_parse_url")(path); }

py::object share_of(py::handle self, py::handle name) {
    return self.attr("client").attr("get_share_client")(name);
}

// Compares with True instead of testing truth, so a flag of None or a non-empty string isn't taken
// for a directory.
bool is_directory_entry(py::handle entry) {
    py::object flag = qm::item(entry, py::str("is_directory"));
    return qm::compare(flag, py::bool_(true), Py_EQ);
}

// The file client keeps its path as a list of segments, so ["a", "b.txt"] becomes "a/b.txt".
// Directory clients hold theirs as one string and don't need this.
py::object file_path_text(py::handle file_client) {
    return py::str("/").attr("join")(file_client.attr("file_path"));
}

// The local file is opened before the storage client is made, so a missing local file fails first,
// with nothing sent. The result is the storage path as given.
py::object local_to_storage(qm::Args& a) {
    py::handle self = a.self();
    with_closing(qm::g("io").attr("open")(a[1], "rb"), [&](py::handle f) {
        self.attr("_get_file")(a[2]).attr("upload_file")(f);
    });
    return a.get(2);
}

// Lists a single level. Paths from the share root are gathered in `found` and converted to URLs at
// the end, so the directory and file branches share the conversion and the removal of duplicates.
py::object iterdir(qm::Args& a) {
    py::handle self = a.self();
    py::handle dir_path = a[1];
    bool include_dirs = truth(a[2]);
    if (auto one = listing_of_file(self, dir_path)) return std::move(*one);
    py::object share = parse(self, dir_path)[0];
    py::object dir = self.attr("_get_dir")(dir_path);
    py::list found;
    // Asked first because listing a directory that doesn't exist raises an error.
    if (truth(dir.attr("exists")())) {
        py::list entries = py::list(dir.attr("list_directories_and_files")());
        for (py::handle e : entries) {
            py::object name = qm::item(e, py::str("name"));
            if (is_directory_entry(e)) {
                if (!include_dirs) continue;
                // Deriving a child client sends no request. It is used here to get the child's
                // full path from the share root, which saves joining the parent path and name by
                // hand.
                found.append(dir.attr("get_subdirectory_client")(name).attr("directory_path"));
            } else {
                found.append(file_path_text(dir.attr("get_file_client")(name)));
            }
        }
    } else {
        // The path isn't a directory, so it is tried as a file. If that doesn't exist either, the
        // result is an empty list, not an error.
        py::object file = self.attr("_get_file")(dir_path);
        if (truth(file.attr("exists")())) found.append(file_path_text(file));
    }
    // Used as a set: the keys are URLs already returned and the values are unused. Appending to
    // `out` separately keeps the order in which entries were found.
    py::dict seen;
    py::list out;
    for (py::handle p : found) {
        py::object url = self.attr("_filename_to_azureuri")(share, p);
        if (qm::contains(seen, url)) continue;
        seen[url] = py::none();
        out.append(url);
    }
    return std::move(out);
}

// The service creates one directory level per call and needs the parent to be there, so missing
// ancestors are created before the directory itself. Argument 2 is `parents` and argument 3
// `exist_ok`.
py::object make_dir(qm::Args& a) {
    py::handle self = a.self();
    py::handle dir_path = a[1];
    // `exists` is also true for a file, so without `exist_ok` a file of that name blocks the new
    // directory too.
    if (truth(self.attr("exists")(dir_path)) && !truth(a[3]))
        raise_text(PyExc_FileExistsError, qm::format("Path {} already exists", dir_path));
    py::object parent = self.attr("parent")(dir_path);
    // Without `parents`, testing the immediate parent is enough: if it exists, so do the levels
    // above it.
    if (!truth(self.attr("exists")(parent)) && !truth(a[2]))
        raise_text(PyExc_FileNotFoundError, qm::format("Path {} doesn't exist", parent));
    py::list ancestors = self.attr("parents")(dir_path);
    // The list runs from the nearest ancestor to the farthest, so it is walked backwards: for
    // "a/b/c" that is the share root, then "a", then "a/b". The index is signed so the loop can
    // end at -1, which is also where it starts for an empty list.
    for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(ancestors)) - 1; i >= 0; --i) {
        py::object url = qm::item(ancestors, static_cast<long>(i));
        // Existing levels are skipped, since creating a directory that is already there is an
        // error.
        if (!truth(self.attr("exists")(url)))
            self.attr("_get_dir")(url).attr("create_directory")();
    }
    py::object dir = self.attr("_get_dir")(dir_path);
    // With `exist_ok` the directory may already be present, and it is then left as it is.
    if (!truth(dir.attr("exists")())) dir.attr("create_directory")();
    return py::none();
}

// Removes a directory tree depth first, because the service refuses to delete a directory that
// still has entries. It takes a directory client, not a URL, so the recursion can pass child
// clients straight on.
py::object remove_dir_client(qm::Args& a) {
    py::handle self = a.self();
    py::handle dir = a[1];
    // The listing is taken whole before anything in it is deleted.
    py::list entries = py::list(dir.attr("list_directories_and_files")());
    for (py::handle e : entries) {
        py::object name = qm::item(e, py::str("name"));
        // The recursive call returns once the subdirectory and its content are gone. For "d"
        // holding "e/g", the order is the file "g", then "e", then "d".
        if (truth(qm::item(e, py::str("is_directory"))))
            self.attr("_remove_dir_client")(dir.attr("get_subdirectory_client")(name));
        else
            dir.attr("get_file_client")(name).attr("delete_file")();
    }
    // Has to come last, when the directory is empty.
    dir.attr("delete_directory")();
    return py::none();
}

py::object parents(qm::Args& a) {
    py::handle self = a.self();
    py::tuple sp = parse(self, a[1]);
    py::object share = sp[0];
    return parents_of(sp[1], [&](py::handle name) -> py::object {
        return self.attr("_filename_to_azureuri")(share, name);
    });
}

// Builds a file or directory client from the getter's name. An empty path is refused for files
// only: the share root is a directory, so the directory getter accepts it.
py::object client_for(qm::Args& a, const char* getter) {
    py::handle self = a.self();
    py::tuple sp = parse(self, a[1]);
    // Converting to `std::string` compares the text. Comparing the two `const char*` values would
    // compare addresses.
    if (std::string(getter) == "get_file_client" && py::len(sp[1]) == 0)
        refuse_root_as_file(a[1], sp[0], "file");
    return share_of(self, sp[0]).attr(getter)(sp[1]);
}

}  // namespace

// "Storage" must be imported before the class builder looks it up as the base class, and the
// client library's names before any method that uses them runs.
QM_MODULE(depot_azshare) {
    m.import("io").import("os").import("pathlib");
    m.from("typing", {"BinaryIO", "List", "Tuple", "Union"});
    m.from("urllib.parse", {"urlparse"});
    m.from("quilmarest.data.storage.storage", {"Storage"});
    m.from("quilmarest.configuration", {"QuilmarestConfiguration"});
    m.from("quilmarest.data", {"helpers"});
    import_client_library("Azure Files paths need", "azure-storage-file-share", [&] {
        m.from("azure.storage.fileshare",
               {"ShareServiceClient", "ShareFileClient", "ShareDirectoryClient"});
        m.from("azure.core.exceptions", {"ResourceNotFoundError", "HttpResponseError"});
    });
    m.set("CLIENT_OPTIONS", azure_client_options());

    qm::ClassBuilder c("StorageAzureFile", py::make_tuple(qm::g("Storage")));
    Ops op{c};
    const char* path_like = "Union[str, os.PathLike]";
    c.method(qm::Fn("__init__", {P("self")},
                    [](qm::Args& a) -> py::object {
                        return azure_construct(a, "ShareServiceClient", kClientError);
                    })
                 .ret("None"));
    op("read_bytes", {text("storage_path"), text("local_copy_dir").none()},
       [](qm::Args& a) -> py::object {
           // The callback fetches the complete file into memory. What to do with `local_copy_dir`
           // is left to the shared helper.
           return azure_read_bytes(a, "file", [&](py::handle p) -> py::object {
               py::object file = a.self().attr("_get_file")(p);
               py::object downloader = file.attr("download_file")();
               return downloader.attr("readall")();
           });
       },
       "io.BytesIO");
    op("dump_bytes", {P("data").typed("bytes"), text("path")},
       [](qm::Args& a) -> py::object {
           py::object file = a.self().attr("_get_file")(a[2]);
           // The bytes go to `upload_file` directly, the same call that `local_to_storage` gives
           // an open file.
           file.attr("upload_file")(a[1]);
           return py::none();
       },
       "None");
    op("storage_to_local", {text("storage_path"), P("local_path").ann(path_like)},
       azure_storage_to_local, "str");
    op("local_to_storage", {P("local_path").ann(path_like), text("storage_path")},
       local_to_storage, "str");
    op("iterdir", {text("dir_path"), flag("include_dirs")}, iterdir, "List[str]");
    op("exists", {text("path")},
       [](qm::Args& a) -> py::object {
           py::handle self = a.self();
           // The directory test runs only when the file test fails, so an existing file skips it.
           bool e = truth(self.attr("is_file")(a[1])) || truth(self.attr("is_dir")(a[1]));
           return py::bool_(e);
       },
       "bool");
    // Directories are real entries in a share, so the service is asked directly and no names have
    // to be searched for a prefix.
    op("is_dir", {text("path")},
       [](qm::Args& a) -> py::object {
           py::object dir = a.self().attr("_get_dir")(a[1]);
           return py::bool_(truth(dir.attr("exists")()));
       },
       "bool");
    // The two early returns need no request to the service. The test for an empty path must come
    // before `_get_file`, which refuses the share root.
    op("is_file", {text("path")},
       [](qm::Args& a) -> py::object {
           // A trailing slash means a directory, so a path ending in "a/" is not a file even if a
           // file "a" exists.
           if (truth(a[1].attr("endswith")("/"))) return py::bool_(false);
           // The share root is never a file.
           if (py::len(parse(a.self(), a[1])[1]) == 0) return py::bool_(false);
           py::object file = a.self().attr("_get_file")(a[1]);
           return py::bool_(truth(file.attr("exists")()));
       },
       "bool");
    op("is_absolute", {text("path")},
       [](qm::Args& a) -> py::object {
           return a[1].attr("startswith")(a.self().attr("endpoint_protocol"));
       },
       "bool");
    op("mkdir", {text("dir_path"), flag("parents"), flag("exist_ok")}, make_dir, "None");
    op("remove_dir", {text("dir_path")},
       [](qm::Args& a) -> py::object {
           py::handle self = a.self();
           // Called for its check alone. The parsed parts it returns aren't needed, as `_get_dir`
           // parses the URL again.
           checked_dir_to_remove(self, a[1]);
           self.attr("_remove_dir_client")(self.attr("_get_dir")(a[1]));
           return py::none();
       },
       "None");
    op("joinpath", {text("dir_path"), text("path")},
       [](qm::Args& a) -> py::object { return joinpath(a[1], a[2]); }, "str");
    op("parents", {text("path")}, parents, "List[str]");
    op("parent", {text("path")}, cloud_parent, "str");
    op("stem", {text("path")}, cloud_stem, "str");
    op("name", {text("path")}, cloud_name, "str");
    op("_parse_url", {text("path")},
       [](qm::Args& a) -> py::object { return parse_azure_url(a.self(), "file", a[1]); },
       "Tuple[str, str]");
    op("_filename_to_azureuri", {text("share_name"), text("file_name")},
       [](qm::Args& a) -> py::object { return azure_url(a.self(), "file", a[1], a[2]); }, "str");
    op("_object_size", {text("storage_path")},
       [](qm::Args& a) -> py::object {
           return azure_object_size(a, "_get_file", "get_file_properties");
       },
       "int");
    op("_download_capped",
       {text("storage_path"), P("stream").ann("BinaryIO"), P("max_bytes").typed("int")},
       [](qm::Args& a) -> py::object {
           return azure_download_capped(a, "_get_file", "download_file");
       },
       "int");
    // Like `_get_dir`, this gives a client without contacting the service, so `exists`, uploads
    // and `create_directory` can start from a path that isn't there yet.
    op("_get_file", {text("path")},
       [](qm::Args& a) -> py::object { return client_for(a, "get_file_client"); },
       "ShareFileClient");
    op("_get_dir", {text("path")},
       [](qm::Args& a) -> py::object { return client_for(a, "get_directory_client"); },
       "ShareDirectoryClient");
    // Registered on the class because `remove_dir` and the recursion both reach it through `self`.
    op("_remove_dir_client", {P("dir_client").ann("ShareDirectoryClient")}, remove_dir_client,
       "None");
    op("_process_connection_string", {P("connection_string")}, process_connection_string, "None");
    m.cls(c);
}
