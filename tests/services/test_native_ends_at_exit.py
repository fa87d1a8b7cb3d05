"""A program that ends while its daemon thread builds a service, the thread inside the lookup
of NumPy's C API that each native module of the package makes once (pybind11 makes it on a
module's first use of NumPy: it gives up the GIL and takes it back in a destructor, where the
unwind that ends the thread cannot pass). The thread is held there until the end, on the roads
where a build first reaches a module's native code: the program exits whole."""

import pytest

from ..late_end import HEAD, SERVICE, TAIL, run_spot

PROGRAM = HEAD + """
probe.show_stack_on_abort()
import numpy.lib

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
