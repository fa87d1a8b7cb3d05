"""The package's own threads load no module: before one starts, the starting thread has loaded
what the package's loaded modules import as they run (inside their functions, Python and
compiled alike). A first import on such a thread could meet CPython 3.11's moment without the
module's package in `sys.modules` while another thread loads it (`KeyError: 'quilmarest.core'`).

The table of those imports is read from the sources (`run_time_imports`); programs that start
each kind of thread of the package check, as every thread starts, that every module of the
table whose importer is loaded is loaded too."""

import json
import subprocess
import sys

import pytest

from quilmarest._lazy import RUN_TIME_IMPORTS

from .import_race import ROOT
from .run_time_imports import table


def test_the_table_of_what_modules_import_as_they_run_is_that_of_the_sources():
    assert RUN_TIME_IMPORTS == table()


PROGRAM = """
import json, sys, threading

started = []
start = threading.Thread.start


def checked(self):
    from quilmarest._lazy import RUN_TIME_IMPORTS

    missing = sorted({{name for importer, names in RUN_TIME_IMPORTS.items()
                       if importer == "*" or importer in sys.modules
                       for name in names if name not in sys.modules}})
    started.append([self.name, missing])
    start(self)


threading.Thread.start = checked
sys.path.insert(0, {root!r})
{body}
print(json.dumps(started))
"""

SERVICE = """
from quilmarest.data.common import TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tests.services.realdata import dtc_kwargs, frame
from pathlib import Path

work = Path.cwd()
kw = dtc_kwargs(work, optimized_for=["training", "cleaning"])
{manager}
s = CoresetTreeServiceDTC(**kw)
s.build_from_df(frame(900), n_jobs=2, verbose=0)
s.partial_build_from_df(frame(300, seed=1), n_jobs=2, verbose=0)
s.get_coreset(level=0)
{more}
loaded = CoresetTreeServiceDTC.load(s.save(str(work / "saved")), working_directory=str(work / "w"))
loaded.partial_build_from_df(frame(300, seed=2), n_jobs=2, verbose=0)
loaded.get_coreset(level=0)
loaded._cleanup()
s._cleanup()
"""

PROGRAMS = {
    "a service of two trees on SQLite, two jobs, a grid search, saved and loaded": SERVICE.format(
        manager="", more="s.grid_search({'max_depth': [1, 2]}, "
                         "validation_method='hold-out validation', n_jobs=2)"),
    "a service of two trees on HDF5, two jobs, saved and loaded": SERVICE.format(
        manager="from quilmarest.data import DataManagerHDF5\n"
                "kw['data_manager'] = DataManagerHDF5()", more=""),
}


@pytest.mark.parametrize("program", list(PROGRAMS))
def test_every_thread_of_the_package_starts_with_what_it_imports_loaded(program, tmp_path):
    run = subprocess.run([sys.executable, "-c", PROGRAM.format(root=ROOT,
                                                               body=PROGRAMS[program])],
                         cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    started = json.loads(run.stdout.splitlines()[-1])
    assert any(name.startswith("quilmarest-") for name, _ in started), started
    assert [(name, missing) for name, missing in started if missing] == []
