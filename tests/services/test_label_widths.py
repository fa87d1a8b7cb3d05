"""Integer targets of narrow types take new values their type cannot hold: update_targets keeps
a new class (300 on int8 classes) as a later batch does, on stored rows and rows waiting in
the buffer alike, on every data manager, fresh and loaded; a class no integer type holds
beside the others is refused with nothing changed. uint64 classes of 2**63 and above stay
integers; a regression target of integers keeps a fraction given to it."""

import re

import numpy as np
import pytest

from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
from quilmarest.services.coreset_tree.dtr import CoresetTreeServiceDTR

from .realdata import frame, make, reloaded


@pytest.fixture(params=["default", "memory"])
def manager(request, config):
    """The default data manager of the run (SQLite or HDF5), or the in-memory one."""
    return config.data_manager if request.param == "default" else "memory"


def built(manager, dtype, tmp_path, made_services, state="fresh", cls=CoresetTreeServiceDTC):
    df = frame(1300)  # 100 rows wait in the buffer
    df["y"] = df["y"].astype(dtype)
    s = make(cls, manager, tmp_path, made_services)
    s.build_from_df(df, verbose=0)
    if state == "loaded":
        s = reloaded(s, tmp_path, made_services)
    return s, df


def targets_of(s, ids):
    rows = s.data_manager.get_by_index(ids)
    return dict(zip(np.asarray(rows.ind).tolist(), np.asarray(rows.y).tolist()))


def counts(df):
    return {int(k): int(v) for k, v in df["y"].value_counts().items()}


@pytest.mark.parametrize("state", ["fresh", "loaded"])
@pytest.mark.parametrize("dtype, new", [
    ("uint8", 256.0), ("int8", 300.0), ("int32", 2.0 ** 32),  # whole floats
    ("uint8", 256), ("int8", -129), ("uint16", -1),           # integers
])
def test_a_new_class_beyond_the_classes_type_is_kept_on_stored_and_buffered_rows(
        manager, state, dtype, new, tmp_path, made_services):
    s, df = built(manager, dtype, tmp_path, made_services, state)
    stored = int(s.get_coreset()["ind"][0])
    ids = [stored, 1299, 1298]  # a row a coreset keeps, two rows of the buffer
    s.update_targets(ids, [new] * 3)
    df["y"] = df["y"].astype(np.int64)
    df.loc[ids, "y"] = int(new)
    for svc in (s, reloaded(s, tmp_path, made_services)):
        coreset = svc.get_coreset()
        assert {int(k): v for k, v in coreset["n_represents"].items()} == counts(df)
        assert targets_of(svc, ids) == dict.fromkeys(ids, int(new))
    # the buffered rows go into a leaf with their new class
    s.partial_build_from_df(frame(100, seed=4).set_axis(range(1300, 1400)).assign(
        y=lambda d: d["y"].astype(dtype)), verbose=0)
    more = frame(100, seed=4)["y"]
    want = counts(df)
    for k, v in more.value_counts().items():
        want[int(k)] = want.get(int(k), 0) + int(v)
    coreset = s.get_coreset()
    assert {int(k): v for k, v in coreset["n_represents"].items()} == want
    assert int(new) in {int(k) for k in coreset["n_represents"]}
    s.fit()
    assert int(new) in s.classes_.tolist()


@pytest.mark.parametrize("dtype, labels, new, shown", [
    ("uint64", [0, 2 ** 64 - 1], -1, "-1"),    # no integer type holds it beside 2**64-1
    ("int64", [-1, 0], 2 ** 63, "9223372036854775808"),
    ("uint64", [0, 2 ** 64 - 1], -1.0, "-1.0"),
    # classes that are floats: whole numbers their floats would not hold exactly
    ("float64", [0, 1], 2 ** 53 + 1, "9007199254740993"),
    ("float32", [0, 1], 2 ** 64 - 1, "18446744073709551615"),
])
def test_a_class_no_integer_type_holds_beside_the_classes_is_refused_and_changes_nothing(
        manager, dtype, labels, new, shown, tmp_path, made_services):
    df = frame(1300)
    df["y"] = np.array(labels, dtype=dtype)[df["y"].to_numpy()]
    s = make(CoresetTreeServiceDTC, manager, tmp_path, made_services)
    if manager == "sqlite" and labels[-1] >= 2 ** 63:  # SQLite keeps signed 64-bit integers
        with pytest.raises(ValueError, match=r"'y' holds .*18446744073709551615.*SQLite"):
            s.build_from_df(df, verbose=0)
        return
    s.build_from_df(df, verbose=0)
    before = s.get_coreset()
    ids = [int(before["ind"][0]), 1299]
    with pytest.raises(ValueError, match=rf"target column 'y' .*{dtype}.*{re.escape(shown)}"):
        s.update_targets(ids, [new, new])
    after = s.get_coreset()
    np.testing.assert_array_equal(after["ind"], before["ind"])
    assert after["n_represents"] == before["n_represents"]
    assert targets_of(s, ids) == df.loc[ids, "y"].to_dict()


BIG = 2 ** 63 + 5


@pytest.mark.parametrize("road", ["frame", "update"])
def test_uint64_classes_of_2_63_and_above_stay_integers_or_are_refused_by_sqlite(
        manager, road, tmp_path, made_services):
    df = frame(1300)
    labels = np.array([0, BIG], dtype=np.uint64)
    df["y"] = labels[df["y"].to_numpy()]
    s = make(CoresetTreeServiceDTC, manager, tmp_path, made_services)
    if road == "update":
        # the classes are uint64 below 2**63; an update brings one above
        df["y"] = np.array([0, 5], dtype=np.uint64)[frame(1300)["y"].to_numpy()]
        s.build_from_df(df, verbose=0)
        ids = [int(s.get_coreset()["ind"][0]), 1299]
        build = lambda: s.update_targets(ids, [BIG, BIG])  # noqa: E731
    else:
        build = lambda: s.build_from_df(df, verbose=0)  # noqa: E731
    if manager == "sqlite":
        before = s.get_coreset()["n_represents"] if road == "update" else None
        with pytest.raises(ValueError, match=r"'y' .*9223372036854775813.*SQLite|"
                                             r"'y' .*9223372036854775813.*signed 64-bit"):
            build()
        if road == "update":
            assert s.get_coreset()["n_represents"] == before
        else:
            assert not s.trees
        return
    build()
    if road == "update":
        df.loc[ids, "y"] = np.uint64(BIG)
        assert df["y"].dtype == np.uint64
    want = {int(k): int(v) for k, v in df["y"].value_counts().items()}
    for svc in (s, reloaded(s, tmp_path, made_services)):
        coreset = svc.get_coreset()
        assert np.asarray(coreset["y"]).dtype == np.uint64
        assert coreset["n_represents"] == want
        assert all(type(k) is int for k in coreset["n_represents"])
        svc.fit()
        assert svc.classes_.dtype == np.uint64
        assert svc.classes_.tolist() == sorted(want)
        assert set(svc.predict(df.drop(columns="y").head(50)).tolist()) <= set(want)


@pytest.mark.parametrize("state", ["fresh", "loaded"])
def test_a_regression_target_of_integers_keeps_a_fraction_on_stored_and_buffered_rows(
        manager, state, tmp_path, made_services):
    df = frame(1300)
    df["y"] = (df["b"] * 10).round().astype(int)
    s = make(CoresetTreeServiceDTR, manager, tmp_path, made_services)
    s.build_from_df(df, verbose=0)
    if state == "loaded":
        s = reloaded(s, tmp_path, made_services)
    ids = [int(s.get_coreset()["ind"][0]), 1299]  # a stored row, a row of the buffer
    s.update_targets(ids, [7.25, -3.5])
    assert targets_of(s, ids) == dict(zip(ids, [7.25, -3.5]))
    # the buffered row goes into a leaf as it is now
    s.partial_build_from_df(frame(100, seed=4).set_axis(range(1300, 1400)).assign(
        y=lambda d: (d["b"] * 10).round().astype(int)), verbose=0)
    for svc in (s, reloaded(s, tmp_path, made_services)):
        assert targets_of(svc, ids) == dict(zip(ids, [7.25, -3.5]))
