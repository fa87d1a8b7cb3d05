"""Class labels come back exactly as the data gave them, with their types: labels of mixed
types (numbers, text and booleans in one target) by every road a target arrives by, on
every data manager, in coresets, their counts per class, cleaning results and predictions,
after target updates and after a save. Two labels a store would keep as one (7 and '7',
1 and True) are refused; targets of one type behave as they always did."""

import shutil
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import DataManagerMemory
from quilmarest.data.common import TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import frame

# Two integers (one beyond 32 bits), two texts, a float and a boolean.
MIXED = np.array([1, "a", 2 ** 40, "b", 2.5, False], dtype=object)


def mixed_frame(n=1200, seed=0, labels=MIXED):
    """The test frame with a target whose label follows the features, so a model learns it."""
    df = frame(n, seed)
    code = (df["b"] > 0).astype(int) * 3 + df["colour"].map({"red": 0, "green": 1, "blue": 2})
    df["y"] = pd.Series(labels[code.to_numpy() % len(labels)], dtype=object)
    return df


def typed(values):
    """Labels with their types, to compare: 1, 1.0, True and '1' all differ."""
    return [(type(v), v) for v in values]


def typed_counts(counts):
    return {(type(k), k): v for k, v in counts.items()}


def as_given(df, ind, got):
    assert typed(got) == typed(df.loc[np.asarray(ind), "y"])


@pytest.fixture(params=["default", "memory"])
def service(request, dtc):
    """Makes classification services on the default data manager of the run (SQLite or HDF5)
    or on the in-memory one."""
    def make(**kw):
        if request.param == "memory":
            kw["data_manager"] = DataManagerMemory()
        kw.setdefault("optimized_for", ["training", "cleaning"])
        return dtc(**kw)

    return make


def build_by(road, service, df, tmp_path):
    """A service (one tree) built from `df` by one road: a frame, arrays, a file, or
    batches."""
    X, y = df.drop(columns="y"), df["y"]

    def make(**kw):
        return service(optimized_for="training", **kw)

    if road == "frame":
        s = make()
        s.build_from_df(df, verbose=0)
    elif road == "arrays":
        s = make(data_params=None)
        s.build(X, y.to_numpy(), verbose=0)
    elif road == "file":
        path = tmp_path / "rows.jsonl"
        df.assign(day=df["day"].astype(str)).to_json(path, orient="records", lines=True)
        s = make()
        s.build_from_file(str(path), reader_f=pd.read_json, reader_kwargs={"lines": True},
                          verbose=0)
    elif road == "frame batches":
        s = make()
        for part in np.array_split(np.arange(len(df)), 3):
            s.partial_build_from_df(df.iloc[part], verbose=0)
    else:  # array batches
        s = make(data_params=None)
        for part in np.array_split(np.arange(len(df)), 3):
            s.partial_build(X.iloc[part], y.to_numpy()[part], verbose=0)
    return s


@pytest.mark.parametrize("road", ["frame", "arrays", "file", "frame batches", "array batches"])
def test_labels_of_mixed_types_come_back_as_given_by_every_road(service, road, tmp_path):
    df = mixed_frame(1300)  # 100 rows wait in the buffer
    s = build_by(road, service, df, tmp_path)
    for level in range(len(s.trees[0].tree)):
        coreset = s.get_coreset(level=level)
        as_given(df, coreset["ind"], coreset["y"])
        # the counts name the classes as the targets do, with every row counted once
        assert typed_counts(coreset["n_represents"]) == typed_counts(df["y"].value_counts())
    assert s.get_coreset()["n_represents"][2 ** 40] == int((df["y"] == 2 ** 40).sum())
    assert s.data_manager.data_params_internal.y_mixed_types


def test_labels_of_mixed_types_live_through_cleaning_training_updates_and_saves(
        service, tmp_path):
    df = mixed_frame()
    s = service()
    s.build_from_df(df, verbose=0)

    found = s.get_cleaning_samples(class_size={1: 2, 2 ** 40: 2, "a": 1, 2.5: 1, False: 1})
    as_given(df, found["idx"], found["y"])
    assert sorted(map(repr, found["y"])) == ["'a'", "1", "1", "1099511627776",
                                             "1099511627776", "2.5", "False"]
    # rows of number labels alone keep their types too (1 is no 1.0 beside 2.5)
    found = s.get_cleaning_samples(class_size={1: 2, 2.5: 2})
    as_given(df, found["idx"], found["y"])
    assert {type(v) for v in found["y"]} == {int, float}
    # a key names a class by its type too: the text '1' is no class of these targets
    with pytest.raises(ValueError, match=r"does not hold: \['1'\]; its classes are"):
        s.get_cleaning_samples(class_size={"1": 2})

    test = mixed_frame(400, seed=5)
    s.fit()
    assert typed(s.classes_) == typed([False, 2.5, 1, 2 ** 40, "a", "b"])
    predicted = s.predict(test.drop(columns="y"))
    assert {type(v) for v in predicted} == {bool, float, int, str}
    assert np.mean([p == t and type(p) is type(t)
                    for p, t in zip(predicted, test["y"])]) > 0.8
    proba = s.predict_proba(test.drop(columns="y"))
    assert proba.shape == (len(test), len(s.classes_))
    np.testing.assert_array_equal(s.classes_[proba.argmax(axis=1)], predicted)

    # new labels of both types keep their types, in the rows kept and in the counts
    kept = np.asarray(s.get_coreset()["ind"][:2])
    s.update_targets(kept, [3, "z"])
    df.loc[kept, "y"] = pd.Series([3, "z"], index=kept, dtype=object)
    coreset = s.get_coreset()
    as_given(df, coreset["ind"], coreset["y"])
    assert typed_counts(coreset["n_represents"]) == typed_counts(df["y"].value_counts())

    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        again = loaded.get_coreset()
        as_given(df, again["ind"], again["y"])
        assert typed_counts(again["n_represents"]) == typed_counts(df["y"].value_counts())
        np.testing.assert_array_equal(loaded.predict(test.drop(columns="y")), predicted)
        assert typed(loaded.classes_) == typed(s.classes_)
        # and a loaded service takes further labels as given
        more = mixed_frame(300, seed=9)
        more.index += len(df)
        loaded.partial_build_from_df(more, verbose=0)
        # the last rows wait in the buffer
        last = more.index[-2:]
        loaded.update_targets(last.to_numpy(), [2 ** 41, "c"])
        more.loc[last, "y"] = pd.Series([2 ** 41, "c"], index=last, dtype=object)
        both = pd.concat([df, more])
        coreset = loaded.get_coreset()
        as_given(both, coreset["ind"], coreset["y"])
        assert typed_counts(coreset["n_represents"]) == typed_counts(both["y"].value_counts())
    finally:
        loaded._cleanup()


# (labels of the first batch, labels of the second batch or None, the two labels named)
CLASHES = [
    ([7, "7", "a"], None, (7, "7")),
    (["a", "7"], [7, "b"], ("7", 7)),
    ([7, "a"], ["7", "a"], (7, "7")),
    ([1, True, "a"], None, (1, True)),
    ([1, 1.0, "a"], None, (1, 1.0)),
    ([1, 1.0, 2.5], None, (1, 1.0)),
    ([b"a", "a", 1], None, (b"a", "a")),
]


@pytest.mark.parametrize("first, second, named", CLASHES)
@pytest.mark.parametrize("road", ["frame", "arrays"])
def test_labels_a_store_keeps_as_one_are_refused_naming_the_column_and_both(
        service, road, first, second, named):
    def batch(labels, seed):
        df = frame(300, seed)
        df["label"] = pd.Series([labels[k % len(labels)] for k in range(len(df))], dtype=object)
        return df.drop(columns="y")

    if road == "frame":
        s = service(data_params={"target": TargetField("label")})

        def add(df):
            s.partial_build_from_df(df, verbose=0)
    else:
        s = service(data_params={"target": TargetField("label")})

        def add(df):
            s.partial_build(df.drop(columns="label"), df["label"].to_numpy(), verbose=0)

    batches = [batch(first, 0)] + ([batch(second, 1)] if second is not None else [])
    for df in batches[:-1]:
        add(df)
    before = None if len(batches) == 1 else s.get_coreset()
    with pytest.raises(ValueError) as caught:
        add(batches[-1])
    message = str(caught.value)
    assert "'label'" in message and repr(named[0]) in message and repr(named[1]) in message
    if before is not None:
        # the refused batch left nothing behind
        after = s.get_coreset()
        np.testing.assert_array_equal(after["ind"], before["ind"])
        assert typed_counts(after["n_represents"]) == typed_counts(before["n_represents"])
        assert typed(after["y"]) == typed(before["y"])


@pytest.mark.parametrize("labels, new, named", [
    (MIXED, ["1", "c"], (1, "1")),
    (MIXED, [5, 1.0], (1, 1.0)),
    (np.array(["a", "b", "7"], dtype=object), [7, "c"], ("7", 7)),
])
def test_an_update_to_a_label_the_store_keeps_as_another_is_refused_and_changes_nothing(
        service, labels, new, named):
    df = mixed_frame(labels=labels)
    s = service()
    s.build_from_df(df, verbose=0)
    before = s.get_coreset()
    with pytest.raises(ValueError) as caught:
        s.update_targets(np.asarray(before["ind"][:2]), new)
    assert "'y'" in str(caught.value)
    assert repr(named[0]) in str(caught.value) and repr(named[1]) in str(caught.value)
    after = s.get_coreset()
    as_given(df, after["ind"], after["y"])
    assert typed_counts(after["n_represents"]) == typed_counts(before["n_represents"])


def test_text_labels_updated_with_a_number_become_labels_of_mixed_types(service, tmp_path):
    df = mixed_frame(labels=np.array(["a", "b", "c"], dtype=object))
    s = service()
    s.build_from_df(df, verbose=0)
    kept = np.asarray(s.get_cleaning_samples(size=3, ignore_seen_samples=False)["idx"])
    s.update_targets(kept, [5, "d", 5])
    df.loc[kept, "y"] = pd.Series([5, "d", 5], index=kept, dtype=object)
    assert s.data_manager.data_params_internal.y_mixed_types
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        for svc in (s, loaded):
            coreset = svc.get_coreset()
            as_given(df, coreset["ind"], coreset["y"])
            assert typed_counts(coreset["n_represents"]) == typed_counts(df["y"].value_counts())
            found = svc.get_cleaning_samples(class_size={5: 2})
            assert typed(found["y"]) == typed([5, 5])
    finally:
        loaded._cleanup()


# Targets of one type: the labels' type everywhere, as before.
@pytest.mark.parametrize("labels, kind", [
    (np.array([3, 7, 11]), "i"),
    (np.array(["early", "late", "very"], dtype=object), "O"),
    (np.array([False, True]), "b"),
    (np.array([0.5, 1.5, 4.0]), "f"),
])
def test_labels_of_one_type_keep_their_type(service, labels, kind):
    df = frame(1200)
    code = (df["b"] > 0).astype(int) + (df["colour"] == "red")
    df["y"] = labels[code.to_numpy() % len(labels)]
    s = service()
    s.build_from_df(df, verbose=0)
    coreset = s.get_coreset()
    assert np.asarray(coreset["y"]).dtype.kind == kind
    want = {type(v.item() if isinstance(v, np.generic) else v) for v in labels}
    assert {type(k) for k in coreset["n_represents"]} == want
    assert coreset["n_represents"] == df["y"].value_counts().to_dict()
    assert not s.data_manager.data_params_internal.y_mixed_types
    s.fit()
    predicted = s.predict(df.drop(columns="y").iloc[:50])
    assert np.asarray(s.classes_).dtype.kind == ("U" if kind == "O" else kind)
    assert predicted.dtype.kind == ("U" if kind == "O" else kind)


# Labels of a two-class target, and the new class rows move to.
MOVES = {"integers": ([0, 1], 7), "text": (["no", "yes"], "maybe"),
         "mixed types": ([1, "a"], 2.5)}


@pytest.mark.parametrize("labels", MOVES)
@pytest.mark.parametrize("state", ["fresh", "loaded", "not recomputed"])
def test_rows_moved_to_a_new_class_are_all_of_that_class_in_cleaning_queries(
        service, labels, state, tmp_path):
    (old, other), new = MOVES[labels]
    df = frame(1300)
    df["y"] = df["y"].map({0: old, 1: other}).astype(object)
    s = service()
    s.build_from_df(df, verbose=0)
    if state == "loaded":
        s = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        # three rows of each class the cleaning query can return move to the new class
        found = s.get_cleaning_samples(class_size={old: 10, other: 10},
                                       ignore_seen_samples=False)
        moved = [i for i, y in zip(found["idx"], found["y"]) if y == old][:3] + \
                [i for i, y in zip(found["idx"], found["y"]) if y == other][:3]
        s.update_targets(moved, [new] * 6, force_do_nothing=state == "not recomputed")
        df.loc[moved, "y"] = new

        def every(cls):
            got = s.get_cleaning_samples(class_size={cls: "all"}, ignore_seen_samples=False)
            ys = np.asarray(got["y"]).tolist()  # numbers of one type as Python numbers
            assert typed(ys) == typed(df.loc[np.asarray(got["idx"]), "y"].tolist())
            assert typed(ys) == typed([cls] * len(ys))
            return set(np.asarray(got["idx"]).tolist())

        assert every(new) == set(moved)
        assert not every(old) & set(moved) and not every(other) & set(moved)
        some = s.get_cleaning_samples(class_size={new: 2}, ignore_seen_samples=False)
        assert len(some["idx"]) == 2 and set(some["idx"]) <= set(moved)
        only = s.get_cleaning_samples(size=10, class_size={new: "any"},
                                      ignore_seen_samples=False)
        assert set(np.asarray(only["idx"]).tolist()) == set(moved)

        s.remove_samples(moved[:2])
        assert every(new) == set(moved[2:])
        again = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "again")))
        try:
            got = again.get_cleaning_samples(class_size={new: "all"})
            assert set(np.asarray(got["idx"]).tolist()) == set(moved[2:])
        finally:
            again._cleanup()
    finally:
        if state == "loaded":
            s._cleanup()


@pytest.mark.parametrize("algorithm, with_estimation", [("unified", False), ("unified", True),
                                                        ("lightweight", True)])
def test_estimators_take_labels_of_mixed_types_as_given(service, algorithm, with_estimation,
                                                        tmp_path):
    # the same rows twice: with labels of mixed types, and with the text they are stored as;
    # the estimators of the two answer alike, the first one in the labels as given
    df, new = mixed_frame(), mixed_frame(300, seed=5)
    as_text = {"y": df["y"].astype(str)}
    made = []
    for frame_ in (df, df.assign(**as_text)):
        s = service(optimized_for="training", build_w_estimation=with_estimation,
                    coreset_params={"random_state": 0, "algorithm": algorithm,
                                    "enable_estimation": with_estimation})
        s.build_from_df(frame_.drop(columns="colour"), verbose=0)
        made.append(s.get_estimator(percent={2.5: 3, "2.5": 3}))
    mixed, text = made
    X = np.asarray(s.auto_preprocessing(new.drop(columns=["colour", "y"])), dtype=float)
    y = new["y"].to_numpy()
    assert typed(mixed.reference) == typed(MIXED[np.argsort(MIXED.astype(str))])
    for name in ("estimate", "rank", "predict"):
        np.testing.assert_array_equal(getattr(mixed, name)(X, y),
                                      getattr(text, name)(X, y.astype(str)), err_msg=name)
    # a label the targets do not hold is a class of its own, also one of a known label's text
    unseen = np.array(["1"] * 5 + [True] * 5, dtype=object)
    np.testing.assert_array_equal(mixed.predict(X[:10], unseen),
                                  text.predict(X[:10], np.array(["none"] * 10)))
    # and the estimator comes back from its files as it was
    for as_json in (True, False):
        _, path = mixed.save(str(tmp_path / f"est{as_json}"), as_json=as_json,
                             return_filepath=True)
        loaded = type(mixed).load(path)
        assert typed(loaded.reference) == typed(mixed.reference)
        np.testing.assert_array_equal(loaded.predict(X, y), mixed.predict(X, y))
        np.testing.assert_array_equal(loaded.estimate(X, y), mixed.estimate(X, y))
    assert mixed.update(X, y).shape == (len(new),)


def typed_frame(labels, n=1300, seed=0):
    """The test frame with a two-class target of the given two labels, held as objects."""
    df = frame(n, seed)
    df["y"] = pd.Series(np.asarray(labels, dtype=object)[df["y"].to_numpy()], dtype=object)
    return df


def saved_and_loaded(s, tmp_path, made_services):
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / f"saves{len(made_services)}")))
    made_services.append(loaded)
    return loaded


# Booleans held in an object column: Python's, and NumPy's.
BOOLEANS = {"bool": [False, True], "numpy bool": [np.False_, np.True_]}


@pytest.mark.parametrize("booleans", BOOLEANS)
@pytest.mark.parametrize("road", ["frame", "arrays", "frame batches", "array batches"])
def test_booleans_held_as_objects_come_back_as_booleans(service, booleans, road, tmp_path,
                                                        made_services):
    df = typed_frame(BOOLEANS[booleans])  # 100 rows wait in the buffer
    s = build_by(road, service, df, tmp_path)
    want = df["y"].astype(bool)
    counts = want.value_counts().to_dict()
    for svc in (s, saved_and_loaded(s, tmp_path, made_services)):
        for level in range(len(svc.trees[0].tree)):
            coreset = svc.get_coreset(level=level)
            y = np.asarray(coreset["y"])
            assert y.dtype.kind == "b"
            np.testing.assert_array_equal(y, want.loc[np.asarray(coreset["ind"])])
            assert coreset["n_represents"] == counts
        found = svc.get_cleaning_samples(class_size={False: "all"}, ignore_seen_samples=False)
        assert len(found["idx"]) and not want.loc[np.asarray(found["idx"])].any()


@pytest.mark.parametrize("booleans", BOOLEANS)
def test_a_model_learns_both_classes_of_booleans_held_as_objects(service, booleans, tmp_path,
                                                                  made_services):
    df = typed_frame(BOOLEANS[booleans])
    s = service()
    s.build_from_df(df, verbose=0)
    test = typed_frame(BOOLEANS[booleans], 400, seed=5)
    X_test, want = test.drop(columns="y"), test["y"].astype(bool).to_numpy()
    # rows moved to the other class with targets held as objects too
    kept = np.asarray(s.get_coreset()["ind"][:4])
    new = np.array([not v for v in df.loc[kept, "y"]], dtype=object)
    s.update_targets(kept, new)
    df.loc[kept, "y"] = new
    s.fit()
    loaded = saved_and_loaded(s, tmp_path, made_services)
    for svc in (s, loaded):
        assert svc.classes_.tolist() == [False, True] and svc.classes_.dtype.kind == "b"
        predicted = svc.predict(X_test)
        assert predicted.dtype.kind == "b" and np.mean(predicted == want) > 0.8
        coreset = svc.get_coreset()
        np.testing.assert_array_equal(coreset["y"],
                                      df["y"].astype(bool).loc[np.asarray(coreset["ind"])])


@pytest.mark.parametrize("road", ["frame", "arrays", "frame batches", "array batches"])
def test_integer_and_float_labels_held_as_objects_keep_their_types(service, road, tmp_path,
                                                                   made_services):
    df = typed_frame([1, 2.5])
    s = build_by(road, service, df, tmp_path)
    for svc in (s, saved_and_loaded(s, tmp_path, made_services)):
        coreset = svc.get_coreset()
        as_given(df, coreset["ind"], coreset["y"])
        assert typed_counts(coreset["n_represents"]) == typed_counts(df["y"].value_counts())
        found = svc.get_cleaning_samples(class_size={1: 2}, ignore_seen_samples=False)
        assert typed(found["y"]) == typed([1, 1])
    s.fit()
    assert typed(s.classes_) == typed([1, 2.5])
    predicted = s.predict(df.drop(columns="y").iloc[:100])
    assert {type(v) for v in predicted} == {int, float}


@pytest.mark.parametrize("state", ["fresh", "loaded"])
@pytest.mark.parametrize("new", [[2.5, 3, 0], np.array([1, 2.5, 0], dtype=object),
                                 np.array([0.0, 1.5, 1.0])])
def test_an_update_to_a_fraction_on_integer_classes_is_refused_and_changes_nothing(
        service, state, new, tmp_path, made_services):
    df = frame(1300)  # 100 rows wait in the buffer
    s = service()
    s.build_from_df(df, verbose=0)
    if state == "loaded":
        s = saved_and_loaded(s, tmp_path, made_services)
    before = s.get_coreset()
    ids = [int(before["ind"][0]), int(before["ind"][1]), 1299]
    with pytest.raises(ValueError, match=r"'y' are integers .*2\.5|'y' are integers .*1\.5"):
        s.update_targets(ids, new)
    after = s.get_coreset()
    np.testing.assert_array_equal(after["ind"], before["ind"])
    np.testing.assert_array_equal(after["y"], df.loc[np.asarray(after["ind"]), "y"])
    assert after["n_represents"] == before["n_represents"] == df["y"].value_counts().to_dict()
    # whole numbers stay the integer classes they name, the buffered row's too
    s.update_targets(ids, [2.0, 2.0, 2.0])
    df.loc[ids, "y"] = 2
    coreset = s.get_coreset()
    assert np.asarray(coreset["y"]).dtype.kind == "i"
    assert coreset["n_represents"] == df["y"].value_counts().to_dict()
    again = saved_and_loaded(s, tmp_path, made_services)
    assert again.get_coreset()["n_represents"] == df["y"].value_counts().to_dict()


# Services saved by the previous release with boolean targets held as objects (Python's or
# NumPy's booleans), on SQLite (kept as text or bytes) and in memory: 400 rows of the test
# frame, chunks of 100 rows.
BOOLEANS_SAVED = Path(__file__).parent / "saved_previous_format" / "booleans_as_objects"


@pytest.mark.parametrize("saved", ["sqlite_bool", "sqlite_numpy", "memory_bool",
                                   "memory_numpy"])
def test_booleans_held_as_objects_of_a_previous_save_come_back_as_booleans(
        config, saved, tmp_path, made_services):
    shutil.copytree(BOOLEANS_SAVED / saved, tmp_path / saved)
    s = CoresetTreeServiceDTC.load(str(tmp_path / saved), working_directory=str(tmp_path / "w"))
    made_services.append(s)
    want = frame(400)["y"].astype(bool)
    more = frame(200, seed=3).set_axis(range(400, 600))
    more["y"] = more["y"].astype(bool).astype(object)
    for step in ("loaded", "built on"):
        if step == "built on":
            s.partial_build_from_df(more, verbose=0)
            want = pd.concat([want, more["y"].astype(bool)])
        coreset = s.get_coreset()
        assert np.asarray(coreset["y"]).dtype.kind == "b"
        np.testing.assert_array_equal(coreset["y"], want.loc[np.asarray(coreset["ind"])])
        assert coreset["n_represents"] == want.value_counts().to_dict()
    s.fit()
    assert s.classes_.tolist() == [False, True]
