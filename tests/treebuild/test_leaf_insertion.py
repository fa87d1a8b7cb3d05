"""Leaf insertion on both roads and tree growth."""

import numpy as np
import pytest

from .build_doubles import FakeChunk
from quilmarest.data.manager import DataManagerMemory


@pytest.fixture
def growth(tree_module, make_tree, monkeypatch):
    """A tree whose leaf and parent creation only record what they are asked for."""

    calls = []

    def make(leaf_factor=2, n_jobs=None):
        t = make_tree(leaf_factor=leaf_factor, data_manager=DataManagerMemory(n_jobs=n_jobs))
        monkeypatch.setattr(type(t), "update_build_params", lambda self: None)
        monkeypatch.setattr(
            type(t), "_create_leaf_node",
            lambda self, dataset, coreset=None, node_id=None, chunk_node_id=None,
            random_sample_indexes=None: tree_module.Node(np.asarray(dataset[0][:1]), np.ones(1), 1,
                                                         chunk_node_id=(coreset, chunk_node_id)))

        def father(self, father_level, fs_idx):
            calls.append((father_level, fs_idx))
            return tree_module.Node(np.zeros(0, int), np.zeros(0), 0, node_id=f"f{father_level}_{fs_idx}")

        monkeypatch.setattr(type(t), "_create_father_node", father)
        return t

    make.calls = calls
    return make


@pytest.mark.parametrize(
    "leaf_factor, n_leaves, shape, fathers",
    [
        (2, 1, [1], []),
        (2, 2, [2, 1], [(1, 0)]),
        (2, 3, [3, 1], [(1, 0)]),
        (2, 4, [4, 2, 1], [(1, 0), (1, 2), (2, 0)]),
        (3, 8, [8, 2], [(1, 0), (1, 3)]),
        (3, 9, [9, 3, 1], [(1, 0), (1, 3), (1, 6), (2, 0)]),
    ],
)
def test_sequential_growth(growth, leaf_factor, n_leaves, shape, fathers):
    t = growth(leaf_factor)
    for i in range(n_leaves):
        t.add_leaf(FakeChunk(start=10 * i))
    assert [len(level) for level in t.tree] == shape
    assert growth.calls == fathers


def test_leaf_insertion_steps(growth, memory_dm):
    t = growth()
    chunk = FakeChunk(start=7)
    leaf = t.add_leaf(chunk, coreset="mine", leaf_index=99)
    assert t.tree[0] == [leaf]  # sequential road: the position is ignored
    assert leaf.chunk_node_id == ("mine", "c")
    np.testing.assert_array_equal(chunk.indices, [7])
    assert chunk.saved == [(t.data_manager, False)]
    t.tree = []  # pruned away entirely
    t.add_leaf(FakeChunk())
    assert [len(level) for level in t.tree] == [1]


def test_multitree_leaf_is_not_saved(growth):
    t = growth()
    t.is_multitree = True
    chunk = FakeChunk()
    t.add_leaf(chunk)
    assert chunk.saved == [] and chunk.indices is not None


@pytest.mark.parametrize("add_empty", [False, True])
def test_update_tree_on_degenerate_level_lists(growth, add_empty):
    t = growth()
    t.tree = []
    t._update_tree(add_empty=add_empty)
    assert t.tree == []
    t.tree = [[]]
    t._update_tree(add_empty=add_empty)
    assert t.tree == [[]] and growth.calls == []


def test_update_tree_with_placeholders_creates_no_parent(growth):
    t = growth()
    t.tree = [[object()] * 5]
    t._update_tree(add_empty=True)
    assert t.tree[1:] == [[None, None], [None]] and growth.calls == []


def test_parallel_road_reserves_slots_and_queues_each_parent_once(growth, fake_pool):
    t = growth(n_jobs=2)
    leaf = t.add_leaf(FakeChunk(), leaf_index=5)
    assert t.tree[0][:5] == [None] * 5 and t.tree[0][5] is leaf
    assert t.tree[1:] == [[None] * 3, [None]]
    assert [(q[2], q[3]) for q in fake_pool.queue] == [(2, (1, 2))]
    t.add_leaf(FakeChunk(), leaf_index=3)
    t.add_leaf(FakeChunk(), leaf_index=3)  # the same position again queues nothing new
    assert [(q[2], q[3]) for q in fake_pool.queue] == [(2, (1, 2)), (2, (1, 1)), (3, (2, 0))]
    assert len(t.tree[0]) == 6 and fake_pool.lock.depth == 0


def test_parallel_road_needs_a_leaf_index(growth, fake_pool):
    t = growth(n_jobs=2)
    with pytest.raises(TypeError, match="leaf_index"):
        t.add_leaf(FakeChunk())
    assert fake_pool.lock.depth == 0 and fake_pool.queue == []


@pytest.mark.parametrize(
    "filled, max_rows, running, ready",
    [
        ([0, 1], 10**9, True, True),
        ([0], 10**9, False, False),
        ([0, 1], 10, True, False),
        ([0, 1], 10, False, True),
    ],
)
def test_readiness_test(growth, fake_pool, tree_module, monkeypatch, filled, max_rows, running, ready):
    t = growth(n_jobs=2)
    t.chunk_size = 1000
    monkeypatch.setattr(tree_module, "evaluate_max_batch_size", lambda **kw: max_rows)
    leaves = [t.add_leaf(FakeChunk(), leaf_index=i) for i in range(2)]
    task, check, _, args = fake_pool.queue[0]
    t.tree[0] = [leaves[i] if i in filled else None for i in range(2)]
    fake_pool.running = running
    assert check(*args) is ready
    with pytest.raises(AssertionError):
        check(0, 0)


def test_parent_task_fills_its_slot(growth, fake_pool):
    t = growth(n_jobs=2)
    t.add_leaf(FakeChunk(), leaf_index=0)
    t.add_leaf(FakeChunk(), leaf_index=1)
    task, check, priority, args = fake_pool.queue[0]
    assert check(*args) and priority == 2
    task(*args)
    assert t.tree[1][0].node_id == "f1_0" and growth.calls == [(1, 0)]


def test_one_job_takes_the_sequential_road(growth, fake_pool):
    t = growth(n_jobs=1)
    leaf = t.add_leaf(FakeChunk(), leaf_index=4)
    assert t.tree == [[leaf]] and fake_pool.queue == [] and fake_pool.lock.entered == 0


@pytest.mark.parametrize("seed, n, k", [
    ([7, 1], 20000, 1000), ([0, 250], 10001, 201), ([123456789, 3], 50000, 49999),
    ([3, 2], 20000, 20000), ([5], 12345, 6000), ([2**40, 9], 80000, 10001),
])
def test_a_chunks_sample_is_drawn_as_numpys_choice_draws_it(seed, n, k):
    # The leaf's random sample of its chunk: the native draw gives NumPy's positions to the
    # last one wherever NumPy shuffles the tail of the positions, and leaves the rest to it.
    from quilmarest.services.coreset_tree._trees import _tail_draw

    want = np.sort(np.random.default_rng(seed).choice(n, size=k, replace=False))
    np.testing.assert_array_equal(_tail_draw(seed, n, k), want)
    assert _tail_draw(seed, 10000, 5000) is None and _tail_draw(seed, n, n // 50) is None
    assert _tail_draw([-1, 2], n, k) is None
    fresh = _tail_draw(None, n, k)
    assert len(np.unique(fresh)) == k and fresh[0] >= 0 and fresh[-1] < n
    assert (np.diff(fresh) > 0).all()
    if k < n:  # without a seed every draw takes fresh entropy
        assert not np.array_equal(fresh, _tail_draw(None, n, k))
