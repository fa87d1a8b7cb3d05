"""core helpers helpers."""

import numpy as np

from quilmarest.core.numpy_extra import match_ids, take_rows




def align_arrays_by_key(ref_arrays, arrays):
    """Align `arrays` to the keys of `ref_arrays`.

    `ref_arrays[0]` and `arrays[0]` hold keys (sample indexes); the other members are
    row-aligned with their key array or None. Returns the pair
    (ref_arrays restricted to the keys both hold,
     arrays restricted to those keys and reordered into the order of `ref_arrays[0]`).
    A key repeated in `arrays[0]` is matched with its first occurrence.
    """
    ref_keys = np.asarray(ref_arrays[0])
    keys = np.asarray(arrays[0])
    if keys.size == 0 or ref_keys.size == 0:
        found = np.zeros(ref_keys.shape[0], dtype=bool)
        idx = np.zeros(0, dtype=np.intp)
    elif keys.dtype.kind in "OUS" or ref_keys.dtype.kind in "OUS":
        found, idx = match_ids(ref_keys, keys)  # text keys: by hashing
    else:
        sorter = np.argsort(keys, kind="stable")
        pos = np.searchsorted(keys, ref_keys, sorter=sorter)
        pos = np.minimum(pos, keys.shape[0] - 1)
        cand = sorter[pos]
        found = keys[cand] == ref_keys
        idx = cand[found]
    ref_out = tuple(take_rows(a, found) for a in ref_arrays)
    out = tuple(take_rows(a, idx) for a in arrays)
    return ref_out, out


def aggregate_children(X, w):
    """Merge equal rows of `X`, summing their weights.

    Returns (selection, weights): the position of the first row of each group, in the order
    the groups first appear, and the summed weight of each group. Missing cells (NaN) compare
    equal to each other here, so rows that differ only where both are missing merge.
    """
    X = np.asarray(X)
    w = np.asarray(w, dtype=float)
    n = X.shape[0]
    if n == 0:
        return np.zeros(0, dtype=np.intp), np.zeros(0, dtype=float)
    keys = X.reshape(n, -1)
    import pandas as pd

    codes = pd.DataFrame(keys).groupby(list(range(keys.shape[1])), dropna=False, sort=False).ngroup()
    codes = codes.to_numpy()
    _, first = np.unique(codes, return_index=True)
    weights = np.bincount(codes, weights=w, minlength=first.shape[0])
    order = np.argsort(first, kind="stable")
    return first[order], weights[order]
