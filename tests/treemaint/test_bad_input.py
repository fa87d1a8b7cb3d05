"""Bad input to a tree and its service: a clear error before anything changes."""

import sqlite3

import numpy as np
import pandas as pd
import pytest

import quilmarest.core.tree.tree as tree_module
from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.core.types import CoresetSampleParams
from quilmarest.data.common import DataParams, Dataset, DMSchemaSqlite, FeatureField
from quilmarest.data.manager import DataManagerHDF5, DataManagerMemory
from quilmarest.data.sql import DataManagerSqlite

FEATURES = DataParams(features=[FeatureField(f"f{i}") for i in range(3)])


def memory_dm():
    return DataManagerMemory(data_params=FEATURES, n_features=3)


def kmeans_tree(chunk_size, dm=None):
    return tree_module.CoresetTree(
        coreset_cls=CoresetKMeans, chunk_size=chunk_size, data_manager=dm or memory_dm(),
        sample_params=CoresetSampleParams(coreset_size=20),
        coreset_params={"algorithm": "lightweight", "k": 3, "random_state": 0})


def batches(sizes, seed=0):
    rng = np.random.default_rng(seed)
    start = 0
    for n in sizes:
        yield Dataset(ind=np.arange(start, start + n), X=rng.normal(size=(n, 3)))
        start += n


@pytest.mark.parametrize("chunk_size, error, match", [
    (-1, ValueError, "chunk_size must be a positive number of rows, or 0 .* got -1"),
    (-1000, ValueError, "got -1000"),
    (True, TypeError, r"^Argument 'chunk_size' has incorrect type \(expected int, got bool\)$"),
    (1000.0, TypeError, r"^Argument 'chunk_size' has incorrect type \(expected int, got float\)$"),
])
def test_bad_chunk_size_is_refused_by_tree_and_service(chunk_size, error, match, tmp_path,
                                                       monkeypatch):
    with pytest.raises(error, match=match):
        kmeans_tree(chunk_size)
    from ..services.svc_doubles import KMeansService

    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "none.ini"))
    if chunk_size == -1:  # the service's setting for one coreset over the whole data
        return
    with pytest.raises(error, match=match):
        KMeansService(chunk_size=chunk_size, working_directory=str(tmp_path / "work"))
    assert not (tmp_path / "work").exists()


def test_chunk_size_zero_makes_every_batch_one_leaf():
    t = kmeans_tree(0)
    t.build(batches([300, 500, 900]))
    assert t.chunk_size == 0 and t.buffer_node is None
    assert [leaf.n_represents for leaf in t.tree[0]] == [300, 500, 900]
    assert t.get_coreset(level=0)["n_represents"] == 1700


# ---------------------------------------------------------------- replacement and filtering

N, CHUNK = 1_700, 500


def make_dm(kind, tmp_path):
    if kind == "memory":
        return memory_dm()
    if kind == "hdf5":
        return DataManagerHDF5(data_params=FEATURES, working_directory=str(tmp_path))
    schema = DMSchemaSqlite(in_memory=kind == "sqlite-memory",
                            db_file=None if kind == "sqlite-memory" else str(tmp_path / "t.db"))
    return DataManagerSqlite(schema, data_params=FEATURES)


@pytest.fixture(params=["memory", "sqlite-memory", "sqlite-file", "hdf5"])
def built(request, tmp_path):
    """A k-means tree of 3 leaves and a buffer node of 200 rows; one sample removed."""
    dm = make_dm(request.param, tmp_path)
    rng = np.random.default_rng(1)
    X = rng.normal(size=(N, 3))
    t = kmeans_tree(CHUNK, dm)
    t.build(iter([Dataset(ind=np.arange(N), X=X, y=(X[:, 0] > 0).astype(float))]))
    t.remove_samples([int(t.tree[-1][0].indexes[0])], None, None, False)
    yield t
    dm.close()


def stored_ids(t):
    return np.sort(np.asarray(t.data_manager.get_by_index(np.arange(N)).ind))


def snapshot(t):
    """Everything a failed operation must leave alone: nodes, stored rows, buffer, database."""
    nodes = [nd for level in t.tree for nd in level] + [t.buffer_node]
    state = {"nodes": [(nd.node_id, nd.indexes.tolist(), nd.weights.tolist(), nd.dirty,
                        nd.n_represents) for nd in nodes]}
    rows = t.data_manager.get_by_index(np.arange(N), with_removed=True)
    order = np.argsort(rows.ind)
    state["rows"] = [np.asarray(f)[order].tolist() for f in rows[:3]]
    state["buffer"] = [np.asarray(f).tolist() for f in t.blockfeed.buffer[:3]]
    if isinstance(t.data_manager, DataManagerSqlite):
        state["database"] = database(t.data_manager)
    return repr(state)  # the text form compares missing values (NaN) as equal


def database(dm):
    """The samples table as the manager reads it and, for a file, every table of the file."""
    dm.commit()
    state = {"table": dm._get_by_index(None, as_df=True).sort_index().to_dict()}
    if dm.db_file:
        with sqlite3.connect(dm.db_file) as con:
            tables = pd.read_sql("SELECT name FROM sqlite_master WHERE type='table'", con)
            state["file"] = {name: pd.read_sql(f'SELECT * FROM "{name}"', con).to_dict()
                             for name in tables["name"]}
    return state


def selected(t, n=3):
    return np.asarray(t.tree[0][0].indexes[:n])


def removed(t):
    return np.asarray(t.data_manager.get_removed())[:1]


def buffered_unstored(t):
    """Ids waiting in the buffer that the data manager did not store (only selected rows are)."""
    ids = np.asarray(t.blockfeed.buffer.ind)
    return ids[~np.isin(ids, stored_ids(t))][:2]


UNKNOWN = (r"^Argument 'indices' holds no sample id of the tree \(unknown, removed, or not "
           r"stored by this tree\): {}$")
NOT_HELD = UNKNOWN.format(r"\[1000000000\]")
NAMES = ["f0", "f1", "f2"]
COMPLEX = "^Feature {} complex numbers, which quilmarest does not take: features must be real"

BAD_INPUT = [
    ("unknown id", lambda t: t.update_targets([10**9], [1.0], None, None, False),
     ValueError, NOT_HELD),
    ("ids as text", lambda t: t.update_targets(selected(t).astype(str), [1.0] * 3, None, None, False),
     ValueError, UNKNOWN.format(r"\['\d+', '\d+', '\d+'\]")),
    ("removed id", lambda t: t.update_targets(removed(t), [1.0], None, None, False),
     ValueError, UNKNOWN.format(r"\[\d+\]")),
    ("many unknown ids", lambda t: t.update_targets(np.arange(-12, 0), [1.0] * 12, None, None, False),
     ValueError, UNKNOWN.format(r"\[-12, -11, .*, -3\] and 2 more")),
    ("fewer targets", lambda t: t.update_targets(selected(t), [1.0], None, None, False),
     ValueError, "^Argument 'y' holds 1 value for 3 sample ids$"),
    ("more targets", lambda t: t.update_targets(selected(t, 1), [1.0, 0.0], None, None, False),
     ValueError, "^Argument 'y' holds 2 values for 1 sample id$"),
    ("single target", lambda t: t.update_targets(selected(t), 1.0, None, None, False),
     TypeError, "^Argument 'y' must hold one value per sample id, got a single value$"),
    ("no ids", lambda t: t.update_targets(None, [1.0], None, None, False),
     TypeError, "^Argument 'indices' must be a collection of sample ids, got NoneType$"),
    ("a single id", lambda t: t.update_targets(int(selected(t, 1)[0]), [1.0], None, None, False),
     TypeError, "^Argument 'indices' must be a collection of sample ids, got int$"),
    ("a single id in an array", lambda t: t.update_targets(selected(t, 1)[0], [1.0], None, None,
                                                           False),
     TypeError, "^Argument 'indices' must be a collection of sample ids, got a single value$"),
    ("ids as a matrix", lambda t: t.update_targets(selected(t, 4).reshape(2, 2), [1.0] * 4, None, None,
                                                   False),
     ValueError, r"^Argument 'indices' must be one-dimensional, got shape \(2, 2\)$"),
    ("level of type bool", lambda t: t.update_targets(selected(t), [1.0] * 3, True, None, False),
     TypeError, r"^Argument 'force_resample_all' has incorrect type \(expected int, got bool\)$"),
    ("features of an unknown id", lambda t: t.update_features([10**9], np.ones((1, 3)), NAMES, None,
                                                              None, False),
     ValueError, NOT_HELD),
    ("fewer feature rows", lambda t: t.update_features(selected(t), np.ones((2, 3)), NAMES, None,
                                                       None, False),
     ValueError, "^Argument 'X' holds 2 rows for 3 sample ids$"),
    ("names and columns differ", lambda t: t.update_features(selected(t), np.ones((3, 3)), NAMES[:2],
                                                             None, None, False),
     ValueError, "2 feature names given for 3 feature columns"),
    ("complex features", lambda t: t.update_features(selected(t), np.full((3, 1), 5 + 7j), ["f1"],
                                                     None, None, False),
     ValueError, COMPLEX.format("column 'f1' holds")),
    ("complex features of buffered rows", lambda t: t.update_features(
        buffered_unstored(t), np.full((2, 1), 5 + 7j), ["f1"], None, None, False),
     ValueError, COMPLEX.format("column 'f1' holds")),
    ("complex objects", lambda t: t.update_features(selected(t), np.array([[5 + 7j, 1.0]] * 3,
                                                                          dtype=object),
                                                    ["f2", "f0"], None, None, False),
     ValueError, COMPLEX.format("column 'f2' holds")),
    ("complex features of every column", lambda t: t.update_features(
        np.r_[selected(t, 1), buffered_unstored(t)], np.ones((3, 3), dtype=np.complex64), None,
        None, None, False),
     ValueError, COMPLEX.format("columns 'f0', 'f1', 'f2' hold")),
    ("text in a feature", lambda t: t.update_features(selected(t), np.array([["x"]] * 3, dtype=object),
                                                      ["f1"], None, None, False),
     ValueError, r"^Feature 'f1' is numeric but holds values that are not numbers: \['x'\]$"),
    ("infinite features", lambda t: t.update_features(
        np.r_[selected(t, 1), buffered_unstored(t)], np.full((3, 1), -np.inf), ["f0"], None, None,
        False),
     ValueError, r"^Feature 'f0' holds infinite values \(3 rows\)"),
    ("features of a repeated id", lambda t: t.update_features(
        np.r_[selected(t, 2), selected(t, 1)], np.ones((3, 3)), None, None, None, False),
     ValueError, r"^replace: the sample ids repeat: \[\d+\]$"),
    ("complex targets", lambda t: t.update_targets(selected(t), np.full(3, 1 + 1j), None, None, False),
     ValueError, "^The target holds complex numbers, which quilmarest does not take"),
    ("complex targets of buffered rows", lambda t: t.update_targets(
        buffered_unstored(t), [1.0, 1j], None, None, False),
     ValueError, "^The target holds complex numbers, which quilmarest does not take"),
    ("text targets for numbers", lambda t: t.update_targets(selected(t), ["x", "y", "x"], None, None,
                                                            False),
     ValueError, r"^The targets are text \(values such as 'x', 'y'\), but the stored targets are "
     r"numbers \(float64\)"),
    ("infinite targets", lambda t: t.update_targets(np.r_[selected(t, 1), buffered_unstored(t)],
                                                    [np.inf] * 3, None, None, False),
     ValueError, r"^The target has infinite values in 3 rows\.$"),
    ("targets of two columns", lambda t: t.update_targets(selected(t), np.ones((3, 2)), None, None,
                                                          False),
     ValueError, r"^replace: y must hold one target per sample id, got shape \(3, 2\)$"),
    ("replace an unknown id", lambda t: t._replace([10**9], y=[1.0]), ValueError, NOT_HELD),
    ("replace with complex features", lambda t: t._replace(selected(t), X=np.ones((3, 3)) * 1j),
     ValueError, COMPLEX.format("columns 'f0', 'f1', 'f2' hold")),
    ("replace with a column too many", lambda t: t.data_manager.replace(selected(t), X=np.ones((3, 4))),
     ValueError, r"^replace: X has 4 columns, the data has 3 features$"),
    ("replace with fewer rows", lambda t: t._replace(selected(t), X=np.ones((1, 3))),
     ValueError, "^Argument 'X' holds 1 row for 3 sample ids$"),
    ("filter returns None", lambda t: t.filter_out_samples(lambda *a: None, None, None, False),
     TypeError, "^filter_function must return a collection of sample ids, got NoneType$"),
    ("filter returns a number", lambda t: t.filter_out_samples(lambda ind, *a: len(ind), None, None,
                                                               False),
     TypeError, "^filter_function must return a collection of sample ids, got int$"),
    ("filter is not callable", lambda t: t.filter_out_samples([1, 2], None, None, False),
     TypeError, "^Argument 'filter_function' must be callable, got list$"),
]


def cases(table):
    return pytest.mark.parametrize("call, error, match", [case[1:] for case in table],
                                   ids=[case[0] for case in table])


def refused_without_change(target, state_of, call, error, match):
    before = state_of(target)
    with pytest.raises(error, match=match):
        call(target)
    assert state_of(target) == before


@cases(BAD_INPUT)
def test_bad_input_changes_nothing(built, call, error, match):
    refused_without_change(built, snapshot, call, error, match)


def test_good_input_still_goes_through(built):
    t = built
    # Ids the tree does not hold next to ones it does are left alone.
    ids = np.r_[selected(t, 2), buffered_unstored(t), 10**9]
    t.update_targets(ids, [7.0] * len(ids), None, None, False)
    buffer = t.blockfeed.buffer
    assert (np.asarray(buffer.y)[np.isin(buffer.ind, ids)] == 7.0).all()
    got = t.data_manager.get_by_index(selected(t, 2))
    assert (np.asarray(got.y) == 7.0).all()
    # A filter may give any iterable of ids, a generator included.
    t.filter_out_samples(lambda ind, *a: (i for i in ind[:1]), None, None, False)
    assert len(t.data_manager.get_removed()) > 1


# ---------------------------------------------------------------- the same through a service

@pytest.fixture(params=["sqlite", "hdf5", "memory"])
def service(request, tmp_path, monkeypatch):
    """A decision-tree classification service on each data manager, built from a data
    frame."""
    from quilmarest.data.common import TargetField
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "none.ini"))
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(2)
    df = pd.DataFrame({"a": rng.normal(size=900), "b": rng.normal(size=900),
                       "c": rng.choice(["x", "y"], size=900)})
    df["y"] = (df["a"] > 0).astype(int)
    s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")}, chunk_size=200,
                              data_tuning_params={"coreset_size": [40]},
                              coreset_params={"random_state": 0},
                              working_directory=str(tmp_path / "work"),
                              data_manager={"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5,
                                            "memory": DataManagerMemory}[request.param]())
    s.build_from_df(df, verbose=0)
    yield s
    s._cleanup()


def service_snapshot(s):
    t = s.trees[0]
    state = {"nodes": [(nd.node_id, nd.indexes.tolist(), nd.weights.tolist(), nd.dirty,
                        str(nd.n_represents))
                       for nd in [n for level in t.tree for n in level] + [t.buffer_node]]}
    rows = s.data_manager.get_by_index(np.arange(900), with_removed=True)
    order = np.argsort(rows.ind)
    state["rows"] = [np.asarray(f)[order].tolist() for f in rows[:3]]
    if t.blockfeed is not None and t.blockfeed.buffer is not None:
        state["buffer"] = [np.asarray(f).tolist() for f in t.blockfeed.buffer[:3]]
    state["categories"] = repr(s.data_manager._prep.categories)
    if isinstance(s.data_manager, DataManagerSqlite):
        state["database"] = database(s.data_manager)
    return repr(state)


def buffered_of(s, n=3):
    return np.asarray(s.trees[0].buffer_node.indexes[:n])


def stored_of(s, n=3):
    return np.asarray(s.trees[0].tree[0][0].indexes[:n])


SERVICE_BAD_INPUT = [
    ("unknown id", lambda s: s.update_targets([10**9], [1]), ValueError,
     "^Cannot update the targets of samples that are not sample ids of the service's data: "
     r"\[1000000000\]$"),
    ("fewer targets", lambda s: s.update_targets(stored_of(s), [1]),
     ValueError, "^Argument 'y' holds 1 value for 3 sample ids$"),
    ("no ids", lambda s: s.update_targets(None, [1]),
     TypeError, "^Argument 'indices' must be a collection of sample ids, got NoneType$"),
    ("features of an unknown id", lambda s: s.update_features([10**9], np.zeros((1, 2)), ["a", "b"]),
     ValueError, "^Cannot update the features of samples that are not sample ids of the "
     r"service's data: \[1000000000\]$"),
    ("fewer feature rows", lambda s: s.update_features(stored_of(s), np.zeros((1, 2)), ["a", "b"]),
     ValueError, "^Argument 'X' holds 1 row for 3 sample ids$"),
    ("filter returns None", lambda s: s.filter_out_samples(lambda *a: None),
     TypeError, "^filter_function must return a collection of sample ids, got NoneType$"),
    ("complex features as an array", lambda s: s.update_features(stored_of(s), np.full((3, 1), 5 + 7j),
                                                                 ["b"]),
     ValueError, COMPLEX.format("column 'b' holds")),
    ("complex features of buffered rows", lambda s: s.update_features(
        buffered_of(s), np.full(3, 5 + 7j), ["a"]),
     ValueError, COMPLEX.format("column 'a' holds")),
    ("complex features of every column", lambda s: s.update_features(
        np.r_[stored_of(s, 1), buffered_of(s, 1)], np.ones((2, 3), dtype=np.complex64)),
     ValueError, COMPLEX.format("columns 'a', 'b', 'c' hold")),
    ("infinite features as an array", lambda s: s.update_features(
        np.r_[stored_of(s, 1), buffered_of(s, 1)], np.full((2, 1), np.inf), ["a"]),
     ValueError, r"^Feature 'a' holds infinite values \(2 rows\)"),
    ("text in a numeric feature", lambda s: s.update_features(
        stored_of(s), np.array([["x", 1.0]] * 3, dtype=object), ["a", "b"]),
     ValueError, r"^Feature 'a' is numeric but holds values that are not numbers: \['x'\]\. "),
    ("a feature column too many", lambda s: s.update_features(stored_of(s), np.zeros((3, 4))),
     ValueError, "^4 feature columns given, the data has 3 features$"),
    ("an unknown feature name", lambda s: s.update_features(stored_of(s), np.zeros((3, 1)), ["q"]),
     ValueError, r"^Unknown feature names: \['q'\]"),
    ("features of a repeated id", lambda s: s.update_features(
        np.r_[stored_of(s, 2), stored_of(s, 1)], np.zeros((3, 1)), ["a"]),
     ValueError, "^update_features: the sample ids repeat$"),
    ("complex targets", lambda s: s.update_targets(buffered_of(s), np.full(3, 1 + 1j)),
     ValueError, "^The target holds complex numbers, which quilmarest does not take"),
]


@cases(SERVICE_BAD_INPUT)
def test_bad_input_to_a_service_changes_nothing(service, call, error, match):
    refused_without_change(service, service_snapshot, call, error, match)
