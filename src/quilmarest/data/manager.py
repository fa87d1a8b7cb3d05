"""Data managers: preprocessing of the incoming data and storage of the samples of a tree.

`DataManagerBase` turns the user's frames and arrays into stored rows (see `_prep`), checks them
at the edge, transforms raw rows into model input (`transform_for_model`), keeps the node
statistics of the sequence column and saves everything it learned with the samples; the rules its
targets follow are in `_labels`.
"""

import contextlib
import json
import os
import shutil
import threading
import types
import warnings
from abc import ABC, abstractmethod
from typing import Any, Dict, Optional, TypeVar

import numpy as np
import pandas as pd

from quilmarest.core._chunkwork import member_positions
from quilmarest.core.numpy_extra import holding_type, id_mask, match_ids, take_rows
from quilmarest.data._prep import (BEYOND_FLOAT32, fixed_features, warn_undeclared,
                                   index_differs, index_warning, BOOL, CATEGORICAL, DATETIME, NUMERIC,
                                   OTHER, EncodingState, beyond_float32,
                                   apply_granularity,
                                   IdRegistry, apply_layout, check_new_ids,
                                   check_weights, decode_columns, encode_columns,
                                   id_kind, json_scalar, layout_categories,
                                   type_column, normalise_ids, refuse_ids_without_utf8,
                                   refuse_props_texts, refuse_sequence_texts,
                                   sequence_counts,
                                   stored_feature_rows, user_column)
from quilmarest.data._prep import column_label, free_name, sql_names_apart
from quilmarest.data import _forked, _owners, _tagged
from quilmarest.data._labels import (ClassLabelsMixin, _label_kind, _same_kind_as_stored,
                                     _show_labels)
from quilmarest.data._hdf5 import H5_FILE, ROWS as H5_ROWS, DMSchemaHDF5, H5RowStore, import_h5py
from quilmarest.data import _raw, _sent
from quilmarest.data._raw import _object_column, _raw_label, _raw_type, _raw_values
from quilmarest.data._hdf5 import made_here as h5_made_here
from quilmarest.data._store import (STATE_FILE, DataManagerStoreMixin, concat_datasets,  # noqa: F401
                                    saved_state_dir,
                                    pack_array, unpack_array)
from quilmarest.data.common import (DataParams, DataParamsInternal, Dataset, DMColumnSchema,
                                    FeatureField, TargetField,
                                    absolute_path)

# The service base's text for targets that do not match the features.
DIFF_TARGET = ("The target data has a different number of data instances compared to the "
               "feature data")
# Rows per read when a file is read in chunks and no chunk size is given.
DEFAULT_READER_CHUNK_ROWS = 100_000
ROWS_FILE = "data_manager_rows.npz"


def _n_rows(a):
    return 0 if a is None else len(a)


# pandas 3 copies lazily (copy on write): a frame of some columns shares their data.
_LAZY_COPIES = int(pd.__version__.split(".")[0]) >= 3


def _select_columns(df, names):
    """The frame's columns `names` (present and distinct), in that order; without copying or
    taking the rows again where pandas copies lazily."""
    return df.reindex(columns=names) if _LAZY_COPIES else df[names]


def _as_frame(df):
    if isinstance(df, pd.Series):
        return df.to_frame()
    if not isinstance(df, pd.DataFrame):
        return pd.DataFrame(df)
    return df


class DataManagerBase(ClassLabelsMixin, DataManagerStoreMixin, ABC):
    """Abstract data manager: preprocesses incoming data, stores the samples of a tree and
    serves them back.

    Public operations call the underscore hooks that a concrete manager implements.
    """

    # Set while the user's own frames are taken in: an index the sample ids do not follow
    # is warned about.
    warn_frame_index = False
    # The schema fields naming the manager's files.
    schema_paths = ()
    # Whether the store gives props back as columns (rows x columns) whatever their shape:
    # such a manager takes them in as columns too, so stored and new rows join.
    props_as_columns = False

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
        # Paths are taken from the current directory once, here: the files stay where they
        # are when the process changes its current directory.
        self.working_directory = absolute_path(working_directory)
        for name in self.schema_paths:
            setattr(schema, name, absolute_path(getattr(schema, name, None)))
        # Set by the service: targets are classes (None: not known).
        self.is_classification = None
        # The PreprocessingParams of model layouts when a call gives none.
        self.preprocessing_params = None
        # Chunked file reading: the reader's chunk-size parameter ("ignore": read whole files)
        # and the rows per chunk.
        self.reader_chunk_size_param_name = None
        self.reader_chunk_size = None
        # The chunking of the build under way (set by the service).
        self.build_chunk_by = None
        self._prep = EncodingState()
        self._ids = IdRegistry()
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

    # ---- encoding settings handed to the node preprocessor
    def _preprocessing_params(self, given=None):
        from quilmarest.services.common import PreprocessingParams

        pp = given if given is not None else self.preprocessing_params
        if pp is None:
            return PreprocessingParams()
        if isinstance(pp, dict):
            return PreprocessingParams.from_dict(pp)
        return pp

    def _encoding_method(self):
        return str(getattr(self.data_params, "cat_encoding_method", None) or "OHE").upper()

    def cat_encoding_config_clear(self):
        """How node preprocessing encodes the categorical features: one-hot under the limits
        of the preprocessing parameters, the used categories counted in each node's own rows
        (so a node's encoding depends on its rows only, also in a parallel build); None
        without categorical features."""
        if not self._prep.positions(CATEGORICAL):
            return None
        if self._encoding_method() == "NOTHING":
            return {"method": "NOTHING"}
        pp = self._preprocessing_params()
        return {"method": "OHE", "min_frequency": pp.ohe_min_frequency,
                "max_categories": pp.ohe_max_categories}

    def array_encoding_config(self):
        return None

    # ---- storage
    def read_data(self, chunk_size=None):
        return self._read_data(chunk_size)

    def replace(self, indices, X=None, y=None):
        """Rewrite the features and/or targets of stored samples. Ids the manager never took
        in, and removed ids, are refused; ids taken in but not stored (rows still buffered by
        the tree, or not selected) are skipped."""
        _forked.refuse_change(self, "replace")
        ids = normalise_ids(indices, "Sample ids to replace")
        self._ids.check_kind(ids, "Sample ids to replace")
        for what, arr in (("X", X), ("y", y)):
            if arr is not None and _n_rows(arr) != len(ids):
                raise ValueError(f"replace: {what} has {_n_rows(arr)} rows for {len(ids)} sample ids")
        if len(ids) > 1:
            distinct, counts = np.unique(ids, return_counts=True)
            if (counts > 1).any():
                raise ValueError(f"replace: the sample ids repeat: "
                                 f"{distinct[counts > 1][:5].tolist()}")
        # Values are checked before any is written (also those of rows that are not stored).
        if X is not None:
            X = self._checked_new_features(X)
        if y is not None:
            y = self._checked_new_targets(y)
        if not len(ids):
            return None
        removed = id_mask(ids, self._removed_ids) if len(self._removed_ids) else None
        if removed is not None and removed.any():
            raise ValueError(f"Cannot replace removed samples: {ids[removed][:5].tolist()}")
        rows = self.get_by_index(ids)
        stored = np.zeros(0, dtype=ids.dtype) if rows.ind is None else np.asarray(rows.ind)
        hit = id_mask(ids, stored)
        if len(self._ids):
            unknown = ~hit & ~self._ids.contains(ids)
            if unknown.any():
                raise ValueError(f"Unknown sample ids: {ids[unknown][:5].tolist()}")
        if not hit.any():
            return None
        if y is not None and self._prep.target is None and rows.y is not None:
            _same_kind_as_stored(y, rows.y)
        if not hit.all():
            ids = ids[hit]
            X = take_rows(np.asarray(X), hit) if X is not None else None
            y = take_rows(np.asarray(y), hit) if y is not None else None
        return self._replace(ids, X=X, y=y)

    def _checked_new_features(self, X):
        """New stored feature rows, one column per feature, refused when they are not real
        numbers a build would take."""
        X = np.asarray(X)
        X = X.reshape(len(X), -1) if X.ndim == 1 else X
        cols = list(self.features_cols or [])
        if X.ndim != 2:
            raise ValueError(f"replace: X must be a 2-d array, got {X.ndim} dimensions")
        if cols and X.shape[1] != len(cols):
            raise ValueError(f"replace: X has {X.shape[1]} columns, the data has {len(cols)} "
                             f"features")
        return stored_feature_rows(X, cols or [f"f{j}" for j in range(X.shape[1])])

    def _raw_columns(self, specs):
        """(the raw-data schema's columns of the features, in their order, or None where
        the schema does not lay them out so; its target column or None); Nones before the
        first batch laid them out."""
        raw_columns = getattr(getattr(self.schema, "data_schema", None), "columns", None)
        if raw_columns is None:
            return None, None
        feats = [c for c in raw_columns if c.role == "feature"]
        target = next((c for c in raw_columns if c.role == "target"), None)
        return (feats if len(feats) == len(specs) else None), target

    def _raw_types(self, columns, target, specs, target_dtype, zones):
        """The types of the raw columns once they hold a batch too (`columns`: its raw
        feature columns, `target` its raw targets, as series; `zones`: the time zones of the
        feature columns' date-times, as `_raw_values` gives them): ([(type, span,
        own_datetime_text, datetime_zone)] of the features, that of the target, or None where
        nothing is known), by `_raw_type`; before the first batch, from the types it
        records."""
        feats, tcol = self._raw_columns(specs)
        first = getattr(getattr(self.schema, "data_schema", None), "columns", None) is None \
            or not self._prep.typed
        if first:
            recorded = [(s.get("dtype"), None, True, None) for s in specs]
            trecorded = (None if target_dtype is None else str(target_dtype), None, True, None)
        else:
            recorded = None if feats is None else [
                (c.dtype, c.span, c.own_datetime_text, c.datetime_zone) for c in feats]
            trecorded = None if tcol is None else (tcol.dtype, tcol.span,
                                                   tcol.own_datetime_text, tcol.datetime_zone)
        out_feats = None if recorded is None else [
            _raw_type(r, values, first, zone)
            for r, values, zone in zip(recorded, columns, zones)]
        out_target = None if trecorded is None or target is None else \
            _raw_type(trecorded, target, first, None)
        return out_feats, out_target

    def _commit_raw_types(self, types, form=None):
        """Records the types `_raw_types` gave in the raw-data schema, and the form the batch
        took (`_raw_for_storage`): after a first batch every raw column as lossless, with its
        plain kind; after a batch in an earlier release's columns, the type their rows were
        stored under (`marks_all`)."""
        feats, tcol = self._raw_columns(self._prep.specs)
        columns = getattr(getattr(self.schema, "data_schema", None), "columns", None) or []
        if form and form.get("marks_all"):
            for c in columns:
                c.marks_all = c.marks_all or str(c.dtype or "object")
        if form and "plains" in form:
            (plains, tplain), (gaps, tgap) = form["plains"], form["gaps"]
            for c in columns:
                c.lossless = True
            for c, plain, gap in zip(feats or [], plains, gaps):
                c.plain, c.gap = plain, gap
            if tcol is not None:
                tcol.plain, tcol.gap = tplain, tgap
        for c, record in zip(feats or [], (form or {}).get("sent") or []):
            c.sent_dtype = record
        if types is None:
            return
        for c, got in zip(feats or [], types[0] or []):
            c.dtype, c.span, c.own_datetime_text, c.datetime_zone = got
        if tcol is not None and types[1] is not None:
            tcol.dtype, tcol.span, tcol.own_datetime_text, tcol.datetime_zone = types[1]

    def _sent_records(self, sent, held, specs):
        """The record of the type each raw feature column was sent in (`_sent.merged_record`)
        once it holds the batch `sent` (its feature columns as sent, series; `held`, as the
        package holds them) too."""
        feats, _ = self._raw_columns(specs)
        first = not self._prep.typed
        recorded = [None] * len(sent) if first or feats is None else \
            [getattr(c, "sent_dtype", None) for c in feats]
        return [_sent.merged_record(r, one, kept, first)
                for r, one, kept in zip(recorded, sent, held)]

    def remove_nodes(self, node_ids):
        _forked.refuse_change(self, "remove_nodes")
        return self._remove_nodes(node_ids)

    def commit(self):
        return self._commit()

    def close(self):
        return self._close()

    def get_node_metadata(self, dataset, indexes, children_metadata=None):
        return None

    def get_node_statistics(self, X, props=None):
        """Counts of the node's rows per sequence value (a frame with "seq" and "count"), or
        None when the data has no sequence column."""
        seq = self._prep.seq
        if not seq or props is None:
            return None
        P = np.asarray(props)
        if P.ndim == 2 and seq["index"] >= P.shape[1]:
            return None
        col = P[:, seq["index"]] if P.ndim == 2 else P
        if seq.get("kind") == DATETIME:
            col = np.asarray(col).astype(np.int64).view("datetime64[ns]")
        return sequence_counts(col, self._granularity())

    def _granularity(self):
        sc = self.data_params.seq_column or {}
        g = sc.get("granularity") if isinstance(sc, dict) else None
        return g if g is not None else self.data_params_internal.seq_granularity_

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

    # ---- service input: working directory and names
    def set_working_directory(self, working_directory):
        self.working_directory = absolute_path(working_directory)

    def _target_name(self):
        target = getattr(self.data_params, "target", None)
        name = getattr(target, "name", target)
        return name if name not in (None, "") else None

    def _index_name(self):
        index = getattr(self.data_params, "index", None)
        name = getattr(index, "name", index)
        return name if name not in (None, "") else None

    def _seq_settings(self):
        sc = getattr(self.data_params, "seq_column", None)
        return sc if isinstance(sc, dict) and sc else None

    def _seq_label(self):
        """The sequence column: its name (frames, or a feature name on the array road) or its
        position among the features of the array road ("name", "column" or "id")."""
        sc = self._seq_settings() or {}
        return next((sc[k] for k in ("name", "column", "id") if sc.get(k) is not None), None)

    # ---- typing of the first batch
    def _type_features(self, frame):
        declared = {f.name: f for f in self.data_params.features}
        return [type_column(name, frame.iloc[:, j], declared.get(name))
                for j, name in enumerate(frame.columns)]

    def _apply_typing(self, target_label, target_dtype, first=True):
        """Publish the feature layout in the data parameters: after the first batch, and again
        when a later batch settles a kind left open."""
        specs = self._prep.specs
        dp, internal = self.data_params, self.data_params_internal
        if first:
            internal.features_declared_ = bool(dp.features)
        fields = {f.name: f for f in dp.features}
        published = []
        for s in specs:
            f = fields.get(s["name"]) or FeatureField(s["name"])
            if not s.get("open"):
                f.dtype = f.dtype or s["dtype"]
            f.categorical = bool(f.categorical or s["kind"] == CATEGORICAL)
            published.append(f)
        dp.features = published
        internal.categorical_features_ = self._prep.positions(CATEGORICAL)
        internal.bool_features_ = self._prep.positions(BOOL)
        self.n_features = len(specs)
        data_schema = getattr(self.schema, "data_schema", None)
        if data_schema is not None and data_schema.columns is None:
            # the user's labels: 0, "0" and True stay apart
            cols = [DMColumnSchema(_raw_label(s["name"], j), s["dtype"], "feature",
                                   lossless=True)
                    for j, s in enumerate(specs)]
            if target_label is not None:
                # a target given apart and named like a feature takes a name of its own
                name = column_label(target_label)
                if any(c.name == name for c in cols):
                    name = free_name(str(name), [c.name for c in cols])
                cols.append(DMColumnSchema(name, target_dtype, "target", lossless=True))
            data_schema.columns = cols
        elif data_schema is not None and first:
            self._fill_named_raw_columns(data_schema.columns, specs, target_label, target_dtype)
        if first and data_schema is not None and not self._schema_ready:
            columns = data_schema.columns or []
            if not self.raw_ids_apart:
                # columns named alike but for the case ("A" and "a"), or by a number and its
                # text (0 and "0"), are apart in SQL
                for c, stored in zip(columns, sql_names_apart([c.name for c in columns])):
                    c.stored_name = c.stored_name or stored
            # the raw rows' id column takes a name none of the user's raw columns has (a
            # column "index" of theirs keeps its values; "Index" too, in an SQL table)
            data_schema.index_col = free_name(
                data_schema.index_col or "index",
                [n for c in columns for n in (c.name, c.stored_name) if n is not None],
                sql=not self.raw_ids_apart)

    @staticmethod
    def _fill_named_raw_columns(columns, specs, target_label, target_dtype):
        """The raw columns the user named before the first batch, one per feature (and one
        for the target), recorded as the package records those it names: their role and
        type where the user gave none."""
        given = [c for c in columns if c.role is None]
        if len(given) != len(columns) or \
                len(columns) != len(specs) + (target_label is not None):
            return
        for j, c in enumerate(columns):
            target = j == len(specs)
            c.role = "target" if target else "feature"
            if c.dtype is None:
                c.dtype = target_dtype if target else specs[j]["dtype"]
            if c.own_datetime_text is None:
                c.own_datetime_text = True

    def _feature_names_for(self, available, exclude):
        if self._prep.typed:
            return self._prep.names
        if self.data_params.features:
            return [f.name for f in self.data_params.features]
        return [c for c in available if c not in exclude]

    # ---- sequence column
    def _seq_values(self, values, chunk_by, n):
        """(props column, sequence description) of the batch's sequence values."""
        sc = self._seq_settings()
        if sc is None:
            return None, None
        fmt = sc.get("datetime_format")
        if chunk_by == "every_build" or sc.get("chunk_by") == "every_build":
            value = self.data_params_internal.seq_every_build
            if value is None:
                return None, None
            values = pd.Series([value] * n)
        elif values is None:
            return None, None
        values = pd.Series(np.asarray(values)) if not isinstance(values, pd.Series) else values
        if values.isna().any():
            raise ValueError(f"The sequence column has missing values in "
                             f"{int(values.isna().sum())} rows.")
        if fmt or pd.api.types.is_datetime64_any_dtype(values.dtype):
            dt = values if pd.api.types.is_datetime64_any_dtype(values.dtype) else \
                pd.to_datetime(values, format=fmt, errors="coerce")
            bad = dt.isna().to_numpy()
            if bad.any():
                raise ValueError(f"The sequence column holds values that do not match the "
                                 f"date-time format {fmt!r}: {values[bad].unique()[:5].tolist()}")
            if getattr(dt.dtype, "tz", None) is not None:
                dt = dt.dt.tz_convert("UTC").dt.tz_localize(None)
            col = dt.to_numpy(dtype="datetime64[ns]").astype(np.int64)
            return col, {"kind": DATETIME, "format": fmt}
        col = values.to_numpy()
        refuse_sequence_texts(col, self._seq_label())
        if col.dtype.kind == "f" and np.isinf(col).any():
            raise ValueError("The sequence column holds infinite values.")
        granularity = sc.get("granularity")
        every_build = chunk_by == "every_build" or sc.get("chunk_by") == "every_build"
        if isinstance(granularity, str) and not every_build:
            raise ValueError(f"The sequence column {self._seq_label()!r} holds {values.dtype} "
                             f"values, but granularity {granularity!r} applies to date-times: "
                             "give seq_column a 'datetime_format' for dates written as text, or "
                             "a date-time column.")
        return col, {"kind": "value", "format": None}

    def _seq_order(self, seq_col, seq_info, chunk_by):
        """Checks that a batch keeps the sequence order (each value, at the sequence's
        granularity, no earlier than the one before it and than the last value taken in) and
        returns the description with the batch's last value. Nothing is stored before the
        check: out-of-order data is refused at the edge."""
        if seq_col is None or not len(seq_col):
            return seq_info
        keys = self._seq_order_keys(seq_col, seq_info)
        label = self._seq_label()
        g = self._granularity()
        at = "" if g is None else f" at granularity {g!r}"
        previous = (self._prep.seq or {}).get("last")
        try:
            if chunk_by not in ("seq_column", "every_build"):
                back = np.flatnonzero(keys[1:] < keys[:-1])
                if len(back):
                    i = int(back[0]) + 1
                    raise ValueError(
                        f"The sequence column {label!r} is not in order{at}: row {i} of the "
                        f"batch ({self._seq_text(keys[i], seq_info)}) comes after "
                        f"{self._seq_text(keys[i - 1], seq_info)}. Sort the data by the "
                        f"sequence column before building.")
            first = keys.min() if chunk_by == "seq_column" else keys[0]
            if previous is not None and first < previous:
                raise ValueError(
                    f"The sequence column {label!r} goes back{at}: the batch starts at "
                    f"{self._seq_text(first, seq_info)}, before "
                    f"{self._seq_text(previous, seq_info)}, the last value already taken in. "
                    f"Add data in sequence order.")
            last = keys.max()
        except TypeError as exc:
            raise ValueError(f"The values of the sequence column {label!r} cannot be ordered: "
                             f"{exc}") from None
        return dict(seq_info, last=json_scalar(last))

    def _seq_order_keys(self, seq_col, seq_info):
        g = self._granularity()
        if seq_info.get("kind") == DATETIME:
            s = pd.Series(np.asarray(seq_col, dtype=np.int64).view("datetime64[ns]"))
            if g is None:
                return np.asarray(seq_col, dtype=np.int64)
            s = apply_granularity(s, g)
            if pd.api.types.is_datetime64_any_dtype(s.dtype):
                return s.to_numpy(dtype="datetime64[ns]").astype(np.int64)
            return s.to_numpy()
        s = pd.Series(np.asarray(seq_col))
        return (s if g is None else apply_granularity(s, g)).to_numpy()

    def _seq_text(self, value, seq_info):
        if seq_info.get("kind") == DATETIME and isinstance(value, (int, np.integer)):
            return str(pd.Timestamp(int(value)))
        return repr(json_scalar(value))

    def _with_seq(self, props, seq_col, seq_info):
        """The batch's props with the sequence values as their last column."""
        if seq_col is None:
            return props, None
        seq_col = np.asarray(seq_col).reshape(-1, 1)
        if props is None:
            return seq_col, dict(seq_info, index=0)
        P = np.asarray(props)
        P = P.reshape(len(P), -1)
        return np.column_stack([P, seq_col]), dict(seq_info, index=P.shape[1])

    # ---- ids
    def _batch_ids(self, ids, n, column=None):
        """(ids, generated) of a batch, checked against the ids taken in before (`column`:
        the frame's id column they come from)."""
        if ids is None:
            if self._ids.kind == "str":
                raise ValueError("This data manager stores text sample ids; give the ids of "
                                 "every batch.")
            start = self._prep.next_ind
            if start + n - 1 > np.iinfo(np.int64).max:
                raise ValueError(f"The sample ids of a batch without ids follow the largest id "
                                 f"taken in ({start - 1}), and {n} ids past it do not fit in "
                                 f"int64 (up to 2**63-1); give the ids of this batch.")
            return np.arange(start, start + n, dtype=np.int64), True
        if _n_rows(ids) != n:
            raise ValueError(f"The sample ids have {_n_rows(ids)} entries for {n} rows of "
                             f"features")
        ids = normalise_ids(ids)
        refuse_ids_without_utf8(ids, column)
        check_new_ids(ids, self._ids)
        return ids, False

    def _commit_ids(self, ids, generated):
        if generated and len(ids):
            self._ids.add_run(int(ids[0]), len(ids))
        else:
            self._ids.add(ids)
        if self._id_kind is None:
            self._id_kind = id_kind(ids)
        if generated:
            self._prep.next_ind = int(ids[-1]) + 1
        elif ids.dtype.kind in "iu":
            self._prep.next_ind = max(self._prep.next_ind, int(ids.max()) + 1)

    # ---- the data-frame road
    def _frame_to_dataset(self, df, target=None, chunk_by=None):
        """Check one frame (and its targets) and turn it into a batch of stored rows. Nothing
        is learned or stored when the frame is refused."""
        df = _as_frame(df)
        n = len(df)
        if n == 0:
            raise ValueError("The data frame has no rows; there is nothing to build from.")
        tname, iname = self._target_name(), self._index_name()
        seq_name = self._seq_label()
        y_series, target_label = None, None
        if target is not None:
            t = _as_frame(target)
            if t.shape[1] != 1:
                raise ValueError(f"The target data must have one column, got {t.shape[1]}")
            if len(t) != n:
                raise ValueError(DIFF_TARGET)
            y_series, target_label = t.iloc[:, 0], t.columns[0]
        elif tname is not None and tname in df.columns:
            y_series, target_label = df[tname], tname
        _refuse_duplicates(df.columns, "The data frame has")
        ids = df[iname].to_numpy() if iname is not None and iname in df.columns else None
        if ids is None and self.warn_frame_index and not self.__dict__.get("_index_warned") \
                and index_differs(df.index, self._prep.next_ind):
            self._index_warned = True
            warnings.warn(index_warning(df.index, self._prep.next_ind), UserWarning,
                          stacklevel=4)
        declared = {f.name for f in self.data_params.features}
        exclude = {tname, iname}
        if seq_name is not None and seq_name not in declared:
            exclude.add(seq_name)
        names = self._feature_names_for(df.columns, exclude)
        _refuse_duplicates(names, "The features have")
        missing = [c for c in names if c not in df.columns]
        if missing:
            raise ValueError(f"The data frame lacks the feature column(s) {missing}")
        if not names:
            raise ValueError("The data frame has no feature columns.")
        extra = [c for c in df.columns if c not in set(names) and c not in exclude]
        if extra and self.data_params_internal.features_declared_ is False:
            raise ValueError(f"The data frame has the column(s) {extra}, which the first "
                             f"batch did not have (the features are {names}). {fixed_features(extra)}")
        if extra and not self._prep.typed:
            warn_undeclared(extra, self.data_params.features)
        sent = _select_columns(df, names)
        frame = _sent.held_frame(sent, self._prep.specs)
        if y_series is not None:
            _sent.refuse_unheld(y_series, target_label, "target")
        specs = self._prep.specs or self._type_features(frame)
        X, pending = self._prep.encode(frame, specs, learn=True)
        y, tdtype, mixed = self._check_target(y_series)
        y, tdtype = self._batch_classes(y, tdtype)
        self._refuse_unstorable_classes(y, target_label)
        labels = self._batch_labels(y_series, y, mixed, target_label)
        ids, generated = self._batch_ids(ids, n, iname)
        if seq_name is not None and seq_name not in df.columns and chunk_by != "every_build":
            raise ValueError(f"The data frame lacks the sequence column {seq_name!r}")
        chunk_by = chunk_by or self.build_chunk_by
        seq_col, seq_info = self._seq_values(df[seq_name] if seq_name in df.columns else None,
                                             chunk_by, n)
        seq_info = self._seq_order(seq_col, seq_info, chunk_by)
        props, seq = self._with_seq(None, seq_col, seq_info)
        orig = orig_target = raw_types = raw_form = None
        if self._save_orig():
            made = []
            orig, zones = _raw_values(frame, made=made)
            orig_target = None if y_series is None else y_series.to_numpy(dtype=object)
            raw_types = self._raw_types([frame.iloc[:, j] for j in range(frame.shape[1])],
                                        y_series, pending["specs"], tdtype, zones)
            orig, orig_target, raw_form = self._raw_for_storage(
                orig, orig_target, raw_types, pending["specs"], target_label, ids,
                _raw.raw_dtypes(frame), None if y_series is None else y_series.dtype, made)
            raw_form["sent"] = self._sent_records(
                [sent.iloc[:, j] for j in range(sent.shape[1])],
                [frame.iloc[:, j] for j in range(frame.shape[1])], pending["specs"])
        # everything checked: learn from the batch
        first = not self._prep.typed
        settled = self._prep.specs is not pending["specs"]
        self._prep.commit(pending)
        if settled:
            self._apply_typing(target_label, tdtype, first)
        self._commit_raw_types(raw_types, raw_form)
        self._commit_ids(ids, generated)
        self._commit_target(target_label, tdtype, mixed, None if y is None else _label_kind(y),
                            labels, y)
        self._commit_seq(seq)
        return Dataset(ind=ids, X=X, y=y, props=props, orig=orig, orig_target=orig_target)

    def _commit_seq(self, seq):
        if seq is None:
            return
        self._prep.seq = seq
        if seq.get("format"):
            self.data_params_internal.seq_datetime_format = seq["format"]

    def _save_orig(self):
        return bool(getattr(self.data_params, "save_orig", False)
                    or getattr(self.schema, "save_orig", False))

    def init_and_preprocess(self, datasets, **params):
        """Frames, or (feature frame, target frame) pairs -> checked `Dataset` batches,
        lazily."""
        chunk_by = params.get("chunk_by")
        for item in datasets:
            if isinstance(item, tuple):
                yield self._frame_to_dataset(item[0], item[1], chunk_by=chunk_by)
            else:
                yield self._frame_to_dataset(item, chunk_by=chunk_by)

    # ---- the array road
    def init_from_dataset(self, ind, X, y=None):
        """First batch of the array road: nothing is learned before the batch is checked."""
        return None

    def _array_specs(self, X):
        if self._prep.typed:
            if X.shape[1] != len(self._prep.specs):
                raise ValueError(f"Expected {len(self._prep.specs)} feature columns, got "
                                 f"{X.shape[1]}")
            return self._prep.specs
        fields = list(self.data_params.features)
        if fields and len(fields) != X.shape[1]:
            raise ValueError(f"{len(fields)} features are declared, the data has {X.shape[1]} "
                             f"columns")
        names = [f.name for f in fields] or [f"f{j}" for j in range(X.shape[1])]
        _refuse_duplicates(names, "The features have")
        if X.dtype.kind in "fiu" and not any(f.categorical or f.dtype for f in fields):
            return [{"name": nm, "kind": NUMERIC, "dtype": str(X.dtype)} for nm in names]
        frame = pd.DataFrame(X, columns=range(X.shape[1]))
        frame.columns = names
        return self._type_features(frame)

    def preprocess_dataset(self, dataset):
        """Check one batch of the array road and turn it into stored rows. Nothing is learned
        or stored when the batch is refused."""
        ds = Dataset(*dataset)
        X = ds.X
        if X is None:
            raise ValueError("Feature data must have shape of (`n_samples`,`n_features`).")
        X = np.asarray(X)
        if X.ndim == 1:
            X = X.reshape(-1, 1)
        n = len(X)
        if n == 0 or X.shape[1] == 0:
            raise ValueError("The feature array is empty; there is nothing to build from.")
        for what, arr in (("sample ids", ds.ind), ("targets", ds.y), ("sample weights",
                                                                       ds.sample_weight),
                          ("props", ds.props)):
            if arr is not None and _n_rows(arr) != n:
                raise ValueError(f"The {what} have {_n_rows(arr)} rows for {n} rows of features")
        specs = self._array_specs(X)
        if all(s["kind"] == NUMERIC for s in specs) and X.dtype.kind in "fiub":
            Xf = X.astype(np.float64, copy=False)
            if np.isinf(Xf).any():
                bad = sorted(set(np.flatnonzero(np.isinf(Xf).any(axis=0)).tolist()))
                raise ValueError(f"The features hold infinite values (columns {bad}); replace "
                                 f"them before building.")
            big = beyond_float32(Xf)
            if big.any():
                bad = sorted(set(np.flatnonzero(big.any(axis=0)).tolist()))
                raise ValueError(f"The features hold values {BEYOND_FLOAT32} (columns {bad}); "
                                 f"scale or replace them before building.")
            pending = {"specs": specs, "categories": self._prep.categories, "X": Xf}
            frame = None
        else:
            frame = pd.DataFrame(X)
            Xf, pending = self._prep.encode(frame, specs, learn=True)
        y, tdtype, mixed = self._check_target(ds.y)
        y, tdtype = self._batch_classes(y, tdtype)
        self._refuse_unstorable_classes(y, self._target_name() or "y")
        labels = self._batch_labels(ds.y, y, mixed, self._target_name() or "y")
        w = check_weights(ds.sample_weight) if ds.sample_weight is not None else None
        ids, generated = self._batch_ids(ds.ind, n)
        label = self._seq_label()
        raw_seq = None
        if label is not None:
            names = [sp["name"] for sp in specs]
            if label in names:
                raw_seq = X[:, names.index(label)]
            elif isinstance(label, (int, np.integer)) and 0 <= label < X.shape[1]:
                raw_seq = X[:, int(label)]
            else:
                raise ValueError(f"The sequence column {label!r} is not a feature: give its "
                                 f"position or its name")
        seq_col, seq_info = self._seq_values(raw_seq, None, n)
        seq_info = self._seq_order(seq_col, seq_info, self.build_chunk_by)
        if ds.props is not None:
            refuse_props_texts(ds.props)
        props, seq = self._with_seq(ds.props, seq_col, seq_info)
        if props is not None and self.props_as_columns:
            props = np.asarray(props)
            props = props.reshape(len(props), -1)
        orig = orig_target = raw_types = raw_form = None
        if self._save_orig():
            made = []
            orig, zones = _raw_values(X, frame, made)
            orig_target = None if ds.y is None else np.asarray(ds.y, dtype=object)
            given = [pd.Series(X[:, j]) if frame is None else frame.iloc[:, j]
                     for j in range(X.shape[1])]
            raw_types = self._raw_types(given,
                                        None if ds.y is None else pd.Series(np.asarray(ds.y)),
                                        pending["specs"], tdtype, zones)
            orig, orig_target, raw_form = self._raw_for_storage(
                orig, orig_target, raw_types, pending["specs"], self._target_name() or "y",
                ids, _raw.raw_dtypes(X), None if ds.y is None else np.asarray(ds.y).dtype,
                made)
            raw_form["sent"] = self._sent_records(given, given, pending["specs"])
        first = not self._prep.typed
        settled = self._prep.specs is not pending["specs"]
        self._prep.commit(pending)
        if settled:
            self._apply_typing("y" if y is not None else None, tdtype, first)
        self._commit_raw_types(raw_types, raw_form)
        self._commit_ids(ids, generated)
        self._commit_target("y", tdtype, mixed, None if y is None else _label_kind(y), labels,
                            y)
        self._commit_seq(seq)
        return Dataset(ind=ids, X=Xf, y=y, sample_weight=w,
                       props=props, orig=orig, orig_target=orig_target)

    # ---- files
    def read_file(self, paths, reader_f=None, reader_kwargs=None, sort_by_name=False,
                  local_copy_dir=None, reader_chunk_size_param_name=None,
                  reader_chunk_size=None):
        """Frames read from the files `paths` (a path or an iterable; directories listed), one
        file at a time and, when the reader can, one chunk at a time.

        Chunked reading: `reader_chunk_size_param_name` (or the manager's attribute of that
        name) names the reader's chunk-size parameter, given `reader_chunk_size` rows (or the
        manager's `reader_chunk_size`, else DEFAULT_READER_CHUNK_ROWS); "ignore" or None read
        whole files unless `reader_kwargs` asks for chunks itself. A reader that returns an
        iterator of frames is read chunk by chunk. Missing files are reported at once.

        Parquet: files whose name ends in ".parquet" are read with pyarrow, one chunk of rows
        at a time, when `reader_f` is pandas' `read_csv` (the default) or `read_parquet`; with
        `read_parquet` its `columns` are passed on (other keywords: the file is read whole by
        `read_parquet` itself).
        """
        from quilmarest.data.storage.depot_router import StorageManager

        reader_f = reader_f or pd.read_csv
        kwargs = dict(reader_kwargs or {})
        router = StorageManager()
        if isinstance(paths, (str, os.PathLike)):
            paths = [paths]
        given = list(paths)
        files = []
        for p in given:
            p = os.fspath(p)
            local = router._identify_storage(p) == "local"
            if local and os.path.isdir(p):
                files.extend(os.path.join(p, f) for f in sorted(os.listdir(p))
                             if os.path.isfile(os.path.join(p, f)))
            elif local and not os.path.isfile(p):
                raise FileNotFoundError(f"File not found: {p}")
            elif not local and not router.exists(p):
                raise FileNotFoundError(f"File not found: {p}")
            elif not local and router.is_dir(p):
                files.extend(sorted(router.iterdir(p)))
            else:
                files.append(p)
        if not files:
            # a build over nothing would leave the service without a tree, silently
            raise FileNotFoundError(f"No data files in {', '.join(map(os.fspath, given))}"
                                    if given else "No data files were given")
        if sort_by_name:
            files = sorted(files, key=os.path.basename)
        name = reader_chunk_size_param_name or self.reader_chunk_size_param_name
        if name is not None and name != "ignore" and name not in kwargs:
            kwargs[name] = int(reader_chunk_size or self.reader_chunk_size
                               or DEFAULT_READER_CHUNK_ROWS)

        parquet_rows = int(reader_chunk_size or self.reader_chunk_size
                           or DEFAULT_READER_CHUNK_ROWS)

        def frames():
            for f in files:
                if router._identify_storage(f) == "local":
                    src = f
                else:
                    src = router.read_bytes(f, local_copy_dir)
                if _reads_parquet(reader_f, f, reader_kwargs):
                    columns = (reader_kwargs or {}).get("columns") \
                        if reader_f is pd.read_parquet else None
                    yield from parquet_chunks(src, parquet_rows, columns, (
                        reader_kwargs or {}).get("dtype_backend") == "pyarrow")
                    continue
                got = reader_f(src, **kwargs)
                if isinstance(got, (pd.DataFrame, pd.Series)):
                    yield got
                    continue
                try:
                    for part in got:
                        yield part
                finally:
                    close = getattr(got, "close", None)
                    if close is not None:
                        close()

        return frames()

    # ---- model input
    def _require_typed(self):
        if not self._prep.typed:
            raise ValueError("The data manager has not taken in any data yet; build first.")

    def model_layout(self, preprocessing_stage="auto", preprocessing_params=None):
        """The layout of model input for one training, as a JSON-ready dictionary.

        "auto": categorical features one-hot encoded (used categories under the limits of
        `preprocessing_params`, a `PreprocessingParams` or its dictionary, plus an other
        bucket), booleans as 0/1, date-times as seconds, gaps filled (the replacement of
        `preprocessing_params`, else of the data parameters, else the column mean). "user":
        a frame of the user's columns with categorical columns of pandas' category type, gaps
        left. The layout also serves as the preprocessing dictionary of estimators (its
        "missing_values", "ohe_used_categories" and "te_used_categories").
        """
        self._require_typed()
        pp = self._preprocessing_params(preprocessing_params)
        replacement = pp.missing_replacement
        if replacement is None:
            replacement = self.data_params_internal.aggregated_missing_replacements
        return self._prep.layout(preprocessing_stage or "auto", self._encoding_method(),
                                 replacement, pp.ohe_min_frequency, pp.ohe_max_categories)

    def encode_rows(self, X, layout=None):
        """The user's raw rows (a frame with the build's feature columns, extra columns
        ignored, or an array in feature order) -> stored rows, under `layout` (or the manager's
        own state). Categories unknown to the layout get the code UNSEEN; nothing is learned."""
        if layout is None:
            self._require_typed()
            specs, cats = self._prep.specs, self._prep.categories
        else:
            specs, cats = layout["specs"], layout_categories(layout)
        names = [s["name"] for s in specs]
        if isinstance(X, pd.Series):
            X = _series_as_rows(X, names)
        if isinstance(X, pd.DataFrame):
            frame = X
            missing = [c for c in names if c not in frame.columns]
            if missing:
                raise ValueError(f"The data lacks the feature column(s) {missing}")
            frame = _sent.held_frame(frame[names], specs)
        else:
            arr = np.asarray(X)
            arr = arr.reshape(1, -1) if arr.ndim == 1 else arr
            if arr.ndim != 2 or arr.shape[1] != len(names):
                raise ValueError(f"Expected rows of {len(names)} features, got shape {arr.shape}")
            if arr.dtype.kind in "fiub" and all(s["kind"] == NUMERIC for s in specs):
                out = arr.astype(np.float64)
                if np.isinf(out).any():
                    raise ValueError("The features hold infinite values.")
                return out
            frame = pd.DataFrame(arr)
        X_enc, _ = encode_columns(frame, specs, cats, learn=False)
        return X_enc

    def transform_for_model(self, X, layout=None, *, encoded=False):
        """The one transform of rows into model input.

        `X`: the user's raw rows (a frame with the build's columns or an array), or, with
        `encoded` true, stored rows as coresets return them. `layout`: the layout the model was
        trained with (`model_layout`; None: the "auto" layout of the current state). Returns a
        float matrix ("auto") or a data frame ("user") with the layout's columns; unseen
        categories fall into the other bucket ("auto") or become missing ("user"), gaps are
        filled as the layout says.
        """
        if layout is None:
            layout = self.model_layout()
        rows = np.asarray(X, dtype=np.float64) if encoded else self.encode_rows(X, layout)
        return apply_layout(rows, layout)

    def preprocessing_description(self, layout=None):
        """The preprocessing of a layout in encoded form: `missing_values_params`,
        `ohe_used_categories` (codes, with the other bucket), `ohe_cat_features_idxs` and the
        (empty) target-encoding members."""
        layout = layout if layout is not None else self.model_layout()
        order = layout["ohe_used_categories"]["order"]
        return types.SimpleNamespace(
            missing_values_params=layout["missing_values"],
            ohe_used_categories={int(k): list(v) for k, v in order.items()},
            ohe_cat_features_idxs=sorted(int(k) for k in order),
            te_used_categories={},
            te_cat_features_idxs=[],
        )

    def expand_encoded_used_categories(self, used_categories, cat_features_idxs,
                                       include_mapping=False, keep_encoded=False):
        """Used categories of encoded columns ({position: codes} or a list aligned with
        `cat_features_idxs`) -> {"order": {position: categories}}: the user's values, or the
        codes with `keep_encoded`; with `include_mapping` also {"mapping": {position: {code:
        value}}}. The other bucket stays OTHER."""
        idxs = [int(i) for i in (cat_features_idxs or [])]
        if isinstance(used_categories, dict):
            used = {int(k): list(v) for k, v in used_categories.items()}
        else:
            used = {i: list(v) for i, v in zip(idxs, used_categories or [])}
        order, mapping = {}, {}
        for pos in idxs or list(used):
            codes = used.get(pos, [])
            known = self._categories_at(pos)
            if keep_encoded:
                order[pos] = codes
            else:
                order[pos] = [c if isinstance(c, str) and c == OTHER else
                              json_scalar(known[int(c)]) if 0 <= int(c) < len(known) else c
                              for c in codes]
            if include_mapping:
                mapping[pos] = {int(c): json_scalar(known[int(c)]) for c in codes
                                if not isinstance(c, str) and 0 <= int(c) < len(known)}
        out = {"order": order}
        if include_mapping:
            out["mapping"] = mapping
        return out

    def _categories_at(self, pos):
        if 0 <= pos < len(self._prep.specs):
            return self._prep.categories.get(self._prep.specs[pos]["name"], pd.Index([]))
        return pd.Index([])

    def convert_encoded_data_to_user(self, X):
        """Stored rows in the user's representation, as the "user" stage of `get_coreset`
        gives them in an array: categories as their values, booleans as booleans, date-times
        as date-times in the time zone they came in (an object array); purely numeric data
        comes back as it is."""
        return self.user_stage_rows(X)

    def user_stage_rows(self, X, as_df=False):
        """Stored rows as the "user" stage of a coreset: the user's columns, categories as
        their values, booleans as booleans and date-times as date-times (in the time zone
        they came in), numbers as floats. `as_df`: a data frame whose categorical columns
        have pandas' category type (as a model of the "user" stage takes them); otherwise an
        object array, or the rows themselves when every feature is numeric."""
        X = np.asarray(X, dtype=np.float64)
        specs = self._prep.specs
        if not as_df:
            if not self._prep.typed or all(s["kind"] == NUMERIC for s in specs):
                return X
            frame = decode_columns(X, specs, self._prep.categories)
        else:
            frame = apply_layout(X, self.model_layout("user"))
        rows = X.reshape(len(X), -1) if X.size else np.zeros((len(X), len(specs)))
        for j, meta in enumerate(specs):
            if meta["kind"] in (BOOL, DATETIME):
                frame.isetitem(j, user_column(rows[:, j], meta, frame=as_df))
        return frame if as_df else frame.to_numpy(dtype=object)

    def _encode_frame(self, df):
        """Feature frame (the build's feature columns) -> stored rows; new categories get new
        codes (nothing else is learned)."""
        self._require_typed()
        names = self._prep.names
        frame = _as_frame(df)
        if list(frame.columns) != names:
            missing = [c for c in names if c not in frame.columns]
            if missing:
                raise ValueError(f"The data lacks the feature column(s) {missing}")
            frame = frame[names]
        X, cats = encode_columns(frame, self._prep.specs, self._prep.categories, learn=True)
        for name, known in cats.items():
            counts = self._prep.counts.get(name)
            if counts is not None and len(counts) < len(known):
                self._prep.counts[name] = np.concatenate(
                    [counts, np.zeros(len(known) - len(counts), dtype=np.int64)])
        self._prep.categories = cats
        return X

    # Whether the raw rows are kept apart from their sample ids (the SQL managers keep the ids
    # in a column of the raw-data table).
    raw_ids_apart = False

    def get_orig_by_index(self, indices):
        """The raw rows kept with `save_orig`, as a frame with the sample ids in a last column
        named `raw_id_column()`. A stored value that reads back as none (a damaged file, or
        one another program wrote) is refused by its file, column and row
        (`StoredValueUnreadable`)."""
        with self.naming_stored_values():
            raw = self._get_orig_by_index(indices, with_index=True)
            columns = getattr(getattr(self.schema, "data_schema", None), "columns", None)
            ids = raw.get(self.raw_id_column())
            return _raw.frame_from_storage(raw, columns, ids)

    @contextlib.contextmanager
    def naming_stored_values(self):
        """Names the file (and the raw column, where the store named its position among the
        raw rows' fields) of a stored value that reads back as none, as it is refused
        (`StoredValueUnreadable`)."""
        try:
            yield
        except _raw.StoredValueUnreadable as e:
            column = None
            field = e.field if isinstance(e.field, tuple) else None
            if e.column is None and field is not None and field[0] == "orig":
                names = [c.name for c in getattr(getattr(self.schema, "data_schema", None),
                                                 "columns", None) or []]
                column = names[field[1]] if 0 <= field[1] < len(names) else None
            path = self.rows_file()
            raise e.at(column=column, where=f"The file {path}" if path else
                       f"The rows of the {type(self).__name__} in memory") from None

    def raw_id_column(self):
        """The name of the sample ids' column beside the raw rows (`get_orig_by_index`): the
        `index_col` of the raw-data schema, which none of the raw columns bears. In a save of
        an earlier release it may name a raw column of the user's (such as "index"): the ids
        take another name then (an SQL raw-data table holds them in the column of that name,
        and the user's column under a name of its own)."""
        raw_schema = getattr(self.schema, "data_schema", None)
        name = getattr(raw_schema, "index_col", None) or "index"
        return free_name(name, [c.name for c in getattr(raw_schema, "columns", None) or []])

    def raw_target_column(self):
        """The name of the target's column among the raw rows (None without one): the
        target's label, or a name of its own where a feature bears that label."""
        raw_schema = getattr(self.schema, "data_schema", None)
        return next((c.name for c in getattr(raw_schema, "columns", None) or []
                     if c.role == "target"), None)

    def _get_orig_by_index(self, indices, with_index=False):
        raise NotImplementedError

    def raw_rows_of(self, ids, with_target=True):
        """The raw rows kept with `save_orig` of the sample ids `ids`, laid out as a build's
        batches carry them: (orig, orig_target, found). `orig` is an object matrix of the raw
        feature columns and `orig_target` the raw targets (None without `with_target`), both
        row-aligned with `ids` (an id's first stored row); `found` marks the ids that have a
        raw row (the others' values are None)."""
        self._wait_for_rows()
        ids = np.asarray(ids).ravel()
        width = len(self._prep.specs)
        orig = np.full((len(ids), width), None, dtype=object)
        orig_target = np.full(len(ids), None, dtype=object) if with_target else None
        found = np.zeros(len(ids), dtype=bool)
        if not len(ids):
            return orig, orig_target, found
        ind, rows, targets = self._raw_rows(ids)
        if ind is None or rows is None or rows.shape[1] != width or \
                (with_target and targets is None):
            return orig, orig_target, found
        found, at = match_ids(ids, ind)
        orig[found] = rows[at]
        if with_target:
            orig_target[found] = np.asarray(targets, dtype=object)[at]
        return orig, orig_target, found

    def _raw_lossless(self):
        """Whether a batch's raw values take the lossless form (`_raw.for_storage`): where
        the raw columns are of this release, are made by the batch, or are the user's named
        before the first batch."""
        columns = getattr(getattr(self.schema, "data_schema", None), "columns", None)
        return columns is None or _raw.lossless(columns) or not self._prep.typed

    def _raw_for_storage(self, orig, orig_target, types, specs, target_label, ids, dtypes,
                         target_dtype, datetimes):
        """A batch's raw rows (`_raw_values`) and raw targets (or None) in the form every
        store keeps exactly (`_raw.for_storage`; a value that no store keeps with its type is
        refused by its column's name and its row's id): the form its batches carry them in,
        where `_raw_lossless`, else with every value in its own form. Returns them and the
        form they took, for `_commit_raw_types`: for a first batch, the plain kind each column
        keeps for good (`_raw.plain_kind`; `types`: `_raw_types`'). `datetimes`: each column's
        mask of date-time text, as `_raw_values` made them."""
        names = [column_label(s["name"]) for s in specs]
        if not self._raw_lossless():
            # an earlier release's columns: each value in its own form from now on
            orig = _raw.matrix_for_storage(orig, names, ids, every=datetimes)
            if orig_target is not None:
                orig_target = _raw.every_value_marked(
                    np.asarray(orig_target, dtype=object), column_label(target_label), ids)
            return orig, orig_target, {"marks_all": True}
        form = {}
        feats, tcol = self._raw_columns(specs)
        ftypes, ttype = types if types is not None else (None, None)
        if not self._prep.typed:
            plains = [None if t is None else _raw.plain_kind(t[0])
                      for t in ftypes or [None] * len(specs)]
            tplain = None if ttype is None else _raw.plain_kind(ttype[0])
            form["plains"] = (plains, tplain)
            gaps = [_raw.gap_kind(d) for d in dtypes]
            tgap = _raw.gap_kind(target_dtype)
            form["gaps"] = (gaps, tgap)
        else:
            plains = [getattr(c, "plain", None) for c in feats] if feats else [None] * len(specs)
            tplain = getattr(tcol, "plain", None)
            gaps = [getattr(c, "gap", None) for c in feats] if feats else None
            tgap = getattr(tcol, "gap", None)
        orig = _raw.matrix_for_storage(orig, names, ids, plains, dtypes, gaps=gaps,
                                       types=[t and t[0] for t in ftypes or []])
        if orig_target is not None:
            orig_target = _raw.gaps_for_storage(
                _raw.for_storage(orig_target, column_label(target_label), ids, tplain,
                                 target_dtype),
                _raw.gap_kind(target_dtype), tgap, ttype and ttype[0])
        return orig, orig_target, form

    def _raw_rows(self, ids):
        """(stored ids, raw feature rows, raw targets or None) of the raw rows of `ids`, in
        the order they were stored (an id may repeat; its first row is the one kept); Nones
        when there are none. From the frame `_get_orig_by_index` reads."""
        raw_schema = getattr(self.schema, "data_schema", None)
        columns = getattr(raw_schema, "columns", None)
        if not columns:
            return None, None, None
        with self.naming_stored_values():
            frame = self._get_orig_by_index(ids, with_index=True)
        index_col = self.raw_id_column()
        if not len(frame) or index_col not in frame.columns:
            return None, None, None
        feats = [c for c in columns if c.role == "feature"]
        target = [c.name for c in columns if c.role == "target"]
        if any(c.name not in frame.columns for c in feats):
            return None, None, None
        cols = []
        for c in feats:
            values = frame[c.name]
            if str(c.dtype).startswith("timedelta64") and values.dtype.kind in "iu" and \
                    not getattr(c, "lossless", None):
                # durations of an earlier release's column are kept as counts of their unit
                # (a lossless column's stored form is what its batches carry)
                values = values.astype(c.dtype)
            cols.append(_object_column(values))
        rows = np.column_stack(cols) if cols else np.zeros((len(frame), 0), dtype=object)
        targets = (_object_column(frame[target[0]]) if target and target[0] in frame.columns
                   else None)
        return frame[index_col].to_numpy(), rows, targets

    # ---- builds that fail
    def build_checkpoint(self):
        """What a build may change in the manager, to put back with `build_rollback` when the
        build fails."""
        import copy

        self._wait_for_rows()
        ds_schema = getattr(self.schema, "dataset_schema", None)
        raw_schema = getattr(self.schema, "data_schema", None)
        return {
            "prep": copy.deepcopy(self._prep),
            "ids": self._ids.copy(),
            "id_kind": self._id_kind,
            "node_index": dict(self._node_index),
            "chunk_rows": dict(self._chunk_rows),
            "class_labels": list(self._class_labels),
            "data_params": copy.deepcopy(self.data_params),
            "internal": copy.deepcopy(self.data_params_internal),
            "n_features": self.n_features,
            "schema_ready": self._schema_ready,
            "columns": (copy.deepcopy(getattr(ds_schema, "columns", None)),
                        copy.deepcopy(getattr(raw_schema, "columns", None))),
            "raw_index_col": getattr(raw_schema, "index_col", None),
        }

    def build_rollback(self, checkpoint):
        """Undo a failed build: rows of sample ids first taken in since `checkpoint` leave the
        store, and everything the manager learned since is forgotten."""
        try:
            self._wait_for_rows()
        except Exception:
            pass  # the error of a failed background write is the build's, already raised
        old = checkpoint["ids"]
        taken = self._ids.to_array()
        new_ids = taken[~old.contains(taken)] if len(old) else taken
        self._discard_rows(new_ids, checkpoint)
        self._prep = checkpoint["prep"]
        self._ids = old
        self._id_kind = checkpoint["id_kind"]
        self._node_index = checkpoint["node_index"]
        self._chunk_rows = checkpoint["chunk_rows"]
        self._class_labels = checkpoint["class_labels"]
        self.data_params = checkpoint["data_params"]
        self.data_params_internal = checkpoint["internal"]
        self.n_features = checkpoint["n_features"]
        if not checkpoint["schema_ready"]:
            # Nothing was stored before: the next build lays out the tables anew.
            self._schema_ready = False
            for schema, cols in zip((getattr(self.schema, "dataset_schema", None),
                                     getattr(self.schema, "data_schema", None)),
                                    checkpoint["columns"]):
                if schema is not None:
                    schema.columns = cols
            if getattr(self.schema, "data_schema", None) is not None:
                self.schema.data_schema.index_col = checkpoint["raw_index_col"]
        else:
            # the raw columns' types as they were (the build may have widened them)
            now = getattr(getattr(self.schema, "data_schema", None), "columns", None)
            for c, before in zip(now or [], checkpoint["columns"][1] or []):
                if c.name == before.name:
                    c.dtype, c.span = before.dtype, before.span
                    c.own_datetime_text = before.own_datetime_text
                    c.datetime_zone = before.datetime_zone
                    c.sent_dtype = before.sent_dtype

    def _wait_for_rows(self):
        """Waits for rows still being written in the background."""
        wait = getattr(self, "_wait_for_writes", None)
        if wait is not None:
            wait()

    def _discard_rows(self, ids, checkpoint):
        """Deletes the stored rows of `ids` (sample ids a failed build took in)."""
        if len(ids):
            self._delete_stored(ids)

    # ---- save and load
    def _state_digests(self):
        from quilmarest.core._native import digest_fold, digest_text

        ids = digest_fold(None, [self._ids.kind, self._ids.span_starts, self._ids.span_ends])
        for run in self._ids.runs:
            ids = digest_fold(ids, run)
        prep = json.dumps(self._prep.to_dict(), default=_tagged.json_default)
        return {"ids": digest_text(ids), "prep": digest_text(digest_fold(None, prep))}

    def _state_arrays(self):
        # Ids in spans of consecutive values are saved as the spans.
        loose = self._ids.loose()
        return {
            # category values keep their types (bytes, periods, intervals) as tagged objects
            "encoding": np.array(json.dumps(self._prep.to_dict(), default=_tagged.json_default)),
            "seen_ids": pack_array(loose),
            "seen_span_starts": self._ids.span_starts,
            "seen_span_ends": self._ids.span_ends,
            "seen_kind": np.array(json.dumps({"kind": self._ids.kind,
                                              "object": loose.dtype.kind == "O"})),
        }

    def _load_state_arrays(self, z):
        if "encoding" in z:
            self._prep = EncodingState.from_dict(json.loads(str(z["encoding"]),
                                                            object_hook=_tagged.json_object_hook))
        if "seen_ids" in z:
            seen = json.loads(str(z["seen_kind"]))
            spans = ((z["seen_span_starts"], z["seen_span_ends"]) if "seen_span_starts" in z
                     else (None, None))
            self._ids = IdRegistry.from_array(unpack_array(z["seen_ids"], seen["object"]),
                                              seen["kind"], *spans)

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
            mgr.data_params = _saved_data_params(saved)
        internal = getattr(mgr.schema, "data_params_internal", None)
        if isinstance(internal, dict):
            mgr.data_params_internal = _saved_internal_params(internal)
        if mgr._prep.typed:
            mgr.n_features = len(mgr._prep.specs)
        return mgr

    def take_up_saved_state(self, schema, saved_dir):
        """A new manager on the file a saved service kept its rows in (a file of the user's,
        given to the load of that service in another process) takes up the saved manager's
        layout, data parameters and state (nodes, removals, sample ids, preprocessing), as a
        load of the saved manager does, and the rows of its own file as they are. `schema`:
        the saved manager's schema (a dict); `saved_dir`: the saved directory, local or in a
        cloud store. Returns a function that puts the manager back as it was (for a load that
        is refused after), or None when there was nothing to take up: the manager took in rows
        already, keeps them in memory, or there is no file or no saved state."""
        if not self._takes_nothing_yet():
            return None
        # the state's containers are filled in place: kept as copies
        before = {k: v.copy() if isinstance(v, (dict, list, set)) else v
                  for k, v in self.__dict__.items()}
        fields = ("dataset_schema", "data_schema", "save_orig")
        schema_before = {f: getattr(self.schema, f) for f in fields if hasattr(self.schema, f)}

        def undo():
            self._let_go_of_stored_rows()
            for f, v in schema_before.items():
                setattr(self.schema, f, v)
            self.__dict__.clear()
            self.__dict__.update(before)

        try:
            with saved_state_dir(saved_dir) as state_dir:
                if state_dir is None:
                    return None
                self._adopt_saved_state(schema, state_dir)
        except BaseException:
            undo()
            raise
        return undo

    def _takes_nothing_yet(self):
        """Whether the manager keeps rows in a file that is there and has taken in none in
        this process."""
        path = self.rows_file()
        return (path is not None and os.path.isfile(path) and not self._node_index
                and not self._schema_ready and not len(self._ids))

    def _adopt_saved_state(self, schema, state_dir):
        """The saved manager's layout, data parameters and state (in `state_dir`) become the
        manager's; the rows of its file are taken as they are."""
        record = self.schema_cls(**schema)
        for field in ("dataset_schema", "data_schema", "save_orig"):
            if hasattr(record, field) and hasattr(self.schema, field):
                setattr(self.schema, field, getattr(record, field))
        self.data_params = _saved_data_params(schema.get("data_params") or {})
        self.data_params_internal = _saved_internal_params(
            schema.get("data_params_internal") or {})
        self._loaded = True
        self._open_stored_rows()
        self._schema_ready = True
        self._load_state(state_dir)
        if self._prep.typed:
            self.n_features = len(self._prep.specs)

    def _open_stored_rows(self):
        """The rows already in the manager's file are taken up (a manager that keeps an index
        of them reads it)."""
        return None

    def _let_go_of_stored_rows(self):
        """Forgets what `_open_stored_rows` took up."""
        return None


def _saved_data_params(saved):
    """The data parameters of a saved schema (a dict) as `DataParams`."""
    saved = dict(saved)
    saved["features"] = [FeatureField(**f) if isinstance(f, dict) else f
                         for f in saved.get("features") or []]
    if isinstance(saved.get("target"), dict):
        saved["target"] = TargetField(**saved["target"])
    known = set(DataParams.__dataclass_fields__)
    return DataParams(**{k: v for k, v in saved.items() if k in known})


def _saved_internal_params(internal):
    known = set(DataParamsInternal.__dataclass_fields__)
    return DataParamsInternal(**{k: v for k, v in internal.items() if k in known})


def _series_as_rows(series, names):
    """A series given as model input: one row when its index holds the feature names, the
    column of the only feature when it is named after it."""
    index = series.index
    if all(n in index for n in names) and not index.has_duplicates:
        return series[names].to_frame().T.infer_objects()
    if len(names) == 1 and series.name == names[0]:
        return series.to_frame()
    if isinstance(index, pd.RangeIndex) and len(series) == len(names):
        # unlabelled values in feature order, like a one-dimensional array
        return pd.DataFrame([series.to_numpy(dtype=object)], columns=names).infer_objects()
    missing = [n for n in names if n not in index]
    raise ValueError(f"A series is taken as one row, indexed by the feature names {names}; "
                     f"its index lacks {missing}. Give several rows as a data frame.")


def _reads_parquet(reader_f, path, reader_kwargs):
    """Whether a file is read with the chunked parquet reader (see `read_file`)."""
    if not os.fspath(path).lower().endswith(".parquet"):
        return False
    if reader_f is pd.read_csv:
        return True
    return reader_f is pd.read_parquet and set(reader_kwargs or {}) <= {"columns",
                                                                         "dtype_backend"}


def parquet_chunks(src, rows, columns=None, arrow=False):
    """The frames of a parquet file (a path or a binary file object), `rows` rows at a
    time; `arrow`: with pyarrow-backed columns, as `dtype_backend="pyarrow"` reads them."""
    try:
        import pyarrow.parquet as pq
    except ImportError as exc:
        raise ImportError("Reading parquet files needs pyarrow. Install it with: pip install "
                          "pyarrow (or pip install 'quilmarest[parquet]')") from exc
    pf = pq.ParquetFile(src)
    try:
        for batch in pf.iter_batches(batch_size=max(1, int(rows)), columns=columns):
            yield batch.to_pandas(types_mapper=pd.ArrowDtype) if arrow else batch.to_pandas()
    finally:
        pf.close()


def _refuse_duplicates(names, what):
    """Refuses repeated column names: their columns would come back doubled."""
    names = pd.Index(names)
    if names.has_duplicates:
        dups = names[names.duplicated()].unique().tolist()
        raise ValueError(f"{what} duplicate column names {dups}; give every column its own "
                         f"name.")


DataManagerT = TypeVar("DataManagerT", bound=DataManagerBase)


def _latest_rows(ind):
    """Positions, ascending, of the last row of each id in `ind`."""
    _, last = np.unique(ind[::-1], return_index=True)
    return np.sort(len(ind) - 1 - last)


class DataManagerMemory(DataManagerBase):
    """In-memory data manager: keeps the saved rows of every chunk in process memory (and in
    one file of the service directory when saved, removed samples left out). Removed samples
    stay in memory but are served by `get_by_nodes` only (tree maintenance drops them).

    A chunk id saved again (the buffer, saved by every tree at every build) serves its latest
    rows by node; the rows of its earlier saves that the latest one does not hold are still
    found by id (another tree may not have taken its build yet), and go with the chunk's own
    rows when the chunk is removed. Once every tree of a service has saved its buffer, the
    rows its buffers no longer hold go (`keep_held_rows`): the manager holds the rows the
    trees reach, the rows their leaves keep and their buffers, whatever the batch sizes.

    Thread-safe: chunk saves may come from the workers of a parallel build.
    """

    # saves of earlier releases hold text ids without a UTF-8 form; rows are read by them too
    holds_text_without_utf8 = True
    raw_ids_apart = True

    def __init__(self, schema=None, **kwargs):
        # The schema only carries settings and data parameters (no tables).
        super().__init__(schema if schema is not None else self.schema_cls(), **kwargs)
        self._chunks: Dict[Any, Dataset] = {}
        # chunk id -> rows of its earlier saves that its latest save does not hold (one row
        # per id, the latest)
        self._kept: Dict[Any, Dataset] = {}
        self._lock = threading.RLock()
        self._index = None  # (all rows, positions of each sample's latest row) cache

    def _after_fork(self):
        super()._after_fork()
        self._lock = threading.RLock()

    # ---- hooks
    def _save_selected_samples(self, dataset, indices, node_id, is_buffer=False):
        dataset = Dataset(*dataset)
        if indices is not None:
            keep = member_positions(np.asarray(dataset.ind), np.asarray(indices))
            dataset = Dataset(*(take_rows(f, keep) for f in dataset))
        with self._lock:
            # A chunk saved again (the buffer of a later build, or of another tree) serves its
            # new rows by node; its earlier rows the new ones leave out stay found by id.
            earlier = self._chunks.get(node_id)
            if earlier is not None:
                self._keep_left_out(node_id, earlier, dataset)
            self._chunks[node_id] = dataset
            self._index = None

    def _keep_left_out(self, node_id, earlier, latest):
        """Keeps the rows of the chunk's `earlier` save that its `latest` one leaves out (and
        drops those kept before whose ids it holds again)."""
        ids = np.asarray(latest.ind) if latest.ind is not None else np.zeros(0, np.int64)
        parts = [self._kept.get(node_id), earlier]
        parts = [d for d in parts if d is not None and d.ind is not None and len(d.ind)]
        if not parts:
            return
        rows = concat_datasets(parts)
        ind = np.asarray(rows.ind)
        # one row per id, the latest, of the ids the latest save does not hold
        at = _latest_rows(ind)
        at = at[~id_mask(ind[at], ids)]
        if len(at):
            self._kept[node_id] = Dataset(*(take_rows(f, at) for f in rows))
        else:
            self._kept.pop(node_id, None)

    def keep_held_rows(self, node_id, held):
        """Keeps, of the rows saved under the chunk id `node_id` (its latest save's and those
        kept from its earlier saves), only the rows whose ids are among `held` (arrays of ids).

        The service calls it for the buffer's chunk id once all its trees have saved their
        buffers, with the ids their buffers hold: rows of earlier buffers that went into
        leaves (whose chunks hold the rows they kept) are then reached by no tree."""
        held = [np.asarray(h).ravel() for h in held if h is not None and len(h)]
        ids = np.concatenate(held) if held else np.zeros(0, dtype=np.int64)
        with self._lock:
            for rows in (self._chunks, self._kept):
                ds = rows.get(node_id)
                if ds is None or ds.ind is None:
                    continue
                keep = id_mask(np.asarray(ds.ind), ids)
                if keep.all():
                    continue
                if rows is self._kept and not keep.any():
                    del rows[node_id]
                else:
                    rows[node_id] = Dataset(*(take_rows(f, keep) for f in ds))
                self._index = None

    def get_by_nodes(self, node_ids, with_props=False):
        """The stored rows of the chunks `node_ids`, chunk after chunk."""
        with self._lock:
            missing = [n for n in node_ids if n not in self._chunks]
            if missing:
                raise KeyError(f"no rows stored for node(s) {missing}")
            ds = concat_datasets([self._chunks[n] for n in node_ids])
        if ds is not None:
            ds = Dataset(ds.ind, ds.X, ds.y, ds.sample_weight, ds.props if with_props else None)
        return self._taken_in_targets(ds)

    def _all_rows(self):
        with self._lock:
            if self._index is None:
                # rows kept from earlier saves first: a chunk's row of the same id wins
                parts = list(self._kept.values()) + list(self._chunks.values())
                # (a chunk without rows, an emptied buffer, may hold fields of another shape)
                parts = [p for p in parts if _n_rows(p.ind)] or parts[:1]
                ds = _with_raw_gaps(concat_datasets(parts), parts)
                if ds is None:
                    self._index = (None, None)
                else:
                    # The latest save of a sample wins.
                    self._index = (ds, _latest_rows(np.asarray(ds.ind)))
            return self._index

    def _get_by_index(self, indices, with_props=False, with_removed=False):
        ds, pos = self._all_rows()
        if ds is None:
            empty = np.zeros(0, dtype=np.int64) if indices is None else np.asarray(indices)[:0]
            return Dataset(ind=empty)
        ind = np.asarray(ds.ind)
        sel = pos if indices is None else pos[id_mask(ind[pos], np.asarray(indices))]
        out = Dataset(*(take_rows(f, sel) for f in ds))
        return Dataset(out.ind, out.X, out.y, out.sample_weight,
                       out.props if with_props else None)

    def _get_orig_by_index(self, indices, with_index=False):
        ds, pos = self._all_rows()
        if ds is None or ds.orig is None:
            return pd.DataFrame()
        ind = np.asarray(ds.ind)
        sel = pos if indices is None else pos[id_mask(ind[pos], np.asarray(indices))]
        raw = _orig_frame(self, take_rows(ds.orig, sel), take_rows(ds.orig_target, sel))
        if with_index:
            raw[self.raw_id_column()] = ind[sel]
        return raw

    def _raw_rows(self, ids):
        # the rows of the saves that kept raw rows, in the order `_all_rows` takes them,
        # turned around: an id's first row here is the one it serves
        with self._lock:
            parts = [p for p in list(self._kept.values()) + list(self._chunks.values())
                     if p is not None and p.ind is not None and p.orig is not None]
        parts = [Dataset(*(take_rows(f, id_mask(np.asarray(p.ind), ids)) for f in p))
                 for p in parts[::-1]]
        parts = [p for p in parts if len(p.ind)]
        if not parts:
            return None, None, None
        ind = np.concatenate([np.asarray(p.ind)[::-1] for p in parts])
        orig = np.concatenate([_object_rows(p.orig)[::-1] for p in parts])
        targets = None
        if all(p.orig_target is not None for p in parts):
            targets = np.concatenate([np.asarray(p.orig_target, dtype=object)[::-1]
                                      for p in parts])
        return ind, orig, targets

    def _remove(self, indices):
        return None

    def _remove_nodes(self, node_ids):
        with self._lock:
            for n in node_ids:
                self._chunks.pop(n, None)
                self._kept.pop(n, None)
            self._index = None

    def _get_removed(self):
        return np.zeros(0, dtype=np.int64)

    def _replace(self, indices, X=None, y=None):
        indices = np.asarray(indices)
        sorter = np.argsort(indices, kind="stable")

        def replaced(ds):
            ind = np.asarray(ds.ind)
            hit = id_mask(ind, indices)
            if not hit.any():
                return ds
            # Position of each hit row's id within `indices`.
            src = sorter[np.searchsorted(indices, ind[hit], sorter=sorter)]
            new = ds
            if X is not None:
                newX = np.array(ds.X, copy=True)
                newX[hit] = np.asarray(X)[src]
                new = new._replace(X=newX)
            if y is not None:
                given = np.asarray(y)[src]
                newy = np.asarray(ds.y)
                # the rows' type widened where it cannot hold the new targets beside the
                # rows' own (7.25 on integers, 300 on int8 classes), as a later batch's rows
                # widen it
                newy = newy.astype(holding_type(newy.dtype, given, held=newy, promote=True),
                                   copy=True)
                newy[hit] = given
                new = new._replace(y=newy)
            return new

        with self._lock:
            for node_id, ds in list(self._chunks.items()):
                self._chunks[node_id] = replaced(ds)
            for node_id, ds in list(self._kept.items()):
                self._kept[node_id] = replaced(ds)
            self._index = None

    def _close(self):
        with self._lock:
            self._chunks.clear()
            self._kept.clear()
            self._index = None

    def build_checkpoint(self):
        checkpoint = super().build_checkpoint()
        with self._lock:
            checkpoint["chunks"] = dict(self._chunks)
            checkpoint["kept"] = dict(self._kept)
        return checkpoint

    def _discard_rows(self, ids, checkpoint):
        with self._lock:
            self._chunks = dict(checkpoint["chunks"])
            self._kept = dict(checkpoint["kept"])
            self._index = None

    # ---- what a save records of the rows: nothing, they go with the service
    def rows_file(self):
        return None

    def holdings_changed_since(self, record, saved_dir=None, taken_up=False):
        return ("a DataManagerMemory keeps its rows only while its service lives, and the save "
                "holds them")

    # ---- save and load: the rows go into one file beside the state file. The rows kept from
    # earlier saves of chunk `kept_keys[j]` are the arrays "kept<j>_<field>", which loaders of
    # files without them pass over.
    def _save(self, save_dir):
        with self._lock:
            keys = list(self._chunks)
            kept_keys = list(self._kept)
            blocks = [(f"{k}_", self._chunks[key]) for k, key in enumerate(keys)]
            blocks += [(f"kept{j}_", self._kept[key]) for j, key in enumerate(kept_keys)]
            arrays, objects = {}, {}
            for prefix, block in blocks:
                # removed samples are not written
                block = self._drop_removed(block)
                for field, value in zip(Dataset._fields, block):
                    if value is None:
                        continue
                    value = np.asarray(value)
                    if value.dtype.kind == "O" and not value.size:
                        # no rows: kept as numbers, so that the shape (the raw rows' width)
                        # stays
                        value = np.zeros(value.shape)
                    arrays[f"{prefix}{field}"] = pack_array(value)
                    objects[f"{prefix}{field}"] = value.dtype.kind == "O"
        arrays["keys"] = np.array(json.dumps(keys))
        if kept_keys:
            arrays["kept_keys"] = np.array(json.dumps(kept_keys))
        arrays["objects"] = np.array(json.dumps(objects))
        np.savez(os.path.join(save_dir, ROWS_FILE), **arrays)

    @classmethod
    def _load(cls, schema, working_directory=None, load_dir=None):
        mgr = cls(schema, working_directory=working_directory)
        path = None if load_dir is None else os.path.join(load_dir, ROWS_FILE)
        if path is not None and os.path.isfile(path):
            with np.load(path, allow_pickle=False) as z:
                keys = json.loads(str(z["keys"]))
                objects = json.loads(str(z["objects"]))
                for k, key in enumerate(keys):
                    fields = [unpack_array(z[f"{k}_{f}"], objects[f"{k}_{f}"])
                              if f"{k}_{f}" in z else None for f in Dataset._fields]
                    mgr._chunks[key] = Dataset(*fields)
                kept_keys = json.loads(str(z["kept_keys"])) if "kept_keys" in z else []
                for j, key in enumerate(kept_keys):
                    mgr._kept[key] = Dataset(*(unpack_array(z[f"kept{j}_{f}"],
                                                            objects[f"kept{j}_{f}"])
                                               if f"kept{j}_{f}" in z else None
                                               for f in Dataset._fields))
        return mgr


def _with_raw_gaps(ds, parts):
    """`ds`, the rows of `parts`, with the raw rows of the parts that have them, where some
    part has none (saved without them): its rows' raw values are None."""
    have = [p for p in parts if p is not None and p.orig is not None]
    if ds is None or ds.orig is not None or not have:
        return ds

    def gaps(field, shape):
        return np.concatenate([
            np.asarray(getattr(p, field), dtype=object).reshape((_n_rows(p.ind),) + shape)
            if getattr(p, field) is not None
            else np.full((_n_rows(p.ind),) + shape, None, dtype=object)
            for p in parts if p is not None])

    orig = gaps("orig", _object_rows(have[0].orig).shape[1:])
    with_target = all(p.orig_target is not None for p in have)
    return ds._replace(orig=orig, orig_target=gaps("orig_target", ()) if with_target else None)


def _orig_frame(mgr, orig, orig_target):
    names = [s["name"] for s in mgr._prep.specs] if mgr._prep.typed else None
    frame = pd.DataFrame(np.asarray(orig, dtype=object))
    if names is not None and len(names) == frame.shape[1]:
        frame.columns = names
    if orig_target is not None:
        target = (mgr._prep.target or {}).get("name")
        target = "y" if target is None or target == "" else target
        if target in frame.columns:
            # named like a feature: the raw target column's own name
            own = mgr.raw_target_column()
            target = free_name(str(target), frame.columns) if own is None else own
        frame[target] = np.asarray(orig_target, dtype=object)
    return frame


class DataManagerHDF5(DataManagerBase):
    """Data manager that keeps the samples in an HDF5 file (h5py): the rows of every saved
    node (sample ids, features, targets, sample weights, props and, with `save_orig`, the raw
    rows) in chunked, resizable datasets of the file "quilmarest_samples.h5" in the working
    directory, or in an in-memory HDF5 image (`DataManagerHDF5(DMSchemaHDF5(in_memory=True))`,
    both from `quilmarest.data`).

    It serves the same operations as the SQLite data manager, with the same removal and
    save/load behaviour: the first stored row of a sample id wins, removed samples are never
    served again (their targets stay in the removal record), `replace` rewrites stored rows,
    and a saved service holds a copy of the file with the live rows only, taken back into the
    new working directory on load.

    Where HDF5 differs from SQLite:

    - Deleting rows does not shrink the working file: removed rows are marked and left out of
      every read; the copy written by `save` leaves them out.
    - Rows are written on the caller's thread (under the manager's lock): there is no
      background writer, so `commit` only flushes the file.
    - `read_data` cannot filter rows with an SQL condition (`NotImplementedError`).
    - A column holds one type: text stays text, numbers stay numbers; a column that mixes
      types is kept as JSON text per value (slower; bytes come back as bytes, other values
      JSON cannot hold come back as their text).
    - One process at a time: HDF5 locks the file while the manager has it open (SQLite lets
      other processes read a database that is being written).

    Needs the optional package h5py (`pip install 'quilmarest[hdf5]'`).
    """

    schema_cls = DMSchemaHDF5
    schema_paths = ("h5_file",)
    serves_nodes_by_index = True
    raw_ids_apart = True
    DEFAULT_H5_FILE = H5_FILE

    def __init__(self, schema=None, **kwargs):
        import_h5py()
        if schema is None:
            schema = self.schema_cls()
        elif isinstance(schema, dict):
            schema = self.schema_cls(**schema)
        defaulted = _default_h5_file(schema, kwargs.get("working_directory"))
        super().__init__(schema, **kwargs)
        self._h5_file_bk = None
        self._loaded = False
        self._hold_h5_file(defaulted)
        self._store = H5RowStore(self._hold_h5_file, in_memory=bool(self.schema.in_memory))

    def _hold_h5_file(self, defaulted=False):
        """The file, held by this manager alone (see `_owners.hold_file`); in a forked child
        the parent holds it."""
        if self.schema.in_memory or not self.schema.h5_file or _forked.inherited(self):
            return self.schema.h5_file
        if defaulted:
            self.schema.h5_file = _owners.hold_default_file(self, self.schema.h5_file, "HDF5 file",
                                                            made_here=h5_made_here)
        else:
            _owners.hold_file(self, self.schema.h5_file, "HDF5 file")
        return self.schema.h5_file

    def set_working_directory(self, working_directory):
        super().set_working_directory(working_directory)
        if _default_h5_file(self.schema, self.working_directory):
            self._hold_h5_file(defaulted=True)

    def _after_fork(self):
        super()._after_fork()
        self._store.after_fork()

    @property
    def h5_file(self):
        return self.schema.h5_file

    @property
    def in_memory(self):
        return self.schema.in_memory

    # ---- hooks
    def _prepare_schema(self):
        # A loaded file keeps its rows; otherwise the store starts empty.
        if not self._loaded:
            self._store.reset()

    def _save_selected_samples(self, dataset, indices, node_id=None, is_buffer=False):
        ds = Dataset(*dataset)
        if indices is not None:
            keep = id_mask(np.asarray(ds.ind), np.asarray(indices))
            ds = Dataset(*(take_rows(f, keep) for f in ds))
        fields = {"X": ds.X, "y": ds.y, "w": ds.sample_weight, "props": ds.props}
        if getattr(self.schema, "save_orig", False) and ds.orig is not None:
            fields["orig"] = self._np_column_stack(_object_rows(ds.orig),
                                                   None if ds.orig_target is None
                                                   else np.asarray(ds.orig_target, dtype=object))
        self._store.append(ds.ind, fields)

    def _get_by_index(self, indices, with_props=False, with_removed=False):
        pos = None if indices is None else self._store.positions_of(indices)
        names = ("ind", "X", "y", "w") + (("props",) if with_props else ())
        got = self._store.read(pos, names)
        ind = got["ind"]
        if ind is None:
            empty = np.zeros(0, dtype=np.int64) if indices is None else np.asarray(indices)[:0]
            return Dataset(ind=empty)
        return Dataset(ind=ind, X=got["X"], y=got["y"], sample_weight=got["w"],
                       props=got.get("props"))

    def _get_orig_by_index(self, indices, with_index=False):
        pos = None if indices is None else self._store.positions_of(indices)
        got = self._store.read(pos, ("ind", "orig"))
        raw_schema = self.schema.data_schema
        orig, ind = got["orig"], got["ind"]
        if orig is None or ind is None:
            orig, ind = np.zeros((0, 0), dtype=object), np.zeros(0, dtype=np.int64)
        frame = pd.DataFrame(orig)
        names = [c.name for c in raw_schema.columns or []]
        if names and len(names) == frame.shape[1]:
            frame.columns = names
        if with_index:
            frame[self.raw_id_column()] = ind
        return frame

    def _raw_rows(self, ids):
        with self.naming_stored_values():
            got = self._store.read(self._store.positions_of(ids), ("ind", "orig"))
        orig, ind = got["orig"], got["ind"]
        width = len(self._prep.specs)
        if orig is None or ind is None:
            return None, None, None
        orig = _object_rows(orig)
        if orig.shape[1] not in (width, width + 1):
            return None, None, None
        return ind, orig[:, :width], orig[:, width] if orig.shape[1] > width else None

    def _replace(self, indices, X=None, y=None):
        if X is not None:
            self._store.write(indices, "X", X)
        if y is not None:
            self._store.write(indices, "y", y)

    def _delete_rows(self, indices):
        self._store.delete(np.asarray(indices).ravel())

    def _remove(self, indices):
        return None

    def _remove_nodes(self, node_ids):
        raise NotImplementedError

    def _get_removed(self):
        return np.array([], dtype=np.float64)

    def _read_data(self, chunk_size=None, condition=None):
        if type(chunk_size) is not int:
            raise TypeError(f"Argument 'chunk_size' has incorrect type (expected int, got "
                            f"{type(chunk_size).__name__})")
        if condition is not None and type(condition) is not str:
            raise TypeError(f"Argument 'condition' has incorrect type (expected str, got "
                            f"{type(condition).__name__})")
        if condition:
            raise NotImplementedError("The HDF5 data manager cannot filter rows with an SQL "
                                      "condition; read them all and filter the batches.")
        return self._read_blocks(chunk_size)

    def _read_blocks(self, chunk_size):
        for pos in self._store.blocks(max(1, chunk_size)):
            got = self._store.read(pos, ("ind", "X", "y", "w", "props"))
            yield self._drop_removed(Dataset(ind=got["ind"], X=got["X"], y=got["y"],
                                             sample_weight=got["w"], props=got["props"]))

    def _commit(self):
        self._store.flush()

    def _close(self):
        self._store.close()
        _owners.let_go(self)

    # ---- what a save records of the file
    def _settle_file(self):
        """Everything written is in the file."""
        self._store.flush()

    def _file_ids(self):
        if self.schema.in_memory:
            return None
        return self._store.file_ids()

    def _open_stored_rows(self):
        self._store.open_existing()

    def _let_go_of_stored_rows(self):
        self._store.forget_existing()

    def _stored_digest(self):
        """What the file holds (see `H5RowStore.digest`), under the name of its rows group;
        None in memory. The file is opened afresh for it: what the library kept of it may
        predate a change another program made."""
        if self.schema.in_memory:
            return None
        self._store.close()
        return {H5_ROWS: self._store.digest()}

    # ---- save and load
    def _save(self, save_dir):
        name = os.path.basename(self.schema.h5_file or "") or self.DEFAULT_H5_FILE
        self._store.copy_live(os.path.join(os.fspath(save_dir), name))
        self._h5_file_bk = name

    def _get_params(self, results):
        if self._h5_file_bk:
            results["h5_file"] = self._h5_file_bk
            results["in_memory"] = False

    @classmethod
    def _load(cls, schema, working_directory=None, load_dir=None):
        name = schema.h5_file
        if not isinstance(name, str) or not name or os.path.basename(name) != name \
                or name in (".", ".."):
            raise ValueError(f"Saved h5_file must be a bare file name, got {name!r}")
        if working_directory is None or load_dir is None:
            raise ValueError("working_directory and load_dir are required")
        src = os.path.join(os.fspath(load_dir), name)
        if not os.path.isfile(src):
            raise FileNotFoundError(2, "Saved HDF5 file not found", src)
        dest = os.path.join(os.fspath(working_directory), name)
        if os.path.abspath(src) != os.path.abspath(dest):
            shutil.copyfile(src, dest)
        schema.h5_file = dest
        schema.in_memory = False
        mgr = cls(schema, working_directory=working_directory)
        mgr._loaded = True
        mgr._store.open_existing()
        return mgr


def _default_h5_file(schema, working_directory):
    """A file manager without a file name keeps its rows in the working directory; True when
    it set the name."""
    if working_directory is None or schema.in_memory or schema.h5_file:
        return False
    schema.h5_file = os.path.join(os.fspath(working_directory), H5_FILE)
    return True


def _object_rows(orig):
    orig = np.asarray(orig)
    return orig.reshape(len(orig), -1)


def get_working_directory():
    """The configured "working_directory" (a relative one taken from the current directory),
    else the current directory."""
    from pathlib import Path

    from quilmarest.configuration import QuilmarestConfiguration

    configured = QuilmarestConfiguration().get_param_str("working_directory")
    return Path(absolute_path(configured)) if configured else Path(os.getcwd())
