"""Child processes of the tests of loads given a data manager on the user's own file: a
service of one or two trees that keeps its rows in a file of the user's is built and saved,
another program changes that file, and a new process loads the save given a new manager on
the file, or on a link to it. Also what made the previous release's saves of
saved_previous_format/two_trees_own_file (`make_previous_release_save`, run with that
release)."""

import gzip
import json
import os
import pathlib
import shutil

from .persist_child import coreset_record, file_manager

# Rows of every built service: seven leaves of 200 rows per tree, 100 rows in the buffer.
ROWS = 1500
PURPOSES = {1: ["training"], 2: ["training", "cleaning"]}


def make_service(work, manager, trees):
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    from .realdata import dtc_kwargs

    return CoresetTreeServiceDTC(**dtc_kwargs(pathlib.Path(work), data_manager=manager,
                                              optimized_for=PURPOSES[trees]))


def build_and_save(kind, work, file, trees=2, change=None):
    """A service of `trees` trees keeping its rows in `file` (a manager of `kind`), built on
    the test frame's first rows and saved; `change` is made before ("removed before the save":
    20 samples of its coreset) or after the save ("removed after the save", "targets updated
    after the save", "features updated after the save", "rows added after the save": 500 more
    rows, ids 1500 to 1999) by the service itself. Returns the save's path and the sample ids
    of each tree's coreset as saved."""
    from .realdata import frame

    s = make_service(work, file_manager(kind, file), trees)
    s.build_from_df(frame(ROWS), verbose=0)
    coreset = s.get_coreset()
    ids, y = coreset["ind"][-20:], coreset["y"][-20:]
    if change == "removed before the save":
        s.remove_samples(ids)
    saved = [[int(v) for v in s.get_coreset(tree_idx=t)["ind"]] for t in range(trees)]
    path = s.save(os.path.join(work, "saves"))
    if change == "removed after the save":
        s.remove_samples(ids)
    elif change == "targets updated after the save":
        s.update_targets(ids, 1 - y)
    elif change == "features updated after the save":
        s.update_features(ids, frame(ROWS, seed=7).drop(columns=["y"]).iloc[:20])
    elif change == "rows added after the save":
        s.partial_build_from_df(frame(500, seed=5), verbose=0)
    s._cleanup(remove_cache=False)
    return {"path": path, "coresets": saved}


def summary(s):
    """What a loaded service serves: every tree's coresets of every level, its cleaning
    samples and its model's predictions."""
    from .realdata import frame

    out = {}
    for t in range(len(s.trees)):
        for level in range(s.get_max_level() + 1):
            out[f"tree {t} level {level}"] = coreset_record(
                s.get_coreset(tree_idx=t, level=level, as_df=True))
    if len(s.trees) > 1:
        cleaning = s.get_cleaning_samples(30)
        out["cleaning"] = [[int(v) for v in cleaning["idx"]],
                           [float(v) for v in cleaning["importance"]]]
    s.fit()
    out["predict"] = [int(v) for v in s.predict(frame(ROWS).drop(columns=["y"]).iloc[:100])]
    return out


def load_plain(path, work):
    """The save at `path` loaded with its own saved rows: its summary."""
    from . import persist_child

    return persist_child.load_plain(path, work, summary)


def load_given(kind, path, file, work):
    """The save at `path` loaded given a new manager of `kind` on `file`: its summary, or the
    error the load raised, what it left in the cache folder and the rows a service of the
    refused manager's own then builds on it."""
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    from .realdata import frame

    dm = file_manager(kind, file)
    try:
        s = CoresetTreeServiceDTC.load(path, data_manager=dm, working_directory=work)
    except ValueError as e:
        caches = os.path.join(work, ".quilmarest_cache")
        left = sorted(os.listdir(caches)) if os.path.isdir(caches) else []
        fresh = make_service(work, dm, 1)
        fresh.build_from_df(frame(400, seed=3), verbose=0)
        built = len(fresh.get_coreset()["ind"])
        fresh._cleanup()
        return {"error": str(e), "left": left, "built": built}
    try:
        assert s.data_manager is dm
        return summary(s)
    finally:
        s._cleanup()


def load_given_alone(kind, path, file, work):
    """The save at `path` loaded given a new manager of `kind` on `file`, and nothing more:
    {"error": the error the load raised} or {"loaded": True}."""
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    dm = file_manager(kind, file)
    try:
        s = CoresetTreeServiceDTC.load(path, data_manager=dm, working_directory=work)
    except ValueError as e:
        dm.close()
        return {"error": str(e)}
    s._cleanup()
    return {"loaded": True}


def load_build_save(kind, path, file, work):
    """The save at `path` loaded given a new manager of `kind` on `file`, built further (300
    rows, ids 1500 to 1799) and saved again: the new save's path."""
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    from .realdata import frame

    dm = file_manager(kind, file)
    s = CoresetTreeServiceDTC.load(path, data_manager=dm, working_directory=work)
    s.partial_build_from_df(frame(300, seed=9), verbose=0)
    again = s.save(os.path.join(work, "saves"))
    s._cleanup(remove_cache=False)
    dm.close()
    return again


def change_file(kind, file, change):
    """As another program would, with sqlite3 or h5py alone, on the file by its own name:
    "a value changed, its times set back" (`persist_child.change_a_value`), or, on an SQLite
    file, "rows removed" (20 stored rows deleted). Returns None."""
    from .persist_child import change_a_value

    if change == "a value changed, its times set back":
        change_a_value(kind, file, keep_times=True)
        return None
    import sqlite3

    con = sqlite3.connect(file)
    try:
        con.execute('DELETE FROM samples WHERE "index" IN '
                    '(SELECT "index" FROM samples ORDER BY "index" DESC LIMIT 20)')
        con.commit()
    finally:
        con.close()
    return None


def hold_rows_in_log(file, ready_path, release_path):
    """As a user's own sqlite3 connection would: the first feature of the stored rows of ids
    1000 and above grows by 1000, committed into the write-ahead log beside the database (the
    connection stays open, so they stay there) until `release_path` appears. Returns the
    number of rows changed."""
    import sqlite3

    from .persist_child import hold_until_released

    con = sqlite3.connect(file)
    try:
        assert con.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        n = con.execute('UPDATE samples SET "X_0" = "X_0" + 1000 WHERE "index" >= 1000').rowcount
        con.commit()
        hold_until_released(ready_path, release_path)
    finally:
        con.close()
    return n


def make_previous_release_save(kind, folder):
    """Run with the previous release: `folder`/save (renamed from the path save returns) of a
    service of two trees keeping its rows in `folder`/rows.<kind> (the file as saved), the
    file once that service built 500 more rows (rows_added.<kind>), and the coresets as
    saved (coresets.json). Files past 20 kB are kept gzipped."""
    from .realdata import frame

    folder = pathlib.Path(folder)
    work = folder / "work"
    file = work / f"rows.{kind}"
    s = make_service(work, file_manager(kind, str(file)), 2)
    s.build_from_df(frame(ROWS), verbose=0)
    coresets = [[int(v) for v in s.get_coreset(tree_idx=t)["ind"]] for t in range(2)]
    shutil.move(s.save(str(work / "saves")), folder / "save")
    shutil.copyfile(file, folder / f"rows.{kind}")
    s.partial_build_from_df(frame(500, seed=5), verbose=0)
    dm = s.data_manager
    s._cleanup(remove_cache=False)
    dm.close()
    shutil.move(file, folder / f"rows_added.{kind}")
    shutil.rmtree(work)
    (folder / "coresets.json").write_text(json.dumps(coresets))
    for path in list(folder.rglob("*")):
        if path.is_file() and path.stat().st_size > 20_000:
            with open(path, "rb") as f, gzip.GzipFile(str(path) + ".gz", "wb", mtime=0) as out:
                out.write(f.read())
            path.unlink()
    return True
