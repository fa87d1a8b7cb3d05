"""The chunk layer with real coreset classes, on both roads."""
import numpy as np
import pytest

kcentroid = pytest.importorskip("quilmarest.core.coreset.kcentroid")

from quilmarest.common import ThreadPoolManager  # noqa: E402
from quilmarest.core.tree import blockfeed as bf  # noqa: E402
from quilmarest.data.manager import DataManagerMemory  # noqa: E402

from ..children import HANG_LIMIT  # noqa: E402
from .chunk_doubles import SpyParent, make_batch  # noqa: E402


@pytest.fixture
def flavours():
    return [
        bf.ChunkSensitivitiesParams(coreset_params={"algorithm": "lightweight", "random_state": 0},
                                    coreset_cls=kcentroid.CoresetKMeans, coreset_size=20),
        bf.ChunkSensitivitiesParams(coreset_params={"algorithm": "practical", "k": 4,
                                                    "random_state": 0},
                                    coreset_cls=kcentroid.CoresetKMeans, coreset_size=20),
    ]


def _run(flavours, n_jobs):
    dm = DataManagerMemory(n_jobs=n_jobs)
    layer = bf.ChunkLayer(dm, flavours, chunk_size=200)
    layer.parent = SpyParent(layer)
    got = {}
    items = list(layer.process([make_batch(0, 700, n_features=4), make_batch(700, 1000, n_features=4)],
                               after_create_leaf_node=lambda n, i: got.setdefault(i, []).append(n)))
    if n_jobs and n_jobs > 1:
        assert ThreadPoolManager().wait_all(timeout=HANG_LIMIT)
    return items, got, layer


def _check_node(node):
    assert len(node.coresets) == 2
    for cs in node.coresets:
        assert cs.n_features == 4
        sens = np.asarray(_sensitivities(cs))
        assert sens.shape == (node.dset.X.shape[0],) and np.all(np.isfinite(sens))


def _sensitivities(chunk_sensitivities):
    restored = kcentroid.CoresetKMeans.from_dict(
        chunk_sensitivities.coreset, **chunk_sensitivities.params.coreset_params)
    assert isinstance(restored, kcentroid.CoresetKMeans)
    return restored.sensitivities


def test_sequential_road_with_real_coresets(flavours):
    items, got, layer = _run(flavours, n_jobs=None)
    assert len(items) == 5 and not any(n.is_buffer() for n in items)
    assert list(got) == [None] and len(got[None]) == 5
    for node in items:
        _check_node(node)


def test_parallel_road_builds_the_same_chunks(flavours):
    seq_items, _, _ = _run(flavours, n_jobs=None)
    items, got, layer = _run(flavours, n_jobs=2)
    assert items == [None] * 5 and layer.chunk_index == 5
    assert sorted(got) == list(range(5)) and all(len(v) == 1 for v in got.values())
    for i, (node,) in got.items():
        _check_node(node)
        np.testing.assert_array_equal(node.dset.ind, seq_items[i].dset.ind)
        np.testing.assert_allclose(_sensitivities(node.coresets[0]),
                                   _sensitivities(seq_items[i].coresets[0]))
