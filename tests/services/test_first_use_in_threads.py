"""Services first used by several threads at once in a fresh process: what the native modules
make on first use (with Python) never makes one thread wait on another that waits for the GIL."""

import subprocess
import sys
from pathlib import Path

ROOT = str(Path(__file__).resolve().parents[2])

# Every weak-key table made while both threads build takes a while and lets the GIL go, so the
# second thread reaches a table the first is still making.
PROGRAM = """
import sys, threading, time, weakref
sys.path.insert(0, {root!r})
from pathlib import Path
from tests.services.realdata import dtc_kwargs, frame
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

class SlowTable(weakref.WeakKeyDictionary):
    def __init__(self, *args, **kwargs):
        time.sleep(0.3)
        super().__init__(*args, **kwargs)

weakref.WeakKeyDictionary = SlowTable
done = []

def build(t):
    s = CoresetTreeServiceDTC(**dtc_kwargs(Path("w{{}}".format(t))))
    s.build_from_df(frame(600, seed=t), verbose=0)
    s.get_coreset()
    done.append(t)

threads = [threading.Thread(target=build, args=(t,)) for t in range(2)]
for th in threads:
    th.start()
for th in threads:
    th.join()
print("built", len(done))
"""


def test_two_threads_first_building_in_a_fresh_process_both_finish(tmp_path):
    done = subprocess.run([sys.executable, "-c", PROGRAM.format(root=ROOT)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "built 2" in done.stdout
