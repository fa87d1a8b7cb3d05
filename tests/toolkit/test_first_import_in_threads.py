"""Several threads of a fresh process use a compiled module of the package for the first time at
once, while the first one's import is held inside the module's body (its first import of
another module waits until the other threads have set out to import it too): every thread
gets the whole module, none a half-made one ("cannot import name ...")."""

import subprocess
import sys

import pytest

from .. import children
from ..late_end import PROBES, ROOT

PROGRAM = """
import builtins, importlib, os, sys, threading, time
import numpy, pandas  # a program's libraries, imported before its threads start
sys.path.insert(0, {root!r})
import quilmarest
quilmarest.__path__.append({probes!r})
from tests.children import HANG_LIMIT, program_fails, waited

module, name, road = sys.argv[1:4]
THREADS = 8

if road == "save":
    import numpy as np
    import pandas as pd
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
    from quilmarest.data.common import TargetField
    rng = np.random.default_rng(0)
    df = pd.DataFrame({{"a": rng.normal(size=200), "b": rng.normal(size=200)}})
    df["y"] = (df["b"] > 0).astype(int)
    services = []
    for t in range(THREADS):
        s = CoresetTreeServiceDTC(chunk_size=100, coreset_params={{"random_state": 0}},
                                  data_tuning_params={{"coreset_size": [30]}},
                                  data_params={{"target": TargetField("y")}},
                                  working_directory=os.path.abspath("work"))
        s.build_from_df(df, verbose=0)
        services.append(s)
assert module not in sys.modules

# The first import the module's body makes waits until the other threads have set out.
real_import = builtins.__import__
inside = threading.Event()
set_out = []

def held_import(what, *args, **kwargs):
    made = sys.modules.get(module)
    if made is not None and not hasattr(made, name) and not inside.is_set():
        inside.set()
        deadline = time.monotonic() + HANG_LIMIT
        while len(set_out) < THREADS - 1:
            if time.monotonic() > deadline:
                program_fails("hang: the other threads never set out")
            time.sleep(0.01)
        time.sleep(0.3)
    return real_import(what, *args, **kwargs)

builtins.__import__ = held_import

def use(t):
    if t:
        set_out.append(t)
    if road == "from":
        scope = {{}}
        exec("from {{}} import {{}} as got".format(module, name), scope)
        return scope["got"]
    if road == "import":
        scope = {{}}
        exec("import {{}} as m".format(module), scope)
        return getattr(scope["m"], name)
    if road == "import_module":
        return getattr(importlib.import_module(module), name)
    return services[t].save(os.path.abspath("saves"), "s{{}}".format(t))

results = [None] * THREADS

def run(t):
    try:
        results[t] = use(t)
    except Exception as e:
        results[t] = "{{}}: {{}}".format(type(e).__name__, e)

first = threading.Thread(target=run, args=(0,))
first.start()
waited(inside, "the module's body's import")
others = [threading.Thread(target=run, args=(t,)) for t in range(1, THREADS)]
for th in others:
    th.start()
for th in [first] + others:
    th.join()
for r in results:
    print("result:", r if isinstance(r, str) and ": " in r else "whole")
"""

CASES = [
    ("quilmarest.data.storage.depot_disk", "StorageLocal", "save"),
    ("quilmarest.services.coreset_tree.svd", "CoresetTreeServiceSVD", "from"),
    ("quilmarest.core.coreset.kcentroid", "CoresetKMeans", "import_module"),
    ("quilmarest.core.coreset.factorset", "CoresetNMF", "import"),
    ("quilmarest._toolkit_probe", "Box", "from"),
]


@pytest.mark.parametrize("module,name,road", CASES)
def test_threads_first_using_a_module_at_once_all_get_it_whole(tmp_path, module, name, road):
    p = subprocess.Popen([sys.executable, "-c", PROGRAM.format(root=ROOT, probes=PROBES),
                          module, name, road], cwd=tmp_path, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    out, err = children.ended(p, f"threads first using {module}", timeout=120)
    assert p.returncode == 0, err[-3000:]
    assert [line for line in out.splitlines() if line.startswith("result:")] == \
        ["result: whole"] * 8


AGAIN = """
import importlib, sys
sys.path.insert(0, {root!r})
import quilmarest
quilmarest.__path__.append({probes!r})
import quilmarest._toolkit_probe as first
box = first.Box
first.added = 1
assert importlib.reload(first) is first and first.Box is box and first.added == 1
del sys.modules["quilmarest._toolkit_probe"]
import quilmarest._toolkit_probe as again
assert again is not first and again.Box is box and not hasattr(again, "added")
assert again.__name__ == first.__name__ and again.__file__ == first.__file__
assert again.positional(1, 2) == (1, 2, 1)
print("same names")
"""


def test_a_reloaded_or_reimported_module_keeps_its_names(tmp_path):
    done = subprocess.run([sys.executable, "-c", AGAIN.format(root=ROOT, probes=PROBES)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["same", "names"]
