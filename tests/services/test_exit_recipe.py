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

PROGRAM = """
import atexit, json, sys, threading, time
sys.path.insert(0, {root!r})
from pathlib import Path
from tests.services.exit_program import manager
from tests.services.realdata import dtc_kwargs, frame
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

args = json.loads(sys.argv[1])
kw = {{}}
dm = manager(args["storage"], args["kind"])
if dm is not None:
    kw["data_manager"] = dm
service = CoresetTreeServiceDTC(**dtc_kwargs(Path("."), working_directory=None, **kw))
service.build_from_df(frame(400), verbose=0)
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
