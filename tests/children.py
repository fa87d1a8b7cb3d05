"""Child processes for tests that kill a process or run two at once: started from a fork
server that has the package imported already, so each child starts in milliseconds."""

import json
import multiprocessing
import os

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
