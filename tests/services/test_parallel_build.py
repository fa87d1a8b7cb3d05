"""A service built with several jobs gives the coresets of the one-job build: every level's
rows, weights and counts, for the decision-tree classifier and regressor and the SVD service."""

import threading

import numpy as np
import pytest

from quilmarest.core.coreset import coreset_dtc
from quilmarest.data.common import TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
from quilmarest.services.coreset_tree.dtr import CoresetTreeServiceDTR
from quilmarest.services.coreset_tree.svd import CoresetTreeServiceSVD

from .realdata import frame


def _service(cls, tmp_path, n_jobs):
    df = frame(2400, seed=5)
    supervised = cls is not CoresetTreeServiceSVD
    if cls is CoresetTreeServiceDTR:
        df["y"] = df["b"] * 2 + df["a"].fillna(0)
    elif not supervised:
        df = df.drop(columns=["y"])
    svc = cls(data_params={"target": TargetField("y")} if supervised else None, chunk_size=250,
            data_tuning_params={"coreset_size": [50]}, coreset_params={"random_state": 3},
            working_directory=str(tmp_path / f"work_{n_jobs}"))
    # batches that do not end on a chunk boundary, and a partial chunk left in the buffer
    svc.build_from_df([df.iloc[:900], df.iloc[900:2000]], n_jobs=n_jobs, verbose=0)
    svc.partial_build_from_df(df.iloc[2000:], n_jobs=n_jobs, verbose=0)
    return svc


def _levels(svc):
    out = []
    for level in range(svc.get_max_level() + 1):
        c = svc.get_coreset(level=level)
        out.append((np.asarray(c["ind"]), np.asarray(c["w"]), c.get("n_represents")))
    return out


def _assert_same_levels(got, expected):
    assert len(got) == len(expected)
    for (ind, w, n), (ind_e, w_e, n_e) in zip(got, expected):
        np.testing.assert_array_equal(ind, ind_e)
        np.testing.assert_array_equal(w, w_e)
        assert n == n_e


@pytest.mark.parametrize("cls", [CoresetTreeServiceDTC, CoresetTreeServiceDTR,
                                 CoresetTreeServiceSVD])
def test_parallel_build_gives_the_one_job_coresets(config, tmp_path, cls):
    services = {j: _service(cls, tmp_path, j) for j in (1, 2, 4)}
    try:
        one = _levels(services[1])
        assert len(services[1].trees[0].tree[0]) >= 8
        for j in (2, 4):
            _assert_same_levels(_levels(services[j]), one)
    finally:
        for s in services.values():
            s._cleanup()


def test_maintenance_with_several_jobs_gives_the_one_job_trees(config, tmp_path):
    """A data manager with several jobs recomputes the dirty nodes on the worker pool, a
    parent as soon as the nodes below it are done: removals and new targets leave every level
    as the one-job road does."""
    services = {j: _service(CoresetTreeServiceDTC, tmp_path / f"m{j}", 1) for j in (1, 4)}
    try:
        ids = np.random.default_rng(0).choice(2400, 300, replace=False)
        moved = np.setdiff1d(np.arange(0, 2400, 7), ids)[:40]
        for j, svc in services.items():
            svc.data_manager.n_jobs = j
            svc.remove_samples(ids)
            svc.update_targets(moved, np.ones(len(moved), dtype=int))
        one, four = (_levels(services[j]) for j in (1, 4))
        assert len(one) > 2
        assert not any(np.isin(ind, ids).any() for ind, _, _ in four)
        _assert_same_levels(four, one)
    finally:
        for s in services.values():
            s._cleanup()


def _batches(df, size, seen=None):
    """The frame in batches, noting the thread that asks for each."""
    for start in range(0, len(df), size):
        if seen is not None:
            seen.append(threading.get_ident())
        yield df.iloc[start:start + size]


def test_batches_read_ahead_of_the_tree_give_the_one_job_coresets(config, tmp_path, monkeypatch):
    """A parallel build reads its batches ahead of the tree (the stream pilot takes them in
    early; few rows kept make its fits follow one another over the batches): the coresets are
    those of the one-job build, and the user's iterator is read on the calling thread."""
    monkeypatch.setitem(coreset_dtc._STREAM, "rows", 500)
    monkeypatch.setitem(coreset_dtc._STREAM, "min_rows", 50)
    df = frame(3300, seed=8)
    levels, threads = {}, []
    for j in (1, 3):
        svc = CoresetTreeServiceDTC(
            data_params={"target": TargetField("y")}, chunk_size=150,
            data_tuning_params={"coreset_size": [40]}, coreset_params={"random_state": 4},
            working_directory=str(tmp_path / f"work_{j}"))
        try:
            svc.build_from_df(_batches(df, 300, threads), n_jobs=j, verbose=0)
            levels[j] = _levels(svc)
        finally:
            svc._cleanup()
    assert len(levels[1]) > 3
    _assert_same_levels(levels[3], levels[1])
    assert set(threads) == {threading.get_ident()}
    assert len(coreset_dtc._AHEAD) == 0


@pytest.mark.parametrize("bad_at", [1, 5])
def test_a_batch_that_fails_after_the_read_ahead_leaves_the_service_as_it_was(
        config, tmp_path, bad_at):
    """The failure of a batch read ahead comes when the tree reaches it: the batches before
    it were built, and the failed build goes back to the state before the call."""
    df = frame(2400, seed=2)
    parts = [df.iloc[s:s + 300] for s in range(0, 2400, 300)]
    parts[bad_at] = parts[bad_at].assign(a=np.inf)
    svc = CoresetTreeServiceDTC(data_params={"target": TargetField("y")}, chunk_size=150,
                                data_tuning_params={"coreset_size": [40]},
                                coreset_params={"random_state": 4},
                                working_directory=str(tmp_path / "work"))
    try:
        with pytest.raises(ValueError, match="infinite"):
            svc.build_from_df(iter(parts), n_jobs=3, verbose=0)
        assert not svc.trees
        assert len(coreset_dtc._AHEAD) == 0
        # the service builds afterwards as a fresh one does
        svc.build_from_df(iter(parts[:bad_at] + parts[bad_at + 1:]), n_jobs=3, verbose=0)
        assert len(svc.trees[0].tree[0]) == (len(parts) - 1) * 2
    finally:
        svc._cleanup()
