"""Columns the package names beside the user's. The samples table's own columns (features
"X_0", ..., target "y", props "prop_0", ...) take names the user's id column does not have, as
SQL compares names: ids named "y", "X_0", "Prop_1" or "rowid" are stored, served and updated
as ids on every road and manager, one tree and two, fresh, loaded and with rows waiting in the
buffer. A coreset written to a file names the columns it adds (ids, targets, weights) apart
from the user's: features named "y", "w" or "index" keep their values, and a file of a user
without such columns is laid out as before. Saves of the previous release go on."""

import shutil
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import DataManagerHDF5, DataManagerMemory, DataManagerSqlite
from quilmarest.data.common import IndexField, TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs

MANAGERS = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5, "memory": DataManagerMemory}


def rows(n, start, seed, id_name="key", features=("a", "b", "colour"), target="label"):
    """Rows `start` .. `start + n`: numbers, a text category and a 0/1 target named
    `target`, under the names `features`; ids (unlike the positions and the features) in a
    column `id_name` (None: none)."""
    rng = np.random.default_rng(seed)
    pos = np.arange(start, start + n)
    a, b = rng.normal(size=n), rng.normal(size=n)
    colour = rng.choice(["red", "green", "blue"], n)
    df = pd.DataFrame(dict(zip(features, (a, b, colour))), index=pd.RangeIndex(start, start + n))
    df[target] = ((a > 0) ^ (colour == "red")).astype(int)
    if id_name is not None:
        df.insert(1, id_name, 10**6 - 7 * pos)
    return df


def props_of(pos):
    """Two props per row, from its position."""
    pos = np.asarray(pos)
    return np.column_stack([pos * 0.5, pos % 3]).astype(float)


def feed(s, road, df, id_name, tmp_path, first=False):
    """Adds `df` by one road: a frame, a file (pickled), or arrays (the features as a frame,
    the ids and two props apart)."""
    if road == "frame":
        (s.build_from_df if first else s.partial_build_from_df)(df, verbose=0)
    elif road == "file":
        path = tmp_path / f"rows_{df.index[0]}.pkl"
        df.to_pickle(path)
        (s.build_from_file if first else s.partial_build_from_file)(
            str(path), reader_f=pd.read_pickle, verbose=0)
    else:
        (s.build if first else s.partial_build)(
            df[["a", "b", "colour"]], df["label"].to_numpy(), indices=df[id_name].to_numpy(),
            props=props_of(df.index), verbose=0)


def check_rows(svc, given, id_name, road, features=("a", "b", "colour")):
    """Every tree's coreset, the cleaning samples and the stored rows are those of `given`
    (the rows not removed, with their current targets) by id: no id is served as a feature,
    a target or a prop, nor a feature as an id. Returns how many rows are stored."""
    by_id = given.set_index(id_name)
    numbers = list(features[:2])
    for tree_idx in range(len(svc.trees)):
        c = svc.get_coreset(level=0, tree_idx=tree_idx, as_df=True)
        ind = np.asarray(c["ind"])
        assert len(set(ind.tolist())) == len(ind) > 20
        assert set(ind.tolist()) <= set(by_id.index.tolist())
        want = by_id.loc[ind]
        assert list(c["X"].columns) == list(features)
        np.testing.assert_array_equal(c["X"][numbers].to_numpy(float), want[numbers].to_numpy())
        assert c["X"][features[2]].astype(str).tolist() == want[features[2]].tolist()
        assert np.asarray(c["y"]).tolist() == want["label"].tolist()
    clean = svc.get_cleaning_samples(size=15, ignore_seen_samples=False)
    assert np.asarray(clean["y"]).tolist() == by_id.loc[clean["idx"], "label"].tolist()
    np.testing.assert_array_equal(np.asarray(clean["X"])[:, :2].astype(float),
                                  by_id.loc[clean["idx"], numbers].to_numpy())
    stored = svc.data_manager.get_by_index(by_id.index.to_numpy(), with_props=road == "arrays")
    ind = np.asarray(stored.ind)
    assert len(ind) and set(ind.tolist()) <= set(by_id.index.tolist())
    at = by_id.loc[ind]
    np.testing.assert_array_equal(np.asarray(stored.X)[:, :2].astype(float),
                                  at[numbers].to_numpy())
    assert np.asarray(stored.y).tolist() == at["label"].tolist()
    if road == "arrays":
        np.testing.assert_array_equal(np.asarray(stored.props, dtype=float),
                                      props_of(at["_pos"]))
    return len(ind)


# ids named like the samples table's columns in either case (props come on the arrays road),
# like a coreset's weights and SQLite's name of a row's number
ID_CASES = [(name, "frame") for name in ("y", "Y", "X_0", "x_2", "w", "rowid")] + \
    [(name, "arrays") for name in ("prop_0", "Prop_1", "X_1", "y")] + \
    [(name, "file") for name in ("y", "X_0")]


@pytest.mark.parametrize("id_name,road", ID_CASES)
def test_ids_named_like_the_samples_tables_columns_are_ids(any_manager, id_name, road,
                                                           tmp_path, made_services):
    given = pd.concat([rows(500, 0, 1, id_name), rows(150, 500, 2, id_name),
                       rows(170, 650, 3, id_name)])
    given["_pos"] = given.index
    parts = [given.iloc[:500], given.iloc[500:650], given.iloc[650:]]
    s = CoresetTreeServiceDTC(data_manager=MANAGERS[any_manager](), **dtc_kwargs(
        tmp_path, optimized_for=["training", "cleaning"],
        data_params={"target": TargetField("label"), "index": IndexField(id_name)}))
    made_services.append(s)
    feed(s, road, parts[0].drop(columns="_pos"), id_name, tmp_path, first=True)
    assert len(s.trees[0].buffer_node.build_indexes) == 100
    assert check_rows(s, parts[0], id_name, road) > 100
    feed(s, road, parts[1].drop(columns="_pos"), id_name, tmp_path)
    # targets updated and samples removed by their ids
    ids = parts[0][id_name].to_numpy()
    s.update_targets(ids[10:15], 1 - parts[0]["label"].to_numpy()[10:15])
    s.remove_samples(ids[20:25])
    kept = pd.concat(parts[:2])
    kept.loc[kept.index[10:15], "label"] = 1 - kept["label"].iloc[10:15]
    kept = kept.drop(index=kept.index[20:25])
    assert check_rows(s, kept, id_name, road) > 100
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")),
                                        working_directory=str(tmp_path / "loaded"))
    made_services.append(loaded)
    everything = pd.concat([kept, parts[2]])
    for svc in (s, loaded):
        feed(svc, road, parts[2].drop(columns="_pos"), id_name, tmp_path)
        assert svc.trees[0].buffer_node is not None
        assert check_rows(svc, everything, id_name, road) > 100


# ---------------------------------------------------------------- coresets written to a file

# (features, target, stage, with_index, columns the file holds; "*" stands for the auto
# stage's columns of the features)
FILE_CASES = {
    "features y and w": (("a", "y", "w"), "label", "user", False,
                         ["a", "y", "w", "y_2", "w_2"]),
    "features y and w, ids": (("a", "y", "w"), "label", "user", True,
                              ["index", "a", "y", "w", "y_2", "w_2"]),
    "raw features index, y_2 and w, ids": (
        ("index", "y_2", "w"), "label", "original", True,
        ["index_2", "index", "y_2", "w", "label", "y", "w_2"]),
    # (SQL names the raw rows' id column apart from "Index" too)
    "raw feature Index, ids": (("Index", "y", "w"), "label", "original", True,
                               ["index", "Index", "y", "w", "label", "y_2", "w_2"]),
    "raw feature w, target y": (("a", "w", "colour"), "y", "original", False,
                                ["a", "w", "colour", "y", "w_2"]),
    "raw target w": (("a", "b", "colour"), "w", "original", False,
                     ["a", "b", "colour", "w", "y", "w_2"]),
    "auto, feature y, ids": (("a", "y", "colour"), "label", "auto", True,
                             ["*", "y_2", "w"]),
    # a user without such columns: laid out as before
    "plain": (("a", "b", "colour"), "y", "user", True, ["index", "a", "b", "colour", "y", "w"]),
    "plain raw": (("a", "b", "colour"), "y", "original", False, ["a", "b", "colour", "y", "w"]),
}


def same_values(written, given):
    """A column read back from a file holds `given` (numbers as numbers, text as text)."""
    given = pd.Series(np.asarray(given))
    if given.dtype.kind in "biuf":
        np.testing.assert_allclose(written.to_numpy(float), given.to_numpy(float))
    else:
        assert written.astype(str).tolist() == given.astype(str).tolist()


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
@pytest.mark.parametrize("case", list(FILE_CASES))
def test_a_written_coreset_keeps_the_users_columns(any_manager, case, suffix, tmp_path,
                                                   made_services):
    """The file holds the user's columns with their values and the coreset's ids, targets
    and weights under the names of the table, for both trees, with rows in the buffer and
    after a load."""
    features, target, stage, with_index, columns = FILE_CASES[case]
    given = pd.concat([rows(500, 0, 1, None, features, target),
                       rows(150, 500, 2, None, features, target)])
    s = CoresetTreeServiceDTC(data_manager=MANAGERS[any_manager](), **dtc_kwargs(
        tmp_path, optimized_for=["training", "cleaning"],
        data_params={"target": TargetField(target), "save_orig": True}))
    made_services.append(s)
    s.build_from_df(given.iloc[:500], verbose=0)
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")),
                                        working_directory=str(tmp_path / "loaded"))
    made_services.append(loaded)
    for n, svc in enumerate((s, loaded)):
        if n:
            svc.partial_build_from_df(given.iloc[500:], verbose=0)
        for tree_idx in (0, 1):
            path = tmp_path / f"coreset_{n}_{tree_idx}{suffix}"
            c = svc.get_coreset(tree_idx=tree_idx, preprocessing_stage=stage,
                                with_index=with_index, as_df=True, save_path=str(path))
            written = pd.read_parquet(path) if suffix == ".parquet" else pd.read_csv(path)
            want = [*c["features_out"], *columns[1:]] if columns[0] == "*" else columns
            assert list(written.columns) == want
            ind = np.asarray(c["ind"])
            same_values(written[want[-1]], c["w"])
            same_values(written[want[-2]], c["y"])
            if with_index:
                same_values(written[want[0]], ind)
            for name in c["X"].columns:
                same_values(written[name], c["X"][name])
            # the user's columns named like the table's: their own values
            for name in {"y", "w", "index", "Index", "y_2"} & set(features):
                same_values(written[name], given.loc[ind, name])


# ---------------------------------------------------------------- saves of the previous release

SAVED = Path(__file__).parent / "saved_previous_format" / "package_column_names"
# the id column of each save (SQLite took no id column named like its own)
SAVED_IDS = {"sqlite": "key", "hdf5": "y", "memory": "y"}
SAVED_FEATURES = ("a", "w", "colour")


def make_previous_saves(folder):
    """Makes the saves in SAVED, run by the previous release: two trees, raw rows kept, a
    feature "w", ids in the column SAVED_IDS, 100 rows in the buffer."""
    for name, cls in MANAGERS.items():
        s = CoresetTreeServiceDTC(
            data_manager=cls(), optimized_for=["training", "cleaning"],
            data_params={"target": TargetField("label"), "index": IndexField(SAVED_IDS[name]),
                         "save_orig": True},
            chunk_size=200, data_tuning_params={"coreset_size": [60]},
            coreset_params={"random_state": 0}, working_directory=f"{folder}/work_{name}")
        s.build_from_df(rows(500, 0, 1, SAVED_IDS[name], SAVED_FEATURES), verbose=0)
        s.save(f"{folder}/{name}")
        s._cleanup()


@pytest.mark.parametrize("name", list(MANAGERS))
def test_a_previous_save_goes_on_and_writes_the_users_columns(name, tmp_path, monkeypatch,
                                                              made_services):
    """Its samples table (in-memory and HDF5 saves hold ids named "y" beside the target's
    column "y") serves the ids, rows and targets it holds and takes new ones; a coreset it
    writes keeps the feature "w"."""
    monkeypatch.chdir(tmp_path)
    shutil.copytree(SAVED / name, tmp_path / "saved")
    s = CoresetTreeServiceDTC.load(str(tmp_path / "saved"),
                                   working_directory=str(tmp_path / "w"))
    made_services.append(s)
    id_name = SAVED_IDS[name]
    given = pd.concat([rows(500, 0, 1, id_name, SAVED_FEATURES),
                       rows(150, 500, 2, id_name, SAVED_FEATURES)])
    assert len(s.trees[0].buffer_node.build_indexes) == 100
    assert check_rows(s, given.iloc[:500], id_name, "frame", SAVED_FEATURES) > 100
    s.partial_build_from_df(given.iloc[500:], verbose=0)
    s.update_targets(given[id_name].to_numpy()[:5], 1 - given["label"].to_numpy()[:5])
    given.loc[given.index[:5], "label"] = 1 - given["label"].iloc[:5]
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "again")),
                                        working_directory=str(tmp_path / "w2"))
    made_services.append(loaded)
    for n, svc in enumerate((s, loaded)):
        assert check_rows(svc, given, id_name, "frame", SAVED_FEATURES) > 100
        for stage, columns in (("user", ["index", "a", "w", "colour", "y", "w_2"]),
                               ("original", ["index", "a", "w", "colour", "label", "y", "w_2"])):
            path = tmp_path / f"coreset_{n}_{stage}.csv"
            c = svc.get_coreset(tree_idx=1, preprocessing_stage=stage, with_index=True,
                                save_path=str(path))
            written = pd.read_csv(path)
            assert list(written.columns) == columns
            by_id = given.set_index(id_name).loc[np.asarray(c["ind"])]
            assert written["index"].tolist() == np.asarray(c["ind"]).tolist()
            np.testing.assert_allclose(written["w"], by_id["w"])
            np.testing.assert_allclose(written["w_2"], c["w"])
            assert written["y"].tolist() == by_id["label"].tolist()
