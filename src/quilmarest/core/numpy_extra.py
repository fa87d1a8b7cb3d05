"""core numpy_extra helpers."""

import numpy as np


def delete_and_shift(arr, indices):
    """Remove the given positions from arr; later elements shift left."""
    return np.delete(np.asarray(arr), np.asarray(indices, dtype=int))


def expand_and_select(arr, indices):
    """Take the elements of arr at the given positions."""
    return np.asarray(arr)[np.asarray(indices, dtype=int)]


def filter_missing_and_inf(arr):
    """The values of arr without missing (None/NaN) and infinite values."""
    arr = np.asarray(arr)
    if arr.dtype.kind in "fc":
        return arr[np.isfinite(arr)]
    if arr.dtype.kind == "O":
        import pandas as pd

        keep = ~pd.isna(arr)
        numeric = pd.to_numeric(pd.Series(arr), errors="coerce").to_numpy(dtype=float)
        keep &= ~np.isinf(numeric)
        return arr[keep]
    return arr


def isin_select(arr, values):
    """Positions of arr whose element is among values."""
    return np.nonzero(np.isin(arr, values))[0]
