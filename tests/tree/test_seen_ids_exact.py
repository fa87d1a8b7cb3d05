"""The seen store of a built tree keeps integer ids exactly at the edges of their type: ids of
2**53 and above (which a float cannot tell from their neighbours), int64's ends, uint64's
upper half beside signed ids; through the tree's own cleaning, set_seen_indication and tree
data, and from tree data whose marks were kept as floats."""

import numpy as np
import pytest

import quilmarest.core.tree.tree as tree_module
from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.core.types import CoresetSampleParams
from quilmarest.data.common import DataParams, Dataset, FeatureField
from quilmarest.data.manager import DataManagerMemory

N = 350
I64_MAX, I64_MIN = 2**63 - 1, -2**63
# consecutive ids where neighbours share one float, and both ends of int64
ID_SETS = {"from 2**53": 2**53 + np.arange(N), "from 2**62": 2**62 + np.arange(N),
           "int64 top": I64_MAX - N + 1 + np.arange(N), "int64 bottom": I64_MIN + np.arange(N),
           "around zero": np.arange(N) - N // 2}


def build(ids):
    ids = np.asarray(ids, dtype=np.int64)
    X = np.random.default_rng(0).normal(size=(len(ids), 3))
    dm = DataManagerMemory(data_params=DataParams(features=[FeatureField(f"f{i}")
                                                            for i in range(3)]), n_features=3)
    t = tree_module.CoresetTree(
        coreset_cls=CoresetKMeans, chunk_size=100, data_manager=dm,
        sample_params=CoresetSampleParams(coreset_size=20),
        coreset_params={"algorithm": "lightweight", "k": 3, "random_state": 0})
    t.build(iter([Dataset(ind=ids, X=X)]))
    return t


def candidates(t):
    nodes = [n for level in t.tree for n in level if n is not None] + [t.buffer_node]
    return set(np.concatenate([np.asarray(n.indexes) for n in nodes if n is not None]).tolist())


def restored(t, data=None):
    return tree_module.CoresetTree(tree_data=data or t.get_tree_data(), data_manager=t.data_manager,
                                   coreset_cls=CoresetKMeans, chunk_size=100,
                                   sample_params=CoresetSampleParams(coreset_size=20),
                                   coreset_params={"algorithm": "lightweight", "k": 3,
                                                   "random_state": 0})


@pytest.mark.parametrize("ids", ID_SETS.values(), ids=ID_SETS.keys())
def test_cleaning_marks_exactly_the_returned_ids_and_tree_data_keeps_them(ids):
    t = build(ids)
    cands = candidates(t)
    first = t.get_cleaning_samples(size=30, max_tree_level=9)["idx"]
    assert len(set(first.tolist())) == 30
    assert t.seen_cleaning_samples.dtype == np.int64
    assert set(t.seen_cleaning_samples.tolist()) == set(first.tolist())
    back = restored(t)
    assert back.seen_cleaning_samples.dtype == np.int64
    np.testing.assert_array_equal(back.seen_cleaning_samples, t.seen_cleaning_samples)
    for tree in (t, back):
        # every candidate not returned is still there, none returned comes back
        rest = tree.get_cleaning_samples(size=len(cands), max_tree_level=9,
                                         ignore_seen_samples=False)
        assert set(rest["idx"].tolist()) == cands
        rest = tree.get_cleaning_samples(size=len(cands), max_tree_level=9)
        assert set(rest["idx"].tolist()) == cands - set(first.tolist())


@pytest.mark.parametrize("ids", ["from 2**53", "int64 top", "int64 bottom"])
def test_a_tree_of_buffered_rows_only_marks_exactly(ids):
    t = build(ID_SETS[ids][:60])
    assert t.tree == [[]] and t.buffer_node is not None
    first = t.get_cleaning_samples(size=5)["idx"]
    second = t.get_cleaning_samples(size=5)["idx"]
    assert not set(first.tolist()) & set(second.tolist())
    assert t.seen_cleaning_samples.dtype == np.int64
    assert t.seen_cleaning_samples.tolist() == first.tolist() + second.tolist()
    rest = t.get_cleaning_samples(size=50)["idx"]
    shown = set(first.tolist()) | set(second.tolist())
    assert set(rest.tolist()) == set(ID_SETS[ids][:60].tolist()) - shown


U = np.uint64
STORE_CASES = [
    # (store, flag, indices, expected, expected dtype)
    (np.array([], dtype=float), True, [2**53 + 1, I64_MAX], [2**53 + 1, I64_MAX], np.int64),
    (np.array([2**53]), True, np.array([2**53 + 1], dtype=U), [2**53, 2**53 + 1], np.int64),
    (np.array([2**53]), True, np.array([2**53 + 1, 2**63 + 1], dtype=U),
     [2**53, 2**53 + 1, 2**63 + 1], np.uint64),
    # a list NumPy alone would turn into floats
    (np.array([2**53]), True, [2**53 + 1, 2**63 + 1], [2**53, 2**53 + 1, 2**63 + 1], np.uint64),
    (np.array([-1, 2**53 + 1]), True, np.array([2**63], dtype=U), [-1, 2**53 + 1, 2**63],
     object),
    (np.array([2**63 + 1, 2**53 + 1], dtype=U), False, [2**53 + 1], [2**63 + 1], np.uint64),
    # 2**64 - 1 is no alias of -1, nor 2**63 of -2**63
    (np.array([-1, I64_MIN, 2**53 + 1]), False, np.array([2**64 - 1, 2**63], dtype=U),
     [-1, I64_MIN, 2**53 + 1], np.int64),
]


@pytest.mark.parametrize("store, flag, indices, expected, dtype", STORE_CASES)
def test_set_seen_indication_keeps_integer_ids_exact(store, flag, indices, expected, dtype):
    t = build(ID_SETS["from 2**53"])
    t.seen_cleaning_samples = store
    t.set_seen_indication(flag, indices)
    got = t.seen_cleaning_samples
    assert got.dtype == dtype and got.tolist() == expected
    back = restored(t)
    assert back.seen_cleaning_samples.tolist() == expected


@pytest.mark.parametrize("indices", [[I64_MIN], [5, -1], np.array([2**53, -2**53])])
def test_set_seen_indication_of_the_tree_still_refuses_negative_ids(indices):
    t = build(ID_SETS["int64 bottom"])
    t.seen_cleaning_samples = np.array([2**53 + 1])
    with pytest.raises(ValueError, match="^Passed indices must be greater or equal to zero$"):
        t.set_seen_indication(True, indices)
    assert t.seen_cleaning_samples.tolist() == [2**53 + 1]


def test_marks_of_2_64_minus_k_do_not_hide_negative_ids():
    t = build(ID_SETS["around zero"])
    cands = candidates(t)
    negative = sorted(v for v in cands if v < 0)
    assert negative
    # the same bits as the negative candidates, read as unsigned
    t.set_seen_indication(True, np.array(negative, dtype=np.int64).astype(U))
    assert t.seen_cleaning_samples.dtype == np.uint64
    got = t.get_cleaning_samples(size=len(cands), max_tree_level=9)
    assert set(got["idx"].tolist()) == cands


@pytest.mark.parametrize("ids", ["from 2**53", "int64 top"])
def test_tree_data_with_marks_kept_as_floats_marks_every_id_they_stand_for(ids):
    """Marks kept as floats (as earlier releases saved them): each stands for every id of
    the tree that rounds to it, as the query of those releases took it; a float rounded up
    past int64's end loads too."""
    t = build(ID_SETS[ids])
    first = t.get_cleaning_samples(size=30, max_tree_level=9)["idx"]
    data = t.get_tree_data()
    floats = first.astype(np.float64)
    data["seen_cleaning_samples"] = floats.tolist()
    back = restored(t, data)
    store = back.seen_cleaning_samples
    assert store.dtype == np.int64
    held = np.array(sorted(candidates(t)), dtype=np.int64)
    want = set(held[np.isin(held.astype(np.float64), floats)].tolist())
    assert set(first.tolist()) <= want
    assert set(store.tolist()) & set(held.tolist()) == want
    rest = back.get_cleaning_samples(size=len(held), max_tree_level=9)
    assert set(rest["idx"].tolist()) == set(held.tolist()) - want
