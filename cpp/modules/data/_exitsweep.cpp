// quilmarest.data._exitsweep: the cache folders that go when the process ends. They are
// removed natively once the interpreter has ended (at the C library's exit), so the program's
// own exit hooks still find every service whole, and only by the process that registered them:
// a forked child that ends removes nothing of its parent's.
//
// Only what this process made goes, and nothing that a live data manager or a running process
// uses, whichever process it belongs to, by the rule the package's own sweep follows: a
// database that another process holds (its lock file locked, or the byte a claim locks on the
// file itself) stays with its lock and side files, and so do folders whose names or owner
// records name a running process other than this one as their owner (spools of builds,
// staging and load folders). A folder goes only when that leaves it empty, its owner record
// last, with a record beside it meanwhile (as the package's own sweep writes it), so a kill
// between leaves a folder a later sweep still attributes. The tests are plain system calls: no
// interpreter object is touched.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "qm/qm.hpp"

using qm::P;

namespace {

namespace fs = std::filesystem;

struct Folder {
    std::string path;
    pid_t pid = 0;
    bool whole = true;                   // everything in it goes
    std::vector<std::string> names;      // else these entries only, then the folder once empty
    std::vector<std::string> prefixes;   // and the entries whose names begin with one of these
    std::string host_tag;                // the host part of owned folder names
    std::string owner_file;              // a package-named folder's owner record
    std::string lock_suffix;             // lock files of claimed databases
    std::vector<std::string> side_files; // files SQLite keeps beside a database
    bool keep_folder = false;            // the folder itself stays, even empty
    bool mine = false;                   // goes only while it shows this process made it
};

// The byte a claim locks on its file itself (quilmarest.data._owners._LOCK_BYTE).
constexpr off_t kLockByte = off_t(1) << 62;

bool ends_with(const std::string& s, const std::string& tail) {
    return !tail.empty() && s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The state and the start time (clock ticks since boot) of process `pid`, from /proc.
bool proc_stat(pid_t pid, char& state, std::string& start) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 20) return false;
    state = f[0].empty() ? '?' : f[0][0];
    start = f[19];
    return true;
}

// Whether the process `pid` that started at `start` (empty: not known) still runs.
bool running(pid_t pid, const std::string& start) {
    if (pid <= 0) return true;  // nothing is removed on a guess
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    char state = '?';
    std::string now;
    if (!proc_stat(pid, state, now)) return true;
    if (state == 'Z' || state == 'X') return false;
    return !all_digits(start) || now == start;
}

// The owner of an owned name "prefix~host~pid~start~tag": false when the name is not one.
bool owned_name(const std::string& name, const Folder& f, pid_t& pid, std::string& start) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = name.find('~', from)) != std::string::npos; from = at + 1)
        parts.push_back(name.substr(from, at - from));
    parts.push_back(name.substr(from));
    if (parts.size() != 5 || parts[1] != f.host_tag || !all_digits(parts[2])) return false;
    pid = static_cast<pid_t>(std::strtoll(parts[2].c_str(), nullptr, 10));
    start = parts[3];
    return true;
}

bool json_field(const std::string& text, const std::string& key, std::string& value);

// The process id a claim wrote into its lock file ({"pid": N, ...}), or 0.
pid_t lock_owner(int fd) {
    char buf[4096];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    std::string pid;
    if (n <= 0 || !json_field(std::string(buf, static_cast<size_t>(n)), "pid", pid) || !all_digits(pid))
        return 0;
    return static_cast<pid_t>(std::strtoll(pid.c_str(), nullptr, 10));
}

bool locked_here(dev_t dev, ino_t ino, const char* kind, long long start);

// Whether the lock file `path` is held locked by a claim of another process (the same test as
// the package's `lock_held`: a lock that cannot be taken now). This process's own claims, whose
// descriptors may still be open, are not in the way, also one whose owner is not written yet.
bool held_elsewhere(const std::string& path, pid_t me) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool held = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::flock(fd, LOCK_UN);
        else if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EACCES)
            held = !locked_here(st.st_dev, st.st_ino, "FLOCK", 0) && lock_owner(fd) != me;
    }
    ::close(fd);
    return held;
}

// Whether this process holds a lock of `kind` ("OFDLCK" for the claim lock on a file, "FLOCK"
// for the lock on a lock file) from `start` on the file (device, inode): its own open
// descriptors' locks, from /proc/self/fdinfo.
bool locked_here(dev_t dev, ino_t ino, const char* kind, long long start) {
    char tag[96];
    std::snprintf(tag, sizeof tag, "%02x:%02x:%llu %lld ", major(dev), minor(dev),
                  static_cast<unsigned long long>(ino), start);
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fdinfo", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path());
        for (std::string line; std::getline(in, line);)
            if (line.find(kind) != std::string::npos && line.find(tag) != std::string::npos)
                return true;
    }
    return false;
}

// Whether the regular file `path` is held by a claim of another process: the byte a claim
// locks on the file itself cannot be locked now, and not by this process.
bool file_held_elsewhere(const std::string& path) {
#ifdef F_OFD_GETLK
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool held = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        struct flock fl;
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = kLockByte;
        fl.l_len = 1;
        if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
            held = !locked_here(st.st_dev, st.st_ino, "OFDLCK", static_cast<long long>(kLockByte));
    }
    ::close(fd);
    return held;
#else
    (void)path;
    return false;
#endif
}

// ---- the package's JSON records (owner records, lock files): flat objects, read as Python's
// json module reads them. Strings are decoded (escapes undone, \uXXXX as UTF-8, a surrogate
// pair as one character, a lone \udc80..\udcff as the byte it stands for, as the package writes
// file names that are no UTF-8 with surrogateescape); other values keep their text.

class JsonReader {
public:
    explicit JsonReader(const std::string& text) : t_(text) {}

    // The fields of the object the text holds (the last of a repeated name); false when the
    // text is no JSON object.
    bool object(std::map<std::string, std::string>& fields) {
        space();
        if (!take('{')) return false;
        space();
        if (take('}')) return end();
        for (;;) {
            std::string key, value;
            space();
            if (!string(key)) return false;
            space();
            if (!take(':')) return false;
            space();
            if (at_ < t_.size() && t_[at_] == '"') {
                if (!string(value)) return false;
            } else if (!other(value)) {
                return false;
            }
            fields[key] = value;
            space();
            if (take('}')) return end();
            if (!take(',')) return false;
        }
    }

private:
    const std::string& t_;
    size_t at_ = 0;

    void space() {
        while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
    }
    bool take(char c) {
        if (at_ >= t_.size() || t_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool end() {
        space();
        return at_ == t_.size();
    }
    bool hex4(unsigned& u) {
        if (at_ + 4 > t_.size()) return false;
        u = 0;
        for (int i = 0; i < 4; ++i) {
            char c = t_[at_++];
            u <<= 4;
            if (c >= '0' && c <= '9') u |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') u |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') u |= unsigned(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    static void utf8(unsigned cp, std::string& out) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // A string at the reader's place, its escapes undone.
    bool string(std::string& out) {
        if (!take('"')) return false;
        for (;;) {
            if (at_ >= t_.size()) return false;
            unsigned char c = static_cast<unsigned char>(t_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;  // a control character, unescaped
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_ >= t_.size()) return false;
            char e = t_[at_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned u;
                    if (!hex4(u)) return false;
                    if (u >= 0xD800 && u < 0xDC00 && at_ + 6 <= t_.size() && t_[at_] == '\\' &&
                        t_[at_ + 1] == 'u') {
                        size_t back = at_;
                        at_ += 2;
                        unsigned low;
                        if (!hex4(low)) return false;
                        if (low >= 0xDC00 && low < 0xE000) {
                            utf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), out);
                            break;
                        }
                        at_ = back;
                    }
                    if (u >= 0xDC80 && u < 0xDD00)
                        out += static_cast<char>(u - 0xDC00);  // a byte that is no UTF-8
                    else if (u >= 0xD800 && u < 0xE000)
                        return false;  // a lone surrogate no file name holds
                    else
                        utf8(u, out);
                    break;
                }
                default: return false;
            }
        }
    }
    // A number, true, false or null (its text), or an array or object (skipped whole).
    bool other(std::string& out) {
        size_t from = at_;
        int depth = 0;
        while (at_ < t_.size()) {
            char c = t_[at_];
            if (c == '"') {
                std::string ignored;
                if (depth == 0 || !string(ignored)) return false;
                continue;
            }
            if (c == '[' || c == '{') ++depth;
            else if (c == ']' || c == '}') {
                if (depth == 0) break;
                --depth;
            } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'))
                break;
            ++at_;
        }
        if (depth != 0 || at_ == from) return false;
        out = t_.substr(from, at_ - from);
        return true;
    }
};

// The value of the field `key` of the JSON object `text` (a string decoded, else its text).
bool json_field(const std::string& text, const std::string& key, std::string& value) {
    std::map<std::string, std::string> fields;
    if (!JsonReader(text).object(fields)) return false;
    auto it = fields.find(key);
    if (it == fields.end()) return false;
    value = it->second;
    return true;
}

// The text of the owner record in the folder `path` (its first 4 KiB; empty when it is no
// regular file); false when it cannot be opened, errno telling why.
bool read_owner_text(const std::string& path, const Folder& f, std::string& text) {
    int fd = ::open((path + "/" + f.owner_file).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) text.assign(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// Whether the owner record in the folder `path` names a process, other than this one, that may
// still run: one of another host, or a running one of this host. A record that cannot be read
// names none (as the package's `read_owner` and `process_gone` tell it).
bool owner_record_live(const std::string& path, const Folder& f, pid_t me) {
    std::string text;
    if (!read_owner_text(path, f, text)) return false;
    std::string pid_text, start, host;
    if (!json_field(text, "pid", pid_text) || !all_digits(pid_text)) return false;
    json_field(text, "start", start);
    char name[256] = {0};
    if (!json_field(text, "host", host) || ::gethostname(name, sizeof name - 1) != 0 || host != name)
        return true;
    pid_t pid = static_cast<pid_t>(std::strtoll(pid_text.c_str(), nullptr, 10));
    return pid != me && running(pid, start);
}

// Whether the record `text` names this process on this host.
bool names_me(const std::string& text, pid_t me) {
    std::string pid_text, host;
    char name[256] = {0};
    if (!json_field(text, "pid", pid_text) || !all_digits(pid_text) || !json_field(text, "host", host) ||
        ::gethostname(name, sizeof name - 1) != 0 || host != name)
        return false;
    return static_cast<pid_t>(std::strtoll(pid_text.c_str(), nullptr, 10)) == me;
}

// ---- the record beside a folder (quilmarest.data._owners.write_beside): at the folder's name
// followed by the owner file's name, while the folder holds no owner record of its own.

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The text of the regular file `path` (its first 4 KiB), never read through a link, with its
// device and inode; false when there is none.
bool read_record(const std::string& path, std::string& text, struct stat& st) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        char buf[4096];
        ssize_t n = ::pread(fd, buf, sizeof buf, 0);
        ok = n >= 0;
        if (n > 0) text.assign(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

// Whether the record beside the folder `path` is one the package wrote there for it (it names
// the folder, the real folder it lies in, and its own device and inode): its text in `text`.
bool beside_is_record(const std::string& path, const Folder& f, std::string& text, struct stat& st) {
    if (!read_record(path + f.owner_file, text, st)) return false;
    fs::path p(path);
    char real[PATH_MAX];
    std::string folder, parent, dev, ino;
    if (!::realpath(p.parent_path().c_str(), real) || !json_field(text, "folder", folder) ||
        !json_field(text, "parent", parent) || !json_field(text, "dev", dev) || !json_field(text, "ino", ino))
        return false;
    return folder == p.filename().string() && parent == real && dev == std::to_string(st.st_dev) &&
           ino == std::to_string(st.st_ino);
}

// Writes the record beside the folder `path` for this process, prepared in a file of its own
// (locked while it is written) and linked into place; one the package wrote there before is
// replaced, any other file at that name is left as it is and nothing is written. Returns the
// device and inode of the record written.
bool write_beside(const std::string& path, const Folder& f, pid_t me, dev_t& dev, ino_t& ino) {
    const std::string beside = path + f.owner_file;
    std::string old;
    struct stat st;
    bool replace = false;
    if (::access(beside.c_str(), F_OK) == 0 || errno != ENOENT) {
        if (!beside_is_record(path, f, old, st)) return false;
        replace = true;
    }
    fs::path p(path);
    char real[PATH_MAX];
    char host[256] = {0};
    if (!::realpath(p.parent_path().c_str(), real) || ::gethostname(host, sizeof host - 1) != 0) return false;
    const std::string tmp = beside + "." + std::to_string(me) + "." +
                            std::to_string(static_cast<unsigned long long>(::pthread_self())) + ".tmp";
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0)
        fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::flock(fd, LOCK_EX);
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        char state = '?';
        std::string start;
        if (!proc_stat(me, state, start) || !all_digits(start)) start = "null";
        std::string text = "{\"pid\": " + std::to_string(me) + ", \"start\": " + start +
                           ", \"host\": " + json_text(host) + ", \"folder\": " +
                           json_text(p.filename().string()) + ", \"parent\": " + json_text(real) +
                           ", \"dev\": " + std::to_string(st.st_dev) + ", \"ino\": " +
                           std::to_string(st.st_ino) + "}";
        ok = ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    }
    bool linked = false;
    if (ok && !replace) {
        linked = ::link(tmp.c_str(), beside.c_str()) == 0;
        // a file system without hard links: the name is checked, then taken
        replace = !linked && errno != EEXIST && ::access(beside.c_str(), F_OK) != 0 && errno == ENOENT;
        ok = linked || replace;
    }
    if (ok && replace) ok = ::rename(tmp.c_str(), beside.c_str()) == 0;
    if (!ok || linked) ::unlink(tmp.c_str());
    ::close(fd);
    dev = st.st_dev;
    ino = st.st_ino;
    return ok;
}

// Removes the record beside the folder `path` when it is the file (dev, ino).
void drop_beside(const std::string& path, const Folder& f, dev_t dev, ino_t ino) {
    const std::string beside = path + f.owner_file;
    struct stat st;
    if (::lstat(beside.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) ::unlink(beside.c_str());
}

// Whether the folder `path` shows this process as its owner: its owner record names this
// process on this host, or, without a record, the record beside it does (written before the
// folder was made).
bool shows_me(const std::string& path, const Folder& f, pid_t me) {
    std::string text;
    if (!read_owner_text(path, f, text)) {
        if (errno != ENOENT) return false;
        struct stat st;
        std::string beside;
        return beside_is_record(path, f, beside, st) && names_me(beside, me);
    }
    return names_me(text, me);
}

bool listed(const std::string& name, const Folder& f) {
    for (const auto& n : f.names)
        if (name == n) return true;
    for (const auto& p : f.prefixes)
        if (!p.empty() && name.compare(0, p.size(), p) == 0) return true;
    return false;
}

// Removes from `path` what may go (all of it with `whole`, else the listed entries), then the
// folder when it is empty, its owner record last (with `beside`, with a record beside the
// folder meanwhile, so a kill between leaves a folder a later sweep attributes). Returns
// whether anything was kept because something uses it.
bool sweep_folder(const std::string& path, const Folder& f, bool whole, pid_t me, bool beside = false) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    std::vector<std::string> kept;
    for (const auto& e : entries) {
        std::string name = e.path().filename().string();
        std::string base;
        if (ends_with(name, f.lock_suffix) && held_elsewhere(e.path().string(), me))
            base = name.substr(0, name.size() - f.lock_suffix.size());
        else if (e.is_regular_file(ec) && !e.is_symlink(ec) && file_held_elsewhere(e.path().string()))
            base = name;  // its lock file gone (removed by hand), the file's own lock stays
        else
            continue;
        kept.push_back(base + f.lock_suffix);
        kept.push_back(base);
        for (const auto& x : f.side_files) kept.push_back(base + x);
    }
    bool busy = !kept.empty();
    bool has_owner_file = false;
    for (const auto& e : entries) {
        std::string name = e.path().filename().string();
        bool skip = false;
        for (const auto& k : kept) skip = skip || k == name;
        if (skip) continue;
        if (whole && name == f.owner_file) {
            has_owner_file = true;
            continue;
        }
        pid_t pid = 0;
        std::string start;
        bool owned = owned_name(name, f, pid, start);
        if (owned && pid != me && running(pid, start)) {
            busy = true;
            continue;
        }
        bool is_dir = e.is_directory(ec) && !e.is_symlink(ec);
        if (is_dir && !owned && owner_record_live(e.path().string(), f, me)) {
            busy = true;
            continue;
        }
        if (whole) {
            if (is_dir)
                busy = sweep_folder(e.path().string(), f, true, me) || busy;
            else
                fs::remove(e.path(), ec);
        } else if (listed(name, f)) {
            if (is_dir && owned) {
                Folder inner = f;  // a working folder of this process's: it goes whole
                inner.keep_folder = false;
                sweep_folder(e.path().string(), inner, true, me, true);
            } else
                fs::remove_all(e.path(), ec);
        }
    }
    // The owner record stays with what is kept, so that a later sweep finishes the work.
    dev_t dev = 0;
    ino_t ino = 0;
    bool wrote = false;
    if (has_owner_file && !busy) {
        wrote = beside && write_beside(path, f, me, dev, ino);
        fs::remove(fs::path(path) / f.owner_file, ec);
    }
    if (!f.keep_folder) ::rmdir(path.c_str());  // only when nothing else is left in it
    if (wrote) drop_beside(path, f, dev, ino);
    return busy;
}

// Removes the record beside the folder `path` that this process wrote when the folder is gone
// (one it was making when the interpreter ended its thread).
void drop_my_beside(const std::string& path, const Folder& f, pid_t me) {
    struct stat st;
    std::string text;
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
    if (beside_is_record(path, f, text, st) && names_me(text, me)) drop_beside(path, f, st.st_dev, st.st_ino);
}

class Registry {
public:
    void keep(const std::string& key, Folder f) {
        std::lock_guard<std::mutex> hold(lock_);
        folders_[key] = std::move(f);
    }
    void forget(const std::string& path) {
        std::lock_guard<std::mutex> hold(lock_);
        folders_.erase(path);
    }
    // Runs at the process's end, after the interpreter: no interpreter object is touched.
    ~Registry() {
        std::lock_guard<std::mutex> hold(lock_);
        const pid_t me = ::getpid();
        for (const auto& [key, f] : folders_)
            if (f.pid == me && (!f.mine || shows_me(f.path, f, me))) {
                sweep_folder(f.path, f, f.whole, me, !f.keep_folder);
                if (!f.keep_folder) drop_my_beside(f.path, f, me);
            }
    }

private:
    std::mutex lock_;
    std::map<std::string, Folder> folders_;
};

Registry registry;

// The bytes of a file name as the file system has them (names that are no UTF-8 too, which
// Python holds with surrogateescape).
std::string fs_bytes(py::handle name) {
    py::object bytes = py::reinterpret_borrow<py::object>(name);
    if (!PyBytes_Check(name.ptr())) {
        PyObject* b = PyUnicode_EncodeFSDefault(name.ptr());
        if (!b) qm::throw_pending();
        bytes = py::reinterpret_steal<py::object>(b);
    }
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string path_text(py::handle path) {
    PyObject* p = PyOS_FSPath(path.ptr());
    if (!p) qm::throw_pending();
    return fs_bytes(py::reinterpret_steal<py::object>(p));
}

std::vector<std::string> texts(py::handle seq) {
    std::vector<std::string> out;
    if (seq.is_none()) return out;
    for (py::handle item : seq) out.push_back(fs_bytes(py::str(item)));
    return out;
}

}  // namespace

QM_MODULE(_exitsweep) {
    m.set("keep",
          qm::Fn("keep", {P("path"), P("pid"), P("names").dflt(py::none()), P("prefixes").dflt(py::none()),
                          P("host_tag").kwonly(), P("owner_file").kwonly(), P("lock_suffix").kwonly(),
                          P("side_files").kwonly(), P("key").kwonly().dflt(py::none()),
                          P("mine").kwonly().dflt(py::bool_(false))},
                 [](qm::Args& a) -> py::object {
                     Folder f;
                     f.pid = static_cast<pid_t>(a[1].cast<long long>());
                     f.whole = a[2].is_none();
                     f.names = texts(a[2]);
                     f.prefixes = texts(a[3]);
                     f.host_tag = py::str(a[4]).cast<std::string>();
                     f.owner_file = py::str(a[5]).cast<std::string>();
                     f.lock_suffix = py::str(a[6]).cast<std::string>();
                     f.side_files = texts(a[7]);
                     f.path = path_text(a[0]);
                     // Under a key of its own (a file), the folder's listed entries go and the
                     // folder stays.
                     f.keep_folder = !a[8].is_none();
                     f.mine = PyObject_IsTrue(a[9].ptr()) == 1;
                     std::string key = f.keep_folder ? path_text(a[8]) : f.path;
                     registry.keep(key, std::move(f));
                     return py::none();
                 })
              .doc("Remove the folder `path` when the process `pid` ends: all of it, or with "
                   "`names` only those entries (and those beginning with one of `prefixes`), "
                   "then the folder when that leaves it empty. A database whose lock file (its "
                   "name and `lock_suffix`), or whose own claim lock, another process holds "
                   "stays, with its `side_files`; so do folders named "
                   "\"prefix~host_tag~pid~start~tag\", or whose `owner_file` names, a running "
                   "process other than this one, and `owner_file` while anything stays; a folder "
                   "loses its `owner_file` last, with a record beside it meanwhile (its name "
                   "followed by `owner_file`). With `key` (forgotten by it) the folder itself "
                   "stays. With `mine` the folder goes only while its `owner_file` (or, without "
                   "one, the record beside it) names this process.")
              .make());
    m.set("forget", qm::Fn("forget", {P("path")}, [](qm::Args& a) -> py::object {
                        registry.forget(path_text(a[0]));
                        return py::none();
                    })
                        .doc("The folder (or key) `path` no longer goes at the process's end.")
                        .make());
}
