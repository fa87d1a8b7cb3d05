"""A raw value stored by a save's SQLite or HDF5 file that reads back as no value the package
writes there (the file is damaged, or another program wrote it) is refused by the file, the
raw column and the sample id, as `StoredValueUnreadable`: no raw TypeError, OverflowError,
RecursionError, JSON or date-parse error naming nothing, and nothing read runs code. A table
of crafted cells, each put into one row of a real save that is then loaded and asked for its
raw rows; the file is left as found."""

import decimal
import hashlib
import json
import shutil
import sqlite3

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import DataManagerHDF5, DataManagerSqlite
from quilmarest.data._raw import MARK, StoredValueUnreadable
from quilmarest.data.common import TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs
from .test_untrusted_saves import rerecord

N = 240
FILES = {"sqlite": "quilmarest_samples.db", "hdf5": "quilmarest_samples.h5"}


def frame():
    """Raw columns of the kinds whose stored forms differ: objects of many kinds (each in
    its own form), date-times of a zone, a category of date-times, booleans, durations,
    integers past 2**63, floats."""
    rng = np.random.default_rng(3)
    kinds = [1, "a", None, 2.5, 2**70, True, decimal.Decimal("1.5"), b"x",
             pd.Timedelta(5, "s"), MARK + "text"]
    o = np.empty(N, dtype=object)
    o[:] = [kinds[k % len(kinds)] for k in range(N)]
    when = pd.Series(pd.Timestamp("2024-01-01 10:00") + pd.to_timedelta(np.arange(N), unit="h"))
    return pd.DataFrame({
        "o": o, "when": when.dt.tz_localize("Europe/Paris"),
        "cat_when": pd.Categorical(when), "flag": rng.random(N) > 0.5,
        "span": pd.to_timedelta(rng.integers(0, 100, N), unit="s"),
        "u": np.uint64(2**63) + np.arange(N, dtype=np.uint64), "f": rng.normal(size=N),
        "y": rng.integers(0, 2, N)})


def marked(form):
    return MARK + form


# name: (column, the stored cell); a text of a mark is one no form reads back
SQLITE = {
    "integer of no digits": ("o", marked("i12x")),
    "integer of too many digits": ("o", marked("i" + "9" * 5000)),
    "float of no number": ("o", marked("f1.2.3")),
    "boolean of no 0 or 1": ("o", marked("b7")),
    "mark of no form": ("o", marked("q")),
    "mark alone": ("o", MARK),
    "gap with a body": ("o", marked("zzz")),
    "duration of no count": ("o", marked("dabc:s")),
    "duration of no unit": ("o", marked("d5:parsec")),
    "duration past 64 bits": ("o", marked("d" + "9" * 30 + ":s")),
    "bytes of no base64": ("o", marked("x!!!")),
    "date-time of no date": ("o", marked("tnot a date")),
    "JSON cut short": ("o", marked('j{"__decimal__": ')),
    "JSON nested too deep": ("o", marked("j" + "[" * 100000)),
    "JSON object of no tag": ("o", marked('j{"a": 1}')),
    "JSON that names a function": (
        "o", marked('j{"py/object": "os.system", "args": ["echo ran"]}')),
    "decimal of no number": ("o", marked('j{"__decimal__": "abc"}')),
    "date of a number": ("o", marked('j{"__date__": 5}')),
    "period of no frequency": ("o", marked('j{"__period__": ["2020-01", "nonsense"]}')),
    "interval of one end": ("o", marked('j{"__interval__": [1]}')),
    "time stamp of no day": ("o", marked('j{"__timestamp__": ["2024-02-30", null]}')),
    "date-time text of no date-time": ("when", "not a date"),
    "category's date-time text of no date": ("cat_when", "2024-13-45T25:61:00.000000"),
    "boolean of 7": ("flag", 7),
    "text among durations": ("span", "abc"),
    "duration count of NaT": ("span", -2**63),
    "integer past 2**64 - 1 as text": ("u", "9" * 30),
    "text among floats": ("f", "abc"),
}

# name: (column, the stored cell: JSON text in the column of objects, else its own type)
HDF5 = {
    **{name: ("o", json.dumps(SQLITE[name][1])) for name in (
        "integer of no digits", "boolean of no 0 or 1", "mark of no form",
        "duration past 64 bits", "JSON nested too deep", "JSON object of no tag",
        "time stamp of no day")},
    "not JSON": ("o", "{bad"),
    "JSON nested too deep, unmarked": ("o", "[" * 100000),
    "JSON object": ("o", '{"a": 1}'),
    "JSON list": ("o", "[1, 2]"),
    "JSON integer of too many digits": ("o", "9" * 5000),
    "bytes of no base64": ("o", "B!!!"),
    "date-time text of no date-time": ("when", "2024-13-45T99:99:99.000000+0100"),
    "text of no UTF-8": ("when", b"\xff\xfe"),
    "duration count of NaT": ("span", -2**63),
}


@pytest.fixture(scope="module")
def saved(request, tmp_path_factory):
    """(manager, the directory of a save of a service that kept its raw rows)."""
    tmp = tmp_path_factory.mktemp(f"unreadable-{request.param}")
    manager = DataManagerSqlite if request.param == "sqlite" else DataManagerHDF5
    s = CoresetTreeServiceDTC(data_manager=manager(), **dtc_kwargs(
        tmp, data_params={"target": TargetField("y"), "save_orig": True}))
    try:
        s.build_from_df(frame(), verbose=0)
        yield request.param, s.save(str(tmp / "saved"))
    finally:
        s._cleanup()


def damage(manager, path, column, cell):
    """Puts `cell` into `column` of the first raw row the file `path` holds; returns its
    sample id."""
    if manager == "sqlite":
        with sqlite3.connect(path) as con:
            row, = con.execute('SELECT "index" FROM orig_data LIMIT 1').fetchone()
            con.execute(f'UPDATE orig_data SET "{column}" = ? WHERE "index" = ?', (cell, row))
        con.close()
        return row
    import h5py

    with h5py.File(path, "r+") as f:
        d = f[f"rows/orig/{list(frame().columns).index(column)}"]
        if d.dtype.names == ("at", "n"):
            # the cell's text where the row's span points: at the end of the column's bytes
            text = f[d.name + "_text"]
            data = np.frombuffer(cell if isinstance(cell, bytes) else str(cell).encode(),
                                 dtype=np.uint8)
            end = text.shape[0]
            text.resize(end + len(data), axis=0)
            text[end:] = data
            d[0] = (end, len(data))
        else:
            d[0] = cell
        return int(f["rows/ind/m"][0])


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


TABLES = {"sqlite": SQLITE, "hdf5": HDF5}
# the cases also taken on by a service that builds on, saves and is loaded again: one of
# each way of reading back
LATER = ("integer of no digits", "JSON nested too deep", "JSON object", "not JSON",
         "date-time text of no date-time", "boolean of 7", "duration count of NaT",
         "integer past 2**64 - 1 as text")
STATES = ["loaded", "loaded, a batch, saved and loaded"]


@pytest.mark.parametrize("saved, case, state", [
    (m, c, state) for m in FILES for state in STATES for c in TABLES[m]
    if state == STATES[0] or c in LATER], indirect=["saved"])
def test_a_stored_value_that_reads_back_as_none_is_refused_by_file_column_and_row(
        case, state, saved, tmp_path, made_services):
    manager, saved_dir = saved
    column, cell = TABLES[manager][case]
    here = tmp_path / "saved"
    shutil.copytree(saved_dir, here)
    row = damage(manager, here / FILES[manager], column, cell)
    rerecord(str(here), FILES[manager])
    s = CoresetTreeServiceDTC.load(str(here), working_directory=str(tmp_path / "work"))
    made_services.append(s)
    if state != STATES[0]:
        s.partial_build_from_df(frame().set_axis(pd.RangeIndex(N, 2 * N)), verbose=0)
        s = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "again")),
                                       working_directory=str(tmp_path / "work2"))
        made_services.append(s)
    rows_file = s.data_manager.rows_file()
    before = digest(rows_file)
    with pytest.raises(StoredValueUnreadable) as refused:
        s._original_rows(np.arange(N))
    message = str(refused.value)
    assert rows_file in message and f"column {column!r}" in message, message
    assert f"sample id {row}" in message, message
    assert (refused.value.column, refused.value.row) == (column, row)
    assert digest(rows_file) == before
    # the rows without it read back whole
    rows = s._original_rows(np.delete(np.arange(N), row))
    assert len(rows) == N - 1 and rows.notna().any(axis=None)
