"""Fixtures of the tree build tests."""

import numpy as np
import pytest

from .build_doubles import FakePool, RecordingCoreset


@pytest.fixture
def tree_module():
    import quilmarest.core.tree.tree as tree

    return tree


@pytest.fixture(autouse=True)
def print_hooks(tree_module, monkeypatch):
    """Plain stand-ins for the text hooks that the head traversal calls."""
    CoresetTree = tree_module.CoresetTree
    monkeypatch.setattr(CoresetTree, "_node_id_str",
                        staticmethod(lambda is_head, level, node_idx: f"{level}_{node_idx}"))
    monkeypatch.setattr(
        CoresetTree, "_generate_print_line",
        lambda self, is_head, level, node, label:
            f"{label} n={node.n_represents}" + (" (head)\n" if is_head else "\n"))
    RecordingCoreset.builds.clear()


@pytest.fixture
def telemetry(tree_module, monkeypatch):
    recorded = []
    monkeypatch.setattr(tree_module, "add_telemetry_attribute",
                        lambda key, value: recorded.append((key, value)))
    return recorded


@pytest.fixture
def warnings_seen(tree_module, monkeypatch):
    seen = []
    monkeypatch.setattr(tree_module, "user_warning", lambda msg, *a, **k: seen.append(msg))
    return seen


@pytest.fixture
def fake_pool(tree_module, monkeypatch):
    pool = FakePool()
    monkeypatch.setattr(tree_module, "ThreadPoolManager", pool)
    return pool


@pytest.fixture
def memory_dm():
    from quilmarest.data.manager import DataManagerMemory

    return DataManagerMemory()


@pytest.fixture
def make_tree(tree_module, memory_dm):
    def make(coreset_cls=RecordingCoreset, data_manager=None, **kw):
        return tree_module.CoresetTree(coreset_cls=coreset_cls,
                                       data_manager=data_manager or memory_dm, **kw)

    return make


@pytest.fixture
def make_node(tree_module):
    counter = iter(range(10_000))

    def make(n=2, n_represents=None, **kw):
        start = next(counter) * 100
        ids = np.arange(start, start + n, dtype=np.int64)
        return tree_module.Node(ids, np.ones(n), n * 3 if n_represents is None else n_represents,
                                **kw)

    return make
