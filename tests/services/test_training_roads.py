"""Training, validation and prediction on really built services as a data scientist drives
them: the form (dense or sparse) of the rows a model sees, validation of models whose own
score takes no weights, grid searches where nothing trains, saved coresets and empty
predictions."""

import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import sparse

from quilmarest.services.coreset_tree.svd import CoresetTreeServiceSVD

from .realdata import frame

xgboost = pytest.importorskip("xgboost")

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def zero_heavy(n=1500, seed=0):
    """Half the cells of "z" are 0 and the target turns on its sign; a one-hot category."""
    rng = np.random.default_rng(seed)
    z = np.where(rng.random(n) < 0.5, 0.0, rng.normal(size=n))
    df = pd.DataFrame({"z": z, "b": rng.normal(size=n),
                       "colour": rng.choice(["red", "green", "blue"], size=n)})
    df["y"] = np.where(df["z"] > 0.3, "up", np.where(df["z"] < -0.3, "down", "flat"))
    return df


@pytest.fixture
def zero_service(dtc):
    df = zero_heavy()
    s = dtc(chunk_sample_ratio=0.3, model_cls=xgboost.XGBClassifier)
    s.build_from_df(df.iloc[:1200], verbose=0)
    return s, df.drop(columns="y").iloc[1200:]


def sparse_rows(s, X):
    return sparse.csr_matrix(np.asarray(s.auto_preprocessing(X, sparse_threshold=None)))


@pytest.mark.parametrize("enhancement", [0, 1, 2])
def test_a_model_trained_on_a_sparse_matrix_sees_sparse_rows_in_predict(zero_service, tmp_path,
                                                                        enhancement):
    # XGBoost reads the cells a sparse matrix leaves out as missing: rows handed to it dense
    # at predict time went down other branches (accuracy fell to a coin toss)
    s, X = zero_service
    s.fit(level=1, enhancement=enhancement, sparse_threshold=1.0, n_estimators=20,
          max_depth=3, random_state=0)
    assert s.preprocessing_info["sparse"] is True
    expected = s.model.predict_proba(sparse_rows(s, X))
    np.testing.assert_array_equal(s.predict_proba(X), expected)
    np.testing.assert_array_equal(s.predict(X), s.classes_[expected.argmax(axis=1)])
    # rows drawn for refinement and resampling take the training form whatever their zeros
    X_ref, _, _ = s._get_refinement_data(0, s.model, {"level": 1},
                                          preprocessing_info=s.preprocessing_info,
                                          sparse_threshold=0.0)
    assert sparse.issparse(X_ref)
    loaded = type(s).load(s.save(str(tmp_path / "saved")))
    try:
        np.testing.assert_array_equal(loaded.predict_proba(X), expected)
    finally:
        loaded._cleanup()


def test_a_model_trained_dense_keeps_dense_rows(zero_service):
    s, X = zero_service
    s.fit(level=1, enhancement=1, sparse_threshold=0.0, n_estimators=20, random_state=0)
    assert s.preprocessing_info["sparse"] is False
    X_ref, _, _ = s._get_refinement_data(0, s.model, {"level": 1},
                                          preprocessing_info=s.preprocessing_info,
                                          sparse_threshold=1.0)
    assert not sparse.issparse(X_ref)
    dense = np.asarray(s.auto_preprocessing(X, sparse_threshold=None))
    np.testing.assert_array_equal(s.predict_proba(X), s.model.predict_proba(dense))


# ---------------------------------------------------------------- models scored without weights


@pytest.fixture
def svd_service(make_service):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(1200, 4)) @ rng.normal(size=(4, 4))
    s = make_service(CoresetTreeServiceSVD, coreset_params={"random_state": 0})
    s.build(X)
    return s


@pytest.mark.parametrize("validate", ["cross_validate", "holdout_validate"])
def test_validation_of_a_model_whose_score_takes_no_weights(svd_service, validate):
    # WSVD.score(X, y) has no sample_weight: the default scorer used to pass one anyway
    scores = getattr(svd_service, validate)(level=0)
    assert scores and all(np.isfinite(scores)) and all(sc <= 0 for sc in scores)


def test_the_svd_model_trains_on_a_sparse_coreset_as_on_a_dense_one(make_service):
    # WSVD.fit failed on a sparse matrix (numpy's SVD of a 0-dimensional object array)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(1200, 4)) * (rng.random((1200, 4)) < 0.3)
    s = make_service(CoresetTreeServiceSVD, coreset_params={"random_state": 0})
    s.build(X)
    dense = s.fit(level=0, sparse_threshold=0.0).model.copy()
    s.fit(level=0, sparse_threshold=1.0)
    assert s.preprocessing_info["sparse"] is True
    np.testing.assert_allclose(np.abs(s.model.model), np.abs(dense), atol=1e-10)
    np.testing.assert_allclose(np.abs(s.predict(X[:5])), np.abs(X[:5] @ dense.T), atol=1e-10)


def test_grid_search_of_a_model_whose_score_takes_no_weights(svd_service):
    best, table, model = svd_service.grid_search({"k": [1, 3]}, level=0)
    assert table["score"].notna().all()
    assert best["k"] == 3  # more components reconstruct better
    assert model.k == 3 and svd_service.model is model


# ---------------------------------------------------------------- grid search where nothing trains


@pytest.mark.parametrize("refit", [True, False])
def test_grid_search_where_every_setting_fails_says_so(dtc, refit):
    s = dtc(model_cls=xgboost.XGBClassifier)
    s.build_from_df(frame(600), verbose=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError, match=r"All 2 trainings of the grid search failed; "
                                             r"the first, for \{'max_depth': -3\}"):
            s.grid_search({"max_depth": [-3, -1]}, level=0, refit=refit)
    assert s.model is None


def test_grid_search_with_some_failed_settings_still_picks_a_working_one(dtc):
    s = dtc(model_cls=xgboost.XGBClassifier)
    s.build_from_df(frame(600), verbose=0)
    with pytest.warns(Warning, match="Training failed"):
        best, table, _ = s.grid_search({"max_depth": [-3, 2]}, level=0, n_jobs=None)
    assert best["max_depth"] == 2
    assert table.loc[table["params"].map(lambda p: p["max_depth"]) == -3, "score"].isna().all()


# ---------------------------------------------------------------- saved coresets


@pytest.fixture
def weighted_sequence(dtc):
    s = dtc(data_params={"target": "y", "seq_column": {"name": "day", "granularity": "D"}},
            coreset_params={"random_state": 0, "class_weight": {0: 1.0, 1: 4.0}})
    s.build_from_df(frame(1200), verbose=0)
    return s


@pytest.mark.parametrize("request_kw", [
    {"seq_from": "2024-01-01", "seq_to": "2024-01-04"},
    {"inverse_class_weight": False},
    {"seq_from": "2024-01-05", "preprocessing_stage": "auto"},
], ids=["sequence range", "class weights kept", "range after auto preprocessing"])
def test_a_saved_coreset_is_the_coreset_returned(weighted_sequence, tmp_path, request_kw):
    s = weighted_sequence
    whole = s.get_coreset()
    path = tmp_path / "coreset.csv"
    coreset = s.get_coreset(save_path=str(path), **request_kw)
    saved = pd.read_csv(path)
    # the request differs from the level's whole coreset, and the file holds the request
    assert len(coreset["ind"]) != len(whole["ind"]) or \
        not np.isclose(coreset["w"].sum(), whole["w"].sum())
    assert len(saved) == len(coreset["ind"])
    np.testing.assert_allclose(saved["w"].to_numpy(), coreset["w"])
    np.testing.assert_array_equal(saved["y"].to_numpy(), coreset["y"])


# ---------------------------------------------------------------- no rows


def test_probabilities_of_no_rows_have_a_column_per_class(dtc):
    df = frame(900)
    df["y"] = np.digitize(df["b"], [-0.5, 0.5]) * 3 + 2  # labels 2, 5, 8
    s = dtc(model_cls=xgboost.XGBClassifier)
    s.build_from_df(df, verbose=0)
    s.fit(n_estimators=5)
    empty = df.drop(columns="y").iloc[:0]
    assert s.predict_proba(empty).shape == (0, 3)
    assert s.predict(empty).shape == (0,)


# ---------------------------------------------------------------- preprocessing stage of training


@pytest.mark.parametrize("stage", ["original", "Auto"])
@pytest.mark.parametrize("call", [
    lambda s, stage: s.fit(preprocessing_stage=stage),
    lambda s, stage: s.cross_validate(level=0, preprocessing_stage=stage),
    lambda s, stage: s.holdout_validate(level=0, preprocessing_stage=stage),
    lambda s, stage: s.grid_search({"max_depth": [2]}, level=0, preprocessing_stage=stage),
], ids=["fit", "cross_validate", "holdout_validate", "grid_search"])
def test_a_training_stage_other_than_auto_or_user_is_refused(dtc, stage, call):
    # it trained on the stored category codes as if they were numbers
    s = dtc()
    s.build_from_df(frame(600), verbose=0)
    with pytest.raises(ValueError, match=f"preprocessing_stage must be 'auto'.*got '{stage}'"):
        call(s, stage)
    assert s.model is None


# ---------------------------------------------------------------- folds of a coreset with a rare class


@pytest.fixture
def rare_class(dtc):
    df = frame(1200)
    df["y"] = np.where(df["y"] == 1, "one", "zero")
    # 2% of the rows: the root keeps a handful of them, standing for the others
    df.loc[np.random.default_rng(4).choice(1200, 25, replace=False), "y"] = "rare"
    s = dtc(model_cls=xgboost.XGBClassifier)
    s.build_from_df(df, verbose=0)
    y = s.get_coreset(level=0)["y"]
    assert 5 <= (y == "rare").sum() < 10  # a handful of rows: unsplit folds missed it
    return s


@pytest.mark.parametrize("scoring", ["neg_log_loss", "roc_auc_ovr"])
def test_probability_scores_of_folds_of_a_coreset_with_a_rare_class(rare_class, scoring):
    # folds cut without regard to the class left the rare class out of some validation
    # folds, and a probability score with fewer classes than the model's columns failed
    scores = rare_class.cross_validate(level=0, scoring=scoring, n_estimators=10)
    assert len(scores) == 5 and np.isfinite(scores).all()
    held = rare_class.holdout_validate(level=0, scoring=scoring, n_estimators=10)
    assert np.isfinite(held).all()


@pytest.mark.parametrize("method", ["cross validation", "hold-out validation"])
def test_tuning_folds_hold_every_class_of_the_coreset(rare_class, method):
    data = rare_class.get_hyperparameter_tuning_data(level=0, validation_method=method)
    y = np.asarray(data["y"])
    for train, val in data["splitter"]:
        assert set(y[train]) == set(y[val]) == {"one", "zero", "rare"}


@pytest.mark.parametrize("tree_indices, match", [
    ([], "tree_indices names no tree"),
    ([0, 2], r"tree_idx must be an index of the service's 1 tree\(s\), got 2"),
])
def test_grid_search_on_trees_the_service_lacks_says_so(dtc, tree_indices, match):
    s = dtc()
    s.build_from_df(frame(600), verbose=0)
    with pytest.raises(ValueError, match=match):
        s.grid_search({"max_depth": [2]}, tree_indices=tree_indices, level=0)
