"""get_coreset, sequence-range node selection and the sequence bounds."""

from datetime import datetime, timedelta

import numpy as np
import pandas as pd
import pytest

from .query_helpers import install_stand_ins, make_query_tree, weight_recorder
from .tree_helpers import FakeCoreset

BASE = datetime(2024, 1, 1)


@pytest.fixture
def stand_ins(monkeypatch, tree_module):
    install_stand_ins(monkeypatch, tree_module)
    return weight_recorder(monkeypatch, tree_module)


def day_of(ids):
    return [BASE + timedelta(days=int(i)) for i in ids]


@pytest.mark.parametrize("n_leaves, buffer_rows", [(4, 0), (5, 3), (7, 6)])
def test_levels_pool_nodes_and_represent_all_samples(tree_module, stand_ins, n_leaves,
                                                     buffer_rows):
    t, N = make_query_tree(tree_module, n_leaves=n_leaves, buffer_rows=buffer_rows)
    sizes = []
    for level in range(t.get_max_level() + 1):
        res = t.get_coreset(level=level)
        assert list(res) == ["ind", "X", "y", "w", "n_represents", "props"]
        assert res["n_represents"] == N
        assert len(res["ind"]) == len(res["w"]) == len(res["X"]) == len(res["props"])
        assert len(np.unique(res["ind"])) == len(res["ind"])
        # rows line up with their sample indexes
        np.testing.assert_array_equal(res["X"][:, 0], res["ind"])
        sizes.append(len(res["ind"]))
    assert sizes == sorted(sizes) and sizes[0] < sizes[-1]
    leaf = t.get_coreset(level=t.get_max_level())
    expected = np.concatenate([n.indexes for n in t.tree[0]]
                              + ([t.buffer_node.indexes] if buffer_rows else []))
    assert sorted(leaf["ind"]) == sorted(expected)


def test_weights_go_through_weight_processing_unless_analytics(tree_module, stand_ins):
    t, N = make_query_tree(tree_module, n_leaves=2, coreset_params={"class_weight": {0: 2}})
    raw = t.get_coreset(purpose="analytics")
    assert stand_ins == []
    np.testing.assert_array_equal(raw["w"], np.full(len(raw["ind"]), 4.0))
    res = t.get_coreset(level=0, inverse_class_weight=False, purpose="fit")
    np.testing.assert_array_equal(res["w"], raw["w"] * 10)
    (call,) = stand_ins
    assert set(call) == {"w", "sum_orig_weights", "y", "class_weight", "is_classification",
                         "inverse_class_weight"}
    assert call["sum_orig_weights"] == N and call["class_weight"] == {0: 2}
    assert call["is_classification"] is False and call["inverse_class_weight"] is False


def test_level_above_leaves_warns_and_returns_leaf_level(tree_module, stand_ins):
    t, _ = make_query_tree(tree_module, n_leaves=4)
    leaf = t.get_coreset(level=2)
    with pytest.warns(UserWarning, match="get_coreset returned samples for the maximal "
                                         "available level 2$"):
        res = t.get_coreset(level=9)
    np.testing.assert_array_equal(res["ind"], leaf["ind"])


@pytest.mark.parametrize("classification", [False, True])
def test_empty_tree_returns_empty_coreset(tree_module, stand_ins, capsys, classification):
    t, _ = make_query_tree(tree_module, n_leaves=0, classes=[0, 1] if classification else None)
    with pytest.warns(UserWarning, match="maximal available level 0"):
        res = t.get_coreset(level=2)
    assert capsys.readouterr().out == "Returning empty coreset\n"
    assert res["ind"].dtype == np.int32 and res["ind"].shape == (0,)
    assert res["X"].shape == (0, 3)
    assert res["n_represents"] == ({} if classification else 0)
    assert res["y"].size == res["w"].size == res["props"].size == 0


def test_buffer_only_tree_returns_buffer_node(tree_module, stand_ins):
    t, N = make_query_tree(tree_module, n_leaves=0, buffer_rows=7)
    res = t.get_coreset()
    np.testing.assert_array_equal(np.sort(res["ind"]), np.arange(7))
    assert res["n_represents"] == 7


@pytest.mark.parametrize(
    "kwargs, message",
    [({"level": True}, "Argument 'level' has incorrect type (expected int, got bool)"),
     ({"purpose": 1}, "Argument 'purpose' has incorrect type (expected str, got int)")],
)
def test_argument_types(tree_module, stand_ins, kwargs, message):
    t, _ = make_query_tree(tree_module, n_leaves=2)
    with pytest.raises(TypeError) as err:
        t.get_coreset(**kwargs)
    assert str(err.value) == message


def test_negative_level_is_refused(tree_module, stand_ins):
    t, _ = make_query_tree(tree_module, n_leaves=2)
    with pytest.raises(IndexError):
        t.get_coreset(level=-1)


def test_verbose_lines_in_order(tree_module, stand_ins, capsys):
    t, _ = make_query_tree(tree_module, n_leaves=5, buffer_rows=2)
    t.get_coreset(level=1, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("level=1 [heads only] due=")
    assert lines[0].endswith("(perfectly_balanced=False)")
    assert lines[1].startswith("level=1 [heads + level nodes] due=")
    assert lines[2].startswith("------> final coreset size: ")
    node_lines = lines[3:]
    assert len(node_lines) == 4  # orphan leaf, buffer, two parents
    assert all(line.startswith("------> level=1 ---node[") for line in node_lines)
    import re
    pattern = r"node_pct=0\.\d{5} node_pct_actual=0\.\d{5} \(len\(c_intersect\)=\d+ "
    assert all(re.search(pattern, line) for line in node_lines)


def test_zero_sample_bounds_select_no_range(tree_module, stand_ins):
    t, _ = make_query_tree(tree_module, n_leaves=4)
    res = t.get_coreset(seq_from=0, seq_to=None)
    np.testing.assert_array_equal(res["ind"], t.get_coreset()["ind"])


# ---------------------------------------------------------------- sequence ranges


@pytest.fixture
def seq_tree(tree_module, stand_ins):
    t, N = make_query_tree(tree_module, n_leaves=4, chunk=10, seq_of=day_of,
                           seq_format="%Y-%m-%d")
    return t


def test_range_covering_whole_nodes(seq_tree, recwarn):
    res = seq_tree.get_coreset(seq_from="2024-01-01", seq_to="2024-01-20", purpose="fit")
    # the first parent covers samples 0..19 exactly
    assert res["n_represents"] == 20
    assert sorted(res["ind"]) == sorted(seq_tree.tree[1][0].indexes)
    assert not recwarn.list


def test_range_with_datetime_bounds(seq_tree):
    res = seq_tree.get_coreset(seq_from=BASE + timedelta(days=10), seq_to=BASE + timedelta(days=29))
    assert sorted(res["ind"]) == sorted(np.concatenate([n.indexes for n in seq_tree.tree[0][1:3]]))


@pytest.mark.parametrize(
    "threshold, chosen_leaf",
    [(None, False), ("0.5", True)],
)
def test_partly_covered_leaf_decided_by_threshold(seq_tree, tmp_path, monkeypatch, threshold,
                                                  chosen_leaf):
    if threshold is not None:
        cfg = tmp_path / "config.ini"
        cfg.write_text(f"[main]\ndata_mix_threshold = {threshold}\n")
        monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(cfg))
    else:
        monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "missing.ini"))
    # samples 0..15: leaf 0 whole, leaf 1 with 6 of its 10 samples (share 0.6)
    with pytest.warns(UserWarning) as warned:
        res = seq_tree.get_coreset(seq_from="2024-01-01", seq_to="2024-01-16", purpose="fit")
    expected = list(seq_tree.tree[0][0].indexes)
    if chosen_leaf:
        expected += list(seq_tree.tree[0][1].indexes)
        text = ("Performing fit on a Coreset representing 20 data instances. 20.00% of the "
                "included data falls outside of the defined sequences. 0.00% of the data was "
                "excluded since it was part of chunks including other data.")
    else:
        text = ("Performing fit on a Coreset representing 10 data instances. 0.00% of the "
                "included data falls outside of the defined sequences. 60.00% of the data was "
                "excluded since it was part of chunks including other data.")
    assert sorted(res["ind"]) == sorted(expected)
    assert str(warned[0].message).startswith(text)
    assert str(warned[0].message).endswith(
        "Use `chunk_by=True` for the `seq_column` or adjust the `seq_column` granularity or "
        "adjust the `data_mix_threshold` parameter in the config file to control this behavior.")


@pytest.mark.parametrize(
    "seq_from, seq_to, message",
    [("2024-02-01", "2024-01-01", "`seq_to` value must be greater than or equal to `seq_from`."),
     ("01/02/2024", None, "When `seq_column` is datetime, `seq_from` and `seq_to` must both be "
                          "either datetime or string in the provided datetime format."),
     (BASE, "2024-01-05", "")],
)
def test_bound_errors(seq_tree, seq_from, seq_to, message):
    with pytest.raises(ValueError) as err:
        seq_tree.get_coreset(seq_from=seq_from, seq_to=seq_to)
    assert str(err.value) == message
    if not message:
        assert err.value.args == ()


@pytest.mark.parametrize(
    "fmt, bounds, expected",
    [("%Y-%m-%d", ("2024-01-02", None), (datetime(2024, 1, 2), None)),
     ("%Y-%m-%d", ("", "2024-01-02"), (None, datetime(2024, 1, 2))),
     ("%Y-%m-%d", (BASE, None), (BASE, None)),
     ("%Y-%m-%d", (BASE, BASE), (BASE, BASE)),
     (None, (3, 3), (3, 3)),
     (None, ("a", "b"), ("a", "b"))],
)
def test_transform_seq_params(tree_module, stand_ins, fmt, bounds, expected):
    t, _ = make_query_tree(tree_module, n_leaves=1, seq_format=fmt)
    assert t._transform_seq_params(*bounds) == expected


def test_transform_seq_params_order_without_format(tree_module, stand_ins):
    t, _ = make_query_tree(tree_module, n_leaves=1)
    with pytest.raises(ValueError, match="`seq_to` value must be greater"):
        t._transform_seq_params(5, 4)


def _leaf_with_share(tree_module, make_node, inside, outside):
    node = make_node(n=2, n_represents=inside + outside)
    node.statistics = pd.DataFrame({"seq": [1, 5], "count": [inside, outside]})
    return node


@pytest.mark.parametrize(
    "inside, outside, purpose, result, warned",
    [(3, 1, "fit", {"total": 4, "selected": 3, "leftout": 0, "extra": 1}, True),
     (15, 5, None, {"total": 20, "selected": 15, "leftout": 0, "extra": 5}, False),
     (1, 1, "fit", {"total": 0, "selected": 0, "leftout": 1, "extra": 0}, True),
     (0, 4, "fit", {"total": 0, "selected": 0, "leftout": 0, "extra": 0}, False),
     (4, 0, "fit", {"total": 4, "selected": 4, "leftout": 0, "extra": 0}, False)],
)
def test_childless_node_by_threshold(tree_module, make_node, recwarn, inside, outside, purpose,
                                     result, warned):
    t = tree_module.CoresetTree(coreset_cls=FakeCoreset)
    node = _leaf_with_share(tree_module, make_node, inside, outside)
    t.tree = [[node]]
    r = t._compute_seq_nodes([node], (None, 2), (False, False), 0.75)
    assert {k: r[k] for k in result} == result
    assert (r["nodes"] == [node]) == (result["total"] > 0)
    t.compute_seq_nodes([node], [None, 2], [False, False], 0.75, purpose)
    assert bool(recwarn.list) == warned
    if result["total"] == 0 and warned:
        assert "0.00% of the included data" in str(recwarn.list[0].message)


def test_leaf_share_at_threshold_truncates_counts(tree_module, make_node):
    t = tree_module.CoresetTree(coreset_cls=FakeCoreset)
    node = make_node(n=2, n_represents=10)
    t.tree = [[node]]
    # share 0.75 -> 7.5 selected, 2.5 extra, both truncated
    node.statistics = pd.DataFrame({"seq": [1, 2], "count": [3, 1]})
    r = t._compute_seq_nodes([(0, 0)], [None, 1], [False, False], 0.75)
    assert (r["total"], r["selected"], r["extra"]) == (10, 7, 2)


@pytest.mark.parametrize(
    "operators, bounds, share",
    [((False, False), (2, 3), 0.5), ((True, False), (2, 3), 0.25), ((False, True), (2, 3), 0.25),
     ((True, True), (2, 3), 0.0), ((False, False), (None, 2), 0.5), ((False, False), (4, None), 0.25)],
)
def test_strictness_of_bounds(tree_module, make_node, operators, bounds, share):
    t = tree_module.CoresetTree(coreset_cls=FakeCoreset)
    node = make_node(n=2, n_represents=4)
    node.statistics = pd.DataFrame({"seq": [1, 2, 3, 4], "count": [1, 1, 1, 1]})
    t.tree = [[node]]
    r = t._compute_seq_nodes([node], bounds, operators, 0.0)
    assert r["selected"] == int(4 * share)
    assert r["extra"] == (int(4 * (1 - share)) if share else 0)
    assert (r["nodes"] == [node]) == (share > 0)


def test_partly_covered_parent_descends_and_zero_share_skips_children(tree_module, make_node):
    t = tree_module.CoresetTree(coreset_cls=FakeCoreset)
    leaves = [make_node(n=2, n_represents=2) for _ in range(4)]
    for i, leaf in enumerate(leaves):
        leaf.statistics = pd.DataFrame({"seq": [2 * i, 2 * i + 1], "count": [1, 1]})
    parents = [make_node(n=2, n_represents=4) for _ in range(2)]
    for j, p in enumerate(parents):
        p.statistics = pd.concat([leaves[2 * j].statistics, leaves[2 * j + 1].statistics])
    root = make_node(n=2, n_represents=8)
    root.statistics = pd.concat([p.statistics for p in parents])
    t.tree = [leaves, parents, [root]]
    r = t._compute_seq_nodes([(0, 0)], (0, 2), (False, False), 0.5)
    # root partly -> parent 0 partly -> leaf 0 whole, leaf 1 half (chosen); parent 1 none
    assert r["nodes"] == [leaves[0], leaves[1]]
    assert (r["total"], r["selected"], r["extra"], r["leftout"]) == (4, 3, 1, 0)


def test_statistics_without_counts_give_share_zero(tree_module, make_node):
    t = tree_module.CoresetTree(coreset_cls=FakeCoreset)
    node = make_node(n=2, n_represents=4)
    node.statistics = pd.DataFrame({"seq": [1, 2], "count": [0, 0]})
    t.tree = [[node]]
    assert t.compute_seq_nodes([node], (None, None), (False, False), 0.0) == []


def test_seq_params_must_hold_two_items(tree_module, make_node):
    t = tree_module.CoresetTree(coreset_cls=FakeCoreset)
    with pytest.raises(ValueError):
        t._compute_seq_nodes([], (1,), (False, False), 0.5)
    with pytest.raises(TypeError):
        t.compute_seq_nodes([], (1, 2), (False, False))
