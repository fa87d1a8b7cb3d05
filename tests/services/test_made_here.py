"""A file or folder is reused or removed only when the package shows it made that very entry in
that place: a user's copy of a database at the default name (from a save, over the file
itself, or with a copy of the whole folder) and a killed run's folder the user moved or copied
out are never taken; a database a service took at a name of its own goes with it, so databases
do not pile up; a data manager that closed its file keeps it while its service lives; and what
a live service uses in another program's folder (a database whose lock file is gone, a folder
whose owner record names it) outlives that program's end, in the package's sweep and the
native one alike."""

import inspect
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from quilmarest.data import _owners
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .folder_program import represented
from .realdata import dtc_kwargs, frame
from .test_cache_folders import DEFAULT_FILES, _their_databases, in_memory_manager, listing

PROGRAM = str(Path(__file__).with_name("owners_program.py"))
SQLITE = pytest.mark.parametrize("config", ["sqlite"], indirect=True)
LIMIT = 120


def start_program(tmp_path, name="program", **args):
    args.setdefault("work", str(tmp_path / "work"))
    args["report"] = str(tmp_path / f"{name}.json")
    proc = subprocess.Popen([sys.executable, PROGRAM, json.dumps(args)], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return proc, args["report"]


def run_program(tmp_path, **args):
    """Runs `owners_program` to its end; returns its report."""
    proc, report = start_program(tmp_path, **args)
    _, err = proc.communicate(timeout=LIMIT)
    assert proc.returncode == (3 if args.get("end") == "killed" else 0), err
    return json.loads(Path(report).read_text())


def wait_for_report(proc, report):
    deadline = time.monotonic() + LIMIT
    while not os.path.exists(report):
        if proc.poll() is not None:
            pytest.fail(f"the program ended early:\n{proc.stderr.read()[-4000:]}")
        assert time.monotonic() < deadline, "the program did not get there in time"
        time.sleep(0.02)
    return json.loads(Path(report).read_text())


def contents(folder):
    """Every entry under `folder`: the bytes of each file, None for a folder."""
    folder = Path(folder)
    return {rel: None if (folder / rel).is_dir() else (folder / rel).read_bytes()
            for rel in listing(folder)}


def databases(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("quilmarest_samples"))


def two_trees(tmp_path, **kw):
    return CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, optimized_for=["training", "cleaning"],
                                              **kw))


# ---------------------------------------------------------------- databases at the default name


def _from_a_save(tmp_path, default):
    s = two_trees(tmp_path)
    s.build_from_df(frame(300), verbose=0)
    saved = Path(s.save(str(tmp_path / "saves")))
    s._cleanup()
    (tmp_path / "mine").mkdir()
    shutil.copyfile(saved / default, tmp_path / "mine" / default)
    return tmp_path / "mine"


def _over_the_left_one(tmp_path, default):
    run_program(tmp_path, cache_dir="runs")
    other = _from_a_save(tmp_path, default) / default
    # written over the file itself: same inode, another content
    inode = os.stat(tmp_path / "runs" / default).st_ino
    shutil.copyfile(other, tmp_path / "runs" / default)
    assert os.stat(tmp_path / "runs" / default).st_ino == inode
    return tmp_path / "runs"


def _the_folder_copied_whole(tmp_path, default):
    run_program(tmp_path, cache_dir="runs")
    shutil.copytree(tmp_path / "runs", tmp_path / "mine", symlinks=True)
    return tmp_path / "mine"


def _the_folder_moved(tmp_path, default):
    run_program(tmp_path, cache_dir="runs")
    os.rename(tmp_path / "runs", tmp_path / "mine")
    return tmp_path / "mine"


USERS_COPIES = {"a save's database copied in": _from_a_save,
                "a left database written over in place": _over_the_left_one,
                "the folder of a run copied whole": _the_folder_copied_whole,
                "the folder of a run moved": _the_folder_moved}


@pytest.mark.parametrize("copy", list(USERS_COPIES))
def test_a_users_copy_of_a_database_at_the_default_name_is_never_taken_over(config, tmp_path,
                                                                           copy):
    default = DEFAULT_FILES[config.data_manager]
    folder = USERS_COPIES[copy](tmp_path, default)
    users = contents(folder)
    inode = os.stat(folder / default).st_ino
    report = run_program(tmp_path, cache_dir=str(folder))
    # the service took a free name of its own, which went with it; the copy is as it was
    assert os.path.basename(report["stored"][0]).startswith("quilmarest_samples_")
    assert contents(folder) == users and os.stat(folder / default).st_ino == inode


def test_the_database_a_program_left_is_taken_over_only_while_it_is_the_same_file(config,
                                                                                 tmp_path):
    default = DEFAULT_FILES[config.data_manager]
    first = run_program(tmp_path, cache_dir="runs")["stored"][0]
    assert os.path.basename(first) == default
    # the next program proves the file the same and takes it over
    assert run_program(tmp_path, cache_dir="runs")["stored"][0] == first
    assert databases(tmp_path / "runs") == [default]
    # a killed program never let go of it: nothing shows the file is the one made there
    run_program(tmp_path, cache_dir="runs", end="killed")
    left = contents(tmp_path / "runs")
    report = run_program(tmp_path, cache_dir="runs")
    assert os.path.basename(report["stored"][0]).startswith("quilmarest_samples_")
    assert contents(tmp_path / "runs") == left


def _led_to_a_copy(tmp_path, real):
    shutil.copytree(real, tmp_path / "other", symlinks=True)


def _led_to_the_folder_moved(tmp_path, real):
    os.rename(real, tmp_path / "other")


@pytest.mark.parametrize("then", [_led_to_a_copy, _led_to_the_folder_moved],
                         ids=["a copy of the folder", "the folder moved"])
def test_a_cache_folder_named_by_a_link_reuses_its_database_as_the_folder_itself_does(
        config, tmp_path, then):
    default = DEFAULT_FILES[config.data_manager]
    real, link = tmp_path / "runs", tmp_path / "link"
    real.mkdir()
    os.symlink("runs", link)
    # named by the link or by the folder itself, one database is reused
    for name in ("link", "link", "runs", "link"):
        stored = run_program(tmp_path, cache_dir=name)["stored"][0]
        assert os.path.basename(stored) == default
    assert databases(real) == [default]
    # the link leads to another folder now, holding what the first one held: not the folder
    # the record names, so the database there is never taken over
    then(tmp_path, real)
    os.unlink(link)
    os.symlink("other", link)
    users = contents(tmp_path / "other")
    report = run_program(tmp_path, cache_dir="link")
    assert os.path.basename(report["stored"][0]).startswith("quilmarest_samples_")
    assert contents(tmp_path / "other") == users


def user_commits(db, ready, release):
    """A user's program: it writes a table of its own into the database `db` and commits,
    then, its connection open, waits for `release` or (with None) ends at once."""
    import sqlite3

    con = sqlite3.connect(db)
    con.execute("CREATE TABLE my_notes (note TEXT)")
    con.execute("INSERT INTO my_notes VALUES ('keep me')")
    con.commit()
    Path(ready).touch()
    if release is None:
        os._exit(3)
    from tests.children import ORPHAN_LIMIT

    gone = time.monotonic() + ORPHAN_LIMIT
    while not os.path.exists(release) and time.monotonic() < gone:
        time.sleep(0.02)
    con.close()
    return True


def notes(db):
    import contextlib
    import sqlite3

    with contextlib.closing(sqlite3.connect(db)) as con:
        return con.execute("SELECT note FROM my_notes").fetchall()


@pytest.mark.parametrize("config", ["sqlite"], indirect=True)
@pytest.mark.parametrize("user", ["connection kept open", "program killed"])
def test_a_change_a_user_committed_to_the_database_left_is_never_taken_over(config, tmp_path,
                                                                           user):
    from tests import children

    db = Path(run_program(tmp_path, cache_dir="runs")["stored"][0])
    # let go with nothing pending beside it
    assert not [n for n in os.listdir(db.parent) if n.endswith(("-wal", "-shm", "-journal"))]
    ready, release = tmp_path / "ready", tmp_path / "release"
    p = children.start(user_commits, str(db), str(ready),
                       str(release) if user == "connection kept open" else None,
                       result_path=str(tmp_path / "user.json"))
    try:
        deadline = time.monotonic() + LIMIT
        while not ready.exists():
            assert p.is_alive() or ready.exists(), "the user's program ended early"
            assert time.monotonic() < deadline
            time.sleep(0.02)
        report = run_program(tmp_path, cache_dir="runs")
    finally:
        release.touch()
        children.finish(p, str(tmp_path / "user.json"))
    # the next program took a free name of its own; the user's table is there
    assert report["stored"][0] != str(db)
    assert notes(db) == [("keep me",)]


def rerecord(db, started):
    """Records the database `db` as made in its folder again and again, as each let-go of it
    does, until it is killed; `started` appears after the first time."""
    from quilmarest.data import _owners
    from tests.children import ORPHAN_LIMIT

    st, n = os.stat(db), 0
    gone = time.monotonic() + ORPHAN_LIMIT
    while time.monotonic() < gone:
        _owners.note_made(db, st)
        if not n:
            Path(started).touch()
        n += 1
    return n


def test_the_record_of_made_files_is_read_whole_while_it_is_written(config, tmp_path):
    from tests import children

    db = run_program(tmp_path, cache_dir="runs")["stored"][0]
    assert _owners.proven_made(db)
    started = tmp_path / "started"
    p = children.start(rerecord, db, str(started), result_path=str(tmp_path / "writer.json"))
    try:
        deadline = time.monotonic() + LIMIT
        while not started.exists():
            assert p.is_alive() and time.monotonic() < deadline, "the writer did not start"
            time.sleep(0.01)
        # read without the writer's lock, as the next program reads it
        proven = [_owners.proven_made(db) for _ in range(2000)]
        assert p.is_alive(), "the writer stopped before the reads ended"
    finally:
        p.kill()  # at any moment of a write
        p.join()
    assert proven.count(False) == 0
    assert _owners.proven_made(db)
    assert run_program(tmp_path, cache_dir="runs")["stored"][0] == db


# ---------------------------------------------------------------- databases piling up


def _unmarked_database(folder, name):
    """A database at the default name that the previous release made (no mark)."""
    _their_databases(folder, None, locks=False)
    for other in set(DEFAULT_FILES.values()) - {name}:
        os.unlink(folder / other)


@pytest.mark.parametrize("end", ["kept", "never freed"])
@pytest.mark.parametrize("case", ["two services a run", "an unmarked database left"])
def test_databases_do_not_pile_up_in_a_plain_named_folder(config, tmp_path, case, end):
    default = DEFAULT_FILES[config.data_manager]
    folder = tmp_path / "runs"
    folder.mkdir()
    services = 2
    if case == "an unmarked database left":
        _unmarked_database(folder, default)
        services = 1
    before = (folder / default).read_bytes() if services == 1 else None
    for _ in range(3):
        report = run_program(tmp_path, cache_dir="runs", services=services, end=end)
        assert len(set(report["stored"])) == services
        # the database at a name of its own went with its program: one stays
        assert databases(folder) == [default]
    if before is not None:
        assert (folder / default).read_bytes() == before


# ---------------------------------------------------------------- a killed run's folder


def _save_here(tmp_path, s, rescued):
    s.save(str(tmp_path))


def _load_here(tmp_path, s, rescued):
    saved = s.save(str(tmp_path), name="saved")
    # the save made before the folder is rescued; it is loaded after
    yield
    CoresetTreeServiceDTC.load(saved, working_directory=str(tmp_path / "work"))._cleanup()


def _service_here(tmp_path, s, rescued):
    CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, cache_dir=str(tmp_path)))._cleanup()


def _save_beside(tmp_path, s, rescued):
    s.save(str(rescued.parent))


def _service_beside(tmp_path, s, rescued):
    CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, working_directory=str(tmp_path)))._cleanup()


# where the user keeps the folder, and what then runs there
RESCUES = {
    "save('.')": ("rescued", _save_here),
    "load of a save in '.'": ("rescued", _load_here),
    "service with cache_dir='.'": ("rescued", _service_here),
    "save into a folder holding it": ("kept/rescued", _save_beside),
    "service beside it in the cache root": (".quilmarest_cache/coresettreeservicedtc_0123abcd",
                                            _service_beside),
}


@SQLITE
@pytest.mark.parametrize("keep", ["moved", "copied"])
@pytest.mark.parametrize("then", list(RESCUES))
def test_a_killed_runs_folder_the_user_moved_or_copied_out_is_never_swept(config, tmp_path,
                                                                         keep, then):
    report = run_program(tmp_path, work=str(tmp_path), end="killed")
    killed = Path(report["cache_dirs"][0])
    assert killed.parent == tmp_path / ".quilmarest_cache"
    where, step = RESCUES[then]
    rescued = tmp_path / where
    s = two_trees(tmp_path)
    s.build_from_df(frame(300), verbose=0)
    steps = step(tmp_path, s, rescued) if inspect.isgeneratorfunction(step) else None
    if steps is not None:
        next(steps)
    rescued.parent.mkdir(parents=True, exist_ok=True)
    if keep == "moved":
        os.rename(killed, rescued)
    else:
        shutil.copytree(killed, rescued, symlinks=True)
    kept = contents(rescued)
    assert "quilmarest_samples.db" in kept and _owners.OWNER_FILE in kept
    if steps is not None:
        next(steps, None)
    else:
        step(tmp_path, s, rescued)
    s._cleanup()
    assert contents(rescued) == kept
    if keep == "copied" and then == "service beside it in the cache root":
        # the killed run's own folder is the package's: swept
        assert not killed.exists()


FOLDER_PROGRAM = str(Path(__file__).with_name("folder_program.py"))


def killed_mid_build(tmp_path):
    """The cache folder of a program killed while its build of two trees spooled batches."""
    args = {"kind": "sqlite", "storage": "file", "work": str(tmp_path / "work"),
            "folder": str(tmp_path / "folder.txt"), "report": str(tmp_path / "report.json"),
            "saves": str(tmp_path / "saves"), "pause": str(tmp_path / "pause"), "die": True}
    done = subprocess.run([sys.executable, FOLDER_PROGRAM, json.dumps(args)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=LIMIT)
    assert done.returncode == 3, done.stderr
    [folder] = (tmp_path / "work" / ".quilmarest_cache").iterdir()
    assert [n for n in os.listdir(folder) if n.startswith(_owners.SPOOL_DIR + "~")]
    return folder


def ended_owners_names(tmp_path, prefix):
    """A name the package gives a working folder of `prefix`, of a process that has ended."""
    from tests import children

    code, name = children.run(_owners.owned_prefix, prefix,
                              result_path=str(tmp_path / "names.json"))
    assert code == 0
    return name + "0123abcd"


def _rescued(keep, spool_only):
    def setup(tmp_path):
        killed = killed_mid_build(tmp_path)
        if spool_only:
            [killed] = killed.glob(_owners.SPOOL_DIR + "~*")
            rescued = tmp_path / killed.name
        else:
            rescued = tmp_path / "rescued"
        if keep == "moved":
            os.rename(killed, rescued)
        else:
            shutil.copytree(killed, rescued, symlinks=True)
        return rescued, rescued.parent if spool_only else rescued
    return setup


def _users_folder(prefix, parent, empty=False):
    def setup(tmp_path):
        folder = tmp_path / parent / ended_owners_names(tmp_path, prefix)
        folder.mkdir(parents=True)
        if not empty:
            (folder / "results").mkdir()
            (folder / "notes.txt").write_text("keep me")
            (folder / "results" / "table.csv").write_text("a,b\n1,2\n")
        return folder, tmp_path / parent
    return setup


def _service_with_cache_dir(tmp_path, where, saved):
    CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, cache_dir=os.path.relpath(where)))._cleanup()


def _service_working_in(tmp_path, where, saved):
    CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, working_directory=str(where.parent)))._cleanup()


def _save_into(tmp_path, where, saved):
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path))
    s.build_from_df(frame(300), verbose=0)
    s.save(str(where))
    s._cleanup()


def _load_from(tmp_path, where, saved):
    CoresetTreeServiceDTC.load(saved, working_directory=str(tmp_path / "work"))._cleanup()


# what the user keeps where, and what then runs there
NAMED_ONLY = {
    "a killed run's folder moved, named as cache_dir": (_rescued("moved", False),
                                                         _service_with_cache_dir),
    "a killed run's folder copied, named as cache_dir": (_rescued("copied", False),
                                                          _service_with_cache_dir),
    "its spool moved to '.', cache_dir='.'": (_rescued("moved", True), _service_with_cache_dir),
    "its spool copied to '.', cache_dir='.'": (_rescued("copied", True), _service_with_cache_dir),
    "a user's spool~ folder, cache_dir": (_users_folder("spool", "mine"), _service_with_cache_dir),
    "a user's save_~ folder, cache_dir": (_users_folder("save_", "mine"), _service_with_cache_dir),
    "a user's .quilmarest_save_~ folder, save": (_users_folder(".quilmarest_save_", "saves"),
                                                 _save_into),
    "a user's .quilmarest_save_~ folder, load": (_users_folder(".quilmarest_save_", "saves"),
                                                 _load_from),
    "a user's .~ folder in the cache root, service": (
        _users_folder(".", "work/.quilmarest_cache"), _service_working_in),
    # empty: only a name, which proves nothing
    "a user's empty spool~ folder, cache_dir": (_users_folder("spool", "mine", True),
                                                _service_with_cache_dir),
    "a user's empty save_~ folder, cache_dir": (_users_folder("save_", "mine", True),
                                                _service_with_cache_dir),
    "a user's empty .quilmarest_save_~ folder, save": (
        _users_folder(".quilmarest_save_", "saves", True), _save_into),
    "a user's empty .quilmarest_save_~ folder, load": (
        _users_folder(".quilmarest_save_", "saves", True), _load_from),
    "a user's empty .~ folder in the cache root, service": (
        _users_folder(".", "work/.quilmarest_cache", True), _service_working_in),
}


@SQLITE
@pytest.mark.parametrize("case", list(NAMED_ONLY))
def test_a_folder_named_as_the_package_names_its_working_folders_is_never_swept_by_its_name(
        config, tmp_path, case):
    setup, then = NAMED_ONLY[case]
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path))
    s.build_from_df(frame(300), verbose=0)
    saved = s.save(str(tmp_path / "saves"))
    s._cleanup()
    folder, where = setup(tmp_path)
    kept = contents(folder)
    assert kept or "empty" in case
    then(tmp_path, where, saved)
    assert folder.is_dir() and contents(folder) == kept


# ---------------------------------------------------------------- claims while a service lives


def test_a_closed_data_manager_keeps_its_file_while_its_service_lives(config, tmp_path):
    default = DEFAULT_FILES[config.data_manager]
    folder = tmp_path / "runs"
    live = two_trees(tmp_path, cache_dir=str(folder))
    live.build_from_df(frame(800), verbose=0)
    live.data_manager.close()
    held = os.stat(folder / default)
    # another program's service in the folder takes a name of its own
    report = run_program(tmp_path, cache_dir=str(folder))
    assert os.path.basename(report["stored"][0]).startswith("quilmarest_samples_")
    assert os.stat(folder / default).st_ino == held.st_ino
    live.partial_build_from_df(frame(300, seed=2), verbose=0)
    assert represented(live) == [1100, 1100]
    live._cleanup()


# ---------------------------------------------------------------- another program's end


def _lock_file_gone(tmp_path, config, folder):
    live = two_trees(tmp_path, cache_dir=str(folder))
    live.build_from_df(frame(800), verbose=0)
    mine = Path(live.data_manager.schema.db_file if config.data_manager == "sqlite"
                else live.data_manager.schema.h5_file)
    assert mine.parent == folder
    os.unlink(str(mine) + ".lock")  # removed by hand (or by a cleaning script)
    return live, mine


def _folder_of_a_live_service(tmp_path, config, folder):
    # its rows in memory: only its owner record shows the folder is in use
    live = two_trees(tmp_path, working_directory=str(folder),
                     data_manager=in_memory_manager(config))
    live.build_from_df(frame(800), verbose=0)
    return live, live._cache_dir / _owners.OWNER_FILE


IN_USE = {"a database whose lock file is gone": _lock_file_gone,
          "the folder of a service kept in memory": _folder_of_a_live_service}


@pytest.mark.parametrize("in_use", list(IN_USE))
@pytest.mark.parametrize("end", ["cleaned", "never freed"], ids=["its service's end",
                                                                  "the program's end"])
def test_what_a_live_service_uses_in_another_programs_folder_outlives_its_end(config, tmp_path,
                                                                             end, in_use):
    release = tmp_path / "release"
    proc, report_path = start_program(tmp_path, work=str(tmp_path), end=end,
                                      release=str(release))
    try:
        folder = Path(wait_for_report(proc, report_path)["cache_dirs"][0])
        # a service of this process keeps what it uses in the other program's folder
        live, used = IN_USE[in_use](tmp_path, config, folder)
        held = os.stat(used)
        release.touch()
        _, err = proc.communicate(timeout=LIMIT)
        assert proc.returncode == 0, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert os.stat(used).st_ino == held.st_ino
    live.partial_build_from_df(frame(300, seed=2), verbose=0)
    assert represented(live) == [1100, 1100]
    live._cleanup()


# ---------------------------------------------------------------- a folder that cannot be written


def unprivileged(command):
    """`command` as a process that file permissions bind (a superuser's loses its power to pass
    them by)."""
    if os.geteuid() != 0:
        return command
    if not shutil.which("setpriv"):
        pytest.skip("a superuser's process that file permissions bind needs setpriv")
    return ["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner"] + command


@pytest.mark.parametrize("held", ["nothing", "the database a program left"])
def test_a_cache_folder_that_cannot_be_written_is_named_in_the_error(config, tmp_path, held):
    folder = tmp_path / "runs"
    folder.mkdir()
    if held != "nothing":
        run_program(tmp_path, cache_dir="runs")
    before = contents(folder)
    folder.chmod(0o555)
    try:
        args = {"work": str(tmp_path / "work"), "report": str(tmp_path / "report.json"),
                "cache_dir": "runs"}
        done = subprocess.run(unprivileged([sys.executable, PROGRAM, json.dumps(args)]),
                              cwd=tmp_path, capture_output=True, text=True, timeout=LIMIT)
    finally:
        folder.chmod(0o755)
    assert done.returncode != 0
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("PermissionError") and f"The folder {folder} cannot be written" in last
    assert "quilmarest_samples_" not in last
    assert contents(folder) == before


UNWRITABLE_RUN = """
import json, os, sys
sys.path.insert(0, {root!r})
from pathlib import Path
from tests.services.realdata import dtc_kwargs, frame
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

what, folder, saved = json.loads(sys.argv[1])
if what == "a service working there":
    s = CoresetTreeServiceDTC(**dtc_kwargs(Path("."), working_directory=folder))
    s.build_from_df(frame(300), verbose=0)
elif what == "a load working there":
    CoresetTreeServiceDTC.load(saved, working_directory=folder)
else:
    s = CoresetTreeServiceDTC(**dtc_kwargs(Path("."), working_directory="work"))
    s.build_from_df(frame(300), verbose=0)
    s.save(folder if what == "a save into it" else os.path.join(folder, "new", "deeper"))
"""


@SQLITE
@pytest.mark.parametrize("what", ["a service working there", "a load working there",
                                  "a save into it", "a save into a new folder in it"])
@pytest.mark.parametrize("given", ["absolute", "relative"])
def test_a_working_directory_or_save_folder_that_cannot_be_written_is_named_in_the_error(
        config, tmp_path, what, given):
    s = two_trees(tmp_path)
    s.build_from_df(frame(300), verbose=0)
    saved = s.save(str(tmp_path / "saves"))
    s._cleanup()
    folder = tmp_path / "shut"
    folder.mkdir()
    named = str(folder) if given == "absolute" else "shut"
    folder.chmod(0o555)
    try:
        root = str(Path(__file__).resolve().parents[2])
        done = subprocess.run(
            unprivileged([sys.executable, "-c", UNWRITABLE_RUN.format(root=root),
                          json.dumps([what, named, saved])]),
            cwd=tmp_path, capture_output=True, text=True, timeout=LIMIT)
    finally:
        folder.chmod(0o755)
    assert done.returncode != 0
    last = done.stderr.strip().splitlines()[-1]
    # the folder as its user gave it (a working directory is taken as an absolute one), and
    # where a folder to make in it was refused
    shown = {"a save into it": named, "a save into a new folder in it":
             os.path.join(named, "new", "deeper")}.get(what, str(folder))
    detail = f" in {folder}" if what == "a save into a new folder in it" else ""
    assert last.startswith("PermissionError") and \
        f"The folder {shown} cannot be written (Permission denied{detail})" in last, last
    rest = last.replace(shown, "")  # nothing made inside is named
    assert f"{folder}/" not in rest and "~" not in rest
    assert listing(folder) == []


# ---------------------------------------------------------------- a thread ended at the program's end

MAKING = """
import os, sys, threading
sys.path.insert(0, {root!r})
from pathlib import Path
from tests.services.realdata import dtc_kwargs, frame
from quilmarest.data import DataManagerSqlite
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

there, kw = threading.Event(), {{}}
if sys.argv[1] == "its folder prepared":
    rename = os.rename

    def rename_held(src, dst, *args, **kw):
        if os.path.basename(os.fspath(src)).startswith(".~"):
            there.set()
            threading.Event().wait()
        return rename(src, dst, *args, **kw)

    os.rename = rename_held
elif sys.argv[1] == "the record beside its folder written, the folder not yet made":
    from quilmarest.data import _owners
    mkdir = os.mkdir

    def mkdir_held(path, *args, **kw):
        if os.path.basename(os.fspath(path)).startswith(".~"):
            there.set()
            threading.Event().wait()
        return mkdir(path, *args, **kw)

    os.mkdir = mkdir_held
elif sys.argv[1] == "its folder made, its owner record not yet written":
    from quilmarest.data import _owners
    write_owner = _owners.write_owner

    def write_owner_held(folder, *args, **kw):
        there.set()
        threading.Event().wait()

    _owners.write_owner = write_owner_held
elif sys.argv[1] == "its database's lock taken, its owner not yet written":
    ftruncate = os.ftruncate

    def ftruncate_held(fd, length):
        if os.readlink(f"/proc/self/fd/{{fd}}").endswith(".lock"):
            there.set()
            threading.Event().wait()
        return ftruncate(fd, length)

    os.ftruncate = ftruncate_held
else:
    class Held(DataManagerSqlite):
        def set_working_directory(self, path):
            there.set()
            threading.Event().wait()

    kw["data_manager"] = Held()
threading.Thread(target=lambda: CoresetTreeServiceDTC(**dtc_kwargs(Path("."), **kw)).build_from_df(
    frame(300), verbose=0), daemon=True).start()
from tests.children import waited
waited(there, "the hold")
print(sorted(os.listdir(Path("work", ".quilmarest_cache"))), flush=True)
"""


@SQLITE
@pytest.mark.parametrize("moment", ["the record beside its folder written, the folder not yet made",
                                    "its folder made, its owner record not yet written",
                                    "its folder prepared", "its folder named, no service yet",
                                    "its database's lock taken, its owner not yet written"])
def test_a_folder_a_thread_the_program_ends_was_making_goes_at_the_clean_exit(config, tmp_path,
                                                                               moment):
    root = str(Path(__file__).resolve().parents[2])
    done = subprocess.run([sys.executable, "-c", MAKING.format(root=root), moment], cwd=tmp_path,
                          capture_output=True, text=True, timeout=LIMIT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() != "[]"  # the folder was there while the thread made it
    assert os.listdir(tmp_path / "work" / ".quilmarest_cache") == []


# The record beside the folder names the folder and the real folder it lies in as JSON strings:
# their escapes are undone as the exit sweep reads it, whatever the path holds.
@SQLITE
@pytest.mark.parametrize("moment", ["the record beside its folder written, the folder not yet made",
                                    "its folder made, its owner record not yet written"])
@pytest.mark.parametrize("name", ["back\\slash", 'a "quoted" word', "new\nline", "naïve ✓ 😀",
                                  "not UTF-8 \udcff"],
                         ids=["backslash", "quotes", "newline", "non-ASCII", "bytes not UTF-8"])
def test_a_folder_whose_path_needs_escapes_goes_at_the_clean_exit(config, tmp_path, moment, name):
    root = str(Path(__file__).resolve().parents[2])
    where = tmp_path / name
    where.mkdir()
    done = subprocess.run([sys.executable, "-c", MAKING.format(root=root), moment], cwd=where,
                          capture_output=True, text=True, timeout=LIMIT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() != "[]"
    assert os.listdir(where / "work" / ".quilmarest_cache") == []


# A record beside a folder written with every escape JSON has (\uXXXX for non-ASCII text, a
# surrogate pair, a byte that is no UTF-8, \/), as Python's json module writes and reads it.
ESCAPED_RECORD = """
import json, os, sys
sys.path.insert(0, {root!r})
from quilmarest.data import _owners

folder = sys.argv[1]
os.mkdir(folder)
with open(os.path.join(folder, "work.bin"), "wb") as f:
    f.write(b"x")
fd = os.open(folder + _owners.OWNER_FILE, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
st = os.fstat(fd)
parent, name = os.path.split(folder)
record = dict(_owners.this_process(), folder=name, parent=_owners._key(parent), dev=st.st_dev,
              ino=st.st_ino)
os.write(fd, json.dumps(record).replace("/", "\\\\/").encode("ascii"))
os.close(fd)
assert _owners.beside_record(folder) is not None  # the package's own reader takes it
_owners._goes_at_exit(folder)
"""


@pytest.mark.parametrize("odd", ['a\\b "c"\nd\te\rf\bg\fh é ✓ 😀', 'a\\b "c" é 😀 \udcff'],
                         ids=["escapes", "escapes and a byte that is no UTF-8"])
def test_a_folder_goes_at_exit_by_a_record_beside_it_written_with_escapes(tmp_path, odd):
    root = str(Path(__file__).resolve().parents[2])
    (tmp_path / odd).mkdir()
    folder = tmp_path / odd / f"folder {odd}"
    done = subprocess.run([sys.executable, "-c", ESCAPED_RECORD.format(root=root), str(folder)],
                          capture_output=True, text=True, timeout=LIMIT)
    assert done.returncode == 0, done.stderr
    assert os.listdir(tmp_path / odd) == []
