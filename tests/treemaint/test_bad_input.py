"""Bad input to a tree and its service: a clear error before anything changes."""

import numpy as np
import pytest

import quilmarest.core.tree.tree as tree_module
from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.core.types import CoresetSampleParams
from quilmarest.data.common import DataParams, Dataset, FeatureField
from quilmarest.data.manager import DataManagerMemory


def memory_dm():
    return DataManagerMemory(
        data_params=DataParams(features=[FeatureField(f"f{i}") for i in range(3)]), n_features=3)


def kmeans_tree(chunk_size, dm=None):
    return tree_module.CoresetTree(
        coreset_cls=CoresetKMeans, chunk_size=chunk_size, data_manager=dm or memory_dm(),
        sample_params=CoresetSampleParams(coreset_size=20),
        coreset_params={"algorithm": "lightweight", "k": 3, "random_state": 0})


def batches(sizes, seed=0):
    rng = np.random.default_rng(seed)
    start = 0
    for n in sizes:
        yield Dataset(ind=np.arange(start, start + n), X=rng.normal(size=(n, 3)))
        start += n


@pytest.mark.parametrize("chunk_size, error, match", [
    (-1, ValueError, "chunk_size must be a positive number of rows, or 0 .* got -1"),
    (-1000, ValueError, "got -1000"),
    (True, TypeError, r"^Argument 'chunk_size' has incorrect type \(expected int, got bool\)$"),
    (1000.0, TypeError, r"^Argument 'chunk_size' has incorrect type \(expected int, got float\)$"),
])
def test_bad_chunk_size_is_refused_by_tree_and_service(chunk_size, error, match, tmp_path,
                                                       monkeypatch):
    with pytest.raises(error, match=match):
        kmeans_tree(chunk_size)
    from ..services.svc_doubles import KMeansService

    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "none.ini"))
    if chunk_size == -1:  # the service's setting for one coreset over the whole data
        return
    with pytest.raises(error, match=match):
        KMeansService(chunk_size=chunk_size, working_directory=str(tmp_path / "work"))
    assert not (tmp_path / "work").exists()


def test_chunk_size_zero_makes_every_batch_one_leaf():
    t = kmeans_tree(0)
    t.build(batches([300, 500, 900]))
    assert t.chunk_size == 0 and t.buffer_node is None
    assert [leaf.n_represents for leaf in t.tree[0]] == [300, 500, 900]
    assert t.get_coreset(level=0)["n_represents"] == 1700
