"""data manager helpers."""

import threading
from abc import ABC, abstractmethod
from typing import Any, Dict, Iterable, List, Optional, TypeVar

import numpy as np

from .common import DataParams, DataParamsInternal, Dataset


def _rows(arr, sel):
    if arr is None:
        return None
    if hasattr(arr, "iloc"):
        return arr.iloc[sel]
    return np.asarray(arr)[sel]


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


class DataManagerBase(ABC):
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
    def save_selected_samples_async(self, dataset, indices, node_id, is_buffer=False):
        """Store the rows of `dataset` (only those whose `ind` is in `indices`, all of them
        when `indices` is None) under `node_id`."""
        return self._save_selected_samples(dataset, indices, node_id, is_buffer=is_buffer)

    def get_by_index(self, indices, with_props=False, with_removed=False):
        return self._get_by_index(indices, with_props=with_props, with_removed=with_removed)

    def get_by_nodes(self, node_ids, with_props=False):
        raise NotImplementedError

    def read_data(self, chunk_size=None):
        return self._read_data(chunk_size)

    def replace(self, indices, X=None, y=None):
        return self._replace(indices, X=X, y=y)

    def remove(self, indices):
        return self._remove(indices)

    def remove_nodes(self, node_ids):
        return self._remove_nodes(node_ids)

    def get_removed(self):
        return self._get_removed()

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
            dataset = Dataset(*(_rows(f, keep) for f in dataset))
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
        out = Dataset(*(_rows(f, sel) for f in ds))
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
