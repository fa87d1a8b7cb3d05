"""Represented counts and weights after maintenance, on really built trees (SQLite data
manager) and real services: weighted rows, recomputation from a chosen level, replaced values,
the buffer node of a one-level tree, and rows waiting in the buffer of a loaded service."""

import types

import numpy as np
import pandas as pd
import pytest

import quilmarest.core.tree.tree as tree_module
from quilmarest.core.coreset.coreset_dtc import CoresetDTC
from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.core.types import CoresetSampleParams
from quilmarest.data import DataManagerMemory
from quilmarest.data.common import DataParams, Dataset, DMSchemaSqlite, FeatureField
from quilmarest.data.sql import DataManagerSqlite
from quilmarest.services.coreset_tree.analytics import CoresetTreeServiceAnalytics
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
from quilmarest.services.coreset_tree.dtr import CoresetTreeServiceDTR
from tests.services.svc_doubles import KMeansService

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


# ---------------------------------------------------------------- buffered rows after a load

# 4,500 rows in chunks of 1,000: four leaves and 500 rows waiting in the buffer.
ROWS, BUFFERED = 4_500, np.arange(4_400, 4_440)
MANAGERS = ["sqlite", "hdf5", "memory"]


@pytest.fixture
def services(tmp_path, monkeypatch, made_services):
    """Makes built services of a kind on a data manager, and loads them again from a save;
    `services.rows` are the rows they are built from (X, class labels, numeric targets)."""
    config = tmp_path / "config.ini"
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(config))
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(3)
    X = rng.normal(size=(ROWS + 700, 3))
    rows = (X, (X[:, 0] > 0).astype(int), X[:, 1] * 3 + rng.normal(size=len(X)))

    def build(kind, manager="sqlite", save_all=False, sample_weight=None):
        store = "sqlite" if manager == "memory" else manager
        config.write_text(f"[main]\ndefault_data_manager = {store}\n")
        kw = {"chunk_size": 1000, "data_tuning_params": {"coreset_size": [100]},
              "working_directory": str(tmp_path / "work"),
              "coreset_params": {"random_state": 0}}
        if manager == "memory":
            kw["data_manager"] = DataManagerMemory()
        if kind == "kmeans":
            kw["coreset_params"]["algorithm"] = "lightweight"
        cls, y = {"dtc": (CoresetTreeServiceDTC, rows[1]), "dtr": (CoresetTreeServiceDTR, rows[2]),
                  "kmeans": (KMeansService, None), "analytics": (CoresetTreeServiceAnalytics, None)}[kind]
        s = cls(**kw)
        s.save_all = save_all
        made_services.append(s)
        s.build(X[:ROWS], None if y is None else y[:ROWS], sample_weight=sample_weight, verbose=0)
        return s

    def loaded(s):
        again = type(s).load(s.save(str(tmp_path / "saves")),
                             working_directory=str(tmp_path / "work"))
        made_services.append(again)
        return again

    return types.SimpleNamespace(build=build, loaded=loaded, rows=rows)


def counted(s):
    """The service's per-class (or total, under None) counts over the heads of every tree."""
    per_tree = []
    for tree in s.trees:
        out = {}
        for v in tree._get_tree_heads().values():
            for k, c in (v.items() if isinstance(v, dict) else [(None, v)]):
                out[k] = out.get(k, 0) + c
        per_tree.append({k: v for k, v in out.items() if v})
    return per_tree


def coresets(s):
    return [s.trees[0].get_coreset(level=level) for level in range(len(s.trees[0].tree))]


def assert_same_coresets(got, want):
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a["ind"], b["ind"])
        np.testing.assert_allclose(a["w"], b["w"])
        assert a["n_represents"] == b["n_represents"]


def change(s, what, ids, X, y):
    """Applies one maintenance change to the rows `ids` (X and y: every row's new values);
    returns the ids it removed."""
    if what == "remove_samples":
        s.remove_samples(ids)
        return ids
    if what == "filter_out_samples":
        picked = []
        s.filter_out_samples(lambda ind, X_, y_, props: picked.append(
            np.asarray(ind)[np.isin(ind, ids)]) or picked[-1])
        return np.unique(np.concatenate(picked)).astype(int)
    if what == "update_targets":
        s.update_targets(ids, y[ids])
    else:
        s.update_features(ids, X[ids])
    return ids[:0]


@pytest.mark.parametrize("manager", MANAGERS)
@pytest.mark.parametrize("what", ["remove_samples", "update_targets", "update_features",
                                  "filter_out_samples"])
def test_a_loaded_classifier_counts_changes_of_buffered_rows_as_its_builder_does(
        services, manager, what):
    X, labels, _ = services.rows
    fresh = services.build("dtc", manager)
    loaded = services.loaded(services.build("dtc", manager))
    # rows waiting in the buffer, and rows a leaf selected
    ids = np.r_[fresh.trees[0].tree[0][1].indexes[:5], BUFFERED]
    new_X, new_y = X.copy(), labels.copy()
    new_X[ids] += 4
    new_y[ids] = 1
    for s in (fresh, loaded):
        gone = change(s, what, ids, new_X, new_y)
    assert sorted(gone) == (sorted(ids) if what in ("remove_samples", "filter_out_samples")
                            else [])
    y = new_y if what == "update_targets" else labels
    alive = np.ones(len(X), dtype=bool)
    alive[ROWS:] = False
    alive[gone] = False
    assert counted(loaded) == [pd.Series(y[alive]).value_counts().to_dict()]
    assert_parents_follow_children(loaded.trees[0])
    assert_same_coresets(coresets(loaded), coresets(fresh))
    # the next batch starts from the buffer's rows as they are now
    for s in (fresh, loaded):
        s.partial_build(X[ROWS:], y[ROWS:], verbose=0)
    alive[ROWS:] = True
    assert counted(loaded) == [pd.Series(y[alive]).value_counts().to_dict()]
    assert_same_coresets(coresets(loaded), coresets(fresh))


@pytest.mark.parametrize("manager", MANAGERS)
@pytest.mark.parametrize("kind, what", [
    ("dtr", "remove_samples"), ("dtr", "update_targets"), ("dtr", "filter_out_samples"),
    ("kmeans", "remove_samples"), ("kmeans", "update_features"),
    ("analytics", "remove_samples"), ("analytics", "filter_out_samples")])
def test_a_loaded_service_counts_changes_of_buffered_rows_as_its_builder_does(
        services, manager, kind, what):
    X, _, target = services.rows
    fresh = services.build(kind, manager)
    loaded = services.loaded(services.build(kind, manager))
    new_X, new_y = X.copy(), target + 5
    new_X[BUFFERED] *= 3
    for s in (fresh, loaded):
        gone = change(s, what, BUFFERED, new_X, new_y)
    assert counted(loaded) == [{None: ROWS - len(gone)}]
    assert_same_coresets(coresets(loaded), coresets(fresh))


@pytest.mark.parametrize("force", [{"force_sensitivity_recalc": -1}, {"force_resample_all": -1},
                                   {"force_resample_all": 0}])
@pytest.mark.parametrize("save_all, weighted", [(False, True), (True, False), (True, True)])
def test_a_loaded_service_recomputes_its_buffer_from_a_chosen_level(services, force, save_all,
                                                                    weighted):
    X, labels, _ = services.rows
    w = np.random.default_rng(5).uniform(0.5, 2.0, ROWS) if weighted else None
    fresh = services.build("dtc", save_all=save_all, sample_weight=w)
    loaded = services.loaded(services.build("dtc", save_all=save_all, sample_weight=w))
    ids = np.r_[np.arange(1000, 1010), BUFFERED]
    for s in (fresh, loaded):
        s.remove_samples(ids[::2], **force)
        s.update_targets(ids[1::2], np.ones(len(ids[1::2]), dtype=int), **force)
    y = labels[:ROWS].copy()
    y[ids[1::2]] = 1
    alive = np.ones(ROWS, dtype=bool)
    alive[ids[::2]] = False
    assert counted(loaded) == [pd.Series(y[alive]).value_counts().to_dict()]
    assert_same_coresets(coresets(loaded), coresets(fresh))
    if weighted:
        # the buffer node's input weight of a class is that of its rows still there
        buffered = np.arange(4_000, ROWS)[alive[4_000:]]
        got = loaded.trees[0].buffer_node.sum_orig_weights
        for k in (0, 1):
            assert got[k] == pytest.approx(w[buffered][y[buffered] == k].sum(), rel=1e-9)
