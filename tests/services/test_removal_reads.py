"""Removal on a real service: the rows of every node it recomputes are read from the store in
one read, the chunks' records find removed rows by their runs of ids, and the counts and
weights come out as a row-by-row recount gives them."""

import numpy as np
import pandas as pd
import pytest

from quilmarest.data._prep import IdRuns
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs, frame, total


@pytest.fixture
def built(config, tmp_path):
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, chunk_size=150,
                                           data_tuning_params={"coreset_size": [30]}))
    s.build_from_df(frame(2400, seed=2), verbose=0)
    yield s
    s._cleanup()


def test_removal_reads_the_store_once_for_all_nodes(built, monkeypatch):
    dm = built.data_manager
    reads = []
    inner = type(dm)._get_by_index

    def counted(self, *args, **kwargs):
        reads.append(len(np.atleast_1d(args[0])) if args and args[0] is not None else None)
        return inner(self, *args, **kwargs)

    monkeypatch.setattr(type(dm), "_get_by_index", counted)
    tree = built.trees[0]
    held = np.concatenate([np.asarray(n.indexes) for n in tree.tree[0]])
    ids = np.concatenate([held[::9][:25], np.arange(1, 2400, 97)])
    before = total(tree._get_tree_heads())
    built.remove_samples(ids)
    # one read of every recomputed node's rows, one of the removed rows for the record
    assert len(reads) <= 2
    assert total(tree._get_tree_heads()) == before - len(np.unique(ids))


def test_chunk_records_locate_rows_like_a_row_by_row_search(built):
    dm = built.data_manager
    chunks = [n.chunk_node_id for n in built.trees[0].tree[0]]
    ids = np.concatenate([np.arange(0, 2400, 13), [10**6, -3]])
    at, owner, labels, weights = dm.locate_chunk_rows(ids, chunks[::-1])
    ind, own, lab, _ = dm.chunk_rows(chunks[::-1])
    want = pd.Series(np.arange(len(ind)), index=ind)
    for i, o, lbl in zip(ids[at], owner, labels):
        row = want[i]
        assert own[row] == o and lab[row] == lbl
    assert set(ids[at]) == set(ids) & set(ind) and weights is None
    # generated ids are kept as one run per chunk
    assert all(isinstance(dm._chunk_rows[c][0], IdRuns) and dm._chunk_rows[c][0].values is None
               for c in chunks)


def test_removed_rows_leave_counts_and_weights_by_class(built):
    tree = built.trees[0]
    root = tree.tree[-1][0]
    old_counts, old_w = dict(root.n_represents), np.asarray(root.weights).copy()
    y = built.data_manager.get_by_index(np.asarray(root.indexes)).y
    held = np.concatenate([np.asarray(n.build_indexes) for n in tree.tree[0]])
    unheld = np.setdiff1d(np.arange(2400), held)[:40]
    ys = pd.Series(frame(2400, seed=2)["y"].to_numpy())[unheld]
    built.remove_samples(unheld)
    gone = ys.value_counts().to_dict()
    assert root.n_represents == {k: v - gone.get(k, 0) for k, v in old_counts.items()}
    for cls, n in old_counts.items():
        mask = np.asarray(y) == cls
        np.testing.assert_allclose(np.asarray(root.weights)[mask],
                                   old_w[mask] * (n - gone.get(cls, 0)) / n)


def test_chunk_records_of_text_ids_find_no_integer_ids(built):
    # a chunk whose ids are text beside the generated ones: integer ids are simply not in it
    dm = built.data_manager
    chunks = [n.chunk_node_id for n in built.trees[0].tree[0]]
    dm._chunk_rows["text"] = (IdRuns(np.array(["a", "b"], dtype=object)), None, None)
    try:
        alone = dm.locate_chunk_rows(np.array([3, 10**6]), ["text"])
        beside = dm.locate_chunk_rows(np.array([3, 10**6]), [chunks[0], "text"])
    finally:
        del dm._chunk_rows["text"]
    assert np.asarray(alone[0]).tolist() == [] and np.asarray(alone[1]).tolist() == []
    assert np.asarray(beside[0]).tolist() == [0] and np.asarray(beside[1]).tolist() == [0]


def test_chunk_records_of_text_ids_locate_rows_like_a_row_by_row_search(config, tmp_path):
    """Text ids are found in the chunks' records by one hash table of their ids, which follows
    the records as chunks come in: the same rows, chunks and labels a search row by row finds."""
    from quilmarest.data.common import IndexField, TargetField

    df = frame(3000, seed=2)
    ids = np.array([f"r{v:07d}" for v in np.random.default_rng(4).permutation(3000)],
                   dtype=object)
    ids[[5, 700, 2500]] = ["", "é", "10"]
    df["id"] = ids
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, chunk_size=150, data_params={
        "target": TargetField("y"), "index": IndexField("id")},
        data_tuning_params={"coreset_size": [30]}))
    try:
        s.build_from_df(df.iloc[:2000], verbose=0)
        dm = s.data_manager

        def check():
            chunks = [n.chunk_node_id for n in s.trees[0].tree[0]][::-1]
            ind, own, lab, _ = dm.chunk_rows(chunks)
            asked = np.r_[ids[::7], ["missing", "r"], ids[:3]].astype(object)
            at, owner, labels, weights = dm.locate_chunk_rows(asked, chunks)
            want = pd.Series(np.arange(len(ind)), index=ind)
            assert set(asked[at]) == set(asked) & set(ind) and weights is None
            for i, o, lbl in zip(asked[at], owner, labels):
                assert own[want[i]] == o and lab[want[i]] == lbl
            assert dm._records_index[2] is not None  # found by the table, not row by row
            return len(at)

        before = check()
        s.partial_build_from_df(df.iloc[2000:], verbose=0)  # chunks of new ids come in
        assert check() > before
    finally:
        s._cleanup()
