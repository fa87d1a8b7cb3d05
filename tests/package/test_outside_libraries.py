"""The outside libraries a package's modules run on (NumPy, pandas with pyarrow, hashlib's
OpenSSL, SciPy, scikit-learn) are loaded by the thread that imports the package, as a program
imports it at its top: not by whichever thread first uses a name the package loads on first
use. (Some of them set up process-wide native state in the thread that loads them; a daemon
thread ended at exit then tears it down while the main thread's exit handlers do.)"""

import json
import subprocess
import sys

import pytest

from .import_race import ROOT

PROGRAM = """
import json, sys, threading
import {imported}
before = set(sys.modules)

def use():
    {used}

th = threading.Thread(target=use)
th.start()
th.join()
loaded = set(sys.modules) - before
print(json.dumps(sorted({{m.split(".")[0] for m in loaded}} & set({libraries!r}))))
"""

BASE = ["numpy", "pandas", "pyarrow", "_hashlib"]


@pytest.mark.parametrize("imported, used, libraries", [
    ("quilmarest.data.common", "from quilmarest.data import DataManagerSqlite", BASE),
    ("quilmarest.data.common", "from quilmarest.data import DataManagerMemory, DataManagerHDF5",
     BASE),
    ("quilmarest.data.utils", "from quilmarest.data.storage.depot_disk import StorageLocal",
     BASE),
    ("quilmarest.services", "from quilmarest.services import DamagedSaveError", BASE),
    ("quilmarest.core.coreset.common", "from quilmarest.core.coreset import CoresetDTC, CoresetSVD",
     BASE + ["scipy", "sklearn"]),
    ("quilmarest.core.estimator",
     "from quilmarest.core.estimator import SensitivityEstimatorUnified",
     BASE + ["scipy", "sklearn"]),
], ids=["data common, sqlite manager", "data common, other managers", "data utils, local storage",
        "services, save error", "coreset common, coreset classes", "estimators"])
def test_a_package_loads_its_outside_libraries_in_the_importing_thread(imported, used,
                                                                       libraries):
    program = PROGRAM.format(imported=imported, used=used, libraries=libraries)
    done = subprocess.run([sys.executable, "-c", program], cwd=ROOT, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.splitlines()[-1]) == []  # none first loaded by the thread


def test_the_importing_thread_has_the_outside_libraries_after_a_package_import():
    # the README's first import, in the main thread
    program = ("import json, sys\nimport quilmarest.data.common\n"
               "print(json.dumps([m for m in ('numpy', 'pandas', '_hashlib') if m in sys.modules]))")
    done = subprocess.run([sys.executable, "-c", program], cwd=ROOT, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.splitlines()[-1]) == ["numpy", "pandas", "_hashlib"]
