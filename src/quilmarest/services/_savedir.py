"""Saved service directories that are written whole and read back only when whole and intact.

A save is staged completely in a folder of its own, with a record of every file it holds and
the SHA-256 digest of each ("save_record.json", written last). On a local file system the staged
directory then takes the place of the target with one rename (an atomic exchange where the
system offers it), so the target is always either the earlier save or the new one, whole, and a
kill at any moment leaves one of them. A cloud store offers no rename: there the earlier save is
first marked incomplete (its record emptied), the files are written, and the record goes last, so
a reader takes either a complete save or none; a kill in between leaves an incomplete save, which
loading refuses with a clear message.

Loading copies the files the record lists into a private folder, reading each once and checking
its digest while it is copied (links are never followed), and works on that copy only: a damaged,
missing or linked file is refused by name before anything is unpickled, and a save that changes
under a reader is read again. A file whose size differs from its record is refused before any
of it is read (a cloud store is asked for the object's size), and a read stops one byte past
the recorded size, so a file that grows meanwhile can't fill memory or disk. Directories saved
before records existed (no record, and no "save_format" in the parameters file) still load,
with a warning that they cannot be checked.
"""

import ctypes
import errno
import hashlib
import io
import json
import os
import stat
import time

from quilmarest.data import _owners
from quilmarest.utils import user_warning

PARAMS_FILE = "service_params.json"
RECORD_FILE = _owners.SAVE_RECORD
# Marks the parameters file of a save that has a record: without one it is incomplete.
FORMAT_KEY = "save_format"
FORMAT = 2
# Files every service save may hold; in an overridden directory they are never kept as the
# caller's own files.
SERVICE_FILES = (PARAMS_FILE, RECORD_FILE, "model.pickle", "coreset_trees.json",
                 "node_models.pickle", "data_manager_state.npz")
SQLITE_SIDE_FILES = _owners.DB_SIDE_FILES
STAGE_PREFIX = ".quilmarest_save_"
LOAD_PREFIX = "load_"
_REPLACED = "replaced"
_CHUNK = 1 << 20
_READS = 5  # attempts at reading a save that is replaced while it is read

_O_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_O_DIRECTORY = getattr(os, "O_DIRECTORY", 0)
_O_NONBLOCK = getattr(os, "O_NONBLOCK", 0)


class DamagedSaveError(ValueError):
    """A saved service whose files are missing, changed, linked or incomplete."""


class WrongServiceClassError(ValueError):
    """A save loaded through another service class than the one that wrote it."""


class LoadFailedError(RuntimeError):
    """A load stopped by what its files led to (an import that raised past `Exception`)."""


def check_name(name):
    """Refuses a save name that is not one plain directory name."""
    if not isinstance(name, str) or name in ("", ".", "..") or any(c in name for c in "/\\\0"):
        raise ValueError(f"`name` must be a plain directory name, got {name!r}")
    return name


def _plain_relpath(rel):
    parts = rel.split("/") if isinstance(rel, str) else None
    if not parts or any(p in ("", ".", "..") or "\\" in p or "\0" in p for p in parts):
        return None
    return parts


# ---------------------------------------------------------------- record


def staged_files(folder):
    """The files of a staged save as relative paths ("/" between levels), sorted, without the
    journal files of an SQLite database beside it (saved databases hold everything in their own
    file). A link in a staged save is refused."""
    out = []
    for root, dirs, files in os.walk(folder):
        rel_root = os.path.relpath(root, folder)
        for name in dirs + files:
            if os.path.islink(os.path.join(root, name)):
                raise DamagedSaveError(f"A saved file is a link: {os.path.join(root, name)}")
        for name in files:
            out.append(name if rel_root == "." else f"{rel_root.replace(os.sep, '/')}/{name}")
    names = set(out)
    return sorted(n for n in out if n != RECORD_FILE and
                  not any(n.endswith(x) and n[:-len(x)] in names for x in SQLITE_SIDE_FILES))


def _digest_file(path):
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(_CHUNK)
            if not chunk:
                break
            h.update(chunk)
            size += len(chunk)
    return h.hexdigest(), size


def write_record(folder):
    """Writes the record of the staged save in `folder`: every file with its SHA-256 digest and
    size. Returns the listed files, the record last."""
    files = staged_files(folder)
    entries = {}
    for rel in files:
        digest, size = _digest_file(os.path.join(folder, *rel.split("/")))
        entries[rel] = {"sha256": digest, "size": size}
    with open(os.path.join(folder, RECORD_FILE), "w") as f:
        json.dump({FORMAT_KEY: FORMAT, "files": entries}, f, indent=1, sort_keys=True)
    return files + [RECORD_FILE]


def _parse_record(data, where):
    """The files a record (its bytes) lists, with their digests."""
    if not data:
        raise DamagedSaveError(f"The saved service at {where} is incomplete (an interrupted save, "
                               f"or one being written now): its {RECORD_FILE} is empty.")
    return _record_files(_json_object(data), where)


def _record_files(record, where):
    if record is None:
        raise DamagedSaveError(f"The saved service at {where} is damaged: {RECORD_FILE} cannot be "
                               f"read.")
    files = record.get("files") if isinstance(record, dict) else None
    if not isinstance(files, dict) or PARAMS_FILE not in files:
        raise DamagedSaveError(f"The saved service at {where} is damaged: {RECORD_FILE} is not a "
                               f"record of its files.")
    for rel, info in files.items():
        if _plain_relpath(rel) is None or rel == RECORD_FILE or not isinstance(info, dict) or \
                not isinstance(info.get("sha256"), str) or not isinstance(info.get("size"), int):
            raise DamagedSaveError(f"The saved service at {where} is damaged: {RECORD_FILE} lists "
                                   f"{rel!r} wrongly.")
    return files


# ---------------------------------------------------------------- complete saves


_read_local_nofollow = _owners.read_nofollow


def _read_any(router, path):
    if router.is_local(path):
        return _read_local_nofollow(path)
    if not router.exists(path):
        return None
    return router.read_bytes(path).getvalue()


def _json_object(data):
    try:
        obj = json.loads(data.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        return None
    return obj if isinstance(obj, dict) else None


def read_params(router, folder):
    """The parameters of the save in `folder` (read without following links or blocking; in a
    cloud store, no further than the size its record gives them), or None when they cannot be
    read."""
    folder = os.fspath(folder)
    path = router.joinpath(folder, PARAMS_FILE)
    try:
        if router.is_local(path):
            data = _read_local_nofollow(path)
        else:
            data = _read_remote_params(router, folder, path)
        return _json_object(data or b"")
    except (OSError, DamagedSaveError):
        return None


def _read_remote_params(router, folder, path):
    record = _read_any(router, router.joinpath(folder, RECORD_FILE))
    if record is None:
        # a save made before records existed: nothing tells the size
        return _read_any(router, path)
    expect = _parse_record(record, folder)[PARAMS_FILE]
    backend = _cloud_backend(router, path)
    if backend._object_size(path) != expect["size"]:
        return None
    out = io.BytesIO()
    if backend._download_capped(path, out, expect["size"] + 1) != expect["size"]:
        return None
    return out.getvalue()


def is_complete(router, folder):
    """True when `folder` holds a complete save: a record (written last), or a parameters file
    of a save made before records existed."""
    folder = os.fspath(folder)
    data = _read_any(router, router.joinpath(folder, RECORD_FILE))
    if data is not None:
        return len(data) > 0
    params = _read_any(router, router.joinpath(folder, PARAMS_FILE))
    if not params:
        return False
    obj = _json_object(params)
    return obj is not None and FORMAT_KEY not in obj


def has_save(router, folder):
    """True when `folder` holds the files of a save, complete or not."""
    return any(router.exists(router.joinpath(os.fspath(folder), f)) for f in (RECORD_FILE, PARAMS_FILE))


# ---------------------------------------------------------------- renames


def _libc():
    try:
        return ctypes.CDLL(None, use_errno=True)
    except (OSError, TypeError):  # pragma: no cover - no C library to call
        return None


_RENAME_NOREPLACE, _RENAME_EXCHANGE = 1, 2
_AT_FDCWD = -100


def _renameat2(src, dst, flags):
    fn = getattr(_libc(), "renameat2", None)
    if fn is None:
        raise OSError(errno.ENOSYS, "renameat2 is not available")
    fn.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint)
    fn.restype = ctypes.c_int
    if fn(_AT_FDCWD, os.fsencode(src), _AT_FDCWD, os.fsencode(dst), flags) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), src, None, dst)


_UNSUPPORTED = (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP, getattr(errno, "EOPNOTSUPP", errno.ENOTSUP))


def exchange(a, b):
    """Swaps the paths `a` and `b` in one step. Raises OSError with errno ENOSYS or EINVAL where
    the system or the file system cannot."""
    _renameat2(a, b, _RENAME_EXCHANGE)


def rename_noreplace(src, dst):
    """Renames `src` to `dst`; FileExistsError when `dst` exists."""
    try:
        _renameat2(src, dst, _RENAME_NOREPLACE)
        return
    except OSError as e:
        if e.errno == errno.EEXIST:
            raise FileExistsError(errno.EEXIST, "exists", dst) from None
        if e.errno not in _UNSUPPORTED:
            raise
    if os.path.lexists(dst):
        raise FileExistsError(errno.EEXIST, "exists", dst)
    os.rename(src, dst)


# ---------------------------------------------------------------- staging and publishing


def check_target(target, override):
    """Refuses a local save that would be lost or would take a live service's files: one inside
    a folder that goes when its service or process ends (a cache folder the package named, a
    staging folder), and, with `override`, one that is or lies inside a file or folder a live
    service works with (its database, lock file, spool, ...), or that holds a running
    service's cache folder or a database a data manager holds. Anything else in a cache folder
    its user named is the user's: a save there touches nothing the service made."""
    inside = _owners.service_folder_of(target)
    if inside is not None:
        raise ValueError(f"Cannot save to {target}: {inside} is a service's cache directory "
                         f"(or another working folder of the package), where a live service "
                         f"keeps its data or which goes when its service ends. Save it "
                         f"elsewhere.")
    if not override:
        return
    own = _owners.service_entry_of(target)
    if own is not None:
        raise ValueError(f"Cannot save to {target} with override=True: {own} is a file or "
                         f"folder a running service works with (its database, lock file or a "
                         f"working folder in its cache directory), which the save would "
                         f"replace. Save it elsewhere.")
    live = _owners.live_cache_in(target)
    if live is not None:
        raise ValueError(f"Cannot save to {target} with override=True: it holds {live}, the "
                         f"cache directory of a running service (or a folder with a database a "
                         f"data manager holds now), which the save would replace. Save it "
                         f"elsewhere.")


def make_stage(router, parent, cache_dir):
    """A staging folder for a save under `parent`: beside the target for a local parent (so the
    staged directory can be renamed into place), in the service's cache directory for a cloud
    one. Stale staging folders of processes that are gone are removed first."""
    if router.is_local(parent):
        sweep_stages(parent)
        # a folder the save cannot be written to is named as the caller gave it
        return _owners.make_working_dir(
            parent, STAGE_PREFIX, "the save is written there (staged beside its place first)",
            "a dir_path this process can write")
    return _owners.make_working_dir(os.fspath(cache_dir), _owners.CLOUD_STAGE_PREFIX,
                                    "a save to a cloud store is staged there",
                                    "a cache_dir this process can write")


def _restore_replaced(folder, record):
    """A save that a killed process had moved aside, and not yet replaced, goes back."""
    replaced = os.path.join(folder, _REPLACED)
    target = record.get("target")
    if isinstance(target, str) and os.path.isdir(replaced) and not os.path.lexists(target):
        os.rename(replaced, target)


def sweep_stages(parent):
    """Removes the staging folders in `parent` whose saving process is gone (putting back a
    save it had moved aside)."""
    return _owners.sweep(os.fspath(parent), (STAGE_PREFIX + "~",), on_gone=_restore_replaced)


def _names_of(folder):
    """The files an earlier save in `folder` listed (top-level names), read without following
    links; empty when it has no readable list."""
    names = set()
    record = _json_object(_read_local_nofollow(os.path.join(folder, RECORD_FILE)) or b"")
    if record and isinstance(record.get("files"), dict):
        names.update(str(k).split("/")[0] for k in record["files"])
    params = _json_object(_read_local_nofollow(os.path.join(folder, PARAMS_FILE)) or b"")
    if params:
        listed = params.get("saved_files")
        if isinstance(listed, list):
            names.update(str(k).split("/")[0] for k in listed)
        schema = params.get("data_manager_schema")
        db = schema.get("db_file") if isinstance(schema, dict) else None
        if isinstance(db, str):
            names.add(os.path.basename(db))
    return names


def _link_or_copy(src, dst):
    if os.path.islink(src):
        os.symlink(os.readlink(src), dst)
    elif os.path.isdir(src):
        os.mkdir(dst)
        for entry in os.scandir(src):
            _link_or_copy(entry.path, os.path.join(dst, entry.name))
    elif os.path.isfile(src):
        try:
            os.link(src, dst, follow_symlinks=False)
        except OSError:
            import shutil

            shutil.copy2(src, dst, follow_symlinks=False)


def _carry_foreign(old, new, ours):
    """The caller's own files in an overridden directory (entries no save wrote) are kept: they
    are linked, never copied through a link, into the new directory before it takes the place of
    the old one."""
    def is_ours(name):
        return name in ours or any(name.endswith(x) and name[:-len(x)] in ours
                                   for x in SQLITE_SIDE_FILES)

    present = set(os.listdir(new))
    for entry in os.scandir(old):
        if is_ours(entry.name) or entry.name in present:
            continue
        _link_or_copy(entry.path, os.path.join(new, entry.name))


def publish_local(stage, staged, target, override):
    """Puts the staged save `staged` (inside the staging folder `stage`, beside `target`) at
    `target`. Without `override` an existing target is an error (FileExistsError)."""
    try:
        rename_noreplace(staged, target)
        return
    except FileExistsError:
        if not override:
            raise
    if os.path.islink(target) or not os.path.isdir(target):
        if not os.path.islink(target):
            raise ValueError(f"Cannot save to {target}: it exists and is not a directory")
    else:
        ours = set(SERVICE_FILES) | _names_of(target) | set(os.listdir(staged))
        _carry_foreign(target, staged, ours)
    try:
        exchange(staged, target)
        return
    except OSError as e:
        if e.errno not in _UNSUPPORTED:
            raise
    # Without an atomic exchange: the earlier save is moved aside, then the new one moved in.
    # A kill between the two leaves the earlier save in the staging folder, whose owner record
    # names the target: the next save or load in this directory puts it back.
    _owners.write_owner(stage, target=target)
    os.rename(target, os.path.join(stage, _REPLACED))
    os.rename(staged, target)


def publish_remote(router, staged, target, override, files):
    """Writes the staged save to a cloud directory: the earlier save is marked incomplete first,
    the files follow, the record last. A failed save into a new directory removes it again."""
    created = not router.exists(target)
    if not created and not override:
        raise FileExistsError(errno.EEXIST, "exists", target)
    if not created:
        for marker in (RECORD_FILE, PARAMS_FILE):
            path = router.joinpath(target, marker)
            if router.exists(path):
                router.dump_bytes(b"", path)
                break
    router.mkdir(target, parents=True, exist_ok=True)
    try:
        for rel in [f for f in files if f != RECORD_FILE] + [RECORD_FILE]:
            router.local_to_storage(os.path.join(staged, *rel.split("/")),
                                    _remote_path(router, target, rel))
    except BaseException:
        if created:
            try:
                router.remove_dir(target)
            except Exception:
                pass
        raise


# ---------------------------------------------------------------- loading


class _Replaced(Exception):
    """The save was replaced while it was read."""


def _open_at(dfd, rel):
    """Opens the file `rel` under the directory descriptor `dfd` without following any link."""
    parts = rel.split("/")
    cur, opened = dfd, []
    try:
        for part in parts[:-1]:
            cur = os.open(part, os.O_RDONLY | _O_DIRECTORY | _O_NOFOLLOW, dir_fd=cur)
            opened.append(cur)
        # never blocks: a pipe in a file's place is opened at once and refused by its type
        return os.open(parts[-1], os.O_RDONLY | _O_NOFOLLOW | _O_NONBLOCK, dir_fd=cur)
    finally:
        for fd in opened:
            os.close(fd)


def _why_not_readable(err):
    if err.errno == errno.ENOENT:
        return "is missing"
    if err.errno in (errno.ELOOP, errno.ENOTDIR, getattr(errno, "EMLINK", -1)):
        return "is a link (saved files are never read through links)"
    return f"cannot be read ({err.strerror})"


def _not_a_file(where, rel, mode):
    return DamagedSaveError(f"The saved service at {where} is damaged: {rel} is "
                            f"{_owners.file_kind(mode)}, not a regular file.")


def _size_differs(rel, size, recorded):
    return (f"{rel} does not match the digest its save recorded (changed or corrupted): it "
            f"holds {size:,} bytes where its save recorded {recorded:,}")


def _copy_checked(src_fd, dest, expect, where, rel):
    st = os.fstat(src_fd)
    if not stat.S_ISREG(st.st_mode):
        raise _not_a_file(where, rel, st.st_mode)
    # A file of another size than its record says is refused before any of it is copied.
    if expect is not None and st.st_size != expect["size"]:
        raise DamagedSaveError(f"The saved service at {where} is damaged: "
                               f"{_size_differs(rel, st.st_size, expect['size'])}.")
    h = hashlib.sha256()
    size = 0
    # one byte past the recorded size shows a file that grows while it is read
    left = -1 if expect is None else expect["size"] + 1
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    with os.fdopen(src_fd, "rb", closefd=False) as src, open(dest, "wb") as out:
        while left:
            chunk = src.read(_CHUNK if left < 0 else min(_CHUNK, left))
            if not chunk:
                break
            h.update(chunk)
            out.write(chunk)
            size += len(chunk)
            left = left - len(chunk) if left > 0 else left
    if expect is not None and (size != expect["size"] or h.hexdigest() != expect["sha256"]):
        return False
    return True


def _snapshot_local(folder, dest):
    for attempt in range(_READS):
        try:
            dfd = os.open(folder, os.O_RDONLY | _O_DIRECTORY)
        except FileNotFoundError:
            # A save whose earlier version is being moved aside (systems without an atomic
            # exchange): wait for the new one.
            if attempt + 1 < _READS and _stage_pending(folder):
                time.sleep(0.05 * (attempt + 1))
                continue
            raise FileNotFoundError(errno.ENOENT, "No saved service found", folder) from None
        try:
            return _snapshot_fd(dfd, folder, dest)
        except _Replaced:
            _owners.remove_tree(dest)
            continue
        finally:
            os.close(dfd)
    raise DamagedSaveError(f"The saved service at {folder} kept changing while it was read; "
                           f"try again.")


def _stage_pending(folder):
    parent = os.path.dirname(os.path.abspath(folder))
    try:
        return any(e.name.startswith(STAGE_PREFIX) for e in os.scandir(parent))
    except OSError:
        return False


def _replaced_since(dfd, folder):
    try:
        now = os.stat(folder)
    except OSError:
        return True
    st = os.fstat(dfd)
    return (now.st_ino, now.st_dev) != (st.st_ino, st.st_dev)


def _read_small_at(dfd, rel, where):
    try:
        fd = _open_at(dfd, rel)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise DamagedSaveError(f"The saved service at {where} is damaged: {rel} "
                               f"{_why_not_readable(e)}.") from None
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        raise _not_a_file(where, rel, mode)
    with os.fdopen(fd, "rb") as f:
        return f.read()


def _snapshot_fd(dfd, where, dest):
    data = _read_small_at(dfd, RECORD_FILE, where)
    if data is None:
        if _replaced_since(dfd, where):
            raise _Replaced()
        return _snapshot_unrecorded(dfd, where, dest)
    files = _parse_record(data, where)
    os.makedirs(dest, exist_ok=True)
    for rel, expect in files.items():
        try:
            fd = _open_at(dfd, rel)
        except OSError as e:
            if e.errno == errno.ENOENT and _replaced_since(dfd, where):
                raise _Replaced() from None
            raise DamagedSaveError(f"The saved service at {where} is damaged: {rel} "
                                   f"{_why_not_readable(e)}.") from None
        try:
            ok = _copy_checked(fd, os.path.join(dest, *rel.split("/")), expect, where, rel)
        finally:
            os.close(fd)
        if not ok:
            raise DamagedSaveError(f"The saved service at {where} is damaged: {rel} does not "
                                   f"match the digest its save recorded (changed or corrupted).")
    _write_local(dest, RECORD_FILE, data)
    return FORMAT


def _unrecorded_names(data, where, listing):
    """The files to copy of a directory without a record: a save made before records existed,
    loaded as it stands with a warning (its "saved_files", else every file `listing()` gives);
    one whose parameters mark it as recorded is an interrupted save."""
    if data is None:
        raise FileNotFoundError(errno.ENOENT, f"No saved service found ({PARAMS_FILE} not found)",
                                where)
    params = _json_object(data)
    if params is None:
        raise DamagedSaveError(f"The saved service at {where} is incomplete or damaged: "
                               f"{PARAMS_FILE} cannot be read.")
    if FORMAT_KEY in params:
        raise DamagedSaveError(f"The saved service at {where} is incomplete (an interrupted save): "
                               f"{RECORD_FILE} is missing.")
    listed = params.get("saved_files")
    names = [n for n in listed if isinstance(n, str)] if isinstance(listed, list) else listing()
    user_warning(f"The saved service at {where} was saved by an earlier version without a record "
                 f"of its files: they cannot be checked for damage. Save it again to protect it.")
    for rel in names:
        if _plain_relpath(rel) is None:
            raise DamagedSaveError(f"The saved service at {where} is damaged: {PARAMS_FILE} lists "
                                   f"{rel!r}.")
    return names


def _snapshot_unrecorded(dfd, where, dest):
    data = _read_small_at(dfd, PARAMS_FILE, where)
    if data is None and _replaced_since(dfd, where):
        raise _Replaced()
    names = _unrecorded_names(data, where, lambda: [
        e.name for e in os.scandir(dfd) if not e.is_dir(follow_symlinks=False)])
    os.makedirs(dest, exist_ok=True)
    for rel in names:
        try:
            fd = _open_at(dfd, rel)
        except OSError as e:
            raise DamagedSaveError(f"The saved service at {where} is damaged: {rel} "
                                   f"{_why_not_readable(e)}.") from None
        try:
            _copy_checked(fd, os.path.join(dest, *rel.split("/")), None, where, rel)
        finally:
            os.close(fd)
    return 1


def _snapshot_remote(router, folder, dest):
    for _ in range(_READS):
        record_path = router.joinpath(folder, RECORD_FILE)
        data = _read_any(router, record_path)
        if data is None:
            return _snapshot_remote_unrecorded(router, folder, dest)
        files = _parse_record(data, folder)
        os.makedirs(dest, exist_ok=True)
        bad = None
        for rel, expect in files.items():
            bad = _fetch_recorded(router, _remote_path(router, folder, rel),
                                  os.path.join(dest, *rel.split("/")), expect, rel)
            if bad is not None:
                break
        if bad is None:
            _write_local(dest, RECORD_FILE, data)
            return FORMAT
        # A save written over this one meanwhile changes the record: read it again.
        if _read_any(router, record_path) == data:
            raise DamagedSaveError(f"The saved service at {folder} is damaged: {bad}.")
        _owners.remove_tree(dest)
    raise DamagedSaveError(f"The saved service at {folder} kept changing while it was read; "
                           f"try again.")


def _cloud_backend(router, path):
    """The cloud backend that the router sends `path` to. Its size query and capped download
    lie beside the storage interface, so they are asked of the backend itself."""
    return router._get_storage(path)


class _DigestingFile:
    """A binary file that digests what is written to it."""

    def __init__(self, f):
        self.f, self.sha256, self.size = f, hashlib.sha256(), 0

    def write(self, data):
        self.sha256.update(data)
        self.f.write(data)
        self.size += len(data)
        return len(data)


def _fetch_recorded(router, path, out, expect, rel):
    """Copies the cloud object `path`, the file `rel` of a save whose record gives it `expect`,
    to the local file `out`. The store is asked for the object's size first: an object of
    another size is refused before any of it is downloaded, and the download stops one byte
    past the recorded size, so an object that grows meanwhile can't fill memory or disk.
    Returns None when the copy matches the record, else what is wrong with it."""
    backend = _cloud_backend(router, path)
    try:
        size = backend._object_size(path)
    except FileNotFoundError:
        return f"{rel} is missing"
    if size != expect["size"]:
        return _size_differs(rel, size, expect["size"])
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "wb") as f:
        sink = _DigestingFile(f)
        try:
            backend._download_capped(path, sink, expect["size"] + 1)
        except FileNotFoundError:
            return f"{rel} is missing"
    if sink.size != expect["size"] or sink.sha256.hexdigest() != expect["sha256"]:
        return f"{rel} does not match the digest its save recorded (changed or corrupted)"
    return None


def _snapshot_remote_unrecorded(router, folder, dest):
    names = _unrecorded_names(_read_any(router, router.joinpath(folder, PARAMS_FILE)), folder,
                              lambda: [router.name(p) for p in router.iterdir(folder)])
    os.makedirs(dest, exist_ok=True)
    for rel in names:
        blob = _read_any(router, _remote_path(router, folder, rel))
        if blob is None:
            raise DamagedSaveError(f"The saved service at {folder} is damaged: {rel} is missing.")
        _write_local(dest, rel, blob)
    return 1


def _remote_path(router, folder, rel):
    for part in rel.split("/"):
        folder = router.joinpath(folder, part)
    return folder


def _write_local(dest, rel, blob):
    out = os.path.join(dest, *rel.split("/"))
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "wb") as f:
        f.write(blob)


def snapshot(router, folder, dest):
    """Copies the save at `folder` (local or in a cloud store) into the new local folder `dest`,
    checking every file against the save's record. Returns the save's format: 2 for a recorded
    save, 1 for one made before records existed."""
    folder = os.fspath(folder)
    if router.is_local(folder):
        return _snapshot_local(folder, os.fspath(dest))
    return _snapshot_remote(router, folder, os.fspath(dest))


SNAPSHOT_NAME = _owners.LOAD_COPY
_TEMP_LOAD_PREFIX = "quilmarest_load_"


def snapshot_dir(cache_dir):
    """Where a load copies the save it reads: inside the new service's cache directory, or in a
    folder of this process's own in the system's temporary directory when there is none."""
    if cache_dir:
        return os.path.join(os.fspath(cache_dir), SNAPSHOT_NAME)
    import tempfile

    return os.path.join(_owners.make_owned_dir(tempfile.gettempdir(), _TEMP_LOAD_PREFIX),
                        SNAPSHOT_NAME)


def remove_snapshot(path):
    """Removes a copy that `snapshot_dir` named, once the load is done with it."""
    path = os.fspath(path)
    if os.path.basename(path) != SNAPSHOT_NAME:
        return
    parent = os.path.dirname(path)
    if os.path.basename(parent).startswith(_TEMP_LOAD_PREFIX) and _owners.read_owner(parent):
        _owners.remove_owned(parent)
    else:
        _owners.remove_tree(path)
