"""Loads given a data manager on the user's own file (SQLite or HDF5), for services of two
trees as for one: a new manager on the file in a new process (by its name, through a symbolic
link, a chain of them, or a hard link), or the manager the service was saved with in its own
process, serves the load with the saved coresets while the file holds what was saved, and is
refused, naming the change, once the manager or its file changed (also by another program,
with rows still in SQLite's log beside the file a link leads to). Saves of the previous
release (saved_previous_format/two_trees_own_file, made by `own_file_child`) load the same
way."""

import gc
import gzip
import json
import os
import re
import shutil
import sqlite3
from pathlib import Path

import numpy as np
import pytest

from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .. import children
from . import own_file_child as child
from .conftest import DATA_MANAGERS, _configured
from .persist_child import change_a_value, file_manager
from .realdata import frame

SAVED = Path(__file__).parent / "saved_previous_format" / "two_trees_own_file"

ADDED = (r"rows of \d+ samples the save does not know were added to its file after the save "
         r"\(sample ids 1[5-9]\d\d, ")
REMOVED = (r"the rows of 20 saved samples were removed from its file after the save "
           r"\(sample ids ")
CHANGED = r"the features or targets of its stored rows changed after the save"


@pytest.fixture
def settings(tmp_path, monkeypatch):
    return _configured(DATA_MANAGERS[0], tmp_path, monkeypatch)


def refusal(path, why):
    return (re.escape(f"The given data_manager does not hold the samples of the service saved "
                      f"in {path}: ") + why + r".*\. Load without data_manager \(the saved "
            r"samples are loaded with the service\), or give the data manager the service was "
            r"saved with, unchanged since the save\.$")


def reached(file, route, tmp_path):
    """The name a new manager is given for `file`: its own, a symbolic link to it, a link to
    such a link (relative), or a hard link."""
    if route == "its name":
        return str(file)
    folder = tmp_path / "elsewhere"
    folder.mkdir(exist_ok=True)
    name = folder / f"mine{Path(file).suffix}"
    if route == "a hard link":
        os.link(file, name)
    elif route == "a symbolic link":
        os.symlink(file, name)
    else:
        os.symlink(file, folder / "first")
        os.symlink("first", name)
    return str(name)


def build(folder, kind, trees, change):
    """A save made in a child in `folder` (see `own_file_child.build_and_save`): (its path, the
    coresets as saved)."""
    code, out = children.run(child.build_and_save, kind, str(folder / "work"),
                             str(folder / f"rows.{kind}"), trees, change,
                             result_path=str(folder / "saved.json"))
    assert code == 0
    return out["path"], out["coresets"]


def plain_load(path, tmp_path):
    """The summary of the save at `path` loaded with its own saved rows, in a child."""
    code, plain = children.run(child.load_plain, path, str(tmp_path / "plain"),
                               result_path=str(tmp_path / "plain.json"))
    assert code == 0
    return plain


@pytest.fixture(scope="module")
def templates(tmp_path_factory):
    """Saves made once per (kind, trees, change at the save), for `saved` to copy."""
    made = {}
    root = tmp_path_factory.mktemp("own_file_saves")

    def template(kind, trees, change):
        key = (kind, trees, change)
        if key not in made:
            folder = root / f"{kind}_{trees}_{len(made)}"
            folder.mkdir()
            with pytest.MonkeyPatch.context() as mp:
                _configured(DATA_MANAGERS[0], folder, mp)
                path, coresets = build(folder, kind, trees, change)
            made[key] = (folder, os.path.relpath(path, folder), coresets)
        return made[key]

    return template


def saved(templates, tmp_path, kind, trees, change, own):
    """(the user's file, the save's path, the coresets as saved) of a save in `tmp_path`:
    with `own` made there (the file the save marked), else a copy of the template save (a
    file of other times and inode: always read to be compared)."""
    folder = tmp_path / "made"
    if own:
        folder.mkdir()
        path, coresets = build(folder, kind, trees, change)
    else:
        template, path, coresets = templates(kind, trees, change)
        shutil.copytree(template, folder, ignore=shutil.ignore_patterns("saved.json"))
        path = str(folder / path)
    return folder / f"rows.{kind}", path, coresets


IN_THE_LOG = "rows changed in the log of an open connection"
# Every change below that another program makes is made on the file by its own name.
ANOTHER_PROGRAM = ("a value changed, its times set back", "rows removed by another program",
                   IN_THE_LOG)
EVERY_ROUTE = ("its name", "a symbolic link", "a link to a symbolic link", "a hard link")


def _cases():
    for kind in ("sqlite", "hdf5"):
        for change, why in [(None, None), ("rows added after the save", ADDED),
                            ("a value changed, its times set back", CHANGED)]:
            for route in EVERY_ROUTE:
                yield kind, 2, change, route, why
        yield kind, 2, "removed before the save", "its name", None
        for change in ("targets updated after the save", "features updated after the save"):
            yield kind, 2, change, "its name", CHANGED
    for route in EVERY_ROUTE:
        yield "sqlite", 2, "removed after the save", route, REMOVED
        yield "sqlite", 2, "rows removed by another program", route, REMOVED
    # SQLite keeps its log beside the file a name leads to (never beside another hard link
    # of the file, whose readers do not see it)
    for route in ("its name", "a symbolic link", "a link to a symbolic link"):
        yield "sqlite", 2, IN_THE_LOG, route, CHANGED
    yield "sqlite", 1, IN_THE_LOG, "a symbolic link", CHANGED


@pytest.mark.parametrize("kind, trees, change, route, why", [
    pytest.param(*case, id=f"{case[0]}-{case[1]} trees-{case[2] or 'unchanged'}-{case[3]}")
    for case in _cases()])
def test_a_new_process_loads_from_the_users_file_while_it_holds_the_saved_rows(
        settings, templates, tmp_path, kind, trees, change, route, why):
    # a file not written since the save is taken by its mark: the save's own file then
    file, path, coresets = saved(templates, tmp_path, kind, trees,
                                        None if change in ANOTHER_PROGRAM else change,
                                        own=change in (None, IN_THE_LOG))
    given_file = reached(file, route, tmp_path)
    writer = None
    if change == IN_THE_LOG:
        writer = held_in_the_log(file, tmp_path)
    elif change in ANOTHER_PROGRAM:
        code, _ = children.run(child.change_file, kind, str(file), change,
                               result_path=str(tmp_path / "changed"))
        assert code == 0
    try:
        code, given = children.run(child.load_given, kind, path, given_file,
                                   str(tmp_path / "given"),
                                   result_path=str(tmp_path / "given.json"))
    finally:
        if writer is not None:
            (tmp_path / "release").touch()
            code_w, n = children.finish(writer, str(tmp_path / "log"))
            assert code_w == 0 and n > 0
    assert code == 0
    if why is None:
        assert "error" not in given, given["error"]
        assert given == plain_load(path, tmp_path)
        assert [given[f"tree {t} level 0"]["ind"] for t in range(trees)] == coresets
        return
    assert "error" in given, "the load was accepted"
    assert re.match(refusal(path, why), given["error"]), given["error"]
    # nothing was built and nothing is left; the manager serves a service of its own
    assert given["left"] == [] and given["built"] > 0


def held_in_the_log(file, tmp_path):
    """A child process holding rows of `file` in the log of its open connection, once it does
    (it ends once the file `tmp_path / "release"` is there; its result: `tmp_path / "log"`)."""
    writer = children.start(child.hold_rows_in_log, str(file), str(tmp_path / "ready"),
                            str(tmp_path / "release"), result_path=str(tmp_path / "log"))
    try:
        children.appeared(tmp_path / "ready", writer, "the rows held in the log")
        assert os.path.getsize(str(file) + "-wal") > 0
    except BaseException:
        writer.kill()
        raise
    return writer


@pytest.mark.parametrize("kind", ["sqlite", "hdf5"])
def test_a_service_of_two_trees_loaded_given_its_file_goes_on_and_loads_again(settings, tmp_path,
                                                                              kind):
    folder = tmp_path / "made"
    folder.mkdir()
    path, _ = build(folder, kind, 2, None)
    file = str(folder / f"rows.{kind}")
    code, again = children.run(child.load_build_save, kind, path, file, str(tmp_path / "next"),
                               result_path=str(tmp_path / "again.json"))
    assert code == 0
    code, given = children.run(child.load_given, kind, again, file, str(tmp_path / "given"),
                               result_path=str(tmp_path / "given.json"))
    assert code == 0
    assert "error" not in given, given["error"]
    assert given == plain_load(again, tmp_path)
    for t in range(2):
        assert sum(given[f"tree {t} level 0"]["n_represents"].values()) == child.ROWS + 300


@pytest.mark.parametrize("kind, change, route, why", [
    pytest.param(kind, change, route, why, id=f"{kind}-{change or 'unchanged'}-{route}")
    for kind in ("sqlite", "hdf5")
    for change, routes, why in [
        (None, ("its name", "a symbolic link"), None),
        ("remove", ("its name",), r"20 samples were removed after the save \(sample ids "),
        ("update targets", ("its name",),
         r"the targets of samples it holds were updated after the save"),
        ("update features", ("its name",), CHANGED),
        ("rows added", ("its name",),
         r"500 samples were added after the save \(sample ids 1500, 1501, 1502, \.\.\.\)"),
        ("samples no node keeps removed", ("its name",),
         r"20 samples were removed after the save \(sample ids "),
        ("a value changed by another program", ("its name", "a symbolic link"), CHANGED),
        (IN_THE_LOG, ("its name", "a symbolic link"), CHANGED)]
    # (rows held in a log beside the file are SQLite's)
    for route in routes if kind == "sqlite" or change != IN_THE_LOG])
def test_the_manager_a_service_of_two_trees_was_saved_with_serves_its_load_until_it_changed(
        settings, tmp_path, kind, change, route, why):
    file = tmp_path / f"rows.{kind}"
    s = child.make_service(tmp_path, file_manager(kind, reached(file, route, tmp_path)), 2)
    s.build_from_df(frame(child.ROWS), verbose=0)
    path = s.save(str(tmp_path / "saves"))
    coreset = s.get_coreset()
    ids, y = coreset["ind"][-20:], coreset["y"][-20:]
    if change == "remove":
        s.remove_samples(ids)
    elif change == "update targets":
        s.update_targets(ids, 1 - y)
    elif change == "update features":
        s.update_features(ids, frame(child.ROWS, seed=7).drop(columns=["y"]).iloc[:20])
    elif change == "rows added":
        s.partial_build_from_df(frame(500, seed=5), verbose=0)
    elif change == "samples no node keeps removed":
        # rows the manager took in but stores for no node: its file does not change
        stored = s.data_manager.get_by_index(np.arange(child.ROWS)).ind
        s.remove_samples(np.setdiff1d(np.arange(child.ROWS), stored)[:20])
    # the service goes; its manager and the rows of its file stay
    dm = s.data_manager
    s._cleanup(remove_cache=False)
    del s
    gc.collect()
    writer = None
    if change == "a value changed by another program":
        code, _ = children.run(change_a_value, kind, str(file), False,
                               result_path=str(tmp_path / "changed"))
        assert code == 0
    elif change == IN_THE_LOG:
        writer = held_in_the_log(file, tmp_path)
    caches = tmp_path / "work" / ".quilmarest_cache"
    before = sorted(os.listdir(caches))
    try:
        if why is None:
            plain = CoresetTreeServiceDTC.load(path, working_directory=str(tmp_path / "plain"))
            given = CoresetTreeServiceDTC.load(path, data_manager=dm)
            assert given.data_manager is dm
            try:
                assert child.summary(given) == child.summary(plain)
            finally:
                plain._cleanup()
                given._cleanup()
            return
        with pytest.raises(ValueError, match=refusal(path, why)):
            CoresetTreeServiceDTC.load(path, data_manager=dm)
    finally:
        if writer is not None:
            (tmp_path / "release").touch()
            assert children.finish(writer, str(tmp_path / "log"))[0] == 0
    assert sorted(os.listdir(caches)) == before
    loaded = CoresetTreeServiceDTC.load(path, working_directory=str(tmp_path / "plain"))
    assert [sum(loaded.get_coreset(tree_idx=t)["n_represents"].values())
            for t in range(2)] == [child.ROWS] * 2
    loaded._cleanup()


def unpacked(kind, tmp_path):
    """A copy of the previous release's save of two trees on the user's file: its folder."""
    folder = tmp_path / "made"
    shutil.copytree(SAVED / kind, folder)
    for packed in folder.rglob("*.gz"):
        with gzip.open(packed, "rb") as f:
            packed.with_suffix("").write_bytes(f.read())
        packed.unlink()
    return folder


@pytest.mark.parametrize("kind", ["sqlite", "hdf5"])
@pytest.mark.parametrize("file, why", [
    pytest.param("as saved", None, id="as saved"),
    pytest.param("rows added after the save", ADDED, id="rows added after the save"),
    pytest.param("a value changed after the save", CHANGED, id="a value changed after the save")])
def test_a_save_of_two_trees_of_the_previous_release_given_a_manager_on_the_users_file(
        settings, tmp_path, kind, file, why):
    folder = unpacked(kind, tmp_path)
    path = str(folder / "save")
    rows = folder / (f"rows_added.{kind}" if file == "rows added after the save"
                     else f"rows.{kind}")
    if file == "a value changed after the save":
        code, _ = children.run(change_a_value, kind, str(rows), False,
                               result_path=str(tmp_path / "changed"))
        assert code == 0
    code, given = children.run(child.load_given, kind, path, str(rows), str(tmp_path / "given"),
                               result_path=str(tmp_path / "given.json"))
    assert code == 0
    if why is not None:
        assert "error" in given, "the load was accepted"
        assert re.match(refusal(path, why), given["error"]), given["error"]
        assert given["left"] == [] and given["built"] > 0
        return
    assert "error" not in given, given["error"]
    assert given == plain_load(path, tmp_path)
    coresets = json.loads((folder / "coresets.json").read_text())
    assert [given[f"tree {t} level 0"]["ind"] for t in range(2)] == coresets


def side_files(file):
    return sorted(p.name for p in Path(file).parent.iterdir()
                  if p.name.startswith(Path(file).name + "-"))


@pytest.mark.parametrize("kind, change, why", [
    ("sqlite", "rows added after the save", ADDED),
    ("sqlite", "removed after the save", REMOVED),
    ("sqlite", "rows removed by another program", REMOVED),
    ("sqlite", "a value changed, its times set back", CHANGED),
    ("sqlite", "the samples deleted by another program",
     r"it serves no rows of (\d+) of the \1 saved nodes"),
    ("sqlite", "a database of the user's without the samples",
     r"reading its rows failed \(.*no such table: samples\)"),
    ("hdf5", "rows added after the save", ADDED),
    ("hdf5", "a value changed, its times set back", CHANGED)])
def test_a_load_given_a_manager_refused_leaves_the_users_file_as_found(
        settings, templates, tmp_path, kind, change, why):
    """The checks of a load given a manager only read the user's file: refused, it is as it
    was, byte for byte, with nothing beside it; a SQLite file the user set to the
    rollback-journal mode stays in it (the manager's connections switch a file to WAL)."""
    by_hand = ("the samples deleted by another program",
               "a database of the user's without the samples")
    file, path, _ = saved(templates, tmp_path, kind, 2,
                          None if change in ANOTHER_PROGRAM + by_hand else change, own=False)
    if change in ANOTHER_PROGRAM:
        code, _ = children.run(child.change_file, kind, str(file), change,
                               result_path=str(tmp_path / "changed"))
        assert code == 0
    elif change in by_hand:
        if change == by_hand[1]:
            file.unlink()
        con = sqlite3.connect(file)
        with con:
            con.execute("DELETE FROM samples" if change == by_hand[0] else
                        "CREATE TABLE visits (day TEXT, n INTEGER)")
        con.close()
    if kind == "sqlite":
        con = sqlite3.connect(file)
        assert con.execute("PRAGMA journal_mode=DELETE").fetchone() == ("delete",)
        con.close()
    before, beside = file.read_bytes(), side_files(file)
    code, given = children.run(child.load_given_alone, kind, path, str(file),
                               str(tmp_path / "given"), result_path=str(tmp_path / "given.json"))
    assert code == 0 and "error" in given, "the load was accepted"
    assert given["error"].startswith(f"The given data_manager does not hold the samples of the "
                                     f"service saved in {path}: ")
    assert re.search(why, given["error"]), given["error"]
    assert file.read_bytes() == before and side_files(file) == beside
