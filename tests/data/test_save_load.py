"""Data managers saved and loaded with everything they learned, in local and cloud (S3, on a
local moto server) directories."""

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import resolve_manager_cls
from quilmarest.data._hdf5 import DMSchemaHDF5
from quilmarest.data.common import DataParams, DMSchemaSqlite, TargetField
from quilmarest.data.manager import DataManagerHDF5, DataManagerMemory
from quilmarest.data.sql import DataManagerSqlite
from quilmarest.data.storage.depot_router import StorageManager

from ..loopback import configure_s3, s3_bucket
from .frames import mixed_frame


def make(kind, tmp_path):
    params = DataParams(target=TargetField("y"), index="key")
    if kind == "memory":
        return DataManagerMemory(data_params=params)
    if kind == "hdf5":
        return DataManagerHDF5(DMSchemaHDF5(), working_directory=str(tmp_path / "w"),
                               data_params=params)
    return DataManagerSqlite(DMSchemaSqlite(in_memory=True), working_directory=str(tmp_path / "w"),
                             data_params=params)


def filled(dm):
    """Two batches with text ids stored, one sample removed."""
    df = mixed_frame(40).assign(key=[f"k{i}" for i in range(40)])
    for i, batch in enumerate(dm.init_and_preprocess([df.iloc[:25], df.iloc[25:]])):
        dm.save_selected_samples_async(batch, None, f"node{i}")
    dm.remove(["k3"])
    return df


def same_manager(a, b):
    ids = [f"k{i}" for i in range(40)]
    ra, rb = a.get_by_index(ids), b.get_by_index(ids)
    order_a, order_b = np.argsort(ra.ind), np.argsort(rb.ind)
    np.testing.assert_array_equal(ra.ind[order_a], rb.ind[order_b])
    np.testing.assert_allclose(ra.X[order_a], rb.X[order_b])
    assert "k3" not in set(rb.ind) and b.get_removed().tolist() == ["k3"]
    assert a._prep.to_dict() == b._prep.to_dict()
    assert a.data_params.features == b.data_params.features
    kept = [k for k in a.get_by_nodes(["node0"]).ind if k != "k3"]
    assert b.get_by_nodes(["node0"]).ind.tolist() == kept
    raw = pd.DataFrame({"num": [0.5], "color": ["green"], "flag": [True],
                        "day": [pd.Timestamp("2024-03-01")]})
    np.testing.assert_allclose(a.transform_for_model(raw), b.transform_for_model(raw))
    # ids go on being checked after the load
    with pytest.raises(ValueError, match="already stored"):
        next(b.init_and_preprocess([mixed_frame(2).assign(key=["k1", "new"])]))


def save_and_load(dm, where, tmp_path):
    schema = dm.save(where)
    cls = resolve_manager_cls(type(dm).__name__)
    record = cls.schema_cls(**schema) if schema else None
    return cls.load(record, working_directory=str(tmp_path / "w2"), load_dir=where)


@pytest.mark.parametrize("kind", ["memory", "sqlite", "hdf5"])
def test_local_round_trip(kind, tmp_path):
    dm = make(kind, tmp_path)
    filled(dm)
    where = tmp_path / "saved"
    where.mkdir()
    loaded = save_and_load(dm, str(where), tmp_path)
    same_manager(dm, loaded)


@pytest.fixture
def s3_dir(tmp_path, moto_endpoint, monkeypatch):
    configure_s3(monkeypatch, tmp_path / "config.ini", moto_endpoint)
    StorageManager()
    return f"s3://{s3_bucket()}/dm"


@pytest.mark.parametrize("kind", ["memory", "sqlite", "hdf5"])
def test_cloud_round_trip(kind, tmp_path, s3_dir):
    dm = make(kind, tmp_path)
    filled(dm)
    loaded = save_and_load(dm, s3_dir, tmp_path)
    names = {StorageManager().name(p) for p in StorageManager().iterdir(s3_dir)}
    assert "data_manager_state.npz" in names
    same_manager(dm, loaded)
