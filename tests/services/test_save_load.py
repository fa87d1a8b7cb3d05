"""Saving a service directory and loading it back, through the storage router."""

import gc
import json
import os

import numpy as np
import pytest
from sklearn.cluster import KMeans

import quilmarest.services._svcbase as svcbase

from .svc_doubles import KMeansService


@pytest.fixture
def built(make_service, data):
    s = make_service()
    s.build(data[0])
    s.fit(n_clusters=3, n_init=1, random_state=0)
    return s


def test_round_trip(built, tmp_path, data, store):
    save_dir = built.save(str(tmp_path / "saves"))
    name = os.path.basename(save_dir)
    assert name.startswith("kmeansservice_") and len(name) == len("kmeansservice_") + 15
    assert {"service_params.json", "model.pickle", store.file} <= set(os.listdir(save_dir))
    with open(os.path.join(save_dir, "service_params.json")) as f:
        saved = json.load(f)
    assert list(saved)[:3] == ["data_manager_schema", "data_manager_cls", "class_params"]
    assert saved["data_manager_cls"] == store.cls_name
    assert saved["data_manager_schema"][store.file_key] == store.file
    assert saved["class_params"]["coreset_params"] == {"algorithm": "lightweight", "random_state": 0}

    loaded = KMeansService.load(str(tmp_path / "saves"))
    assert isinstance(loaded.model, KMeans) and loaded.model is not built.model
    np.testing.assert_allclose(loaded.model.cluster_centers_, built.model.cluster_centers_)
    assert loaded._cache_dir != built._cache_dir and loaded._cache_dir.is_dir()
    # the working directory is the loading program's (here the current one), not the saved one
    assert loaded.working_directory == str(tmp_path)
    assert loaded.service_params["tree_params"][0].coreset_size == 100
    a, b = built.get_coreset(), loaded.get_coreset()
    np.testing.assert_array_equal(a["ind"], b["ind"])
    np.testing.assert_allclose(a["X"], b["X"])
    # the loaded service saves again and keeps the new members
    again = loaded.save(str(tmp_path / "saves"), name="second", override=True)
    assert os.path.basename(again) == "second" and "class_params" in loaded.service_params
    loaded._cleanup()


def test_override_replaces_and_no_model_means_no_pickle(make_service, tmp_path):
    s = make_service()
    target = tmp_path / "p" / "q" / "kmeansservice"
    target.mkdir(parents=True)
    (target / "stale.txt").write_text("x")
    d = s._save(str(tmp_path / "p" / "q"), override=True)
    assert d == str(target) and "stale.txt" not in os.listdir(d)
    assert "model.pickle" not in os.listdir(d) and s.service_params is None


def test_save_checks(make_service, tmp_path, monkeypatch):
    s = make_service()
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, "
                                        r"got int\)$"):
        s._save(str(tmp_path), name=3)
    (tmp_path / "file").write_text("")
    with pytest.raises(AssertionError) as err:
        s._save(str(tmp_path / "file"))
    assert str(err.value) == f"`dir_path` is not a directory ({tmp_path / 'file'})"
    s.params["working_directory"] = ""
    with pytest.raises(AssertionError) as err:
        s._save()
    assert str(err.value) == ("Cannot resolve `dir_path`. Neither `dir_path` nor "
                              "`working_directory` are defined")
    monkeypatch.setattr(svcbase, "datetime", type("Frozen", (), {
        "now": staticmethod(lambda tz: __import__("datetime").datetime(2024, 1, 31, 23, 59, 59))}))
    first = s._save(str(tmp_path / "d"))
    assert first.endswith("kmeansservice_20240131_235959")
    with pytest.raises(AssertionError, match=r"^save_dir already exist \("):
        s._save(str(tmp_path / "d"))


@pytest.mark.parametrize("name", ["../escape", "a/b", ".."])
def test_save_refuses_names_that_leave_the_parent_directory(make_service, tmp_path, name):
    with pytest.raises(ValueError, match="plain directory name"):
        make_service()._save(str(tmp_path / "d"), name=name)
    assert not (tmp_path / "escape").exists()


def test_resolve_load_dir_takes_the_newest_timestamped_save(config, tmp_path):
    for d in ["kmeansservice", "kmeansservice_20240101_000000", "kmeansservice_20240301_000000",
              "kmeansservice_2024", "other_20250101_000000"]:
        (tmp_path / d).mkdir()
        (tmp_path / d / "save_record.json").write_text("{}")
    # an interrupted save, newer than all, is never taken
    (tmp_path / "kmeansservice_20241231_000000").mkdir()
    (tmp_path / "kmeansservice_20241231_000000" / "service_params.json").write_text(
        '{"save_format": 2}')
    (tmp_path / "kmeansservice_20250101_000000").write_text("a file")
    assert KMeansService._resolve_load_dir(str(tmp_path)) == str(
        tmp_path / "kmeansservice_20240301_000000")
    assert KMeansService._resolve_load_dir(str(tmp_path), "kmeansservice_20240101_000000") == str(
        tmp_path / "kmeansservice_20240101_000000")
    assert KMeansService._resolve_load_dir(str(tmp_path / "none")) == str(
        tmp_path / "none" / "kmeansservice")


def test_load_with_given_manager_and_working_directory(make_service, made_services, data,
                                                      tmp_path, store):
    from .persist_child import file_manager

    s = make_service(data_manager=file_manager(store.name, str(tmp_path / f"rows.{store.name}")))
    s.build(data[0])
    s.save(str(tmp_path / "saves"))
    # the manager the service was saved with, once the service is gone (its file stays)
    made_services.remove(s)
    dm = s.data_manager
    s._cleanup(remove_cache=False)
    del s
    gc.collect()
    loaded = KMeansService._load(str(tmp_path / "saves"), data_manager=dm,
                                 working_directory=str(tmp_path / "elsewhere"))
    assert loaded.data_manager is dm
    assert loaded._cache_dir.parent == tmp_path / "elsewhere" / ".quilmarest_cache"
    assert loaded.working_directory == str(tmp_path / "elsewhere")
    loaded._cleanup()


def test_load_of_a_missing_directory_fails_at_the_parameters_file(config, tmp_path):
    with pytest.raises(FileNotFoundError):
        KMeansService._load(str(tmp_path / "nothing"))
