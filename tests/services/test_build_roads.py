"""Array, data-frame, tensor and file build roads, their checks and the chunk-by decision."""

import numpy as np
import pandas as pd
import pytest

import quilmarest.services._svcbase as svcbase
from quilmarest.data.common import Dataset, TargetField

from .svc_doubles import KMeansService, SupervisedService

MISSING = svcbase.MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE
DIFF_Y = svcbase.DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE
DIFF_W = svcbase.DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE


class Recorder:
    """Stands in for `_build_internal`: pulls every batch, records batches and keywords."""

    def __init__(self, service, monkeypatch):
        self.batches, self.params = [], None
        monkeypatch.setattr(service, "_build_internal", self)

    def __call__(self, datasets, **params):
        self.params = params
        for b in datasets:
            self.batches.append(b)


def test_build_from_arrays_and_get_coreset(make_service, data):
    X, _ = data
    s = make_service()
    assert s.build(X) is s
    res = s.get_coreset()
    assert res["n_represents"] == len(X)
    np.testing.assert_allclose(res["X"], X[res["ind"]])
    assert np.all(res["w"] > 0)


def test_build_from_data_frame_with_target_column(make_service, data):
    X, y = data
    df = pd.DataFrame(X, columns=["a", "b", "c"]).assign(label=y)
    s = make_service(SupervisedService, data_params={"target": TargetField("label")})
    s.build_from_df(df)
    res = s.get_coreset()
    assert res["X"].shape[1] == 3 and res["n_represents"] == len(X)
    np.testing.assert_array_equal(res["y"], y[res["ind"]])


def test_partial_build_from_frames_extends_the_tree(make_service, data):
    X, _ = data
    s = make_service()
    s.build_from_df(pd.DataFrame(X[:1000]))
    s.partial_build_from_df([pd.DataFrame(X[1000:])])
    assert sum(s.trees[0]._get_tree_heads().values()) == len(X)


def test_norm_datasets_single_batch_and_2d_targets(make_service, data):
    X, y = data
    s = make_service()
    [ds] = list(s._norm_datasets((None, X, y[:, None], None, None)))
    assert isinstance(ds, Dataset) and ds.ind is None and ds.y.shape == (len(X),)


@pytest.mark.parametrize("batch, message", [
    ((None, [[1, 2]], None, None, None), "All arrays must be numpy arrays. Found array of type list"),
    ((None, np.zeros(3), None, None, None), "Feature data must have shape of (`n_samples`,`n_features`)."),
    ((None, np.zeros((3, 2, 2)), None, None, None), "Feature data must have shape of (`n_samples`,`n_features`)."),
    ((None, np.zeros((3, 2)), np.zeros(2), np.zeros(2), None), DIFF_Y),
    ((None, np.zeros((3, 2)), None, np.zeros(2), None), DIFF_W),
])
def test_array_batch_checks(make_service, batch, message):
    s = make_service()
    with pytest.raises(ValueError) as err:
        list(s._norm_datasets(batch))
    assert str(err.value) == message


def test_supervised_array_road_fails_lazily_at_the_batch_without_target(make_service, data):
    X, y = data
    s = make_service(SupervisedService)
    batches = s._convert_build_params([X[:10], X[10:20], X[20:30]], [y[:10], y[10:20]], None)
    it = s._norm_datasets(batches)
    next(it), next(it)
    with pytest.raises(ValueError, match=r"^Missing target \(y\)\. Please provide target data\.$"):
        next(it)


def test_build_copy_protects_the_callers_arrays(make_service, monkeypatch, data):
    X, _ = data
    X = X.copy()
    s = make_service()
    rec = Recorder(s, monkeypatch)
    s._build((None, X, None, None, None), copy=True, chunk_by="ignored")
    rec.batches[0].X[:] = -1
    assert X.min() >= 0 and rec.params["chunk_by"] is None
    s._build((None, X, None, None, None))
    rec.batches[-1].X[0, 0] = -5
    assert X[0, 0] == -5


def test_convert_build_params_pairs_lazily():
    out = list(svcbase.CoresetServiceBase._convert_build_params([1, 2, 3], [4], None))
    assert out == [(None, 1, 4, None, None), (None, 2, None, None, None), (None, 3, None, None, None)]


def test_data_frame_road_checks(make_service, monkeypatch, data):
    X, y = data
    s = make_service(SupervisedService)
    with pytest.raises(ValueError) as err:
        s._build_from_df(pd.DataFrame(X))
    assert str(err.value) == MISSING
    rec = Recorder(s, monkeypatch)
    frames = [pd.DataFrame(X[:10]), pd.DataFrame(X[10:20]), pd.DataFrame(X[20:30])]
    targets = [pd.Series(y[:10]), pd.Series(y[10:20])]
    # unequal counts are refused: at once when both have a length, else where one ends
    with pytest.raises(ValueError, match="^The feature data has 3 batch\\(es\\) and the target "
                                         "data 2; give one target"):
        s._build_from_df(frames, targets, seq=None)
    assert rec.batches == []
    with pytest.raises(ValueError, match="^The target data ended after 2 batch\\(es\\) while "
                                         "the feature data has more"):
        s._build_from_df(iter(frames), iter(targets), seq=None)
    assert len(rec.batches) == 2 and rec.params == {"seq": None, "chunk_by": None}
    with pytest.raises(ValueError, match="^The feature data ended after 2 batch"):
        s._build_from_df(iter(frames[:2]), iter(targets + targets[:1]))
    with pytest.raises(ValueError) as err:
        s._build_from_df(pd.DataFrame(X[:10]), pd.Series(y[:9]))
    assert str(err.value) == DIFF_Y
    with pytest.raises(ValueError, match="^All arrays must be pandas DataFrame or pandas Series. "
                                         "Found array of type ndarray$"):
        s._build_from_df([X], [pd.Series(y)])


def test_data_frame_road_weight_count_check(make_service, monkeypatch):
    s = make_service()
    Recorder(s, monkeypatch)
    monkeypatch.setattr(s.data_manager, "init_and_preprocess",
                        lambda ds, **kw: iter([Dataset(ind=np.arange(10), X=np.zeros((10, 2)),
                                                       sample_weight=np.ones(9))]))
    with pytest.raises(ValueError) as err:
        s._build_from_df(pd.DataFrame(np.zeros((10, 2))))
    assert str(err.value) == DIFF_W


def test_data_frame_copy_leaves_callers_frames(make_service, monkeypatch):
    s = make_service()
    seen = []
    monkeypatch.setattr(s.data_manager, "init_and_preprocess",
                        lambda ds, **kw: (seen.append(d) or Dataset(ind=np.arange(3), X=np.zeros((3, 1)))
                                          for d in ds))
    Recorder(s, monkeypatch)
    df = pd.DataFrame({"a": [1, 2, 3]})
    s._build_from_df(df, copy=True)
    assert seen[0] is not df and seen[0].equals(df)
    s._build_from_df(df)
    assert seen[1] is df


def test_prepare_datasets_from_df_writes_target_column(make_service):
    s = make_service()
    out = list(s._prepare_datasets_from_df(pd.DataFrame({"a": [1, 2]}), pd.Series([5, 6])))
    assert s.data_manager.data_params.target.name == "y"
    assert out[0]["y"].tolist() == [5, 6]


def test_tensor_roads(make_service, monkeypatch):
    s = make_service()
    calls = []
    monkeypatch.setattr(s, "_build_from_df", lambda ds, **kw: calls.append((ds, kw)) or s)
    s._build_from_tensor(np.zeros((4, 2)), chunk_size=2)
    s._partial_build_from_tensor(np.zeros((4, 2)))
    assert calls[0][0][0].shape == (4, 2) and list(calls[0][0][0].columns) == [0, 1]
    assert calls[0][1] == {"chunk_size": 2} and calls[1][1] == {"partial": True}


def test_file_road(make_service, tmp_path, data):
    X, y = data
    pd.DataFrame(X[:900]).to_csv(tmp_path / "b.csv", index=False)
    pd.DataFrame(X[900:]).to_csv(tmp_path / "a.csv", index=False)
    s = make_service()
    s._build_from_file([tmp_path / "b.csv", tmp_path / "a.csv"])
    assert s.get_coreset()["n_represents"] == len(X)
    with pytest.raises(TypeError) as err:
        s._build_from_file(tmp_path / "a.csv", local_copy_dir=tmp_path)
    assert str(err.value) == ("Argument 'local_copy_dir' has incorrect type "
                              "(expected str, got PosixPath)")


def test_file_road_sorts_by_name_with_targets(make_service, monkeypatch):
    s = make_service()
    calls = []
    monkeypatch.setattr(s.data_manager, "read_file", lambda p, **kw: calls.append(kw) or [])
    monkeypatch.setattr(s, "_build_from_df", lambda *a, **kw: s)
    s._build_from_file("x")
    s._build_from_file("x", "t")
    assert [c["sort_by_name"] for c in calls] == [False, True, True]


# ---------------------------------------------------------------- chunk-by decision

def seq_service(make_service, seq_column=None, chunk_by=None):
    s = make_service(chunk_by=chunk_by)
    s.data_manager.data_params.seq_column = seq_column
    return s


def test_chunk_by_every_build_counts_sequences(make_service, monkeypatch):
    s = seq_service(make_service, chunk_by="every_build")
    seen = []
    monkeypatch.setattr(svcbase, "user_warning", seen.append)
    stored = []
    for seq in (None, None, 10, None):
        assert s._make_chunk_by_params(seq) == "every_build"
        stored.append(s.data_manager.data_params_internal.seq_every_build)
    assert stored == [1, 2, 10, 11]
    assert seen == ["No 'sequence' defined for 'every_build' chunking. Defaulting to 'sequence' = 1."]
    s.data_manager.data_params_internal.seq_every_build = "2024-01"
    with pytest.raises(TypeError, match="^Invalid 'sequence' passed for 'every_build' chunking. "
                                        "Expected integer.$"):
        s._make_chunk_by_params(None)


@pytest.mark.parametrize("seq_column, chunk_by, expected", [
    ({"chunk_by": True}, None, "seq_column"),
    ({"chunk_by": "other"}, None, None),
    (None, "col", "col"),
])
def test_chunk_by_choice(make_service, seq_column, chunk_by, expected):
    assert seq_service(make_service, seq_column, chunk_by)._make_chunk_by_params(None) == expected


def test_chunk_by_conflict_and_datetime_sequences(make_service):
    with pytest.raises(ValueError, match="^Both `chunk_by` and `seq_column.chunk_by` are defined"):
        seq_service(make_service, {"chunk_by": True}, "col")._make_chunk_by_params(None)
    s = seq_service(make_service, {"chunk_by": "every_build", "datetime_format": "%Y-%m-%d"})
    with pytest.raises(ValueError) as err:
        s._make_chunk_by_params("2024-02-30")
    assert str(err.value) == ("Invalid 'seq' passed for 'every_build' chunking with 'granularity' "
                              "defined. Expected format: %Y-%m-%d, value passed: 2024-02-30")
    assert s._make_chunk_by_params("2024-02-28") == "every_build"
    assert s.data_manager.data_params_internal.seq_every_build == "2024-02-28"
    with pytest.raises(ValueError, match="a 'seq' must be passed for every build call.$"):
        s._make_chunk_by_params(None)


def test_one_tree_per_sampling_set_up(make_service, data):
    X, _ = data
    s = make_service(data_tuning_params={"coreset_size": [50, 120]})
    s.build(X)
    assert len(s.trees) == 2
    assert [s.get_coreset(tree_idx=i)["n_represents"] for i in (0, 1)] == [len(X), len(X)]
    assert len(s.get_coreset(tree_idx=0)["ind"]) < len(s.get_coreset(tree_idx=1)["ind"])
