"""core helpers helpers."""

import numpy as np


def align_arrays_by_key(keys, arrays):
    """Align `arrays` (first item: their key array) to the order of `keys[0]`.

    Returns (keys, aligned arrays): the aligned rows are those whose key is in keys[0],
    ordered as keys[0] holds them; None arrays stay None.
    """
    base = np.asarray(keys[0])
    ind = np.asarray(arrays[0])
    sorter = np.argsort(ind, kind="stable")
    found = np.searchsorted(ind, base, sorter=sorter)
    found = np.clip(found, 0, max(len(ind) - 1, 0))
    order = sorter[found] if len(ind) else np.zeros(0, dtype=int)
    hit = ind[order] == base if len(ind) else np.zeros(len(base), dtype=bool)
    order = order[hit]
    aligned = tuple(None if a is None else np.asarray(a)[order] for a in arrays)
    return keys, aligned
