"""The type a column was sent in, where it says more than the package's own type of its values.

Columns backed by pyarrow (`pd.ArrowDtype`, what `dtype_backend="pyarrow"` gives) are taken as
the values the package holds elsewhere (`held_frame`): time stamps as date-times in their zone,
durations as durations, dates, decimals and bytes as those objects, dictionaries as
categories; numbers, booleans and text as they are. Kinds the package holds nowhere (lists,
structs, maps, unions, times of day, ...) are refused by their column and kind before
anything of the batch is stored.

A raw column (`save_orig`) records the type it was sent in (`sent_record`, kept as the JSON
text `DMColumnSchema.sent_dtype`), and the original stage gives its values back in it
(`as_sent`): a category with its categories (of their own type), their order,
`ordered` and the categories no row uses; a type backed by pyarrow as that type. Where batches
bring other categories, the column keeps every category in the order first seen, and is ordered
only where every batch was ordered and their orders agree; a batch of gaps only changes
nothing; a batch sent in another pyarrow type (or in none) drops the record, and the column
comes in the package's own type of its values. A record that would not give back the type
exactly (categories that JSON does not keep) is not made."""

import base64
import json

import numpy as np
import pandas as pd

from quilmarest.data import _tagged


def _pa():
    import pyarrow

    return pyarrow


def _arrow_type(dtype):
    return dtype.pyarrow_dtype if isinstance(dtype, pd.ArrowDtype) else None


def arrow_dictionary(dtype):
    """Whether `dtype` is a pyarrow dictionary type."""
    t = _arrow_type(dtype)
    return t is not None and _pa().types.is_dictionary(t)


def _held_kind(t):
    """How a column of the pyarrow type `t` is held: "datetime", "timedelta", "objects",
    "category", "as is", or None where the package holds no such values."""
    types = _pa().types
    if types.is_timestamp(t):
        return "datetime"
    if types.is_duration(t):
        return "timedelta"
    if types.is_dictionary(t):
        return "category" if _held_kind(t.value_type) in ("as is", "objects") else None
    if types.is_date(t) or types.is_decimal(t) or types.is_binary(t) or \
            types.is_large_binary(t) or types.is_null(t):
        return "objects"
    if types.is_integer(t) or types.is_floating(t) or types.is_boolean(t) or \
            types.is_string(t) or types.is_large_string(t):
        return "as is"
    return None


def refuse_unheld(s, name, what="column"):
    """Refuses the column `s` (a series named `name`) where pyarrow backs it with values of a
    kind the package holds nowhere (lists, structs, maps, ...)."""
    t = _arrow_type(s.dtype)
    if t is not None and _held_kind(t) is None:
        raise ValueError(
            f"The {what} {name!r} holds pyarrow values of the kind {t}, which the package does "
            f"not take (lists, structs, maps, unions and times of day are not taken). Nothing of "
            f"the batch was stored. Give it as numbers, text, booleans, date-times, dates, "
            f"durations, decimals or categories, or leave it out.")


def held_column(s):
    """The column `s` (a series) as the package holds its values: a pyarrow-backed one
    converted (see the module), any other as it is."""
    t = _arrow_type(s.dtype)
    kind = None if t is None else _held_kind(t)
    if kind in (None, "as is"):
        return s
    if kind == "datetime":
        return s.astype(pd.DatetimeTZDtype(t.unit, t.tz) if t.tz else f"datetime64[{t.unit}]")
    if kind == "timedelta":
        return s.astype(f"timedelta64[{t.unit}]")
    if kind == "objects":
        return pd.Series(s.to_numpy(dtype=object, na_value=None), index=s.index, name=s.name,
                         dtype=object)
    # a dictionary: its codes and values as a category (gaps as pandas' category has them)
    pa = _pa()
    chunks = pa.array(s.array)
    if not isinstance(chunks, pa.ChunkedArray):
        chunks = pa.chunked_array([chunks])
    chunks = chunks.unify_dictionaries()
    categories = chunks.chunk(0).dictionary.to_pandas() if chunks.num_chunks else []
    codes = pa.chunked_array([c.indices for c in chunks.chunks], type=t.index_type) \
        .fill_null(-1).to_numpy()
    values = pd.Categorical.from_codes(codes.astype(np.int64), categories=categories,
                                       ordered=t.ordered)
    return pd.Series(values, index=s.index, name=s.name)


def held_frame(frame, specs=None):
    """The frame `frame` with each pyarrow-backed column held as `held_column` holds it (the
    frame itself where it has none); refuses those of kinds held nowhere by their name.
    `specs`: the features' layout, where a batch laid it out already: a feature that an
    earlier release laid out with its pyarrow type is taken as that release took it, where it
    comes in that type again."""
    arrow = [j for j, dt in enumerate(frame.dtypes) if isinstance(dt, pd.ArrowDtype)]
    if not arrow:
        return frame
    for j in arrow:
        refuse_unheld(frame.iloc[:, j], frame.columns[j])
    if specs:  # (a later batch of another type is held as this release holds it)
        laid = [str(feature.get("dtype") or "") for feature in specs]
        arrow = [j for j in arrow if not (laid[j].endswith("[pyarrow]") and
                                          laid[j] == str(frame.dtypes.iloc[j]))]
    out = frame.copy(deep=False)
    for j in arrow:
        out.isetitem(j, held_column(frame.iloc[:, j]))
    return out


def _arrow_text(t):
    """The pyarrow type `t` as text that gives it back (its serialized schema, base64)."""
    pa = _pa()
    return base64.b64encode(pa.schema([pa.field("v", t)]).serialize().to_pybytes()) \
        .decode("ascii")


def _category_record(categories, ordered):
    """The record of a category of `categories` (an index) and `ordered`; None where JSON
    does not give back those categories with their type."""
    try:
        text = json.dumps({"categories": list(categories), "ordered": bool(ordered),
                           "dtype": str(categories.dtype)}, default=_tagged.json_default)
        back = sent_dtype(text).categories
    except (TypeError, ValueError, OverflowError, KeyError):
        return None
    return text if back.dtype == categories.dtype and back.equals(categories) else None


def sent_record(s):
    """The record (JSON text) of the type the column `s` (a series) was sent in: its
    categories and order, or its pyarrow type; None for a type the package's own says as
    much of."""
    dt = s.dtype
    if isinstance(dt, pd.ArrowDtype):
        return json.dumps({"arrow": _arrow_text(dt.pyarrow_dtype)})
    if isinstance(dt, pd.CategoricalDtype):
        return _category_record(dt.categories, dt.ordered)
    return None


def sent_dtype(record):
    """The type of the record `record` (`sent_record`'s JSON text)."""
    got = json.loads(record, object_hook=_tagged.json_object_hook)
    if "arrow" in got:
        pa = _pa()
        schema = pa.ipc.read_schema(pa.py_buffer(base64.b64decode(got["arrow"])))
        return pd.ArrowDtype(schema.field(0).type)
    categories = pd.Index(got["categories"])
    if got.get("dtype", str(categories.dtype)) != str(categories.dtype):
        categories = categories.astype(got["dtype"])  # (numbers of another width)
    return pd.CategoricalDtype(categories, ordered=got["ordered"])


def merged_record(recorded, sent, held, first):
    """The record of a raw column (`recorded`: its record, or None) once it holds a batch
    too: `sent`, the batch's column as sent; `held`, as `held_column` holds it; `first`: the
    column holds nothing yet. See the module."""
    if first:
        return sent_record(sent)
    if recorded is None or not held.notna().any():
        return recorded
    if "arrow" in json.loads(recorded):
        return recorded if sent_record(sent) == recorded else None
    old = sent_dtype(recorded)
    if isinstance(held.dtype, pd.CategoricalDtype):
        new, ordered = held.cat.categories, held.cat.ordered
    else:
        try:
            new, ordered = pd.Index(pd.unique(held[held.notna()])), False
        except TypeError:  # values that do not hash
            return None
    try:
        extra = new[old.categories.get_indexer(new) < 0]
        # (none new: the categories keep their type)
        union = old.categories.append(extra) if len(extra) else old.categories
        at = union.get_indexer(new)
    except (TypeError, ValueError):
        return None
    ordered = bool(old.ordered and ordered and (np.diff(at) > 0).all())
    if len(union) == len(old.categories) and ordered == old.ordered:
        return recorded
    return _category_record(union, ordered)


def as_sent(values, record):
    """The raw values `values` (a series read back) in the type of the record `record`;
    as they are where that type would lose or change a gap of theirs."""
    try:
        dtype = sent_dtype(record)
        given = values
        if isinstance(dtype, pd.ArrowDtype) and isinstance(values.dtype, pd.CategoricalDtype):
            given = values.astype(object)  # (pyarrow takes no category of another order)
        out = given.astype(dtype)
    except (TypeError, ValueError, NotImplementedError, OverflowError, KeyError,
            ImportError):  # (a pyarrow type where pyarrow is not installed)
        return values
    if (out.isna().to_numpy(dtype=bool) != values.isna().to_numpy(dtype=bool)).any():
        return values
    return out
