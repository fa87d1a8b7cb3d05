"""Cleaning-sample argument checks, column types and the Databricks road."""

import numpy as np
import pandas as pd
import pytest

import quilmarest.services._svcbase as svcbase
from quilmarest.data.common import DMColumnSchema, DMSchemaSql, DMTableSchema, FeatureField
from quilmarest.data.common import TargetField


@pytest.fixture
def svc(make_service):
    return make_service()


def check(s, is_cls, size=None, class_size=None):
    return s.validate_cleaning_samples_arguments(is_cls, size, class_size)


@pytest.mark.parametrize("is_cls, size, class_size, expected", [
    (False, 10, None, (10, None, None, None)),
    (True, None, {"a": 10, "b": "any"}, (None, {"a": 10}, ["a", "b"], None)),
    (True, None, {"a": "all", "b": 5}, (None, {"b": 5}, None, ["a"])),
    (True, None, {"a": "all"}, (None, {}, ["a"], ["a"])),
    (True, 5, {"a": "all"}, (5, {}, None, ["a"])),
    (True, 5, {}, (5, {}, None, None)),
])
def test_cleaning_arguments(svc, is_cls, size, class_size, expected):
    assert check(svc, is_cls, size, class_size) == expected


@pytest.mark.parametrize("is_cls, size, class_size, message", [
    (True, -1, {"a": 1}, "`size` needs to be greater than 0"),
    (True, None, None, "Either `class_size` or `size` must be provided."),
    (False, None, {1: 3}, "`size` must be provided."),
    (False, 3, {1: 3}, "`class_size and sample_all can only be used in classification tasks"),
])
def test_cleaning_argument_errors(svc, is_cls, size, class_size, message):
    with pytest.raises(ValueError) as err:
        check(svc, is_cls, size, class_size)
    assert str(err.value) == message


@pytest.mark.parametrize("size", [True, np.int64(3)])
def test_cleaning_size_type(svc, size):
    with pytest.raises(TypeError, match="^Argument 'size' has incorrect type"):
        check(svc, True, size)


def test_class_size_keys_follow_the_target_type(svc):
    svc.data_manager.data_params.target = TargetField("y", "int64")
    assert check(svc, True, None, {"1": 3, "2": 4})[1] == {1: 3, 2: 4}
    svc.data_manager.data_params_internal.y_mixed_types = True
    assert check(svc, True, None, {"1": 3})[1] == {"1": 3}


def test_class_size_conversion_message(svc):
    svc.data_manager.data_params.target = TargetField("y", "int64")
    with pytest.raises(ValueError, match=r"^Cannot convert `class_size` keys\. Expected int64 got "
                                         r"str32 instead\.$"):
        check(svc, True, None, {"x": 3})


def test_set_df_dtypes(make_service):
    from quilmarest.data.manager import DataManagerMemory

    schema = DMSchemaSql(data_schema=DMTableSchema("orig_data", [
        DMColumnSchema("a", "int64"), DMColumnSchema("b", "float32"), DMColumnSchema("c", "int8")]))
    dm = DataManagerMemory(schema=schema)
    s = make_service(data_manager=dm)
    dm.data_params.features = [FeatureField(n) for n in "abcd"]
    dm.data_params_internal.bool_features_ = [2]
    X = np.array([[1, "x", 1, "u"], [2, "2.5", 0, "v"]], dtype=object)
    df = s._set_df_dtypes(X, cat_columns=["d"])
    assert df["a"].dtype == np.int64 and df["b"].tolist() == ["x", "2.5"]
    assert df["c"].dtype == object and df["d"].dtype == "category"
    assert s._get_feature_type("b") == "float32" and s._get_feature_type("zz") is None
    with pytest.raises(TypeError, match=r"expected list, got tuple\)$"):
        s._set_df_dtypes(X, features_out=("a",))


class FakeManager:
    calls = []

    def __init__(self, connection):
        self.connection = connection

    def get_data(self, query, chunk_size=None):
        FakeManager.calls.append((query, chunk_size))
        yield pd.DataFrame({"a": [1.0, 2.0], "q": [query] * 2}).drop(columns="q")


def test_databricks_road_streams_queries_lazily(make_service, monkeypatch):
    s = make_service()
    FakeManager.calls = []
    monkeypatch.setattr(svcbase, "DatabricksConnection", lambda **kw: kw)
    monkeypatch.setattr(svcbase, "DatabricksQueryManager", FakeManager)
    got = []
    monkeypatch.setattr(s, "_build_from_df", lambda f, t, **kw: got.append((f, t, kw)) or s)
    s._build_from_databricks(["q1", "q2"], "t", chunk_size=7)
    features, targets, kw = got[0]
    assert FakeManager.calls == [] and kw == {"chunk_size": 7}
    assert len(list(features)) == 2 and len(list(targets)) == 1
    assert FakeManager.calls == [("q1", 7), ("q2", 7), ("t", 7)]


def test_databricks_road_builds_from_a_local_copy(make_service, monkeypatch, tmp_path):
    s = make_service()
    for name in ["features_chunk_10.parquet", "features_chunk_2.parquet", "target_chunk_0.parquet"]:
        (tmp_path / name).write_text("")
    got = []
    monkeypatch.setattr(s, "_build_from_file", lambda f, t, **kw: got.append((f, t, kw)) or s)
    monkeypatch.setattr(svcbase, "DatabricksConnection",
                        lambda **kw: pytest.fail("no connection on the local-copy road"))
    s._build_from_databricks("select", local_copy_dir=str(tmp_path))
    files, targets, kw = got[0]
    assert [p.name for p in files] == ["features_chunk_10.parquet", "features_chunk_2.parquet"]
    assert [p.name for p in targets] == ["target_chunk_0.parquet"]
    assert kw["reader_f"] is pd.read_parquet


def test_databricks_catalog_type_is_checked_first(make_service, tmp_path):
    with pytest.raises(TypeError, match=r"^Argument 'catalog' has incorrect type \(expected str, "
                                        r"got PosixPath\)$"):
        make_service()._build_from_databricks("q", catalog=tmp_path)
