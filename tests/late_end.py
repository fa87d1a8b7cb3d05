"""Programs whose daemon thread is held at a spot until the interpreter has finished finalising
(the test probe's `wait_for_the_end`), then ended there as it takes the GIL back. HEAD and
TAIL frame a program's own spots: HEAD imports what a program has imported before its threads
start (its libraries: some set up native state in the thread that loads them, which that
thread, ended at exit, must not tear down while the main thread's exit handlers do), sets the
probe up and gives `wait_for_the_end` and `Slow` (an error whose text waits); the program
defines `SPOTS` (name -> function); TAIL runs the spot named by the first argument in a daemon
thread and ends the program once it waits. Both are `str.format` templates (fields `root` and
`probes`)."""

import subprocess
import sys
from pathlib import Path

from . import children

ROOT = str(Path(__file__).resolve().parents[1])
PROBES = str(Path(ROOT) / "build" / "test-modules" / "quilmarest")

HEAD = """
import io, os, sys, threading, time, types
# what a program has imported before its threads start: its libraries
import numpy, pandas
sys.path.insert(0, {root!r})
import quilmarest
quilmarest.__path__.append({probes!r})
import quilmarest._toolkit_probe as probe

spot = sys.argv[1]
probe.hold_the_end()
waiting = threading.Event()

def wait_for_the_end(*args, **kwargs):
    waiting.set()
    probe.wait_for_the_end(None)

class Slow(Exception):
    def __str__(self):
        wait_for_the_end()
        return "slow"
"""

# A small classification service for a program's spots: `frame()` (with a text day column
# where the program sets FRAME_DAYS), `service(**kw)` and `built(**kw)`. The program imports the
# service's modules before its thread starts, as the README's programs do.
SERVICE = """
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
from quilmarest.data.common import TargetField

FRAME_DAYS = globals().get("FRAME_DAYS", False)

def frame(n=400):
    import numpy as np
    import pandas as pd
    rng = np.random.default_rng(0)
    df = pd.DataFrame({{"a": rng.normal(size=n), "b": rng.normal(size=n)}})
    if FRAME_DAYS:
        df["day"] = [f"2024-01-{{1 + i // 100:02d}}" for i in range(n)]
    df["y"] = (df["b"] > 0).astype(int)
    return df

def service(**kw):
    kw.setdefault("data_params", {{"target": TargetField("y")}})
    return CoresetTreeServiceDTC(chunk_size=100, coreset_params={{"random_state": 0}},
                                 data_tuning_params={{"coreset_size": [30]}},
                                 working_directory=os.path.abspath("work"), **kw)

def built(**kw):
    s = service(**kw)
    s.build_from_df(frame(), verbose=0)
    return s
"""

TAIL = """
def work():
    try:
        SPOTS[spot]()
    except BaseException as e:
        print("thread failed:", type(e).__name__, e, flush=True)
    print("thread went on", flush=True)
    waiting.set()

# Held from here too: what ran before (imports, a build) may have ended threads of its own.
probe.hold_the_end()
thread = threading.Thread(target=work, daemon=True)
thread.start()
from tests.children import waited
waited(waiting, "the thread's wait at its spot")
# the program ends once the thread waits at its spot without the GIL (or has gone on)
while thread.is_alive() and not probe.waiting_for_the_end():
    time.sleep(0.001)
print("ending", flush=True)
"""


def cloud_env(tmp_path):
    """The environment of a program whose spots reach a cloud client: a configuration file
    naming an AWS region."""
    import os

    config = tmp_path / "quilmarest.ini"
    config.write_text("[aws]\nregion = us-east-1\n")
    return dict(os.environ, QUILMAREST_CONFIG_FILE=str(config))


def run_spot(program, spot, cwd, env=None, **fields):
    """Runs `program` (formatted with root, probes and `fields`) held at `spot`; checks that
    it ended with status 0 and nothing fatal, and gives back its stdout lines."""
    p = subprocess.Popen([sys.executable, "-c", program.format(root=ROOT, probes=PROBES, **fields),
                          spot], cwd=cwd, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    out, err = children.ended(p, f"the program waiting at {spot}")
    assert p.returncode == 0, err[-3000:]
    assert "Fatal Python error" not in err and "terminate called" not in err
    return out.splitlines()
