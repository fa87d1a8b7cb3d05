"""The public coreset-tree service: owns the trees and builds and queries them."""

import itertools
import os
from typing import Any, Optional

import numpy as np
import pandas as pd

from quilmarest.services._svcbase import CoresetServiceBase
from quilmarest.core.tree.utils import check_chunk_size
from quilmarest.services.common import DataTuningParams
from quilmarest.data.manager import DataManagerT  # noqa: F401

TREES_FILE = "trees.npz"


def calc_blas_limits(n_jobs=None):
    """Numeric-library threads per estimation task when `n_jobs` tasks run at once."""
    n_jobs = n_jobs or 1
    return max(1, (os.cpu_count() or 1) // max(1, n_jobs))


class CoresetTreeService(CoresetServiceBase):
    """Builds one coreset tree per sampling set-up of `data_tuning_params` over the
    service's data manager, and answers coreset and training requests from them."""

    _is_supervised = False

    def __init__(self, *, data_manager=None, data_params=None, n_instances=None,
                 max_memory_gb=None, n_classes=None, optimized_for="training",
                 chunk_size=None, data_tuning_params=None, coreset_params=None,
                 working_directory=None, cache_dir=None, node_train_function=None,
                 node_train_function_params=None, node_metadata_func=None,
                 chunk_sample_ratio=None, model_cls=None, chunk_by=None):
        check_chunk_size(chunk_size)
        if data_tuning_params is None:
            data_tuning_params = DataTuningParams()
        super().__init__(data_manager=data_manager, data_params=data_params,
                         data_tuning_params=data_tuning_params, coreset_params=coreset_params,
                         working_directory=working_directory, cache_dir=cache_dir,
                         chunk_by=chunk_by)
        if model_cls is not None:
            self.model_cls = model_cls
        # A subclass may have recorded the caller's own model class before calling here.
        self.user_set_model = model_cls is not None or getattr(self, "user_set_model", False)
        self.chunk_size = chunk_size
        self.optimized_for = optimized_for
        self.max_memory_gb = max_memory_gb
        self.n_instances = n_instances
        self.n_classes = n_classes
        self.node_train_function = node_train_function
        self.node_train_function_params = node_train_function_params
        self.trees = []

    # ---- trees
    @property
    def save_all(self):
        return False

    @property
    def tree(self):
        return self.trees[0] if self.trees else None

    def _data_tuning(self):
        dtp = self.params["data_tuning_params"]
        return DataTuningParams(**dtp) if isinstance(dtp, dict) else dtp

    def _coreset_kwargs(self):
        cp = self.coreset_params
        return cp.to_dict() if hasattr(cp, "to_dict") else dict(cp or {})

    def _make_tree(self, sample_params, tree_data=None):
        from quilmarest.core.tree.tree import CoresetTree

        return CoresetTree(coreset_cls=self.coreset_cls, sample_params=sample_params,
                           chunk_size=self.chunk_size, coreset_params=self._coreset_kwargs(),
                           data_manager=self.data_manager, optimized_for=self.optimized_for,
                           max_memory_gb=self.max_memory_gb, tree_data=tree_data,
                           model_train_function=self.node_train_function,
                           model_train_function_params=self.node_train_function_params)

    def _requires_tree(self):
        if not self.trees:
            raise RuntimeError("No coreset tree was built yet; call a build operation first.")

    def get_max_level(self):
        self._requires_tree()
        return self.trees[0].get_max_level()

    # ---- hooks of the service base
    def _build_internal(self, datasets, **build_params):
        partial = build_params.get("partial", False)
        if not partial or not self.trees:
            self.trees = [self._make_tree(sp) for sp in self._data_tuning().create_sample_params()]
        # Several trees read one stream: each gets its own copy of the batches.
        streams = itertools.tee(datasets, len(self.trees)) if len(self.trees) > 1 else [datasets]
        for tree, stream in zip(self.trees, streams):
            (tree.partial_build if partial else tree.build)(stream)

    def _get_coreset_internal(self, tree_idx=0, level=0, seq_from=None, seq_to=None,
                              inverse_class_weight=True, purpose=None, **params):
        self._requires_tree()
        return self.trees[tree_idx].get_coreset(level=level, seq_from=seq_from, seq_to=seq_to,
                                                inverse_class_weight=inverse_class_weight,
                                                purpose=purpose)

    # ---- public operations
    def build(self, X, y=None, indices=None, props=None, sample_weight=None, copy=False,
              **params):
        datasets = self._convert_build_params(X, y, indices, sample_weight, props)
        return self._build(datasets, copy=copy, **params)

    def partial_build(self, X, y=None, indices=None, props=None, sample_weight=None,
                      copy=False, **params):
        return self.build(X, y, indices, props, sample_weight, copy=copy, partial=True, **params)

    def build_from_df(self, datasets, target_datasets=None, copy=False, **params):
        return self._build_from_df(datasets, target_datasets, copy=copy, **params)

    def partial_build_from_df(self, datasets, target_datasets=None, copy=False, **params):
        return self._build_from_df(datasets, target_datasets, copy=copy, partial=True, **params)

    def build_from_file(self, file_path, target_file_path=None, *, reader_f=pd.read_csv,
                        reader_kwargs=None, local_copy_dir=None, **params):
        return self._build_from_file(file_path, target_file_path, reader_f=reader_f,
                                     reader_kwargs=reader_kwargs,
                                     local_copy_dir=local_copy_dir, **params)

    def partial_build_from_file(self, file_path, target_file_path=None, **params):
        return self.build_from_file(file_path, target_file_path, partial=True, **params)

    def build_from_databricks(self, query, target_query=None, **params):
        return self._build_from_databricks(query, target_query, **params)

    def partial_build_from_databricks(self, query, target_query=None, **params):
        return self._build_from_databricks(query, target_query, partial=True, **params)

    def get_coreset(self, tree_idx=0, level=0, seq_from=None, seq_to=None,
                    inverse_class_weight=True):
        return self._get_coreset_internal(tree_idx=tree_idx, level=level, seq_from=seq_from,
                                          seq_to=seq_to, inverse_class_weight=inverse_class_weight)

    def fit(self, tree_idx=0, level=0, model=None, seq_from=None, seq_to=None,
            preprocessing_stage=None, sparse_threshold=0.01, model_fit_params=None,
            **model_params):
        seq = {k: v for k, v in (("seq_from", seq_from), ("seq_to", seq_to)) if v is not None}
        return self._fit(tree_idx, model=model, model_params=model_params or None,
                         sparse_threshold=float(sparse_threshold),
                         model_fit_params=model_fit_params, level=level, **seq)

    def predict(self, X):
        return self._predict(X)

    def predict_proba(self, X):
        return self._predict_proba(X)

    # ---- save and load
    def save(self, dir_path=None, name=None, override=False):
        service_params = {"tree_params": [t.get_params() for t in self.trees]}
        save_dir = self._save(dir_path, name, override, service_params)
        if self.trees:
            self._save_trees(save_dir)
        return save_dir

    def _save_trees(self, save_dir):
        """Tree data as NumPy arrays (no pickles): one record per tree."""
        import io
        import json

        from quilmarest.services.helpers import JSONEncoderExtra

        payload = [t.get_tree_data(allow_pickle=False) for t in self.trees]
        text = json.dumps(payload, cls=JSONEncoderExtra)
        buf = io.BytesIO()
        np.savez(buf, trees=np.array(text))
        self.depot_router.dump_bytes(buf.getvalue(), self.depot_router.joinpath(save_dir, TREES_FILE))

    def _post_load(self, load_dir):
        import json

        path = os.path.join(str(load_dir), TREES_FILE)
        if not os.path.isfile(path):
            return None
        with np.load(path, allow_pickle=False) as z:
            payload = json.loads(str(z["trees"]))
        sample_params = (self.service_params or {}).get("tree_params") or []
        self.trees = [self._make_tree(sp, tree_data=data)
                      for sp, data in zip(sample_params, payload)]
        return None

    @classmethod
    def load(cls, dir_path, name=None, *, data_manager=None, working_directory=None):
        return cls._load(dir_path, name, data_manager=data_manager,
                         working_directory=working_directory)

    def _apply_auto_processing(self, ind, X, w=None, sparse_threshold=0, calc_replacements=False,
                               allow_drop_rows=False):
        """Missing cells filled with the column mean (0 for a column with no value), rows kept.

        Returns (result, replacements, removed_rows): result has "X_processed", "ind_processed"
        and "w_processed"; replacements are the per-column fill values; removed_rows is empty.
        """
        X = np.asarray(X, dtype=float)
        filled = X.copy()
        with np.errstate(all="ignore"):
            means = np.nanmean(X, axis=0) if X.size else np.zeros(X.shape[1:])
        means = np.where(np.isnan(means), 0.0, means)
        rows, cols = np.nonzero(np.isnan(filled))
        filled[rows, cols] = means[cols]
        result = {"X_processed": filled, "ind_processed": np.asarray(ind), "w_processed": w}
        return result, means, np.zeros(0, dtype=np.intp)

    @save_all.setter
    def save_all(self, value):
        # Services may reset the flag; keeping every sample is not offered here.
        if value:
            raise ValueError("save_all=True is not supported by this service")

from quilmarest.data import DataManagerT  # noqa: E402,F401


def _get_default_preprocessing_stage(self, preprocessing_stage=None, model=None):
    """The stage given, else "user" for CatBoost models and "auto" for every other."""
    if preprocessing_stage is not None:
        return preprocessing_stage
    from quilmarest.services.helpers import get_model_name

    target = model if model is not None else getattr(self, "model_cls", None)
    name = get_model_name(target) if target is not None else ""
    return "user" if name.startswith("CatBoost") else "auto"


def _print_model_warning(self, model, model_type=None):
    """Warns when a given model is not of the service's model type."""
    if model is None or model_type is None:
        return None
    from sklearn.base import is_classifier, is_regressor

    check = {"Classifier": is_classifier, "Regressor": is_regressor}.get(model_type)
    if check is not None and not check(model):
        from quilmarest.utils import user_warning

        user_warning(f"The model given is not a {model_type}.")
    return None


CoresetTreeService._get_default_preprocessing_stage = _get_default_preprocessing_stage
CoresetTreeService._print_model_warning = _print_model_warning


# ---- validation: train through the service's training step on part of a coreset

def _validation_coreset_internal(self, tree_idx=0, level=0, seq_from=None, seq_to=None,
                                 inverse_class_weight=True, purpose=None, train_rows=None,
                                 **params):
    coreset = _coreset_internal(self, tree_idx=tree_idx, level=level, seq_from=seq_from,
                                seq_to=seq_to, inverse_class_weight=inverse_class_weight,
                                purpose=purpose, **params)
    if train_rows is None or coreset is None:
        return coreset
    rows = np.asarray(train_rows)
    return {k: (v[rows] if isinstance(v, np.ndarray) and v.ndim >= 1 and len(v) == len(coreset["X"])
                else v)
            for k, v in coreset.items()}


_coreset_internal = CoresetTreeService._get_coreset_internal
CoresetTreeService._get_coreset_internal = _validation_coreset_internal


def _score(model, X, y, scoring):
    from sklearn.metrics import check_scoring

    return float(check_scoring(model, scoring=scoring)(model, X, y))


def _train_and_score(self, tree_idx, level, train_rows, X_val, y_val, model, scoring,
                     preprocessing_stage, sparse_threshold, model_fit_params, model_params,
                     coreset_kw=None):
    """Trains a fresh copy of the model on `train_rows` of the coreset; the service's own
    model stays as it was."""
    from sklearn.base import clone

    kept = (self.model, getattr(self, "preprocessing_info", None))
    try:
        trained = self._fit(tree_idx, model=None if model is None else clone(model),
                            model_params=model_params or None,
                            sparse_threshold=float(sparse_threshold),
                            model_fit_params=model_fit_params, level=level,
                            train_rows=train_rows, **(coreset_kw or {}))
    finally:
        self.model, self.preprocessing_info = kept
    return _score(trained, X_val, y_val, scoring), trained


def _validation_data(self, tree_idx, level, **coreset_kw):
    self._requires_tree()
    c = _coreset_internal(self, tree_idx=tree_idx, level=level or 0, **coreset_kw)
    return c["X"], c.get("y")


def cross_validate(self, tree_idx=0, level=None, model=None, scoring=None, return_model=False,
                   verbose=0, preprocessing_stage=None, sparse_threshold=0.01,
                   model_fit_params=None, n_splits=5, **model_params):
    """One score per fold of the coreset (and the fold models with `return_model`)."""
    from sklearn.model_selection import KFold

    X, y = _validation_data(self, tree_idx, level)
    scores, models = [], []
    for train, val in KFold(n_splits=n_splits, shuffle=True, random_state=0).split(X):
        score, trained = _train_and_score(self, tree_idx, level or 0, train, X[val],
                                          None if y is None else y[val], model, scoring,
                                          preprocessing_stage, sparse_threshold,
                                          model_fit_params, model_params)
        scores.append(score)
        models.append(trained)
        if verbose:
            print(f"fold {len(scores)}: score {score}")
    return (scores, models) if return_model else scores


def holdout_validate(self, tree_idx=0, level=None, validation_size=0.2, model=None,
                     model_fit_params=None, scoring=None, return_model=False, verbose=0,
                     preprocessing_stage=None, sparse_threshold=0.01, **model_params):
    """The score on a held-out share of the coreset (and the model with `return_model`)."""
    from sklearn.model_selection import train_test_split

    X, y = _validation_data(self, tree_idx, level)
    train, val = train_test_split(np.arange(len(X)), test_size=float(validation_size),
                                  random_state=0)
    score, trained = _train_and_score(self, tree_idx, level or 0, train, X[val],
                                      None if y is None else y[val], model, scoring,
                                      preprocessing_stage, sparse_threshold, model_fit_params,
                                      model_params)
    return ([score], [trained]) if return_model else [score]


def seq_dependent_validate(self, tree_idx=0, level=None, seq_train_from=None, seq_train_to=None,
                           seq_validate_from=None, seq_validate_to=None, model=None,
                           model_fit_params=None, scoring=None, return_model=False, verbose=0,
                           preprocessing_stage=None, sparse_threshold=0.01, **model_params):
    """Trains on the coreset of one sequence range and scores on that of another."""
    X, y = _validation_data(self, tree_idx, level, seq_from=seq_validate_from,
                            seq_to=seq_validate_to)
    score, trained = _train_and_score(self, tree_idx, level or 0, None, X, y, model, scoring,
                                      preprocessing_stage, sparse_threshold, model_fit_params,
                                      model_params,
                                      coreset_kw={"seq_from": seq_train_from, "seq_to": seq_train_to})
    return ([score], [trained]) if return_model else [score]


def grid_search(self, param_grid, tree_indices=None, level=None,
                validation_method="cross validation", model=None, model_fit_params=None,
                scoring=None, refit=True, verbose=0, preprocessing_stage=None,
                sparse_threshold=0.01, error_score=np.nan, validation_size=0.2,
                seq_train_from=None, seq_train_to=None, seq_validate_from=None,
                seq_validate_to=None, n_jobs=None):
    """Scores every combination of `param_grid` on every tree; returns the best setting (with
    its "tree_idx"), a data frame of scores and, with `refit`, the model retrained with it."""
    import warnings

    from sklearn.exceptions import FitFailedWarning
    from sklearn.model_selection import ParameterGrid

    self._requires_tree()
    if validation_method not in ("cross validation", "hold-out validation",
                                 "seq-dependent validation"):
        raise ValueError(f"Unknown validation_method: {validation_method}")
    trees = list(range(len(self.trees))) if tree_indices is None else list(tree_indices)
    common = dict(level=level, model=model, model_fit_params=model_fit_params, scoring=scoring,
                  preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold)
    rows = []
    for tree_idx in trees:
        for combo in ParameterGrid(param_grid):
            try:
                if validation_method == "cross validation":
                    scores = CoresetTreeService.cross_validate(self, tree_idx=tree_idx, **common, **combo)
                elif validation_method == "hold-out validation":
                    scores = CoresetTreeService.holdout_validate(
                        self, tree_idx=tree_idx, validation_size=validation_size, **common, **combo)
                else:
                    scores = CoresetTreeService.seq_dependent_validate(
                        self, tree_idx=tree_idx, seq_train_from=seq_train_from,
                        seq_train_to=seq_train_to, seq_validate_from=seq_validate_from,
                        seq_validate_to=seq_validate_to, **common, **combo)
            except Exception as exc:
                if isinstance(error_score, str) and error_score == "raise":
                    raise
                warnings.warn(f"Training failed for {combo}: {exc}", FitFailedWarning)
                scores = [error_score]
            for fold, score in enumerate(scores):
                rows.append({"tree_idx": tree_idx, "params": combo, "fold": fold, "score": score})
    df = pd.DataFrame(rows)
    combo_key = df["params"].map(repr)
    df["mean_score"] = df.groupby([df["tree_idx"], combo_key])["score"].transform("mean")
    best = df.loc[df["mean_score"].idxmax()] if df["mean_score"].notna().any() else df.iloc[0]
    best_params = dict(best["params"])
    best_tree = int(best["tree_idx"])
    if verbose:
        print(f"best: tree {best_tree}, {best_params}")
    if not refit:
        return {**best_params, "tree_idx": best_tree}, df
    # the outside fit: a subclass's own fit would record its settings again
    fitted = CoresetTreeService.fit(self, tree_idx=best_tree, level=level or 0, model=model,
                      preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
                      model_fit_params=model_fit_params, **best_params)
    return {**best_params, "tree_idx": best_tree}, df, fitted


CoresetTreeService.cross_validate = cross_validate
CoresetTreeService.holdout_validate = holdout_validate
CoresetTreeService.seq_dependent_validate = seq_dependent_validate
CoresetTreeService.grid_search = grid_search


def _get_level_specific_n_samples_upper_bound(self, tree_idx, level):
    """Most samples one coreset of generalised `level` of tree `tree_idx` can hold: the
    coreset sizes of its nodes, with the whole buffer."""
    found = self.trees[tree_idx].get_all_nodes_at_some_generalised_level(level=level)
    nodes, buffer = list(found[0]), found[3]
    total = sum(0 if n.indexes is None else len(n.indexes) for n in nodes)
    if buffer is not None and buffer.build_indexes is not None:
        total += len(buffer.build_indexes)
    return int(total)


CoresetTreeService._get_level_specific_n_samples_upper_bound = _get_level_specific_n_samples_upper_bound
