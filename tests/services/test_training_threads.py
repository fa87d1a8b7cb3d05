"""Threads of training on really built classification services: a grid search runs its
trainings in `n_jobs` parallel jobs, each model held to its share of the processors, with what
one job gives (best setting, score table and its order, refit model, failures); a model's own
thread setting holds every thread its training starts, the enhancement rounds included."""

import json
import os
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import threadpoolctl
from sklearn.tree import DecisionTreeClassifier
from threadpoolctl import threadpool_info

from quilmarest import common
from quilmarest.services.coreset_tree import _validation

from ..children import PROGRAM_LIMIT
from .realdata import frame

ROOT = str(Path(__file__).resolve().parents[2])

xgboost = pytest.importorskip("xgboost")
lightgbm = pytest.importorskip("lightgbm")

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def limits():
    """{library: threads} of the numeric libraries as the calling thread sees them."""
    return {(d["internal_api"], d["filepath"]): d["num_threads"] for d in threadpool_info()}


class Recorded:
    """What each training of a model saw: its thread, its thread setting, the libraries'
    limits."""
    seen = []

    def fit(self, *args, **kwargs):
        type(self).seen.append({"thread": threading.current_thread().name,
                                "n_jobs": self.get_params().get("n_jobs"),
                                "max_depth": self.get_params().get("max_depth"),
                                "limits": set(limits().values())})
        return super().fit(*args, **kwargs)


class XGBClassifier(Recorded, xgboost.XGBClassifier):
    pass


class LGBMClassifier(Recorded, lightgbm.LGBMClassifier):
    pass


@pytest.fixture(autouse=True)
def four_processors(monkeypatch):
    """Searches share four processors out, whatever the machine (one job: four threads),
    and the trainings of the small coresets here get their whole share."""
    monkeypatch.setattr(_validation, "available_cpus", lambda: 4)
    monkeypatch.setattr(_validation, "ROWS_PER_THREAD", 1)


@pytest.fixture
def build(dtc):
    """Makes services of two trees over a frame of 1200 rows, with random samples for leaf
    refinement: each built the same way, so they draw the same rows."""
    def make():
        s = dtc(data_tuning_params={"coreset_size": [60, 90]}, chunk_sample_ratio=0.3)
        s.build_from_df(frame(1200), verbose=0)
        return s
    return make


@pytest.fixture
def service(build):
    return build()


def held_out():
    return frame(300, seed=7).drop(columns="y")


def search(s, n_jobs, grid, **kw):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = s.grid_search(grid, n_jobs=n_jobs, **kw)
    failed = [str(w.message) for w in caught if "Training failed" in str(w.message)]
    return out, failed


# ---------------------------------------------------------------- one result in any number of jobs


SEARCHES = {
    # no thread setting, no enhancement: scikit-learn's tree
    "tree": dict(grid={"max_depth": [1, 3, 5], "min_samples_leaf": [1, 8]},
                 model=DecisionTreeClassifier(random_state=0)),
    # resampling draws fresh rows of the tree in every training: they come in one order
    # (on the root level every draw takes other rows)
    "xgb resampling": dict(grid={"max_depth": [2, 3], "n_estimators": [4, 12]}, level=0,
                           enhancement=2, model=xgboost.XGBClassifier(random_state=0)),
    "xgb refine+resample": dict(grid={"max_depth": [2], "n_estimators": [3, 11]}, level=0,
                                enhancement=3),
    "lgb resampling": dict(grid={"num_leaves": [4, 8], "n_estimators": [5]}, enhancement=2,
                           level=0, model=lightgbm.LGBMClassifier(random_state=0, verbose=-1)),
}


@pytest.mark.parametrize("method", ["cross validation", "hold-out validation"])
@pytest.mark.parametrize("case", list(SEARCHES))
def test_grid_search_in_parallel_jobs_gives_what_one_job_gives(build, case, method):
    # every draw moves the tree's generators on: each run starts from a service built alike
    kw = dict(SEARCHES[case], validation_method=method)
    grid = kw.pop("grid")
    one_job = build()
    (best1, table1, model1), _ = search(one_job, 1, grid, **kw)
    record = dict(one_job.fit_params)
    predicted = one_job.predict_proba(held_out())
    for n_jobs in (3, None):
        s = build()
        (best, table, model), _ = search(s, n_jobs, grid, **kw)
        assert best == best1
        pd.testing.assert_frame_equal(table, table1)
        np.testing.assert_array_equal(s.predict_proba(held_out()), predicted)
        assert s.model is model and type(model) is type(model1)
        # the trainings only read the record: it is as the search set it
        assert s.fit_params == record
    assert record == {"resample": kw.get("enhancement", 0) >= 2,
                      "refine": kw.get("enhancement", 0) in (1, 3), "tree_idx": 0}
    assert list(table1["tree_idx"].unique()) == [0, 1]
    assert table1["score"].notna().all()
    folds = 5 if method == "cross validation" else 1
    n_combos = len(table1) // (2 * folds)
    assert list(table1["fold"]) == list(range(folds)) * (2 * n_combos)


def test_a_sequence_dependent_search_in_parallel_jobs_gives_what_one_job_gives(dtc):
    # trained on days 1 to 7 and validated on days 8 to 10, with resampling from the range
    from quilmarest.data.common import DataParams, TargetField

    results = []
    for n_jobs in (1, 3):
        s = dtc(data_params=DataParams(target=TargetField("y"),
                                       seq_column={"name": "day", "granularity": "D"}),
                chunk_sample_ratio=0.3)
        s.build_from_df(frame(1000), verbose=0)
        best, table, model = s.grid_search(
            {"max_depth": [2, 3], "n_estimators": [4]}, n_jobs=n_jobs, enhancement=2,
            validation_method="seq-dependent validation", level=0,
            seq_train_from="2024-01-01", seq_train_to="2024-01-07",
            seq_validate_from="2024-01-08", seq_validate_to="2024-01-10",
            model=xgboost.XGBClassifier(random_state=0))
        assert table["score"].notna().all() and "training_nodes_levels_indexes" not in \
            s.fit_params
        results.append((best, table, s.predict_proba(held_out())))
    assert results[1][0] == results[0][0]
    pd.testing.assert_frame_equal(results[1][1], results[0][1])
    np.testing.assert_array_equal(results[1][2], results[0][2])


def test_a_service_whose_model_takes_no_thread_setting_searches_in_parallel(dtc):
    s = dtc(model_cls=DecisionTreeClassifier)
    s.build_from_df(frame(1200), verbose=0)
    grid = {"max_depth": [2, 4], "random_state": [0]}
    best1, table1, _ = s.grid_search(grid, n_jobs=1, level=0)
    best, table, model = s.grid_search(grid, n_jobs=2, level=0)
    assert best == best1 and type(model) is DecisionTreeClassifier
    pd.testing.assert_frame_equal(table, table1)


def test_the_parallel_draws_follow_the_one_job_order(build, monkeypatch):
    # a training whose draws came out of turn would draw other rows (on the root level each
    # draw takes other rows): record the rows of every training's draws
    runs = []
    for n_jobs in (1, 4):
        s = build()
        drawn = []
        fetch = s._get_resample_training_data

        def record(*a, __fetch=fetch, __drawn=drawn, **kw):
            out = __fetch(*a, **kw)
            __drawn.append(np.sort(out["idxs_all"]).tolist())
            return out

        monkeypatch.setattr(s, "_get_resample_training_data", record)
        s.grid_search({"n_estimators": [3, 4], "max_depth": [2]}, n_jobs=n_jobs, level=0,
                      enhancement=2, refit=False, tree_indices=[0],
                      model=xgboost.XGBClassifier(random_state=0))
        runs.append(drawn)
    assert len(runs[0]) == 10 and len({repr(d) for d in runs[0]}) == 10
    assert runs[1] == runs[0]


def test_grid_search_runs_the_trainings_in_n_jobs_threads_each_held_to_its_share(service):
    grid = {"max_depth": [2, 3], "n_estimators": [3]}
    before = set(limits().values())
    XGBClassifier.seen = []
    service.grid_search(grid, n_jobs=2, level=0, model=XGBClassifier(random_state=0))
    *trainings, refit = XGBClassifier.seen
    assert len(trainings) == 2 * 2 * 5  # trees x settings x folds
    threads = {t["thread"] for t in trainings}
    assert len(threads) == 2 and all(t.startswith("quilmarest-grid") for t in threads)
    # two jobs of two threads on four processors: the model's own setting and the numeric
    # libraries
    assert all(t["n_jobs"] == 2 and t["limits"] == {min(2, n) for n in before}
               for t in trainings)
    # the refit trains alone on the caller's thread, with the model's own setting
    assert refit["thread"] == threading.current_thread().name and refit["n_jobs"] is None

    XGBClassifier.seen = []
    service.grid_search(grid, n_jobs=1, level=0, tree_indices=[1],
                        model=XGBClassifier(random_state=0))
    *trainings, refit = XGBClassifier.seen
    assert {t["thread"] for t in trainings} == {threading.current_thread().name}
    # one job of four threads; the numeric libraries are never raised above their own limit
    # (the suite starts them at two)
    assert all(t["n_jobs"] == 4 and t["limits"] == {min(4, n) for n in before}
               for t in trainings)
    assert refit["n_jobs"] is None


def test_no_more_jobs_run_than_the_free_memory_holds_trainings_for(service, monkeypatch):
    from quilmarest.core.tree import utils

    # room for two trainings of four fifths of the coreset's rows (each holds three copies
    # of them as doubles), not for three
    rows, width = service._get_coreset_internal(purpose="fit", tree_idx=0, level=0)["X"].shape
    room = 2 * 3 * 8 * rows * width / utils._MEMORY_SHARE
    monkeypatch.setattr(utils, "_available_memory", lambda: room)
    XGBClassifier.seen = []
    service.grid_search({"n_estimators": [3]}, n_jobs=4, level=0, tree_indices=[0],
                        model=XGBClassifier(random_state=0), refit=False)
    assert len({t["thread"] for t in XGBClassifier.seen}) == 2
    # two jobs of four processors: two threads each
    assert all(t["n_jobs"] == 2 for t in XGBClassifier.seen)


def test_cross_validation_trains_every_setting_on_a_fold_before_the_next_fold(service):
    XGBClassifier.seen = []
    service.grid_search({"max_depth": [2, 3], "n_estimators": [3]}, n_jobs=1, level=0,
                        tree_indices=[0], model=XGBClassifier(random_state=0), refit=False)
    depths = [t["max_depth"] for t in XGBClassifier.seen]
    assert depths == [2, 3] * 5


def test_a_training_of_few_rows_gets_few_threads(service, monkeypatch):
    # on a small coreset more threads only cost: one job of four processors, one thread
    monkeypatch.setattr(_validation, "ROWS_PER_THREAD", 10_000)
    XGBClassifier.seen = []
    service.grid_search({"n_estimators": [3]}, n_jobs=1, level=0, tree_indices=[0],
                        model=XGBClassifier(random_state=0), refit=False)
    assert [t["n_jobs"] for t in XGBClassifier.seen] == [1] * 5
    assert all(t["limits"] == {1} for t in XGBClassifier.seen)


def test_a_setting_of_the_grid_or_a_model_asking_for_fewer_threads_is_kept(service):
    XGBClassifier.seen = []
    service.grid_search({"n_jobs": [1, 3], "n_estimators": [3]}, n_jobs=2, level=0,
                        tree_indices=[0], model=XGBClassifier(random_state=0), refit=False)
    assert sorted(t["n_jobs"] for t in XGBClassifier.seen) == [1] * 5 + [3] * 5
    XGBClassifier.seen = []
    given = XGBClassifier(random_state=0, n_jobs=1)
    service.grid_search({"n_estimators": [3]}, n_jobs=2, level=0, tree_indices=[0],
                        model=given, refit=False)
    assert [t["n_jobs"] for t in XGBClassifier.seen] == [1] * 5 and given.n_jobs == 1


@pytest.mark.parametrize("n_jobs", [1, 3])
def test_failed_settings_score_and_warn_as_with_one_job(service, n_jobs):
    grid = {"max_depth": [2, -3, 3, -1], "n_estimators": [3]}
    (best, table, _), failed = search(service, n_jobs, grid, level=0,
                                      model=xgboost.XGBClassifier(random_state=0))
    assert best["max_depth"] in (2, 3)
    bad = table["params"].map(lambda p: p["max_depth"] < 0)
    assert table.loc[bad, "score"].isna().all() and table.loc[~bad, "score"].notna().all()
    # one row per failed setting, in the order of the grid
    assert list(table.loc[bad, "fold"]) == [0, 0, 0, 0]
    assert [m[:m.index("}") + 1] for m in failed] == [
        "Training failed for {'max_depth': -3, 'n_estimators': 3}",
        "Training failed for {'max_depth': -1, 'n_estimators': 3}"] * 2


@pytest.mark.parametrize("enhancement", [0, 3])
def test_error_score_raise_raises_the_first_failure_in_order(service, enhancement):
    grid = {"max_depth": [2, 3, -3, -1], "n_estimators": [3]}
    messages = []
    for n_jobs in (1, 4):
        with pytest.raises(xgboost.core.XGBoostError) as raised:
            service.grid_search(grid, n_jobs=n_jobs, level=0, error_score="raise",
                                model=xgboost.XGBClassifier(random_state=0),
                                enhancement=enhancement)
        messages.append(str(raised.value))
    assert "-3" in messages[0] and messages[1] == messages[0]
    assert service.model is None


@pytest.mark.parametrize("n_jobs, error", [(0, ValueError), (2.0, TypeError),
                                           (True, TypeError)])
def test_grid_search_refuses_n_jobs_that_count_no_jobs(service, n_jobs, error):
    with pytest.raises(error, match="n_jobs"):
        service.grid_search({"max_depth": [2]}, n_jobs=n_jobs, level=0)
    assert service.model is None


# ---------------------------------------------------------------- the turns of parallel tasks


@pytest.mark.parametrize("n_workers", [1, 4])
@pytest.mark.parametrize("fails", ["after its turn", "in its turn", "nowhere"])
def test_tasks_take_their_turns_in_order_and_a_failure_stops_the_later_ones(n_workers, fails):
    order, ran = [], []

    def task(i):
        def run():
            time.sleep(0.002 * max(8 - i, 0))  # later tasks reach their turn first
            turn = common.take_turn()
            order.append(i)
            if i == 5 and fails == "in its turn":
                raise KeyError(i)
            turn.release()
            if i == 5 and fails == "after its turn":
                raise KeyError(i)
            ran.append(i)
            return i
        return run

    out = common.run_in_order([task(i) for i in range(12)], n_workers,
                              stop_on_error=fails != "nowhere")
    if fails == "nowhere":
        assert order == list(range(12)) and out == [(None, i) for i in range(12)]
        return
    assert order[:6] == [0, 1, 2, 3, 4, 5]
    assert [r for e, r in out[:5]] == [0, 1, 2, 3, 4] and all(e is None for e, _ in out[:5])
    assert isinstance(out[5][0], KeyError)
    # as in a one-thread run, nothing after the failure is reported: tasks that had not
    # started are left out, and one that ran beside it has its result dropped
    assert out[6:] == [(None, None)] * 6
    if fails == "in its turn" or n_workers == 1:
        # no task after it took its turn (and drew) once it had failed
        assert order == [0, 1, 2, 3, 4, 5] and sorted(ran) == [0, 1, 2, 3, 4]
    assert common.take_turn().release() is None  # outside a task: holds nothing


def test_a_task_failing_without_stop_on_error_leaves_the_others_reported():
    def task(i):
        def run():
            turn = common.take_turn()
            turn.release()
            if i in (2, 5):
                raise KeyError(i)
            return i
        return run

    out = common.run_in_order([task(i) for i in range(8)], 3)
    assert [type(e).__name__ if e is not None else r for e, r in out] == \
        [0, 1, "KeyError", 3, 4, "KeyError", 6, 7]


def test_thread_limits_lower_the_libraries_and_never_raise_them():
    before = limits()
    with common.thread_limits(1):
        assert set(limits().values()) == {1}
    with common.thread_limits(max(before.values()) + 4):
        assert limits() == before  # the environment's own limits stay
    with common.thread_limits(None):
        assert limits() == before
    assert limits() == before




# Two threads hold the BLAS threads (the process's setting) at once through `thread_limits`,
# the first entering first; the process's own setting before, both asks while both run, the
# one left after the other ended, and the setting after both, as JSON. The main thread never
# sets the libraries here. (A `str.format` template, field `root`.)
TWO_HOLDERS = """
import json, sys, threading
import numpy, scipy.linalg  # both BLAS libraries loaded
from threadpoolctl import threadpool_info
sys.path.insert(0, {root!r})
from quilmarest import common
from tests.children import failing_whole, joined, waited

def blas():
    return sorted({{d["num_threads"] for d in threadpool_info() if d["user_api"] == "blas"}})

asks, out = json.loads(sys.argv[1]), json.loads(sys.argv[2])
entered = [threading.Event(), threading.Event()]
leave = [threading.Event(), threading.Event()]
seen = {{"before": blas()}}

def hold(i):
    if i:
        waited(entered[0], "the first thread's hold")
    with common.thread_limits(asks[i]):
        entered[i].set()
        waited(leave[i], f"the word for thread {{i}} to leave")
        seen[f"last of {{i}}"] = blas()

threads = [threading.Thread(target=failing_whole(hold), args=(i,)) for i in (0, 1)]
for t in threads:
    t.start()
waited(entered[1], "the second thread's hold")
seen["both"] = blas()
for i in out:
    leave[i].set()
    joined(threads[i], f"thread {{i}}")
seen["after"] = blas()
# then a run of the package's pool: tasks of 2 threads ending in any order
def task(i):
    def run():
        with common.thread_limits(2 - i % 2):
            threading.Event().wait(0.02 * (4 - i))
    return run
common.run_in_order([task(i) for i in range(4)], 2)
seen["after a pool"] = blas()
print(json.dumps(seen))
"""


@pytest.mark.parametrize("asks", [(2, 1), (1, 2), (3, 3)])
@pytest.mark.parametrize("out", [(0, 1), (1, 0)])
def test_thread_limits_of_two_threads_ending_in_any_order_leave_blas_as_found(asks, out):
    """What the one left asks for holds while it alone runs, and the process's own setting
    comes back once both have ended, the fewest asked for while both run (whichever thread
    set BLAS first); tasks of the package's pool leave it as it was."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="8", OMP_NUM_THREADS="8")
    run = subprocess.run([sys.executable, "-c", TWO_HOLDERS.format(root=ROOT), json.dumps(asks),
                          json.dumps(out)], capture_output=True, text=True, env=env,
                         timeout=PROGRAM_LIMIT)
    assert run.returncode == 0, run.stderr
    seen = json.loads(run.stdout.splitlines()[-1])
    assert seen["before"] == [8]
    assert seen["both"] == [min(asks)]
    assert seen[f"last of {out[1]}"] == [asks[out[1]]]
    assert seen["after"] == seen["after a pool"] == [8]


# A thread holds the BLAS threads through `thread_limits` and is stopped while it changes
# them; the main thread forks then. The child (which has not got that thread) holds them
# itself, and prints what BLAS it saw inside and after, as JSON. (A `str.format` template,
# field `root`.)
FORK_IN_A_CHANGE = """
import faulthandler, json, os, sys, threading
import numpy, scipy.linalg  # both BLAS libraries loaded
from threadpoolctl import threadpool_info
sys.path.insert(0, {root!r})
from quilmarest import common
from tests.children import HANG_LIMIT, failing_whole, joined, waited

def blas():
    return sorted({{d["num_threads"] for d in threadpool_info() if d["user_api"] == "blas"}})

changing, forked = threading.Event(), threading.Event()
change = common._set_process_threads

def stopped_once(*args):
    if not changing.is_set():
        changing.set()
        waited(forked, "the fork")
    return change(*args)

common._set_process_threads = stopped_once

def hold():
    with common.thread_limits(2):
        pass

start = blas()
holder = threading.Thread(target=failing_whole(hold))
holder.start()
waited(changing, "the holder's change")
try:
    pid = os.fork()
finally:
    forked.set()
if pid == 0:
    code = 2
    try:
        # a hang (on a lock the holder held) ends the child with its stack and status 1
        faulthandler.dump_traceback_later(HANG_LIMIT, exit=True)
        seen = {{}}
        with common.thread_limits(1):
            seen["inside"] = blas()
        seen["after"] = blas()
        print(json.dumps(seen), flush=True)
        code = 0
    finally:
        os._exit(code)
joined(holder, "the holder")
_, status = os.waitpid(pid, 0)
print(json.dumps({{"start": start, "status": status, "parent after": blas()}}))
"""


def test_a_child_forked_while_a_thread_changes_blas_holds_it_itself():
    env = dict(os.environ, OPENBLAS_NUM_THREADS="4", OMP_NUM_THREADS="4")
    run = subprocess.run([sys.executable, "-c", FORK_IN_A_CHANGE.format(root=ROOT)],
                         capture_output=True, text=True, env=env, timeout=PROGRAM_LIMIT)
    assert run.returncode == 0, run.stderr[-3000:]
    *child, parent = [json.loads(line) for line in run.stdout.splitlines()]
    assert parent["status"] == 0, run.stderr[-3000:]  # it did not hang
    assert child == [{"inside": [1], "after": parent["start"]}]
    assert parent["parent after"] == parent["start"]


# A service is built and trained with `n_jobs=1` after or inside BLAS settings of a host's
# own; the program says what BLAS threads (the process's setting) each saw.
BLAS_SETTINGS = str(Path(__file__).with_name("blas_settings_program.py"))


def blas_settings(*args):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="4", OMP_NUM_THREADS="4")
    run = subprocess.run([sys.executable, BLAS_SETTINGS, *args], capture_output=True, text=True,
                         env=env, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.splitlines()[-1])


@pytest.mark.parametrize("first", ["build", "user", "live worker"])
def test_a_training_in_another_thread_than_the_one_that_set_blas_first_holds_it(first):
    """fit(n_jobs=1) trains with one BLAS thread whichever thread set BLAS before (threadpoolctl
    lets only the thread that set a process-wide pool first set it again, while it lives), the
    process's setting comes back after it, and the package keeps no hold on threadpoolctl's
    control: a thread of the user's sets BLAS afterwards."""
    seen = blas_settings(first)
    if seen["start"] == [1]:
        pytest.skip("one processor: BLAS runs on one thread anyway")
    assert seen["found"] == ([2] if first == "user" else seen["start"])
    assert seen["in the training"] == [[1]]
    assert seen["after"] == seen["after the user's"] == seen["found"]
    assert seen["user's limit"] == [1]


@pytest.mark.skipif(not hasattr(threadpoolctl.OpenBLASController, "clear_controlling_thread"),
                    reason="threadpoolctl before 3.8: any thread sets BLAS, the host's too")
@pytest.mark.parametrize("when", ["around", "left during", "kmeans", "same thread",
                                  "set during"])
def test_a_hosts_own_blas_limits_hold_while_the_package_builds_and_trains(when):
    """A host's `threadpool_limits(2)` on its main thread keeps BLAS at 2 while the package
    builds and trains with `n_jobs=1` on a worker (threadpoolctl lets only the thread inside
    a limit set BLAS; the package takes that from no live thread); on the host's own thread
    the package's limit of one nests in the host's. The host's thread keeps that control to
    the end of its limit. Once all has ended, BLAS has the process's own setting, or the one
    a thread of the host's set while the package trained, and any thread sets it again."""
    seen = blas_settings(when)
    if seen["start"] in ([1], [2], [3]):
        pytest.skip("three processors or fewer: the limits here would not show")
    inside = [1] if when in ("same thread", "set during") else [2]
    assert seen["in the training"] == [inside]
    if when != "same thread":
        assert seen["host's thread in the training"] == inside
    if when in ("around", "kmeans", "same thread"):
        assert seen["host's limit at its end"] == [2]
        assert seen["another thread's limit in the host's"] == [2]
    if "sampled" in seen:  # a limit sets the two BLAS libraries one after the other
        allowed = {2} if when in ("around", "left during") else {1, 2}
        assert all(set(b) <= allowed for b in seen["sampled"]), seen["sampled"]
    assert seen["after"] == seen["after the user's"] == ([3] if when == "set during"
                                                         else seen["start"])
    assert seen["user's limit"] == [1]


@pytest.mark.skipif(not hasattr(threadpoolctl.OpenBLASController, "clear_controlling_thread"),
                    reason="threadpoolctl before 3.8: any thread sets BLAS, the host's too")
@pytest.mark.parametrize("host, then", [
    ("KMeans", "fit"), ("KMeans", "host sets 3"),
    ("MiniBatchKMeans", "fit without threads"), ("MiniBatchKMeans", "inside the host's limits"),
    ("wrap", "fit"), ("wrap", "inside the host's limits"),
    ("another thread", "fit without threads"), ("another thread", "host sets 3")])
def test_blas_the_package_lowered_comes_back_after_a_hosts_limit_that_outlasted_its_hold(
        host, then):
    """A host's limit that begins while the package trains on a worker (BLAS held at one) sees
    the package's one and puts it back at its end, after the package's own putting back could
    not take under it. BLAS stays at one until the package's next fit (with a thread setting or
    without), which puts the process's own setting back: not while a limit of the host's holds
    BLAS, and never over a setting the host made since (which comes back instead)."""
    seen = blas_settings(host, then)
    if seen["start"] in ([1], [2], [3]):
        pytest.skip("three processors or fewer: the limits here would not show")
    assert seen["in the training"][0] == [1]
    # what the host's limit puts back at its end: what it saw as it began
    assert seen["both ended"] == [1]
    expected = seen["start"]
    if then == "inside the host's limits":  # of two, then of the threads BLAS had at the start
        assert seen["in the training"][1:3] == [[2], seen["start"]]
        assert seen["the host's limits after a fit"] == [[2], seen["start"]]
        assert seen["after the host's limits"] == [[1], [1]]
    if then == "host sets 3":
        assert seen["the host's setting after a fit"] == [3]
        assert seen["both ended again"] == [1]
        expected = [3]
    assert seen["after the package's next fit"] == seen["after"] == expected
    assert seen["user's limit"] == [1] and seen["after the user's"] == expected


# ---------------------------------------------------------------- a model's threads in `fit`


def trace_limits(s, monkeypatch):
    """Records the threads the numeric libraries may use inside the steps of a training:
    the coreset fetch, the draws of refinement and resampling, every round."""
    seen = {}
    for name in ("_get_coreset_internal", "_get_refinement_data", "_get_resample_training_data",
                 "_get_resample_iteration_data"):
        def traced(*a, __step=getattr(s, name), __name=name, **kw):
            seen.setdefault(__name, set()).update(limits().values())
            return __step(*a, **kw)
        monkeypatch.setattr(s, name, traced)
    return seen


@pytest.mark.parametrize("enhancement", [0, 1, 2, 3])
@pytest.mark.parametrize("cls", [XGBClassifier, LGBMClassifier])
@pytest.mark.parametrize("n_jobs", [1, 2])
def test_fit_n_jobs_holds_every_thread_of_the_training(service, monkeypatch, cls, enhancement,
                                                       n_jobs):
    seen = trace_limits(service, monkeypatch)
    cls.seen = []
    before = limits()
    extra = {"verbose": -1} if cls is LGBMClassifier else {}
    service.fit(level=1, enhancement=enhancement, model=cls(n_estimators=12, random_state=0,
                                                           **extra), n_jobs=n_jobs)
    steps = {"_get_coreset_internal"}
    steps |= {"_get_refinement_data"} if enhancement in (1, 3) else set()
    steps |= {"_get_resample_training_data", "_get_resample_iteration_data"} \
        if enhancement >= 2 else set()
    assert set(seen) == steps
    held = {min(n_jobs, n) for n in before.values()}
    assert all(v == held for v in seen.values())
    # one training, or the ten resampling rounds and the continuation
    assert len(cls.seen) == (11 if enhancement >= 2 else 1)
    assert all(t["n_jobs"] == n_jobs and t["limits"] == held for t in cls.seen)
    assert limits() == before  # the limits end with the training


def test_fit_without_a_thread_setting_leaves_the_libraries_as_they_are(service, monkeypatch):
    seen = trace_limits(service, monkeypatch)
    XGBClassifier.seen = []
    expected = set(limits().values())
    service.fit(level=1, enhancement=2, model=XGBClassifier(n_estimators=3, random_state=0))
    assert all(v == expected for v in seen.values())
    assert all(t["limits"] == expected and t["n_jobs"] is None for t in XGBClassifier.seen)
