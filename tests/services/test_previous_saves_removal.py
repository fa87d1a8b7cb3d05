"""Removals and target updates on services saved by an earlier release count exactly: boolean
targets held as objects (Python's, NumPy's, or both in one target, which the stores kept as
text and bytes), and text ids without a UTF-8 form that the in-memory manager then held.
Each save: 400 rows of the test frame, chunks of 100 rows (the id save: 450 rows, 50 in the
buffer)."""

import shutil
from pathlib import Path

import numpy as np
import pytest

from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import frame

SAVED = Path(__file__).parent / "saved_previous_format"
BOOLEAN_SAVES = ["booleans_as_objects/sqlite_bool", "booleans_as_objects/sqlite_numpy",
                 "booleans_as_objects/memory_bool", "booleans_as_objects/memory_numpy",
                 "earlier_release_rows/mixed_booleans_sqlite",
                 "earlier_release_rows/mixed_booleans_memory"]


def loaded(saved, tmp_path, made_services):
    shutil.copytree(SAVED / saved, tmp_path / "saved")
    s = CoresetTreeServiceDTC.load(str(tmp_path / "saved"), working_directory=str(tmp_path / "w"))
    made_services.append(s)
    return s


def counted(s):
    """The rows the tree's heads represent, per class."""
    out = {}
    for counts in s.trees[0]._get_tree_heads().values():
        for k, n in counts.items():
            out[k] = out.get(k, 0) + n
    return {k: n for k, n in out.items() if n}


def tally(targets):
    out = {}
    for v in targets.values():
        out[v] = out.get(v, 0) + 1
    return out


@pytest.mark.parametrize("operation", ["remove", "update"])
@pytest.mark.parametrize("saved", BOOLEAN_SAVES)
def test_removals_and_updates_on_a_previous_save_of_object_booleans_count_exactly(
        config, saved, operation, tmp_path, made_services):
    s = loaded(saved, tmp_path, made_services)
    want = dict(enumerate(frame(400)["y"].astype(bool).tolist()))
    assert counted(s) == tally(want)
    for i in range(0, 400, 17):
        if operation == "remove":
            s.remove_samples([i])
            del want[i]
        else:
            s.update_targets([i], [not want[i]])
            want[i] = not want[i]
        assert counted(s) == tally(want), i
    coreset = s.get_coreset()
    assert coreset["n_represents"] == tally(want)
    assert [want[i] for i in coreset["ind"].tolist()] == np.asarray(coreset["y"]).tolist()
    s.fit()
    assert s.classes_.tolist() == [False, True]


# The ids of the id save: "r<row>", two of them with a lone surrogate (one in a leaf, one in
# the buffer).
IDS = [f"r{i}" for i in range(450)]
IDS[7], IDS[420] = "r7\udce9", "r420\udcff"


@pytest.mark.parametrize("operation", ["remove", "update"])
def test_removals_and_updates_of_ids_without_utf8_on_a_previous_save_count_exactly(
        config, operation, tmp_path, made_services):
    s = loaded("earlier_release_rows/surrogate_ids_memory", tmp_path, made_services)
    want = dict(zip(IDS, frame(450)["y"].tolist()))
    assert counted(s) == tally(want)
    for i in ["r7\udce9", "r420\udcff", "r425", "r8", "r3"]:
        if operation == "remove":
            s.remove_samples([i])
            del want[i]
        else:
            s.update_targets([i], [1 - want[i]])
            want[i] = 1 - want[i]
        assert counted(s) == tally(want), i
    with pytest.raises(ValueError, match="removed before" if operation == "remove"
                       else "not sample ids"):
        s.remove_samples(["r7\udce9" if operation == "remove" else "r7"])
    assert counted(s) == tally(want)
    coreset = s.get_coreset()
    assert coreset["n_represents"] == tally(want)
    assert [want[i] for i in coreset["ind"].tolist()] == np.asarray(coreset["y"]).tolist()
