"""Every distinct-value and set operation of the package's own goes by sorting: NumPy's hashing
`unique` (reached from `unique` without return_* arguments, and from `union1d`, `setdiff1d`,
`intersect1d` and `isin` on their way, hashing from NumPy 2.3) aborts the process when the
interpreter ends a thread inside it at the program's end. A spy in place of NumPy's hash table
fails every call whose nearest caller outside NumPy is the package (or these tests), the
package's native modules included: their Python caller is the nearest frame. Calls another
library makes (a model's fit) are let through. The services are really built, from int64, float
and text targets, with integer and text ids, or loaded from saves of the previous release."""

import shutil
import sys
from pathlib import Path

import numpy as np
import numpy.lib._arraysetops_impl as setops
import pandas as pd
import pytest

from quilmarest.core import numpy_extra
from quilmarest.core._chunkwork import member_positions
from quilmarest.data.common import IndexField, TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tests.services.realdata import dtc_kwargs, frame


@pytest.fixture
def hashing_calls(monkeypatch):
    calls, real = [], setops._unique_hash

    def spy(ar, *args, **kw):
        f = sys._getframe(1)
        while f is not None and f.f_globals.get("__name__", "").split(".")[0] == "numpy":
            f = f.f_back
        caller = "" if f is None else f.f_globals.get("__name__", "")
        if caller.split(".")[0] in ("quilmarest", "tests"):
            calls.append(f"{caller}:{f.f_lineno}")
        return real(ar, *args, **kw)

    monkeypatch.setattr(setops, "_unique_hash", spy)
    return calls


def test_the_spy_sees_a_set_operation_of_the_package(hashing_calls):
    # the spy itself: a union the package would make through NumPy is seen, an exact
    # replacement is not
    a, b = np.arange(5000, dtype=np.int64), np.arange(2500, 7500, dtype=np.int64)
    np.union1d(a, b)
    assert hashing_calls
    hashing_calls.clear()
    np.testing.assert_array_equal(numpy_extra.union(a, b), np.arange(7500))
    np.testing.assert_array_equal(numpy_extra.setdiff(a, b), np.arange(2500))
    assert hashing_calls == []


def service(tmp_path, target, ids="int"):
    df = frame(900)
    df["y"] = df["y"].astype({"int64": "int64", "float": "float64", "text": str}[target])
    if target == "text":
        df["y"] = df["y"].map({"0": "no", "1": "yes"})
    kw = {}
    if ids == "text":
        df["id"] = [f"row-{i}" for i in range(len(df))]
        kw = {"data_params": {"target": TargetField("y"), "index": IndexField("id")}}
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, **kw))
    s.build_from_df(df.iloc[:700], verbose=0)
    s.partial_build_from_df(df.iloc[700:], verbose=0)
    return s, sorted(df["y"].unique()), df["id"].to_numpy() if ids == "text" else np.arange(900)


def seen_then_cleaning(s, labels, ids):
    first = s.get_cleaning_samples(size=10)
    s.set_seen_indication(True, indices=first["idx"])
    s.set_seen_indication(True)
    return s.get_cleaning_samples(size=10, ignore_seen_samples=False)


def removal_and_updates(s, labels, ids):
    s.remove_samples(ids[[3, 250, 800]])
    s.update_targets(ids[[10, 20, 890]], [labels[1], labels[0], labels[1]])
    stored = s.get_coreset(level=0)["ind"][-2:]  # features change only where stored
    s.update_features(stored, frame(2, seed=5)[["a", "b"]])
    s.filter_out_samples(lambda ind, X, y, props: ind[:1])


OPERATIONS = {
    "cleaning samples": lambda s, labels, ids: s.get_cleaning_samples(size=20),
    "cleaning samples of classes":
        lambda s, labels, ids: s.get_cleaning_samples(class_size={labels[0]: 5, labels[1]: 8}),
    "seen samples, then cleaning samples": seen_then_cleaning,
    "the tree's coreset, verbose":
        lambda s, labels, ids: s.trees[0].get_coreset(level=0, verbose=True),
    "coresets of every level": lambda s, labels, ids: [s.get_coreset(level=k)
                                                       for k in range(s.get_max_level() + 1)],
    "removal and updates": removal_and_updates,
    "fit and predict": lambda s, labels, ids: s.predict(frame(50, seed=3).drop(columns="y"))
    if s.fit(level=0) is not None else None,
}


@pytest.mark.parametrize("target, ids", [("int64", "int"), ("float", "int"), ("text", "text")])
@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_the_operations_take_distinct_values_by_sorting(tmp_path, hashing_calls, target, ids,
                                                        operation):
    s, labels, all_ids = service(tmp_path, target, ids)
    hashing_calls.clear()
    OPERATIONS[operation](s, labels, all_ids)
    assert hashing_calls == []


@pytest.mark.parametrize("ids", ["int", "text"])
def test_the_build_takes_distinct_values_by_sorting(tmp_path, hashing_calls, ids):
    s, _, _ = service(tmp_path, "int64", ids)
    s.save(str(tmp_path / "saved"))
    assert hashing_calls == []


# keys enough that NumPy's isin would sort them together with the entries (in float64 where
# signed and 64-bit unsigned integers meet)
def keys(values, dtype):
    return np.concatenate([np.arange(10**6, 10**6 + 200, dtype=dtype), np.array(values, dtype)])


@pytest.mark.parametrize("a, k", [
    (np.array([2**63 - 1, 5, -3], dtype=np.int64),
     keys([2**63 - 1, 2**63, 2**64 - 1], np.uint64)),
    (np.array([2**63, 2**64 - 1, 7, 2**63 + 1], dtype=np.uint64),
     keys([-1, 7, 2**63 - 1], np.int64)),
    (np.array([2**53, 2**53 + 1, 2**62 + 2], dtype=np.int64),
     keys([2**53 + 1, 2**62 + 1], np.uint64)),
    (np.array([1.5, np.nan, 2.0]), keys([2, 3], np.int64)),
], ids=["int64 among uint64", "uint64 among int64", "past 2**53", "floats"])
def test_membership_of_integers_is_exact(a, k):
    keys = set(k.tolist())
    want = np.array([x in keys for x in a.tolist()])
    np.testing.assert_array_equal(numpy_extra.id_mask(a, k), want)
    np.testing.assert_array_equal(member_positions(a, k), np.flatnonzero(want))


# Saves of the previous release (those loading with no manager of the user's given: the saves
# kept in the user's own file are loaded given one elsewhere), its float
# seen marks among them (seen_big_ids: ids past 2**53 whose marks stand for every held id that
# rounds to them), loaded and queried.
HERE = Path(__file__).parent
PREVIOUS_SAVES = sorted(str(p.parent.relative_to(HERE)) for p in
                        [*HERE.glob("saved_previous_format/**/service_params.json"),
                         *HERE.glob("fixtures/*/service_params.json")]
                        if not {"rows_digest", "two_trees_own_file"} & set(p.parts))


@pytest.mark.parametrize("saved", PREVIOUS_SAVES)
def test_a_previous_release_save_loads_taking_distinct_values_by_sorting(
        tmp_path, hashing_calls, made_services, saved):
    shutil.copytree(HERE / saved, tmp_path / "saved")
    s = CoresetTreeServiceDTC.load(str(tmp_path / "saved"), working_directory=str(tmp_path / "w"))
    made_services.append(s)
    assert hashing_calls == []
    s.get_cleaning_samples(size=5)
    assert hashing_calls == []


@pytest.mark.parametrize("a, b, want", [
    (np.array([2**63 - 1, -3], dtype=np.int64), np.array([2**63 - 2, 0], dtype=np.uint64),
     np.array([-3, 0, 2**63 - 2, 2**63 - 1], dtype=np.int64)),
    (np.array([2**63 - 1, 5], dtype=np.int64), np.array([2**64 - 1, 2**64 - 2], dtype=np.uint64),
     np.array([5, 2**63 - 1, 2**64 - 2, 2**64 - 1], dtype=np.uint64)),
    # no integer type holds them all: Python's integers, never floats that merge them
    (np.array([-1, 2**63 - 1], dtype=np.int64), np.array([2**64 - 1], dtype=np.uint64),
     np.array([-1, 2**63 - 1, 2**64 - 1], dtype=object)),
    (np.zeros(0, dtype=np.int64), np.array([2**64 - 1], dtype=np.uint64),
     np.array([2**64 - 1], dtype=np.uint64)),
], ids=["int64", "uint64", "neither", "empty beside uint64"])
def test_union_of_signed_and_unsigned_integers_is_exact(a, b, want):
    for got in (numpy_extra.union(a, b), numpy_extra.union(b, a)):
        assert got.dtype == want.dtype
        assert got.tolist() == want.tolist()
    # row blocks join the same way
    joined = numpy_extra.concat_rows([a, b])
    assert joined.dtype == (want.dtype if want.dtype != object else np.float64)
    if want.dtype != object:
        assert sorted(joined.tolist()) == sorted(a.tolist() + b.tolist())


NAN, NAT = float("nan"), np.datetime64("NaT")


@pytest.mark.parametrize("a, k", [
    (np.array([NAN, "a", 1.0], dtype=object), np.array([NAN, "b"], dtype=object)),
    (np.array([None, NAN, "a"], dtype=object), np.array([NAN, None], dtype=object)),
    (np.array([None, NAN, "a"], dtype=object), np.array([NAN, "a"], dtype=object)),
    (np.array([NAT, pd.NaT, 3], dtype=object), np.array([NAT, pd.NaT, 3], dtype=object)),
], ids=["NaN among NaN", "None and NaN among both", "None among NaN", "NaT among NaT"])
def test_missing_values_among_objects_match_as_numpy_compares_them(a, k):
    # NumPy compares by ==: None is None, NaN and NaT equal nothing (pandas would match any
    # missing value to any other)
    want = np.array([any(x is y if x is None or y is None else x == y for y in k.tolist())
                     for x in a.tolist()])
    np.testing.assert_array_equal(numpy_extra.id_mask(a, k), want)
    np.testing.assert_array_equal(numpy_extra.id_mask(a, k), np.isin(a, k))


def test_setdiff_of_objects_keeps_nan_as_numpy_does():
    a, b = np.array([NAN, 1.0, 2.0], dtype=object), np.array([NAN, 2.0], dtype=object)
    got = numpy_extra.setdiff(a, b)
    assert len(got) == len(np.setdiff1d(a, b)) == 2
    assert np.isnan(got.astype(float)).sum() == 1 and 1.0 in got.tolist()
