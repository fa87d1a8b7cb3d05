"""core common helpers."""

import numpy as np


def to_ndarray(arr, dtype=None):
    """Convert lists, tuples, data frames and series to a NumPy array; None stays None."""
    if arr is None:
        return None
    if hasattr(arr, "to_numpy"):
        arr = arr.to_numpy()
    return np.asarray(arr, dtype=dtype)


def weight_processing(w, w_build=None, sum_orig_weights=None, n_represents=None, *, y=None,
                      class_weight=None, is_classification=False, inverse_class_weight=True):
    """Coreset weights as a float array, ready for training.

    For classification with `class_weight` (class -> factor) and `inverse_class_weight` true
    the weights are divided by the factor of each sample's class (classes without a factor
    keep theirs); otherwise they are returned as they are. A non-positive factor is refused.
    """
    if w is None:
        return None
    w = np.asarray(w, dtype=float)
    if not (is_classification and class_weight and inverse_class_weight) or y is None:
        return w
    if not isinstance(class_weight, dict):
        return w
    y = np.asarray(y).ravel()
    if y.shape[0] != w.shape[0]:
        raise ValueError(f"{w.shape[0]} weights given for {y.shape[0]} targets")
    if y.size == 0:
        return w
    classes, inverse = np.unique(y, return_inverse=True)
    factors = np.array([float(class_weight.get(c.item() if hasattr(c, "item") else c, 1.0))
                        for c in classes])
    if (factors <= 0).any() or not np.isfinite(factors).all():
        raise ValueError("class_weight factors must be positive numbers")
    return w / factors[inverse.ravel()]
