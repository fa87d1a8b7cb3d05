"""Tree traversal and heads; the presentation hooks are replaced by spies."""

import networkx as nx
import numpy as np
import pytest

from .tree_helpers import FakeLayer

import quilmarest.core.tree.tree as tree
CoresetTree = tree.CoresetTree


def test_new_tree_has_no_heads(make_tree, make_node, spies):
    t = make_tree([0])
    assert t._get_tree_heads() == {}
    t.buffer_node = make_node(n_represents=5, node_id="buffer")
    assert t._get_tree_heads() == {(0, -1): 5}
    t.tree = []
    assert t._get_tree_heads() == {(-1, -1): 5}


def test_leaf_level_only(make_tree, spies):
    t = make_tree([3])
    heads = t._get_tree_heads()
    assert list(heads) == [(0, 0), (0, 1), (0, 2)]
    assert heads[(0, 1)] is t.tree[0][1].n_represents


def test_seven_leaves_with_orphans_and_buffer(make_tree, make_node, spies):
    t = make_tree([7, 3, 1], buffer=make_node(n_represents=4, node_id="buffer"))
    heads = t._get_tree_heads()
    assert list(heads) == [(0, 0), (1, 2), (2, 6), (2, -1)]
    assert heads[(2, -1)] == 4
    assert list(t._get_tree_heads(with_buffer=False)) == [(0, 0), (1, 2), (2, 6)]
    for key in heads:
        node = t._get_node(*key, True)
        assert heads[key] == node.n_represents


def test_classification_counts_are_the_nodes_own(make_tree, make_node, spies):
    t = make_tree([1])
    t.tree[0][0] = make_node(n_represents={"a": 3})
    heads = t._get_tree_heads()
    assert heads[(0, 0)] is t.tree[0][0].n_represents


def test_empty_heads(make_tree, make_node, spies):
    t = make_tree([4, 2, 1], buffer=make_node(empty=True, node_id="buffer"))
    t.tree[2][0].clear()
    assert t._get_tree_heads() == {}
    assert list(t._get_tree_heads(get_empty=True)) == [(0, 0)]


def test_empty_orphan_head(make_tree, spies):
    t = make_tree([3, 1])
    t.tree[0][2].clear()
    assert list(t._get_tree_heads()) == [(0, 0)]
    assert list(t._get_tree_heads(get_empty=True)) == [(0, 0), (1, 2)]


def test_print_lines_order(make_tree, make_node, spies):
    t = make_tree([5, 2, 1], buffer=make_node(node_id="buffer"))
    lines = []
    visited, heads = t._traverse_tree(print_lines=lines)
    assert visited == {(0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2), (2, 3)}
    assert lines == ["line 0_0*", "line 1_0", "line 2_0", "line 2_1", "line 1_1", "line 2_2", "line 2_3"]
    t._traverse_orphans(heads, print_lines=lines)
    t._traverse_buffer(heads, print_lines=lines)
    assert lines[7:] == ["line 2_4*", "line 2_-1*", "idxs_buffer='only buffer node available'"]
    assert list(heads) == [(0, 0), (2, 4), (2, -1)]


def test_buffer_line_shows_buffered_ids(make_tree, make_node, spies):
    t = make_tree([1], buffer=make_node(node_id="buffer"))
    t.blockfeed = FakeLayer(np.array([7, 8]))
    lines = []
    t._traverse_buffer({}, print_lines=lines)
    assert lines == ["line 0_-1*", "idxs_buffer=array([7, 8])"]
    t.blockfeed = FakeLayer()
    lines = []
    t._traverse_buffer({}, print_lines=lines)
    assert lines[1] == "idxs_buffer='only buffer node available'"


def test_graph_calls(make_tree, make_node, spies):
    t = make_tree([3, 1], buffer=make_node(n_represents=2, node_id="buffer"))
    graph = nx.DiGraph()
    heads = t._traverse_tree(graph=graph)[1]
    t._traverse_orphans(heads, graph=graph)
    t._traverse_buffer(heads, graph=graph)
    n0, n1, n2 = (t.tree[0][i].n_represents for i in range(3))
    assert spies.calls == [
        ("_add_plot_standard_node", "g0_0*", True),
        ("_add_plot_standard_node", "g1_0", False),
        ("_add_plot_standard_edge", "g0_0*", "g1_0"),
        ("_add_plot_leaf", "g1_0", f"1_0.leaf\n#samples=n={n0}"),
        ("_add_plot_standard_node", "g1_1", False),
        ("_add_plot_standard_edge", "g0_0*", "g1_1"),
        ("_add_plot_leaf", "g1_1", f"1_1.leaf\n#samples=n={n1}"),
        ("_add_plot_standard_node", "g1_2*", True),
        ("_add_plot_hidden_nodes", "g1_2*", "1_2*", 1),
        ("_add_plot_leaf", "g1_2*", f"1_2*.leaf\n#samples=n={n2}"),
        ("_add_plot_buffer_node", "g1_-1*"),
        ("_add_plot_hidden_nodes", "g1_-1*", "1_-1*", 1),
    ]
    assert all(g is graph for g in spies.graphs)


def test_start_at_level_without_slots(make_tree, spies):
    t = make_tree([2, 0])
    assert t._traverse_tree() == (set(), {})
    t.tree = []
    assert t._traverse_tree(level=3) == (set(), {})


def test_start_outside_the_level_list(make_tree, spies):
    t = make_tree([2, 1])
    with pytest.raises(IndexError):
        t._traverse_tree(level=5)
    with pytest.raises(IndexError):
        t._traverse_tree(level=1, node_idx=9)


@pytest.mark.parametrize(
    "method, kwargs",
    [("_traverse_tree", {"level": 1.0}), ("_traverse_tree", {"node_idx": True}),
     ("_traverse_tree", {"print_lines": ()}), ("_traverse_tree", {"father_graph_node_str": 1}),
     ("_traverse_orphans", {"heads": []}), ("_traverse_buffer", {"heads": None}),
     ("_traverse_buffer", {"heads": {}, "print_lines": "x"})],
)
def test_declared_types(make_tree, spies, method, kwargs):
    with pytest.raises(TypeError, match="has incorrect type"):
        getattr(make_tree([1]), method)(**kwargs)


def test_each_position_walked_once(make_tree, spies, monkeypatch):
    t = make_tree([9, 4, 2, 1], leaf_factor=2)
    seen = []
    original = CoresetTree.get_children

    def counting(self, level, node_idx, root_zero=False, as_idx=False):
        seen.append((level, node_idx))
        return original(self, level, node_idx, root_zero=root_zero, as_idx=as_idx)

    monkeypatch.setattr(CoresetTree, "get_children", counting)
    heads = t._get_tree_heads()
    assert sorted(seen) == sorted(set(seen)) and len(seen) == 16
    assert list(heads) == [(0, 0), (3, 8)]
