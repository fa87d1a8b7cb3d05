"""Node addressing, navigation, represented counts and chunk/coreset sizing."""

import numpy as np
import pytest

from quilmarest.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from .tree_helpers import FakeClassificationCoreset, FakeCoreset, FakeDataManager, FakeLayer

import quilmarest.core.tree.tree as tree
CoresetTree = tree.CoresetTree


def test_leaf_level_only(make_tree):
    t = make_tree([3])
    assert t.get_max_level() == 0
    for root_zero in (False, True):
        assert t.get_children(0, 1, root_zero=root_zero) == []
    assert t._get_parent(0, 2) is None


@pytest.fixture
def five_leaves(make_tree):
    return make_tree([5, 2])


def test_five_leaf_tree_parents(five_leaves):
    t = five_leaves
    leaves, parents = t.tree
    assert t._get_parent(0, 4) is None
    assert t._get_parent(0, 3) is parents[1]
    assert t._get_parent(0, 3, as_idx=True) == (1, 1)
    assert t._get_parent(1, 0) is None


def test_five_leaf_tree_children(five_leaves):
    t = five_leaves
    leaves = t.tree[0]
    assert t.get_children(1, 1) == leaves[2:4]
    assert t.get_children(1, 2) == [leaves[4]]
    assert t.get_children(1, 2, as_idx=True) == [(0, 4), (0, 5)]
    assert t.get_children(1, 3) == []
    assert t.get_max_level() == 1


def test_root_first_children(make_tree):
    t = make_tree([4, 2, 1])
    assert t.get_children(1, 0, root_zero=True) == t.tree[0][:2]
    assert t.get_children(1, 0, root_zero=True, as_idx=True) == [(2, 0), (2, 1)]
    assert t.get_children(0, 0, root_zero=True) == t.tree[1]
    assert t.get_children(2, 1, root_zero=True) == []


@pytest.mark.parametrize("level, root_zero", [(-1, False), (-2, True)])
def test_negative_child_level(make_tree, level, root_zero):
    t = make_tree([2, 1])
    with pytest.raises(IndexError) as err:
        t.get_children(level, 0, root_zero=root_zero)
    assert str(err.value) == "Negative index"


@pytest.mark.parametrize("level, node_idx", [(1.0, 0), (1, 0.0), ("1", 0), (1, None)])
def test_children_positions_must_be_whole_numbers(make_tree, level, node_idx):
    t = make_tree([4, 2, 1])
    for as_idx in (False, True):
        with pytest.raises(TypeError):
            t.get_children(level, node_idx, as_idx=as_idx)
    assert t.get_children(np.int64(1), np.int64(1)) == t.tree[0][2:4]


def test_children_include_placeholders(make_tree):
    t = make_tree([2, 1])
    t.tree[0].append(None)
    assert t.get_children(1, 1) == [None]


def test_get_node(make_tree, make_node):
    t = make_tree([4, 2, 1])
    assert t._get_node(0, 3, False) is t.tree[0][3]
    assert t._get_node(0, 0, True) is t.tree[2][0]
    assert t._get_node(2, 1, True) is t.tree[0][1]
    with pytest.raises(IndexError):
        t._get_node(0, 5, False)
    assert t._get_node(7, -1, False) is None
    buffer = make_node(node_id="buffer")
    t.buffer_node = buffer
    t.tree = []
    assert t._get_node(0, -1, True) is buffer


@pytest.mark.parametrize("level, index", [(True, 0), (0, np.int64(0)), (0.0, 0)])
def test_get_node_types(make_tree, level, index):
    with pytest.raises(TypeError, match="has incorrect type"):
        make_tree([1])._get_node(level, index, False)


def test_where_is_node(make_tree):
    t = make_tree([4, 2, 1])
    node = t.tree[0][3]
    assert t._where_is_node(node.node_id) == (0, 3)
    assert t._where_is_node(node.node_id, root_zero=True) == (2, 3)
    assert t._where_is_node("buffer") == (-1, 0)
    assert t.buffer_node is None
    with pytest.raises(StopIteration):
        t._where_is_node("nope")
    # one id at two levels: each numbering finds its first occurrence
    t.tree[1][0].node_id = t.tree[0][1].node_id
    assert t._where_is_node(t.tree[0][1].node_id) == (0, 1)
    assert t._where_is_node(t.tree[0][1].node_id, root_zero=True) == (1, 0)
    t.tree[0][0] = None
    assert t._where_is_node(t.tree[0][2].node_id) == (0, 2)


def test_is_buffer_node():
    assert CoresetTree._is_buffer_node("buffer") is True
    assert CoresetTree._is_buffer_node("x") is False


def test_is_dirty(make_tree, make_node):
    t = make_tree([3, 1])
    assert t.is_dirty() is False
    t.tree[0][2].dirty = True
    assert t.is_dirty() is True


def test_is_dirty_buffer_node(make_tree, make_node):
    t = make_tree([2, 1], buffer=make_node(node_id="buffer", dirty=True))
    # no chunk layer: the buffer node's own flag
    assert t.is_dirty() is True
    t.blockfeed = FakeLayer()
    assert t.is_dirty() is False
    t.blockfeed = FakeLayer(np.array([1]))
    assert t.is_dirty() is True
    t.buffer_node.dirty = False
    assert t.is_dirty() is False


def test_is_dirty_skips_placeholders(make_tree):
    t = make_tree([2])
    t.tree[0].append(None)
    assert t.is_dirty() is False


def test_max_level_of_empty_tree(make_tree):
    t = make_tree([0, 0, 0])
    assert t.get_max_level() == 0
    t.tree = []
    assert t.get_max_level() == 0


@pytest.mark.parametrize(
    "a, b, expected",
    [({"a": 2}, {"b": 3}, {"a": 2, "b": 3}), ({}, {"a": 1}, {"a": 1}),
     ({"a": 1, "b": 2}, {"b": 5}, {"a": 1, "b": 7}), (2, 3.5, 5.5)],
)
def test_add_n_represents(a, b, expected):
    before = dict(a) if isinstance(a, dict) else a
    assert CoresetTree._add_n_represents(a, b) == expected
    assert a == before


def test_add_n_represents_mixed_kinds_fail():
    with pytest.raises(AttributeError):
        CoresetTree._add_n_represents({"a": 1}, 2)


@pytest.mark.parametrize("n_rep, den, expected", [(3, 2, 1.5), ({"a": 3, "b": 1}, 2, {"a": 1.5, "b": 0.5})])
def test_divide_n_represents(n_rep, den, expected):
    assert CoresetTree._divide_n_represents(n_rep, den) == expected


def test_init_n_represents():
    assert CoresetTree(coreset_cls=FakeCoreset)._init_n_represents() == 0
    assert CoresetTree(coreset_cls=FakeClassificationCoreset)._init_n_represents() == {}


def test_sum_build_indexes(make_tree, make_node, monkeypatch):
    t = make_tree([2])
    nodes = [make_node(build_indexes=np.arange(4)), make_node(build_indexes=np.arange(6))]
    calls = []

    def fake(self, level):
        calls.append(level)
        return nodes, [0, 0], [0, 1], make_node(build_indexes=np.arange(3))

    monkeypatch.setattr(CoresetTree, "get_all_nodes_at_some_generalised_level", fake)
    assert t.get_tree_sum_build_indexes() == 13 and calls == [0]
    monkeypatch.setattr(CoresetTree, "get_all_nodes_at_some_generalised_level",
                        lambda self, level: (nodes, [], [], None))
    assert t.get_tree_sum_build_indexes(level=2) == 10


def test_reset_read_and_remove_empty_levels(make_tree):
    dm = FakeDataManager()
    t = make_tree([2, 0, 1], data_manager=dm, chunk_size=8)
    buffer = t.buffer_node
    t._remove_empty_levels()
    assert [len(level) for level in t.tree] == [2, 1]
    t.tree = [[], []]
    t._remove_empty_levels()
    assert t.tree == []
    t._reset_tree()
    assert t.tree == [[]] and t.buffer_node is buffer
    assert list(t._read_data()) == [] and dm.read_calls == [8]


# ---------------------------------------------------------------- chunk and coreset sizing


@pytest.fixture
def sized_tree():
    def make(sp=None, cls=FakeCoreset, **kw):
        t = CoresetTree(coreset_cls=cls, sample_params=sp or CoresetSampleParams(), **kw)
        t.blockfeed = FakeLayer()
        return t

    return make


def test_chunk_size_follows_every_proposal(sized_tree):
    t = sized_tree()
    t._update_chunks_params(-1, None)
    assert t.chunk_size == -1 and t.blockfeed.chunk_size == -1
    assert t.coreset_size is None and t.is_mutable_coreset_size


def test_layer_takes_the_proposed_chunk_size_unconverted(sized_tree):
    t = sized_tree()
    proposal = np.int64(64)
    t._update_chunks_params(proposal, None)
    assert type(t.chunk_size) is int and t.chunk_size == 64
    assert t.blockfeed.chunk_size is proposal


def test_multitree_leaves_the_layer_alone(sized_tree):
    t = sized_tree(is_multitree=True)
    t._update_chunks_params(500, None)
    assert t.chunk_size == 500 and t.blockfeed.chunk_size is None


def test_proposed_size_adopted_once_and_frozen(sized_tree):
    t = sized_tree()
    t._update_chunks_params(1000, 120)
    assert t.coreset_size == 120 and t.is_mutable_coreset_size is False
    t._update_chunks_params(2000, 300)
    assert t.coreset_size == 120 and t.chunk_size == 2000


def test_set_mutable_size_is_kept(sized_tree):
    t = sized_tree(CoresetSampleParams(coreset_size=50), is_mutable_coreset_size=True)
    t._update_chunks_params(-1, 80)
    assert t.coreset_size == 50 and t.is_mutable_coreset_size is True


def test_class_sizes_lift_the_coreset_size(sized_tree):
    sp = CoresetSampleParamsClassification(coreset_size=200, class_size={0: 100, 1: 300})
    t = sized_tree(sp, FakeClassificationCoreset)
    t._update_chunks_params(1000, None)
    assert sp.coreset_size == 400 and t.tree_params.coreset_size == 400


def test_class_sizes_without_coreset_size_stop_early(sized_tree):
    sp = CoresetSampleParamsClassification(class_size={0: 10})
    t = sized_tree(sp, FakeClassificationCoreset)
    t._update_chunks_params(1000, 77)
    assert t.chunk_size == 1000 and t.blockfeed.chunk_size == 1000
    assert t.coreset_size is None and t.is_mutable_coreset_size is True
