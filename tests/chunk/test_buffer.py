"""The chunk layer's buffer."""
import numpy as np
import pytest

from quilmarest.core.tree.blockfeed import ChunkLayer
from quilmarest.data.common import Dataset

from .chunk_doubles import make_batch


def test_new_layer_state(dm):
    layer = ChunkLayer(dm)
    assert list(vars(layer)) == ["build_params", "chunk_coreset_params", "buffer", "chunk_size",
                                 "data_manager", "parent", "chunk_index"]
    assert layer.chunk_index == 0 and layer.build_params is None
    assert not layer.has_buffer() and layer.get_buffer() is None and layer.get_buffer_size() == 0
    seen = []
    assert layer.create_buffer_node(lambda *a: seen.append(a)) is None and seen == []
    assert ChunkLayer(dm, None, None, None, 5).chunk_index == 5


@pytest.mark.parametrize("kwargs,message", [
    ({"chunk_size": True}, "Argument 'chunk_size' has incorrect type (expected int, got bool)"),
    ({"chunk_size": 1.5}, "Argument 'chunk_size' has incorrect type (expected int, got float)"),
    ({"chunk_size": np.int64(3)},
     "Argument 'chunk_size' has incorrect type (expected int, got numpy.int64)"),
    ({"chunk_index": "1"}, "Argument 'chunk_index' has incorrect type (expected int, got str)"),
    ({"chunk_size": 1.5, "chunk_index": "1"},
     "Argument 'chunk_size' has incorrect type (expected int, got float)"),
])
def test_constructor_type_errors(dm, kwargs, message):
    with pytest.raises(TypeError) as e:
        ChunkLayer(dm, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("chunk_size", [None, 0, 7])
def test_constructor_accepts_none_and_ints(dm, chunk_size):
    assert ChunkLayer(dm, chunk_size=chunk_size).chunk_size == chunk_size


@pytest.mark.parametrize("first_w,second_w,expected", [
    (None, np.array([0.5, 0.25], dtype=np.float32),
     np.array([1, 1, 1, 0.5, 0.25], dtype=np.float32)),
    (np.array([2.0, 3.0, 4.0], dtype=np.float32), None,
     np.array([2, 3, 4, 1, 1], dtype=np.float32)),
    (None, None, None),
])
def test_sample_weights_are_made_consistent(layer_factory, first_w, second_w, expected):
    layer = layer_factory()
    layer._add_to_buffer(make_batch(0, 3, weights=first_w))
    layer._add_to_buffer(make_batch(3, 5, weights=second_w))
    w = layer.buffer.sample_weight
    if expected is None:
        assert w is None
    else:
        assert w.dtype == np.float32
        np.testing.assert_array_equal(w, expected)
    np.testing.assert_array_equal(layer.buffer.ind, np.arange(5))


def test_add_to_buffer_calls_parent_once_per_batch_after_buffering(layer_factory):
    layer = layer_factory()
    layer._add_to_buffer(make_batch(0, 3))
    layer._add_to_buffer(make_batch(3, 8))
    assert layer.parent.calls == 2 and layer.parent.buffer_sizes == [3, 8]


def test_batch_without_props_keeps_buffer_props(layer_factory):
    layer = layer_factory()
    layer._add_to_buffer(make_batch(0, 3, props=True))
    layer._add_to_buffer(make_batch(3, 5))
    assert layer.buffer.X.shape[0] == 5 and layer.buffer.props.shape[0] == 3


def test_missing_field_fails_and_keeps_buffer(layer_factory):
    layer = layer_factory()
    layer._add_to_buffer(make_batch(0, 3, props=False))
    before = layer.buffer
    with pytest.raises(ValueError):
        layer._add_to_buffer(make_batch(3, 5, props=True))
    assert layer.buffer is before


def test_none_parent_fails_after_buffering(dm):
    layer = ChunkLayer(dm)
    with pytest.raises(AttributeError):
        layer._add_to_buffer(make_batch(0, 3))
    assert layer.get_buffer_size() == 3


def test_remove_from_buffer_and_replacement_by_next_batch(layer_factory):
    layer = layer_factory()
    layer._add_to_buffer(make_batch(0, 3))
    layer.remove_from_buffer(np.array([1]))
    np.testing.assert_array_equal(layer.buffer.ind, [0, 2])
    layer.remove_from_buffer(np.array([0, 2]))
    assert not layer.has_buffer() and layer.buffer is not None
    layer._add_to_buffer(make_batch(5, 7))
    np.testing.assert_array_equal(layer.buffer.ind, [5, 6])


def test_get_buffer_leaves_out_removed_samples(layer_factory, dm):
    layer = layer_factory()
    layer._add_to_buffer(make_batch(0, 4))
    assert layer.get_buffer() is layer.buffer
    dm.remove(np.array([100]))
    got = layer.get_buffer()
    assert got is not layer.buffer
    np.testing.assert_array_equal(got.ind, np.arange(4))
    dm.remove(np.array([0, 1, 2, 3]))
    got = layer.get_buffer()
    assert got is not None and got.X.shape == (0, 3)
    assert layer.get_buffer_size() == 4


def test_set_buffer(layer_factory):
    layer = layer_factory()
    layer.set_buffer([np.array([1, 2]), np.ones((2, 2)), None, None, None])
    assert isinstance(layer.buffer, Dataset) and layer.get_buffer_size() == 2
    layer.set_buffer()
    assert layer.buffer is None


def test_update_buffer_aligns_given_rows(layer_factory):
    layer = layer_factory()
    layer.set_buffer([np.array([3, 7]), np.zeros((2, 2)), np.array([5, 5]), None, None])
    X_before = layer.buffer.X
    layer.update_buffer(np.array([7, 3]), y=np.array([1, 0]))
    np.testing.assert_array_equal(layer.buffer.y, [0, 1])
    np.testing.assert_array_equal(layer.buffer.X, np.zeros((2, 2)))
    layer.update_buffer(np.array([7, 99]), X=np.array([[1.0, 2.0], [8.0, 8.0]]))
    np.testing.assert_array_equal(layer.buffer.X, [[0, 0], [1, 2]])
    assert layer.buffer.X is X_before


def test_create_buffer_node_keeps_the_buffer(layer_factory):
    layer = layer_factory()
    layer._add_to_buffer(make_batch(0, 4))
    seen = []
    node = layer.create_buffer_node(lambda n, i: seen.append((n, i)))
    assert node.node_id == "buffer" and seen == [(node, None)]
    assert layer.get_buffer_size() == 4 and layer.chunk_index == 0


def test_filter_out_samples_keeps_id_dtype_and_order(layer_factory, dm):
    layer = layer_factory()
    dm.save_selected_samples_async(make_batch(0, 4), None, "c1")
    dm.save_selected_samples_async(make_batch(10, 12), None, "c2")
    layer._add_to_buffer(make_batch(20, 23))
    calls = []

    def pick(ind, X, y, props):
        calls.append((ind.copy(), props is not None))
        return ind[ind % 2 == 0]

    out = layer.filter_out_samples(pick, ["c1", "c2"])
    np.testing.assert_array_equal(out, [0, 2, 10, 20, 22])
    assert out.dtype == np.arange(1).dtype
    assert [c[0].tolist() for c in calls] == [[0, 1, 2, 3], [10, 11], [20, 21, 22]]
    assert ("get_by_nodes", ["c1"], True) in dm.calls


@pytest.mark.parametrize("node_ids,with_buffer,result,n_calls", [
    ([], True, [], 1),
    (["c1"], False, [], 1),
    ([], False, [], 0),
])
def test_filter_out_samples_empty_results(layer_factory, dm, node_ids, with_buffer, result,
                                          n_calls):
    layer = layer_factory()
    dm.save_selected_samples_async(make_batch(0, 4), None, "c1")
    layer._add_to_buffer(make_batch(20, 23))
    calls = []
    out = layer.filter_out_samples(lambda *a: calls.append(a) or [], node_ids,
                                   with_buffer=with_buffer)
    assert out.size == 0 and len(calls) == n_calls


def test_filter_out_samples_sees_buffer_rows_the_data_manager_removed(layer_factory, dm):
    layer = layer_factory()
    layer._add_to_buffer(make_batch(20, 23))
    dm.remove(np.array([21]))
    seen = []
    out = layer.filter_out_samples(lambda ind, X, y, props: seen.append(ind.tolist()) or ind[:1], [])
    assert seen == [[20, 21, 22]]
    np.testing.assert_array_equal(out, [20])
