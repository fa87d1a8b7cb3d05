"""core numpy_extra helpers."""

import operator

import numpy as np
import pandas as pd

from quilmarest.core._chunkwork import text_distinct as _text_distinct
from quilmarest.core._chunkwork import text_isin as _text_isin
from quilmarest.core._chunkwork import text_positions as _text_positions
from quilmarest.core._native import distinct_narrow as _distinct_narrow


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


def delete_and_shift(arr, indices):
    """Positions `arr` that are not among `indices`, each shifted down by the number of
    `indices` below it: positions counted among the entries that `indices` drops."""
    arr = np.asarray(arr)
    if arr.size == 0:
        return arr.astype(np.int64, copy=False).ravel()
    arr = arr.astype(np.int64, copy=False).ravel()
    dropped = unique(np.asarray(indices, dtype=np.int64).ravel())
    if dropped.size == 0:
        return arr
    kept = arr[~members(arr, dropped)]
    return kept - np.searchsorted(dropped, kept, side="left")


def take_rows(arr, sel):
    """Rows `sel` of an array or data frame (None stays None)."""
    if arr is None:
        return None
    if hasattr(arr, "iloc"):
        return arr.iloc[sel]
    return np.asarray(arr)[sel]


def match_ids(sel_idxs, orig_idxs):
    """For every entry of sel_idxs, whether orig_idxs holds it and at which position
    (the first one for a repeated key). O((n + m) log m); text by hashing, O(n + m)."""
    sel = np.asarray(sel_idxs).ravel()
    orig = np.asarray(orig_idxs).ravel()
    if sel.size == 0 or orig.size == 0:
        return np.zeros(sel.shape[0], dtype=bool), np.zeros(0, dtype=np.intp)
    if _hashed(sel, orig):
        return _match_hashed(sel, orig)
    sorter = np.argsort(orig, kind="stable")
    pos = np.searchsorted(orig, sel, sorter=sorter)
    pos = np.minimum(pos, orig.shape[0] - 1)
    cand = sorter[pos]
    found = orig[cand] == sel
    return found, cand[found]


def _match_hashed(sel, orig):
    """`match_ids` of text or other object ids by hash tables (natively for texts, else
    pandas, where the longer side is first cut to the values the shorter one holds)."""
    sel, orig = sel.astype(object, copy=False), orig.astype(object, copy=False)
    pos = _text_positions(sel, orig)
    if pos is not None:
        hit = pos >= 0
        return hit, pos[hit].astype(np.intp, copy=False)
    n = sel.size
    picked = cand = None
    if n > orig.size:
        picked = np.flatnonzero(pd.Series(sel, dtype=object, copy=False).isin(orig))
        sel = sel[picked]
    elif orig.size > n:
        cand = np.flatnonzero(pd.Series(orig, dtype=object, copy=False).isin(sel))
        orig = orig[cand]
    codes, uniq = pd.factorize(orig, use_na_sentinel=False)
    first = np.empty(len(uniq), dtype=np.intp)
    first[codes[::-1]] = np.arange(len(codes), dtype=np.intp)[::-1]
    at = pd.Index(uniq, dtype=object).get_indexer(pd.Index(sel, dtype=object))
    hit = at >= 0
    pos = first[at[hit]]
    if cand is not None:
        pos = cand[pos]
    if picked is None:
        return hit, pos
    found = np.zeros(n, dtype=bool)
    found[picked[hit]] = True
    return found, pos


def expand_and_select(*arrays, sel_idxs, orig_idxs):
    """Rows of `arrays` (each row-aligned with `orig_idxs`, or None) re-ordered to follow
    `sel_idxs`; a requested index that `orig_idxs` does not hold is left out, a repeated one
    repeats its row. Returns a list."""
    _, take = match_ids(sel_idxs, orig_idxs)
    return [take_rows(a, take) for a in arrays]


def isin_select(*arrays, idxs, test_idxs, return_index=False):
    """Keep the entries of `arrays` (each aligned with `idxs`) whose index is in `test_idxs`,
    in their order. Returns the tuple of kept arrays, and with `return_index` the pair
    (kept arrays, kept idxs)."""
    idxs_arr = np.asarray(idxs)
    test = np.asarray(test_idxs).ravel()
    if idxs_arr.size and test.size:
        flat = idxs_arr.ravel()
        if flat.dtype.kind in "iu" and test.dtype.kind == flat.dtype.kind:
            keep = members(flat, distinct(test))
        else:
            keep = id_mask(flat, test)
    else:
        keep = np.zeros(idxs_arr.size, dtype=bool)
    kept = tuple(take_rows(a, keep) for a in arrays)
    if return_index:
        return kept, idxs_arr.ravel()[keep]
    return kept


def check_same_length(*arrays, allow_None=False):
    """Check that the given arrays (anything with a length) have the same number of rows.

    None is accepted and left out of the comparison when `allow_None` is true, refused
    otherwise. Returns True; raises ValueError on a mismatch."""
    lengths = []
    for i, arr in enumerate(arrays):
        if arr is None:
            if not allow_None:
                raise ValueError(f"Argument {i} is None")
            continue
        shape = getattr(arr, "shape", None)
        lengths.append(shape[0] if shape is not None and len(shape) > 0 else len(arr))
    if len(set(lengths)) > 1:
        raise ValueError(f"Arrays must have the same length, got lengths {lengths}")
    return True


def distinct(arr):
    """Sorted distinct values of a 1-d array (integers by one sort, much faster than hashing
    for large arrays)."""
    a = np.asarray(arr).ravel()
    if a.dtype.kind == "O" and a.size > 1:
        first = _text_distinct(a)  # texts: hashed, then sorted natively
        if first is not None:
            return a[first]
    if a.dtype.kind not in "iub" or a.size < 2:
        return unique(a)
    if (a[1:] > a[:-1]).all():  # already sorted and distinct (ids read back in key order)
        return a.copy()
    # ids of several nodes laid end to end are sorted runs: the stable sort merges them
    a = np.sort(a, kind="stable")
    keep = np.empty(a.size, dtype=bool)
    keep[0] = True
    np.not_equal(a[1:], a[:-1], out=keep[1:])
    return a[keep]


# widest range of integers coded by counts rather than by sorting
_NARROW_RANGE = 1 << 16


def distinct_ints(a, codes=True):
    """(sorted distinct values, position of every entry among them as int64) of a 1-d array,
    as NumPy's unique with return_inverse gives them (without `codes`, the values alone);
    integers of a narrow range (class labels) by counts rather than by sorting."""
    a = np.asarray(a).ravel()
    if a.dtype.kind in "iu" and a.size:
        got = _distinct_narrow(a, _NARROW_RANGE, codes)
        if got is not None:
            return got
    if not codes:
        return unique(a)
    values, inverse = np.unique(a, return_inverse=True)
    return values, inverse.astype(np.int64).ravel()


def distinct_counts(a):
    """(sorted distinct values, entries of each as int64) of an array, as NumPy's unique with
    return_counts gives them; integers of a narrow range by counts rather than by sorting."""
    a = np.asarray(a).ravel()
    if a.dtype.kind in "iu" and a.size:
        got = _distinct_narrow(a, _NARROW_RANGE, False, True)
        if got is not None:
            return got
    return np.unique(a, return_counts=True)


def members(arr, keys):
    """Mask of the entries of `arr` (1-d) that are among `keys`, given sorted and distinct
    (as `distinct` makes them): one binary search per entry."""
    a = np.asarray(arr).ravel()
    k = np.asarray(keys).ravel()
    if not a.size or not k.size:
        return np.zeros(a.size, dtype=bool)
    if a.dtype.kind not in "iu" or k.dtype.kind != a.dtype.kind:
        return id_mask(a, k)
    pos = np.searchsorted(k, a)
    np.minimum(pos, k.size - 1, out=pos)
    return k[pos] == a


def unique(arr, return_counts=False):
    """Sorted distinct values of a 1-d array, and with `return_counts` the pair
    (distinct values, occurrence counts). Always by sorting: NumPy's hashing form (2.3 and
    later) aborts the process when the interpreter ends a thread inside it at the program's
    end."""
    values, counts = np.unique(np.asarray(arr).ravel(), return_counts=True)
    return (values, counts) if return_counts else values


def argisin(a, b, assume_unique=False):
    """Positions, ascending, of the entries of `a` whose values occur in `b`."""
    return np.flatnonzero(id_mask(a, b))


def setdiff(a, b):
    """Sorted distinct values of `a` that are not in `b` (NumPy's setdiff1d, by sorting)."""
    a = distinct(a)
    b = np.asarray(b).ravel()
    if not a.size or not b.size:
        return a
    return a[~id_mask(a, b)]


def concat_rows(arrays):
    """`np.concatenate` of row blocks (axis 0) that keeps integers exact: blocks of signed
    integers beside uint64 ones (whose values NumPy would make floats, as where the classes'
    type went from one to the other) join in int64 or uint64, the one that holds them all;
    as NumPy does where neither does."""
    arrays = list(arrays)
    if len(arrays) > 1 and all(isinstance(a, np.ndarray) for a in arrays):
        wide = _joint_int_type(arrays)
        if wide is not None and wide.kind in "iu":
            arrays = [a.astype(wide, copy=False) for a in arrays]
    return np.concatenate(arrays, axis=0)


def _joint_int_type(arrays):
    """int64 or uint64, whichever holds every value of integer arrays that NumPy would join
    as floats (signed beside uint64), or object (Python's integers) where neither does; None
    where NumPy joins them exactly."""
    if not all(a.dtype.kind in "iu" for a in arrays) or \
            np.result_type(*{a.dtype for a in arrays}).kind != "f":
        return None
    full = [a for a in arrays if a.size]
    lo = min((int(a.min()) for a in full), default=0)
    hi = max((int(a.max()) for a in full), default=0)
    wide = int_type_holding(lo, hi, np.int64)
    return np.dtype(object) if wide is None else wide


def union(a, b):
    """Sorted distinct values of `a` and `b` together (NumPy's union1d, by sorting). Integers
    stay exact: int64 beside uint64 (which NumPy would make floats) in the one of the two
    that holds them all, or as Python's integers where neither does (-1 beside 2**64-1)."""
    a, b = np.asarray(a).ravel(), np.asarray(b).ravel()
    wide = _joint_int_type([a, b])
    if wide is not None:
        a, b = a.astype(wide), b.astype(wide)
    return distinct(np.concatenate([a, b]))


def _hashed(a, b):
    """Whether a membership test of `a` among `b` goes by hashing: text, bytes or mixed
    (object) values on either side, which NumPy compares pair by pair."""
    return a.dtype.kind in "OUS" or b.dtype.kind in "OUS"


def id_mask(arr, keys):
    """Mask (of the shape of `arr`) of the entries of `arr` that are among `keys`, as NumPy's
    isin gives it: numbers by sorting the keys (integers compared exactly, signed with 64-bit
    unsigned ones too), texts by one native hash table, other objects by one of pandas; never
    one comparison per pair."""
    a, k = np.asarray(arr), np.asarray(keys)
    if not _hashed(a, k):
        return _sorted_mask(a, k)
    flat, k = a.ravel(), k.ravel()
    if not flat.size or not k.size:
        return np.zeros(a.shape, dtype=bool)
    flat, k = flat.astype(object, copy=False), k.astype(object, copy=False)
    hit = _text_isin(flat, k)
    if hit is not None:
        return hit.reshape(a.shape)
    hit = pd.Series(flat, dtype=object, copy=False).isin(k).to_numpy(dtype=bool)
    missing = pd.isna(flat)
    if missing.any():
        # pandas matches any missing value to any other; NumPy compares by ==, where None is
        # None and NaN, NaT and NA equal nothing
        none_key = np.equal(k[pd.isna(k)], None).any()
        hit = hit.copy()
        hit[missing] = none_key & np.equal(flat[missing], None).astype(bool)
    return hit.reshape(a.shape)


def _sorted_mask(a, k):
    """`id_mask` of numbers: one sort of the keys and a binary search per entry."""
    flat, k = a.ravel(), k.ravel()
    if not flat.size or not k.size:
        return np.zeros(a.shape, dtype=bool)
    if flat.dtype.kind in "iu" and k.dtype.kind in "iu" and \
            np.result_type(flat.dtype, k.dtype).kind == "f":
        # int64 beside uint64: the keys the entries' type cannot hold match nothing
        info = np.iinfo(flat.dtype)
        k = k[(k >= info.min) & (k <= info.max)].astype(flat.dtype)
        if not k.size:
            return np.zeros(a.shape, dtype=bool)
    keys = np.sort(k)
    pos = np.searchsorted(keys, flat)
    np.minimum(pos, keys.size - 1, out=pos)
    return (keys[pos] == flat).reshape(a.shape)


def labels_array(values, dtype=None):
    """An array of plain labels of one type; integers in a type that holds them all: `dtype`
    (the classes' type) where it does, else the one NumPy takes, uint64 for those of 2**63
    and above beside 0 (where NumPy would take floats), or kept as Python's integers where no
    integer type does (-1 beside 2**64-1), never as floats that merge them; integers beside
    fractions that the floats do not hold exactly (`not_held_exactly`: 2**53+1 beside 0.5,
    Python's or NumPy's) stay the numbers given."""
    arr = np.asarray(values)
    is_int = [isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_))
              for v in values] if arr.dtype.kind == "f" else []
    if any(is_int) and not all(is_int):
        given = np.empty(len(is_int), dtype=object)
        given[:] = list(values)
        if not_held_exactly(arr.dtype, given[np.asarray(is_int)]).any():
            return given
    if arr.dtype.kind == "f" and len(values) and all(is_int):
        ints = [int(v) for v in values]
        wide = int_type_holding(min(ints), max(ints))
        if wide is None:
            out = np.empty(len(ints), dtype=object)
            out[:] = ints
            return out
        arr = np.asarray(ints, dtype=np.uint64 if wide == np.uint64 else np.int64)
    if dtype is not None and arr.dtype.kind in "iu" and np.dtype(dtype).kind in "iu" and \
            arr.dtype != dtype and arr.size and \
            int_type_holding(int(arr.min()), int(arr.max()), dtype) == np.dtype(dtype):
        return arr.astype(dtype)
    return arr


def holding_type(dtype, new, held=None, promote=False):
    """The type that values of `dtype` take to hold `new` too: the one rule by which class
    labels (and targets, and the stores' columns of them) widen wherever they are kept.

    Integers beside integers go by the values: `held`, the values of `dtype` kept (an array,
    or their (lowest, highest) pair; None counts the whole range of `dtype`), and `new`
    (values: the range they hold, so 0 and 1 of int64 beside uint64 need no other type; or a
    type: its whole range). `dtype` itself where it holds them all; else the narrowest integer
    type at least as wide as `dtype` that does (int64 for uint64 classes 0 .. 2 given -1,
    uint64 for int64 classes 0 .. 2 given 2**63, int16 for uint8 classes up to 255 given -1);
    None where no integer type does (-1 beside 2**64-1, 2**63 beside -1), where NumPy would
    take floats that merge distinct labels, or with `promote` NumPy's floats (targets that
    are no classes). Other types widen as NumPy promotes them (a fraction on integers takes
    floats), or stay `dtype` where NumPy has no common type; where they take floats beside
    integers, the floats must hold every integer exactly (float(v) == v: 2**53 and 3 are
    held, 2**53+1 is not; integers known by their (lowest, highest) pair or by their type,
    all of them within +-2**53 in float64), else None, or with `promote` NumPy's floats."""
    dtype = np.dtype(dtype)
    if isinstance(new, (np.dtype, type, str)):
        new_type, values = np.dtype(new), None
    else:
        values = np.asarray(new)
        new_type = values.dtype
    if dtype.kind in "iu" and new_type.kind in "iu":
        if values is None:
            span = (int(np.iinfo(new_type).min), int(np.iinfo(new_type).max))
        elif values.size:
            span = (int(values.min()), int(values.max()))
        else:
            return dtype
        kept = _int_span(dtype, held)
        lo, hi = span if kept is None else (min(span[0], kept[0]), max(span[1], kept[1]))
        wide = int_type_holding(lo, hi, dtype)
        if wide is None and promote:
            return np.result_type(dtype, new_type)
        return wide
    try:
        wide = np.result_type(dtype, new_type)
    except TypeError:
        return dtype
    if wide.kind == "f" and not promote and not (
            _floats_hold(wide, dtype, held) and _floats_hold(wide, new_type, values)):
        return None
    return wide


def _floats_hold(floats, dtype, values=None):
    """Whether the floating-point type `floats` holds exactly every integer of `dtype` among
    `values` (an array: each of them; their (lowest, highest) pair; None: the type's whole
    range). True for other types."""
    if dtype.kind not in "iu":
        return True
    if isinstance(values, np.ndarray):
        return not not_held_exactly(floats, values).any()
    span = _int_span(dtype, values)
    exact = 2 ** (np.finfo(floats).nmant + 1)
    return span is None or (-exact <= span[0] and span[1] <= exact)


def not_held_exactly(floats, ints):
    """Mask of the integers `ints` (a 1-d array) that the floating-point type `floats` does
    not hold exactly (float(v) != v): those whose float is another number (2**53+1 in
    float64, 2**64-1 taking 2**64). `ints` is an integer array, or objects: Python's integers
    of any size and NumPy's alike, each compared as the whole number it is (never in
    floats), beside floats, which are held as they are."""
    ints = np.asarray(ints).ravel()
    out = np.zeros(ints.shape, dtype=bool)
    if ints.dtype.kind not in "iuO" or not ints.size:
        return out
    # within +-2**(mantissa bits + 1) every integer is held; beyond, the float read back
    exact = 2 ** (np.finfo(floats).nmant + 1)
    if ints.dtype.kind == "O":
        with np.errstate(invalid="ignore"):  # NaN among floats
            big = np.flatnonzero(((ints > exact) | (ints < -exact)).astype(bool))
        if big.size:
            out[big] = _objects_off(np.dtype(floats).type)(ints[big]).astype(bool)
        return out
    info = np.iinfo(ints.dtype)
    if -exact <= int(info.min) and int(info.max) <= exact:
        return out
    beyond = ints > exact
    if ints.dtype.kind == "i":
        beyond |= ints < -exact
    big = np.flatnonzero(beyond)
    if big.size:
        got = ints[big].astype(floats)
        inside = (got >= float(int(info.min))) & (got < float(int(info.max) + 1))
        back = np.zeros(big.size, dtype=ints.dtype)
        back[inside] = got[inside].astype(ints.dtype)
        out[big] = ~inside | (back != ints[big])
    return out


def _objects_off(floats):
    """Per object beyond the floats' exact range: whether the floating-point scalar type
    `floats` takes the integer it is for another number (Python's and NumPy's integers as
    Python's, compared exactly; past the floats' range, none holds it); floats are held."""
    def off(value):
        try:
            whole = operator.index(value)
        except TypeError:
            return False
        try:
            return int(floats(whole)) != whole
        except OverflowError:
            return True
    return np.frompyfunc(off, 1, 1)


def _int_span(dtype, held):
    """(lowest, highest) of the integers `held` of type `dtype` (the type's whole range for
    None; None for no values)."""
    if held is None:
        info = np.iinfo(dtype)
        return int(info.min), int(info.max)
    if isinstance(held, tuple):
        return int(held[0]), int(held[1])
    held = np.asarray(held)
    if not held.size:
        return None
    return int(held.min()), int(held.max())


def int_type_holding(lo, hi, at_least=None):
    """The narrowest integer type holding the whole numbers `lo`..`hi` (of one width, the
    signed type first), `at_least` itself where it holds them, else one no narrower than it;
    None where none does."""
    if at_least is not None:
        at_least = np.dtype(at_least)
        info = np.iinfo(at_least)
        if info.min <= lo and hi <= info.max:
            return at_least
    for wide in INT_TYPES:
        info = np.iinfo(wide)
        if (at_least is None or wide.itemsize >= at_least.itemsize) and \
                info.min <= lo and hi <= info.max:
            return wide
    return None


INT_TYPES = [np.dtype(t) for t in (np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32,
                                   np.int64, np.uint64)]
