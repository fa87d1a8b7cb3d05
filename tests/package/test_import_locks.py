"""Threads that import the package for the first time at once never wait for each other around a
circle of the import system's module locks.

A process imports every module of the package while recording, for each module, what its body
imports (Python modules and the compiled ones alike, names given through a package included):
with the edge from each module to its package (imported under the module's lock) the graph has
no cycle. Then programs whose 8 to 32 threads each import another module first, with a tiny
switch interval and with module bodies made slow, all get their modules."""

import json
import subprocess
import sys

import pytest

from . import import_race
from .import_graph import cycles, shortest_cycle

# Races of threads: run alone, after the parallel pass, with no other test beside them
pytestmark = pytest.mark.apart


@pytest.fixture(scope="module")
def probed():
    return import_race.probe()


def test_the_recorded_import_graph_has_no_cycle(probed):
    graph = {name: set(targets) for name, targets in probed["graph"].items()}
    # what the record sees: compiled modules' imports of names a package gives on first use, a
    # Python module's import of a compiled one, the edge to the package
    assert "quilmarest.core.tree.tree" in graph["quilmarest.services.coreset_tree.dtc"]
    assert "quilmarest.data.sql" in graph["quilmarest.services._svcbase"]
    assert "quilmarest.services._svcbase" in graph["quilmarest.services.coreset_tree._base"]
    assert "quilmarest.data" in graph["quilmarest.data.common"]
    found = [" -> ".join(shortest_cycle(graph, group)) for group in cycles(graph)]
    assert found == []


RACE = """
import json, sys
from tests.package.import_race import main
args = json.loads(sys.argv[1])
with open(args.pop("probed")) as f:
    probed = json.load(f)
print(json.dumps(main(probed=probed, **args)))
"""


@pytest.mark.parametrize("threads,mode,within", [
    (8, "switch", None),
    (16, "slow", None),
    (32, "slow", None),
    (32, "switch", None),
    (8, "slow", "quilmarest.core.coreset"),
])
def test_threads_first_importing_modules_at_once_all_get_them(tmp_path, probed, threads, mode,
                                                              within):
    path = tmp_path / "probed.json"
    path.write_text(json.dumps(probed))
    args = {"threads": threads, "programs": 40, "mode": mode, "within": within,
            "probed": str(path)}
    run = subprocess.run([sys.executable, "-c", RACE, json.dumps(args)], cwd=import_race.ROOT,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    failed = json.loads(run.stdout.splitlines()[-1])
    assert failed == {}
