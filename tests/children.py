"""Child processes for tests that kill a process or run two at once: started from a fork
server that has the package imported already, so each child starts in milliseconds. Also
children forked from the test's own process (`in_forked_child`), which take along what it
holds."""

import faulthandler
import gzip
import json
import multiprocessing
import os
import signal
import subprocess
import threading
import time
import traceback
from pathlib import Path

PRELOAD = ["quilmarest.services.coreset_tree.dtc", "quilmarest.data.sql"]


def context():
    ctx = multiprocessing.get_context("forkserver")
    ctx.set_forkserver_preload(PRELOAD)
    return ctx


def _call(fn, args, result_path, cwd, env):
    # The fork server keeps the directory and settings it started with: take the test's.
    os.chdir(cwd)
    os.environ.update(env)
    result = fn(*args)
    with open(result_path + ".tmp", "w") as f:
        json.dump(result, f)
    os.replace(result_path + ".tmp", result_path)


def start(fn, *args, result_path):
    """Starts `fn(*args)` in a child; its result (JSON) goes to `result_path`."""
    env = {k: v for k, v in os.environ.items() if k.startswith("QUILMAREST_")}
    p = context().Process(target=_call, args=(fn, args, os.fspath(result_path), os.getcwd(), env))
    p.start()
    return p


def finish(p, result_path, timeout=120):
    """(exit code, result or None) of a child started by `start`."""
    p.join(timeout)
    if p.is_alive():
        p.kill()
        p.join()
        raise TimeoutError("child process did not finish")
    result = None
    if os.path.exists(result_path):
        with open(result_path) as f:
            result = json.load(f)
    return p.exitcode, result


def run(fn, *args, result_path, timeout=120):
    return finish(start(fn, *args, result_path=result_path), result_path, timeout)


def appeared(path, p, what):
    """Waits for the file `path` that the child `p` (started by `start`) makes once it is
    ready: the test fails saying that `what` never came if the child ends first, or if it is
    still not there after HANG_LIMIT seconds."""
    import pytest

    deadline = time.monotonic() + HANG_LIMIT
    while not os.path.exists(path):
        if not p.is_alive() and not os.path.exists(path):
            pytest.fail(f"{what} never came: the child ended (exit code {p.exitcode})")
        if time.monotonic() > deadline:
            pytest.fail(f"hang: {what} never came")
        time.sleep(0.01)


def ended(p, program, timeout=120):
    """(stdout, stderr) of `p`, a program started with `subprocess.Popen`, once it has ended;
    still running after `timeout` seconds, it is killed and the test fails saying that
    `program` (its description) did not end."""
    import pytest

    try:
        return p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        pytest.fail(f"{program} did not end")


# How long a forked child may take before it counts as hanging.
HANG_LIMIT = 120
# How long a child waits for its test's word (a file appearing) before it takes the test for
# gone: far longer than any wait of the test's own, so that only a child whose test was stopped
# ever ends this way.
ORPHAN_LIMIT = 10 * HANG_LIMIT


# How long a program a test runs may take in all, when its own waits are held to HANG_LIMIT
# (below): such a wait fails the program first, naming what hung.
PROGRAM_LIMIT = 2 * HANG_LIMIT


# For the programs a test runs (`python -c` or a script), whose threads wait for each other:
# a wait never runs out into going on as if what it waited for had happened. A hang ends the
# whole program at once, naming what never came; so does an error of one of its threads, rather
# than leaving the others waiting for it.


def program_fails(message):
    """Ends the calling program at once (status 3, all its threads), writing `message` and
    every thread's stack to stderr."""
    os.write(2, f"\n{message}\n".encode())
    faulthandler.dump_traceback(file=2, all_threads=True)
    os._exit(3)


def waited(event, what, limit=HANG_LIMIT):
    """Waits for `event`; not set after `limit` seconds, the program fails saying that `what`
    never happened."""
    if not event.wait(limit):
        program_fails(f"hang: {what} never happened")


def joined(thread, what, limit=HANG_LIMIT):
    """Waits for `thread` to end; still running after `limit` seconds, the program fails
    saying that `what` never ended."""
    thread.join(limit)
    if thread.is_alive():
        program_fails(f"hang: {what} never ended")


def failing_whole(fn):
    """`fn` for a thread of a program: an error in it ends the whole program (status 3) with
    its traceback."""
    def run(*args, **kwargs):
        try:
            return fn(*args, **kwargs)
        except BaseException:
            program_fails(f"error in thread {threading.current_thread().name}:\n"
                          f"{traceback.format_exc()}")
    return run


def _outcome(work):
    """The JSON text of what `work()` returned, or of the error it raised."""
    try:
        return json.dumps({"result": work()})
    except BaseException:
        return json.dumps({"error": traceback.format_exc()[-4000:]})


def in_forked_child(work, result_path, limit=HANG_LIMIT):
    """Runs `work()` in a child forked from this process (`os.fork`) and returns what it
    returned (JSON). A child that hangs ends after `limit` seconds with its threads' stacks,
    and the test fails showing them; an error in the child fails it with the traceback."""
    import pytest

    stacks = result_path + ".stacks"
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        code = 1
        try:
            faulthandler.dump_traceback_later(limit, exit=True, file=open(stacks, "w"))
            text = _outcome(work)
            with open(result_path + ".part", "w") as f:
                f.write(text)
            os.replace(result_path + ".part", result_path)
            code = 0
        finally:
            os._exit(code)
    deadline = time.monotonic() + limit + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:  # not even the stacks came
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            status = None
            break
        time.sleep(0.02)
    if not os.path.exists(result_path):
        shown = open(stacks).read() if os.path.exists(stacks) else ""
        if status is not None and not shown:
            pytest.fail(f"the forked child ended without a result (exit status {status})")
        pytest.fail(f"the forked child hung:\n{shown[:6000]}")
    with open(result_path) as f:
        out = json.load(f)
    assert "error" not in out, out["error"]
    return out["result"]


def unpacked_folder(packed_folder, folder):
    """The files of `packed_folder` (each gzipped, `NAME.gz`) unpacked into `folder`, kept in
    their subfolders: `folder`."""
    for packed in Path(packed_folder).rglob("*.gz"):
        out = folder / packed.relative_to(packed_folder)
        out.parent.mkdir(parents=True, exist_ok=True)
        with gzip.open(packed, "rb") as f:
            out.with_suffix("").write_bytes(f.read())
    return folder
