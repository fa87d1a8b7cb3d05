"""common helpers."""

import bisect
import itertools
import os
import sys
import threading
from concurrent.futures import Future as _Future
from concurrent.futures import ThreadPoolExecutor as _ThreadPoolExecutor

from quilmarest import _taskgate
from quilmarest._lazy import load_run_time_imports


def interpreter_exiting():
    """True once the interpreter has begun to end: its thread pools take no more work (the
    program's exit hooks run after that), so work meant for a pool runs on the calling thread
    instead."""
    if sys.is_finalizing() or getattr(threading, "_SHUTTING_DOWN", False):
        return True
    futures = sys.modules.get("concurrent.futures.thread")
    return bool(getattr(futures, "_shutdown", False))


def start_thread(thread):
    """Starts `thread`, a thread of the package, once what the package's code imports as it
    runs is loaded, on the calling thread (`load_run_time_imports`): the new thread loads no
    module itself. (Once the interpreter is ending nothing is loaded: no thread starts then.)"""
    if not interpreter_exiting():
        load_run_time_imports()
    thread.start()


class PackageThreadPool(_ThreadPoolExecutor):
    """A thread pool of the package. A task goes in (and with it, maybe, a new worker thread)
    once what the package's code imports as it runs is loaded, on the submitting thread (see
    `start_thread`). Once the interpreter is ending, when pools take no more work, a task runs
    on the submitting thread instead (see `submit_while_running`)."""

    def submit(self, fn, /, *args, **kwargs):
        if not interpreter_exiting():
            load_run_time_imports()
        return submit_while_running(super().submit, fn, *args, **kwargs)


class _Claimed:
    """A task handed to a pool that its submitting thread runs itself when the pool refuses it:
    the thread that claims it first runs it, once, and its outcome goes to `future` (and, on a
    worker, to the pool's future)."""

    __slots__ = ("fn", "args", "kwargs", "future", "_claim")

    def __init__(self, fn, args, kwargs):
        self.fn, self.args, self.kwargs = fn, args, kwargs
        self.future = _Future()
        self._claim = threading.Lock()

    def __call__(self):
        if not self._claim.acquire(blocking=False):
            return None  # run by the submitting thread: the pool's future is no one's
        return _run_into(self.future, self.fn, self.args, self.kwargs, reraise=True)

    def run_here(self):
        """The task's future, once it ran here (or on the worker that claimed it first)."""
        if self._claim.acquire(blocking=False):
            _run_into(self.future, self.fn, self.args, self.kwargs)
        return self.future


def _run_into(future, fn, args, kwargs, reraise=False):
    """fn(*args, **kwargs), its result or error set in `future` (the error raised again with
    `reraise`)."""
    future.set_running_or_notify_cancel()
    try:
        result = fn(*args, **kwargs)
    except BaseException as e:
        future.set_exception(e)
        if reraise:
            raise
        return None
    future.set_result(result)
    return result


def submit_while_running(submit, fn, /, *args, **kwargs):
    """`submit(fn, *args, **kwargs)` of a thread pool; once the interpreter is ending, when its
    pools take no more work, `fn` runs on the calling thread and its future is given. So also
    when the interpreter begins to end between the check and the submit (concurrent.futures'
    exit hook runs before every exit hook of the program): the pool refuses the task with a
    `RuntimeError`, and `fn` runs here, once, even where the pool had queued it."""
    if interpreter_exiting():
        future = _Future()
        _run_into(future, fn, args, kwargs)
        return future
    task = _Claimed(fn, args, kwargs)
    try:
        return submit(task)
    except RuntimeError:
        if not interpreter_exiting():
            raise
    return task.run_here()


def available_cpus():
    """The processors this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


class _Task:
    __slots__ = ("task", "ready_test", "priority", "args", "seq", "taken", "group")

    def __init__(self, task, ready_test, priority, args, seq, group):
        self.task = task
        self.ready_test = ready_test
        self.priority = priority
        self.args = args
        self.seq = seq
        self.taken = False  # set, under the pool's lock, once it left the queue
        self.group = group

    def __lt__(self, other):
        # claim order: highest priority first, then the oldest
        return (-self.priority, self.seq) < (-other.priority, other.seq)


class TaskGate:
    """The lock a worker holds while it runs the interpreter work of a task. Its waits happen
    without the GIL, and native code of the task lets it go around numeric work (taking it
    back before the GIL), so a worker back from native work queues on the gate instead of
    contending for the GIL with the task running Python code."""

    __slots__ = ("handle",)

    def __init__(self):
        self.handle = _taskgate.new_gate()

    def acquire(self, blocking=True):
        return _taskgate.acquire(self.handle, blocking)

    def release(self):
        _taskgate.release(self.handle)

    def held_here(self):
        """True when the calling thread holds the gate."""
        return _taskgate.held_here(self.handle)

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, *exc):
        self.release()
        return False


class TaskGroup:
    """The tasks of one piece of work on the shared pool (for example one parallel build).

    Inside `with group:` every task the thread queues belongs to the group, and so does every
    task those tasks queue in turn. The group counts its queued and running tasks and keeps the
    errors they raise, so the work can wait for exactly its own tasks and see its own failures,
    whatever else runs on the pool."""

    def __init__(self, pool):
        self._pool = pool
        self.pending = 0  # queued or running
        self.errors = []
        self._outer = []
        self._waits = []  # the `max_pending` of each thread waiting in `wait`

    def __enter__(self):
        local = self._pool._local
        self._outer.append(getattr(local, "group", None))
        local.group = self
        return self

    def __exit__(self, *exc):
        self._pool._local.group = self._outer.pop()
        return False

    def wait(self, timeout=None, max_pending=0, stop_on_error=False):
        """Block until at most `max_pending` tasks of the group are queued or running (or,
        with `stop_on_error`, until a task of the group failed). Returns False when `timeout`
        (seconds) passed first, else True. Never raises the tasks' errors: they are in
        `errors`."""
        cond = self._pool._settled
        with cond:
            self._waits.append(max_pending)
            try:
                return cond.wait_for(
                    lambda: self.pending <= max_pending or (stop_on_error and bool(self.errors)),
                    timeout)
            finally:
                self._waits.remove(max_pending)


class ThreadPoolManager:
    """The process-wide worker pool of parallel builds.

    Every construction returns the same pool. `add_to_queue(task, ready_test, priority, *args)`
    queues `task(*args)`; a free worker runs it once `ready_test(*args)` answers true. Among
    ready tasks the one with the highest `priority` runs first, then the oldest.
    `wait_all()` blocks until every queued task has run and re-raises the first error of a task
    queued outside any task group (`task_group`). `lock` and `dm_lock` are shared locks for the
    pool's users.

    A running task holds `task_lock` while it runs Python code, so a task must never wait for
    another task to end: express such an order with `ready_test` instead.
    """

    _instance = None
    _instance_lock = threading.Lock()
    # How long an idle worker waits before asking the readiness tests again.
    POLL_INTERVAL = 0.01
    # Tasks that end between two returns of freed memory to the system (see `_run`).
    GIVE_BACK_EVERY = 8

    def __new__(cls, max_workers=None):
        with cls._instance_lock:
            if cls._instance is None:
                self = super().__new__(cls)
                self._setup(max_workers)
                cls._instance = self
            elif max_workers:
                cls._instance._set_max_workers(max_workers)
            return cls._instance

    def __init__(self, max_workers=None):
        pass

    def _setup(self, max_workers):
        self.lock = threading.RLock()
        self.dm_lock = threading.RLock()
        # The interpreter work of the tasks runs one task at a time: a worker holds this gate
        # while it claims and runs a task, and native code lets it go around its numeric work
        # (see `holds_task_lock`), so tasks overlap in native work without handing the GIL
        # back and forth between them.
        self.task_lock = TaskGate()
        # One lock, two conditions: idle workers wait on `_cond` (a task was queued or ended),
        # waiters for tasks to end on `_settled`, so an ending task wakes one worker and the
        # waiters rather than every thread of the pool.
        shared = threading.RLock()
        self._cond = threading.Condition(shared)
        self._settled = threading.Condition(shared)
        self._local = threading.local()
        self._queue = []
        self._running = 0
        self._errors = []
        self._workers = []
        self._seq = itertools.count()
        self._ended = 0  # tasks ended since memory was last given back
        self.max_workers = max_workers or max(os.cpu_count() or 1, 1)
        # Workers are not daemon threads: the interpreter waits for them at its end, so none is
        # stopped inside native code (or on the gate) while the interpreter shuts down. The
        # hook lets idle workers leave at once then.
        self._closing = False
        register = getattr(threading, "_register_atexit", None)
        if register is not None:
            try:
                register(self._close)
            except RuntimeError:  # the interpreter is ending already
                self._closing = True

    @staticmethod
    def can_start_workers():
        """False once the interpreter is ending, when no worker thread may start: work meant
        for the pool then runs on the calling thread."""
        return not interpreter_exiting()

    @staticmethod
    def workers_for(n_jobs):
        """Workers of a build of `n_jobs` jobs: as many, but no more than the processors beside
        the thread that feeds the build, which prepares its batches all along (a worker more
        only takes turns with the others for a processor)."""
        return max(1, min(int(n_jobs), available_cpus() - 1))

    def _close(self):
        with self._cond:
            self._closing = True
            self._cond.notify_all()

    def _set_max_workers(self, max_workers):
        with self._cond:
            self.max_workers = max(int(max_workers), 1)

    def task_group(self):
        """A new `TaskGroup` of this pool."""
        return TaskGroup(self)

    def add_to_queue(self, task, ready_test, priority, *args):
        """Queue `task(*args)`, to run once `ready_test(*args)` is true."""
        group = getattr(self._local, "group", None)
        with self._cond:
            # the queue is kept in claim order
            bisect.insort(self._queue, _Task(task, ready_test, priority, args, next(self._seq), group))
            if group is not None:
                group.pending += 1
            self._start_workers()
            # one idle worker is enough for one task; others poll
            self._cond.notify()

    def has_running_tasks(self):
        """True while a queued task is running."""
        with self._cond:
            return self._running > 0

    def has_pending_tasks(self):
        """True while a task is queued or running."""
        with self._cond:
            return bool(self._queue) or self._running > 0

    def wait_all(self, timeout=None):
        """Wait until every queued task has run; re-raise the first error a task raised
        outside any task group.

        Returns False when `timeout` (seconds) passed first, else True.
        """
        with self._cond:
            ok = self._settled.wait_for(lambda: not self._queue and self._running == 0, timeout)
            if self._errors:
                err = self._errors[0]
                self._errors.clear()
                raise err
            return ok

    def _start_workers(self):
        # workers leave the list themselves when they end
        while len(self._workers) < min(self.max_workers, len(self._queue) + self._running):
            w = threading.Thread(target=self._work, name="quilmarest-pool", daemon=False)
            self._workers.append(w)
            start_thread(w)

    def _failed(self, item, error):
        """Keep a task's error with its group (the pool's own list without one). Called with
        the pool's condition held."""
        (item.group.errors if item.group is not None else self._errors).append(error)

    def _done(self, item):
        """A task left the pool. Called with the pool's condition held."""
        group = item.group
        if group is not None:
            group.pending -= 1
        # Waiters are woken only when what they wait for may have come.
        if (not self._queue and self._running == 0) or (
                group is not None and (group.errors or any(group.pending <= m for m in group._waits))):
            self._settled.notify_all()
        # a queued task may have become ready
        self._cond.notify()

    def _claim(self):
        """Take a ready task off the queue, or None. Readiness tests run without the pool's
        own lock held, so they may use the pool and its public locks."""
        with self._cond:
            candidates = list(self._queue)
        for item in candidates:
            if item.taken:  # another worker claimed it since the snapshot
                continue
            try:
                ready = item.ready_test(*item.args) if item.ready_test is not None else True
            except BaseException as e:  # the task cannot run: report it like a task error
                with self._cond:
                    if not item.taken:
                        item.taken = True
                        self._queue.remove(item)
                        self._failed(item, e)
                        self._done(item)
                continue
            if ready:
                with self._cond:
                    # workers left from a larger pool size wait their turn
                    if self._running >= self.max_workers:
                        return None
                    if not item.taken:
                        item.taken = True
                        self._queue.remove(item)
                        self._running += 1
                        return item
        return None

    def _work(self):
        # A worker that ran a task keeps the gate to claim the next one: handing it to another
        # worker and queueing for it again would leave it free while that worker wakes.
        mark_pool_thread()
        held = False
        while True:
            with self._cond:
                if not self._queue:
                    if held:
                        self.task_lock.release()
                        held = False
                    # Idle: leave when nothing has come for a while, or at the interpreter's end.
                    self._cond.wait_for(lambda: bool(self._queue) or self._closing, timeout=1.0)
                    if not self._queue:
                        self._leave()
                        return
            if not held:
                self.task_lock.acquire()
            try:
                item = self._claim()
                if item is not None:
                    self._run(item)
            except BaseException:
                self.task_lock.release()
                raise
            held = item is not None
            if held:
                item = None  # the task and its arguments are not kept while the worker waits
                continue
            self.task_lock.release()
            with self._cond:
                # At the interpreter's end with no task running, nothing can make the queued
                # tasks ready any more.
                if self._closing and self._running == 0:
                    self._leave()
                    return
                self._cond.wait(self.POLL_INTERVAL)

    def _leave(self):
        """The calling worker ends. Called with the pool's condition held."""
        if threading.current_thread() in self._workers:
            self._workers.remove(threading.current_thread())

    def _run(self, item):
        local = self._local
        # Tasks queued by this task join its group.
        local.group = item.group
        try:
            item.task(*item.args)
        except BaseException as e:
            with self._cond:
                self._failed(item, e)
        finally:
            local.group = None
            # The task and its arguments are let go before anyone learns that it ended.
            item.task = item.ready_test = None
            item.args = ()
            with self._cond:
                self._ended += 1
                dry = self._running == 1 and not self._queue and \
                    self._ended >= self.GIVE_BACK_EVERY
                if dry:
                    self._ended = 0
            if dry:
                # The last running task of a batch of them: the memory the tasks freed goes
                # back to the system (each worker allocates in an arena of its own, which
                # keeps it otherwise), before waiters learn that the pool ran dry.
                _taskgate.give_back_memory()
            with self._cond:
                self._running -= 1
                self._done(item)

    def holds_task_lock(self):
        """True on a worker while it runs a task with the task gate held."""
        return self.task_lock.held_here()


_executors = {}
_executors_lock = threading.Lock()


# In a forked child: the thread that called fork. The OpenMP runtime of the model libraries
# (GNU libgomp) keeps a team of worker threads per thread that ran a parallel region; the
# forking thread's team did not come along into the child, and a parallel region started on
# that thread there waits for it forever. Threads made in the child get teams of their own.
_forked_on = None


def _after_fork_in_child():
    """A forked child has none of its parent's threads: the worker pool starts afresh (its
    workers, queued tasks and locks were the parent's), and the shared executors are made
    again when asked for."""
    global _executors, _executors_lock, _forked_on
    _forked_on = threading.get_ident()
    ThreadPoolManager._instance_lock = threading.Lock()
    pool = ThreadPoolManager._instance
    if pool is not None:
        pool._setup(pool.max_workers)
    _executors, _executors_lock = {}, threading.Lock()
    _PROCESS_THREADS.after_fork()


os.register_at_fork(after_in_child=_after_fork_in_child)


def off_the_forking_thread(fn, *args, **kwargs):
    """`fn(*args, **kwargs)`, for work of the model libraries: in a forked child, called on the
    thread that forked, it runs on a thread of its own (see `_forked_on`), in the caller's
    context, and is waited for; its result comes back and its error is raised here. Elsewhere
    it runs here."""
    if _forked_on is None or threading.get_ident() != _forked_on or interpreter_exiting():
        return fn(*args, **kwargs)
    import contextvars

    out, context = {}, contextvars.copy_context()

    def run():
        try:
            out["result"] = context.run(fn, *args, **kwargs)
        except BaseException as e:  # raised on the calling thread
            out["error"] = e

    worker = threading.Thread(target=run, name="quilmarest-model", daemon=True)
    start_thread(worker)
    worker.join()
    if "error" in out:
        raise out["error"]
    return out["result"]


def model_work(method):
    """Decorates a method that trains, applies, pickles or unpickles models: see
    `off_the_forking_thread`."""
    import functools

    @functools.wraps(method)
    def run(*args, **kwargs):
        return off_the_forking_thread(method, *args, **kwargs)

    return run


def get_parallel_executor(n_jobs=None):
    """(task list, executor) for running tasks in parallel threads, or (None, None) when
    `n_jobs` asks for no parallelism (None or 1) or the interpreter is ending. A negative
    `n_jobs` counts back from the number of processors (-1: all of them). Executors are shared
    per size and never shut down by their users."""
    if n_jobs is None or n_jobs == 1 or interpreter_exiting():
        return None, None
    n_cpu = os.cpu_count() or 1
    workers = n_jobs if n_jobs > 0 else max(1, n_cpu + 1 + n_jobs)
    if workers <= 1:
        return None, None
    with _executors_lock:
        ex = _executors.get(workers)
        if ex is None:
            ex = PackageThreadPool(max_workers=workers, thread_name_prefix="quilmarest-est",
                                   initializer=mark_pool_thread)
            _executors[workers] = ex
    return [], ex


# ---------------------------------------------------------------- threads of model training

# Thread settings of the model libraries: scikit-learn, XGBoost and LightGBM take `n_jobs`
# (XGBoost also `nthread`, LightGBM `num_threads`), CatBoost `thread_count`.
THREAD_PARAMS = ("n_jobs", "thread_count", "nthread", "num_threads")


def thread_param(model):
    """The name of the thread setting among a model's parameters, or None."""
    try:
        params = model.get_params()
    except Exception:
        return None
    return next((name for name in THREAD_PARAMS if name in params), None)


def resolve_n_jobs(n_jobs):
    """Threads meant by an `n_jobs`-like setting: a positive count (at most the processors),
    a negative one counting back from the processors (-1: all of them); None for None or 0
    (the library's own choice)."""
    if n_jobs is None or isinstance(n_jobs, bool):
        return None
    try:
        n = int(n_jobs)
    except (TypeError, ValueError):
        return None
    if n == 0:
        return None
    cpus = available_cpus()
    return min(n, cpus) if n > 0 else max(1, cpus + 1 + n)


def model_thread_cap(model):
    """The threads a model's own thread setting allows (None when it sets none)."""
    try:
        params = model.get_params()
    except Exception:
        return None
    for name in THREAD_PARAMS:
        cap = resolve_n_jobs(params.get(name))
        if cap is not None:
            return cap
    return None


class _ProcessThreads:
    """The threads of the BLAS libraries whose setting is the whole process's while
    `thread_limits` contexts of any threads hold them: the fewest any holder asks for, never
    more than a library had. Once the last holder ends, a library the package changed gets
    back what the package found before its first change, unless someone else set it since.
    A change that does not take (a live thread of the host's controls the library, inside a
    limit of its own) is left undone.

    A putting back that does not take is kept (a limit of the host's that began while the
    package held the library saw the package's value, and puts that back at its end): it is
    made at the package's next hold or release where the library has the package's value
    again and a change takes (no live thread controls it). Another value found there is left
    as it is: the host's own, or a live limit's that ends on the package's value. It is taken
    for the host's own once a change of the package's takes on it (no limit is live then),
    and is what comes back after that hold. The host's own setting of the package's value
    cannot be told from the package's."""

    def __init__(self):
        self._lock = threading.Lock()
        self._held = {}  # holder (its thread, a mark) -> the threads it asks for
        # library file -> [its controller, its threads before the package's first change,
        # the threads the package set last (None while it changed nothing)]; kept past the
        # last holder while the package's value is yet to be put back
        self._libs = {}

    def busy(self):
        return bool(self._held or self._libs)

    def hold(self, libs, n_threads):
        holder = (threading.get_ident(), object())
        with self._lock:
            for lib in libs:
                self._libs.setdefault(lib.filepath, [lib, None, None])
            self._held[holder] = n_threads
            self._apply()
        return holder

    def let_go(self, holder):
        with self._lock:
            self._held.pop(holder, None)
            self._apply()

    def settle(self):
        """Puts back what is yet to be put back, where it can be, while nobody holds."""
        if self._libs and not self._held:
            with self._lock:
                if not self._held:
                    self._apply()

    def after_fork(self):
        """In a forked child: the lock may have been held by a thread the child has not got,
        and only the forking thread's holders are left."""
        self._lock = threading.Lock()
        me = threading.get_ident()
        self._held = {h: n for h, n in self._held.items() if h[0] == me}

    def _apply(self):
        fewest = min(self._held.values(), default=None)
        changes = {}  # library file -> (threads now, threads to set, set by another)
        left = {}  # library file -> its threads, once the last holder has ended
        others = set()  # library files with a value of another's
        for path, (lib, found, ours) in self._libs.items():
            now = left[path] = lib.num_threads
            # set by someone else since: the host's own setting, or a live limit's
            theirs = ours is not None and now != ours
            if theirs:
                others.add(path)
            if fewest is not None:
                want = min(now if ours is None or theirs else found, fewest)
            elif ours is not None and not theirs:
                want = found  # the last holder has ended: what the package found
            else:
                continue
            if now != want:
                changes[path] = now, want, theirs
        for path in _set_process_threads([(self._libs[path][0], want)
                                          for path, (_, want, _) in changes.items()]):
            entry, (now, want, theirs) = self._libs[path], changes[path]
            # a change that took on another's value: no limit is live, the value is theirs
            entry[1:] = (now if entry[2] is None or theirs else entry[1]), want
            left[path] = want
            others.discard(path)
        if fewest is None:  # forgotten once nothing of the package's is left to put back
            self._libs = {path: entry for path, entry in self._libs.items()
                          if entry[2] is not None and (path in others or left[path] != entry[1])}


def _set_process_threads(changes):
    """Sets process-wide BLAS libraries, [(controller, threads)]; returns the files of those
    where it took. threadpoolctl (3.8 on) lets one thread at a time set OpenBLAS's
    process-wide pool: the first that sets it controls it while it lives, and the others are
    ignored without a word. Those changes are made by a short-lived thread of the package's
    own, which holds no limit of anyone's and gives that control up at once: they do not
    take while a live thread (a host's, inside its own limit) controls the pool. No thread
    starts once the interpreter is ending: they are not made then."""
    took = set()

    def set_all(changes):
        for lib, n in changes:
            lib.set_num_threads(n)
            if lib.num_threads == n:
                took.add(lib.filepath)

    controlled = [c for c in changes if hasattr(type(c[0]), "clear_controlling_thread")]
    set_all([c for c in changes if c not in controlled])  # any thread sets these
    # No thread of the package's starts once the interpreter is ending (its exit hooks run
    # then; one started as it finalises would never run): the changes are not made then.
    if not controlled or interpreter_exiting():
        return took
    error = []

    def set_and_release():
        try:
            set_all(controlled)
        except BaseException as e:  # raised on the calling thread
            error.append(e)
        finally:
            for kind in {type(lib) for lib, _ in controlled}:
                kind.clear_controlling_thread()  # only this thread's control

    setter = threading.Thread(target=set_and_release, name="quilmarest-blas", daemon=True)
    try:
        start_thread(setter)
    except RuntimeError:  # can't create new thread at interpreter shutdown
        return took
    setter.join()
    if error:
        raise error[0]
    return took


_PROCESS_THREADS = _ProcessThreads()

# Threads of the package's own pools: the thread that hands them work holds the process's
# settings for them (threadpoolctl lets one thread at a time set BLAS; pool threads that set
# it would take that from their caller, and end in any order).
_POOL_THREAD = threading.local()


def mark_pool_thread():
    """Marks the calling thread as one of the package's pool threads (see `thread_limits`)."""
    _POOL_THREAD.on = True


def _in_pool_thread():
    return getattr(_POOL_THREAD, "on", False)


def _process_wide(lib):
    """True for a BLAS library whose threads are one setting of the whole process: all but
    OpenBLAS on OpenMP, whose setting is each thread's own."""
    return lib.user_api == "blas" and not (
        lib.internal_api == "openblas" and getattr(lib, "threading_layer", None) == "openmp")


def thread_limits(n_threads, openmp=True):
    """A context that holds the numeric libraries (BLAS, and OpenMP unless `openmp` is false)
    of the calling thread to at most `n_threads`, never raising a library's own limit (one the
    environment set lower); nothing when it is None. The OpenMP setting is the calling
    thread's own, and so is that of OpenBLAS on OpenMP; the setting of the other BLAS
    libraries is the process's, shared by the contexts of all threads (see `_ProcessThreads`),
    so that contexts of several threads ending in any order leave it as they found it. While
    a thread of the host's holds a BLAS limit of its own, only a context on that same thread
    lowers BLAS, as a limit nested in the host's. In the package's pool threads the process's
    BLAS setting is left alone: the thread that handed them the work holds it. Elsewhere,
    when it is None, a putting back of the package's that is yet to be made is made where it
    can be (see `_ProcessThreads`)."""
    from contextlib import ExitStack, contextmanager, nullcontext

    if n_threads is None:
        if not _in_pool_thread():
            _PROCESS_THREADS.settle()
        return nullcontext()
    from threadpoolctl import ThreadpoolController

    n_threads = int(n_threads)
    controller = ThreadpoolController()
    libs = controller.lib_controllers
    shared = [] if _in_pool_thread() else [lib for lib in libs if _process_wide(lib)]
    own = {lib.filepath: min(lib.num_threads, n_threads) for lib in libs
           if not _process_wide(lib) and (openmp or lib.user_api == "blas")}
    lower = any(lib.num_threads != own[lib.filepath] for lib in libs if lib.filepath in own)
    if not lower and all(lib.num_threads <= n_threads for lib in shared) \
            and not _PROCESS_THREADS.busy():
        return nullcontext()

    def limited(limits):  # {library file: threads}
        chosen = controller.select(filepath=list(limits))
        return chosen.limit(limits=[{"filepath": lib.filepath, "prefix": lib.prefix,
                                     "num_threads": limits[lib.filepath]}
                                    for lib in chosen.lib_controllers])

    @contextmanager
    def held():
        holder = _PROCESS_THREADS.hold(shared, n_threads) if shared else None
        try:
            with ExitStack() as stack:
                if lower:
                    stack.enter_context(limited(own))
                # A live thread controls BLAS. When it is this one (a host's limit held
                # here), a limit set here takes and nests in the host's; else it does
                # nothing, and is not entered, so that its end puts nothing back.
                over = {lib.filepath: n_threads for lib in shared if lib.num_threads > n_threads}
                if over:
                    nested = limited(over)
                    if any(lib.num_threads <= n_threads for lib in shared
                           if lib.filepath in over):
                        stack.enter_context(nested)
                yield
        finally:
            if holder is not None:
                _PROCESS_THREADS.let_go(holder)

    return held()


class OrderedTurns:
    """Tasks numbered in the order a one-thread run would take them, running on several
    threads: a task that draws random data (or touches other state shared with the tasks)
    takes its turn with `take_turn()`, which waits until every task numbered before it has
    taken and ended its own turn or ended, so the draws come in the one-thread order. `lock`
    guards the state the tasks share outside their turns (`shared_section()`).

    With `stop_on_error`, a task that fails is marked before its turn ends, and a task after
    it that comes to take its turn is left out (`take_turn` raises `TaskLeftOut`): a one-thread
    run would never have got to it."""

    def __init__(self, stop_on_error=False):
        self.lock = threading.RLock()
        self._cond = threading.Condition()
        self._next = 0
        self._released = set()
        self.stop_on_error = stop_on_error
        self.failed = None  # the first task that failed, with stop_on_error

    def wait(self, ticket):
        with self._cond:
            self._cond.wait_for(lambda: self._next >= ticket)

    def release(self, ticket):
        with self._cond:
            if ticket < self._next:
                return
            self._released.add(ticket)
            while self._next in self._released:
                self._released.discard(self._next)
                self._next += 1
            self._cond.notify_all()

    def fail(self, ticket):
        """Marks task `ticket` failed (with stop_on_error): the tasks after it are left out."""
        if not self.stop_on_error:
            return
        with self._cond:
            if self.failed is None or ticket < self.failed:
                self.failed = ticket

    def left_out(self, ticket):
        """Whether task `ticket` comes after a failed one (with stop_on_error)."""
        failed = self.failed
        return failed is not None and ticket > failed

    def run(self, ticket, fn, *args):
        """fn(*args) as task `ticket`; its turn ends with it at the latest."""
        local = _turn_local
        local.task = (self, ticket)
        try:
            return fn(*args)
        except BaseException:
            self.fail(ticket)  # before the turn ends: no later task draws after it
            raise
        finally:
            turn = getattr(local, "turn", None)
            if turn is not None:
                turn.release()
            local.task = local.turn = None
            self.release(ticket)


class TaskLeftOut(BaseException):
    """Ends a task of `OrderedTurns.run` that comes after a failed one (with stop_on_error) when
    it asks for its turn. Not an `Exception`, so that the task's own error handling lets it
    through."""


_turn_local = threading.local()


class _Turn:
    __slots__ = ("turns", "ticket", "held")

    def __init__(self, turns, ticket):
        self.turns, self.ticket, self.held = turns, ticket, False

    def release(self):
        if self.held:
            self.held = False
            _turn_local.turn = None
            self.turns.lock.release()
            self.turns.release(self.ticket)


class _NoTurn:
    __slots__ = ()

    def release(self):
        pass


_NO_TURN = _NoTurn()


def take_turn():
    """Inside a task of `OrderedTurns.run`: wait for the task's turn and hold it, with the
    tasks' shared lock, until `release()`; elsewhere a handle that holds nothing. Raises
    `TaskLeftOut` for a task after a failed one (with stop_on_error)."""
    task = getattr(_turn_local, "task", None)
    if task is None or getattr(_turn_local, "turn", None) is not None:
        return _NO_TURN
    turns, ticket = task
    turns.wait(ticket)
    if turns.left_out(ticket):
        raise TaskLeftOut(ticket)
    turns.lock.acquire()
    turn = _Turn(turns, ticket)
    turn.held = True
    _turn_local.turn = turn
    return turn


def shared_section():
    """Inside a task of `OrderedTurns.run`: the tasks' shared lock; elsewhere nothing."""
    task = getattr(_turn_local, "task", None)
    if task is None:
        from contextlib import nullcontext

        return nullcontext()
    return task[0].lock


def run_in_order(tasks, n_workers, n_threads=None, stop_on_error=False):
    """Run the callables `tasks` on `n_workers` threads (the calling thread alone for one),
    each held to `n_threads` numeric-library threads, started in their order and numbered in
    it for `take_turn`. Returns one (error, result) pair per task, in their order: error None
    when it succeeded.

    With `stop_on_error` the outcome is that of a one-thread run that stops at the first
    failure: every task before the first that failed is reported, and none after it ((None,
    None) in its place). A task after it does not start once the failure is known, and is
    ended when it comes to take its turn; one that was already past its turn runs to its end,
    and its result (or error) is dropped."""
    turns = OrderedTurns(stop_on_error)
    out = [(None, None)] * len(tasks)

    def one(ticket, limit=None):
        try:
            if turns.left_out(ticket):
                return
            with thread_limits(limit):
                out[ticket] = (None, turns.run(ticket, tasks[ticket]))
        except TaskLeftOut:
            pass
        except Exception as exc:
            out[ticket] = (exc, None)
            turns.fail(ticket)
        finally:
            turns.release(ticket)

    with thread_limits(n_threads):
        if n_workers <= 1 or len(tasks) <= 1 or interpreter_exiting():
            for ticket in range(len(tasks)):
                one(ticket)
        else:
            pool = PackageThreadPool(max_workers=min(n_workers, len(tasks)),
                                     thread_name_prefix="quilmarest-grid",
                                     initializer=mark_pool_thread)
            try:
                for future in [pool.submit(one, t, n_threads) for t in range(len(tasks))]:
                    future.result()
            except BaseException:
                turns.stop_on_error = True
                turns.fail(-1)
                pool.shutdown(wait=False, cancel_futures=True)
                raise
            pool.shutdown()
    if turns.failed is not None:
        # tasks that ran beside the failure, after it in order, are not reported
        out[turns.failed + 1:] = [(None, None)] * (len(tasks) - turns.failed - 1)
    return out
