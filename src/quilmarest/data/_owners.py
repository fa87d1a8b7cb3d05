"""Who owns a working folder or a database file.

A folder that a process makes for its own use (a service's cache directory, a staging folder
of a save or a load) carries an owner record: the process id, the process's start time and the
host, in its name or in a record file that also names the folder's place, device and inode. A
later process removes such folders once their owner is gone, so a killed process leaves
nothing behind for long, but only at the names the package gives them in that place and only
while they prove they are the folder the package made there (`proven_owner`): a folder moved
or copied elsewhere, or renamed, is never touched, nor is one whose owner still runs or whose
record cannot be read. While a folder holds no owner record (just made, or losing it as it
goes) a record beside it proves it (`write_beside`); a name alone proves nothing. A file a
record was being written in goes once its writer is gone (`remove_left_tmp`).

A database file at a default name is reused by a later data manager only when the folder's
record of made files (`MADE_RECORD`) names that very file, as it was when its manager let go
of it; a file at a free name a manager took instead goes with its service.

What is in use is never removed, by the package's sweeps and by the native one at a process's
end alike: a database that a data manager holds (its lock file locked, or the lock a claim
holds on the file itself, which stays when the lock file is removed by hand), with its lock
and side files, and a folder whose name or owner record names a process that still runs.

A database file is claimed by one data manager at a time through an exclusive lock on a lock
file beside it and, once the file exists, a lock on the file itself (one byte far past any data,
which neither SQLite nor HDF5 locks), so every name of one file (links, hard links) meets one
claim. The locks are the operating system's: they are released when their holder closes them or
dies, so a killed process never leaves a stale claim.

Every file read from a working directory, a cache folder or a save is opened without blocking
and checked to be a regular file before it is read: a pipe or a device in its place is refused
by name, never waited on.
"""

import contextlib
import errno
import itertools
import json
import os
import re
import shutil
import socket
import stat
import struct
import threading
import weakref

OWNER_FILE = ".quilmarest_owner"
LOCK_SUFFIX = ".lock"
# The mark a data manager puts in every database file it makes (SQLite's application id, an
# attribute of an HDF5 file's root group): "QMRT".
FILE_MARK = 0x514D5254
# The record a service save writes last: a folder holding one is a save, whose files are kept.
SAVE_RECORD = "save_record.json"

_O_NONBLOCK = getattr(os, "O_NONBLOCK", 0)
_O_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_O_CLOEXEC = getattr(os, "O_CLOEXEC", 0)


# ---------------------------------------------------------------- regular files


class NotRegularFileError(ValueError):
    """A path the package reads that holds a pipe, a device, a socket or a folder instead of a
    regular file."""


def file_kind(mode):
    for test, kind in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a pipe (FIFO)"),
                       (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISLNK, "a link")):
        if test(mode):
            return kind
    return "not a regular file"


def not_regular(path, mode, what="file"):
    """The error for `path` (the `what` the package reads) that is not a regular file."""
    return NotRegularFileError(f"The {what} {os.fspath(path)} is {file_kind(mode)}, not a "
                               f"regular file; it is refused (move it away).")


def open_regular(path, flags=os.O_RDONLY, *, follow=True, what="file", mode=0o644, dir_fd=None):
    """A descriptor of the regular file `path`, opened without blocking (a pipe or a device in
    its place is never waited on) and checked through the descriptor. Anything else raises
    `NotRegularFileError` naming it; with `follow` False a link is refused (OSError ELOOP)."""
    flags |= _O_NONBLOCK | _O_CLOEXEC | (0 if follow else _O_NOFOLLOW)
    try:
        fd = os.open(path, flags, mode, dir_fd=dir_fd)
    except OSError as e:
        if e.errno == errno.EISDIR:
            raise not_regular(path, stat.S_IFDIR, what) from None
        if e.errno == errno.ENXIO:  # a socket, or a pipe with no reader opened for writing
            try:
                kind = os.stat(path, dir_fd=dir_fd, follow_symlinks=follow).st_mode
            except OSError:
                kind = stat.S_IFIFO
            raise not_regular(path, kind, what) from None
        raise
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise not_regular(path, st.st_mode, what)
    except BaseException:
        os.close(fd)
        raise
    return fd


def read_regular(path, what="file", limit=-1):
    """The bytes of the regular file `path` (at most `limit`), read without blocking."""
    fd = open_regular(path, what=what)
    with os.fdopen(fd, "rb") as f:
        return f.read(limit)


# ---------------------------------------------------------------- processes


def _proc_stat(pid):
    """The fields of /proc/<pid>/stat after the command name (state first), or None where the
    system does not tell (not Linux) or the process does not exist."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read().decode("ascii", "replace")
    except OSError:
        return None
    # The command name is in parentheses and may hold blanks and parentheses itself.
    return text[text.rfind(")") + 2:].split()


def _start_time(pid):
    """The start time of process `pid` in clock ticks since boot, or None."""
    fields = _proc_stat(pid)
    try:
        return int(fields[19])
    except (TypeError, IndexError, ValueError):
        return None


def _host():
    try:
        return socket.gethostname()
    except OSError:
        return ""


def this_process():
    """The owner record of the calling process."""
    pid = os.getpid()
    return {"pid": pid, "start": _start_time(pid), "host": _host()}


def process_gone(owner):
    """True when the process of the owner record `owner` no longer runs on this host. False
    when it may still run, when the record belongs to another host, and when the record is
    not one (nothing is removed on a guess)."""
    if not isinstance(owner, dict):
        return False
    pid = owner.get("pid")
    if not isinstance(pid, int) or isinstance(pid, bool) or pid <= 0:
        return False
    if owner.get("host") != _host():
        return False
    if pid == os.getpid():
        return owner.get("start") is not None and owner.get("start") != _start_time(pid)
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except (PermissionError, OSError):
        pass
    fields = _proc_stat(pid)
    if fields and fields[0] in ("Z", "X"):
        return True  # ended, not yet reaped
    start = owner.get("start")
    # A running process with another start time took over the id of the owner.
    if start is None:
        return False
    now = _start_time(pid)
    return now is not None and now != start


# ---------------------------------------------------------------- owned folders


def write_owner(folder, at=None, **extra):
    """Marks `folder` as owned by the calling process (written whole, then renamed into
    place, so a reader never sees half a record). The record names the folder's place (`at`,
    where it is renamed to, else where it is; with `at`, also where it is prepared) and its
    device and inode: a folder moved or copied elsewhere no longer proves itself by it."""
    st = os.stat(os.fspath(folder), follow_symlinks=False)
    record = dict(this_process(), path=_key(at if at is not None else folder),
                  dev=st.st_dev, ino=st.st_ino, **extra)
    if at is not None:
        record["prepared"] = _key(folder)
    _write_whole(os.path.join(os.fspath(folder), OWNER_FILE), json.dumps(record).encode(),
                 "owner record of the package's working folder")
    return record


class DiskFullError(OSError, RuntimeError):
    """A write refused for want of room on its disk (an OSError of ENOSPC or EDQUOT), its
    message naming the file and what it is: the HDF5 data manager's file (also a RuntimeError,
    as HDF5's own error of it was), or a file of the package's own (a lock file, an owner
    record, a record of made files)."""


DiskFullError.__module__ = "quilmarest.data"  # where users import it from


_NO_SPACE = (errno.ENOSPC, errno.EDQUOT)


@contextlib.contextmanager
def named_no_space(path, what, left, of=""):
    """Runs the block that writes the file `path` (the package's `what`, `of` what it is);
    the system's refusal of it for want of room comes out naming the file, what it is and
    `left` (what the failed write left: as it was)."""
    try:
        yield
    except DiskFullError:
        raise
    except OSError as e:
        if e.errno not in _NO_SPACE:
            raise
        raise DiskFullError(e.errno, f"The {what} {os.fspath(path)}{of} could not be written: "
                                     f"no space left on its disk ({e.strerror}). {left} Free "
                                     f"space on its disk and run again.") from e


def _write_whole(path, data, what, replace=True, mode=0o644):
    """Writes `data` (bytes, or a function of the new file's `os.stat` result giving them) to
    a new file beside `path`, then renames it to `path` (with `replace` False, links it there:
    FileExistsError when that name is taken): a reader finds the earlier content or the new
    one, whole, and a kill at any moment leaves one of them. The new file is locked by its
    writer while it is written (`remove_left_tmp`). `mode` is the new file's, less the umask."""
    folder = os.path.dirname(os.path.abspath(path))
    with named_no_space(path, what, "Nothing of the write is left there: what was there is as "
                                    "it was.", f" (in the folder {folder})"):
        _write_new(path, data, what, replace, mode)


def _write_new(path, data, what, replace, mode=0o644):
    tmp, fd = _new_tmp(path, what, mode)
    try:
        if callable(data):
            data = data(os.fstat(fd))
        with os.fdopen(fd, "wb", closefd=False) as f:
            f.write(data)
        if replace:
            os.replace(tmp, path)
        else:
            try:
                os.link(tmp, path)
            except OSError as e:
                if e.errno not in _NO_LINKS:
                    raise
                # a file system without hard links: the name is checked, then taken
                if os.path.lexists(path):
                    raise FileExistsError(errno.EEXIST, "exists", path) from None
                os.rename(tmp, path)
            else:
                os.unlink(tmp)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    finally:
        os.close(fd)


_NO_LINKS = (errno.EPERM, errno.ENOTSUP, getattr(errno, "EOPNOTSUPP", errno.ENOTSUP),
             errno.EMLINK, errno.ENOSYS)
# A file a writer prepares beside the file it writes whole: the name, the writer's process
# and thread ids.
_TMP_NAME = re.compile(r"(?P<base>.+)\.(?P<pid>[0-9]+)\.(?P<tid>[0-9]+)\.tmp", re.S)


def _new_tmp(path, what, mode=0o644):
    """A new file at the name `_write_whole` prepares `path` under in this thread, locked until
    its descriptor is closed."""
    tmp = f"{path}.{os.getpid()}.{threading.get_ident()}.tmp"
    while True:
        try:
            fd = open_regular(tmp, os.O_RDWR | os.O_CREAT | os.O_EXCL, follow=False, what=what,
                              mode=mode)
            break
        except FileExistsError:
            # left by a process that had this id before (one thread writes one at a time)
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass
    if _fcntl is not None:
        try:
            _fcntl.flock(fd, _fcntl.LOCK_EX)
        except OSError:
            pass  # a file system without locks: its name's process id still tells
        except BaseException:
            os.close(fd)
            os.unlink(tmp)
            raise
    return tmp, fd


# Seconds by which a process must have started after a file was last written to show that it
# is not the file's writer (the clock the start is told by is coarser than the file's).
_REUSED_AFTER = 2.0


def _started_at(fields):
    """The time (seconds since the epoch) the process whose /proc stat `fields` these are
    started, or None."""
    try:
        ticks = int(fields[19])
        hz = os.sysconf("SC_CLK_TCK")
        with open("/proc/stat", "rb") as f:
            boot = next(int(line.split()[1]) for line in f if line.startswith(b"btime "))
    except (OSError, ValueError, IndexError, TypeError, StopIteration):
        return None
    return boot + ticks / hz


def writer_gone(pid, st):
    """True when the process `pid` that wrote a file (its `os.stat` result `st`) no longer
    runs: no process has that id, or the one that has it now started after the file was last
    written (the id went to another process). False when that cannot be told."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        pass
    fields = _proc_stat(pid)
    if not fields:
        return False
    if fields[0] in ("Z", "X"):
        return True
    started = _started_at(fields)
    return started is not None and \
        started > max(st.st_mtime, st.st_ctime) + _REUSED_AFTER


def remove_left_tmp(path, bases):
    """Removes `path` when it is a file `_write_whole` prepared (its name one of `bases`, a
    process id, a thread id and ".tmp") that its writer left: nobody holds its lock and the
    process its name gives is gone (`writer_gone`). A file being written, a link and anything
    else stay. Returns whether it went."""
    path = os.fspath(path)
    found = _TMP_NAME.fullmatch(os.path.basename(path))
    if found is None or found.group("base") not in bases:
        return False
    try:
        fd = open_regular(path, os.O_RDONLY, follow=False)
    except (OSError, NotRegularFileError):
        return False
    try:
        st = os.fstat(fd)
        if _fcntl is not None:
            try:
                _fcntl.flock(fd, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
            except OSError:
                return False  # its writer is writing it
        if not writer_gone(int(found.group("pid")), st):
            return False
        now = os.lstat(path)
        if (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino):
            return False
        os.unlink(path)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def remove_left_tmps(folder, base):
    """Removes from `folder` the files prepared for `base` there that their writers left
    (`remove_left_tmp`). Returns the removed files."""
    removed = []
    try:
        entries = list(os.scandir(os.fspath(folder)))
    except OSError:
        return removed
    for entry in entries:
        if entry.name.startswith(base + ".") and remove_left_tmp(entry.path, (base,)):
            removed.append(entry.path)
    return removed


def _host_tag():
    import hashlib

    return hashlib.sha256(_host().encode()).hexdigest()[:8]


def _owned_name(prefix):
    """A folder name that carries its owner: made in one step, it is never seen without one."""
    import uuid

    return owned_prefix(prefix) + uuid.uuid4().hex[:8]


def owned_prefix(prefix):
    """The beginning of the names `make_owned_dir` gives folders of `prefix` in this process."""
    me = this_process()
    start = me["start"] if me["start"] is not None else "x"
    return f"{prefix}~{_host_tag()}~{me['pid']}~{start}~"


def _owner_from_name(name):
    parts = name.split("~")
    if len(parts) != 5 or parts[1] != _host_tag() or not parts[2].isdigit():
        return None
    return {"pid": int(parts[2]), "start": int(parts[3]) if parts[3].isdigit() else None,
            "host": _host()}


def read_owner(folder):
    """The owner record of `folder` (its owner file, or the owner its name carries), or None
    when it has none or it cannot be read."""
    data = read_nofollow(os.path.join(os.fspath(folder), OWNER_FILE), 4096)
    if data is None:
        return _owner_from_name(os.path.basename(os.fspath(folder)))
    try:
        record = json.loads(data.decode("utf-8"))
    except ValueError:
        return None
    return record if isinstance(record, dict) else None


def proven_owner(folder):
    """The owner of `folder` when the folder proves the package made it there: its owner
    record names this very folder (its place, or the place it was prepared in, its device and
    inode; a copy or a moved folder does not). None else: a name alone proves nothing."""
    folder = os.fspath(folder)
    data = read_nofollow(os.path.join(folder, OWNER_FILE), 4096)
    if data is None:
        return None
    try:
        record = json.loads(data.decode("utf-8"))
        st = os.stat(folder, follow_symlinks=False)
    except (ValueError, UnicodeDecodeError, OSError):
        return None
    if not isinstance(record, dict) or record.get("dev") != st.st_dev or \
            record.get("ino") != st.st_ino:
        return None
    if _key(folder) not in (record.get("path"), record.get("prepared")):
        return None
    return record


def read_nofollow(path, limit=-1):
    """The bytes of the regular file `path` (at most `limit`), never read through a link;
    None when it is missing, a link or not a file."""
    try:
        fd = open_regular(path, follow=False)
    except (OSError, NotRegularFileError):
        return None
    try:
        with os.fdopen(fd, "rb") as f:
            return f.read(limit)
    except OSError:
        return None


def make_owned_dir(parent, prefix, at_exit=False, at=None):
    """A new folder under `parent` (made when missing) whose name begins with `prefix` and
    names the calling process as its owner, with an owner record that proves it was made
    there (naming `at` too, where it is to be renamed to). A record beside it proves it the
    package's until its own is written (`write_beside`), so a kill at any moment leaves nothing
    a later sweep cannot attribute. With `at_exit` it goes at the process's end unless it is
    let go of (`_exit_sweep().forget`) before."""
    for attempt in itertools.count():
        os.makedirs(os.fspath(parent), exist_ok=True)
        folder = os.path.join(os.fspath(parent), _owned_name(prefix))
        try:
            beside = write_beside(folder, fresh=True)
        except FileNotFoundError:
            # the parent was removed meanwhile (by another program): made again above
            if attempt >= 100:
                raise
            continue
        if beside is None:
            continue  # a file of another's has that name
        if at_exit:
            _goes_at_exit(folder)
        made = False
        try:
            with named_no_space(folder, "package's working folder", "Nothing of it is left "
                                "there."):
                os.mkdir(folder, 0o700)
            made = True
        except (FileExistsError, FileNotFoundError):
            if attempt >= 100:
                raise
            continue
        finally:
            if not made:
                if at_exit:
                    _exit_sweep().forget(_key(folder))
                drop_beside(folder, beside)
        try:
            write_owner(folder, at=at)
        except BaseException:
            remove_tree(folder)
            raise
        finally:
            drop_beside(folder, beside)
        return folder


# ---------------------------------------------------------------- records beside folders

# The record beside a working folder (at the folder's name followed by OWNER_FILE) while the
# folder holds no owner record of its own: written before the folder is made, and before its
# own record is removed when it goes. It names the process that writes it, the folder, the
# folder it lies in, and its own device and inode: a copy or a file moved there proves nothing.


_BESIDE_WHAT = "owner record beside the package's working folder"


def _beside(folder):
    return os.fspath(folder) + OWNER_FILE


def write_beside(folder, fresh=False):
    """Writes the record beside `folder` for the calling process. Returns its (device, inode),
    or None when a file at that name is not such a record (it is left as it is) or, with
    `fresh`, when anything is there."""
    folder = os.fspath(folder)
    parent, name = os.path.split(folder)
    base = dict(this_process(), folder=name, parent=_key(parent or "."))
    written = []

    def record(st):
        written.append((st.st_dev, st.st_ino))
        # names as the file system gives them (the native sweep reads them so)
        return json.dumps(dict(base, dev=st.st_dev, ino=st.st_ino),
                          ensure_ascii=False).encode("utf-8", "surrogateescape")

    try:
        _write_whole(_beside(folder), record, _BESIDE_WHAT, replace=False)
    except FileExistsError:
        if fresh or beside_record(folder) is None:
            return None
        written.clear()
        _write_whole(_beside(folder), record, _BESIDE_WHAT)
    return written[-1]


def drop_beside(folder, key):
    """Removes the record beside `folder` that `write_beside` wrote (`key`), if it is still
    that file."""
    if key is None:
        return
    path = _beside(folder)
    try:
        st = os.lstat(path)
        if (st.st_dev, st.st_ino) == key:
            os.unlink(path)
    except OSError:
        pass


def beside_record(folder):
    """The record beside `folder` when it proves the package wrote it there for that folder
    (`write_beside`), else None."""
    folder = os.fspath(folder)
    try:
        fd = open_regular(_beside(folder), follow=False)
    except (OSError, NotRegularFileError):
        return None
    try:
        st = os.fstat(fd)
        data = os.pread(fd, 4096, 0)
    except OSError:
        return None
    finally:
        os.close(fd)
    try:
        record = json.loads(data.decode("utf-8", "surrogateescape"))
    except ValueError:
        return None
    parent, name = os.path.split(folder)
    if not isinstance(record, dict) or record.get("folder") != name or \
            record.get("parent") != _key(parent or ".") or record.get("dev") != st.st_dev or \
            record.get("ino") != st.st_ino:
        return None
    return record


def _beside_safe(folder):
    """`write_beside` for a folder about to lose its owner record; None when it cannot be
    written (the folder then goes without it)."""
    try:
        return write_beside(folder)
    except (OSError, NotRegularFileError):
        return None


def _goes_at_exit(folder):
    """Registers `folder` with the native sweep at the process's end, to go only while its
    owner record (or, before that is written, the record beside it) names this process."""
    _exit_sweep().keep(_key(folder), os.getpid(), host_tag=_host_tag(), owner_file=OWNER_FILE,
                       lock_suffix=LOCK_SUFFIX, side_files=list(DB_SIDE_FILES), mine=True)


def make_owned_dir_named(path):
    """Makes the folder `path` (and its parents) marked as owned by the calling process: it is
    prepared under a name that carries the owner and renamed into place, so a kill at any
    moment leaves nothing that a later sweep cannot attribute. An existing folder is no error
    (and is not marked). Returns True when the folder was made here."""
    path = os.fspath(path)
    parent = os.path.dirname(path)
    # Both names go at the process's end until the folder is handed on (a thread the
    # interpreter ends meanwhile leaves nothing), each only while it is this process's.
    tmp = make_owned_dir(parent, ".", at_exit=True, at=path)
    try:
        _goes_at_exit(path)
        os.rename(tmp, path)
    except OSError:
        _exit_sweep().forget(_key(path))
        remove_owned(tmp)
        os.makedirs(path, exist_ok=True)
        return False
    finally:
        _exit_sweep().forget(_key(tmp))
    return True


def make_cache_folder(path, root):
    """`make_owned_dir_named` for the cache folder `path` the package names for a service
    under `root`, its working directory: a working directory this process cannot write is
    named in the error (`unwritable`), not the folders the package makes in it."""
    try:
        return make_owned_dir_named(path)
    except OSError as e:
        if e.errno not in _UNWRITABLE:
            raise
        raise unwritable(root, e, f"the service keeps its working files there, in {CACHE_ROOT}",
                         "a working_directory (or a cache_dir) this process can write") from None


_UNWRITABLE = (errno.EACCES, errno.EPERM, errno.EROFS)


def unwritable(folder, err, kept, give="a folder this process can write"):
    """The error for the folder `folder`, as its user gave it, that this process cannot write:
    `err` is the error met there (or in a folder in it or above it, which the text adds), `kept`
    what the package keeps there and `give` what the user may give instead."""
    folder = os.fspath(folder)
    detail = err.strerror or str(err)
    failed = err.filename
    if isinstance(failed, (str, bytes, os.PathLike)):
        where = os.path.dirname(os.path.abspath(os.fsdecode(failed)))
        if where != os.path.abspath(folder):
            detail += f" in {where}"
    return PermissionError(err.errno, f"The folder {folder} cannot be written ({detail}): "
                           f"{kept}. Give {give}, or make this one writable", folder)


# Owned folders this process works in now (spools of builds, staging folders of saves): kept
# when another service of this process that shares their folder ends.
_working_dirs = set()
_working_lock = threading.Lock()


def make_working_dir(parent, prefix, kept="the package makes its working folders there",
                     give="a folder this process can write"):
    """`make_owned_dir`, for a folder this process works in until `drop_working_dir`. A
    `parent` this process cannot write is named in the error (`unwritable`, with `kept` and
    `give`), not the folder made in it."""
    try:
        folder = make_owned_dir(parent, prefix)
    except OSError as e:
        if e.errno not in _UNWRITABLE:
            raise
        raise unwritable(parent, e, kept, give) from None
    with _working_lock:
        _working_dirs.add(_key(folder))
    return folder


def drop_working_dir(folder):
    """Removes a folder that `make_working_dir` made (`remove_owned`)."""
    try:
        remove_owned(folder)
    finally:
        with _working_lock:
            _working_dirs.discard(_key(folder))


def remove_owned(folder):
    """Removes the folder `folder` the package made with everything in it, its owner record
    last and a record beside it meanwhile (`write_beside`): a kill at any moment leaves a
    folder that still shows whose it is, for a later sweep."""
    try:
        entries = [e.path for e in os.scandir(folder) if e.name != OWNER_FILE]
    except (FileNotFoundError, NotADirectoryError):
        entries = []
    for path in entries:
        remove_tree(path)
    record = os.path.join(folder, OWNER_FILE)
    key = _beside_safe(folder) if os.path.lexists(record) else None
    try:
        remove_tree(record)
        remove_tree(folder)
    finally:
        drop_beside(folder, key)


def remove_tree(path):
    """Removes `path` with everything under it; links are removed, never followed."""
    path = os.fspath(path)
    try:
        if os.path.islink(path) or not os.path.isdir(path):
            os.unlink(path)
        else:
            shutil.rmtree(path)
    except FileNotFoundError:
        pass


def sweep(root, prefixes, on_gone=None, named=None):
    """Removes the folders directly under `root` at the names the package gives there (names
    beginning with one of `prefixes`, or for which `named(name)` is true) that prove the
    package made them there (`proven_owner`) and whose owner is gone. `on_gone(folder,
    record)` runs first for each (to put back what the folder holds); when it raises, the
    folder stays. What a live data manager or a running process still uses in such a folder
    stays, and the folder with it. A folder without its owner record goes only when the record
    beside it (`beside_record`) shows the package had it, its writer is gone and it holds
    nothing else (`_unrecorded_left`); records beside folders and the files they were prepared
    in that their writers left go too. Any other folder is never touched. Returns the removed
    folders."""
    removed = []
    prefixes = tuple(prefixes)

    def ours(name):
        return bool(name) and (name.startswith(prefixes) or
                               (named is not None and named(name)))

    try:
        entries = list(os.scandir(os.fspath(root)))
    except OSError:
        return removed
    besides = []
    for entry in entries:
        name = entry.name
        if name.endswith(OWNER_FILE) and ours(name[:-len(OWNER_FILE)]):
            besides.append(name[:-len(OWNER_FILE)])
            continue
        left = _TMP_NAME.fullmatch(name)
        if left is not None and left.group("base").endswith(OWNER_FILE) and \
                ours(left.group("base")[:-len(OWNER_FILE)]):
            remove_left_tmp(entry.path, (left.group("base"),))
            continue
        if not ours(name):
            continue
        try:
            if not entry.is_dir(follow_symlinks=False):
                continue
        except OSError:
            continue
        folder, record = entry.path, proven_owner(entry.path)
        if record is None:
            if _unrecorded_left(folder):
                removed.append(folder)
            continue
        if not process_gone(record):
            continue
        try:
            if on_gone is not None:
                on_gone(folder, record)
            if _remove_entries(folder, whole=True, beside=True) is None:
                removed.append(folder)
        except OSError:
            continue
    for name in besides:
        # a record beside a folder that is not there (any more), its writer gone
        folder = os.path.join(os.fspath(root), name)
        if not os.path.lexists(folder):
            _drop_left_beside(folder)
    return removed


def _drop_left_beside(folder):
    record = beside_record(folder)
    if record is not None and process_gone(record):
        drop_beside(folder, (record["dev"], record["ino"]))


def _unrecorded_left(folder):
    """Removes `folder` when it is one the package had there and a process left without its
    owner record (killed before it wrote it, or after it removed it): the record beside it
    shows that (`beside_record`), the process that wrote that record is gone, and the folder
    holds nothing, or only owner records begun that their writers left. Returns whether it
    went."""
    record = beside_record(folder)
    if record is None or not process_gone(record):
        return False
    try:
        for name in os.listdir(folder):
            if not remove_left_tmp(os.path.join(folder, name), (OWNER_FILE,)):
                return False
        os.rmdir(folder)
    except OSError:
        return False
    drop_beside(folder, (record["dev"], record["ino"]))
    return True


def _service_folder_name(name):
    """Whether `name` is one `_make_cache_dir` gives a service's folder in the cache root:
    the service's save name, "_" and eight hexadecimal digits."""
    import re

    return re.fullmatch(r"[^.~][^~]*_[0-9a-f]{8}", name) is not None


def sweep_cache_root(root):
    """Removes from the cache root `root` the services' folders (and the folders prepared for
    them) that killed processes left."""
    return sweep(root, (".~",), named=_service_folder_name)


def sweep_cache_dir(folder):
    """Removes from the cache folder `folder` the spools and staging folders that killed
    processes left, and the records of made files they had begun to write."""
    remove_left_tmps(folder, MADE_RECORD)
    return sweep(folder, tuple(p + "~" for p in _WORKING_PREFIXES))


def _owned_folders(root):
    """(folder, owner record or None) of every folder directly under `root` (links skipped)."""
    try:
        entries = list(os.scandir(os.fspath(root)))
    except OSError:
        return
    for entry in entries:
        try:
            if not entry.is_dir(follow_symlinks=False):
                continue
        except OSError:
            continue
        yield entry.path, read_owner(entry.path)


# ---------------------------------------------------------------- services' cache folders

CACHE_ROOT = ".quilmarest_cache"
# What a service makes in its cache folder besides its data manager's files: the owner record
# of a folder the package named, the copy a load reads (in the folder the load made), and
# folders whose names carry this process as their owner (`make_working_dir`): the spools of
# builds of several trees and the staging folders of saves to a cloud store.
SPOOL_DIR = "spool"
LOAD_COPY = "saved_service"
CLOUD_STAGE_PREFIX = "save_"
_WORKING_PREFIXES = (SPOOL_DIR, CLOUD_STAGE_PREFIX)
# The files SQLite keeps beside an open database.
DB_SIDE_FILES = ("-wal", "-shm", "-journal")

# Cache folders that `_make_cache_dir` named (and made) in this process and not yet handed to
# a service: a service owns its folder only when it got it from there (or found it empty).
_named_caches = set()
# The cache folders of the services alive in this process, whoever named them:
# path -> {id(service): (process id, weak service, owned)}. An owned folder goes at its
# service's end (or the process's).
_live_caches = {}
_caches_lock = threading.Lock()


def _key(path):
    return os.path.realpath(os.path.abspath(os.fspath(path)))


def note_named_cache(path):
    """Records `path` as a cache folder that `_make_cache_dir` named (and made) itself."""
    with _caches_lock:
        _named_caches.add(_key(path))


def take_named_cache(path):
    """True (once) when `path` is a cache folder that `note_named_cache` recorded."""
    key = _key(path)
    with _caches_lock:
        if key in _named_caches:
            _named_caches.discard(key)
            return True
    return False


def holds_nothing(path):
    """True when the folder `path` is missing or empty."""
    try:
        with os.scandir(os.fspath(path)) as entries:
            return next(entries, None) is None
    except FileNotFoundError:
        return True
    except OSError:
        return False


def _exit_sweep():
    from quilmarest.data import _exitsweep

    return _exitsweep


def hold_cache(path, service, owned=True, whole=True):
    """Records `path` as the cache folder of the live `service` (a save into it is refused).
    An `owned` folder goes at the service's end, and at the process's end if the service is
    alive then: all of it when the package named it (`whole`), else only what the service and
    its data manager made there, and the folder once that leaves it empty; what a live data
    manager or a running process uses there stays (`remove_made`)."""
    key = _key(path)
    pid = os.getpid()
    with _caches_lock:
        # services gone since are forgotten
        for folder in list(_live_caches):
            held = _live_caches[folder]
            for k in [k for k, (_, ref, _) in held.items() if ref() is None]:
                del held[k]
            if not held:
                del _live_caches[folder]
        _live_caches.setdefault(key, {})[id(service)] = (pid, weakref.ref(service),
                                                         bool(owned))
    manager = getattr(service, "data_manager", None)
    if owned:
        names = prefixes = None
        if not whole:
            names, prefixes = made_names(key, manager)
        _exit_sweep().keep(key, pid, names, prefixes, host_tag=_host_tag(),
                           owner_file=OWNER_FILE, lock_suffix=LOCK_SUFFIX,
                           side_files=list(DB_SIDE_FILES))
        return
    taken = getattr(manager, "__dict__", {}).get("_taken_name")
    if taken:
        # a file the manager took at a free name of its own goes with it, the folder stays
        base = os.path.basename(taken)
        _exit_sweep().keep(os.path.dirname(taken), pid,
                           [base, base + LOCK_SUFFIX] + [base + x for x in DB_SIDE_FILES], [],
                           host_tag=_host_tag(), owner_file=OWNER_FILE,
                           lock_suffix=LOCK_SUFFIX, side_files=list(DB_SIDE_FILES), key=taken)


def release_cache(path, service=None, left=False):
    """Forgets the cache folder `path` of `service` (of every service when None): removed by
    its service, or no longer its. With `left` (what was in use there stayed) it still goes
    at the process's end. The cache root it stood in stays, even empty: other services of this
    or another process share it."""
    key = _key(path)
    with _caches_lock:
        _named_caches.discard(key)
        held = _live_caches.get(key, {})
        gone = held.pop(id(service), None) if service is not None else None
        if service is None:
            held.clear()
        if not held:
            _live_caches.pop(key, None)
    if service is None or (gone is not None and gone[2] and not left):
        _exit_sweep().forget(key)


def _held(key, owned_only):
    with _caches_lock:
        held = list(_live_caches.get(key, {}).values())
    me = os.getpid()
    # A folder of a service copied into a forked child is live too: its parent runs it.
    return any(ref() is not None and (not owned_only or (owned and pid == me))
               for pid, ref, owned in held)


def service_folder_of(path):
    """The folder holding `path` (itself or one above it) that belongs to a service or to a
    process: a folder with an owner record (cache, staging and load folders), which goes with
    its process. None when there is none."""
    folder = _key(path)
    while True:
        if read_owner(folder) is not None:
            return folder
        up = os.path.dirname(folder)
        if up == folder:
            return None
        folder = up


def service_entry_of(path):
    """The file or folder that `path` is or lies inside (itself or one above it) which a
    live service or a running process works with: a database a data manager holds (its lock
    file locked), with its lock and side files; what a live service of this process made in
    its cache folder; a spool or staging folder of a running process. None when there is
    none."""
    made = set()
    with _caches_lock:
        held = [(key, [ref for _, ref, _ in services.values()])
                for key, services in _live_caches.items()]
    for folder, refs in held:
        for ref in refs:
            service = ref()
            if service is not None:
                names, _ = made_names(folder, getattr(service, "data_manager", None))
                made.update(os.path.join(folder, n) for n in names)
    at = _key(path)
    while True:
        if _service_entry(at, made):
            return at
        up = os.path.dirname(at)
        if up == at:
            return None
        at = up


def _service_entry(path, made):
    if path in made or lock_held(path + LOCK_SUFFIX):
        return True
    for tail in (LOCK_SUFFIX,) + DB_SIDE_FILES:
        if path.endswith(tail) and lock_held(path[:-len(tail)] + LOCK_SUFFIX):
            return True
    record = _owner_from_name(os.path.basename(path))
    return record is not None and os.path.lexists(path) and _in_use(path, record)


def live_cache_in(path):
    """A folder in `path` (at any depth) that a live service of this process uses as its cache
    folder, that a running process owns (directly in `path` or in its cache root), or that
    holds a database a data manager holds now; None when there is none."""
    root = _key(path)
    with _caches_lock:
        keys = list(_live_caches)
    for key in sorted(keys):
        if (key == root or key.startswith(root.rstrip(os.sep) + os.sep)) and \
                _held(key, owned_only=False):
            return key
    found = _owned_live_in(path)
    return found if found is not None else _held_database_in(path)


def _owned_live_in(path):
    for folder, record in _owned_folders(path):
        if _held(_key(folder), owned_only=True) or (record is not None and
                                                    not process_gone(record)):
            return folder
        if record is None and os.path.basename(folder) == CACHE_ROOT:
            inner = _owned_live_in(folder)
            if inner is not None:
                return inner
    return None


def _held_database_in(path):
    """The folder under `path` (itself included; links not followed) holding a file that a
    data manager holds now (its lock file is locked), or None."""
    for folder, _, files in os.walk(os.fspath(path)):
        for name in files:
            if name.endswith(LOCK_SUFFIX) and lock_held(os.path.join(folder, name)):
                return folder
    return None


def made_names(folder, manager):
    """(names, name prefixes) of the entries of the cache folder `folder` that its service
    made: the files its data manager keeps there (the database, its lock file and the files
    SQLite keeps beside it) and this process's spools and staging folders."""
    names = []
    folder = _key(folder)
    for path in _manager_files(manager):
        if os.path.dirname(path) == folder:
            base = os.path.basename(path)
            names += [base, base + LOCK_SUFFIX] + [base + x for x in DB_SIDE_FILES]
    if names:
        names.append(MADE_RECORD)
    return names, [owned_prefix(p) for p in _WORKING_PREFIXES]


def _manager_files(manager):
    """The real paths of the files the data manager `manager` keeps (none in memory)."""
    files = []
    claim = getattr(manager, "__dict__", {}).get("_file_claim")
    if claim is not None:
        files.append(claim.path)
    try:
        schema = manager.schema
    except Exception:
        schema = None
    if schema is not None and not getattr(schema, "in_memory", False):
        for attr in ("db_file", "h5_file"):
            try:
                value = getattr(schema, attr, None)
            except Exception:
                continue
            if isinstance(value, (str, os.PathLike)) and os.fspath(value):
                files.append(_key(value))
    return files


def remove_made(folder, manager, whole=False):
    """Removes from the cache folder `folder` what its service made there (`made_names`), or
    with `whole` everything in it, and the folder when that leaves it empty. Whatever a live
    data manager (of this process or another) or a running process uses stays: a database
    whose lock file is held, with its lock and side files, and the working folders of running
    processes and of builds and saves running here. Returns the first such entry, or None."""
    if whole:
        return _remove_entries(folder, True, beside=True)
    names, prefixes = made_names(folder, manager)
    # the record of made files loses the entries of the files removed (others' stay)
    busy = _remove_entries(folder, False, [n for n in names if n != MADE_RECORD], prefixes)
    for path in _manager_files(manager):
        if os.path.dirname(path) == _key(folder) and not os.path.lexists(path):
            _update_made(path, None)
    try:
        os.rmdir(os.fspath(folder))
    except OSError:
        pass
    return busy


def _in_use(path, record):
    """True when the owned folder `path` (owner `record`) is still worked in."""
    with _working_lock:
        if _key(path) in _working_dirs:
            return True
    me = this_process()
    if record.get("pid") == me["pid"] and record.get("host") == me["host"]:
        return False  # this process's, and no longer in use here
    return not process_gone(record)


def _remove_entries(folder, whole, names=(), prefixes=(), beside=False):
    """Removes from `folder` everything (`whole`) or the entries of `names` and those beginning
    with one of `prefixes`, except what a live data manager or a running process uses, then
    the folder once that leaves it empty; with `whole` its owner record goes last (with
    `beside`, with a record beside the folder meanwhile). Returns the first entry kept in use,
    or None."""
    folder = os.fspath(folder)
    try:
        entries = list(os.scandir(folder))
    except (FileNotFoundError, NotADirectoryError):
        return None
    busy, kept = None, set()
    for entry in entries:
        if entry.name.endswith(LOCK_SUFFIX) and lock_held(entry.path):
            base = entry.name[:-len(LOCK_SUFFIX)]
        elif (whole or entry.name in names) and file_held(entry.path):
            # its lock file gone (removed by hand), its own lock stays; only files this sweep
            # would remove are opened to look (closing a descriptor of a file drops the locks
            # this process holds on it through another)
            base = entry.name
        else:
            continue
        kept.update([base + LOCK_SUFFIX, base] + [base + x for x in DB_SIDE_FILES])
        busy = busy or os.path.join(folder, base)
    owner_file = None
    for entry in entries:
        if entry.name in kept:
            continue
        if whole and entry.name == OWNER_FILE:
            owner_file = entry.path
            continue
        is_dir = entry.is_dir(follow_symlinks=False)
        record = read_owner(entry.path) if is_dir else _owner_from_name(entry.name)
        if record is not None and _in_use(entry.path, record):
            busy = busy or entry.path
            continue
        if whole:
            if is_dir:
                busy = _remove_entries(entry.path, True) or busy
            else:
                remove_tree(entry.path)
        elif entry.name in names:
            remove_tree(entry.path)
        elif entry.name.startswith(tuple(prefixes)):
            if is_dir:
                remove_owned(entry.path)
            else:
                remove_tree(entry.path)
    # The owner record stays with what is kept, so that a later sweep finishes the work.
    key = None
    if owner_file is not None and busy is None:
        key = _beside_safe(folder) if beside else None
        remove_tree(owner_file)
    try:
        os.rmdir(folder)
    except OSError as e:
        if e.errno not in (errno.ENOTEMPTY, errno.EEXIST, errno.ENOENT):
            raise
    finally:
        drop_beside(folder, key)
    return busy


# ---------------------------------------------------------------- claimed files


class FileInUseError(RuntimeError):
    """A file that another data manager (in this or another process) holds."""


class FileNameTakenError(ValueError):
    """A file the package would make (a lock file) whose name a file it did not make holds."""


try:
    import fcntl as _fcntl
except ImportError:  # pragma: no cover - not a POSIX system
    _fcntl = None

# Claims of this process by real path, where the system offers no file locks.
_local_claims = set()
_local_lock = threading.Lock()
# The files (device, inode) this process claims, with the name each was claimed by: a second
# claim in this process is refused before the file is opened (closing a descriptor of a file
# would drop the locks SQLite holds on it in this process).
_held_inodes = {}
# The holder (data manager) alive in this process that last claimed each file, by real path:
# a manager that closed (and gave up its claim until its next use) still has its file.
_holders = weakref.WeakValueDictionary()
# The byte locked on a claimed file itself: far past any data and any lock of SQLite or HDF5.
_LOCK_BYTE = 1 << 62
_OFD_SETLK = getattr(_fcntl, "F_OFD_SETLK", None)
_OFD_GETLK = getattr(_fcntl, "F_OFD_GETLK", None)


def _lock_struct(kind):
    return struct.pack("hhqqi", kind, os.SEEK_SET, _LOCK_BYTE, 1, 0)


def _inode_holder(key):
    """The process id holding the lock on the file `key` (device, inode), found in the open
    descriptors of the processes this one may inspect; None when it cannot be told."""
    tag = f"{os.major(key[0]):02x}:{os.minor(key[0]):02x}:{key[1]} {_LOCK_BYTE} "
    try:
        pids = [p for p in os.listdir("/proc") if p.isdigit()]
    except OSError:
        return None
    for pid in pids:
        try:
            fds = os.listdir(f"/proc/{pid}/fdinfo")
        except OSError:
            continue
        for fd in fds:
            try:
                with open(f"/proc/{pid}/fdinfo/{fd}", "rb") as f:
                    text = f.read(8192).decode("ascii", "replace")
            except OSError:
                continue
            if "OFDLCK" in text and tag in text:
                return int(pid)
    return None


class FileClaim:
    """An exclusive claim of the file `path` by one holder: a lock on `path` + ".lock" and,
    once the file exists, a lock on the file itself, keyed by the file and not its name.

    Two claims of one file conflict whether they are made in one process or in two, and
    whatever name (link, hard link) each reaches it by; the lock file is removed when the claim
    is released, and the locks end with their holder's process. A claimed path that is not a
    regular file is refused (`NotRegularFileError`).
    """

    def __init__(self, path, what="file"):
        self.path = os.path.realpath(os.fspath(path))
        self.what = what
        self._fd = None
        self._file_fd = None
        self._key = None
        self._pid = None  # the process that took the claim
        # The file this claim last held locked (device, inode), and whether its release
        # records it as made here (a file at a default name, to be taken over later).
        self.last_key = None
        self.record_made = False

    @property
    def held(self):
        return self._fd is not None

    @property
    def locked_key(self):
        """(device, inode) of the file this claim holds locked itself, else None."""
        return self._key if self._fd is not None and self._file_fd is not None else None

    def acquire(self):
        fresh = self._fd is None
        if fresh:
            self._lock_name()
        try:
            self._lock_file()
        except BaseException:
            if fresh:
                self.release()
            raise
        return self

    def _lock_name(self):
        lock_path = self.path + LOCK_SUFFIX
        if _fcntl is None:
            with _local_lock:
                if self.path in _local_claims:
                    raise self._in_use(None)
                _local_claims.add(self.path)
            self._fd = -1
            return
        while True:
            try:
                with self._no_space(lock_path):
                    os.makedirs(os.path.dirname(lock_path) or ".", exist_ok=True)
                    fd = open_regular(lock_path, os.O_RDWR | os.O_CREAT, follow=False,
                                      what=f"lock file of the {self.what}")
            except OSError as e:
                if e.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
                    raise self._unwritable(e) from None
                raise
            try:
                _fcntl.flock(fd, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
            except OSError:
                owner = _read_fd(fd)
                os.close(fd)
                raise self._in_use(owner) from None
            # The holder before us may have removed the lock file after we opened it: then
            # the lock we hold is on a file nobody else sees, so take the current one.
            try:
                same = os.fstat(fd).st_ino == os.stat(lock_path, follow_symlinks=False).st_ino
            except FileNotFoundError:
                same = False
            if same:
                break
            os.close(fd)
        # A file of that name that no claim wrote (one of the user's) is never written over.
        if not _claim_record(_read_raw(fd)):
            os.close(fd)
            raise FileNameTakenError(
                f"The lock file {lock_path} of the {self.what} {self.path} is there already "
                f"and is not one this package wrote; it is left as it is. Move it away, or "
                f"give the {self.what} another name.")
        try:
            with self._no_space(lock_path):
                os.ftruncate(fd, 0)
                os.write(fd, json.dumps(this_process()).encode())
        except BaseException:
            # the lock file, held by this claim only, goes (a claim's record half written
            # proves nothing)
            try:
                os.unlink(lock_path)
            except OSError:
                pass
            os.close(fd)
            raise
        self._fd, self._pid = fd, os.getpid()

    def _no_space(self, lock_path):
        return named_no_space(lock_path, "lock file", f"The {self.what} is as it was, and no "
                                                      f"lock file is left beside it.",
                              f" of the {self.what} {self.path}")

    def _lock_file(self):
        """Locks the claimed file itself once it exists (again when another file took its
        name, as a restored copy does)."""
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            return
        if not stat.S_ISREG(st.st_mode):
            raise not_regular(self.path, st.st_mode, self.what)
        key = (st.st_dev, st.st_ino)
        if self._file_fd is not None:
            if key == self._key:
                return
            self._unlock_file()
        with _local_lock:
            other = _held_inodes.get(key)
        if other is not None:
            raise self._in_use({"pid": os.getpid(), "path": other})
        if _OFD_SETLK is None:
            return
        try:
            fd = open_regular(self.path, os.O_RDWR, what=self.what)
        except OSError as e:
            if e.errno in (errno.ENOENT, errno.EACCES, errno.EPERM, errno.EROFS):
                return  # gone meanwhile, or read-only: its name's lock is the claim
            raise
        try:
            st = os.fstat(fd)
            key = (st.st_dev, st.st_ino)
            with _local_lock:
                other = _held_inodes.get(key)
                if other is None:
                    try:
                        _fcntl.fcntl(fd, _OFD_SETLK, _lock_struct(_fcntl.F_WRLCK))
                    except OSError as e:
                        if e.errno not in (errno.EAGAIN, errno.EACCES):
                            raise
                        other = False
                    else:
                        _held_inodes[key] = self.path
        except BaseException:
            os.close(fd)
            raise
        if other is not None:
            os.close(fd)
            raise self._in_use({"pid": os.getpid(), "path": other} if other
                               else {"pid": _inode_holder(key)})
        self._file_fd, self._key = fd, key
        self.last_key = key

    def _unlock_file(self):
        file_fd, self._file_fd = self._file_fd, None
        if file_fd is not None:
            with _local_lock:
                _held_inodes.pop(self._key, None)
            self._key = None
            os.close(file_fd)

    def release(self):
        if self.record_made and self._file_fd is not None and self._pid == os.getpid():
            try:
                _leave_wal(self._file_fd, self.path)
                st = os.fstat(self._file_fd)
                if (st.st_dev, st.st_ino) == self._key:
                    note_made(self.path, st)
            except (OSError, NotRegularFileError):
                pass
        self._unlock_file()
        fd, self._fd = self._fd, None
        if fd is None:
            return
        if fd == -1:
            with _local_lock:
                _local_claims.discard(self.path)
            return
        # A forked child closes its copy only: the lock file and the lock stay its parent's.
        if self._pid == os.getpid():
            try:
                os.unlink(self.path + LOCK_SUFFIX)
            except OSError:
                pass
        os.close(fd)

    def __del__(self):
        try:
            self.release()
        except Exception:
            pass

    def _unwritable(self, err):
        return unwritable(os.path.dirname(self.path), err,
                          f"the {self.what} is kept there, with a lock file beside it",
                          "a folder this process can write (cache_dir)")

    def _in_use(self, owner):
        who = ""
        if isinstance(owner, dict) and owner.get("pid"):
            who = (" (this process)" if owner.get("pid") == os.getpid()
                   else f" (process {owner['pid']})")
        if isinstance(owner, dict) and isinstance(owner.get("path"), str) and \
                owner["path"] != self.path:
            who += f" under the name {owner['path']}"
        return FileInUseError(
            f"The {self.what} {self.path} is in use by another data manager{who}. "
            f"Give each service its own database file (or its own cache directory); two "
            f"services cannot share one.")


def _read_raw(fd):
    try:
        return os.pread(fd, 4096, 0)
    except OSError:
        return b""


def _claim_record(data):
    """True when `data` (a lock file's bytes) is what a claim writes: an owner record, or
    nothing yet (a claim between making the file and writing it)."""
    if not data:
        return True
    try:
        record = json.loads(data.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        return False
    return isinstance(record, dict) and set(record) >= {"pid", "start", "host"} and \
        isinstance(record["pid"], int)


def _read_fd(fd):
    try:
        return json.loads(_read_raw(fd).decode("utf-8"))
    except (ValueError, AttributeError):
        return None


def claim_file(path, what="file"):
    """An acquired `FileClaim` of `path`; raises `FileInUseError` when another holds it."""
    return FileClaim(path, what).acquire()


def hold_file(holder, path, what="file"):
    """Makes `holder` (a data manager) hold the claim of `path`, giving up a claim of another
    file it held; nothing is done when it holds that file already. Raises `FileInUseError`
    when another holder has it."""
    lock = holder.__dict__.setdefault("_claim_lock", threading.Lock())
    with lock:
        real = os.path.realpath(os.fspath(path))
        claim = holder.__dict__.get("_file_claim")
        if claim is not None and claim.held and claim.path == real:
            claim.acquire()  # the file itself, once it exists
            return
        record = claim is not None and claim.path == real and claim.record_made
        if claim is not None:
            claim.release()
        holder._file_claim = None
        holder._file_claim = claim_file(real, what)
        holder._file_claim.record_made = record
        with _local_lock:
            _holders[real] = holder


def lock_held(lock_path):
    """True when the lock file `lock_path` is locked now (by a claim of this or another
    process). Only looks: the file is neither made, written nor removed, so a file of a user's
    that merely ends in ".lock" is left as it is."""
    if _fcntl is None:
        return False
    try:
        fd = open_regular(lock_path, os.O_RDONLY, follow=False)
    except (OSError, NotRegularFileError):
        return False
    try:
        _fcntl.flock(fd, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
    except OSError as e:
        return e.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES)
    else:
        _fcntl.flock(fd, _fcntl.LOCK_UN)
        return False
    finally:
        os.close(fd)


def file_held(path):
    """True when the regular file `path` is held by a claim (of this or another process): the
    byte a claim locks on the file itself cannot be locked now. Only looks, like `lock_held`;
    a file of this process's claims is told without opening it (closing a descriptor would
    drop the locks SQLite holds on it here)."""
    if _OFD_GETLK is None:
        return False
    try:
        st = os.stat(path, follow_symlinks=False)
    except OSError:
        return False
    if not stat.S_ISREG(st.st_mode):
        return False
    with _local_lock:
        if (st.st_dev, st.st_ino) in _held_inodes:
            return True
    try:
        fd = open_regular(path, os.O_RDONLY, follow=False)
    except (OSError, NotRegularFileError):
        return False
    try:
        got = _fcntl.fcntl(fd, _OFD_GETLK, _lock_struct(_fcntl.F_WRLCK))
        return struct.unpack("hhqqi", got)[0] != _fcntl.F_UNLCK
    except OSError:
        return False
    finally:
        os.close(fd)


def _name_free(path):
    """True when nothing in the folder has the name `path` or a name the claim and SQLite
    give files beside it."""
    return not any(os.path.lexists(path + x) for x in ("", LOCK_SUFFIX) + DB_SIDE_FILES)


def hold_default_file(holder, path, what="file", made_here=None, side_files=()):
    """`hold_file` for a file name the holder took by default. A file the package left there
    earlier that no data manager of this process or another holds is taken over: it is
    removed, with the `side_files` beside it, and made anew; the package shows it made it
    when the folder's record of made files names that very file (`proven_made`) and it
    carries the package's mark (`made_here(path)`). When any other file of that name (or of
    its lock or side files) is there, a user's, a copy, or one in use (services sharing one
    cache directory), a free name of the holder's own beside it is taken instead: nobody else
    finds that file, so it goes with its holder's service (`remove_taken`). Returns the path
    held."""
    import uuid

    path = os.fspath(path)
    root, ext = os.path.splitext(path)
    default = True
    while True:
        if _name_free(path):
            try:
                hold_file(holder, path, what)
                break
            except (FileInUseError, FileNameTakenError):
                pass  # taken meanwhile
        elif default and made_here is not None and \
                _take_left(holder, path, what, made_here, side_files):
            break
        default = False  # only the default name itself is taken over
        path = f"{root}_{uuid.uuid4().hex[:8]}{ext}"
    holder._file_claim.record_made = default
    holder._taken_name = None if default else holder._file_claim.path
    if default:
        _note_default_holder(holder)
    return path


# Holders of files at default names: at the interpreter's exit those still held in a folder
# that stays (not one their service removes) are closed and let go, so that their folders'
# records show them made here and the next program takes them over (a later use, by an exit
# hook of the program's, takes the file again).
_default_holders = weakref.WeakSet()
_exit_hook = []


def _note_default_holder(holder):
    with _local_lock:
        _default_holders.add(holder)
        if not _exit_hook:
            import atexit

            atexit.register(_let_go_at_exit)
            _exit_hook.append(True)


def _let_go_at_exit():
    with _local_lock:
        holders = list(_default_holders)
    for holder in holders:
        claim = holder.__dict__.get("_file_claim")
        if claim is None or not claim.held or not claim.record_made or \
                claim._pid != os.getpid():
            continue
        ref = holder.__dict__.get("_owner_service")
        service = ref() if callable(ref) else None
        if getattr(service, "_cache_owner", None) is not None:
            continue  # its folder goes with it
        try:
            holder.close()
            let_go(holder, ending=True)
        except Exception:
            pass


def _take_left(holder, path, what, made_here, side_files):
    """Holds `path` for `holder` and removes the file there with its `side_files`, when it is
    a regular file the package made (`made_here`) that nobody holds; else False, with nothing
    changed."""
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            return False
    except OSError:
        return False
    with _local_lock:
        other = _holders.get(os.path.realpath(path))
    if other is not None and other is not holder:
        return False
    if os.path.lexists(os.path.join(os.path.dirname(path), SAVE_RECORD)):
        return False  # the database of a save: the save's own
    if not (proven_made(path) and made_here(path)):
        return False
    try:
        hold_file(holder, path, what)
    except (FileInUseError, FileNameTakenError, NotRegularFileError, OSError):
        return False
    try:
        # looked at again under the claim: the file may have been replaced meanwhile
        if not (proven_made(path) and made_here(path)):
            raise FileNotFoundError(path)
        # side files first: a log never outlives its database to meet a new one
        for tail in tuple(side_files) + ("",):
            try:
                os.unlink(path + tail)
            except FileNotFoundError:
                pass
        _update_made(path, None)
    except (OSError, NotRegularFileError):
        let_go(holder, ending=True)
        return False
    return True


def let_go(holder, ending=False):
    """Gives up the file `holder` holds, if any (it is taken again on the holder's next use).
    The file of a data manager whose service lives stays held until the service ends
    (`ending`): another process's service never takes it over meanwhile."""
    claim = holder.__dict__.get("_file_claim")
    if claim is None:
        return
    if not ending:
        ref = holder.__dict__.get("_owner_service")
        service = ref() if callable(ref) else None
        if service is not None and getattr(service, "data_manager", None) is holder:
            return
    claim.release()


def remove_taken(manager):
    """Removes the file that the data manager `manager` took at a free name of its own
    (`hold_default_file`), with its side files, once nobody holds it; nobody else would ever
    find it. Returns the file when it stays in use, else None."""
    path = manager.__dict__.get("_taken_name")
    claim = manager.__dict__.get("_file_claim")
    if not path or claim is None or claim.path != path:
        return None
    if claim.held or lock_held(path + LOCK_SUFFIX) or file_held(path):
        return path
    try:
        st = os.lstat(path)
        if (st.st_dev, st.st_ino) != claim.last_key:
            return None  # not the file it made there
    except FileNotFoundError:
        pass
    except OSError:
        return None
    # side files first: a log never outlives its database to meet a new one
    for tail in DB_SIDE_FILES + ("",):
        try:
            os.unlink(path + tail)
        except FileNotFoundError:
            pass
    manager._taken_name = None
    _exit_sweep().forget(path)
    return None


# ---------------------------------------------------------------- made files

# The record, in a folder, of the files at default names that data managers made there: the
# folder's own place, device and inode, and name -> the file's device, inode and change time
# when its manager last let go of it, with the side files SQLite keeps beside it as they were
# then (none). A copy put at that name (even `cp` over the file itself, or `cp -a` of the whole
# folder), a change left in a side file, or the folder moved elsewhere no longer matches.
MADE_RECORD = ".quilmarest_made"


def _made_entries(data):
    """The entries of a record of made files (its bytes), or None when the bytes are not one
    (a user's file of that name is never written over)."""
    if not data:
        return {}
    try:
        record = json.loads(data.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        return None
    return record if isinstance(record, dict) and record.get("made") == 1 else None


def _folder_id(folder):
    """The place, device and inode of the real folder `folder` names (through links: a folder
    named by a link is the folder it leads to now)."""
    real = _key(folder)
    st = os.stat(real, follow_symlinks=False)
    return {"path": real, "dev": st.st_dev, "ino": st.st_ino}


def _update_made(path, entry):
    """Sets (or with `entry` None drops) the record of the file `path` in its folder's record
    of made files, under an exclusive lock of the record. The record is written whole and
    renamed into place: a reader, which takes no lock, sees the earlier record or the new one.
    Entries made in another folder (the folder moved here) are dropped."""
    folder, name = os.path.split(path)
    record = os.path.join(folder, MADE_RECORD)
    while True:
        try:
            fd = open_regular(record, os.O_RDWR, follow=False, what="record of made files")
        except FileNotFoundError:
            if not entry:
                return
            data = json.dumps({"made": 1, "folder": _folder_id(folder),
                               "files": {name: entry}}).encode()
            # made whole under a name of its own, then linked into place: never seen empty
            try:
                _write_whole(record, data, "record of made files", replace=False)
                return
            except FileExistsError:
                continue  # made by another meanwhile
        try:
            if _fcntl is not None:
                _fcntl.flock(fd, _fcntl.LOCK_EX)
                # replaced or removed by its last writer meanwhile: take the current one
                try:
                    if os.fstat(fd).st_ino != os.stat(record, follow_symlinks=False).st_ino:
                        continue
                except FileNotFoundError:
                    continue
            entries = _made_entries(_read_raw(fd))
            if entries is None:
                return
            here = _folder_id(folder)
            if entries.get("folder") != here:
                entries = {}
            files = entries.setdefault("files", {})
            if entry:
                files[name] = entry
            elif files.pop(name, None) is None:
                return
            if not files:
                os.unlink(record)
                return
            entries.update(made=1, folder=here)
            _write_whole(record, json.dumps(entries).encode(), "record of made files")
            return
        finally:
            os.close(fd)


def _sides(path):
    """The side files SQLite keeps beside the file `path` as they are now: name -> device,
    inode, size and change time of each that exists."""
    out = {}
    for tail in DB_SIDE_FILES:
        try:
            st = os.lstat(path + tail)
        except FileNotFoundError:
            continue
        except OSError:
            st = None
        out[tail] = None if st is None else [st.st_dev, st.st_ino, st.st_size, st.st_ctime_ns]
    return out


def note_made(path, st):
    """Records the file `path` (its `os.stat` result `st`) as made here."""
    _update_made(path, {"dev": st.st_dev, "ino": st.st_ino, "ctime": st.st_ctime_ns,
                        "sides": _sides(path)})


def proven_made(path):
    """True when the folder's record of made files names the file at `path` itself, in this
    very folder: same device, inode and change time as when its data manager let go of it,
    and its side files as they were then."""
    folder, name = os.path.split(os.fspath(path))
    entries = _made_entries(read_nofollow(os.path.join(folder, MADE_RECORD), 1 << 20))
    entry = (entries or {}).get("files", {}).get(name)
    try:
        st = os.lstat(path)
        here = _folder_id(folder or ".")
    except OSError:
        return False
    return isinstance(entry, dict) and entries.get("folder") == here and \
        entry == {"dev": st.st_dev, "ino": st.st_ino, "ctime": st.st_ctime_ns,
                  "sides": _sides(path)}


_SQLITE_HEAD = b"SQLite format 3\0"


def _leave_wal(fd, path):
    """Moves what the SQLite database `path` (open as `fd`) has in its write-ahead log into
    the file and takes it out of WAL mode, so that nothing it holds is left in a side file and
    a change made to it later shows on the file itself. Done through SQLite, which keeps the
    locks of every connection of this process to the file; a file in use stays as it is."""
    try:
        head = os.pread(fd, 20, 0)
    except OSError:
        return
    if not head.startswith(_SQLITE_HEAD) or (head[18:20] != b"\2\2" and not any(
            os.path.lexists(path + x) for x in DB_SIDE_FILES)):
        return
    import sqlite3
    from urllib.parse import quote

    try:
        # the name's own bytes, which need not be UTF-8
        con = sqlite3.connect(f"file:{quote(os.fsencode(path))}?mode=rw", uri=True, timeout=0.5,
                              isolation_level=None, check_same_thread=False)
    except sqlite3.Error:
        return
    try:
        con.execute("PRAGMA journal_mode=DELETE").fetchall()
    except sqlite3.Error:
        pass
    finally:
        con.close()
