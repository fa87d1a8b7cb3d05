"""Several independent draws from one coreset."""

import numpy as np

from quilmarest.core.coreset.coreset_dtc import CoresetDTC


def test_rounds_draw_independently_and_keep_the_coreset():
    rng = np.random.default_rng(0)
    X = rng.random((300, 3))
    y = (X[:, 0] > 0.5).astype(int)
    c = CoresetDTC(random_state=0).compute_sensitivities(X, y)
    idxs, weights = c.sample(coreset_size=40)
    kept = idxs.copy()
    all_idxs, all_w = c.sample(coreset_size=(3, 20), sample_all=None)
    assert len(all_idxs) == 3 == len(all_w)
    assert all(len(i) <= 20 and len(i) == len(w) for i, w in zip(all_idxs, all_w))
    assert not all(np.array_equal(all_idxs[0], i) for i in all_idxs[1:])
    np.testing.assert_array_equal(c.idxs, kept)
