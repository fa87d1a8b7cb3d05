"""The README's recipe for a program whose own threads use a service: the program stops its
threads and joins them before it ends, in a try/finally around its main code or in an exit
hook registered once its first service is made. Run as written, in a child process, on every
manager: the threads stop after a whole call, none fails, and the program ends with status 0."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = str(Path(__file__).resolve().parents[2])

# A service of the manager args["kind"] kept as args["storage"], built on 400 rows (and a
# partial build of `rows` more).
HEAD = """
import atexit, json, sys, threading, time
sys.path.insert(0, {root!r})
from pathlib import Path
from tests.services.exit_program import coreset_of, manager
from tests.services.realdata import dtc_kwargs, frame
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

args = json.loads(sys.argv[1])

def built(rows=0):
    kw = {{}}
    dm = manager(args["storage"], args["kind"])
    if dm is not None:
        kw["data_manager"] = dm
    s = CoresetTreeServiceDTC(**dtc_kwargs(Path("."), working_directory=None, **kw))
    s.build_from_df(frame(400), verbose=0)
    if rows:
        s.partial_build_from_df(frame(rows, seed=1), verbose=0)
    return s
"""

PROGRAM = HEAD + """
service = built()
outcome = {{}}

def report(name, what):
    outcome[name] = what
    with open("outcome.json", "w") as f:
        json.dump(outcome, f)

# ---- the recipe
stop = threading.Event()

def work(name):
    try:
        rounds = 0
        while not stop.is_set():
            service.partial_build_from_df(frame(60, seed=rounds), verbose=0)
            service.get_coreset()
            rounds += 1
        report(name, "stopped")
    except Exception as e:
        report(name, f"{{type(e).__name__}}: {{e}}")

workers = [threading.Thread(target=work, args=("worker",), daemon=True)]
for w in workers:
    w.start()

def stop_workers():
    stop.set()
    for w in workers:
        w.join()

def main():
    time.sleep(args["run"])

if args["recipe"] == "exit hook":
    atexit.register(stop_workers)
    main()
else:
    try:
        main()
    finally:
        stop_workers()
"""

MANAGERS = [("sqlite", "file"), ("sqlite", "in memory"), ("hdf5", "file"), ("hdf5", "in memory")]


@pytest.mark.parametrize("config", ["sqlite", "hdf5"], indirect=True)
@pytest.mark.parametrize("storage", ["file", "in memory"])
@pytest.mark.parametrize("recipe", ["try/finally", "exit hook"])
def test_the_readme_recipe_stops_and_joins_the_threads(config, tmp_path, storage, recipe):
    args = json.dumps({"kind": config.data_manager, "storage": storage, "recipe": recipe,
                       "run": 0.2})
    p = subprocess.run([sys.executable, "-c", PROGRAM.format(root=ROOT), args], cwd=tmp_path,
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr[-3000:]
    assert json.loads((tmp_path / "outcome.json").read_text()) == {"worker": "stopped"}


# The user's thread holds between the package's look at the interpreter's end and the pool's
# submit (at its submit number args["at"]) until the program's exit hooks run (concurrent.futures'
# own ran before them): the pool refuses the task then, and the package runs it on the user's
# thread, once.
WINDOW = HEAD + """
from concurrent.futures import ThreadPoolExecutor
from quilmarest.common import PackageThreadPool
from quilmarest.data.helpers import DMThreadPoolExecutor

outcome = {{"window": False, "ran on": []}}
if args["road"] == "partial build":
    outcome["expected"] = coreset_of(built(60))
service = built()
in_window, ended = threading.Event(), threading.Event()
pool_submit = ThreadPoolExecutor.submit

submits = []

def held_submit(pool, fn, /, *a, **k):
    if threading.current_thread() is worker:
        submits.append(fn)
        if len(submits) == args["at"]:  # the worker's submit number args["at"]
            outcome["window"] = True
            in_window.set()
            ended.wait()
    return pool_submit(pool, fn, *a, **k)

ThreadPoolExecutor.submit = held_submit

def task(x):
    outcome["ran on"].append(threading.current_thread().name)
    return x + 1

def through_a_pool(pool):
    value = pool.submit(task, 1).result()
    if hasattr(pool, "wait"):
        pool.wait()
    return value

ROADS = {{
    "partial build": lambda: (service.partial_build_from_df(frame(60, seed=1), verbose=0),
                              coreset_of(service))[1],
    "pool": lambda: through_a_pool(PackageThreadPool(2)),
    "writer pool": lambda: through_a_pool(DMThreadPoolExecutor(1)),
}}

def work():
    try:
        outcome["result"] = ROADS[args["road"]]()
    except Exception as e:
        outcome["result"] = f"{{type(e).__name__}}: {{e}}"

worker = threading.Thread(target=work, name="users", daemon=True)

def end():
    ended.set()
    worker.join()
    with open("outcome.json", "w") as f:
        json.dump(outcome, f)

atexit.register(end)
worker.start()
while worker.is_alive() and not in_window.wait(0.05):
    pass
"""


@pytest.mark.parametrize("config", ["sqlite"], indirect=True)  # its writes go through a pool
@pytest.mark.parametrize("storage", ["file", "in memory"])
@pytest.mark.parametrize("at", [1, 2])  # the wait for the writes before, the write of the rows
def test_a_partial_build_that_meets_the_programs_end_between_check_and_submit_goes_on(
        config, tmp_path, storage, at):
    outcome = _window(tmp_path, kind=config.data_manager, storage=storage, road="partial build",
                      at=at)
    assert outcome["result"] == outcome["expected"]


@pytest.mark.parametrize("road", ["pool", "writer pool"])
def test_a_task_the_ending_interpreter_refuses_after_the_check_runs_on_the_thread_once(
        tmp_path, road):
    outcome = _window(tmp_path, kind="sqlite", storage="in memory", road=road, at=1)
    assert outcome["result"] == 2 and outcome["ran on"] == ["users"]


def _window(tmp_path, **args):
    p = subprocess.run([sys.executable, "-c", WINDOW.format(root=ROOT), json.dumps(args)],
                       cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr[-3000:]
    outcome = json.loads((tmp_path / "outcome.json").read_text())
    assert outcome["window"], "the user's thread never reached a pool's submit"
    return outcome
