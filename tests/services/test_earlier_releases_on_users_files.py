"""A user's program run again by this release on a file of theirs that an earlier release built
a service on (files made by releases e54eb45 and 36fec27, the fixtures): the raw-data table such
a release made there for the same samples table, and the group "rows" it wrote into an HDF5
file, are the package's and laid out anew. The program runs, and runs again, on every road, and
serves what it serves on a new file; the user's own tables and datasets there stay as they
were. What the file does not show the package made (the fixture's table or group changed by the
user) stays refused with every byte of the file kept, saying what the package could not tell
where an earlier release may have made it."""

import gzip
import re
import signal
import sqlite3
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from .. import children
from . import raw_table_child as child
from .realdata import frame

FIXTURES = Path(__file__).parent / "fixtures" / "earlier_releases_on_users_files"


def unpacked(release, name, tmp_path):
    """A copy of the fixture `name` made by `release`: its path."""
    path = tmp_path / "mine" / name
    path.parent.mkdir(exist_ok=True)
    with gzip.open(FIXTURES / f"release_{release}" / f"{name}.gz", "rb") as f:
        path.write_bytes(f.read())
    return path


def users_own(kind, path):
    """What the user keeps in the file `path` beside the package's rows: the table "visits"
    (its statement and rows), or the dataset "kept" and the attributes of the root group."""
    if kind == "sqlite":
        con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            return (con.execute("SELECT sql FROM sqlite_master WHERE name = 'visits'").fetchall(),
                    con.execute("SELECT * FROM visits").fetchall())
        finally:
            con.close()
    import h5py

    with h5py.File(path, "r", locking=False) as f:
        return f["kept"][()].tolist(), sorted((k, str(v)) for k, v in f.attrs.items())


def run(tmp_path, *args, samples=None):
    """`raw_table_child.users_script(work, *args, samples=samples)` (on the frame of seed 1)
    in a child process, as a program of the user's: its result."""
    work = tmp_path / f"run{len(list(tmp_path.glob('run*')))}"
    work.mkdir()
    code, out = children.run(child.users_script, str(work), *args, 1, samples,
                             result_path=str(work / "out.json"))
    assert code == 0 and out is not None
    return out


BUILT = [("sqlite_one_tree.db", "sqlite", "one tree", True),
         ("sqlite_two_trees.db", "sqlite", "two trees", True),
         ("hdf5_save_orig.h5", "hdf5", "two trees", True),
         ("hdf5_no_save_orig.h5", "hdf5", "two trees", False)]
CASES = [pytest.param(release, *case, id=f"{release} {case[0]}")
         for release in ("e54eb45", "36fec27") for case in BUILT]
# 36fec27 kept the raw rows of a program's earlier run beside those of its later one
CASES.append(pytest.param("36fec27", "sqlite_one_tree_run_twice.db", "sqlite", "one tree", True,
                          id="36fec27 sqlite_one_tree_run_twice.db"))


def runs_again(tmp_path, kind, path, trees, save_orig, road):
    """The user's program (`raw_table_child.users_script`) run twice on the file `path`
    serves, each time, what it serves on a new file, which are the rows it was given; the
    user's own part of the file is kept."""
    mine = users_own(kind, path)
    new = run(tmp_path, kind, str(tmp_path / f"new{path.suffix}"), trees, save_orig, road)
    assert "error" not in new
    if save_orig:
        given = frame(child.SCRIPT_ROWS, seed=1)
        for ids, rows in new.values():
            assert rows == child.as_text(given.loc[ids])
    for _ in range(2):
        assert run(tmp_path, kind, str(path), trees, save_orig, road) == new
    assert users_own(kind, path) == mine


@pytest.mark.parametrize("road", child.ROADS)
@pytest.mark.parametrize("release, name, kind, trees, save_orig", CASES)
def test_a_users_program_runs_again_on_a_file_an_earlier_release_built_on(
        release, name, kind, trees, save_orig, road, tmp_path):
    path = unpacked(release, name, tmp_path)
    runs_again(tmp_path, kind, path, trees, save_orig, road)
    if kind == "sqlite":
        con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            made = con.execute("SELECT sql FROM sqlite_master WHERE name = 'orig_data'").fetchone()
            assert con.execute("SELECT * FROM quilmarest_raw_tables").fetchall() == \
                [("orig_data", "samples", made[0])]
            assert con.execute('SELECT count(*) FROM (SELECT "index" FROM orig_data EXCEPT '
                               'SELECT "index" FROM samples)').fetchone() == (0,)
        finally:
            con.close()


@pytest.mark.parametrize("road", ["frame", "arrays", "file"])
@pytest.mark.parametrize("release", ["e54eb45", "36fec27"])
@pytest.mark.parametrize("kind", ["sqlite", "hdf5"])
def test_a_save_of_an_earlier_release_goes_on_on_the_users_file_and_the_program_runs_again(
        kind, release, road, tmp_path):
    """The save an earlier release made of a service of two trees on the user's file, loaded
    given a manager on the file, takes in more rows there (serving each row's raw values, the
    rows of both releases' builds counted); then the user's first program runs again, twice."""
    folder = children.unpacked_folder(FIXTURES / f"release_{release}" / f"{kind}_saved",
                                      tmp_path / "mine")
    path = folder / ("mine.db" if kind == "sqlite" else "mine.h5")
    work = tmp_path / "loaded"
    work.mkdir()
    code, served = children.run(child.users_loaded_script, str(work), kind, str(path),
                                str(folder / "save"), road, result_path=str(work / "out.json"))
    assert code == 0 and served is not None
    before, more = frame(child.SCRIPT_ROWS, seed=0), frame(200, seed=3)
    more.index += child.SCRIPT_ROWS
    given = pd.concat([before, more])
    for ids, rows, represented in served.values():
        # the date-times as instants: the text of those of a partial build of a loaded service
        # by arrays is written otherwise
        day = list(given.columns).index("day")
        assert [r[:day] + [pd.Timestamp(r[day])] + r[day + 1:] for r in rows] == \
            [r[:day] + [pd.Timestamp(r[day])] + r[day + 1:]
             for r in child.as_text(given.loc[ids])]
        assert represented == len(given) and max(ids) >= child.SCRIPT_ROWS
    runs_again(tmp_path, kind, path, "two trees", True, "frame")


def files(path):
    """The bytes of every file of the folder `path`, by name."""
    return {p.name: p.read_bytes() for p in Path(path).iterdir() if p.is_file()}


# What the user changed in the raw-data table e54eb45 made (or beside it), with the refusal.
EARLIER = (r"holds a table 'orig_data' laid out as releases of the package before its record .* "
           r"an earlier release may have made it, but the file does not show that it holds the "
           r"raw rows of the samples table '{samples}' .* nothing was changed\. If it holds "
           r"nothing you need, drop it \(DROP TABLE \"orig_data\"\) and run again; else name "
           r"another raw-data table")
NOT_MADE = (r"holds a table 'orig_data' that the package did not make for the raw rows of the "
            r"samples table '{samples}' .* nothing was changed\. Name another raw-data table")


def samples_statement(con, name):
    return con.execute("SELECT sql FROM sqlite_master WHERE name = 'samples'").fetchone()[0] \
        .replace('"samples"', f'"{name}"').replace("samples_pk", f"{name}_pk")


SQLITE_CHANGES = {
    "raw rows of some samples deleted": (
        ['DELETE FROM orig_data WHERE "index" IN (SELECT "index" FROM samples LIMIT 3)'],
        None, EARLIER),
    "a table laid out as the samples table holding the same ids": (
        [lambda con: samples_statement(con, "kept_samples"),
         "INSERT INTO kept_samples SELECT * FROM samples"], None, EARLIER),
    "an index of the user's on it": (
        ['CREATE INDEX by_colour ON orig_data ("colour")'], None, EARLIER),
    "the program on another samples table": ([], "readings", EARLIER),
    "a table of the user's holding the samples' ids": (
        ["DROP TABLE orig_data", 'CREATE TABLE orig_data ("index" INTEGER, "value" REAL)',
         'INSERT INTO orig_data SELECT "index", "X_0" FROM samples'], None, NOT_MADE),
    "the raw layout with declared types": (
        ["ALTER TABLE orig_data RENAME TO old",
         'CREATE TABLE "orig_data" ("a" REAL, "b" REAL, "colour" TEXT, "day" TEXT, "y" INTEGER, '
         '"index" INTEGER, UNIQUE ("index"))',
         "INSERT INTO orig_data SELECT * FROM old", "DROP TABLE old"], None, NOT_MADE),
}


def hdf5_change(change, path):
    import h5py

    with h5py.File(path, "a") as f:
        rows = f["rows"]
        if change == "an attribute of the user's on the group":
            rows.attrs["note"] = "mine"
        elif change == "a dataset of the user's among the fields":
            rows["X"].create_dataset("mine", data=np.arange(3))
        elif change == "a dataset of the user's beside the fields":
            rows.create_dataset("ind2", data=np.arange(3))
        elif change == "a field of fewer rows":
            rows["y"]["m"].resize((rows["y"]["m"].shape[0] - 1,))
        elif change == "a field copied with chunks of its own":
            values = rows["X"]["m"][()]
            del rows["X"]["m"]
            copy = rows["X"].create_dataset("m", data=values, chunks=(8, values.shape[1]),
                                            maxshape=(None, values.shape[1]))
            copy.attrs["codec"] = "num"
        elif change == "the group linked to from rows":
            f.move("rows", "my_rows")
            f["rows"] = h5py.SoftLink("/my_rows")
        elif change == "the group emptied":
            for name in list(rows):
                del rows[name]
        elif change == "the group kept under a second name":
            f["rows_backup"] = rows
        elif change == "a dataset of a field kept under a second name":
            f["my_y"] = rows["y"][sorted(rows["y"])[0]]


HDF5_NOT_MADE = (r"holds a group 'rows' that the package did not make .* Nothing was changed\. "
                 r"Give the data manager another h5_file")
HDF5_EMPTY = (r"holds an empty group 'rows' without the package's mark .* a release of the "
              r"package before that mark may have left it there .* Nothing was changed\. If it "
              r"is not yours, delete it \(del f\['rows'\] with h5py\) and run again; else give "
              r"the data manager another h5_file")
# a hard link of the user's: one group or dataset of two names, what changes under one shows
# under the other
HDF5_SECOND_NAME = (r"holds the {kind} '{path}' of the package's rows under another name as "
                    r"well \('{other}'; a hard link, .* it is yours too, and nothing was changed\. "
                    r"To keep a copy of the rows, copy them \(f\.copy\('{path}', name\) with "
                    r"h5py\) and delete the second name \(del f\[name\]\); else give the data "
                    r"manager another h5_file")
HDF5_CHANGES = {
    "an attribute of the user's on the group": HDF5_NOT_MADE,
    "a dataset of the user's among the fields": HDF5_NOT_MADE,
    "a dataset of the user's beside the fields": HDF5_NOT_MADE,
    "a field of fewer rows": HDF5_NOT_MADE,
    "a field copied with chunks of its own": HDF5_NOT_MADE,
    # refused as a link of the user's, before the group it leads to is looked at
    "the group linked to from rows": (r"holds '/rows' as a soft link to '/my_rows' \(a link of "
                                      r"the user's\): .* Nothing was changed\. Delete the link"),
    "the group emptied": HDF5_EMPTY,
    "the group kept under a second name": HDF5_SECOND_NAME.format(
        kind="group", path="/rows", other="/rows_backup"),
    "a dataset of a field kept under a second name": HDF5_SECOND_NAME.format(
        kind="dataset", path="/rows/y/[0-9m]+", other="/my_y"),
}


@pytest.mark.parametrize("road", child.ROADS)
@pytest.mark.parametrize("kind, change", [("sqlite", c) for c in SQLITE_CHANGES] +
                         [("hdf5", c) for c in HDF5_CHANGES])
def test_what_the_file_does_not_show_an_earlier_release_made_stays_refused_and_kept(
        kind, change, road, tmp_path):
    name = "sqlite_two_trees.db" if kind == "sqlite" else "hdf5_save_orig.h5"
    path = unpacked("e54eb45", name, tmp_path)
    samples = None
    if kind == "sqlite":
        statements, samples, refusal = SQLITE_CHANGES[change]
        con = sqlite3.connect(path)
        with con:
            for stmt in statements:
                con.execute(stmt if isinstance(stmt, str) else stmt(con))
        con.close()
        where = f"The SQLite database {path} "
    else:
        hdf5_change(change, path)
        refusal = HDF5_CHANGES[change]
        where = f"The HDF5 file {path} "
    before = files(path.parent)
    out = run(tmp_path, kind, str(path), "two trees", True, road, samples=samples)
    message = refusal.format(samples=samples or "samples")
    assert "error" in out and out["error"].startswith(where)
    assert re.search(message, out["error"]), out["error"]
    assert files(path.parent) == before


def link_rows(path, what):
    """The user keeps the package's rows of the HDF5 file `path` under a second name as well
    (h5py links, it does not copy): the group, or a dataset of the sample ids."""
    import h5py

    with h5py.File(path, "a") as f:
        if what == "group":
            f["rows_backup"] = f["rows"]
        else:
            f["my_ids"] = f["rows"]["ind"][sorted(f["rows"]["ind"])[0]]


def hdf5_values(path, locking=False):
    """Every dataset of the HDF5 file `path` by name (each of its names), with its values
    (`locking`: h5py's, as another handle of this process on the file has it)."""
    import h5py

    out = {}
    with h5py.File(path, "r", locking=locking) as f:
        def visit(name):
            obj = f.get(name)
            if isinstance(obj, h5py.Dataset):
                out[name] = repr(obj[()].tolist())
        f.visit_links(visit)
    return out


@pytest.mark.parametrize("what", ["group", "dataset"])
@pytest.mark.parametrize("how", ["run again", "save loaded given a manager"])
def test_rows_the_user_keeps_under_a_second_name_are_refused_and_kept(how, what, tmp_path):
    """The package's rows group of a file it marked (a program of this release ran there), or
    of a save of an earlier release's program going on given a manager, that the user keeps
    under a second name too: laid out anew, or added to, it would change what the user keeps.
    Refused by name, the file as it was, byte for byte."""
    if how == "run again":
        path = tmp_path / "mine" / "mine.h5"
        path.parent.mkdir()
        assert "error" not in run(tmp_path, "hdf5", str(path), "two trees", True, "frame")
    else:
        folder = children.unpacked_folder(FIXTURES / "release_e54eb45" / "hdf5_saved",
                                          tmp_path / "mine")
        path = folder / "mine.h5"
    link_rows(path, what)
    before, values = files(path.parent), hdf5_values(path)
    if how == "run again":
        out = run(tmp_path, "hdf5", str(path), "two trees", True, "frame")
    else:
        work = tmp_path / "loaded"
        work.mkdir()
        code, out = children.run(child.users_loaded_script, str(work), "hdf5", str(path),
                                 str(path.parent / "save"), "frame",
                                 result_path=str(work / "out.json"))
        assert code == 0
    kind, other = ("group", "/rows_backup") if what == "group" else ("dataset", "/my_ids")
    assert re.search(HDF5_SECOND_NAME.format(kind=kind, path="/rows" if what == "group" else
                                             "/rows/ind/[0-9m]+", other=other),
                     out["error"]), out["error"]
    assert out["error"].startswith(f"The HDF5 file {path} ")
    assert files(path.parent) == before and hdf5_values(path) == values


def killed_then_run_again(tmp_path, kind, path, trees, script, kill_at):
    """The user's program (the frame road, raw rows kept) killed in a child by `script` at its
    step `kill_at` on the file `path`, then run again: it serves what it serves on a new file,
    and the user's own part of the file is kept."""
    mine = users_own(kind, path)
    new = run(tmp_path, kind, str(tmp_path / f"new{path.suffix}"), trees, True, "frame")
    assert "error" not in new
    work = tmp_path / "killed"
    work.mkdir()
    code, out = children.run(script, str(work), str(path), kill_at,
                             result_path=str(work / "out.json"))
    # every step of the layout is a kill point: a run past its last step ends as it should;
    # the first step always comes (a counter that saw no step would kill nothing)
    assert code == -signal.SIGKILL or (kill_at > 1 and code == 0 and out.pop("steps") < kill_at
                                       and out == new), (code, out)
    assert run(tmp_path, kind, str(path), trees, True, "frame") == new
    assert users_own(kind, path) == mine


@pytest.mark.parametrize("kill_at", range(1, 9))
def test_a_program_killed_while_it_lays_out_an_earlier_releases_sqlite_tables_runs_again(
        kill_at, tmp_path):
    """The samples table and the raw-data table of an earlier release are laid out anew in one
    transaction: killed at any statement of it, the program runs again (a kill between a
    samples table made anew and the old raw-data table still there left a file that stayed
    refused)."""
    path = unpacked("e54eb45", "sqlite_one_tree.db", tmp_path)
    killed_then_run_again(tmp_path, "sqlite", path, "one tree",
                          child.script_killed_in_sqlite_layout, kill_at)


@pytest.mark.parametrize("kill_at", range(1, 6))
@pytest.mark.parametrize("release", ["e54eb45", "36fec27"])
def test_a_program_killed_while_it_empties_an_earlier_releases_hdf5_rows_runs_again(
        release, kill_at, tmp_path):
    """The unmarked rows group of an earlier release takes the package's mark before it is
    emptied: killed at any step of that, with what came before it written into the file, the
    program runs again (an emptied group not marked yet stayed refused)."""
    path = unpacked(release, "hdf5_save_orig.h5", tmp_path)
    killed_then_run_again(tmp_path, "hdf5", path, "two trees",
                          child.script_killed_in_hdf5_reset, kill_at)
