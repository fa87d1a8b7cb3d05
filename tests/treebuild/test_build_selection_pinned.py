"""A seeded build selects the same samples with the same weights, on both roads."""

import hashlib

import numpy as np
import pytest

from quilmarest.core.types import CoresetSampleParams

from .test_build_end_to_end import CountingDM, batches, kmeans_tree

# Digest of every node's (indexes, weights), level by level, then the buffer node's weights.
PINNED = "1514636e90679b0e"


def selection_digest(tree):
    h = hashlib.sha256()
    for level in tree.tree:
        for node in level:
            h.update(np.asarray(node.indexes, dtype=np.int64).tobytes())
            h.update(np.asarray(node.weights, dtype=np.float64).tobytes())
    h.update(np.asarray(tree.buffer_node.weights, dtype=np.float64).tobytes())
    return h.hexdigest()[:16]


@pytest.mark.parametrize("n_jobs", [None, 2])
def test_seeded_build_selects_the_pinned_samples(tree_module, telemetry, n_jobs):
    data = batches(5_300, size=1300, seed=11)
    # one missing value takes the chunk through the replacement path
    data[1] = data[1]._replace(X=data[1].X.copy())
    data[1].X[3, 1] = np.nan
    # node weights scaled to the weight their rows stand for
    t = kmeans_tree(tree_module, CountingDM(n_jobs=n_jobs), chunk_size=500,
                    sample_params=CoresetSampleParams(sum_to_previous=True))
    t.build(data)
    assert [len(level) for level in t.tree] == [10, 5, 2, 1]
    assert list(t.tree[0][0].indexes[:5]) == [4, 7, 9, 12, 20]
    assert selection_digest(t) == PINNED
