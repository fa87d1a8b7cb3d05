"""core common helpers."""

import numpy as np


def to_ndarray(arr, dtype=None):
    """Convert lists, tuples, data frames and series to a NumPy array; None stays None."""
    if arr is None:
        return None
    if hasattr(arr, "to_numpy"):
        arr = arr.to_numpy()
    return np.asarray(arr, dtype=dtype)


def weight_processing(w, w_build=None, sum_orig_weights=None, n_represents=None):
    """Coreset weights as a float array; without further information they are returned as given."""
    return None if w is None else np.asarray(w, dtype=float)
