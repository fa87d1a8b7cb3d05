"""data manager helpers."""

# ---------------------------------------------------------------- protocol of stored samples
#
# Removal record, node index, schema of the samples table, frame conversions and save/load
# around the `_save`, `_get_params` and `_load` hooks. Used by the SQL managers.

import json as _json
import os as _os
import threading as _threading
from abc import ABC as _ABC

import numpy as _np
import pandas as _pd

from quilmarest.core.helpers import align_arrays_by_key as _align
from quilmarest.data.common import DMColumnSchema, DMSchemaSql, DMTableSchema, Dataset

STATE_FILE = "data_manager_state.npz"


def _rows_of(arr, mask):
    if arr is None:
        return None
    return arr.iloc[mask] if hasattr(arr, "iloc") else _np.asarray(arr)[mask]


class DataManagerStoreMixin:
    """Protocol side of a data manager that stores samples by index (see module comment)."""

    schema_cls = DMSchemaSql

    def _init_store(self):
        self._removed_ids = _np.zeros(0, dtype=_np.int64)
        self._node_index = {}
        self._schema_lock = _threading.RLock()
        self._schema_ready = False

    # ---- names and layout
    @property
    def dataset_schema(self):
        return self.schema.dataset_schema

    @property
    def index_col(self):
        index = getattr(getattr(self, "data_params", None), "index", None)
        name = getattr(index, "name", index)
        return name if isinstance(name, str) and name else "index"

    def _columns_by_role(self, role):
        return [c.name for c in self.dataset_schema.columns or [] if c.role == role]

    def _ensure_dataset_schema(self, dataset):
        """Derive the samples table's columns from the first stored batch when not given."""
        ds = self.dataset_schema
        if ds.columns:
            return
        X = _np.asarray(dataset.X)
        cols = [DMColumnSchema(self.index_col, str(_np.asarray(dataset.ind).dtype), "index")]
        cols += [DMColumnSchema(f"X_{i}", str(X.dtype), "feature")
                 for i in range(X.shape[1] if X.ndim > 1 else 1)]
        if dataset.y is not None:
            cols.append(DMColumnSchema("y", str(_np.asarray(dataset.y).dtype), "target"))
        if dataset.props is not None:
            P = _np.asarray(dataset.props)
            cols += [DMColumnSchema(f"prop_{j}", str(P.dtype), "prop")
                     for j in range(P.shape[1] if P.ndim > 1 else 1)]
        ds.columns = cols

    def _dataset_to_df(self, ind, X, y, props):
        feats, target, prop_cols = (self._columns_by_role("feature"),
                                    self._columns_by_role("target"),
                                    self._columns_by_role("prop"))
        X = _np.asarray(X)
        df = _pd.DataFrame(X.reshape(len(X), -1), columns=feats, copy=False)
        df.insert(0, self.index_col, _np.asarray(ind))
        if target:
            df[target[0]] = _np.asarray(y) if y is not None else _np.nan
        if prop_cols:
            P = _np.asarray(props) if props is not None else _np.full((len(df), len(prop_cols)),
                                                                      _np.nan)
            df[prop_cols] = P.reshape(len(df), -1)
        return df[[c.name for c in self.dataset_schema.columns]]

    def dataset_to_df(self, ind, X, y, props):
        return self._dataset_to_df(ind, X, y, props)

    def df_to_dataset(self, df):
        """Frame indexed by the index column -> (ind, X, y, props)."""
        feats, target, prop_cols = (self._columns_by_role("feature"),
                                    self._columns_by_role("target"),
                                    self._columns_by_role("prop"))
        ind = df.index.to_numpy()
        X = df[feats].to_numpy() if feats else None
        y = df[target[0]].to_numpy() if target else None
        props = df[prop_cols].to_numpy() if prop_cols else None
        return ind, X, y, props

    def _np_column_stack(self, X, y):
        parts = [_np.asarray(X)]
        if y is not None:
            parts.append(_np.asarray(y))
        return _np.column_stack(parts)

    def preprocess(self, frames):
        """Frames of samples-table rows -> `Dataset` batches without removed samples."""
        for df in frames:
            if self.index_col in df.columns:
                df = df.set_index(self.index_col)
            ind, X, y, props = self.df_to_dataset(df)
            yield self._drop_removed(Dataset(ind=ind, X=X, y=y, props=props))

    # ---- removal record
    def _drop_removed(self, ds):
        if ds is None or ds.ind is None or not len(self._removed_ids):
            return ds
        keep = ~_np.isin(_np.asarray(ds.ind), self._removed_ids)
        if keep.all():
            return ds
        return Dataset(*(_rows_of(f, keep) for f in ds))

    def remove(self, indices):
        ids = _np.asarray(indices).ravel()
        if ids.size:
            self._removed_ids = _np.union1d(self._removed_ids, ids)
        return self._remove(indices)

    def get_removed(self):
        own = _np.asarray(self._get_removed())
        if not own.size:
            return self._removed_ids.copy()
        return _np.union1d(self._removed_ids, own)

    # ---- storing and reading
    def save_selected_samples_async(self, dataset, indices, node_id, is_buffer=False):
        dataset = Dataset(*dataset)
        with self._schema_lock:
            if not self._schema_ready:
                self._ensure_dataset_schema(dataset)
                self._prepare_schema()
                self._schema_ready = True
        ind = _np.asarray(dataset.ind)
        self._node_index[node_id] = ind if indices is None else ind[_np.isin(ind, indices)]
        return self._save_selected_samples(dataset, indices, async_mode=True, node_id=node_id,
                                           is_buffer=is_buffer)

    def get_by_index(self, indices, with_props=False, with_removed=False):
        """Stored rows of `indices` (any order); removed samples are never returned."""
        if indices is not None:
            indices = _np.asarray(indices).ravel()
            if len(self._removed_ids):
                indices = indices[~_np.isin(indices, self._removed_ids)]
            indices = _np.unique(indices)
        ind, X, y, props = self._get_by_index(indices, with_props=with_props,
                                              with_removed=with_removed)[:4]
        ds = Dataset(ind=ind, X=X, y=y, props=props if with_props else None)
        return self._drop_removed(ds)

    def get_by_nodes(self, node_ids, with_props=False):
        """Stored rows of the chunks `node_ids` in saved order, without removed samples."""
        parts = [self._node_index[n] for n in node_ids]
        wanted = _np.concatenate(parts) if parts else _np.zeros(0, dtype=_np.int64)
        ds = self.get_by_index(wanted, with_props=with_props)
        keys, arrays = _align((wanted,), tuple(ds))
        return Dataset(*arrays)

    def read_data(self, chunk_size=None):
        return self._read_data(chunk_size)

    def replace(self, indices, X=None, y=None):
        return self._replace(indices, X=X, y=y)

    def remove_nodes(self, node_ids):
        return self._remove_nodes(node_ids)

    def commit(self):
        return self._commit()

    def close(self):
        return self._close()

    # ---- save and load
    def save(self, save_dir):
        """Save the stored samples into `save_dir`; returns the parameters to save."""
        self.commit()
        results = self.schema.to_dict()
        self._save(save_dir)
        self._get_params(results)
        self._save_state(save_dir)
        return results

    def _save_state(self, save_dir):
        keys = list(self._node_index)
        ids = [self._node_index[k] for k in keys]
        _np.savez(
            _os.path.join(save_dir, STATE_FILE),
            removed=self._removed_ids,
            node_keys=_np.array([_json.dumps(k) for k in keys], dtype=str),
            node_sizes=_np.array([len(i) for i in ids], dtype=_np.int64),
            node_ids=_np.concatenate(ids) if ids else _np.zeros(0, dtype=_np.int64),
        )

    def _load_state(self, load_dir):
        path = _os.path.join(load_dir, STATE_FILE)
        if not _os.path.isfile(path):
            return
        with _np.load(path, allow_pickle=False) as z:
            self._removed_ids = z["removed"]
            bounds = _np.cumsum(z["node_sizes"])[:-1]
            for key, ids in zip(z["node_keys"], _np.split(z["node_ids"], bounds)):
                self._node_index[_json.loads(str(key))] = ids

    @classmethod
    def load(cls, schema, working_directory=None, load_dir=None):
        if isinstance(schema, dict):
            schema = cls.schema_cls(**schema)
        mgr = cls._load(schema, working_directory=working_directory, load_dir=load_dir)
        mgr._schema_ready = True
        if load_dir is not None:
            mgr._load_state(load_dir)
        return mgr

    def _save(self, save_dir):
        return None

    def _get_params(self, results):
        return None

    @classmethod
    def _load(cls, schema, working_directory=None, load_dir=None):
        return cls(schema, working_directory=working_directory)

    def _prepare_schema(self):
        return None


if "DataManagerBase" not in globals():

    class DataManagerBase(DataManagerStoreMixin, _ABC):
        """Abstract data manager (the parts that stored-sample managers need)."""

        def __init__(self, schema=None, *, data_params=None, n_jobs=None, verbose=0,
                     working_directory=None, **kwargs):
            self.schema = schema if schema is not None else self.schema_cls()
            self.data_params = data_params
            self.n_jobs = n_jobs
            self.verbose = verbose
            self.working_directory = working_directory
            self.n_instances = kwargs.get("n_instances")
            self.n_features = kwargs.get("n_features")
            self.n_classes = kwargs.get("n_classes")
            self._init_store()

    DataManagerT = DataManagerBase
