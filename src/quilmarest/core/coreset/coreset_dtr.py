"""core coreset coreset_dtr helpers."""


def fast_1dim_unique(arr):
    """Sorted distinct values of a one-dimensional array."""
    import numpy as np

    return np.unique(np.asarray(arr).ravel())
