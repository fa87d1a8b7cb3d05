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


# ---------------------------------------------------------------- ranking by kept pilot loss


def _noisy_tree(optimized_for, n_classes=2, n=6000, chunk=500, size=60, seed=0):
    """A real decision-tree coreset tree over labels with 5% flipped (all flips in the first
    class when `n_classes` > 2 leaves one class rare)."""
    import quilmarest.core.tree.tree as real_tree
    from quilmarest.core.coreset import CoresetDTC
    from quilmarest.data.manager import DataManagerMemory

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    y = np.digitize(X[:, 0] + 0.5 * X[:, 1], np.linspace(-1.5, 1.5, n_classes + 1)[1:-1])
    flipped = rng.random(n) < 0.05
    y[flipped] = (y[flipped] + rng.integers(1, n_classes, flipped.sum())) % n_classes
    t = real_tree.CoresetTree(coreset_cls=CoresetDTC,
                              coreset_params={"random_state": 0, "algorithm": "unified"},
                              chunk_size=chunk, data_manager=DataManagerMemory(),
                              optimized_for=optimized_for)
    t.coreset_size = size
    t.build(iter([Dataset(np.arange(n), X, y, None)]))
    return t, y, flipped


@pytest.fixture(scope="module")
def noisy_trees():
    import quilmarest.core.tree.tree as real_tree

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(real_tree, "add_telemetry_attribute", lambda key, value: None)
        return {purpose: _noisy_tree(purpose) for purpose in ("training", "cleaning")}


# A training tree's upper coresets draw rows by the model's uncertainty, not by their own
# loss: the scan, which stops at the first level holding enough rows, finds fewer flipped rows
# there (the service ranks the candidates of all levels instead, tests/services).
@pytest.mark.parametrize("purpose, min_precision", [("cleaning", 0.6), ("training", 0.15)])
def test_the_kept_loss_ranks_flipped_labels_first(noisy_trees, purpose, min_precision):
    t, y, flipped = noisy_trees[purpose]
    k = int(flipped.sum())
    res = t.get_cleaning_samples(size=k, ignore_seen_samples=False, max_tree_level=9)
    idx = res["idx"]
    assert len(idx) == len(np.unique(idx)) == k
    assert flipped[idx[:100]].mean() >= min_precision > 5 * flipped.mean() / 2
    # importance is the kept score scaled per class, most important first overall
    for c in np.unique(res["y"]):
        assert res["importance"][res["y"] == c].max() == pytest.approx(1.0)


def test_parents_keep_the_loss_their_children_measured(noisy_trees):
    t, _, _ = noisy_trees["training"]
    kept = {}
    for nd in t.tree[0]:
        kept.update(zip(np.asarray(nd.indexes).tolist(), nd.coreset.get_scores_selected()))
    for level in t.tree[1:]:
        for nd in level:
            scores = nd.coreset.get_scores_selected()
            assert len(scores) == len(nd.indexes)
            np.testing.assert_allclose(scores, [kept[i] for i in np.asarray(nd.indexes).tolist()])
            kept.update(zip(np.asarray(nd.indexes).tolist(), scores))


def test_kept_loss_survives_the_tree_data(noisy_trees, tree_module):
    t, _, _ = noisy_trees["cleaning"]
    back = tree_module.CoresetTree(tree_data=t.get_tree_data(), data_manager=t.data_manager,
                                   coreset_cls=t.coreset_cls)
    root, root_back = t.tree[-1][0], back.tree[-1][0]
    np.testing.assert_allclose(root_back.coreset.get_scores_selected(),
                               root.coreset.get_scores_selected())


@pytest.mark.parametrize("size", [37, 150])
def test_a_size_is_met_whatever_the_classes_hold(tree_module, size):
    import quilmarest.core.tree.tree as real_tree

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(real_tree, "add_telemetry_attribute", lambda key, value: None)
        t, y, _ = _noisy_tree("cleaning", n_classes=5, n=3000, chunk=300, size=40)
    first = t.get_cleaning_samples(size=size, max_tree_level=9)
    second = t.get_cleaning_samples(size=size, max_tree_level=9)
    assert len(first["idx"]) == len(second["idx"]) == size
    assert not set(first["idx"]) & set(second["idx"])
    # with class quotas and the rest of the size shared over the other classes
    res = t.get_cleaning_samples(size=size, class_size={int(y[0]): 3}, max_tree_level=9,
                                 ignore_seen_samples=False)
    assert len(res["idx"]) == size and np.sum(res["y"] == y[0]) >= 3


@pytest.mark.parametrize(
    "size, available, expected",
    # shares follow the candidates each class has (where the suspect rows are), capped to them
    [(10, {"a": 2, "b": 100, "c": 1}, {"a": 0, "b": 10, "c": 0}),
     (10, {"a": 30, "b": 70}, {"a": 3, "b": 7}),
     (12, {"a": 2, "b": 30, "c": 8}, {"a": 1, "b": 9, "c": 2}),
     (7, ["a", "b"], {"a": 4, "b": 3}),  # without counts: evenly
     (5, {"a": 1, "b": 1}, {"a": 1, "b": 1}),
     (9, {"a": 4, "b": 4, "c": 4}, {"a": 3, "b": 3, "c": 3}),
     (6, {"a": 1, "b": 4, "c": 4}, {"a": 1, "b": 3, "c": 2}),
     (0, {"a": 3}, {"a": 0})],
)
def test_class_shares_follow_the_available_candidates(size, available, expected):
    assert fairness_policy_adaptor_cleaning(size, available) == expected
