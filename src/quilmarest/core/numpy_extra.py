"""core numpy_extra helpers."""

import numpy as np
import pandas as pd


def filter_missing_and_inf(arr):
    """Return `arr` (1-d) without missing values (None, NaN, NaT) and without +/- infinity."""
    if arr is None:
        return arr
    arr = np.asarray(arr)
    if arr.size == 0:
        return arr
    if arr.dtype.kind in "fc":
        return arr[np.isfinite(arr)]
    if arr.dtype.kind in "iub":
        return arr
    keep = ~pd.isna(arr)
    if arr.dtype.kind == "O":
        # Object arrays may still carry float infinities.
        keep &= ~pd.Series(arr.ravel()).isin([np.inf, -np.inf]).to_numpy().reshape(arr.shape)
    return arr[keep]
