"""Real services (real trees, coreset classes and SQLite data managers) on a frame with text
categories, missing values and a date column: every public operation once."""

import io
import os
import re
from contextlib import redirect_stdout

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.model_selection import GridSearchCV
from sklearn.tree import DecisionTreeClassifier

from quilmarest.services.coreset_tree._base import calc_blas_limits
from quilmarest.services.coreset_tree.analytics import CoresetTreeServiceAnalytics
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
from quilmarest.services.coreset_tree.svd import CoresetTreeServiceSVD

from .realdata import dtc_kwargs, frame, total


def node_model(X, y, w):
    return DecisionTreeClassifier(max_depth=2, random_state=0).fit(X, y, sample_weight=w)


def score_node(X, model):
    return float(model.predict_proba(np.nan_to_num(X)).max())


@pytest.fixture
def dtc(dtc):
    return lambda **kw: dtc(**{"model_cls": GradientBoostingClassifier, **kw})


@pytest.fixture
def built(dtc):
    df = frame()
    s = dtc(chunk_sample_ratio=0.25, node_train_function=node_model)
    s.build_from_df(df.iloc[:750], verbose=0)
    s.partial_build_from_df(df.iloc[750:], verbose=0)
    return s, df


def test_dtc_queries_training_and_prediction(built):
    s, df = built
    X = df.drop(columns=["y"])
    assert total(s.trees[0]._get_tree_heads()) == len(df)
    assert s.get_max_level() == s.trees[0].get_max_level() >= 2
    user = s.get_coreset(as_df=True)
    assert list(user["X"].columns) == ["a", "b", "colour", "day"]
    auto = s.get_coreset(level=1, preprocessing_stage="auto", as_df=True, with_index=True)
    assert auto["features_out"][0] == "index" and not auto["X"].isna().any().any()
    with pytest.raises(ValueError, match="save_orig=True"):
        s.get_coreset(preprocessing_stage="original")
    model = s.fit(level=1, n_estimators=20, random_state=0)
    assert s.model is model and s.preprocessing_info["stage"] == "auto"
    accuracy = (s.predict(X) == df["y"]).mean()
    assert accuracy > 0.8
    proba = s.predict_proba(X.iloc[:5])
    np.testing.assert_allclose(proba.sum(axis=1), 1)
    names_out = s.preprocessing_info["layout"]["feature_names_out"]
    assert {"colour_red", "colour_green", "colour_blue"} <= set(names_out)
    assert s.auto_preprocessing(X.iloc[:5]).shape == (5, len(names_out))
    unseen = X.iloc[:3].assign(colour="purple", a=np.nan)  # an unseen category and gaps
    assert s.predict(unseen).shape == (3,)
    # validation and tuning on the coreset
    assert len(s.cross_validate(n_estimators=5, random_state=0)) == 5
    assert len(s.holdout_validate(validation_size=0.3, n_estimators=5, random_state=0)) == 1
    seq = s.seq_dependent_validate(level=1, n_estimators=5, random_state=0)
    assert len(seq) == 1 and 0 <= seq[0] <= 1
    best, scores, refit = s.grid_search(
        {"max_depth": [1, 3]}, validation_method="hold-out validation",
        model=GradientBoostingClassifier(n_estimators=5, random_state=0))
    assert best["max_depth"] in (1, 3) and s.model is refit
    saved = s.get_coreset(level=1, as_df=True, save_path=str(s._cache_dir / "out" / "c.csv"))
    written = pd.read_csv(s._cache_dir / "out" / "c.csv")
    assert list(written.columns) == ["a", "b", "colour", "day", "y", "w"]
    np.testing.assert_allclose(written["w"], saved["w"])
    s.get_coreset(level=1, preprocessing_stage="auto", with_index=True,
                  save_path=str(s._cache_dir / "out"))
    written = pd.read_csv(s._cache_dir / "out" / "coreset_tree0_level1.csv")
    assert written.columns[0] == "index" and len(written) == len(saved["w"])
    user = s.get_hyperparameter_tuning_data(level=1)
    assert list(user["X"].columns) == ["a", "b", "colour", "day"]
    assert user["X"]["colour"].dtype == "category"
    tuning = s.get_hyperparameter_tuning_data(level=1, preprocessing_stage="auto")
    search = GridSearchCV(DecisionTreeClassifier(random_state=0), {"max_depth": [1, 2]},
                          cv=tuning["splitter"], refit=False)
    search.fit(tuning["X"], tuning["y"], sample_weight=tuning["w"])
    assert len(tuning["splitter"]) == 5 and search.best_params_["max_depth"] in (1, 2)
    hold = s.get_hyperparameter_tuning_data(validation_method="hold-out validation",
                                            preprocessing_stage="auto", as_df=False)
    (train, val), = list(hold["splitter"])
    assert len(train) + len(val) == len(hold["y"]) and not np.isnan(hold["X"]).any()


def test_dtc_cleaning_and_maintenance(built):
    s, df = built
    tree = s.trees[0]
    first = s.get_cleaning_samples(size=5)
    assert len(first["idx"]) == 5 and set(first) >= {"idx", "X", "y", "importance"}
    with pytest.warns(DeprecationWarning):
        second = s.get_important_samples(class_size={0: 2, 1: 2})
    assert not set(second["idx"]) & set(first["idx"])  # seen samples are left out
    s.set_seen_indication(False)
    assert len(tree.seen_cleaning_samples) == 0
    gone = first["idx"][:3]
    s.remove_samples(gone)
    assert not np.isin(gone, s.get_coreset(level=s.get_max_level())["ind"]).any()
    s.update_targets(first["idx"][3:], [1, 1])
    s.update_features(first["idx"][3:], df.drop(columns=["y"]).iloc[:2])
    s.filter_out_samples(lambda ind, X, y, props: ind[ind < 10])
    stored = s.data_manager.get_by_index(np.arange(20)).ind
    assert not np.isin(np.arange(10), stored).any()
    # explanation, print and plot
    meta, text, leaf = s.explain(df.drop(columns=["y"]).iloc[:1], score_node)
    assert re.fullmatch(r"\d+\.(\d+|buffer)", leaf) and "score" in text.lower()
    out = io.StringIO()
    with redirect_stdout(out):
        s.print()
    assert "head" in out.getvalue()
    path = s.plot(str(s._cache_dir / "plots"))
    assert os.path.exists(path)


def test_leaf_random_samples_and_node_metadata(dtc):
    df = frame(900)
    seen = []

    def metadata(rows, indexes, children):
        seen.append(len(indexes))
        return {"n": len(indexes), "children": len(children or [])}

    s = dtc(chunk_sample_ratio=0.1, node_metadata_func=metadata, coreset_params={"random_state": 3})
    s.build_from_df(df, verbose=0)
    tree = s.trees[0]
    leaves = [*tree.tree[0], tree.buffer_node]
    for i, leaf in enumerate(leaves):
        rs = leaf.random_sample_indexes
        assert len(rs) == round(0.1 * leaf.n_represents_total)
        assert ((rs >= 200 * i) & (rs < 200 * (i + 1))).all()  # rows of the leaf's own chunk
        assert leaf.metadata["n"] == len(leaf.indexes)
    assert tree.tree[1][0].metadata["children"] == 2 and seen
    # the sampled rows are stored: the refinement reads them through the data manager
    rows = tree.get_chunk_data_for_nodes(tree.get_max_level(), 0)
    assert len(rows.ind) == len(tree.tree[0][0].random_sample_indexes)
    rows = s.data_manager.get_by_index(tree.buffer_node.random_sample_indexes)
    assert len(rows.ind) == len(tree.buffer_node.random_sample_indexes)


def test_refinement_reads_the_leaves_random_samples(dtc):
    xgboost = pytest.importorskip("xgboost")
    df = frame(1000)
    s = dtc(chunk_sample_ratio=0.3, model_cls=xgboost.XGBClassifier)
    s.build_from_df(df, verbose=0)
    fetched = []
    real = s.data_manager.get_by_index

    def spy(indices, *args, **kwargs):
        fetched.append(np.asarray(indices))
        return real(indices, *args, **kwargs)

    s.data_manager.get_by_index = spy
    s.fit(level=1, enhancement=1, n_estimators=4, max_depth=2, n_jobs=1)
    samples = np.concatenate([leaf.random_sample_indexes for leaf in s.trees[0].tree[0]])
    assert any(np.array_equal(np.sort(f), np.sort(samples)) for f in fetched)
    assert (s.predict(df.drop(columns=["y"])) == df["y"]).mean() > 0.8


@pytest.mark.parametrize("road", ["array", "frame", "file"])
def test_partial_builds_keep_every_row(dtc, tmp_path, road):
    df = frame(1000)
    parts = [df.iloc[:130], df.iloc[130:470], df.iloc[470:480], df.iloc[480:]]
    s = dtc(chunk_size=150, data_params=None if road == "array" else dtc_kwargs(tmp_path)["data_params"])
    for i, part in enumerate(parts):
        if road == "array":
            num = part[["a", "b"]].to_numpy()
            s.partial_build(num, part["y"].to_numpy(), sample_weight=np.full(len(part), 2.0),
                            verbose=0)
        elif road == "frame":
            s.partial_build_from_df(part, verbose=0)
        else:
            path = tmp_path / f"part{i}.csv"
            part.to_csv(path, index=False)
            s.partial_build_from_file(str(path), verbose=0)
        added = sum(len(p) for p in parts[:i + 1])
        assert total(s.trees[0]._get_tree_heads()) == added
    leaves = s.trees[0].tree[0]
    assert [leaf.n_represents_total for leaf in leaves] == [150] * 6
    assert len(s.trees[0].buffer_node.build_indexes) == 100
    if road == "array":  # the buffer rows came back with their weights
        assert s.trees[0].buffer_sample_weight[1].tolist() == [2.0] * 100


def test_chunk_size_minus_one_is_one_coreset_over_everything(dtc):
    s = dtc(chunk_size=-1)
    s.build_from_df(frame(300), verbose=0)
    s.partial_build_from_df(frame(200, seed=1), verbose=0)
    tree = s.trees[0]
    assert tree.is_empty() and tree.buffer_node.n_represents_total == 500
    assert sum(s.get_coreset()["n_represents"].values()) == 500


def test_second_build_is_refused(dtc):
    s = dtc()
    s.build_from_df(frame(300), verbose=0)
    with pytest.raises(ValueError, match="once per service"):
        s.build_from_df(frame(300), verbose=0)


@pytest.mark.parametrize("chunk_by, expected", [
    ("colour", None),
    (lambda df: df["day"].dt.day % 2, None),
    ("every_build", [600, 600]),
])
def test_chunk_by_cuts_leaves_by_group(dtc, chunk_by, expected):
    df = frame(1200)
    s = dtc(chunk_by=chunk_by, chunk_size=100)
    s.build_from_df(df.iloc[:600], verbose=0, seq=1)
    s.partial_build_from_df(df.iloc[600:], verbose=0, seq=2)
    tree = s.trees[0]
    sizes = [leaf.n_represents_total for leaf in tree.tree[0]]
    assert tree.buffer_node is None and sum(sizes) == 1200
    if expected is not None:
        assert sizes == expected
    else:
        keys = (df["colour"] if chunk_by == "colour" else df["day"].dt.day % 2)
        for leaf in tree.tree[0]:
            assert keys.iloc[leaf.indexes].nunique() == 1
        assert len(sizes) == 2 * keys.nunique()


@pytest.mark.parametrize("chunk_by, sizes", [(True, [100] * 10), ("every_build", [400, 600])])
def test_chunking_by_the_sequence_column(dtc, chunk_by, sizes):
    from quilmarest.data.common import DataParams, TargetField

    df = frame(1000)
    s = dtc(data_params=DataParams(target=TargetField("y"), seq_column={
        "name": "day", "chunk_by": chunk_by, "granularity": "D"}))
    s.build_from_df(df.iloc[:400], verbose=0)
    s.partial_build_from_df(df.iloc[400:], verbose=0)
    assert [leaf.n_represents_total for leaf in s.trees[0].tree[0]] == sizes


def test_sequence_ranges_through_the_service(dtc):
    from quilmarest.data.common import DataParams, TargetField

    s = dtc(data_params=DataParams(target=TargetField("y"), seq_column={
        "name": "day", "chunk_by": True, "granularity": "D"}))
    s.build_from_df(frame(1000), verbose=0)
    coreset = s.get_coreset(seq_from="2024-01-03", seq_to="2024-01-05")
    assert sum(coreset["n_represents"].values()) == 300
    ranges = dict(seq_train_from="2024-01-01", seq_train_to="2024-01-06",
                  seq_validate_from="2024-01-07", seq_validate_to="2024-01-10")
    tuning = s.get_hyperparameter_tuning_data(validation_method="seq-dependent validation",
                                              **ranges)
    (train, val), = list(tuning["splitter"])
    ids = tuning["ind"]
    assert ids[train].max() < 600 <= ids[val].min()
    score, = s.seq_dependent_validate(n_estimators=5, **ranges)
    assert 0 <= score <= 1


def test_chunk_by_on_the_array_road_and_batches_as_leaves(dtc):
    X = np.column_stack([np.arange(500) // 100, np.random.default_rng(0).normal(size=500)])
    y = (X[:, 1] > 0).astype(int)
    s = dtc(chunk_by=0, data_params=None)
    s.build([X[:250], X[250:]], [y[:250], y[250:]], verbose=0)
    # the group of key 2 straddles the two batches and still makes one leaf
    assert [leaf.n_represents_total for leaf in s.trees[0].tree[0]] == [100] * 5
    t = dtc(chunk_size=0, data_params=None)
    t.build([X[:70], X[70:300], X[300:]], [y[:70], y[70:300], y[300:]], verbose=0)
    assert [leaf.n_represents_total for leaf in t.trees[0].tree[0]] == [70, 230, 200]


def test_build_keywords_reach_the_data_manager(dtc, monkeypatch):
    s = dtc()
    seen = {}
    dm = s.data_manager
    preprocess, store = dm.init_and_preprocess, dm.save_selected_samples_async

    def spy_preprocess(datasets, **params):
        seen.update(params)
        return preprocess(datasets, **params)

    def spy_store(*args, **kwargs):
        seen.setdefault("stored_with", set()).add((dm.n_jobs, dm.verbose))
        return store(*args, **kwargs)

    monkeypatch.setattr(dm, "init_and_preprocess", spy_preprocess)
    monkeypatch.setattr(dm, "save_selected_samples_async", spy_store)
    out = io.StringIO()
    with redirect_stdout(out):
        s.build_from_df(frame(500), n_jobs=2, verbose=1, seq=7)
    assert seen["n_jobs"] == 2 and seen["seq"] == 7 and seen["stored_with"] == {(2, 1)}
    assert "Completed chunk" in out.getvalue()
    assert dm.n_jobs is None and total(s.trees[0]._get_tree_heads()) == 500


def test_files_are_read_in_chunks(dtc, tmp_path):
    df = frame(700)
    df.to_csv(tmp_path / "data.csv", index=False)
    calls = []

    def reader(path, **kw):
        calls.append(kw)
        return pd.read_csv(path, **kw)

    s = dtc(chunk_size=200)
    insights = s.build_from_file_insights(str(tmp_path / "data.csv"), reader_f=pd.read_csv)
    assert insights["n_instances"] == 700 and insights["class_counts"] == df["y"].value_counts().to_dict()
    s.build_from_file(str(tmp_path / "data.csv"), reader_f=reader,
                      reader_chunk_size_param_name="chunksize", verbose=0)
    assert calls == [{"chunksize": 200}]
    assert total(s.trees[0]._get_tree_heads()) == 700
    t = dtc()
    t.build_from_file(str(tmp_path / "data.csv"), reader_f=reader,
                      reader_chunk_size_param_name="ignore", verbose=0)
    assert calls[-1] == {}


def test_insights_build_nothing(dtc):
    df = frame(800)
    s = dtc(chunk_size=200)
    a = s.build_insights(df[["a", "b"]].to_numpy(), df["y"].to_numpy())
    b = s.build_from_df_insights(df)
    assert a["n_instances"] == b["n_instances"] == 800 and a["chunk_size"] == 200
    assert a["trees"][0]["n_leaves"] == 4 and b["n_classes"] == 2
    assert not s.trees


def test_databricks_roads(dtc, monkeypatch, tmp_path, config):
    import quilmarest.services._svcbase as svcbase

    config(cache_dir="")
    df = frame(400)
    queries = []

    class Warehouse:
        def __init__(self, connection):
            pass

        def get_data(self, query, chunk_size=None):
            queries.append(query)
            part = df.iloc[:200] if query == "q1" else df.iloc[200:]
            yield part

    monkeypatch.setattr(svcbase, "DatabricksQueryManager", Warehouse)
    path = tmp_path / "config.ini"
    path.write_text(path.read_text() + "[databricks]\nworkspace_url = w\napi_key = k\n")
    s = dtc(chunk_size=150)
    s.build_from_databricks("q1", verbose=0)
    s.partial_build_from_databricks(["q2"], verbose=0)
    assert queries == ["q1", "q2"] and total(s.trees[0]._get_tree_heads()) == 400


def test_same_seed_same_tree(dtc):
    df = frame(900)

    def build(seed):
        s = dtc(coreset_params={"random_state": seed}, chunk_sample_ratio=0.2)
        s.build_from_df(df, verbose=0)
        c = s.get_coreset(level=2)
        return c["ind"], c["w"], [leaf.random_sample_indexes for leaf in s.trees[0].tree[0]]

    a, b, c = build(5), build(5), build(6)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_allclose(a[1], b[1])
    for x, y in zip(a[2], b[2]):
        np.testing.assert_array_equal(x, y)
    assert not all(np.array_equal(x, y) for x, y in zip(a[2], c[2]))


def test_several_trees_from_one_stream(dtc):
    df = frame(800)
    s = dtc(data_tuning_params={"coreset_size": [30, 90], "class_size": [{0: 10, 1: 10}]})
    s.build_from_df(df.iloc[:500], verbose=0)
    s.partial_build_from_df(df.iloc[500:], verbose=0)
    assert [t.sample_params.coreset_size for t in s.trees] == [30, 90]
    assert all(t.sample_params.class_size == {0: 10, 1: 10} for t in s.trees)
    for t in s.trees:
        assert total(t._get_tree_heads()) == 800
    small, big = (len(s.get_coreset(tree_idx=i, level=2)["ind"]) for i in (0, 1))
    assert small < big


@pytest.mark.parametrize("cls, tuning, message", [
    (CoresetTreeServiceSVD, {"class_size": [{0: 3}]}, "'class_size' not supported by CoresetTreeServiceSVD"),
    (CoresetTreeServiceDTC, {"class_size": [{0: -1}]}, "non-negative integer"),
    (CoresetTreeServiceDTC, {"coreset_size": [0]}, "positive numbers"),
    (CoresetTreeServiceDTC, {"size": [3]}, "'size' not supported"),
])
def test_data_tuning_checked_at_construction(config, tmp_path, cls, tuning, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        cls(data_tuning_params=tuning, working_directory=str(tmp_path))


@pytest.mark.parametrize("kw, message", [
    ({"optimized_for": "speed"}, "optimized_for must be one of"),
    ({"chunk_size": -5}, "chunk_size must be"),
    ({"coreset_params": {"colour": 1}}, "'colour' not accepted by CoresetDTC"),
])
def test_constructor_settings_checked(dtc, kw, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        dtc(**kw)


def test_svd_service_operations(config, tmp_path):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(900, 5))
    s = CoresetTreeServiceSVD(data_tuning_params={"coreset_size": [50]}, chunk_size=200,
                              coreset_params={"random_state": 0}, working_directory=str(tmp_path))
    try:
        s.build(X[:500], verbose=0)
        s.partial_build(X[500:], verbose=0)
        assert total(s.trees[0]._get_tree_heads()) == 900
        coreset = s.get_coreset(preprocessing_stage="auto", as_df=True)
        assert coreset["y"] is None and coreset["X"].shape[1] == 5
        s.fit(k=3)
        assert s.predict(X[:4]).shape == (4, 3)
        assert len(s.cross_validate(k=2, scoring=lambda m, X, y: m.score(X))) == 5
        s.remove_samples(np.arange(10))
        assert not np.isin(np.arange(10), s.get_coreset(level=1)["ind"]).any()
        assert len(s.get_cleaning_samples(size=4)["idx"]) == 4
        s.update_features(np.arange(10, 12), X[:2])
        assert s.build_insights(X)["n_instances"] == 900
    finally:
        s._cleanup()


def test_analytics_service_operations(config, tmp_path):
    columns = ["a", "b", "colour", "day"]
    df = frame(800)[columns]
    s = CoresetTreeServiceAnalytics(data_tuning_params={"coreset_size": [80]}, chunk_size=200,
                                    coreset_params={"random_state": 0},
                                    working_directory=str(tmp_path))
    try:
        s.build_from_df(df.iloc[:300], verbose=0)
        s.partial_build_from_df(df.iloc[300:], verbose=0)
        coreset = s.get_coreset()
        assert "y" not in coreset and coreset["n_represents"] == 800
        assert coreset["X"].shape == (len(coreset["ind"]), len(columns))
        table = s.get_estimator(level=1)
        assert table.ndim == 2 and table.shape[1] == 2
        s.save_estimator(level=1, estimator_path=str(tmp_path / "est.csv"),
                         preprocessing_data_path=str(tmp_path / "prep.csv"), gzip=False)
        assert (tmp_path / "est.csv").exists() and (tmp_path / "prep.csv").exists()
        with pytest.raises(Exception):
            s.fit()
        loaded = CoresetTreeServiceAnalytics.load(s.save(str(tmp_path / "saves")))
        try:
            np.testing.assert_array_equal(loaded.get_coreset()["ind"], coreset["ind"])
        finally:
            loaded._cleanup()
    finally:
        s._cleanup()


@pytest.mark.skipif("algorithm" not in __import__("inspect").signature(
    __import__("quilmarest.core.coreset", fromlist=["CoresetDTC"]).CoresetDTC).parameters,
    reason="CoresetDTC does not take a sensitivity algorithm yet")
def test_dtc_estimators(dtc, tmp_path):
    s = dtc(coreset_params={"random_state": 0, "algorithm": "lightweight"})
    s.build_from_df(frame(600), verbose=0)
    estimator = s.get_estimator()
    assert len(s.get_estimators([{}, {"percent": 0.5}])) == 2
    s.save_estimator(str(tmp_path / "est"))
    assert estimator is not None and s.load_estimator(*sorted(
        str(p) for p in tmp_path.iterdir() if p.name.startswith("est")))


def test_training_and_cleaning_trees(dtc):
    s = dtc(optimized_for=["cleaning", "training"])
    s.build_from_df(frame(600), verbose=0)
    assert [t.optimized_for for t in s.trees] == ["training", "cleaning"]
    first = s.get_cleaning_samples(size=5)
    assert np.isin(first["idx"], s.trees[0].seen_cleaning_samples).all()


@pytest.mark.parametrize("save_all", [False, True])
def test_removal_lowers_the_represented_count(dtc, save_all):
    s = dtc()
    s.save_all = save_all
    s.build_from_df(frame(900), verbose=0)
    s.remove_samples(np.arange(0, 900, 7))
    assert total(s.trees[0]._get_tree_heads()) == 900 - len(range(0, 900, 7))


@pytest.mark.parametrize("n_jobs", [None, 1, 2, -1, 10**6])
def test_blas_limits_never_oversubscribe(n_jobs):
    cores = os.cpu_count() or 1
    threads = calc_blas_limits(n_jobs=n_jobs)
    tasks = 1 if n_jobs is None else min(cores, cores if n_jobs < 0 else n_jobs)
    assert threads >= 1 and threads * tasks <= cores
