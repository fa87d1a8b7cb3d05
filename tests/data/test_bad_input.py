"""Bad input is refused at the edge, before anything is stored: every case raises its
error and leaves the service, its trees, its data manager and its database unchanged; the
service then still builds, fits and cleans. Unusual but valid input (a column with no value,
durations) does not break the service."""

import dataclasses
import sqlite3
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

from quilmarest.data.common import TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

N, CHUNK = 600, 200


def good(n=N, start=0, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a", "b", "c"])
    df["y"] = (df["a"] > 0).astype(int)
    df["id"] = np.arange(start, start + n)
    return df


@pytest.fixture
def service(tmp_path, monkeypatch):
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "none.ini"))
    s = CoresetTreeServiceDTC(data_params={"target": TargetField("y"), "index": "id"},
                              chunk_size=CHUNK, data_tuning_params={"coreset_size": [40]},
                              coreset_params={"random_state": 0},
                              working_directory=str(tmp_path / "work"))
    s.build_from_df(good(), verbose=0)
    yield s
    s._cleanup()


def snapshot(s):
    dm = s.data_manager
    dm.commit()
    con = sqlite3.connect(dm.db_file)
    try:
        rows = con.execute("SELECT COUNT(*) FROM samples").fetchone()[0]
    finally:
        con.close()
    return (rows, [t._get_tree_heads() for t in s.trees], dm._prep.to_dict(), len(dm._ids),
            dataclasses.asdict(dm.data_params), dataclasses.asdict(dm.data_params_internal),
            [np.asarray(t.seen_cleaning_samples).tolist() for t in s.trees], s.model)


def still_works(s, start=N):
    """The service goes on with good data: it builds, fits, predicts and cleans."""
    s.partial_build_from_df(good(CHUNK, start, seed=3), verbose=0)
    assert sum(sum(v.values()) for v in s.trees[0]._get_tree_heads().values()) == start + CHUNK
    s.fit()
    assert set(s.predict(good(20, seed=4).drop(columns=["y", "id"]))) <= {0, 1}
    assert len(s.get_cleaning_samples(size=10)["idx"]) == 10


def frame_with(**changes):
    def make():
        df = good(50, start=N, seed=1)
        for col, (rows, value) in changes.items():
            df[col] = df[col].astype(object) if isinstance(value, str) else df[col].astype(float)
            df.loc[rows, col] = value
        return df
    return make


def arrays(n=50, **kw):
    rng = np.random.default_rng(2)
    out = dict(X=rng.normal(size=(n, 3)), y=np.arange(n) % 2, indices=np.arange(N, N + n))
    out.update(kw)
    return out


CASES = [
    ("NaN target", "df", frame_with(y=([3], np.nan)), "target has missing values"),
    ("None target", "df", lambda: good(50, N).astype({"y": object}).assign(
        y=lambda d: d["y"].where(d.index != 4, None)), "target has missing values"),
    ("NA in an integer target", "df", lambda: good(50, N).astype({"y": "Int64"}).assign(
        y=lambda d: d["y"].where(d.index != 6, pd.NA)), "target has missing values"),
    ("inf target", "df", frame_with(y=([2], np.inf)), "target has infinite values"),
    ("inf feature", "df", frame_with(b=([7], -np.inf)), "Feature 'b' holds infinite values"),
    ("text in a numeric feature", "df", frame_with(c=([1], "x")), "Feature 'c' is numeric"),
    ("empty frame", "df", lambda: good(0, N), "no rows"),
    ("duplicate ids in the batch", "df", lambda: good(50, N).assign(id=lambda d: d["id"] % 40),
     "Duplicate sample ids"),
    ("ids stored before", "df", lambda: good(50, N - 10), "already stored"),
    ("NaN id", "df", frame_with(id=([0], np.nan)), "must not be missing"),
    ("missing feature column", "df", lambda: good(50, N).drop(columns="b"),
     r"lacks the feature column\(s\) \['b'\]"),
    ("continuous target", "df", lambda: good(50, N).assign(y=np.linspace(0, 1, 50)),
     "looks continuous"),
    ("target rows differ", "df+y", lambda: (good(50, N).drop(columns="y"), pd.Series(np.ones(49))),
     "different number of data instances"),
    ("empty array", "arr", lambda: arrays(0), "empty"),
    ("inf in array", "arr", lambda: arrays(X=np.full((50, 3), np.inf)), "infinite"),
    ("negative weight", "arr", lambda: arrays(sample_weight=-np.ones(50)), "must not be negative"),
    ("all-zero weights", "arr", lambda: arrays(sample_weight=np.zeros(50)),
     r"Sample weights are all zero \(50 samples\)"),
    ("a class beyond exact floats", "arr", lambda: arrays(y=np.full(50, 1e39)),
     r"holds \[1e\+39\], beyond \+-2\*\*53"),
    ("NaN weight", "arr", lambda: arrays(sample_weight=np.full(50, np.nan)), "must not be missing"),
    ("ids and features differ", "arr", lambda: arrays(indices=np.arange(N, N + 49)),
     "sample ids have 49 rows for 50 rows"),
    ("duplicate array ids", "arr", lambda: arrays(indices=np.zeros(50, int) + N),
     "Duplicate sample ids"),
    ("array ids stored before", "arr", lambda: arrays(indices=np.arange(50)), "already stored"),
    ("wrong feature count", "arr", lambda: arrays(X=np.ones((50, 4))), "Expected 3 feature columns"),
    ("duplicate column names", "df", lambda: pd.concat([good(50, N), good(50, N)[["a"]]], axis=1),
     r"duplicate column names \['a'\]"),
    ("column the first batch lacked", "df", lambda: good(50, N).assign(d=1.0),
     r"column\(s\) \['d'\], which the first batch did not have"),
    ("feature beyond float32", "df", frame_with(b=([5], 1e308)),
     "Feature 'b' holds values beyond the float32 range"),
    ("array beyond float32", "arr", lambda: arrays(X=np.full((50, 3), -1e300)),
     r"beyond the float32 range .* \(columns \[0, 1, 2\]\)"),
    ("weights beyond float32", "arr", lambda: arrays(sample_weight=np.full(50, 1e300)),
     "sample weights holds values beyond the float32 range"),
    ("text labels on integer labels", "df",
     lambda: good(50, N).assign(y=lambda d: np.where(d["y"] > 0, "yes", "no")),
     r"targets are text \(values such as .*\), but the targets taken in before are numbers"),
    ("text labels on integer labels, arrays", "arr", lambda: arrays(y=np.array(["a", "b"] * 25)),
     "targets are text"),
    ("a dict in a numeric column", "df", lambda: good(50, N).assign(
        c=lambda d: pd.Series([{"k": 1}] + d["c"].tolist()[1:], dtype=object)),
     r"Feature 'c' is numeric but holds values that are not numbers: \[\{'k': 1\}\]"),
    ("three feature frames, two target frames", "df+y",
     lambda: ([good(50, N + k * 50).drop(columns="y") for k in range(3)],
              [good(50, N + k * 50)["y"] for k in range(2)]),
     r"The feature data has 3 batch\(es\) and the target data 2"),
    ("feature frames outlast target frames", "df+y",
     lambda: (iter([good(50, N + k * 50).drop(columns="y") for k in range(3)]),
              iter([good(50, N + k * 50)["y"] for k in range(2)])),
     r"The target data ended after 2 batch\(es\) while the feature data has more"),
    ("n_jobs 0", "df+kw", lambda: (good(50, N), {"n_jobs": 0}), "n_jobs must be 1 or more"),
    ("n_jobs past the processors", "df+kw", lambda: (good(50, N), {"n_jobs": -1000}),
     "n_jobs must be 1 or more"),
]


@pytest.mark.parametrize("name, road, make, message", CASES, ids=[c[0] for c in CASES])
def test_bad_input_changes_nothing(service, name, road, make, message):
    before = snapshot(service)
    data = make()
    with pytest.raises(ValueError, match=message):
        if road == "df":
            service.partial_build_from_df(data, verbose=0)
        elif road == "df+y":
            service.partial_build_from_df(data[0], data[1], verbose=0)
        elif road == "df+kw":
            service.partial_build_from_df(data[0], verbose=0, **data[1])
        else:
            service.partial_build(verbose=0, **data)
    assert snapshot(service) == before
    still_works(service)


CALLS = [
    ("text labels for integer labels", lambda s: s.update_targets([1, 2], ["x", "y"]),
     ValueError, r"targets are text \(values such as 'x', 'y'\), but the targets taken in "
                 r"before are numbers \(int64\)"),
    ("text ids", lambda s: s.update_targets(["a", "b"], [0, 1]),
     ValueError, r"^Sample ids of update_targets must be integers like the stored sample ids"),
    ("negative class count", lambda s: s.get_cleaning_samples(class_size={0: -5}),
     ValueError, "`class_size` needs counts of 0 or more, got -5 for class 0"),
    ("unknown class", lambda s: s.get_cleaning_samples(class_size={7: 5, 1: "all"}),
     ValueError, r"names classes the data does not hold: \[7\]; its classes are \[0, 1\]"),
    ("a model name", lambda s: s.fit(model="xgb"),
     TypeError, "model must be an estimator object with a fit method .* got str 'xgb'"),
    ("a model class", lambda s: s.fit(model=DecisionTreeClassifier),
     TypeError, "got the class DecisionTreeClassifier"),
    ("a level the tree lacks", lambda s: s.fit(level=99),
     ValueError, r"level 99 does not exist: tree 0 has the levels 0 \(the root\) to 1"),
    ("a negative level", lambda s: s.fit(level=-1), ValueError, "level -1 does not exist"),
    ("a class beyond exact floats", lambda s: s.update_targets([1], [1e39]),
     ValueError, r"holds \[1e\+39\], beyond \+-2\*\*53"),
    ("an id past 64 bits", lambda s: s.remove_samples([2 ** 64]),
     ValueError, r"must fit in 64-bit integers .*, got \[18446744073709551616\]"),
    ("an unsigned id past 64-bit signed", lambda s: s.remove_samples(np.array([2 ** 63],
                                                                             dtype=np.uint64)),
     ValueError, r"must fit in 64-bit integers .*, got \[9223372036854775808\]"),
    ("a float id past 64 bits", lambda s: s.update_targets([1e19], [0]),
     ValueError, r"must fit in 64-bit integers .*, got \[1e\+19\]"),
]


@pytest.mark.parametrize("name, call, error, message", CALLS, ids=[c[0] for c in CALLS])
def test_bad_calls_change_nothing(service, name, call, error, message):
    before = snapshot(service)
    with pytest.raises(error, match=message):
        call(service)
    assert snapshot(service) == before
    still_works(service)


def test_a_first_column_without_values_does_not_break_later_builds(service_factory):
    s = service_factory()
    s.build_from_df(good().assign(a=np.nan), verbose=0)
    s.partial_build_from_df(good(CHUNK, N, seed=5), verbose=0)
    assert sum(sum(v.values()) for v in s.trees[0]._get_tree_heads().values()) == N + CHUNK
    s.fit()
    assert len(s.get_cleaning_samples(size=10)["idx"]) == 10
    still_works(s, N + CHUNK)


def test_durations_keep_their_type_through_save_and_load(service_factory, tmp_path):
    s = service_factory()
    df = good().assign(wait=pd.to_timedelta(np.arange(N) % 48, unit="h"))
    s.build_from_df(df, verbose=0)
    X = s.get_coreset()["X"]
    assert all(isinstance(v, pd.Timedelta) for v in X[:, 3])
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        back = loaded.get_coreset()["X"]
        assert all(isinstance(v, pd.Timedelta) for v in back[:, 3])
        np.testing.assert_array_equal(back, X)
        # durations seen before keep their codes: no category is added twice
        loaded.partial_build_from_df(good(CHUNK, N, seed=6).assign(
            wait=pd.to_timedelta(np.arange(CHUNK) % 48, unit="h")), verbose=0)
        assert len(loaded.data_manager._prep.categories["wait"]) == 48
    finally:
        loaded._cleanup()


@pytest.fixture
def service_factory(tmp_path, monkeypatch, made_services):
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "none.ini"))

    def make():
        s = CoresetTreeServiceDTC(data_params={"target": TargetField("y"), "index": "id"},
                                  chunk_size=CHUNK, data_tuning_params={"coreset_size": [40]},
                                  coreset_params={"random_state": 0},
                                  working_directory=str(tmp_path / "work"))
        made_services.append(s)
        return s

    return make


def test_first_build_with_bad_data_stores_nothing(tmp_path, monkeypatch):
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "none.ini"))
    s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")}, chunk_size=CHUNK,
                              data_tuning_params={"coreset_size": [40]},
                              working_directory=str(tmp_path / "work"))
    try:
        with pytest.raises(ValueError, match="target has missing values"):
            s.build_from_df(frame_with(y=([3], np.nan))(), verbose=0)
        dm = s.data_manager
        assert not dm._prep.typed and dm.data_params.features == [] and len(dm._ids) == 0
        assert len(dm.get_by_index(np.arange(1000)).ind) == 0
        s.build_from_df(good().drop(columns="id"), verbose=0)
        assert [f.name for f in dm.data_params.features] == ["a", "b", "c"]
    finally:
        s._cleanup()


@pytest.mark.parametrize("y, warns", [
    (np.tile([0.5, 1.5, 2.5], 200), True),      # few non-integer classes: maybe meant
    (np.tile([0.0, 1.0, 2.0], 200), False),     # integer-valued floats are classes
])
def test_float_classes_warn_only_when_not_integers(tmp_path, monkeypatch, y, warns):
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "none.ini"))
    s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")}, chunk_size=CHUNK,
                              data_tuning_params={"coreset_size": [40]},
                              working_directory=str(tmp_path / "work"))
    try:
        df = good().drop(columns="id").assign(y=y)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            s.build_from_df(df, verbose=0)
        found = [w for w in caught if "non-integer float values" in str(w.message)]
        assert bool(found) is warns
        assert sum(sum(v.values()) for v in s.trees[0]._get_tree_heads().values()) == N
    finally:
        s._cleanup()


def test_whole_number_float_targets_keep_integer_classes_through_save_and_load(service,
                                                                               tmp_path):
    service.update_targets([1, 2], [1.0, 0.0])
    service.fit()
    loaded = CoresetTreeServiceDTC.load(service.save(str(tmp_path / "saves")))
    try:
        for s in (service, loaded):
            assert np.asarray(s.get_coreset()["y"]).dtype.kind == "i"
            assert [type(c) for c in s.preprocessing_info["classes"]] == [int, int]
            assert set(s.predict(good(20, seed=4).drop(columns=["y", "id"]))) <= {0, 1}
    finally:
        loaded._cleanup()


def test_n_jobs_past_the_processors_is_taken_as_them_with_a_warning(service):
    import os

    with pytest.warns(UserWarning, match=rf"n_jobs=1000000 is more than the {os.cpu_count()} "
                                         rf"processors of this machine"):
        service.partial_build_from_df(good(CHUNK, N, seed=3), verbose=0, n_jobs=10 ** 6)
    assert sum(sum(v.values()) for v in service.trees[0]._get_tree_heads().values()) == N + CHUNK


def test_more_columns_than_sqlite_holds_are_refused_naming_the_count(service_factory):
    s = service_factory()
    df = pd.DataFrame(np.random.default_rng(0).normal(size=(30, 2100)),
                      columns=[f"f{i}" for i in range(2100)])
    df["y"] = np.arange(30) % 2
    df["id"] = np.arange(30)
    with pytest.raises(ValueError, match=r"keeps at most 2000 columns in a table; 'samples' "
                                         r"would have 21\d\d .*HDF5 data manager"):
        s.build_from_df(df, verbose=0)
