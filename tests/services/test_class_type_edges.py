"""Integer classes at the edges of their types stay exact integers of one type that holds
them all: through later batches of other integer types and of whole-number floats, rows
waiting in the buffer, removals, target updates and save/load, on every data manager, by
frames and by arrays; counted under exact integers at every node. A label no integer type
holds beside the classes is refused, naming the column and the value, with nothing changed,
as is a whole number that classes that are floats would not hold exactly (2**53+1, Python's
or NumPy's, also beside fractions in a column of objects) or that no 64-bit type holds.
Saves of the previous release with uint64 classes (saved_previous_format/uint64_classes,
450 rows of the test frame, chunks of 100 rows, 50 rows in the buffer; sqlite_batches built
in two batches, whose later leaves the previous release counted under floats) go on the
same way."""

import shutil
from collections import Counter
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import DataManagerMemory
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from ..data.test_class_types import exact, objects
from . import realdata
from .realdata import frame, reloaded

SAVED = Path(__file__).parent / "saved_previous_format" / "uint64_classes"
U64_TOP = 2 ** 64 - 1
INT_TYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64"]


@pytest.fixture
def manager(any_manager):
    """Each default data manager of the run (SQLite, HDF5), then the in-memory one."""
    return any_manager


def make(manager, tmp_path, made_services, **kw):
    return realdata.make(CoresetTreeServiceDTC, manager, tmp_path, made_services, **kw)


def single_or_two_trees(manager, trees, tmp_path, made_services, **kw):
    """A service of two trees (`make`), or of the training tree alone."""
    if trees == 2:
        return make(manager, tmp_path, made_services, **kw)
    kw["data_manager"] = DataManagerMemory() if manager == "memory" else None
    s = CoresetTreeServiceDTC(**realdata.dtc_kwargs(tmp_path, **kw))
    made_services.append(s)
    return s


def edges(dtype, manager):
    """The classes at both ends of the type (SQLite keeps integers below 2**63)."""
    info = np.iinfo(dtype)
    hi = min(int(info.max), 2 ** 63 - 1) if manager == "sqlite" else int(info.max)
    return np.array([info.min, hi - 1, hi], dtype=dtype)


def nodes_of(s):
    for tree in s.trees:
        for level in tree.tree:
            yield from (n for n in level if n is not None)
        if tree.buffer_node is not None:
            yield tree.buffer_node


def check_counts(s, truth, ints=True):
    """Every tree's heads count the live rows per class exactly, and every node counts them
    under integers (with `ints`; else 3 and 3.0 count as one class)."""
    want = Counter(truth.values())
    for tree in s.trees:
        got = Counter()
        for counts in tree._get_tree_heads().values():
            got.update(counts)
        assert {k: v for k, v in got.items() if v} == want
    for node in nodes_of(s) if ints else ():
        assert all(type(k) is int for k in node.n_represents), node.n_represents
    assert s.get_coreset()["n_represents"] == {k: v for k, v in want.items()}


def check_rows(s, truth, dtype):
    """The coreset's rows hold their classes in the classes' type; the model's classes are
    the classes, exactly."""
    coreset = s.get_coreset()
    y = np.asarray(coreset["y"])
    assert y.dtype == dtype
    assert y.tolist() == [truth[i] for i in np.asarray(coreset["ind"]).tolist()]
    s.fit()
    assert s.classes_.dtype == dtype  # the classes' own type
    assert s.classes_.tolist() == sorted(set(y.tolist()))


def refused_by_sqlite(manager, s, df, road):
    """SQLite keeps integers as signed 64-bit numbers: a first batch of classes at or above
    2**63 is refused there, naming the column, with nothing built (True); False elsewhere."""
    if manager != "sqlite" or df["y"].max() < 2 ** 63:
        return False
    with pytest.raises(ValueError, match=r"target column 'y' holds .*at or above 2\*\*63"):
        batch(road, s, df, first=True)
    assert not s.trees
    return True


def batch(road, s, df, first=False, tmp_path=None):
    if road == "frame":
        (s.build_from_df if first else s.partial_build_from_df)(df, verbose=0)
    elif road == "file":  # a parquet file keeps the columns' types
        path = tmp_path / f"batch{int(df.index[0])}.parquet"
        df.to_parquet(path, index=False)
        (s.build_from_file if first else s.partial_build_from_file)(str(path), verbose=0)
    elif road == "pickle":  # a reader of the user's that keeps objects (NumPy's integers)
        path = tmp_path / f"batch{int(df.index[0])}.pkl"
        df.reset_index(drop=True).to_pickle(path)
        (s.build_from_file if first else s.partial_build_from_file)(
            str(path), reader_f=pd.read_pickle, verbose=0)
    else:
        X, y = df.drop(columns="y"), df["y"].to_numpy()
        (s.build if first else s.partial_build)(X, y, verbose=0)


@pytest.mark.parametrize("road", ["frame", "arrays"])
@pytest.mark.parametrize("dtype", INT_TYPES)
def test_classes_at_the_ends_of_their_type_stay_exact_through_batches_removals_and_updates(
        manager, dtype, road, tmp_path, made_services):
    kw = {"data_params": None} if road == "arrays" else {}
    s = make(manager, tmp_path, made_services, **kw)
    labels = edges(dtype, manager)
    df = frame(1300)  # 100 rows wait in the buffer
    df["y"] = labels[(np.arange(1300) * 7 + df["y"].to_numpy()) % 3]
    truth = dict(enumerate(df["y"].tolist()))
    batch(road, s, df, first=True)
    # later batches: ordinary int64 labels, then whole-number float32 ones
    more = frame(300, seed=3).set_axis(range(1300, 1600))
    assert more["y"].dtype == np.int64
    batch(road, s, more)
    floats = frame(150, seed=4).set_axis(range(1600, 1750))
    floats["y"] = floats["y"].astype(np.float32)
    batch(road, s, floats)
    truth.update(zip(range(1300, 1600), more["y"].tolist()))
    truth.update(zip(range(1600, 1750), floats["y"].astype(int).tolist()))
    check_counts(s, truth)
    check_rows(s, truth, labels.dtype)
    top = int(labels[-1])
    gone = [i for i, v in truth.items() if v == top][::5][:10]
    s.remove_samples(gone)
    for i in gone:
        del truth[i]
    check_counts(s, truth)
    moved = [i for i, v in truth.items() if v == 0][:1] + [1749]  # the last row waits
    s.update_targets(moved, [top, top])
    truth.update(dict.fromkeys(moved, top))
    check_counts(s, truth)
    loaded = reloaded(s, tmp_path, made_services)
    check_counts(loaded, truth)
    check_rows(loaded, truth, labels.dtype)
    loaded.partial_build_from_df(frame(100, seed=5).set_axis(range(1750, 1850)), verbose=0) \
        if road == "frame" else batch(road, loaded, frame(100, seed=5))
    truth.update(zip(range(1750, 1850), frame(100, seed=5)["y"].tolist()))
    check_counts(loaded, truth)
    check_rows(loaded, truth, labels.dtype)


def state(s):
    """What a refused batch or update must leave as it was."""
    rows = s.data_manager.get_by_index(np.arange(2000))
    buffers = [None if t.buffer_node is None else
               (np.asarray(t.buffer_node.build_indexes).tolist(), t.buffer_node.n_represents)
               for t in s.trees]
    return ([dict(t._get_tree_heads()) for t in s.trees], np.asarray(rows.ind).tolist(),
            np.asarray(rows.y).tolist(), buffers, dict(s.data_manager._prep.target))


@pytest.mark.parametrize("state_of", ["fresh", "loaded"])
@pytest.mark.parametrize("road", ["frame", "arrays", "update"])
@pytest.mark.parametrize("dtype, labels, new, shown", [
    ("uint64", [0, 2 ** 64 - 1], -1, "-1"),                 # no type holds -1 beside 2**64-1
    ("uint64", [0, 2 ** 63], -(2 ** 63), "-9223372036854775808"),
    ("int64", [-(2 ** 63), 0], 2 ** 63, "9223372036854775808"),
    ("int64", [-5, 2 ** 63 - 1], 2 ** 64 - 1, "18446744073709551615"),
])
def test_a_label_no_integer_type_holds_beside_the_classes_is_refused_and_changes_nothing(
        manager, road, state_of, dtype, labels, new, shown, tmp_path, made_services):
    kw = {"data_params": None} if road == "arrays" else {}
    s = make(manager, tmp_path, made_services, **kw)
    df = frame(1300)
    df["y"] = np.array(labels, dtype=dtype)[df["y"].to_numpy()]
    if refused_by_sqlite(manager, s, df, "frame" if road == "update" else road):
        return
    batch("frame" if road == "update" else road, s, df, first=True)
    if state_of == "loaded":
        s = reloaded(s, tmp_path, made_services)
    before = state(s)
    bad = frame(100, seed=3).set_axis(range(1300, 1400))
    bad["y"] = np.array([new, 0], dtype=np.uint64 if new >= 2 ** 63 else np.int64)[
        bad["y"].to_numpy()]
    with pytest.raises(ValueError, match=rf"target column 'y' .*{dtype}.*{shown}"):
        if road == "update":
            s.update_targets([int(s.get_coreset()["ind"][0]), 1299], [new, new])
        else:
            batch(road, s, bad)
    assert state(s) == before
    # the service goes on
    ok = frame(100, seed=3).set_axis(range(1300, 1400))
    batch("frame" if road == "update" else road, s, ok)
    got = Counter()
    for counts in s.trees[0]._get_tree_heads().values():
        got.update(counts)
    want = Counter(df["y"].tolist())
    want.update(ok["y"].tolist())
    assert {k: v for k, v in got.items() if v} == want
    assert np.asarray(s.get_coreset()["y"]).dtype == dtype


@pytest.mark.parametrize("dtype, labels, new", [
    ("uint64", [0, 2 ** 64 - 1], 2 ** 64),
    ("int64", [-(2 ** 63), 0], -(2 ** 63) - 1),
    ("int8", [-128, 127], 2 ** 64),
    ("uint8", [0, 255], -(2 ** 63) - 1),
])
def test_an_update_beyond_every_64_bit_integer_is_refused_as_out_of_range(
        manager, dtype, labels, new, tmp_path, made_services):
    s = make(manager, tmp_path, made_services)
    df = frame(1300)
    df["y"] = np.array(labels, dtype=dtype)[df["y"].to_numpy()]
    if refused_by_sqlite(manager, s, df, "frame"):
        return
    s.build_from_df(df, verbose=0)
    before = state(s)
    ids = [int(s.get_coreset()["ind"][0]), 1299]
    for given in ([new, new], [new, labels[0]]):
        with pytest.raises(ValueError, match=rf"target column 'y' are integers \({dtype}\).*"
                                             rf"{new}.*give classes within that range"):
            s.update_targets(ids, given)
        assert state(s) == before
    # a batch of such labels (Python's integers) is refused the same way
    bad = frame(100, seed=3).set_axis(range(1300, 1400))
    bad["y"] = pd.Series([new] * 100, dtype=object, index=bad.index)
    with pytest.raises(ValueError, match=rf"target column 'y' are integers \({dtype}\).*{new}"):
        s.partial_build_from_df(bad, verbose=0)
    assert state(s) == before


@pytest.mark.parametrize("labels", [[-1, 2 ** 64 - 1], [0, 2 ** 64]])
def test_labels_no_integer_type_holds_together_come_back_exact(labels, tmp_path,
                                                                made_services):
    s = make("memory", tmp_path, made_services)
    df = frame(600)
    df["y"] = pd.Series(np.asarray(labels, dtype=object)[df["y"].to_numpy()], dtype=object)
    s.build_from_df(df, verbose=0)
    s.fit()
    assert [(type(v), v) for v in s.classes_.tolist()] == [(int, v) for v in labels]
    predicted = s.predict(df.drop(columns="y"))
    assert set(predicted.tolist()) <= set(labels)
    assert all(type(v) is int for v in predicted.tolist())


# ---------------------------------------------------------------- saves of the previous release

def saved_truth(name):
    labels = {"sqlite": [0, 5, 2 ** 63 - 1], "sqlite_batches": [0, 1, 2]}.get(
        name, [0, 2 ** 64 - 2, 2 ** 64 - 1])
    y = np.array(labels, dtype=np.uint64)[(np.arange(450) * 7 + frame(450)["y"].to_numpy()) % 3]
    return dict(enumerate(y.tolist())), labels


@pytest.mark.parametrize("name", ["memory", "hdf5", "sqlite", "sqlite_batches"])
def test_a_previous_save_of_uint64_classes_goes_on_exactly(config, name, tmp_path,
                                                           made_services):
    shutil.copytree(SAVED / name, tmp_path / "saved")
    s = CoresetTreeServiceDTC.load(str(tmp_path / "saved"), working_directory=str(tmp_path / "w"))
    made_services.append(s)
    truth, labels = saved_truth(name)
    top = labels[-1]
    check_counts(s, truth)
    check_rows(s, truth, np.uint64)
    of_top = [i for i, v in truth.items() if v == top]
    gone = of_top[::4][:5] + [i for i in of_top if i >= 400][:5]  # leaves' rows and buffered
    s.remove_samples(gone)
    for i in gone:
        del truth[i]
    check_counts(s, truth)
    moved = [i for i, v in truth.items() if v == labels[0]][::30][:2]
    s.update_targets(moved, [top, top])
    truth.update(dict.fromkeys(moved, top))
    check_counts(s, truth)
    # a batch of ordinary int64 labels joins the uint64 classes
    more = frame(230, seed=6).set_axis(range(450, 680))
    s.partial_build_from_df(more, verbose=0)
    truth.update(zip(range(450, 680), more["y"].tolist()))
    check_counts(s, truth)
    check_rows(s, truth, np.uint64)
    loaded = reloaded(s, tmp_path, made_services)
    check_counts(loaded, truth)
    check_rows(loaded, truth, np.uint64)
    loaded.remove_samples([i for i, v in truth.items() if v == top][:3])
    assert loaded.get_coreset()["n_represents"][top] == Counter(truth.values())[top] - 3


@pytest.mark.parametrize("dtype, later, kind", [
    ("bool", "bool", bool),
    ("float32", "int64", float),   # float classes take integer labels as floats
    ("float32", "float32", float),
])
def test_boolean_and_float_classes_keep_their_kind_through_batches_and_updates(
        manager, dtype, later, kind, tmp_path, made_services):
    s = make(manager, tmp_path, made_services)
    df = frame(1300)
    df["y"] = df["y"].astype(dtype)
    s.build_from_df(df, verbose=0)
    more = frame(300, seed=3).set_axis(range(1300, 1600))
    more["y"] = more["y"].astype(later)
    s.partial_build_from_df(more, verbose=0)
    truth = dict(enumerate(df["y"].tolist() + more["y"].astype(dtype).tolist()))
    new = (not truth[1599]) if dtype == "bool" else 2.0
    s.update_targets([1599], [new])
    truth[1599] = new
    for svc in (s, reloaded(s, tmp_path, made_services)):
        assert svc.get_coreset()["n_represents"] == dict(Counter(truth.values()))
        for node in nodes_of(svc):
            assert all(type(k) is kind for k in node.n_represents), node.n_represents


# ---------------------------------------------------------------- the classes held decide

@pytest.mark.parametrize("state_of", ["fresh", "loaded"])
@pytest.mark.parametrize("road, trees", [("frame", 2), ("arrays", 2), ("file", 2), ("update", 2),
                                         ("frame", 1), ("update", 1)])
@pytest.mark.parametrize("dtype, labels, new, wide", [
    ("uint64", [0, 1, 2], -1, np.int64),
    ("uint64", [0, 2 ** 60 + 1, 2 ** 63 - 1], -1, np.int64),   # past 2**53: no float between
    ("int64", [0, 2 ** 60 + 1, 5], 2 ** 64 - 1, np.uint64),
    ("int64", [0, 1, 2], 2 ** 63, np.uint64),
])
def test_a_class_an_integer_type_holds_beside_the_classes_held_is_taken(
        manager, road, trees, state_of, dtype, labels, new, wide, tmp_path, made_services):
    kw = {"data_params": None} if road == "arrays" else {}
    s = single_or_two_trees(manager, trees, tmp_path, made_services, **kw)
    df = frame(1300)  # 100 rows wait in the buffer
    df["y"] = np.array(labels, dtype=dtype)[(np.arange(1300) * 7 + df["y"].to_numpy()) % 3]
    truth = dict(enumerate(df["y"].tolist()))
    batch("frame" if road in ("file", "update") else road, s, df, first=True)
    check_rows(s, truth, np.dtype(dtype))  # uint64 classes of int64's range stay uint64
    # rows a coreset keeps, removed: their record keeps their classes
    early = [i for i in np.asarray(s.get_coreset()["ind"]).tolist()
             if truth[i] == labels[1]][:4]
    s.remove_samples(early)
    removed = {i: truth.pop(i) for i in early}
    if state_of == "loaded":
        s = reloaded(s, tmp_path, made_services)
    before = state(s)
    more = frame(300, seed=3).set_axis(range(1300, 1600))
    more["y"] = np.array([new, labels[1]], dtype=wide)[more["y"].to_numpy()]
    if road == "update":
        moved = [int(s.get_coreset()["ind"][0]), 1299]  # a row a coreset keeps, one buffered
        change = lambda: s.update_targets(moved, [new, new])  # noqa: E731
        gained = dict.fromkeys(moved, new)
    else:
        change = lambda: batch(road, s, more, tmp_path=tmp_path)  # noqa: E731
        gained = dict(zip(range(1300, 1600), more["y"].tolist()))
    if manager == "sqlite" and new >= 2 ** 63:  # refused by name, the classes held named
        with pytest.raises(ValueError, match=rf"target column 'y' are integers \(int64\) from "
                                             rf"0 to {max(labels)}, .*{new}.*signed 64-bit"):
            change()
        assert state(s) == before
        return
    change()
    truth.update(gained)
    check_counts(s, truth)
    check_rows(s, truth, np.dtype(wide))
    gone = [i for i, v in truth.items() if v == labels[-1]][:7] + \
        [i for i, v in truth.items() if v == new][:1]
    s.remove_samples(gone)
    removed.update((i, truth.pop(i)) for i in gone)
    check_counts(s, truth)
    # removed rows read back beside live ones, in the classes' type
    rows = s.data_manager.get_by_index(np.arange(1600), with_removed=True)
    assert np.asarray(rows.y).dtype == wide
    assert set(np.asarray(rows.ind).tolist()) >= set(early)
    both = {**truth, **removed}
    assert all(both[i] == v for i, v in zip(np.asarray(rows.ind).tolist(),
                                            np.asarray(rows.y).tolist()))
    loaded = reloaded(s, tmp_path, made_services)
    check_counts(loaded, truth)
    check_rows(loaded, truth, np.dtype(wide))


def top_classes(manager):
    """0 and the two classes at the top of uint64 (of int64 on SQLite, which keeps integers
    below 2**63): float64 holds neither of the upper two."""
    hi = 2 ** 63 - 1 if manager == "sqlite" else 2 ** 64 - 1
    return np.array([0, hi - 1, hi], dtype=np.uint64)


@pytest.mark.parametrize("state_of", ["fresh", "loaded"])
@pytest.mark.parametrize("road", ["frame", "arrays", "file"])
def test_a_fraction_beside_classes_floats_cannot_hold_is_refused_and_changes_nothing(
        manager, road, state_of, tmp_path, made_services):
    kw = {"data_params": None} if road == "arrays" else {}
    s = make(manager, tmp_path, made_services, **kw)
    labels = top_classes(manager)
    df = frame(1300)
    df["y"] = labels[(np.arange(1300) * 7 + df["y"].to_numpy()) % 3]
    truth = dict(enumerate(df["y"].tolist()))
    batch("frame" if road == "file" else road, s, df, first=True)
    if state_of == "loaded":
        s = reloaded(s, tmp_path, made_services)
    before = state(s)
    bad = frame(200, seed=3).set_axis(range(1300, 1500))
    bad["y"] = np.array([0.5, 1.0])[bad["y"].to_numpy()]
    with pytest.raises(ValueError, match=r"target column 'y' are integers \(uint64\) from 0 "
                                         r".*values such as 0\.5, which are not whole numbers"):
        batch(road, s, bad, tmp_path=tmp_path)
    assert state(s) == before
    # the service goes on exactly: a removal lowers the count of its class by its rows
    top = int(labels[-1])
    gone = [i for i, v in truth.items() if v == top][::7][:10]
    s.remove_samples(gone)
    for i in gone:
        del truth[i]
    check_counts(s, truth)
    check_rows(s, truth, np.dtype(np.uint64))


@pytest.mark.parametrize("dtype, labels", [
    ("int8", [-128, 0, 127]),
    ("int64", [-(2 ** 53), 0, 2 ** 53]),   # float64 holds each of them
])
def test_a_fraction_beside_classes_floats_hold_is_a_class_of_its_own(
        manager, dtype, labels, tmp_path, made_services):
    s = make(manager, tmp_path, made_services)
    df = frame(1300)
    df["y"] = np.array(labels, dtype=dtype)[(np.arange(1300) * 7 + df["y"].to_numpy()) % 3]
    s.build_from_df(df, verbose=0)
    more = frame(200, seed=3).set_axis(range(1300, 1500))
    more["y"] = np.array([0.5, float(labels[-1])])[more["y"].to_numpy()]
    s.partial_build_from_df(more, verbose=0)
    want = Counter(df["y"].tolist() + more["y"].tolist())
    for svc in (s, reloaded(s, tmp_path, made_services)):
        assert svc.get_coreset()["n_represents"] == dict(want)
        assert np.asarray(svc.get_coreset()["y"]).dtype == np.float64


# ---------------------------------------------------------------- classes that are floats

def float_classes(s, road, took):
    """Builds `s` into classes that are floats: a first batch of whole-number floats, or of
    integers that then take 0.5 (50 rows); 100 or 150 rows wait in the buffer. Returns the
    class of each row."""
    df = frame(1300)
    if not took:
        df["y"] = df["y"].astype(float)
    batch(road, s, df, first=True)
    truth = dict(enumerate(df["y"].tolist()))
    if took:
        half = frame(50, seed=2).set_axis(range(1300, 1350)).assign(y=0.5)
        batch(road, s, half)
        truth.update(dict.fromkeys(range(1300, 1350), 0.5))
    return truth


FLOAT_ROADS = [("frame", 2), ("arrays", 2), ("file", 2), ("pickle", 2), ("update", 2),
               ("frame", 1), ("update", 1)]
HELD = np.array([2 ** 53, 3])
WHY = {"rounded": "float64 cannot hold exactly",
       "beyond 64 bits": r"integers that no 64-bit integer type holds \(from -2\*\*63"}
NOT_HELD = [
    # (classes took a fraction, new labels, the labels taken then, what the refusal shows)
    (False, np.array([2 ** 53, 2 ** 53 + 1]), HELD, "9007199254740993", "rounded"),
    (False, np.array([U64_TOP - 1, U64_TOP], dtype=np.uint64), HELD, "18446744073709551614",
     "rounded"),
    (True, np.array([2 ** 53 + 1, 2 ** 53]), HELD, "9007199254740993", "rounded"),
    # objects: the integer beside a fraction would be rounded (a parquet file refuses it),
    # NumPy's (as list(arr) gives) as Python's
    (True, objects(0.5, 2 ** 53 + 1), objects(np.int64(2 ** 53), 0.5), "9007199254740993",
     "rounded"),
    (True, objects(0.5, np.int64(2 ** 53 + 1)), objects(np.int64(2 ** 53), 0.5),
     "9007199254740993", "rounded"),
    (False, objects(np.uint64(2 ** 53 + 1), 0.5), objects(0.5, np.uint64(2 ** 53)),
     "9007199254740993", "rounded"),
    (True, objects(np.int64(-(2 ** 53) - 1), 0.5), objects(np.int32(3), np.float32(0.5)),
     "-9007199254740993", "rounded"),
    # integers no 64-bit type holds, by name: those the floats would round as such
    (True, objects(2 ** 70 + 1, 3), HELD, "1180591620717411303425", "rounded"),
    (True, objects(2 ** 70, 3), HELD, "1180591620717411303424", "beyond 64 bits"),
    (True, objects(np.uint64(2 ** 63), np.int64(-1)), HELD, "9223372036854775808",
     "beyond 64 bits"),
]


@pytest.mark.parametrize("state_of", ["fresh", "loaded"])
@pytest.mark.parametrize("road, trees, took, new, held, shown, why", [
    (road, trees, *case) for road, trees in FLOAT_ROADS for case in NOT_HELD
    # a parquet file refuses objects; the pickle road is there for them
    if road not in ("file", "pickle") or (case[1].dtype == object) == (road == "pickle")])
def test_whole_numbers_float_classes_cannot_hold_are_refused_and_change_nothing(
        manager, road, trees, state_of, took, new, held, shown, why, tmp_path, made_services):
    kw = {"data_params": None} if road == "arrays" else {}
    s = single_or_two_trees(manager, trees, tmp_path, made_services, **kw)
    truth = float_classes(s, "frame" if road in ("file", "pickle", "update") else road, took)
    if state_of == "loaded":
        s = reloaded(s, tmp_path, made_services)
    before = state(s)
    start = len(truth)
    moved = [int(s.get_coreset()["ind"][0]), 1299]  # a row a coreset keeps, one buffered

    def change(labels):
        if road == "update":
            s.update_targets(moved, list(labels)[::-1])
            return dict(zip(moved, list(labels)[::-1]))
        more = frame(300, seed=3).set_axis(range(start, start + 300))
        more["y"] = labels[more["y"].to_numpy()]
        batch(road, s, more, tmp_path=tmp_path)
        return dict(zip(range(start, start + 300), more["y"].tolist()))

    with pytest.raises(ValueError, match=rf"target column 'y' .*{shown}.*{WHY[why]}"):
        change(new)
    assert state(s) == before
    # whole numbers the floats hold are taken, each its own class
    truth.update(change(held))
    check_counts(s, truth, ints=False)
    rows = s.data_manager.get_by_index(np.asarray(sorted(truth)))
    assert exact(np.asarray(rows.y).tolist()) == exact([truth[i] for i in
                                                        np.asarray(rows.ind).tolist()])
    check_counts(reloaded(s, tmp_path, made_services), truth, ints=False)


@pytest.mark.parametrize("name, new, wide", [
    ("sqlite_batches", -1, np.int64),     # uint64 classes 0 .. 2: int64 holds them and -1
    ("memory", 0.5, None),                # float64 cannot hold 2**64-2 and 2**64-1 apart
    ("hdf5", 0.5, None),
    ("sqlite", 0.5, None),                # nor 2**63-1 beside 5
])
def test_a_previous_save_of_uint64_classes_widens_by_the_classes_it_holds(
        config, name, new, wide, tmp_path, made_services):
    shutil.copytree(SAVED / name, tmp_path / "saved")
    s = CoresetTreeServiceDTC.load(str(tmp_path / "saved"), working_directory=str(tmp_path / "w"))
    made_services.append(s)
    truth, labels = saved_truth(name)
    more = frame(230, seed=6).set_axis(range(450, 680))
    more["y"] = np.array([new, labels[0]])[more["y"].to_numpy()]
    if wide is None:
        before = state(s)
        with pytest.raises(ValueError, match=r"target column 'y' .*0\.5, which are not whole"):
            s.partial_build_from_df(more, verbose=0)
        assert state(s) == before
        check_counts(s, truth)
        check_rows(s, truth, np.dtype(np.uint64))
        return
    more["y"] = more["y"].astype(wide)
    s.partial_build_from_df(more, verbose=0)
    truth.update(zip(range(450, 680), more["y"].tolist()))
    check_counts(s, truth)
    check_rows(s, truth, np.dtype(wide))
    loaded = reloaded(s, tmp_path, made_services)
    check_counts(loaded, truth)
    check_rows(loaded, truth, np.dtype(wide))
