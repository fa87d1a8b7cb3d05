"""Outside helpers the chunk layer calls: alignment, filters, preprocessing, data manager,
worker pool, sizing helpers and coloured output."""
import os
import subprocess
import sys
import threading
import time
import types

import numpy as np
import pytest

from quilmarest.common import ThreadPoolManager
from quilmarest.core.helpers import align_arrays_by_key
from quilmarest.core.numpy_extra import filter_missing_and_inf
from quilmarest.core.tree import utils
from quilmarest.data.common import Dataset
from quilmarest.data.data_auto_processor import DataAutoProcessor
from quilmarest.data.manager import DataManagerBase, DataManagerMemory
from quilmarest.utils import colored

from ..children import HANG_LIMIT


def test_align_arrays_by_key_restricts_and_reorders():
    ref = (np.array([3, 7, 5]), np.array(["a", "b", "c"]))
    (ref_ind, ref_lab), (ind, X, y) = align_arrays_by_key(
        ref, (np.array([7, 3, 9]), np.array([[1], [2], [3]]), None))
    np.testing.assert_array_equal(ref_ind, [3, 7])
    np.testing.assert_array_equal(ref_lab, ["a", "b"])
    np.testing.assert_array_equal(ind, [3, 7])
    np.testing.assert_array_equal(X, [[2], [1]])
    assert y is None
    _, (empty,) = align_arrays_by_key((np.array([1]),), (np.array([], dtype=int),))
    assert empty.size == 0


@pytest.mark.parametrize("arr,expected", [
    (np.array([1.0, np.nan, np.inf, -np.inf, 2.0]), [1.0, 2.0]),
    (np.array([1, 2, 2]), [1, 2, 2]),
    (np.array(["a", None, "b", np.inf, np.nan], dtype=object), ["a", "b"]),
])
def test_filter_missing_and_inf(arr, expected):
    assert filter_missing_and_inf(arr).tolist() == expected


def test_preprocessor_drops_columns_and_rows_and_fills():
    X = np.array([[1.0, np.nan, 5.0],
                  [np.nan, np.nan, np.nan],
                  [3.0, np.nan, np.nan],
                  [5.0, 1.0, 7.0]])
    y = np.array([0, 1, 1, 0])
    dap = DataAutoProcessor(X=X, y=y, weight=None, ind=np.arange(4), props=None,
                            feature_names=["a", "b", "c"], drop_cols_above=0.5,
                            drop_rows_below=0.5, missing_replacement={"c": -1.0},
                            is_classification=True)
    out = dap.handle_missing_and_feature_encoding(sparse_threshold=0.01)
    np.testing.assert_array_equal(out, [[1, 5], [3, -1], [5, 7]])
    assert dap.removed_features == ["b"] and dap.feature_names == ["a", "c"]
    np.testing.assert_array_equal(dap.removed_rows, [1])
    assert dap.n_represents_diff == {1: 1}
    y_p, w_p, ind_p = dap.get_processed_arrays()
    np.testing.assert_array_equal(y_p, [0, 1, 0])
    np.testing.assert_array_equal(ind_p, [0, 2, 3])
    assert w_p is None and dap.X.shape == (3, 3)


@pytest.mark.parametrize("replacement,expected", [
    (None, [[1.0, 3.0], [2.0, 3.0]]),  # column mean
    (9.0, [[1.0, 9.0], [2.0, 3.0]]),
    ([0.0, 4.0], [[1.0, 4.0], [2.0, 3.0]]),
])
def test_preprocessor_missing_replacements(replacement, expected):
    X = np.array([[1.0, np.nan], [2.0, 3.0]], dtype=np.float32)
    dap = DataAutoProcessor(X=X, missing_replacement=replacement)
    out = dap.handle_missing_and_feature_encoding()
    np.testing.assert_array_equal(out, expected)
    assert out.dtype == np.float32 and np.isnan(X[0, 1])


def test_preprocessor_casts_and_refuses_what_it_cannot_handle():
    out = DataAutoProcessor(X=np.array([[1, 2]], dtype=object)).handle_missing_and_feature_encoding()
    assert out.dtype == np.float64
    with pytest.raises(ValueError):
        DataAutoProcessor(X=np.array([["x", 1]], dtype=object)).handle_missing_and_feature_encoding()
    with pytest.raises(NotImplementedError):
        DataAutoProcessor(X=np.ones((1, 1)), array_features=[0]).handle_missing_and_feature_encoding()
    with pytest.raises(ValueError):
        DataAutoProcessor(X=np.ones((1, 2)), feature_names=["a"]).handle_missing_and_feature_encoding()


def _dset(ind, props=True):
    ind = np.asarray(ind)
    return Dataset(ind, ind.reshape(-1, 1) * 1.0, ind % 2, None, ind * 10 if props else None)


def test_memory_manager_stores_by_node_and_index():
    dm = DataManagerMemory()
    assert isinstance(dm, DataManagerBase)
    dm.save_selected_samples_async(_dset([1, 2, 3]), np.array([3, 1]), "n1")
    dm.save_selected_samples_async(_dset([4, 5]), None, "n2")
    got = dm.get_by_nodes(["n2", "n1"], with_props=True)
    assert got.ind.tolist() == [4, 5, 1, 3] and got.props.tolist() == [40, 50, 10, 30]
    assert dm.get_by_nodes(["n1"]).props is None
    with pytest.raises(KeyError):
        dm.get_by_nodes(["nope"])
    dm.remove(np.array([5]))
    dm.remove([1])
    assert dm.get_removed().tolist() == [1, 5]
    assert sorted(dm.get_by_index([1, 3, 5, 8]).ind.tolist()) == [3]
    assert sorted(dm.get_by_index([1, 3, 5], with_removed=True).ind.tolist()) == [1, 3, 5]
    # Stored chunks keep removed samples; the buffer filter drops them.
    assert dm.get_by_nodes(["n2"]).ind.tolist() == [4, 5]
    dm.replace(np.array([4]), y=np.array([7]))
    assert dm.get_by_nodes(["n2"]).y.tolist() == [7, 1]
    dm.save_selected_samples_async(_dset([9]), None, "n2", is_buffer=True)
    assert dm.get_by_nodes(["n2"]).ind.tolist() == [9]
    dm.remove_nodes(["n2"])
    with pytest.raises(KeyError):
        dm.get_by_nodes(["n2"])


def test_base_get_by_nodes_is_not_implemented():
    class Minimal(DataManagerBase):
        def _save_selected_samples(self, *a, **k): pass
        def _get_by_index(self, *a, **k): pass
        def _remove(self, *a): pass
        def _get_removed(self): return np.array([])

    dm = Minimal(n_jobs=3, verbose=1)
    assert (dm.n_jobs, dm.verbose, dm.n_instances) == (3, 1, None)
    with pytest.raises(NotImplementedError):
        dm.get_by_nodes(["x"])


@pytest.mark.parametrize("ids,members", [
    (np.arange(100), [5, 3, 99, 200]),
    (np.random.default_rng(0).integers(0, 10**12, 1000), np.random.default_rng(1).integers(0, 10**12, 50)),
    (np.array([3, 1, 3, 2]), np.array([3])),
    (np.array(["a", "b", "a"]), ["a"]),
    (np.arange(5, dtype=np.uint8), np.array([1, 4], dtype=np.uint16)),
    (np.arange(0), [1]),
    (np.arange(4), np.array([], dtype=int)),
    # members spanning the whole int64 range, and ids beside them
    (np.array([np.iinfo(np.int64).min, -1, 0, 7, np.iinfo(np.int64).max]),
     np.array([np.iinfo(np.int64).max, 0, np.iinfo(np.int64).min])),
    (np.array([-5, -3, 2, 4]), np.array([-3, 4, -4])),
])
def test_member_positions_are_those_of_isin(ids, members):
    from quilmarest.core._chunkwork import member_positions

    got = member_positions(ids, members)
    np.testing.assert_array_equal(got, np.flatnonzero(np.isin(ids, members)))


def test_pool_is_shared_and_runs_when_ready():
    pool = ThreadPoolManager()
    assert ThreadPoolManager() is pool
    assert hasattr(pool.lock, "acquire") and hasattr(pool.dm_lock, "acquire")
    gate, ran = threading.Event(), threading.Event()
    order = []
    pool.add_to_queue(lambda x: order.append(x), lambda x: gate.is_set(), 0, "gated")
    pool.add_to_queue(lambda x: order.append(x) or ran.set(), lambda x: True, 0, "free")
    assert ran.wait(HANG_LIMIT)
    assert order == ["free"]
    gate.set()
    assert pool.wait_all(timeout=HANG_LIMIT) is True
    assert order == ["free", "gated"] and not pool.has_running_tasks()


def test_pool_reports_running_tasks_and_reraises_errors():
    pool = ThreadPoolManager()
    started, release = threading.Event(), threading.Event()

    def slow():
        started.set()
        release.wait()

    def fail():
        raise ValueError("task broke")

    pool.add_to_queue(slow, lambda: True, 0)
    try:
        assert started.wait(HANG_LIMIT) and pool.has_running_tasks()
    finally:
        release.set()
    pool.add_to_queue(fail, lambda: True, 1)
    with pytest.raises(ValueError, match="task broke"):
        pool.wait_all(timeout=HANG_LIMIT)
    assert pool.wait_all(timeout=HANG_LIMIT) is True


def test_pool_task_groups_wait_for_and_keep_their_own_tasks():
    pool = ThreadPoolManager()
    release = threading.Event()
    seen = []

    def child(x):
        seen.append(x)
        raise ValueError(f"child {x} broke")

    def parent(x):
        # queued from a worker: joins the group of the task that queues it
        pool.add_to_queue(child, lambda x: True, 1, x)

    with pool.task_group() as group:
        pool.add_to_queue(parent, lambda x: True, 0, "a")
    outside = pool.task_group()
    try:
        with outside:
            pool.add_to_queue(release.wait, lambda: True, 0)
        assert group.wait(timeout=HANG_LIMIT) is True
        assert seen == ["a"] and group.pending == 0
        assert [str(e) for e in group.errors] == ["child a broke"]
        # the other group's task still runs; its errors and waits are its own
        assert outside.pending == 1 and not outside.wait(timeout=0.05)
    finally:
        release.set()
    assert outside.wait(timeout=HANG_LIMIT) is True and outside.errors == []
    assert pool.wait_all(timeout=HANG_LIMIT) is True


def test_pool_task_group_wait_stops_at_a_failure():
    pool = ThreadPoolManager()
    release = threading.Event()
    try:
        # both queued before a worker may take one (a task holds the gate while it waits): the
        # failing one, first in claim order, fails while the other is pending
        with pool.task_lock, pool.task_group() as group:
            pool.add_to_queue(release.wait, lambda: True, 0)
            pool.add_to_queue(lambda: 1 / 0, lambda: True, 1)
        assert group.wait(timeout=HANG_LIMIT, stop_on_error=True) is True
        assert group.pending == 1 and isinstance(group.errors[0], ZeroDivisionError)
        assert group.wait(timeout=HANG_LIMIT, max_pending=1) is True
    finally:
        release.set()
    assert group.wait(timeout=HANG_LIMIT) is True


def test_pool_task_group_waiters_wake_at_their_own_counts():
    pool = ThreadPoolManager()
    releases = [threading.Event() for _ in range(3)]
    woke = {}

    def waiter(count):
        woke[count] = group.wait(timeout=HANG_LIMIT, max_pending=count)

    try:
        with pool.task_group() as group:
            for ev in releases:
                pool.add_to_queue(ev.wait, lambda: True, 0)
        threads = [threading.Thread(target=waiter, args=(c,)) for c in (0, 2)]
        for t in threads:
            t.start()
        releases[0].set()
        threads[1].join(HANG_LIMIT)
        assert woke == {2: True} and group.pending <= 2
    finally:
        for ev in releases[1:]:
            ev.set()
    threads[0].join(HANG_LIMIT)
    assert woke == {2: True, 0: True} and group.pending == 0


def test_task_gate_is_held_by_one_thread_at_a_time():
    from quilmarest.common import TaskGate

    gate = TaskGate()
    assert not gate.held_here()
    tried = threading.Event()
    with gate:
        assert gate.held_here()
        seen = {}

        def other():
            seen["free"] = gate.acquire(blocking=False)
            seen["here"] = gate.held_here()
            tried.set()
            seen["waited"] = gate.acquire()  # blocks until the main thread lets go
            seen["here after"] = gate.held_here()
            gate.release()

        t = threading.Thread(target=other)
        t.start()
        assert tried.wait(HANG_LIMIT)
        assert seen == {"free": False, "here": False}
    t.join(HANG_LIMIT)
    assert seen == {"free": False, "here": False, "waited": True, "here after": True}
    assert gate.acquire(blocking=False) is True
    gate.release()


def test_task_gate_counts_its_holds_and_waits():
    from quilmarest import _taskgate
    from quilmarest.common import TaskGate

    gate = TaskGate()
    assert _taskgate.stats(gate.handle) == {"taken": 0, "held": 0.0, "waits": 0, "waited": 0.0}
    with gate:
        time.sleep(0.02)
    assert gate.acquire(blocking=False)
    taken = threading.Event()

    def other():
        _taskgate.acquire(gate.handle)  # waits for the main thread's hold
        taken.set()
        gate.release()

    def asking_for_the_gate():
        # its innermost frame is `other` past its first line: in the gate's acquire, which has
        # let the GIL go and cannot return while the gate is held here
        frame = sys._current_frames().get(t.ident)
        return frame is not None and frame.f_code is other.__code__ and \
            frame.f_lineno > other.__code__.co_firstlineno

    t = threading.Thread(target=other)
    t.start()
    deadline = time.monotonic() + HANG_LIMIT
    while not asking_for_the_gate():
        assert time.monotonic() < deadline, "the other thread never asked for the gate"
        time.sleep(0.001)
    time.sleep(0.05)
    assert not taken.is_set()
    gate.release()
    t.join(HANG_LIMIT)
    st = _taskgate.stats(gate.handle)
    assert st["taken"] == 3 and st["waits"] == 1
    assert st["held"] >= 0.06 and st["waited"] > 0.0


def test_task_gate_keeps_holders_apart_under_contention():
    # Eight threads take the gate over and over: waiters spin for it, sleep when a hold
    # outlasts the spin, and are woken in turn; never two holders at once, no take lost.
    from quilmarest import _taskgate
    from quilmarest.common import TaskGate

    gate = TaskGate()
    inside, overlaps, rounds = [], [], 300

    def worker():
        for k in range(rounds):
            with gate:
                inside.append(k)
                if len(inside) != 1:
                    overlaps.append(k)
                if k % 3 == 0:
                    time.sleep(0.0002)  # lets the GIL go inside the hold
                if k % 100 == 0:
                    time.sleep(0.004)  # a hold longer than the spin
                inside.pop()

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANG_LIMIT)
    assert not any(t.is_alive() for t in threads)
    assert overlaps == [] and not inside
    st = _taskgate.stats(gate.handle)
    assert st["taken"] == 8 * rounds and st["waits"] > 0
    assert gate.acquire(blocking=False) is True
    gate.release()


def test_pool_worker_keeps_the_gate_between_tasks_and_lets_it_go_when_idle():
    # A worker going from one task to the next keeps the gate; a task that waits with the
    # gate let go still lets the others run, and an idle pool leaves the gate free.
    pool = ThreadPoolManager()
    started = threading.Event()
    done = []

    def waiter():
        started.set()
        pool.task_lock.release()
        try:
            assert finished.wait(HANG_LIMIT)
        finally:
            pool.task_lock.acquire()
        done.append("waiter")

    finished = threading.Event()

    def quick(k):
        done.append(k)
        if len([d for d in done if d != "waiter"]) == 20:
            finished.set()

    pool.add_to_queue(waiter, None, 1)
    assert started.wait(HANG_LIMIT)
    for k in range(20):
        pool.add_to_queue(quick, None, 0, k)
    assert pool.wait_all(timeout=HANG_LIMIT) is True
    assert sorted(d for d in done if d != "waiter") == list(range(20)) and done[-1] == "waiter"
    # the last worker lets the gate go once it finds the queue empty: a thread waiting for the
    # gate gets it
    free = threading.Event()

    def take():
        with pool.task_lock:
            free.set()

    threading.Thread(target=take, daemon=True).start()
    if not free.wait(HANG_LIMIT):
        pytest.fail("the pool kept the gate while idle")


@pytest.mark.parametrize("batches, given_back", [
    ([12], 1),       # a batch of tasks: once, as the last one ends
    ([3], 0),        # too few tasks since memory was last given back
    ([5, 5], 1),     # two small batches: the second one's end
    ([20, 20], 2),
])
def test_pool_trims_the_allocator_once_per_batch_as_it_runs_dry(monkeypatch, batches,
                                                               given_back):
    """When the pool calls the allocator's trim: once a batch of tasks has run, before a waiter
    learns that the pool ran dry, and not while tasks are still queued or running (the real
    trim runs each time). What a trim gives back is measured by bench/bench_memory.py."""
    from quilmarest import _taskgate, common

    pool = ThreadPoolManager()
    assert pool.wait_all(timeout=HANG_LIMIT) is True
    calls = []

    def give_back():
        with pool._cond:
            calls.append((pool._running, len(pool._queue)))
        _taskgate.give_back_memory()

    monkeypatch.setattr(common, "_taskgate", types.SimpleNamespace(
        **{**vars(_taskgate), "give_back_memory": give_back}))
    with pool._cond:
        pool._ended = 0
    for n in batches:
        release = threading.Event()
        for _ in range(n):
            pool.add_to_queue(release.wait, lambda: True, 0)
        release.set()
        assert pool.wait_all(timeout=HANG_LIMIT) is True
    assert calls == [(1, 0)] * given_back


@pytest.mark.parametrize("cpus,n_jobs,expected", [
    (8, 8, 7), (8, 4, 4), (8, 64, 7), (2, 8, 1), (1, 4, 1), (8, 1, 1)])
def test_build_workers_leave_a_processor_to_the_feeding_thread(monkeypatch, cpus, n_jobs,
                                                               expected):
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(cpus)), raising=False)
    assert ThreadPoolManager.workers_for(n_jobs) == expected


def test_pool_tasks_run_holding_the_task_gate():
    pool = ThreadPoolManager()
    held = []
    pool.add_to_queue(lambda: held.append(pool.holds_task_lock()), lambda: True, 0)
    assert pool.wait_all(timeout=HANG_LIMIT) is True
    assert held == [True] and not pool.holds_task_lock()


def test_interpreter_end_waits_for_running_pool_tasks(tmp_path):
    # A worker stopped while the interpreter shuts down could be inside native code; the
    # pool's workers finish their tasks first, and idle ones leave at once.
    marker = tmp_path / "done"
    code = (
        "import pathlib, time\n"
        "from quilmarest.common import ThreadPoolManager\n"
        "pool = ThreadPoolManager(max_workers=2)\n"
        f"def task(): time.sleep(0.2); pathlib.Path({str(marker)!r}).write_text('ok')\n"
        "pool.add_to_queue(task, None, 0)\n"
        "pool.add_to_queue(time.sleep, None, 0, 0.01)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=HANG_LIMIT)
    assert done.returncode == 0, done.stderr
    assert marker.read_text() == "ok"


@pytest.mark.parametrize("size,ok", [
    (1, True), (300, True), (np.int64(5), True), (0, False), (-1, False), (None, False),
    (True, False), (2.0, False), ("10", False),
])
def test_is_simple_chunk_size(size, ok):
    assert utils.is_simple_chunk_size(size) is ok


def test_the_memory_available_is_read_again_once_its_reading_is_old(monkeypatch):
    reads = []
    monkeypatch.setattr(utils, "_read_available_memory", lambda: reads.append(1) or 2**30 * len(reads))
    monkeypatch.setattr(utils, "_AVAILABLE", [(-1.0, 0)])
    monkeypatch.setattr(utils, "_AVAILABLE_FOR", 60.0)
    first = utils.evaluate_max_batch_size(10, available=True)
    # a recent reading serves the readiness tests of many claims
    assert utils.evaluate_max_batch_size(10, available=True) == first and len(reads) == 1
    monkeypatch.setattr(utils, "_AVAILABLE_FOR", 0.0)
    assert utils._available_memory() == 2 * 2**30 and len(reads) == 2


def test_sizing_helpers():
    small = utils.evaluate_max_batch_size(10, available=True, dtype="float64")
    assert small >= 1
    assert utils.evaluate_max_batch_size(n_features=10, dtype="float32", max_memory_gb=1) == (
        2 * utils.evaluate_max_batch_size(n_features=10, dtype="float64", max_memory_gb=1))
    chunk, sizes, max_rows = utils.calc_chunks_params(
        chunk_size=None, coreset_size=None, n_instances=1_000_000, buffer_size=0, n_features=10,
        n_classes=None, max_memory_gb=1, dtype="float32", class_size_exists=False)
    assert utils.is_simple_chunk_size(chunk) and chunk <= max_rows
    assert set(sizes) == {"training", "cleaning"} and 0 < sizes["training"] <= chunk
    chunk, sizes, _ = utils.calc_chunks_params(chunk_size=500, coreset_size=40, n_instances=None,
                                               buffer_size=10, n_features=3)
    assert chunk == 500 and sizes == {"training": 40, "cleaning": 40}


@pytest.mark.parametrize("n_instances, buffer_size, expected", [
    (None, 200_000, 20_000),     # only the first batch is known: chunks of a tenth of it
    (None, 50_000, 5_000),
    (5_000_000, 0, 22_361),      # the whole data known: about its square root times ten
    (None, 5_000, 1_000),        # small data keep the smallest chunk
    (None, 400, 400),
])
def test_default_chunk_size_keeps_chunks_large_enough(n_instances, buffer_size, expected):
    chunk, _, _ = utils.calc_chunks_params(chunk_size=None, n_instances=n_instances,
                                           buffer_size=buffer_size, n_features=12)
    assert chunk == expected


@pytest.mark.parametrize("env, tty, expected", [
    ({}, True, "\033[33mhi\033[0m"),
    ({}, False, "hi"),
    ({"NO_COLOR": "1"}, True, "hi"),
    ({"FORCE_COLOR": "1"}, False, "\033[33mhi\033[0m"),
])
def test_colored_only_on_a_terminal(monkeypatch, env, tty, expected):
    for key in ("NO_COLOR", "FORCE_COLOR"):
        monkeypatch.delenv(key, raising=False)
    for key, value in env.items():
        monkeypatch.setenv(key, value)

    class Stream:
        def isatty(self):
            return tty

        def write(self, text):
            return len(text)

    monkeypatch.setattr("sys.stdout", Stream())
    assert colored("hi", "yellow") == expected
    assert colored("hi", "no-such-colour") == "hi"
