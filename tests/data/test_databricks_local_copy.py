"""Databricks query results kept as parquet chunk files: a second build with the same
`local_copy_dir` builds the same tree from the files without connecting; a build that fails
half-way leaves no copy; parquet files are read chunk by chunk."""

import sys

import numpy as np
import pandas as pd
import pytest

import quilmarest.services._svcbase as svcbase
from quilmarest.data.common import TargetField
from quilmarest.data.databricks.utils import save_databricks_chunks
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .frames import mixed_frame

PIECE = 100


class Warehouse:
    """Stands in for the query manager: yields the frames of a query in pieces."""

    queries = []
    fail_at = None

    def __init__(self, connection):
        self.connection = connection

    def get_data(self, query, chunk_size=None):
        Warehouse.queries.append(query)
        df = self.results[query]
        for k, start in enumerate(range(0, len(df), PIECE)):
            if Warehouse.fail_at == k:
                raise ConnectionError("warehouse went away")
            yield df.iloc[start:start + PIECE].reset_index(drop=True)


class Unreachable:
    def __init__(self, connection):
        raise AssertionError("the local copy must be used")


@pytest.fixture
def setup(tmp_path, monkeypatch, made_services):
    config = tmp_path / "config.ini"
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(config))
    Warehouse.queries, Warehouse.fail_at = [], None

    def make(connected=True, **kw):
        config.write_text("[databricks]\nworkspace_url = w\napi_key = k\n" if connected else "")
        monkeypatch.setattr(svcbase, "DatabricksQueryManager",
                            Warehouse if connected else Unreachable)
        kw.setdefault("data_params", {"target": TargetField("y")})
        s = CoresetTreeServiceDTC(data_tuning_params={"coreset_size": [40]}, chunk_size=125,
                                  coreset_params={"random_state": 0},
                                  working_directory=str(tmp_path / "work"), **kw)
        made_services.append(s)
        return s

    return make


def same_tree(a, b):
    assert a.trees[0]._get_tree_heads() == b.trees[0]._get_tree_heads()
    ca, cb = a.get_coreset(level=0), b.get_coreset(level=0)
    np.testing.assert_array_equal(ca["ind"], cb["ind"])
    np.testing.assert_allclose(ca["w"], cb["w"])


@pytest.mark.parametrize("targets_apart", [False, True], ids=["target column", "target query"])
def test_second_build_reads_the_copy_without_connecting(setup, tmp_path, targets_apart):
    df = mixed_frame(1250)  # 13 pieces: names must sort in fetch order past chunk 9
    copy = tmp_path / "copy"
    if targets_apart:
        Warehouse.results = {"q": df.drop(columns="y"), "t": df[["y"]]}
        args = ("q", "t")
    else:
        Warehouse.results = {"q": df}
        args = ("q",)
    first = setup()
    first.build_from_databricks(*args, local_copy_dir=str(copy), verbose=0)
    assert Warehouse.queries == list(args)
    names = sorted(p.name for p in copy.iterdir())
    features = [f"features_chunk_{i:08d}.parquet" for i in range(13)]
    assert names == features + ([f"target_chunk_{i:08d}.parquet" for i in range(13)]
                                if targets_apart else [])
    second = setup(connected=False)
    second.build_from_databricks(*args, local_copy_dir=str(copy), verbose=0)
    same_tree(first, second)
    assert Warehouse.queries == list(args)


def test_a_failed_build_leaves_no_copy(setup, tmp_path):
    Warehouse.results = {"q": mixed_frame(600)}
    Warehouse.fail_at = 3
    copy = tmp_path / "copy"
    with pytest.raises(ConnectionError):
        setup().build_from_databricks("q", local_copy_dir=str(copy), verbose=0)
    assert not list(copy.glob("*.parquet"))
    # the next build queries again and keeps a whole copy
    Warehouse.fail_at = None
    again = setup()
    again.build_from_databricks("q", local_copy_dir=str(copy), verbose=0)
    assert Warehouse.queries == ["q", "q"]
    assert sorted(p.name for p in copy.iterdir()) == [
        f"features_chunk_{i:08d}.parquet" for i in range(6)]


def test_parquet_files_are_read_in_chunks(setup, tmp_path):
    df = mixed_frame(250)
    path = tmp_path / "data.parquet"
    df.to_parquet(path)
    dm = setup().data_manager
    frames = list(dm.read_file(str(path), reader_chunk_size=100))
    assert [len(f) for f in frames] == [100, 100, 50]
    pd.testing.assert_frame_equal(pd.concat(frames, ignore_index=True), pd.read_parquet(path))
    only = list(dm.read_file(str(path), reader_f=pd.read_parquet,
                             reader_kwargs={"columns": ["num", "y"]}, reader_chunk_size=200))
    assert [f.columns.tolist() for f in only] == [["num", "y"]] * 2
    # keywords the chunked reader does not know: read_parquet reads the file itself
    whole = list(dm.read_file(str(path), reader_f=pd.read_parquet,
                              reader_kwargs={"filters": [("y", "==", 1)]}, reader_chunk_size=100))
    assert len(whole) == 1 and (whole[0]["y"] == 1).all()


def test_saving_a_copy_without_a_parquet_engine_says_what_to_install(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ImportError, match="needs pyarrow"):
        save_databricks_chunks(iter([]), None, tmp_path)
    assert not list(tmp_path.iterdir())
