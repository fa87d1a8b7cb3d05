"""Sensitivity estimators: class choice, estimation coreset, leaf estimation, build, save, load."""

import json
import re
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from quilmarest.core.coreset._base import CoresetBase
from quilmarest.core.estimator import (SensitivityEstimatorBase, SensitivityEstimatorLightweight,
                                       SensitivityEstimatorUnified)
from quilmarest.services.coreset_tree import _mixin
from quilmarest.services.coreset_tree._mixin import EstimationMixin

from .test_mixin_frame import Recorder


class FakeEstCoreset(CoresetBase):
    """Holds estimation statistics; estimates the row sums of X."""

    def __init__(self, **params):
        super().__init__()
        self.params = params
        self.enable_estimation = params.get("enable_estimation", True)
        self.estimation_params_ = {"scale": 1.0}
        self.unioned = None
        self.computed = None
        self.fail_on = None

    def union(self, coresets):
        self.unioned = list(coresets)

    def compute_sensitivities(self, X, y=None, w=None):
        self.computed = (X, y, w)

    def sensitivity(self, X, y=None, w=None, estimate=False):
        assert estimate is True
        if self.fail_on is not None and self.fail_on in set(np.asarray(X[:, 0], int).tolist()):
            raise RuntimeError(f"failed {self.fail_on}")
        return np.asarray(X).sum(axis=1)


class Node:
    def __init__(self, build, rand=None, coreset=None, n=None):
        self.build_indexes = np.asarray(build)
        self.random_sample_indexes = None if rand is None else np.asarray(rand)
        self.coreset = coreset
        self.n_represents = len(self.build_indexes) if n is None else n


class Tree:
    def __init__(self, leaves, buffer=None, algorithm="lightweight", upper=None):
        self.tree = [leaves] + ([upper] if upper else [])
        self.buffer_node = buffer
        self.coreset_params = {"algorithm": algorithm, "dtype": "float64"}
        self.fetches = []

    def get_all_nodes_at_some_generalised_level(self, level):
        return self.tree[::-1][level], None, None, self.buffer_node

    def _rows(self, idx):
        idx = np.asarray(idx, dtype=int)
        return type("DS", (), {"ind": idx, "X": np.c_[idx, np.ones(len(idx))].astype(float),
                               "y": idx % 2})()

    def _get_by_index(self, idx):
        self.fetches.append(("index", len(idx)))
        return self._rows(idx)

    def _get_by_nodes(self, nodes):
        self.fetches.append(("nodes", len(nodes)))
        return self._rows(nodes[0].build_indexes)

    def _get_tree_heads(self):
        return {(0, 0): 10, (1, 2): 4}

    def compute_seq_nodes(self, due, seq_params, seq_operators, data_mix_threshold):
        self.seq_call = (dict(due), seq_params, seq_operators, data_mix_threshold)
        return [self.tree[0][0]]


class Prep:
    missing_values_params = {"features": {0: 0.0, 1: 1.5}}
    ohe_used_categories = {}
    ohe_cat_features_idxs = []
    te_used_categories = {}
    te_cat_features_idxs = []


class DM:
    n_features = 2

    def __init__(self):
        self.asked = []

    def expand_encoded_used_categories(self, used, idxs, include_mapping=True, keep_encoded=False):
        self.asked.append(keep_encoded)
        return {"order": {}} if not keep_encoded else {"order": {}}


class Svc(EstimationMixin, Recorder):
    _estimator_types = ["unified", "lightweight", "lightweight_per_feature"]
    _coreset_cls = FakeEstCoreset
    build_w_estimation = False
    save_all = False

    def __init__(self, tree):
        super().__init__()
        self.trees = [tree]
        self.data_manager = DM()

    def _get_tree_coreset(self, **kw):
        self.calls.append(("_get_tree_coreset", (), kw))
        return {"X": np.ones((2, 2)), "y": np.zeros(2), "w": np.ones(2), "preprocessing": Prep()}


@pytest.fixture
def mem(monkeypatch):
    def set_bound(n):
        monkeypatch.setattr(_mixin, "evaluate_max_batch_size", lambda **kw: n)
    set_bound(10**6)
    return set_bound


def small_tree(**kw):
    leaves = [Node(range(0, 10), rand=[0, 3, 5], coreset=FakeEstCoreset()),
              Node(range(10, 20), rand=[12, 19], coreset=FakeEstCoreset())]
    return Tree(leaves, buffer=Node(range(20, 24), coreset=FakeEstCoreset()), **kw)


PREP = {"missing_values": {"features": {}}, "ohe_used_categories": {"order": {}},
        "te_used_categories": {"order": {}}}


# ---------------------------------------------------------------- estimator class

@pytest.mark.parametrize("algorithm,cls", [("unified", SensitivityEstimatorUnified),
                                           ("lightweight", SensitivityEstimatorLightweight),
                                           ("lightweight_per_feature", SensitivityEstimatorLightweight)])
def test_estimator_class_by_algorithm(algorithm, cls):
    assert Svc(small_tree(algorithm=algorithm))._get_estimator_cls(0) is cls


def test_unlisted_algorithm_refused():
    with pytest.raises(ValueError, match=re.escape(
            "estimator type must be one of ['unified', 'lightweight', 'lightweight_per_feature'], found svd")):
        Svc(small_tree(algorithm="svd"))._get_estimator_cls(0)

    class NoTypes(EstimationMixin, Recorder):
        pass

    s = NoTypes()
    s.trees = [small_tree()]
    with pytest.raises(ValueError, match=r"one of \[\], found lightweight"):
        s._get_estimator_cls(0)


# ---------------------------------------------------------------- estimation coreset

def test_estimation_coreset_from_coreset_data():
    s = Svc(small_tree())
    coreset, prep, ohe, te = s._get_coreset_for_estimation(0)
    assert s.calls[0][2] == {"tree_idx": 0, "level": 0, "seq_from": None, "seq_to": None,
                             "with_index": None, "inverse_class_weight": None,
                             "preprocessing_stage": "auto", "sparse_threshold": 0.01, "as_df": False,
                             "return_preprocessing": True}
    assert list(prep) == ["missing_values", "ohe_used_categories", "te_used_categories"]
    assert coreset.params == {"algorithm": "lightweight", "dtype": "float64"}
    assert coreset.computed[0].shape == (2, 2)
    assert s.data_manager.asked == [False, False, True, True] and ohe == {} and te == {}
    with pytest.raises(TypeError, match="'level'"):
        s._get_coreset_for_estimation(0, level=True)


def test_estimation_coreset_merged_from_nodes(config):
    tree = small_tree(upper=[Node(range(20), coreset=FakeEstCoreset())])
    s = Svc(tree)
    s.build_w_estimation = True
    coreset, *_ = s._get_coreset_for_estimation(0, level=1)
    assert coreset.params == {} and coreset.unioned == [n.coreset for n in tree.tree[0]]
    coreset, *_ = s._get_coreset_for_estimation(0, level=1, seq_from="a")
    due, seq_params, ops, thr = tree.seq_call
    assert due == {(1, 2): 4, (1, 0): 10, (1, 1): 10} and seq_params == ["a", None]
    assert ops == [False, False] and thr == 0.75
    tree.tree[0][1].coreset.enable_estimation = False
    with pytest.raises(ValueError, match="Not all selected coresets have enable estimation on"):
        s._get_coreset_for_estimation(0, level=1)


# ---------------------------------------------------------------- leaf sensitivities

def test_target_encoding_refused_first():
    s = Svc(Tree([]))
    with pytest.raises(NotImplementedError, match="TE/MIXED encoding support not implemented for estimation"):
        s._estimate_leaf_sensitivities(0, FakeEstCoreset(), PREP, {}, {1: ["a"]})


def test_leaves_and_buffer_serial(mem, capsys, monkeypatch):
    monkeypatch.setenv("FORCE_COLOR", "1")
    tree = small_tree()
    s = Svc(tree)
    sens, y = s._estimate_leaf_sensitivities(0, FakeEstCoreset(), PREP, {}, {})
    # leaves by random samples, buffer by build indexes; sensitivity = index + 1
    assert sens.tolist() == [1, 4, 6, 13, 20, 21, 22, 23, 24]
    assert y.tolist() == [0, 1, 1, 0, 1, 0, 1, 0, 1]
    out = capsys.readouterr().out.splitlines()
    assert [l for l in out if l.startswith("Starting")] == ["Starting node 1 / 3", "Starting node 2 / 3",
                                                              "Starting node 3 / 3"]
    assert re.search(r" Completed node 1 / 3 in \x1b\[33m\d+\.\d{3} seconds\x1b\[0m$", out[1])


def test_oversized_node_read_in_parts(mem, capsys):
    mem(100)
    tree = Tree([Node(range(250), rand=np.arange(250))])
    s = Svc(tree)
    sens, y = s._estimate_leaf_sensitivities(0, FakeEstCoreset(), PREP, {}, {})
    assert tree.fetches == [("index", 84), ("index", 83), ("index", 83)]
    assert len(sens) == len(y) == 250
    assert sum("Completed node" in l for l in capsys.readouterr().out.splitlines()) == 1


def test_save_all_picks_rows_by_position(mem):
    tree = small_tree()
    s = Svc(tree)
    s.save_all = True
    sens, _ = s._estimate_leaf_sensitivities(0, FakeEstCoreset(), PREP, {}, {})
    assert sens.tolist() == [1, 4, 6, 13, 20, 21, 22, 23, 24]
    assert tree.fetches[0] == ("nodes", 1)


def test_parallel_equals_serial(mem):
    serial, ys = Svc(small_tree())._estimate_leaf_sensitivities(0, FakeEstCoreset(), PREP, {}, {})
    par, yp = Svc(small_tree())._estimate_leaf_sensitivities(0, FakeEstCoreset(), PREP, {}, {}, n_jobs=3)
    assert par.tolist() == serial.tolist() and yp.tolist() == ys.tolist()


def test_parallel_failure_is_first_in_hand_over_order(mem):
    c = FakeEstCoreset()
    c.fail_on = 12
    with pytest.raises(RuntimeError, match="failed 12"):
        Svc(small_tree())._estimate_leaf_sensitivities(0, c, PREP, {}, {}, n_jobs=2)



def test_a_parallel_failure_leaves_no_task_running_behind_the_call(mem):
    """The call raises once the tasks it handed over have ended or were dropped."""
    lock = threading.Lock()
    state = {"running": 0}

    class Slow(FakeEstCoreset):
        def sensitivity(self, X, y=None, w=None, estimate=False):
            with lock:
                state["running"] += 1
            try:
                if self.fail_on not in set(np.asarray(X[:, 0], int).tolist()):
                    time.sleep(0.3)
                return super().sensitivity(X, y, w, estimate)
            finally:
                with lock:
                    state["running"] -= 1

    c = Slow()
    c.fail_on = 0
    with pytest.raises(RuntimeError, match="failed 0"):
        Svc(small_tree())._estimate_leaf_sensitivities(0, c, PREP, {}, {}, n_jobs=2)
    assert state["running"] == 0

def test_width_mismatch_is_assertion(mem):
    s = Svc(small_tree())
    s.data_manager.n_features = 5
    with pytest.raises(AssertionError):
        s._estimate_leaf_sensitivities(0, FakeEstCoreset(), PREP, {}, {})


# ---------------------------------------------------------------- build, save, load

def test_get_estimator_defaults_and_progress_lines(mem, capsys, monkeypatch):
    monkeypatch.setenv("FORCE_COLOR", "1")
    s = Svc(small_tree())
    est = s.get_estimator(percent_step=1)
    assert isinstance(est, SensitivityEstimatorLightweight) and est.percent_step == 1.0
    out = [l for l in capsys.readouterr().out.splitlines() if "Estimator build" in l]
    assert len(out) == 7 and out[0].endswith(" Estimator build started")
    assert re.search(r" Estimator build part 3/3 completed in \x1b\[33m\d+\.\d{3} seconds", out[-1])
    est, prep = s.get_estimator(return_preprocessing=True)
    assert list(prep) == ["missing_values", "ohe_used_categories", "te_used_categories"]


def test_get_estimators_lists(mem):
    s = Svc(small_tree())
    ests = s.get_estimators([{"percent": 1}, {"percent": 2}])
    assert [e.percent for e in ests] == [1, 2]
    assert ests[0].reference.keys() == ests[1].reference.keys()
    assert all(np.array_equal(ests[0].reference[k], ests[1].reference[k]) for k in ests[0].reference)
    assert s.get_estimators([]) == []
    with pytest.raises(TypeError, match="Argument 'estimators_params' has incorrect type"):
        s.get_estimators(({"percent": 1},))


def test_create_estimator_single_or_list():
    s = Svc(small_tree())
    one = s._create_estimator(0, {}, FakeEstCoreset(), np.ones(3), np.zeros(3))
    assert isinstance(one, SensitivityEstimatorBase)
    lst = s._create_estimator(0, [{}], FakeEstCoreset(), np.ones(3), np.zeros(3))
    assert isinstance(lst, list) and len(lst) == 1
    with pytest.raises(TypeError):
        s._create_estimator(0, [{"y": 1}], FakeEstCoreset(), np.ones(3), np.zeros(3))


@pytest.mark.parametrize("name,as_json,pre_name", [("est", False, "est_preprocessing.json"),
                                                   ("est.bin", False, "est.json"),
                                                   ("est.json", True, "est.json_preprocessing.json")])
def test_save_and_load_round_trip(mem, tmp_path, name, as_json, pre_name):
    s = Svc(small_tree(algorithm="unified"))
    s._get_tree_coreset = lambda **kw: {"X": np.ones((2, 2)), "y": np.zeros(2), "w": np.ones(2),
                                        "preprocessing": type("P", (Prep,), {"missing_values_params": {
                                            "features": {0: 1.0, 3: 2.0, 10: None}}})()}
    est, prep, est_path, pre_path = s.save_estimator(str(tmp_path / name), as_json=as_json,
                                                     return_filepaths=True, return_preprocessing=False)
    assert isinstance(pre_path, Path) and pre_path.name == pre_name
    assert Path(est_path).exists() and Path(est_path) != pre_path
    assert json.loads(pre_path.read_text())["missing_values"]["features"] == {"0": 1.0, "3": 2.0, "10": None}
    assert s._EstimationMixin__last_saved_estimator_tree_idx == 0
    loaded, prep2 = s.load_estimator(est_path, pre_path)
    assert isinstance(loaded, SensitivityEstimatorUnified)
    assert list(prep2["missing_values"]["features"]) == [0, 3, 10]
    assert prep2["ohe_used_categories"]["order"] == {}
    assert loaded.reference.keys() == est.reference.keys()
    assert all(np.array_equal(loaded.reference[k], est.reference[k]) for k in est.reference)


def test_load_without_a_save_or_with_bad_types(tmp_path):
    s = Svc(small_tree())
    with pytest.raises(AttributeError):
        s.load_estimator("x", "y")
    with pytest.raises(TypeError, match="'tree_idx'"):
        s.load_estimator("x", "y", tree_idx="0")
    s._EstimationMixin__last_saved_estimator_tree_idx = "0"
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        s.load_estimator("x", "y")
    with pytest.raises(TypeError, match="'n_jobs'"):
        s.save_estimator("x", n_jobs=1.0)
