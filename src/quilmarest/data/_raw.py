"""The raw values of the rows kept with `save_orig`, as every data manager stores them.

A raw column made by this release is "lossless" (its record says so): each value that a
store's native types would change is written as one text of its own form, made of `MARK`,
a letter for its kind and its body, and read back as the value it was:

- integers beyond signed 64 bits (SQLite holds no others): "i" and their digits;
- booleans (SQLite turns them into 0 and 1): "b1", "b0";
- NaN among objects (SQLite makes it NULL): "fnan";
- pd.NA and NaT given among objects: "N", "T";
- durations given as objects: "d", their count and unit ("d5:s"; a count alone is of
  nanoseconds), so that no unit or range is cast to another;
- bytes: "x" and their base64 text;
- a text of the user's that starts with `MARK`: "s" and the text;
- any other kind `_tagged` writes (dates, decimals, periods, intervals): "j" and its JSON,
  where reading that JSON gives back the value with its type; JSON only: nothing read runs
  code, as a database file may come from elsewhere.

A stored value that reads back as no value these forms write (a mark of no form, a body its
form does not read, JSON of no tagged value, a JSON object or list, text among a column's
numbers or date-times, a count no boolean or duration of the column is: a damaged file, or
one another program wrote) is refused by its file, column and sample id
(`StoredValueUnreadable`), each distinct value read once.

One rule, not a list: a value of any other kind (or one whose written form does not give it
back) is refused by its column, row and type (`RawValueRefused`) before anything of the batch
is stored. NumPy scalars among objects are taken as Python's first (SQLite keeps NumPy's as
bytes, JSON as text), and values of a subclass of text or numbers (an enum's members) as the
text or number they are. Every store keeps what is left exactly: None, integers of 64 bits,
floats (with -0.0 and inf) and text; and a column whose first batch gave booleans or
durations keeps them as integers (`plain_kind`: 0 and 1, counts of its unit, which a reader
of SQLite's table can query), an integer or a fraction given later in it in its own form.
The gaps a store keeps (None) stand for the gap of the column's first batch's type
(`gap_kind`: NaN, NaT, pd.NA or None): a later batch's gaps of another kind are written in
their own form (None as "z") where the column's type does not make every gap alike
(`gaps_for_storage`), so that each comes back as the gap it was. A batch's raw
values are put in that form once, when it is taken in (`_raw_values`, then
`matrix_for_storage`, by column where the column's type says what its values are): batches
carry them so, every manager (SQLite, HDF5, in memory) stores them as they are, and
`frame_from_storage` gives them back as they were given (a category's date-times, kept as
text, as date-times too), so the original stage is exact on all of them by construction.
Columns of earlier releases (no record) keep the rows those releases wrote as they were;
the rows they take in since are written with every value in its own form
(`every_value_marked`: None "z", text "s", date-time text "t" too), so that the earlier
release's reading leaves them as they are.

Also here: the recorded type of a raw column and how it widens between batches
(`widened_raw_type`), the date-time text (`datetime_text`, `texts_as_datetimes`, the one
ISO text parser `_iso_datetimes`), the raw rows with their recorded types
(`with_recorded_types`), `_plain` (a column as numbers where it holds numbers only) and what
SQLite's raw-data table needs (`raw_values_for_sqlite`, `read_raw_sql`,
`read_raw_sql_every_key`, `raw_values_from_sqlite`). Whether floats hold an integer exactly
is told by one rule, `not_held_exactly`.

The work is per column and per kind of value (NumPy does the rows); the values written in
their own form are made when read back once per distinct value."""

import base64
import datetime
import json
import sqlite3

import numpy as np
import pandas as pd

from quilmarest.core.numpy_extra import holding_type, not_held_exactly
from quilmarest.data import _sent, _tagged
from quilmarest.data._prep import category_values, column_label

# ASCII's record separator: the first character of each value kept in its own form
MARK = "\x1e"

_INT64_LO, _INT64_HI = -2 ** 63, 2 ** 63 - 1

_type_of = np.frompyfunc(type, 1, 1)
_repr_of = np.frompyfunc(repr, 1, 1)


def _texts(values, prefix):
    """`prefix` and the text of each value of `values` (an object array) as objects."""
    return (prefix + pd.Series(values, dtype=object).astype(str)).to_numpy(dtype=object)


def _as_python(values, kind):
    """NumPy scalars of one kind (objects) as Python's."""
    out = np.empty(len(values), dtype=object)
    out[:] = values.astype(kind).tolist()
    return out


# a boolean's form (False, True): the same two texts for every row
_BOOL_MARKS = np.array([MARK + "b0", MARK + "b1"], dtype=object)


def _bool_marks(bools):
    """The marked form of each of `bools` (values that NumPy takes as booleans)."""
    return _BOOL_MARKS[np.asarray(bools, dtype=bool).view(np.uint8)]


def _each_kind(col):
    """[(type, mask)] of the values of `col` (a 1-d object array), one per type they have."""
    types = _type_of(col)
    codes, distinct = pd.factorize(types)
    return [(t, codes == k) for k, t in enumerate(distinct)]


def _of_kinds(values, kinds):
    """A mask of the values (a 1-d object array) whose type is one of `kinds` (a tuple of
    types, their subclasses too), gaps left out: each type the values have looked at once."""
    at = np.zeros(len(values), dtype=bool)
    for t, one in _each_kind(values):
        if issubclass(t, kinds):
            at |= one
    return at & pd.notna(values)


def _marked(texts):
    """Whether any of the texts `texts` (objects, all text) holds `MARK` (one join: no
    call per text)."""
    return MARK in "".join(texts.tolist())


def _unmarked_texts(col):
    """Whether the objects `col` are text and None only, no text holding `MARK` (one join)."""
    try:
        return MARK not in "".join([v for v in col.tolist() if v is not None])
    except TypeError:
        return False


def _text_subclasses(col):
    """Whether the objects `col` hold a value of a subclass of text (an enum's member), which
    a store may write by its `str()` rather than as the text it is."""
    return any(t is not str and issubclass(t, str) for t in set(map(type, col.tolist())))


def plain_kind(dtype):
    """What a raw column first recorded as `dtype` (text) keeps as the store's own numbers
    rather than in its own form: "bool" for booleans (SQL integers 0 and 1), the duration type
    for durations (SQL integers, counts of its unit); None for any other type. It stays the
    column's for good: an integer given in such a column later is written in its own form."""
    if dtype is None:
        return None
    text = str(dtype)
    if text in ("bool", "boolean"):
        return "bool"
    return text if text.startswith("timedelta64[") else None


# the gap each kind of `gap_kind` stands for, and the form of a gap of that kind (None's
# too) where the column's stored gaps stand for another
GAPS = {"nan": np.nan, "nat": pd.NaT, "na": pd.NA}
_GAP_FORMS = {None: MARK + "z", "nan": MARK + "fnan", "nat": MARK + "T", "na": MARK + "N"}


def gap_kind(dtype):
    """The gap a batch's raw column of the type `dtype` holds: "nan" (floats, intervals,
    pandas' text), "nat" (date-times, durations, periods), "na" (`pd.NA`: pandas' nullable
    types); None for types whose gaps are None as given or that hold none (objects,
    booleans, integers, categories). A raw column's stored gaps stand for that of its first
    batch for good (its record's `gap`)."""
    if dtype is None or isinstance(dtype, pd.CategoricalDtype):
        return None
    if isinstance(dtype, np.dtype):
        return "nan" if dtype.kind in "fc" else "nat" if dtype.kind in "mM" else None
    na = getattr(dtype, "na_value", None)
    if na is pd.NA:
        return "na"
    if na is pd.NaT:
        return "nat"
    return "nan" if isinstance(na, float) and na != na else None


def _gaps_of_type(dtype):
    """Whether a raw column recorded as `dtype` (text) comes back with each gap the store
    reads as the gap of its type (floats, pandas' nullable types, date-times, durations,
    text): those of another kind are then alike in it."""
    kind, numbers, nullable = _recorded_class(str(dtype))
    return kind in ("datetime", "timedelta", "text") or \
        kind == "numbers" and (nullable or numbers.kind in "fc")


def gaps_for_storage(col, gap, column_gap, dtype):
    """The raw values `col` (objects in the stored form) with the batch's gaps, of the kind
    `gap` (`gap_kind` of the batch's column), in their own form where
    the column's stored gaps stand for another (`column_gap`) and its type once it holds the
    batch (`dtype`) does not make them alike."""
    if gap == column_gap or dtype is None or _gaps_of_type(dtype) or col.dtype.kind != "O":
        return col
    # (the gaps of an object column but None are in their own form already)
    at = pd.isna(col)
    if not at.any():
        return col
    out = col.copy()
    out[at] = _GAP_FORMS[gap]
    return out


class RawValueRefused(ValueError):
    """A raw value (`save_orig`) that no store keeps with its type and value."""


def refuse_raw(name, row, value, why="no store keeps it with its type and value"):
    raise RawValueRefused(
        f"The raw column {name!r} holds a value of type {type(value).__name__} ({value!r}, "
        f"at row {row!r}) that the raw rows kept with save_orig cannot give back as it was: "
        f"{why}. Nothing of the batch was stored. Give the column as numbers, text, bytes, "
        f"booleans, date-times, dates, durations, decimals, periods or intervals (or as text).")


# what reading a stored value that no writer of the package made may raise
DECODE_ERRORS = (ValueError, TypeError, OverflowError, RecursionError, KeyError, IndexError,
                 ArithmeticError, AttributeError)


class StoredValueUnreadable(ValueError):
    """A stored value that reads back as no value the package writes there: its file is
    damaged, or another program wrote it. Named by the file (`where`), the column and the
    row (the sample id); `position` is its place among the values read, until the row is
    known."""

    def __init__(self, text, why, column=None, row=None, where=None, position=None,
                 field=None):
        if isinstance(row, np.generic):
            row = row.item()
        if isinstance(text, np.generic):
            text = text.item()
        self.text, self.why, self.column, self.row = text, why, column, row
        self.where, self.position, self.field = where, position, field
        shown = repr(text)
        if len(shown) > 80:
            shown = f"{shown[:60]}... ({len(text)} characters)"
        column = f" in the column {column!r}" if column is not None else \
            f" in column {field[1]} of the field {field[0]!r}" if isinstance(field, tuple) \
            else ""
        row = "" if row is None else f" at the row of sample id {row!r}"
        super().__init__(
            f"{where or 'The data manager'} holds{column}{row} the stored value {shown}, "
            f"which reads back as no value ({why}): the file is damaged, or another program "
            f"wrote it. Nothing was changed.")

    def at(self, **parts):
        """The same refusal with the parts it lacks (`column`, `row`, `where`, `position`,
        `field`) named; those it names already stay."""
        known = dict(column=self.column, row=self.row, where=self.where,
                     position=self.position, field=self.field)
        known.update({k: v for k, v in parts.items() if known.get(k) is None})
        return StoredValueUnreadable(self.text, self.why, **known)


def decoded(make, texts):
    """`make` of each of `texts` (a sequence), or `StoredValueUnreadable` naming the first
    that does not read back (its error said why)."""
    try:
        return [make(t) for t in texts]
    except DECODE_ERRORS:
        pass
    for t in texts:  # (which one: only once one failed)
        try:
            make(t)
        except DECODE_ERRORS as exc:
            raise StoredValueUnreadable(t, _why(exc)) from None
    raise AssertionError("a value read back once and not again")


def _why(exc):
    if isinstance(exc, RecursionError):
        return "nested too deep"
    return f"{type(exc).__name__}: {(str(exc).splitlines() or [''])[0]}"[:200]


def _at_value(values, text):
    """The first position of the stored value `text` among `values` (objects), or None."""
    at = np.flatnonzero((np.asarray(values, dtype=object) == text).astype(bool))
    return int(at[0]) if len(at) else None


def _tagged_text(value):
    """The marked text of a value that `_tagged` writes (dates, decimals, periods,
    intervals, ...), or None where it writes none that gives back the value with its type."""
    try:
        tagged = _tagged.tag(value, _tagged._json_part)
        if tagged is None:
            return None
        text = MARK + "j" + json.dumps(tagged, allow_nan=True)
        back = _made("j", text[2:])
    except (TypeError, ValueError, OverflowError, KeyError):
        return None
    same = type(back) is type(value) and repr(back) == repr(value)
    return text if same and (back == value or back != back) else None


def _durations(values):
    """Durations (objects of one type) in their marked form: the count of their own unit."""
    codes, distinct = pd.factorize(values, use_na_sentinel=False)
    made = np.empty(len(distinct), dtype=object)
    made[:] = [MARK + "d%d:%s" % _tagged.duration_count(v) for v in distinct]
    return made[codes]


def _plain_durations(values, unit):
    """Counts of `unit` (Python integers) of the durations `values` (objects, no gaps);
    None where one is not a whole count of it."""
    try:
        given = pd.to_timedelta(values)
        t = given.as_unit(unit)
        # (back in their own unit: one finer than `unit` holds them, one coarser raises)
        if not (t.as_unit(given.unit) == given).all():
            return None
    except (TypeError, ValueError, OverflowError):
        return None
    return _as_python(t.to_numpy().view(np.int64), np.int64)


def _by_value(col, name, ids, plain):
    """`for_storage` of an object column, kind by kind of its values."""
    out = col.copy()
    for t, at in _each_kind(col):
        if t is type(None):
            continue
        values = given = out[at]
        if issubclass(t, np.generic) and not issubclass(t, (np.datetime64, np.timedelta64)):
            if issubclass(t, np.bool_):
                t, values = bool, values.astype(bool)
            elif issubclass(t, np.integer):
                t, values = int, _as_python(values, t)
            elif issubclass(t, np.floating) and np.dtype(t).itemsize <= 8:
                t, values = float, _as_python(values, np.float64)
            elif issubclass(t, np.str_):
                t, values = str, values.astype(str).astype(object)
        elif t not in (bool, int, float, str) and issubclass(t, (int, float, str)):
            # a subclass of text or numbers (an enum's members) as the text or number it is,
            # as the columns of such values pandas tells from their kind are kept
            t = next(b for b in (bool, int, float, str) if issubclass(t, b))
            codes, distinct = pd.factorize(values)
            made = np.empty(len(distinct), dtype=object)
            made[:] = [t(v) if t is not str else str.__str__(v) for v in distinct]
            values = made[codes]
        if t is bool:
            if plain != "bool":
                values = _bool_marks(values.astype(bool))
        elif t is int:
            if plain is not None:
                # integers of a column that keeps booleans or durations as integers
                big = np.ones(len(values), dtype=bool)
            else:
                try:
                    values.astype(np.int64)  # (each within 64 bits: none compared)
                    big = np.zeros(0, dtype=bool)
                except OverflowError:
                    big = ((values > _INT64_HI) | (values < _INT64_LO)).astype(bool)
            if big.any():
                values = values.copy()
                values[big] = _texts(values[big], MARK + "i")
        elif t is float:
            nan = np.isnan(values.astype(np.float64))
            if plain is not None:
                # fractions of a column that keeps booleans or durations as integers
                values = _texts(values, MARK + "f")
            elif nan.any():
                values = values.copy()
                values[nan] = MARK + "fnan"
        elif t is str:
            if _marked(values):
                starts = pd.Series(values, dtype=object).str.startswith(MARK).to_numpy(
                    dtype=bool)
                values = values.copy()
                values[starts] = _texts(values[starts], MARK + "s")
        elif t is type(pd.NA):
            values = np.full(len(values), MARK + "N", dtype=object)
        elif t is type(pd.NaT):
            values = np.full(len(values), MARK + "T", dtype=object)
        elif t in (datetime.timedelta, pd.Timedelta, np.timedelta64):
            # (NumPy's NaT, of any unit, as pandas' NaT)
            nat = pd.isna(values).astype(bool)
            made = np.full(len(values), MARK + "T", dtype=object)
            counts = None
            if plain is not None and plain != "bool":
                counts = _plain_durations(values[~nat], np.datetime_data(np.dtype(plain))[0])
            made[~nat] = _durations(values[~nat]) if counts is None else counts
            values = made
        elif t in (bytes, bytearray):
            values = np.asarray([MARK + "x" + base64.b64encode(bytes(v)).decode("ascii")
                                 for v in pd.unique(values)], dtype=object)[
                pd.factorize(values)[0]]
        else:
            values = _other_kind(values, name, ids, np.flatnonzero(at))
        if values is not given:
            out[at] = values
    return out


def _other_kind(values, name, ids, rows):
    """Values of a kind of their own (objects of one type) in their marked form (`_tagged`):
    each distinct value once; refused by name where one has none that gives it back."""
    # each distinct text of a value once: equal values may differ (Decimal("1.10") and
    # Decimal("1.1"), an interval of integers and one of floats)
    codes, first = np.unique(_repr_of(values).astype(str), return_inverse=True,
                             return_index=True)[1:]
    made = np.empty(len(codes), dtype=object)
    for k, at in enumerate(codes):
        made[k] = _tagged_text(values[at])
        if made[k] is None:
            refuse_raw(name, _row(ids, rows[at]), values[at])
    return made[first]


def _row(ids, position):
    return position if ids is None else np.asarray(ids)[position].item()


def every_value_marked(col, name=None, ids=None, datetimes=None):
    """The values of one raw column of an earlier release (a 1-d array) in the lossless
    form, each (None and text too) written in its own form: so the earlier release's reading
    of the column, which changes numbers (floats for integers beside gaps, text after a
    load), leaves them as they are, and its rows (the values that hold no mark) come as it
    served them. The text made of date-times (`datetimes`: its mask, or None) is marked too: such
    a column of an earlier release may read its text as text."""
    out = for_storage(col, name, ids)
    if out.dtype.kind != "O":
        out = out.astype(object)
    elif out is col:
        out = col.copy()
    if not len(out):
        return out
    types = _type_of(out)
    texts = (types == str).astype(bool)
    if texts.any():
        # (a text in its own form already starts with the mark)
        texts[texts] = ~pd.Series(out[texts], dtype=object).str.startswith(MARK).to_numpy(
            dtype=bool)
    made = np.zeros(len(out), dtype=bool) if datetimes is None else np.asarray(datetimes)
    for at, prefix in (((types == int).astype(bool), "i"), ((types == float).astype(bool), "f"),
                       (texts & made, "t"), (texts & ~made, "s")):
        if at.any():
            out[at] = _texts(out[at], MARK + prefix)
    out[pd.isna(out)] = MARK + "z"
    return out


def for_storage(col, name=None, ids=None, plain=None, dtype=None, inferred=None):
    """The values of one raw column (a 1-d array) in the form every store keeps exactly (see
    the module). Returns `col` itself where nothing changes. `name` and `ids` (the rows' ids)
    name a value refused (`RawValueRefused`); `plain`: the column's `plain_kind`; `dtype`:
    the type of the column the values were given in, where it says what they are (their
    work is then by column, not by value); `inferred`: what `pd.api.types.infer_dtype` calls
    the values, where that is known already."""
    col = np.asarray(col)
    if col.dtype.kind != "O" or not len(col):
        return col
    kind = getattr(dtype, "kind", "O")
    if kind == "M" or kind in ("f", "i") and plain is None and getattr(dtype, "itemsize", 8) <= 8:
        # date-times (their text), floats and 64-bit integers (gaps None) as they are
        return col
    if kind == "b" and plain == "bool":
        return col
    if kind == "m" and plain is not None and plain != "bool":
        gaps = pd.isna(col)
        counts = _plain_durations(col[~gaps], np.datetime_data(np.dtype(plain))[0])
        if counts is not None:
            out = col.copy()
            out[~gaps] = counts
            return out
    if (isinstance(dtype, pd.StringDtype) or kind == "U") and _unmarked_texts(col):
        return col  # (text, gaps None)
    if inferred is None:
        inferred = pd.api.types.infer_dtype(col, skipna=False)
    if inferred == "string" and not _marked(col) and not _text_subclasses(col):
        return col
    if inferred == "mixed" and pd.api.types.infer_dtype(col, skipna=True) == "string" and \
            _unmarked_texts(col) and not _text_subclasses(col):
        return col  # text beside gaps that are None
    if inferred == "floating" and plain is None:
        # as Python's floats (of NumPy's too: those wider than 64 bits go value by value),
        # NaN in its own form
        f = col.astype(np.float64)
        nan = np.isnan(f)
        if ((f == col) | nan).all():
            out = np.empty(len(col), dtype=object)
            out[:] = f.tolist()
            out[nan] = MARK + "fnan"
            return out
    if inferred == "integer" and plain is None:
        try:
            col.astype(np.int64)  # (each within 64 bits)
        except OverflowError:
            pass
        else:
            if (_type_of(col) == int).all():
                return col  # Python's integers as they are
            return _as_python(col, np.int64)  # (NumPy's as Python's)
    if inferred == "boolean":
        bools = col.astype(bool)
        if plain == "bool":
            return _as_python(bools, bool)
        return _bool_marks(bools)
    if inferred in _MAY_HOLD_TEXT or inferred == "mixed-integer-float":
        # values of one kind beside None: the kind's own way, None kept
        none = (col == None).astype(bool)  # noqa: E711 (each value compared, in C)
        if none.any() and not none.all():
            rest = col[~none]
            kind = pd.api.types.infer_dtype(rest, skipna=False)
            if kind in ("string", "integer", "boolean", "floating"):
                made = for_storage(
                    rest, name, np.flatnonzero(~none) if ids is None else
                    np.asarray(ids)[~none], plain, inferred=kind)
                if made is rest:
                    return col
                out = col.copy()
                out[~none] = made
                return out
    return _by_value(col, name, ids, plain)


# the value of each form that has no body
_BARE = {"N": pd.NA, "T": pd.NaT, "z": None}


def _made(tag, body):
    """The value of the form `tag` (a letter) and its `body`; raises (ValueError and the
    like) where they are none that `for_storage` writes."""
    if tag == "s":
        return body
    if tag == "i":
        return int(body)
    if tag == "b" and body in ("0", "1"):
        return body == "1"
    if tag == "f":
        return float(body)
    if tag in _BARE and not body:
        return _BARE[tag]
    if tag == "d":
        # "<count>:<unit>"; a count of nanoseconds alone as the first form wrote it
        count, _, unit = body.partition(":")
        return _tagged.duration_of(int(count), unit or "ns")
    if tag == "x":
        return base64.b64decode(body, validate=True)
    if tag == "t":
        made = pd.Timestamp(body)
        if made is not pd.NaT:
            return made
    if tag == "j":
        # JSON only: nothing read runs code; what it reads is a tagged value
        made = json.loads(body, object_hook=_tagged.json_object_hook)
        if made is not None and not isinstance(made, (dict, list, str, int, float)):
            return made
        raise ValueError("JSON of no value the raw rows write")
    raise ValueError(f"no value is written as {MARK + tag!r} and {body[:20]!r}")


def _made_text(text):
    return _made(text[1:2], text[2:])


def from_storage(col, plain=None, strict=False):
    """The values `for_storage` wrote (a 1-d array, or a series) as they were given, those
    of the column's `plain_kind` too. Returns `col` itself where it holds none written in
    their own form. A stored value that reads back as none (a mark of no form, a body its
    form does not read) is refused (`StoredValueUnreadable`, by its position among them);
    `strict` (a column this release made), a JSON object or list too."""
    if plain is None and isinstance(col, pd.Series) and \
            isinstance(col.dtype, pd.StringDtype) and \
            not col.str.startswith(MARK).any():
        # text of the store's own type, searched where it is (gaps left out): a value in
        # its own form starts with the mark
        return col
    if plain is None and isinstance(col, pd.Series) and isinstance(col.dtype, pd.StringDtype):
        return _decoded_texts(col, col.dtype.na_value)
    values = col.to_numpy() if isinstance(col, pd.Series) else np.asarray(col)
    if not len(values):
        return col
    out = None
    if plain is not None:
        out = _from_plain(values, plain)
        if out is not None:
            values = out
    unchanged = _like(col, values) if out is not None else col
    if values.dtype.kind != "O":
        return unchanged
    inferred = pd.api.types.infer_dtype(values, skipna=True)
    if inferred not in _MAY_HOLD_TEXT:
        return unchanged
    if inferred == "string":
        # (one join of the values but gaps)
        gaps = pd.isna(values)
        if not _marked(values[~gaps] if gaps.any() else values):
            return unchanged
    if inferred == "string":
        texts = ~pd.isna(values)
    else:
        types = _type_of(values)
        if strict:
            _refuse_containers(values, types)
        texts = (types == str).astype(bool)
        if not _marked(values[texts]):
            return unchanged  # (text beside values of other kinds)
    # each distinct text once
    codes, distinct = pd.factorize(values[texts])
    marked = pd.Series(distinct, dtype=object).str.startswith(MARK).to_numpy(dtype=bool)
    made = np.empty(int(marked.sum()), dtype=object)
    made[:] = decoded(_made_text, distinct[marked])
    kept = np.asarray(distinct, dtype=object).copy()
    kept[marked] = made
    values = values.copy() if out is None else values
    at = np.flatnonzero(texts)[marked[codes]]
    values[at] = kept[codes[marked[codes]]]
    return _like(col, values)


def _refuse_containers(values, types):
    """Refuses a JSON object or list among stored raw values (objects, of the types
    `types`): no store holds one of the raw rows."""
    at = np.flatnonzero(((types == dict) | (types == list)).astype(bool))
    if len(at):
        k = int(at[0])
        raise StoredValueUnreadable(values[k], f"a JSON {type(values[k]).__name__}, which "
                                    f"the raw rows never hold", position=k)


def _decoded_texts(col, gap):
    """The values of `col` (a series of the store's own text type) as `for_storage` was
    given them (objects), `gap` at its gaps: each distinct text looked at once."""
    codes, distinct = pd.factorize(col)
    kept = np.empty(len(distinct) + 1, dtype=object)  # (the last for code -1: a gap)
    kept[:-1] = np.asarray(distinct, dtype=object)
    kept[-1] = gap
    marked = np.zeros(len(kept), dtype=bool)
    marked[:-1] = pd.Series(kept[:-1], dtype=object).str.startswith(MARK).to_numpy(dtype=bool)
    made = np.empty(int(marked.sum()), dtype=object)
    made[:] = decoded(_made_text, kept[marked])
    kept[marked] = made
    return _like(col, kept[codes])


def _like(col, values):
    if isinstance(col, pd.Series):
        return pd.Series(values, index=col.index, name=col.name, dtype=object)
    return values


def _from_plain(values, plain):
    """The values of a column of the `plain_kind` `plain` with its integers (and booleans)
    as that kind (objects); None where it holds none."""
    kind = values.dtype.kind
    if kind in "biu":
        at = np.ones(len(values), dtype=bool)
    elif kind == "O":
        types = _type_of(values)
        at = ((types == int) | (types == bool)).astype(bool)
        for t in set(types[~at].tolist()) - {int, bool}:
            if issubclass(t, (np.integer, np.bool_)):
                at |= (types == t).astype(bool)
    else:
        return None
    if not at.any():
        return None
    out = values.astype(object) if kind != "O" else values.copy()
    rows = np.flatnonzero(at)
    bad = _ints_outside(values[at], _INT64_LO + 1, _INT64_HI) if kind == "O" else \
        np.flatnonzero(values > _INT64_HI) if kind == "u" else np.zeros(0, dtype=np.intp)
    if not len(bad):
        counts = np.asarray(values[at]).astype(np.int64)
        # (booleans are kept as 0 and 1; the lowest count is NumPy's NaT)
        bad = np.flatnonzero((counts > 1) | (counts < 0) if plain == "bool" and kind != "b"
                             else counts == _INT64_LO)
    if len(bad):
        k = int(rows[bad[0]])
        raise StoredValueUnreadable(
            values[k], "booleans are kept as 0 and 1" if plain == "bool" else
            f"no count of a duration of the column's type, {plain}", position=k)
    if plain == "bool":
        out[at] = counts.astype(bool).astype(object)
    else:
        made = np.empty(int(at.sum()), dtype=object)
        made[:] = list(pd.to_timedelta(counts.astype(np.dtype(plain))))
        out[at] = made
    return out


def lossless(columns):
    """Whether the raw columns `columns` (their records) keep their values in the lossless
    form: those this release made; those of earlier releases did not."""
    return bool(columns) and all(getattr(c, "lossless", None) for c in columns)


def matrix_for_storage(orig, names=None, ids=None, plains=None, dtypes=None, every=None,
                       gaps=None, types=None):
    """A raw rows' object matrix (the one `_raw_values` made: it is changed in place) in the
    lossless form, column by column (`for_storage`, with each column's name, plain kind and
    given type, then `gaps_for_storage`, with each column's `gap` and its type once it holds
    the batch, `types`; `every`: `every_value_marked`, with each column's mask of date-time
    text, as `_raw_values` made them)."""
    if not orig.size or orig.dtype.kind != "O":
        return orig
    if not orig.flags.writeable:
        orig = orig.copy()  # (pandas' own array)
    for j in range(orig.shape[1]):
        given = orig[:, j]
        if every is not None:
            col = every_value_marked(given, _nth(names, j, j), ids, _nth(every, j))
        else:
            col = for_storage(given, _nth(names, j, j), ids, _nth(plains, j), _nth(dtypes, j))
            col = gaps_for_storage(col, gap_kind(_nth(dtypes, j)), _nth(gaps, j),
                                   _nth(types, j))
        if col is not given:
            orig[:, j] = col
    return orig


def _nth(values, j, default=None):
    return default if values is None or j >= len(values) else values[j]


_NUMERIC_INFERRED = {"integer": np.int64, "floating": np.float64,
                     "mixed-integer-float": np.float64, "boolean": np.bool_}


def _plain(col):
    """A column as numbers when it holds numbers only, else as it is. Integers take int64,
    else uint64 (2**63 and above), else stay as they are (beyond 64 bits: JSON keeps them);
    integers beside fractions take floats only where every one is a float exactly."""
    col = np.asarray(col)
    if col.dtype.kind in "mM":
        return col.astype(object)
    if col.dtype.kind != "O" or not len(col):
        return col
    inferred = pd.api.types.infer_dtype(col, skipna=False)
    target = _NUMERIC_INFERRED.get(inferred)
    if target is None:
        return col
    if inferred == "integer":
        try:
            return col.astype(np.int64)
        except OverflowError:
            pass
        # (NumPy's negative integers would wrap around in uint64 rather than fail)
        if not (col < 0).any():
            try:
                return col.astype(np.uint64)
            except OverflowError:
                pass
        return col
    if inferred == "mixed-integer-float" and not_held_exactly(np.float64, col).any():
        # (each integer compared as the whole number it is, NumPy's too)
        return col
    return col.astype(target)


# ---------------------------------------------------------------- the raw columns' types

def _raw_values(data, typed=None, made=None):
    """The raw feature values of a batch (a frame, or the arrays road's 2-D array) as an object
    matrix that SQL and JSON can hold: date-times, a column of them or date-time objects among
    other values, as the text `datetime_text` writes; pandas categories unwrapped; the gaps
    of an object column as given (None, NaN, pd.NA, NaT), those of a typed column None. Every
    road and data manager takes a batch's raw values so (and stores them by `for_storage`). `typed`: the frame
    pandas makes of the array (its columns of date-time objects of one zone as date-times).
    Returns (the matrix, the time zone of each column's date-times: None where it holds no
    date-time of a zone, the zone's name (`_zone_name`) where they all have one, else
    False). `made`: a list that takes, for each column, the mask of the texts made of
    date-times (None for none)."""
    if made is None:
        made = []
    if isinstance(data, np.ndarray):
        # each value as given, but date-times (and durations as pandas gives them: NumPy
        # gives those of nanoseconds as integers)
        out = data.astype(object) if data.dtype.kind != "m" else \
            pd.DataFrame(data).to_numpy(dtype=object)
        zones = [None] * out.shape[1]
        masks = [None] * out.shape[1]
        if data.dtype.kind in "OM":
            for j in range(out.shape[1]):
                s = pd.Series(data[:, j], copy=False) if typed is None else typed.iloc[:, j]
                if pd.api.types.is_datetime64_any_dtype(s.dtype) or \
                        _datetime_objects(out[:, j]) is not None:
                    one = []
                    given = out[:, j].copy()
                    out[:, j], zones[j] = _raw_column(s, one)
                    masks[j] = one[0]
                    if data.dtype.kind == "O":
                        gaps = pd.isna(given)
                        out[gaps, j] = given[gaps]  # (each gap as given)
        made.extend(masks)
        return out, zones
    cols, zones = [], []
    for j in range(data.shape[1]):
        values, zone = _raw_column(data.iloc[:, j], made)
        cols.append(values)
        zones.append(zone)
    return (np.column_stack(cols) if cols else np.zeros((len(data), 0), dtype=object)), zones


def raw_dtypes(data):
    """The type of each raw column of a batch (`_raw_values`' `data`) where it says
    what its values are (categories by their values'), for `matrix_for_storage`: an array's
    own (the objects of an object array say nothing)."""
    if isinstance(data, np.ndarray):
        return [data.dtype] * data.shape[1]
    return [category_values(data.iloc[:, j]).dtype for j in range(data.shape[1])]


def _raw_column(s, made):
    """One raw column (a series) as `_raw_values` keeps it, and the time zone of its
    date-times; `made` (a list) takes the mask of its texts made of date-times, or None."""
    s = category_values(s)
    if pd.api.types.is_datetime64_any_dtype(s.dtype):
        zone = _zone_name(getattr(s.dtype, "tz", None)) if s.notna().any() else None
        made.append(s.notna().to_numpy())
        return _datetime_text_values(s), zone
    at = None
    if s.dtype != object:
        v = _object_column(s)
    else:
        # objects as given, each gap too
        v = s.to_numpy(dtype=object, copy=True)
        at = _datetime_objects(v) if len(v) else None
    made.append(at)
    if at is None:
        return v, None
    v[at], zone = _datetime_objects_text(v[at])
    return v, zone


# what `pd.api.types.infer_dtype` calls a column that holds no date-time object
_NO_DATETIMES = {"string", "bytes", "floating", "integer", "mixed-integer-float", "decimal",
                 "complex", "boolean", "timedelta", "timedelta64", "time", "period", "interval",
                 "categorical", "empty"}


def _datetime_objects(v):
    """A mask of the date-time objects (not NaT) among the objects `v` (None for gaps), or
    None where there are none."""
    kind = pd.api.types.infer_dtype(v, skipna=True)
    if kind in _NO_DATETIMES:
        return None
    at = pd.notna(v) if kind in ("datetime", "datetime64") else \
        _of_kinds(v, (datetime.datetime, np.datetime64))
    return at if at.any() else None


def _datetime_objects_text(v):
    """Date-time objects (no gaps) as the text `datetime_text` writes, each with its own time
    zone: those of one zone at once; and the time zone they have, as `_raw_values` gives
    it."""
    try:
        s = pd.Series(pd.to_datetime(v))
    except (TypeError, ValueError):
        pass
    else:
        return _datetime_text_values(s), _zone_name(getattr(s.dtype, "tz", None))
    # time zones of their own (or beside none)
    zones = _zone_of(v).astype(str)
    out = np.empty(len(v), dtype=object)
    names = set()
    for zone in np.unique(zones):
        one = zones == zone
        s = pd.Series(pd.to_datetime(v[one]))
        out[one] = _datetime_text_values(s)
        names.add(_zone_name(getattr(s.dtype, "tz", None)))
    names.discard(None)
    return out, (names.pop() if len(names) == 1 else False if names else None)


_zone_of = np.frompyfunc(lambda t: str(getattr(t, "tzinfo", None)), 1, 1)


def _zone_name(tz):
    """The name pandas knows the time zone `tz` by ("Europe/Paris", "UTC"), as the raw
    column's record keeps it; None for none; False for a zone without a name pandas takes
    back, and for a fixed UTC offset (but UTC's), which has no zone to give back but that
    offset."""
    if tz is None:
        return None
    if isinstance(tz, datetime.timezone) and tz.utcoffset(None):
        return False
    name = str(tz)
    try:
        return name if str(pd.DatetimeTZDtype("ns", name).tz) == name else False
    except (TypeError, ValueError, KeyError):
        return False


def _merged_zone(recorded, batch):
    """A raw column's record of its time zone (`datetime_zone`: None, a name, or False) once
    it holds a batch whose date-times of a zone have the zone `batch` (the same three)."""
    if recorded is None:
        return batch
    return recorded if batch is None or batch == recorded else False


# the text `datetime_text` writes: ISO 8601 to the microsecond, nanoseconds where a value has
# them, and the UTC offset of a time zone
_DATETIME_TEXT_FORM = \
    r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}(?:\d{3})?(?:[+-]\d{4}(?:\d{2})?)?"
# what `pd.api.types.infer_dtype` calls a column that may hold text
_MAY_HOLD_TEXT = ("string", "mixed", "mixed-integer")


def datetime_text(s):
    """Date-times (a datetime64 series) as the raw rows keep them: ISO 8601 text to the
    microsecond ("2024-01-01T10:00:00.000000"), with three more digits where a value has
    nanoseconds, and the UTC offset ("+0100") when they have a time zone; missing where NaT.
    Earlier releases wrote the text without the nanoseconds."""
    return pd.Series(_datetime_text_values(s), index=s.index, dtype=object)


def _datetime_text_values(s):
    """`datetime_text` of `s` as objects, None where NaT."""
    tz = getattr(s.dtype, "tz", None)
    wall = s.dt.tz_localize(None) if tz is not None else s
    v = wall.to_numpy()
    gaps = np.isnat(v)
    offsets = python_offsets = None
    if tz is not None:
        offsets = v - s.dt.tz_convert("UTC").dt.tz_localize(None).to_numpy()
        offsets[np.isnat(offsets)] = 0
        offsets = (offsets // np.timedelta64(1, "s")).astype(np.int64)
        if (offsets % 60).any():
            # offsets of seconds (local mean times of old dates): as Python writes them
            python_offsets = s.dt.strftime("%z").fillna("").to_numpy(dtype=object)
            offsets = None
    text = _iso_texts(v, gaps, offsets)
    if text is None:
        text = _iso_texts_by_numpy(v, gaps)
        if offsets is not None:
            codes, distinct = pd.factorize(offsets)  # (each offset written once)
            text = np.char.add(text, _offset_texts(distinct)[codes])
    out = text.astype(object)
    if python_offsets is not None:
        out = out + python_offsets
    out[gaps] = None
    return out


def _offset_texts(seconds):
    """UTC offsets of whole minutes (`seconds`, integers) as text: "+0100", "-0330"."""
    minutes = np.abs(seconds) // 60
    return np.char.add(np.where(seconds < 0, "-", "+"), np.char.zfill(
        (minutes // 60 * 100 + minutes % 60).astype(str), 4))


def _iso_texts_by_numpy(v, gaps):
    """The text of `datetime_text` (fixed-width text, no offset) by NumPy's own writing."""
    text = np.datetime_as_string(v, unit="us")
    if np.datetime_data(v.dtype)[0] == "ns":
        ns = (v.view(np.int64) % 1000 != 0) & ~gaps
        if ns.any():
            text = text.astype("U29")
            text[ns] = np.datetime_as_string(v[ns], unit="ns")
    return text


# date-time ticks in a second, by unit
_PER_SECOND = {"s": 1, "ms": 10 ** 3, "us": 10 ** 6, "ns": 10 ** 9}


def _iso_texts(v, gaps, offsets=None):
    """The text of `datetime_text` of the date-times `v` (datetime64; `gaps`: where NaT, their
    text left undefined) as fixed-width text, written digit by digit for all rows at once
    (what `np.datetime_as_string` writes to the microsecond, and to the nanosecond where a value
    has them), `offsets` (seconds east of UTC, whole minutes) after each; None for a unit other
    than s, ms, us and ns, or a year outside 1 .. 9999 (years of other than four digits)."""
    per_second = _PER_SECOND.get(np.datetime_data(v.dtype)[0])
    if per_second is None:
        return None
    ticks = np.where(gaps, 0, v.view(np.int64))
    seconds, ticks = np.divmod(ticks, per_second)
    days, seconds = np.divmod(seconds, 86400)
    # the civil date of days since 1970-01-01 (proleptic Gregorian, as NumPy writes it)
    z = days + 719468
    era = z // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    day = doy - (153 * mp + 2) // 5 + 1
    month = np.where(mp < 10, mp + 3, mp - 9)
    year = yoe + era * 400 + (month <= 2)
    if len(year) and (year.min() < 1 or year.max() > 9999):
        return None
    if per_second == 10 ** 9:
        micro, nano = np.divmod(ticks, 1000)
    else:
        micro, nano = ticks * (10 ** 6 // per_second), None
    with_ns = None if nano is None else (nano != 0) & ~gaps
    if with_ns is not None and not with_ns.any():
        with_ns = None
    width = 26 + (3 if with_ns is not None else 0) + (5 if offsets is not None else 0)
    # character k of every row in row k (each written in one pass), the rows' text its columns
    out = np.zeros((width, len(v)), dtype=np.uint8)

    def digits(at, values, n):
        values = values.astype(np.int32)
        for k in range(at + n - 1, at - 1, -1):
            rest = values // 10
            out[k] = values - rest * 10 + 48
            values = rest

    digits(0, year, 4)
    digits(5, month, 2)
    digits(8, day, 2)
    digits(11, seconds // 3600, 2)
    digits(14, seconds // 60 % 60, 2)
    digits(17, seconds % 60, 2)
    digits(20, micro, 6)
    out[[4, 7]] = ord("-")
    out[10] = ord("T")
    out[[13, 16]] = ord(":")
    out[19] = ord(".")
    at = 26
    if with_ns is not None:
        digits(26, nano, 3)
        at = 29
    if offsets is not None:
        minutes = np.abs(offsets) // 60
        out[at] = np.where(offsets < 0, ord("-"), ord("+"))
        digits(at + 1, minutes // 60 * 100 + minutes % 60, 4)
        if with_ns is not None:
            # (those without nanoseconds: their offset in place of them)
            out[26:31, ~with_ns] = out[29:34, ~with_ns]
            out[31:34, ~with_ns] = 0
    elif with_ns is not None:
        out[26:29, ~with_ns] = 0  # (fixed-width text ends at its first trailing NUL)
    return np.ascontiguousarray(out.T).view(f"S{width}").ravel().astype(f"U{width}")


def _datetime_texts(values):
    """A mask of the texts among the raw values `values` (a series) of the form
    `datetime_text` writes; None where the column holds no text."""
    # each distinct value once (the match runs per value in Python); gaps are -1
    if isinstance(values.dtype, pd.CategoricalDtype):
        codes, distinct = values.cat.codes.to_numpy(), values.cat.categories
    elif isinstance(values.dtype, pd.StringDtype) or values.dtype == object:
        if values.dtype == object and \
                pd.api.types.infer_dtype(values, skipna=True) not in _MAY_HOLD_TEXT:
            return None  # (no text: nothing to look at)
        try:
            codes, distinct = pd.factorize(values)
        except TypeError:  # values that do not hash (lists and the like): each row
            codes, distinct = None, values
    else:
        return None
    distinct = pd.Series(distinct, dtype=object)
    if pd.api.types.infer_dtype(distinct, skipna=True) not in _MAY_HOLD_TEXT:
        return None
    at = distinct.str.fullmatch(_DATETIME_TEXT_FORM, na=False).to_numpy(dtype=bool)
    return at if codes is None else np.append(at, False)[codes]


def _iso_datetimes(text, utc=False):
    """Date-time text of ISO 8601 (what `datetime_text` writes, and what earlier releases
    wrote: "2024-01-01 10:00:00") as date-times: the one parser of the raw rows' text. Text
    with a UTC offset of seconds (local mean times) is read too: as the instants in UTC with
    `utc`, else in that fixed offset (one for all the texts)."""
    try:
        return pd.to_datetime(text, utc=utc, format="ISO8601")
    except ValueError:
        text = pd.Series(text, dtype=object) if not isinstance(text, pd.Series) else text
        parts = text.str.extract(_tagged.OFFSET_SECONDS)
        seconds = parts[0].notna().to_numpy()
        if not seconds.any():
            raise
    # the wall time of each text less its own offset
    walls = text.where(~seconds, text.str.replace(_tagged.OFFSET_SECONDS, "", regex=True))
    east = parts[1].astype(float) * 3600 + parts[2].astype(float) * 60 + parts[3].astype(float)
    east = east.where(parts[0] != "-", -east).fillna(0)
    out = pd.to_datetime(walls, utc=True, format="ISO8601")
    out = out.where(~seconds, out - pd.to_timedelta(east, unit="s"))
    if utc:
        return out
    zones = {_tagged.offset_of(*one) for one in parts[seconds].itertuples(index=False)}
    if len(zones) != 1 or not seconds.all():
        raise ValueError("date-time text of more than one UTC offset")
    return out.dt.tz_convert(zones.pop())


def _refuse_datetime_text(texts):
    """Refuses (`StoredValueUnreadable`) the first of the stored date-time texts `texts` (a
    series of text) that reads as no date-time (returns where each reads as one)."""
    distinct = pd.unique(texts.to_numpy(dtype=object))
    decoded(lambda t: _iso_datetimes(pd.Series([t], dtype=object), utc=True), distinct)


def texts_as_datetimes(values, zone=None):
    """The raw values `values` (a series of an object column read back) with each text of the
    form `datetime_text` writes as the date-time it is; only for a column whose record says
    that such texts are date-times kept so (`own_datetime_text`). Those of a time zone come
    in the zone `zone` where the record names the one zone they all had (`datetime_zone`),
    else with their UTC offset as their zone."""
    at = _datetime_texts(values)
    if at is None or not at.any():
        return values
    out = values.to_numpy(dtype=object).copy()
    text = pd.Series(out[at], dtype=object).astype(str)
    offset = text.str.extract(r"([+-]\d{4}(?:\d{2})?)$", expand=False).fillna("")
    got = np.empty(len(text), dtype=object)
    offsets = offset.unique()
    aware = (offset != "").to_numpy()
    if zone and aware.any():
        try:
            got[aware] = _iso_datetimes(text[aware], utc=True) \
                .dt.tz_convert(zone).to_numpy(dtype=object)
            offsets = [""] if not aware.all() else []
        except (TypeError, ValueError, KeyError):
            pass  # a zone this machine does not know: their UTC offsets
    for one_offset in offsets:
        # those of one offset (or none) at once
        one = (offset == one_offset).to_numpy()
        try:
            got[one] = _iso_datetimes(text[one]).to_numpy(dtype=object)
        except (TypeError, ValueError, OverflowError):
            _refuse_datetime_text(text[one])
            raise
    out[at] = got
    return pd.Series(out, index=values.index, name=values.name, dtype=object)


_INT64_LO, _INT64_HI = -2 ** 63, 2 ** 63 - 1
_UINT64_HI = 2 ** 64 - 1


def _ints_outside(values, lo, hi):
    """Positions of the integers (Python's or NumPy's, not booleans) among the objects
    `values` outside lo .. hi. A column of integers (and gaps) is compared as it is; in a
    column that mixes them with other values, only the numbers past the bounds are looked
    at one by one."""
    values = np.asarray(values, dtype=object).ravel()
    none = np.zeros(0, dtype=np.intp)
    kind = pd.api.types.infer_dtype(values, skipna=True) if len(values) else "empty"
    if kind == "integer":
        at = np.flatnonzero(pd.notna(values))
    elif kind in ("mixed-integer", "mixed-integer-float"):
        numbers = pd.to_numeric(pd.Series(values, dtype=object, copy=False), errors="coerce")
        f = numbers.to_numpy(dtype=np.float64, na_value=np.nan)
        with np.errstate(invalid="ignore"):
            at = np.flatnonzero((f <= float(lo)) | (f >= float(hi)))
        at = at[np.asarray([isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_))
                            for v in values[at].tolist()], dtype=bool)]
    else:
        return none
    if not len(at):
        return none
    ints = values[at]
    return at[((ints < lo) | (ints > hi)).astype(bool)]


def _raw_label(name, j):
    """The label of the raw feature column `name` at position `j` as the raw-data schema
    records it."""
    label = column_label(name)
    return f"feature_{j}" if isinstance(label, str) and not label else label


def _recorded_types(columns, stored=False):
    """{name: dtype} of the columns with a recorded type (that of the rows of an earlier
    release, `marks_all`, where it took rows since); `stored`: by their names in an SQL
    table."""
    return {(getattr(c, "stored_name", None) or c.name) if stored else c.name:
            str(getattr(c, "marks_all", None) or c.dtype)
            for c in columns or [] if getattr(c, "dtype", None)}


def _raw_batch_type(values):
    """The type of a batch's raw column `values` (a series) that its recorded type takes in:
    (NumPy type, the values) for numbers and booleans (gaps left out; integers and fractions
    as floats only where each integer is a float exactly, see `_plain`), else "datetime",
    "timedelta", "text" or "object"; None when the column holds gaps only."""
    s = category_values(values)
    dt = s.dtype
    if dt != object and not s.notna().any():
        return None  # (a batch all missing in the column: no kind of its own)
    if isinstance(dt, np.dtype) and dt.kind in "biuf":
        return dt, s.to_numpy()
    if pd.api.types.is_datetime64_any_dtype(dt):
        return "datetime"
    if pd.api.types.is_timedelta64_dtype(dt):
        return "timedelta"
    if isinstance(dt, pd.StringDtype):
        return "text"
    v = s.to_numpy(dtype=object)
    v = v[~pd.isna(v)]
    if not len(v):
        return None
    numbers = _plain(v)
    if numbers.dtype.kind in "biuf":
        return numbers.dtype, numbers
    kind = pd.api.types.infer_dtype(v, skipna=False)
    if kind in ("datetime", "datetime64"):
        return "datetime"
    return "text" if kind == "string" else "object"


# pandas' nullable types of numbers and booleans, by the kind and size of their NumPy type
_NULLABLE = {("b", 1): "boolean", ("f", 4): "Float32", ("f", 8): "Float64",
             **{(k, n): ("UInt" if k == "u" else "Int") + str(8 * n)
                for k in "iu" for n in (1, 2, 4, 8)}}


def _recorded_class(dtype):
    """(class, NumPy type, nullable) of the recorded type text `dtype`: "numbers" (of the
    NumPy type; `nullable` for pandas' nullable types), "datetime", "timedelta", "text",
    "object", or "other" (categories, and types of which nothing is known)."""
    try:
        dt = pd.api.types.pandas_dtype(dtype)
    except (TypeError, ValueError):
        return "other", None, False
    if isinstance(dt, pd.CategoricalDtype):
        return "other", None, False
    if pd.api.types.is_datetime64_any_dtype(dt):
        return "datetime", None, False
    if pd.api.types.is_timedelta64_dtype(dt):
        return "timedelta", None, False
    if isinstance(dt, np.dtype):
        if dt.kind in "biuf":
            return "numbers", dt, False
        return ("object", None, False) if dt.kind == "O" else ("other", None, False)
    numpy_dtype = getattr(dt, "numpy_dtype", None)
    if numpy_dtype is not None and (str(dt) in _NULLABLE.values() or (
            isinstance(dt, pd.ArrowDtype) and np.dtype(numpy_dtype).kind in "biuf")):
        return "numbers", np.dtype(numpy_dtype), True  # (pyarrow's numbers take gaps too)
    if pd.api.types.is_string_dtype(dt):
        return "text", None, False
    return "other", None, False


def _raw_type(recorded, values, first, zone):
    """(type, span, own_datetime_text, datetime_zone) of a raw column recorded as `recorded`
    (the same four) once it holds the batch `values` too, whose date-times of a zone have the
    zone `zone` (as `_raw_values` gives it): the type and span by `widened_raw_type`; whether
    every text of the form `datetime_text` writes in it is still a date-time kept so (a text
    given in that form makes it False for good; None stays not known); the one zone of its
    date-times (`_merged_zone`; not known where its texts are not known)."""
    dtype, span, own, recorded_zone = recorded
    if own is not None:
        recorded_zone = _merged_zone(recorded_zone, zone)
    if own:
        given = _datetime_texts(values)
        own = given is None or not given.any()
    return (*widened_raw_type(dtype, span, values, first=first), own, recorded_zone)


def widened_raw_type(dtype, span, values, first=False):
    """(type, span) that a raw column of the recorded type `dtype` (text) takes to hold the
    values of a batch too (`values`, a series), so that the original stage gives every row's
    values back as they were given: numbers widen by `holding_type` (floats only where they
    hold each integer exactly; `span` is the lowest and highest integers an integer type
    holds, None where they are not known; `first`: the column holds nothing yet); date-times
    take the finer precision of theirs (a first batch of date-time objects, the type of
    theirs); numbers beside text, date-times beside other values or of another time zone,
    text beside other values, and numbers that no type holds exactly take objects, which keep
    each value as it is, and so do booleans beside numbers (each as given: True is no 1). A
    batch all missing in the column brings no kind of its own. Categories and objects hold
    any value: they stay."""
    if dtype is None:
        return dtype, span
    kind, numbers, nullable = _recorded_class(str(dtype))
    if kind == "object" and first and _raw_batch_type(values) == "datetime":
        # a first batch of date-time objects: their type says what they are
        return _wider_datetime(None, values), None
    if kind in ("object", "other"):
        return dtype, span
    batch = _raw_batch_type(values)
    if batch is None:
        return dtype, span
    if kind == batch == "datetime":
        return _wider_datetime(dtype, values), span
    if kind != "numbers" or not isinstance(batch, tuple):
        return (dtype, span) if batch == kind else ("object", None)
    if (numbers.kind == "b") != (batch[0].kind == "b"):
        return "object", None  # (booleans beside numbers: each as given)
    values = batch[1]
    if first:
        held = np.zeros(0, dtype=numbers)
    elif numbers.kind in "iu":
        held = None if span is None else tuple(span)
    else:
        held = (0, 1) if numbers.kind == "b" else None
    wide = holding_type(numbers, values, held=held if numbers.kind in "iu" else None)
    if wide is None:
        return "object", None
    wide = np.dtype(wide)
    span = None
    if wide.kind in "iu" and (held is not None or first):
        ends = [] if first else [held]
        if values.size:
            ends.append((int(values.min()), int(values.max())))
        if ends:
            span = [min(e[0] for e in ends), max(e[1] for e in ends)]
    if wide == numbers:
        return dtype, span
    return (_NULLABLE.get((wide.kind, wide.itemsize), "object") if nullable else str(wide)), span


_DATETIME_UNITS = ("s", "ms", "us", "ns")


def _wider_datetime(dtype, values):
    """The type (text) of date-times that holds those of the recorded type `dtype` (None for
    none) and of a batch (`values`, a series of date-times or date-time objects, with gaps) in
    the finer of their precisions; "object" where their time zones differ (or some have
    none): each value keeps its own."""
    s = category_values(values)
    if not pd.api.types.is_datetime64_any_dtype(s.dtype):
        try:
            s = pd.to_datetime(s[s.notna()])
        except (TypeError, ValueError):
            return "object"
    if dtype is None:
        return str(s.dtype)
    given, batch = pd.api.types.pandas_dtype(dtype), s.dtype
    tz = getattr(given, "tz", None)
    if str(tz) != str(getattr(batch, "tz", None)):
        return "object"
    unit = max(_datetime_unit(given), _datetime_unit(batch), key=_DATETIME_UNITS.index)
    if unit == _datetime_unit(given):
        return dtype
    return str(pd.DatetimeTZDtype(unit, tz) if tz is not None else np.dtype(f"M8[{unit}]"))


def _datetime_unit(dtype):
    unit = getattr(dtype, "unit", None) or np.datetime_data(dtype)[0]
    return unit if unit in _DATETIME_UNITS else "ns"


def _stored_names(columns):
    """{name: name in an SQL table} of the columns stored under another name."""
    return {c.name: c.stored_name for c in columns or []
            if getattr(c, "stored_name", None) not in (None, c.name)}


def raw_values_for_sqlite(raw, columns):
    """The raw rows `raw` (a frame, changed in place) in forms the raw-data table of SQLite
    holds: columns with a name of their own in the table under that name; for columns of an
    earlier release (not `lossless`: their values are as given), by the column types recorded
    in `columns` (date-times come as their text, see `_raw_values`): integers of a uint64
    column at or above 2**63, which SQLite's signed integers cannot hold, as their decimal
    text (`raw_values_from_sqlite` gives them back)."""
    stored = _stored_names(columns)
    if stored:
        raw.columns = [stored.get(c, c) for c in raw.columns]
    if lossless(columns):
        return  # the batches carry them in the form kept (`for_storage`)
    for name, dtype in _recorded_types(columns, stored=True).items():
        if name not in raw.columns:
            continue
        values = raw[name]
        if dtype.startswith("timedelta64") and values.dtype == object:
            # durations (a batch's, or rows stored again) as the counts of their unit
            v = values.to_numpy()
            at = _of_kinds(v, (datetime.timedelta, np.timedelta64))
            if at.any():
                counts = _plain_durations(v[at], np.datetime_data(np.dtype(dtype))[0])
                if counts is not None:
                    v = v.copy()
                    v[at] = counts
                    raw[name] = v
            continue
        if dtype == "uint64" and values.dtype.kind in "uO":
            v = values.to_numpy()
            big = (np.flatnonzero(v > _INT64_HI) if v.dtype.kind == "u"
                   else _ints_outside(v, _INT64_LO, _INT64_HI))
            if len(big):
                v = v.astype(object)
                v[big] = v[big].astype(np.uint64).astype(str).astype(object)
                raw[name] = v


def _uint64_of(text):
    """The uint64 integer of decimal text; raises OverflowError past its range."""
    value = int(text)
    if value > _UINT64_HI:
        raise OverflowError("past 2**64 - 1, the largest integer of the column's type, uint64")
    return value


def read_raw_sql(sql, con, params=None):
    """The rows the query `sql` (with `params`) reads from SQLite's raw-data table on the
    connection `con`, as a frame made as `pd.read_sql` makes it, but where its floats would
    change an integer of a column (past 2**53, in a column that also holds gaps or
    fractions: SQLite keeps it as an integer), or make floats of integers beside gaps, the
    column holds the values as read: objects, None for NULL."""
    cursor = con.execute(sql, () if params is None else params)
    try:
        rows = cursor.fetchall()
        names = [d[0] for d in cursor.description]
    finally:
        cursor.close()
    frame = pd.DataFrame.from_records(rows, columns=names, coerce_float=True)
    cells = None
    for j in range(len(names)):
        floats = frame.iloc[:, j]
        if floats.dtype != np.float64:
            continue
        f = floats.to_numpy()
        gaps = np.isnan(f)
        with np.errstate(invalid="ignore"):
            # (2**53 + 1 reads as 2**53)
            big = np.flatnonzero(np.abs(f) >= 2.0 ** 53)
        if not big.size and not (gaps.any() and not gaps.all()):
            continue
        if cells is None:
            cells = np.empty((len(rows), len(names)), dtype=object)
            cells[:] = rows
        col = cells[:, j]
        # (the cells are integers and floats of SQLite, and None; an integer and a float
        # compare as the numbers they are)
        if gaps.any() and pd.api.types.infer_dtype(col[~gaps], skipna=False) in _WITH_INTS or \
                (col[big] != f[big]).astype(bool).any():
            # (integers beside gaps: the integers and None, not floats and NaN)
            frame.isetitem(j, col)
    return frame


# what `pd.api.types.infer_dtype` calls numbers among which are integers
_WITH_INTS = ("integer", "mixed-integer-float")


def read_raw_sql_every_key(con, table, key, ids):
    """The rows of SQLite's raw-data table `table` (its name quoted) whose column `key` (quoted)
    holds one of `ids` (distinct integers), as `read_raw_sql` reads them by `WHERE key IN
    (...)` through the key's unique index (in the order of the keys), where `ids` are every key
    the table holds: read by one walk of that index, without a look-up per id. None where they
    are not (or the table has no such index), to be read by the ids."""
    ids = np.asarray(ids)
    if not isinstance(con, sqlite3.Connection) or ids.dtype.kind not in "iu" or \
            not len(ids) or \
            con.execute(f"SELECT count(*) FROM {table}").fetchone()[0] != len(ids) or \
            not _unique_key(con, table, key):
        return None
    frame = read_raw_sql(f"SELECT * FROM {table} ORDER BY {key}", con)
    keys = frame[_unquoted(key)] if _unquoted(key) in frame.columns else None
    if not isinstance(keys, pd.Series) or keys.dtype.kind not in "iu" or \
            not np.array_equal(keys.to_numpy(), np.sort(ids)):
        return None
    return frame


def _unquoted(name):
    return name[1:-1].replace('""', '"') if name.startswith('"') else name


def _unique_key(con, table, key):
    """Whether the table `table` (quoted) has a unique index of its column `key` (quoted)
    alone."""
    name = _unquoted(key)
    for _, index, unique, _, partial in con.execute(f"PRAGMA index_list({table})").fetchall():
        if unique and not partial:
            quoted_index = '"' + index.replace('"', '""') + '"'
            cols = [c[2] for c in con.execute(f"PRAGMA index_info({quoted_index})").fetchall()]
            if cols == [name]:
                return True
    return False


def raw_values_from_sqlite(frame, columns, ids=None):
    """Raw rows read from SQLite's raw-data table (a frame, changed in place; returned), with
    the integers of uint64 columns that `raw_values_for_sqlite` kept as text integers again,
    every column under its own name; `ids`: (the ids' column in the table, the name they are
    shown by). A column the table does not hold yet (the user's column a save of an earlier
    release wrote the ids over) comes in its place, its values missing. Integers beside
    gaps (`read_raw_sql` gives them as read) of a column of an earlier release come as floats
    and NaN, as that release gave them, where floats hold each exactly."""
    for c in columns or []:
        name = getattr(c, "stored_name", None) or c.name
        if getattr(c, "lossless", None) or name not in frame.columns or \
                frame[name].dtype != object:
            continue
        values = frame[name].to_numpy()
        gaps = pd.isna(values)
        if gaps.any() and pd.api.types.infer_dtype(values, skipna=True) == "integer" and \
                not not_held_exactly(np.float64, values[~gaps]).any():
            frame[name] = pd.Series(values, index=frame.index, dtype=object).astype(np.float64)
    for name, dtype in _recorded_types(columns, stored=True).items():
        if dtype != "uint64" or name not in frame.columns or frame[name].dtype.kind in "iufb":
            continue
        values = frame[name].to_numpy(dtype=object)
        values = np.where(pd.isna(values), None, values)
        if pd.api.types.infer_dtype(values, skipna=True) not in ("string", "mixed",
                                                                  "mixed-integer"):
            continue
        text = pd.Series(values, dtype=object).str.fullmatch(r"\d+")
        text = text.fillna(False).to_numpy(dtype=bool)
        if text.any():
            try:
                values[text] = pd.to_numeric(pd.Series(values[text], dtype=object)).to_numpy(
                    dtype=np.uint64).astype(object)
            except (OverflowError, ValueError):
                try:
                    decoded(_uint64_of, pd.unique(values[text]))
                except StoredValueUnreadable as e:
                    at = _at_value(values, e.text)
                    raise e.at(column=next((c.name for c in columns if (
                        c.stored_name or c.name) == name), name), row=None if ids is None or
                        ids[0] not in frame.columns else frame[ids[0]].iloc[at]) from None
                raise
            frame[name] = values
    names = {v: k for k, v in _stored_names(columns).items()}
    if ids is not None:
        names[ids[0]] = ids[1]
    if names:
        frame.columns = [names.get(c, c) for c in frame.columns]
    if not any(getattr(c, "stored_name", None) is not None for c in columns or []) or \
            not len(frame.columns):
        return frame
    for c in columns:
        if c.stored_name is not None and c.name not in frame.columns:
            frame[c.name] = None
    # (a column added to the table comes last there)
    own = [c.name for c in columns]
    order = own + [c for c in frame.columns if c not in set(own)]
    return frame if order == list(frame.columns) else frame[order]


def _object_column(values):
    """A column read back from a store as the raw values of a batch: objects, None where
    missing."""
    v = values.to_numpy(dtype=object)
    return np.where(pd.isna(v), None, v)


def _datetimes_kept_as_text(dtype):
    """Whether the date-times of a raw column of the recorded type `dtype` (text) come back
    from their text here: a category's (the recorded type says nothing of its values), and
    those of a zone pandas knows by no name (dateutil's zone files), whose type does not
    parse."""
    if dtype is None:
        return False
    if str(dtype) == "category":
        return True
    if not str(dtype).startswith("datetime64"):
        return False
    try:
        pd.api.types.pandas_dtype(str(dtype))
    except (TypeError, ValueError):
        return True
    return False


def _numbers_unmarked(values):
    """Whether the values of `values` (a series) not written in their own form are numbers
    only (and gaps): an earlier release gave the gaps of such a column as NaN."""
    v = values.to_numpy(dtype=object)
    texts = (_type_of(v) == str).astype(bool)
    texts[texts] = pd.Series(v[texts], dtype=object).str.startswith(MARK).to_numpy(dtype=bool)
    return pd.api.types.infer_dtype(v[~texts], skipna=True) in _NUMBERS


# what `pd.api.types.infer_dtype` calls numbers only
_NUMBERS = ("floating", "integer", "mixed-integer-float", "empty")


def _decoded(column):
    """Whether the raw column `column` (its record) holds values written by `for_storage`:
    a lossless one, or one of an earlier release that took rows since (`marks_all`)."""
    return bool(getattr(column, "lossless", None) or getattr(column, "marks_all", None))


def frame_from_storage(frame, columns, ids=None):
    """The raw rows a store read (a frame whose columns bear the names of the records
    `columns`) with each value of a lossless column as it was given, and the date-times of a
    category (or of a zone known by no name) as date-times again. Columns of earlier
    releases come as they are. A stored value that reads back as none is refused by its
    column and row (`ids`: the rows' sample ids)."""
    return _by_column(_frame_from_storage, frame, columns, ids)


def _by_column(read, frame, columns, ids):
    """`read(frame, columns, reading)`, where `reading` (a list) takes the name of each
    column as it is read: a stored value it refuses (`StoredValueUnreadable`) is named by
    that column and its row (`ids`: the rows' sample ids)."""
    reading = []
    try:
        return read(frame, columns, reading)
    except StoredValueUnreadable as e:
        if not reading:
            raise
        raise _named(e, frame[reading[-1]], reading[-1], ids) from None


def _named(refusal, values, name, ids):
    """`refusal` (`StoredValueUnreadable`) of a value of the column `name` (its stored
    `values`, a series) named by that column and the row's sample id (`ids`, row-aligned)."""
    at = refusal.position
    if at is None:
        at = _at_value(values.to_numpy(dtype=object), refusal.text)
    return refusal.at(column=name, row=None if ids is None or at is None else
                      np.asarray(ids)[at])


def _frame_from_storage(frame, columns, reading):
    if not any(_decoded(c) for c in columns or []) or not len(frame.columns):
        return frame
    out = None
    for c in columns:
        if c.name not in frame.columns or not _decoded(c):
            continue
        reading.append(c.name)
        values = stored = frame[c.name]
        if not isinstance(values, pd.Series):
            continue  # (a name borne twice)
        plain = getattr(c, "plain", None)
        # the gap the store's gaps stand for where the column's type does not make them so
        gap = getattr(c, "gap", None) if c.lossless and not _gaps_of_type(c.dtype) else None
        # (a column of booleans holds no gap of its type)
        gaps = values.isna().to_numpy(dtype=bool) \
            if str(c.dtype) in ("object", "bool") or gap is not None else None
        if gaps is not None and gaps.any() and (c.lossless or not _numbers_unmarked(values)):
            # NaN, pd.NA and NaT given among objects are kept in their own form: a gap the
            # store reads there (None, or NaN where it reads the column as text) was None;
            # so it was in an earlier release's rows but among numbers only
            if plain is None and isinstance(values.dtype, pd.StringDtype):
                got = _decoded_texts(values, None)  # (decoded as it is)
            else:
                v = values.to_numpy(dtype=object)
                if (v[gaps] == None).all():  # noqa: E711
                    got = from_storage(values, plain, c.lossless)  # (unchanged where unmarked)
                else:
                    got = from_storage(pd.Series(np.where(gaps, None, v), index=values.index,
                                                 name=values.name, dtype=object), plain,
                                       c.lossless)
        else:
            got = from_storage(values, plain, c.lossless)
        if gap is not None and gaps.any():
            got = pd.Series(got.to_numpy(dtype=object), index=values.index, name=values.name,
                            dtype=object)
            got[gaps] = GAPS[gap]
        if c.lossless and c.own_datetime_text and _datetimes_kept_as_text(c.dtype):
            got = texts_as_datetimes(got, c.datetime_zone or None)
        if got is not stored:
            if out is None:
                out = frame.copy(deep=False)  # (the columns set are new ones)
            out[c.name] = got
    return frame if out is None else out


def with_recorded_types(frame, columns, ids=None):
    """The raw rows with the column types recorded when they were taken in (a store may
    keep booleans as numbers and date-times as text; date-times among other values come
    back as date-times where the column's record tells their text from the texts given, in
    the one time zone it records for them), then in the type the column was sent in where
    it records one (`_sent`: a category's categories and order, a pyarrow type); a column
    that does not convert stays as it is, but where a lossless one holds a stored value of
    no value of its type (text among numbers, text that is no date-time): that is refused by
    its column and row (`ids`: the rows' sample ids)."""
    return _by_column(_with_recorded_types, frame, columns, ids)


def _with_recorded_types(frame, columns, reading):
    if not columns:
        return frame
    frame = frame.copy(deep=False)  # (the columns set are new ones)
    for col in columns:
        name, dtype = getattr(col, "name", None), getattr(col, "dtype", None)
        if name not in frame.columns or not dtype:
            continue
        reading.append(name)
        if dtype == "object":
            values = frame[name]
            if getattr(col, "own_datetime_text", None):
                values = texts_as_datetimes(values, getattr(col, "datetime_zone", None))
            kind = pd.api.types.infer_dtype(values, skipna=True)
            if kind in _NUMBERS:
                # numbers only: their gaps NaN, as a frame holds them; without gaps as
                # numbers (integers beside fractions as floats where floats hold each), as
                # every store reads them
                frame[name] = values if values.dtype != object or values.isna().any() \
                    else pd.Series(_plain(values.to_numpy()), index=frame.index)
            elif _decoded(col):
                # each value as given, NaN among objects too (the store's gaps were None)
                frame[name] = pd.Series(values, index=frame.index, dtype=object)
            else:
                # objects as given, gaps as None (a store may read a column of texts as text)
                frame[name] = pd.Series(_object_column(values), index=frame.index,
                                        dtype=object)
            continue
        if str(frame[name].dtype) == dtype:
            continue
        values = frame[name]
        plain = getattr(col, "plain", None)
        if plain is not None and plain_kind(dtype) != plain and _decoded(col):
            # booleans or durations beside values of another kind (a save that took such a
            # column as numbers): each as given
            frame[name] = pd.Series(values, index=frame.index, dtype=object)
            continue
        try:
            if dtype.startswith("datetime64"):
                converted = _as_recorded_datetimes(values, dtype, _offsets_written(col))
                if converted is None:
                    continue
            elif dtype == "bool" and values.notna().all():
                converted = values.astype(int).astype(bool)
            elif dtype != "bool":
                converted = _nullable_ints(values, dtype)
                if converted is None:
                    converted = values.astype(dtype)
            else:
                continue
        except (TypeError, ValueError, OverflowError):
            # (integers past int64 beside gaps stay as they are)
            if getattr(col, "lossless", None):
                _refuse_unconverted(values, dtype)
            continue
        frame[name] = converted
    for col in columns:
        name, record = getattr(col, "name", None), getattr(col, "sent_dtype", None)
        if record and name in frame.columns and isinstance(frame[name], pd.Series):
            frame[name] = _sent.as_sent(frame[name], record)
    return frame


def _refuse_unconverted(values, dtype):
    """Refuses the first value of a lossless raw column of the type `dtype` (`values`: a
    series that does not convert to it) that no value of the type is: text among numbers,
    booleans or durations (the store gives back each value of theirs as its own), text
    that reads as no date-time among date-times. A column of another type (periods,
    intervals: "other") keeps a later batch's values of other kinds as they were given."""
    if _recorded_class(str(dtype))[0] not in ("numbers", "datetime", "timedelta"):
        return
    v = values.to_numpy(dtype=object)
    texts = _of_kinds(v, (str, bytes, dict, list))
    if not texts.any():
        return
    if str(dtype).startswith("datetime64"):
        _refuse_datetime_text(pd.Series(v[texts & _of_kinds(v, (str,))], dtype=object))
        return
    k = int(np.flatnonzero(texts)[0])
    raise StoredValueUnreadable(v[k], f"{type(v[k]).__name__} in a column of {dtype}",
                                position=k)


def _nullable_ints(values, dtype):
    """`values.astype(dtype)` of a series of objects that are integers and None, for a
    nullable integer type (`dtype`, text), made from one cast of the integers; None where
    `values` or `dtype` are of another kind (or an integer is outside the type)."""
    if values.dtype != object or not dtype.startswith(("Int", "UInt")):
        return None
    try:
        target = pd.api.types.pandas_dtype(dtype)
        kind = target.numpy_dtype
    except (TypeError, ValueError, AttributeError):
        return None
    if not isinstance(target, pd.api.extensions.ExtensionDtype) or kind.kind not in "iu":
        return None
    v = values.to_numpy()
    gaps = pd.isna(v)
    if gaps.any() and not (v[gaps] == None).all():  # noqa: E711
        return None  # (NaN, pd.NA or NaT)
    ints = v[~gaps] if gaps.any() else v
    if pd.api.types.infer_dtype(ints, skipna=False) != "integer":
        return None
    try:
        ints = ints.astype(np.int64)
    except OverflowError:
        return None
    info = np.iinfo(kind)
    if len(ints) and (ints.min() < info.min or ints.max() > info.max):
        return None
    # (a gap's number is 1, as pandas' own cast leaves it)
    data = np.ones(len(v), dtype=kind)
    data[~gaps] = ints
    return pd.Series(pd.arrays.IntegerArray(data, gaps), index=values.index, name=values.name)


def _offsets_written(column):
    """Whether each date-time text of the raw column `column` (its record) of a time zone was
    written with its UTC offset: every text of a lossless column's (`datetime_text`)."""
    return bool(getattr(column, "lossless", None)) and not getattr(column, "marks_all", None)


def _as_recorded_datetimes(values, dtype, offsets_written=False):
    """Stored date-time text as the recorded type: ISO 8601 text, as the raw rows keep it
    (`datetime_text`) and as earlier releases also wrote it ("2024-01-01 10:00:00"; "NaT" for
    a gap in a save of the in-memory manager). Text of a time zone other than UTC is taken
    only with its UTC offset (wall times alone can be ambiguous); None when it has none.
    `offsets_written`: each text is known to carry it (no look at them)."""
    tz = getattr(pd.api.types.pandas_dtype(dtype), "tz", None)
    if tz is None:
        return _iso_datetimes(values).astype(dtype)
    if str(tz) != "UTC" and not offsets_written:
        text = values.dropna().astype(str)
        text = text[text != "NaT"]
        if not text.str.contains(r"[+-]\d{2}:?\d{2}$", regex=True).all():
            return None
    return _iso_datetimes(values, utc=True).dt.tz_convert(tz).astype(dtype)
