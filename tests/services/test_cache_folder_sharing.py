"""Cache folders that services of several processes, or of one, share: a service's end, and its
program's, remove only what it made there and nothing another service still uses (its database
with its lock, the spool of a build in progress); the folder goes only when nothing else is
left in it, or with a later sweep once nobody uses it. A database a service left there is taken
over by the next service only once nobody holds it."""

import gc
import json
import os
import signal
import subprocess
import sys
import time
import weakref
from pathlib import Path

import pytest

from quilmarest.data import _owners
from quilmarest.data.common import IndexField, TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .. import children
from .folder_program import represented
from .realdata import dtc_kwargs, frame
from .test_cache_folders import DEFAULT_FILES, in_memory_manager, listing, stored_ids

PROGRAM = str(Path(__file__).with_name("folder_program.py"))
LIMIT = 120


class Program:
    """`folder_program` run as a process of its own, with its pacing files."""

    def __init__(self, tmp_path, name, config, storage, **args):
        self.files = {k: str(tmp_path / f"{name}.{k}")
                      for k in ("folder", "report", "release", "pause")}
        for step in ("release", "pause"):
            if args.get(step):
                args[step] = self.files[step]
        args = dict(kind=config.data_manager, storage=storage, work=str(tmp_path / f"{name}_work"),
                    saves=str(tmp_path / f"{name}_saves"), folder=self.files["folder"],
                    report=self.files["report"], **args)
        self.proc = subprocess.Popen([sys.executable, PROGRAM, json.dumps(args)], cwd=tmp_path,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def wait_for(self, path):
        deadline = time.monotonic() + LIMIT
        while not os.path.exists(path):
            if self.proc.poll() is not None:
                pytest.fail(f"the program ended early:\n{self.proc.stderr.read()[-4000:]}")
            if time.monotonic() > deadline:
                self.proc.kill()
                pytest.fail("the program did not get there in time")
            time.sleep(0.02)

    def folder(self):
        self.wait_for(self.files["folder"])
        return Path(Path(self.files["folder"]).read_text())

    def go(self, step):
        Path(self.files[step]).touch()

    def finish(self):
        _, err = children.ended(self.proc, "the program", LIMIT)
        assert self.proc.returncode == 0, err
        return json.loads(Path(self.files["report"]).read_text())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


# Frames whose column "id" holds their sample ids.
IDS = {"target": TargetField("y"), "index": IndexField("id")}


def numbered(df, first_id):
    df.insert(0, "id", range(first_id, first_id + len(df)))
    return df


def tree_of(folder):
    """Every entry under `folder` with the size of each file."""
    return {rel: (folder / rel).stat().st_size if (folder / rel).is_file() else None
            for rel in listing(folder)}


def loaded_coreset(saved, work):
    s = CoresetTreeServiceDTC.load(saved, working_directory=str(work))
    try:
        c = s.get_coreset()
        return {"ind": c["ind"].tolist(), "w": c["w"].tolist()}
    finally:
        s._cleanup()


@pytest.mark.parametrize("storage", ["file", "in memory"])
@pytest.mark.parametrize("shared", ["the first one's own folder", "a folder given to both"])
def test_a_program_that_ends_leaves_what_another_programs_service_uses_in_its_cache_folder(
        config, tmp_path, shared, storage):
    given = str(tmp_path / "coresettreeservicedtc_shared01") if shared != \
        "the first one's own folder" else None
    first = Program(tmp_path, "a", config, storage, cache_dir=given, release=True)
    second = None
    try:
        folder = first.folder()
        theirs = set(os.listdir(folder))
        # the second program's service keeps its rows in the same folder and stops halfway
        # through a build of two trees, its batches spooled there
        second = Program(tmp_path, "b", config, storage, cache_dir=str(folder), pause=True)
        second.wait_for(second.files["pause"] + ".here")
        its = {name: tree_of(folder / name) if (folder / name).is_dir() else None
               for name in set(os.listdir(folder)) - theirs}
        assert any(name.startswith("spool~") for name in its)
        if storage == "file":
            assert any(name.endswith(".lock") for name in its)
        # the first program ends, its service alive
        first.go("release")
        first.finish()
        left = set(os.listdir(folder))
        assert left - set(its) <= {".quilmarest_owner"}
        assert {name: tree_of(folder / name) if (folder / name).is_dir() else None
                for name in its} == its
        # the second one goes on with all its rows, and its save holds them
        second.go("pause")
        report = second.finish()
    finally:
        first.stop()
        if second is not None:
            second.stop()
    assert report["represented"] == [800, 800] and report["grown_represented"] == [1100, 1100]
    assert loaded_coreset(report["saved"], tmp_path / "load_work") == report["grown"]
    if given is None:
        # nobody uses the folder any more: the next service made beside it sweeps it away
        CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, working_directory=str(
            folder.parent.parent)))._cleanup()
        assert not folder.exists() and listing(folder.parent) == []
    elif storage == "file":
        # what is left is the second service's database, kept in a folder it did not own
        assert all(name.startswith("quilmarest_samples") for name in os.listdir(folder))
    else:
        # the second service found the folder empty and owned it too
        assert not folder.exists()


def stored_file(s):
    """The name of the file the service's data manager keeps its rows in (None in memory)."""
    schema = s.data_manager.schema
    path = None if schema.in_memory else getattr(schema, "db_file", None) or schema.h5_file
    return None if path is None else os.path.basename(path)


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("storage", ["file", "in memory"])
def test_a_services_end_leaves_the_spool_and_database_of_another_service_in_its_folder(
        config, tmp_path, storage):
    folder = tmp_path / "coresettreeservicedtc_shared02"

    def make(**kw):
        if storage == "in memory":
            kw["data_manager"] = in_memory_manager(config)
        return CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, cache_dir=str(folder),
                                                  optimized_for=["training", "cleaning"], **kw))

    first = make()  # found the folder missing: its own
    first.build_from_df(frame(300), verbose=0)
    firsts = stored_file(first)
    second = make()
    ref, seen = weakref.ref(first), {}

    def batches():
        yield frame(400)
        # halfway through the second service's build, the first one goes (the second's rows
        # written in the background are on disk before each look)
        second.data_manager._wait_for_rows()
        seen["before"] = tree_of(folder)
        nonlocal first
        first = None
        gc.collect()
        second.data_manager._wait_for_rows()
        seen["after"] = tree_of(folder)
        yield frame(400, seed=1)

    second.build_from_df(batches(), verbose=0)
    assert ref() is None
    seconds = stored_file(second)
    mine = {rel: size for rel, size in seen["before"].items() if rel.startswith("spool~") or
            (seconds is not None and rel.startswith(seconds))}
    assert any(rel.startswith("spool~") for rel in mine)
    assert {rel: seen["after"].get(rel) for rel in mine} == mine
    assert firsts is None or not any(rel.startswith(firsts) for rel in seen["after"])
    assert represented(second) == [800, 800]
    second.partial_build_from_df(frame(300, seed=2), verbose=0)
    assert represented(second) == [1100, 1100]
    expected = second.get_coreset()
    saved = second.save(str(tmp_path / "saves"))
    second._cleanup()
    assert loaded_coreset(saved, tmp_path / "load_work") == {"ind": expected["ind"].tolist(),
                                                             "w": expected["w"].tolist()}


@pytest.mark.parametrize("storage", ["file", "in memory"])
@pytest.mark.parametrize("ending", ["SIGKILL", "SIGTERM", "os._exit"])
def test_what_a_killed_program_leaves_in_a_folder_the_user_named_and_how_it_is_swept(
        config, tmp_path, ending, storage):
    folder = tmp_path / "coresettreeservicedtc_killed01"
    killed = Program(tmp_path, "a", config, storage, cache_dir=str(folder), pause=True,
                     die=ending == "os._exit")
    try:
        killed.wait_for(killed.files["pause"] + ".here")
        if ending != "os._exit":
            killed.proc.send_signal(getattr(signal, ending))
        killed.proc.communicate(timeout=LIMIT)
    finally:
        killed.stop()
    assert killed.proc.returncode != 0
    # it removed nothing: its spool, and its database with the lock file, are there
    left = {name: tree_of(folder / name) if (folder / name).is_dir() else
            (folder / name).read_bytes() for name in os.listdir(folder)}
    spools = [name for name in left if name.startswith("spool~")]
    assert len(spools) == 1 and tree_of(folder / spools[0])
    databases = {name for name in left if name.startswith("quilmarest_samples")}
    if storage == "file":
        assert {n for n in databases if n.endswith(".lock")}
    else:
        assert not databases
    # the next service given the folder sweeps the spool; the database left at its default
    # name is not taken over (its holder never let go of it, so nothing shows that the file
    # there is the one the package made: it stays as it is), and the rows go under a free
    # name of the service's own, which goes with it
    kw = {"optimized_for": ["training", "cleaning"]}
    if storage == "in memory":
        kw["data_manager"] = in_memory_manager(config)
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, cache_dir=str(folder), data_params=IDS, **kw))
    s.build_from_df(numbered(frame(400), 5000), verbose=0)
    assert not (folder / spools[0]).exists()
    assert represented(s) == [400, 400]
    default = DEFAULT_FILES[config.data_manager]
    if storage == "file":
        assert stored_file(s).startswith("quilmarest_samples_") and default in databases
    else:
        assert stored_file(s) is None
    s._cleanup()
    # a folder that held files when the service started is not its to empty: what the killed
    # one left in it stays as it was
    if storage == "file":
        assert {name: (folder / name).read_bytes() for name in os.listdir(folder)} == \
            {name: left[name] for name in databases}
    else:
        assert not folder.exists() or os.listdir(folder) == []


# Who holds the database a service left at its default name in a plain-named folder.
HOLDERS = ["a service of another process", "a service of this process",
           "a data manager of this process that closed its file"]


@pytest.mark.parametrize("holder", HOLDERS)
def test_a_database_left_in_a_folder_is_not_taken_over_while_its_holder_lives(
        config, tmp_path, holder):
    folder = tmp_path / "runs"
    default = DEFAULT_FILES[config.data_manager]
    kw = {"cache_dir": str(folder), "optimized_for": ["training", "cleaning"]}
    first = live = None
    try:
        if holder == "a service of another process":
            first = Program(tmp_path, "a", config, "file", cache_dir=str(folder), release=True)
            assert first.folder() == folder
        else:
            live = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, **kw))
            live.build_from_df(frame(800), verbose=0)
            if holder != "a service of this process":
                live.data_manager.close()  # its claim goes until its next use
        held = os.stat(folder / default)
        s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, **kw))
        s.build_from_df(frame(400), verbose=0)
        assert stored_file(s).startswith("quilmarest_samples_")
        assert os.stat(folder / default).st_ino == held.st_ino
        s._cleanup()
        # the holder goes on with all its rows, and its save holds them
        if first is not None:
            first.go("release")
            report = first.finish()
        else:
            live.partial_build_from_df(frame(300, seed=2), verbose=0)
            c = live.get_coreset()
            report = {"grown": {"ind": c["ind"].tolist(), "w": c["w"].tolist()},
                      "grown_represented": represented(live),
                      "saved": live.save(str(tmp_path / "saves"))}
            ref = weakref.ref(live)
            live = None
            gc.collect()
            assert ref() is None
    finally:
        if first is not None:
            first.stop()
    assert report["grown_represented"] == [1100, 1100]
    assert loaded_coreset(report["saved"], tmp_path / "load_work") == report["grown"]
    # once its holder has ended, the next service takes the database over
    after = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, **kw))
    after.build_from_df(frame(400), verbose=0)
    assert stored_file(after) == default and represented(after) == [400, 400]
    after._cleanup()
    # the database at a name of its own went with its service; the default one stays, with the
    # record that shows it was made there
    assert sorted(os.listdir(folder)) == sorted([default, _owners.MADE_RECORD])
