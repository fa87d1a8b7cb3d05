"""A parallel build leaves the host program's allocator as it found it: after the build, a
program that allocates, touches and frees a 20 MB array again and again gets the same memory
back each time (no fresh pages, so next to no page faults), as in a process that never built.
Fixed allocator thresholds are the program's own choice (`steady_malloc_thresholds`); a program
that opts in sees every such array come from fresh pages."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = str(Path(__file__).resolve().parents[2])
pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="glibc's allocator and per-thread page faults")

PROGRAM = """
import json, resource, sys
sys.path.insert(0, {root!r})
import numpy as np
from pathlib import Path
from tests.services.realdata import dtc_kwargs, frame
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
from quilmarest.utils import steady_malloc_thresholds

args = json.loads(sys.argv[1])
if args["opt_in"]:
    assert steady_malloc_thresholds()
if args["build"]:
    s = CoresetTreeServiceDTC(**dtc_kwargs(Path("."), chunk_size=500))
    s.build_from_df(frame(6000), n_jobs=4, verbose=0)
    s.partial_build_from_df(frame(3000, seed=1), n_jobs=4, verbose=0)

def host_loop(times):
    before = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
    for _ in range(times):
        a = np.empty(20 * 2 ** 20 // 8)
        a[::512] = 1.0  # every page
        del a
    return resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - before

host_loop(3)
print(json.dumps(host_loop(10)))
"""

# Page faults of an array that comes from fresh pages: one per page, or per huge page where the
# kernel backs the array with those (NumPy asks for them); 20 MB holds 5,120 pages, 10 huge ones
# and a mix in between.
FRESH = 100


def faults_of_host_loop(tmp_path, build, opt_in):
    args = json.dumps({"build": build, "opt_in": opt_in})
    done = subprocess.run([sys.executable, "-c", PROGRAM.format(root=ROOT), args], cwd=tmp_path,
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("config", ["sqlite", "hdf5"], indirect=True)
@pytest.mark.parametrize("build", [False, True], ids=["fresh", "after a parallel build"])
def test_the_host_gets_its_freed_memory_back_after_a_parallel_build(config, tmp_path, build):
    # ten arrays, and not one of them on fresh pages
    assert faults_of_host_loop(tmp_path, build, opt_in=False) < FRESH


@pytest.mark.parametrize("config", ["sqlite"], indirect=True)
def test_fixed_allocator_thresholds_are_the_programs_own_choice(config, tmp_path):
    # every array comes from fresh pages once the program opted in
    assert faults_of_host_loop(tmp_path, build=True, opt_in=True) >= 10 * FRESH
