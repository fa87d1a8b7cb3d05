"""A program the tests of shared cache folders run as a process of their own: it builds a
service (in the cache folder it is given, or in one of its own), can stop in the middle of a
build of two trees until told to go on, and ends with its service alive. Its arguments are one
JSON object; it writes its cache folder to args["folder"] once the service is built and its
report (JSON) to args["report"] at the end.

    python folder_program.py '{"kind": "sqlite", "storage": "file", ...}'

Steps are paced by files: with args["pause"] the build writes args["pause"] + ".here" once the
rows of its first batch are written and waits for args["pause"] itself (or, with args["die"],
ends there at once through `os._exit`); with args["release"] the program waits for that file
before it reports and ends.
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


def wait_for(path):
    deadline = time.monotonic() + LIMIT
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise TimeoutError(path)
        time.sleep(0.02)


def put(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def represented(s):
    """The rows each of the service's two trees represents."""
    out = []
    for i in (0, 1):
        n = s.get_coreset(tree_idx=i)["n_represents"]
        out.append(int(sum(n.values()) if isinstance(n, dict) else n))
    return out


def main(args):
    sys.path.insert(0, ROOT)
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
    from tests.services.exit_program import coreset_of, manager
    from tests.services.realdata import dtc_kwargs, frame

    kw = {"optimized_for": ["training", "cleaning"]}  # two trees: the build spools its batches
    dm = manager(args["storage"], args["kind"])
    if dm is not None:
        kw["data_manager"] = dm
    if args.get("cache_dir"):
        kw["cache_dir"] = args["cache_dir"]
    s = CoresetTreeServiceDTC(**dtc_kwargs(Path("."), working_directory=args["work"], **kw))

    def batches():
        yield frame(400)
        if args.get("pause"):
            # the word comes once the rows of the batch are written: the files the service
            # holds then are all there (its database in WAL mode with its -wal and -shm)
            s.data_manager._wait_for_rows()
            put(args["pause"] + ".here", "")
            if args.get("die"):
                os._exit(3)  # ends at once: no clean-up of any kind runs
            wait_for(args["pause"])
        yield frame(400, seed=1)

    s.build_from_df(batches(), verbose=0)
    put(args["folder"], str(s._cache_dir))
    if args.get("release"):
        wait_for(args["release"])
    report = {"coreset": coreset_of(s), "represented": represented(s)}
    s.partial_build_from_df(frame(300, seed=2), verbose=0)
    report.update(grown=coreset_of(s), grown_represented=represented(s))
    report["saved"] = s.save(args["saves"])
    put(args["report"], json.dumps(report))
    # the service is alive when the program ends
    globals()["KEPT"] = s


if __name__ == "__main__":
    main(json.loads(sys.argv[1]))
