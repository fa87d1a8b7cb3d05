"""Preprocessing of the data managers: feature typing, categorical codes, checks of incoming
batches, gap filling and the transform of rows into model input.

Stored rows hold one float column per feature: numbers as they are, booleans as 0/1,
date-times as seconds since the epoch and categorical values as codes (positions in the
feature's list of known categories, which only grows, so a code never changes meaning).
Missing cells stay NaN in storage. A *layout* (a JSON-ready dictionary) fixes how stored rows
become model input for one training: the categories one-hot encoded, the fill value of every
feature and the output columns; the same layout turns the user's raw rows into the same
columns at prediction time.
"""

import datetime
import decimal
import warnings
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd

from quilmarest.core import _native
from quilmarest.core._chunkwork import text_faults
from quilmarest.core.numpy_extra import id_mask, unique

# The one-hot column of the values outside a feature's used categories (rare or unseen ones).
OTHER = "__quilmarest_other__"
# Code of a category unknown to a layout (never stored).
UNSEEN = -1.0

NUMERIC, BOOL, CATEGORICAL, DATETIME = "numeric", "bool", "categorical", "datetime"
_TEXT_DTYPES = {"category", "str", "string", "object", "text"}
_NUMERIC_INFERRED = {"integer", "floating", "mixed-integer-float", "decimal"}
_DATETIME_INFERRED = {"datetime", "datetime64", "date"}
_BOOL_MAP = {True: 1.0, False: 0.0}


def json_scalar(v):
    """A category value as a plain JSON-ready scalar."""
    if isinstance(v, np.generic):
        return v.item()
    return v


def _show(values, limit=5):
    values = list(values)
    more = ", ..." if len(values) > limit else ""
    return "[" + ", ".join(repr(json_scalar(v)) for v in values[:limit]) + more + "]"


def _distinct(s: pd.Series):
    """The distinct values of a series, in order; values that cannot be hashed (dicts,
    lists) are told apart by their text."""
    try:
        return s.unique()
    except TypeError:
        return list({repr(v): v for v in s.to_numpy(dtype=object)}.values())


# ---------------------------------------------------------------- feature typing

def infer_kind(series: pd.Series, field=None) -> str:
    """Kind of a feature column: from its declared field first, else from its values."""
    if field is not None and getattr(field, "categorical", False):
        return CATEGORICAL
    declared = str(getattr(field, "dtype", None) or "").lower()
    if declared and declared != "none":
        if declared in _TEXT_DTYPES:
            return CATEGORICAL
        if declared.startswith("bool"):
            return BOOL
        if declared.startswith("datetime"):
            return DATETIME
        try:
            if np.dtype(declared).kind in "iuf":
                return NUMERIC
        except TypeError:
            pass
        raise ValueError(f"Feature {field.name!r}: unknown dtype {field.dtype!r}")
    dt = series.dtype
    if pd.api.types.is_bool_dtype(dt):
        return BOOL
    if isinstance(dt, (pd.CategoricalDtype, pd.StringDtype)):
        # pandas says text: the values need not say it (a batch of gaps)
        return CATEGORICAL
    if pd.api.types.is_datetime64_any_dtype(dt):
        return DATETIME
    if pd.api.types.is_numeric_dtype(dt):
        return NUMERIC
    present = series.dropna()
    if not len(present):
        return NUMERIC
    inferred = pd.api.types.infer_dtype(present, skipna=True)
    if inferred == "boolean":
        return BOOL
    if inferred in _NUMERIC_INFERRED or inferred == "complex":
        return NUMERIC
    if inferred in _DATETIME_INFERRED:
        return DATETIME
    return CATEGORICAL


def type_column(name, series: pd.Series, field=None) -> dict:
    """The record of one feature column from its first batch: its kind, its dtype text, where the
    kind came from ("declared", "dtype" or "values") and whether it is still open (the batch
    held only gaps and no declaration or text dtype fixed it; it is stored as numeric gaps
    until a batch brings values)."""
    kind = infer_kind(series, field)
    declared = field is not None and (getattr(field, "categorical", False)
                                      or str(getattr(field, "dtype", None) or "") not in ("",
                                                                                            "None"))
    dt = series.dtype
    if declared:
        source = "declared"
    elif dt.kind in "bM" or isinstance(dt, (pd.CategoricalDtype, pd.StringDtype)) or \
            (pd.api.types.is_numeric_dtype(dt) and series.notna().any()):
        source = "dtype"
    else:
        source = "values"
    meta = {"name": name, "kind": kind, "dtype": str(getattr(field, "dtype", None) or dt),
            "from": source}
    if source == "values" and not series.notna().any():
        meta["open"] = True
    return meta


def settle_open_kinds(frame: pd.DataFrame, specs):
    """The specs with every open kind that this batch brings values for decided from them
    (the same list when none is)."""
    out = None
    for j, meta in enumerate(specs):
        if not meta.get("open"):
            continue
        s = frame.iloc[:, j]
        if not s.notna().any():
            continue
        out = out if out is not None else [dict(sp) for sp in specs]
        settled = {k: v for k, v in meta.items() if k != "open"}
        settled.update(kind=infer_kind(s), dtype=str(s.dtype), **{"from": "later values"})
        out[j] = settled
    return specs if out is None else out


def _declaration(fields, extra):
    """The data-parameters text that declares `fields` (FeatureField records) and `extra`
    (names whose kinds are guessed)."""
    shown = [f"FeatureField({f.name!r}, categorical=True)" if f.categorical else
             f"FeatureField({f.name!r}, dtype={f.dtype!r})" if f.dtype else repr(f.name)
             for f in fields] + [repr(c) for c in extra]
    if len(shown) > 6:
        shown = shown[:5] + ["..."]
    return "data_params={'features': [" + ", ".join(shown) + "], ...}"


def warn_undeclared(extra, fields):
    """The frame's columns left out because the data parameters declare the features."""
    warnings.warn(
        f"The data frame's column(s) {list(extra)} are not among the declared features and are "
        f"left out of the build. Declared features are the only features: to keep the others, "
        f"declare them too ({_declaration(fields, extra)}; a plain name keeps the guessed "
        f"kind), or drop them from the frame to silence this warning.", UserWarning, stacklevel=6)


def fixed_features(extra) -> str:
    """How to deal with columns a later batch brings that the first did not."""
    return (f"A service's features are fixed by its first batch: drop them with "
            f"df.drop(columns={list(extra)!r}), or build with all of them from the first batch "
            f"on (to choose the features and their kinds, declare them: data_params="
            f"{{'features': ['a', FeatureField('b', categorical=True)], ...}}).")


class KindError(ValueError):
    """A value that the kind of its feature column cannot hold."""


def complex_error(names=(), what=None):
    """The refusal of complex numbers in the named feature columns (or in `what`, such as
    "The target holds"): stored values are real, and a cast would drop the imaginary parts
    without a word."""
    if what is not None:
        return ValueError(f"{what} complex numbers, which quilmarest does not take: values "
                          f"must be real, and a cast would drop the imaginary part. Give real "
                          f"numbers (its .real or .imag part, or its magnitude np.abs(...)).")
    names = [json_scalar(n) for n in names]
    many = len(names) > 1
    z = str(names[0])
    return ValueError(
        f"Feature column{'s' if many else ''} {', '.join(repr(n) for n in names)} "
        f"hold{'' if many else 's'} complex numbers, which quilmarest does not take: features "
        f"must be real, and a cast would drop the imaginary part. Split each complex column "
        f"into two real columns, e.g. df[{z + '_real'!r}], df[{z + '_imag'!r}] = "
        f"df[{z!r}].to_numpy().real, df[{z!r}].to_numpy().imag (for a NumPy array X: "
        f"np.column_stack([X.real, X.imag])).")


def refuse_complex_dtypes(frame: pd.DataFrame, names=None):
    """Refuses a frame with complex columns, naming all of them (`names`: the columns' names,
    default the frame's own)."""
    found = [j for j, dt in enumerate(frame.dtypes) if getattr(dt, "kind", None) == "c"]
    if found:
        names = list(frame.columns) if names is None or len(names) != frame.shape[1] \
            else list(names)
        raise complex_error([names[j] for j in found])


def kind_origin(meta) -> str:
    """Where a feature's kind came from, and how to declare another, for kind errors."""
    name, kind = meta["name"], meta["kind"]
    source = meta.get("from", "values")
    if meta.get("open"):
        told = "Its kind is still open: every value taken in so far was missing."
    elif source == "declared":
        told = f"Its kind comes from its declaration in the data parameters ({meta['dtype']!r})."
    elif source == "dtype":
        told = (f"Its kind ({kind}) was taken from its pandas dtype ({meta['dtype']}) in the "
                f"first batch.")
    else:
        when = "the first batch that held any" if source == "later values" else "the first batch"
        told = (f"Its kind ({kind}) was guessed from its values in {when} ({meta['dtype']} "
                f"column).")
    return (f"{told} Declare its kind before the first build, e.g. "
            f"data_params={{'features': [FeatureField({name!r}, categorical=True), ...]}} for "
            f"text (or dtype='float64', 'bool', 'datetime64[ns]'); declared features are the "
            f"only features, so list the others too (a plain name keeps the guessed kind).")


def _numeric_column(name, s):
    if s.dtype.kind == "c":
        raise complex_error([name])
    if pd.api.types.is_numeric_dtype(s.dtype) and not pd.api.types.is_bool_dtype(s.dtype):
        v = s.to_numpy(dtype=np.float64, na_value=np.nan)
    else:
        v = pd.to_numeric(s, errors="coerce")
        if v.dtype.kind == "c":
            raise complex_error([name])
        v = v.to_numpy(dtype=np.float64, na_value=np.nan)
        bad = np.isnan(v) & s.notna().to_numpy()
        if bad.any():
            raise KindError(f"Feature {name!r} is numeric but holds values that are not "
                             f"numbers: {_show(_distinct(s[bad]))}")
    return v


def _bool_column(name, s):
    if pd.api.types.is_bool_dtype(s.dtype):
        return s.to_numpy(dtype=np.float64, na_value=np.nan)
    v = s.map(_BOOL_MAP).to_numpy(dtype=np.float64, na_value=np.nan)
    bad = np.isnan(v) & s.notna().to_numpy()
    if bad.any():
        raise KindError(f"Feature {name!r} is boolean but holds other values: "
                         f"{_show(_distinct(s[bad]))}")
    return v


def _datetime_column(name, s, fmt=None):
    if pd.api.types.is_datetime64_any_dtype(s.dtype):
        dt = s
    else:
        dt = pd.to_datetime(s, errors="coerce", format=fmt)
        bad = dt.isna().to_numpy() & s.notna().to_numpy()
        if bad.any():
            raise KindError(f"Feature {name!r} holds date-times and values that are not "
                             f"date-times: {_show(_distinct(s[bad]))}")
    if getattr(dt.dtype, "tz", None) is not None:
        dt = dt.dt.tz_convert("UTC").dt.tz_localize(None)
    ns = dt.to_numpy(dtype="datetime64[ns]")
    v = ns.astype(np.int64).astype(np.float64) / 1e9
    v[np.isnat(ns)] = np.nan
    return v


def category_values(s: pd.Series) -> pd.Series:
    """Values of a categorical column as plain objects (pandas categories unwrapped)."""
    if isinstance(s.dtype, pd.CategoricalDtype):
        return s.astype(object)
    return s


def _category_rows(s, known: pd.Index, learn: bool, name=None):
    """(each row's position among the column's distinct values, -1 for a gap; the distinct
    values' codes; known categories after this column). The distinct values are looked up among
    the known ones once; values unknown when not learning get the code UNSEEN. `name`: the
    feature's name (else the series')."""
    s = category_values(s)
    got = _arrow_string_rows(s)
    if got is not None:
        rows, distinct = got
    else:
        try:
            rows, distinct = pd.factorize(s, use_na_sentinel=True)
        except TypeError:
            raise ValueError(f"Feature {s.name!r} holds values that cannot be categories (such "
                             f"as {_unhashable_example(s)}); give numbers, text, booleans or "
                             f"date-times.") from None
    distinct = pd.Index(np.asarray(distinct, dtype=object), dtype=object)
    idx = known.get_indexer(distinct) if len(distinct) else np.zeros(0, dtype=np.int64)
    if learn and (idx < 0).any():
        _check_keepable(s, distinct[idx < 0])
        # categories are kept as JSON, whole: only text with no UTF-8 form is refused
        new = np.flatnonzero(idx < 0)
        refuse_unstorable_texts(np.asarray(distinct[new], dtype=object),
                                f"Feature {s.name if name is None else name!r} holds",
                                "feature value", nul_end=False,
                                rows=lambda k: int(np.flatnonzero(rows == new[k])[0]))
        # new values join in the order they first appear
        known = joined_categories(known, distinct[idx < 0])
        idx = known.get_indexer(distinct)
    return np.asarray(rows, dtype=np.int64), np.asarray(idx, dtype=np.int64), known


def joined_categories(known, new) -> pd.Index:
    """The categories `known` followed by `new`, kept as objects. `Index.append` would give the
    whole one inferred dtype: float64 for integers beside fractions, where integers past 2**53
    round and distinct categories merge. NumPy numbers join as Python's, as a save gives them
    back."""
    new = np.array(new, dtype=object)
    for k, v in enumerate(new):
        if isinstance(v, (np.integer, np.floating, np.bool_)) and \
                not isinstance(v, np.timedelta64):
            new[k] = v.item()
    return pd.Index(np.concatenate([np.asarray(known, dtype=object), new]), dtype=object)


def _arrow_string_rows(s):
    """(each row's position among the distinct values, -1 for a gap; the distinct values in the
    order they first appear) of a column of Arrow strings, as `pd.factorize` gives them, taken
    in one native pass over the column's buffers; None for other columns."""
    arr = s.array
    dtype = s.dtype
    arrow_backed = isinstance(dtype, pd.ArrowDtype) or (
        isinstance(dtype, pd.StringDtype) and dtype.storage in ("pyarrow", "pyarrow_numpy"))
    if not arrow_backed or not hasattr(arr, "__arrow_array__"):
        return None
    import pyarrow as pa

    data = arr.__arrow_array__()
    chunks = data.chunks if isinstance(data, pa.ChunkedArray) else [data]
    large = pa.types.is_large_string(data.type)
    if not (large or pa.types.is_string(data.type)):
        return None
    got = _native.string_codes([(*c.buffers()[:3], c.offset, len(c), large) for c in chunks])
    if got is None or len(got[0]) != len(s):
        return None
    return got


def _categorical_column(s, known: pd.Index, learn: bool):
    """(codes, known categories after this column): NaN for missing, UNSEEN for values unknown
    when not learning."""
    rows, idx, known = _category_rows(s, known, learn)
    codes = np.full(len(rows), np.nan)
    present = rows >= 0
    codes[present] = idx[rows[present]]
    return codes, known


# The category values a saved service keeps with their types.
_KEEPABLE = (str, bytes, bool, int, float, np.number, np.bool_, np.str_, np.bytes_, pd.Period,
             pd.Interval, pd.Timestamp, pd.Timedelta, type(pd.NaT), datetime.date, decimal.Decimal)


def _check_keepable(s, new_values):
    """Refuses, as they first come, category values a save could not give back as they are."""
    odd = sorted({type(v).__name__ for v in new_values if not isinstance(v, _KEEPABLE)})
    if odd and any(isinstance(v, (complex, np.complexfloating)) for v in new_values):
        raise complex_error([s.name])
    if odd:
        raise ValueError(f"Feature {s.name!r} (dtype {s.dtype}) holds values of type "
                         f"{', '.join(odd)}, which a saved service cannot keep; give numbers, "
                         f"text, bytes, booleans, date-times, dates, decimals, periods or "
                         f"intervals (or convert the column to text).")


def _unhashable_example(s):
    for v in s.to_numpy(dtype=object):
        try:
            hash(v)
        except TypeError:
            return f"a {type(v).__name__}"[:80]
    return "a value"


def encode_columns(frame: pd.DataFrame, specs, categories: Dict[Any, pd.Index], learn: bool,
                   check_inf: bool = True, summary=None):
    """Feature frame (columns in `specs` order) -> (float matrix, categories after encoding).

    Unknown categories are added when `learn`, else they get the code UNSEEN. Infinite values
    are refused. The columns are converted here and laid into the matrix by one native call;
    given a dictionary `summary`, it receives the matrix's column summary (see
    `summarise_encoded`), taken by the same road.
    """
    refuse_complex_dtypes(frame, [meta["name"] for meta in specs])
    n = len(frame)
    X = np.empty((n, len(specs)), dtype=np.float64)
    cats_out = dict(categories)
    sources = []
    for j, meta in enumerate(specs):
        name, kind = meta["name"], meta["kind"]
        s = frame.iloc[:, j]
        if kind == CATEGORICAL:
            known = cats_out.get(name)
            if known is None:
                known = pd.Index([], dtype=object)
            rows, idx, cats_out[name] = _category_rows(s, known, learn, name)
            sources.append((j, rows, idx))
            continue
        try:
            if kind == BOOL:
                col = _bool_column(name, s)
            elif kind == DATETIME:
                col = _datetime_column(name, s, meta.get("format"))
            else:
                col = _numeric_column(name, s)
        except KindError as exc:
            raise KindError(f"{exc}. {kind_origin(meta)}") from None
        sources.append((j, np.asarray(col, dtype=np.float64)))
    if not check_inf and summary is None:
        _native.fill_columns(X, sources)
    else:
        # codes are counted only for a summary (rows that are not learned may hold UNSEEN)
        got = _summary(_native.fill_columns(
            X, sources, _code_counts(specs, cats_out, summary is not None), FLOAT32_MAX))
        if check_inf:
            for j in np.flatnonzero(got["beyond"]):
                if specs[j]["kind"] != CATEGORICAL:
                    check_finite(X[:, j], f"Feature {specs[j]['name']!r}")
        if summary is not None:
            summary.update(got)
    return X, cats_out


def summarise_encoded(X, specs, categories, codes=True):
    """Per column of encoded rows: "sums" and "present" (of the values that are not NaN),
    "beyond" (values beyond the float32 range) and, with `codes`, "counts" (rows per code of a
    categorical column, None for the others), by one native pass."""
    return _summary(_native.summarise_columns(np.ascontiguousarray(X, dtype=np.float64),
                                              _code_counts(specs, categories, codes),
                                              FLOAT32_MAX))


def _code_counts(specs, categories, codes):
    return [len(categories.get(sp["name"], ())) if codes and sp["kind"] == CATEGORICAL
            else None for sp in specs]


def _summary(got):
    if got is None:
        raise ValueError("A categorical feature holds values that are not category codes.")
    sums, present, beyond, counts = got
    return {"sums": sums, "present": present, "beyond": beyond, "counts": counts}


# The largest magnitude the model libraries take (XGBoost keeps its data as float32).
FLOAT32_MAX = float(np.finfo(np.float32).max)
BEYOND_FLOAT32 = f"beyond the float32 range (+-{FLOAT32_MAX:.4g}) that the model libraries take"


def beyond_float32(values):
    """Mask of the values (infinite ones included) the model libraries cannot hold."""
    with np.errstate(invalid="ignore"):
        return np.abs(values) > FLOAT32_MAX


def check_finite(values, what):
    """Refuses infinite values, and finite ones beyond the float32 range, which the model
    libraries cannot hold; `what` names the data in the message ("Feature 'a'")."""
    values = np.asarray(values, dtype=np.float64)
    big = beyond_float32(values)
    if not big.any():
        return
    inf = np.isinf(values)
    if inf.any():
        raise ValueError(f"{what} holds infinite values ({int(inf.sum())} rows); replace them "
                         f"before building.")
    raise ValueError(f"{what} holds values {BEYOND_FLOAT32}, such as {_show(values[big], 3)} "
                     f"({int(big.sum())} rows); scale or replace them before building.")


def stored_feature_rows(X, names):
    """New values of stored feature rows (a 2-d array, columns named by `names`), refused
    before anything is written when a column holds complex numbers (all such columns named),
    values that are not numbers, or values a build would refuse (infinite, beyond float32).
    Returns the rows: number arrays as given, others as floats."""
    X = np.asarray(X)
    kind = X.dtype.kind
    if kind == "c":
        raise complex_error(list(names))
    if kind in "OUS":
        cols = [pd.Series(X[:, j], dtype=object) for j in range(X.shape[1])]
        found = [names[j] for j, s in enumerate(cols)
                 if pd.to_numeric(s, errors="coerce").dtype.kind == "c"]
        if found:
            raise complex_error(found)
        X = np.column_stack([_numeric_column(names[j], s) for j, s in enumerate(cols)]) \
            if cols else np.zeros(X.shape, dtype=np.float64)
    elif kind not in "biuf":
        many = len(names) > 1
        raise ValueError(f"Feature column{'s' if many else ''} "
                         f"{', '.join(repr(json_scalar(n)) for n in names)} "
                         f"hold{'' if many else 's'} {X.dtype} values, which are not numbers; "
                         f"give numbers.")
    if X.dtype.kind == "f":
        for j in np.flatnonzero(beyond_float32(X).any(axis=0)):
            check_finite(X[:, j], f"Feature {json_scalar(names[j])!r}")
    return X


def decode_columns(X, specs, categories) -> pd.DataFrame:
    """Stored rows -> the user's values (categories, booleans and date-times restored)."""
    X = np.asarray(X, dtype=np.float64)
    # no rows (an empty result) still has one column per feature
    X = X.reshape(len(X), -1) if X.size else np.zeros((len(X), len(specs)))
    out = {}
    for j, meta in enumerate(specs):
        col = X[:, j]
        kind = meta["kind"]
        missing = np.isnan(col)
        if kind == CATEGORICAL:
            known = categories.get(meta["name"], pd.Index([], dtype=object))
            codes = np.where(missing | (col < 0) | (col >= len(known)), -1, col).astype(np.int64)
            vals = np.asarray(known, dtype=object)
            decoded = np.empty(len(col), dtype=object)
            ok = codes >= 0
            decoded[ok] = vals[codes[ok]] if len(vals) else None
            decoded[~ok] = np.nan
            out[j] = decoded
        elif kind == BOOL:
            decoded = np.empty(len(col), dtype=object)
            decoded[~missing] = col[~missing] != 0
            decoded[missing] = np.nan
            out[j] = decoded
        elif kind == DATETIME:
            ns = np.where(missing, 0, np.round(col * 1e9)).astype(np.int64).view("datetime64[ns]")
            ns = ns.copy()
            ns[missing] = np.datetime64("NaT")
            out[j] = ns
        else:
            out[j] = col
    frame = pd.DataFrame(out)
    frame.columns = [s["name"] for s in specs]
    return frame


def user_column(col, meta, frame):
    """One stored boolean or date-time column in the user's terms: booleans as booleans
    (pandas' nullable boolean type in a frame when some are missing, else missing stays NaN)
    and date-times as date-times of the type recorded when they were taken in, time zone
    included (missing ones NaT). Other kinds come back as they are."""
    col = np.asarray(col, dtype=np.float64)
    missing = np.isnan(col)
    if meta["kind"] == BOOL:
        values = col != 0
        if not missing.any():
            return values
        if frame:
            return pd.array(np.where(missing, None, values), dtype="boolean")
        out = values.astype(object)
        out[missing] = np.nan
        return out
    if meta["kind"] != DATETIME:
        return col
    ns = np.where(missing, 0, np.round(col * 1e9)).astype(np.int64).view("datetime64[ns]")
    out = pd.DatetimeIndex(np.where(missing, np.datetime64("NaT"), ns))
    try:
        recorded = pd.api.types.pandas_dtype(str(meta.get("dtype") or ""))
    except TypeError:
        recorded = None
    if not pd.api.types.is_datetime64_any_dtype(recorded):
        return out
    tz = getattr(recorded, "tz", None)
    if tz is not None:
        # stored as UTC seconds: back to the recorded zone
        out = out.tz_localize("UTC").tz_convert(tz)
    try:
        return out.astype(recorded)
    except (TypeError, ValueError):
        return out


# ---------------------------------------------------------------- sample ids

def index_differs(index: pd.Index, start: int) -> bool:
    """Whether a frame's index differs from the ids its rows are given by position (start,
    start + 1, ...), so that the ids would pick other rows of the frame by `loc`."""
    n = len(index)
    if not n:
        return False
    if isinstance(index, pd.RangeIndex):
        return not (index.step == 1 and index.start == start)
    if isinstance(index, pd.MultiIndex) or not pd.api.types.is_integer_dtype(index.dtype):
        return True
    values = index.to_numpy()
    return not (values[0] == start and values[-1] == start + n - 1
                and np.array_equal(values, np.arange(start, start + n)))


def index_warning(index: pd.Index, start: int) -> str:
    """The warning for a frame index that the sample ids do not follow."""
    name = index.name if index.name is not None and not isinstance(index, pd.MultiIndex) \
        else "index"
    return (f"The data frame's index (such as {_show(index[:3], 3)}) is not used as the "
            f"sample ids: samples are numbered by their position across batches (from "
            f"{start:,} in this batch), so the ids in coresets and cleaning results (\"ind\", "
            f"\"idx\") pick other rows with df.loc[...]. To use the index as the ids, make it a "
            f"column and name it: df.reset_index() with data_params={{'index': "
            f"IndexField({name!r})}}; to number the rows by position, give frames with a "
            f"default index (df.reset_index(drop=True)). Warned once per data manager.")

def id_kind(ids: np.ndarray) -> str:
    return "str" if ids.dtype.kind in "UO" else "int"


def normalise_ids(ids, what="sample ids") -> np.ndarray:
    """Ids as int64 or text; NaN, booleans, fractions and mixed kinds are refused."""
    arr = np.asarray(ids)
    arr = arr.reshape(-1) if arr.ndim != 1 else arr
    k = arr.dtype.kind
    if k == "u" and len(arr) and arr.max() > _INT64_MAX:
        raise _beyond_int64(what, arr[arr > _INT64_MAX])
    if k in "iu":
        return arr.astype(np.int64, copy=False)
    if k == "f":
        if np.isnan(arr).any():
            raise ValueError(f"{what} must not be missing (NaN)")
        if (arr != np.round(arr)).any() or np.isinf(arr).any():
            raise ValueError(f"{what} must be integers or text, got {_show(arr[arr != np.round(arr)])}")
        outside = (arr < -_INT64_SPAN) | (arr >= _INT64_SPAN)
        if outside.any():
            raise _beyond_int64(what, arr[outside])
        return arr.astype(np.int64)
    if k == "b":
        raise ValueError(f"{what} must be integers or text, not booleans")
    if k == "U":
        return arr.astype(object)
    if k == "O":
        if not len(arr):
            return arr.astype(np.int64)
        inferred = pd.api.types.infer_dtype(arr, skipna=False)
        if inferred == "string":
            return arr
        if inferred == "integer":
            try:
                return arr.astype(np.int64)
            except OverflowError:  # the error's road only: the values past the range
                big = [v for v in arr if not -_INT64_SPAN <= v < _INT64_SPAN]
                raise _beyond_int64(what, big) from None
        if inferred == "floating":
            return normalise_ids(arr.astype(np.float64), what)
        raise ValueError(f"{what} must be all integers or all text, got values such as "
                         f"{_show(pd.unique(arr))}")
    raise ValueError(f"{what} must be integers or text, got dtype {arr.dtype}")


def refuse_unstorable_texts(values, where, noun, rows=None, nul_end=True):
    """Refuses texts no store keeps as they are, before anything is stored: text with no
    UTF-8 form (the lone surrogates os.fsdecode gives for bytes that are not UTF-8), and text
    or bytes ending in a NUL character, which fixed-width text arrays drop (so that 'a\\x00'
    would become 'a'). `values` is a 1-d object array; `where` starts the message ("The target
    column 'y' holds"), `noun` names one value ("label"); `rows` maps positions in `values` to
    rows of the batch (None: the same); `nul_end` false lets texts ending in NUL pass (held
    where they are kept whole)."""
    if values.dtype.kind != "O" or not len(values):
        return
    no_utf8, nul = text_faults(values)
    for bad, why in ((no_utf8, _NO_UTF8), (nul, _NUL_END)):
        if not len(bad) or (why is _NUL_END and not nul_end):
            continue
        row = bad[0] if rows is None else rows(bad[0])
        more = f" and {len(bad) - 1:,} other {noun}(s)" if len(bad) > 1 else ""
        raise ValueError(f"{where} {values[bad[0]]!r} (row {row:,}){more}: "
                         f"{why.format(noun=noun)}")


_NO_UTF8 = ("text that has no UTF-8 form (a lone surrogate, as os.fsdecode gives for bytes "
            "that are not UTF-8) cannot be stored as a {noun}. Give such {noun}s as valid "
            "text, e.g. decoded with errors='replace' or 'backslashreplace'.")
_NUL_END = ("a {noun} that ends in a NUL character ('\\x00') cannot be stored: stores drop "
            "trailing NULs, which would make it one with the {noun} without them. Strip them "
            "(e.g. .str.rstrip('\\x00')) or give such {noun}s another text.")


def refuse_array_texts(X):
    """Refuses a feature array (the array road's X, before it becomes a frame) holding text
    with no UTF-8 form, naming the column by its position: pandas would fail on it with no
    name (a frame's columns by their names). Arrays of other kinds are passed over."""
    if isinstance(X, pd.DataFrame):
        refuse_frame_texts(X)
        return
    if not isinstance(X, np.ndarray) or X.ndim not in (1, 2) or X.dtype.kind not in "OU":
        return
    _refuse_column_texts(X, lambda j: f"Column {j} of the features holds", "feature value",
                         nul_end=False)


def refuse_frame_texts(X):
    """Refuses feature values of a frame holding text with no UTF-8 form, naming the column,
    whichever way pandas keeps its text: objects, Python strings (`StringDtype("python")`,
    pandas 3's `str` without pyarrow), categories of such text (the categories rows use).
    Arrow strings hold UTF-8 only and are passed over."""
    for j, name in enumerate(X.columns):
        col = X.iloc[:, j]
        dtype, rows = col.dtype, None
        if isinstance(dtype, pd.CategoricalDtype):
            if not _may_hold_bad_text(dtype.categories.dtype):
                continue
            codes = np.asarray(col.cat.codes, dtype=np.int64)
            used = np.zeros(len(dtype.categories), dtype=bool)
            used[codes[codes >= 0]] = True
            which = np.flatnonzero(used)
            values = np.asarray(dtype.categories, dtype=object)[which]
            rows = _first_row_of(codes, which)
        elif _may_hold_bad_text(dtype):
            values = col.to_numpy(dtype=object)
        else:
            continue
        refuse_unstorable_texts(values, f"Feature {name!r} holds", "feature value", rows=rows,
                                nul_end=False)


def _first_row_of(codes, which):
    """Maps a position among the categories `which` to the first row of that category."""
    return lambda k: int(np.argmax(codes == which[k]))


def _may_hold_bad_text(dtype):
    """Whether values of `dtype` may be text with no UTF-8 form: Python objects and pandas'
    Python strings (Arrow's strings are UTF-8)."""
    return dtype == object or (isinstance(dtype, pd.StringDtype) and dtype.storage == "python")


def _refuse_column_texts(values, where, noun, nul_end=True):
    """`refuse_unstorable_texts` on each column of `values` (a 1-d array is one column);
    `where(j)` starts the message of column j."""
    columns = values.reshape(len(values), -1)
    for j in range(columns.shape[1]):
        refuse_unstorable_texts(columns[:, j].astype(object, copy=False), where(j), noun,
                                nul_end=nul_end)


def refuse_sequence_texts(values, label):
    """Refuses sequence values no store keeps as they are (see `refuse_unstorable_texts`);
    values of other kinds are passed over."""
    values = np.asarray(values)
    if values.dtype.kind in "OU":
        refuse_unstorable_texts(values.astype(object, copy=False),
                                f"The sequence column {label!r} holds", "sequence value")


def refuse_props_texts(props):
    """Refuses props holding text no store keeps as it is (see `refuse_unstorable_texts`),
    naming the column by its position when there are several."""
    P = np.asarray(props)
    if P.dtype.kind not in "OU" or not len(P):
        return
    _refuse_column_texts(P, lambda j: f"Column {j} of the props holds" if P.ndim > 1 else
                         "The props hold", "prop value")


def refuse_ids_without_utf8(ids, column=None):
    """Refuses text ids (normalised) no store keeps as they are: text with no UTF-8 form and
    text ending in a NUL character (see `refuse_unstorable_texts`)."""
    where = f"The sample id column {column!r} holds" if column is not None else \
        "The sample ids hold"
    refuse_unstorable_texts(ids, where, "sample id")


_INT64_MAX = np.iinfo(np.int64).max
_INT64_SPAN = 2 ** 63


def _beyond_int64(what, values):
    return ValueError(f"{what} must fit in 64-bit integers (-2**63 to 2**63-1), got "
                      f"{_show(values)}")


def _int_runs(ids):
    """(starts, lengths) of the runs of consecutive integers in `ids`, in their order."""
    ids = np.asarray(ids, dtype=np.int64)
    if not len(ids):
        return np.zeros(0, np.int64), np.zeros(0, np.int64)
    # a step of 1 that wraps past the top of int64 (2**63-1, then -2**63) starts a run too
    steps = (np.diff(ids) != 1) | (ids[1:] < ids[:-1])
    if not steps.any():  # one run (the ids of a generated chunk)
        return ids[:1].copy(), np.array([len(ids)], dtype=np.int64)
    cut = np.flatnonzero(steps) + 1
    starts = np.concatenate([[0], cut])
    lengths = np.diff(np.concatenate([starts, [len(ids)]]))
    return ids[starts], lengths


class _CompactArray:
    """A compact record of `n` values that reads as the NumPy array `to_array()` gives."""

    __slots__ = ()

    def __len__(self):
        return self.n

    def __array__(self, dtype=None, copy=None):
        arr = self.to_array()
        return arr if dtype is None else arr.astype(dtype, copy=False)


class IdRuns(_CompactArray):
    """Sample ids in their order, kept as runs of consecutive integers when that is shorter
    (the ids a build generates are one run per chunk). Reads as a NumPy array."""

    __slots__ = ("starts", "lengths", "values", "dtype", "n")

    def __init__(self, ids):
        ids = np.asarray(ids)
        self.dtype, self.n = ids.dtype, len(ids)
        self.starts = self.lengths = self.values = None
        if ids.dtype.kind in "iu" and len(ids):
            starts, lengths = _int_runs(ids)
            if 2 * len(starts) < len(ids):
                self.starts, self.lengths = starts, lengths
                return
        self.values = ids.copy()

    @classmethod
    def from_runs(cls, starts, lengths, dtype=np.int64):
        runs = cls(np.zeros(0, dtype=dtype))
        runs.starts = np.asarray(starts, dtype=np.int64)
        runs.lengths = np.asarray(lengths, dtype=np.int64)
        runs.values, runs.n = None, int(runs.lengths.sum())
        return runs

    def to_array(self):
        if self.values is not None:
            return self.values
        out = np.repeat(self.starts - np.concatenate([[0], np.cumsum(self.lengths)[:-1]]),
                        self.lengths) + np.arange(self.n, dtype=np.int64)
        return out.astype(self.dtype, copy=False)

    @property
    def nbytes(self):
        if self.values is not None:
            return self.values.nbytes
        return self.starts.nbytes + self.lengths.nbytes

    def hits(self, ids):
        """Mask of the positions (in order) whose id is one of `ids`."""
        return id_mask(self.to_array(), ids)


class PackedCodes(_CompactArray):
    """Class codes 0 .. 15 packed 1, 2 or 4 bits each (8, 4 or 2 per byte); other codes (-1,
    more classes) kept as they are. Reads as a NumPy array of the codes' type."""

    __slots__ = ("bits", "packed", "dtype", "n")

    def __init__(self, codes):
        self.dtype, self.n = codes.dtype, len(codes)
        self.bits, self.packed = 0, codes
        if codes.dtype.kind not in "iu" or not len(codes) or codes.min() < 0:
            return
        top = int(codes.max())
        self.bits = next((b for b in (1, 2, 4) if top < (1 << b)), 0)
        if self.bits:
            low = np.unpackbits(codes.astype(np.uint8)[:, None], axis=1)[:, 8 - self.bits:]
            self.packed = np.packbits(low)
        else:
            self.packed = codes.copy()

    def to_array(self):
        if not self.bits:
            return self.packed
        low = np.unpackbits(self.packed, count=self.n * self.bits).reshape(self.n, self.bits)
        out = np.packbits(low, axis=1).ravel() >> (8 - self.bits)
        return out.astype(self.dtype, copy=False)

    def astype(self, dtype, copy=True):
        return self.to_array().astype(dtype, copy=copy)

    @property
    def nbytes(self):
        return self.packed.nbytes


class IdDeltas(_CompactArray):
    """Integer sample ids in their order, kept as the first id and the steps between
    neighbours in the narrowest integer type that holds them (int64 arithmetic wraps, so
    every int64 id reads back exactly); other ids kept as they are. Reads as a NumPy array."""

    __slots__ = ("first", "steps", "values", "n")

    def __init__(self, ids):
        ids = np.asarray(ids)
        self.n, self.first, self.steps, self.values = len(ids), 0, None, None
        if ids.dtype != np.int64 or ids.ndim != 1 or len(ids) < 2:
            self.values = ids
            return
        steps = np.diff(ids)
        lo, hi = int(steps.min()), int(steps.max())
        narrow = next((t for t in (np.int8, np.int16, np.int32)
                       if np.iinfo(t).min <= lo and hi <= np.iinfo(t).max), None)
        if narrow is None:
            self.values = ids
            return
        self.first, self.steps = int(ids[0]), steps.astype(narrow)

    def to_array(self):
        if self.values is not None:
            return self.values
        out = np.empty(self.n, dtype=np.int64)
        out[0] = 0
        np.cumsum(self.steps, dtype=np.int64, out=out[1:])
        out += self.first
        return out

    @property
    def nbytes(self):
        return self.values.nbytes if self.values is not None else self.steps.nbytes + 8


class IdRegistry:
    """Every sample id taken in so far. Integer ids that come in runs of consecutive values
    (generated ids, ranges of a table) are kept as sorted spans; the others as sorted runs
    merged like a binary counter, so that checking a batch costs O(batch * log(total))."""

    # Runs of consecutive ids at least this long become spans.
    MIN_SPAN = 4

    def __init__(self):
        self.runs: List[np.ndarray] = []
        self.kind: Optional[str] = None
        # sorted, disjoint, not adjacent spans [start, last]: a span that ends at the top of
        # int64 has no exclusive end
        self.span_starts = np.zeros(0, dtype=np.int64)
        self.span_lasts = np.zeros(0, dtype=np.int64)

    @property
    def span_ends(self):
        """The spans' exclusive ends, as saves keep them (wrapping past the top of int64)."""
        return _wrapping(np.add, self.span_lasts, 1)

    def __len__(self):
        return int((self.span_lasts - self.span_starts + 1).sum()) + \
            sum(len(r) for r in self.runs)

    def copy(self):
        reg = IdRegistry()
        reg.kind = self.kind
        reg.runs = list(self.runs)
        reg.span_starts, reg.span_lasts = self.span_starts, self.span_lasts
        return reg

    def check_kind(self, ids, what="sample ids"):
        if self.kind is not None and len(ids) and id_kind(ids) != self.kind:
            stored = "integers" if self.kind == "int" else "text"
            raise ValueError(f"{what} must be {stored} like the ids already stored, got "
                             f"{_show(ids)}")

    def _key(self, ids):
        return ids.astype(str) if self.kind == "str" or id_kind(ids) == "str" else ids

    def contains(self, ids) -> np.ndarray:
        # text ending in NUL, which the fixed-width keys shorten, is never stored
        never = text_faults(ids)[1] if ids.dtype.kind == "O" and len(ids) else None
        ids = self._key(ids)
        if ids.dtype.kind == "u" and ids.dtype.itemsize == 8:
            # compared as int64, the kept ids' type: those past it are no ids
            never = ids > np.iinfo(np.int64).max
            ids = ids.astype(np.int64)
        found = np.zeros(len(ids), dtype=bool)
        if len(self.span_starts) and id_kind(ids) == "int":
            pos = np.searchsorted(self.span_starts, ids, side="right") - 1
            ok = pos >= 0
            found[ok] = ids[ok] <= self.span_lasts[pos[ok]]
        for run in self.runs:
            pos = np.searchsorted(run, ids)
            pos = np.minimum(pos, len(run) - 1)
            found |= run[pos] == ids
        if never is not None:
            found[never] = False
        return found

    def add(self, ids):
        if not len(ids):
            return
        if self.kind is None:
            self.kind = id_kind(ids)
        key = self._key(ids)
        # ids that come in order (generated ids, ranges of a table) need no sort
        if len(key) > 1 and not (key[1:] >= key[:-1]).all():
            key = np.sort(key)
        elif key is ids:
            key = key.copy()  # the registry keeps its own
        ids = key
        if self.kind == "int":
            starts, lengths = _int_runs(ids)
            long = lengths >= self.MIN_SPAN
            if long.any():
                self._add_spans(starts[long], starts[long] + (lengths[long] - 1))
                ids = ids[~np.repeat(long, lengths)]
            if not len(ids):
                return
        self.runs.append(ids)
        while len(self.runs) > 1 and len(self.runs[-2]) <= 2 * len(self.runs[-1]):
            last = self.runs.pop()
            self.runs[-1] = np.sort(np.concatenate([self.runs[-1], last]), kind="mergesort")

    def add_run(self, start, n):
        """`add` of the consecutive integer ids start .. start + n - 1 (generated ids)."""
        if n < self.MIN_SPAN:
            self.add(np.arange(start, start + n, dtype=np.int64))
            return
        if self.kind is None:
            self.kind = "int"
        self._add_spans(np.array([start], dtype=np.int64),
                        np.array([start + n - 1], dtype=np.int64))

    def _add_spans(self, starts, lasts):
        starts = np.concatenate([self.span_starts, starts])
        lasts = np.concatenate([self.span_lasts, lasts])
        order = np.argsort(starts, kind="stable")
        starts, lasts = starts[order], lasts[order]
        # a span joins the one before when it starts at most one past the last id of all
        # before it (a later start is above the lowest id, so one below it is an int64)
        reach = np.maximum.accumulate(lasts)
        new = np.concatenate([[True], starts[1:] - 1 > reach[:-1]])
        self.span_starts = starts[new]
        self.span_lasts = np.maximum.reduceat(lasts, np.flatnonzero(new))

    def loose(self):
        """The ids not kept in spans, sorted."""
        if not self.runs:
            return np.zeros(0, dtype=np.int64) if self.kind != "str" else np.zeros(0, object)
        return np.sort(np.concatenate(self.runs))

    def to_array(self):
        parts = [a + np.arange(b - a + 1, dtype=np.int64)
                 for a, b in zip(self.span_starts.tolist(), self.span_lasts.tolist())]
        parts += self.runs
        if not parts:
            return np.zeros(0, dtype=np.int64)
        return np.sort(np.concatenate(parts))

    @classmethod
    def from_array(cls, arr, kind, span_starts=None, span_ends=None):
        reg = cls()
        reg.kind = kind
        if span_starts is not None and len(span_starts):
            reg.span_starts = np.asarray(span_starts, dtype=np.int64)
            reg.span_lasts = _wrapping(np.subtract, np.asarray(span_ends, dtype=np.int64), 1)
        if len(arr):
            if kind == "int" and span_starts is None:
                reg.add(np.asarray(arr))
            else:
                reg.runs = [np.asarray(arr)]
        return reg


def _wrapping(op, a, b):
    """`op(a, b)` of int64 arrays, wrapping around as the stored ends do."""
    with np.errstate(over="ignore"):
        return op(a, np.int64(b))


def check_new_ids(ids, registry: IdRegistry):
    """Refuse duplicate ids within the batch and ids taken in before."""
    registry.check_kind(ids)
    uniq, counts = np.unique(ids.astype(str) if id_kind(ids) == "str" else ids,
                             return_counts=True)
    if (counts > 1).any():
        raise ValueError(f"Duplicate sample ids in the data: {_show(uniq[counts > 1])}")
    seen = registry.contains(ids)
    if seen.any():
        raise ValueError(f"Sample ids already stored by an earlier build: {_show(ids[seen])}")


# ---------------------------------------------------------------- targets and weights

def check_target(y, is_classification, number_types=True):
    """Validated targets -> (targets, dtype text, mixed types flag). Class labels of integers
    and floats given as objects are labels of mixed types, or with `number_types` false
    numbers."""
    if isinstance(y, pd.Series):
        s = y
    else:
        given = np.asarray(y)
        given = given.reshape(len(y), -1)[:, 0] if given.ndim > 1 else given
        # objects stay objects: pandas would make text of them Arrow strings, which cannot
        # hold text without a UTF-8 form
        s = pd.Series(given, dtype=object if given.dtype.kind in "OU" else None)
    # plain NumPy integers and booleans hold no missing values
    if not (isinstance(s.dtype, np.dtype) and s.dtype.kind in "iub"):
        missing = s.isna().to_numpy()
        if missing.any():
            raise ValueError(f"The target has missing values (NaN or None) in "
                             f"{int(missing.sum())} rows; remove or fill them before building.")
    mixed = False
    if getattr(s.dtype, "kind", None) == "c":
        raise complex_error(what="The target holds")
    if pd.api.types.is_bool_dtype(s.dtype):
        arr = s.to_numpy()
    elif pd.api.types.is_numeric_dtype(s.dtype):
        arr = s.to_numpy()
        if arr.dtype.kind == "f":
            if np.isinf(arr).any():
                raise ValueError(f"The target has infinite values in {int(np.isinf(arr).sum())} "
                                 f"rows.")
            if not is_classification:
                check_finite(arr, "The target")
            else:
                _check_class_floats(arr)
    else:
        arr = s.to_numpy(dtype=object)
        # the labels as given (bytes are kept as their text)
        where = "The targets hold" if s.name is None or not isinstance(y, pd.Series) else \
            f"The target column {s.name!r} holds"
        refuse_unstorable_texts(arr, where, "label")
        inferred = pd.api.types.infer_dtype(arr, skipna=True)
        if inferred == "complex" or (inferred in ("mixed", "mixed-integer") and pd.to_numeric(
                s, errors="coerce").dtype.kind == "c"):
            # complex numbers among other values are refused too, not kept as labels' text
            raise complex_error(what="The target holds")
        if inferred in _NUMERIC_INFERRED:
            arr = pd.to_numeric(s).to_numpy()
            if arr.dtype.kind == "f" and is_classification:
                _check_class_floats(arr)
            elif arr.dtype.kind == "f":
                check_finite(arr, "The target")
            if is_classification and number_types and inferred == "mixed-integer-float":
                # integer and float labels keep their types (1 is no 1.0 beside 2.5)
                mixed = True
                arr = s.astype(str).to_numpy(dtype=object)
        elif inferred == "boolean":
            # Python or NumPy booleans held as objects are booleans
            arr = arr.astype(bool)
        elif is_classification is False:
            raise ValueError(
                f"The target of this regression service holds values that are not numbers, "
                f"such as {_show(_distinct(s[pd.to_numeric(s, errors='coerce').isna()]), 3)}; a "
                f"regression target must be numbers. Use a classification service "
                f"(CoresetTreeServiceDTC) for classes, or convert the target to numbers.")
        elif inferred != "string":
            mixed = True
            try:
                arr = s.astype(str).to_numpy(dtype=object)
            except UnicodeDecodeError:
                raise _undecodable_label(arr, where) from None
    if not arr.flags.writeable:
        # pandas hands out read-only views; target updates write into the buffered rows
        arr = arr.copy()
    dtype = "object" if arr.dtype.kind in "OUS" else str(arr.dtype)
    return arr, dtype, mixed


def _undecodable_label(values, where):
    """The error for bytes labels that are no UTF-8 text (kept as their text, they have none)."""
    for i, v in enumerate(values.tolist()):  # the error's road only
        if isinstance(v, bytes):
            try:
                v.decode("utf-8")
            except UnicodeDecodeError:
                return ValueError(f"{where} {v!r} (row {i:,}): bytes labels are kept as their "
                                  f"text (UTF-8), which these bytes are not. Decode such labels "
                                  f"yourself (e.g. .str.decode('latin-1')) or give them as text.")
    return ValueError(f"{where} bytes that are no UTF-8 text; give such labels as text.")


def label_pairs(given, texts):
    """The distinct labels of targets as (stored text, label as given) pairs, in the order
    they first come; `given` are the targets as the user gave them, `texts` the text each one
    is stored as (row for row). Labels are told apart by value and by text: 7 and '7' are two
    pairs of one text, 1, 1.0 and True pairs of texts of their own."""
    g = np.asarray(given.to_numpy(dtype=object) if isinstance(given, pd.Series) else given,
                   dtype=object)
    g = g.reshape(len(g), -1)[:, 0] if g.ndim > 1 else g.ravel()
    t = np.asarray(texts, dtype=object).ravel()
    text_codes, _ = pd.factorize(pd.Series(t, dtype=object))
    try:
        value_codes, _ = pd.factorize(pd.Series(g, dtype=object))
    except TypeError:  # unhashable labels are told apart by their text alone
        value_codes = text_codes
    key = text_codes.astype(np.int64) * (int(value_codes.max(initial=0)) + 1) + value_codes
    _, first = np.unique(key, return_index=True)
    first.sort()
    return [(str(t[i]), json_scalar(g[i])) for i in first.tolist()]


def same_label(a, b):
    """Whether two labels are one: equal values of one type."""
    return type(a) is type(b) and a == b


# Past this a float no longer stands for one integer.
_EXACT_FLOAT_INT = 2.0 ** 53


def _check_class_floats(arr):
    huge = np.abs(arr) > _EXACT_FLOAT_INT
    if huge.any():
        raise ValueError(f"The classification target holds {_show(pd.unique(arr[huge]))}, beyond "
                         f"+-2**53 where a float no longer stands for one class; give classes as "
                         f"integers or text.")
    fractional = arr != np.round(arr)
    if not fractional.any():
        return
    n_classes = len(unique(arr))
    if n_classes > 30:
        raise ValueError(f"The target of this classification service holds {n_classes} distinct "
                         f"non-integer float values; it looks continuous. Use a regression "
                         f"service, or encode the classes as integers or text.")
    warnings.warn(f"The classification target holds non-integer float values; each of its "
                  f"{n_classes} distinct values is taken as one class.", UserWarning, stacklevel=4)


def check_weights(w):
    w = np.asarray(w)
    if w.dtype.kind == "c":
        raise complex_error(what="The sample weights hold")
    try:
        wf = w.astype(np.float64).reshape(-1)
    except (TypeError, ValueError):
        raise ValueError("Sample weights must be numbers") from None
    if np.isnan(wf).any():
        raise ValueError("Sample weights must not be missing (NaN)")
    if np.isinf(wf).any():
        raise ValueError("Sample weights must be finite")
    check_finite(wf, "The sample weights")
    if (wf < 0).any():
        raise ValueError(f"Sample weights must not be negative ({int((wf < 0).sum())} are)")
    if wf.size and not wf.any():
        raise ValueError(f"Sample weights are all zero ({wf.size} samples): no sample would "
                         f"count. Give the samples to learn from positive weights.")
    return wf


# ---------------------------------------------------------------- one-hot encoding

def used_categories(counts: np.ndarray, n_rows: int, min_frequency, max_categories) -> List[int]:
    """Codes one-hot encoded under the limits: at least `min_frequency` (a share of the rows
    when below 1, else a count), at most `max_categories` columns with the other bucket, the
    most frequent first; returned in code order."""
    counts = np.asarray(counts, dtype=np.int64)
    if not len(counts):
        return []
    floor = 0.0
    if min_frequency:
        floor = min_frequency * n_rows if min_frequency < 1 else float(min_frequency)
    keep = np.flatnonzero((counts >= floor) & (counts > 0))
    if max_categories is not None:
        room = max(int(max_categories) - 1, 1)
        if len(keep) > room:
            order = np.argsort(-counts[keep], kind="stable")
            keep = np.sort(keep[order[:room]])
    return keep.tolist()


def _code_positions(values, codes):
    """Positions among `codes` (distinct whole numbers from 0) of float `values`, -1 for any
    other value or a gap, by a lookup table; None when the codes are not such numbers."""
    if not codes or not all(isinstance(c, (int, float, np.integer, np.floating))
                            and not isinstance(c, bool) for c in codes):
        return None
    table_codes = np.asarray(codes, dtype=np.float64)
    top = table_codes.max()
    if (table_codes < 0).any() or (table_codes != np.round(table_codes)).any() or top > 2**24 \
            or len(unique(table_codes)) != len(table_codes):
        return None
    top = int(top)
    table = np.full(top + 2, -1, dtype=np.int64)  # the last slot takes every other value
    table[table_codes.astype(np.int64)] = np.arange(len(table_codes))
    with np.errstate(invalid="ignore"):
        whole = (values >= 0) & (values <= top) & (values == np.floor(values))
    return table[np.where(whole, values, top + 1).astype(np.int64)]


def indicator_names(name, cats):
    """(column name, is the other bucket) of the indicator columns of feature `name`."""
    return [(f"{name}_other", True) if isinstance(c, str) and c == OTHER else (f"{name}_{c}", False)
            for c in cats]


def unique_names(named):
    """Column names from (name, is the other bucket) pairs, made unique: the other bucket
    gives its name up to a real column of that name (a category "other") and becomes
    "<feature>_{OTHER}"; any name still repeated takes a number."""
    fixed = {n for n, lumped in named if not lumped}
    out, seen = [], set()
    for name, lumped in named:
        if lumped and name in fixed:
            name = name[:-len("other")] + OTHER
        candidate, k = name, 2
        while candidate in seen:
            candidate, k = f"{name}_{k}", k + 1
        seen.add(candidate)
        out.append(candidate)
    return out


_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def sql_name(name):
    """`name` as SQL compares column names: its text, ASCII letters in lower case."""
    return str(name).translate(_ASCII_LOWER)


def free_name(name, taken, sql=False):
    """`name`, or when one of `taken` bears it (compared as text), the first of "<name>_2",
    "<name>_3", ... that none does: the name of a column the package puts beside the user's.
    `sql`: names are compared as SQL compares column names (ASCII letters in either case)."""
    fold = sql_name if sql else str
    taken = {fold(t) for t in taken}
    candidate, k = name, 2
    while fold(candidate) in taken:
        candidate, k = f"{name}_{k}", k + 1
    return candidate


def column_label(name):
    """A column's label as a schema records it: text, an integer, a float or a boolean as it
    is (JSON keeps them apart: 0, "0", 0.5 and True), anything else as its text."""
    if isinstance(name, (np.bool_, np.integer, np.floating)):
        name = name.item()
    return name if isinstance(name, (str, int, float)) else str(name)


def sql_names_apart(names):
    """The names an SQL table keeps the columns `names` under: None for a column that keeps
    its own, a free name for one whose name SQL takes for an earlier column's (the same but
    for the case of ASCII letters), the text of a label that is not text (0, 1.5, True) unless
    a column bears it (then a free name: a column named by text keeps it)."""
    texts = [str(n) for n in names]
    taken, seen, out = list(texts), set(), [None] * len(texts)
    first = [j for j, n in enumerate(names) if isinstance(n, str)]
    for j in first + [j for j, n in enumerate(names) if not isinstance(n, str)]:
        stored = None if isinstance(names[j], str) else texts[j]
        if sql_name(texts[j]) in seen:
            stored = free_name(texts[j], taken, sql=True)
            taken.append(stored)
        seen.add(sql_name(stored or texts[j]))
        out[j] = stored
    return out


def one_hot(values, cats, name, out=None) -> (np.ndarray, List[str]):
    """Indicator columns of `values` for `cats` in order; the entry OTHER marks every present
    value that is none of the others. Missing values get no indicator. `out`: a zeroed block
    of len(cats) columns to write into (a new one when None)."""
    values = np.asarray(values)
    cats = list(cats)
    is_other = [isinstance(c, str) and c == OTHER for c in cats]
    plain = [c for c, o in zip(cats, is_other) if not o]
    pos = _code_positions(values, plain) if values.dtype.kind == "f" else None
    if pos is None:
        # numbers are looked up among the categories as objects, compared exactly: an inferred
        # float64 index would merge integers past 2**53
        index = pd.Index(plain, dtype=object if values.dtype.kind in "OUSiuf" else None)
        pos = index.get_indexer(values) if len(plain) else np.full(len(values), -1)
    if out is None:
        out = np.zeros((len(values), len(cats)), dtype=np.float64)
    # positions of the plain categories among `cats`
    slots = np.array([k for k, o in enumerate(is_other) if not o], dtype=np.int64)
    hit = pos >= 0
    out[np.flatnonzero(hit), slots[pos[hit]]] = 1.0
    if any(is_other):
        present = ~pd.isna(values)
        out[:, is_other.index(True)] = present & ~hit
    return out, unique_names(indicator_names(name, cats))


# ---------------------------------------------------------------- node statistics

def preprocess_data_ohe(X, ohe_used_categories=None, te_used_categories=None, missing_values=None,
                        removed_columns=None, categories_as_str=False, copy=False):
    """Encode a feature matrix the way a tree's coreset data was encoded.

    `removed_columns` (positions) are dropped, missing values are filled per column position from
    `missing_values`, and every column named in `ohe_used_categories` ({position: categories}) is
    replaced, in place, by one indicator column per category; the category OTHER marks every
    present value that is none of the listed ones. Target encoding is not supported.
    """
    if te_used_categories:
        raise NotImplementedError("target encoding is not supported here")
    frame = pd.DataFrame(X, copy=copy)
    frame.columns = range(frame.shape[1])
    removed = {int(c) for c in (removed_columns or [])}
    fills = {int(k): v for k, v in (missing_values or {}).items()}
    ohe = {int(k): list(v) for k, v in (ohe_used_categories or {}).items()}
    kept = [col for col in frame.columns if col not in removed]
    widths = [len(ohe[col]) if col in ohe else 1 for col in kept]
    # one column-major block, written in place: no copy when the frame is made
    data = np.zeros((len(frame), sum(widths)), dtype=np.float64, order="F")
    names, start = [], 0
    for col, width in zip(kept, widths):
        values = frame[col]
        if fills.get(col) is not None:
            values = values.fillna(fills[col])
        block = data[:, start:start + width]
        if col in ohe:
            vals = values.to_numpy()
            cats = ohe[col]
            if categories_as_str:
                vals = np.where(pd.isna(vals), None, vals.astype(str)).astype(object)
                cats = [c if c == OTHER else str(c) for c in cats]
            names += one_hot(vals, cats, col, out=block)[1]
        else:
            block[:, 0] = pd.to_numeric(values, errors="coerce").to_numpy(dtype=np.float64)
            names.append(col)
        start += width
    return pd.DataFrame(data, index=frame.index, columns=names, copy=False)


def sequence_counts(seq, granularity=None) -> Optional[pd.DataFrame]:
    """Per-value counts of a sequence column: a frame with "seq" and "count", ascending."""
    if seq is None:
        return None
    s = pd.Series(np.asarray(seq).reshape(-1))
    if granularity is not None:
        s = apply_granularity(s, granularity)
    counts = s.value_counts(sort=False, dropna=True).sort_index()
    return pd.DataFrame({"seq": counts.index.to_numpy(), "count": counts.to_numpy(dtype=np.int64)})


def apply_granularity(s, granularity):
    if callable(granularity):
        # called on the distinct values at once; a function of one value is called per value
        uniq = pd.Series(pd.unique(s))
        try:
            mapped = np.asarray(granularity(uniq))
            if mapped.shape != (len(uniq),):
                raise ValueError
        except Exception:
            mapped = np.asarray([granularity(v) for v in uniq])
        return s.map(pd.Series(mapped, index=uniq.to_numpy()))
    if pd.api.types.is_datetime64_any_dtype(s.dtype):
        return s.dt.to_period(granularity).dt.start_time
    return s


# ---------------------------------------------------------------- encoding state

def _replacement(rep, name, j):
    """The user's replacement for feature `name` (position j): a mapping by name, a sequence
    aligned with the features, a scalar, or None (the column mean)."""
    if rep is None:
        return None
    if isinstance(rep, dict):
        if name in rep:
            return rep[name]
        return rep.get(str(name))
    if isinstance(rep, (list, tuple, np.ndarray, pd.Series)):
        return rep[j] if j < len(rep) else None
    return rep


class EncodingState:
    """What a data manager learned from the data it took in: the feature layout, the
    categories of every categorical feature with their counts, the sums behind the column
    means, the number of rows, the next generated sample id and the sequence column's kind."""

    def __init__(self):
        self.specs: List[dict] = []
        self.categories: Dict[Any, pd.Index] = {}
        self.counts: Dict[Any, np.ndarray] = {}
        self.sums: Dict[Any, float] = {}
        self.present: Dict[Any, int] = {}
        self.n_rows = 0
        self.next_ind = 0
        self.target: Optional[dict] = None
        self.seq: Optional[dict] = None

    @property
    def typed(self):
        return bool(self.specs)

    @property
    def names(self):
        return [s["name"] for s in self.specs]

    def positions(self, kind):
        return [j for j, s in enumerate(self.specs) if s["kind"] == kind]

    def encode(self, frame, specs=None, learn=True):
        """(stored rows, pending update) of a feature frame whose columns follow the specs."""
        specs = settle_open_kinds(frame, specs if specs is not None else self.specs)
        summary = {}
        X, cats = encode_columns(frame, specs, self.categories, learn=learn, summary=summary)
        return X, {"specs": specs, "categories": cats, "X": X, "summary": summary}

    def commit(self, pending):
        """Fold a checked batch into the state: its column summary at once (taken from the
        rows when the batch came without one)."""
        specs = pending["specs"]
        X = pending["X"]
        # the first batch types the features; a later one may settle open kinds
        self.specs = specs
        self.categories = pending["categories"]
        summary = pending.get("summary") or summarise_encoded(X, specs, self.categories)
        sums, present = summary["sums"].tolist(), summary["present"].tolist()
        for j, meta in enumerate(specs):
            name = meta["name"]
            if meta["kind"] == CATEGORICAL:
                add = summary["counts"][j]
                old = self.counts.get(name, np.zeros(0, dtype=np.int64))
                old = np.concatenate([old, np.zeros(len(add) - len(old), dtype=np.int64)])
                self.counts[name] = old + add
            else:
                self.sums[name] = self.sums.get(name, 0.0) + sums[j]
                self.present[name] = self.present.get(name, 0) + present[j]
        self.n_rows += len(X)

    def mean_of(self, name):
        n = self.present.get(name, 0)
        return self.sums.get(name, 0.0) / n if n else 0.0

    def to_dict(self):
        return {
            "specs": self.specs,
            "categories": [[json_scalar(v) for v in self.categories.get(s["name"], [])]
                           for s in self.specs],
            "counts": [self.counts.get(s["name"], np.zeros(0, np.int64)).tolist()
                       for s in self.specs],
            "sums": [self.sums.get(s["name"], 0.0) for s in self.specs],
            "present": [self.present.get(s["name"], 0) for s in self.specs],
            "n_rows": self.n_rows,
            "next_ind": self.next_ind,
            "target": self.target,
            "seq": self.seq,
        }

    @classmethod
    def from_dict(cls, d):
        st = cls()
        st.specs = [dict(s) for s in d.get("specs") or []]
        for meta, cats, counts, sums, present in zip(st.specs, d["categories"], d["counts"],
                                                      d["sums"], d["present"]):
            name = meta["name"]
            if meta["kind"] == CATEGORICAL:
                st.categories[name] = category_index(cats, meta)
                st.counts[name] = np.asarray(counts, dtype=np.int64)
            else:
                st.sums[name] = float(sums)
                st.present[name] = int(present)
        st.n_rows = int(d.get("n_rows", 0))
        st.next_ind = int(d.get("next_ind", 0))
        st.target = d.get("target")
        st.seq = d.get("seq")
        return st

    # ---- model layouts
    def fill_values(self, replacement):
        """Encoded fill value of every feature position (None: left missing)."""
        fills = {}
        for j, meta in enumerate(self.specs):
            name, kind = meta["name"], meta["kind"]
            rep = _replacement(replacement, name, j)
            if kind == CATEGORICAL:
                if rep is None:
                    continue
                code = self.categories.get(name, pd.Index([], dtype=object)).get_indexer([rep])[0]
                if code >= 0:
                    fills[j] = float(code)
                continue
            if rep is None:
                fills[j] = self.mean_of(name)
            elif kind == DATETIME:
                fills[j] = float(_datetime_column(name, pd.Series([rep]))[0])
            else:
                fills[j] = float(rep)
        return fills

    def layout(self, stage="auto", method=None, replacement=None, min_frequency=0.01,
               max_categories=100):
        """The JSON-ready description of how stored rows become model input."""
        if stage not in ("auto", "user"):
            raise ValueError(f"preprocessing_stage must be 'auto' or 'user', got {stage!r}")
        method = (method or "OHE").upper()
        cat_pos = self.positions(CATEGORICAL)
        if stage == "auto" and cat_pos and method not in ("OHE", "NOTHING"):
            raise ValueError(f"Categorical encoding method {method!r} is not supported; "
                             f"use 'OHE' or 'NOTHING'.")
        order, values, names_out = {}, {}, []
        if stage == "auto" and method == "OHE":
            for j in cat_pos:
                name = self.specs[j]["name"]
                codes = used_categories(self.counts.get(name, []), self.n_rows, min_frequency,
                                        max_categories)
                order[j] = [float(c) for c in codes] + [OTHER]
                known = self.categories[name]
                values[j] = [json_scalar(known[c]) for c in codes] + [OTHER]
        for j, meta in enumerate(self.specs):
            if j in order:
                names_out += indicator_names(meta["name"], values[j])
            else:
                names_out.append((meta["name"], False))
        names_out = unique_names(names_out)
        fills = self.fill_values(replacement) if stage == "auto" else {}
        return {
            "preprocessing_stage": stage,
            "cat_encoding_method": method,
            "specs": [dict(s) for s in self.specs],
            "categories": {j: [json_scalar(v) for v in self.categories[self.specs[j]["name"]]]
                           for j in cat_pos},
            "missing_values": {"features": fills, "removed_features": []},
            "ohe_used_categories": {"order": order, "values": values},
            "te_used_categories": {},
            "feature_names_out": names_out,
            "ohe_min_frequency": min_frequency,
            "ohe_max_categories": max_categories,
        }


def layout_categories(layout) -> Dict[Any, pd.Index]:
    specs = layout["specs"]
    return {specs[int(j)]["name"]: category_index(v, specs[int(j)])
            for j, v in layout.get("categories", {}).items()}


def category_index(values, meta) -> pd.Index:
    """The known categories of a feature read back from JSON, where durations and date-times
    were written as text: they are made durations and date-times again by the feature's
    dtype, so the codes of new rows match."""
    dtype = str(meta.get("dtype") or "")
    convert = (pd.to_timedelta if dtype.startswith("timedelta") else
               pd.to_datetime if dtype.startswith("datetime") else None)
    if convert is not None and len(values) and all(isinstance(v, str) for v in values):
        try:
            return pd.Index(list(convert(pd.Index(values, dtype=object))), dtype=object)
        except (TypeError, ValueError):
            pass
    return pd.Index(values, dtype=object)


def apply_layout(X, layout):
    """Stored rows -> model input under `layout`: a float matrix for the "auto" stage, a data
    frame with categorical columns for the "user" stage."""
    specs = layout["specs"]
    X = np.asarray(X, dtype=np.float64)
    # no rows (an empty coreset) still has one column per feature
    X = X.reshape(len(X), -1) if X.size else np.zeros((len(X), len(specs)))
    if X.shape[1] != len(specs):
        raise ValueError(f"Expected rows of {len(specs)} features, got {X.shape[1]}")
    if layout["preprocessing_stage"] == "user":
        cats = layout.get("categories", {})
        out = {}
        for j, meta in enumerate(specs):
            col = X[:, j]
            if meta["kind"] == CATEGORICAL:
                known = cats.get(j, cats.get(str(j), []))
                codes = np.where(np.isnan(col) | (col < 0) | (col >= len(known)), -1, col)
                out[j] = pd.Categorical.from_codes(codes.astype(np.int64),
                                                   categories=pd.Index(known, dtype=object))
            else:
                out[j] = col
        frame = pd.DataFrame(out)
        frame.columns = [s["name"] for s in specs]
        return frame
    ohe = layout["ohe_used_categories"].get("order", {})
    encoded = preprocess_data_ohe(X, ohe_used_categories=ohe,
                                  missing_values=layout["missing_values"]["features"],
                                  removed_columns=layout["missing_values"].get("removed_features"))
    out = encoded.to_numpy(dtype=np.float64)
    if np.isnan(out).any():
        # categorical codes kept as numbers ("NOTHING"): a gap reads as an unknown category
        out = np.where(np.isnan(out), UNSEEN, out)
    return out
