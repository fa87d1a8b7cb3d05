"""A program the tests of the HDF5 store at a program's end run as a process of their own. Its
argument is one JSON object; its report (JSON) goes to args["report"].

    python hdf5_exit_program.py '{"report": ..., "mode": ..., ...}'

Modes:
- "rows": work on a store (numbers, text that widens, mixed-type columns kept as JSON text,
  replaced values, deleted rows, a saved copy read back) while the program runs, or from an
  exit hook registered before h5py is imported (it runs after h5py's own exit hook) or after,
  or from an exit hook of a program that never imported h5py.
- "threads": daemon threads use a store or a service in a loop while the program ends.
- "let go late": a service's last reference goes in another thread at the program's end.
- "late call": a thread calls a store after the store's exit hook ran; a later exit hook
  joins it and reports what the call raised.
- "caught": a daemon thread builds on a service (or appends to a store) in a loop inside the
  user's try/except Exception while the program ends, and reports what it caught; an exit
  hook joins it, or none does.
"""

import atexit
import json
import os
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def write(args, report):
    with open(args["report"] + ".tmp", "w") as f:
        json.dump(report, f)
    os.replace(args["report"] + ".tmp", args["report"])


# ---------------------------------------------------------------- rows


def shown(got):
    return {name: None if v is None else [repr(x) for x in v.tolist()] for name, v in got.items()}


def first_rows(folder):
    import numpy as np

    from quilmarest.data._hdf5 import H5RowStore

    store = H5RowStore(lambda: os.path.join(folder, "rows.h5"))
    props = np.array([[1, "a"], [2.5, None], ["2024-01-01", 3]], dtype=object)
    store.append(np.array([10, 11, 12]), {"X": np.arange(6.0).reshape(3, 2),
                                          "y": np.array(["x", "y", "z"], dtype=object),
                                          "props": props})
    return store


def more_rows(store, folder):
    """Appends, widens, replaces, deletes, reads, saves and reads the save back."""
    import numpy as np

    from quilmarest.data._hdf5 import H5RowStore

    seen = {}
    ids = np.arange(13, 2013)
    props = np.empty((len(ids), 2), dtype=object)
    props[:, 0] = [{"k": i} if i % 3 else None for i in ids.tolist()]
    props[:, 1] = [f"é{i}" if i % 2 else i for i in ids.tolist()]
    store.append(ids, {"X": np.c_[ids * 1.0, -ids], "y": np.array(
        ["a much longer text é"] * len(ids), dtype=object), "props": props})
    # replaced values: a few rows far apart and a dense block
    some = np.array([10, 500, 1999, 12] + list(range(700, 760)))
    store.write(some, "props", np.array([[f"new{i}", i / 2] for i in some], dtype=object))
    store.write(some, "y", np.array([f"y{i}" for i in some], dtype=object))
    store.delete(np.array([11, 600, 601, 1500]))
    wanted = np.array([12, 10, 500, 601, 700, 1999, 2012, 13])
    seen["read"] = shown(store.read(store.positions_of(wanted), ("ind", "X", "y", "props")))
    saved = os.path.join(folder, "saved.h5")
    store.copy_live(saved)
    again = H5RowStore(lambda: saved)
    again.open_existing()
    seen["saved"] = shown(again.read(None, ("ind", "X", "y", "props")))
    again.close()
    store.close()
    return seen


def conversions_gone():
    import h5py
    import numpy as np
    from h5py import h5t

    text = h5t.py_create(h5py.string_dtype(), logical=True)
    return h5t.find(text, h5t.py_create(np.dtype("O"))) is None


def rows_in_hook(args, report, held):
    try:
        if "h5py" in sys.modules:
            report["conversions gone"] = conversions_gone()
        store = held.pop("store", None) or first_rows(args["folder"])
        report["seen"] = more_rows(store, args["folder"])
    except Exception:
        import traceback

        report["error"] = traceback.format_exc()[-3000:]
    write(args, report)


def rows(args):
    report, held = {}, {}
    if args["when"] in ("hook before h5py", "hook, h5py never imported"):
        atexit.register(rows_in_hook, args, report, held)
    sys.path.insert(0, ROOT)
    if args["when"] != "hook, h5py never imported":
        import h5py  # noqa: F401  (its exit hook runs before the hooks registered earlier)
    import quilmarest.data._hdf5  # noqa: F401

    if args["when"] == "hook after h5py":
        atexit.register(rows_in_hook, args, report, held)
    if args.get("made before"):
        held["store"] = first_rows(args["folder"])
    if args["when"] == "running":
        rows_in_hook(args, report, held)


# ---------------------------------------------------------------- threads


def store_loop(store, stop, went_round):
    import numpy as np

    k = 0
    while not stop.is_set():
        ids = np.arange(k * 50, (k + 1) * 50)
        store.append(ids, {"X": np.ones((50, 3)), "props": np.array(
            [[i, f"t{i}"] for i in ids.tolist()], dtype=object)})
        store.read(store.positions_of(ids[::7]), ("ind", "X", "props"))
        k += 1
        went_round.set()


def service_loop(s, stop, went_round):
    from tests.services.realdata import frame

    more = frame(300, seed=1)
    while not stop.is_set():
        s.get_coreset()
        s.partial_build_from_df(more, verbose=0)  # new rows, numbered on
        went_round.set()


def joined(workers, stop):
    stop.set()
    for t in workers:
        t.join()


def threads(args):
    """Daemon threads use one store or service in a loop; the program ends `args["delay"]`
    seconds after their first round."""
    stop, went_round = threading.Event(), threading.Event()
    workers = []
    if args.get("joined in hook"):
        # registered before the package is imported: it runs after the package's own hooks
        atexit.register(joined, workers, stop)
    sys.path.insert(0, ROOT)
    from quilmarest.data import DataManagerHDF5
    from quilmarest.data._hdf5 import DMSchemaHDF5, H5RowStore

    report = {}
    in_memory = args["storage"] == "in memory"
    if args["uses"] == "service":
        from pathlib import Path

        from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
        from tests.services.realdata import dtc_kwargs, frame

        kw = {"data_manager": DataManagerHDF5(DMSchemaHDF5(in_memory=True))} if in_memory else {}
        s = CoresetTreeServiceDTC(**dtc_kwargs(Path("."), working_directory=None, **kw))
        s.build_from_df(frame(600), verbose=0)
        report["cache dir"] = str(s._cache_dir)
        target, what = service_loop, s
    else:
        what = H5RowStore(lambda: os.path.abspath("rows.h5"), in_memory=in_memory)
        target = store_loop
    for _ in range(args["threads"]):
        workers.append(threading.Thread(target=target, args=(what, stop, went_round),
                                        daemon=True))
        workers[-1].start()
    write(args, report)
    from tests.children import waited
    waited(went_round, "the threads' first round")
    time.sleep(args["delay"])


# ---------------------------------------------------------------- a service let go late


def let_go_late(args):
    """A service's last reference goes in another thread than the one ending the program,
    from an exit hook that runs after the store's own (its files cannot be closed there)."""
    held = []

    def drop():
        held.clear()

    def hook():
        t = threading.Thread(target=drop)
        t.start()
        t.join()

    atexit.register(hook)  # before the package: it runs after the package's hooks
    sys.path.insert(0, ROOT)
    from pathlib import Path

    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
    from tests.services.realdata import dtc_kwargs, frame

    s = CoresetTreeServiceDTC(**dtc_kwargs(Path("."), working_directory=None))
    s.build_from_df(frame(600), verbose=0)
    write(args, {"cache dir": str(s._cache_dir)})
    held.append(s)


# ---------------------------------------------------------------- a call after the exit hook


def late_call(args):
    """A daemon thread started while the program runs, or a thread an exit hook starts, calls
    the store once the store's exit hook ran; the hook joins it and reports what it raised."""
    go, got, held = threading.Event(), {}, []

    def call():
        go.wait()
        try:
            held[0].read(None, ("ind",))
        except BaseException as e:
            got.update(raised=type(e).__name__, message=str(e))
            raise

    def hook():  # registered before the package: it runs after the package's hooks
        if not args["daemon"]:
            held.append(threading.Thread(target=call))
            held[-1].start()
        go.set()
        held[-1].join()
        write(args, got)

    atexit.register(hook)
    sys.path.insert(0, ROOT)
    import numpy as np

    from quilmarest.data._hdf5 import H5RowStore

    store = H5RowStore(lambda: os.path.abspath("rows.h5"), in_memory=args["storage"] == "in memory")
    store.append(np.arange(5), {"X": np.ones((5, 2))})
    held.append(store)
    if args["daemon"]:
        held.append(threading.Thread(target=call, daemon=True))
        held[-1].start()


# ---------------------------------------------------------------- a refusal the user catches


def caught(args):
    """A daemon thread's work, inside the user's own try/except Exception, refused as the
    program ends: the thread writes what it caught into the report, in its except block."""
    went_round, workers = threading.Event(), []

    def joined_in_hook():
        for t in workers:
            t.join()

    if args["joined in hook"]:
        atexit.register(joined_in_hook)  # before the package: it runs after the package's hooks
    sys.path.insert(0, ROOT)
    import numpy as np

    from quilmarest.data._hdf5 import H5RowStore

    in_memory = args["storage"] == "in memory"
    if args["uses"] == "service":
        from pathlib import Path

        from quilmarest.data import DataManagerHDF5
        from quilmarest.data._hdf5 import DMSchemaHDF5
        from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
        from tests.services.realdata import dtc_kwargs, frame

        manager = DataManagerHDF5(DMSchemaHDF5(in_memory=True)) if in_memory else \
            DataManagerHDF5(DMSchemaHDF5(h5_file=os.path.abspath("rows.h5")))
        s = CoresetTreeServiceDTC(**dtc_kwargs(Path("."), working_directory=None,
                                               data_manager=manager))
        s.build_from_df(frame(600), verbose=0)
        more = frame(300, seed=1)

        def work():
            s.partial_build_from_df(more, verbose=0)
    else:
        store = H5RowStore(lambda: os.path.abspath("rows.h5"), in_memory=in_memory)
        k = [0]

        def work():
            ids = np.arange(k[0] * 50, (k[0] + 1) * 50)
            store.append(ids, {"X": np.ones((50, 3))})
            k[0] += 1

    def run():
        try:
            while True:
                work()
                went_round.set()
        except Exception as e:  # the user's own
            write(args, {"raised": type(e).__name__, "runtime error": isinstance(e, RuntimeError),
                         "message": str(e)})

    workers.append(threading.Thread(target=run, daemon=True))
    workers[-1].start()
    from tests.children import waited
    waited(went_round, "the thread's first round")
    time.sleep(args["delay"])


if __name__ == "__main__":
    given = json.loads(sys.argv[1])
    {"rows": rows, "threads": threads, "let go late": let_go_late,
     "late call": late_call, "caught": caught}[given["mode"]](given)
