"""The public coreset-tree service: owns the trees and builds and queries them."""

import itertools
import os
from typing import Any, Optional

import numpy as np
import pandas as pd

from quilmarest.services._svcbase import CoresetServiceBase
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
        if data_tuning_params is None:
            data_tuning_params = DataTuningParams()
        super().__init__(data_manager=data_manager, data_params=data_params,
                         data_tuning_params=data_tuning_params, coreset_params=coreset_params,
                         working_directory=working_directory, cache_dir=cache_dir,
                         chunk_by=chunk_by)
        if model_cls is not None:
            self.model_cls = model_cls
        self.user_set_model = model_cls is not None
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

    def fit(self, tree_idx=0, level=0, model=None, **model_params):
        return self._fit(tree_idx, model=model, model_params=model_params or None, level=level)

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
