"""What a service's end removes and what it never does: its own cache folder goes, at `del` and
at the process's end (after a plot too, and after the program's own exit hooks, which still find
it whole), while the shared cache root stays, even empty; a user's folder and the user's files in
it, a save, and another service's folder stay, and a forked child removes nothing of its
parent's. Saves into or over a live service's cache folder are refused, whoever named it. A
database a service left at its default name in a folder the user named is reused by the next
program's service, a user's file of that name never. Also the size check of a load before it
copies a file, and loads of saves whose database carries the package's mark or not."""

import contextlib
import gc
import json
import os
import shutil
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
    try:
        children.appeared(ready, child, "the child process's service")
    except BaseException:
        Path(release).touch()
        children.finish(child, result)
        raise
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
USER_NAMED_CASES = [("cache_dir", "file"), ("configured", "file"), ("cache_dir", "in memory")]
USER_NAMED = pytest.mark.parametrize("how, storage", USER_NAMED_CASES)


def stored_name(s):
    """The name of the file the service's data manager keeps its rows in (None in memory)."""
    schema = s.data_manager.schema
    path = None if schema.in_memory else getattr(schema, "db_file", None) or schema.h5_file
    return None if path is None else os.path.basename(path)


# Overriding saves onto what a live service keeps in a cache folder its user named: the folder,
# a folder holding it, and its database with the files beside it.
USERS_TARGETS = {
    "over it": lambda f, db: (f.parent, f.name),
    "over a folder holding it": lambda f, db: (f.parent.parent, f.parent.name),
    "over its database": lambda f, db: (f, db),
    "over its lock file": lambda f, db: (f, db + ".lock"),
    "over a journal beside its database": lambda f, db: (f, db + "-journal"),
}
FILES_ONLY = ("over its database", "over its lock file", "over a journal beside its database")


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("how, storage, saver, where", [
    (how, storage, saver, where) for how, storage in USER_NAMED_CASES
    for saver in ("another service", "itself") for where in USERS_TARGETS
    if storage == "file" or where not in FILES_ONLY])
def test_an_override_of_a_live_cache_folder_the_user_named_or_its_files_is_refused_and_loses_nothing(
        config, tmp_path, how, storage, saver, where):
    folder = tmp_path / "mine" / "my_cache"
    live = user_cached(config, tmp_path, folder, how, storage)
    other = built(tmp_path) if saver == "another service" else live
    expected = coreset_of(live)
    dir_path, name = USERS_TARGETS[where](folder, stored_name(live))
    before = listing(tmp_path / "mine")
    with pytest.raises(ValueError, match="cache directory|a running service works with"):
        other.save(str(dir_path), name=name, override=True)
    assert listing(tmp_path / "mine") == before
    assert coreset_of(live) == expected
    # the live service goes on with its own rows, and its saves hold them
    live.partial_build_from_df(frame(300, seed=1), verbose=0)
    expected = coreset_of(live)
    assert loaded_coreset(tmp_path, live.save(str(tmp_path / "saves"))) == expected
    other._cleanup()
    live._cleanup()


# Saves in a live cache folder its user named that touch nothing the service made there:
# (folder to save in, name, override).
USERS_OWN_TARGETS = {
    "a new save in it": lambda f: (f, None, False),
    "a new save in a folder inside it": lambda f: (f / "sub", None, False),
    "over a save of the user's in it": lambda f: (f, "model", True),
    "over a save in a folder inside it": lambda f: (f / "sub", "kept", True),
}


@pytest.mark.filterwarnings("ignore::UserWarning")
@USER_NAMED
@pytest.mark.parametrize("where", list(USERS_OWN_TARGETS))
def test_a_save_in_a_live_cache_folder_the_user_named_is_kept_with_its_rows(
        config, tmp_path, how, storage, where):
    # A save that replaces nothing the service made takes none of its files, and the service
    # removes only what it made: the save outlives it.
    folder = tmp_path / "mine" / "my_cache"
    live = user_cached(config, tmp_path, folder, how, storage)
    dir_path, name, override = USERS_OWN_TARGETS[where](folder)
    if override:  # an earlier save of the user's is there, and goes
        live.save(str(dir_path), name=name, override=True)
        live.partial_build_from_df(frame(100, seed=3), verbose=0)
    expected = coreset_of(live)
    service_files = {p: (folder / p).stat().st_size for p in listing(folder)
                     if stored_name(live) and p.startswith(stored_name(live))}
    saved = live.save(str(dir_path), name=name, override=override)
    assert {p: (folder / p).stat().st_size for p in service_files} == service_files
    assert coreset_of(live) == expected
    live.partial_build_from_df(frame(300, seed=1), verbose=0)
    assert coreset_of(live) != expected
    live._cleanup()
    assert loaded_coreset(tmp_path, saved) == expected


@pytest.mark.filterwarnings("ignore::UserWarning")
@USER_NAMED
def test_an_override_in_the_working_directory_the_user_named_as_cache_folder_is_allowed(
        config, tmp_path, how, storage):
    # the cache folder is the working directory, named relatively
    live = user_cached(config, tmp_path, ".", how, storage)
    assert live._cache_dir == tmp_path
    first = coreset_of(live)
    saved = live.save(".", name="model", override=True)
    live.partial_build_from_df(frame(300, seed=1), verbose=0)
    expected = coreset_of(live)
    assert live.save(".", name="model", override=True) == saved
    assert loaded_coreset(tmp_path, saved) == expected != first
    live._cleanup()
    # a plain-named folder outlives its service with everything in it: the save too
    assert loaded_coreset(tmp_path, saved) == expected


@pytest.mark.parametrize("where", ["over it", "over a folder holding it", "over its database",
                                   "over its lock file"])
def test_an_override_of_a_cache_folder_a_service_of_another_process_named_is_refused(
        config, tmp_path, where):
    folder = tmp_path / "theirs" / "their_cache"
    child, other, release, result = service_in_another_process(tmp_path, str(folder))
    try:
        assert other == folder
        db = [n[:-len(".lock")] for n in os.listdir(folder) if n.endswith(".lock")][0]
        before = listing(tmp_path / "theirs")
        s = built(tmp_path)
        dir_path, name = USERS_TARGETS[where](folder, db)
        with pytest.raises(ValueError, match="cache directory of a running service|a running "
                                             "service works with"):
            s.save(str(dir_path), name=name, override=True)
        assert listing(tmp_path / "theirs") == before
        s._cleanup()
    finally:
        Path(release).touch()
        code, _ = children.finish(child, result)
    assert code == 0


@USER_NAMED
def test_a_relative_cache_folder_stays_where_it_was_when_the_directory_changes(
        config, tmp_path, how, storage):
    if how == "configured":
        config(cache_dir="rel_cache")
    out = children.run(cache_child.grown_elsewhere, storage, config.data_manager,
                       "configured" if how == "configured" else "cache_dir",
                       result_path=str(tmp_path / "moved.json"))
    assert out[0] == 0, out
    got = out[1]
    assert got["cache"] == str(tmp_path / "rel_cache") and got["elsewhere"] == []
    assert got["moved"] == got["still"] and got["moved"][1] == [900, 900]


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


# Files of the user's, some named like a lock file or like what a service makes in its cache
# folder (its spool, its owner record, the staging folders of its saves): they are looked at,
# never taken, written over or removed.
USERS_FILES = {"notes.txt": "keep me", "results/table.csv": "a,b\n1,2\n",
               "settings.lock": "[tool]\n", "spool/batch.txt": "my batch",
               ".quilmarest_owner": "me\n", "save_~mine/data.txt": "mine"}


def put_users_files(folder):
    for rel, text in USERS_FILES.items():
        (folder / rel).parent.mkdir(parents=True, exist_ok=True)
        (folder / rel).write_text(text)


def users_listing():
    return {str(p) for rel in USERS_FILES for p in [Path(rel), *Path(rel).parents]
            if str(p) != "."}


def holds_only_users_files(folder, also=()):
    return listing(folder) == sorted(users_listing() | set(also)) and \
        all((folder / rel).read_text() == text for rel, text in USERS_FILES.items())


@pytest.mark.filterwarnings("ignore::UserWarning")
@USER_NAMED
@pytest.mark.parametrize("state", ["fresh", "rows in the buffer, two trees"])
def test_a_cache_folder_the_user_named_keeps_the_files_the_user_put_in_it(
        config, tmp_path, how, storage, state):
    folder = tmp_path / "coresettreeservicedtc_abcd1234"  # absent at the start: the service's
    s = user_cached(config, tmp_path, folder, how, storage, rows=0,
                    optimized_for=["training", "cleaning"])
    folder.mkdir(exist_ok=True)
    put_users_files(folder)
    saves = set()
    if state != "fresh":
        # the build spools its batches beside the user's "spool", and the user saves the
        # service under the name of a load's copy
        s.build_from_df(frame(650), verbose=0)
        expected = coreset_of(s)
        saved = s.save(str(folder), name="saved_service", override=True)
        saves = {p for p in listing(folder) if p.split(os.sep)[0] == "saved_service"}
    made = set(listing(folder)) - users_listing() - saves
    if storage == "file":
        assert made  # the service's own files are there too
    ref = weakref.ref(s)
    del s
    assert freed(ref)
    assert holds_only_users_files(folder, also=saves)
    if saves:
        assert loaded_coreset(tmp_path, saved) == expected


# The names a service's data managers take by default in a cache folder.
DEFAULT_FILES = {"sqlite": "quilmarest_samples.db", "hdf5": "quilmarest_samples.h5"}


def _their_databases(folder, saved, locks=True, mark=None):
    """A SQLite database with a table "samples" and an HDF5 file with a group "rows" (with an
    application id `mark` of another program), with lock files of the user's beside them."""
    import sqlite3

    import h5py
    import numpy as np

    with contextlib.closing(sqlite3.connect(folder / DEFAULT_FILES["sqlite"])) as db:
        if mark is not None:
            db.execute(f"PRAGMA application_id={mark}")
        db.execute("CREATE TABLE samples (name TEXT)")
        db.executemany("INSERT INTO samples VALUES (?)", [("mine",), ("yours",)])
        db.commit()
    with h5py.File(folder / DEFAULT_FILES["hdf5"], "w") as f:
        f.create_group("rows").create_dataset("x", data=np.arange(5))
        if mark is not None:
            f.attrs["application_id"] = np.uint32(mark)
    if locks:
        for name in DEFAULT_FILES.values():
            (folder / f"{name}.lock").write_text("my notes on the samples\n")


def _links(folder, saved):
    # one to the database of a save the package wrote (it carries the package's mark), one to
    # nothing
    for name in DEFAULT_FILES.values():
        os.symlink(saved / name, folder / name)


# What a user keeps at the names a service's data manager takes by default.
USERS_DEFAULT_FILES = {
    "their databases and lock files": _their_databases,
    "their databases": lambda f, saved: _their_databases(f, saved, locks=False),
    "databases of another program": lambda f, saved: _their_databases(f, saved, False, 0x47504B47),
    "text": lambda f, saved: [(f / n).write_text("not a database\n") for n in DEFAULT_FILES.values()],
    "empty files": lambda f, saved: [(f / n).touch() for n in DEFAULT_FILES.values()],
    "links": _links,
}


def users_files_named_like_the_services(tmp_path, folder, at_default):
    """Fills `folder` with files of the user's named as a service names its own: the files
    `at_default` (a key of USERS_DEFAULT_FILES) at its data managers' default names, lock
    files, a spool, an owner record, a staging folder and a plain save at "saved_service".
    Returns the bytes of every file, and the save with its coreset."""
    folder.mkdir(parents=True)
    put_users_files(folder)
    other = built(tmp_path)
    saved = other.save(str(folder), name="saved_service", override=True)
    expected = coreset_of(other)
    other._cleanup()
    USERS_DEFAULT_FILES[at_default](folder, Path(saved))
    users = {rel: (folder / rel).read_bytes() for rel in listing(folder)
             if (folder / rel).is_file()}
    links = {rel: os.readlink(folder / rel) for rel in listing(folder)
             if (folder / rel).is_symlink()}
    return users, links, saved, expected


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("at_default, end", [
    *[(users, "dropped") for users in USERS_DEFAULT_FILES],
    ("their databases and lock files", "at the end of the program")])
def test_a_users_files_named_like_the_services_own_are_never_taken_over(config, tmp_path,
                                                                        at_default, end):
    folder = tmp_path / "coresettreeservicedtc_abcd1234"
    users, links, saved, expected = users_files_named_like_the_services(tmp_path, folder,
                                                                        at_default)
    kw = {"cache_dir": str(folder), "optimized_for": ["training", "cleaning"]}
    if end == "dropped":
        s = built(tmp_path, **kw)
        stored = stored_name(s)
        ref = weakref.ref(s)
        del s
        assert freed(ref)
    else:
        assert run_to_exit(tmp_path, **kw) == folder
        stored = None
    left = {rel: (folder / rel).read_bytes() for rel in listing(folder)
            if (folder / rel).is_file()}
    # the service kept its rows under a free name of its own, which nobody else would find:
    # it went with the service (the folder held files when it started, so it stays)
    assert {rel for rel in left if rel not in users} == set()
    assert stored is None or stored.startswith("quilmarest_samples_")
    assert {rel: left.get(rel) for rel in users} == users
    assert {rel: os.readlink(folder / rel) for rel in links} == links
    assert loaded_coreset(tmp_path, saved) == expected


@pytest.mark.parametrize("lock, taken", [("my notes\n", False),
                                         ("a claim of a process that is gone", True)])
def test_a_lock_file_beside_a_named_database_is_taken_only_when_a_claim_wrote_it(
        config, tmp_path, lock, taken):
    from quilmarest.data import DataManagerHDF5, DataManagerSqlite
    from quilmarest.data._hdf5 import DMSchemaHDF5
    from quilmarest.data.common import DMSchemaSqlite

    kind = config.data_manager
    path = tmp_path / f"mine.{kind}"
    if taken:
        gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                              capture_output=True, text=True).stdout.strip()
        lock = json.dumps(dict(_owners.this_process(), pid=int(gone)))
    Path(f"{path}.lock").write_text(lock)

    def make():
        if kind == "sqlite":
            return DataManagerSqlite(DMSchemaSqlite(db_file=str(path)))
        return DataManagerHDF5(DMSchemaHDF5(h5_file=str(path)))

    if not taken:
        with pytest.raises(_owners.FileNameTakenError, match=f"The lock file {path}.lock of "):
            make()
        assert Path(f"{path}.lock").read_text() == lock
        return
    s = built(tmp_path, data_manager=make())
    assert s.get_coreset()["w"].sum() > 0
    s._cleanup()
    assert not Path(f"{path}.lock").exists() and path.exists()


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


# ---------------------------------------------------------------- a database left for the next


def stored_ids(path):
    """The sample ids stored in the database file `path` that a service left."""
    import sqlite3

    from quilmarest.data._hdf5 import H5RowStore

    if path.suffix == ".db":
        # read as an unchanging file: nothing is made beside it
        with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro&immutable=1",
                                                uri=True)) as db:
            key = [c[1] for c in db.execute("PRAGMA table_info(samples)") if c[5]][0]
            return sorted(row[0] for row in db.execute(f'SELECT "{key}" FROM samples'))
    # read from a copy: opening the file itself for the store would change it
    import shutil
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, path.name)
        shutil.copyfile(path, copy)
        store = H5RowStore(lambda: copy)
        try:
            store.open_existing()
            return sorted(store.read(None, ("ind",))["ind"].tolist())
        finally:
            store.close()


# A plain-named cache folder, and how the user names it: the working directory itself, given
# relatively, or a folder given or configured.
@pytest.mark.parametrize("how, folder", [("cache_dir", "."), ("cache_dir", "runs"),
                                         ("configured", "runs")])
def test_programs_run_one_after_another_on_one_cache_folder_reuse_one_database(
        config, tmp_path, how, folder):
    default = DEFAULT_FILES[config.data_manager]
    kw = {}
    if how == "configured":
        config(cache_dir=folder)
    else:
        kw["cache_dir"] = folder
    where = (tmp_path / folder).resolve()
    for run in range(3):
        first_id = 10_000 * run
        assert run_to_exit(tmp_path, first_id=first_id, **kw) == where
        # the one database the folder holds has the rows of the last program only
        assert sorted(n for n in os.listdir(where) if n.startswith("quilmarest_samples")) == \
            [default]
        ids = stored_ids(where / default)
        assert ids and first_id <= ids[0] and ids[-1] < first_id + 600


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
rows = frame(600)
if args["first_id"] is not None:  # ids of its own, from first_id on
    from quilmarest.data.common import IndexField, TargetField
    rows.insert(0, "id", range(args["first_id"], args["first_id"] + len(rows)))
    args["kw"]["data_params"] = dict(target=TargetField("y"), index=IndexField("id"))
s = CoresetTreeServiceDTC(**dtc_kwargs(Path(args["tmp"]), working_directory=None,
                                       **args["kw"]))
s.build_from_df(rows, verbose=0)
if args["plot"]:
    s.plot(args["plot"])
if args["pin"]:
    # a reference no finaliser ever drops, as a library's cache may hold one
    import ctypes
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(s))
print(json.dumps(str(s._cache_dir)))
KEPT = [s]  # alive when the program ends
"""


def run_to_exit(tmp_path, plot=None, pin=False, first_id=None, **kw):
    """Runs a program that ends with a built service alive (its sample ids from `first_id`
    on, when given); returns its cache folder."""
    args = json.dumps({"tmp": str(tmp_path), "plot": plot, "pin": pin, "kw": kw,
                       "first_id": first_id})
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


# The first step of making a folder in the cache root, and how another program removes the
# root just before it: the empty root (before the record beside the folder is written), or the
# root with what it holds (before the folder itself is made).
ROOT_GOES = {"before the record beside the folder": ("open", os.rmdir),
             "before the folder itself": ("mkdir", shutil.rmtree)}


@pytest.mark.parametrize("when", list(ROOT_GOES))
def test_a_cache_root_removed_meanwhile_is_made_again(config, tmp_path, monkeypatch, when):
    root = tmp_path / ".quilmarest_cache"
    step, remove = ROOT_GOES[when]
    real, vanished = getattr(os, step), []

    def vanishing(path, *args, **kw):
        # another program removes the root just before
        if not vanished and os.path.dirname(os.fspath(path)) == str(root):
            vanished.append(path)
            remove(root)
        return real(path, *args, **kw)

    monkeypatch.setattr(_owners.os, step, vanishing)
    made = KMeansService._make_cache_dir(tmp_path)
    monkeypatch.undo()
    assert vanished and made.is_dir() and made.parent == root
    assert sorted(os.listdir(root)) == [made.name]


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


@pytest.mark.parametrize("mark", ["its own", "none (saved before files were marked)"])
def test_a_save_loads_and_goes_on_whether_its_database_carries_the_mark_or_not(
        config, tmp_path, mark):
    from quilmarest.data._hdf5 import made_here as h5_made_here
    from quilmarest.data.sql import _made_here as sqlite_made_here
    from quilmarest.services import _savedir

    s = built(tmp_path, cache_dir=str(tmp_path / "runs"))
    expected = coreset_of(s)
    saved = Path(s.save(str(tmp_path / "saves")))
    s._cleanup()
    db = saved / DEFAULT_FILES[config.data_manager]
    made_here = sqlite_made_here if config.data_manager == "sqlite" else h5_made_here
    assert made_here(str(db))  # the copy carries the mark of the file it copies
    if mark != "its own":
        if config.data_manager == "sqlite":
            import sqlite3

            with contextlib.closing(sqlite3.connect(db)) as con:
                con.execute("PRAGMA application_id=0")
        else:
            import h5py

            with h5py.File(db, "a") as f:
                del f.attrs["application_id"]
        _savedir.write_record(str(saved))
        assert not made_here(str(db))
    loaded = CoresetTreeServiceDTC.load(str(saved), working_directory=str(tmp_path / "again"))
    try:
        assert coreset_of(loaded) == expected
        loaded.partial_build_from_df(frame(300, seed=1), verbose=0)
        assert coreset_of(loaded) != expected
    finally:
        loaded._cleanup()


def test_a_service_given_a_saves_folder_as_its_cache_leaves_the_save_whole(config, tmp_path):
    # the save's database carries the package's mark and nobody holds it; it is still the save's
    first = built(tmp_path, cache_dir=str(tmp_path / "runs"))
    expected = coreset_of(first)
    saved = Path(first.save(str(tmp_path / "saves")))
    first._cleanup()
    before = {rel: (saved / rel).read_bytes() for rel in listing(saved)}
    s = built(tmp_path, cache_dir=str(saved))
    try:
        assert coreset_of(s)["ind"]
        assert {rel: (saved / rel).read_bytes() for rel in before} == before
    finally:
        s._cleanup()
    loaded = CoresetTreeServiceDTC.load(str(saved), working_directory=str(tmp_path / "again"))
    try:
        assert coreset_of(loaded) == expected
    finally:
        loaded._cleanup()
