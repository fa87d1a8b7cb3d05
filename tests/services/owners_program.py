"""A program the tests of what the package reuses or removes in a folder run as a process of
their own: it builds services in one cache folder (the one given, else one of its own under the
working directory) and ends. Its arguments are one JSON object; it writes the files its services
store their rows in (JSON) to args["report"] once they are built.

    python owners_program.py '{"report": ..., "services": 2, "cache_dir": "runs", ...}'

args["end"] says how it ends: "kept" (its services alive), "never freed" (alive, and never
freed by anything), "cleaned" (after each service's clean-up, without the process's own exit
steps) or "killed" (at once, nothing of any kind runs). With args["release"] it waits for that
file before it ends.
"""

import json
import os
import sys
import time
from pathlib import Path

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Seconds the program waits for a step of its test before it gives up: far longer than any wait
# of the test's own (tests/children.py, ORPHAN_LIMIT), so only a program whose test was stopped
# ends this way.
LIMIT = 1200
KEPT = []


def stored(s):
    schema = s.data_manager.schema
    return getattr(schema, "db_file", None) or schema.h5_file


def main(args):
    sys.path.insert(0, ROOT)
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
    from tests.services.realdata import dtc_kwargs, frame

    services = []
    for i in range(args.get("services", 1)):
        s = CoresetTreeServiceDTC(**dtc_kwargs(Path("."), working_directory=args.get("work"),
                                               cache_dir=args.get("cache_dir")))
        s.build_from_df(frame(300, seed=i), verbose=0)
        services.append(s)
    report = {"stored": [os.fspath(stored(s)) for s in services],
              "cache_dirs": [str(s._cache_dir) for s in services]}
    with open(args["report"] + ".tmp", "w") as f:
        json.dump(report, f)
    os.replace(args["report"] + ".tmp", args["report"])
    if args.get("release"):
        deadline = time.monotonic() + LIMIT
        while not os.path.exists(args["release"]):
            if time.monotonic() > deadline:
                raise TimeoutError(args["release"])
            time.sleep(0.02)
    end = args.get("end", "kept")
    if end == "killed":
        os._exit(3)
    if end == "cleaned":
        for s in services:
            s._cleanup()
        sys.stdout.flush()
        os._exit(0)
    if end == "never freed":
        import ctypes

        for s in services:
            ctypes.pythonapi.Py_IncRef(ctypes.py_object(s))
    KEPT.extend(services)


if __name__ == "__main__":
    main(json.loads(sys.argv[1]))
