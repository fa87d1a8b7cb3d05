"""A chunked read of the SQLite manager whose generator goes while it still holds a connection
of its own: the connection is closed as the generator is deallocated. An error of that close
cannot reach anyone; it goes to sys.unraisablehook and the program goes on with its service
(it used to end the process). Run in a child process: the failure mode is the process's end."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = str(Path(__file__).resolve().parents[2])

PROGRAM = """
import gc, json, sqlite3, sys
sys.path.insert(0, {root!r})
from pathlib import Path

args = json.loads(sys.argv[1])
failing = []

class Connection(sqlite3.Connection):
    def close(self):
        super().close()
        if failing:
            raise sqlite3.OperationalError("disk I/O error")

connect = sqlite3.connect
sqlite3.connect = lambda *a, **kw: connect(*a, factory=Connection, **kw)
reported = []
sys.unraisablehook = lambda u: reported.append(f"{{type(u.exc_value).__name__}}: {{u.exc_value}}")

from tests.services.realdata import dtc_kwargs, frame
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

s = CoresetTreeServiceDTC(**dtc_kwargs(Path("."), working_directory=None))
s.build_from_df(frame(600), verbose=0)
if args["state"] == "loaded":
    s = CoresetTreeServiceDTC.load(s.save(str(Path("saves").absolute())))
elif args["state"] == "rows in the buffer":
    s.partial_build_from_df(frame(30, seed=1), verbose=0)
chunks = s.data_manager.read_data(chunk_size=100)
taken = sum(next(chunks) is not None for _ in range(args["taken"]))
failing.append(True)
if args["how"] == "while an error goes by":
    try:
        def fail(chunks):
            raise KeyError("mine")
        fail(chunks)
    except KeyError as e:
        kept = repr(e)
    del chunks
else:
    del chunks
    kept = None
gc.collect()
failing.clear()
print(json.dumps({{"taken": taken, "reported": reported, "kept": kept,
                  "coreset": len(s.get_coreset()["w"]) > 0}}))
"""


@pytest.mark.parametrize("config", ["sqlite"], indirect=True)
@pytest.mark.parametrize("state, taken, how", [
    ("built", 0, "dropped"),
    ("built", 2, "dropped"),
    ("loaded", 1, "dropped"),
    ("rows in the buffer", 1, "dropped"),
    ("built", 1, "while an error goes by"),
])
def test_an_error_closing_a_dropped_chunked_read_goes_to_the_unraisable_hook(config, tmp_path,
                                                                              state, taken, how):
    args = json.dumps({"state": state, "taken": taken, "how": how})
    p = subprocess.run([sys.executable, "-c", PROGRAM.format(root=ROOT), args], cwd=tmp_path,
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr[-3000:]
    assert "terminate called" not in p.stderr
    out = json.loads(p.stdout.strip().splitlines()[-1])
    assert out["taken"] == taken
    assert out["reported"] == ["OperationalError: disk I/O error"]
    assert out["kept"] in (None, "KeyError('mine')")
    assert out["coreset"]
