"""Row store of the HDF5 data manager.

The stored rows live in one HDF5 file (or an in-memory HDF5 image): one group per field
("ind", "X", "y", "w", "props", "orig") under "rows", every dataset chunked and resizable, rows
appended at the end. A field is kept either as one matrix (numbers, booleans) or as one dataset
per column (text as fixed-width UTF-8 bytes, widened when longer text comes; columns that mix
types as JSON text per value). Sample ids are looked up through an in-memory index of sorted
segments; deleted rows are only marked dead (HDF5 cannot shrink a dataset in place) and left
out of every read, and a saved copy holds the live rows only.

Everything here works on whole arrays and on blocks of rows; nothing loops over rows in Python
except the JSON fallback for mixed-type columns.
"""

import atexit
import base64
import collections
import errno
import functools
import hashlib
import io
import itertools
import json
import os
import posixpath
import re
import shutil
import stat
import sys
import threading
import time
import traceback
import warnings
import weakref
from dataclasses import dataclass
from typing import Optional

import numpy as np
import pandas as pd

from quilmarest.core.numpy_extra import holding_type, unique
from quilmarest.common import interpreter_exiting
from quilmarest.core._chunkwork import concat_keys, key_filter, key_hashes, merge_key_segments, \
    run_starts, search_sorted
from quilmarest.data import _forked
from quilmarest.data._owners import DiskFullError
from quilmarest.data._raw import DECODE_ERRORS, StoredValueUnreadable, _at_value, _each_kind, \
    _plain, decoded
from quilmarest.data.common import DMSchemaSql

H5_FILE = "quilmarest_samples.h5"
# The attribute of the root group that marks a file a manager made.
MARK_ATTR = "application_id"
ROWS = "rows"
FIELDS = ("ind", "X", "y", "w", "props", "orig")
# Rows per HDF5 chunk: about a megabyte per chunk, within these bounds.
CHUNK_BYTES = 1 << 20
MIN_CHUNK_ROWS, MAX_CHUNK_ROWS = 1024, 65536
NUM, STR, JSON = "num", "str", "json"
# A column of text or JSON text of a group the package marked: where each row's UTF-8 text lies
# in the bytes of the dataset beside it (of the column's name and _TEXT), which take each text
# written at their end. (HDF5's own variable-length text lives in heaps that deleting the
# dataset leaves in the file, so that a file of the user's built on run after run would grow by
# every text written; text of a fixed width is written anew, whole, each time a longer one
# comes.)
SPANS = np.dtype([("at", "<u8"), ("n", "<u8")])
_TEXT = "_text"
# The name of a field's dataset once rewritten, kept until the next build (see `_retire`).
_RETIRED = "_before"
TEXT_CHUNK = 1 << 16


def import_h5py():
    if "h5py" not in sys.modules and interpreter_exiting():
        # imported now, h5py would leave its conversions to HDF5's own end, which calls them
        # once Python is gone and crashes the process
        raise RuntimeError("The HDF5 data manager cannot start h5py once the program is ending: "
                           "save the service before the program ends, or import h5py while "
                           "it runs.")
    try:
        import h5py
    except ImportError as exc:
        raise ImportError("The HDF5 data manager needs h5py. Install it with: pip install h5py "
                          "(or pip install 'quilmarest[hdf5]')") from exc
    _hook_before_h5pys()
    _refuse_old_hdf5(h5py)
    return h5py


_hdf5_checked = False


def _refuse_old_hdf5(h5py):
    """Refuses an h5py whose HDF5 tells no chunk's place in the file (HDF5 before 1.10.5, in
    h5py built from source): the store tells the rows a killed program left unfinished by
    their chunks' places (see `_unreadable`), and without them would read such rows as zeros."""
    global _hdf5_checked
    if _hdf5_checked:
        return
    if not any(hasattr(h5py.h5d.DatasetID, name)
               for name in ("chunk_iter", "get_chunk_info_by_coord")):
        raise ImportError(
            f"The HDF5 data manager needs h5py built with HDF5 1.10.5 or later (this h5py "
            f"{h5py.version.version} is built with HDF5 {h5py.version.hdf5_version}): it "
            f"looks where each chunk of its rows lies in the file to tell rows a stopped "
            f"program left unfinished, which an earlier HDF5 cannot tell. Install an h5py "
            f"wheel (pip install -U h5py), or build h5py against a later HDF5.")
    _hdf5_checked = True


# ---------------------------------------------------------------- the interpreter's end

# h5py takes its type conversions away in an exit hook of its own, and a program's exit hooks
# that run after it (registered before h5py was imported) may still use the store. So the store
# reads its layout from the datasets themselves, writes its text attributes in HDF5's own form,
# and once the conversions are gone reads and writes JSON text in forms that need none.
_conversions_gone = False


def _without_conversions():
    """True once h5py's conversions of variable-length text are gone (after h5py's exit hook)."""
    global _conversions_gone
    if not _conversions_gone and interpreter_exiting():
        h5py = import_h5py()
        from h5py import h5t

        text = h5t.py_create(h5py.string_dtype(), logical=True)
        _conversions_gone = h5t.find(text, h5t.py_create(np.dtype("O"))) is None
    return _conversions_gone


# The thread that ends the program, once its exit hooks run: from then on only it uses the
# stores. A daemon thread still running is frozen at the interpreter's end wherever it is; were
# it inside h5py then, it would hold h5py's lock for ever, and the end of the process would
# wait on that lock.
_exit_thread = None
_live_stores = weakref.WeakSet()
_left_to_the_end = []


def _before_exit():
    global _exit_thread
    _exit_thread = threading.get_ident()
    for store in list(_live_stores):
        # waits for a call of another thread in progress; later ones are refused
        with store._lock:
            pass


_hooked = False


def _hook_before_h5pys():
    """Registers `_before_exit` once h5py is imported: it then runs before h5py's own exit hook,
    which no thread may overlap."""
    global _hooked
    if not _hooked:
        _hooked = True
        atexit.register(_before_exit)


def _locked(method):
    """The store's method run under its lock. The h5py objects it used go before the lock is
    let go, those an error's frames hold as well: h5py's own lock, which freeing them takes,
    is then never taken by a thread outside the store's lock."""

    @functools.wraps(method)
    def run(self, *args, **kwargs):
        with self._lock:
            try:
                return method(self, *args, **kwargs)
            except BaseException as e:
                full = _disk_full(e)
                if full:
                    self._keep_unwritten()
                traceback.clear_frames(e.__traceback__)
                if full:
                    raise DiskFullError(
                        errno.ENOSPC,
                        f"{self._where()} could not be written: no space left on its disk. "
                        f"What was being written is not all in the file; once there is room, "
                        f"the next build on it lays out its rows anew (a part HDF5 cannot read "
                        f"then is set aside, with a warning).") from e
                raise

    return run


def _disk_full(e):
    """Whether `e` is HDF5's (or the system's) error of a write refused for want of room."""
    return isinstance(e, (OSError, RuntimeError)) and \
        (getattr(e, "errno", None) == errno.ENOSPC or "errno = 28," in str(e))


class ProgramEndingError(RuntimeError):
    """A call of the HDF5 data manager refused because the program is ending: once the
    program's exit hooks run, only the thread that ends the program uses its HDF5 data."""


# The refusals handed to daemon threads once the program is ending: {key: (thread, weak
# reference to the error)}, each dropped once its error is gone. Kept without a lock (single
# dictionary operations): the weak references' callbacks may run at the interpreter's very end.
_refusals = {}
# How long the program's end waits, at most, for daemon threads to let go of their refusals.
_SETTLE_LIMIT = 2.0


def _refused_at_exit():
    """The error of a call refused once the program is ending: one the caller can catch. A
    daemon thread's refusal is recorded until the error is gone (handled, or the thread ended
    with it and its traceback was printed), which the program's end waits for (see
    `_settle_refused`)."""
    error = ProgramEndingError(
        "The program is ending: its HDF5 data is used by the thread that ends it only. Stop "
        "and join the threads that use a service before the program ends.")
    thread = threading.current_thread()
    if thread.daemon:
        key = id(error)
        _refusals[key] = (thread, weakref.ref(error, lambda _, key=key: _refusals.pop(key, None)))
    return error


def _settle_refused():
    """Exit hook, run after the stores' own and h5py's: waits until each daemon thread refused
    meanwhile has let go of its refusal, or ended. A daemon thread that did not catch it prints
    its traceback as it ends; were the interpreter's end to stop it in the middle, the thread
    would keep standard error's lock, and the interpreter's last flush of it would stop the
    process. A refusal kept for longer than `_SETTLE_LIMIT` is not waited for."""
    end = time.monotonic() + _SETTLE_LIMIT
    while time.monotonic() < end:
        if not any(thread.is_alive() and ref() is not None
                   for thread, ref in list(_refusals.values())):
            return
        time.sleep(0.005)


# registered before h5py's exit hook can be: it runs after it
atexit.register(_settle_refused)


class _StoreLock:
    """The store's re-entrant lock. Once the program's exit hooks run, a call from another
    thread than the one ending the program is refused (calls in progress finish first)."""

    def __init__(self):
        self._lock = threading.RLock()
        self._depth = 0

    def __enter__(self):
        self._lock.acquire()
        if not self._depth and _exit_thread not in (None, threading.get_ident()):
            self._lock.release()
            raise _refused_at_exit()
        self._depth += 1
        return self

    def __exit__(self, *exc):
        self._depth -= 1
        self._lock.release()
        return False


# Files a forked child inherited open from its parent: never closed there (closing would
# write the child's view of the file, its cached metadata, into the parent's file), so they
# are kept for the child's life.
_inherited_files = []


def _open_h5(h5py, path, read_only=False):
    """The HDF5 file `path` opened for reading and writing (made when missing); a path that
    is not a regular HDF5 file, or one another program holds, is refused by name. With
    `read_only` (a forked child reading its parent's file) the file is opened for reading,
    without taking the lock its parent holds."""
    from quilmarest.data import _owners

    if not read_only:
        _finish_change(path)
    try:
        fd = _owners.open_regular(path, what="HDF5 file")
    except FileNotFoundError:
        size = None
    else:
        size = os.fstat(fd).st_size
        os.close(fd)
    if size is None and not read_only:
        # made whole where the name leads (a link to no file yet, or a chain of them): a
        # program stopped meanwhile leaves no file, or the package's new one
        try:
            # as HDF5 makes a file: readable and writable by all the umask lets
            _owners._write_whole(os.path.realpath(path), _image_of_a_new_file(), "HDF5 file",
                                 replace=False, mode=0o666)
        except FileExistsError:
            pass  # made by another program meanwhile: opened below as it is
        size = os.stat(path).st_size
    if size == 0:
        raise ValueError(f"The HDF5 file {path} is empty (0 bytes), not an HDF5 file: remove it "
                         f"or give another h5_file.")
    try:
        if read_only:
            return h5py.File(path, "r", locking=False)
        if size is not None:
            # looked at first, only read: opened for writing, HDF5 may rewrite parts of a
            # file (a root group's cached layout) and of the files its links lead to
            with h5py.File(path, "r") as look:
                _refuse_lost_names(look, f"The HDF5 file {path}")
                _refuse_way_out(look, f"The HDF5 file {path}")
                _rows_group(look, f"The HDF5 file {path}")
        return h5py.File(path, "a")
    except BlockingIOError:
        raise _in_use(path) from None
    except OSError as e:
        if size is None:
            raise
        raise ValueError(f"The HDF5 file {path} cannot be opened as an HDF5 file ({e}).") from e


def _in_use(path):
    """The refusal of the HDF5 file `path` whose lock another program holds."""
    from quilmarest.data import _owners

    return _owners.FileInUseError(
        f"The HDF5 file {path} is in use: another program holds its lock. Give each service "
        f"its own file.")


def _refuse_lost_names(f, where):
    """Refuses the open file `f` where HDF5 cannot find each name its root group lists: a
    program was stopped while it wrote the root group's names (part of them reached the disk),
    and whatever is written there may land on the user's objects. `where` names the file."""
    try:
        why = _lost_name(f)
    except Exception as e:
        if not _hdf5_error(e):
            raise
        why = str(e)
    if why is not None:
        raise ValueError(
            f"{where}: its root group's names cannot be read whole ({why}): a program that was "
            f"writing them was stopped before it finished. The data manager writes nothing "
            f"there, and nothing was changed: give it another h5_file.")


def _lost_name(g):
    """Why a name the HDF5 group `g` lists is not found once by name (its names half written
    by a program stopped meanwhile); None when each is."""
    names = list(g)
    twice = next((name for name, count in collections.Counter(names).items() if count > 1),
                 None)
    if twice is not None:
        return f"it lists {twice!r} twice"
    lost = next((name for name in names if name not in g), None)
    return None if lost is None else f"it lists {lost!r}, which HDF5 cannot find by name"


def _marked(obj):
    """Whether the HDF5 object `obj` carries the package's mark."""
    from quilmarest.data import _owners

    mark = obj.attrs.get(MARK_ATTR)
    return isinstance(mark, (int, np.integer)) and int(mark) == _owners.FILE_MARK


def _mark(obj):
    """Puts the package's mark on the HDF5 object `obj`."""
    from quilmarest.data import _owners

    obj.attrs[MARK_ATTR] = np.uint32(_owners.FILE_MARK)


def _unnamed_rows_group(f):
    """A group for the package's rows made in the open file `f` without a name, marked and
    written out: named only then, a process killed meanwhile leaves either no new name (the
    room of a group nothing names) or one that leads to a whole group, never a name HDF5 can
    neither open, rename nor delete."""
    h5py = import_h5py()
    g = h5py.Group(h5py.h5g.create(f.id, None))
    _mark(g)
    f.flush()
    return g


def _new_rows_group(f):
    """The rows group made in the open file `f`, with the package's mark, on disk."""
    f[ROWS] = _unnamed_rows_group(f)
    f.flush()
    return f[ROWS]


def _replace_rows_group(f):
    """The rows group of the open file `f` replaced by a new, marked one."""
    g = _unnamed_rows_group(f)
    del f[ROWS]
    f[ROWS] = g
    f.flush()


def _rows_set_aside(f):
    """The rows group of the open file `f` renamed as set aside, and a new one made in its
    place. Returns the name it was given."""
    name = _free_name(f, f"{ROWS}_unreadable")  # see _SET_ASIDE
    g = _unnamed_rows_group(f)
    f.move(ROWS, name)
    f[ROWS] = g
    f.flush()
    return name


def _rows_group(f, where):
    """The object "rows" of the open file `f` (None when there is none); one HDF5 cannot open
    is refused by name (`where` names the file): HDF5 can neither rename nor delete it."""
    if not isinstance(f.get(ROWS, getlink=True), import_h5py().HardLink):
        return f.get(ROWS)
    try:
        return f[ROWS]
    except Exception as e:
        if not _hdf5_error(e):
            raise
        raise ValueError(
            f"{where} holds {ROWS!r}, which HDF5 cannot open ({e}): a program that was writing "
            f"it was stopped before it finished, or the disk was full. HDF5 can neither rename "
            f"nor delete it, so the data manager cannot lay out its rows there. Nothing was "
            f"changed. Copy what you keep of the file into a new one (f.copy with h5py), or give "
            f"the data manager another h5_file.") from None


def _rows_made_here(f):
    """Whether the rows group of the open file `f` is the package's: it carries the package's
    mark, or the file does (one the package made, also by a release that did not mark the
    group), or it holds what releases that did not mark it wrote there (see `_earlier_rows`)."""
    g = f.get(ROWS)
    return g is None or isinstance(g, import_h5py().Group) and \
        (_marked(g) or _marked(f) or _earlier_rows(f))


def _int_attr(obj, name):
    """The attribute `name` of `obj` where it is one 64-bit integer, as h5py writes a Python
    integer; None otherwise."""
    a = obj.attrs.get_id(name)
    if a.shape != () or a.dtype != np.int64:
        return None
    return int(obj.attrs[name])


def _text_attr(obj, name):
    """The attribute `name` of `obj` where it is one text in HDF5's variable-length form (see
    `_set_text`); None otherwise."""
    a = obj.attrs.get_id(name)
    if a.shape != () or import_h5py().check_string_dtype(a.dtype) is None or a.dtype.kind != "O":
        return None
    v = obj.attrs[name]
    return v.decode("utf-8") if isinstance(v, bytes) else v


def _earlier_rows(f):
    """Whether the group "rows" of the open file `f` holds the rows of a manager as releases
    that did not mark the group wrote them in a file of the user's: fields named as the package
    names them, the sample ids among them, each laid out as the package lays it out (its
    attributes; its datasets' names, types, shapes, chunks and attributes), all of as many rows,
    and nothing else (no attribute on the group, no link but their own). An empty group shows
    nothing: it is not taken."""
    try:
        return _laid_out_as_earlier(f)
    except Exception as e:
        if not _hdf5_error(e):
            raise
        return False  # what cannot be read shows nothing


def _laid_out_as_earlier(f):
    h5py = import_h5py()
    if not isinstance(f.get(ROWS, getlink=True), h5py.HardLink):
        return False
    g = f[ROWS]
    if not isinstance(g, h5py.Group) or len(g.attrs) or "ind" not in g:
        return False
    counts = set()
    for name in g:
        if name not in FIELDS or not isinstance(g.get(name, getlink=True), h5py.HardLink):
            return False
        field = g[name]
        if not isinstance(field, h5py.Group) or set(field.attrs) != {"ndim", "mode", "width"}:
            return False
        ndim, width, mode = _int_attr(field, "ndim"), _int_attr(field, "width"), \
            _text_attr(field, "mode")
        if ndim not in (1, 2) or (name == "ind" and ndim != 1) or width is None or width < 1 or \
                (ndim == 1 and width != 1) or mode not in ("matrix", "columns"):
            return False
        keys = ["m"] if mode == "matrix" else [str(j) for j in range(width)]
        tail = (width,) if mode == "matrix" and ndim == 2 else ()
        if sorted(field) != sorted(keys):
            return False
        for key in keys:
            d = field.get(key)
            if not isinstance(field.get(key, getlink=True), h5py.HardLink) or \
                    not isinstance(d, h5py.Dataset) or set(d.attrs) != {"codec"}:
                return False
            codec = _text_attr(d, "codec")
            if codec == JSON:
                ok, itemsize = d.dtype.kind == "O" and \
                    h5py.check_string_dtype(d.dtype) is not None, 256
            else:
                ok = d.dtype.kind in ("biuf" if codec == NUM else "S" if codec == STR else "")
                itemsize = d.dtype.itemsize
            if not ok or (mode == "matrix" and codec != NUM) or d.shape[1:] != tail or \
                    d.maxshape != (None,) + tail or \
                    d.chunks != (_chunk_rows(width if tail else 1, itemsize),) + tail:
                return False
            counts.add(d.shape[0])
    return len(counts) == 1


def _hdf5_error(e):
    """Whether `e` is an error HDF5 gave on reading a structure of a file."""
    return isinstance(e, (OSError, KeyError, RuntimeError, ValueError))


def _ends_walked(d):
    """The ends of the chunks of the dataset `d` in its file, from HDF5's one walk of its index
    of chunks (h5py 3.8 with HDF5 1.12.3 or later); None where this h5py cannot walk it."""
    walk = getattr(d.id, "chunk_iter", None)
    if walk is None:
        return None
    ends = []
    try:
        walk(lambda chunk: ends.append(chunk.byte_offset + chunk.size))
    except NotImplementedError:
        return None  # this HDF5 has no such walk; or the file's fault, which the next road finds
    return ends


def _ends_looked_up(d):
    """The ends of the chunks of the dataset `d` in its file, each chunk looked up in its index
    by where it starts (h5py 3.0 with HDF5 1.10.5 or later); None where this h5py cannot."""
    look = getattr(d.id, "get_chunk_info_by_coord", None)
    if look is None:
        return None
    ends = []
    # a chunk of about a megabyte (see `_chunk_rows`): one look-up per chunk, not per row
    for start in itertools.product(*(range(0, n, c) for n, c in zip(d.shape, d.chunks))):
        info = look(start)
        if info.byte_offset is not None:  # a chunk never written has no place
            ends.append(info.byte_offset + info.size)
    return ends


# The roads to the places of a dataset's chunks, in the order they are tried: each gives None
# where this h5py or HDF5 cannot take it.
_CHUNK_ROADS = (_ends_walked, _ends_looked_up)


def _chunk_ends(d):
    """The ends of the chunks of the dataset `d` in its file, by the first road this h5py and
    HDF5 can take; None when none can (the check cannot run: nothing is taken as unreadable
    for that)."""
    for road in _CHUNK_ROADS:
        ends = road(d)
        if ends is not None:
            return ends
    return None


_SIGNATURE = b"\x89HDF\r\n\x1a\n"


def _stored_end(f, path):
    """Where the open file `f`, at `path` on disk, ends as its superblock there records it:
    HDF5's end of what it allocated, relative to its data's start, as of the file's last flush
    (a program stopped meanwhile may have written past it, and left objects there); None where
    it cannot be told (no path: a file in memory; a superblock of another form)."""
    if path is None:
        return None
    if f.mode == "r+":
        f.flush()  # what this program allocated is on disk
    with open(path, "rb") as raw:
        size = os.fstat(raw.fileno()).st_size
        at = 0
        while True:  # the superblock: at the start, or past a user block of 512 * 2**k bytes
            raw.seek(at)
            head = raw.read(64)
            if head[:8] == _SIGNATURE:
                break
            at = 512 if at == 0 else 2 * at
            if at >= size:
                return None
    version = head[8]
    if version in (0, 1):
        n, start = head[13], (24, 28)[version]
    elif version in (2, 3):
        n, start = head[9], 12
    else:
        return None
    # base address, then free-space (or extension) address, then the end
    return int.from_bytes(head[start + 2 * n:start + 3 * n], "little")


def _unreadable(g, path=None):
    """Where the group `g` of the package's rows cannot be read whole, and why (text); None
    when HDF5 reads every structure in it: the link tables of its groups, each object's header
    and attributes, and each dataset's index of chunks and the chunks' places in the file.
    Only the objects the group holds by their own names are looked at: a soft or external link
    of the user's there is refused apart (see `_refuse_links_in`). `path` is the file's on
    disk (None: in memory)."""
    h5py = import_h5py()
    at = g.name
    try:
        size = g.file.id.get_filesize()
        end = _stored_end(g.file, path)
        if end is not None:
            size = min(size, end)
        todo = [g]
        while todo:
            obj = todo.pop()
            at = obj.name
            if end is not None and getattr(h5py.h5o.get_info(obj.id), "addr", -1) >= end:
                return f"{at!r}: its header beyond the end of the file"
            for key in obj.attrs:
                obj.attrs.get_id(key).shape
            if isinstance(obj, h5py.Group):
                lost = _lost_name(obj)
                if lost is not None:
                    return f"{at!r}: {lost}"
                for name in obj:
                    at = f"{obj.name}/{name}"
                    if isinstance(obj.get(name, getlink=True), h5py.HardLink):
                        todo.append(obj[name])
                continue
            if _spanned(obj) and _text_key(obj) not in obj.parent:
                return f"{at!r}: the bytes of its texts are missing"
            if obj.chunks is None:
                continue
            ends = _chunk_ends(obj)
            if ends and max(ends) > size:
                return f"{at!r}: chunks beyond the end of the file"
    except Exception as e:
        if not _hdf5_error(e):
            raise
        return f"{at!r}: {e}"
    return None


def _refuse_unreadable(g, where, path=None):
    """Refuses the package's rows group `g` (None: none) where HDF5 cannot read it whole (see
    `_unreadable`): the rows it held are lost. `where` names the file, `path` is its path on
    disk (None: none to read)."""
    broken = None if g is None else _unreadable(g, path)
    if broken is not None:
        raise ValueError(
            f"{where}: the package's rows group {ROWS!r} cannot be read ({broken}); a program "
            f"that was writing it was stopped before it finished, or the disk was full. The "
            f"rows it held are lost, and nothing was changed: a new build on the file lays the "
            f"group out anew, or load a save that holds the rows.")


# The names of the groups the package sets aside (see `H5RowStore._set_aside`).
_SET_ASIDE = re.compile(rf"{ROWS}_unreadable(_[0-9]+)?")


def _only_the_packages(path):
    """Whether the HDF5 file at `path` is one the package made (its root group carries the
    package's mark) and holds nothing but the package's: no other attribute on its root group,
    no other name there than its rows group and the groups it set aside, each a name of one
    object (a hard link). Only read, no object opened; what cannot be read is not."""
    h5py = import_h5py()
    try:
        with h5py.File(path, "r", locking=False) as f:
            return _marked(f) and set(f.attrs) == {MARK_ATTR} and all(
                (name == ROWS or _SET_ASIDE.fullmatch(name)) and
                isinstance(f.get(name, getlink=True), h5py.HardLink) for name in f)
    except Exception as e:
        if not _hdf5_error(e):
            raise
        return False


def _image_of_a_new_file():
    """The bytes of a new HDF5 file as the data manager makes one: the package's mark on its
    root group, and an empty rows group."""
    h5py = import_h5py()
    from quilmarest.data import _owners

    with h5py.File(f"quilmarest-new-{threading.get_ident()}.h5", "w", driver="core",
                   backing_store=False) as f:
        f.attrs[MARK_ATTR] = np.uint32(_owners.FILE_MARK)
        _new_rows_group(f)
        return f.id.get_file_image()


# ---- changes of the root group, all or nothing
# HDF5 writes a change of a group's names into several blocks of its file, in the order of
# their places in it: a program stopped between two of them leaves names that HDF5 cannot find,
# the user's own among them. A change of the root group is therefore made by HDF5 in memory
# (`_Buffered`), recorded whole in a journal beside the file, and only then written into the
# file; a journal found there is finished first (`_finish_change`).
JOURNAL_SUFFIX = ".quilmarest-journal"
_JOURNAL_MAGIC = b"quilmarest HDF5 journal 1\n"


class _Buffered(io.RawIOBase):
    """The file of the descriptor `fd` as h5py's file-object driver sees it: read from the disk,
    while what HDF5 writes and cuts is kept here (`steps`, in order) and reaches no file."""

    def __init__(self, fd):
        self._fd = fd
        self._pos = 0
        self.size_before = self.size = os.fstat(fd).st_size
        self.steps = []  # [(offset, bytes)]; bytes None: the file cut at offset

    def readable(self):
        return True

    def writable(self):
        return True

    def seekable(self):
        return True

    def seek(self, pos, whence=0):
        self._pos = pos + (0, self._pos, self.size)[whence]
        return self._pos

    def tell(self):
        return self._pos

    def _on_disk(self, lo, n):
        """The `n` bytes from `lo` as they are on the disk (zeros past the file's end)."""
        return os.pread(self._fd, max(0, min(lo + n, self.size_before) - lo), lo).ljust(n, b"\0")

    def read_at(self, lo, n):
        """The `n` bytes from `lo` as HDF5 left them (zeros past the file's end)."""
        hi = lo + n
        data = bytearray(self._on_disk(lo, n))
        for at, b in self.steps:
            if b is None:
                if at < hi:
                    data[max(at, lo) - lo:] = bytes(hi - max(at, lo))
            elif at < hi and at + len(b) > lo:
                a, z = max(at, lo), min(at + len(b), hi)
                data[a - lo:z - lo] = b[a - at:z - at]
        return bytes(data)

    def readinto(self, buf):
        n = max(0, min(len(buf), self.size - self._pos))
        buf[:n] = self.read_at(self._pos, n)
        self._pos += n
        return n

    def write(self, b):
        b = bytes(b)
        self.steps.append((self._pos, b))
        self._pos += len(b)
        self.size = max(self.size, self._pos)
        return len(b)

    def truncate(self, size=None):
        size = self._pos if size is None else size
        self.steps.append((size, None))
        self.size = size
        return size

    def flush(self):
        pass

    def regions(self):
        """[(offset, before, after)]: the file's bytes HDF5 changed, as runs of bytes apart,
        each as it is on the disk and as HDF5 left it."""
        spans = sorted((at, at + len(b)) for at, b in self.steps if b is not None)
        merged = []
        for lo, hi in spans:
            if merged and lo <= merged[-1][1]:
                merged[-1][1] = max(merged[-1][1], hi)
            else:
                merged.append([lo, hi])
        out = []
        for lo, hi in merged:
            hi = min(hi, self.size)
            if lo < hi:
                out.append((lo, self._on_disk(lo, hi - lo), self.read_at(lo, hi - lo)))
        return out


def _journal_bytes(size_before, size_after, regions):
    head = json.dumps({"size_before": size_before, "size_after": size_after,
                       "regions": [[at, len(before)] for at, before, _ in regions]}).encode()
    body = b"".join([head, b"\n", *(before + after for _, before, after in regions)])
    return _JOURNAL_MAGIC + hashlib.sha256(body).digest() + body


def _journal_of(data):
    """(size before, size after, regions) of the journal bytes `data`; None where they are not
    a whole journal of the package's."""
    if not data.startswith(_JOURNAL_MAGIC):
        return None
    digest, body = data[len(_JOURNAL_MAGIC):][:32], data[len(_JOURNAL_MAGIC) + 32:]
    if hashlib.sha256(body).digest() != digest:
        return None
    try:
        head, rest = body.split(b"\n", 1)
        given = json.loads(head)
        at = 0
        regions = []
        for lo, n in given["regions"]:
            regions.append((int(lo), rest[at:at + n], rest[at + n:at + 2 * n]))
            at += 2 * n
        return int(given["size_before"]), int(given["size_after"]), regions
    except (ValueError, KeyError, TypeError):
        return None


def _fits(fd, regions, size_before, size_after):
    """Whether the file of `fd` is the one the journal's change was made on: each changed byte
    as it was or as the change makes it (a program stopped while it wrote the change leaves
    some of each), its size within what the change's writes make of it."""
    ends = [at + len(after) for at, _, after in regions]
    size = os.fstat(fd).st_size
    if not min(size_before, size_after) <= size <= max(size_before, size_after, *ends):
        return False
    for at, before, after in regions:
        now = np.frombuffer(os.pread(fd, len(after), at).ljust(len(after), b"\0"), np.uint8)
        if not ((now == np.frombuffer(before, np.uint8)) |
                (now == np.frombuffer(after, np.uint8))).all():
            return False
    return True


def _put_change(fd, regions, size, path):
    """Writes the change's bytes into the file of `fd` (at `path`), then its size."""
    from quilmarest.data import _owners

    with _owners.named_no_space(
            path, "HDF5 file", f"A change of its root group is not all written: it is kept in "
                               f"{path}{JOURNAL_SUFFIX}, which the next run on the file writes."):
        for at, _, after in regions:
            rest = memoryview(after)
            while rest:  # a disk nearly full takes part of a write, then refuses the rest
                n = os.pwrite(fd, rest, at)
                if not n:
                    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
                rest, at = rest[n:], at + n
        os.ftruncate(fd, size)


def _locked_fd(path):
    """A descriptor of the HDF5 file `path` opened for writing, holding the lock HDF5 takes: a
    program that has the file open is refused by name."""
    from quilmarest.data import _owners

    fd = _owners.open_regular(path, os.O_RDWR, what="HDF5 file")
    try:
        if _owners._fcntl is not None:
            _owners._fcntl.flock(fd, _owners._fcntl.LOCK_EX | _owners._fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise _in_use(path) from None
    except BaseException:
        os.close(fd)
        raise
    return fd


def _finish_change(path):
    """Writes the change of the root group that a journal beside the HDF5 file `path` records
    (a program stopped while it wrote it), then removes the journal; a journal of another file
    or state, or not whole, is left as it is."""
    from quilmarest.data import _owners

    path = os.path.realpath(path)
    journal = path + JOURNAL_SUFFIX
    folder, base = os.path.split(journal)
    _owners.remove_left_tmps(folder, base)
    if not os.path.lexists(journal) or not os.path.isfile(path):
        return
    fd = _locked_fd(path)
    try:
        try:
            given = _journal_of(_owners.read_regular(journal, what="journal"))
        except FileNotFoundError:
            return  # finished by another program meanwhile
        except (OSError, ValueError):
            return  # not a file: not the package's journal
        if given is None:
            return
        size_before, size_after, regions = given
        if not _fits(fd, regions, size_before, size_after):
            return
        _put_change(fd, regions, size_after, path)
        os.unlink(journal)
    finally:
        os.close(fd)


def _change_whole(path, change):
    """Runs `change(f)` on the HDF5 file at `path` (a regular file, where a link leads; nothing
    of it open in this process) opened in memory over the file; what HDF5 wrote is then recorded
    in a journal beside the file and written into it: a program stopped at any moment leaves the
    file as it was, or the journal that the next run finishes (`_finish_change`). Returns what
    `change` returns."""
    from quilmarest.data import _owners

    h5py = import_h5py()
    journal = path + JOURNAL_SUFFIX
    if os.path.lexists(journal):
        # not finished when the file was opened: not this file's
        raise ValueError(
            f"The HDF5 file {path}: {journal} is in the way of the journal the data manager "
            f"writes a change of the file's root group to, and is not one that fits this file. "
            f"Nothing was changed. Move it away, or give the data manager another h5_file.")
    fd = _locked_fd(path)
    try:
        buffered = _Buffered(fd)
        with h5py.File(buffered, "r+") as f:
            out = change(f)
        regions = buffered.regions()
        if not regions and buffered.size == buffered.size_before:
            return out
        _owners._write_whole(journal, _journal_bytes(buffered.size_before, buffered.size,
                                                     regions), "journal of the HDF5 file",
                             replace=False)
        _put_change(fd, regions, buffered.size, path)
        os.unlink(journal)
        return out
    finally:
        os.close(fd)


def _free_name(f, base):
    """`base`, or `base` with the first number that makes it a name the open file `f` does not
    hold yet."""
    name, k = base, 1
    while name in f:
        k += 1
        name = f"{base}_{k}"
    return name


def _second_names(f):
    """The objects of the rows group of the open file `f` (the group itself first) that have
    another name as well (a hard link of the user's, such as f["rows_backup"] = f["rows"]), as
    [(kind, path)]: what is written there shows under that name too."""
    from h5py import h5o

    g = f[ROWS]
    shared = []
    if h5o.get_info(g.id).rc > 1:
        shared.append(("group", g.name))

    def visit(name, info):
        if info.rc > 1:
            kind = "group" if info.type == h5o.TYPE_GROUP else "dataset"
            shared.append((kind, f"{g.name}/{name.decode('utf-8', 'replace')}"))

    # one pass of HDF5's own over the objects' headers
    h5o.visit(g.id, visit, info=True)
    return shared


def _way_out(f):
    """(path, file, path there) of the first external link on the way from the root of the
    open file `f` to its rows group (through the soft links on it); None when the way stays
    in the file. No link is followed into another file."""
    h5py = import_h5py()
    path = "/" + ROWS
    for _ in range(32):
        parts = [p for p in path.split("/") if p]
        here = f["/"]
        for i, part in enumerate(parts):
            link = here.get(part, getlink=True)
            at = posixpath.join(here.name, part)
            if isinstance(link, h5py.ExternalLink):
                return at, link.filename, link.path
            if isinstance(link, h5py.SoftLink):
                path = posixpath.join(posixpath.join(here.name, link.path), *parts[i + 1:])
                break
            if link is None or i == len(parts) - 1:
                return None
            here = here[part]
            if not isinstance(here, h5py.Group):
                return None
        else:
            return None
    return None


def _refuse_way_out(f, where):
    """Refuses a rows group of the open file `f` reached through a link: an external link (in
    another file) on the way, whose file the package would write, or a soft link, whose
    group (the user's) the package would empty and lay out. `where` names the file."""
    way = _way_out(f)
    if way is not None:
        at, other, there = way
        raise ValueError(
            f"{where} holds {at!r} as an external link into the HDF5 file {other} (its "
            f"{there!r}): the data manager keeps its rows in its own file, and would lay out "
            f"and write the other file's. Nothing was changed in either file. Give the data "
            f"manager that file as its h5_file, or another h5_file; or delete the link "
            f"(del f[{at!r}] with h5py).")
    h5py = import_h5py()
    link = f.get(ROWS, getlink=True)
    if link is not None and not isinstance(link, h5py.HardLink):
        at = "/" + ROWS
        to = f" to {link.path!r}" if isinstance(link, h5py.SoftLink) else ""
        kind = "a soft link" if to else "a link"
        raise ValueError(
            f"{where} holds {at!r} as {kind}{to} (a link of the user's): the data manager keeps "
            f"its rows in a group {at!r} of its own, and would empty and lay out what the link "
            f"leads to. Nothing was changed. Delete the link (del f[{at!r}] with h5py) and "
            f"run again, or give the data manager another h5_file.")


def _refuse_links_in(f, where):
    """Refuses a rows group of the open file `f` holding a link that is not one of its own
    objects' names (a soft or external link of the user's): what the package wrote there would
    land elsewhere. `where` names the file."""
    from h5py import h5l

    g = f.get(ROWS)
    if g is None or not isinstance(g, import_h5py().Group):
        return
    kinds = {h5l.TYPE_SOFT: "a soft", h5l.TYPE_EXTERNAL: "an external"}
    found = []

    def visit(name, info):
        if info.type in kinds:
            found.append((kinds[info.type], f"{g.name}/{name.decode('utf-8', 'replace')}"))
            return True
        return None

    g.id.links.visit(visit, info=True)
    if found:
        kind, at = found[0]
        raise ValueError(
            f"{where} holds {kind} link {at!r} among the package's rows (a link of the "
            f"user's): the data manager reads and writes only what it made there, and "
            f"through the link it would read or write what the link leads to. Nothing was "
            f"changed. Delete the link (del f[{at!r}] with h5py), or give the data manager "
            f"another h5_file.")


def _names_of(f, path):
    """Every name the object at `path` of the open file `f` has there (its hard links), the
    file walked through its groups once each."""
    h5py = import_h5py()
    target = f[path].id
    found, seen = [], set()

    def walk(g, prefix):
        if g.id in seen:
            return
        seen.add(g.id)
        for name in g:
            if not isinstance(g.get(name, getlink=True), h5py.HardLink):
                continue
            child = g[name]
            here = f"{prefix}/{name}"
            if child.id == target:
                found.append(here)
            if isinstance(child, h5py.Group):
                walk(child, here)

    walk(f, "")
    return found


def _refuse_second_names(f, where):
    """Refuses the rows group of the open file `f` where it, or anything in it, has another
    name as well: the user's, since whatever the package writes or drops there changes what
    that name shows. `where` names the file."""
    shared = _second_names(f)
    if not shared:
        return
    kind, path = shared[0]
    others = [n for n in _names_of(f, path) if n != path]
    also = ", ".join(repr(n) for n in others[:5]) + (", ..." if len(others) > 5 else "")
    raise ValueError(
        f"{where} holds the {kind} {path!r} of the package's rows under another name as well "
        f"({also or 'a name the file shows no path to'}; a hard link, as f[name] = f[{path!r}] "
        f"with h5py makes: one {kind} with two names, not a copy). The data manager would "
        f"replace or add to what it holds, and so change what the other name shows: it is "
        f"yours too, and nothing was changed. To keep a copy of the rows, copy them "
        f"(f.copy({path!r}, name) with h5py) and delete the second name (del f[name]); else "
        f"give the data manager another h5_file.")


def made_here(path):
    """Whether the file at `path` is an HDF5 file a manager of this package made (its root
    group carries the package's mark). Only read, without taking the file's lock; a file
    that is no HDF5 file, or cannot be read, is not one."""
    try:
        h5py = import_h5py()
        with h5py.File(path, "r", locking=False) as f:
            return _marked(f)
    except Exception:
        return False


@dataclass
class DMSchemaHDF5(DMSchemaSql):
    """Schema of an HDF5 data manager: its rows in the file `h5_file`, or in memory."""

    in_memory: bool = False
    h5_file: Optional[str] = None


# ---------------------------------------------------------------- value codecs

# Bytes are kept as this marker and their base64 text: no JSON text starts with it.
_BYTES = "B"


def _json_cell(v):
    if isinstance(v, np.generic):
        v = v.item()
    if isinstance(v, (bytes, bytearray)):
        return _BYTES + base64.b64encode(v).decode("ascii")
    if v is pd.NaT:
        return "null"
    return json.dumps(v, default=str)


def _json_value(text):
    if text.startswith(_BYTES):
        return base64.b64decode(text[len(_BYTES):], validate=True)
    return json.loads(text)


def _utf8_json_value(data):
    return _json_value(data.decode("utf-8"))


_to_json = np.frompyfunc(_json_cell, 1, 1)
_from_json = np.frompyfunc(_json_value, 1, 1)


def _json_cells(col):
    """`_json_cell` of each of `col` (objects): each distinct value of a type written once.
    Values are told apart by type first (True, 1 and 1.0 hash alike), floats by their bits
    (-0.0 and 0.0 compare equal; NaN does not compare at all)."""
    out = np.empty(len(col), dtype=object)
    if not len(col):
        return out
    for t, at in _each_kind(col):
        values = col[at]
        if t is float:
            codes, distinct = pd.factorize(values.astype(np.float64).view(np.int64))
            distinct = np.asarray(distinct).view(np.float64).astype(object)
        elif t is type(None):
            out[at] = _json_cell(None)
            continue
        elif t in (str, int, bool, bytes):
            codes, distinct = pd.factorize(values)
            distinct = np.asarray(distinct, dtype=object)
        else:
            out[at] = _to_json(values)
            continue
        out[at] = np.asarray(_to_json(distinct), dtype=object)[codes]
    return out


def _json_values(texts):
    """`_json_value` of each of `texts` (UTF-8 JSON text, fixed-width bytes): each distinct
    text read once; values that can be changed in place (lists, dicts) each their own."""
    codes, distinct = pd.factorize(texts)
    try:
        made = _from_json(np.char.decode(np.asarray(distinct), "utf-8").astype(object))
    except DECODE_ERRORS:
        decoded(_utf8_json_value, np.asarray(distinct).tolist())  # (names the one)
        raise
    made = np.asarray(made, dtype=object)
    out = made[codes]
    shared = np.flatnonzero([isinstance(v, (list, dict)) for v in made.tolist()])
    if len(shared):
        at = np.flatnonzero(np.isin(codes, shared))
        out[at] = _from_json(np.char.decode(texts[at], "utf-8").astype(object))
    return out


def _utf8(col):
    """Text values as fixed-width UTF-8 bytes, or None when a value holds a NUL character
    (fixed-width bytes drop trailing NULs)."""
    col = np.asarray(col)
    if col.dtype.kind == "O" and len(col) and \
            pd.Series(col, dtype=object).str.endswith("\x00", na=False).any():
        return None
    text = col.astype(str)
    encoded = np.char.encode(text, "utf-8")
    return encoded if encoded.dtype.itemsize else encoded.astype("S1")


def _form(col):
    """(codec, stored dtype) of a column: numbers as they are, text as fixed-width UTF-8
    bytes, anything else as JSON text (dtype None)."""
    k = col.dtype.kind
    if k in "biuf":
        return NUM, col.dtype
    if k == "U" or (k == "O" and pd.api.types.infer_dtype(col, skipna=False) in ("string",
                                                                               "empty")):
        encoded = _utf8(col)
        if encoded is not None:
            return STR, encoded.dtype
    return JSON, None


def _joint(a, b, values, stored=None):
    """(codec, dtype) of a column that holds values of both (`values`: those of `b`;
    `stored()` reads the column's values, see `_wider`); integers that no integer type holds
    beside the stored ones (2**63 and above beside -1) take JSON, which keeps them exactly."""
    if a[0] == NUM and b[0] == NUM:
        wide = _wider(a[1], values, stored, promote=False)
        return (JSON, None) if wide is None else (NUM, wide)
    if a[0] == b[0] == STR:
        # (None: text of any length)
        return STR, None if a[1] is None else max(a[1], b[1], key=lambda d: d.itemsize)
    return JSON, None


def _wider(dtype, values, stored=None, promote=True):
    """The type a numeric dataset of `dtype` takes to hold `values` too (`holding_type`):
    integers in `dtype` where it holds them, else in the integer type that holds them beside
    the values the dataset holds (read by `stored()` then, as the dataset is rewritten: uint64
    classes 0 .. 2 given -1 take int64; without `stored`, its type's whole range counts); where
    none does, or where floats would not hold every integer exactly, NumPy's promotion (None
    without `promote`)."""
    dtype, values = np.dtype(dtype), np.asarray(values)
    held = None
    if dtype.kind in "iu" and values.dtype.kind in "iu" and values.size:
        info = np.iinfo(dtype)
        if info.min <= int(values.min()) and int(values.max()) <= info.max:
            return dtype
        if stored is not None:
            held = stored()
    elif dtype.kind in "iu" and values.dtype.kind == "f" and stored is not None and \
            not promote:
        held = stored()  # floats must hold the integers held exactly
    return holding_type(dtype, values, held=held, promote=promote)


def _encode(col, codec, dtype):
    if codec == NUM:
        return np.asarray(col).astype(dtype, copy=False)
    if codec == STR:
        return _utf8(col) if dtype is None else _utf8(col).astype(dtype, copy=False)
    # NaN compares unequal to itself inside json: the ufunc would report it as invalid
    with np.errstate(invalid="ignore"):
        return _json_cells(np.asarray(col, dtype=object))


def _decode(raw, codec):
    if codec == NUM:
        return raw
    if not len(raw):
        return np.zeros(0, dtype=object)
    if codec == STR:
        try:
            return np.char.decode(raw, "utf-8").astype(object)
        except UnicodeDecodeError:
            decoded(lambda b: b.decode("utf-8"), raw.tolist())  # (names the one)
            raise
    return _json_values(raw.astype(np.bytes_))


# ---------------------------------------------------------------- reading and writing blocks

def _codec(d):
    """How dataset `d` holds its values, told by its type (by its attribute where it holds
    spans of texts)."""
    h5py = import_h5py()
    if _spanned(d):
        codec = d.attrs.get("codec")
        return codec.decode("utf-8") if isinstance(codec, bytes) else codec
    if h5py.check_string_dtype(d.dtype) is not None and d.dtype.kind == "O":
        return JSON
    return STR if d.dtype.kind == "S" else NUM


def _spanned(d):
    """Whether dataset `d` holds where its texts lie in the dataset beside it (see SPANS)."""
    return d.dtype == SPANS


def _text_key(d):
    """The name, in its group, of the bytes of the texts of the dataset `d` (see SPANS)."""
    return d.name.rsplit("/", 1)[1] + _TEXT


def _text_of(d):
    """The bytes of the texts of the dataset `d` (see SPANS)."""
    return d.parent[_text_key(d)]


def _kept_apart(g, key):
    """Whether `key` of field group `g` names no column of it, but the bytes of a column's
    texts or a dataset rewritten since (see `H5RowStore._retire`)."""
    return key.endswith(_RETIRED) or _is_text_of(g, key)


def _is_text_of(g, key):
    """Whether `key` of group `g` names the bytes of the texts of another of its datasets."""
    owner = g.get(key[:-len(_TEXT)]) if key.endswith(_TEXT) else None
    return owner is not None and _spanned(owner)


def _drop(g, key):
    """Deletes dataset `key` of group `g`, with the bytes of its texts."""
    if key in g and _spanned(g[key]):
        del g[key + _TEXT]
    if key in g:
        del g[key]


def _rename(g, key, to):
    if _spanned(g[key]):
        g.move(key + _TEXT, to + _TEXT)
    g.move(key, to)


def _make_dataset(g, key, codec, dtype, tail, n, earlier):
    """A new dataset `key` of `n` rows in group `g` (one there is replaced). Text and JSON
    text as spans of the bytes beside it (see SPANS); where `earlier` (a rows group of a
    release that did not mark it, whose layout is kept), text of the dataset's fixed width
    (`dtype`) and JSON text in HDF5's variable-length form."""
    h5py = import_h5py()
    _drop(g, key)
    width = int(np.prod(tail)) if tail else 1
    spans = codec in (STR, JSON) and not earlier
    if spans or codec == JSON:
        # read per value: small chunks, so that a few rows read few values
        h5dtype, rows = (SPANS if spans else h5py.string_dtype("utf-8")), _chunk_rows(width, 256)
    else:
        h5dtype = np.dtype(dtype)
        rows = _chunk_rows(width, h5dtype.itemsize)
    if spans:
        t = g.create_dataset(key + _TEXT, shape=(0,), maxshape=(None,), dtype=np.uint8,
                             chunks=(TEXT_CHUNK,))
        _set_text(t, "codec", "text")
    d = g.create_dataset(key, shape=(n,) + tuple(tail), maxshape=(None,) + tuple(tail),
                         dtype=h5dtype, chunks=(rows,) + tuple(tail))
    _set_text(d, "codec", codec, earlier)
    return d


def _gathered(text, at, n):
    """The texts of the spans (`at`, `n`) of the bytes dataset `text`, as fixed-width bytes
    (no text kept so ends in a NUL, see `_utf8`); the bytes read in pieces that leave out long
    stretches between the spans."""
    if not len(at):
        return np.zeros(0, dtype="S1")
    at, n = at.astype(np.int64), n.astype(np.int64)
    width = max(1, int(n.max()))
    order = np.argsort(at, kind="stable")
    lo, hi = at[order], (at + n)[order]
    reach = np.maximum.accumulate(hi)
    cuts = np.flatnonzero(lo[1:] > reach[:-1] + TEXT_CHUNK) + 1
    starts, ends = lo[np.r_[0, cuts]], reach[np.r_[cuts - 1, len(lo) - 1]]
    buf = np.concatenate([text[int(a):int(b)] for a, b in zip(starts, ends)]) \
        if len(starts) > 1 else text[int(starts[0]):int(ends[0])]
    base = np.cumsum(np.r_[0, ends - starts])[:-1]
    piece = np.searchsorted(starts, at, side="right") - 1
    off = base[piece] + at - starts[piece]
    cols = np.arange(width)
    out = np.zeros((len(at), width), dtype=np.uint8)
    step = max(1, _GATHER_BYTES // width)  # rows at a time: the indices of a few MB
    for r in range(0, len(at), step):
        inside = cols < n[r:r + step, None]
        out[r:r + step][inside] = buf[(off[r:r + step, None] + cols)[inside]]
    return out.view(f"S{width}").reshape(-1)


_GATHER_BYTES = 1 << 22


def _spans_written(d, values):
    """Writes the texts `values` (text or UTF-8 bytes) at the end of the bytes of dataset `d`
    (see SPANS); returns their spans."""
    arr = np.asarray(values)
    if arr.dtype.kind != "S":
        # each distinct text encoded once: a column's texts repeat (JSON text of each value)
        codes, distinct = pd.factorize(arr.astype(object), use_na_sentinel=False)
        arr = np.char.encode(np.asarray(distinct, dtype=object).astype(str), "utf-8")[codes]
    if not arr.dtype.itemsize:
        arr = arr.astype("S1")
    lens = np.char.str_len(arr).astype(np.int64)
    width = arr.dtype.itemsize
    flat = np.ascontiguousarray(arr).view(np.uint8).reshape(len(arr), width)[
        np.arange(width) < lens[:, None]]
    text = _text_of(d)
    end = text.shape[0]
    text.resize(end + len(flat), axis=0)
    if len(flat):
        text[end:] = flat
    # written out here: a full disk fails this call, not the close of the handle dropped below
    text.flush()
    spans = np.empty(len(arr), dtype=SPANS)
    spans["n"] = lens
    spans["at"] = end + np.cumsum(lens) - lens
    return spans


def _is_matrix(g):
    return "m" in g


def _vlen_text_type():
    from h5py import h5t

    t = h5t.C_S1.copy()
    t.set_size(h5t.VARIABLE)
    t.set_cset(h5t.CSET_UTF8)
    return t


def _text_pointers(values):
    """(buffer, addresses) of `values` (text or UTF-8 bytes) as NUL-ended UTF-8 strings, the
    memory form of HDF5's variable-length text."""
    arr = np.asarray(values)
    if arr.dtype.kind in "OU":
        arr = _utf8_bytes(arr.astype(object))
    arr = arr.astype(np.bytes_)
    width = arr.dtype.itemsize + 1  # room for the NUL after the longest
    buf = np.ascontiguousarray(arr.astype(f"S{width}")).reshape(-1)
    addresses = (buf.ctypes.data + width * np.arange(len(buf), dtype=np.uint64)).astype(np.uintp)
    return buf, addresses.reshape(arr.shape)


_utf8_bytes = np.frompyfunc(lambda v: v.encode("utf-8") if isinstance(v, str) else bytes(v), 1, 1)


def _set_text(obj, name, value, earlier=False):
    """Text attribute `name` of an HDF5 object, written as UTF-8 text of its own length, kept
    in the object's header. (HDF5 keeps variable-length text in heaps of 4 KiB in the room of
    the rows' data: each build of a file of the user's, whose freed room HDF5 forgets when it
    is closed, would split the room its chunks free into pieces none of the next build's
    chunks fits, and the file would grow by a chunk at each build.) With `earlier` (a rows
    group of a release that did not mark it), in HDF5's variable-length form, as that release
    wrote it (see `_earlier_rows`). Neither needs h5py's conversions."""
    from h5py import h5a, h5s, h5t

    if name in obj.attrs:
        del obj.attrs[name]
    if earlier:
        buf, address = _text_pointers(np.array([value], dtype=object))
        t = _vlen_text_type()
        attr = h5a.create(obj.id, name.encode(), t, h5s.create(h5s.SCALAR))
        attr.write(address.reshape(()), mtype=t)
        del buf
        return
    data = np.array(value.encode("utf-8") or b"\0", dtype=np.bytes_)
    t = h5t.C_S1.copy()
    t.set_size(data.dtype.itemsize)
    t.set_cset(h5t.CSET_UTF8)
    attr = h5a.create(obj.id, name.encode(), t, h5s.create(h5s.SCALAR))
    attr.write(data, mtype=t)


def _read_raw(d, sel):
    """The stored values of dataset `d` at `sel` (a slice or ascending positions); JSON text
    as UTF-8 bytes."""
    if _spanned(d):
        spans = d[sel]
        return _gathered(_text_of(d), spans["at"], spans["n"])
    if _codec(d) != JSON or not _without_conversions():
        return d[sel]
    # h5py reads variable-length text as NumPy's own variable-width text without them
    as_text = getattr(getattr(np, "dtypes", None), "StringDType", None)
    try:
        text = d.astype(as_text())[sel]
    except (TypeError, ValueError, KeyError) as e:
        raise RuntimeError(
            "The HDF5 data manager cannot read columns of mixed types once the program is "
            "ending with this h5py and NumPy (h5py 3.14 and NumPy 2 can): save the service "
            "before the program ends.") from e
    return np.char.encode(text.astype(object).astype(str), "utf-8").astype(object)


def _written(d):
    """Writes out what dataset `d` caches: a full disk then fails this call, not the close of a
    handle h5py drops later (see `H5RowStore._keep_unwritten`)."""
    d.flush()


def _write_raw(d, lo, values):
    """Writes `values` into rows `lo`, `lo` + 1, ... of dataset `d`."""
    if not len(values):
        return
    if _spanned(d):
        d[lo:lo + len(values)] = _spans_written(d, values)
        return
    if _codec(d) != JSON or not _without_conversions():
        d[lo:lo + len(values)] = values
        return
    from h5py import h5s

    buf, addresses = _text_pointers(values)
    space = d.id.get_space()
    space.select_hyperslab((lo,), (len(values),))
    d.id.write(h5s.create_simple((len(values),)), space, addresses, mtype=_vlen_text_type())
    del buf


def _groups(pos, chunk):
    """Sorted positions split by HDF5 chunk."""
    cuts = np.flatnonzero(np.diff(pos // chunk)) + 1
    return np.split(pos, cuts)


def _dense(grp):
    """Whether the rows of one HDF5 chunk are read as the span they cover: always but for a
    few rows far apart (point selections cost per point, a chunk is read whole anyway)."""
    return len(grp) > 16 or grp[-1] + 1 - grp[0] <= 4 * len(grp) + 64


def _take(dset, pos):
    """Rows `pos` (ascending, distinct) of a dataset, read chunk by chunk."""
    if not len(pos):
        return np.zeros((0,) + dset.shape[1:], dtype=dset.dtype)
    parts = []
    for grp in _groups(pos, dset.chunks[0]):
        lo = int(grp[0])
        if _dense(grp):
            parts.append(_read_raw(dset, slice(lo, int(grp[-1]) + 1))[grp - lo])
        else:
            parts.append(_read_raw(dset, grp))
    return parts[0] if len(parts) == 1 else np.concatenate(parts)


def _put(dset, pos, values):
    """Writes `values` into rows `pos` (ascending, distinct), chunk by chunk."""
    start = 0
    spanned = _spanned(dset)
    if spanned:
        # the new texts go at the end of the bytes; where they lie is written in place
        values = _spans_written(dset, values)
    # points are written through h5py's conversions only
    points = spanned or _codec(dset) != JSON or not _without_conversions()
    for grp in _groups(pos, dset.chunks[0]):
        vals = values[start:start + len(grp)]
        start += len(grp)
        lo, hi = int(grp[0]), int(grp[-1]) + 1
        if spanned and _dense(grp):
            block = dset[lo:hi]
            block[grp - lo] = vals
            dset[lo:hi] = block
        elif _dense(grp) or not points:
            block = _read_raw(dset, slice(lo, hi))
            block[grp - lo] = vals
            _write_raw(dset, lo, block)
        else:
            dset[grp] = vals
    _written(dset)


def _chunk_rows(width, itemsize):
    rows = CHUNK_BYTES // max(1, width * itemsize)
    return int(min(MAX_CHUNK_ROWS, max(MIN_CHUNK_ROWS, rows)))


class H5RowStore:
    """Rows keyed by sample id in one HDF5 file; the first stored row of an id wins.

    `path_of` returns the file's path when the store opens it; with `in_memory` the file is an
    HDF5 image in memory that lives as long as the store. Thread-safe.
    """

    def __init__(self, path_of, in_memory=False):
        self._path_of = path_of
        self._in_memory = in_memory
        self._file = None
        # {HDF5 id: handle} of the file's objects kept open after a full disk
        self._pins = None
        self._lock = _StoreLock()
        self._forked = False
        self._forget()
        _live_stores.add(self)

    def __del__(self):
        # dropped by another thread once the program ends: its file goes with the thread that
        # ends the program, since a thread the interpreter's end may freeze must not take
        # h5py's lock (freeing an h5py object takes it)
        if _exit_thread is not None and self.__dict__.get("_file") is not None and \
                threading.get_ident() != _exit_thread:
            _left_to_the_end.append(self._file)

    def after_fork(self):
        """In a child forked from the process that made the store: the rows are read where the
        parent keeps them, and nothing is written, flushed or closed there (a file inherited
        open is read and kept open for the child's life; one the parent had closed is opened
        for reading only)."""
        self._lock = _StoreLock()
        self._forked = True
        if self._file is not None and not self._in_memory:
            _inherited_files.append(self._file)

    def _refuse_change(self):
        if self._forked:
            raise _forked.change_refused("Changing the stored rows")

    # ---- file
    def _forget(self):
        # live flags of the stored rows: the first `_n` entries (room is kept for more)
        self._alive = np.zeros(0, dtype=bool)
        self._n = 0
        self._n_dead = 0
        self._segments = []  # [_Segment]

    def _h5(self):
        if self._file is None:
            h5py = import_h5py()
            if self._in_memory:
                self._file = h5py.File(f"quilmarest-{id(self)}.h5", "w", driver="core",
                                       backing_store=False)
            else:
                path = self._path_of()
                if not path:
                    raise RuntimeError("Cannot open the HDF5 file. Either in_memory or "
                                       "h5_file are required")
                if self._forked:
                    self._file = _open_h5(h5py, path, read_only=True)
                    return self._file
                os.makedirs(os.path.dirname(os.path.realpath(path)), exist_ok=True)
                self._file = _open_h5(h5py, path)
                self._path_of()  # the file exists now: its claim takes the file itself too
            if ROWS not in self._file:
                # the group and its mark on disk before anything goes into it: a process
                # killed later leaves a group the next run can open and tell as the package's
                self._change_root(_new_rows_group)
        return self._file

    def _change_root(self, change):
        """Runs `change(f)` on the open file's root group, all or nothing in a file on disk
        (see `_change_whole`), the file open again after it. Returns what `change` returns."""
        if self._in_memory:
            return change(self._file)
        self.close()
        out = _change_whole(os.path.realpath(self._path_of()), change)
        self._h5()
        return out

    @property
    def _rows(self):
        f = self._h5()
        if not self._in_memory and not isinstance(f.get(ROWS, getlink=True),
                                                  import_h5py().HardLink):
            # a link of the user's, made while the store holds the file
            _refuse_way_out(f, self._where())
        return f[ROWS]

    @_locked
    def close(self):
        if self._file is not None and not self._in_memory and not self._forked:
            try:
                # a full disk fails the flush, before any handle is closed
                self._file.flush()
            except Exception as e:
                if self._pins is None or not _disk_full(e):
                    raise
                # refused already: what could not be written stays with HDF5 until its end
                self._file = self._pins = None
                return
            for obj in (self._pins or {}).values():
                import_h5py().h5i.dec_ref(obj)
            self._pins = None
            self._file.close()
            self._file = None

    def _keep_unwritten(self):
        """Once a write met a full disk: HDF5 cannot close what it could not write, and a close
        that fails leaves its handle half freed, which HDF5's own end, at the process's exit,
        frees again and crashes on. So each open object of the file gets one more reference,
        held until a flush succeeds (see `close`), else let go of by HDF5's end: h5py's handles
        then go without closing anything."""
        if self._file is None or self._in_memory or self._forked:
            return
        from h5py import h5f, h5i

        pins = self._pins = self._pins or {}
        for obj in h5f.get_obj_ids(self._file.id):
            if obj.id not in pins:
                h5i.inc_ref(obj)
                pins[obj.id] = obj

    @_locked
    def flush(self):
        if self._file is not None and not self._forked:
            self._file.flush()

    @_locked
    def reset(self):
        """Drops every stored row. A group of the rows' name that the file does not show the
        package made (one of the user's, in a file of theirs) is refused by name, with nothing
        changed; one of a release that did not mark it gives way to a new, marked one."""
        self._refuse_change()
        if self._laid_out_anew():
            return
        f = self._h5()
        where = self._where()
        if not self._in_memory:
            _refuse_way_out(f, where)
        g = _rows_group(f, where)
        if not _rows_made_here(f):
            h5py = import_h5py()
            broken = _unreadable(g, self._disk_path()) if isinstance(g, h5py.Group) else None
            if broken is not None:
                raise ValueError(
                    f"{where} holds a group {ROWS!r} that HDF5 cannot read whole ({broken}), "
                    f"and neither it nor the file carries the package's mark: the file does not "
                    f"show that the package made it. Nothing was changed. If it is not yours, "
                    f"rename it (f.move({ROWS!r}, name) with h5py) and run again; else give the "
                    f"data manager another h5_file (a new file, or one the package made).")
            if isinstance(f.get(ROWS, getlink=True), h5py.HardLink) and \
                    isinstance(g, h5py.Group) and not len(g) and not len(g.attrs):
                raise ValueError(
                    f"{where} holds an empty group {ROWS!r} without the package's mark (nor "
                    f"does the file carry it): a release of the package before that mark may "
                    f"have left it there (the data manager keeps its rows in the group {ROWS!r} "
                    f"of its file), or it is yours, and the file does not show which. Nothing "
                    f"was changed. If it is not yours, delete it (del f[{ROWS!r}] with h5py) "
                    f"and run again; else give the data manager another h5_file (a new file, or "
                    f"one the package made).")
            kind = "group" if isinstance(g, h5py.Group) else "dataset"
            raise ValueError(
                f"{where} holds a {kind} {ROWS!r} that the package did not make (neither it nor "
                f"the file carries the package's mark, and it does not hold what releases of "
                f"the package before that mark wrote there): the data manager keeps its rows in "
                f"the group {ROWS!r} of its file and would replace what that holds. Nothing was "
                f"changed. Give the data manager another h5_file (a new file, or one the "
                f"package made).")
        broken = None if g is None else _unreadable(g, self._disk_path())
        if broken is not None:
            # renamed, nothing in it written: what other names show stays as it is
            self._set_aside(f, broken)
            self._forget()
            return
        self._own_rows(f)
        rows = self._rows
        if not _marked(rows):
            # an earlier release's group gives way to a new one, marked and on disk before the
            # name leads to it: marked in place, its header may grow into room a kill leaves
            # unwritten (a "rows" HDF5 cannot open)
            self._change_root(_replace_rows_group)
        rows = self._rows
        for name in list(rows):
            del rows[name]
        self._forget()

    def _laid_out_anew(self):
        """A file the package made holding nothing but the package's own (see
        `_only_the_packages`) is written anew, whole, holding an empty rows group: what HDF5
        freed in it before (the rows of earlier runs, groups set aside, a rows group HDF5
        cannot open) is given back, so that a file built on run after run stays within the
        size of one run's rows. The new file takes the name at once (a kill leaves the file
        before or after). Returns whether it was."""
        if self._in_memory or self._forked or not self._path_of():
            return False
        if self._file is None:
            _finish_change(self._path_of())
        # where a link leads; a file with another name as well (a hard link) is not replaced
        path = os.path.realpath(self._path_of())
        try:
            st = os.stat(path)
        except FileNotFoundError:
            return False
        if not stat.S_ISREG(st.st_mode) or st.st_nlink != 1 or not _only_the_packages(path):
            return False
        from quilmarest.data import _owners

        self.close()
        image = _image_of_a_new_file()
        folder, base = os.path.split(path)
        _owners.remove_left_tmps(folder, base)
        _owners._write_whole(path, image, "HDF5 file")
        os.chmod(path, stat.S_IMODE(st.st_mode))
        self._path_of()  # the claim takes the new file
        self._forget()
        return True

    def _set_aside(self, f, broken):
        """The package's rows group of the open file `f`, which HDF5 cannot read whole
        (`broken`: where and why), is renamed, untouched, and laid out anew, with a warning:
        deleting it would make HDF5 free what its broken structures point to."""
        name = self._change_root(_rows_set_aside)
        warnings.warn(
            f"{self._where()}: the package's rows group {ROWS!r} could not be read ({broken}); "
            f"a program that was writing it was stopped before it finished, or the disk was "
            f"full. Its rows were dropped: the group was renamed {name!r}, as it was, and the "
            f"data manager laid out {ROWS!r} anew. Nothing else in the file was changed. "
            f"HDF5 may fail to read or delete {name!r}; to reclaim its room, copy what you keep "
            f"into a new file (f.copy with h5py).", RuntimeWarning, stacklevel=4)

    def _disk_path(self):
        """The file's path on disk, where its superblock tells where its data ends; None for a
        file in memory, or one a forked child reads (its parent may not have flushed)."""
        return None if self._in_memory or self._forked else self._path_of()

    def _where(self):
        return "The HDF5 file in memory" if self._in_memory else \
            f"The HDF5 file {self._path_of()}"

    def _own_rows(self, f):
        """Refuses, before each change, a rows group reached through a link into another file,
        holding a link of the user's, or with another name as well (see `_refuse_way_out`,
        `_refuse_links_in`, `_refuse_second_names`): the user may make such a link at any
        moment, also in this process while the store holds the file."""
        if self._in_memory:
            return
        where = self._where()
        _refuse_way_out(f, where)
        _refuse_links_in(f, where)
        _refuse_second_names(f, where)

    @_locked
    def open_existing(self):
        """Takes up the rows of an existing file (all of them live)."""
        self._forget()
        rows = self._readable_rows()
        if "ind" not in rows:
            return
        ids = self._read_field("ind", None)
        n = len(ids)
        self._n = n
        self._alive = np.ones(n, dtype=bool)
        self._add_segment(self._key(ids), 0)

    def _readable_rows(self):
        """The rows group of the file, refused by name where HDF5 cannot read it whole; a file
        not open yet is looked at first, only read: opened for writing, HDF5 marks it."""
        where = self._where()
        if self._file is None and not self._in_memory and not self._forked:
            path = self._path_of()
            if path:
                _finish_change(path)
            try:
                look = import_h5py().File(path, "r") if path and os.path.isfile(path) else None
            except OSError:
                look = None  # opening it below says why
            if look is not None:
                with look:
                    _refuse_way_out(look, where)
                    _refuse_unreadable(_rows_group(look, where), where, path)
        f = self._h5()
        rows = _rows_group(f, where)
        if rows is None:
            return self._rows
        _refuse_unreadable(rows, where, self._disk_path())
        if not self._in_memory:
            # made while the store holds the file: what is read through a link is the user's
            _refuse_way_out(f, where)
            _refuse_links_in(f, where)
        return rows

    @_locked
    def forget_existing(self):
        """Lets go of the rows `open_existing` took up (the file keeps them)."""
        self._forget()

    @_locked
    def file_ids(self):
        """The sample ids of every row the file holds, live or not, as it holds them now."""
        ids = self._read_field("ind", None)
        return np.zeros(0, dtype=np.int64) if ids is None else np.asarray(ids)

    @property
    def n_live(self):
        return self._n - self._n_dead

    # ---- id index
    @staticmethod
    def _key(ids):
        """The index's keys of `ids`: 64-bit integers, or text as UTF-8 bytes (compared byte by
        byte, in the order of their characters, in a quarter of the room of NumPy's text)."""
        ids = np.asarray(ids)
        if ids.dtype.kind in "OUS":
            keys = np.char.encode(ids.astype(str), "utf-8")
            return keys if keys.dtype.itemsize else keys.astype("S1")
        return ids.astype(np.int64, copy=False)

    def _add_segment(self, keys, start):
        """Indexes the ids `keys` of the rows stored from position `start` on, in order.

        The segments' size classes (the bit length of their sizes) fall from the oldest to the
        newest: a new segment is merged with the one before it while its class is not below that
        one's. So a lookup visits at most one segment per class, and an id is copied once per
        class it climbs: appends cost a logarithmic number of copies per id, amortised. The
        segments such merges would take one after the other are merged at once."""
        segments = self._segments
        segments.append(_Segment.of(keys, start))
        while len(segments) > 1 and \
                len(segments[-1]).bit_length() >= len(segments[-2]).bit_length():
            k, size = 2, len(segments[-1]) + len(segments[-2])
            while k < len(segments) and size.bit_length() >= len(segments[-k - 1]).bit_length():
                size += len(segments[-k - 1])
                k += 1
            segments[-k:] = [_Segment.merged(segments[-k:], self._alive, self._n_dead == 0)]

    def lookup(self, ids):
        """(found mask, positions) of the live rows of `ids`."""
        return self._lookup_keys(self._key(ids))

    def _lookup_keys(self, q):
        found = np.zeros(len(q), dtype=bool)
        pos = np.full(len(q), -1, dtype=np.int64)
        if not len(q):
            return found, pos
        # the ids in order: the searches of neighbouring ids go the same way through a segment
        order = np.argsort(q, kind="stable")
        q = q[order]
        for seg in self._segments:
            keys = seg.keys
            # segments of other ids (text against numbers) or whose range holds none of the ids
            # are passed over
            if not len(keys) or (q.dtype.kind == "S") != (keys.dtype.kind == "S") or \
                    q[-1] < keys[0] or keys[-1] < q[0]:
                continue
            sought, among = _comparable(q, keys)
            unfound = ~found[among]
            sought, among = sought[unfound], among[unfound]
            maybe = seg.may_hold(sought)
            sought, among = sought[maybe], among[maybe]
            i = np.minimum(search_sorted(keys, sought), len(keys) - 1)
            hit = np.flatnonzero(keys[i] == sought)
            i, hit = i[hit], among[hit]
            at = seg.positions(i)
            live = self._alive[at]
            pos[hit[live]] = at[live]
            found[hit[live]] = True
        out_found, out_pos = np.empty_like(found), np.empty_like(pos)
        out_found[order], out_pos[order] = found, pos
        return out_found, out_pos

    def live_positions(self):
        return np.flatnonzero(self._alive[:self._n])

    @_locked
    def positions_of(self, ids):
        """Ascending positions of the live rows of `ids` (ids without a row are skipped)."""
        found, pos = self.lookup(ids)
        return unique(pos[found])

    # ---- fields
    def _earlier(self):
        """Whether the rows group is one a release that did not mark it made: what is added
        there keeps that release's layout (see `_earlier_rows`)."""
        return not _marked(self._rows)

    def _field_meta(self, name):
        g = self._rows[name]
        cols = [g["m"]] if _is_matrix(g) else [g[str(j)] for j in range(int(g.attrs["width"]))]
        return g, cols

    def has(self, name):
        return name in self._rows

    def _create_field(self, name, values, n_before):
        """New field shaped like `values` with `n_before` missing rows in front."""
        values = np.asarray(values)
        g = self._rows.create_group(name)
        g.attrs["ndim"] = values.ndim
        width = 1 if values.ndim == 1 else values.shape[1]
        if values.dtype.kind in "biuf":
            _set_text(g, "mode", "matrix", self._earlier())
            g.attrs["width"] = width
            self._new_dataset(g, "m", NUM, values.dtype, values.shape[1:])
        else:
            _set_text(g, "mode", "columns", self._earlier())
            g.attrs["width"] = width
            cols = values.reshape(len(values), -1)
            for j in range(width):
                col = _plain(cols[:, j])
                self._new_dataset(g, str(j), *_form(col), ())
        if n_before:
            self._append_field(name, _missing(n_before, values.shape[1:]))

    def _new_dataset(self, g, key, codec, dtype, tail, n=0):
        return _make_dataset(g, key, codec, dtype, tail, n, self._earlier())

    def _read_dataset(self, d, pos):
        raw = _read_raw(d, slice(None)) if pos is None else _take(d, pos)
        try:
            return _decode(raw, _codec(d))
        except StoredValueUnreadable as e:
            raise self._unreadable(e, d, raw, pos) from None

    def _unreadable(self, refusal, d, raw, pos):
        """`refusal` of a stored value of the dataset `d` (`raw`: the values read, at the
        positions `pos`; None: all) named by the file, field, column and sample id."""
        at = _at_value(np.asarray(raw).astype(np.bytes_).astype(object), refusal.text)
        field, key = d.parent.name.rsplit("/", 1)[-1], d.name.rsplit("/", 1)[-1]
        row = None
        if at is not None and field != "ind":
            try:
                row = self._read_field("ind", np.asarray([at if pos is None else pos[at]]))[0]
            except (StoredValueUnreadable, *DECODE_ERRORS):
                row = None
        text = refusal.text
        if isinstance(text, bytes):
            text = text.decode("utf-8", "replace")
        return StoredValueUnreadable(text, refusal.why, row=row, where=self._where(),
                                     field=(field, int(key) if key.isdigit() else 0))

    def _read_field(self, name, pos):
        if name not in self._rows:
            return None
        g, dsets = self._field_meta(name)
        if _is_matrix(g):
            return self._read_dataset(dsets[0], pos)
        cols = [self._read_dataset(d, pos) for d in dsets]
        if int(g.attrs["ndim"]) == 1:
            return cols[0]
        kinds = {c.dtype for c in cols}
        if len(kinds) == 1:
            return np.column_stack(cols) if cols else None
        out = np.empty((len(cols[0]), len(cols)), dtype=object)
        for j, c in enumerate(cols):
            out[:, j] = c
        return out

    def _rewrite(self, g, key, codec, dtype):
        """Re-encodes a dataset (a column that must hold a wider type)."""
        d = g[key]
        values = self._read_dataset(d, None)
        tail = d.shape[1:]
        self._make_room(g, key)
        new = self._new_dataset(g, key + "_", codec, dtype, tail, n=len(values))
        _write_raw(new, 0, _encode(values, codec, dtype))
        _written(new)
        self._retire(g, key)
        _rename(g, key + "_", key)

    def _make_room(self, g, key):
        """Frees the dataset retired from the name `key` of field group `g` earlier in this
        build (see `_retire`), for the dataset about to take the name."""
        if not self._earlier():
            _drop(g, key + _RETIRED)

    def _retire(self, g, key):
        """Dataset `key` of field group `g`, rewritten, leaves its name. Where the package
        marked the rows group, it is kept, as retired, until the next build drops the rows:
        HDF5 forgets the room freed in a file once it is closed, so room freed now that this
        build does not take again would be lost to a file of the user's at each build; freed by
        the next build, it is room that build takes (one retired dataset per name, see
        `_make_room`)."""
        if self._earlier():
            _drop(g, key)
        else:
            _rename(g, key, key + _RETIRED)

    def _to_columns(self, name):
        """A matrix field becomes one dataset per column (when it must take text)."""
        g = self._rows[name]
        m = g["m"]
        values = m[...]
        values = values.reshape(len(values), -1)
        self._make_room(g, "m")
        for j in range(values.shape[1]):
            d = self._new_dataset(g, str(j), NUM, m.dtype, (), n=len(values))
            if len(values):
                d[...] = values[:, j]
                _written(d)
        self._retire(g, "m")
        _set_text(g, "mode", "columns", self._earlier())

    def _append_field(self, name, values):
        g = self._rows[name]
        values = np.asarray(values)
        if values.ndim != int(g.attrs["ndim"]) or \
                (values.ndim == 2 and values.shape[1] != int(g.attrs["width"])):
            raise ValueError(f"The rows of {name!r} have shape {values.shape[1:]}, the stored "
                             f"ones ({int(g.attrs['width'])},)")
        for d, encoded in self._prepared(name, values):
            self._write_at_end(d, encoded)

    def _prepared(self, name, values):
        """[(dataset, values encoded for it)] of field `name`, its datasets widened first
        where the stored type cannot hold `values`."""
        g = self._rows[name]
        if _is_matrix(g) and values.dtype.kind not in "biuf":
            self._to_columns(name)
        if _is_matrix(g):
            dtype = _wider(g["m"].dtype, values, lambda: self._read_dataset(g["m"], None))
            if dtype != g["m"].dtype:
                self._rewrite(g, "m", NUM, dtype)
            return [(g["m"], values.astype(dtype, copy=False))]
        out = []
        cols = values.reshape(len(values), -1)
        for j in range(cols.shape[1]):
            d = g[str(j)]
            col = _plain(cols[:, j])
            codec = _codec(d)
            stored = (codec, None if _spanned(d) or codec == JSON else d.dtype)
            codec, dtype = _joint(stored, _form(col), col,
                                  lambda d=d: self._read_dataset(d, None))
            if (codec, dtype) != stored:
                self._rewrite(g, str(j), codec, dtype)
            out.append((g[str(j)], _encode(col, codec, dtype)))
        return out

    @staticmethod
    def _write_at_end(d, values):
        n = d.shape[0]
        d.resize(n + len(values), axis=0)
        _write_raw(d, n, values)
        _written(d)

    # ---- rows
    @_locked
    def append(self, ind, fields):
        """Stores the rows of ids not stored yet (the first row of an id in the batch);
        `fields` maps field names to row-aligned arrays or None. Returns the rows taken."""
        self._refuse_change()
        keys = self._key(ind)
        if not len(keys):
            return 0
        # each id once, sought in order; its first row in the batch kept when it is new
        distinct_keys, first = np.unique(keys, return_index=True)
        found, _ = self._lookup_keys(distinct_keys)
        keep = np.sort(first[~found])
        if not len(keep):
            return 0
        n, m = self._n, len(keep)
        self._own_rows(self._h5())
        rows = self._rows
        given = {"ind": np.asarray(ind)[keep]}
        for name, values in fields.items():
            if values is not None:
                given[name] = np.asarray(values)[keep]
        for name, values in given.items():
            if name not in rows:
                self._create_field(name, values, n)
        for name in FIELDS:
            if name not in rows:
                continue
            if name in given:
                self._append_field(name, given[name])
            else:
                g = rows[name]
                tail = () if int(g.attrs["ndim"]) == 1 else (int(g.attrs["width"]),)
                self._append_field(name, _missing(m, tail))
        if n + m > len(self._alive):
            # room for more rows: the flags are not copied at every append
            grown = np.zeros(max(n + m, 2 * len(self._alive)), dtype=bool)
            grown[:n] = self._alive[:n]
            self._alive = grown
        self._alive[n:n + m] = True
        self._n = n + m
        self._add_segment(keys[keep], n)
        return m

    @_locked
    def read(self, pos, names):
        """{field: rows at `pos`} (ascending positions; None: every live row)."""
        if pos is None:
            pos = self.live_positions()
        return {name: self._read_field(name, pos) for name in names}

    @_locked
    def write(self, ids, name, values):
        """Replaces the values of field `name` in the live rows of `ids` (ids without a row
        are skipped)."""
        self._refuse_change()
        found, pos = self.lookup(ids)
        if not found.any() or name not in self._rows:
            return
        self._own_rows(self._h5())
        values = np.asarray(values)[found]
        pos = pos[found]
        order = np.argsort(pos, kind="stable")
        pos, values = pos[order], values[order]
        for d, encoded in self._prepared(name, values):
            _put(d, pos, encoded)

    @_locked
    def delete(self, ids):
        """Marks the live rows of `ids` dead."""
        self._refuse_change()
        found, pos = self.lookup(ids)
        pos = unique(pos[found])
        self._alive[pos] = False
        self._n_dead += len(pos)

    @_locked
    def digest(self):
        """What the file holds under its rows group, live rows or not: {"rows": the rows
        stored, "all": the digest of every field (its layout, and its datasets' types, shapes
        and values), "ids": that of the sample ids alone}. The datasets are read in blocks."""
        from quilmarest.core._native import digest_fold, digest_text

        rows = self._readable_rows()
        every, out = None, {"rows": 0, "ids": None}
        for name in sorted(rows):
            g = rows[name]
            part = digest_fold(None, ["field", name, _attrs_of(g)])
            for key in sorted(g):
                if _kept_apart(g, key):
                    continue  # texts are read through their spans, not as what updates left
                d = g[key]
                part = digest_fold(part, [key, str(d.dtype), list(d.shape), _attrs_of(d)])
                width = int(np.prod(d.shape[1:])) if len(d.shape) > 1 else 1
                step = max(1, _DIGEST_BYTES // (width * max(1, d.dtype.itemsize)))
                for start in range(0, d.shape[0], step):
                    part = digest_fold(part, _read_raw(d, slice(start, start + step)))
                if name == "ind":
                    out["rows"] = max(out["rows"], int(d.shape[0]))
            every = digest_fold(every, digest_text(part))
            if name == "ind":
                out["ids"] = digest_text(part)
        out["all"] = digest_text(every)
        return out

    def blocks(self, size):
        """Positions of the live rows in blocks of at most `size` rows, in stored order."""
        live = self.live_positions()
        for start in range(0, len(live), size):
            yield live[start:start + size]

    # ---- copies
    @_locked
    def copy_live(self, dest):
        """Writes the live rows into the HDF5 file `dest` (replaced when it exists)."""
        source = None if self._in_memory else self._path_of()
        same = source is not None and os.path.abspath(source) == os.path.abspath(dest)
        # a forked child copies through its reading of the parent's file, which it leaves
        # open and does not flush
        if not self._n_dead and source is not None and not self._forked:
            self.close()
            if same:
                return
            if os.path.isfile(source):
                # nothing to leave out: a plain file copy
                shutil.copyfile(source, dest)
                return
        part = os.fspath(dest) + ".part"
        try:
            self._write_live(part)
            if same:
                self.close()
            os.replace(part, dest)
        finally:
            if os.path.exists(part):
                os.remove(part)
        if same:
            self.open_existing()

    def _write_live(self, dest):
        h5py = import_h5py()
        src = self._rows
        live = self.live_positions()
        with h5py.File(dest, "w") as out:
            rows = _new_rows_group(out)
            for name in src:
                g = src[name]
                og = rows.create_group(name)
                for key in ("ndim", "width"):
                    og.attrs[key] = g.attrs[key]
                _set_text(og, "mode", "matrix" if _is_matrix(g) else "columns")
                for key in g:
                    if _kept_apart(g, key):
                        continue
                    d = g[key]
                    if _spanned(d):
                        od = _make_dataset(og, key, _codec(d), None, (), len(live), False)
                    else:
                        od = og.create_dataset(key, shape=(len(live),) + d.shape[1:],
                                               maxshape=(None,) + d.shape[1:], dtype=d.dtype,
                                               chunks=d.chunks)
                        _set_text(od, "codec", _codec(d))
                    step = d.chunks[0] * 16
                    for start in range(0, len(live), step):
                        part = live[start:start + step]
                        _write_raw(od, start, _take(d, part))


# Bytes of a dataset read at a time for a digest.
_DIGEST_BYTES = 1 << 23


def _attrs_of(obj):
    """The attributes of an HDF5 object, as sorted (name, text) pairs (text as text, in
    either of the forms `_set_text` writes)."""
    return [[k, v.decode("utf-8") if isinstance(v, bytes) else str(v)]
            for k, v in sorted(obj.attrs.items())]


class _Segment:
    """Sorted ids and the positions of their rows. Where neighbouring ids have rows one after
    the other (the ids of a chunk stored in their order, chunks of a stream of ascending ids)
    the positions are kept as runs: the index in `keys` where each run starts and the position
    of its first row. Ids in no such order keep one position each, and a large segment of them
    a filter of its ids too (one bit of at least eight per id set): a lookup searches the segment
    for the ids the filter lets through only, mostly those it holds."""

    __slots__ = ("keys", "pos", "run_at", "run_pos", "filter")

    def __init__(self, keys, pos=None, run_at=None, run_pos=None):
        self.keys, self.pos, self.run_at, self.run_pos = keys, pos, run_at, run_pos
        self.filter = None

    def may_hold(self, keys):
        """Mask of `keys` (of the segment's type) that may be among its ids."""
        if self.pos is None or len(self.keys) < _FILTER_MIN:
            return np.ones(len(keys), dtype=bool)
        if self.filter is None:
            # made at the first lookup: a segment merged again at once never makes one
            shift = 64 - max(6, (8 * len(self.keys) - 1).bit_length())
            self.filter = (key_filter(self.keys, shift), np.uint64(shift))
        packed, shift = self.filter
        slot = (_hashes(keys) >> shift).astype(np.int64)
        return ((packed[slot >> 3] >> (slot & 7).astype(np.uint8)) & 1).astype(bool)

    @classmethod
    def of(cls, keys, start):
        """The segment of the rows `start`, `start` + 1, ... whose ids are `keys`."""
        if len(keys) < 2 or bool((keys[1:] > keys[:-1]).all()):
            return cls(keys.copy(), run_at=np.zeros(1, dtype=np.int64),
                       run_pos=np.array([start], dtype=np.int64))
        order = np.argsort(keys, kind="stable")
        return cls.compact(keys[order], order.astype(np.int64) + start)

    @classmethod
    def compact(cls, keys, pos, runs=None):
        """The segment of sorted `keys` at positions `pos`: as runs when they are few (`runs`:
        their number, when known)."""
        if runs is None:
            runs = np.count_nonzero(np.diff(pos) != 1) + 1
        if 4 * max(runs, 1) > len(pos):
            return cls(keys, pos=pos)
        at = run_starts(pos, runs)
        return cls(keys, run_at=at, run_pos=pos[at])

    def __len__(self):
        return len(self.keys)

    def positions(self, i):
        """Positions of the rows of the ids at `i` of `keys`."""
        if self.pos is not None:
            return self.pos[i]
        r = np.searchsorted(self.run_at, i, side="right") - 1
        return self.run_pos[r] + (i - self.run_at[r])

    @classmethod
    def merged(cls, segments, alive, all_live=False):
        """One segment of the live rows of `segments` (`all_live`: no row is dead)."""
        if all_live and all(seg.pos is None and len(seg) for seg in segments) and \
                all(a.keys[-1] < b.keys[0] for a, b in zip(segments, segments[1:])):
            # ids ascending across them all, their rows in runs: the runs one after the other
            keys = concat_keys([seg.keys for seg in segments])
            starts = np.cumsum([0] + [len(seg) for seg in segments[:-1]])
            run_at = np.concatenate([seg.run_at + at for seg, at in zip(segments, starts)])
            run_pos = np.concatenate([seg.run_pos for seg in segments])
            # runs that go on from the one before
            on = np.flatnonzero(run_pos[1:] - run_pos[:-1] == run_at[1:] - run_at[:-1]) + 1
            return cls(keys, run_at=np.delete(run_at, on), run_pos=np.delete(run_pos, on))
        if len({seg.keys.dtype.kind == "S" for seg in segments}) == 1:
            # a native merge of the sorted segments
            keys, pos, runs = merge_key_segments(
                [(seg.keys, seg.pos, seg.run_at, seg.run_pos) for seg in segments],
                None if all_live else alive)
            return cls.compact(keys, pos, runs)
        # numbers and text together: laid end to end as text and sorted
        keys, pos = [], []
        for seg in segments:
            k = seg.keys
            p = seg.pos if seg.pos is not None else seg.positions(np.arange(len(seg)))
            if not all_live:
                live = alive[p]
                k, p = k[live], p[live]
            keys.append(k)
            pos.append(p)
        keys, pos = np.concatenate(keys), np.concatenate(pos)
        order = np.argsort(keys, kind="stable")
        return cls.compact(keys[order], pos[order])


# Segments of ids in no order from this size on keep a filter of their ids.
_FILTER_MIN = 1 << 16


def _hashes(keys):
    """64-bit hashes of index keys (integers, or text as bytes), their high bits well mixed: the
    hashes key_filter sets the bits of (text by a keyed hash of this process)."""
    return key_hashes(keys if keys.dtype.kind == "S" else keys.astype(np.int64, copy=False))


def _comparable(q, keys):
    """(`q` in the type of `keys`, the indices of `q` they are): searching keys of another type
    would copy them all. Text longer than every key is left out, as narrowing it would cut
    it."""
    every = np.arange(len(q))
    if q.dtype == keys.dtype or not q.dtype.kind == keys.dtype.kind == "S":
        return q, every
    if q.dtype.itemsize > keys.dtype.itemsize:
        among = np.flatnonzero(np.char.str_len(q) <= keys.dtype.itemsize)
        return q[among].astype(keys.dtype), among
    return q.astype(keys.dtype), every


def _missing(n, tail):
    return np.full((n,) + tuple(tail), np.nan)
