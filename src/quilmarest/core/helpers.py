"""core helpers helpers."""

import numpy as _np


def align_arrays_by_key(keys, arrays):
    """Reorder `arrays` to the order of the reference keys.

    `keys` is a tuple whose first item holds the reference keys; `arrays` is a tuple whose first
    array holds the keys of its rows. Returns (keys, aligned arrays): the rows whose key is among
    the reference keys, in the reference order; None arrays stay None.
    """
    ref = _np.asarray(keys[0])
    own = _np.asarray(arrays[0])
    order = _np.argsort(own, kind="stable")
    pos = _np.searchsorted(own, ref, sorter=order)
    pos = _np.clip(pos, 0, max(len(own) - 1, 0))
    found = own[order[pos]] == ref if len(own) else _np.zeros(len(ref), bool)
    take = order[pos[found]]
    out = tuple(None if a is None else
                (a.iloc[take] if hasattr(a, "iloc") else _np.asarray(a)[take]) for a in arrays)
    return tuple(None if k is None else _np.asarray(k)[found] for k in keys), out
