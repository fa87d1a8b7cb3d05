"""Programs whose threads all import the package for the first time at once, each thread a
different module (or a name through a package), started together.

`python -m tests.package.import_race THREADS PROGRAMS MODE [SEED [WITHIN]]` (from the checkout)
runs PROGRAMS programs, each a child forked from a process that has imported the package's
third-party libraries but none of the package, and prints one line per failed program and
`failed: F of PROGRAMS`. MODE `switch` runs the threads with a tiny switch interval, `slow` also
makes every module of the package take a while to load (before and while it is in
`sys.modules` unfinished). WITHIN (e.g. `quilmarest.core.coreset`) keeps the threads to the
modules under that name."""

import faulthandler
import importlib
import importlib.abc
import importlib.util
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from tests.package.import_graph import package_modules

# names the package's modules give through their packages
THROUGH = [
    ("quilmarest.data", "DataManagerSqlite"),
    ("quilmarest.data", "DataManagerHDF5"),
    ("quilmarest.data", "TargetField"),
    ("quilmarest.core.tree", "TreeOptimizedFor"),
    ("quilmarest.core.sklearn_extra", "WSVD"),
    ("quilmarest.services", "CoresetTreeServiceDTC"),
    ("quilmarest.services", "DamagedSaveError"),
    ("quilmarest.services.coreset_tree", "CoresetTreeServiceSVD"),
    ("quilmarest.core", "CoresetDTC"),
    ("quilmarest.core.coreset", "CoresetDTR"),
    ("quilmarest.core.estimator", "SensitivityEstimatorUnified"),
]
# what the README imports
README = [
    ("quilmarest.data.common", "TargetField"),
    ("quilmarest.services.coreset_tree.dtc", "CoresetTreeServiceDTC"),
    ("quilmarest.data", "DataManagerMemory"),
]
HANG = 60
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

PROBE = """
import json, sys
from tests.package.import_graph import record
graph, failed = record()
print(json.dumps({"graph": {k: sorted(v) for k, v in graph.items()}, "failed": failed,
                  "others": [m for m in sys.modules if not m.startswith("quilmarest")]}))
"""


def probe(python=sys.executable):
    """What a process that imports every module of the package records (see `record`), and the
    other modules it has loaded then, in the order they came."""
    done = subprocess.run([python, "-c", PROBE], capture_output=True, text=True, cwd=ROOT,
                          timeout=300)
    if done.returncode:
        raise RuntimeError(done.stderr[-3000:])
    return json.loads(done.stdout.splitlines()[-1])


class _Slow(importlib.abc.MetaPathFinder):
    """Makes each module of the package take a while to load."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def find_spec(self, name, path, target=None):
        if not name.startswith("quilmarest"):
            return None
        time.sleep(self.rng.random() * 0.004)
        for finder in sys.meta_path:
            if finder is not self and hasattr(finder, "find_spec"):
                spec = finder.find_spec(name, path, target)
                if spec is not None:
                    if spec.loader is not None:
                        spec.loader = _SlowLoader(spec.loader, self.rng)
                    return spec
        return None


class _SlowLoader(importlib.abc.Loader):
    def __init__(self, loader, rng):
        self._loader, self._rng = loader, rng

    def __getattr__(self, name):
        return getattr(self._loader, name)

    def create_module(self, spec):
        time.sleep(self._rng.random() * 0.004)
        return self._loader.create_module(spec)

    def exec_module(self, module):
        time.sleep(self._rng.random() * 0.004)
        self._loader.exec_module(module)


def _without_the_move_to_the_end():
    """Loads modules as the interpreter does, less one step. CPython 3.11 moves each module it
    has just loaded to the end of sys.modules by taking it out and putting it back; a thread
    that looks for it in between fails ("KeyError: 'quilmarest.core'" as a module of that
    package ends loading, "cannot import name ..." from a package), whatever the package
    does. These programs test the package's imports, so they load without the move."""
    import importlib._bootstrap as bootstrap

    load = bootstrap._load_unlocked

    def _load_unlocked(found):
        if found.loader is None or not hasattr(found.loader, "exec_module"):
            return load(found)
        module = bootstrap.module_from_spec(found)
        found._initializing = True
        try:
            sys.modules[found.name] = module
            try:
                found.loader.exec_module(module)
            except BaseException:
                sys.modules.pop(found.name, None)
                raise
            return sys.modules[found.name]
        finally:
            found._initializing = False

    bootstrap._load_unlocked = _load_unlocked


def _one_program(targets, mode, seed):
    """Child: the threads import their targets at once; 0 when every thread got its target."""
    _without_the_move_to_the_end()
    sys.setswitchinterval(1e-6)
    if mode == "slow":
        sys.meta_path.insert(0, _Slow(seed))
    start = threading.Barrier(len(targets))
    errors = []

    def run(module, name):
        try:
            start.wait()
            if name is None:
                exec(f"import {module}", {})
                got = sys.modules[module]
            else:
                scope = {}
                exec(f"from {module} import {name} as got", scope)
                got = scope["got"]
            if got is None:
                raise AssertionError(f"{module} {name}: nothing")
        except BaseException:
            errors.append(f"{module} {name or ''}: " + traceback.format_exc(limit=-3))

    threads = [threading.Thread(target=run, args=t) for t in targets]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for e in errors:
        print(e, file=sys.stderr)
    return 1 if errors else 0


def targets_of(names, threads, seed, within=None):
    """`threads` different targets: the README's imports and names through packages (those of
    modules starting with `within`, when given), the rest modules."""
    rng = random.Random(seed)
    ours = [t for t in README + THROUGH if within is None or t[0].startswith(within)]
    pool = [(n, None) for n in names if within is None or n.startswith(within)]
    first = rng.sample(ours, min(len(ours), 3 + threads // 4))
    rest = rng.sample([t for t in pool if t not in first], min(len(pool), threads - len(first)))
    chosen = first + rest
    rng.shuffle(chosen)
    return chosen


def main(threads, programs, mode, seed=0, within=None, probed=None, parallel=4):
    """Runs the programs; returns the failed ones' numbers with what stopped them."""
    probed = probed or probe()
    root = importlib.util.find_spec("quilmarest").submodule_search_locations[0]
    names = [n for n in package_modules(root) if n not in probed["failed"]]
    for name in probed["others"]:  # the third-party libraries, loaded once here
        if name in sys.modules or name.startswith("__"):
            continue
        try:
            importlib.import_module(name)
        except BaseException:
            pass
    assert not [m for m in sys.modules if m.startswith("quilmarest")]
    logs = tempfile.mkdtemp(prefix="import-race-")
    running, failed = {}, []

    def reap():
        pid, status = os.wait()
        if status:
            failed.append(running[pid])
        running.pop(pid)

    for p in range(programs):
        while len(running) >= parallel:
            reap()
        targets = targets_of(names, threads, seed * 100003 + p, within)
        log = os.path.join(logs, f"p{p}.txt")
        pid = os.fork()
        if pid == 0:  # the child
            code = 2
            try:
                err = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
                os.dup2(err, 2)
                faulthandler.dump_traceback_later(HANG, exit=True)
                code = _one_program(targets, mode, p)
            finally:
                sys.stderr.flush()
                os._exit(code)
        running[pid] = p
    while running:
        reap()
    out = {}
    for p in sorted(failed):
        text = open(os.path.join(logs, f"p{p}.txt")).read()
        lines = [ln for ln in text.splitlines() if "Error" in ln or "Thread" in ln]
        out[p] = lines[-1] if lines else text[-300:]
    shutil.rmtree(logs, ignore_errors=True)
    return out


if __name__ == "__main__":
    args = sys.argv[1:]
    found = main(int(args[0]), int(args[1]), args[2], int(args[3]) if len(args) > 3 else 0,
                 args[4] if len(args) > 4 else None)
    for p, line in found.items():
        print(f"program {p}: {line}")
    print(f"failed: {len(found)} of {args[1]}")
