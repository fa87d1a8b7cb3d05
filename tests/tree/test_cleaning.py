"""get_cleaning_samples, its filters and importance, and set_seen_indication."""

import numpy as np
import pytest

from quilmarest.core.coreset.common import fairness_policy_adaptor_cleaning
from quilmarest.data.common import Dataset

from .query_helpers import RankingCoreset, make_query_tree
from .tree_helpers import FakeCoreset, FakeLayer


@pytest.fixture
def labelled(tree_module, stand_ins):
    t, N = make_query_tree(tree_module, n_leaves=8, chunk=10, classes=["a", "b"])
    return t


def test_size_ranks_the_root_candidates(plain):
    res = plain.get_cleaning_samples(size=3)
    assert list(res) == ["idx", "X", "y", "props", "importance"]
    root = plain.tree[-1][0].indexes
    # the root holds 5 candidates and the buffer head 4, enough for 3
    assert RankingCoreset.calls[-1]["n"] == len(root) + 4
    top = np.sort(np.concatenate([root, np.arange(40, 44)]))[::-1][:3]
    np.testing.assert_array_equal(res["idx"], top)
    np.testing.assert_array_equal(res["X"][:, 0], res["idx"])
    np.testing.assert_array_equal(res["props"], res["idx"] * 10)
    np.testing.assert_allclose(res["importance"], res["idx"] / res["idx"].max())
    assert res["y"].shape == (3,)


def test_scan_goes_down_until_size_is_met(plain):
    plain.get_cleaning_samples(size=12, ignore_seen_samples=False)
    # root (5) + buffer (4), then level 1 adds the 5 parent samples not seen on the root
    assert RankingCoreset.calls[-1]["n"] == 14


@pytest.mark.parametrize("max_tree_level, n", [(0, 9), (1, 14), (2, 24), (9, 24)])
def test_max_tree_level_bounds_the_scan(plain, max_tree_level, n):
    plain.get_cleaning_samples(size=1000, max_tree_level=max_tree_level,
                               ignore_seen_samples=False)
    assert RankingCoreset.calls[-1]["n"] == n


def test_max_tree_level_minus_one_scans_nothing(plain):
    res = plain.get_cleaning_samples(size=5, max_tree_level=-1)
    assert all(v.size == 0 for v in res.values())
    assert plain.seen_cleaning_samples.size == 0


def test_successive_calls_never_repeat_and_seen_grows(plain):
    first = plain.get_cleaning_samples(size=6)
    second = plain.get_cleaning_samples(size=6)
    assert not set(first["idx"]) & set(second["idx"])
    np.testing.assert_array_equal(plain.seen_cleaning_samples,
                                  np.concatenate([first["idx"], second["idx"]]))
    again = plain.get_cleaning_samples(size=6, ignore_seen_samples=False)
    np.testing.assert_array_equal(again["idx"], first["idx"])
    assert len(plain.seen_cleaning_samples) == 12


@pytest.mark.parametrize(
    "kwargs, expected",
    # candidates of the root level: 0, 8, 16, 24, 32 and the buffer's 40..43
    [({"select_from_indices": [0, 2, 4, 40]}, [40, 0]),
     ({"select_from_indices": {0, 2, 40}, "ignore_indices": [2, 2, 40]}, [0]),
     ({"ignore_indices": np.arange(0, 100)}, []),
     ({"select_from_function": lambda ind, X, y, props: []}, []),
     ({"select_from_function": lambda ind, X, y, props: [8, 1000, 0]}, [8, 0]),
     ({"select_from_function": lambda ind, X, y, props: ind[X[:, 0] < 10]}, [8, 0]),
     ({"classes": [], "select_from_indices": [0]}, [0])],
)
def test_filters(plain, kwargs, expected):
    res = plain.get_cleaning_samples(size=100, max_tree_level=0, **kwargs)
    np.testing.assert_array_equal(res["idx"], expected)


def test_selection_function_sees_candidate_rows(plain):
    seen = {}

    def choose(ind, X, y, props):
        seen.update(ind=ind, X=X, props=props)
        return ind[:2]

    plain.get_cleaning_samples(size=5, max_tree_level=0, select_from_function=choose)
    np.testing.assert_array_equal(seen["X"][:, 0], seen["ind"])
    np.testing.assert_array_equal(seen["props"], seen["ind"] * 10)


def test_class_quotas_and_remaining_size(labelled):
    res = labelled.get_cleaning_samples(size=10, class_size={"a": 4, "b": 7})
    call = RankingCoreset.calls[-1]
    assert call["class_size"] == {"a": 4, "b": 7} and call["size"] is None
    assert list(res["y"]).count("a") == 4 and list(res["y"]).count("b") == 7


def test_remaining_size_is_shared_over_available_classes(labelled):
    labelled.get_cleaning_samples(size=10, class_size={"a": 3})
    call = RankingCoreset.calls[-1]
    assert call["n"] >= 10 and list(call["y"]).count("a") >= 3
    # 7 left to share over what the pool holds beyond the quota of "a"
    available = {c: list(call["y"]).count(c) for c in ("a", "b")}
    available["a"] -= 3
    available = {c: n for c, n in available.items() if n > 0}
    share = fairness_policy_adaptor_cleaning(7, available)
    assert call["class_size"] == {c: {"a": 3}.get(c, 0) + share.get(c, 0)
                                  for c in {"a": 3, **share}}


def test_class_quota_without_candidates_counts_none_available(labelled):
    labelled.get_cleaning_samples(size=6, class_size={"a": 2, "z": 1})
    call = RankingCoreset.calls[-1]
    assert call["class_size"]["z"] == 1 and call["class_size"]["a"] >= 2


def test_sample_all_classes_come_after_the_scan(labelled):
    res = labelled.get_cleaning_samples(class_size={"b": 2}, sample_all=["a"])
    call = RankingCoreset.calls[-1]
    assert call["sample_all"] == ["a"]
    a_leaf_samples = sum(int(np.sum(leaf.coreset.y_selected == "a")) for leaf in labelled.tree[0])
    assert list(res["y"]).count("a") == a_leaf_samples
    assert list(res["y"]).count("b") == 2


def test_importance_is_scaled_per_class(tree_module, stand_ins, monkeypatch):
    t, _ = make_query_tree(tree_module, n_leaves=1, chunk=6, classes=[0, 9, 0, 9, 1, 9])

    class Fixed:
        idxs = np.array([0, 1, 2])

        def get_sensitivities_selected(self):
            return np.array([2.0, 4.0, 5.0])

        def get_cleaning_samples(self, **kw):
            return self.idxs, self.get_sensitivities_selected()

    monkeypatch.setattr(tree_module.CoresetTree, "_build_coreset",
                        lambda self, X, y, **kw: (Fixed(), None, [], [], None))
    res = t.get_cleaning_samples(size=3)
    np.testing.assert_array_equal(res["y"], [0, 0, 1])
    np.testing.assert_allclose(res["importance"], [0.5, 1.0, 1.0])


@pytest.mark.parametrize(
    "targets, sens, expected",
    [([0, 0, 1], [0.0, 0.0, 5.0], [0.0, 0.0, 1.0]),
     ([0.0, np.nan, 0.0], [1.0, 3.0, 2.0], [0.5, 0.0, 1.0])],
)
def test_importance_edge_cases(tree_module, stand_ins, monkeypatch, targets, sens, expected):
    t, _ = make_query_tree(tree_module, n_leaves=1, chunk=6, classes=[0, 1])

    class Fixed:
        def get_cleaning_samples(self, **kw):
            return np.array([0, 1, 2]), np.asarray(sens)

    monkeypatch.setattr(tree_module.CoresetTree, "_build_coreset",
                        lambda self, X, y, **kw: (Fixed(), None, [], [], None))
    monkeypatch.setattr(tree_module.CoresetTree, "get_by_index",
                        lambda self, ind, with_props=False: Dataset(
                            ind=np.array([0, 2, 4]), X=np.zeros((3, 3)), y=np.asarray(targets)))
    res = t.get_cleaning_samples(class_size={0: 3})
    np.testing.assert_allclose(res["importance"], expected)


@pytest.fixture
def buffer_only(tree_module, stand_ins):
    t = tree_module.CoresetTree(coreset_cls=FakeCoreset)
    ids = np.array([7, 3, 5, 1, 9])
    layer = FakeLayer(ids)
    X = np.column_stack([ids, ids * 2, ids * 3]).astype(float)
    layer.get_buffer = lambda: Dataset(ind=ids, X=X, y=ids * 1.5, props=ids * 10)
    t.blockfeed = layer
    return t


def test_buffer_only_tree_takes_all_buffer_rows(buffer_only):
    res = buffer_only.get_cleaning_samples(size=2, ignore_indices=[5])
    assert RankingCoreset.calls[-1]["n"] == 4
    np.testing.assert_array_equal(res["idx"], [9, 7])
    np.testing.assert_array_equal(res["X"][:, 1], res["idx"] * 2)
    np.testing.assert_array_equal(res["y"], res["idx"] * 1.5)
    np.testing.assert_array_equal(res["props"], res["idx"] * 10)


def test_buffer_only_selection_function_sees_buffer_rows(buffer_only):
    got = {}

    def choose(ind, X, y, props):
        got.update(ind=ind, y=y)
        return [1, 9]

    res = buffer_only.get_cleaning_samples(size=5, select_from_function=choose)
    np.testing.assert_array_equal(got["ind"], [7, 3, 5, 1, 9])
    np.testing.assert_array_equal(got["y"], got["ind"] * 1.5)
    np.testing.assert_array_equal(np.sort(res["idx"]), [1, 9])


def test_tree_without_leaves_or_chunk_layer_gives_empty_result(tree_module, stand_ins):
    t, _ = make_query_tree(tree_module, n_leaves=0, buffer_rows=3)
    res = t.get_cleaning_samples(size=2)
    assert all(np.asarray(v).size == 0 for v in res.values())
    assert t.seen_cleaning_samples.size == 0


@pytest.mark.parametrize(
    "kwargs, message",
    [({"size": True}, "Argument 'size' has incorrect type (expected int, got bool)"),
     ({"class_size": [1]}, "Argument 'class_size' has incorrect type (expected dict, got list)"),
     ({"classes": (1,)}, "Argument 'classes' has incorrect type (expected list, got tuple)"),
     ({"sample_all": "a"}, "Argument 'sample_all' has incorrect type (expected list, got str)"),
     ({"max_tree_level": None},
      "Argument 'max_tree_level' has incorrect type (expected int, got NoneType)"),
     ({"size": 10, "class_size": {"a": 2.5}},
      "Argument 'size' has incorrect type (expected int, got float)")],
)
def test_argument_types(plain, kwargs, message):
    with pytest.raises(TypeError) as err:
        plain.get_cleaning_samples(**kwargs)
    assert str(err.value) == message


# ---------------------------------------------------------------- seen samples


@pytest.mark.parametrize(
    "store, flag, indices, expected",
    [([1, 5], True, [3, 1], [1, 3, 5]),
     ([1, 3, 5], False, [3], [1, 5]),
     ([1, 3, 5], False, [7], [1, 3, 5]),
     ([1, 3, 5], True, [], [1, 3, 5]),
     ([1, 3, 5], True, [3, 5], [1, 3, 5]),
     ([4, 1, 4, 2], False, [4, 4], [1, 2]),
     ([1, 3, 5], False, None, [])],
)
def test_set_seen_indication(plain, store, flag, indices, expected):
    plain.seen_cleaning_samples = np.array(store)
    plain.set_seen_indication(flag, indices)
    np.testing.assert_array_equal(plain.seen_cleaning_samples, expected)


def test_negative_index_is_refused(plain):
    plain.seen_cleaning_samples = np.array([1])
    with pytest.raises(ValueError) as err:
        plain.set_seen_indication(indices=[2, -1])
    assert str(err.value) == "Passed indices must be greater or equal to zero"
    np.testing.assert_array_equal(plain.seen_cleaning_samples, [1])


def test_default_marks_every_built_sample(plain):
    plain.set_seen_indication()
    np.testing.assert_array_equal(plain.seen_cleaning_samples, np.arange(44))
    assert plain.get_cleaning_samples(size=3)["idx"].size == 0


def test_default_without_leaves_uses_the_chunk_layer_buffer(buffer_only):
    buffer_only.set_seen_indication()
    np.testing.assert_array_equal(buffer_only.seen_cleaning_samples, [1, 3, 5, 7, 9])


def test_default_without_chunk_layer_marks_nothing(tree_module, stand_ins):
    t, _ = make_query_tree(tree_module, n_leaves=0, buffer_rows=3)
    t.set_seen_indication()
    assert t.seen_cleaning_samples.size == 0
