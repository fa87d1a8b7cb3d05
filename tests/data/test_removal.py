"""Removal of samples on real trees with the SQLite and HDF5 data managers (file and in-memory
stores): exact represented counts, removed rows gone from the store, and a removal record that
survives save, load and a partial build and is never undone by a bad id."""

import copy
import os
import sqlite3

import numpy as np
import pandas as pd
import pytest

from quilmarest.core.coreset.coreset_dtc import CoresetDTC
from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.core.tree.tree import CoresetTree
from quilmarest.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from quilmarest.data._hdf5 import DMSchemaHDF5
from quilmarest.data.common import DataParams, DMSchemaSqlite, TargetField
from quilmarest.data.manager import DataManagerHDF5
from quilmarest.data.sql import DataManagerSqlite

N, CHUNK = 2000, 250

KINDS = {
    "kmeans": dict(coreset_cls=CoresetKMeans, sample_params=CoresetSampleParams(coreset_size=40),
                   coreset_params={"algorithm": "lightweight", "k": 3, "random_state": 0}),
    "classification": dict(coreset_cls=CoresetDTC,
                           sample_params=CoresetSampleParamsClassification(coreset_size=40),
                           coreset_params={"random_state": 0}),
}


def frame(n, seed):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a", "b", "c"])
    df["y"] = (df["a"] > 0).astype(int) + (df["b"] > 1)
    return df


MANAGERS = {"sqlite": (DataManagerSqlite, DMSchemaSqlite), "hdf5": (DataManagerHDF5, DMSchemaHDF5)}


def make_dm(in_memory, workdir, manager="sqlite"):
    cls, schema_cls = MANAGERS[manager]
    return cls(schema_cls(in_memory=in_memory), working_directory=str(workdir),
               data_params=DataParams(target=TargetField("y")))


def make_tree(kind, purpose, dm, tree_data=None):
    kw = copy.deepcopy(KINDS[kind])
    return CoresetTree(chunk_size=CHUNK, data_manager=dm, optimized_for=purpose,
                       tree_data=tree_data, **kw)


def total(n_represents):
    return sum(n_represents.values()) if isinstance(n_represents, dict) else n_represents


def root_count(t):
    return t.tree[-1][0].n_represents


def rows_in_db(path, ids):
    con = sqlite3.connect(path)
    try:
        found = con.execute(f'SELECT "index" FROM samples WHERE "index" IN '
                            f'({",".join("?" * len(ids))})', [int(i) for i in ids]).fetchall()
        n = con.execute("SELECT COUNT(*) FROM samples").fetchone()[0]
    finally:
        con.close()
    return [r[0] for r in found], n


def rows_in_h5(path, ids):
    import h5py

    with h5py.File(path, "r") as f:
        stored = f["rows/ind/m"][...]
    return sorted(set(stored.tolist()) & set(int(i) for i in ids)), len(stored)


def rows_in_saved(save_dir, schema, ids):
    """(ids found, rows) of a saved copy of the store."""
    if "h5_file" in schema:
        return rows_in_h5(save_dir / schema["h5_file"], ids)
    return rows_in_db(save_dir / schema["db_file"], ids)


def rows_of(dm, ids):
    """(ids found, rows) of the manager's own store."""
    if isinstance(dm, DataManagerHDF5) or dm.in_memory:
        ind = dm.get_by_index(None).ind
        return sorted(set(ind.tolist()) & set(int(i) for i in ids)), len(ind)
    dm.commit()
    return rows_in_db(dm.db_file, ids)


@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
@pytest.mark.parametrize("in_memory", [False, True], ids=["file", "memory"])
@pytest.mark.parametrize("purpose", ["training", "cleaning"])
@pytest.mark.parametrize("kind", ["kmeans", "classification"])
def test_removal_is_exact_and_stays(tmp_path, kind, purpose, in_memory, manager):
    per_class = kind == "classification"
    dm = make_dm(in_memory, tmp_path / "w1", manager)
    df = frame(N, 0)
    t = make_tree(kind, purpose, dm)
    t.build(dm.init_and_preprocess([df]))
    before = root_count(t)
    assert total(before) == N
    # five samples selected into leaves
    rem = np.concatenate([t.tree[0][0].indexes[:3], t.tree[0][5].indexes[:2]])
    t.remove_samples(rem, None, None, False)
    after = root_count(t)
    assert total(after) == N - 5
    if per_class:
        lost = df.loc[rem, "y"].value_counts().to_dict()
        assert after == {c: before[c] - lost.get(c, 0) for c in before}
    assert rows_of(dm, rem)[0] == []
    coreset = t.get_coreset(level=0)
    assert total(coreset["n_represents"]) == N - 5 and not np.isin(coreset["ind"], rem).any()

    # saved: the copy of the store has no removed row either
    save_dir = tmp_path / "saved"
    save_dir.mkdir()
    schema = dm.save(str(save_dir))
    found, n_saved = rows_in_saved(save_dir, schema, rem)
    assert found == [] and n_saved == rows_of(dm, [])[1]
    tree_data = copy.deepcopy(t.get_tree_data())
    dm.close()

    # loaded: same counts, same removal record, rows still absent
    cls = type(dm)
    dm2 = cls.load(cls.schema_cls(**schema), working_directory=str(tmp_path / "w2"),
                   load_dir=str(save_dir))
    t2 = make_tree(kind, purpose, dm2, tree_data=tree_data)
    assert root_count(t2) == after
    assert sorted(dm2.get_removed()) == sorted(rem)
    assert dm2.get_by_index(rem).ind.size == 0

    # a partial build after the load adds rows with new ids and keeps the removal
    more = frame(2 * CHUNK, 1)
    batches = list(dm2.init_and_preprocess([more]))
    assert batches[0].ind.tolist() == list(range(N, N + len(more)))
    t2.partial_build(iter(batches))
    assert sum(total(v) for v in t2._get_tree_heads().values()) == N - 5 + len(more)
    assert rows_of(dm2, rem)[0] == []
    coreset = t2.get_coreset(level=0)
    assert not np.isin(coreset["ind"], rem).any()

    # a second removal with a bad id is refused and changes nothing
    n_rows = rows_of(dm2, [])[1]
    removed = sorted(dm2.get_removed())
    counts = t2._get_tree_heads()
    with pytest.raises(ValueError, match="Sample ids to remove must be integers"):
        t2.remove_samples(np.array(["abc"], dtype=object), None, None, False)
    assert sorted(dm2.get_removed()) == removed and dm2.get_removed().dtype.kind == "i"
    assert t2._get_tree_heads() == counts and rows_of(dm2, [])[1] == n_rows
    assert not np.isin(t2.get_coreset(level=0)["ind"], rem).any()
    dm2.close()


@pytest.mark.parametrize("bad", [[1.5], [np.nan], [True], ["1", 2]])
@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_removal_ids_of_the_wrong_kind_are_refused(tmp_path, bad, manager):
    dm = make_dm(True, tmp_path, manager)
    list(dm.init_and_preprocess([frame(10, 0)]))
    dm.save_selected_samples_async(next(dm.init_and_preprocess([frame(5, 1)])), None, "n")
    with pytest.raises(ValueError, match="Sample ids to remove"):
        dm.remove(np.array(bad, dtype=object))
    assert dm.get_removed().size == 0 and len(dm.get_by_index(np.arange(20)).ind) == 5


@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_removal_before_anything_is_stored(tmp_path, manager):
    dm = make_dm(False, tmp_path, manager)
    dm.remove([4, 2])
    assert dm.get_removed().tolist() == [2, 4] and dm.get_by_index([2]).ind.size == 0


@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_text_ids_stay_text(tmp_path, manager):
    cls, schema_cls = MANAGERS[manager]
    dm = cls(schema_cls(in_memory=True), working_directory=str(tmp_path),
             data_params=DataParams(target=TargetField("y"), index="key"))
    df = frame(4, 0).assign(key=["a", "b", "c", "d"])
    dm.save_selected_samples_async(next(dm.init_and_preprocess([df])), None, "n")
    with pytest.raises(ValueError, match="must be text like the stored sample ids"):
        dm.remove([3])
    dm.remove(["b"])
    assert sorted(dm.get_by_index(["a", "b", "c"]).ind) == ["a", "c"]
    assert dm.get_removed().tolist() == ["b"]


@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_saved_directory_without_state_file_is_refused(tmp_path, manager):
    dm = make_dm(False, tmp_path / "w", manager)
    dm.save_selected_samples_async(next(dm.init_and_preprocess([frame(10, 0)])), None, "n")
    dm.remove([1, 2])
    save_dir = tmp_path / "saved"
    save_dir.mkdir()
    schema = dm.save(str(save_dir))
    os.remove(save_dir / "data_manager_state.npz")
    cls = type(dm)
    with pytest.raises(ValueError, match="state file 'data_manager_state.npz' is missing"):
        cls.load(cls.schema_cls(**schema), working_directory=str(tmp_path / "w2"),
                 load_dir=str(save_dir))
    # the copy of the store itself never held the removed rows
    assert rows_in_saved(save_dir, schema, [1, 2])[0] == []


@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_replace_refuses_unknown_and_removed_ids(tmp_path, manager):
    dm = make_dm(True, tmp_path, manager)
    batch = next(dm.init_and_preprocess([frame(10, 0)]))
    dm.save_selected_samples_async(batch, np.arange(5), "n")
    dm.remove([0])
    with pytest.raises(ValueError, match=r"Unknown sample ids: \[99\]"):
        dm.replace([1, 99], y=[5, 5])
    with pytest.raises(ValueError, match="Cannot replace removed samples"):
        dm.replace([0], y=[5])
    with pytest.raises(ValueError, match="Sample ids to replace must be integers"):
        dm.replace(["a"], y=[5])
    with pytest.raises(ValueError, match="y has 1 rows for 2 sample ids"):
        dm.replace([1, 2], y=[5])
    # known but not stored (still buffered by a tree): skipped; stored: rewritten
    dm.replace([1, 7], y=[9, 9])
    assert dm.get_by_index([1]).y.tolist() == [9]
    assert dm.get_by_index([7]).ind.size == 0
