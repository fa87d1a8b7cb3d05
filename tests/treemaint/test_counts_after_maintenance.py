"""Represented counts and weights after maintenance, on really built trees (SQLite data
manager) and a real classification service: weighted rows, recomputation from a chosen
level, replaced values, and the buffer node of a one-level tree."""

import numpy as np
import pandas as pd
import pytest

import quilmarest.core.tree.tree as tree_module
from quilmarest.core.coreset.coreset_dtc import CoresetDTC
from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.core.types import CoresetSampleParams
from quilmarest.data.common import DataParams, Dataset, DMSchemaSqlite, FeatureField
from quilmarest.data.sql import DataManagerSqlite
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

FEATURES = DataParams(features=[FeatureField(f"f{i}") for i in range(3)])
N, CHUNK = 4_300, 500


@pytest.fixture
def sqlite_dm():
    made = []

    def make():
        made.append(DataManagerSqlite(DMSchemaSqlite(in_memory=True), data_params=FEATURES))
        return made[-1]

    yield make
    for dm in made:
        dm.close()


def rows(n=N, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3)) + rng.integers(0, 4, n)[:, None] * 3.0
    return X, (X[:, 0] > 4.5).astype(int)


def dtc_tree(dm, save_all, y=True):
    X, labels = rows()
    t = tree_module.CoresetTree(coreset_cls=CoresetDTC, coreset_params={"random_state": 0},
                                chunk_size=CHUNK, data_manager=dm, save_all=save_all)
    t.coreset_size = 60
    t.build(iter([Dataset(ind=np.arange(N), X=X, y=labels if y else None)]))
    return t, labels


def class_counts(counts):
    """Per-class counts summed over a list of count dicts, zero classes left out."""
    out = {}
    for c in counts:
        for k, v in c.items():
            out[k] = out.get(k, 0) + v
    return {k: v for k, v in out.items() if v}


def assert_parents_follow_children(t):
    for level, below in zip(t.tree[1:], t.tree):
        for i, node in enumerate(level):
            kids = below[i * t.leaf_factor:(i + 1) * t.leaf_factor]
            assert class_counts([k.n_represents for k in kids]) == \
                class_counts([node.n_represents]), (i, node.n_represents)


# ---------------------------------------------------------------- recomputation from a level

@pytest.mark.parametrize("save_all", [False, True])
@pytest.mark.parametrize("force", [
    {"force_sensitivity_recalc": 0}, {"force_sensitivity_recalc": 1},
    {"force_resample_all": 0}, {"force_sensitivity_recalc": 2, "force_resample_all": 0}])
def test_a_bare_tree_keeps_every_count_after_maintenance_from_a_chosen_level(
        sqlite_dm, save_all, force):
    t, y = dtc_tree(sqlite_dm(), save_all)
    assert len(t.tree) == 4
    # selected rows of one leaf, and rows the tree keeps only with save_all
    gone = np.r_[t.tree[0][2].indexes[:3], t.tree[0][5].build_indexes[:4]] if save_all else \
        t.tree[0][2].indexes[:5]
    gone = np.unique(gone)
    level = (force.get("force_resample_all"), force.get("force_sensitivity_recalc"))
    t.remove_samples(gone, *level, False)
    changed = t.tree[0][6].indexes[:2]
    new_y = 1 - y[changed]
    t.update_targets(changed, new_y, *level, False)
    y = y.copy()
    y[changed] = new_y
    expected = pd.Series(np.delete(y, gone)).value_counts().to_dict()
    assert class_counts(t._get_tree_heads().values()) == expected
    assert_parents_follow_children(t)
    assert class_counts([t.get_coreset(level=0)["n_represents"]]) == expected


def test_settling_counts_waits_for_force_do_nothing(sqlite_dm):
    t, _ = dtc_tree(sqlite_dm(), True)
    before = [[dict(nd.n_represents) for nd in level] for level in t.tree]
    t.remove_samples(t.tree[0][0].build_indexes[:6], None, 0, True)
    assert [[dict(nd.n_represents) for nd in level] for level in t.tree] == before
    t.update_dirty(None, 0)
    assert_parents_follow_children(t)
    assert sum(class_counts(t._get_tree_heads().values()).values()) == N - 6


# ---------------------------------------------------------------- weighted rows

@pytest.fixture
def service(tmp_path, monkeypatch, made_services):
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "none.ini"))
    monkeypatch.chdir(tmp_path)

    def make(save_all):
        s = CoresetTreeServiceDTC(chunk_size=1000, data_tuning_params={"coreset_size": [100]},
                                  coreset_params={"random_state": 0},
                                  working_directory=str(tmp_path / "work"))
        s.save_all = save_all
        made_services.append(s)
        return s

    return make


@pytest.mark.parametrize("save_all", [True, False])
@pytest.mark.parametrize("force", [{}, {"force_sensitivity_recalc": -1}, {"force_resample_all": 0}])
def test_removal_of_weighted_rows_lowers_counts_and_input_weights(service, save_all, force):
    n = 5_300
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 3))
    y = (X[:, 0] > 0).astype(int)
    w = rng.uniform(0.5, 2.0, n)
    s = service(save_all)
    s.build(X, y, sample_weight=w, verbose=0)
    t = s.trees[0]
    assert all(leaf.weighted_leaf for leaf in t.tree[0])
    # 20 rows: selected and unselected rows of the first leaf, rows of the buffer
    gone = np.unique(np.r_[np.arange(8), t.tree[0][1].indexes[:2], np.arange(5_250, 5_260)])
    assert len(gone) == 20
    s.remove_samples(gone, **force)
    left = np.setdiff1d(np.arange(n), gone)
    heads = class_counts(t._get_tree_heads().values())
    assert sum(heads.values()) == n - 20
    assert heads == pd.Series(y[left]).value_counts().to_dict()
    for i, leaf in enumerate(t.tree[0]):
        chunk = np.setdiff1d(np.arange(i * 1000, (i + 1) * 1000), gone)
        assert class_counts([leaf.n_represents]) == pd.Series(y[chunk]).value_counts().to_dict()
        weight = pd.Series(w[chunk]).groupby(y[chunk]).sum()
        held = pd.Series(np.asarray(leaf.weights)).groupby(y[np.asarray(leaf.indexes)]).sum()
        for k in (0, 1):
            # the leaf's input weight, and its weights, are those of the rows it still holds
            assert leaf.sum_orig_weights[k] == pytest.approx(weight[k], rel=1e-9)
            assert held[k] == pytest.approx(weight[k], rel=1e-9)
    # a parent's input weight is its children's
    for level, below in zip(t.tree[1:], t.tree):
        for i, node in enumerate(level):
            kids = below[2 * i:2 * i + 2]
            for k in (0, 1):
                assert node.sum_orig_weights[k] == pytest.approx(
                    sum(kid.sum_orig_weights[k] for kid in kids), rel=1e-9)


# ---------------------------------------------------------------- replaced values

@pytest.mark.parametrize("save_all", [False, True])
def test_replaced_features_reach_the_sensitivities(sqlite_dm, save_all):
    X, _ = rows()
    t = tree_module.CoresetTree(
        coreset_cls=CoresetKMeans, chunk_size=CHUNK, data_manager=sqlite_dm(), save_all=save_all,
        sample_params=CoresetSampleParams(coreset_size=50),
        coreset_params={"algorithm": "lightweight", "random_state": 0})
    t.build(iter([Dataset(ind=np.arange(N), X=X)]))
    # rows far from every other row: a coreset computed on the new values keeps them all
    ids = t.tree[0][0].indexes[:5]
    t.update_features(ids, np.full((5, 1), 1e3), ["f1"], None, None, False)
    root = t.get_coreset(level=0)
    assert np.isin(ids, root["ind"]).all()
    assert not t.is_dirty() or not save_all
    assert getattr(t, "_replaced_ids", None) is None or not save_all


# ---------------------------------------------------------------- the buffer node as a root

@pytest.fixture
def telemetry(monkeypatch):
    sent = []
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda k, v: sent.append(k))
    return sent


@pytest.mark.parametrize("n, levels, root", [(700, 1, True), (1_200, 2, False)])
def test_the_buffer_node_of_a_one_level_tree_is_its_root(sqlite_dm, telemetry, n, levels, root):
    X, _ = rows(n)
    t = tree_module.CoresetTree(
        coreset_cls=CoresetKMeans, chunk_size=CHUNK, data_manager=sqlite_dm(), save_all=True,
        sample_params=CoresetSampleParams(coreset_size=50),
        coreset_params={"algorithm": "lightweight", "random_state": 0})
    t.build(iter([Dataset(ind=np.arange(n), X=X)]))
    assert len(t.tree) == levels and t.buffer_node is not None
    telemetry.clear()
    t.remove_samples(t.buffer_node.indexes[:3], None, None, False)
    assert ("Root samples replaced" in telemetry) is root
    assert t.get_coreset(level=0)["n_represents"] == n - 3


@pytest.mark.parametrize("force", [(None, 0), (0, None), (None, None), "later"])
def test_kept_rows_with_a_replaced_target_move_to_its_class(sqlite_dm, force):
    """A tree that stores only the selected rows keeps its leaves' class counts: a selected row
    whose target is replaced moves to its new class, whichever levels are recomputed."""
    t, y = dtc_tree(sqlite_dm(), False)
    sel = np.asarray(t.tree[0][6].indexes)
    changed = sel[y[sel] == 0][:3]
    if force == "later":
        t.update_targets(changed, np.ones(3, dtype=int), None, 0, True)
        t.update_dirty(None, 0)
    else:
        t.update_targets(changed, np.ones(3, dtype=int), *force, False)
    y = y.copy()
    y[changed] = 1
    assert class_counts([t.tree[0][6].n_represents]) == \
        pd.Series(y[6 * CHUNK:7 * CHUNK]).value_counts().to_dict()
    assert class_counts(t._get_tree_heads().values()) == pd.Series(y).value_counts().to_dict()
    assert_parents_follow_children(t)
