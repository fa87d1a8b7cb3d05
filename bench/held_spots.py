"""The test programs whose daemon thread is held at a spot to the program's end (the late-end
programs of tests/late_end.py and the others like them): runs every spot of every such test N
times, K at once, round after round, and prints per test file and spot the runs, the aborts
(an end by SIGABRT, "double free", "terminate called" or a fatal Python error) and the runs
that failed otherwise (another status, or not the test's output).

    python bench/held_spots.py [N=200] [K=6] [FILTER]

FILTER keeps the spots whose test file or spot name holds it ("!TEXT" leaves out those whose
file does). The children run as the test suite runs them (its thread limits, a configuration
naming SQLite or an AWS region where the test writes one). The stdout and stderr of each
failed run are kept under the temporary folder printed at the end. Needs the test modules
(`make test` builds them)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = str(Path(__file__).resolve().parents[1])
sys.path.insert(0, ROOT)
# as the test suite runs its children (tests/conftest.py)
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "2")

from tests.late_end import PROBES, cloud_env  # noqa: E402
from tests.services import test_made_here, test_threads_at_exit  # noqa: E402
from tests.storage import test_handlers_at_exit as storage  # noqa: E402
from tests.toolkit import test_errors_let_go_at_exit, test_first_import_in_threads  # noqa: E402
from tests.tree import test_handlers_at_exit as tree  # noqa: E402

MAKING = ["the record beside its folder written, the folder not yet made",
          "its folder made, its owner record not yet written", "its folder prepared",
          "its folder named, no service yet",
          "its database's lock taken, its owner not yet written"]


def sqlite_env(where):
    config = where / "config.ini"
    config.write_text("[main]\ndefault_data_manager = sqlite\n")
    return dict(os.environ, QUILMAREST_CONFIG_FILE=str(config))


def saved_service(top):
    """The tree test's service saved with an XGBoost model (its `saved` fixture)."""
    where = top / "saved"
    where.mkdir()
    return tree.save_a_service(where, timeout=300)


def ends_late(out):
    return out.splitlines()[-1:] == ["ending"] and "thread went on" not in out


def spots(top):
    """(test file, spot, program arguments, environment maker, output check) of every spot."""
    found = []
    for spot in storage.SPOTS:
        found.append(("tests/storage/test_handlers_at_exit.py", spot,
                      [storage.PROGRAM.format(root=ROOT, probes=PROBES), spot], cloud_env,
                      lambda out: out.splitlines() == ["ending"]))
    saved = saved_service(top)
    for spot in tree.SPOTS:
        program = tree.PROGRAM.format(root=ROOT, probes=PROBES,
                                      saved=saved if "saved" in spot else "")
        found.append(("tests/tree/test_handlers_at_exit.py", spot, [program, spot], None,
                      ends_late))
    errors = test_errors_let_go_at_exit
    for spot in errors.SPOTS:
        found.append(("tests/toolkit/test_errors_let_go_at_exit.py", spot,
                      [errors.PROGRAM.format(root=ROOT, probes=PROBES), spot], cloud_env,
                      ends_late))
    first = test_first_import_in_threads
    for module, name, road in first.CASES:
        found.append(("tests/toolkit/test_first_import_in_threads.py", f"{module} {road}",
                      [first.PROGRAM.format(root=ROOT, probes=PROBES), module, name, road],
                      None, lambda out: [line for line in out.splitlines()
                                         if line.startswith("result:")] == ["result: whole"] * 8))
    at_exit = test_threads_at_exit
    for spot in ["model fit", "clean-up after a failed fit"]:
        found.append(("tests/services/test_threads_at_exit.py", f"late end: {spot}",
                      [at_exit.LATE_END.format(root=ROOT, probes=PROBES), spot], sqlite_env,
                      lambda out: out.splitlines() == ["ending"]))
    for kind in ["file", "in memory"]:
        found.append(("tests/services/test_threads_at_exit.py", f"stalled cursor: {kind}",
                      [at_exit.STALLED_CURSOR.format(root=ROOT), json.dumps({"storage": kind})],
                      sqlite_env, lambda out: any(line.startswith("cache ")
                                                  for line in out.splitlines())))
    for moment in MAKING:
        found.append(("tests/services/test_made_here.py", f"making: {moment}",
                      [test_made_here.MAKING.format(root=ROOT), moment], sqlite_env,
                      lambda out: out.strip() != "[]"))
    return found


def kept(spot, keep):
    if keep.startswith("!"):
        return keep[1:] not in spot[0]
    return keep in f"{spot[0]} {spot[1]}"


def main(n=200, at_once=6, keep=""):
    top = Path(tempfile.mkdtemp(prefix="held-spots-"))
    logs = top / "failed"
    logs.mkdir()
    jobs = [s for s in spots(top) if kept(s, keep)]
    counts, lock = {}, threading.Lock()

    def one(k, r):
        test, spot, argv, env_of, check = jobs[k]
        where = top / f"s{k}r{r}"
        where.mkdir()
        try:
            done = subprocess.run([sys.executable, "-c", *argv], cwd=where,
                                  env=env_of(where) if env_of else None, capture_output=True,
                                  text=True, timeout=300)
            status, out, err = done.returncode, done.stdout, done.stderr
        except subprocess.TimeoutExpired as e:
            status, out, err = "timed out", "", str(e)
        aborted = status == -6 or any(word in err for word in (
            "double free", "terminate called", "Fatal Python error"))
        failed = aborted or status != 0 or not check(out)
        with lock:
            c = counts.setdefault(test, {}).setdefault(spot, [0, 0, 0])
            c[0] += 1
            c[1] += aborted
            c[2] += failed
            if failed:
                (logs / f"s{k}r{r}.txt").write_text(
                    f"{test} {spot}: {status}\n--- stdout\n{out}\n--- stderr\n{err}")
        shutil.rmtree(where, ignore_errors=True)

    with ThreadPoolExecutor(at_once) as pool:
        for f in [pool.submit(one, k, r) for r in range(n) for k in range(len(jobs))]:
            f.result()
    for test, by_spot in counts.items():
        total = [sum(c[i] for c in by_spot.values()) for i in range(3)]
        print(f"{test}: {total[0]} runs, {total[1]} aborts, {total[2]} failed")
        for spot, (runs, aborts, failed) in by_spot.items():
            print(f"    {spot}: {runs} runs, {aborts} aborts, {failed} failed")
    print("failed runs' output:", logs)
    return counts


if __name__ == "__main__":
    args = sys.argv[1:]
    main(int(args[0]) if args else 200, int(args[1]) if len(args) > 1 else 6,
         args[2] if len(args) > 2 else "")
