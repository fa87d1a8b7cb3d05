"""Programs whose daemon thread is held at a spot until the interpreter has finished finalising
(the test probe's `wait_for_the_end`), then ended there as it takes the GIL back. HEAD and
TAIL frame a program's own spots: HEAD sets the probe up and gives `wait_for_the_end` and
`Slow` (an error whose text waits); the program defines `SPOTS` (name -> function); TAIL runs
the spot named by the first argument in a daemon thread and ends the program once it waits.
Both are `str.format` templates (fields `root` and `probes`)."""

import subprocess
import sys
from pathlib import Path

from . import children

ROOT = str(Path(__file__).resolve().parents[1])
PROBES = str(Path(ROOT) / "build" / "test-modules" / "quilmarest")

HEAD = """
import io, os, sys, threading, time, types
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
threading.Thread(target=work, daemon=True).start()
if not waiting.wait(60):
    sys.exit("the thread never waited")
time.sleep(0.2)
print("ending", flush=True)
"""


def run_spot(program, spot, cwd, env=None, **fields):
    """Runs `program` (formatted with root, probes and `fields`) held at `spot`; checks that
    it ended with status 0 and nothing fatal, and gives back its stdout lines."""
    p = subprocess.Popen([sys.executable, "-c", program.format(root=ROOT, probes=PROBES, **fields),
                          spot], cwd=cwd, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    out, err = children.ended(p, f"the program waiting at {spot}", timeout=60)
    assert p.returncode == 0, err[-3000:]
    assert "Fatal Python error" not in err and "terminate called" not in err
    return out.splitlines()
