// quilmarest.data._exitsweep: the cache folders that go when the process ends. They are
// removed natively once the interpreter has ended (at the C library's exit), so the program's
// own exit hooks still find every service whole, and only by the process that registered them:
// a forked child that ends removes nothing of its parent's.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "qm/qm.hpp"

using qm::P;

namespace {

namespace fs = std::filesystem;

struct Folder {
    pid_t pid = 0;
    bool whole = true;                   // everything in it goes
    std::vector<std::string> names;      // else these entries only, then the folder once empty
    std::vector<std::string> prefixes;   // and the entries whose names begin with one of these
};

bool listed(const std::string& name, const Folder& f) {
    for (const auto& n : f.names)
        if (name == n) return true;
    for (const auto& p : f.prefixes)
        if (!p.empty() && name.compare(0, p.size(), p) == 0) return true;
    return false;
}

void remove_folder(const std::string& path, const Folder& f) {
    std::error_code ec;
    if (f.whole) {
        fs::remove_all(path, ec);
        return;
    }
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        if (listed(it->path().filename().string(), f)) doomed.push_back(it->path());
    for (const auto& p : doomed) fs::remove_all(p, ec);
    ::rmdir(path.c_str());  // only when nothing else is left in it
}

class Registry {
public:
    void keep(const std::string& path, Folder f) {
        std::lock_guard<std::mutex> hold(lock_);
        folders_[path] = std::move(f);
    }
    void forget(const std::string& path) {
        std::lock_guard<std::mutex> hold(lock_);
        folders_.erase(path);
    }
    std::vector<std::string> kept() {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<std::string> out;
        const pid_t me = ::getpid();
        for (const auto& [path, f] : folders_)
            if (f.pid == me) out.push_back(path);
        return out;
    }
    // Runs at the process's end, after the interpreter: no interpreter object is touched.
    ~Registry() {
        std::lock_guard<std::mutex> hold(lock_);
        const pid_t me = ::getpid();
        for (const auto& [path, f] : folders_)
            if (f.pid == me) remove_folder(path, f);
    }

private:
    std::mutex lock_;
    std::map<std::string, Folder> folders_;
};

Registry registry;

std::string path_text(py::handle path) {
    PyObject* p = PyOS_FSPath(path.ptr());
    if (!p) qm::throw_pending();
    return py::reinterpret_steal<py::object>(p).cast<std::string>();
}

std::vector<std::string> texts(py::handle seq) {
    std::vector<std::string> out;
    if (seq.is_none()) return out;
    for (py::handle item : seq) out.push_back(py::str(item).cast<std::string>());
    return out;
}

}  // namespace

QM_MODULE(_exitsweep) {
    m.set("keep",
          qm::Fn("keep", {P("path"), P("pid"), P("names").dflt(py::none()), P("prefixes").dflt(py::none())},
                 [](qm::Args& a) -> py::object {
                     Folder f;
                     f.pid = static_cast<pid_t>(a[1].cast<long long>());
                     f.whole = a[2].is_none();
                     f.names = texts(a[2]);
                     f.prefixes = texts(a[3]);
                     registry.keep(path_text(a[0]), std::move(f));
                     return py::none();
                 })
              .doc("Remove the folder `path` when the process `pid` ends: all of it, or with "
                   "`names` only those entries (and those beginning with one of `prefixes`), "
                   "then the folder when that leaves it empty.")
              .make());
    m.set("forget", qm::Fn("forget", {P("path")}, [](qm::Args& a) -> py::object {
                        registry.forget(path_text(a[0]));
                        return py::none();
                    })
                        .doc("The folder `path` no longer goes at the process's end.")
                        .make());
    m.set("kept", qm::Fn("kept", {}, [](qm::Args&) -> py::object {
                      py::list out;
                      for (const auto& p : registry.kept()) out.append(py::str(p));
                      return std::move(out);
                  })
                      .doc("The folders this process removes at its end.")
                      .make());
}
