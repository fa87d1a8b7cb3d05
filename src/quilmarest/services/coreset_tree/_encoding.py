"""Rows in the model's form: user rows encoded as stored, the preprocessing stages of
training ("auto", "user"), class labels as codes and back. Calls the data manager's
encodings."""

import numpy as np
import pandas as pd

from quilmarest.core.numpy_extra import labels_array, take_rows
from quilmarest.data._prep import json_scalar
from quilmarest.services.common import PreprocessingParams


class EncodingMixin:
    """Rows and labels in the form the service's model takes."""

    def _to_stored(self, X):
        """Rows given by the user (a data frame with the feature columns, or an array in the
        feature order) in the form the data manager stores them."""
        return self.data_manager.encode_rows(X)

    def _user_rows_as_frame(self, X, feature_names):
        """An array of values in the user's form (numbers, text categories, dates) as a frame
        of the features it holds, so that it is encoded and checked like a frame. Arrays of
        another shape stay, for the tree's own shape checks."""
        if isinstance(X, pd.DataFrame) or not hasattr(self.data_manager, "features_cols"):
            return X
        arr = np.asarray(X)
        if arr.dtype.kind not in "OUSMm" and (arr.ndim not in (1, 2) or not len(arr)):
            return X
        arr = arr.reshape(len(arr), -1) if arr.ndim != 2 else arr
        names = list(feature_names) if feature_names is not None \
            else list(self.data_manager.features_cols)
        if arr.shape[1] != len(names) or len(set(names)) != len(names):
            return X
        return pd.DataFrame(arr, columns=names).infer_objects()

    def _columns_to_stored(self, df, names):
        """Stored values of some feature columns of a frame: the other features are filled
        with gaps for the encoding and left out of the result."""
        dm = self.data_manager
        cols = list(dm.features_cols)
        unknown = [n for n in names if n not in cols]
        if unknown:
            raise ValueError(f"Unknown feature names: {unknown}{_not_features(dm, unknown)}")
        full = pd.DataFrame({c: (df[c].to_numpy() if c in names else np.full(len(df), np.nan))
                             for c in cols})
        # a category the data has not held yet is learned, as a partial build would
        encode = getattr(dm, "_encode_frame", dm.encode_rows)
        return encode(full)[:, [cols.index(n) for n in names]]

    def auto_preprocessing(self, X, sparse_threshold=0.01):
        """Rows in the form the service's model was trained on.

        The data manager encodes the rows (categories, booleans, dates), then the preprocessing of the
        last training is applied (one-hot columns, gaps filled, for the "auto" stage).

        Parameters
        ----------
        X : pandas.DataFrame or array-like
            Rows in the user's form, with the feature columns of the build.
        sparse_threshold : float, default=0.01
            The result becomes a sparse matrix when the share of non-zero cells is below this;
            None keeps it dense.

        Returns
        -------
        X : numpy.ndarray or scipy.sparse matrix
            The encoded rows.

        Raises
        ------
        ValueError
            When a feature column of the build is missing.
        """
        info = self.preprocessing_info or {}
        layout = info.get("layout")
        if layout is None:
            return self._to_stored(X)
        out = self.data_manager.transform_for_model(X, layout)
        return _maybe_sparse(out, sparse_threshold) if isinstance(out, np.ndarray) else out

    def _model_rows(self, X):
        """Rows in the user's form encoded for the trained model, in the form (dense or
        sparse) it was trained on."""
        out = self.auto_preprocessing(X, sparse_threshold=None)
        if isinstance(out, np.ndarray):
            out = _as_form(out, bool((self.preprocessing_info or {}).get("sparse")))
        return out

    def _prepare_encoded_data(self, X, y, weights, params, calc_replacements=False, model=None,
                              model_params=None, **kwargs):
        """Encodes coreset rows for training with the data manager's layout of the
        preprocessing stage ("auto": one-hot columns and gaps filled; "user": the user's
        columns), or with the layout of `preprocessing_params` when that was fitted before, so
        later rows match. Without a stage the rows stay as stored.

        For a classifier the class labels become codes 0 .. k-1 (the model libraries want
        them so); the labels are kept in the result's "classes". Rows of a class the fitted
        labels do not hold are left out (the first item of "data" lists the rows kept)."""
        prep = kwargs.get("preprocessing_params")
        prep = prep if isinstance(prep, PreprocessingParams) else None
        if prep is not None and prep.is_fitted:
            stage, layout = prep.stage, prep.layout
        else:
            stage = (params or {}).get("preprocessing_stage")
            layout = None
        info = PreprocessingParams.from_dict(prep.to_dict() if prep is not None else None)
        rows = np.arange(X.shape[0] if hasattr(X, "shape") else len(X))
        if not len(rows):
            # every model class is refused empty data (some libraries would fit on nothing)
            raise ValueError(f"Can't fit on empty data! Check that the coreset contains data. "
                             f"Given X: {np.asarray(X)} with shape: {np.shape(X)}")
        if y is not None and self._encodes_labels(model):
            # rows read from the store (refinement, resampling) name classes as coresets do
            to_user = getattr(self.data_manager, "targets_to_user", None)
            y = to_user(y) if to_user is not None else y
            if info.classes is None:
                info.classes = _class_labels(y)
            y, keep = _label_codes(y, info.classes)
            if not keep.all():
                rows = np.flatnonzero(keep)
                X, y = take_rows(X, rows), y[rows]
                weights = take_rows(weights, rows)
        result = {"model_params": model_params}
        if stage not in ("auto", "user"):
            info.stage = stage
            result.update(data=(rows, X, y, weights), preprocessing_info=info.to_dict())
            return result
        dm = self.data_manager
        if layout is None:
            layout = dm.model_layout(stage, info)
        encoded = dm.transform_for_model(X, layout, encoded=True)
        if isinstance(encoded, np.ndarray):
            if info.sparse is not None and prep is not None and prep.is_fitted:
                # rows for a fitted model (refinement, resampling) take the form it was
                # trained on, whatever their own share of zeros
                encoded = _as_form(encoded, info.sparse)
            else:
                encoded = _maybe_sparse(encoded, kwargs.get("sparse_threshold"))
        info.stage, info.layout = stage, layout
        info.sparse = _is_sparse(encoded)
        result.update(data=(rows, encoded, y, weights), preprocessing_info=info.to_dict())
        return result

    def _encodes_labels(self, model=None):
        """Whether targets reach the model as class codes: a classification service training
        a classifier."""
        if not self.is_classification:
            return False
        return _is_classifier(model if model is not None else getattr(self, "model_cls", None))

    @property
    def classes_(self):
        """The class labels of the trained classifier, in the order of the columns of
        `predict_proba` (None before `fit`, or for a model that is not a classifier)."""
        classes = (self.preprocessing_info or {}).get("classes")
        if classes is None:
            return None
        if len({type(c) for c in classes}) > 1:
            # labels of mixed types keep their types (2 stays an integer beside 1.5 or 'a')
            out = np.empty(len(classes), dtype=object)
            out[:] = list(classes)
            return out
        # integer classes in their type (uint64 classes 0 .. 2 stay uint64)
        classes_type = getattr(self.data_manager, "_classes_type", None)
        return labels_array(classes, classes_type() if classes_type is not None else None)

    def _decode_labels(self, codes):
        classes = self.classes_
        if classes is None:
            return codes
        codes = np.asarray(codes)
        if codes.dtype.kind == "f":
            codes = codes.astype(np.int64)
        return classes[codes]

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


def _not_features(dm, names):
    """What the build's other columns among `names` are, for the message refusing them."""
    roles = {}
    for role, what in (("_target_name", "the target (change targets with update_targets)"),
                       ("_index_name", "the index column (`indices` name the samples)"),
                       ("_seq_label", "the sequence column (a sample's sequence value places "
                                      "it in its chunk and cannot change)")):
        name = getattr(dm, role, lambda: None)()
        if name is not None and name in names:
            roles[name] = what
    if not roles:
        return ""
    return "; " + "; ".join(f"{n!r} is {w}" for n, w in roles.items()) + \
        ". Leave these columns out of X"


def _maybe_sparse(X, sparse_threshold):
    """`X` as a sparse matrix when its share of non-zero cells is below `sparse_threshold`."""
    if sparse_threshold is None or not isinstance(X, np.ndarray) or not X.size:
        return X
    if np.count_nonzero(X) / X.size < float(sparse_threshold):
        from scipy import sparse

        return sparse.csr_matrix(X)
    return X


def _is_sparse(X):
    from scipy import sparse

    return bool(sparse.issparse(X))


def _as_form(X, sparse_form):
    """`X` as a CSR matrix when `sparse_form`, else as it is. A dense array turned sparse
    keeps only its non-zero cells, as the training matrix did."""
    if not sparse_form or _is_sparse(X):
        return X
    from scipy import sparse

    return sparse.csr_matrix(X)


def _is_classifier(model):
    """Whether a model (an instance or a class) is a classifier."""
    if model is None:
        return False
    if isinstance(model, type):
        if getattr(model, "_estimator_type", None) == "classifier":
            return True
        return model.__name__.endswith("Classifier")
    from sklearn.base import is_classifier

    try:
        return bool(is_classifier(model))
    except Exception:
        return type(model).__name__.endswith("Classifier")


def _class_labels(y):
    """The distinct labels of `y` in ascending order, as plain scalars (labels of mixed types
    are ordered by their type name, then their value)."""
    values = pd.unique(pd.Series(np.asarray(y).ravel()))
    try:
        ordered = sorted(values)
    except TypeError:
        ordered = sorted(values, key=lambda v: (type(v).__name__, v))
    return [json_scalar(v) for v in ordered]


def _label_codes(y, classes):
    """(codes of `y` in `classes`, mask of the rows whose label is one of them)."""
    codes = pd.Index(classes, dtype=object).get_indexer(
        pd.Series(np.asarray(y).ravel(), dtype=object))
    codes = np.asarray(codes, dtype=np.int64)
    return codes, codes >= 0
