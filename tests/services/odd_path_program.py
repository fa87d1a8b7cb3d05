"""A program the tests of folders whose names hold bytes that are no UTF-8 run as a process of
its own: a service keeps its rows and files there through every operation, and the program
ends with it alive. Its report (JSON) goes to the file named by its last argument.

    python odd_path_program.py KIND FOLDER WHERE REPORT
"""

import gc
import json
import os
import pathlib
import sys
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The program's service, alive when it ends.
HELD = []

# The rows every service builds on: seven leaves of 200 rows per tree, 100 in the buffer.
ROWS = 1500
SUFFIX = {"sqlite": "db", "hdf5": "h5"}


def manager(kind, file=None):
    """A data manager of `kind` ("sqlite", "hdf5" or "memory"), on `file` when given (else
    on the default file of its service's working directory)."""
    from quilmarest.data import DataManagerHDF5, DataManagerMemory, DataManagerSqlite

    if kind == "memory":
        return DataManagerMemory()
    if file is None:
        return DataManagerSqlite() if kind == "sqlite" else DataManagerHDF5()
    from tests.services.persist_child import file_manager

    return file_manager(kind, file)


def coresets(s):
    """The sample ids and weights of every tree's coreset."""
    out = []
    for t in range(len(s.trees)):
        c = s.get_coreset(tree_idx=t)
        out.append([[int(v) for v in c["ind"]], [round(float(v), 9) for v in c["w"]]])
    return out


def served(s):
    """What a service serves: its coresets, its cleaning samples and its model's predictions."""
    from tests.services.realdata import frame

    cleaning = s.get_cleaning_samples(30)
    s.fit()
    return {"coresets": coresets(s), "cleaning": [int(v) for v in cleaning["idx"]],
            "predict": [int(v) for v in s.predict(frame(ROWS).drop(columns=["y"]).iloc[:100])]}


def every_operation(kind, folder, where):
    """In `folder`, the current directory: a service of two trees of a manager of `kind`
    (`where` it keeps its rows: "a file of the user's", folder/rows.<suffix>; "the default
    file", in the working directory; "a cache_dir of the user's", the default file with the
    service's cache_dir given as folder/cache) is built, built further, saved (under a name
    of the folder's bytes too), loaded (plain, and given a manager that holds none of its
    rows, which is refused naming the save), rows are removed and its targets updated, on
    the service and on the loaded one. The loaded service goes once dropped, the other one at
    the program's end. Returns what each stage served, or the error."""
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    from tests.services.realdata import dtc_kwargs, frame

    try:
        os.chdir(folder)
        file = os.path.join(folder, f"rows.{SUFFIX[kind]}") if where == "a file of the user's" \
            else None
        kw = dtc_kwargs(pathlib.Path(folder), data_manager=manager(kind, file),
                        optimized_for=["training", "cleaning"])
        if where == "a cache_dir of the user's":
            kw["cache_dir"] = os.path.join(folder, "cache")
        s = CoresetTreeServiceDTC(**kw)
        df = frame(ROWS)
        s.build_from_df(df.iloc[:1000], verbose=0)
        s.partial_build_from_df(df.iloc[1000:], verbose=0)
        out = {"built": served(s)}
        saves = os.path.join(folder, "saves")
        path = s.save(saves, name=os.path.basename(folder))
        out["saved as"] = os.path.relpath(path, folder)
        loaded = CoresetTreeServiceDTC.load(saves, name=os.path.basename(folder),
                                            working_directory=os.path.join(folder, "work2"))
        out["loaded"] = served(loaded)
        try:
            CoresetTreeServiceDTC.load(path, data_manager=manager(kind),
                                       working_directory=os.path.join(folder, "work3"))
            out["refused"] = None
        except ValueError as e:
            out["refused"] = str(e).replace(path, "<save>")
        ids = out["built"]["coresets"][0][0][:20]
        for svc, name in ((s, "removed"), (loaded, "loaded, removed")):
            svc.remove_samples(ids[:10])
            svc.update_targets(ids[10:], [1] * 10)
            out[name] = served(svc)
        out["saved again"] = os.path.relpath(s.save(saves, name=os.path.basename(folder),
                                                    override=True), folder)
        del loaded, svc
        gc.collect()
        HELD.append(s)
        return out
    except BaseException:
        return {"error": traceback.format_exc()[-4000:]}


if __name__ == "__main__":
    sys.path.insert(0, ROOT)
    kind, folder, where, report = sys.argv[1:]
    out = every_operation(kind, folder, where)
    with open(report, "w") as f:
        json.dump(out, f)
