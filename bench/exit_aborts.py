"""Programs that end while daemon threads build, fit and save services (SQLite, or HDF5): runs N
of them, K at once, and counts the runs that ended by a signal (an abort at the interpreter's
exit), that exited with another status, and the cache folders they made and left.

    python bench/exit_aborts.py [N=300] [K=6] [sqlite|hdf5] [chatter]

Each program starts two daemon threads that build a service, train it, save it and add rows,
round after round, and ends at another moment of their work (the runs' delays go round a
table); with `chatter`, a third thread prints all along, never ending its line. Each program
records the cache folders it makes in a file of its own (caches.jsonl, one line per folder,
each written whole), never on its output, which its threads print on too. A run that ends by a
signal keeps its folder under the temporary directory printed at the end, with its stderr (the
native stack of the aborting thread, from which aborts in another library's own code are told
apart by the frame that stopped the thread's unwind: tests/aborts.py) and, when gdb is at hand,
that stack with its Python frames (stack.txt, from its core). A run that hangs dumps its
threads' Python stacks into its stderr before it is killed. Needs the test modules (`make test`
builds them)."""
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = str(Path(__file__).resolve().parents[1])
PROBES = str(Path(ROOT) / "build" / "test-modules" / "quilmarest")
sys.path.insert(0, ROOT)
from tests.aborts import ended_in_another_library, read_abort  # noqa: E402

PROGRAM = """
import faulthandler, itertools, json, os, sys, threading, time
faulthandler.enable()
faulthandler.dump_traceback_later({hang}, exit=False)  # the stacks of a run that hangs
sys.path.insert(0, {root!r})
import quilmarest
quilmarest.__path__.append({probes!r})
import quilmarest._toolkit_probe as probe
probe.show_stack_on_abort()  # the native stack of an abort, into stderr
from tests.aborts import show_package_callers
show_package_callers()  # the package's Python calls of NumPy's hashing unique show as its own
from pathlib import Path
from tests.services.realdata import dtc_kwargs, frame
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

args = json.loads(sys.argv[1])
records = os.open("caches.jsonl", os.O_WRONLY | os.O_CREAT | os.O_APPEND)
went_round = threading.Barrier(args["threads"] + 1)

def use(t):
    for i in itertools.count():
        s = CoresetTreeServiceDTC(**dtc_kwargs(Path("."), working_directory=None))
        os.write(records, (json.dumps(str(s._cache_dir)) + "\\n").encode())  # one write, whole
        s.build_from_df(frame(500, seed=i), verbose=0)
        s.fit()
        s.predict(frame(20, seed=3).drop(columns=["y"]))
        s.save(str(Path(f"saves_{{t}}_{{i}}").absolute()))
        s.partial_build_from_df(frame(300, seed=i + 1), verbose=0, n_jobs=args["n_jobs"])
        s.get_coreset()
        if i == 0:
            went_round.wait(120)

def chatter():
    while True:
        print("Detected storage: local. Initializing storage...", end=" ", flush=True)
        time.sleep(0.002)

if args["chatter"]:
    threading.Thread(target=chatter, daemon=True).start()
for t in range(args["threads"]):
    threading.Thread(target=use, args=(t,), daemon=True).start()
went_round.wait(120)
time.sleep(args["delay"])
"""

HANG = 300  # seconds after which a run counts as hung and is killed
DELAYS = [0.0, 0.01, 0.03, 0.05, 0.08, 0.12, 0.17, 0.23, 0.3, 0.4, 0.55, 0.7]


def start(where, k, manager, chatter):
    (where / "config.ini").write_text(f"[main]\ndefault_data_manager = {manager}\n")
    args = {"threads": 2, "n_jobs": 1 + k % 2, "delay": DELAYS[k % len(DELAYS)],
            "chatter": chatter}
    env = dict(os.environ, QUILMAREST_CONFIG_FILE=str(where / "config.ini"))
    program = PROGRAM.format(root=ROOT, probes=PROBES, hang=HANG - 30)
    return subprocess.Popen([sys.executable, "-c", program, json.dumps(args)],
                            cwd=where, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, preexec_fn=with_cores)


def with_cores():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def native_stack(where):
    """The stack of the thread a core in `where` ended on (gdb's bt), and the core goes."""
    cores = sorted(where.glob("core*"))
    if not cores or not shutil.which("gdb"):
        return ""
    out = subprocess.run(["gdb", "-q", "-batch", "-iex", "set auto-load safe-path /", "-ex",
                          "bt 60", "-ex", "py-bt", sys.executable, str(cores[0])],
                         capture_output=True, text=True).stdout
    for c in cores:
        c.unlink()
    return out


def stopped_at(err):
    """Where an abort's unwind stopped, as a note ("" for no abort)."""
    abort = read_abort(err)
    if abort is None or abort.frame is None:
        return ""
    frame = abort.frame
    name = frame.name() or f"+{frame.address:#x}"
    return f", the unwind stopped in {Path(frame.path).name} ({name[:80]})"


def caches_of(where):
    """The cache folders the run in `where` recorded (a line cut short by the run's end is no
    record)."""
    try:
        text = (where / "caches.jsonl").read_text()
    except FileNotFoundError:
        return []
    return [Path(json.loads(line)) for line in text.splitlines(keepends=True)
            if line.endswith("\n")]


def main(n=300, k=6, manager="sqlite", chatter=False, top=None):
    top = Path(top) if top else Path(tempfile.mkdtemp(prefix="exit_aborts_"))
    signals, failed, left, timed_out, others, made = {}, 0, 0, 0, 0, 0
    running, started, done = [], 0, 0
    t0 = time.time()
    while done < n:
        while started < n and len(running) < k:
            where = top / f"run{started}"
            where.mkdir()
            running.append((where, start(where, started, manager, chatter)))
            started += 1
        where, p = running.pop(0)
        hung = False
        try:
            out, err = p.communicate(timeout=HANG)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            timed_out += 1
            hung = True
        done += 1
        caches = caches_of(where)
        made += len(caches)
        lost = [c for c in caches if c.exists()]
        left += len(lost)
        keep = bool(lost)
        if hung:
            keep = True
        elif p.returncode < 0:
            name = signal.Signals(-p.returncode).name
            signals[name] = signals.get(name, 0) + 1
            keep = True
            others += ended_in_another_library(err)
            (where / "stack.txt").write_text(native_stack(where))
        elif p.returncode != 0:
            failed += 1
            keep = True
        if keep:
            (where / "stderr.txt").write_text(err)
            print(f"{where.name}: {'hung, killed' if hung else f'status {p.returncode}'}, "
                  f"cache folders left {len(lost)}{stopped_at(err)}", flush=True)
        else:
            shutil.rmtree(where, ignore_errors=True)
        if done % 25 == 0:
            print(f"{done} runs, {time.time() - t0:.0f} s", flush=True)
    aborts = sum(signals.values())
    print(f"aborts: {aborts} of {n} {signals or ''}, of which in another library's own code "
          f"(NumPy's hashing unique, pyarrow's conversion to NumPy): {others}")
    print(f"other failures: {failed}, timed out: {timed_out}, cache folders made: {made}, "
          f"left: {left}")
    print(f"kept runs in {top}")
    return {"runs": done, "aborts": aborts, "others": others, "failed": failed,
            "timed_out": timed_out, "made": made, "left": left, "kept": str(top)}


if __name__ == "__main__":
    main(*[int(a) for a in sys.argv[1:3]], *sys.argv[3:4], chatter="chatter" in sys.argv[4:])
