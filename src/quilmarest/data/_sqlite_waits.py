"""What a SQLite database file refuses the data manager, in words that name the file: another
connection's lock the manager waited for (and says so while it waits), a file that cannot be
written, a full disk. Every road that opens the file (the manager's sqlite3 connections and the
native writer) comes here for its warnings and errors."""

import os
import sqlite3
import time

from quilmarest.utils import user_warning

# Seconds a statement waits for another connection's lock before the wait is told.
WORD_AFTER = 2.0
# Seconds between tries of a statement SQLite refuses without waiting.
_POLL = 0.05

# SQLite's primary result codes the manager turns into words.
_BUSY, _LOCKED, _READONLY, _IOERR, _FULL, _CANTOPEN, _PERM = 5, 6, 8, 10, 13, 14, 3
_REFUSALS = {_BUSY, _LOCKED, _READONLY, _IOERR, _FULL, _CANTOPEN, _PERM}

# SQLite's lock bytes: on the database file (rollback-journal locks, and the SHARED lock a
# connection keeps in WAL mode) and on its -shm file (WAL mode).
_PENDING = 0x40000000
_RESERVED = _PENDING + 1
_SHARED_FIRST, _SHARED_LAST = _PENDING + 2, _PENDING + 511
_SHM_WRITE, _SHM_READ_FIRST, _SHM_READ_LAST = 120, 123, 127


class DatabaseRefusedError(sqlite3.OperationalError):
    """A SQLite database file refused what the data manager asked of it (another connection's
    lock outlasted `connection_timeout`, a read-only file, a full disk). The message names the
    file, what was refused and what holds it; SQLite's own error is its cause, and its
    `sqlite_errorcode` / `sqlite_errorname` are kept."""


def error_code(error):
    """SQLite's primary result code of `error` (a sqlite3.Error), or None."""
    code = getattr(error, "sqlite_errorcode", None)
    return code & 0xFF if isinstance(code, int) else None


def database_path(con):
    """The file of the main database of the connection `con`; None in memory."""
    try:
        for _, name, file in con.execute("PRAGMA database_list").fetchall():
            if name == "main":
                return file or None
    except sqlite3.Error:
        pass
    return None


def _ranges(path):
    """(pid, kind, start, end) of the POSIX locks of other processes on the file `path`, read
    from the system's table of locks (no descriptor of the file is opened: closing one would
    drop this process's own locks on it); empty where the system keeps no such table."""
    try:
        st = os.stat(path)
        with open("/proc/locks", encoding="ascii", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    dev = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    me, out = os.getpid(), []
    for line in lines:
        parts = line.split()
        # "1: POSIX  ADVISORY  READ 1234 fe:00:5678 1073741826 1073742335" (a waiter: "->")
        if "->" in parts or len(parts) < 8 or parts[1] != "POSIX" or parts[5] != dev:
            continue
        try:
            pid, start = int(parts[4]), int(parts[6])
            end = float("inf") if parts[7] == "EOF" else int(parts[7])
        except ValueError:
            continue
        if pid != me:
            out.append((pid, parts[3], start, end))
    return out


def _process(pid):
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as f:
            name = f.read().strip()
    except OSError:
        name = ""
    return f"process {pid} ({name})" if name else f"process {pid}"


def holds(path):
    """What other processes hold on the database file `path`, in words (their process ids and
    names): a write transaction or a read transaction; "" when none is seen (a connection of
    this process, or a system that does not tell)."""
    if not path:
        return ""
    writers, readers = set(), set()
    for pid, kind, start, end in _ranges(path):
        if kind == "WRITE" and start <= _RESERVED <= end:
            writers.add(pid)
        elif start <= _SHARED_LAST and end >= _SHARED_FIRST and kind == "WRITE":
            writers.add(pid)  # an exclusive lock: a write being committed
        elif start <= _SHARED_LAST and end >= _SHARED_FIRST and not os.path.exists(path + "-wal"):
            readers.add(pid)  # a rollback-journal file's reader
    if os.path.exists(path + "-shm"):
        for pid, kind, start, end in _ranges(path + "-shm"):
            if kind == "WRITE" and start <= _SHM_WRITE <= end:
                writers.add(pid)
            elif start <= _SHM_READ_LAST and end >= _SHM_READ_FIRST and kind == "READ":
                readers.add(pid)
    readers -= writers
    words = [f"{_process(p)} holds a write transaction open on it" for p in sorted(writers)]
    words += [f"{_process(p)} holds a read transaction open on it" for p in sorted(readers)]
    return "; ".join(words)


def _hold_words(path):
    seen = holds(path)
    return seen or ("another connection (of this program or another) holds a lock on it: a "
                    "read or write transaction it has not ended")


def _seconds(s):
    return f"{s:g} s"


def wait_word(path, what):
    """Warns that the manager waits for another connection's lock on the file `path` before it
    can `what`, naming what holds it."""
    user_warning(f"The SQLite database {path} is locked: the data manager waits to {what} "
                 f"until the other connection lets it go ({_hold_words(path)}; the wait lasts "
                 f"at most connection_timeout). Commit or roll back that transaction, or close "
                 f"the program that holds it, for the data manager to go on.")


def refusal(error, path, what, timeout=None):
    """The error that tells the user of SQLite's `error` (a sqlite3.Error) on the file `path`
    while the manager tried to `what`: a DatabaseRefusedError naming the file, what was
    refused, why, and that the file is as it was before; None for an error of another kind (or
    of a database in memory), which the caller raises as it is."""
    code = error_code(error)
    if code not in _REFUSALS or not path or isinstance(error, DatabaseRefusedError):
        return None
    raw = str(error)
    if code in (_BUSY, _LOCKED):
        waited = f" for {_seconds(timeout)} (connection_timeout)" if timeout is not None else ""
        why = (f"another connection's lock on it did not end while the manager waited{waited}: "
               f"{_hold_words(path)}")
        hint = ("Commit or roll back the other connection's transaction (a notebook's open "
                "cursor, a database browser), or raise connection_timeout, and run again.")
    elif code in (_READONLY, _PERM, _CANTOPEN):
        why = "the file (or its folder) cannot be written by this program"
        hint = "Give a file the program may write, or make this one writable, and run again."
    else:
        why = ("writing it failed: the disk may be full" if code == _FULL else
               "writing it failed (the disk may be full, or the file system failed)")
        hint = "Free space on its disk (or mend the file system) and run again."
    message = (f"The SQLite database {path} refused the data manager's attempt to {what}: "
               f"{why} ({raw}). Nothing of that attempt was kept: the file is as it was before "
               f"it. {hint}")
    out = DatabaseRefusedError(message)
    out.sqlite_errorcode = getattr(error, "sqlite_errorcode", None)
    out.sqlite_errorname = getattr(error, "sqlite_errorname", None)
    out.__cause__ = error
    return out


def refuse_unwritable(path, what):
    """Refuses by name (see `refusal`) a database file `path` this program cannot write, before
    a connection opens it: one opened on a read-only file in WAL mode would leave -wal and -shm
    files beside it that it cannot take away."""
    if os.path.isfile(path) and not os.access(path, os.W_OK):
        error = sqlite3.OperationalError("attempt to write a readonly database")
        error.sqlite_errorcode, error.sqlite_errorname = _READONLY, "SQLITE_READONLY"
        raise refusal(error, os.fspath(path), what)


def busy_timeout(con):
    """The connection's wait for other connections' locks, in seconds."""
    return con.execute("PRAGMA busy_timeout").fetchone()[0] / 1000


def _set_busy_timeout(con, seconds):
    # SQLite keeps the milliseconds in an int
    con.execute(f"PRAGMA busy_timeout={min(max(0, int(seconds * 1000)), 2**31 - 1)}").fetchall()


def patiently(con, sql, what):
    """Runs `sql` on `con` (a statement that takes a lock and changes nothing when refused it:
    BEGIN IMMEDIATE, a journal mode's switch, a read outside a transaction), waiting for
    another connection's lock at most as long as the connection's timeout, also where SQLite
    refuses at once instead of waiting (a switch of the journal mode beside a pending write);
    after WORD_AFTER seconds of it a warning names the file and what holds it. Refused at the
    end of the wait, the error names the file (see `refusal`). Returns the statement's rows."""
    timeout = busy_timeout(con)
    path = None  # looked up once a wait begins
    start = time.monotonic()
    told = False
    try:
        while True:
            spent = time.monotonic() - start
            step = timeout - spent if told else min(timeout, WORD_AFTER) - spent
            _set_busy_timeout(con, max(step, 0))
            try:
                return con.execute(sql).fetchall()
            except sqlite3.OperationalError as e:
                path = path or database_path(con)
                if error_code(e) not in (_BUSY, _LOCKED) or not path:
                    raise
                now = time.monotonic() - start
                if now >= timeout:
                    raise
                if not told and now >= WORD_AFTER:
                    wait_word(path, what)
                    told = True
                if now - spent < max(step, 0):
                    # refused without waiting: tried again shortly
                    time.sleep(min(_POLL, timeout - now))
    except sqlite3.Error as e:
        named = refusal(e, path or database_path(con), what, timeout)
        if named is None:
            raise
        raise named from e
    finally:
        _set_busy_timeout(con, timeout)


def readable(con, what="read it"):
    """Waits (see `patiently`) until the database of `con` may be read: another connection's
    exclusive lock (a write being committed to a rollback-journal file, or held by BEGIN
    EXCLUSIVE) is told and refused by name, as the write locks are."""
    patiently(con, "SELECT count(*) FROM sqlite_master", what)


def without_waiting(con, sql):
    """Runs `sql` on `con` (a checkpoint) without waiting for other connections: what another
    connection's open transaction keeps from it is left for later. Returns its rows."""
    timeout = busy_timeout(con)
    _set_busy_timeout(con, 0)
    try:
        return con.execute(sql).fetchall()
    finally:
        _set_busy_timeout(con, timeout)


def checkpoint(con):
    """The log of `con`'s database copied into its file and emptied, without waiting for other
    connections (see `without_waiting`): whether the file now holds every committed write
    (False while another connection's snapshot keeps part of the log from it)."""
    rows = without_waiting(con, "PRAGMA wal_checkpoint(TRUNCATE);")
    if not rows:
        return True
    busy, log, copied = rows[0]
    return busy == 0 and (log <= 0 or log == copied)
