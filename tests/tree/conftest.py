"""Shared helpers for the coreset tree tests."""

from types import SimpleNamespace

import numpy as np
import pytest

from .query_helpers import install_stand_ins, make_query_tree
from .tree_helpers import FakeCoreset


@pytest.fixture
def tree_module():
    import quilmarest.core.tree.tree as tree

    return tree


@pytest.fixture
def make_node(tree_module):
    counter = iter(range(10_000))

    def make(n=2, n_represents=None, empty=False, **kw):
        start = next(counter) * 100
        ids = np.arange(start, start + (0 if empty else n), dtype=np.int64)
        kw.setdefault("build_indexes", np.arange(start, start + 3 * n, dtype=np.int64))
        kw.setdefault("coreset", FakeCoreset())
        return tree_module.Node(
            ids, np.ones(len(ids)), len(ids) * 3 if n_represents is None else n_represents, **kw
        )

    return make


@pytest.fixture
def make_tree(tree_module, make_node):
    """A tree with the given number of nodes per level, leaf level first."""

    def make(shape, leaf_factor=2, buffer=None, coreset_cls=FakeCoreset, **kw):
        t = tree_module.CoresetTree(coreset_cls=coreset_cls, leaf_factor=leaf_factor, **kw)
        t.tree = [[make_node() for _ in range(n)] for n in shape]
        if buffer is not None:
            t.buffer_node = buffer
        return t

    return make


@pytest.fixture
def spies(monkeypatch, tree_module):
    """Replace the presentation hooks that the traversal calls by recording stand-ins."""
    CoresetTree = tree_module.CoresetTree
    calls = []
    graphs = []

    def rec(name):
        def f(graph, *args):
            calls.append((name,) + args)
            graphs.append(graph)

        return staticmethod(f)

    monkeypatch.setattr(
        CoresetTree, "_node_id_str",
        staticmethod(lambda is_head, level, node_idx: f"{level}_{node_idx}{'*' if is_head else ''}"))
    monkeypatch.setattr(CoresetTree, "_generate_print_line",
                        lambda self, is_head, level, node, node_id_str: f"line {node_id_str}")
    monkeypatch.setattr(CoresetTree, "_graph_strs",
                        lambda self, node, node_id_str: (f"n={node.n_represents}", f"g{node_id_str}"))
    for name in ("_add_plot_standard_node", "_add_plot_standard_edge", "_add_plot_leaf",
                 "_add_plot_buffer_node", "_add_plot_hidden_nodes"):
        monkeypatch.setattr(CoresetTree, name, rec(name))
    return SimpleNamespace(calls=calls, graphs=graphs)


@pytest.fixture
def stand_ins(monkeypatch, tree_module):
    """Query stand-ins for the row fetch and the node coreset."""
    install_stand_ins(monkeypatch, tree_module)


@pytest.fixture
def plain(tree_module, stand_ins):
    """A query tree: four leaves of ten rows and a buffer of four."""
    t, _ = make_query_tree(tree_module, n_leaves=4, chunk=10, buffer_rows=4)
    return t
