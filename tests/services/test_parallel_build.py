"""A service built with several jobs gives the coresets of the one-job build: every level's
rows, weights and counts, for the decision-tree classifier and regressor and the SVD service."""

import numpy as np
import pytest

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
