"""Raw rows (`save_orig`) of columns named alike. Columns whose names differ only in case
("A" and "a") keep their own values on every manager (SQLite, which compares column names
regardless of case, stores one under a name of its own). A target given apart from the
features and named like one of them leaves the feature its name and values and is shown
under a free name ("A_2"); a target named otherwise keeps its name. Columns named by a
number or a boolean and by its text (0 and "0": features, the target, the ids) keep their own
labels and values. On every road and manager, one tree and two, fresh, with rows waiting in
the buffer and saved and loaded; saves of the previous release go on."""

import shutil
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import DataManagerHDF5, DataManagerMemory, DataManagerSqlite
from quilmarest.data.common import FeatureField, IndexField, TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs

MANAGERS = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5, "memory": DataManagerMemory}
FEATURES = ["A", "a", "Text", "when"]


def rows(n, start, seed):
    """Features of four kinds (floats, integers, text, date-times), two named alike but for
    the case, and 0/1 targets; ids from `start`."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "A": rng.normal(size=n),
        "a": rng.integers(-10**6, 10**6, n),
        "Text": rng.choice(["red", "green", "blue"], n).astype(object),
        "when": pd.Timestamp("2024-03-01") + pd.to_timedelta(rng.integers(0, 10**6, n), "s"),
    }, index=pd.RangeIndex(start, start + n))
    df["target"] = ((df["A"] > 0) ^ (df["Text"] == "red")).astype(int)
    return df


# name -> (how the target comes: in the frame or apart, as a frame or a series; its name;
# its column among the raw rows)
CASES = {
    "in the frame": ("frame", "y", "y"),
    "in the frame, named like a feature but for the case": ("frame", "TEXT", "TEXT"),
    "apart, a frame named like a feature": ("apart frame", "A", "A_2"),
    "apart, a series named like a feature": ("apart series", "a", "a_2"),
    "apart, named like a feature but for the case": ("apart series", "WHEN", "WHEN"),
}


def data_params(case):
    given, name, _ = CASES[case]
    params = {"save_orig": True}
    if given == "frame":
        params["target"] = TargetField(name)
    return params


def feed(s, case, road, df, tmp_path, first=False):
    """Adds `df` to `s` as the case gives its target, by a frame or by files (pickled)."""
    given, name, _ = CASES[case]
    X = df[FEATURES]
    if given == "frame":
        X, y = X.assign(**{name: df["target"]}), None
    elif given == "apart frame":
        y = pd.DataFrame({name: df["target"]})
    else:
        y = df["target"].rename(name)
    if road == "frame":
        (s.build_from_df if first else s.partial_build_from_df)(X, y, verbose=0)
        return
    path, target_path = tmp_path / f"X_{df.index[0]}.pkl", tmp_path / f"y_{df.index[0]}.pkl"
    X.to_pickle(path)
    if y is not None:
        (y.to_frame() if isinstance(y, pd.Series) else y).to_pickle(target_path)
    (s.build_from_file if first else s.partial_build_from_file)(
        str(path), None if y is None else str(target_path), reader_f=pd.read_pickle,
        verbose=0)


def plain(v):
    """A raw value as (kind, value), gaps as None."""
    if v is None or (isinstance(v, float) and np.isnan(v)):
        return None
    if isinstance(v, pd.Timestamp):
        return "time", v.isoformat()
    if isinstance(v, (int, np.integer)):
        return "int", int(v)
    if isinstance(v, (float, np.floating)):
        return "float", float(v)
    return type(v).__name__, v


def check_original(s, given, target_column, features=FEATURES):
    """Every tree's original-stage coreset holds the rows of `given` (by id): the features
    under their names with their values and types, the raw targets in `target_column`, as a
    frame and as an array. Returns how many rows were served."""
    served = 0
    for tree_idx in range(len(s.trees)):
        c = s.get_coreset(level=0, tree_idx=tree_idx, preprocessing_stage="original",
                          as_df=True)
        X, ind = c["X"], np.asarray(c["ind"])
        assert list(X.columns) == list(features) + [target_column]
        want = given.loc[ind]
        for name in features:
            assert [plain(v) for v in X[name]] == [plain(v) for v in want[name]], name
        assert X[target_column].astype(int).tolist() == want["target"].tolist()
        assert np.asarray(c["y"]).tolist() == want["target"].tolist()
        plain_array = s.get_coreset(level=0, tree_idx=tree_idx,
                                    preprocessing_stage="original")["X"]
        assert plain_array.shape == X.shape
        np.testing.assert_array_equal(plain_array[:, 1].astype(np.int64), want["a"])
        served += len(ind)
    return served


@pytest.fixture
def service(any_manager, tmp_path, made_services):
    """Makes classification services keeping raw rows on each data manager."""
    def make(**kw):
        s = CoresetTreeServiceDTC(data_manager=MANAGERS[any_manager](),
                                  **dtc_kwargs(tmp_path, **kw))
        made_services.append(s)
        return s

    make.manager = any_manager
    return make


@pytest.mark.parametrize("road,optimized_for", [("frame", "training"),
                                                ("frame", ["training", "cleaning"]),
                                                ("file", ["training", "cleaning"])])
@pytest.mark.parametrize("case", list(CASES))
def test_raw_columns_named_alike_keep_their_values(service, case, road, optimized_for,
                                                   tmp_path, made_services):
    parts = [rows(500, 0, 1), rows(100, 500, 2), rows(150, 600, 3)]
    given = pd.concat(parts)
    shown = CASES[case][2]
    s = service(data_params=data_params(case), optimized_for=optimized_for)
    feed(s, case, road, parts[0], tmp_path, first=True)
    assert len(s.trees[0].buffer_node.build_indexes) == 100
    assert check_original(s, given, shown) > 60
    # the rows that waited in the buffer go into a leaf, their raw rows with them
    feed(s, case, road, parts[1], tmp_path)
    check_original(s, given, shown)
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")),
                                        working_directory=str(tmp_path / "loaded"))
    made_services.append(loaded)
    for svc in (s, loaded):
        check_original(svc, given, shown)
        feed(svc, case, road, parts[2], tmp_path)
        assert check_original(svc, given, shown) > 60


@pytest.mark.parametrize("case", ["in the frame", "apart, a frame named like a feature"])
def test_a_written_original_coreset_keeps_the_users_columns(service, case, tmp_path):
    """The file holds the raw columns as served, then the targets and the weights."""
    shown = CASES[case][2]
    s = service(data_params=data_params(case))
    feed(s, case, "frame", rows(500, 0, 1), tmp_path, first=True)
    path = tmp_path / "coreset.csv"
    c = s.get_coreset(level=0, preprocessing_stage="original", as_df=True,
                      save_path=str(path))
    written = pd.read_csv(path)
    assert list(written.columns) == FEATURES + [shown] + (["y"] if shown != "y" else []) + ["w"]
    np.testing.assert_array_equal(written["a"], c["X"]["a"].astype(np.int64))
    np.testing.assert_array_equal(written["y"], np.asarray(c["y"]))


def served_through_save_and_more(s, feed_part, given, parts, shown, features, tmp_path,
                                 made_services):
    """`s` fed the first part, then saved and loaded; it and the loaded one fed the second:
    every stage serves the user's columns with the target as `shown`."""
    feed_part(s, given.loc[parts[0].index], first=True)
    assert check_original(s, given, shown, features) > 60
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")),
                                        working_directory=str(tmp_path / "loaded"))
    made_services.append(loaded)
    for svc in (s, loaded):
        feed_part(svc, given.loc[parts[1].index])
        assert check_original(svc, given, shown, features) > 60


def test_the_names_taken_apart_pass_over_the_users_own(service, tmp_path, made_services):
    """Features named as the free names would be ("a_2", "A_2") keep theirs and their
    values; the target apart named "A" comes as "A_3"."""
    features = ["A", "a", "a_2", "A_2"]
    parts = [rows(500, 0, 1), rows(100, 500, 2)]
    given = pd.concat(parts).rename(columns={"Text": "a_2", "when": "A_2"})
    s = service(data_params={"save_orig": True})

    def feed_apart(svc, df, first=False):
        (svc.build_from_df if first else svc.partial_build_from_df)(
            df[features], pd.DataFrame({"A": df["target"]}), verbose=0)

    served_through_save_and_more(s, feed_apart, given, parts, "A_3", features, tmp_path,
                                 made_services)


def test_a_feature_named_like_the_target_of_the_array_road(service, tmp_path, made_services):
    """Arrays name their target "y": a feature declared "y" keeps its values, so does "Y"."""
    features = ["A", "a", "y", "Y"]
    parts = [rows(500, 0, 1), rows(100, 500, 2)]
    given = pd.concat(parts).rename(columns={"Text": "y", "when": "Y"})
    given["Y"] = given["Y"].astype(np.int64) // 10**9
    s = service(data_params={"save_orig": True, "features": features})

    def feed_arrays(svc, df, first=False):
        (svc.build if first else svc.partial_build)(
            df[features].to_numpy(dtype=object), df["target"].to_numpy(),
            indices=df.index.to_numpy(), verbose=0)

    served_through_save_and_more(s, feed_arrays, given, parts, "y_2", features, tmp_path,
                                 made_services)


# ---------------------------------------------------------------- saves of the previous release

SAVED = Path(__file__).parent / "saved_previous_format" / "raw_target_named_like_a_feature"


def make_previous_saves(folder):
    """Makes the saves in SAVED, run by the previous release: a target apart named like a
    feature, two trees, 100 rows in the buffer (SQLite could not keep such raw rows)."""
    case = "apart, a frame named like a feature"
    for name in ("hdf5", "memory"):
        s = CoresetTreeServiceDTC(
            data_manager=MANAGERS[name](), optimized_for=["training", "cleaning"],
            data_params=data_params(case), chunk_size=200,
            data_tuning_params={"coreset_size": [60]}, coreset_params={"random_state": 0},
            working_directory=f"{folder}/work_{name}")
        feed(s, case, "frame", rows(500, 0, 1), folder, first=True)
        s.save(f"{folder}/{name}")
        s._cleanup()


@pytest.mark.parametrize("name", ["hdf5", "memory"])
def test_a_previous_save_serves_the_feature_and_the_target_apart(name, tmp_path,
                                                                 monkeypatch, made_services):
    monkeypatch.chdir(tmp_path)
    shutil.copytree(SAVED / name, tmp_path / "saved")
    s = CoresetTreeServiceDTC.load(str(tmp_path / "saved"),
                                   working_directory=str(tmp_path / "w"))
    made_services.append(s)
    case = "apart, a frame named like a feature"
    given = pd.concat([rows(500, 0, 1), rows(150, 500, 2)])
    assert len(s.trees[0].buffer_node.build_indexes) == 100
    assert check_original(s, given, "A_2") > 60
    feed(s, case, "frame", given.iloc[500:], tmp_path)
    assert check_original(s, given, "A_2") > 60
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "again")),
                                        working_directory=str(tmp_path / "w2"))
    made_services.append(loaded)
    assert check_original(loaded, given, "A_2") > 60


# ------------------------------------------------- columns named by a number and by its text

# name -> (feature labels, the target's label, the ids' column or None): labels that are one
# text in SQL (a number or a boolean beside its text), of features, of the target and of ids
LABELS = {
    "0 and '0', ids in a column 1 beside '1'": ([0, "0", "1", "colour"], "y", 1),
    "'1.5' and 1.5": (["1.5", 1.5, "colour"], "y", None),
    "True and 'True'": ([True, "True", "colour"], "y", None),
    "a target 0 beside a feature '0'": (["0", "colour"], 0, None),
    "a target '0' beside a feature 0": ([0, "colour"], "0", None),
}


def labelled_rows(case, n, start, seed):
    """Rows of the case's columns (floats, integers, text), 0/1 targets and ids from `start`
    (in the ids' column, or as the frame's index)."""
    features, target, ids = LABELS[case]
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(index=pd.RangeIndex(start, start + n))
    for j, name in enumerate(features):
        df[name] = (rng.choice(["red", "green"], n).astype(object) if name == "colour" else
                    rng.normal(size=n) if j % 2 == 0 else rng.integers(-10**6, 10**6, n))
    df[target] = rng.integers(0, 2, n)
    if ids is not None:
        df[ids] = df.index * 3 + 7
    return df


def check_labelled(s, given, case):
    """Every tree's original-stage coreset shows the case's columns under their own labels
    with their own values (as a frame and as an array); returns how many rows were served."""
    features, target, ids = LABELS[case]
    by_id = given if ids is None else given.set_index(ids, drop=False)
    served = 0
    for tree_idx in range(len(s.trees)):
        c = s.get_coreset(level=0, tree_idx=tree_idx, preprocessing_stage="original",
                          as_df=True)
        X, ind = c["X"], np.asarray(c["ind"])
        assert [(type(v), v) for v in X.columns] == \
            [(type(v), v) for v in features + [target]]
        want = by_id.loc[ind]
        for j, name in enumerate(features):
            assert [plain(v) for v in X.iloc[:, j]] == [plain(v) for v in want[name]], name
        assert X.iloc[:, -1].astype(int).tolist() == want[target].tolist()
        array = s.get_coreset(level=0, tree_idx=tree_idx, preprocessing_stage="original")["X"]
        assert [plain(v) for v in array[:, 1]] == [plain(v) for v in want[features[1]]]
        served += len(ind)
    return served


TWO = ["training", "cleaning"]


@pytest.mark.parametrize("case,road,optimized_for", [
    *[pytest.param(case, road, purposes, id=f"{case}-{road}-{len(purposes)} tree(s)")
      for case in LABELS for road, purposes in (("frame", ["training"]), ("frame", TWO),
                                                ("file", TWO))],
    # (arrays name their target "y", and take the ids apart)
    *[pytest.param(case, "arrays", TWO, id=f"{case}-arrays-2 tree(s)") for case in LABELS
      if LABELS[case][1] == "y" and LABELS[case][2] is None]])
def test_columns_named_by_a_number_and_by_its_text_keep_their_own(service, case, road,
                                                                  optimized_for, tmp_path,
                                                                  made_services):
    features, target, ids = LABELS[case]
    params = {"save_orig": True, "target": TargetField(target)}
    if ids is not None:
        params["index"] = IndexField(ids)
    if road == "arrays":
        params = {"save_orig": True, "features": [FeatureField(f) for f in features]}
    parts = [labelled_rows(case, 500, 0, 1), labelled_rows(case, 100, 500, 2),
             labelled_rows(case, 150, 600, 3)]
    given = pd.concat(parts)
    s = service(data_params=params, optimized_for=optimized_for)

    def add(svc, df, first=False):
        if road == "frame":
            (svc.build_from_df if first else svc.partial_build_from_df)(df, verbose=0)
            return
        if road == "arrays":
            (svc.build if first else svc.partial_build)(
                df[features].to_numpy(dtype=object), df[target].to_numpy(),
                indices=df.index.to_numpy(), verbose=0)
            return
        path = tmp_path / f"rows_{df.index[0]}.pkl"
        df.to_pickle(path)
        (svc.build_from_file if first else svc.partial_build_from_file)(
            str(path), reader_f=pd.read_pickle, verbose=0)

    add(s, parts[0], first=True)
    assert len(s.trees[0].buffer_node.build_indexes) == 100
    assert check_labelled(s, given, case) > 60
    add(s, parts[1])
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")),
                                        working_directory=str(tmp_path / "loaded"))
    made_services.append(loaded)
    for svc in (s, loaded):
        check_labelled(svc, given, case)
        add(svc, parts[2])
        assert check_labelled(svc, given, case) > 60
