"""A program the tests of a program's end run as a process of its own: it ends with its services
alive, after exit hooks of its own that use them (registered before or after the package is
imported), after a child process of it ended, or after the user put files into the cache folder
the program named. Its arguments are one JSON object; its report (JSON) goes to args["report"].

    python exit_program.py '{"report": ..., "storage": "file", ...}'
"""

import atexit
import gc
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The program's services, alive when it ends.
HELD = {}


def manager(storage, kind):
    """None (the configured default) for a file, else the in-memory form of `kind`."""
    if storage != "in memory":
        return None
    if kind == "sqlite":
        from quilmarest.data import DataManagerSqlite
        from quilmarest.data.common import DMSchemaSqlite

        return DataManagerSqlite(DMSchemaSqlite(in_memory=True))
    from quilmarest.data import DataManagerHDF5
    from quilmarest.data._hdf5 import DMSchemaHDF5

    return DataManagerHDF5(DMSchemaHDF5(in_memory=True))


def build(args, rows=650, **kw):
    from pathlib import Path

    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
    from tests.services.realdata import dtc_kwargs, frame

    dm = manager(args.get("storage"), args.get("kind"))
    if dm is not None:
        kw["data_manager"] = dm
    s = CoresetTreeServiceDTC(**dtc_kwargs(Path("."), working_directory=None, **kw))
    s.build_from_df(frame(rows), verbose=0)
    return s


def coreset_of(s):
    c = s.get_coreset()
    return {"ind": c["ind"].tolist(), "w": c["w"].tolist()}


def listing(folder):
    out = []
    for root, dirs, files in os.walk(folder):
        rel = os.path.relpath(root, folder)
        out += [n if rel == "." else os.path.join(rel, n) for n in dirs + files]
    return sorted(out)


def more_rows(start):
    from tests.services.realdata import frame

    df = frame(300, seed=1)
    df.index = range(start, start + len(df))
    return df


def threads_started(work):
    """The names of the threads that `work()` starts."""
    import threading

    names, start = [], threading.Thread.start

    def noted(thread):
        names.append(thread.name)
        return start(thread)

    threading.Thread.start = noted
    try:
        work()
    finally:
        threading.Thread.start = start
    return names


def uses(s, name):
    """What a program does with a service: read it, train and predict, save and load the save
    back, add rows. Returns what it saw; an error is reported by its text."""
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
    from tests.services.realdata import frame

    seen = {}
    try:
        seen["coreset"] = coreset_of(s)
        s.fit()
        seen["predicted"] = int(len(s.predict(frame(10, seed=3).drop(columns=["y"]))))
        saved = s.save(os.path.abspath(f"saves_{name}"))
        loaded = CoresetTreeServiceDTC.load(saved)
        seen["loaded"] = coreset_of(loaded)
        HELD[f"loaded {name}"] = loaded
        s.partial_build_from_df(more_rows(10_000), verbose=0)
        seen["grew"] = len(coreset_of(s)["w"]) > 0
        # parallel jobs asked for once the interpreter is ending: no worker thread may start
        # then (newer interpreters refuse it), so the work runs on this thread
        started = threads_started(lambda: s.partial_build_from_df(more_rows(20_000), n_jobs=2,
                                                                  verbose=0))
        seen["grew in jobs"] = len(coreset_of(s)["w"]) > 0
        seen["threads started"] = started
    except Exception:
        import traceback

        seen["error"] = traceback.format_exc()[-3000:]
    return seen


def exit_hook(args, report):
    report["in hook"] = {name: uses(s, name) for name, s in list(HELD.items())}
    write(args, report)


def write(args, report):
    with open(args["report"] + ".tmp", "w") as f:
        json.dump(report, f)
    os.replace(args["report"] + ".tmp", args["report"])


# ---------------------------------------------------------------- children


def drop_inherited():
    """In a forked child: the copies of the parent's services go (their finalisers run)."""
    HELD.clear()
    gc.collect()


def child_work(args):
    """What a child does: drops what it inherited, and makes, uses and drops a service of its
    own in the same directories."""
    sys.path.insert(0, ROOT)
    drop_inherited()
    s = build(args, rows=300)
    coreset_of(s)
    del s
    gc.collect()
    return True


def still_claimed(path):
    """True when the database file `path` is still held: a second claim of it is refused."""
    from quilmarest.data import _owners

    try:
        _owners.claim_file(path).release()
    except _owners.FileInUseError:
        return True
    return False


def run_child(args):
    kind = args["child"]
    if kind == "os.fork":
        pid = os.fork()
        if pid == 0:  # the child ends as a program does: exit hooks, finalisation and all
            child_work(args)
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status)
    if kind == "joblib":
        import joblib

        # by its module's name, so that the workers take nothing of this program along
        from tests.services.exit_program import child_work as work

        done = joblib.Parallel(n_jobs=2)(joblib.delayed(work)(args) for _ in range(2))
        return 0 if all(done) else 1
    import multiprocessing

    p = multiprocessing.get_context(kind).Process(target=child_work, args=(args,))
    p.start()
    p.join()
    return p.exitcode


def child_round(args, report):
    """Runs a child; the parent's service, files and lock must be as they were after it. No
    reference to the service is held here while the child runs: a forked child that drops its
    copies frees them."""
    name = "rows in the buffer"
    folder = str(HELD[name]._cache_dir)
    listed = listing(folder)
    claim = HELD[name].data_manager.__dict__.get("_file_claim")
    db = None if claim is None else claim.path
    del claim
    report["child exit code"] = run_child(args)
    report["after child"] = {
        "same files": listing(folder) == listed,
        "lock held": None if db is None else still_claimed(db),
        "same coreset": coreset_of(HELD[name]) == report["before"][name],
        "uses": uses(HELD[name], "after_child"),
    }


def put_files(files):
    """The user's files, put into every cache folder of the program."""
    for s in HELD.values():
        for rel, text in files.items():
            path = os.path.join(s._cache_dir, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)


# ---------------------------------------------------------------- the program


def main(args):
    report = {}
    if args.get("hook") == "before":
        atexit.register(exit_hook, args, report)
    sys.path.insert(0, ROOT)
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    if args.get("hook") == "after":
        atexit.register(exit_hook, args, report)
    for state in args.get("states", ["rows in the buffer"]):
        if state == "loaded":
            first = build(args, rows=600)
            saved = first.save(os.path.abspath("first_saves"))
            del first
            gc.collect()
            HELD[state] = CoresetTreeServiceDTC.load(saved)
        else:
            HELD[state] = build(args, cache_dir=args.get("cache_dir"))
    report["cache dirs"] = {name: str(s._cache_dir) for name, s in HELD.items()}
    report["before"] = {name: coreset_of(s) for name, s in HELD.items()}
    if args.get("put_files"):
        put_files(args["put_files"])
    if args.get("child"):
        child_round(args, report)
    write(args, report)


if __name__ == "__main__":
    main(json.loads(sys.argv[1]))
