"""Bad input is refused at the edge, before anything is stored: every case raises its
ValueError and leaves the service, its trees, its data manager and its database unchanged."""

import dataclasses
import sqlite3
import warnings

import numpy as np
import pandas as pd
import pytest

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
            dataclasses.asdict(dm.data_params), dataclasses.asdict(dm.data_params_internal))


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
    ("NaN weight", "arr", lambda: arrays(sample_weight=np.full(50, np.nan)), "must not be missing"),
    ("ids and features differ", "arr", lambda: arrays(indices=np.arange(N, N + 49)),
     "sample ids have 49 rows for 50 rows"),
    ("duplicate array ids", "arr", lambda: arrays(indices=np.zeros(50, int) + N),
     "Duplicate sample ids"),
    ("array ids stored before", "arr", lambda: arrays(indices=np.arange(50)), "already stored"),
    ("wrong feature count", "arr", lambda: arrays(X=np.ones((50, 4))), "Expected 3 feature columns"),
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
        else:
            service.partial_build(verbose=0, **data)
    assert snapshot(service) == before
    # the service goes on with good data
    service.partial_build_from_df(good(CHUNK, N, seed=3), verbose=0)
    assert sum(sum(v.values()) for v in service.trees[0]._get_tree_heads().values()) == N + CHUNK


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
