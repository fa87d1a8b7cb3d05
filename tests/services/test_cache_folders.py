"""What a service's end removes and what it never does: its own cache folder goes, at `del` and
at the process's end (after a plot too, and after the program's own exit hooks, which still find
it whole), while the shared cache root stays, even empty; a user's folder and the user's files in
it, a save, and another service's folder stay, and a forked child removes nothing of its
parent's. Saves into or over a live service's cache folder are refused, whoever named it. Also
the size check of a load before it copies a file."""

import gc
import json
import os
import subprocess
import sys
import weakref
from pathlib import Path

import pytest

from quilmarest.data import _owners
from quilmarest.services._savedir import DamagedSaveError
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .. import children
from . import cache_child
from .realdata import dtc_kwargs, frame
from .svc_doubles import KMeansService

ROOT = str(Path(__file__).resolve().parents[2])
SQLITE = pytest.mark.parametrize("config", ["sqlite"], indirect=True)
REFUSED = "is a service's cache directory"


def built(tmp_path, **kw):
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, **kw))
    s.build_from_df(frame(600), verbose=0)
    return s


def listing(folder):
    folder = Path(folder)
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def freed(*refs):
    gc.collect()
    return all(r() is None for r in refs)


# ---------------------------------------------------------------- saves into cache folders


def _targets(a, b):
    return {
        "into its own folder": (a._cache_dir, None, False),
        "into a folder inside its own": (a._cache_dir / "sub", None, False),
        "over its own folder": (a._cache_dir.parent, a._cache_dir.name, True),
        "into another service's folder": (b._cache_dir, None, False),
        "over another service's folder": (b._cache_dir.parent, b._cache_dir.name, True),
    }


@pytest.mark.parametrize("where", ["into its own folder", "into a folder inside its own",
                                   "over its own folder", "into another service's folder",
                                   "over another service's folder"])
def test_a_save_into_a_live_cache_folder_is_refused_and_loses_nothing(config, tmp_path, where):
    a, b = built(tmp_path), built(tmp_path)
    dir_path, name, override = _targets(a, b)[where]
    before = {s._cache_dir: listing(s._cache_dir) for s in (a, b)}
    with pytest.raises(ValueError, match=REFUSED):
        a.save(str(dir_path), name=name, override=override)
    assert {s._cache_dir: listing(s._cache_dir) for s in (a, b)} == before
    # both services still work, and a save elsewhere outlives them
    expected = a.get_coreset()["w"]
    saved = a.save(str(tmp_path / "saves"))
    b.get_coreset()
    caches, refs = [a._cache_dir, b._cache_dir], [weakref.ref(a), weakref.ref(b)]
    del a, b
    assert freed(*refs)
    assert not any(c.exists() for c in caches) and listing(caches[0].parent) == []
    loaded = CoresetTreeServiceDTC.load(saved, working_directory=str(tmp_path / "again"))
    try:
        assert (loaded.get_coreset()["w"] == expected).all()
    finally:
        loaded._cleanup()


@pytest.mark.parametrize("level", ["cache root", "working directory"])
def test_an_override_of_a_folder_holding_live_cache_folders_is_refused(config, tmp_path, level):
    s = built(tmp_path)
    target = s._cache_dir.parent if level == "cache root" else s._cache_dir.parent.parent
    before = listing(target)
    with pytest.raises(ValueError, match="the cache directory of a running service"):
        s.save(str(target.parent), name=target.name, override=True)
    assert listing(target) == before
    s.get_coreset()
    s._cleanup()


def service_in_another_process(tmp_path, cache_dir=None):
    """Starts a child process holding a built service; returns (child, its cache folder, the
    path whose appearance lets it end, its result path)."""
    ready, release = str(tmp_path / "ready"), str(tmp_path / "release")
    result = str(tmp_path / "child.json")
    child = children.start(cache_child.hold_service, str(tmp_path), ready, release, cache_dir,
                           result_path=result)
    for _ in range(3000):
        if os.path.exists(ready) or not child.is_alive():
            break
        child.join(0.02)
    if not os.path.exists(ready):
        Path(release).touch()
        children.finish(child, result)
        raise AssertionError("the child process holds no service")
    return child, Path(Path(ready).read_text()), release, result


@SQLITE
def test_a_cache_folder_of_a_service_in_another_process_is_refused(config, tmp_path):
    child, other, release, result = service_in_another_process(tmp_path)
    try:
        before = listing(other)
        s = built(tmp_path)
        for dir_path, name, override in [(other, None, False),
                                         (other.parent, other.name, True)]:
            with pytest.raises(ValueError, match=REFUSED):
                s.save(str(dir_path), name=name, override=override)
        assert listing(other) == before
        s._cleanup()
    finally:
        Path(release).touch()
        code, _ = children.finish(child, result)
    assert code == 0 and not other.exists()


def in_memory_manager(config):
    """The in-memory form of the run's default data manager."""
    if config.data_manager == "sqlite":
        from quilmarest.data import DataManagerSqlite
        from quilmarest.data.common import DMSchemaSqlite

        return DataManagerSqlite(DMSchemaSqlite(in_memory=True))
    from quilmarest.data import DataManagerHDF5
    from quilmarest.data._hdf5 import DMSchemaHDF5

    return DataManagerHDF5(DMSchemaHDF5(in_memory=True))


def user_cached(config, tmp_path, folder, how, storage, rows=650, **kw):
    """A service whose cache directory is the user's `folder`, named `how`, built on `rows`
    rows (650 leave rows in the buffer; 0: not built)."""
    if how == "configured":
        config(cache_dir=str(folder))
    else:
        kw["cache_dir"] = str(folder)
    if storage == "in memory":
        kw["data_manager"] = in_memory_manager(config)
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, **kw))
    if rows:
        s.build_from_df(frame(rows), verbose=0)
    return s


def coreset_of(s):
    c = s.get_coreset()
    return {"ind": c["ind"].tolist(), "w": c["w"].tolist()}


def loaded_coreset(tmp_path, saved):
    """The coreset of the save at `saved`, loaded in a process of its own."""
    result = str(tmp_path / "loaded.json")
    code, out = children.run(cache_child.coreset_of_save, saved, str(tmp_path / "load_work"),
                             result_path=result)
    assert code == 0
    return out


# How the user names a service's cache folder, and where the service keeps its rows.
USER_NAMED = pytest.mark.parametrize("how, storage", [("cache_dir", "file"),
                                                      ("configured", "file"),
                                                      ("cache_dir", "in memory")])

USERS_TARGETS = {
    "into it": lambda f: (f, None, True),
    "inside it": lambda f: (f / "sub", "kept", True),
    "over it": lambda f: (f.parent, f.name, True),
    "over a folder holding it": lambda f: (f.parent.parent, f.parent.name, True),
}


@pytest.mark.filterwarnings("ignore::UserWarning")
@USER_NAMED
@pytest.mark.parametrize("saver, where", [("another service", w) for w in USERS_TARGETS] +
                         [("itself", "into it"), ("itself", "over it")])
def test_a_save_into_or_over_a_live_cache_folder_the_user_named_is_refused_and_loses_nothing(
        config, tmp_path, how, storage, saver, where):
    folder = tmp_path / "mine" / "my_cache"
    live = user_cached(config, tmp_path, folder, how, storage)
    other = built(tmp_path) if saver == "another service" else live
    expected = coreset_of(live)
    dir_path, name, override = USERS_TARGETS[where](folder)
    before = listing(tmp_path / "mine")
    with pytest.raises(ValueError, match="cache directory"):
        other.save(str(dir_path), name=name, override=override)
    assert listing(tmp_path / "mine") == before
    assert coreset_of(live) == expected
    # the live service goes on with its own rows, and its saves hold them
    live.partial_build_from_df(frame(300, seed=1), verbose=0)
    expected = coreset_of(live)
    assert loaded_coreset(tmp_path, live.save(str(tmp_path / "saves"))) == expected
    other._cleanup()
    live._cleanup()


@pytest.mark.filterwarnings("ignore::UserWarning")
@USER_NAMED
@pytest.mark.parametrize("where", ["into it", "inside it"])
def test_a_new_save_inside_a_live_cache_folder_the_user_named_is_kept_with_its_rows(
        config, tmp_path, how, storage, where):
    # A save that replaces nothing takes none of the service's files, and the service removes
    # only what it made: the save outlives it.
    folder = tmp_path / "mine" / "my_cache"
    live = user_cached(config, tmp_path, folder, how, storage)
    expected = coreset_of(live)
    dir_path = folder if where == "into it" else folder / "sub"
    saved = live.save(str(dir_path))
    assert coreset_of(live) == expected
    live.partial_build_from_df(frame(300, seed=1), verbose=0)
    assert coreset_of(live) != expected
    live._cleanup()
    assert loaded_coreset(tmp_path, saved) == expected


@pytest.mark.parametrize("where", ["over it", "over a folder holding it"])
def test_an_override_of_a_cache_folder_a_service_of_another_process_named_is_refused(
        config, tmp_path, where):
    folder = tmp_path / "theirs" / "their_cache"
    child, other, release, result = service_in_another_process(tmp_path, str(folder))
    try:
        assert other == folder
        before = listing(tmp_path / "theirs")
        s = built(tmp_path)
        dir_path, name, override = USERS_TARGETS[where](folder)
        with pytest.raises(ValueError, match="cache directory of a running service"):
            s.save(str(dir_path), name=name, override=override)
        assert listing(tmp_path / "theirs") == before
        s._cleanup()
    finally:
        Path(release).touch()
        code, _ = children.finish(child, result)
    assert code == 0


# ---------------------------------------------------------------- what a service owns


@pytest.mark.parametrize("how", ["cache_dir", "configured"])
def test_a_users_folder_named_like_a_cache_folder_keeps_the_users_files(config, tmp_path, how):
    mine = tmp_path / "coresettreeservicedtc_20240101"
    mine.mkdir()
    (mine / "my_notes.txt").write_text("keep me")
    if how == "configured":
        config(cache_dir=str(mine))
        s = built(tmp_path)
    else:
        s = built(tmp_path, cache_dir=str(mine))
    assert s._cache_dir == mine and len(list(mine.iterdir())) > 1  # its samples are in there
    ref = weakref.ref(s)
    del s
    assert freed(ref)
    assert (mine / "my_notes.txt").read_text() == "keep me"


@pytest.mark.parametrize("state", ["missing", "empty"])
def test_a_given_folder_with_the_services_pattern_that_held_nothing_goes_with_it(
        config, tmp_path, state):
    given = tmp_path / "coresettreeservicedtc_abcd1234"
    if state == "empty":
        given.mkdir()
    s = built(tmp_path, cache_dir=str(given))
    assert given.is_dir()
    ref = weakref.ref(s)
    del s
    assert freed(ref)
    assert not given.exists() and tmp_path.is_dir()


# a file of the user's named like a lock file too: it is looked at, never taken or removed
USERS_FILES = {"notes.txt": "keep me", "results/table.csv": "a,b\n1,2\n",
               "settings.lock": "[tool]\n"}


def put_users_files(folder):
    for rel, text in USERS_FILES.items():
        (folder / rel).parent.mkdir(parents=True, exist_ok=True)
        (folder / rel).write_text(text)


def holds_only_users_files(folder):
    return listing(folder) == sorted(set(USERS_FILES) | {"results"}) and \
        all((folder / rel).read_text() == text for rel, text in USERS_FILES.items())


@pytest.mark.filterwarnings("ignore::UserWarning")
@USER_NAMED
@pytest.mark.parametrize("state", ["fresh", "rows in the buffer, two trees"])
def test_a_cache_folder_the_user_named_keeps_the_files_the_user_put_in_it(
        config, tmp_path, how, storage, state):
    folder = tmp_path / "coresettreeservicedtc_abcd1234"  # absent at the start: the service's
    if state == "fresh":
        s = user_cached(config, tmp_path, folder, how, storage, rows=0)
    else:
        s = user_cached(config, tmp_path, folder, how, storage,
                        optimized_for=["training", "cleaning"])
    folder.mkdir(exist_ok=True)
    put_users_files(folder)
    made = set(listing(folder)) - set(USERS_FILES) - {"results"}
    if storage == "file":
        assert made  # the service's own files are there too
    ref = weakref.ref(s)
    del s
    assert freed(ref)
    assert holds_only_users_files(folder)


def test_a_folder_shared_with_a_live_service_is_kept_with_one_warning(config, tmp_path,
                                                                       monkeypatch):
    import quilmarest.services._svcbase as svcbase

    shared = tmp_path / "coresettreeservicedtc_shared01"
    config(cache_dir=str(shared))
    first = built(tmp_path)  # found the folder missing: its own
    second = built(tmp_path)  # shares it, with a database of its own name
    seen = []
    monkeypatch.setattr(svcbase, "user_warning", seen.append)
    expected = second.get_coreset()["w"]
    ref = weakref.ref(first)
    del first
    assert freed(ref)
    assert len(seen) == 1 and seen[0].startswith(f"Failed to remove cache {shared} (it holds ")
    assert (second.get_coreset()["w"] == expected).all()
    second._cleanup()
    assert shared.is_dir()  # nobody's to remove any more: kept


@SQLITE
def test_a_forked_child_never_removes_its_parents_cache_folder(config, tmp_path):
    s = built(tmp_path)
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            s.data_manager = None  # the parent's manager is not the child's to close
            s._cleanup()
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    assert listing(s._cache_dir) and s.get_coreset()["w"].sum() > 0
    cache = s._cache_dir
    s._cleanup()
    assert not cache.exists()


# ---------------------------------------------------------------- nothing left behind


def test_a_plotted_service_is_freed_with_its_cache_folder(config, tmp_path):
    s = built(tmp_path)
    path = s.plot(str(tmp_path / "plots"))
    cache, ref = s._cache_dir, weakref.ref(s)
    del s
    assert freed(ref)
    assert not cache.exists() and listing(cache.parent) == []
    assert os.path.isfile(path)


EXIT_RUN = """
import json, sys
sys.path.insert(0, {root!r})
from pathlib import Path
from tests.services.realdata import dtc_kwargs, frame
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

args = json.loads(sys.argv[1])
s = CoresetTreeServiceDTC(**dtc_kwargs(Path(args["tmp"]), working_directory=None,
                                       **args["kw"]))
s.build_from_df(frame(600), verbose=0)
if args["plot"]:
    s.plot(args["plot"])
if args["pin"]:
    # a reference no finaliser ever drops, as a library's cache may hold one
    import ctypes
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(s))
print(json.dumps(str(s._cache_dir)))
KEPT = [s]  # alive when the program ends
"""


def run_to_exit(tmp_path, plot=None, pin=False, **kw):
    """Runs a program that ends with a built service alive; returns its cache folder."""
    args = json.dumps({"tmp": str(tmp_path), "plot": plot, "pin": pin, "kw": kw})
    done = subprocess.run([sys.executable, "-c", EXIT_RUN.format(root=ROOT), args],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return Path(json.loads(done.stdout.strip().splitlines()[-1]))


@SQLITE
@pytest.mark.parametrize("plot, pin", [(False, False), (True, False), (False, True)],
                         ids=["kept", "plotted", "never freed"])
def test_at_the_end_of_a_program_nothing_is_left_in_its_directory(config, tmp_path, plot, pin):
    cache = run_to_exit(tmp_path, plot=str(tmp_path / "plots") if plot else None, pin=pin)
    # the shared cache root stays, empty
    assert cache.parent == tmp_path / ".quilmarest_cache" and listing(cache.parent) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == \
        sorted([".quilmarest_cache", "config.ini"] + (["plots"] if plot else []))


@SQLITE
def test_at_the_end_of_a_program_a_users_folder_keeps_the_users_files(config, tmp_path):
    mine = tmp_path / "coresettreeservicedtc_20240101"
    mine.mkdir()
    (mine / "my_notes.txt").write_text("keep me")
    assert run_to_exit(tmp_path, cache_dir=str(mine)) == mine
    assert (mine / "my_notes.txt").read_text() == "keep me"


PROGRAM = str(Path(__file__).with_name("exit_program.py"))


def run_program(tmp_path, config, **args):
    """Runs `exit_program` in `tmp_path` on the run's data manager; returns its report."""
    args.update(report=str(tmp_path / "report.json"), kind=config.data_manager)
    done = subprocess.run([sys.executable, PROGRAM, json.dumps(args)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    return json.loads((tmp_path / "report.json").read_text())


def left_at_the_end(tmp_path):
    """What the program left in its directory besides its saves; its cache root is empty."""
    assert listing(tmp_path / ".quilmarest_cache") == []
    return sorted(p.name for p in tmp_path.iterdir() if "saves" not in p.name)


@SQLITE
@pytest.mark.parametrize("storage", ["file", "in memory"])
def test_at_the_end_of_a_program_a_cache_folder_it_named_keeps_the_files_the_user_put_in_it(
        config, tmp_path, storage):
    folder = tmp_path / "coresettreeservicedtc_abcd1234"
    report = run_program(tmp_path, config, storage=storage, cache_dir=str(folder),
                         put_files=USERS_FILES)
    assert report["cache dirs"]["rows in the buffer"] == str(folder)
    assert holds_only_users_files(folder)


@pytest.mark.parametrize("hook, storage", [("before", "file"), ("after", "file"),
                                           ("after", "in memory")])
def test_a_programs_exit_hooks_use_its_services_and_then_their_folders_go(config, tmp_path,
                                                                          hook, storage):
    states = ["rows in the buffer", "loaded"]
    report = run_program(tmp_path, config, hook=hook, storage=storage, states=states)
    for state in states:
        seen = report["in hook"][state]
        assert "error" not in seen, seen
        assert seen["coreset"] == report["before"][state] and seen["loaded"] == seen["coreset"]
        assert seen["predicted"] == 10 and seen["grew"] and seen["grew in jobs"]
        assert seen["threads started"] == []
    assert left_at_the_end(tmp_path) == [".quilmarest_cache", "config.ini", "report.json"]


def check_the_parent_is_whole(tmp_path, config, child, storage):
    report = run_program(tmp_path, config, child=child, storage=storage)
    assert report["child exit code"] == 0
    after = report["after child"]
    # the parent's folder, lock file and database are as they were, its lock still held
    assert after["same files"] and after["same coreset"]
    assert after["lock held"] is (True if storage == "file" else None)
    assert "error" not in after["uses"], after["uses"]
    assert left_at_the_end(tmp_path) == [".quilmarest_cache", "config.ini", "report.json"]


@pytest.mark.parametrize("storage", ["file", "in memory"])
def test_a_forked_child_that_ends_removes_nothing_of_its_parents(config, tmp_path, storage):
    # the child drops its copies of the parent's services and ends as a program does
    check_the_parent_is_whole(tmp_path, config, "os.fork", storage)


@SQLITE
@pytest.mark.parametrize("child", ["fork", "forkserver", "spawn", "joblib"])
def test_a_child_process_that_ends_removes_nothing_of_its_parents(config, tmp_path, child):
    # the child makes and drops a service of its own in the same directories
    check_the_parent_is_whole(tmp_path, config, child, "file")


@pytest.mark.parametrize("other", ["another service's folder", "a user's file"])
def test_the_cache_root_stays_with_what_else_it_holds(config, tmp_path, other):
    a = built(tmp_path)
    root = a._cache_dir.parent
    b = built(tmp_path) if other == "another service's folder" else None
    if b is None:
        (root / "mine.txt").write_text("x")
    refs = [weakref.ref(a)]
    del a
    assert freed(*refs) and root.is_dir()
    if b is not None:
        refs.append(weakref.ref(b))
        del b
        assert freed(*refs) and root.is_dir() and listing(root) == []
    else:
        assert listing(root) == ["mine.txt"]


def test_a_cache_root_removed_meanwhile_is_made_again(config, tmp_path, monkeypatch):
    root = tmp_path / ".quilmarest_cache"
    real_mkdir, vanished = os.mkdir, []

    def vanishing(path, *args, **kw):
        # another program removes the empty root just before
        if not vanished and os.path.dirname(os.fspath(path)) == str(root):
            vanished.append(path)
            os.rmdir(root)
        return real_mkdir(path, *args, **kw)

    monkeypatch.setattr(_owners.os, "mkdir", vanishing)
    made = KMeansService._make_cache_dir(tmp_path)
    assert vanished and made.is_dir() and made.parent == root


# ---------------------------------------------------------------- loads


@SQLITE
def test_a_saved_file_larger_than_its_record_is_refused_before_it_is_copied(config, tmp_path):
    s = built(tmp_path)
    saved = s.save(str(tmp_path / "saves"))
    s._cleanup()
    db = Path(saved) / "quilmarest_samples.db"
    recorded = db.stat().st_size
    os.truncate(db, 4 << 30)  # sparse: 4 GiB on no disk space
    work = tmp_path / "load_work"
    says = f"holds 4,294,967,296 bytes where its save recorded {recorded:,}"
    with pytest.raises(DamagedSaveError, match=says):
        CoresetTreeServiceDTC.load(saved, working_directory=str(work))
    assert not work.exists() or listing(work) in ([], [".quilmarest_cache"])
    # a process that cannot write a file past 64 MiB gets the same refusal: nothing was copied
    result = str(tmp_path / "child.json")
    code, out = children.run(cache_child.load_with_small_files, saved, str(work), 64 << 20,
                             result_path=result)
    assert code == 0 and out[0] == "DamagedSaveError" and says in out[1]
    assert not work.exists() or listing(work) in ([], [".quilmarest_cache"])
