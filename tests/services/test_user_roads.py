"""What a data scientist meets on real services (SQLite data manager unless a test says
otherwise): data parameters given as dictionaries, text class labels, scores that stand for the
data, sequence order, failed builds, removals and target updates of rows no coreset kept,
defaults that work out of the box, and a saved service that goes on."""

import gc
import json
import os
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.dummy import DummyClassifier
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from quilmarest.data.common import DataParams, FeatureField, IndexField, TargetField
from quilmarest.services.common import CoresetParamsDTC
from quilmarest.services.coreset_tree.analytics import CoresetTreeServiceAnalytics
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs, frame, total

LABELS = np.array(["early", "late", "very"])


def labelled(n=1200, seed=0):
    """The test frame with a text target of three classes (late the most frequent)."""
    df = frame(n, seed)
    rng = np.random.default_rng(seed + 7)
    score = df["b"].to_numpy() + (df["colour"] == "red") + rng.normal(scale=0.3, size=n)
    df["y"] = LABELS[np.digitize(score, [-0.3, 1.2])]
    return df


def counts(heads):
    """Per-class counts summed over the heads."""
    out = {}
    for v in heads.values():
        for k, c in v.items():
            out[k] = out.get(k, 0) + c
    return out


@pytest.mark.parametrize("manager", ["sqlite", "memory"])
def test_a_frame_given_to_the_array_road_names_the_features(dtc, tmp_path, manager):
    from quilmarest.data import DataManagerMemory

    kw = {"data_manager": DataManagerMemory()} if manager == "memory" else {}
    df = frame(900)
    X, y = df.drop(columns="y"), df["y"]
    s = dtc(data_params=None, **kw)
    s.build(X.iloc[:600], y.iloc[:600], verbose=0)
    s.partial_build(X.iloc[600:], y.iloc[600:], verbose=0)
    assert list(s.data_manager.features_cols) == list(X.columns)
    s.fit()
    by_frame = s.predict(X.iloc[:40])
    np.testing.assert_array_equal(by_frame, s.predict(X.iloc[:40].to_numpy()))
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        np.testing.assert_array_equal(loaded.predict(X.iloc[:40]), by_frame)
    finally:
        loaded._cleanup()


# ---------------------------------------------------------------- data parameters


@pytest.mark.parametrize("data_params", [
    {"target": {"name": "y"}},
    {"target": "y", "index": {"name": "id"}, "features": ["a", {"name": "colour"}, "b"]},
    DataParams(target=TargetField("y"), index=IndexField("id"),
               features=[FeatureField("a"), FeatureField("colour"), FeatureField("b")]),
], ids=["nested target", "nested index and features", "records"])
def test_data_params_given_as_dictionaries_become_records(dtc, data_params):
    df = frame(600).assign(id=np.arange(600) * 10)
    s = dtc(data_params=data_params)
    s.build_from_df(df, verbose=0)
    dp = s.data_manager.data_params
    assert isinstance(dp.target, (TargetField, str)) and getattr(dp.target, "name", dp.target) == "y"
    assert all(isinstance(f, FeatureField) for f in dp.features)
    assert total(s.trees[0]._get_tree_heads()) == 600
    if "index" in str(data_params):
        assert set(s.get_coreset()["ind"]) <= set(df["id"])


@pytest.mark.parametrize("data_params, error, match", [
    ({"target": {"column": "y"}}, ValueError, "must hold 'name' and only the keys"),
    ({"features": [{"name": "a", "kind": "x"}]}, ValueError, r"unknown: \['kind'\]"),
    ({"seq_column": {"name": "day", "every": "D"}}, ValueError, r"unknown key\(s\) \['every'\]"),
    ({"target": 3.5j}, None, None),
])
def test_bad_nested_data_params_are_refused_at_construction(dtc, tmp_path, data_params, error,
                                                            match):
    if error is None:  # a plain value stays what it is
        assert DataParams(**data_params).target == 3.5j
        return
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # "Failed to remove cache ..." included
        with pytest.raises(error, match=match):
            dtc(data_params=data_params)
        gc.collect()
    # the half-made service's folder goes with it, its data manager's files included
    assert os.listdir(tmp_path / "work" / ".quilmarest_cache") == []


def test_sequence_column_given_by_name(dtc):
    s = dtc(data_params={"target": "y", "seq_column": "day"})
    s.build_from_df(frame(1000), verbose=0)
    assert s.data_manager.data_params.seq_column == {"name": "day"}
    assert total(s.get_coreset(seq_from="2024-01-03", seq_to="2024-01-04")["n_represents"]) > 0


# ---------------------------------------------------------------- class labels


@pytest.fixture
def three_classes(dtc):
    import xgboost

    df = labelled()
    s = dtc(model_cls=xgboost.XGBClassifier, data_params={"target": {"name": "y"}})
    s.build_from_df(df.iloc[:900], verbose=0)
    return s, df


@pytest.mark.parametrize("enhancement", [0, 1, 2, 3])
def test_text_class_labels_train_and_predict_as_the_user_gave_them(three_classes, enhancement):
    s, df = three_classes
    X = df.drop(columns="y").iloc[900:]
    s.fit(enhancement=enhancement, n_estimators=20, random_state=0)
    assert list(s.classes_) == list(LABELS)
    pred = s.predict(X)
    assert set(pred) <= set(LABELS)
    proba = s.predict_proba(X)
    assert proba.shape == (len(X), 3)
    np.testing.assert_array_equal(s.classes_[proba.argmax(axis=1)], pred)
    assert (pred == df["y"].iloc[900:].to_numpy()).mean() > 0.5


def test_text_class_labels_in_validation_and_after_save(three_classes, tmp_path):
    s, df = three_classes
    X = df.drop(columns="y").iloc[900:]
    for scores in (s.cross_validate(n_estimators=10), s.holdout_validate(n_estimators=10),
                   s.cross_validate(enhancement=3, n_estimators=10)):
        assert all(0.4 < v <= 1 for v in scores)
    best, _, model = s.grid_search({"max_depth": [2, 3], "n_estimators": [10]})
    assert set(s.predict(X)) <= set(LABELS)
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        np.testing.assert_array_equal(loaded.predict(X), s.predict(X))
        assert list(loaded.classes_) == list(LABELS)
    finally:
        loaded._cleanup()


def test_a_regressor_on_a_classification_service_keeps_the_targets(dtc):
    df = frame(800)
    df["y"] = np.round(df["b"] * 10)  # whole-number targets
    s = dtc()
    s.build_from_df(df, verbose=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s.fit(model=DecisionTreeRegressor(max_depth=3))
    assert s.classes_ is None and s.predict(df.drop(columns="y").iloc[:50]).dtype.kind == "f"


def test_labels_of_mixed_types_come_back_as_given(dtc, tmp_path):
    """Labels of text and numbers (kept as their text inside) come back as the data gave
    them: in coresets, cleaning results, the rows given to selection functions, predictions
    (refined ones too) and after a save; cleaning takes them as the user names them."""
    df = frame(1200)
    df["y"] = pd.Series(["cat" if v else 7 for v in df["y"]], dtype=object)
    s = dtc(optimized_for=["training", "cleaning"])
    s.build_from_df(df, verbose=0)

    def as_given(ind, got):
        assert [(type(v), v) for v in got] == [(type(v), v) for v in df.loc[ind, "y"]]

    coreset = s.get_coreset()
    as_given(coreset["ind"], coreset["y"])
    found = s.get_cleaning_samples(class_size={7: 3, "cat": 2})
    as_given(found["idx"], found["y"])
    assert sorted(map(repr, found["y"])) == ["'cat'", "'cat'", "7", "7", "7"]
    seen = []
    s.get_cleaning_samples(size=4, select_from_function=lambda ind, X, y, p: seen.append(
        (ind, y)) or ind, ignore_seen_samples=False)
    as_given(*seen[0])
    kept = s.trees[0].tree[0][0].indexes[:2]
    s.update_targets(kept, [9, "dog"])
    df.loc[kept, "y"] = pd.Series([9, "dog"], index=kept, dtype=object)
    coreset = s.get_coreset()
    as_given(coreset["ind"], coreset["y"])
    test = frame(400, seed=5)
    truth = ["cat" if v else 7 for v in test["y"]]
    for enhancement in (0, 1, 2, 3):
        s.fit(enhancement=enhancement)
        predicted = s.predict(test.drop(columns="y"))
        assert {type(v) for v in predicted} == {int, str}
        assert np.mean([p == t for p, t in zip(predicted, truth)]) > 0.75, enhancement
    assert sorted(map(repr, s.classes_)) == ["'cat'", "'dog'", "7", "9"]
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        np.testing.assert_array_equal(loaded.predict(test.drop(columns="y")), predicted)
        again = loaded.get_coreset()
        as_given(again["ind"], again["y"])
    finally:
        loaded._cleanup()


def class_key_types(s):
    """The types of the class keys of every count of the first tree (nodes, buffer node and
    the coreset of every level)."""
    tree = s.trees[0]
    nodes = [n for level in tree.tree for n in level] + [tree.buffer_node]
    found = {type(k) for n in nodes if n is not None
             for counts in (n.n_represents, n.sum_orig_weights) for k in counts}
    for level in range(len(tree.tree)):
        found |= {type(k) for k in s.get_coreset(level=level)["n_represents"]}
    return found


def boolean_frame(n, seed=0):
    df = frame(n, seed)
    df["y"] = df["y"].astype(bool)
    return df


@pytest.mark.parametrize("manager", ["default", "memory"])
@pytest.mark.parametrize("road", ["partial_build_from_df", "partial_build"])
def test_boolean_labels_given_in_batches_count_as_given_at_every_level(dtc, tmp_path, manager,
                                                                       road):
    """Each batch after the first is built after the rows the previous one left in the
    buffer, read back from the store (which may keep booleans as 0/1): the counts keep the
    labels False and True at every level, in the buffer, and after a save, also when the
    buffer's rows are removed or relabelled and more batches come."""
    from quilmarest.data import DataManagerMemory

    kw = {"data_manager": DataManagerMemory()} if manager == "memory" else {}
    df = boolean_frame(1300)
    s = dtc(**kw) if road == "partial_build_from_df" else dtc(data_params=None, **kw)

    def add(s, part):
        if road == "partial_build_from_df":
            s.partial_build_from_df(part, verbose=0)
        else:
            s.partial_build(part.drop(columns="y"), part["y"].to_numpy(), verbose=0)

    for part in np.array_split(np.arange(len(df)), 3):
        add(s, df.iloc[part])
    assert s.trees[0].buffer_node is not None and len(s.trees[0].tree) > 2
    assert class_key_types(s) == {bool}
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        assert class_key_types(loaded) == {bool}
        buffered = np.asarray(loaded.trees[0].buffer_node.build_indexes)
        loaded.remove_samples(buffered[:3])
        loaded.update_targets(buffered[3:9], np.ones(6, dtype=bool))
        df.loc[buffered[3:9], "y"] = True
        assert class_key_types(loaded) == {bool}
        more = boolean_frame(300, seed=2)
        add(loaded, more)
        assert class_key_types(loaded) == {bool}
        y = pd.concat([df.drop(index=buffered[:3])["y"], more["y"]])
        assert counts(loaded.trees[0]._get_tree_heads()) == y.value_counts().to_dict()
    finally:
        loaded._cleanup()


def test_a_save_that_counts_boolean_labels_as_numbers_loads_with_the_labels(
        dtc, config, tmp_path, monkeypatch):
    """Saves written while the buffer's rows came back from the store as 0/1 count some nodes
    under 0 and 1: they load with False and True."""
    from quilmarest.services.coreset_tree import _building

    if config.data_manager != "sqlite":
        pytest.skip("only a store that keeps booleans as 0/1 wrote such saves")
    df = boolean_frame(1300)
    s = dtc()
    with monkeypatch.context() as m:
        m.setattr(_building, "_targets_as_taken_in", lambda data_manager, y: y)
        for part in np.array_split(np.arange(len(df)), 3):
            s.partial_build_from_df(df.iloc[part], verbose=0)
    assert class_key_types(s) == {bool, int}
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        assert class_key_types(loaded) == {bool}
        assert counts(loaded.trees[0]._get_tree_heads()) == df["y"].value_counts().to_dict()
    finally:
        loaded._cleanup()


# ---------------------------------------------------------------- validation scores


@pytest.mark.parametrize("validate", ["cross_validate", "holdout_validate"])
def test_validation_scores_stand_for_the_data_not_the_coreset(dtc, validate):
    # The coreset over-samples the rare class; scored by its weights, a constant majority
    # model scores the majority's share of the data (an unweighted score gives far less).
    df = frame(2000)
    rng = np.random.default_rng(3)
    # the rare class lives where the classes mix (b > 0.6), where the coreset draws most
    df["y"] = ((df["b"] > 0.6) & (rng.random(2000) < 0.55)).astype(int)
    s = dtc()
    s.build_from_df(df, verbose=0)
    coreset = s.get_coreset()
    assert (coreset["y"] == 1).mean() > 1.5 * df["y"].mean()
    majority, unweighted = 1 - df["y"].mean(), 1 - (coreset["y"] == 1).mean()
    scores = getattr(s, validate)(model=DummyClassifier(strategy="most_frequent"))
    # (a hold-out fifth of the coreset is a few dozen rows: its weighted share is rough)
    # nearer the data's share than the coreset's own
    gap = abs(np.mean(scores) - majority)
    assert gap < 0.08 and gap < np.mean(scores) - unweighted, scores


@pytest.mark.parametrize("call", [
    lambda s, m: s.fit(model=m),
    lambda s, m: s.fit(model=m, enhancement=2),
    lambda s, m: s.cross_validate(model=m),
    lambda s, m: s.holdout_validate(model=m),
    lambda s, m: s.grid_search({"n_neighbors": [3, 5]}, model=m),
])
def test_a_model_that_takes_no_sample_weight_is_refused_up_front(dtc, call):
    from sklearn.neighbors import KNeighborsClassifier

    s = dtc()
    s.build_from_df(frame(600), verbose=0)
    with pytest.raises(TypeError, match="KNeighborsClassifier.fit takes no sample_weight"):
        call(s, KNeighborsClassifier())
    assert s.model is None


def test_a_model_class_that_takes_no_sample_weight_is_refused_up_front(dtc):
    from sklearn.neighbors import KNeighborsClassifier

    s = dtc(model_cls=KNeighborsClassifier)
    s.build_from_df(frame(600), verbose=0)
    with pytest.raises(TypeError, match="takes no sample_weight"):
        s.fit()


# ---------------------------------------------------------------- sequence order and failed builds


def rows_stored(s):
    found = s.data_manager.get_by_index(np.arange(10_000)).ind
    return np.sort(np.asarray(found)).tolist()


def state(s):
    tree = s.trees[0]
    return tree._get_tree_heads(), s.get_coreset()["ind"].tolist(), rows_stored(s)


@pytest.fixture(params=["sqlite", "memory"])
def sequenced(request, dtc):
    from quilmarest.data import DataManagerMemory

    kw = {"data_manager": DataManagerMemory()} if request.param == "memory" else {}
    s = dtc(data_params={"target": "y", "seq_column": {"name": "day", "granularity": "D"}}, **kw)
    df = frame(1200)
    s.build_from_df(df.iloc[:500], verbose=0)
    return s, df


@pytest.mark.parametrize("batch, match", [
    (lambda df: df.iloc[500:900].sample(frac=1, random_state=0), "is not in order at granularity 'D'"),
    (lambda df: df.iloc[100:300], "goes back at granularity 'D': the batch starts at 2024-01-02"),
], ids=["shuffled", "earlier days"])
def test_out_of_order_data_is_refused_before_anything_is_stored(sequenced, batch, match):
    s, df = sequenced
    before = state(s)
    with pytest.raises(ValueError, match=match):
        s.partial_build_from_df(batch(df), verbose=0)
    assert state(s) == before
    # the service goes on with data in order; rows within a day may come in any order
    day = df.iloc[500:1200].sample(frac=1, random_state=1).sort_values("day", kind="stable")
    s.partial_build_from_df(day, verbose=0)
    assert total(s.trees[0]._get_tree_heads()) == 1200
    assert total(s.get_coreset(seq_from="2024-01-09", seq_to="2024-01-12")["n_represents"]) > 0


def test_a_text_sequence_column_needs_its_date_format(dtc):
    df = frame(300)
    df["day"] = df["day"].dt.strftime("%Y-%m-%d")
    s = dtc(data_params={"target": "y", "seq_column": {"name": "day", "granularity": "D"}})
    with pytest.raises(ValueError, match="give seq_column a 'datetime_format'"):
        s.build_from_df(df, verbose=0)
    s = dtc(data_params={"target": "y", "seq_column": {"name": "day", "granularity": "D",
                                                       "datetime_format": "%Y-%m-%d"}})
    s.build_from_df(df, verbose=0)
    assert total(s.trees[0]._get_tree_heads()) == 300


class Boom(RuntimeError):
    pass


@pytest.fixture
def failing_parents(monkeypatch):
    """Parent creation fails from its `after`-th call on (a stand-in for any failure in the
    middle of a build, after leaves were stored)."""
    from quilmarest.services.coreset_tree._base import _service_tree_cls

    cls = _service_tree_cls()
    real = cls._create_father_node
    calls = {"n": 0, "after": None}

    def create(self, *args, **kwargs):
        calls["n"] += 1
        if calls["after"] is not None and calls["n"] > calls["after"]:
            raise Boom("parent creation failed")
        return real(self, *args, **kwargs)

    monkeypatch.setattr(cls, "_create_father_node", create)
    return calls


@pytest.mark.parametrize("manager", ["sqlite", "memory"])
def test_a_failed_build_leaves_the_service_as_it_was(dtc, failing_parents, manager):
    from quilmarest.data import DataManagerMemory

    df = frame(1200).assign(id=np.arange(1200) + 5)
    kw = {"data_manager": DataManagerMemory()} if manager == "memory" else {}
    s = dtc(data_params={"target": "y", "index": "id"}, **kw)
    # a failed first build leaves no tree and no row
    failing_parents["after"] = 0
    with pytest.raises(Boom):
        s.build_from_df(df.iloc[:600], verbose=0)
    assert s.trees == [] and rows_stored(s) == []
    with pytest.raises(RuntimeError, match="no coreset tree yet"):
        s.get_coreset()
    failing_parents["after"] = None
    s.build_from_df(df.iloc[:500], verbose=0)
    s.fit()
    before = state(s)
    # a failed partial build: the trees and the stored rows are those before the call
    failing_parents["n"], failing_parents["after"] = 0, 1
    with pytest.raises(Boom):
        s.partial_build_from_df(df.iloc[500:], verbose=0)
    assert state(s) == before
    s.fit()
    # the same rows (same ids) go in afterwards
    failing_parents["after"] = None
    s.partial_build_from_df(df.iloc[500:], verbose=0)
    assert total(s.trees[0]._get_tree_heads()) == 1200
    assert rows_stored(s) == sorted(set(rows_stored(s)))


def test_queries_that_cannot_be_answered_say_why(dtc):
    s = dtc()
    s.build_from_df(frame(600), verbose=0)
    with pytest.raises(ValueError, match="no sequence column"):
        s.get_coreset(seq_from="2024-01-02", seq_to="2024-01-03")
    with pytest.raises(ValueError, match="no sequence column"):
        s.fit(seq_from="2024-01-02")
    s.remove_samples(np.arange(600))
    for query in (s.get_coreset, s.fit, s.cross_validate):
        with pytest.raises(RuntimeError, match="holds no samples"):
            query()


def test_training_on_a_sequence_range_no_node_fits_says_why(dtc):
    s = dtc(data_params={"target": "y", "seq_column": {"name": "day", "granularity": "D"}})
    s.build_from_df(frame(600), verbose=0)
    # every leaf holds two days: one day alone selects no node
    assert len(s.get_coreset(seq_from="2024-01-02", seq_to="2024-01-02")["ind"]) == 0
    with pytest.warns(UserWarning, match="Performing fit"), \
            pytest.raises(ValueError, match="Can't fit on empty data"):
        s.fit(seq_from="2024-01-02", seq_to="2024-01-02")
    assert s.model is None  # nothing was fitted on no rows
    s.fit(seq_from="2024-01-01", seq_to="2024-01-04")


@pytest.mark.parametrize("manager", ["sqlite", "memory"])
def test_original_rows_come_back_as_they_were_given(dtc, tmp_path, manager):
    from quilmarest.data import DataManagerMemory

    kw = {"data_manager": DataManagerMemory()} if manager == "memory" else {}
    df = frame(700).assign(flag=lambda d: d["b"] > 0,
                           when=lambda d: d["day"].dt.tz_localize("UTC"))
    s = dtc(data_params={"target": "y", "save_orig": True}, **kw)
    s.build_from_df(df, verbose=0)
    coreset = s.get_coreset(preprocessing_stage="original", as_df=True)
    got = coreset["X"]
    # indexed by the sample ids, which here are the frame's own
    want = df.loc[coreset["ind"]].rename_axis("ind")
    pd.testing.assert_frame_equal(got[list(want.columns)], want, check_dtype=False)
    for name in ("flag", "day", "when"):
        assert got[name].dtype == df[name].dtype


# ---------------------------------------------------------------- rows no coreset kept


def unselected(s, n, start=0):
    """`n` ids no node of the first tree keeps (leaves and buffer built from them)."""
    held = s._held_ids(s.trees[0])
    free = np.setdiff1d(np.arange(start, 10_000), held)
    return free[:n]


@pytest.mark.parametrize("manager", ["sqlite", "sqlite-memory", "memory"])
@pytest.mark.parametrize("optimized_for", ["training", "cleaning", ["training", "cleaning"]])
def test_removals_drop_the_represented_counts_exactly(dtc, tmp_path, manager, optimized_for):
    from quilmarest.data import DataManagerMemory, DataManagerSqlite
    from quilmarest.data.common import DMSchemaSqlite

    kw = {"memory": {"data_manager": DataManagerMemory()},
          "sqlite-memory": {"data_manager": DataManagerSqlite(DMSchemaSqlite(in_memory=True))},
          "sqlite": {}}[manager]
    df = frame(1300)
    s = dtc(optimized_for=optimized_for, **kw)
    s.build_from_df(df.iloc[:1000], verbose=0)
    s.partial_build_from_df(df.iloc[1000:], verbose=0)
    gone = np.concatenate([unselected(s, 40), s.trees[0].tree[0][1].indexes[:5], [1250, 1251]])
    s.remove_samples(gone)
    expected = df.drop(index=gone)["y"].value_counts().to_dict()
    for tree in s.trees:
        assert counts(tree._get_tree_heads()) == expected
    coreset = s.get_coreset()
    assert not set(coreset["ind"]) & set(gone)
    # refused, nothing changed: unknown ids and ids removed before
    for bad, match in (([10**9], "not sample ids"), (gone[:2], "removed before")):
        with pytest.raises(ValueError, match=match):
            s.remove_samples(bad)
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        assert counts(loaded.trees[0]._get_tree_heads()) == expected
        more = unselected(loaded, 10, start=200)
        loaded.remove_samples(more)
        assert counts(loaded.trees[0]._get_tree_heads()) == \
            df.drop(index=np.concatenate([gone, more]))["y"].value_counts().to_dict()
        loaded.partial_build_from_df(frame(300, seed=2), verbose=0)
        assert total(loaded.trees[0]._get_tree_heads()) == 1600 - len(gone) - len(more)
    finally:
        loaded._cleanup()


def test_an_id_given_twice_is_removed_once(dtc):
    s = dtc()
    df = frame(1000)
    s.build_from_df(df, verbose=0)
    kept = s.trees[0].tree[0][0].indexes[:2]
    gone = np.concatenate([unselected(s, 2), kept])
    s.remove_samples(np.concatenate([gone, gone, gone[:1]]))
    expected = df.drop(index=gone)["y"].value_counts().to_dict()
    for tree in s.trees:
        assert counts(tree._get_tree_heads()) == expected
    assert sorted(s.data_manager.get_removed()) == sorted(gone)


@pytest.mark.parametrize("manager", ["sqlite", "memory"])
@pytest.mark.parametrize("optimized_for", ["training", ["training", "cleaning"]])
def test_filtered_samples_leave_every_count_also_those_no_coreset_selected(
        dtc, manager, optimized_for):
    from quilmarest.data import DataManagerMemory

    kw = {"data_manager": DataManagerMemory()} if manager == "memory" else {}
    # leaves also store a random sample of their chunk beside the coreset
    s = dtc(optimized_for=optimized_for, chunk_sample_ratio=0.2, **kw)
    df = frame(1100)
    s.build_from_df(df, verbose=0)
    s.filter_out_samples(lambda ind, X, y, props: ind[:4])
    first = s.data_manager.get_removed()
    assert len(first) >= 4 * len(s.trees[0].get_leaves(True))
    # a later filter sees only the samples still there
    s.filter_out_samples(lambda ind, X, y, props: ind[:1])
    gone = s.data_manager.get_removed()
    assert len(gone) > len(first)
    expected = df.drop(index=gone)["y"].value_counts().to_dict()
    for tree in s.trees:
        assert counts(tree._get_tree_heads()) == expected
    assert not set(s.get_coreset()["ind"]) & set(gone)
    with pytest.raises(TypeError, match="must return a collection of sample ids"):
        s.filter_out_samples(lambda ind, X, y, props: None)


@pytest.mark.parametrize("service", ["classification", "regression"])
@pytest.mark.parametrize("reload", [False, True], ids=["same service", "loaded"])
def test_resampling_after_removals_draws_only_samples_still_held(dtc, tmp_path, service,
                                                                  reload):
    from quilmarest.services.coreset_tree.dtr import CoresetTreeServiceDTR

    df = frame(1000)
    if service == "regression":
        df["y"] = df["b"] * 3 + (df["colour"] == "red") + 0.1 * df.index.to_numpy()
        s = CoresetTreeServiceDTR(**dtc_kwargs(tmp_path))
    else:
        s = dtc()
    try:
        s.build_from_df(df, verbose=0)
        root = s.trees[0].tree[-1][0]
        # rows of the root's coreset (its node is recomputed) and of a leaf (kept as it was)
        gone = np.r_[root.indexes[:3], s.trees[0].tree[0][1].indexes[:3]]
        s.remove_samples(gone)
        if reload:
            loaded = type(s).load(s.save(str(tmp_path / "saves")))
            s._cleanup()
            s = loaded
        for level in s.trees[0].tree:
            for node in level:
                if node.coreset.sensitivities is not None:
                    assert len(node.preprocessed_indexes) == len(node.coreset.sensitivities)
        s.fit(enhancement=2)
        drawn = s._get_resample_training_data(tree_idx=0, n_iter=4, level=0)
        assert len(drawn["idxs_all"]) and not set(drawn["idxs_all"]) & set(gone)
        # every drawn row comes with its own target
        np.testing.assert_allclose(drawn["y_unq"], df.loc[drawn["idxs_unq"], "y"].to_numpy())
    finally:
        s._cleanup()


@pytest.mark.parametrize("force", [{"force_sensitivity_recalc": 0}, {"force_resample_all": 0},
                                   {"force_sensitivity_recalc": 1, "force_resample_all": 0}],
                         ids=["recalc from the root", "resample from the root", "both"])
def test_maintenance_from_a_chosen_level_keeps_every_count(dtc, force):
    df = frame(1500)
    s = dtc(optimized_for=["training", "cleaning"])
    s.build_from_df(df, verbose=0)
    leaf = s.trees[0].tree[0][2]
    gone = np.r_[leaf.indexes[:3], unselected(s, 3)]
    s.remove_samples(gone, **force)
    changed = s.trees[0].tree[0][5].indexes[:2]
    s.update_targets(changed, 1 - df.loc[changed, "y"].to_numpy(), **force)
    df.loc[changed, "y"] = 1 - df.loc[changed, "y"]
    expected = df.drop(index=gone)["y"].value_counts().to_dict()
    for tree in s.trees:
        assert counts(tree._get_tree_heads()) == expected
        # every parent stands for its children
        for level, below in zip(tree.tree[1:], tree.tree):
            for i, node in enumerate(level):
                kids = [c for c in below[i * tree.leaf_factor:(i + 1) * tree.leaf_factor] if c]
                assert counts({k: kid.n_represents for k, kid in enumerate(kids)}) == \
                    {k: v for k, v in node.n_represents.items() if v}
    assert counts({0: s.get_coreset()["n_represents"]}) == expected


def maintained_rows(s, df, what):
    """(stored, ids, new_y) of a maintenance request on service `s` built from `df`: two rows
    of the first leaf and two of the buffer, the ids asked for (rows no coreset kept too,
    where the request reaches them) and their flipped targets. The filter sees, and features
    can change, only where rows are stored."""
    tree = s.trees[0]
    stored = np.r_[tree.tree[0][0].indexes[:2], tree.buffer_node.build_indexes[:2]]
    ids = stored if what in ("update_features", "filter_out_samples") else \
        np.r_[unselected(s, 3), stored]
    return stored, ids, 1 - df.loc[ids, "y"].to_numpy()


def maintain(s, what, ids, new_y, new_X, **options):
    """One maintenance request of service `s` on rows `ids`: their removal, new targets
    `new_y`, new features `new_X`, or their filtering out."""
    if what == "remove_samples":
        s.remove_samples(ids, **options)
    elif what == "update_targets":
        s.update_targets(ids, new_y, **options)
    elif what == "update_features":
        s.update_features(ids, new_X, **options)
    else:
        s.filter_out_samples(lambda ind, X, y, props: ind[np.isin(ind, ids)], **options)


@pytest.mark.parametrize("what", ["remove_samples", "update_targets", "update_features",
                                  "filter_out_samples"])
def test_a_refused_maintenance_level_changes_nothing(dtc, what):
    """A level that is not an int (a flag, a float, a NumPy integer) or lies below the leaves
    is refused before anything changes: no sample leaves, no target changes and no count
    moves, also for rows no coreset kept; the same request with a good level then counts
    exactly."""
    df = frame(1100)
    s = dtc()
    s.build_from_df(df, verbose=0)
    tree = s.trees[0]
    stored, ids, new_y = maintained_rows(s, df, what)

    def request(**level):
        maintain(s, what, ids, new_y, df.loc[ids].drop(columns="y").assign(a=5.0), **level)

    before = counts(tree._get_tree_heads()), s.data_manager.get_by_index(stored)
    for option in ("force_resample_all", "force_sensitivity_recalc"):
        for bad, error in ((True, TypeError), (1.0, TypeError), (np.int64(0), TypeError),
                           (len(tree.tree), RuntimeError)):
            with pytest.raises(error):
                request(**{option: bad})
            assert counts(tree._get_tree_heads()) == before[0]
            assert not len(s.data_manager.get_removed())
            rows = s.data_manager.get_by_index(stored)
            for now, then in zip(rows[:3], before[1][:3]):
                np.testing.assert_array_equal(now, then)
    request(force_sensitivity_recalc=-1)
    if what == "update_targets":
        df.loc[ids, "y"] = new_y
    elif what != "update_features":
        df = df.drop(index=ids)
    assert counts(tree._get_tree_heads()) == df["y"].value_counts().to_dict()


@pytest.mark.parametrize("what", ["remove_samples", "update_targets", "update_features",
                                  "filter_out_samples"])
@pytest.mark.parametrize("state", ["built", "loaded", "memory"])
def test_a_level_below_the_leaves_with_force_do_nothing_changes_the_data_only(dtc, tmp_path, what,
                                                                             state):
    """With force_do_nothing a level below the leaves is never used, so it is no error: the
    samples change (removed, new targets or features), no coreset is recomputed, and the
    nodes left dirty are brought up to date by a later update; a level that is not an int is
    still refused."""
    from quilmarest.data import DataManagerMemory

    df = frame(1100)
    s = dtc(**({"data_manager": DataManagerMemory()} if state == "memory" else {}))
    s.build_from_df(df, verbose=0)
    if state == "loaded":
        s = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")),
                                       working_directory=str(tmp_path / "work2"))
    try:
        tree = s.trees[0]
        stored, ids, new_y = maintained_rows(s, df, what)

        def request(**level):
            maintain(s, what, ids, new_y, df.loc[ids].drop(columns="y").assign(b=50.0),
                     force_do_nothing=True, **level)

        with pytest.raises(TypeError, match="force_resample_all"):
            request(force_resample_all=True)
        selections = [n.indexes.copy() for level in tree.tree for n in level if n is not None]
        X_before = np.asarray(s.data_manager.get_by_index(stored).X, dtype=float)
        request(force_resample_all=len(tree.tree), force_sensitivity_recalc=len(tree.tree))
        assert tree.is_dirty()
        # no node draws again: each keeps its selection (less the samples removed)
        gone = ids if what in ("remove_samples", "filter_out_samples") else ids[:0]
        assert all(np.array_equal(a[~np.isin(a, gone)], n.indexes) for a, n in zip(
            selections, (n for level in tree.tree for n in level if n is not None)))
        got = s.data_manager.get_by_index(stored)
        if what in ("remove_samples", "filter_out_samples"):
            assert set(ids.tolist()) <= set(np.asarray(s.data_manager.get_removed()).tolist())
            assert not len(got.ind)
            df = df.drop(index=ids)
        elif what == "update_targets":
            np.testing.assert_array_equal(got.y, new_y[-len(stored):])
            df.loc[ids, "y"] = new_y
        else:
            assert not np.array_equal(np.asarray(got.X, dtype=float), X_before)
        tree.update_dirty(None, None)
        assert not any(n.dirty for level in tree.tree for n in level if n is not None)
        assert counts(tree._get_tree_heads()) == df["y"].value_counts().to_dict()
    finally:
        if state == "loaded":
            s._cleanup()


def test_weights_of_a_node_follow_its_count(dtc):
    s = dtc(data_tuning_params={"coreset_size": [60]})
    df = frame(800)
    s.build_from_df(df, verbose=0)
    root = s.trees[0].tree[-1][0]
    coreset = s.trees[0].get_coreset(purpose="analytics")
    before = {k: coreset["w"][coreset["y"] == k].sum() for k in (0, 1)}
    gone = unselected(s, 100)
    s.remove_samples(gone)
    after = s.trees[0].get_coreset(purpose="analytics")
    lost = df.loc[gone, "y"].value_counts()
    for k in (0, 1):
        share = (root.n_represents[k]) / (root.n_represents[k] + lost.get(k, 0))
        assert after["w"][after["y"] == k].sum() == pytest.approx(before[k] * share)


@pytest.mark.parametrize("optimized_for", ["training", ["training", "cleaning"]])
def test_target_updates_of_rows_no_coreset_kept_move_them_between_classes(dtc, optimized_for):
    df = frame(1100)
    s = dtc(optimized_for=optimized_for)
    s.build_from_df(df, verbose=0)
    ids = unselected(s, 30)
    # rows a leaf selected, and rows of the last, partial chunk
    kept = np.r_[s.trees[0].tree[0][0].indexes[:2], s.trees[0].buffer_node.build_indexes[:1]]
    changed = np.concatenate([ids, kept])
    new_y = 1 - df.loc[changed, "y"].to_numpy()
    s.update_targets(changed, new_y)
    df.loc[changed, "y"] = new_y
    for tree in s.trees:
        assert counts(tree._get_tree_heads()) == df["y"].value_counts().to_dict()
    stored = s.data_manager.get_by_index(kept)
    np.testing.assert_array_equal(stored.y[np.argsort(stored.ind)], new_y[-3:][np.argsort(kept)])
    # a removal afterwards takes the row from its new class
    s.remove_samples(ids[:5])
    for tree in s.trees:
        assert counts(tree._get_tree_heads()) == \
            df.drop(index=ids[:5])["y"].value_counts().to_dict()


@pytest.mark.parametrize("weighted", [True, False])
def test_target_updates_move_the_input_weight_of_weighted_rows(dtc, weighted):
    """A service built with sample weights: rows a coreset kept and rows none kept move to
    their new class in the counts, and each leaf's input weight of a class, and the coreset's
    weight of a class, stay the weight of its rows of that class, through updates and
    removals (also when as many kept rows of a leaf leave a class as come in)."""
    df = frame(1100)
    X, y = df.drop(columns="y"), df["y"].to_numpy().copy()
    w = np.random.default_rng(4).random(len(df)) + 0.5 if weighted else np.ones(len(df))
    s = dtc(data_params=None)
    s.build(X, y, sample_weight=w if weighted else None, verbose=0)
    alive = np.ones(len(df), dtype=bool)

    def check():
        for tree in s.trees:
            assert counts(tree._get_tree_heads()) == \
                {k: int((alive & (y == k)).sum()) for k in (0, 1)}
            for leaf in tree.tree[0]:
                rows = np.asarray(s.data_manager.chunk_rows([leaf.chunk_node_id])[0])
                rows = rows[alive[rows]]
                got = leaf.sum_orig_weights
                np.testing.assert_allclose([got.get(k, 0) for k in (0, 1)],
                                           [w[rows][y[rows] == k].sum() for k in (0, 1)])
        # the coreset's weight of each class is the input weight of that class's rows
        for level in (0, 1):
            cs = s.trees[0].get_coreset(level=level, purpose="analytics")
            np.testing.assert_allclose([cs["w"][cs["y"] == k].sum() for k in (0, 1)],
                                       [w[alive & (y == k)].sum() for k in (0, 1)])

    check()
    # two kept rows of each class in the first leaf, five kept rows of the second, rows none
    # kept and rows of the last, partial chunk
    first = np.asarray(s.trees[0].tree[0][0].indexes)
    balanced = np.r_[first[y[first] == 0][:2], first[y[first] == 1][:2]]
    second = np.asarray(s.trees[0].tree[0][1].indexes[:5])
    assert np.ptp(np.bincount(y[second], minlength=2)) > 0
    buffered = np.asarray(s.trees[0].buffer_node.build_indexes[:6])
    changed = np.r_[balanced, second, unselected(s, 7), buffered]
    y[changed] = 1 - y[changed]
    s.update_targets(changed, y[changed])
    check()
    gone = changed[::3]
    s.remove_samples(gone)
    alive[gone] = False
    check()


def test_features_of_rows_no_coreset_kept_cannot_change(dtc):
    s = dtc()
    df = frame(800)
    s.build_from_df(df, verbose=0)
    free = unselected(s, 2)
    with pytest.raises(ValueError, match="no coreset kept them"):
        s.update_features(free, df.loc[free, ["a", "b", "colour", "day"]])
    kept = s.trees[0].tree[0][0].indexes[:1]
    with pytest.warns(UserWarning, match="were not updated"):
        s.update_features(np.r_[kept, free], np.zeros((3, 1)), ["a"])
    assert s.data_manager.get_by_index(kept).X[0, 0] == 0


def test_feature_updates_given_the_builds_frame_name_its_other_columns(dtc):
    df = frame(800).assign(id=np.arange(800) + 10)
    s = dtc(data_params={"target": "y", "index": {"name": "id"},
                         "seq_column": {"name": "day", "granularity": "D"}})
    s.build_from_df(df, verbose=0)
    kept = s.trees[0].tree[0][0].indexes[:2]
    before = s.data_manager.get_by_index(kept).X.copy()
    rows = df.set_index("id", drop=False).loc[kept].assign(a=5.0)
    with pytest.raises(ValueError, match=r"^Unknown feature names: \['day', 'y', 'id'\]; 'y' is "
                                         r"the target .*update_targets.*; 'id' is the index "
                                         r"column .*; 'day' is the sequence column .*"):
        s.update_features(kept, rows)
    np.testing.assert_array_equal(s.data_manager.get_by_index(kept).X, before)
    s.update_features(kept, rows.drop(columns=["day", "y", "id"]))
    assert s.data_manager.get_by_index(kept).X[:, 0].tolist() == [5.0, 5.0]


@pytest.mark.parametrize("gap", [None, np.nan, pd.NA])
def test_a_missing_new_target_is_refused_as_an_update(dtc, gap):
    s = dtc()
    s.build_from_df(frame(800), verbose=0)
    kept = s.trees[0].tree[0][0].indexes[:3]
    before = [counts(tree._get_tree_heads()) for tree in s.trees]
    with pytest.raises(ValueError, match=rf"^update_targets: the new targets of samples "
                                         rf"\[{kept[1]}\] are missing .*remove_samples"):
        s.update_targets(kept, pd.array([1, gap, 0], dtype=object))
    assert [counts(tree._get_tree_heads()) for tree in s.trees] == before


@pytest.mark.parametrize("manager", ["sqlite", "memory"])
@pytest.mark.parametrize("given_as", ["frame", "array"])
def test_updated_features_keep_new_categories_and_dates(dtc, tmp_path, manager, given_as):
    from quilmarest.data import DataManagerMemory

    kw = {"data_manager": DataManagerMemory()} if manager == "memory" else {}
    s = dtc(**kw)
    df = frame(800)
    s.build_from_df(df, verbose=0)
    kept = s.trees[0].tree[0][0].indexes[:2]
    new = df.loc[kept].drop(columns="y").assign(colour="violet", a=7.5,
                                                 day=pd.Timestamp("2025-03-04"))
    s.update_features(kept, new if given_as == "frame" else new.to_numpy())
    stored = s.data_manager.get_by_index(kept)
    user = s.data_manager.convert_encoded_data_to_user(stored.X)
    assert user[:, 2].tolist() == ["violet", "violet"] and user[:, 0].tolist() == [7.5, 7.5]
    assert user[:, 3].tolist() == [pd.Timestamp("2025-03-04")] * 2
    s.fit()
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        again = loaded.data_manager.convert_encoded_data_to_user(
            loaded.data_manager.get_by_index(kept).X)
        assert again[:, 2].tolist() == ["violet", "violet"]
        np.testing.assert_array_equal(loaded.predict(new), s.predict(new))
    finally:
        loaded._cleanup()


@pytest.mark.parametrize("manager", ["sqlite", "memory"])
def test_updated_features_given_as_numbers_are_values_not_codes(dtc, manager):
    """A numeric array names categories by their values, as a frame does and as predict
    takes it: a known category and a new one."""
    from quilmarest.data import DataManagerMemory

    kw = {"data_manager": DataManagerMemory()} if manager == "memory" else {}
    df = frame(800).assign(size=lambda d: np.where(d["b"] > 0, 10, 20))
    s = dtc(data_params={"target": TargetField("y"), "features": [
        "a", "b", "colour", "day", FeatureField("size", categorical=True)]}, **kw)
    s.build_from_df(df, verbose=0)
    kept = np.sort(s.trees[0].tree[0][0].indexes[:2])
    s.update_features(kept, np.array([[20], [30]]), ["size"])
    stored = s.data_manager.get_by_index(kept)
    user = s.data_manager.convert_encoded_data_to_user(stored.X[np.argsort(stored.ind)])
    assert user[:, 4].tolist() == [20, 30]
    s.update_features(kept, pd.DataFrame({"size": [30, 20]}))
    stored = s.data_manager.get_by_index(kept)
    user = s.data_manager.convert_encoded_data_to_user(stored.X[np.argsort(stored.ind)])
    assert user[:, 4].tolist() == [30, 20]
    s.fit()


# ---------------------------------------------------------------- defaults


def test_a_default_service_refines_and_estimates_out_of_the_box(config, tmp_path):
    import xgboost

    df = frame(1500)
    s = CoresetTreeServiceDTC(data_params={"target": "y"}, chunk_size=400,
                              working_directory=str(tmp_path / "work"), build_w_estimation=True)
    assert s.chunk_sample_ratio == 0.05
    params = s.coreset_params
    params = params["training"] if isinstance(params, dict) else params
    assert {"algorithm": "unified", "dtype": "float32"}.items() <= params.to_dict().items()
    s.build_from_df(df, verbose=0)
    leaves = s.trees[0].tree[0]
    sample = np.concatenate([leaf.random_sample_indexes for leaf in leaves])
    assert len(sample) == sum(round(0.05 * leaf.n_represents_total) for leaf in leaves)
    assert len(s.data_manager.get_by_index(sample).ind) == len(sample)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no library warnings on the user's screen
        for enhancement in (1, 3):
            s.fit(enhancement=enhancement, model=xgboost.XGBClassifier(n_estimators=10))
    assert s.get_estimator() is not None
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        np.testing.assert_array_equal(
            np.concatenate([leaf.random_sample_indexes for leaf in loaded.trees[0].tree[0]]),
            sample)
        for enhancement in (1, 2, 3):
            loaded.fit(enhancement=enhancement, model=xgboost.XGBClassifier(n_estimators=10))
    finally:
        loaded._cleanup()


def test_an_estimator_of_chunks_that_held_different_categories(dtc):
    df = frame(1200)
    # each chunk of 400 rows holds other colours: its coreset saw another column layout
    df["colour"] = np.array(["red", "green", "blue", "grey", "pink", "teal"])[
        (np.arange(1200) // 400) * 2 + np.arange(1200) % 2]
    s = dtc(chunk_size=400, build_w_estimation=True)
    s.build_from_df(df, verbose=0)
    estimator = s.get_estimator()
    X = np.asarray(s.auto_preprocessing(df.drop(columns="y").iloc[:50]), dtype=float)
    scores = estimator.estimate(X, df["y"].to_numpy()[:50])
    assert scores.shape == (50,) and np.isfinite(scores).all()


def test_one_coreset_over_the_whole_data_takes_a_tenth_of_it(dtc):
    df = frame(1500)
    s = dtc(chunk_size=-1, data_tuning_params=None)
    s.build_from_df(df.iloc[:1000], verbose=0)
    assert len(s.get_coreset()["ind"]) == 100
    s.partial_build_from_df(df.iloc[1000:], verbose=0)
    coreset = s.get_coreset()
    assert len(coreset["ind"]) == 150 and total({0: coreset["n_represents"]}) == 1500


def test_a_relative_working_directory_survives_a_change_of_directory(dtc, made_services,
                                                                      tmp_path, monkeypatch):
    df = frame(1000)
    monkeypatch.chdir(tmp_path)
    s = dtc(working_directory="work")
    s.build_from_df(df.iloc[:700], verbose=0)
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "elsewhere")
    assert total(s.get_coreset(level=1)["n_represents"]) == 700
    s.partial_build_from_df(df.iloc[700:], verbose=0)
    s.fit()
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    made_services.append(loaded)
    assert total(loaded.trees[0]._get_tree_heads()) == 1000


def test_record_defaults_and_the_analytics_service_keeps_no_sample(config, tmp_path):
    assert CoresetParamsDTC().to_dict() == {"algorithm": "unified", "dtype": "float32"}
    assert CoresetParamsDTC(dtype="float64", k=4).to_dict() == {
        "algorithm": "unified", "dtype": "float64", "k": 4}
    a = CoresetTreeServiceAnalytics(working_directory=str(tmp_path / "work"))
    try:
        assert a.chunk_sample_ratio == 0.0
    finally:
        a._cleanup()


def test_explain_scores_node_models_by_default(dtc):
    def node_model(X, y, w):
        return DecisionTreeClassifier(max_depth=2, random_state=0).fit(np.nan_to_num(X), y,
                                                                       sample_weight=w)

    df = frame(900)
    s = dtc(node_train_function=node_model)
    s.build_from_df(df, verbose=0)
    row = df.drop(columns="y").fillna(0).iloc[[3]]
    metadata, text, leaf = s.explain(row)
    assert leaf.startswith(str(s.get_max_level())) or "buffer" in leaf
    assert "Explaining head" in text

    plain = dtc()
    plain.build_from_df(df, verbose=0)
    with pytest.raises(ValueError, match="node_train_function"):
        plain.explain(row)


# ---------------------------------------------------------------- cleaning on restored trees


@pytest.mark.parametrize("restored_by", ["failed partial build", "load"])
def test_cleaning_by_class_on_a_restored_tree(dtc, tmp_path, restored_by):
    df = frame(1300)
    s = dtc(data_params={"target": "y", "seq_column": {"name": "day", "granularity": "D"}},
            optimized_for=["training", "cleaning"])
    s.build_from_df(df.iloc[:1000], verbose=0)
    if restored_by == "load":
        s = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    else:
        with pytest.raises(ValueError, match="goes back"):
            s.partial_build_from_df(df.iloc[200:400], verbose=0)
    try:
        found = s.get_cleaning_samples(class_size={0: 4, 1: 3})
        assert sorted(found["y"].tolist()) == [0, 0, 0, 0, 1, 1, 1]
        np.testing.assert_array_equal(found["y"], df.loc[found["idx"], "y"].to_numpy())
        assert list(found["X"][:, 2]) == df.loc[found["idx"], "colour"].tolist()
        # nothing left to pick: no rows, one column per feature
        none = s.get_cleaning_samples(size=5, select_from_indices=[10**6])
        assert len(none["idx"]) == 0 and none["X"].shape == (0, 3)
    finally:
        if restored_by == "load":
            s._cleanup()


@pytest.mark.parametrize("kind", ["int", "text"])
def test_seen_marks_take_the_services_ids_and_refuse_unknown_ones(dtc, tmp_path, kind):
    df = frame(800)
    df["id"] = [f"s{i}" for i in range(800)] if kind == "text" else np.arange(800) * 3
    unknown = "nope" if kind == "text" else 1
    s = dtc(data_params=DataParams(target=TargetField("y"), index=IndexField("id")))
    s.build_from_df(df, verbose=0)
    first = s.get_cleaning_samples(size=5)["idx"]
    s.set_seen_indication(False, indices=first[:2])
    again = s.get_cleaning_samples(size=5)["idx"]
    assert set(first[:2]) <= set(again) and not set(first[2:]) & set(again)
    s.set_seen_indication(False)
    s.set_seen_indication(True, indices=first[:3])
    stores = [np.asarray(t.seen_cleaning_samples).tolist() for t in s.trees]
    assert all(sorted(v) == sorted(first[:3].tolist()) for v in stores)
    for flag in (True, False):
        with pytest.raises(ValueError, match=r"not sample ids of the service's data: \[" +
                           repr(unknown)):
            s.set_seen_indication(flag, indices=[first[0], unknown])
    assert [np.asarray(t.seen_cleaning_samples).tolist() for t in s.trees] == stores
    # a sample removed since can still lose its mark; the marks outlive a save
    s.remove_samples(first[:1])
    s.set_seen_indication(False, indices=first[:1])
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        for tree in loaded.trees:
            assert sorted(np.asarray(tree.seen_cleaning_samples).tolist()) == \
                sorted(first[1:3].tolist())
        assert not set(first[:3]) & set(loaded.get_cleaning_samples(size=5)["idx"])
    finally:
        loaded._cleanup()


# ---------------------------------------------------------------- SQLite manager defaults


@pytest.mark.parametrize("made", [lambda m, s: m(), lambda m, s: m(s())], ids=["no schema",
                                                                               "empty schema"])
def test_a_sqlite_manager_made_without_settings_keeps_its_database_in_the_service(
        dtc, tmp_path, made):
    from quilmarest.data import DataManagerSqlite
    from quilmarest.data.common import DMSchemaSqlite

    df = frame(900)
    s = dtc(data_manager=made(DataManagerSqlite, DMSchemaSqlite))
    s.build_from_df(df.iloc[:700], verbose=0)
    assert os.path.dirname(s.data_manager.db_file) == str(s._cache_dir)
    s.partial_build_from_df(df.iloc[700:], verbose=0)
    assert total(s.get_coreset(level=1)["n_represents"]) == 900
    s.fit()
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        loaded.partial_build_from_df(frame(200, seed=4), verbose=0)
        assert total(loaded.trees[0]._get_tree_heads()) == 1100
    finally:
        loaded._cleanup()


def test_a_saved_database_is_one_file_and_loading_leaves_the_save_untouched(dtc, tmp_path, store):
    s = dtc()
    df = frame(800)
    s.build_from_df(df, verbose=0)
    path = s.save(str(tmp_path / "saves"), name="svc", override=True)
    files = sorted(os.listdir(path))
    assert not [f for f in files if f.endswith(("-wal", "-shm", "-journal"))]
    with open(os.path.join(path, "save_record.json")) as f:
        assert sorted([*json.load(f)["files"], "save_record.json"]) == files
    loaded = CoresetTreeServiceDTC.load(path)
    try:
        assert sorted(os.listdir(path)) == files
        loaded.partial_build_from_df(frame(300, seed=5), verbose=0)
        # journal files someone left beside the saved database go with the next save over it
        for suffix in ("-wal", "-shm") if store.name == "sqlite" else ():
            with open(os.path.join(path, store.file + suffix), "wb") as f:
                f.write(b"\0" * 64)
        loaded.save(str(tmp_path / "saves"), name="svc", override=True)
        assert sorted(os.listdir(path)) == files
        again = CoresetTreeServiceDTC.load(path)
        try:
            assert total(again.trees[0]._get_tree_heads()) == 1100
            assert len(again.get_coreset(level=2)["ind"]) > 0
        finally:
            again._cleanup()
    finally:
        loaded._cleanup()


# ---------------------------------------------------------------- analytics after load


@pytest.mark.parametrize("manager", ["sqlite", "memory"])
def test_a_loaded_analytics_service_keeps_its_sequence_column(config, tmp_path, manager):
    from quilmarest.data import DataManagerMemory

    kw = {"data_manager": DataManagerMemory()} if manager == "memory" else {}
    df = frame(1300).drop(columns="y")
    a = CoresetTreeServiceAnalytics(data_params={"seq_column": {"name": "day", "granularity": "D"}},
                                    chunk_size=200, coreset_params={"random_state": 0},
                                    working_directory=str(tmp_path / "work"), **kw)
    a.build_from_df(df.iloc[:1000], verbose=0)
    loaded = CoresetTreeServiceAnalytics.load(a.save(str(tmp_path / "saves")))
    try:
        assert loaded.data_manager.data_params.seq_column == {"name": "day", "granularity": "D"}
        # the rows of the last, partial chunk go on with the new rows, sequence and all
        loaded.partial_build_from_df(df.iloc[1000:], verbose=0)
        assert total(loaded.trees[0]._get_tree_heads()) == 1300
        days = loaded.get_coreset(seq_from="2024-01-03", seq_to="2024-01-06")
        assert days["n_represents"] == 400
        assert set(df.loc[days["ind"], "day"].dt.day) <= {3, 4, 5, 6}
    finally:
        loaded._cleanup()
        a._cleanup()


def tree_model(X, y, w):
    """A node model for `node_train_function` (importable by name, so a saved service keeps
    it)."""
    return DecisionTreeClassifier(max_depth=2, random_state=0).fit(np.nan_to_num(X), y,
                                                                   sample_weight=w)


@pytest.mark.parametrize("importable", [True, False], ids=["importable", "local function"])
def test_node_models_are_saved_with_the_service(dtc, tmp_path, importable):
    def local_model(X, y, w):
        return tree_model(X, y, w)

    function = tree_model if importable else local_model
    df = frame(900)
    s = dtc(node_train_function=function)
    s.build_from_df(df.iloc[:700], verbose=0)
    row = df.drop(columns="y").fillna(0).iloc[[3]]
    before = s.explain(row)
    if importable:
        path = s.save(str(tmp_path / "saves"))
    else:
        with pytest.warns(UserWarning, match="cannot be saved"):
            path = s.save(str(tmp_path / "saves"))
    assert "node_models.pickle" in os.listdir(path)
    loaded = CoresetTreeServiceDTC.load(path)
    try:
        if not importable:
            with pytest.raises(ValueError, match="set service.node_train_function"):
                loaded.explain(row)
            loaded.node_train_function = function
        assert loaded.explain(row)[1:] == before[1:]
        # the node models of the new rows are trained too
        loaded.partial_build_from_df(df.iloc[700:], verbose=0)
        assert all(node.model is not None for node in loaded.trees[0].tree[0])
        loaded.explain(row)
    finally:
        loaded._cleanup()


def class_sums(w, y):
    return pd.Series(np.asarray(w, float)).groupby(np.asarray(y)).sum().to_dict()


@pytest.mark.parametrize("kind", ["dtc", "svd"])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("force", [{}, {"force_resample_all": 0},
                                   {"force_sensitivity_recalc": 0}])
def test_leaves_that_lose_selected_rows_still_weigh_what_they_represent(
        dtc, made_services, tmp_path, kind, weighted, force):
    """A leaf keeps only its selected rows; removing some of them must not shrink the weight
    its remaining rows carry below the rows it still stands for, nor the weight of the
    parents sampled again from it."""
    from quilmarest.services.coreset_tree.svd import CoresetTreeServiceSVD

    df = frame(2000)
    X = df[["a", "b"]].fillna(0).to_numpy()
    y = df["y"].to_numpy()
    sw = np.random.default_rng(1).choice([0.5, 1.0, 3.0], size=len(X)) if weighted else None
    kw = dict(chunk_size=1000, data_tuning_params={"coreset_size": [100]},
              coreset_params={"random_state": 0}, working_directory=str(tmp_path / kind))
    if kind == "dtc":
        s = dtc(data_params=None, **kw)
        s.build(X, y, sample_weight=sw, verbose=0)
    else:
        s = CoresetTreeServiceSVD(**kw)
        made_services.append(s)
        s.build(X, sample_weight=sw, verbose=0)
    leaf = s.trees[0].tree[0][0]
    per_row = (np.asarray(leaf.weights).sum() / total({0: leaf.n_represents}))
    if kind == "dtc":
        # weight per represented row of each class, as built
        built = class_sums(leaf.weights, y[np.asarray(leaf.indexes)])
        per_class = {k: built[k] / n for k, n in leaf.n_represents.items()}
    gone = np.asarray(leaf.indexes)[:25]
    s.remove_samples(gone, **force)
    leaf = s.trees[0].tree[0][0]
    assert not np.isin(gone, leaf.indexes).any()
    # weighted rows: the leaf weighs exactly its rows left (the first chunk less `gone`)
    rows = np.setdiff1d(np.arange(1000), gone)
    if kind == "dtc":
        got = class_sums(leaf.weights, y[np.asarray(leaf.indexes)])
        exact = class_sums(sw[rows], y[rows]) if weighted else None
        for k, n in leaf.n_represents.items():
            assert got[k] == pytest.approx(exact[k] if weighted else n * per_class[k], rel=1e-9)
    else:
        want = sw[rows].sum() if weighted else leaf.n_represents * per_row
        assert np.sum(leaf.weights) == pytest.approx(want, rel=1e-9)
    # the whole tree goes on standing for what is left
    left = np.delete(np.ones(len(X)) if sw is None else sw, gone)
    assert np.sum(s.trees[0].get_coreset(level=0, purpose="analytics")["w"]) == \
        pytest.approx(left.sum(), rel=0.03)


def test_selection_and_filter_functions_see_the_rows_in_the_users_terms(dtc):
    """The functions of get_cleaning_samples and filter_out_samples get the features as the
    cleaning result gives them (text categories, booleans, date-times), not stored codes: a
    test on a category value picks those rows."""
    s = dtc()
    s.build_from_df(frame(1100), verbose=0)
    colour = list(frame(1).columns).index("colour")

    def red(ind, X, y, props):
        return np.asarray(ind)[np.asarray(X)[:, colour] == "red"]

    picked = s.get_cleaning_samples(size=10, select_from_function=red)
    assert len(picked["idx"]) == 10 and set(picked["X"][:, colour]) == {"red"}
    s.filter_out_samples(red)
    assert len(s.data_manager.get_removed()) > 0
    left = s.get_coreset(level=0, as_df=True)["X"]
    assert "red" not in set(left["colour"]) and len(left) > 0
