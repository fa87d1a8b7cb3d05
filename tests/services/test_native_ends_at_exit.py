"""A program that ends while its daemon thread builds a service, the thread held until the end
where native code of the package takes the GIL back in a frame the unwind that ends the thread
cannot pass (a destructor): inside the lookup of NumPy's C API that each native module makes
once (pybind11 makes it on a module's first use of NumPy, giving up the GIL and taking it back in
a destructor), on the roads where a build first reaches a module's native code; and in Python
that runs as a native call lets an object go (a weak key's callback, a finaliser). The program
exits whole; a thread that an exit hook joins still makes its module."""

import subprocess
import sys

import pytest

from ..late_end import HEAD, SERVICE, TAIL, run_spot

PROGRAM = HEAD + """
probe.show_stack_on_abort()
import numpy.lib

# pybind11's lookup reads NumPy's version through numpy.lib.NumpyVersion (Python, run inside the
# window): a thread is held there.
looked_up = numpy.lib.NumpyVersion

def maker(frame):
    # What made a module look NumPy up: the import making the module (its name, twice), or a
    # Python function calling into the module (its module's name and its own).
    if frame.f_code.co_name == "_call_with_frames_removed":
        args = frame.f_locals.get("args") or ()
        name = getattr(args[0], "__name__", "") if args else ""
        return name, name
    return frame.f_globals.get("__name__", ""), frame.f_code.co_name

# A road: what makes the module's lookup, when it is made at the module's first use of NumPy
# or as the module is made. None: the first lookup the thread makes for the package.
ROADS = {{
    "first": None,
    "encode": ("encode_columns", "quilmarest.core._native"),
    "sqlite save": ("save_selected_samples_async", "quilmarest.data.sql"),
}}
held = []

def held_lookup(version):
    module, what = maker(sys._getframe(1))
    road = ROADS[spot]
    if (threading.current_thread() is not threading.main_thread() and not held
            and module.startswith("quilmarest.") and (road is None or what in road)):
        held.append(what)
        wait_for_the_end()
    return looked_up(version)

numpy.lib.NumpyVersion = held_lookup
""" + SERVICE + """
SPOTS = {{road: built for road in ROADS}}
""" + TAIL


@pytest.mark.parametrize("config, spot", [
    ("sqlite", "first"), ("sqlite", "encode"), ("sqlite", "sqlite save"),
    ("hdf5", "first"), ("hdf5", "encode"),
], indirect=["config"])
def test_a_thread_ended_in_a_modules_numpy_lookup_ends_whole(config, tmp_path, spot):
    lines = run_spot(PROGRAM, spot, tmp_path)
    assert "ending" in lines


# The thread is held (once) in Python run as an object the build's native code lets go is freed:
# the callback of a weak key of the tree's table of pilots (a chunk node), or a finaliser the
# program gives the SQLite manager's writer pool (freed as a commit makes a new one).
RELEASE = HEAD + """
probe.show_stack_on_abort()
import weakref

held = []

def hold_once():
    if threading.current_thread() is not threading.main_thread() and not held:
        held.append(True)
        wait_for_the_end()

class HeldTable(weakref.WeakKeyDictionary):
    def __setitem__(self, key, value):
        def gone(k, table=weakref.ref(self)):
            hold_once()
            t = table()
            if t is not None:
                t.data.pop(k, None)
        self.data[weakref.ref(key, gone)] = value

if spot == "weak key":
    weakref.WeakKeyDictionary = HeldTable
else:
    from quilmarest.data.helpers import DMThreadPoolExecutor
    DMThreadPoolExecutor.__del__ = lambda self: hold_once()
""" + SERVICE + """
SPOTS = {{"weak key": built, "finaliser": built}}
""" + TAIL


@pytest.mark.parametrize("config", ["sqlite"], indirect=True)
@pytest.mark.parametrize("spot", ["weak key", "finaliser"])
def test_a_thread_ended_in_python_a_freed_object_runs_ends_whole(config, tmp_path, spot):
    lines = run_spot(RELEASE, spot, tmp_path)
    assert "ending" in lines


# An exit hook of the program's, run after the package's (registered before it), starts a
# thread that makes a module of the package for the first time and joins it: the thread makes
# it and the program ends.
LATE_JOINED = """
import atexit, sys, threading
import joblib, numpy, pandas, scipy.sparse, sklearn

def hook():
    def use():
        import quilmarest.core.tree.tree
        print("made", flush=True)
    t = threading.Thread(target=use)
    t.start()
    t.join()
    print("joined", flush=True)

atexit.register(hook)
import quilmarest.data.sql
assert "quilmarest.core.tree.tree" not in sys.modules
"""


def test_a_thread_an_exit_hook_joins_makes_a_module_and_the_program_ends(tmp_path):
    done = subprocess.run([sys.executable, "-c", LATE_JOINED], cwd=tmp_path, timeout=120,
                          capture_output=True, text=True)
    assert (done.returncode, done.stdout.split()) == (0, ["made", "joined"]), done.stderr[-3000:]
