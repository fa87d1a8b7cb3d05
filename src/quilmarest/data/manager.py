"""data manager helpers."""

import inspect
import json
import os
import threading
from abc import ABC, abstractmethod
from typing import Any, Dict, List, Optional, TypeVar

import numpy as np
import pandas as pd

from quilmarest.core.helpers import align_arrays_by_key
from quilmarest.core.numpy_extra import take_rows
from quilmarest.data.common import (DataParams, DataParamsInternal, Dataset, DMColumnSchema,
                                    DMSchemaSql)


def _concat(parts):
    parts = list(parts)
    if any(p is None for p in parts):
        return None
    if len(parts) == 1:
        return parts[0]
    return np.concatenate([np.asarray(p) for p in parts], axis=0)


def concat_datasets(dsets: List[Dataset]) -> Optional[Dataset]:
    """One `Dataset` of the rows of `dsets`, in order; a field missing from any part is None."""
    dsets = [d for d in dsets if d is not None]
    if not dsets:
        return None
    if len(dsets) == 1:
        return dsets[0]
    return Dataset(*(_concat(fields) for fields in zip(*dsets)))


# ---------------------------------------------------------------- protocol of stored samples
#
# Removal record, node index, schema of the samples table, frame conversions and save/load
# around the `_save`, `_get_params` and `_load` hooks. Used by the SQL managers.

STATE_FILE = "data_manager_state.npz"


class DataManagerStoreMixin:
    """Protocol side of a data manager that stores samples by index (see module comment)."""

    schema_cls = DMSchemaSql
    # Managers that keep no node ids of their own serve `get_by_nodes` from the ids recorded
    # at save time.
    serves_nodes_by_index = False
    # Removed samples are left out of every read, `with_removed` included.
    drop_removed_always = False

    def _init_store(self):
        self._removed_ids = np.zeros(0, dtype=np.int64)
        self._node_index = {}
        self._schema_lock = threading.RLock()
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
        X = np.asarray(dataset.X)
        cols = [DMColumnSchema(self.index_col, str(np.asarray(dataset.ind).dtype), "index")]
        cols += [DMColumnSchema(f"X_{i}", str(X.dtype), "feature")
                 for i in range(X.shape[1] if X.ndim > 1 else 1)]
        if dataset.y is not None:
            cols.append(DMColumnSchema("y", str(np.asarray(dataset.y).dtype), "target"))
        if dataset.props is not None:
            P = np.asarray(dataset.props)
            cols += [DMColumnSchema(f"prop_{j}", str(P.dtype), "prop")
                     for j in range(P.shape[1] if P.ndim > 1 else 1)]
        ds.columns = cols

    def _dataset_to_df(self, ind, X, y, props):
        feats, target, prop_cols = (self._columns_by_role("feature"),
                                    self._columns_by_role("target"),
                                    self._columns_by_role("prop"))
        X = np.asarray(X)
        df = pd.DataFrame(X.reshape(len(X), -1), columns=feats, copy=False)
        df.insert(0, self.index_col, np.asarray(ind))
        if target:
            df[target[0]] = np.asarray(y) if y is not None else np.nan
        if prop_cols:
            P = np.asarray(props) if props is not None else np.full((len(df), len(prop_cols)),
                                                                      np.nan)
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
        parts = [np.asarray(X)]
        if y is not None:
            parts.append(np.asarray(y))
        return np.column_stack(parts)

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
        keep = ~np.isin(np.asarray(ds.ind), self._removed_ids)
        if keep.all():
            return ds
        return Dataset(*(take_rows(f, keep) for f in ds))

    def remove(self, indices):
        ids = np.asarray(indices).ravel()
        if ids.size:
            self._removed_ids = np.union1d(self._removed_ids, ids)
        return self._remove(indices)

    def get_removed(self):
        own = np.asarray(self._get_removed())
        if not own.size:
            return self._removed_ids.copy()
        return np.union1d(self._removed_ids, own)

    # ---- storing and reading
    def save_selected_samples_async(self, dataset, indices, node_id, is_buffer=False):
        dataset = Dataset(*dataset)
        with self._schema_lock:
            if not self._schema_ready:
                if getattr(self.schema, "dataset_schema", None) is not None:
                    self._ensure_dataset_schema(dataset)
                    self._prepare_schema()
                self._schema_ready = True
        ind = np.asarray(dataset.ind)
        self._node_index[node_id] = ind if indices is None else ind[np.isin(ind, indices)]
        extra = {"async_mode": True} if self._hook_takes_async_mode() else {}
        return self._save_selected_samples(dataset, indices, node_id=node_id,
                                           is_buffer=is_buffer, **extra)

    @classmethod
    def _hook_takes_async_mode(cls):
        """Whether the class's `_save_selected_samples` can write in the background."""
        found = cls.__dict__.get("_async_hook")
        if found is None:
            try:
                params = inspect.signature(cls._save_selected_samples).parameters
                found = "async_mode" in params
            except (TypeError, ValueError):
                found = False
            cls._async_hook = found
        return found

    def get_by_index(self, indices, with_props=False, with_removed=False):
        """Stored rows of `indices` (any order), without removed samples unless `with_removed`
        (and `drop_removed_always` is false)."""
        drop = not with_removed or self.drop_removed_always
        if indices is not None:
            indices = np.asarray(indices).ravel()
            if drop and len(self._removed_ids):
                indices = indices[~np.isin(indices, self._removed_ids)]
            indices = np.unique(indices)
        found = self._get_by_index(indices, with_props=with_props, with_removed=with_removed)
        if isinstance(found, Dataset):
            ds = found
        else:  # (ind, X, y, props, ...)
            ind, X, y, props = tuple(found)[:4]
            ds = Dataset(ind=ind, X=X, y=y, props=props if with_props else None)
        return self._drop_removed(ds) if drop else ds

    def get_by_nodes(self, node_ids, with_props=False):
        """Stored rows of the chunks `node_ids` in saved order, without removed samples."""
        if not self.serves_nodes_by_index:
            raise NotImplementedError
        parts = [self._node_index[n] for n in node_ids]
        wanted = np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)
        ds = self.get_by_index(wanted, with_props=with_props)
        keys, arrays = align_arrays_by_key((wanted,), tuple(ds))
        return Dataset(*arrays)

    # ---- save and load
    def save(self, save_dir):
        """Save the stored samples into `save_dir`; returns the parameters to save."""
        self.commit()
        to_dict = getattr(self.schema, "to_dict", None)
        results = to_dict() if to_dict is not None else {}
        self._save(save_dir)
        self._get_params(results)
        self._save_state(save_dir)
        return results

    def _save_state(self, save_dir):
        keys = list(self._node_index)
        ids = [self._node_index[k] for k in keys]
        np.savez(
            os.path.join(save_dir, STATE_FILE),
            removed=self._removed_ids,
            node_keys=np.array([json.dumps(k) for k in keys], dtype=str),
            node_sizes=np.array([len(i) for i in ids], dtype=np.int64),
            node_ids=np.concatenate(ids) if ids else np.zeros(0, dtype=np.int64),
        )

    def _load_state(self, load_dir):
        path = os.path.join(load_dir, STATE_FILE)
        if not os.path.isfile(path):
            return
        with np.load(path, allow_pickle=False) as z:
            self._removed_ids = z["removed"]
            bounds = np.cumsum(z["node_sizes"])[:-1]
            for key, ids in zip(z["node_keys"], np.split(z["node_ids"], bounds)):
                self._node_index[json.loads(str(key))] = ids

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


class DataManagerBase(DataManagerStoreMixin, ABC):
    """Abstract data manager: stores the samples of a tree and serves them back.

    Public operations call the underscore hooks that a concrete manager implements.
    """

    def __init__(
        self,
        schema=None,
        *,
        data_params: Optional[DataParams] = None,
        data_params_internal: Optional[DataParamsInternal] = None,
        n_jobs: Optional[int] = None,
        verbose: int = 0,
        n_instances: Optional[int] = None,
        n_features: Optional[int] = None,
        n_classes: Optional[int] = None,
        working_directory=None,
    ):
        self.schema = schema
        self.data_params = data_params if data_params is not None else DataParams()
        self.data_params_internal = (
            data_params_internal if data_params_internal is not None else DataParamsInternal()
        )
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.n_instances = n_instances
        self.n_features = n_features
        self.n_classes = n_classes
        self.working_directory = working_directory
        self._init_store()

    # ---- shape of the data
    @property
    def n_features_expected(self):
        if self.n_features is not None:
            return self.n_features
        return len(self.data_params.features) or None

    @property
    def features_cols(self):
        return [f.name for f in self.data_params.features]

    # ---- encoding settings handed to the preprocessor
    def cat_encoding_config_clear(self):
        return None

    def array_encoding_config(self):
        return None

    # ---- storage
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

    def get_node_metadata(self, dataset, indexes, children_metadata=None):
        return None

    def get_node_statistics(self, X, props=None):
        return None

    # ---- hooks
    @abstractmethod
    def _save_selected_samples(self, dataset, indices, node_id, is_buffer=False):
        ...

    @abstractmethod
    def _get_by_index(self, indices, with_props=False, with_removed=False):
        ...

    def _read_data(self, chunk_size=None):
        return iter(())

    def _replace(self, indices, X=None, y=None):
        raise NotImplementedError

    @abstractmethod
    def _remove(self, indices):
        ...

    def _remove_nodes(self, node_ids):
        raise NotImplementedError

    @abstractmethod
    def _get_removed(self):
        ...

    def _commit(self):
        return None

    def _close(self):
        return None

    # ---- service input: working directory, preprocessing, files
    def set_working_directory(self, working_directory):
        self.working_directory = working_directory

    def _next_indices(self, n):
        start = getattr(self, "_next_ind", 0)
        self._next_ind = start + n
        return np.arange(start, start + n)

    def _target_name(self):
        target = getattr(self.data_params, "target", None)
        name = getattr(target, "name", target)
        return name if name not in (None, "") else None

    def _encode_frame(self, df):
        """Feature frame -> float array; non-numeric columns become category codes that stay
        stable from batch to batch."""
        cats = self.__dict__.setdefault("_categories", {})
        cols = []
        for name in df.columns:
            col = df[name]
            if pd.api.types.is_bool_dtype(col) or pd.api.types.is_numeric_dtype(col):
                cols.append(col.to_numpy(dtype=float, na_value=np.nan))
                continue
            known = cats.get(name, pd.Index([]))
            new = pd.Index(col.dropna().unique()).difference(known)
            known = known.append(new) if len(new) else known
            cats[name] = known
            codes = pd.Categorical(col, categories=known).codes.astype(float)
            codes[codes < 0] = np.nan
            cols.append(codes)
        return np.column_stack(cols) if cols else np.zeros((len(df), 0))

    def _frame_to_dataset(self, df, target=None):
        df = pd.DataFrame(df)
        y = None
        tname = self._target_name()
        if target is not None:
            t = pd.DataFrame(target)
            y = t.to_numpy()
            y = y[:, 0] if y.ndim == 2 and y.shape[1] == 1 else y
        elif tname is not None and tname in df.columns:
            y = df[tname].to_numpy()
            df = df.drop(columns=[tname])
        index = getattr(self.data_params, "index", None)
        iname = getattr(index, "name", index)
        if iname is not None and iname in df.columns:
            ind = df[iname].to_numpy()
            df = df.drop(columns=[iname])
        else:
            ind = self._next_indices(len(df))
        if self.data_params.features:
            df = df[[f.name for f in self.data_params.features]]
        else:
            from quilmarest.data.common import FeatureField

            self.data_params.features = [FeatureField(c) for c in df.columns]
        if self.n_features is None:
            self.n_features = df.shape[1]
        return Dataset(ind=ind, X=self._encode_frame(df), y=y)

    def init_and_preprocess(self, datasets, **params):
        """Frames, or (feature frame, target frame) pairs -> `Dataset` batches, lazily."""
        for item in datasets:
            if isinstance(item, tuple):
                yield self._frame_to_dataset(item[0], item[1])
            else:
                yield self._frame_to_dataset(item)

    def init_from_dataset(self, ind, X, y=None):
        if X is not None and self.n_features is None:
            X = np.asarray(X)
            self.n_features = X.shape[1] if X.ndim > 1 else 1
        return None

    def preprocess_dataset(self, dataset):
        dataset = Dataset(*dataset)
        if dataset.ind is None and dataset.X is not None:
            dataset = dataset._replace(ind=self._next_indices(len(dataset.X)))
        return dataset

    def read_file(self, paths, reader_f=None, reader_kwargs=None, sort_by_name=False,
                  local_copy_dir=None):
        """Frames read from the files `paths` (a path or an iterable; directories listed),
        one file at a time."""
        reader_f = reader_f or pd.read_csv
        reader_kwargs = reader_kwargs or {}
        if isinstance(paths, (str, os.PathLike)):
            paths = [paths]
        files = []
        for p in paths:
            p = os.fspath(p)
            if os.path.isdir(p):
                files.extend(os.path.join(p, f) for f in sorted(os.listdir(p))
                             if os.path.isfile(os.path.join(p, f)))
            else:
                files.append(p)
        if sort_by_name:
            files = sorted(files, key=os.path.basename)

        def frames():
            for f in files:
                if os.path.exists(f):
                    yield reader_f(f, **reader_kwargs)
                else:  # a cloud path: read through the storage router
                    from quilmarest.data.storage.depot_router import StorageManager

                    yield reader_f(StorageManager().read_bytes(f, local_copy_dir),
                                   **reader_kwargs)

        return frames()

    def save(self, save_dir):
        """Save the samples; the schema returned also carries the data parameters."""
        from dataclasses import asdict, is_dataclass

        if is_dataclass(self.schema) and hasattr(self.schema, "data_params"):
            self.schema.data_params = asdict(self.data_params)
            self.schema.data_params_internal = asdict(self.data_params_internal)
        return DataManagerStoreMixin.save(self, save_dir)

    @classmethod
    def load(cls, schema, working_directory=None, load_dir=None):
        mgr = super().load(schema, working_directory=working_directory, load_dir=load_dir)
        saved = getattr(mgr.schema, "data_params", None)
        if isinstance(saved, dict):
            from quilmarest.data.common import FeatureField, TargetField

            saved = dict(saved)
            saved["features"] = [FeatureField(**f) if isinstance(f, dict) else f
                                 for f in saved.get("features") or []]
            if isinstance(saved.get("target"), dict):
                saved["target"] = TargetField(**saved["target"])
            mgr.data_params = DataParams(**saved)
        internal = getattr(mgr.schema, "data_params_internal", None)
        if isinstance(internal, dict):
            known = set(DataParamsInternal.__dataclass_fields__)
            mgr.data_params_internal = DataParamsInternal(
                **{k: v for k, v in internal.items() if k in known})
        return mgr

    def convert_encoded_data_to_user(self, X):
        """Features in the user's representation. Nothing is encoded here, so `X` comes
        back as an array of the same rows and columns."""
        return np.asarray(X)

DataManagerT = TypeVar("DataManagerT", bound=DataManagerBase)


class DataManagerMemory(DataManagerBase):
    """In-memory data manager: keeps the saved rows of every chunk in process memory.

    Thread-safe: chunk saves may come from the workers of a parallel build.
    """

    def __init__(self, schema=None, **kwargs):
        super().__init__(schema, **kwargs)
        self._chunks: Dict[Any, Dataset] = {}
        self._removed = np.zeros(0, dtype=np.int64)
        self._lock = threading.RLock()
        self._index = None  # (sorted ids, chunk-order rows) cache for get_by_index

    # ---- hooks
    def _save_selected_samples(self, dataset, indices, node_id, is_buffer=False):
        dataset = Dataset(*dataset)
        if indices is not None:
            keep = np.isin(np.asarray(dataset.ind), np.asarray(indices))
            dataset = Dataset(*(take_rows(f, keep) for f in dataset))
        with self._lock:
            # A chunk saved again (the buffer of a later build) replaces its earlier rows.
            self._chunks[node_id] = dataset
            self._index = None

    def get_by_nodes(self, node_ids, with_props=False):
        """The stored rows of the chunks `node_ids`, chunk after chunk, removed samples
        included (tree maintenance drops them itself)."""
        with self._lock:
            missing = [n for n in node_ids if n not in self._chunks]
            if missing:
                raise KeyError(f"no rows stored for node(s) {missing}")
            ds = concat_datasets([self._chunks[n] for n in node_ids])
        if ds is not None and not with_props:
            ds = ds._replace(props=None)
        return ds

    def _all_rows(self):
        with self._lock:
            if self._index is None:
                ds = concat_datasets(list(self._chunks.values()))
                if ds is None:
                    self._index = (None, None)
                else:
                    ind = np.asarray(ds.ind)
                    # The latest save of a sample wins.
                    rev = ind[::-1]
                    _, first = np.unique(rev, return_index=True)
                    pos = np.sort(ind.shape[0] - 1 - first)
                    self._index = (ds, pos)
            return self._index

    def _get_by_index(self, indices, with_props=False, with_removed=False):
        ds, pos = self._all_rows()
        indices = np.asarray(indices)
        if ds is None:
            return Dataset(ind=indices[:0])
        ind = np.asarray(ds.ind)
        sel = pos[np.isin(ind[pos], indices)]
        if not with_removed and self._removed.size:
            sel = sel[~np.isin(ind[sel], self._removed)]
        out = Dataset(*(take_rows(f, sel) for f in ds))
        if not with_props:
            out = out._replace(props=None)
        return out

    def _remove(self, indices):
        with self._lock:
            self._removed = np.union1d(self._removed, np.asarray(indices).ravel())

    def _remove_nodes(self, node_ids):
        with self._lock:
            for n in node_ids:
                self._chunks.pop(n, None)
            self._index = None

    def _get_removed(self):
        with self._lock:
            return self._removed.copy()

    def _replace(self, indices, X=None, y=None):
        indices = np.asarray(indices)
        with self._lock:
            for node_id, ds in list(self._chunks.items()):
                ind = np.asarray(ds.ind)
                hit = np.isin(ind, indices)
                if not hit.any():
                    continue
                # Position of each hit row's id within `indices`.
                sorter = np.argsort(indices, kind="stable")
                src = sorter[np.searchsorted(indices, ind[hit], sorter=sorter)]
                new = ds
                if X is not None:
                    newX = np.array(ds.X, copy=True)
                    newX[hit] = np.asarray(X)[src]
                    new = new._replace(X=newX)
                if y is not None:
                    newy = np.array(ds.y, copy=True)
                    newy[hit] = np.asarray(y)[src]
                    new = new._replace(y=newy)
                self._chunks[node_id] = new
            self._index = None

    def _close(self):
        with self._lock:
            self._chunks.clear()
            self._index = None



class DataManagerHDF5(DataManagerMemory):
    """Name kept for configurations that ask for "hdf5"; HDF5 storage is not available in
    this package, so construction refuses."""

    def __init__(self, *args, **kwargs):
        raise NotImplementedError("The HDF5 data manager is not available; "
                                  "use the SQLite or the in-memory data manager.")


def get_working_directory():
    """The configured "working_directory", else the current directory."""
    from pathlib import Path

    from quilmarest.configuration import QuilmarestConfiguration

    configured = QuilmarestConfiguration().get_param_str("working_directory")
    return Path(configured) if configured else Path(os.getcwd())


def resolve_manager_cls(name):
    """The data-manager class saved under `name`, or None for an unknown name (classes are
    looked up among the package's own managers, nothing is imported by name)."""
    from quilmarest import data

    known = {"DataManagerMemory": DataManagerMemory, "DataManagerHDF5": DataManagerHDF5}
    if name in ("DataManagerSqlite", "DataManagerSql"):
        return getattr(data, name)
    return known.get(name)
