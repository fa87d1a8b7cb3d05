"""Every distinct-value call of the package's operations goes by sorting: NumPy's hashing
`unique` (the form without return_* arguments, hashing from NumPy 2.3) aborts the process when
the interpreter ends a thread inside it at the program's end. A spy in place of numpy.unique
fails any hashing-form call made by the package (library code calling it is let through), on
services really built from int64, float and text targets."""

import sys

import numpy as np
import pytest

from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tests.services.realdata import dtc_kwargs, frame

SORTING = ("return_index", "return_inverse", "return_counts")


@pytest.fixture
def hashing_calls(monkeypatch):
    calls, real = [], np.unique

    def spy(ar, *args, **kw):
        caller = sys._getframe(1).f_globals.get("__name__", "")
        if not args and not any(kw.get(k) for k in SORTING) and \
                caller.split(".")[0] in ("quilmarest", "tests"):
            calls.append(caller)
        return real(ar, *args, **kw)

    monkeypatch.setattr(np, "unique", spy)
    return calls


def service(tmp_path, target):
    df = frame(900)
    df["y"] = df["y"].astype({"int64": "int64", "float": "float64", "text": str}[target])
    if target == "text":
        df["y"] = df["y"].map({"0": "no", "1": "yes"})
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path))
    s.build_from_df(df, verbose=0)
    return s, sorted(df["y"].unique())


def seen_then_cleaning(s, labels):
    first = s.get_cleaning_samples(size=10)
    s.set_seen_indication(True, indices=first["idx"])
    s.set_seen_indication(True)
    return s.get_cleaning_samples(size=10, ignore_seen_samples=False)


OPERATIONS = {
    "cleaning samples": lambda s, labels: s.get_cleaning_samples(size=20),
    "cleaning samples of classes":
        lambda s, labels: s.get_cleaning_samples(class_size={labels[0]: 5, labels[1]: 8}),
    "seen samples, then cleaning samples": seen_then_cleaning,
    "the tree's coreset, verbose":
        lambda s, labels: s.trees[0].get_coreset(level=0, verbose=True),
}


@pytest.mark.parametrize("target", ["int64", "float", "text"])
@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_the_retrieval_takes_distinct_values_by_sorting(tmp_path, hashing_calls, target,
                                                         operation):
    s, labels = service(tmp_path, target)
    hashing_calls.clear()
    OPERATIONS[operation](s, labels)
    assert hashing_calls == []
