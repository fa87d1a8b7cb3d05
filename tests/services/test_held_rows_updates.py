"""update_targets and update_features reach every row the data manager holds: the coreset rows
of every node, the random samples the leaves keep, the rows waiting in the buffer and the rows
of earlier buffers; on every data manager, on services built here, loaded back, and saved by
the previous release; refinement and resampling then train on the new values.

The service: a classification service of two trees (coreset sizes 30 and 60) over 1100 rows,
chunks of 300 with a random sample of 30% of each chunk, built from 700 rows and then 400 more
(200 rows wait in the buffer). saved_previous_format/random_samples/ holds this service saved by
the previous release on each data manager."""

import shutil
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from quilmarest.data.common import TargetField
from quilmarest.data.manager import DataManagerMemory
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

SAVED = Path(__file__).parent / "saved_previous_format" / "random_samples"
N = 1100
NODE_SETS = ("indexes", "build_indexes", "random_sample_indexes", "preprocessed_indexes")


def frame():
    rng = np.random.default_rng(5)
    df = pd.DataFrame({"a": rng.normal(size=N), "b": rng.normal(size=N)})
    df["y"] = (df["a"] + 0.3 * df["b"] > 0).astype(int)
    return df


@pytest.fixture(params=["sqlite", "hdf5", "memory"])
def manager(request, tmp_path, monkeypatch):
    path = tmp_path / "config.ini"
    default = "sqlite" if request.param == "memory" else request.param
    path.write_text(f"[main]\ndefault_data_manager = {default}\n")
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(path))
    monkeypatch.chdir(tmp_path)
    return request.param


def built(manager, tmp_path, made_services, sizes=(30, 60)):
    kw = {"data_manager": DataManagerMemory()} if manager == "memory" else {}
    s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")}, chunk_size=300,
                              chunk_sample_ratio=0.3,
                              data_tuning_params={"coreset_size": list(sizes)},
                              coreset_params={"random_state": 0},
                              working_directory=str(tmp_path / "work"), **kw)
    made_services.append(s)
    df = frame()
    s.build_from_df(df.iloc[:700], verbose=0)
    s.partial_build_from_df(df.iloc[700:], verbose=0)
    return s


def loaded(path, tmp_path, made_services):
    s = CoresetTreeServiceDTC.load(str(path), working_directory=str(tmp_path / "loaded"))
    made_services.append(s)
    return s


@pytest.fixture(params=["fresh", "reloaded", "previous"])
def service(request, manager, tmp_path, made_services):
    if request.param == "previous":
        shutil.copytree(SAVED / manager, tmp_path / "saved")
        return loaded(tmp_path / "saved", tmp_path, made_services)
    s = built(manager, tmp_path, made_services)
    if request.param == "reloaded":
        s.save(str(tmp_path / "saved"))
        return loaded(tmp_path / "saved", tmp_path, made_services)
    return s


def node_sets(tree):
    """{name of the set: ids} of every set of ids a node of the tree (its buffer node too)
    keeps."""
    nodes = [n for level in tree.tree for n in level if n is not None]
    nodes.append(tree.buffer_node)
    out = {}
    for name in NODE_SETS:
        parts = [np.asarray(getattr(n, name)).ravel() for n in nodes
                 if getattr(n, name) is not None]
        out[name] = np.unique(np.concatenate(parts)) if parts else np.zeros(0, np.int64)
    return out


def stored(s):
    """The ids the data manager serves, every id of the service asked."""
    return np.sort(np.asarray(s.data_manager.get_by_index(np.arange(N)).ind))


def rows(s, ids, field):
    """(ids, `field` of their rows) as the data manager serves them, in id order."""
    got = s.data_manager.get_by_index(ids)
    ind = np.asarray(got.ind)
    order = np.argsort(ind, kind="stable")
    values = np.asarray(getattr(got, field))
    return ind[order], (values.astype(float) if field == "X" else values)[order]


def per_class(tree):
    out = {}
    for counts in tree._get_tree_heads().values():
        for k, n in counts.items():
            out[k] = out.get(k, 0) + n
    return {k: n for k, n in out.items() if n}


def tally(y):
    values, counts = np.unique(y, return_counts=True)
    return dict(zip(values.tolist(), counts.tolist()))


def test_new_targets_reach_every_stored_row(service):
    s = service
    held = stored(s)
    samples = np.unique(np.concatenate([node_sets(t)["random_sample_indexes"] for t in s.trees]))
    selected = np.unique(np.concatenate([node_sets(t)["build_indexes"] for t in s.trees]))
    # the rows the fault is about: stored for a random sample only
    assert len(np.setdiff1d(samples, selected)) > 100
    for t in s.trees:
        assert set(np.concatenate(list(node_sets(t).values())).tolist()) <= set(held.tolist())
    truth = frame()["y"].to_numpy().copy()
    # some rows removed before
    gone = np.arange(1, N, 10)
    s.remove_samples(gone)
    held = np.setdiff1d(held, gone)
    # every other id: stored ones of every kind, and ids no node keeps (their class moves in
    # the counts only)
    ids = np.arange(0, N, 2)
    assert len(np.setdiff1d(ids, held)) > 100
    truth[ids] = 1 - truth[ids]
    s.update_targets(ids, truth[ids])
    ind, y = rows(s, held, "y")
    np.testing.assert_array_equal(ind, held)
    stale = held[y != truth[held]]
    assert not len(stale), f"{len(stale)} stored rows keep their old targets: {stale[:10]}"
    for t in s.trees:
        assert per_class(t) == tally(np.delete(truth, gone))


def test_new_features_reach_every_stored_row(service):
    s = service
    held = stored(s)
    ids = held[::2]
    new = pd.DataFrame({"a": 1000.0 + ids, "b": -1.0 * ids})
    s.update_features(ids, new)
    ind, X = rows(s, ids, "X")
    np.testing.assert_array_equal(ind, ids)
    np.testing.assert_array_equal(X[:, :2], new.to_numpy())
    _, X = rows(s, held[1::2], "X")
    np.testing.assert_array_equal(X[:, :2], frame()[["a", "b"]].to_numpy()[held[1::2]])


@pytest.mark.parametrize("sizes", [(30,), (30, 60)])
def test_one_write_takes_the_rows_no_tree_holds(manager, tmp_path, made_services, monkeypatch,
                                               sizes):
    s = built(manager, tmp_path, made_services, sizes)
    assert len(s.trees) == len(sizes)
    samples = np.setdiff1d(node_sets(s.trees[0])["random_sample_indexes"],
                           np.concatenate([node_sets(t)["build_indexes"] for t in s.trees]))
    dm = s.data_manager
    writes = []
    inner = type(dm).replace

    def counted(self, indices, X=None, y=None):
        writes.append(np.asarray(indices).copy())
        return inner(self, indices, X=X, y=y)

    monkeypatch.setattr(type(dm), "replace", counted)
    ids = samples[:20]
    s.update_targets(ids, np.full(len(ids), 3))
    assert len(writes) == 1 and set(writes[0].tolist()) == set(ids.tolist())
    assert rows(s, ids, "y")[1].tolist() == [3] * len(ids)


@pytest.mark.parametrize("level, reader", [(1, "_get_refinement_data"),
                                           (2, "_get_resample_training_data")])
def test_refinement_and_resampling_train_on_the_new_targets(manager, tmp_path, made_services,
                                                             monkeypatch, level, reader):
    xgboost = pytest.importorskip("xgboost")
    s = built(manager, tmp_path, made_services)
    df = frame()
    truth = df["y"].to_numpy().copy()
    truth[::2] = 1 - truth[::2]
    s.update_targets(np.arange(0, N, 2), truth[::2])
    seen = []
    real = getattr(s, reader)

    def spy(*a, **k):
        got = real(*a, **k)
        seen.append(got)
        return got

    monkeypatch.setattr(s, reader, spy)
    s.fit(model=xgboost.XGBClassifier(n_estimators=4, max_depth=2), enhancement=level)
    assert seen
    got = seen[0]
    if isinstance(got, dict):  # resampling: the distinct rows of its draws
        got = got["X_unq"], got["y_unq"]
    X, y = np.asarray(got[0], dtype=float), np.asarray(got[1])
    # each row found by its first feature (distinct values)
    row = pd.Series(np.arange(N), index=df["a"].to_numpy()).reindex(X[:, 0]).to_numpy()
    assert len(row) > 100 and not np.isnan(row).any()
    stale = int((y != truth[row.astype(int)]).sum())
    assert stale == 0, f"{stale} of {len(y)} rows trained on their old targets"
