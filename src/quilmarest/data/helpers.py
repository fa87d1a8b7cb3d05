"""data helpers helpers."""

import io as _io


def localpath_to_bytestream(path) -> _io.BytesIO:
    """Read the whole local file at ``path`` (text or path object) into an in-memory stream;
    a path that is not a regular file is refused without blocking."""
    from quilmarest.data._owners import read_regular

    return _io.BytesIO(read_regular(path))


def bytes_to_bytestream(data) -> _io.BytesIO:
    """Wrap a bytes-like object in an in-memory stream positioned at its start."""
    return _io.BytesIO(data)


# ---------------------------------------------------------------- SQLite writer pool

import functools as _functools
import os as _os
import threading as _threading
from concurrent.futures import ThreadPoolExecutor as _ThreadPoolExecutor
from quilmarest.common import PackageThreadPool as _PackageThreadPool
from quilmarest._lazy import load_run_time_imports as _load_run_time_imports
from quilmarest.common import interpreter_exiting as _interpreter_exiting


class DMThreadPoolExecutor(_PackageThreadPool):
    """Thread pool whose queue of waiting jobs is bounded.

    `submit` blocks while `queue_maxsize` jobs are already waiting, which bounds the data held
    by pending jobs. `wait` blocks until every job submitted so far has finished.
    """

    def __init__(self, max_workers=1, queue_maxsize=10, **kwargs):
        super().__init__(max_workers=max_workers, **kwargs)
        if queue_maxsize is None or queue_maxsize < 1:
            raise ValueError("queue_maxsize must be a positive integer")
        self.queue_maxsize = queue_maxsize
        # Permits for the jobs that may run plus those that may wait.
        self._slots = _threading.BoundedSemaphore(max_workers + queue_maxsize)
        self._pending = 0
        self._idle = _threading.Condition()
        self._pid = _os.getpid()

    def submit(self, fn, /, *args, **kwargs):
        self._slots.acquire()
        return self.submit_reserved(fn, *args, **kwargs)

    def reserve(self, blocking=True):
        """Take the place of one job (waiting for it with `blocking`); True when taken. The
        place is used by `submit_reserved`."""
        return self._slots.acquire(blocking)

    def unreserve(self):
        """Give back a place `reserve` took and no job used."""
        self._slots.release()

    def submit_reserved(self, fn, /, *args, **kwargs):
        """`submit` in the place `reserve` took."""
        with self._idle:
            self._pending += 1
        try:
            future = super().submit(fn, *args, **kwargs)
        except BaseException:
            self._job_done(None)
            raise
        future.add_done_callback(self._job_done)
        return future

    def _job_done(self, _future):
        with self._idle:
            self._pending -= 1
            if self._pending == 0:
                self._idle.notify_all()
        self._slots.release()

    @property
    def pending(self):
        """Number of submitted jobs that have not finished."""
        return self._pending

    def wait(self):
        """Block until every job submitted so far has finished and its done-callbacks ran.
        In a process forked from the one that made the pool nothing is waited for: the jobs and
        the worker threads stayed in that process."""
        if self._pid != _os.getpid():
            return
        if self._max_workers == 1 and not _interpreter_exiting():
            # Jobs run in order and each job's callbacks run on the worker before it takes
            # the next one, so a finished marker job means all earlier ones are through.
            # (the pool's own submit, so that a shut-down pool is told from an ending
            # interpreter; what the worker it may start imports loaded first)
            _load_run_time_imports()
            try:
                marker = _ThreadPoolExecutor.submit(self, int)
            except RuntimeError:
                if not _interpreter_exiting():
                    return  # shut down: shutdown already waited for every job
            else:
                marker.result()
                return
        with self._idle:
            self._idle.wait_for(lambda: self._pending == 0)


def transaction(method):
    """Run a writing method of a data manager under its re-entrant `tran_lock`; refused in a
    process forked from the one that made the manager (the data is that process's)."""
    from quilmarest.data import _forked

    @_functools.wraps(method)
    def wrapper(self, *args, **kwargs):
        _forked.refuse_change(self, f"{type(self).__name__}.{method.__name__}")
        lock = getattr(self, "tran_lock", None)
        if lock is None:
            return method(self, *args, **kwargs)
        with lock:
            return method(self, *args, **kwargs)

    return wrapper


def _update_n_represents(n_represents, n_represents_diff, is_classification):
    """Subtract the rows dropped by preprocessing from a represented count.

    The count may be a number or a per-class map, and so may the dropped rows. A plain number
    of dropped rows against a per-class map (the preprocessor was not told the task) is taken
    off the classes in proportion to their counts, so the total stays exact.
    """
    if n_represents_diff is None:
        return n_represents
    per_class = isinstance(n_represents, dict) or (is_classification and n_represents is None)
    if isinstance(n_represents_diff, dict):
        if not per_class:
            return (n_represents or 0) - sum(n_represents_diff.values())
        result = dict(n_represents or {})
        for key, value in n_represents_diff.items():
            result[key] = result.get(key, 0) - value
        return result
    if per_class:
        return _spread_count(dict(n_represents or {}), n_represents_diff)
    return (n_represents or 0) - n_represents_diff


def _spread_count(counts, n_dropped):
    """Take `n_dropped` off the per-class `counts` in proportion to them (largest remainder),
    never below 0 per class."""
    import numpy as np

    keys = list(counts)
    values = np.asarray([counts[k] for k in keys], dtype=np.float64)
    total = values.sum()
    n_dropped = min(float(n_dropped), total)
    if not keys or total <= 0 or n_dropped <= 0:
        return dict(counts)
    exact = values * (n_dropped / total)
    taken = np.floor(exact)
    left = int(round(n_dropped - taken.sum()))
    if left > 0:
        order = np.argsort(-(exact - taken), kind="stable")[:left]
        taken[order] += 1
    out = {}
    for k, t in zip(keys, taken.tolist()):
        v = counts[k]
        out[k] = max(0, int(v) - int(t)) if isinstance(v, (int, np.integer)) else max(0.0, v - t)
    return out


# ---------------------------------------------------------------- service input helpers

import json as _json

import numpy as _np
import pandas as _pd


def is_pd_array(value) -> bool:
    """True for a pandas data frame or series."""
    return isinstance(value, (_pd.DataFrame, _pd.Series))


def is_ndarray(value) -> bool:
    """True for a value accepted on the array road (NumPy arrays and pandas objects)."""
    return isinstance(value, _np.ndarray) or is_pd_array(value)


def is_dataset(value) -> bool:
    """True when `value` is one data set (an array or a frame), not an iterable of batches."""
    return is_ndarray(value)


def to_ndarray(value):
    return value.to_numpy() if is_pd_array(value) else _np.asarray(value)


def to_df(value):
    return value.to_frame() if isinstance(value, _pd.Series) else value


def y_to1d(y):
    """Targets of shape (n, 1) as a one-dimensional array."""
    y = _np.asarray(y)
    if y.ndim == 2 and y.shape[1] == 1:
        return y[:, 0]
    return y


def jsonobj_to_bytes(obj, encoder_cls=None) -> bytes:
    return _json.dumps(obj, cls=encoder_cls, indent=2).encode("utf-8")


def joblib_dumps(obj) -> bytes:
    import joblib

    buf = _io.BytesIO()
    joblib.dump(obj, buf)
    return buf.getvalue()
