"""Kill loop of the HDF5 data manager: a program writing rows into an HDF5 file is killed with
SIGKILL at a random moment of its writes, then the user's program runs again on the file. Each
run again must go on and serve what it serves on a new file, the user's own objects kept.

    python bench/hdf5_kill_loop.py [--kills N] [--seed S] [--at-once K] [--work DIR] [--again A]

The kills alternate between a service's build by partial builds ("service") and the store's
appends of every kind of field ("store"), on a new file of the user's, on the files of the
earlier releases e54eb45 and 36fec27 (their fixtures) and on the files of 2aff244 and aeb09ba
saves. It prints one line per kill and the figures: kills, runs that went on (with the rows
group set aside, or not), runs refused and runs that failed otherwise. With --again A, each
kill is followed by A more builds killed at a random moment of their first writes (where a
build sets aside what a kill broke, or makes its rows group), kill after kill, before the run
that must go on; a refused file is run once more (refused again: refused for good).
"""

import argparse
import concurrent.futures
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PROGRAM = ROOT / "tests" / "data" / "hdf5_kill_program.py"
sys.path.insert(0, str(ROOT))
from tests.data.hdf5_kill_program import KINDS, users_file, users_own  # noqa: E402
# Longest wait before the kill, from the first write, by mode (seconds).
LONGEST = {"service": 4.0, "store": 3.0}
# Longest wait before the kill of a build that follows a kill (--again).
FIRST_WRITES = 0.3


def program(args):
    done = subprocess.run([sys.executable, str(PROGRAM), json.dumps(args)],
                          capture_output=True, text=True)
    report = Path(args["report"])
    return done, json.loads(report.read_text()) if report.exists() else None


def killed(args, delay):
    """The kill program with `args`, killed `delay` seconds after it starts writing: whether
    the kill ended it (else it ended first, and its standard error)."""
    p = subprocess.Popen([sys.executable, str(PROGRAM), json.dumps(args)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    while not os.path.exists(args["started"]) and p.poll() is None:
        time.sleep(0.005)
    time.sleep(delay)
    p.send_signal(signal.SIGKILL)
    _, err = p.communicate()
    return p.returncode == -signal.SIGKILL, err


def one(k, seed, work, expected, again=0):
    rng = random.Random(seed * 100003 + k)
    mode = ("service", "store")[k % 2]
    kind = KINDS[(k // 2) % len(KINDS)]
    where = work / f"k{k}"
    where.mkdir()
    path = where / "mine.h5"
    users_file(kind, path)
    mine = users_own(path)
    delay = rng.uniform(0, LONGEST[mode])
    args = {"mode": mode, "file": str(path), "work": str(where / "w0"), "forever": True,
            "report": str(where / "killed.json"), "started": str(where / "started")}
    was_killed, err = killed(args, delay)
    if not was_killed:
        # it writes without end: say how it ended
        print(f"kill {k}: the program ended first, status: {err[-1500:]}", flush=True)
    for i in range(again):
        args = {"mode": "service", "file": str(path), "work": str(where / f"a{i}"),
                "forever": True, "report": str(where / f"again{i}.json"),
                "started": str(where / f"started{i}")}
        killed(args, rng.uniform(0, FIRST_WRITES))
    done, report = program({"mode": "service", "file": str(path), "rows": 400,
                            "work": str(where / "w1"), "report": str(where / "again.json")})
    if report is None:
        outcome = f"failed: {done.stderr.strip()[-300:]}"
    elif "error" in report:
        _, second = program({"mode": "service", "file": str(path), "rows": 400,
                             "work": str(where / "w2"), "report": str(where / "second.json")})
        good = " for good" if second is not None and "error" in second else ""
        outcome = f"refused{good}: {report['error'][:300]}"
    elif report["served"] != expected:
        outcome = "failed: served otherwise than on a new file"
    elif users_own(path) != mine:
        outcome = "failed: the user's own objects changed"
    else:
        outcome = "went on, set aside" if report["warnings"] else "went on"
    if outcome in ("went on", "went on, set aside"):
        shutil.rmtree(where)
    return k, mode, kind, round(delay, 3), was_killed, outcome


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kills", type=int, default=200)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--at-once", type=int, default=4)
    parser.add_argument("--work", default=None)
    parser.add_argument("--again", type=int, default=0)
    given = parser.parse_args()
    work = Path(given.work or tempfile.mkdtemp(prefix="hdf5-kills-"))
    work.mkdir(parents=True, exist_ok=True)
    fresh = work / "fresh"
    fresh.mkdir()
    _, report = program({"mode": "service", "file": str(fresh / "new.h5"), "rows": 400,
                         "work": str(fresh / "w"), "report": str(fresh / "out.json")})
    expected = report["served"]
    figures = {}
    with concurrent.futures.ThreadPoolExecutor(given.at_once) as pool:
        for k, mode, kind, delay, was_killed, outcome in pool.map(
                lambda k: one(k, given.seed, work, expected, given.again), range(given.kills)):
            print(k, mode, kind, delay, "killed" if was_killed else "ended first", outcome,
                  flush=True)
            key = outcome.split(":")[0] + ("" if was_killed else " (ended before the kill)")
            figures[key] = figures.get(key, 0) + 1
    print(f"work folder {work} (runs that did not go on are kept there)")
    print(f"kills: {given.kills}; " + "; ".join(f"{k}: {v}" for k, v in sorted(figures.items())))


if __name__ == "__main__":
    main()
