"""Construction, default data manager, cache directory and clean-up of a service."""

import gc
import os
import re
from pathlib import Path

import pytest

import quilmarest.services._svcbase as svcbase
from quilmarest.data.common import DataParams
from quilmarest.data.manager import DataManagerMemory
from quilmarest.services.common import CoresetParams

from quilmarest.data.common import DMSchemaSql

from .svc_doubles import KMeansService


def memory_dm():
    return DataManagerMemory(schema=DMSchemaSql())


def test_module_constants():
    assert svcbase.MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE == (
        "Missing target (y). Please provide target data or use the class data_param input "
        "parameter to specify the target column.")
    assert svcbase.DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE == (
        "The target data has a different number of data instances compared to the feature data")
    assert svcbase.DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE == (
        "The weight data has a different number of data instances compared to the feature data")
    assert svcbase.CoresetServiceBaseT.__bound__ is svcbase.CoresetServiceBase


def test_the_abstract_base_cannot_be_constructed(config):
    with pytest.raises(TypeError):
        svcbase.CoresetServiceBase(data_tuning_params={})


def test_positional_arguments_are_refused(config):
    with pytest.raises(TypeError, match=r"__init__\(\) takes exactly 1 positional argument"):
        svcbase.CoresetServiceBase.__init__(object(), 1, data_tuning_params={})


def test_fresh_service_makes_its_own_cache_directory(make_service, tmp_path, store):
    s = make_service()
    cache = s._cache_dir
    assert cache.parent == tmp_path / "work" / ".quilmarest_cache"
    assert re.fullmatch(r"kmeansservice_[0-9a-f]{8}", cache.name) and cache.is_dir()
    assert type(s.data_manager).__name__ == store.cls_name
    assert s.data_manager.working_directory == cache
    assert s.working_directory == str(tmp_path / "work")
    assert s.sample_all is None and s.model is None and s.service_params is None
    assert s.params["coreset_params"] == CoresetParams(algorithm="lightweight", random_state=0)
    assert s.coreset_params is s.params["coreset_params"]
    assert s.params["data_tuning_params"] == {"coreset_size": [100]}
    s._cleanup()
    assert not cache.exists() and cache.parent.is_dir()


def test_dropping_the_service_removes_its_cache_directory(config, data, store):
    s = KMeansService(data_tuning_params={"coreset_size": [50]}, chunk_size=500,
                      coreset_params={"algorithm": "lightweight", "random_state": 0})
    cache = s._cache_dir
    s.build(data[0])
    assert (cache / store.file).is_file()
    del s
    gc.collect()
    assert not cache.exists()


@pytest.mark.parametrize("given, configured, expected", [
    ("given_cache", "conf_cache", "given_cache"),
    ("", "conf_cache", "conf_cache"),
])
def test_given_or_configured_cache_directory_is_used_unchanged(config, tmp_path, given,
                                                               configured, expected):
    config(cache_dir=str(tmp_path / configured))
    s = KMeansService(data_tuning_params={}, cache_dir=str(tmp_path / given) if given else "",
                      data_manager=memory_dm())
    assert s._cache_dir == tmp_path / expected and not s._cache_dir.exists()
    (tmp_path / expected).mkdir()
    s._cleanup()
    assert (tmp_path / expected).is_dir()  # not of the service's own pattern


@pytest.mark.parametrize("value, expected", [
    ("sqlite", "DataManagerSqlite"), ("SQLite", "DataManagerMemory"), ("other", "DataManagerMemory"),
])
def test_default_data_manager_from_configuration(config, value, expected):
    class MemoryDefault(KMeansService):
        data_manager_cls = DataManagerMemory

    config(default_data_manager=value)
    assert MemoryDefault._get_default_manager().__name__ == expected


def test_given_manager_and_data_params(make_service):
    dm = memory_dm()
    s = make_service(data_manager=dm, data_params={"save_orig": True}, coreset_params=None)
    assert s.data_manager is dm and dm.working_directory == s._cache_dir
    assert isinstance(dm.data_params, DataParams) and dm.schema.save_orig is True
    assert s.params["coreset_params"] is None and isinstance(s.coreset_params, CoresetParams)


def test_make_cache_dir(config, tmp_path):
    a = KMeansService._make_cache_dir(tmp_path)
    b = KMeansService._make_cache_dir(tmp_path, create=False)
    assert a.parent == b.parent == tmp_path / ".quilmarest_cache" and a != b
    assert a.is_dir() and not b.exists()
    assert KMeansService._make_cache_dir("", create=False).parent == tmp_path / ".quilmarest_cache"


@pytest.mark.parametrize("leaf, removed", [
    ("kmeansservice_abcd1234", True),
    ("kmeansservice_abcd123", False),
    ("kmeansservice_abcd12345", False),
    ("other_abcd1234", False),
])
def test_cleanup_removes_only_directories_of_the_own_pattern(make_service, tmp_path, leaf, removed):
    target = tmp_path / leaf
    target.mkdir()
    s = make_service(cache_dir=str(target), data_manager=memory_dm())
    s._cleanup()
    assert target.exists() is not removed


def test_cleanup_keep_cache_and_failing_close(make_service, monkeypatch):
    s = make_service(data_manager=memory_dm())
    monkeypatch.setattr(s.data_manager, "close", lambda: (_ for _ in ()).throw(OSError("x")))
    s._cleanup(remove_cache=False)
    assert s._cache_dir.is_dir()
    s._cleanup()
    assert not s._cache_dir.exists()


def test_failed_removal_is_one_warning(make_service, monkeypatch):
    s = make_service(data_manager=memory_dm())
    seen = []
    monkeypatch.setattr(svcbase, "user_warning", seen.append)
    monkeypatch.setattr(svcbase, "remove_made",
                        lambda *a: (_ for _ in ()).throw(OSError("busy")))
    s._cleanup()
    assert seen == [f"Failed to remove cache {s._cache_dir} (busy)"]


def test_cleanup_of_a_half_built_service_raises_attribute_error():
    obj = object.__new__(KMeansService)
    with pytest.raises(AttributeError):
        obj._cleanup()
    obj.__del__()  # the finaliser swallows it
