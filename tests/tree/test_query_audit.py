"""Further query cases: one-shot index iterables, explanation ties and failed internal nodes,
sequence selection of the buffer node, and verbose lines of zero counts."""

import numpy as np
import pandas as pd
import pytest

from quilmarest.core.tree.common import ScoringFailCodes

from .query_helpers import CountingScores, RankingCoreset, make_query_tree, train_model
from .tree_helpers import FakeCoreset


# ---------------------------------------------------------------- cleaning filters


def test_select_from_indices_may_be_a_one_shot_iterable(plain):
    # 2 is a candidate of level 2 only (leaf 0 selects 0, 2, 4, ...; the root 0, 8, ...)
    wanted = [0, 2, 40]
    as_list = plain.get_cleaning_samples(size=100, select_from_indices=wanted,
                                         ignore_seen_samples=False)
    once = plain.get_cleaning_samples(size=100, select_from_indices=iter(wanted),
                                      ignore_seen_samples=False)
    np.testing.assert_array_equal(np.sort(as_list["idx"]), wanted)
    np.testing.assert_array_equal(once["idx"], as_list["idx"])


def test_class_filter_is_skipped_on_a_tree_without_targets(plain):
    without = plain.get_cleaning_samples(size=100, max_tree_level=0, ignore_seen_samples=False)
    with_classes = plain.get_cleaning_samples(size=100, max_tree_level=0, classes=[123],
                                              ignore_seen_samples=False)
    assert without["idx"].size == 9
    np.testing.assert_array_equal(with_classes["idx"], without["idx"])


@pytest.mark.parametrize("size", [0, None])
def test_size_zero_counts_as_no_size(plain, size):
    res = plain.get_cleaning_samples(size=size)
    # no quota asks for candidates: nothing is pooled, ranked or remembered
    assert RankingCoreset.calls == []
    assert all(np.asarray(v).size == 0 for v in res.values())
    assert plain.seen_cleaning_samples.size == 0


# ---------------------------------------------------------------- explanation


@pytest.fixture
def explained(tree_module, make_node):
    """Leaf factor 2, three leaves: root over leaves 0-1, orphan leaf 2, and a buffer node."""

    def make(scores):
        t = tree_module.CoresetTree(coreset_cls=FakeCoreset, model_train_function=train_model)
        leaves = [make_node() for _ in range(3)]
        root = make_node()
        t.tree = [leaves, [root]]
        for name, node in [("0.0", root), ("1.0", leaves[0]), ("1.1", leaves[1]),
                           ("1.2", leaves[2])]:
            node.model, node.metadata = name, {"node": name}
        t.buffer_node = make_node()
        t.buffer_node.model, t.buffer_node.metadata = "buffer", {"node": "buffer"}
        return t, CountingScores(scores)

    return make


def test_equal_scores_choose_the_lower_child_and_the_earlier_head(explained):
    t, fn = explained({"0.0": 0.3, "1.0": 0.8, "1.1": 0.8, "1.2": 0.8, "buffer": 0.8})
    best, leaf, text = t._explain(np.zeros((1, 2)), fn)
    assert (best, leaf) == (0.8, (1, 0))
    lines = text.splitlines()
    assert lines[1:5] == ["==> Explaining head [0.0]:", "chosen node [0.0]: score=0.3",
                          "          evaluating node [1.0]: score=0.8",
                          "          evaluating node [1.1]: score=0.8"]
    assert "Selected head: [0.0]" in lines and "Selected leaf: [1.0]" in lines
    # heads in order: main root, orphan leaf, buffer
    assert [ln for ln in lines if ln.startswith("==>")] == [
        "==> Explaining head [0.0]:", "==> Explaining head [1.2]:",
        "==> Explaining head [1.buffer]:"]


def test_failed_internal_child_shows_its_error_text_once(tree_module, make_node):
    t = tree_module.CoresetTree(coreset_cls=FakeCoreset, model_train_function=train_model)
    leaves = [make_node() for _ in range(4)]
    parents = [make_node() for _ in range(2)]
    root = make_node()
    t.tree = [leaves, parents, [root]]
    for name, node in [("0.0", root), ("1.0", parents[0]), ("1.1", parents[1]),
                       ("2.0", leaves[0]), ("2.1", leaves[1]), ("2.2", leaves[2]),
                       ("2.3", leaves[3])]:
        node.model = name
    fn = CountingScores({"0.0": 0.5, "1.0": ValueError("broken"), "1.1": ValueError("worse"),
                 "2.0": 0.4, "2.1": 0.6, "2.2": 0.9, "2.3": 0.9})
    _, leaf, text = t._explain(np.zeros((1, 1)), fn)
    failed = ScoringFailCodes.code_to_message[ScoringFailCodes.function_call_failed.code]
    assert f"          evaluating node [1.0]: {failed}: broken" in text
    # both parents failed: the first is chosen and its own line carries no error text
    assert f"          chosen node [1.0]: {failed}\n" in text
    assert leaf == (2, 1)


def test_explain_returns_the_metadata_of_the_winning_head(explained):
    t, fn = explained({"0.0": 0.3, "1.0": 0.2, "1.1": 0.1, "1.2": 0.4, "buffer": 0.35})
    metadata, text, leaf_id = t.explain([[1.0, 2.0]], fn)
    assert (metadata, leaf_id) == ({"node": "1.2"}, "1.2")
    assert text.splitlines()[-2] == "Best score: 0.4"


# ---------------------------------------------------------------- sequence-range selection


def test_partly_covered_buffer_node_is_decided_by_the_threshold(tree_module, make_node,
                                                                monkeypatch):
    t = tree_module.CoresetTree(coreset_cls=FakeCoreset)
    leaves = [make_node(n_represents=2) for _ in range(2)]
    for i, leaf in enumerate(leaves):
        leaf.statistics = pd.DataFrame({"seq": [2 * i, 2 * i + 1], "count": [1, 1]})
    root = make_node(n_represents=4)
    root.statistics = pd.DataFrame({"seq": [0, 1, 2, 3], "count": [1, 1, 1, 1]})
    t.tree = [leaves, [root]]
    t.buffer_node = make_node(n_represents=4, node_id="buffer")
    t.buffer_node.statistics = pd.DataFrame({"seq": [4, 5, 6, 7], "count": [1, 1, 1, 1]})

    def no_children(*args, **kw):
        raise AssertionError("the buffer node has no children to ask for")

    # addresses and nodes mixed; the buffer's share 0.75 reaches the threshold
    chosen = t.compute_seq_nodes([(0, 0), t.buffer_node], (0, 6), (False, False), 0.75)
    assert chosen == [root, t.buffer_node]
    monkeypatch.setattr(tree_module.CoresetTree, "get_children", no_children)
    r = t._compute_seq_nodes([(1, -1)], (0, 5), (False, False), 0.75)
    assert r["nodes"] == [] and r["leftout"] == 2


# ---------------------------------------------------------------- verbose lines


def test_verbose_lines_with_counts_summing_to_zero(tree_module, stand_ins, capsys):
    t, _ = make_query_tree(tree_module, n_leaves=2)
    for level in t.tree:
        for node in level:
            node.n_represents = 0
    res = t.get_coreset(verbose=True)
    assert res["n_represents"] == 0 and res["ind"].size > 0
    node_lines = [ln for ln in capsys.readouterr().out.splitlines()
                  if ln.startswith("------> level=0 ---node[")]
    assert node_lines == [ln for ln in node_lines if "n_rep=0 node_pct=0.00000 "
                          "node_pct_actual=1.00000" in ln]
    assert len(node_lines) == 1
