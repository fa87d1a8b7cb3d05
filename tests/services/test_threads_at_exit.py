"""A program that ends while a daemon thread of its own is still using a service: the
interpreter ends that thread as it takes the GIL back, and the unwind that ends it goes through
the package's native code. The program exits with status 0, nothing aborts or crashes, and the
cache folders go at the end. Each case runs the program several times at once, each run ending
at another moment of the thread's work: reading coresets and adding rows (sequentially or in
jobs), on a file or in memory, with a service built or loaded from a save, or also training and
predicting.

Some libraries' own code gives up the GIL where the unwind cannot pass: NumPy's hashing
`unique`, and pyarrow as it turns pandas' text into NumPy's (shown below without the package).
The programs write the native stack of an abort, and a run that aborted in such code is run
again rather than counted: only when the frame that stopped the unwind is that code, with no
frame of the package before it, and its nearest caller outside that library is another
library, not the package (tests/aborts.py; shown below with a stand-in module of the package
whose frames stop the unwind under NumPy's calls, or call NumPy's unique themselves)."""

import json
import runpy
import subprocess
import sys
from pathlib import Path

import pytest

from .. import children
from ..aborts import ended_in_another_library, read_abort
from ..late_end import HEAD, PROBES, ROOT

SQLITE = pytest.mark.parametrize("config", ["sqlite"], indirect=True)

PROGRAM = """
import itertools, json, sys, threading, time
sys.path.insert(0, {root!r})
import quilmarest
quilmarest.__path__.append({probes!r})
import quilmarest._toolkit_probe as probe
probe.show_stack_on_abort()
from tests.aborts import show_package_callers
show_package_callers()
from pathlib import Path
from tests.children import waited
from tests.services.realdata import dtc_kwargs, frame
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

args = json.loads(sys.argv[1])
kw = {{}}
if args["storage"] == "in memory":
    from quilmarest.data import DataManagerSqlite
    from quilmarest.data.common import DMSchemaSqlite
    kw["data_manager"] = DataManagerSqlite(DMSchemaSqlite(in_memory=True))
s = CoresetTreeServiceDTC(**dtc_kwargs(Path("."), working_directory=None, **kw))
s.build_from_df(frame(600), verbose=0)
if args["state"] == "loaded":
    s = CoresetTreeServiceDTC.load(s.save(str(Path("saves").absolute())))
print(json.dumps(str(s._cache_dir)), flush=True)
went_round = threading.Event()

def use():
    for i in itertools.count():
        s.get_coreset()
        if args["train"]:
            s.fit()
            s.predict(frame(50, seed=3).drop(columns=["y"]))
        s.partial_build_from_df(frame(300, seed=i), verbose=0, n_jobs=args["n_jobs"])
        went_round.set()

threading.Thread(target=use, daemon=True).start()
waited(went_round, "the thread's first round")
time.sleep(args["delay"])
"""

# When the program ends after the thread's first round: several moments of its work.
DELAYS = [0.0, 0.04, 0.1, 0.17, 0.25, 0.4]


def run_programs(tmp_path, program, args_of_run, tries=3):
    """Runs the programs (one per item of `args_of_run`, all at once) and gives back, in that
    order, each program's folder, status, stdout and stderr. A program that aborted in another
    library's own code is run again in a fresh folder, at most `tries` times in all."""
    finished = {}
    for attempt in range(tries):
        runs = []
        for k, args in enumerate(args_of_run):
            if k in finished:
                continue
            where = tmp_path / f"run{k}.{attempt}"
            where.mkdir()
            runs.append((k, where, subprocess.Popen(
                [sys.executable, "-c", program, json.dumps(args)], cwd=where,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
        for k, where, p in runs:
            out, err = children.ended(p, f"the program in {where.name}",
                                      timeout=children.PROGRAM_LIMIT)
            if not (attempt + 1 < tries and p.returncode == -6 and ended_in_another_library(err)):
                finished[k] = where, p.returncode, out, err
        if len(finished) == len(args_of_run):
            break
    return [finished[k] for k in range(len(args_of_run))]


@SQLITE
@pytest.mark.parametrize("storage, n_jobs, state, train", [
    ("file", 1, "built", False),
    ("in memory", 1, "built", False),
    ("file", 2, "built", False),
    ("in memory", 2, "built", False),
    ("file", 1, "loaded", False),
    ("file", 1, "built", True),
])
def test_a_program_ends_whole_while_a_daemon_thread_uses_a_service(config, tmp_path, storage,
                                                                   n_jobs, state, train):
    program = PROGRAM.format(root=ROOT, probes=PROBES)
    args = [{"storage": storage, "n_jobs": n_jobs, "delay": delay, "state": state, "train": train}
            for delay in DELAYS]
    for where, status, out, err in run_programs(tmp_path, program, args):
        assert status == 0, err[-20000:]  # the whole native stack of an abort
        assert "terminate called" not in err and "Fatal Python error" not in err, err[-3000:]
        cache = Path(json.loads(out.strip().splitlines()[-1]))
        assert cache.parent == where / ".quilmarest_cache"
        assert not cache.exists() and list(cache.parent.iterdir()) == []


# Daemon threads ended at exit inside another library's call (several threads at once, so that
# one is mostly waiting inside it): `work` is that call, from Python or from a frame of the
# stand-in module of the package (`unwind.call(how, fn, arg)`: see _unwind_probe.cpp). `fit`
# stands for another library's Python code calling NumPy's unique (a model's fit), `package`
# for a module of the package's Python code doing so. With `shown`, the package's Python calls
# of NumPy's hashing unique pass a frame of the package (tests/aborts.py).
ALONE = """
import sys, threading, time, types
sys.path.insert(0, {root!r})
import numpy as np, pandas as pd
import quilmarest
quilmarest.__path__.append({probes!r})
import quilmarest._toolkit_probe as probe
import quilmarest._unwind_probe as unwind
probe.show_stack_on_abort()
if {shown}:
    from tests.aborts import show_package_callers
    show_package_callers()
values = np.random.default_rng(0).integers(0, 50, 100_000)

def fit(values):
    return np.unique(values)

package = types.ModuleType("quilmarest._stand_in")
exec("import numpy as np\\ndef distinct(values):\\n    return np.unique(values)\\n",
     package.__dict__)
texts = pd.Series([f"t{{i}}" for i in range(5000)])
started = threading.Barrier({threads} + 1)

class Finalising:
    def __del__(self):
        time.sleep(0.5)

finalising = Finalising()

def work():
    started.wait()
    while True:
        {work}

for _ in range({threads}):
    threading.Thread(target=work, daemon=True).start()
started.wait()
time.sleep(0.2)
"""


def aborted_runs(tmp_path, threads, work, runs=3, rounds=30, shown=True):
    """The stderr of each run of the ALONE program that aborted: `runs` at once, round after
    round (at most `rounds`) until one has. Fails when none did, or a run ended otherwise than
    by exiting with 0 or aborting. Whether a run aborts depends on where its threads are as it
    ends: on a loaded machine as few as one run in five of pyarrow's conversion does, so the
    rounds go on until none aborting is no matter of chance (the first round does, unloaded)."""
    program = ALONE.format(root=ROOT, probes=PROBES, threads=threads, work=work, shown=shown)
    for _ in range(rounds):
        started = [subprocess.Popen([sys.executable, "-c", program], cwd=tmp_path,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                   for _ in range(runs)]
        errs = []
        for p in started:
            _, err = children.ended(p, f"the program calling {work}")
            assert p.returncode in (0, -6), err[-3000:]
            if p.returncode == -6:
                errs.append(err)
        if errs:
            return errs
    pytest.fail(f"none of {runs * rounds} runs calling {work} aborted")


@pytest.mark.parametrize("threads, work, where", [
    (1, "np.unique(values)", "/numpy/_core/_multiarray_umath."),
    (8, "np.asarray(texts, dtype=object)", "/pyarrow/libarrow_python."),
], ids=["numpy unique", "pyarrow to numpy"])
def test_an_abort_in_another_librarys_code_is_told_apart(tmp_path, threads, work, where):
    for err in aborted_runs(tmp_path, threads, work):
        abort = read_abort(err)
        assert abort and abort.frame and where in abort.frame.path, err[-6000:]
        assert ended_in_another_library(err), err[-6000:]


# NumPy's hashing unique, its frame stopping the unwind, called by another library (Python code
# such as a model's fit, also when a frame of the package called that code) or by the package
# (a frame of its native code, one that lets the unwind pass or a noexcept one, or its Python
# code): set aside only under another library's call. Python code is told apart only in a
# program that shows the package's own Python calls.
@pytest.mark.parametrize("work, shown, counts", [
    ("np.unique(values)", True, False),
    ("unwind.call('passing', fit, values)", True, False),
    ("unwind.call('passing', np.unique, values)", True, True),
    ("unwind.call('noexcept', np.unique, values)", True, True),
    ("unwind.call('noexcept', np.unique, values)", False, True),
    ("package.distinct(values)", True, True),
    ("np.unique(values)", False, True),
], ids=["python code", "python code under a package frame", "package frame, passing",
        "package frame, noexcept", "package frame, noexcept, callers not shown",
        "package's python code", "python code, callers not shown"])
def test_an_abort_in_numpys_unique_is_set_aside_only_under_another_librarys_call(
        tmp_path, work, shown, counts):
    for _ in range(3):
        in_numpy = False
        for err in aborted_runs(tmp_path, 1, work, shown=shown):
            abort = read_abort(err)
            # the thread may also end where NumPy lets the unwind pass: a noexcept frame of the
            # package above then stops it
            assert abort and abort.frame, err[-6000:]
            here = "/numpy/_core/_multiarray_umath." in abort.frame.path
            assert here or ("noexcept" in work and abort.frame.package), err[-6000:]
            in_numpy |= here
            assert ended_in_another_library(err) is not counts, err[-6000:]
        if in_numpy:
            return
    pytest.fail(f"no run calling {work} aborted in NumPy's unique")


# A frame of the package that cannot pass the unwind (a noexcept function, a destructor) calls
# NumPy's sort or time.sleep; the thread is ended inside that call, as NumPy's or the
# interpreter's code takes the GIL back, and the unwind stops at the package's frame: the
# package's abort.
@pytest.mark.parametrize("how, call", [("noexcept", "np.sort, values"),
                                       ("destructor", "np.sort, values"),
                                       ("noexcept", "time.sleep, 0.01")])
def test_an_abort_in_a_package_frame_under_another_librarys_call_counts(tmp_path, how, call):
    for err in aborted_runs(tmp_path, 1, f"unwind.call({how!r}, {call})"):
        abort = read_abort(err)
        assert abort and abort.frame and "/quilmarest/_unwind_probe." in abort.frame.path, \
            err[-6000:]
        assert not ended_in_another_library(err), err[-6000:]


def test_a_package_frame_between_another_librarys_frame_and_the_unwind_counts(tmp_path):
    # A frame of the package that lets the unwind pass, from a real abort (a passing frame
    # under a noexcept one), put into a real abort in NumPy's unique between NumPy's frame and
    # the unwind's start.
    passing = [f for f in read_abort(aborted_runs(
        tmp_path, 1, "unwind.call('passing in noexcept', np.sort, values)")[0]).between
        if f.package]
    assert passing and passing[0].address > 0
    line = f"{passing[0].path}(+{passing[0].address:#x})[0x0]\n"
    for err in aborted_runs(tmp_path, 1, "np.unique(values)"):
        assert ended_in_another_library(err)
        refused = read_abort(err).frame
        at = err.rindex("\n", 0, err.index(f"(+{refused.address:#x})")) + 1
        err = err[:at] + line + err[at:]
        abort = read_abort(err)
        assert abort.frame == refused and passing[0] in abort.between
        assert not ended_in_another_library(err)


# The thread ends while it frees a database cursor of the package: the cursor's finaliser gives
# up the GIL and the interpreter, finalising by then, ends the thread as it takes the GIL back.
# (The finaliser stands for the one of SQLite's own cursor, which gives up the GIL as it resets
# its statement: it lets the program end and then waits without the GIL until the interpreter
# has finalised, the test probe's `wait_for_the_end`; the probe's exit hook holds the process
# until the thread has ended.)
STALLED_CURSOR = """
import json, sqlite3, sys, threading, time
sys.path.insert(0, {root!r})
import quilmarest
quilmarest.__path__.append({probes!r})
import quilmarest._toolkit_probe as probe
probe.hold_the_end()
from pathlib import Path
from tests.children import HANG_LIMIT, program_fails, waited
from tests.services.realdata import dtc_kwargs, frame
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

args = json.loads(sys.argv[1])
armed, freeing = threading.Event(), threading.Event()

class Cursor(sqlite3.Cursor):
    def __del__(self):
        if armed.is_set():
            armed.clear()
            freeing.set()
            probe.wait_for_the_end(None, HANG_LIMIT)
            program_fails("hang: the interpreter never finalised")

class Connection(sqlite3.Connection):
    def execute(self, *a):
        return self.cursor(Cursor).execute(*a)

connect = sqlite3.connect
sqlite3.connect = lambda *a, **kw: connect(*a, factory=Connection, **kw)
kw = {{}}
if args["storage"] == "in memory":
    from quilmarest.data import DataManagerSqlite
    from quilmarest.data.common import DMSchemaSqlite
    kw["data_manager"] = DataManagerSqlite(DMSchemaSqlite(in_memory=True))
s = CoresetTreeServiceDTC(**dtc_kwargs(Path("."), working_directory=None, **kw))
print("cache", json.dumps(str(s._cache_dir)), flush=True)

def work():
    s.build_from_df(frame(400), verbose=0)
    s.fit()
    armed.set()
    s.save(str(Path("saves").absolute()))
    s.partial_build_from_df(frame(300, seed=1), verbose=0)

threading.Thread(target=work, daemon=True).start()
waited(freeing, "a cursor freed by the thread")
# the program ends once the thread waits in the finaliser without the GIL
while not probe.waiting_for_the_end():
    time.sleep(0.001)
"""


@SQLITE
@pytest.mark.parametrize("storage", ["file", "in memory"])
def test_a_program_ends_whole_when_its_daemon_thread_ends_freeing_a_cursor(config, tmp_path,
                                                                           storage):
    args = json.dumps({"storage": storage})
    p = subprocess.run([sys.executable, "-c", STALLED_CURSOR.format(root=ROOT, probes=PROBES),
                        args],
                       cwd=tmp_path, capture_output=True, text=True,
                       timeout=children.PROGRAM_LIMIT)
    assert p.returncode == 0, p.stderr[-3000:]
    assert "terminate called" not in p.stderr and "Fatal Python error" not in p.stderr
    line = next(t for t in p.stdout.splitlines() if t.startswith("cache "))
    cache = Path(json.loads(line[len("cache "):]))
    assert cache.parent == tmp_path / ".quilmarest_cache"
    assert not cache.exists() and list(cache.parent.iterdir()) == []


# The thread is ended at the latest moment there is, inside a spot of the package's native code:
# it waits there without the GIL until the interpreter has finished finalising (the probe's
# exit hook, the last one), and only then takes the GIL back. The objects of the native frames
# it unwinds through (arguments, call tuples, a held error) are kept, not freed without it.
LATE_END = HEAD + """
import quilmarest.common
from pathlib import Path
from tests.children import waited
from sklearn.tree import DecisionTreeClassifier
from tests.services.realdata import dtc_kwargs, frame
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

class Model(DecisionTreeClassifier):
    def fit(self, X, y, sample_weight=None):
        super().fit(X, y, sample_weight=sample_weight)
        if spot == "model fit":
            wait_for_the_end()
        if spot == "clean-up after a failed fit":
            raise ValueError("no model")
        return self

class Limits:
    def __init__(self, limits):
        self.limits = limits
    def __enter__(self):
        return self.limits.__enter__()
    def __exit__(self, *exc):
        self.limits.__exit__(*exc)
        # the thread's fit (the build on the main thread limits threads too)
        if spot == "clean-up after a failed fit" and \
                threading.current_thread() is not threading.main_thread():
            wait_for_the_end()

thread_limits = quilmarest.common.thread_limits
quilmarest.common.thread_limits = lambda *a, **kw: Limits(thread_limits(*a, **kw))
s = CoresetTreeServiceDTC(**dtc_kwargs(Path("."), working_directory=None))
s.build_from_df(frame(400), verbose=0)

def work():
    try:
        s.fit(model=Model())
    except ValueError:
        pass
    print("thread went on", flush=True)

thread = threading.Thread(target=work, daemon=True)
thread.start()
waited(waiting, "the thread's wait at its spot")
# the program ends once the thread waits at its spot without the GIL (or has gone on)
while thread.is_alive() and not probe.waiting_for_the_end():
    time.sleep(0.001)
print("ending", flush=True)
"""


@SQLITE
@pytest.mark.parametrize("spot", ["model fit", "clean-up after a failed fit"])
def test_a_daemon_thread_ended_after_the_interpreter_finalised_frees_nothing(config, tmp_path,
                                                                             spot):
    p = subprocess.run([sys.executable, "-c", LATE_END.format(root=ROOT, probes=PROBES), spot],
                       cwd=tmp_path, capture_output=True, text=True,
                       timeout=children.PROGRAM_LIMIT)
    assert p.returncode == 0, p.stderr[-3000:]
    assert "Fatal Python error" not in p.stderr and "terminate called" not in p.stderr
    assert p.stdout.splitlines() == ["ending"]


def test_the_exit_bench_counts_the_cache_folders_of_runs_whose_threads_print(tmp_path):
    # A thread of each program prints all along and never ends its line: the bench reads the
    # cache folders a run made from the run's own record, not from its output.
    bench = runpy.run_path(str(Path(ROOT) / "bench" / "exit_aborts.py"), run_name="exit_aborts")
    counts = bench["main"](2, 2, "sqlite", chatter=True, top=tmp_path)
    assert counts["runs"] == 2 and counts["failed"] == counts["timed_out"] == 0, counts
    assert counts["made"] >= 2 * 2, counts  # each thread's first service, at least
