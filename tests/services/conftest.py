"""Fixtures of the service tests: an isolated configuration, a small k-means service and a
real classification service."""

import os
import types

import numpy as np
import pytest

from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs
from .svc_doubles import KMeansService, SupervisedService  # noqa: F401


# The default data managers every service test runs on ("default_data_manager"); the
# environment variable QUILMAREST_TEST_DATA_MANAGERS (comma-separated) narrows the choice.
DATA_MANAGERS = tuple(os.environ.get("QUILMAREST_TEST_DATA_MANAGERS", "sqlite,hdf5").split(","))


def _configured(default, tmp_path, monkeypatch):
    """Writes the configuration file with the default data manager `default`; returns a
    function that sets keys of section main."""
    path = tmp_path / "config.ini"
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(path))
    monkeypatch.chdir(tmp_path)
    values = {"default_data_manager": default}

    def set_keys(**keys):
        values.update(keys)
        path.write_text("[main]\n" + "".join(f"{k} = {v}\n" for k, v in values.items()))

    set_keys()
    set_keys.data_manager = default
    return set_keys


@pytest.fixture(params=DATA_MANAGERS)
def config(request, tmp_path, monkeypatch):
    """Writes the configuration file, with the default data manager of the run; returns a
    function that sets keys of section main."""
    return _configured(request.param, tmp_path, monkeypatch)


@pytest.fixture(params=[*DATA_MANAGERS, "memory"])
def any_manager(request, tmp_path, monkeypatch):
    """Each default data manager of the run, then the in-memory one (under the first default
    one): the configuration written, the manager's name returned."""
    default = DATA_MANAGERS[0] if request.param == "memory" else request.param
    _configured(default, tmp_path, monkeypatch)
    return request.param


# What each default data manager writes: its class, its file and the schema key naming it.
STORES = {"sqlite": ("DataManagerSqlite", "quilmarest_samples.db", "db_file"),
          "hdf5": ("DataManagerHDF5", "quilmarest_samples.h5", "h5_file")}


@pytest.fixture
def store(config):
    """The default data manager of the run: `cls_name`, `file` and `file_key`."""
    cls_name, file, file_key = STORES[config.data_manager]
    return types.SimpleNamespace(name=config.data_manager, cls_name=cls_name, file=file,
                                 file_key=file_key)


@pytest.fixture
def make_service(config, tmp_path, made_services):
    def make(cls=KMeansService, **kw):
        kw.setdefault("data_tuning_params", {"coreset_size": [100]})
        kw.setdefault("chunk_size", 500)
        kw.setdefault("coreset_params", {"algorithm": "lightweight", "random_state": 0})
        kw.setdefault("working_directory", str(tmp_path / "work"))
        s = cls(**kw)
        made_services.append(s)
        return s

    return make


@pytest.fixture
def dtc(config, tmp_path, made_services):
    """Makes real classification services on the small test frame's defaults."""

    def make(**kw):
        s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, **kw))
        made_services.append(s)
        return s

    return make


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    X = rng.random((1700, 3))
    y = (X[:, 0] > 0.5).astype(int)
    return X, y
