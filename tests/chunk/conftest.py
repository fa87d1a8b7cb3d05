"""Fixtures of the chunk layer tests."""
import pytest

from .chunk_doubles import FakeCoreset, SpyDataManager, SpyParent


@pytest.fixture(autouse=True)
def _reset_fake():
    FakeCoreset.instances.clear()
    yield


@pytest.fixture
def dm():
    return SpyDataManager()


@pytest.fixture
def flavour():
    from quilmarest.core.tree.blockfeed import ChunkSensitivitiesParams

    return ChunkSensitivitiesParams(coreset_params={"algorithm": "x"}, coreset_cls=FakeCoreset)


@pytest.fixture
def layer_factory(dm, flavour):
    from quilmarest.core.tree.blockfeed import ChunkLayer

    def make(chunk_size=300, params=None, data_manager=None, **kwargs):
        layer = ChunkLayer(
            data_manager=data_manager or dm,
            chunk_coreset_params=params or [flavour],
            chunk_size=chunk_size,
            **kwargs,
        )
        layer.parent = SpyParent(layer)
        return layer

    return make
