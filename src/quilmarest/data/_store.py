"""Protocol side of the data managers that store samples by index: the samples table's layout,
the removal record, reads by index and by node, and save and load (to local or cloud
directories) around the `_save`, `_get_params` and `_load` hooks."""

import contextlib
import errno
import inspect
import json
import os
import sqlite3
import tempfile
import threading

import numpy as np
import pandas as pd

from quilmarest.core._chunkwork import member_positions, text_index, text_index_positions, \
    text_faults
from quilmarest.core._native import prefetch_rows as _prefetch_rows
from quilmarest.core.helpers import align_arrays_by_key
from quilmarest.core.numpy_extra import (concat_rows, distinct, distinct_ints, holding_type,
                                         id_mask, match_ids, members, take_rows, union, unique)
from quilmarest.data import _forked
from quilmarest.data._prep import (IdDeltas, IdRuns, PackedCodes, free_name, id_kind,
                                   json_scalar, normalise_ids)
from quilmarest.data.common import Dataset, DMColumnSchema, DMSchemaSql

STATE_FILE = "data_manager_state.npz"
# The form of what `holdings_record` records; saves of earlier versions hold the text of a
# digest of the rows of the nodes there.
HOLDINGS_CHECK = 1
# Rows read at a time for the digest of earlier versions.
_DIGEST_BLOCK = 200_000


# ---------------------------------------------------------------- arrays in files without pickles

def pack_array(arr):
    """An array as something `np.savez` stores without pickling: object arrays become JSON."""
    arr = np.asarray(arr)
    if arr.dtype.kind != "O":
        return arr
    return np.array(json.dumps(arr.tolist(), default=str))


def unpack_array(stored, was_object):
    if not was_object:
        return stored
    return np.array(json.loads(str(stored)), dtype=object)


def _router():
    from quilmarest.data.storage.depot_router import StorageManager

    return StorageManager()


def is_local_path(path) -> bool:
    return _router()._identify_storage(os.fspath(path)) == "local"


def _concat(parts):
    parts = list(parts)
    if any(p is None for p in parts):
        return None
    if len(parts) == 1:
        return parts[0]
    return concat_rows([np.asarray(p) for p in parts])


def concat_datasets(dsets):
    """One `Dataset` of the rows of `dsets`, in order; a field missing from any part is None."""
    dsets = [d for d in dsets if d is not None]
    if not dsets:
        return None
    if len(dsets) == 1:
        return dsets[0]
    return Dataset(*(_concat(fields) for fields in zip(*dsets)))


def _save_npz(path, arrays):
    """`np.savez_compressed` with the fastest deflate level: the state is written at every
    save of a service."""
    import zipfile

    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1,
                         allowZip64=True) as zf:
        for name, arr in arrays.items():
            with zf.open(name + ".npy", "w", force_zip64=True) as f:
                np.lib.format.write_array(f, np.asanyarray(arr), allow_pickle=False)


def _deltas(ids):
    """Integer ids as their first value and the differences of neighbours (which deflate
    well); others as they are."""
    ids = np.asarray(ids)
    if ids.dtype.kind not in "iu" or not len(ids):
        return ids
    return np.diff(ids, prepend=ids.dtype.type(0))


def _code_dtype(n_labels):
    """The narrowest integer type of class codes -1 .. n_labels - 1."""
    return next(t for t in (np.int8, np.int16, np.int32) if n_labels <= np.iinfo(t).max)


def _append(a, b):
    """`a` followed by `b` (an empty or absent `a` takes the dtype of `b`)."""
    b = np.asarray(b)
    if a is None or not len(a):
        return b.copy()
    return concat_rows([np.asarray(a), b])


def _read_failed(manager, e):
    """Why the manager's rows could not be compared with saved ones, after the error `e` met
    while reading them; a refusal of its file (another connection's lock, a full disk, a file
    it cannot read) is raised instead, naming the file: it tells nothing of what the file
    holds."""
    from quilmarest.data._sqlite_waits import DatabaseRefusedError, refusal

    if isinstance(e, DatabaseRefusedError) or (isinstance(e, OSError) and e.errno in _REFUSED):
        raise e
    for cause in (e, e.__cause__, e.__context__):
        if isinstance(cause, sqlite3.Error):
            named = refusal(cause, manager.rows_file(), "read it",
                            getattr(manager, "connection_timeout", None))
            if named is not None:
                raise named from e
    return f"reading its rows failed ({type(e).__name__}: {e})"


# The system's refusals of a file that tell nothing of what it holds.
_REFUSED = {errno.ENOSPC, errno.EDQUOT, errno.EIO, errno.EACCES, errno.EPERM, errno.EROFS}


class DataManagerStoreMixin:
    """Storage protocol of a data manager that stores samples by index (see module comment)."""

    schema_cls = DMSchemaSql
    # Managers that keep no node ids of their own serve `get_by_nodes` from the ids recorded
    # when the chunks were saved.
    serves_nodes_by_index = False
    # Not read any more: removed rows are deleted, or left out of every read, by every
    # manager, and `with_removed` adds only their targets.
    drop_removed_always = False
    # Whether the store may hold text ids without a UTF-8 form (which builds refuse; saves of
    # earlier releases of the in-memory manager hold them).
    holds_text_without_utf8 = False

    def _init_store(self):
        self._removed_ids = np.zeros(0, dtype=np.int64)
        # Stored rows of removed samples, kept as (id, target) only, for counts by class.
        self._removed_ind = np.zeros(0, dtype=np.int64)
        self._removed_y = None
        self._node_index = {}
        # Every row of every saved chunk, also the rows a chunk did not keep: node id ->
        # (sample ids, class codes or None, sample weights or None). Class codes index
        # `_class_labels`.
        self._chunk_rows = {}
        # the text ids of the chunks recorded as lists, hashed once (see `_text_records`)
        self._records_index = None
        self._class_labels = []
        self._schema_lock = threading.RLock()
        self._schema_ready = False
        # (sorted ids, their rows' order, rows, with props) while reads are prefetched
        self._prefetch = None
        self._id_kind = None
        _forked.register(self)

    def _after_fork(self):
        """In a child forked from the process that made the manager: locks a thread of the
        parent may have held at the fork are made anew (no thread of the parent runs here)."""
        self._schema_lock = threading.RLock()
        if "_claim_lock" in self.__dict__:
            self.__dict__["_claim_lock"] = threading.Lock()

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
        # the ids' column keeps the name of the user's id column; the package's columns take
        # names it does not have (as SQL compares them: ids named "y" or "X_0" are no target
        # or feature)
        taken = [self.index_col]

        def own(name):
            return free_name(name, taken, sql=True)

        cols = [DMColumnSchema(self.index_col, str(np.asarray(dataset.ind).dtype), "index")]
        cols += [DMColumnSchema(own(f"X_{i}"), str(X.dtype), "feature")
                 for i in range(X.shape[1] if X.ndim > 1 else 1)]
        if dataset.y is not None:
            cols.append(DMColumnSchema(own("y"), str(np.asarray(dataset.y).dtype), "target"))
        if dataset.props is not None:
            P = np.asarray(dataset.props)
            cols += [DMColumnSchema(own(f"prop_{j}"), str(P.dtype), "prop")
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
        if X is None:
            return None
        parts = [np.asarray(X).reshape(len(X), -1)]
        if y is not None:
            parts.append(np.asarray(y).reshape(len(y), -1))
        return np.column_stack(parts) if len(parts) > 1 else parts[0]

    def preprocess(self, frames):
        """Frames of samples-table rows -> `Dataset` batches without removed samples."""
        for df in frames:
            if self.index_col in df.columns:
                df = df.set_index(self.index_col)
            ind, X, y, props = self.df_to_dataset(df)
            yield self._drop_removed(Dataset(ind=ind, X=X, y=y, props=props))

    # ---- removal record
    def _drop_removed(self, ds):
        if ds is None or ds.ind is None or not len(self._removed_ids) or not len(ds.ind):
            return ds
        keep = ~members(ds.ind, self._removed_ids)
        if keep.all():
            return ds
        return Dataset(*(take_rows(f, keep) for f in ds))

    def _removal_ids(self, indices, what="Sample ids to remove"):
        """Ids to remove (or to change: `what` names them in messages), checked against the
        kind of the stored ids (nothing changes when they are refused)."""
        ids = normalise_ids(indices, what)
        kind = self._id_kind or (id_kind(self._removed_ids) if len(self._removed_ids) else None)
        if kind is not None and len(ids) and id_kind(ids) != kind:
            stored = "integers" if kind == "int" else "text"
            shown = ", ".join(repr(v) for v in ids[:5].tolist())
            raise ValueError(f"{what} must be {stored} like the stored sample ids, got "
                             f"[{shown}]")
        return ids

    def remove(self, indices):
        """Remove samples: they leave the store (their targets stay in the removal record for
        counts by class) and are never served again."""
        _forked.refuse_change(self, "remove")
        ids = self._removal_ids(indices)
        fresh = distinct(ids[~members(ids, self._removed_ids)]) if len(ids) else ids
        if len(fresh):
            found = self._fetch_live(fresh)
            if found is not None and found.ind is not None and len(found.ind):
                self._removed_ind = _append(self._removed_ind, found.ind)
                if found.y is not None:
                    self._removed_y = _append(self._removed_y, found.y)
            self._removed_ids = unique(_append(self._removed_ids, fresh))
            self._delete_stored(fresh)
        return self._remove(ids)

    def _fetch_live(self, ids):
        if self.serves_nodes_by_index and not self._schema_ready:
            return None  # nothing stored yet
        found = self._get_by_index(ids, with_props=False, with_removed=False)
        if not isinstance(found, Dataset):
            ind, X, y, props = tuple(found)[:4]
            found = Dataset(ind=ind, X=X, y=y)
        return self._taken_in_targets(self._drop_removed(found))

    def _taken_in_targets(self, ds):
        """Rows read back with their targets as the build took them in (see the managers)."""
        return ds

    def _delete_stored(self, ids):
        """Delete the rows of `ids` from the store; managers that cannot keep them hidden."""
        delete = getattr(self, "_delete_rows", None)
        if delete is not None:
            delete(ids)

    def get_removed(self):
        own = np.asarray(self._get_removed())
        if not own.size:
            return self._removed_ids.copy()
        return union(self._removed_ids, own)

    def _removed_rows(self, indices, width, with_props, hit=None):
        """Rows of the removal record for the requested ids: target only, features NaN.
        `hit`: the record's entries among the ids, when known."""
        if not len(self._removed_ind):
            return None
        if hit is None:
            hit = np.ones(len(self._removed_ind), bool) if indices is None else \
                members(self._removed_ind, distinct(indices)) if self._removed_ind.dtype.kind in "iu" \
                else id_mask(self._removed_ind, indices)
        if not hit.any():
            return None
        ind = self._removed_ind[hit]
        y = self._removed_y[hit] if self._removed_y is not None else None
        return ind, np.full((len(ind), width), np.nan), y

    # ---- storing and reading
    def save_selected_samples_async(self, dataset, indices, node_id, is_buffer=False):
        _forked.refuse_change(self, "save_selected_samples_async")
        if type(dataset) is not Dataset:
            dataset = Dataset(*dataset)
        if not self._schema_ready or self._id_kind is None:
            with self._schema_lock:
                if self._id_kind is None and dataset.ind is not None and len(dataset.ind):
                    self._id_kind = id_kind(np.asarray(dataset.ind))
                if not self._schema_ready:
                    if getattr(self.schema, "dataset_schema", None) is not None:
                        self._ensure_dataset_schema(dataset)
                        self._prepare_schema()
                    self._schema_ready = True
        ind = np.asarray(dataset.ind)
        extra = {"async_mode": True} if self._hook_takes("async_mode") else {}
        if indices is None:
            self._node_index[node_id] = IdDeltas(ind)
        else:
            at = member_positions(ind, indices)
            self._node_index[node_id] = IdDeltas(ind[at])
            # the hook takes the rows found here rather than looking them up again
            if ind.ndim == 1 and self._hook_takes("positions"):
                extra["positions"] = at
        self._record_chunk_rows(node_id, ind, dataset.y, dataset.sample_weight)
        return self._save_selected_samples(dataset, indices, node_id=node_id,
                                           is_buffer=is_buffer, **extra)

    # ---- every row of the saved chunks
    def _record_chunk_rows(self, node_id, ind, y, w):
        # The ids as runs (generated ids are one run per chunk), the classes as codes packed
        # a few to the byte: a few bytes per row at most.
        codes = None
        if y is not None and getattr(self, "is_classification", None):
            with self._schema_lock:
                codes = PackedCodes(self._class_codes(y, learn=True))
        weights = None if w is None else np.asarray(w, dtype=np.float64).copy()
        self._chunk_rows[node_id] = (IdRuns(ind), codes, weights)

    def _class_codes(self, y, learn=False):
        """Codes of class labels in `_class_labels` (-1 for a label not known; with `learn`
        new labels are added), in the narrowest integer type that holds them."""
        arr = np.asarray(y)
        if arr.dtype.kind in "iu" and arr.size and self._class_labels:
            # integer labels: each distinct one looked up once (a chunk's rows hold few)
            uniq, inverse = distinct_ints(arr.ravel())
            at = self._label_positions()
            found = np.array([at.get(v, -1) for v in uniq.tolist()], dtype=np.int64)
            if not learn or (found >= 0).all():
                return found[inverse].astype(_code_dtype(len(self._class_labels)))
        values = pd.Series(np.asarray(y, dtype=object).ravel(), dtype=object)
        index = pd.Index(self._class_labels, dtype=object)
        codes = index.get_indexer(values)
        if learn and (codes < 0).any():
            self._class_labels = self._class_labels + [
                json_scalar(v) for v in pd.unique(values[codes < 0])]
            codes = pd.Index(self._class_labels, dtype=object).get_indexer(values)
        return codes.astype(_code_dtype(len(self._class_labels)))

    def _label_positions(self):
        """`_class_labels` as a dict label -> position (an index's lookup: equal numbers of
        any type match), made again only when the labels changed."""
        labels = self._class_labels
        kept = getattr(self, "_label_positions_kept", None)
        if kept is None or kept[0] is not labels or kept[1] != len(labels):
            at = {}
            for k, v in enumerate(labels):
                at.setdefault(v, k)
            kept = self._label_positions_kept = (labels, len(labels), at)
        return kept[2]

    def chunk_rows(self, node_ids):
        """Every row taken into the chunks `node_ids` (also rows the chunks did not keep):
        (sample ids, position of each row's chunk in `node_ids`, class labels or None, sample
        weights or None). Chunks the manager has no record of add nothing."""
        parts = [(k, self._chunk_rows[n]) for k, n in enumerate(node_ids) if n in self._chunk_rows]
        if not parts:
            return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64), None, None
        ind, codes, weights = _stack_chunk_rows([p for _, p in parts])
        owner = np.concatenate([np.full(len(p[0]), k, dtype=np.int64) for k, p in parts])
        labels = None
        if codes is not None:
            table = np.empty(len(self._class_labels), dtype=object)
            table[:] = self._class_labels
            labels = table[codes]
        return ind, owner, labels, weights

    def locate_chunk_rows(self, ids, node_ids, codes=False):
        """Where the rows of `ids` were taken in, among every row of the chunks `node_ids`:
        (positions in `ids` of the rows found, position of each one's chunk in `node_ids`,
        class labels or None, sample weights or None). With `codes`, the classes come as
        their positions in `_class_labels`. Chunks kept as runs of ids are searched by their
        runs, without listing their rows."""
        ids = np.asarray(ids).ravel()
        outside_none = True
        if ids.dtype.kind in "iu" and ids.dtype != np.int64:
            # ids as the stored ones (int64): those past int64 are no sample ids
            outside_none = ids <= np.iinfo(np.int64).max
            ids = np.where(outside_none, ids, 0).astype(np.int64)
        listed = [(k, self._chunk_rows[n]) for k, n in enumerate(node_ids)
                  if n in self._chunk_rows]
        found = np.full(len(ids), -1, dtype=np.int64)   # chunk position in `listed`
        row = np.zeros(len(ids), dtype=np.int64)         # row within that chunk
        spans, loose = [], []
        for j, (_, (runs, _, _)) in enumerate(listed):
            (loose if runs.values is not None else spans).append(j)
        if spans and len(ids) and ids.dtype.kind in "iu":
            starts = np.concatenate([listed[j][1][0].starts for j in spans])
            lengths = np.concatenate([listed[j][1][0].lengths for j in spans])
            owner = np.concatenate([np.full(len(listed[j][1][0].starts), j) for j in spans])
            offset = np.concatenate([np.cumsum(listed[j][1][0].lengths) - listed[j][1][0].lengths
                                     for j in spans])
            order = np.argsort(starts, kind="stable")
            pos = np.searchsorted(starts[order], ids, side="right") - 1
            ok = (pos >= 0) & outside_none
            run = order[np.maximum(pos, 0)]
            # the distance from the run's start, taken unsigned: exact for any two int64 ids
            # (a run's end, start + length, is past int64 where it ends at the top)
            step = ids.view(np.uint64) - starts[run].view(np.uint64)
            ok &= step < lengths[run].view(np.uint64)
            found[ok] = owner[run[ok]]
            row[ok] = offset[run[ok]] + step[ok].astype(np.int64)
        if loose and len(ids) and ids.dtype.kind == "O":
            # text ids: looked up in one hash table of the chunks' ids, kept while their
            # records are the same
            index = self._text_records(listed, loose)
            pos = None if index is None else text_index_positions(index[0],
                                                                  ids.astype(object, copy=False))
            if pos is not None:
                sel = np.flatnonzero((pos >= 0) & (found < 0))
                k = np.searchsorted(index[1], pos[sel], side="right") - 1
                found[sel] = np.asarray(loose, dtype=np.int64)[k]
                row[sel] = pos[sel] - index[1][k]
                loose = []
        if loose and len(ids):
            values = np.concatenate([listed[j][1][0].values for j in loose])
            owner = np.concatenate([np.full(len(listed[j][1][0]), j) for j in loose])
            within = np.concatenate([np.arange(len(listed[j][1][0])) for j in loose])
            if values.dtype.kind in "OUS" or ids.dtype.kind in "OUS":
                # text ids: by hashing (the first row of an id, as the sort below finds it)
                hit, at = match_ids(ids, values)
                sel = np.flatnonzero(hit)
                free = found[sel] < 0
                sel, at = sel[free], at[free]
                found[sel] = owner[at]
                row[sel] = within[at]
            else:
                try:
                    order = np.argsort(values, kind="stable")
                    pos = np.minimum(np.searchsorted(values[order], ids), len(values) - 1)
                    ok = (found < 0) & (values[order[pos]] == ids) & outside_none
                    found[ok] = owner[order[pos[ok]]]
                    row[ok] = within[order[pos[ok]]]
                except TypeError:  # ids of another kind than the stored ones: none found
                    pass
        hit = np.flatnonzero(found >= 0)
        chunk = found[hit]
        labels = weights = None
        used = np.flatnonzero(np.bincount(chunk, minlength=len(listed))).tolist() \
            if hit.size else []
        if used and all(listed[j][1][1] is not None for j in used):
            labels = _per_row(listed, used, chunk, row[hit], 1, np.int64)
            if not codes:
                table = np.empty(len(self._class_labels), dtype=object)
                table[:] = self._class_labels
                labels = table[labels]
        if used and any(listed[j][1][2] is not None for j in used):
            weights = _per_row(listed, used, chunk, row[hit], 2, np.float64, fill=1.0)
        positions = np.array([listed[j][0] for j in range(len(listed))], dtype=np.int64)
        return hit, positions[chunk] if len(listed) else chunk, labels, weights

    @contextlib.contextmanager
    def prefetched(self, ids, with_props=False, meanwhile=None):
        """Reads by id of rows among `ids` are answered from one read of them for the time of
        a `with` block (a removal recomputes many nodes from rows it can name beforehand).
        Only rows as stored now: nothing may change them inside the block. `meanwhile()`, when
        given, runs before the block while the rows are read (it must not change stored
        rows); its error, else the read's, is raised once both ended."""
        ids = np.asarray(ids).ravel()
        ds = self._read_prefetch(ids, with_props, meanwhile)
        if ds is None or ds.ind is None:
            yield
            return
        ind = np.asarray(ds.ind)
        # text ids are looked up in one hash table of the rows read, as they were read
        # (natively for str, else by pandas)
        table = text_index(ind) if ind.dtype.kind == "O" else None
        in_order = table is not None or (
            ind.dtype.kind in "iu" and bool((ind[1:] > ind[:-1]).all()))  # read in key order
        order = np.arange(len(ind)) if in_order else np.argsort(ind, kind="stable")
        keys = ind if in_order else ind[order]
        if table is None and keys.dtype.kind in "OUS":
            table = pd.Index(keys, dtype=object)
            if not table.is_unique:
                table = None
        self._prefetch = (keys, order, ds, with_props,
                          _native_plan(keys, None if in_order else order, ds), table)
        try:
            yield
        finally:
            self._prefetch = None

    def _read_prefetch(self, ids, with_props, meanwhile=None):
        """`get_by_index(ids)` (None for no ids), straight into arrays where the manager reads
        rows that way: then on a thread of its own while `meanwhile()` runs."""
        read_rows = getattr(self, "_read_rows", None)
        ds = None
        if read_rows is not None and len(ids):
            query = self._live_ids(ids)
            if len(query):
                ds = _alongside(lambda: read_rows(query, with_props), meanwhile)
                meanwhile = None
        if meanwhile is not None:
            meanwhile()
        if ds is not None or not len(ids):
            return ds
        return self.get_by_index(ids, with_props=with_props)

    def _from_prefetch(self, query, with_props):
        cached = getattr(self, "_prefetch", None)
        if cached is None or query is None or (with_props and not cached[3]):
            return None
        ind, order, ds = cached[:3]
        if not len(ind):
            return None
        table = cached[5]
        if table is not None:
            query = np.asarray(query).astype(object, copy=False)
            pos = table.get_indexer(query) if isinstance(table, pd.Index) \
                else text_index_positions(table, query)
            if pos is None or (pos < 0).any():
                return None
        else:
            try:
                pos = np.minimum(np.searchsorted(ind, query), len(ind) - 1)
                if not (ind[pos] == query).all():
                    return None
            except TypeError:
                return None
        rows = order[pos]
        out = Dataset(*(take_rows(f, rows) for f in ds))
        return out if with_props else out._replace(props=None)

    def _text_records(self, listed, loose):
        """(text index of the ids of the chunks `loose` (positions in `listed`) laid end to
        end, first position of each chunk's ids), made once for the same records; None when
        those ids are not all distinct str."""
        runs = [listed[j][1][0] for j in loose]
        key = tuple((j, id(r)) for j, r in zip(loose, runs))
        held = self._records_index
        if held is None or held[0] != key:
            index = None
            if all(r.values.dtype.kind == "O" for r in runs):
                index = text_index([r.values for r in runs])
            starts = np.cumsum([0] + [len(r.values) for r in runs[:-1]]).astype(np.int64)
            # the records are held with their index: a key never names other records
            held = self._records_index = (key, runs, index, starts)
        return None if held[2] is None else (held[2], held[3])

    def set_chunk_row_labels(self, indices, y):
        """New class labels of recorded rows (rows not recorded are left alone)."""
        ids = np.asarray(indices)
        with self._schema_lock:
            new = self._class_codes(y, learn=True)
            sorter = None if ids.dtype.kind in "OUS" else np.argsort(ids, kind="stable")
            for node_id, (runs, codes, w) in list(self._chunk_rows.items()):
                if codes is None:
                    continue
                ind = np.asarray(runs)
                if sorter is None:  # text ids: found and placed by one hashing
                    hit, src = match_ids(ind, ids)
                else:
                    hit = id_mask(ind, ids)
                if not hit.any():
                    continue
                if sorter is not None:
                    src = sorter[np.searchsorted(ids, ind[hit], sorter=sorter)]
                codes = np.asarray(codes)
                codes = codes.astype(holding_type(codes.dtype, new, held=codes, promote=True))
                codes[hit] = new[src]
                self._chunk_rows[node_id] = (runs, PackedCodes(codes), w)

    def known_ids(self, indices):
        """Mask of the ids the manager took in (None when it keeps no record of them)."""
        registry = getattr(self, "_ids", None)
        if registry is None or not len(registry):
            return None
        return registry.contains(np.asarray(indices))

    @classmethod
    def _hook_takes(cls, name):
        """Whether the class's `_save_selected_samples` takes the parameter `name`
        (`async_mode`: it can write in the background; `positions`: the positions of the
        selected rows in the dataset, found by the caller)."""
        params = cls.__dict__.get("_save_hook_params")
        if params is None:
            try:
                params = frozenset(inspect.signature(cls._save_selected_samples).parameters)
            except (TypeError, ValueError):
                params = frozenset()
            cls._save_hook_params = params
        return name in params

    def get_by_index(self, indices, with_props=False, with_removed=False):
        """Stored rows of `indices` (any order). Removed samples come back only with
        `with_removed`, and then with their target alone (features NaN)."""
        if indices is not None:
            indices = np.asarray(indices).ravel()
            found = self._from_native_prefetch(indices, with_props, with_removed)
            if found is not None:
                return self._taken_in_targets(found)
            query = self._live_ids(indices)
        else:
            query = None
        cached = self._from_prefetch(query, with_props)
        if cached is not None:
            found = cached
        elif self.serves_nodes_by_index and not self._schema_ready:
            # nothing was stored yet: no table to read
            empty = np.zeros(0, dtype=np.int64) if query is None else query[:0]
            found = Dataset(ind=empty)
        else:
            found = self._get_by_index(query, with_props=with_props, with_removed=with_removed)
        if isinstance(found, Dataset):
            ds = found
        else:  # (ind, X, y, props, ...)
            ind, X, y, props = tuple(found)[:4]
            ds = Dataset(ind=ind, X=X, y=y, props=props if with_props else None)
        ds = self._drop_removed(ds)
        if with_removed:
            ds = self._with_removed_rows(ds, indices, with_props)
        return self._taken_in_targets(ds)

    def _live_ids(self, ids):
        """The distinct ids among `ids` (1-d) that were not removed, ascending. Texts without
        a UTF-8 form (lone surrogates, unless the manager holds such ids of an earlier release)
        or ending in NUL are left out: no store holds them."""
        if ids.dtype.kind in "OU" and len(ids):
            no_utf8, with_nul = text_faults(ids.astype(object, copy=False))
            bad = with_nul if self.holds_text_without_utf8 else union(no_utf8, with_nul)
            if len(bad):
                ids = np.delete(ids, bad)
        if len(self._removed_ids):
            ids = ids[~members(ids, self._removed_ids)]
        return distinct(ids)

    def _from_native_prefetch(self, indices, with_props, with_removed):
        """`get_by_index` answered from the prefetched rows by one native call, where it
        applies: integer ids, rows held in plain arrays, every id not removed among the
        prefetched ones. None elsewhere (the general road answers)."""
        cached = self._prefetch
        if cached is None or cached[4] is None or (with_props and not cached[3]):
            return None
        removed, record = self._removed_ids, self._removed_ind
        if indices.dtype != np.int64 or removed.dtype != np.int64 or record.dtype != np.int64:
            return None
        keys, order, native, others = cached[4]
        got = _prefetch_rows(keys, order, indices, removed, record, [a for _, a in native])
        if got is None:
            return None
        rows, gathered, in_query = got
        fields = [None] * len(Dataset._fields)
        for (k, _), arr in zip(native, gathered):
            fields[k] = arr
        for k, arr in others:
            fields[k] = take_rows(arr, rows)
        ds = Dataset(*fields)
        if not with_props:
            ds = ds._replace(props=None)
        if with_removed and in_query.any():
            ds = self._with_removed_rows(ds, indices, with_props, hit=in_query)
        return ds

    def _with_removed_rows(self, ds, indices, with_props, hit=None):
        # the live rows' targets in the type the record's were kept in (SQLite reads int64)
        ds = self._taken_in_targets(ds)
        X = None if ds.X is None else np.asarray(ds.X)
        width = X.shape[1] if X is not None and X.ndim == 2 else (self.n_features or 0)
        extra = self._removed_rows(indices, width, with_props, hit)
        if extra is None:
            return ds
        r_ind, r_X, r_y = extra
        live_n = 0 if ds.ind is None else len(ds.ind)
        if not live_n:
            props = None
            if with_props and ds.props is not None:
                props = np.full((len(r_ind),) + np.asarray(ds.props).shape[1:], np.nan)
            return Dataset(ind=r_ind, X=r_X, y=r_y, props=props)
        y = None
        if ds.y is not None and r_y is not None:
            y = concat_rows([np.asarray(ds.y), np.asarray(r_y)])
        props = None
        if ds.props is not None:
            P = np.asarray(ds.props)
            props = np.concatenate([P, np.full((len(r_ind),) + P.shape[1:], np.nan)])
        return Dataset(ind=np.concatenate([np.asarray(ds.ind), r_ind]),
                       X=np.concatenate([X.reshape(live_n, -1), r_X]) if X is not None else None,
                       y=y, props=props)

    def get_by_nodes(self, node_ids, with_props=False):
        """Stored rows of the chunks `node_ids` in saved order, without removed samples."""
        if not self.serves_nodes_by_index:
            raise NotImplementedError
        missing = [n for n in node_ids if n not in self._node_index]
        if missing:
            raise ValueError(f"No rows are stored for the node(s) {missing}")
        parts = [np.asarray(self._node_index[n]) for n in node_ids]
        wanted = np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)
        ds = self.get_by_index(wanted, with_props=with_props)
        keys, arrays = align_arrays_by_key((wanted,), tuple(ds))
        return Dataset(*arrays)

    # ---- save and load
    def save(self, save_dir):
        """Save the stored samples into `save_dir` (a local directory or a cloud one, whose
        files are staged locally first); returns the parameters to save."""
        save_dir = os.fspath(save_dir)
        if is_local_path(save_dir):
            return self._save_local(save_dir)
        router = _router()
        with tempfile.TemporaryDirectory() as staging:
            results = self._save_local(staging)
            for name in sorted(os.listdir(staging)):
                with open(os.path.join(staging, name), "rb") as f:
                    router.dump_bytes(f.read(), router.joinpath(save_dir, name))
        return results

    def _save_local(self, save_dir):
        self.commit()
        to_dict = getattr(self.schema, "to_dict", None)
        results = to_dict() if to_dict is not None else {}
        self._save(save_dir)
        self._get_params(results)
        self._save_state(save_dir)
        return results

    def state_digest(self):
        """Digests of what the manager keeps in memory that a save of its service holds in its
        state file: the removal record ("removed"), the sample ids of every node ("nodes"),
        every row of the saved chunks with their classes and weights ("chunks"), and what
        `_state_digests` adds. Unchanged while the manager is: a save records them, and a load
        given the manager after it compares them."""
        from quilmarest.core._native import digest_fold, digest_text

        removed = None
        for part in (self._removed_ids, self._removed_ind, self._removed_y):
            removed = digest_fold(removed, _compact(part))
        nodes = None
        for key, ids in self._node_index.items():
            nodes = digest_fold(digest_fold(nodes, key), _compact(ids))
        chunks = digest_fold(None, [self._id_kind, list(self._class_labels)])
        for key, (ind, codes, weights) in self._chunk_rows.items():
            chunks = digest_fold(chunks, key)
            for part in (ind, codes, weights):
                chunks = digest_fold(chunks, _compact(part))
        out = {"removed": digest_text(removed), "nodes": digest_text(nodes),
               "chunks": digest_text(chunks)}
        out.update(self._state_digests())
        return out

    def _state_digests(self):
        """Further digests of `state_digest` (the ids and preprocessing of the base class)."""
        return {}

    def _state_arrays(self):
        """Further arrays of the state file (the preprocessing state of the base class)."""
        return {}

    def _load_state_arrays(self, z):
        return None

    def _save_state(self, save_dir):
        keys = list(self._node_index)
        ids = [np.asarray(self._node_index[k]) for k in keys]
        node_ids = np.concatenate(ids) if ids else np.zeros(0, dtype=np.int64)
        y = self._removed_y
        arrays = dict(
            removed=pack_array(self._removed_ids),
            removed_ind=pack_array(self._removed_ind),
            node_keys=np.array([json.dumps(k) for k in keys], dtype=str),
            node_sizes=np.array([len(i) for i in ids], dtype=np.int64),
            node_ids=pack_array(_deltas(node_ids)),
            kinds=np.array(json.dumps({
                "removed": self._removed_ids.dtype.kind == "O",
                "removed_ind": self._removed_ind.dtype.kind == "O",
                "node_ids": node_ids.dtype.kind == "O",
                "node_ids_delta": node_ids.dtype.kind in "iu",
                "removed_y": None if y is None else bool(np.asarray(y).dtype.kind == "O"),
                "id_kind": self._id_kind,
            })),
        )
        if y is not None:
            arrays["removed_y"] = pack_array(y)
        arrays.update(self._chunk_rows_arrays())
        arrays.update(self._state_arrays())
        _save_npz(os.path.join(save_dir, STATE_FILE), arrays)

    def _load_state(self, load_dir):
        path = os.path.join(load_dir, STATE_FILE)
        with np.load(path, allow_pickle=False) as z:
            kinds = json.loads(str(z["kinds"])) if "kinds" in z else {}
            self._removed_ids = unpack_array(z["removed"], kinds.get("removed"))
            if "removed_ind" in z:
                self._removed_ind = unpack_array(z["removed_ind"], kinds.get("removed_ind"))
            if "removed_y" in z:
                self._removed_y = unpack_array(z["removed_y"], kinds.get("removed_y"))
            self._id_kind = kinds.get("id_kind")
            keys, node_ids, sizes = _saved_nodes(z, kinds)
            for key, ids in zip(keys, np.split(node_ids, np.cumsum(sizes)[:-1])):
                self._node_index[key] = IdDeltas(ids)
            self._load_chunk_rows(z)
            self._load_state_arrays(z)

    def _chunk_rows_arrays(self):
        keys = list(self._chunk_rows)
        ind, codes, weights = _stack_chunk_rows([self._chunk_rows[k] for k in keys])
        out = {"rows_keys": np.array(json.dumps(keys)),
               "rows_sizes": np.array([len(self._chunk_rows[k][0]) for k in keys],
                                      dtype=np.int64),
               "rows_meta": np.array(json.dumps({
                   "ind_object": ind.dtype.kind == "O",
                   "labels": [json_scalar(v) for v in self._class_labels]}, default=str))}
        # ids of consecutive values as their runs
        runs = IdRuns(ind)
        if runs.values is None:
            out["rows_ind_starts"], out["rows_ind_lengths"] = runs.starts, runs.lengths
        else:
            out["rows_ind"] = pack_array(ind)
        if codes is not None:
            out["rows_codes"] = codes
        if weights is not None:
            out["rows_w"] = weights
        return out

    def _load_chunk_rows(self, z):
        if "rows_keys" not in z:
            return
        meta = json.loads(str(z["rows_meta"]))
        self._class_labels = list(meta["labels"])
        keys = json.loads(str(z["rows_keys"]))
        bounds = np.cumsum(z["rows_sizes"])[:-1]
        if "rows_ind" in z:
            ind = unpack_array(z["rows_ind"], meta["ind_object"])
        else:
            ind = IdRuns.from_runs(z["rows_ind_starts"], z["rows_ind_lengths"]).to_array()
        ind = np.split(ind, bounds)
        codes = [None] * len(keys)
        if "rows_codes" in z:
            all_codes = z["rows_codes"]
            codes = np.split(all_codes.astype(_code_dtype(len(self._class_labels)), copy=False),
                             bounds)
        weights = np.split(z["rows_w"], bounds) if "rows_w" in z else [None] * len(keys)
        self._chunk_rows = {k: (IdRuns(i), None if c is None else PackedCodes(c), w)
                            for k, i, c, w in zip(keys, ind, codes, weights)}

    @classmethod
    def load(cls, schema, working_directory=None, load_dir=None):
        if isinstance(schema, dict):
            schema = cls.schema_cls(**schema)
        if load_dir is None or is_local_path(load_dir):
            return cls._load_local(schema, working_directory, load_dir)
        router = _router()
        with tempfile.TemporaryDirectory() as staging:
            for path in router.iterdir(os.fspath(load_dir)):
                name = router.name(path)
                with open(os.path.join(staging, name), "wb") as f:
                    f.write(router.read_bytes(path).getvalue())
            return cls._load_local(schema, working_directory, staging)

    @classmethod
    def _load_local(cls, schema, working_directory, load_dir):
        if working_directory is not None and load_dir is not None:
            os.makedirs(working_directory, exist_ok=True)
        mgr = cls._load(schema, working_directory=working_directory, load_dir=load_dir)
        mgr._schema_ready = True
        if load_dir is None:
            return mgr
        if not os.path.isfile(os.path.join(load_dir, STATE_FILE)):
            mgr.close()
            raise ValueError(f"The saved data manager in {os.fspath(load_dir)!r} is incomplete: "
                             f"its state file {STATE_FILE!r} is missing, so removed samples and "
                             f"the preprocessing state cannot be restored.")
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

    # ---- what a save of the service records of the rows the manager holds
    # A save of a service whose manager keeps its rows in a file of the user's records what the
    # manager holds (`holdings_record`); a later load given that manager, or a new one on that
    # file, serves from it only while it holds the same (`holdings_changed_since`). A new
    # manager takes up the saved manager's state first (`take_up_saved_state` of the base
    # class). The hooks below are each manager's own answers about its file.

    def rows_file(self):
        """The file the manager keeps its rows in, or None (rows in memory)."""
        schema = getattr(self, "schema", None)
        if schema is None or getattr(schema, "in_memory", False):
            return None
        path = getattr(schema, "db_file", None) or getattr(schema, "h5_file", None)
        return os.fspath(path) if isinstance(path, (str, os.PathLike)) and path else None

    def holdings_record(self):
        """What a save of the manager's service records of the rows it holds, for a later load
        given this manager (or a new one on its file): the digests of what it keeps in memory
        that the save holds (`state_digest`), of every row its file holds (`_stored_digest`),
        and, where the file's own state can prove it unchanged later (`_file_mark`), that
        state. Where the file cannot be read natively, the digest of the rows of its nodes (the
        record of earlier versions). None for rows in memory."""
        if self.rows_file() is None:
            return None
        self._wait_for_rows()
        self._settle_file()
        # taken before the rows are read, and again after: the mark stands for what was read
        mark = self._settled_file_mark()
        try:
            stored = self._file_digest()
        except (OSError, RuntimeError, sqlite3.Error):
            stored = None  # a file the library cannot open here (read-only): read as before
        if stored is None:
            return self._nodes_rows_digest()
        if mark is not None and self._file_mark() != mark:
            mark = None
        return {"check": HOLDINGS_CHECK, "state": self.state_digest(), "stored": stored,
                "mark": mark}

    def holdings_changed_since(self, record, saved_dir=None, taken_up=False):
        """Why what the manager holds is not what `record` (its `holdings_record` at a save)
        says it held: samples added or removed, their features or targets changed, by this
        manager or in its file by another program; None when it is the same (or `record` is
        None). `saved_dir`: the saved directory whose state file names the sample ids
        concerned; `taken_up`: the manager took up that saved state just now."""
        if record is None:
            return None
        try:
            if isinstance(record, str):
                return self._changed_since_digest(record, saved_dir, taken_up)
            if not isinstance(record, dict) or record.get("check") != HOLDINGS_CHECK:
                return "the save records its rows in a form this version does not read"
            if not taken_up:
                now = self.state_digest()
                if now != record.get("state"):
                    return self._state_changes(saved_ids(saved_dir), record.get("state"), now)
            if self.rows_file() is None:
                return "it keeps its rows in memory, not in the file the service kept them in"
            mark = record.get("mark")
            if mark is not None and self._file_mark() == mark:
                return None  # not written since the save
            stored = self._own_tables(self._file_digest())
            if stored is None:
                return "its rows cannot be read here to compare them with the saved ones"
            then = self._own_tables(record.get("stored"))
            if stored != then:
                return self._file_changes(saved_ids(saved_dir), then or {}, stored)
        except Exception as e:
            return _read_failed(self, e)
        return None

    # hooks of the managers
    def _wait_for_rows(self):
        """Waits for rows still being written in the background."""
        return None

    def _settle_file(self):
        """Everything written is in the file (a log beside it emptied into it)."""
        return None

    def _stored_digest(self):
        """What the manager's file holds, per table (or rows group): {name: {"rows": count,
        "all": digest of its rows, "ids": digest of their sample ids, ...}}; None where the
        manager cannot read it natively."""
        return None

    def _file_mark(self):
        """The state of the manager's file that every write into it changes, as the system
        keeps it, while nothing written is held beside it; None where there is none."""
        return None

    def _file_ids(self):
        """The sample ids of every row the manager's file holds (rows it removed in memory
        too); None where it cannot tell."""
        return None

    # what the hooks give
    def _own_tables(self, stored):
        """`stored` (a `_stored_digest`) without the table of the raw-data table's name where
        the manager keeps no raw rows: that one is not the manager's (a table of the user's,
        which they may change)."""
        raw = getattr(getattr(self.schema, "data_schema", None), "table_name", None)
        if not stored or raw is None or getattr(self.schema, "save_orig", False) or \
                raw == getattr(getattr(self.schema, "dataset_schema", None), "table_name", None):
            return stored
        return {name: d for name, d in stored.items() if name != raw}

    def _file_digest(self):
        """`_stored_digest` of the manager's file ({} when there is no file: nothing
        stored)."""
        path = self.rows_file()
        if path is None or not os.path.isfile(path):
            return {}
        return self._stored_digest()

    def _settled_file_mark(self):
        """`_file_mark` of a file whose last write lies at least a millisecond in the past of
        the file clock, read before the mark: a later write stamps a later time, so the mark
        changes with any write after it. None when that cannot be had (within a short wait),
        or when the file system keeps times no finer than milliseconds."""
        import time

        for _ in range(50):
            now = _file_clock()
            mark = self._file_mark()
            if mark is None or not (mark[3] % 1_000_000 and mark[4] % 1_000_000):
                return None
            if now >= max(mark[3], mark[4]) + 1_000_000:
                return mark
            time.sleep(0.002)
        return None

    def _nodes_rows_digest(self):
        """A digest of the rows the manager serves for the sample ids its nodes stored (ids,
        features, targets), read in blocks of ascending ids; None when it stored none. The
        record of earlier versions."""
        import hashlib

        self._wait_for_rows()
        parts = [np.asarray(ids).ravel() for ids in self._node_index.values()]
        parts = [p for p in parts if len(p)]
        if not parts:
            return None
        ids = unique(np.concatenate(parts))
        digest = hashlib.sha256()
        for start in range(0, len(ids), _DIGEST_BLOCK):
            rows = self.get_by_index(ids[start:start + _DIGEST_BLOCK])
            ind = np.asarray(rows.ind).ravel()
            order = np.argsort(ind, kind="stable")
            digest.update(np.int64(len(ind)).tobytes())
            digest.update(_digest_part(ind[order]).tobytes())
            if rows.X is not None:
                X = np.asarray(rows.X)
                X = X.reshape(len(ind), -1)[order]
                for j in range(X.shape[1]):
                    digest.update(_digest_part(X[:, j]).tobytes())
            if rows.y is not None:
                digest.update(_digest_part(np.asarray(rows.y).ravel()[order]).tobytes())
        return digest.hexdigest()

    def _changed_since_digest(self, digest, saved_dir, taken_up):
        """`holdings_changed_since` for a save of an earlier version, which recorded the digest
        of the rows of its nodes only: the sample ids the manager took in and removed, and
        those its file holds, against the saved state file, then that digest."""
        saved = saved_ids(saved_dir)
        why = None
        if saved is not None:
            why = None if taken_up else self._memory_changes(saved)
            if why is None and self.rows_file() is not None:
                why = self._file_id_changes(saved)
        if why is None and self._nodes_rows_digest() != digest:
            why = ("its rows are not those saved with the service (samples were added, "
                   "removed, or their features or targets updated after the save)")
        return why

    def _memory_changes(self, saved):
        """Why the sample ids the manager took in and removed are not the saved ones, or
        None."""
        registry = saved.get("registry")
        taken = getattr(self, "_ids", None)
        if registry is not None and taken is not None:
            taken = taken.to_array()
            known = registry.contains(taken) if len(taken) else np.zeros(0, bool)
            new = taken[~known]
            if len(new):
                return f"{len(new)} samples were added after the save ({_shown_ids(new)})"
            if len(taken) < len(registry):
                return (f"{len(registry) - len(taken)} sample ids of the save are unknown to it "
                        f"(it lost samples it took in before the save)")
        removed = _not_in(np.asarray(self._removed_ids), np.asarray(saved["removed"]))
        if len(removed):
            return f"{len(removed)} samples were removed after the save ({_shown_ids(removed)})"
        back = _not_in(np.asarray(saved["removed"]), np.asarray(self._removed_ids))
        if len(back):
            return f"{len(back)} samples removed before the save are not removed in it"
        return None

    def _state_changes(self, saved, then, now):
        """Why the manager's state in memory is not the saved one: the parts whose digests
        differ, with the sample ids concerned where the saved state file tells them."""
        then = then if isinstance(then, dict) else {}
        why = self._memory_changes(saved) if saved is not None else None
        if why:
            return why
        if then.get("ids") != now.get("ids"):
            return "the sample ids it took in changed after the save"
        if then.get("removed") != now.get("removed"):
            return "its record of removed samples changed after the save"
        if then.get("chunks") != now.get("chunks"):
            return "the targets of samples it holds were updated after the save"
        if then.get("nodes") != now.get("nodes"):
            return "the rows it keeps for the service's nodes changed after the save"
        if then.get("prep") != now.get("prep"):
            return "what it learned of the data (categories, column types) changed after the save"
        return "its state changed after the save"

    def _file_id_changes(self, saved):
        """Why the manager's file does not hold the saved sample ids: ids the save never knew
        (rows added), or saved samples without a row (rows removed); None when neither, or
        when the manager cannot tell the ids of its file's rows."""
        path = self.rows_file()
        if path is None:
            return None
        ids = self._file_ids() if os.path.isfile(path) else np.zeros(0, dtype=np.int64)
        if ids is None:
            return None
        ids = np.asarray(ids)
        registry = saved.get("registry")
        if registry is not None and len(ids):
            new = ids[~registry.contains(ids)]
            if len(new):
                return (f"rows of {len(new)} samples the save does not know were added to its "
                        f"file after the save ({_shown_ids(new)})")
        node_ids = np.asarray(saved["node_ids"])
        if len(node_ids):
            live = _not_in(node_ids, np.asarray(saved["removed"]))
            gone = _not_in(live, ids)
            if len(gone):
                return (f"the rows of {len(gone)} saved samples were removed from its file "
                        f"after the save ({_shown_ids(gone)})")
        return None

    def _file_changes(self, saved, then, now):
        """Why the manager's file does not hold what was saved: per table (or rows group)
        whose digests differ, what the difference is. The first one of the manager's is that
        of its samples."""
        main = next(iter(then or now), None)
        for name in sorted(set(then) | set(now), key=lambda n: (n != main, n)):
            a, b = then.get(name), now.get(name)
            if a == b:
                continue
            what = "its stored rows" if name == main else f"its raw rows (table {name!r})"
            if a is None:
                return f"its file holds a table {name!r} it did not hold at the save"
            if b is None:
                return f"{what} are gone from its file"
            if a.get("sql") != b.get("sql"):
                return f"the columns of {what} changed after the save"
            if a.get("ids") == b.get("ids") and a.get("rows") == b.get("rows"):
                return f"the features or targets of {what} changed after the save"
            if name == main:
                why = self._file_id_changes(saved) if saved is not None else None
                if why:
                    return why
            diff = int(b.get("rows") or 0) - int(a.get("rows") or 0)
            if diff > 0:
                return f"{diff} rows were added to {what} after the save"
            if diff < 0:
                return f"{-diff} rows were removed from {what} after the save"
            return f"the sample ids of {what} changed after the save"
        return "its file changed after the save"


def _compact(values):
    """What a digest takes of a compact record of values (`IdDeltas`, `IdRuns`,
    `PackedCodes`): its own parts, without making the array it reads as."""
    if isinstance(values, IdDeltas):
        if values.values is not None:
            return ["values", values.values]
        return ["deltas", values.n, values.first, values.steps]
    if isinstance(values, IdRuns):
        if values.values is not None:
            return ["values", values.values]
        return ["runs", str(values.dtype), values.n, values.starts, values.lengths]
    if isinstance(values, PackedCodes):
        return ["codes", str(values.dtype), values.n, values.bits, values.packed]
    return values if values is None else np.asarray(values)


def _saved_nodes(z, kinds):
    """The saved node index of a state file: node keys, their sample ids one node after the
    other, and the number of ids of each node."""
    node_ids = unpack_array(z["node_ids"], kinds.get("node_ids"))
    if kinds.get("node_ids_delta"):
        node_ids = np.cumsum(node_ids, dtype=node_ids.dtype)
    return [json.loads(str(k)) for k in z["node_keys"]], node_ids, np.asarray(z["node_sizes"])


@contextlib.contextmanager
def saved_state_dir(saved_dir):
    """A local directory holding the state file of the data manager saved in `saved_dir` (that
    directory itself, or, for a cloud one, a temporary copy of the file); None when the save
    holds none."""
    saved_dir = os.fspath(saved_dir)
    if is_local_path(saved_dir):
        yield saved_dir if os.path.isfile(os.path.join(saved_dir, STATE_FILE)) else None
        return
    router = _router()
    state = router.joinpath(saved_dir, STATE_FILE)
    if not router.exists(state):
        yield None
        return
    with tempfile.TemporaryDirectory() as staging:
        with open(os.path.join(staging, STATE_FILE), "wb") as f:
            f.write(router.read_bytes(state).getvalue())
        yield staging


def saved_ids(state_dir):
    """What the saved manager's state file in `state_dir` holds of sample ids: its removed ones
    ("removed"), the ids of its nodes ("node_ids"), and the registry of every id it took in
    ("registry"); None without a readable one."""
    if state_dir is None:
        return None
    from quilmarest.data._prep import IdRegistry

    path = os.path.join(os.fspath(state_dir), STATE_FILE)
    try:
        with np.load(path, allow_pickle=False) as z:
            kinds = json.loads(str(z["kinds"])) if "kinds" in z else {}
            _, node_ids, _ = _saved_nodes(z, kinds)
            removed = unpack_array(z["removed"], kinds.get("removed"))
            registry = None
            if "seen_ids" in z:
                seen = json.loads(str(z["seen_kind"]))
                spans = ((z["seen_span_starts"], z["seen_span_ends"])
                         if "seen_span_starts" in z else (None, None))
                registry = IdRegistry.from_array(unpack_array(z["seen_ids"], seen["object"]),
                                                 seen["kind"], *spans)
    except (OSError, KeyError, ValueError, TypeError):
        return None
    return {"removed": removed, "node_ids": node_ids, "registry": registry}


def _shown_ids(ids):
    """A few of `ids`, the least first, for a message."""
    ids = np.asarray(ids)
    try:
        ids = np.sort(ids)
    except TypeError:
        pass
    shown = ", ".join(repr(v) for v in ids[:3].tolist())
    return f"sample ids {shown}, ..." if len(ids) > 3 else f"sample ids {shown}"


def _not_in(ids, others):
    """The entries of `ids` that are not among `others` (arrays of sample ids)."""
    if not len(ids) or not len(others):
        return ids
    return ids[~id_mask(ids, others)]


def _digest_part(values):
    """uint64 hashes of one column of rows: numbers as float64, anything else by its text."""
    values = np.asarray(values).ravel()
    if values.dtype.kind in "biuf":
        return pd.util.hash_array(values.astype(np.float64))
    return pd.util.hash_array(values.astype(str).astype(object))


def _file_clock():
    """The time the system stamps files with (on Linux its coarse clock, a little behind)."""
    import time

    clock = getattr(time, "CLOCK_REALTIME_COARSE", None)
    return time.clock_gettime_ns(clock) if clock is not None else time.time_ns()


def missing_saved_rows(manager, load_dir):
    """Why `manager`, given to the load of a service saved in `load_dir`, does not hold the
    rows of the data manager saved there (its state file), or None when it does: it must know
    every saved node and every live sample id of them, and serve a row of each node."""
    path = os.path.join(os.fspath(load_dir), STATE_FILE)
    if not os.path.isfile(path):
        return None  # nothing recorded to compare with
    with np.load(path, allow_pickle=False) as z:
        kinds = json.loads(str(z["kinds"])) if "kinds" in z else {}
        keys, ids, sizes = _saved_nodes(z, kinds)
        removed = unpack_array(z["removed"], kinds.get("removed"))
    if not len(keys):
        return None
    index = getattr(manager, "_node_index", None) or {}
    unknown = [k for k in keys if k not in index]
    if unknown:
        return (f"it has no rows of {len(unknown)} of the {len(keys)} saved nodes" if
                len(unknown) < len(keys) else "it holds none of the saved nodes")
    owner = np.repeat(np.arange(len(keys)), sizes)
    if len(removed) and len(ids):
        live = ~id_mask(ids, removed)
        ids, owner = ids[live], owner[live]
    if not len(ids):
        return None
    known = manager.known_ids(ids) if hasattr(manager, "known_ids") else None
    if known is not None and not known.all():
        return f"{int((~known).sum())} of the saved sample ids were never given to it"
    # a live row of each node is read back: nodes of two trees (and a node and the buffer
    # that took its rows) may hold the same sample, so the row of one id serves them all
    first = np.flatnonzero(np.r_[True, owner[1:] != owner[:-1]])
    probe = ids[first]
    try:
        found = manager.get_by_index(distinct(probe))
        ind = found.ind if isinstance(found, Dataset) else tuple(found)[0]
        ind = np.zeros(0, dtype=probe.dtype) if ind is None else distinct(np.asarray(ind))
    except Exception as e:
        return _read_failed(manager, e)
    unserved = int((~members(probe, ind)).sum()) if len(ind) else len(probe)
    if unserved:
        return f"it serves no rows of {unserved} of the {len(probe)} saved nodes"
    return None


def _alongside(read, meanwhile):
    """`read()`, on a thread of its own while `meanwhile()` (when given) runs here. Both end
    before anything is returned or raised: an error of `meanwhile` first, else the read's."""
    if meanwhile is None:
        return read()
    from quilmarest.common import interpreter_exiting, start_thread

    if interpreter_exiting():
        # no new thread once the interpreter is ending: one after the other
        meanwhile()
        return read()
    out = {}

    def run():
        try:
            out["result"] = read()
        except BaseException as e:  # raised on the calling thread
            out["error"] = e

    reader = threading.Thread(target=run, name="quilmarest-prefetch", daemon=True)
    start_thread(reader)
    try:
        meanwhile()
    finally:
        reader.join()
    if "error" in out:
        raise out["error"]
    return out["result"]


def _native_plan(keys, order, ds):
    """How prefetched rows are taken by the native look-up: (ids ascending, the rows' order or
    None when read in id order, [(field position, row-major array)] of the fields of plain
    values, [(field position, field)] of the others); None for ids other than 64-bit
    integers."""
    if keys.dtype != np.int64 or not len(keys):
        return None
    native, others = [], []
    for k, field in enumerate(ds):
        if field is None:
            continue
        if isinstance(field, np.ndarray) and field.ndim and not field.dtype.hasobject \
                and len(field) == len(keys):
            native.append((k, np.ascontiguousarray(field)))
        else:
            others.append((k, field))
    if order is not None:
        order = np.ascontiguousarray(order, dtype=np.int64)
    return np.ascontiguousarray(keys), order, native, others


def _stack_chunk_rows(entries):
    """The recorded rows of several chunks, (sample ids, class codes, sample weights) each,
    as one block: the codes when every chunk has them, the weights when any chunk has them
    (1 for the rows of a chunk without)."""
    if not entries:
        return np.zeros(0, dtype=np.int64), None, None
    ind = np.concatenate([np.asarray(e[0]) for e in entries])
    codes = None
    if all(e[1] is not None for e in entries):
        codes = np.concatenate([np.asarray(e[1]) for e in entries])
    weights = None
    if any(e[2] is not None for e in entries):
        weights = np.concatenate([e[2] if e[2] is not None else np.ones(len(e[0]))
                                  for e in entries])
    return ind, codes, weights


def _per_row(listed, used, chunk, row, field, dtype, fill=0):
    """Entry `field` of the chunk records (class codes, weights) of the rows found at `row` of
    chunk `chunk` (positions in `listed`), for the chunks `used`: one look-up in the records
    laid end to end (a chunk without the entry gives `fill`)."""
    start = np.zeros(len(listed), dtype=np.int64)
    parts, at = [], 0
    for j in used:
        start[j] = at
        values = listed[j][1][field]
        n = len(listed[j][1][0])
        parts.append(np.full(n, fill, dtype=dtype) if values is None else np.asarray(values))
        at += n
    # laid end to end in their own (narrow) type; only the rows found are widened
    return np.concatenate(parts)[start[chunk] + row].astype(dtype, copy=False)
