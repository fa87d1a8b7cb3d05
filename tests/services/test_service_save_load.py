"""Saving and loading real services: local paths, S3 (moto server) and GCS (emulator)."""

import gc
import json
import os
import re
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from quilmarest.data.storage.depot_router import StorageManager
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
from quilmarest.services.coreset_tree.svd import CoresetTreeServiceSVD

from ..loopback import (configure_s3, gcs_bucket, s3_bucket, use_gcs_emulator, watch_downloads,
                        write_cloud_config)
from .realdata import dtc_kwargs, frame


@pytest.fixture
def built_dtc(config, tmp_path):
    from sklearn.ensemble import GradientBoostingClassifier

    df = frame()
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, chunk_sample_ratio=0.2,
                                           model_cls=GradientBoostingClassifier))
    s.build_from_df(df.iloc[:700], verbose=0)
    s.partial_build_from_df(df.iloc[700:], verbose=0)
    s.fit(n_estimators=10, random_state=0)
    yield s, df.drop(columns=["y"])
    s._cleanup()


def same_service(a, b, X):
    np.testing.assert_array_equal(a.predict(X), b.predict(X))
    np.testing.assert_allclose(a.predict_proba(X), b.predict_proba(X))
    for level in range(a.get_max_level() + 1):
        ca, cb = a.get_coreset(level=level), b.get_coreset(level=level)
        np.testing.assert_array_equal(ca["ind"], cb["ind"])
        np.testing.assert_allclose(ca["w"], cb["w"])
        pd.testing.assert_frame_equal(pd.DataFrame(ca["X"]), pd.DataFrame(cb["X"]))
        assert ca["n_represents"] == cb["n_represents"]
    ta, tb = a.trees[0], b.trees[0]
    assert ta._get_tree_heads() == tb._get_tree_heads()
    for la, lb in zip(ta.tree[0], tb.tree[0]):
        np.testing.assert_array_equal(la.random_sample_indexes, lb.random_sample_indexes)


def test_local_round_trip_through_the_path_save_returns(built_dtc, tmp_path):
    s, X = built_dtc
    saved = s.save(str(tmp_path / "saves"))
    assert os.path.basename(saved).startswith("coresettreeservicedtc_")
    loaded = CoresetTreeServiceDTC.load(saved)
    try:
        same_service(s, loaded, X.iloc[:50])
        # the loaded service goes on: a partial build adds rows and keeps every one
        loaded.partial_build_from_df(frame(200, seed=1).assign(y=1), verbose=0)
        heads = loaded.trees[0]._get_tree_heads()
        assert sum(sum(v.values()) for v in heads.values()) == 1400
    finally:
        loaded._cleanup()


def test_load_by_directory_and_name_takes_the_newest(built_dtc, tmp_path):
    s, X = built_dtc
    first = s.save(str(tmp_path / "saves"))
    second = s.save(str(tmp_path / "saves"))  # the same second: a distinct, later name
    assert first != second and sorted([first, second])[-1] == second
    loaded = CoresetTreeServiceDTC.load(str(tmp_path / "saves"))
    try:
        same_service(s, loaded, X.iloc[:20])
    finally:
        loaded._cleanup()
    over = s.save(str(tmp_path / "saves"), name="mine", override=True)
    named = CoresetTreeServiceDTC.load(str(tmp_path / "saves"), "mine")
    try:
        assert os.path.basename(over) == "mine"
        same_service(s, named, X.iloc[:20])
    finally:
        named._cleanup()


def test_override_replaces_only_the_services_files(built_dtc, tmp_path):
    s, X = built_dtc
    target = tmp_path / "saves" / "mine"
    target.mkdir(parents=True)
    (target / "notes.txt").write_text("mine")
    s.save(str(tmp_path / "saves"), name="mine", override=True)
    s.model = None  # a second save without a model must not leave the old model behind
    s.save(str(tmp_path / "saves"), name="mine", override=True)
    assert (target / "notes.txt").read_text() == "mine"
    assert not (target / "model.pickle").exists()
    listed = json.loads((target / "save_record.json").read_text())["files"]
    assert set(listed) | {"save_record.json"} == set(os.listdir(target)) - {"notes.txt"}


@pytest.mark.parametrize("where", ["file", "name"])
def test_save_refuses_a_file_or_a_path_name(built_dtc, tmp_path, where):
    s, _ = built_dtc
    (tmp_path / "f").write_text("")
    with pytest.raises((ValueError, TypeError)) as err:
        if where == "file":
            s.save(str(tmp_path / "f"))
        else:
            s.save(str(tmp_path), name="../x")
    assert "not a directory" in str(err.value) or "plain directory name" in str(err.value)
    assert sorted(os.listdir(tmp_path)) == ["config.ini", "f", "work"]


def test_failed_save_leaves_nothing(built_dtc, tmp_path, monkeypatch):
    s, _ = built_dtc

    def broken(*a, **k):
        raise OSError("disk full")

    monkeypatch.setattr(type(s.data_manager), "save", broken)
    with pytest.raises(OSError, match="disk full"):
        s.save(str(tmp_path / "saves"))
    assert os.listdir(tmp_path / "saves") == []


# ---------------------------------------------------------------- cloud stores


@pytest.fixture
def s3_root(config, tmp_path, moto_endpoint, monkeypatch):
    configure_s3(monkeypatch, tmp_path / "config.ini", moto_endpoint)
    StorageManager()
    return f"s3://{s3_bucket()}/services"


@pytest.fixture
def gcs_root(config, tmp_path, gcs_endpoint, monkeypatch):
    settings = use_gcs_emulator(monkeypatch, gcs_endpoint, tmp_path / "gcs.json")
    write_cloud_config(tmp_path / "config.ini", {"gcp": settings})
    StorageManager()
    return f"gs://{gcs_bucket()}/services"


def _azure_root(config, tmp_path, kind):
    from ..storage import azure_loopback as loop
    from ..storage.cloud_settings import azure_connection

    handler, store = (loop.BlobHandler, loop.BlobStore) if kind == "blob" else (
        loop.FileHandler, loop.ShareStore)
    server = loop.Loopback(handler, store())
    write_cloud_config(tmp_path / "config.ini", {"azure": {
        "storage_connection_string": azure_connection(**{kind: server.endpoint})}})
    StorageManager()
    return server, ("https://acct.blob.core.windows.net/c/services" if kind == "blob"
                    else "https://acct.file.core.windows.net/s/services")


@pytest.fixture
def azure_blob_root(config, tmp_path):
    server, root = _azure_root(config, tmp_path, "blob")
    yield root
    server.stop()


@pytest.fixture
def azure_file_root(config, tmp_path):
    server, root = _azure_root(config, tmp_path, "file")
    yield root
    server.stop()


@pytest.mark.parametrize("root", ["s3_root", "gcs_root", "azure_blob_root", "azure_file_root"])
def test_cloud_round_trip(built_dtc, root, request, store):
    root = request.getfixturevalue(root)
    s, X = built_dtc
    router = StorageManager()
    saved = s.save(root)
    assert saved.startswith(root)
    names = {router.name(p) for p in router.iterdir(saved)}
    assert {"service_params.json", "model.pickle", "coreset_trees.json", store.file} <= names
    for how in ("path", "pair"):
        loaded = (CoresetTreeServiceDTC.load(saved) if how == "path"
                  else CoresetTreeServiceDTC.load(root))
        try:
            same_service(s, loaded, X.iloc[:30])
        finally:
            loaded._cleanup()
    s.get_coreset(as_df=True, save_path=router.joinpath(root, "coreset.csv"))
    assert router.read_bytes(router.joinpath(root, "coreset.csv")).read().startswith(b"a,b,colour")
    # a foreign file in an overridden cloud directory survives
    router.mkdir(router.joinpath(root, "mine"), parents=True, exist_ok=True)
    router.dump_bytes(b"keep", router.joinpath(router.joinpath(root, "mine"), "notes.txt"))
    s.save(root, name="mine", override=True)
    s.save(root, name="mine", override=True)
    assert router.read_bytes(router.joinpath(router.joinpath(root, "mine"), "notes.txt")).read() == b"keep"
    again = CoresetTreeServiceDTC.load(root, "mine")
    try:
        same_service(s, again, X.iloc[:10])
    finally:
        again._cleanup()


@pytest.fixture
def small_dtc(config, tmp_path):
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path))
    s.build_from_df(frame(500), verbose=0)
    yield s
    s._cleanup()


CLOUD_ROOTS = ["s3_root", "gcs_root", "azure_blob_root", "azure_file_root"]


@pytest.mark.parametrize("which, change", [("data", "larger"), ("data", "smaller"),
                                           ("params", "larger")])
@pytest.mark.parametrize("root", CLOUD_ROOTS)
def test_a_cloud_file_of_another_size_than_its_record_is_refused_before_it_is_downloaded(
        small_dtc, root, which, change, request, store, monkeypatch):
    from quilmarest.services._savedir import DamagedSaveError

    router = StorageManager()
    saved = small_dtc.save(request.getfixturevalue(root), name="svc", override=True)
    name = store.file if which == "data" else "service_params.json"
    path = router.joinpath(saved, name)
    good = router.read_bytes(path).getvalue()
    downloads = watch_downloads(monkeypatch)
    # a whole save loads, each file downloaded as it stands, no more
    CoresetTreeServiceDTC.load(saved)._cleanup()
    assert downloads.of(f"svc/{name}") and set(downloads.of(f"svc/{name}")) == {len(good)}
    bad = good + bytes(3 << 20) if change == "larger" else good[:len(good) // 2]
    router.dump_bytes(bad, path)
    downloads.clear()
    says = (f"{name} does not match the digest its save recorded (changed or corrupted): it "
            f"holds {len(bad):,} bytes where its save recorded {len(good):,}.")
    with pytest.raises(DamagedSaveError, match=re.escape(says)):
        CoresetTreeServiceDTC.load(saved)
    assert downloads.of(f"svc/{name}") == []


@pytest.mark.parametrize("root", CLOUD_ROOTS)
def test_a_cloud_file_that_grows_while_it_is_read_is_read_no_further_than_its_record(
        small_dtc, root, request, store, monkeypatch):
    from quilmarest.services._savedir import DamagedSaveError

    router = StorageManager()
    saved = small_dtc.save(request.getfixturevalue(root), name="svc", override=True)
    path = router.joinpath(saved, store.file)
    good = router.read_bytes(path).getvalue()
    backend_cls = type(router._get_storage(path))
    size_of, grown = backend_cls._object_size, []

    def then_it_grows(self, p):
        size = size_of(self, p)
        if p.endswith(f"/svc/{store.file}") and not grown:
            grown.append(p)
            router.dump_bytes(good + bytes(3 << 20), path)
        return size

    monkeypatch.setattr(backend_cls, "_object_size", then_it_grows)
    downloads = watch_downloads(monkeypatch)
    with pytest.raises(DamagedSaveError, match=f"{re.escape(store.file)} does not match the "
                                               f"digest its save recorded"):
        CoresetTreeServiceDTC.load(saved)
    assert grown and downloads.of(f"svc/{store.file}") == [len(good) + 1]


@pytest.mark.parametrize("root", CLOUD_ROOTS)
def test_save_into_the_root_of_a_bucket_container_or_share(built_dtc, root, request):
    top = request.getfixturevalue(root).rsplit("/", 1)[0] + "/"
    s, X = built_dtc
    saved = s.save(top)
    for loaded in (CoresetTreeServiceDTC.load(saved), CoresetTreeServiceDTC.load(top)):
        try:
            same_service(s, loaded, X.iloc[:10])
        finally:
            loaded._cleanup()


def test_per_class_sizes_keep_their_keys_after_load(config, tmp_path):
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, data_tuning_params={
        "coreset_size": [50], "class_size": [{0: 20, 1: 25}]}))
    s.build_from_df(frame(500), verbose=0)
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        assert loaded.trees[0].sample_params.class_size == {0: 20, 1: 25}
        assert loaded.data_tuning.class_size == [{0: 20, 1: 25}]
    finally:
        loaded._cleanup()
        s._cleanup()


@pytest.mark.parametrize("size", [0.2, 40])
def test_a_loaded_service_grows_with_the_coreset_size_it_was_given(config, tmp_path, size):
    """A coreset size given as a share of a chunk's rows stays a share after a load: the
    loaded service builds on as the service that was never saved does."""
    kw = dict(data_tuning_params={"coreset_size": [size]})
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, **kw))
    never_saved = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path / "other", **kw))
    for t in (s, never_saved):
        t.build_from_df(frame(500), verbose=0)
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        assert loaded.trees[0].coreset_size == s.trees[0].coreset_size
        for t in (loaded, never_saved):
            t.partial_build_from_df(frame(300, seed=1), verbose=0)
        a, b = loaded.get_coreset(), never_saved.get_coreset()
        np.testing.assert_array_equal(a["ind"], b["ind"])
        np.testing.assert_allclose(a["w"], b["w"])
        assert a["n_represents"] == b["n_represents"]
    finally:
        for t in (loaded, never_saved, s):
            t._cleanup()


def test_svd_round_trip(config, tmp_path):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(900, 4))
    s = CoresetTreeServiceSVD(data_tuning_params={"coreset_size": [40]}, chunk_size=200,
                              coreset_params={"random_state": 0},
                              working_directory=str(tmp_path / "w"))
    s.build(X, verbose=0)
    s.fit()
    loaded = CoresetTreeServiceSVD.load(s.save(str(tmp_path / "saves")))
    try:
        np.testing.assert_allclose(loaded.predict(X[:10]), s.predict(X[:10]))
        np.testing.assert_array_equal(loaded.get_coreset()["ind"], s.get_coreset()["ind"])
    finally:
        loaded._cleanup()
        s._cleanup()


def test_a_cloud_save_that_is_damaged_or_interrupted_is_refused(built_dtc, s3_root, monkeypatch):
    from quilmarest.services import _savedir

    s, X = built_dtc
    router = StorageManager()
    saved = s.save(s3_root, name="mine", override=True)
    trees = router.joinpath(saved, "coreset_trees.json")
    good = router.read_bytes(trees).getvalue()
    router.dump_bytes(good.replace(b"1", b"2", 1), trees)
    with pytest.raises(_savedir.DamagedSaveError, match="coreset_trees.json does not match"):
        CoresetTreeServiceDTC.load(saved)

    class DiesAfterOneFile:
        def __init__(self, router):
            self.router, self.n = router, 0

        def __getattr__(self, name):
            return getattr(self.router, name)

        def local_to_storage(self, *args):
            self.n += 1
            if self.n == 2:
                raise SystemExit("killed")
            return self.router.local_to_storage(*args)

    publish = _savedir.publish_remote
    monkeypatch.setattr(_savedir, "publish_remote",
                        lambda r, *a: publish(DiesAfterOneFile(r), *a))
    with pytest.raises(SystemExit):
        s.save(s3_root, name="mine", override=True)
    for args in ((saved,), (s3_root, "mine")):
        with pytest.raises(_savedir.DamagedSaveError, match="incomplete"):
            CoresetTreeServiceDTC.load(*args)
    monkeypatch.setattr(_savedir, "publish_remote", publish)
    s.save(s3_root, name="mine", override=True)
    again = CoresetTreeServiceDTC.load(s3_root, "mine")
    try:
        same_service(s, again, X.iloc[:10])
    finally:
        again._cleanup()


def saved_with(tmp_path, data_manager=None, n=1500):
    """A service built on the test frame's first `n` rows with `data_manager`, saved: (the
    service, its save)."""
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, data_manager=data_manager))
    s.build_from_df(frame(1500).iloc[:n], verbose=0)
    return s, s.save(str(tmp_path / "saves"))


def dropped(services):
    """The data manager of the service that `services` alone holds, once the service is gone
    (its rows stay where the manager keeps them)."""
    s = services.pop()
    dm = s.data_manager
    s._cleanup(remove_cache=False)
    del s
    gc.collect()
    return dm


def new_manager(kind, path):
    from quilmarest.data.manager import DataManagerMemory

    from .persist_child import file_manager

    return DataManagerMemory() if kind == "memory" else file_manager(kind, str(path))


@pytest.mark.parametrize("kind, given", [
    (kind, given) for kind in ("sqlite", "hdf5", "memory")
    for given in ("a new manager", "one over the rows of the saved service",
                  "the manager of a service of fewer rows")
    # a new manager on the file of the saved service's manager holds its rows (served below)
    if kind == "memory" or given != "one over the rows of the saved service"])
def test_a_given_manager_without_the_saved_rows_is_refused_naming_what_to_pass(
        config, tmp_path, kind, given):
    file = tmp_path / f"rows.{kind}"
    s, path = saved_with(tmp_path, None if given == "a new manager" else new_manager(kind, file))
    if given == "the manager of a service of fewer rows":
        dm = dropped([saved_with(tmp_path / "other", new_manager(kind, tmp_path / f"other.{kind}"),
                                 n=600)[0]])
    else:
        services = [s]
        del s
        if given == "a new manager":
            dm = new_manager(kind, tmp_path / f"new.{kind}")
        elif kind == "memory":
            # the manager itself: its rows went with its service
            dm = dropped(services)
        else:
            # a new manager over the file of the saved service's manager
            dropped(services)
            dm = new_manager(kind, file)
    caches = tmp_path / "work" / ".quilmarest_cache"
    before = sorted(os.listdir(caches))
    # what to pass instead: a manager in memory never outlives its service
    instead = (r"or give a DataManagerSqlite or DataManagerHDF5 on the file the service kept its "
               r"rows in\." if kind == "memory" else
               r"or give the data manager the service was saved with(, unchanged since the save)?\.")
    with pytest.raises(ValueError, match=re.escape(
            f"The given data_manager does not hold the samples of the service saved in {path}: ")
            + r".*\. Load without data_manager \(the saved samples are loaded with the service\), "
            + instead):
        CoresetTreeServiceDTC.load(path, data_manager=dm)
    # the failed load leaves no folder behind, and the manager serves a service of its own
    assert sorted(os.listdir(caches)) == before
    fresh = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, data_manager=dm))
    fresh.build_from_df(frame(400, seed=3), verbose=0)
    assert len(fresh.get_coreset()["ind"]) > 0
    fresh._cleanup()
    loaded = CoresetTreeServiceDTC.load(path)
    assert len(loaded.get_coreset()["ind"]) > 0
    loaded._cleanup()


@pytest.mark.parametrize("given", ["the manager itself", "a new manager on its file"])
@pytest.mark.parametrize("kind", ["sqlite", "hdf5"])
def test_the_manager_a_service_was_saved_with_serves_its_load(config, tmp_path, kind, given):
    file = tmp_path / f"rows.{kind}"
    services = list(saved_with(tmp_path, new_manager(kind, file)))
    path = services.pop()
    dm = dropped(services)
    if given == "a new manager on its file":
        dm.close()
        dm = new_manager(kind, file)
    X = frame(1500).drop(columns=["y"]).iloc[:60]
    plain = CoresetTreeServiceDTC.load(path)
    given = CoresetTreeServiceDTC.load(path, data_manager=dm)
    assert given.data_manager is dm
    for loaded in (plain, given):
        loaded.fit()
    same_service(given, plain, X)
    plain._cleanup()
    given._cleanup()


@pytest.mark.parametrize("kind, change, accepted", [
    ("sqlite", None, True), ("hdf5", None, True),
    ("sqlite", "removed before the save", True), ("hdf5", "removed before the save", True),
    ("sqlite", "removed after the save", False),
    # HDF5 only marks removed rows in the process that removed them: the file keeps them
    ("hdf5", "removed after the save", True),
    ("sqlite", "targets updated after the save", False),
    ("hdf5", "targets updated after the save", False),
])
def test_a_new_process_loads_from_the_users_own_file_while_it_holds_the_saved_rows(
        config, tmp_path, kind, change, accepted):
    from .. import children
    from . import persist_child

    file = str(tmp_path / f"rows.{kind}")
    code, path = children.run(persist_child.save_on_own_file, kind, str(tmp_path / "first"),
                              file, change, result_path=str(tmp_path / "saved"))
    assert code == 0
    code, plain = children.run(persist_child.load_plain, path, str(tmp_path / "plain"),
                               result_path=str(tmp_path / "plain.json"))
    assert code == 0
    code, given = children.run(persist_child.load_from_own_file, kind, path, file,
                               str(tmp_path / "given"), result_path=str(tmp_path / "given.json"))
    assert code == 0
    if accepted:
        assert given == plain
        return
    # rows that are not the saved ones are refused, with nothing left behind
    assert given["error"].startswith(
        f"The given data_manager does not hold the samples of the service saved in {path}: ")
    assert "Load without data_manager" in given["error"]
    assert given["left"] == [] and given["built"] > 0


@pytest.mark.parametrize("kind", ["sqlite", "hdf5"])
@pytest.mark.parametrize("change", ["remove", "update targets", "update features"])
def test_the_manager_a_service_was_saved_with_is_refused_once_its_rows_changed(
        config, tmp_path, kind, change):
    services = list(saved_with(tmp_path, new_manager(kind, tmp_path / f"rows.{kind}")))
    path = services.pop()
    s = services[0]
    # 20 samples of the root's coreset
    coreset = s.get_coreset()
    ids = coreset["ind"][-20:]
    if change == "remove":
        s.remove_samples(ids)
    elif change == "update targets":
        s.update_targets(ids, 1 - coreset["y"][-20:])
    else:
        s.update_features(ids, frame(1500).drop(columns=["y"]).iloc[-20:].to_numpy())
    dm = dropped(services)
    caches = tmp_path / "work" / ".quilmarest_cache"
    before = sorted(os.listdir(caches))
    with pytest.raises(ValueError, match=re.escape(
            f"The given data_manager does not hold the samples of the service saved in {path}: ")):
        CoresetTreeServiceDTC.load(path, data_manager=dm)
    assert sorted(os.listdir(caches)) == before
    loaded = CoresetTreeServiceDTC.load(path)
    assert sum(loaded.get_coreset()["n_represents"].values()) == 1500
    loaded._cleanup()


def refusal(path, why):
    """The refusal of a load given a manager that does not hold what the save at `path`
    depends on, for the reason `why` (a pattern of its start)."""
    return (re.escape(f"The given data_manager does not hold the samples of the service saved "
                      f"in {path}: ") + why + r".*\. Load without data_manager \(the saved "
            r"samples are loaded with the service\)")


ADDED_TO_FILE = (r"rows of \d+ samples the save does not know were added to its file after the "
                 r"save \(sample ids 1[5-9]\d\d, ")
CHANGED_VALUES = r"the features or targets of its stored rows changed after the save"


@pytest.mark.parametrize("kind, change, why", [
    ("sqlite", "rows added after the save", ADDED_TO_FILE),
    ("hdf5", "rows added after the save", ADDED_TO_FILE),
    ("sqlite", "removed after the save",
     r"the rows of 20 saved samples were removed from its file after the save \(sample ids "),
    ("sqlite", "a value changed by another program", CHANGED_VALUES),
    ("hdf5", "a value changed by another program", CHANGED_VALUES),
    ("sqlite", "a value changed by another program, its times set back", CHANGED_VALUES),
])
def test_a_new_process_refuses_the_users_file_changed_after_the_save(config, tmp_path, kind,
                                                                      change, why):
    from .. import children
    from . import persist_child

    file = str(tmp_path / f"rows.{kind}")
    made = None if change.startswith("a value changed") else change
    code, path = children.run(persist_child.save_on_own_file, kind, str(tmp_path / "first"),
                              file, made, result_path=str(tmp_path / "saved"))
    assert code == 0
    if made is None:
        code, _ = children.run(persist_child.change_a_value, kind, file, "set back" in change,
                               result_path=str(tmp_path / "changed"))
        assert code == 0
    code, given = children.run(persist_child.load_from_own_file, kind, path, file,
                               str(tmp_path / "given"), result_path=str(tmp_path / "given.json"))
    assert code == 0
    assert re.match(refusal(path, why), given["error"]), given["error"]
    # nothing was built and nothing is left; the manager serves a service of its own
    assert given["left"] == [] and given["built"] > 0


@pytest.mark.parametrize("kind", ["sqlite", "hdf5"])
@pytest.mark.parametrize("change, why", [
    ("samples no node keeps removed", r"20 samples were removed after the save \(sample ids "),
    ("rows added",
     r"500 samples were added after the save \(sample ids 1500, 1501, 1502, \.\.\.\)"),
    ("a value changed by another program", CHANGED_VALUES),
])
def test_the_manager_given_back_is_refused_once_it_or_its_file_changed(config, tmp_path, kind,
                                                                       change, why):
    from .. import children
    from . import persist_child

    file = tmp_path / f"rows.{kind}"
    services = list(saved_with(tmp_path, new_manager(kind, file)))
    path = services.pop()
    s = services[0]
    if change == "samples no node keeps removed":
        # rows the manager took in but stores for no node: its file does not change
        stored = s.data_manager.get_by_index(np.arange(1500)).ind
        s.remove_samples(np.setdiff1d(np.arange(1500), stored)[:20])
    elif change == "rows added":
        s.partial_build_from_df(frame(500, seed=5), verbose=0)
    else:
        code, _ = children.run(persist_child.change_a_value, kind, str(file), False,
                               result_path=str(tmp_path / "changed"))
        assert code == 0
    dm = dropped(services)
    caches = tmp_path / "work" / ".quilmarest_cache"
    before = sorted(os.listdir(caches))
    with pytest.raises(ValueError, match=refusal(path, why)):
        CoresetTreeServiceDTC.load(path, data_manager=dm)
    assert sorted(os.listdir(caches)) == before
    loaded = CoresetTreeServiceDTC.load(path)
    assert sum(loaded.get_coreset()["n_represents"].values()) == 1500
    loaded._cleanup()


@pytest.mark.parametrize("kind", ["sqlite", "hdf5"])
def test_a_copy_of_the_users_file_with_the_saved_rows_serves_the_load(config, tmp_path, kind):
    import shutil

    file = tmp_path / f"rows.{kind}"
    services = list(saved_with(tmp_path, new_manager(kind, file)))
    path = services.pop()
    dropped(services).close()
    # another file (another inode, other times) holding the same rows: read to be compared
    copy = tmp_path / "moved" / f"rows.{kind}"
    copy.parent.mkdir()
    shutil.copyfile(file, copy)
    dm = new_manager(kind, copy)
    plain = CoresetTreeServiceDTC.load(path)
    given = CoresetTreeServiceDTC.load(path, data_manager=dm)
    for loaded in (plain, given):
        loaded.fit()
    same_service(given, plain, frame(1500).drop(columns=["y"]).iloc[:60])
    plain._cleanup()
    given._cleanup()


def test_an_sqlite_file_not_written_since_the_save_is_taken_without_reading_it(
        config, tmp_path, monkeypatch):
    from quilmarest.data import DataManagerSqlite

    file = tmp_path / "rows.sqlite"
    services = list(saved_with(tmp_path, new_manager("sqlite", file)))
    path = services.pop()
    dropped(services).close()
    reads = []
    read = DataManagerSqlite._stored_digest

    def counted(self):
        reads.append(self)
        return read(self)

    monkeypatch.setattr(DataManagerSqlite, "_stored_digest", counted)
    given = CoresetTreeServiceDTC.load(path, data_manager=new_manager("sqlite", file))
    dm = given.data_manager
    given._cleanup(remove_cache=False)
    del given
    dm.close()
    assert reads == []
    # once the file's times changed, its rows are read again (and are the saved ones)
    os.utime(file)
    given = CoresetTreeServiceDTC.load(path, data_manager=new_manager("sqlite", file))
    assert len(reads) == 1
    given._cleanup()


@pytest.mark.parametrize("kind", ["sqlite", "hdf5"])
@pytest.mark.parametrize("file", ["as saved", "rows added after the save",
                                  "a value changed after the save"])
def test_a_save_of_the_previous_release_given_a_manager_on_the_users_file(config, tmp_path,
                                                                          kind, file):
    import gzip
    import shutil

    from . import persist_child

    made = Path(__file__).parent / "saved_previous_format" / "rows_digest" / kind
    shutil.copytree(made, tmp_path / "made")
    for packed in (tmp_path / "made").rglob("*.gz"):
        with gzip.open(packed, "rb") as f:
            packed.with_suffix("").write_bytes(f.read())
        packed.unlink()
    path = str(tmp_path / "made" / "save")
    name = "rows_added" if file == "rows added after the save" else "rows"
    rows = tmp_path / "made" / f"{name}.{kind}"
    if file == "a value changed after the save":
        persist_child.change_a_value(kind, str(rows))
    dm = new_manager(kind, rows)
    if file == "as saved":
        plain = CoresetTreeServiceDTC.load(path, working_directory=str(tmp_path / "plain"))
        given = CoresetTreeServiceDTC.load(path, data_manager=dm,
                                           working_directory=str(tmp_path / "given"))
        for loaded in (plain, given):
            loaded.fit()
        same_service(given, plain, frame(600).drop(columns=["y"]).iloc[:60])
        plain._cleanup()
        given._cleanup()
        return
    why = (r"rows of \d+ samples the save does not know were added to its file after the "
           r"save \(sample ids 6\d\d, " if file == "rows added after the save" else
           r"its rows are not those saved with the service \(samples were added, removed, or "
           r"their features or targets updated after the save\)")
    with pytest.raises(ValueError, match=refusal(path, why)):
        CoresetTreeServiceDTC.load(path, data_manager=dm,
                                   working_directory=str(tmp_path / "given"))


def test_a_write_into_an_sqlite_file_right_after_its_save_changes_what_the_save_marked(
        config, tmp_path):
    import sqlite3

    file = tmp_path / "rows.sqlite"
    s, _ = saved_with(tmp_path, new_manager("sqlite", file), n=600)
    dm = s.data_manager
    for _ in range(50):
        # what a save records, then another program's write at once (within the same tick
        # of the system's file clock, most times)
        mark = dm.holdings_record()["mark"]
        con = sqlite3.connect(file)
        con.execute('UPDATE samples SET "X_0" = "X_0" + 1 WHERE "index" = '
                    '(SELECT min("index") FROM samples)')
        con.commit()
        con.close()
        assert mark is not None
        assert dm._file_mark() != mark
    s._cleanup()
