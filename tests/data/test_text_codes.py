"""Text columns held by Arrow are coded from their buffers in one native pass: the codes and
the order of the distinct values are pandas' own, and a batch stores the same rows and
categories whether its text comes as Arrow strings or as Python objects."""

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from quilmarest.data._prep import _arrow_string_rows

from .test_column_kinds import ingest

VALUES = ["b", None, "a", "", "b", "é", "日本", None, "a", "", "exactly8", "exactly8",
          "seven77", "nine99999", "nine99999", "a much longer value than a word", "a"]


def chunked():
    # chunks of both widths of values, one of them a slice that starts inside its buffers
    return pa.chunked_array([pa.array(["x", "y", None]),
                             pa.array(["skipped", "y", "z", "x", "tail"]).slice(1, 3),
                             pa.array([], pa.string()), pa.array(["w", None, "x"])])


rng = np.random.default_rng(5)
MANY = [None if v % 11 == 0 else f"v{v}" * (1 + v % 3) for v in rng.integers(0, 3000, 20000)]

CASES = {
    "pyarrow string dtype": lambda: pd.Series(VALUES, dtype="string[pyarrow]"),
    "arrow string": lambda: pd.Series(VALUES, dtype=pd.ArrowDtype(pa.string())),
    "arrow large string": lambda: pd.Series(VALUES, dtype=pd.ArrowDtype(pa.large_string())),
    "chunks and a slice": lambda: pd.Series(pd.arrays.ArrowExtensionArray(chunked())),
    "only gaps": lambda: pd.Series([None, None], dtype="string[pyarrow]"),
    "no rows": lambda: pd.Series([], dtype="string[pyarrow]"),
    "only empty text": lambda: pd.Series(["", ""], dtype="string[pyarrow]"),
    "many values": lambda: pd.Series(MANY, dtype="string[pyarrow]"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_arrow_text_is_coded_as_pandas_codes_it(name):
    s = CASES[name]()
    got = _arrow_string_rows(s)
    codes, uniques = pd.factorize(s, use_na_sentinel=True)
    assert got is not None
    np.testing.assert_array_equal(got[0], codes)
    assert list(got[1]) == list(np.asarray(uniques, dtype=object))


@pytest.mark.parametrize("s", [pd.Series(["a", None], dtype=object),
                               pd.Series(["a", "b"], dtype="category"),
                               pd.Series([1.0, 2.0])], ids=["object", "category", "numbers"])
def test_other_columns_are_left_to_pandas(s):
    assert _arrow_string_rows(s) is None


def text_batches(dtype):
    rng = np.random.default_rng(9)
    out = []
    for k in range(3):
        n = 400
        colour = rng.choice(["red", "blue", "grey", f"new{k}"], n).astype(object)
        colour[rng.random(n) < 0.2] = None
        out.append(pd.DataFrame({"a": rng.normal(size=n),
                                 "colour": pd.Series(colour, dtype=dtype),
                                 "y": rng.integers(0, 2, n)}))
    return out


def test_arrow_and_object_text_store_the_same_rows_and_categories(make_dm):
    stored = {}
    for dtype in ("string[pyarrow]", object):
        dm = make_dm()
        batches = ingest(dm, *text_batches(dtype))
        cats = dm._prep.categories["colour"]
        stored[str(dtype)] = (np.vstack([b.X for b in batches]), list(cats))
    (x_arrow, c_arrow), (x_object, c_object) = stored.values()
    assert c_arrow == c_object and set(c_arrow) == {"red", "blue", "grey", "new0", "new1", "new2"}
    np.testing.assert_array_equal(x_arrow, x_object)
