"""Resampling and refinement training data, on small hand-made trees."""

import numpy as np
import pandas as pd
import pytest

from quilmarest.services.coreset_tree import _mixin
from quilmarest.services.coreset_tree._mixin import RefinementMixin, ResampleMixin

from .test_mixin_frame import Recorder


class FakeCoreset:
    """Returns fixed (positions, weights) per round and records the requests."""

    def __init__(self, rounds):
        self.rounds = rounds
        self.requests = []

    def sample(self, **kw):
        self.requests.append(kw)
        return [np.asarray(r[0]) for r in self.rounds], [np.asarray(r[1], float) for r in self.rounds]


class FakeNode:
    def __init__(self, build=(), n=None, rand=None, pre=None, coreset=None, empty=False):
        self.build_indexes = np.asarray(build, dtype=int)
        self.n_represents_total = len(self.build_indexes) if n is None else n
        self.random_sample_indexes = None if rand is None else np.asarray(rand, dtype=int)
        self.preprocessed_indexes = np.asarray(pre if pre is not None else build, dtype=int)
        self.coreset = coreset
        self._empty = empty

    def is_empty(self):
        return self._empty


class FakeTree:
    def __init__(self, levels_from_root, buffer=None):
        self.tree = list(reversed(levels_from_root))
        self.buffer_node = buffer

    def get_all_nodes_at_some_generalised_level(self, level):
        nodes = self.tree[::-1][level]
        return nodes, None, None, self.buffer_node


class FakeDM:
    n_features = 3
    n_features_expected = 3

    def __init__(self):
        self.fetched = []

    def get_by_index(self, idx):
        idx = np.asarray(idx)
        self.fetched.append(idx)
        return type("DS", (), {"ind": idx, "X": idx[:, None] * 1.0, "y": idx % 2})()


class Svc(ResampleMixin, RefinementMixin, Recorder):
    sample_all = None

    def __init__(self, tree, upper=10, drop=()):
        super().__init__()
        self.trees = [tree]
        self.data_manager = FakeDM()
        self.fit_params = {}
        self.upper = upper
        self.drop = set(drop)
        self.encoded = []

    def get_max_level(self):
        return len(self.trees[0].tree) - 1

    def _get_level_specific_n_samples_upper_bound(self, tree_idx, level):
        return self.upper if not callable(self.upper) else self.upper(level)

    def _prepare_encoded_data(self, X, y, weights=None, **kw):
        self.encoded.append(kw)
        keep = np.array([i for i in range(len(X)) if int(X[i, 0]) not in self.drop], dtype=int)
        return {"data": (keep, X[keep], y[keep], np.ones(len(keep)))}


@pytest.fixture
def mem(monkeypatch):
    def set_bound(n):
        monkeypatch.setattr(_mixin, "evaluate_max_batch_size", lambda **kw: n)
    set_bound(10**9)
    return set_bound


def three_level_tree(buffer=None):
    leaves = [FakeNode(range(i * 10, i * 10 + 10)) for i in range(4)]
    mid = [FakeNode(range(0, 20)), FakeNode(range(20, 40))]
    root = [FakeNode(range(0, 40))]
    return FakeTree([root, mid, leaves], buffer=buffer)


# ---------------------------------------------------------------- resampling level

def test_one_round_never_overflows(mem):
    mem(0)
    s = Svc(three_level_tree())
    assert s._get_resampling_level(1, 0) == 1


def test_equal_fits_and_first_overflow_returns_level_above(mem, capsys):
    # four levels from the root: 0..3; level 2 overflows
    leaves = [FakeNode(range(i * 5, i * 5 + 5)) for i in range(8)]
    lv2 = [FakeNode(range(i * 10, i * 10 + 10)) for i in range(4)]
    tree = FakeTree([[FakeNode(range(40))], [FakeNode(range(20)), FakeNode(range(20, 40))], lv2, leaves],
                    buffer=FakeNode(range(40, 43)))
    s = Svc(tree, upper=lambda level: [5, 10, 40][level])
    mem(10)   # level 0: min(5, 40)=5; level 1: min(10, 40)=10 (equal fits); level 2: 40 > 10
    assert s._get_resampling_level(2, 0, verbose=True) == 1
    lines = capsys.readouterr().out.splitlines()
    assert lines[-1] == "Resampling level calculation: returning level 1 (tree traversal)"
    assert lines[0] == (
        "Resampling level calculation: [level 0 of 3], n_rounds=2, n_samples_upper_bound=5, "
        "n_features=3, n_features_expected=3, max_in_mem_samples=10, max_sampled_idxs=5, "
        "sum_build_indexes=40 [buffer EXCLUDED], len_buffer_build_indexes=3 [buffer EXCLUDED], "
        "max_tree_level_prefetch_samples=5=min(5, 40), "
        "max_tree_level_prefetch_samples > max_in_mem_samples=False")
    assert len(lines) == 4


def test_root_overflow_raises(mem):
    mem(5)
    s = Svc(three_level_tree(), upper=100)
    with pytest.raises(ValueError, match="^Training data for resampling cannot fit in coreset tree root level=0$"):
        s._get_resampling_level(3, 0)


def test_single_level_tree_gives_minus_one(mem, capsys):
    s = Svc(FakeTree([[FakeNode(range(5))]]))
    assert s._get_resampling_level(3, 0, verbose=True) == -1
    assert capsys.readouterr().out.strip().endswith("returning level -1 (default maximum)")


@pytest.mark.parametrize("kw,arg", [({"n_rounds": True, "tree_idx": 0}, "n_rounds"),
                                    ({"n_rounds": 2, "tree_idx": np.int64(0)}, "tree_idx")])
def test_level_argument_types(kw, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        Svc(three_level_tree())._get_resampling_level(**kw)


# ---------------------------------------------------------------- node plan

def test_plan_shares_round_half_to_even_and_buffer_last(mem):
    a, b = FakeNode(range(3), n=3), FakeNode(range(3, 4), n=1)
    buf = FakeNode(range(4, 5), n=0)
    s = Svc(FakeTree([[FakeNode(range(4))], [a, b]], buffer=buf), upper=10)
    nodes, sizes = s._get_resample_nodes(n_rounds=2, tree_idx=0, level=1)
    assert nodes == [a, b, buf] and sizes == [8, 2, 0]


@pytest.mark.parametrize("counts, upper, sizes", [
    ([45, 30, 25], 1, [1, 0, 0]),          # the largest remainder, not the running total
    ([2, 2, 1], 4, [2, 1, 1]),             # .8 first, then the first of the tied .6
    ([1] * 10, 3, [1, 0, 0, 1, 0, 0, 1, 0, 0, 0]),  # more nodes than rows: spread out
    ([7, 0, 0], 5, [5, 0, 0]),
])
def test_plan_sizes_add_up_to_the_budget(mem, counts, upper, sizes):
    nodes = [FakeNode(range(c), n=c) for c in counts]
    s = Svc(FakeTree([[FakeNode(range(sum(counts)))], nodes]), upper=upper)
    assert s._get_resample_nodes(n_rounds=2, tree_idx=0, level=1)[1] == sizes


def test_plan_uses_the_deeper_training_level(mem):
    tree = three_level_tree()
    s = Svc(tree)
    mem(0)  # only level 0 is ever chosen... which overflows unless n_rounds is 1
    nodes, _ = s._get_resample_nodes(n_rounds=1, tree_idx=0, level=2)
    assert nodes == tree.tree[0]


def test_plan_from_training_nodes_skips_buffer(mem):
    tree = three_level_tree(buffer=FakeNode(range(40, 42)))
    s = Svc(tree)
    s.fit_params = {"training_nodes_levels_indexes": [(1, 1)]}
    nodes, sizes = s._get_resample_nodes(n_rounds=1, tree_idx=0, level=1)
    # resampling level is 1 (leaf level 2 minus 1): the training node itself
    assert nodes == [tree.tree[1][1]] and sizes == [10]


# ---------------------------------------------------------------- training data of all rounds

def two_node_service(drop=()):
    c1 = FakeCoreset([([0, 1], [1.0, 2.0]), ([1], [3.0])])
    c2 = FakeCoreset([([0], [4.0]), ([0, 1], [5.0, 6.0])])
    n1 = FakeNode(range(0, 4), pre=[10, 11, 12, 13], coreset=c1)
    n2 = FakeNode(range(4, 8), pre=[20, 21, 22, 23], coreset=c2)
    empty = FakeNode(range(8, 9), coreset=FakeCoreset([]), empty=True)
    s = Svc(FakeTree([[FakeNode(range(9))], [n1, n2, empty]]), upper=4, drop=drop)
    return s, c1, c2, empty


def test_rounds_are_ordered_round_then_node(mem):
    s, c1, c2, empty = two_node_service()
    res = s._get_resample_training_data(0, 3, 1, params={"p": 1}, sparse_threshold=1)
    assert list(res) == ["idxs_unq", "X_unq", "y_unq", "idxs_all", "weights_all", "iter_idxs"]
    assert res["idxs_all"].tolist() == [10, 11, 20, 11, 20, 21]
    assert res["weights_all"].tolist() == [1, 2, 4, 3, 5, 6]
    assert res["iter_idxs"].tolist() == [0, 0, 0, 1, 1, 1]
    assert res["idxs_unq"].tolist() == [10, 11, 20, 21]     # each sample once
    assert len(s.data_manager.fetched) == 1 and len(s.encoded) == 1
    assert s.encoded[0]["sparse_threshold"] == 1.0 and s.encoded[0]["params"] == {"p": 1}
    assert c1.requests == [{"coreset_size": (2, 2), "sample_all": None}]
    assert empty.coreset.requests == []


def test_dropped_sample_leaves_all_parallel_arrays(mem):
    s, *_ = two_node_service(drop={11})
    res = s._get_resample_training_data(0, 3, 1)
    assert res["idxs_all"].tolist() == [10, 20, 20, 21]
    assert res["weights_all"].tolist() == [1, 4, 5, 6]
    assert res["iter_idxs"].tolist() == [0, 0, 1, 1]


@pytest.mark.parametrize("as_df", [False, True])
def test_iteration_cut(mem, as_df):
    s, *_ = two_node_service()
    res = s._get_resample_training_data(0, 3, 1)
    if as_df:
        res["X_unq"] = pd.DataFrame(res["X_unq"])
    X, y, w = s._get_resample_iteration_data(res, 1)
    Xv = X.to_numpy() if as_df else X
    assert Xv[:, 0].tolist() == [11, 20, 21] and y.tolist() == [1, 0, 1] and w.tolist() == [3, 5, 6]
    X, y, w = s._get_resample_iteration_data(res, 7)
    assert len(X) == len(y) == len(w) == 0
    with pytest.raises(KeyError):
        s._get_resample_iteration_data({k: v for k, v in res.items() if k != "iter_idxs"}, 0)


@pytest.mark.parametrize("as_df", [False, True])
def test_each_row_of_a_round_meets_its_own_weight(mem, as_df):
    """The nodes hold the later ids first and draw them out of order: the rows come back from
    the data manager in id order, the weights in draw order."""
    c1 = FakeCoreset([([3, 0], [1.0, 2.0]), ([1, 2], [3.0, 4.0])])
    c2 = FakeCoreset([([1], [5.0]), ([0, 1], [6.0, 7.0])])
    n1 = FakeNode(range(0, 4), pre=[30, 31, 32, 33], coreset=c1)
    n2 = FakeNode(range(4, 8), pre=[10, 11, 12, 13], coreset=c2)
    s = Svc(FakeTree([[FakeNode(range(8))], [n1, n2]]), upper=4)
    res = s._get_resample_training_data(0, 3, 1)
    assert res["idxs_unq"].tolist() == [10, 11, 30, 31, 32, 33]
    if as_df:
        res["X_unq"] = pd.DataFrame(res["X_unq"])
    for r, (ids, w) in enumerate([([33, 30, 11], [1, 2, 5]), ([31, 32, 10, 11], [3, 4, 6, 7])]):
        X, y, wr = s._get_resample_iteration_data(res, r)
        Xv = X.to_numpy() if as_df else X
        assert Xv[:, 0].tolist() == ids and y.tolist() == [i % 2 for i in ids]
        assert wr.tolist() == w


# ---------------------------------------------------------------- refinement

def leaves_with_random(sizes, reps, buffer=None):
    leaves, start = [], 0
    for n, r in zip(sizes, reps):
        leaves.append(FakeNode(range(start, start + n), n=r, rand=np.arange(start, start + n)))
        start += n
    return FakeTree([[FakeNode(range(start))], leaves], buffer=buffer)


@pytest.mark.parametrize("bound", [2000, 1200])
def test_refinement_keeps_everything_that_fits(mem, bound):
    mem(bound)
    s = Svc(leaves_with_random([400, 400, 400], [1, 1, 1]))
    X, y, w = s._get_refinement_data(0, None, {"a": 1}, sparse_threshold=0)
    assert X[:, 0].tolist() == list(range(1200)) and len(w) == 1200
    assert s.encoded[0]["sparse_threshold"] == 0.0


def test_refinement_draws_in_proportion(mem):
    mem(1000)
    np.random.seed(0)
    s = Svc(leaves_with_random([800, 300], [300, 100]))
    X, y, w = s._get_refinement_data(0)
    ids = X[:, 0].astype(int)
    assert len(ids) == 1000 and (ids < 800).sum() == 750 and len(set(ids)) == 1000


def test_refinement_training_nodes_skip_buffer(mem):
    buf = FakeNode(range(100, 110), rand=np.arange(100, 110))
    s = Svc(leaves_with_random([5, 5], [5, 5], buffer=buf))
    X, _, _ = s._get_refinement_data(0)
    assert X[:, 0].max() == 109                     # buffer used by default
    s.fit_params = {"training_nodes_levels_indexes": [(0, 0)]}
    X, _, _ = s._get_refinement_data(0)
    assert X[:, 0].tolist() == list(range(10))     # leaves under the root, no buffer


@pytest.mark.parametrize("size,n,rounds", [(0, 100000, 10), (1000, 100000, 9), (999, 100000, 10),
                                           (9000, 100000, 1), (50000, 100000, 1), (7999, 100000, 3)])
def test_refinement_rounds(size, n, rounds):
    assert RefinementMixin._n_refinement_rounds(size, n) == rounds


def test_refinement_rounds_errors():
    with pytest.raises(TypeError, match="'coreset_size'"):
        RefinementMixin._n_refinement_rounds(True, 10)
    with pytest.raises(ZeroDivisionError):
        RefinementMixin._n_refinement_rounds(1, 0)


class LosingDM(FakeDM):
    """A data manager that no longer holds sample 11."""

    def get_by_index(self, idx):
        return super().get_by_index(np.asarray([i for i in np.asarray(idx) if i != 11]))


def test_a_drawn_sample_the_data_manager_lacks_is_an_error(mem):
    s, *_ = two_node_service()
    s.data_manager = LosingDM()
    with pytest.raises(ValueError, match="does not hold 1 of the 4 samples drawn for resampling"):
        s._get_resample_training_data(0, 3, 1)
