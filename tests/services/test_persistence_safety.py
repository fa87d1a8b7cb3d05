"""Saved service directories that are damaged, tampered with, linked or left half-written, and
the folders a killed process leaves: real services, real saved directories."""

import hashlib
import json
import os
import shutil
import sys
import warnings

import numpy as np
import pytest

from quilmarest.data import _owners
from quilmarest.services import _savedir
from quilmarest.services._savedir import DamagedSaveError
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs, frame

FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures")


@pytest.fixture
def small_dtc(config, tmp_path):
    """A small fitted classification service, saved once as saves/svc; (service, rows, save)."""
    from sklearn.tree import DecisionTreeClassifier

    df = frame(300, seed=3)
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, chunk_size=100,
                                           data_tuning_params={"coreset_size": [30]},
                                           model_cls=DecisionTreeClassifier))
    s.build_from_df(df, verbose=0)
    s.fit(max_depth=3, random_state=0)
    saved = s.save(str(tmp_path / "saves"), name="svc", override=True)
    yield s, df.drop(columns=["y"]), saved
    s._cleanup()


def fingerprint(s, X):
    c = s.get_coreset()
    return (tuple(np.sort(np.asarray(c["ind"]))), tuple(np.round(np.sort(c["w"]), 9)),
            tuple(s.predict(X.iloc[:30])))


def load_quietly(path, **kw):
    loaded = CoresetTreeServiceDTC.load(path, **kw)
    loaded._cleanup()
    return loaded


def listing(root):
    """Every path under `root` with its bytes (links as their targets)."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(dirpath, n)
            if os.path.islink(p):
                out[p] = ("link", os.readlink(p))
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    out[p] = hashlib.sha256(f.read()).hexdigest()
            else:
                out[p] = "dir"
    return out


def rewrite_params(save_dir, change):
    """Changes service_params.json and records its new digest, as someone who knows the format
    would: the files then pass the digest check and only the loader's own rules stand."""
    path = os.path.join(save_dir, "service_params.json")
    with open(path) as f:
        params = json.load(f)
    change(params)
    with open(path, "w") as f:
        json.dump(params, f)
    record_path = os.path.join(save_dir, "save_record.json")
    with open(record_path) as f:
        record = json.load(f)
    with open(path, "rb") as f:
        data = f.read()
    record["files"]["service_params.json"] = {"sha256": hashlib.sha256(data).hexdigest(),
                                              "size": len(data)}
    with open(record_path, "w") as f:
        json.dump(record, f)


# ---------------------------------------------------------------- damaged files


def _flip(path):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        mid = len(data) // 2
        for i in range(mid, min(mid + 16, len(data))):
            data[i] ^= 0xFF
        f.seek(0)
        f.write(data)


def _truncate(path):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)


def _swap_character(path):
    with open(path, "rb") as f:
        data = f.read()
    i = data.index(b"1", len(data) // 3)
    with open(path, "wb") as f:
        f.write(data[:i] + b"2" + data[i + 1:])


def _delete(path):
    os.remove(path)


def _link_to_copy(path):
    # the very same bytes, but through a link to a file outside the directory
    outside = os.path.join(os.path.dirname(os.path.dirname(path)), "outside.bin")
    shutil.move(path, outside)
    os.symlink(outside, path)


DAMAGE = {"flipped bytes": (_flip, "does not match the digest"),
          "truncated": (_truncate, "does not match the digest"),
          "deleted": (_delete, "is missing"),
          "linked": (_link_to_copy, "is a link")}
FILES = ["the database", "coreset_trees.json", "model.pickle", "service_params.json",
         "data_manager_state.npz"]


@pytest.mark.parametrize("damage", list(DAMAGE))
@pytest.mark.parametrize("fname", FILES)
def test_a_damaged_file_is_refused_by_name_before_anything_is_unpickled(
        small_dtc, store, tmp_path, monkeypatch, fname, damage):
    _, _, saved = small_dtc
    fname = store.file if fname == "the database" else fname
    how, says = DAMAGE[damage]
    how(os.path.join(saved, fname))
    before = listing(tmp_path)
    import joblib

    unpickled = []
    monkeypatch.setattr(joblib, "load", lambda *a, **k: unpickled.append(a))
    with pytest.raises(DamagedSaveError) as err:
        CoresetTreeServiceDTC.load(saved)
    assert fname in str(err.value) and says in str(err.value)
    assert unpickled == []
    # nothing written anywhere: not into the save, not into the working directory (whose
    # cache folder is left empty)
    after = listing(tmp_path)
    assert after.pop(str(tmp_path / ".quilmarest_cache"), "dir") == "dir"
    assert after == before


def test_a_swapped_character_in_the_trees_is_refused(small_dtc):
    _, _, saved = small_dtc
    _swap_character(os.path.join(saved, "coreset_trees.json"))
    with pytest.raises(DamagedSaveError, match="coreset_trees.json does not match"):
        CoresetTreeServiceDTC.load(saved)


def test_a_listed_file_missing_from_the_record_or_an_emptied_record(small_dtc):
    _, _, saved = small_dtc
    record = os.path.join(saved, "save_record.json")
    with open(record, "w"):
        pass
    with pytest.raises(DamagedSaveError, match="incomplete"):
        CoresetTreeServiceDTC.load(saved)
    os.remove(record)
    with pytest.raises(DamagedSaveError, match="incomplete.*save_record.json is missing"):
        CoresetTreeServiceDTC.load(saved)


# ---------------------------------------------------------------- tampered parameters


@pytest.fixture
def marker_module(tmp_path, monkeypatch):
    """A module that leaves a file behind when it is imported; (module name, marker path)."""
    src = tmp_path / "mods"
    src.mkdir()
    marker = tmp_path / "imported.txt"
    (src / "planted_mod.py").write_text(
        f"open({str(marker)!r}, 'w').write('imported')\n"
        "def f(*a, **k):\n    return None\n"
        "class C:\n    def fit(self, *a, **k):\n        return self\n")
    monkeypatch.syspath_prepend(str(src))
    sys.modules.pop("planted_mod", None)
    yield "planted_mod", marker
    sys.modules.pop("planted_mod", None)


@pytest.mark.parametrize("key,ref,says", [
    ("node_train_function", {"module": "planted_mod", "name": "f"}, "is not imported"),
    ("model_cls", {"module": "planted_mod", "name": "C"}, "is not imported"),
    ("model_cls", {"module": "os", "name": "system"}, "is refused"),
    ("model_cls", {"module": "subprocess", "name": "Popen"}, "is refused"),
    ("chunk_by", {"module": "os", "name": "system"}, "is refused"),
    ("node_metadata_func", {"module": "shutil", "name": "rmtree"}, "is refused"),
    ("_get_coreset_internal", {"module": "os", "name": "getcwd"}, "never saves"),
])
def test_tampered_functions_import_and_bind_nothing(small_dtc, marker_module, key, ref, says):
    _, _, saved = small_dtc
    rewrite_params(saved, lambda p: p["service_state"]["functions"].__setitem__(key, ref))
    with pytest.raises(ValueError, match=says):
        CoresetTreeServiceDTC.load(saved)
    assert "planted_mod" not in sys.modules and not marker_module[1].exists()


def test_a_saved_function_binds_again_once_its_module_is_imported(small_dtc, marker_module):
    _, _, saved = small_dtc
    rewrite_params(saved, lambda p: p["service_state"]["functions"].__setitem__(
        "node_metadata_func", {"module": "planted_mod", "name": "f"}))
    with pytest.raises(ValueError, match="Import it before loading"):
        CoresetTreeServiceDTC.load(saved)
    import planted_mod

    loaded = CoresetTreeServiceDTC.load(saved)
    try:
        assert loaded.node_metadata_func is planted_mod.f
    finally:
        loaded._cleanup()


def test_a_saved_sequence_granularity_imports_nothing(small_dtc, marker_module):
    _, _, saved = small_dtc

    def plant(p):
        p["data_manager_schema"]["data_params"]["seq_column"] = {
            "name": "day", "granularity": {"module": "planted_mod", "name": "f"}}
    rewrite_params(saved, plant)
    with pytest.raises(ValueError, match="is not imported"):
        CoresetTreeServiceDTC.load(saved)
    assert not marker_module[1].exists()


def test_the_working_directory_is_the_callers_never_the_files(small_dtc, tmp_path, monkeypatch):
    s, X, saved = small_dtc
    victim = tmp_path / "victim"
    victim.mkdir()
    rewrite_params(saved, lambda p: p["class_params"].__setitem__("working_directory",
                                                                  str(victim)))
    here = tmp_path / "here"
    loaded = CoresetTreeServiceDTC.load(saved, working_directory=str(here))
    try:
        assert loaded.working_directory == str(here)
        assert loaded._cache_dir.parent == here / ".quilmarest_cache"
        assert fingerprint(loaded, X) == fingerprint(s, X)
    finally:
        loaded._cleanup()
    monkeypatch.chdir(tmp_path / "work")
    load_quietly(saved)
    assert os.listdir(victim) == []


# ---------------------------------------------------------------- links in the save directory


def test_override_never_writes_through_links(small_dtc, store, tmp_path):
    s, X, saved = small_dtc
    outside = tmp_path / "outside"
    outside.mkdir()
    for n in ("model.pickle", "coreset_trees.json", store.file):
        (outside / n).write_bytes(b"precious " + n.encode())
        os.remove(os.path.join(saved, n))
        os.symlink(outside / n, os.path.join(saved, n))
    os.symlink(outside, os.path.join(saved, "linked_dir"))
    before = listing(outside)
    s.save(str(tmp_path / "saves"), name="svc", override=True)
    assert listing(outside) == before
    for n in ("model.pickle", "coreset_trees.json", store.file):
        assert not os.path.islink(os.path.join(saved, n))
    # a link the caller put there is kept as a link, not followed
    assert os.readlink(os.path.join(saved, "linked_dir")) == str(outside)
    loaded = CoresetTreeServiceDTC.load(saved)
    try:
        assert fingerprint(loaded, X) == fingerprint(s, X)
    finally:
        loaded._cleanup()


def test_a_save_directory_that_is_a_link_is_replaced_not_written_through(small_dtc, tmp_path):
    s, X, _ = small_dtc
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "service_params.json").write_text("theirs")
    os.symlink(elsewhere, tmp_path / "saves" / "linked")
    s.save(str(tmp_path / "saves"), name="linked", override=True)
    assert os.listdir(elsewhere) == ["service_params.json"]
    assert (elsewhere / "service_params.json").read_text() == "theirs"
    assert not os.path.islink(tmp_path / "saves" / "linked")
    loaded = CoresetTreeServiceDTC.load(str(tmp_path / "saves" / "linked"))
    try:
        assert fingerprint(loaded, X) == fingerprint(s, X)
    finally:
        loaded._cleanup()


# ---------------------------------------------------------------- names and incomplete saves


@pytest.mark.parametrize("name", ["..", "../saves", "/etc", "a/b", "."])
def test_load_refuses_names_that_save_refuses(small_dtc, tmp_path, name):
    s, _, _ = small_dtc
    with pytest.raises(ValueError, match="plain directory name") as saving:
        s.save(str(tmp_path / "saves"), name=name)
    with pytest.raises(ValueError, match="plain directory name") as loading:
        CoresetTreeServiceDTC.load(str(tmp_path / "saves"), name)
    assert str(saving.value) == str(loading.value)
    with pytest.raises(ValueError, match="plain directory name"):
        CoresetTreeServiceDTC._load(str(tmp_path / "saves"), name)


def test_the_newest_complete_save_is_loaded_never_a_half_written_one(small_dtc, tmp_path):
    s, X, _ = small_dtc
    older = s.save(str(tmp_path / "saves"))
    # a newer save that a killed cloud upload (or someone) left without its record
    half = os.path.join(str(tmp_path / "saves"), os.path.basename(older)[:-15] + "20991231_235959")
    shutil.copytree(older, half)
    os.remove(os.path.join(half, "save_record.json"))
    loaded = CoresetTreeServiceDTC.load(str(tmp_path / "saves"))
    try:
        assert fingerprint(loaded, X) == fingerprint(s, X)
        assert loaded.service_params is not None
    finally:
        loaded._cleanup()
    with pytest.raises(DamagedSaveError, match="incomplete"):
        CoresetTreeServiceDTC.load(half)
    with pytest.raises(FileNotFoundError, match="holds a complete save"):
        CoresetTreeServiceDTC.load(str(tmp_path / "saves"), "nothing")


def test_override_keeps_the_callers_own_files(small_dtc, tmp_path):
    s, _, saved = small_dtc
    (tmp_path / "saves" / "svc" / "notes.txt").write_text("mine")
    os.mkdir(tmp_path / "saves" / "svc" / "mine")
    (tmp_path / "saves" / "svc" / "mine" / "a.txt").write_text("a")
    s.model = None
    s.save(str(tmp_path / "saves"), name="svc", override=True)
    assert (tmp_path / "saves" / "svc" / "notes.txt").read_text() == "mine"
    assert (tmp_path / "saves" / "svc" / "mine" / "a.txt").read_text() == "a"
    assert not (tmp_path / "saves" / "svc" / "model.pickle").exists()
    # nothing of the staging is left beside the save
    assert sorted(os.listdir(tmp_path / "saves")) == ["svc"]


# ---------------------------------------------------------------- earlier formats


def test_a_save_of_the_earlier_format_loads_with_a_warning(config, tmp_path):
    saved = str(tmp_path / "old_dtc")
    shutil.copytree(os.path.join(FIXTURES, "old_dtc"), saved)
    before = listing(saved)
    with pytest.warns(UserWarning, match="earlier version.*cannot be checked"):
        loaded = CoresetTreeServiceDTC.load(saved)
    try:
        X = frame(300, seed=3).drop(columns=["y"])
        assert loaded.predict(X.iloc[:20]).tolist() == [1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0,
                                                        1, 0, 1, 1, 0, 1]
        ind = np.sort(np.asarray(loaded.get_coreset()["ind"]))
        assert len(ind) == 60 and ind[:10].tolist() == [6, 16, 19, 27, 29, 39, 42, 48, 55, 64]
        # the saved working directory of that machine is not used
        assert loaded.working_directory == str(tmp_path)
    finally:
        loaded._cleanup()
    assert listing(saved) == before
    # saved again, it has a record
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        again = loaded.save(str(tmp_path / "new"), name="d", override=True)
        with open(os.path.join(again, "save_record.json")) as f:
            assert json.load(f)["save_format"] == 2
        load_quietly(again)


def test_an_earlier_format_save_with_a_linked_file_is_refused_by_name(config, tmp_path):
    saved = str(tmp_path / "old_dtc")
    shutil.copytree(os.path.join(FIXTURES, "old_dtc"), saved)
    os.rename(os.path.join(saved, "model.pickle"), tmp_path / "model.pickle")
    os.symlink(tmp_path / "model.pickle", os.path.join(saved, "model.pickle"))
    with pytest.warns(UserWarning), pytest.raises(DamagedSaveError, match="model.pickle is a link"):
        CoresetTreeServiceDTC.load(saved)


# ---------------------------------------------------------------- what killed processes leave


def _dead_pid():
    import subprocess

    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    return p.pid


def test_folders_of_processes_that_are_gone_are_removed_live_ones_kept(config, tmp_path):
    cache = tmp_path / "w" / ".quilmarest_cache"
    dead, alive, unmarked, foreign = (cache / "coresettreeservicedtc_0000dead", cache / "x_alive",
                                      cache / "coresettreeservicedtc_nomarker", cache / "other")
    for d in (dead, alive, unmarked, foreign):
        d.mkdir(parents=True)
        (d / "quilmarest_samples.db").write_bytes(b"x" * 100)
    me = _owners.this_process()
    # a record that names its folder (as the package writes it), of a process that is gone
    record = _owners.write_owner(dead)
    (dead / _owners.OWNER_FILE).write_text(json.dumps(dict(record, pid=_dead_pid())))
    _owners.write_owner(alive)
    (foreign / _owners.OWNER_FILE).write_text(json.dumps(dict(me, host="another-host",
                                                              pid=_dead_pid())))
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, working_directory=str(tmp_path / "w")))
    try:
        assert sorted(os.listdir(cache)) == sorted(["x_alive", "coresettreeservicedtc_nomarker",
                                                    "other", s._cache_dir.name])
        assert _owners.read_owner(s._cache_dir)["pid"] == os.getpid()
    finally:
        s._cleanup()


def test_a_staging_folder_of_a_killed_save_goes_and_gives_back_what_it_moved(small_dtc, tmp_path):
    s, X, saved = small_dtc
    parent = str(tmp_path / "saves")
    # a save killed between moving the earlier save aside and moving the new one in
    stage = _owners.make_owned_dir(parent, _savedir.STAGE_PREFIX)
    os.rename(saved, os.path.join(stage, "replaced"))
    # its record as the save writes it, of a process that is gone
    record = _owners.write_owner(stage, target=saved)
    record.update(pid=_dead_pid())
    with open(os.path.join(stage, _owners.OWNER_FILE), "w") as f:
        json.dump(record, f)
    loaded = CoresetTreeServiceDTC.load(saved)
    try:
        assert fingerprint(loaded, X) == fingerprint(s, X)
    finally:
        loaded._cleanup()
    assert sorted(os.listdir(parent)) == ["svc"]
