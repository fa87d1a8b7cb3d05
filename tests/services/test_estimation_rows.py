"""Leaf-sensitivity estimation of a real service that keeps whole chunks (`save_all`): the
rows estimated are the rows of the wanted sample ids, whatever the ids (given by the user, not
contiguous) and after removals."""

import contextlib
import io

import numpy as np
import pytest

from quilmarest.services.coreset_tree import _mixin
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

N = 2_300


@pytest.fixture
def service(tmp_path, monkeypatch, made_services):
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "none.ini"))
    monkeypatch.chdir(tmp_path)
    s = CoresetTreeServiceDTC(chunk_size=500, data_tuning_params={"coreset_size": [60]},
                              coreset_params={"random_state": 0, "algorithm": "lightweight"},
                              working_directory=str(tmp_path / "work"))
    s.save_all = True
    made_services.append(s)
    return s


@pytest.mark.parametrize("ids, removed", [
    (np.arange(N), []),
    (np.arange(N), [3, 600, 1_200, 2_250]),
    (10_000 + 7 * np.arange(N)[::-1], []),          # user ids, descending, strided
    (10_000 + 7 * np.arange(N)[::-1], [3, 600, 1_200, 2_250]),
    (np.random.default_rng(5).permutation(N) * 3, [0, 1, 2, 1_999]),
], ids=["contiguous", "contiguous-removed", "strided", "strided-removed", "shuffled-removed"])
def test_estimation_reads_the_rows_of_the_wanted_ids(service, monkeypatch, ids, removed):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, 3))
    y = (X[:, 0] > 0).astype(int)
    row_of = {int(i): k for k, i in enumerate(ids)}
    seen = []
    real = _mixin.preprocess_data_ohe

    def spy(X_batch, **kw):
        seen.append(np.array(X_batch, dtype=float))
        return real(X_batch, **kw)

    monkeypatch.setattr(_mixin, "preprocess_data_ohe", spy)
    with contextlib.redirect_stdout(io.StringIO()):
        service.build(X, y, indices=ids)
        gone = ids[removed]
        if len(gone):
            service.remove_samples(gone)
        estimator = service.get_estimator()
    assert estimator is not None
    tree = service.trees[0]
    wanted = [leaf.random_sample_indexes for leaf in tree.tree[0]] + \
        [tree.buffer_node.build_indexes]
    wanted = np.setdiff1d(np.concatenate(wanted), gone)
    # the wanted rows, each once, and nothing else (read in node order, not id order)
    got = np.concatenate(seen[-(len(tree.tree[0]) + 1):])
    expected = X[[row_of[int(i)] for i in wanted]]
    assert got.shape == expected.shape
    order = lambda a: a[np.lexsort(a.T[::-1])]  # noqa: E731
    np.testing.assert_allclose(order(got), order(expected))
