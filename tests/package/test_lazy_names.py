"""Names a package loads from its modules on first use: an `AttributeError` raised while such a
module runs (a library it runs on lacks a name), or a name the loaded module does not define,
reaches the user as an `ImportError` that names it and is caused by it, on every road
(`from package import name`, `hasattr`, `getattr`), through one package or two; `hasattr`
never hides it. A name the package does not have stays a plain `AttributeError`. Each case
runs in a fresh process whose module is made to fail as it loads."""

import json
import subprocess
import sys

import pytest

from .import_race import ROOT

PROGRAM = """
import importlib.abc, importlib.machinery, importlib, json, sys
package, name, module, mode = sys.argv[1:5]
REAL = "module 'numpy' has no attribute 'float_'"

class Loader(importlib.abc.Loader):
    def __init__(self, real):
        self.real = real
    def create_module(self, spec):
        return self.real.create_module(spec)
    def exec_module(self, made):
        self.real.exec_module(made)
        if mode == "raises":
            raise AttributeError(REAL)
        delattr(made, name)  # loads, without the name

class Finder(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname, path, target=None):
        if fullname != module:
            return None
        spec = importlib.machinery.PathFinder.find_spec(fullname, path)
        spec.loader = Loader(spec.loader)
        return spec

sys.meta_path.insert(0, Finder())
pkg = importlib.import_module(package)

def outcome(road):
    try:
        road()
    except Exception as e:
        cause = e.__cause__
        return [type(e).__name__, str(e), type(cause).__name__ if cause else None,
                str(cause) if cause else None]
    return "no error"

roads = {{
    "from": lambda: exec(f"from {{package}} import {{name}}", {{}}),
    "hasattr": lambda: hasattr(pkg, name),
    "getattr": lambda: getattr(pkg, name),
}}
unknown = {{
    "from": outcome(lambda: exec(f"from {{package}} import NoSuchName", {{}})),
    "hasattr": hasattr(pkg, "NoSuchName"),
    "getattr": outcome(lambda: getattr(pkg, "NoSuchName")),
}}
print(json.dumps({{"roads": {{k: outcome(r) for k, r in roads.items()}}, "unknown": unknown}}))
"""

CASES = [
    ("quilmarest.data", "TargetField", "quilmarest.data.common"),
    ("quilmarest.data", "DataManagerSqlite", "quilmarest.data.sql"),
    ("quilmarest.data", "DataManagerHDF5", "quilmarest.data.manager"),
    ("quilmarest.services", "DamagedSaveError", "quilmarest.services._savedir"),
    ("quilmarest.services", "CoresetTreeServiceDTC", "quilmarest.services.coreset_tree.dtc"),
    ("quilmarest.services.coreset_tree", "CoresetTreeServiceSVD",
     "quilmarest.services.coreset_tree.svd"),
    ("quilmarest.core", "CoresetDTC", "quilmarest.core.coreset.coreset_dtc"),
    ("quilmarest.core.coreset", "CoresetDTR", "quilmarest.core.coreset.coreset_dtr"),
    ("quilmarest.core.tree", "TreeOptimizedFor", "quilmarest.core.tree.tree"),
    ("quilmarest.core.sklearn_extra", "WSVD", "quilmarest.core.sklearn_extra.wsvd"),
]


def run(package, name, module, mode):
    done = subprocess.run([sys.executable, "-c", PROGRAM.format(), package, name, module, mode],
                          cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


def assert_unknown_name_stays_plain(package, got):
    assert got["hasattr"] is False
    assert got["getattr"] == ["AttributeError",
                              f"module {package!r} has no attribute 'NoSuchName'", None, None]
    assert got["from"][0] == "ImportError" and "cannot import name 'NoSuchName'" in got["from"][1]


@pytest.mark.parametrize("package, name, module", CASES, ids=[f"{c[0]}.{c[1]}" for c in CASES])
def test_an_attribute_error_raised_while_a_lazy_module_loads_comes_through(package, name,
                                                                           module):
    got = run(package, name, module, "raises")
    real = "module 'numpy' has no attribute 'float_'"
    for road, (kind, text, cause, cause_text) in got["roads"].items():
        assert (kind, cause, cause_text) == ("ImportError", "AttributeError", real), road
        assert f"cannot load {name!r}" in text and module in text and real in text, road
    assert_unknown_name_stays_plain(package, got["unknown"])


@pytest.mark.parametrize("package, name, module", [CASES[0], CASES[4], CASES[8]],
                         ids=["module", "through two packages", "compiled module"])
def test_a_name_a_loaded_module_does_not_define_is_named(package, name, module):
    got = run(package, name, module, "missing")
    for road, (kind, text, cause, cause_text) in got["roads"].items():
        assert (kind, cause) == ("ImportError", "AttributeError"), road
        assert f"{module} does not define {name!r}" in text and name in cause_text, road
    assert_unknown_name_stays_plain(package, got["unknown"])
