"""Reads by id inside a prefetch (the one read of a removal) answer exactly what reads of the
store answer: removed ids in the query, ids the prefetch does not hold, repeats and any order,
removals made inside the block."""

import numpy as np
import pandas as pd
import pytest

from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.core.tree.tree import CoresetTree
from quilmarest.core.types import CoresetSampleParams
from quilmarest.data.common import DataParams, DMSchemaSqlite, TargetField
from quilmarest.data.sql import DataManagerSqlite


def store(tmp_path, gaps=None):
    """A SQLite manager holding the rows a small tree kept, and the ids of those rows. `gaps`:
    "some" missing values in a column, or a "column" of missing values only."""
    rng = np.random.default_rng(3)
    df = pd.DataFrame(rng.normal(size=(600, 3)), columns=["a", "b", "c"])
    df["y"] = (df["a"] > 0).astype(int)
    if gaps == "some":
        df.loc[::7, "b"] = np.nan
    elif gaps == "column":
        df["c"] = np.nan
    dm = DataManagerSqlite(DMSchemaSqlite(), working_directory=str(tmp_path),
                           data_params=DataParams(target=TargetField("y")))
    tree = CoresetTree(chunk_size=100, data_manager=dm, coreset_cls=CoresetKMeans,
                       sample_params=CoresetSampleParams(coreset_size=30),
                       coreset_params={"algorithm": "lightweight", "k": 2, "random_state": 0})
    tree.build(dm.init_and_preprocess([df]))
    return dm, np.sort(np.asarray(dm.get_by_index(None).ind))


@pytest.fixture
def stored(tmp_path):
    dm, ids = store(tmp_path)
    yield dm, ids
    dm.close()


def same(a, b):
    for name, x, y in zip(a._fields, a, b):
        assert (x is None) == (y is None), name
        if x is not None:
            x, y = np.asarray(x), np.asarray(y)
            # (an empty read of the store gives ids of no particular type)
            assert x.shape == y.shape and (x.dtype == y.dtype or not x.size), name
            np.testing.assert_array_equal(x, y, err_msg=name)


# query: positions among the stored ids (negative: ids never stored)
QUERIES = {
    "sorted": lambda ids: ids[5:40],
    "unsorted with repeats": lambda ids: ids[[30, 2, 17, 2, 30, 9]],
    "removed among them": lambda ids: ids[:12],
    "only removed": lambda ids: ids[:3],
    "not prefetched": lambda ids: ids[-5:],
    "never stored": lambda ids: np.array([ids[4], 10 ** 6]),
    "empty": lambda ids: ids[:0],
}


@pytest.mark.parametrize("with_removed", [False, True])
@pytest.mark.parametrize("query", list(QUERIES))
def test_prefetched_reads_answer_as_the_store(stored, monkeypatch, query, with_removed):
    dm, ids = stored
    dm.remove(ids[:3])
    asked = QUERIES[query](ids)
    expected = dm.get_by_index(asked, with_removed=with_removed)
    expected_props = dm.get_by_index(asked, with_props=True)
    with dm.prefetched(ids[:-5]):
        reads = []
        read = dm._get_by_index
        monkeypatch.setattr(dm, "_get_by_index", lambda *a, **k: reads.append(1) or read(*a, **k))
        got = dm.get_by_index(asked, with_removed=with_removed)
        assert bool(reads) == (query in ("not prefetched", "never stored"))
        # props were not prefetched: the store answers
        same(dm.get_by_index(asked, with_props=True), expected_props)
    same(got, expected)


def test_removal_inside_the_prefetch_is_not_served(stored):
    dm, ids = stored
    asked = ids[[8, 1, 6, 3]]
    with dm.prefetched(ids):
        dm.remove(ids[[1, 6]])
        got = dm.get_by_index(asked, with_removed=True)
        live = dm.get_by_index(asked)
    same(got, dm.get_by_index(asked, with_removed=True))
    same(live, dm.get_by_index(asked))
    assert sorted(live.ind.tolist()) == sorted(ids[[3, 8]].tolist())
    gone = np.isin(got.ind, ids[[1, 6]])
    assert gone.sum() == 2 and np.isnan(got.X[gone]).all()


@pytest.mark.parametrize("gaps", [None, "some", "column"])
def test_rows_read_straight_into_arrays_are_those_of_the_store(tmp_path, gaps):
    dm, ids = store(tmp_path, gaps)
    try:
        dm.remove(ids[:2])
        ids = ids[2:]
        got = dm._read_rows(ids)
        if gaps == "column":
            assert got is None  # such a column is typed as a frame types it
        else:
            same(got, dm.get_by_index(ids))
        # ids out of order, or repeated, are read by the general road
        assert dm._read_rows(ids[::-1]) is None and dm._read_rows(ids[[0, 0, 1]]) is None
        asked = ids[[7, 3, 40]]
        with dm.prefetched(ids[:50]):
            got = dm.get_by_index(asked, with_removed=True)
        same(got, dm.get_by_index(asked, with_removed=True))
    finally:
        dm.close()


def test_work_done_while_the_rows_are_read(stored, monkeypatch):
    dm, ids = stored
    ran, expected = [], dm.get_by_index(ids[:4])
    with dm.prefetched(ids, meanwhile=lambda: ran.append(dm._prefetch)):
        assert ran == [None]  # it ran before the block, the rows not yet served
        assert dm._prefetch is not None
        same(dm.get_by_index(ids[:4]), expected)

    # its error is raised once the read ended, and nothing is prefetched
    def fails():
        raise KeyError("meanwhile")

    with pytest.raises(KeyError, match="meanwhile"):
        with dm.prefetched(ids, meanwhile=fails):
            pytest.fail("the block must not run")
    assert dm._prefetch is None

    # an error of the read is raised after the work ran
    def broken(*a, **k):
        raise OSError("read failed")

    monkeypatch.setattr(dm, "_read_rows", broken)
    ran.clear()
    with pytest.raises(OSError, match="read failed"):
        with dm.prefetched(ids, meanwhile=lambda: ran.append(1)):
            pytest.fail("the block must not run")
    assert ran == [1] and dm._prefetch is None
