"""Fixtures of the service tests: an isolated configuration, a small k-means service and a
real classification service."""

import numpy as np
import pytest

from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs
from .svc_doubles import KMeansService, SupervisedService  # noqa: F401


@pytest.fixture
def config(tmp_path, monkeypatch):
    """Writes the configuration file; returns a function that sets keys of section main."""
    path = tmp_path / "config.ini"
    path.write_text("")
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(path))
    monkeypatch.chdir(tmp_path)
    values = {}

    def set_keys(**keys):
        values.update(keys)
        path.write_text("[main]\n" + "".join(f"{k} = {v}\n" for k, v in values.items()))

    return set_keys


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
