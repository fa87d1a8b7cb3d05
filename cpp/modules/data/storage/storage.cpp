// quilmarest.data.storage.storage: the abstract interface of every storage backend.
#include "qm/qm.hpp"

using qm::P;

namespace {

// Shared body of the operations declared below. It raises a bare NotImplementedError, so a backend
// that reaches the base version, for instance through super(), gets an error and not a silent None
// that a caller could take for a result.
py::object not_implemented(qm::Args&) { qm::raise_bare(PyExc_NotImplementedError); }

qm::Param text(const char* name) { return P(name).typed("str"); }

}  // namespace

QM_MODULE(storage) {
    m.import("io").import("os");
    m.from("abc", {"ABC", "abstractmethod"});
    m.from("typing", {"List", "Union"});

    // With ABC as the base, Python refuses to create an instance of a backend class that leaves
    // one of the abstract operations undefined, so a gap shows at construction and not at the
    // first use.
    qm::ClassBuilder c("Storage", py::make_tuple(qm::g("ABC")));
    // Declares one abstract operation. The self parameter is put in front here, so the calls below
    // list just the remaining ones. A new operation added through op also becomes a duty of the
    // concrete backends.
    auto op = [&](const char* name, std::vector<qm::Param> params, const char* result) {
        params.insert(params.begin(), P("self"));
        c.method(qm::Fn(name, std::move(params), not_implemented).ret(result));
        c.decorate(name, qm::g("abstractmethod"));
    };
    const char* path_like = "Union[str, os.PathLike]";
    op("read_bytes", {text("path"), text("local_copy_dir").none()}, "io.BytesIO");
    op("dump_bytes", {P("data").typed("bytes"), text("path")}, "str");
    op("storage_to_local", {text("storage_path"), P("local_path").ann(path_like)}, "str");
    op("local_to_storage", {P("local_path").ann(path_like), text("storage_path")}, "str");
    op("iterdir", {text("path"), P("include_dirs").ann("bool").dflt(py::bool_(false))},
       "List[str]");
    op("exists", {text("path")}, "bool");
    op("is_dir", {text("path")}, "bool");
    op("is_file", {text("path")}, "bool");
    op("is_absolute", {text("path")}, "bool");
    op("mkdir",
       {text("dir_path"), P("parents").ann("bool").dflt(py::bool_(false)),
        P("exist_ok").ann("bool").dflt(py::bool_(false))},
       "None");
    op("remove_dir", {text("dir_path")}, "None");
    op("joinpath", {text("dir_path"), text("path")}, "str");
    op("parents", {text("path")}, "List[str]");
    op("parent", {text("path")}, "str");
    op("stem", {text("path")}, "str");
    op("name", {text("path")}, "str");
    m.cls(c);
}
