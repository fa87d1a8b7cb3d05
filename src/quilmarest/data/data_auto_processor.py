"""data data_auto_processor helpers."""

import weakref

import numpy as np

import pandas as pd

from quilmarest.core._native import encode_node as _encode_node
from quilmarest.core.numpy_extra import take_rows
from quilmarest.data._prep import OTHER, UNSEEN, one_hot, refuse_complex_dtypes, used_categories
# the encoding of stored rows under a layout lives with the data managers' preprocessing
from quilmarest.data._prep import preprocess_data_ohe  # noqa: F401


def _to_float_matrix(X, names=None):
    """X as a 2-d float array (float32 kept, everything else float64); never the caller's
    own object array. Complex columns are refused by name (`names`, else the frame's column
    names or the positions)."""
    if isinstance(X, pd.DataFrame):
        refuse_complex_dtypes(X, names)
    if hasattr(X, "to_numpy") and not isinstance(X, np.ndarray):
        X = X.to_numpy()
    X = np.asarray(X)
    if X.ndim == 1:
        X = X.reshape(-1, 1)
    if X.ndim != 2:
        raise ValueError(f"features must be a 2-d array, got {X.ndim} dimensions")
    if X.dtype == np.float32 or X.dtype == np.float64:
        return X
    if X.dtype.kind in "iub":
        return X.astype(np.float64)
    frame = pd.DataFrame(X)
    refuse_complex_dtypes(frame, names)
    converted = frame.apply(pd.to_numeric, errors="coerce")
    refuse_complex_dtypes(converted, names)
    lost = converted.isna().to_numpy() & ~frame.isna().to_numpy()
    if lost.any():
        cols = sorted(set(np.flatnonzero(lost.any(axis=0)).tolist()))
        raise ValueError(f"non-numeric feature values in column(s) {cols}")
    return converted.to_numpy(dtype=np.float64)


# Encodings of whole nodes by the id of their matrix: a tree's chunk encodes its rows for its
# sensitivities and keeps the result, and its leaf, encoding the same matrix object under the
# same settings, takes it (once) instead. Only a caller that asks keeps an encoding: the
# matrix must not change in between. An entry goes with its matrix.
_WHOLE = {}
_WHOLE_MAX = 64


def _whole_encoded(X, key, encode, keep):
    """encode(), or the encoding of this matrix object under `key` kept by an earlier call
    (handed out once); with `keep` the result is kept for the next call."""
    kept = _WHOLE.pop(id(X), None)
    if kept is not None and kept[0]() is X and kept[1] == key:
        return kept[2]
    out = encode()
    if keep and out is not None and len(_WHOLE) < _WHOLE_MAX:
        try:
            ref = weakref.ref(X)
        except TypeError:
            return out
        _WHOLE[id(X)] = (ref, key, out)
        weakref.finalize(X, _WHOLE.pop, id(X), None)
    return out


def _may_share(X, source):
    if X is source:
        return True
    base = source.to_numpy() if hasattr(source, "to_numpy") else source
    return isinstance(base, np.ndarray) and np.may_share_memory(X, base)


class DataAutoProcessor:
    """Preprocessing of one node's samples for coreset computation.

    Cast the features to float, drop columns with too many missing values (`drop_cols_above`),
    drop rows with too few present values (`drop_rows_below`), fill the remaining gaps of the
    numeric columns (`missing_replacement`, else the column mean), one-hot encode the
    categorical columns (their stored codes) and report the removed rows (positions) and
    features (names).

    `cat_encoding_config` is what the data manager's `cat_encoding_config_clear` returns:
    {"method": "OHE" or "NOTHING", "min_frequency", "max_categories"}, optionally with
    "used_categories": {position: [codes..., OTHER]}; otherwise the codes present in the
    column (under the limits) get one indicator each, the rest the OTHER one.
    """

    # Set by a tree's chunk, whose leaf encodes the same matrix next: the whole node's encoding
    # is kept for it (see _whole_encoded).
    _keep_encoding = False

    def __init__(
        self,
        X,
        y=None,
        weight=None,
        ind=None,
        props=None,
        categorical_features=None,
        array_features=None,
        feature_names=None,
        cat_encoding_config=None,
        array_encoding_config=None,
        missing_replacement=None,
        drop_rows_below=None,
        drop_cols_above=None,
        class_weights=None,
        is_classification=False,
    ):
        self.X = X
        self.y = y
        self.weight = weight
        self.ind = ind
        self.props = props
        self.categorical_features = list(categorical_features or [])
        self.array_features = list(array_features or [])
        self.feature_names = list(feature_names) if feature_names else None
        self.cat_encoding_config = cat_encoding_config
        self.array_encoding_config = array_encoding_config
        self.missing_replacement = missing_replacement
        self.drop_rows_below = drop_rows_below
        self.drop_cols_above = drop_cols_above
        self.class_weights = class_weights
        self.is_classification = is_classification
        self.removed_rows = np.zeros(0, dtype=np.int64)
        self.removed_features = []
        self.n_represents_diff = None
        self.X_processed = None

    def _replacements(self, names):
        rep = self.missing_replacement
        out = np.full(len(names), np.nan)
        if rep is None:
            return out
        if isinstance(rep, dict):
            for i, name in enumerate(names):
                value = rep.get(name)
                if value is not None:
                    out[i] = value
            return out
        if np.ndim(rep) == 0:
            out[:] = rep
            return out
        return None  # a sequence: aligned with the original columns, see below

    def _categorical_positions(self, names):
        found = set()
        for c in self.categorical_features:
            if isinstance(c, (int, np.integer)) and not isinstance(c, bool):
                found.add(int(c))
            elif c in names:
                found.add(names.index(c))
            else:
                raise ValueError(f"unknown categorical feature {c!r}")
        return found

    def _encode_categorical(self, col, position):
        """Indicator columns (or the codes) of one categorical column of codes."""
        config = self.cat_encoding_config or {}
        if str(config.get("method", "OHE")).upper() == "NOTHING":
            return np.where(np.isnan(col), UNSEEN, col)[:, None]
        used = (config.get("used_categories") or {})
        cats = used.get(position, used.get(str(position)))
        if cats is None:
            # the node's own categories, under the limits when given
            present = col[~np.isnan(col) & (col >= 0)].astype(np.int64)
            counts = np.bincount(present) if len(present) else np.zeros(0, np.int64)
            codes = used_categories(counts, len(col), config.get("min_frequency"),
                                    config.get("max_categories"))
            cats = [float(c) for c in codes] + [OTHER]
        block, _ = one_hot(col, cats, position)
        return block

    def _gap_values(self, kept_names, n_cols, col_keep):
        """Fill value of each kept column's gaps (NaN: the column mean)."""
        rep = self._replacements(kept_names)
        if rep is None:
            rep = np.asarray(self.missing_replacement, dtype=np.float64)
            if rep.shape[0] != n_cols:
                raise ValueError(
                    f"{rep.shape[0]} missing-value replacements given for {n_cols} columns"
                )
            rep = rep[col_keep]
        return rep

    def _kernel_applies(self, X, is_cat):
        """Whether the native kernel encodes the node: a categorical column, one-hot encoding
        and a row-major float64 matrix."""
        config = self.cat_encoding_config or {}
        return bool(is_cat.any()) and X.dtype == np.float64 and X.flags.c_contiguous \
            and str(config.get("method", "OHE")).upper() == "OHE"

    def _encoded_natively(self, X, is_cat, kept_pos, kept_names, col_keep, gaps, rep=None):
        """The processed matrix from the native kernel (gaps filled, categorical codes one-hot
        encoded over the node's own categories), or None where it does not apply: no
        categorical column, categories given, no one-hot encoding, or a matrix that is not a
        row-major float64 one (the column means must sum as NumPy sums them). `rep`, when
        given, are the fill values of the gaps (else found here when `gaps`)."""
        if not self._kernel_applies(X, is_cat):
            return None
        config = self.cat_encoding_config or {}
        used = config.get("used_categories") or {}
        if any(p in used or str(p) in used for p in kept_pos[is_cat].tolist()):
            return None
        min_frequency, max_categories = config.get("min_frequency"), config.get("max_categories")
        floor = 0.0
        if min_frequency:
            floor = min_frequency * len(X) if min_frequency < 1 else float(min_frequency)
        room = 0 if max_categories is None else max(int(max_categories) - 1, 1)
        if gaps and rep is None:
            rep = self._gap_values(kept_names, len(col_keep), col_keep)
        return _encode_node(X, is_cat, float(floor), room, gaps, rep)

    def _encoded_whole(self, X, names, cat_pos):
        """The processed matrix of a node whose rows and columns are all kept (no drop
        thresholds) from the native kernel, which fills the gaps it meets itself: no pass
        looks for gaps first. None where the kernel does not apply (see `_encoded_natively`)
        or the fill values cannot be formed (the general road reports that, when there are
        gaps)."""
        n_cols = X.shape[1]
        is_cat = np.array([p in cat_pos for p in range(n_cols)], dtype=bool)
        if not self._kernel_applies(X, is_cat):
            return None
        col_keep = np.ones(n_cols, dtype=bool)
        try:
            rep = self._gap_values(names, n_cols, col_keep)
        except (TypeError, ValueError):
            return None
        config = self.cat_encoding_config or {}
        key = (is_cat.tobytes(), rep.tobytes(), config.get("method"), config.get("min_frequency"),
               config.get("max_categories"), bool(config.get("used_categories")))
        # without gaps the fill changes nothing
        return _whole_encoded(X, key, lambda: self._encoded_natively(
            X, is_cat, np.arange(n_cols), names, col_keep, True, rep), self._keep_encoding)

    def handle_missing_and_feature_encoding(self, sparse_threshold=0.01):
        """Return the processed feature matrix; the other arrays are cut to the kept rows."""
        if self.array_features:
            raise NotImplementedError("array features are not supported by this preprocessor")
        X = _to_float_matrix(self.X, self.feature_names)
        # Whether X is our own copy, safe to fill in place (None: not looked at yet).
        owned = None
        n_rows, n_cols = X.shape
        names = self.feature_names if self.feature_names else [f"f{i}" for i in range(n_cols)]
        if len(names) != n_cols:
            raise ValueError(
                f"{len(names)} feature names given for {n_cols} feature columns"
            )
        cat_pos = self._categorical_positions(names)
        if self.drop_cols_above is None and not self.drop_rows_below:
            encoded = self._encoded_whole(X, list(names), cat_pos)
            if encoded is not None:
                self.removed_rows = np.zeros(0, dtype=np.intp)
                self.removed_features = []
                self.feature_names = list(names)
                self.X_processed = encoded
                return encoded
        # A NaN anywhere makes the sum NaN: a clean matrix needs no mask (the reduction
        # runs without the interpreter lock and allocates nothing).
        with np.errstate(all="ignore"):  # overflow only sends us to the exact check
            any_missing = bool(X.size) and bool(np.isnan(np.add.reduce(X, axis=None)))
        missing = np.isnan(X) if any_missing else None
        any_missing = any_missing and bool(missing.any())
        col_keep = np.ones(n_cols, dtype=bool)
        row_keep = None  # all rows kept
        cols_dropped = False
        gaps = any_missing  # gaps left in the kept rows and columns
        if any_missing and n_rows:
            if self.drop_cols_above is not None:
                col_keep = missing.mean(axis=0) <= self.drop_cols_above
            if self.drop_rows_below and col_keep.any():
                present = 1.0 - missing[:, col_keep].mean(axis=1)
                row_keep = present >= self.drop_rows_below
            if not col_keep.all():
                X = X[:, col_keep]
                missing = missing[:, col_keep]
                owned = cols_dropped = True
            if row_keep is not None and row_keep.all():
                row_keep = None
            if row_keep is not None:
                X = X[row_keep]
                missing = missing[row_keep]
                owned = True
            if cols_dropped or row_keep is not None:
                gaps = bool(missing.any())
        if cols_dropped:
            kept_names = [n for n, k in zip(names, col_keep.tolist()) if k]
            kept_pos = np.flatnonzero(col_keep)
        else:
            kept_names, kept_pos = list(names), np.arange(n_cols)
        is_cat = np.array([p in cat_pos for p in kept_pos.tolist()], dtype=bool)
        encoded = self._encoded_natively(X, is_cat, kept_pos, kept_names, col_keep, gaps)
        if encoded is not None:
            X = encoded
        elif gaps:
            rep = self._gap_values(kept_names, n_cols, col_keep)
            no_rep = np.isnan(rep)
            if no_rep.any():
                with np.errstate(all="ignore"):
                    counts = (~missing).sum(axis=0)
                    sums = np.where(missing, 0, X).sum(axis=0, dtype=np.float64)
                    means = np.where(counts > 0, sums / np.maximum(counts, 1), 0.0)
                rep = np.where(no_rep, means, rep)
            # categorical gaps stay missing: they get no indicator
            fill = missing & ~is_cat[None, :]
            if fill.any():
                if owned is None:
                    owned = X.flags.writeable and not _may_share(X, self.X)
                if not owned:
                    X = X.copy()
                rows, cols = np.nonzero(fill)
                X[rows, cols] = rep[cols]
        if is_cat.any() and encoded is None:
            blocks = [self._encode_categorical(X[:, j], int(p)) if is_cat[j] else X[:, j:j + 1]
                      for j, p in enumerate(kept_pos.tolist())]
            X = np.hstack(blocks).astype(X.dtype, copy=False) if blocks else X
        self.removed_rows = np.flatnonzero(~row_keep) if row_keep is not None else \
            np.zeros(0, dtype=np.intp)
        self.removed_features = [n for n, k in zip(names, col_keep.tolist()) if not k] \
            if cols_dropped else []
        self.feature_names = kept_names
        if self.removed_rows.size:
            y_removed = take_rows(self.y, self.removed_rows) if self.y is not None else None
            if self.is_classification and y_removed is not None:
                classes, counts = np.unique(np.asarray(y_removed), return_counts=True)
                self.n_represents_diff = dict(zip(classes.tolist(), counts.tolist()))
            else:
                self.n_represents_diff = int(self.removed_rows.size)
            # X keeps the raw values (all columns) of the kept rows; the processed matrix
            # is the return value.
            self.X = take_rows(self.X, row_keep)
            self.y = take_rows(self.y, row_keep)
            self.weight = take_rows(self.weight, row_keep)
            self.ind = take_rows(self.ind, row_keep)
            self.props = take_rows(self.props, row_keep)
        self.X_processed = X
        return X

    def get_processed_arrays(self):
        """(targets, weights, sample indexes) of the kept rows."""
        return self.y, self.weight, self.ind
