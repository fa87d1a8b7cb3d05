"""Seen marks of a service whose integer ids lie at the edges of int64 (its bottom, 2**53 and
2**62 where a float cannot tell neighbours apart, its top): the cleaning query marks exactly
the ids it returned on every tree, negative ids too, on every data manager, one tree or two,
fresh or loaded from a save, with rows in the buffer; the service's set_seen_indication marks
and unmarks every id it took in; services saved by the earlier release (seen_big_ids/: 450
rows of the test frame, chunks of 100 rows, ids from 2**53 and up to 2**63 - 1, one query of
30 samples) load, and their marks hide what the earlier release hid."""

import json
import shutil
from pathlib import Path

import numpy as np
import pytest

from quilmarest.data import DataManagerHDF5, DataManagerMemory, DataManagerSqlite
from quilmarest.data.common import IndexField, TargetField
from quilmarest.services.coreset_tree._queries import _candidate_ids
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import frame

I64_MIN, I64_MAX = -2**63, 2**63 - 1
EDGE_IDS = np.r_[I64_MIN + np.arange(150), 2**53 + np.arange(150), 2**62 + np.arange(150),
                 I64_MAX - 149 + np.arange(150)].astype(np.int64)
MANAGERS = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5, "memory": DataManagerMemory}
PURPOSES = {"one tree": ["training"], "two trees": ["training", "cleaning"]}
SAVED = Path(__file__).parent / "saved_previous_format" / "seen_big_ids"


@pytest.fixture
def services(config, tmp_path, made_services):
    def make(manager, purposes):
        df = frame(len(EDGE_IDS), seed=4)
        df["id"] = EDGE_IDS
        s = CoresetTreeServiceDTC(
            data_manager=MANAGERS[manager](), optimized_for=PURPOSES[purposes],
            data_params={"target": TargetField("y"), "index": IndexField("id")},
            data_tuning_params={"coreset_size": [30]}, chunk_size=110,
            coreset_params={"random_state": 0}, working_directory=str(tmp_path / "work"))
        made_services.append(s)
        s.build_from_df(df, verbose=0)
        return s

    def reload(s, name="again"):
        back = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves"), name=name,
                                                 override=True),
                                          working_directory=str(tmp_path / name))
        made_services.append(back)
        return back

    make.reload = reload
    return make


def cleaning_tree(s):
    return s.trees[s._cleaning_tree_idx()]


def marks(tree):
    store = np.asarray(tree.seen_cleaning_samples)
    assert store.dtype == np.int64
    return set(store.tolist())


@pytest.mark.parametrize("purposes", PURPOSES)
@pytest.mark.parametrize("manager", MANAGERS)
@pytest.mark.parametrize("state", ["fresh", "loaded"])
def test_cleaning_marks_exactly_the_returned_ids(services, manager, purposes, state):
    s = services(manager, purposes)
    assert sum(cleaning_tree(s).buffer_node.n_represents.values()) == 50  # rows in the buffer
    held = set(_candidate_ids(cleaning_tree(s)).tolist())
    first = s.get_cleaning_samples(size=30)["idx"].tolist()
    assert len(set(first)) == 30
    # ids of each of the four ranges, negative ones too
    assert {int(np.searchsorted(EDGE_IDS, v)) // 150 for v in first} == {0, 1, 2, 3}
    if state == "loaded":
        s = services.reload(s)
    for tree in s.trees:
        assert marks(tree) == set(first)
    assert len(held - marks(cleaning_tree(s))) == len(held) - 30
    second = s.get_cleaning_samples(size=30)["idx"].tolist()
    assert len(set(second)) == 30 and not set(second) & set(first)
    for tree in services.reload(s, "last").trees:
        assert marks(tree) == set(first) | set(second)


@pytest.mark.parametrize("manager", MANAGERS)
def test_the_service_marks_and_unmarks_negative_ids_it_took_in(services, manager):
    s = services(manager, "two trees")
    ids = [I64_MIN, I64_MIN + 7, -2**63 + 149, 2**53 + 1]
    s.set_seen_indication(True, ids)
    for tree in s.trees:
        assert marks(tree) == set(ids)
    s.set_seen_indication(False, ids[1:3])
    for tree in s.trees:
        assert marks(tree) == {ids[0], ids[3]}
    # every id the negative ones stand for stays out of later queries
    s.set_seen_indication(True, EDGE_IDS[:150])
    got = s.get_cleaning_samples(size=40)["idx"]
    assert (got > 0).all() and len(got) == 40
    for tree in s.trees:
        assert marks(tree) == set(EDGE_IDS[:150].tolist()) | {ids[3]} | set(got.tolist())
    # ids it did not take in are refused as before, and the tree's own marking refuses negatives
    with pytest.raises(ValueError, match=r"not sample ids of the service's data: \[-5\]"):
        s.set_seen_indication(True, [-5])
    with pytest.raises(ValueError, match="^Passed indices must be greater or equal to zero$"):
        s.trees[0].set_seen_indication(True, [I64_MIN])


def test_negative_ids_without_a_record_of_the_ids_are_refused(services, monkeypatch):
    s = services("memory", "two trees")
    monkeypatch.setattr(s.data_manager, "known_ids", lambda ids: None)
    with pytest.raises(ValueError, match="^Passed indices must be greater or equal to zero$"):
        s.set_seen_indication(True, [I64_MIN, 5])
    for tree in s.trees:
        assert not len(tree.seen_cleaning_samples)


def held_ids(tree):
    nodes = [n for level in tree.tree for n in level if n is not None] + [tree.buffer_node]
    return np.unique(np.concatenate([np.asarray(getattr(n, f)).ravel() for n in nodes
                                     if n is not None for f in ("indexes", "build_indexes")
                                     if getattr(n, f) is not None]))


@pytest.mark.parametrize("saved", ["sqlite_one_tree", "hdf5_two_trees", "memory_two_trees"])
def test_previous_saves_of_ids_past_2_53_load_and_hide_what_they_hid(config, saved, tmp_path,
                                                                   made_services):
    """The earlier release kept the marks as floats: ids from 2**53 on share a float with
    their neighbours, and those near 2**63 - 1 round to 2**63 (its own load then failed).
    Each mark stands for every id of the tree that rounds to it, as the earlier release's
    queries took it: none of the returned ids comes back, the count of unseen candidates is
    the one the saving service had."""
    expected = json.loads((SAVED / "expected.json").read_text())[saved]
    shutil.copytree(SAVED / saved, tmp_path / saved)
    s = CoresetTreeServiceDTC.load(str(tmp_path / saved), working_directory=str(tmp_path / "w"))
    made_services.append(s)
    returned = set(expected["returned"])
    assert len(s.trees) == len(expected["seen"])
    for tree, seen in zip(s.trees, expected["seen"]):
        assert returned <= marks(tree)
        assert marks(tree) & set(held_ids(tree).tolist()) == set(seen)
    tree = cleaning_tree(s)
    held = set(_candidate_ids(tree).tolist())
    unseen = held - marks(tree)
    got = s.get_cleaning_samples(size=len(unseen))["idx"].tolist()
    assert set(got) == unseen
    below = {v for v in returned if v < 2**62}
    assert below
    s.set_seen_indication(False, sorted(below))
    for tree in s.trees:
        assert not below & marks(tree) and returned - below <= marks(tree)
