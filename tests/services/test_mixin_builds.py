"""Supervised build entry points hand every argument on by keyword."""

import numpy as np
import pandas as pd
import pytest

from quilmarest.services.coreset_tree._base import CoresetTreeService
from quilmarest.services.coreset_tree._mixin import CoresetTreeServiceSupervisedMixin

from .test_mixin_frame import DTCLike


def last_call(s):
    assert len(s.calls) == 1
    name, args, kwargs = s.calls[0]
    assert args == ()
    return name, kwargs


@pytest.mark.parametrize("name", ["build", "partial_build"])
def test_array_builds_forward_all_nine_keywords(name):
    s = DTCLike()
    X, y = np.ones((3, 2)), np.ones(3)
    assert getattr(s, name)(X, y, n_jobs=None) is s
    op, kw = last_call(s)
    assert op == name
    assert list(kw) == ["X", "y", "sample_weight", "indices", "props", "seq", "copy", "n_jobs", "verbose"]
    assert kw["X"] is X and kw["y"] is y and kw["copy"] is False and kw["verbose"] == 1


@pytest.mark.parametrize("name", ["build_from_file", "partial_build_from_file"])
def test_file_builds_forward_the_reader(name):
    s = DTCLike()
    getattr(s, name)("a.csv", reader_kwargs={"sep": ";"}, seq="2020")
    op, kw = last_call(s)
    assert op == name and kw["reader_f"] is pd.read_csv and kw["reader_kwargs"] == {"sep": ";"}
    assert kw["seq"] == "2020" and kw["target_file_path"] is None and len(kw) == 9


@pytest.mark.parametrize("name", ["build_from_df", "partial_build_from_df"])
def test_df_builds(name):
    s = DTCLike()
    df = pd.DataFrame({"a": [1]})
    getattr(s, name)(df, None, copy=True, n_jobs=2)
    op, kw = last_call(s)
    assert kw == {"datasets": df, "target_datasets": None, "seq": None, "copy": True,
                  "n_jobs": 2, "verbose": 1}


def test_databricks_local_copy_dir_is_not_checked():
    from pathlib import Path

    s = DTCLike()
    s.build_from_databricks("select 1", local_copy_dir=Path("d"))
    _, kw = last_call(s)
    assert kw["local_copy_dir"] == Path("d") and len(kw) == 9


def test_file_insights_renames_the_path():
    s = DTCLike()
    s.result = {"n": 1}
    assert s.build_from_file_insights("a.csv") == {"n": 1}
    op, kw = last_call(s)
    assert kw == {"file_paths": "a.csv", "reader_f": pd.read_csv, "target_file_path": None,
                  "reader_kwargs": None, "reader_chunk_size_param_name": None}


@pytest.mark.parametrize("result,ok", [({"a": 1}, True), (None, True), ([1], False)])
def test_insights_result_checked(result, ok):
    s = DTCLike()
    s.result = result
    if ok:
        assert s.build_insights(np.ones((2, 2))) == result
        assert last_call(s)[1] == {"X": s.calls[0][2]["X"], "y": None}
    else:
        with pytest.raises(TypeError, match="^Expected dict, got list$"):
            s.build_from_df_insights(pd.DataFrame())


def test_missing_next_definition_is_attribute_error():
    class Lonely(CoresetTreeServiceSupervisedMixin):
        pass

    with pytest.raises(AttributeError):
        Lonely().build(np.ones((2, 2)), np.ones(2))


class SupervisedKMeans(CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    from quilmarest.core.coreset.kcentroid import CoresetKMeans as _coreset_cls
    from sklearn.cluster import KMeans as model_cls


def test_real_build_through_the_outside_service(make_service, data):
    X, y = data
    s = make_service(SupervisedKMeans)
    assert s.is_supervised
    assert s.build(X, y) is s
    assert len(s.trees) == 1
    assert s.get_max_level() >= 1
