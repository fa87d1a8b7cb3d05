"""One rule widens integer class labels wherever they are kept (`holding_type`): the
narrowest integer type that holds the classes' type and the new labels, none where no integer
type does. The data managers keep integer classes in one such type through later batches of
other integer types and of whole-number floats, rows read back (SQLite keeps int64), rows
rewritten (HDF5 columns, in-memory chunks) and target replacements; a batch no integer type
holds beside the classes is refused naming the column and the values, with nothing learned.
Floats beside integers hold each of them exactly (float(v) == v), or the rule finds no type:
Python's integers and NumPy's alike (np.int64(2**53+1) beside 0.5 is no float)."""

import numpy as np
import pandas as pd
import pytest

from quilmarest.core.numpy_extra import holding_type, labels_array, not_held_exactly
from quilmarest.data import DMSchemaHDF5
from quilmarest.data._hdf5 import H5RowStore
from quilmarest.data.common import DataParams, Dataset, DMSchemaSqlite, TargetField
from quilmarest.data.manager import DataManagerHDF5, DataManagerMemory
from quilmarest.data.sql import DataManagerSqlite

U64_TOP = 2 ** 64 - 1


@pytest.mark.parametrize("dtype, new, want", [
    # values count by the range they hold
    ("uint64", np.array([0, 1]), "uint64"),
    ("uint64", np.array([0, 2 ** 63 - 1]), "uint64"),
    ("uint8", np.array([256]), "int16"),
    ("uint8", np.array([-1, 0]), "int16"),
    ("int8", np.array([200], dtype=np.uint8), "int16"),
    ("int8", np.array([0, 1], dtype=np.uint64), "int8"),
    ("uint16", np.array([-1]), "int32"),
    ("uint32", np.array([-1]), "int64"),
    ("int32", np.array([2 ** 32 - 1], dtype=np.uint32), "int64"),
    ("int64", np.array([2 ** 63 - 1], dtype=np.uint64), "int64"),
    ("uint64", np.array([-1]), None),
    ("int64", np.array([2 ** 63], dtype=np.uint64), None),
    ("int8", np.array([U64_TOP], dtype=np.uint64), None),
    ("uint8", np.zeros(0, dtype=np.int64), "uint8"),
    # types count by their whole range
    ("uint8", np.dtype("int8"), "int16"),
    ("int64", np.dtype("uint64"), None),
    ("uint64", np.dtype("int8"), None),
    ("uint32", np.dtype("int32"), "int64"),
    # other types as NumPy promotes them, floats where they hold every integer exactly
    ("int64", np.array([7.25]), None),       # int64's whole range: float64 holds only some
    ("uint64", np.array([0.5]), None),
    ("float32", np.array([1, 2]), "float64"),
    ("bool", np.array([1, 2], dtype=np.int8), "int8"),
    ("int64", np.array(["a"], dtype=object), "object"),
])
def test_the_widening_rule(dtype, new, want):
    got = holding_type(dtype, new)
    assert (None if got is None else str(got)) == want


@pytest.mark.parametrize("dtype, held, new, want", [
    # the classes held, not their type's range, decide (as wide as the classes' type)
    ("uint64", [0, 1, 2], np.array([-1]), "int64"),
    ("uint64", (0, 2 ** 63 - 1), np.array([-1, 5]), "int64"),
    ("int64", [0, 1, 2], np.array([2 ** 63], dtype=np.uint64), "uint64"),
    ("int64", [0, 2 ** 62], np.array([U64_TOP], dtype=np.uint64), "uint64"),
    ("int8", [0, 1], np.array([2 ** 63], dtype=np.uint64), "uint64"),
    ("uint8", [0, 5], np.array([-1]), "int8"),
    ("uint8", [0, 255], np.array([-1]), "int16"),
    ("uint32", [0, 7], np.dtype("int32"), "int32"),
    ("uint64", [0, 2], np.array([0, 1]), "uint64"),          # the type holds them: kept
    ("uint64", np.zeros(0, dtype=np.uint64), np.array([-1]), "int64"),
    # none where no integer type holds them beside the classes held
    ("uint64", [0, 2 ** 63], np.array([-1]), None),
    ("int64", [-1, 0], np.array([2 ** 63], dtype=np.uint64), None),
    ("uint64", [0, 1], np.array([-1, 2 ** 63], dtype=object).astype(np.float64), "float64"),
])
def test_the_widening_rule_goes_by_the_values_held(dtype, held, new, want):
    held = held if isinstance(held, tuple) else np.asarray(held, dtype=dtype)
    got = holding_type(dtype, new, held=held)
    assert (None if got is None else str(got)) == want
    if want is None:  # NumPy's floats where targets are no classes
        assert holding_type(dtype, new, held=held, promote=True) == np.float64


@pytest.mark.parametrize("dtype, held, held_exactly, not_held", [
    # float classes beside integers: each integer must come back from its float (float(v) == v)
    ("float64", None, np.array([2 ** 53, 3, -(2 ** 53), 2 ** 60]),
     np.array([2 ** 53, 2 ** 53 + 1])),
    ("float64", None, np.array([0, 2 ** 63], dtype=np.uint64),
     np.array([U64_TOP - 1, U64_TOP], dtype=np.uint64)),
    ("float32", None, np.array([2 ** 53]), np.array([-(2 ** 53) - 1])),   # in float64
    ("float64", None, np.dtype("int32"), np.dtype("int64")),
    # integer classes beside a fraction: each class held must come back from its float
    ("int64", (0, 2 ** 53), np.array([0.5]), np.array([0.5])),
    ("int64", np.array([0, 2 ** 60]), np.array([0.5]), np.array([0.5])),
])
def test_floats_beside_integers_must_hold_every_integer_exactly(dtype, held, held_exactly,
                                                                 not_held):
    wide = np.dtype("float64")
    assert holding_type(dtype, held_exactly, held=held) == wide
    # the integers held a float cannot hold, or the new ones
    if isinstance(held, tuple):
        held = (held[0], held[1] + 1)
    elif held is not None:
        held = held + 1
    assert holding_type(dtype, not_held, held=held) is None
    assert holding_type(dtype, not_held, held=held, promote=True) == wide  # targets, no classes


def objects(*values):
    """The values as an object array, each of its own type."""
    out = np.empty(len(values), dtype=object)
    out[:] = list(values)
    return out


def exact(values):
    """The numbers as Python's (integers compared with floats exactly, never in float64)."""
    return [int(v) if isinstance(v, np.integer) else v.item() if isinstance(v, np.generic)
            else v for v in values]


@pytest.mark.parametrize("values, want", [
    ([0, 2 ** 63, U64_TOP], np.dtype("uint64")),
    ([-1, 5], np.dtype("int64")),
    ([-1, U64_TOP], np.dtype(object)),    # no integer type: Python's integers, not floats
    ([0, 2 ** 64], np.dtype(object)),
    ([0.5, 2 ** 53 + 1], np.dtype(object)),   # no float holds it: Python's numbers
    ([True, 2.5], np.dtype("float64")),
    # NumPy's integers (as list(arr) gives) beside fractions, as Python's
    ([np.int64(2 ** 53 + 1), 0.5], np.dtype(object)),
    ([0.5, np.int64(-(2 ** 53) - 1)], np.dtype(object)),
    ([np.uint64(2 ** 53 + 1), np.float32(0.5)], np.dtype(object)),
    ([np.uint64(U64_TOP), 0.5], np.dtype(object)),
    ([np.int64(3), 0.5], np.dtype("float64")),          # the floats hold them: floats
    ([np.int64(2 ** 53), 0.5], np.dtype("float64")),
    ([np.int32(2 ** 24 + 1), np.float32(0.5)], np.dtype("float64")),
    ([np.int16(3), np.float16(0.5)], np.dtype("float32")),
])
def test_labels_of_a_list_keep_their_integers(values, want):
    arr = labels_array(values)
    assert arr.dtype == want
    assert exact(arr.tolist()) == exact(values)


BIG = [2 ** 53 - 1, 2 ** 53, 2 ** 53 + 1, -(2 ** 53) - 1, 2 ** 60 + 1, 2 ** 63, U64_TOP, 3]


@pytest.mark.parametrize("floats", ["float64", "float32"])
@pytest.mark.parametrize("scalar", [int, np.int64, np.uint64])
def test_floats_hold_integers_as_objects_by_the_same_rule(floats, scalar):
    """NumPy's integers among objects count as the whole numbers they are, as Python's do and
    as an integer array does; beside floats (held as they are) and beyond 64 bits."""
    fits = [v for v in BIG if scalar is int or np.iinfo(scalar).min <= v <= np.iinfo(scalar).max]
    given = objects(*[scalar(v) for v in fits], 0.5, float("nan"), 2 ** 70, 2 ** 70 + 1)
    got = not_held_exactly(floats, given)
    ftype = np.dtype(floats).type
    assert got.tolist() == [int(ftype(v)) != v for v in fits] + [False, False, False, True]
    as_array = [not_held_exactly(floats, np.array([v], dtype=np.int64 if v < 2 ** 63 else
                                                 np.uint64))[0] for v in fits]
    assert got[:len(fits)].tolist() == as_array


def test_an_hdf5_column_of_uint64_takes_int64_rows_of_the_same_range(tmp_path):
    store = H5RowStore(lambda: str(tmp_path / "rows.h5"))
    store.append(np.array([1, 2]), {"y": np.array([U64_TOP - 1, U64_TOP], dtype=np.uint64)})
    store.append(np.array([3, 4]), {"y": np.array([0, 1], dtype=np.int64)})
    store.write(np.array([3]), "y", np.array([5], dtype=np.int8))
    got = store.read(store.positions_of([1, 2, 3, 4]), ("y",))["y"]
    assert got.dtype == np.uint64
    assert got.tolist() == [U64_TOP - 1, U64_TOP, 5, 1]
    # a narrow column takes a class it cannot hold in the type that holds both
    small = H5RowStore(lambda: str(tmp_path / "small.h5"))
    small.append(np.array([1]), {"y": np.array([255], dtype=np.uint8)})
    small.append(np.array([2]), {"y": np.array([-1], dtype=np.int64)})
    got = small.read(small.positions_of([1, 2]), ("y",))["y"]
    assert got.dtype == np.int16 and got.tolist() == [255, -1]


def manager(kind, tmp_path):
    params = DataParams(target=TargetField("y"))
    if kind == "memory":
        dm = DataManagerMemory(data_params=params)
    elif kind == "sqlite":
        dm = DataManagerSqlite(DMSchemaSqlite(), working_directory=str(tmp_path / "s"),
                               data_params=params)
    else:
        dm = DataManagerHDF5(DMSchemaHDF5(), working_directory=str(tmp_path / "h"),
                             data_params=params)
    dm.is_classification = True
    return dm


def batch(n, y, start=0):
    return pd.DataFrame({"a": np.arange(start, start + n, dtype=float), "y": y})


@pytest.mark.parametrize("kind", ["memory", "sqlite", "hdf5"])
@pytest.mark.parametrize("dtype, labels, later, want", [
    ("uint64", [0, 2 ** 63 - 2, 2 ** 63 - 1], np.array([0, 1]), "uint64"),
    ("uint8", [0, 254, 255], np.array([0, 1]), "uint8"),
    ("uint8", [0, 254, 255], np.array([-1, 300]), "int16"),
    ("int8", [-128, 126, 127], np.array([0.0, 1.0], dtype=np.float32), "int8"),
    ("int32", [-(2 ** 31), 2 ** 31 - 1, 0], np.array([2 ** 32, 0], dtype=np.uint64), "int64"),
    # the classes held fit the other 64-bit type beside the new ones
    ("uint64", [0, 2 ** 63 - 2, 2 ** 63 - 1], np.array([-1, 0]), "int64"),
    ("int64", [0, 2 ** 62, 5], np.array([U64_TOP, 0], dtype=np.uint64), "uint64"),
])
def test_a_manager_keeps_integer_classes_in_one_type_that_holds_them(
        kind, dtype, labels, later, want, tmp_path):
    dm = manager(kind, tmp_path)
    first = next(dm.init_and_preprocess([batch(3, np.array(labels, dtype=dtype))]))
    dm.save_selected_samples_async(first, None, "a")
    if kind == "sqlite" and later.max() >= 2 ** 63:  # SQLite keeps signed 64-bit integers
        with pytest.raises(ValueError, match=rf"target column 'y' are integers \({dtype}\) "
                                             rf"from 0 to {max(labels)}, .*{later.max()}.*"
                                             rf"signed 64-bit"):
            next(dm.init_and_preprocess([batch(len(later), later, start=3)]))
        assert dm._prep.target["dtype"] == dtype
        dm.close()
        return
    second = next(dm.init_and_preprocess([batch(len(later), later, start=3)]))
    assert np.asarray(second.y).dtype == want
    assert dm._prep.target["dtype"] == want
    dm.save_selected_samples_async(second, None, "b")
    dm.commit()
    rows = dm.get_by_index(np.arange(3 + len(later)))
    assert np.asarray(rows.y).dtype == want
    assert np.asarray(rows.y).tolist() == labels + [int(v) for v in later.tolist()]
    # a removed row's target and the live ones read together
    dm.remove([0])
    both = dm.get_by_index(np.arange(3 + len(later)), with_removed=True)
    assert np.asarray(both.y).dtype == want
    assert sorted(np.asarray(both.y).tolist()) == sorted(labels + [int(v) for v in later.tolist()])
    dm.replace([1], y=[labels[0]])
    assert np.asarray(dm.get_by_index([1]).y).tolist() == [labels[0]]
    dm.close()


@pytest.mark.parametrize("kind", ["memory", "sqlite", "hdf5"])
@pytest.mark.parametrize("dtype, labels, later, shown", [
    # -1 beside 2**64-1 (or, in SQLite, 2**64-1 itself)
    ("uint64", [0, 2 ** 63 - 1], pd.Series([-1, U64_TOP], dtype=object),
     "(?:-1|18446744073709551615)"),
    ("int64", [-1, 0], np.array([2 ** 63, 0], dtype=np.uint64), "9223372036854775808"),
    ("int64", [-1, 0], pd.Series([2 ** 64, 0], dtype=object), "18446744073709551616"),
])
def test_a_batch_no_integer_type_holds_beside_the_classes_is_refused(
        kind, dtype, labels, later, shown, tmp_path):
    dm = manager(kind, tmp_path)
    first = next(dm.init_and_preprocess([batch(2, np.array(labels, dtype=dtype))]))
    dm.save_selected_samples_async(first, None, "a")
    before = (dict(dm._prep.target), dm._prep.next_ind, len(dm._ids))
    with pytest.raises(ValueError, match=rf"target column 'y' are integers \({dtype}\) from "
                                         rf"{labels[0]} to {labels[-1]}, and the new targets "
                                         rf"hold values such as {shown}"):
        next(dm.init_and_preprocess([batch(len(later), later, start=2)]))
    assert (dict(dm._prep.target), dm._prep.next_ind, len(dm._ids)) == before
    with pytest.raises(ValueError, match=rf"integers \({dtype}\).*{shown}"):
        dm.preprocess_dataset(Dataset(X=np.zeros((len(later), 1)), y=np.asarray(later)))
    dm.close()


@pytest.mark.parametrize("kind", ["memory", "sqlite", "hdf5"])
@pytest.mark.parametrize("big", [np.int64(2 ** 53 + 1), np.uint64(2 ** 53 + 1),
                                 np.int64(-(2 ** 53) - 1)])
def test_numpy_integers_beside_a_fraction_are_refused_where_the_floats_round_them(
        kind, big, tmp_path):
    """Integer classes beside a fraction become floats: an object column holding NumPy's
    integers (as list(arr) gives) that those floats do not hold is refused by name, with
    nothing learned, as Python's are; those the floats hold are taken."""
    dm = manager(kind, tmp_path)
    first = next(dm.init_and_preprocess([batch(2, np.array([0, 1]))]))
    dm.save_selected_samples_async(first, None, "a")
    before = (dict(dm._prep.target), dm._prep.next_ind, len(dm._ids))
    with pytest.raises(ValueError, match=rf"target column 'y' holds values such as {int(big)} "
                                         rf"beside values that are not whole numbers"):
        next(dm.init_and_preprocess([batch(2, objects(big, 0.5), start=2)]))
    assert (dict(dm._prep.target), dm._prep.next_ind, len(dm._ids)) == before
    held = type(big)(2 ** 53 if big > 0 else -(2 ** 53))
    second = next(dm.init_and_preprocess([batch(2, objects(held, 0.5), start=2)]))
    dm.save_selected_samples_async(second, None, "b")
    dm.commit()
    assert exact(np.asarray(dm.get_by_index(np.arange(4)).y).tolist()) == [0, 1, int(held), 0.5]
    dm.close()
