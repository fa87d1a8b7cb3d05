"""A service used in a child process forked from the program that made it (`os.fork`, or a
multiprocessing "fork" pool whose tasks use a module-level service): the child's reads answer
what the parent had stored (same coreset, cleaning samples and predictions, a save as
complete as the parent's), every change of the stored rows is refused before anything is
written, nothing waits for the parent's threads, and the parent's files, locks and service stay
as they were and work on. Every child runs under a time limit: a hang fails."""

import multiprocessing
import os
import sys
from pathlib import Path

import numpy as np
import pytest

from quilmarest.data import DataManagerHDF5, DataManagerMemory, DataManagerSqlite, _owners
from quilmarest.data._hdf5 import DMSchemaHDF5
from quilmarest.data.common import DMSchemaSqlite
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .. import children
from .realdata import dtc_kwargs, frame

SQLITE = pytest.mark.parametrize("config", ["sqlite"], indirect=True)
THE_PARENTS = "belongs to its parent process"
# How long a child may take before it counts as hanging.
LIMIT = children.HANG_LIMIT

MANAGERS = ["sqlite file", "sqlite in memory", "hdf5 file", "hdf5 in memory", "memory"]


def manager(kind):
    """A data manager of `kind`; None for the configured default (an SQLite file)."""
    if kind.startswith("hdf5"):
        pytest.importorskip("h5py")
    return {"sqlite file": lambda: None,
            "sqlite in memory": lambda: DataManagerSqlite(DMSchemaSqlite(in_memory=True)),
            "hdf5 file": lambda: DataManagerHDF5(),
            "hdf5 in memory": lambda: DataManagerHDF5(DMSchemaHDF5(in_memory=True)),
            "memory": lambda: DataManagerMemory()}[kind]()


def service(tmp_path, kind, state):
    """A service on a data manager of `kind`, in `state`: built (the last rows wait in the
    buffer), built in parallel jobs, saved before the fork, or loaded from a save; its model
    trained, as a program trains before it hands work to children."""
    dm = manager(kind)
    kw = {} if dm is None else {"data_manager": dm}
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, **kw))
    s.build_from_df(frame(650), n_jobs=2 if state == "built in jobs" else None, verbose=0)
    if state == "saved":
        s.save(str(tmp_path / "parent_save"))
    if state == "loaded":
        saved = s.save(str(tmp_path / "parent_save"))
        s._cleanup()
        s = CoresetTreeServiceDTC.load(saved, working_directory=str(tmp_path / "loaded"))
    s.fit()
    return s


NEW_ROWS = frame(10, seed=3).drop(columns=["y"])


def coreset_of(s):
    c = s.get_coreset()
    return {"ind": np.asarray(c["ind"]).tolist(), "w": np.asarray(c["w"]).tolist()}


def predictions(s):
    return {"labels": np.asarray(s.predict(NEW_ROWS)).tolist(),
            "proba": np.asarray(s.predict_proba(NEW_ROWS)).tolist()}


def reads(s, save_to, plot_to=None):
    """What a program reads of a service: its coreset, cleaning samples, the predictions of
    its model and of a model trained on it anew, a save, the print-out (and with `plot_to`
    the plot)."""
    out = {"coreset": coreset_of(s)}
    out["cleaning"] = np.asarray(s.get_cleaning_samples(size=20)["idx"]).tolist()
    out["predicted"] = predictions(s)
    s.fit()
    out["trained here"] = predictions(s)
    out["saved"] = s.save(save_to)
    s.print()
    if plot_to is not None:
        out["plotted"] = os.path.isfile(s.plot(plot_to))
    return out


def changes(s):
    """Every change of the stored rows a program may ask for: (name, the call)."""
    ids = np.asarray(s.get_coreset()["ind"])[:3]
    tree = s.trees[0]
    return [
        ("partial_build_from_df", lambda: s.partial_build_from_df(
            frame(300, seed=1), verbose=0)),
        ("remove_samples", lambda: s.remove_samples(ids)),
        ("update_targets", lambda: s.update_targets(ids, np.ones(len(ids), dtype=int))),
        ("update_features", lambda: s.update_features(
            ids, np.zeros((len(ids), 2)), feature_names=["a", "b"])),
        ("filter_out_samples", lambda: s.filter_out_samples(lambda ind, X, y, props: ind[:2])),
    ], ("tree remove_samples", lambda: tree.remove_samples(ids, None, None, False))


def tries_changes(s):
    """{name: the error's type and text}, and the coreset after the service's refusals; the
    tree's own maintenance, which reaches the data manager, is tried last."""
    refused = {}
    by_service, by_tree = changes(s)

    def attempt(name, call):
        try:
            call()
            refused[name] = None
        except Exception as e:
            refused[name] = [type(e).__name__, str(e)]

    for name, call in by_service:
        attempt(name, call)
    after = coreset_of(s)
    attempt(*by_tree)
    return {"refused": refused, "coreset after": after}


def listing(folder):
    folder = Path(folder)
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def held_file(s):
    """The file the service's data manager holds (None in memory)."""
    claim = s.data_manager.__dict__.get("_file_claim")
    return None if claim is None else claim.path


def parent_is_whole(s, before):
    """The parent's folder, the claim of its file and its data are as they were, and it works
    on: it answers as before and grows."""
    assert listing(s._cache_dir) == before["files"]
    if before["held"] is not None:
        assert _owners.lock_held(before["held"] + _owners.LOCK_SUFFIX)
    assert coreset_of(s) == before["coreset"]
    n = len(s.data_manager.get_by_index(None).ind)
    s.partial_build_from_df(frame(300, seed=1), verbose=0)
    assert len(s.data_manager.get_by_index(None).ind) > n
    assert coreset_of(s)["w"]


def taken_before(s):
    return {"files": listing(s._cache_dir), "held": held_file(s), "coreset": coreset_of(s),
            "predicted": predictions(s)}


def same_predictions(seen, expected):
    assert seen["labels"] == expected["labels"]
    np.testing.assert_allclose(seen["proba"], expected["proba"], rtol=0, atol=1e-12)


# ---------------------------------------------------------------- os.fork


@SQLITE
@pytest.mark.parametrize("state", ["built", "built in jobs", "saved", "loaded"])
@pytest.mark.parametrize("kind", MANAGERS)
def test_a_forked_child_reads_its_parents_service_as_the_parent_does(config, tmp_path, kind,
                                                                       state, made_services):
    s = service(tmp_path, kind, state)
    made_services.append(s)
    before = taken_before(s)
    plot_to = str(tmp_path / "plots") if state == "built" else None
    seen = children.in_forked_child(lambda: reads(s, str(tmp_path / "child_save"), plot_to),
                                    str(tmp_path / "child.json"))
    # the child saw what the parent sees
    assert seen["coreset"] == before["coreset"]
    assert seen["cleaning"] == np.asarray(s.get_cleaning_samples(size=20)["idx"]).tolist()
    same_predictions(seen["predicted"], before["predicted"])
    same_predictions(seen["trained here"], before["predicted"])
    assert seen.get("plotted", True)
    # the child's save holds the parent's data
    loaded = CoresetTreeServiceDTC.load(seen["saved"], working_directory=str(tmp_path / "back"))
    made_services.append(loaded)
    assert coreset_of(loaded) == before["coreset"]
    parent_is_whole(s, before)


@SQLITE
@pytest.mark.parametrize("kind", MANAGERS)
def test_a_forked_child_is_refused_every_change_of_its_parents_data(config, tmp_path, kind,
                                                                   made_services):
    s = service(tmp_path, kind, "built")
    made_services.append(s)
    before = taken_before(s)
    seen = children.in_forked_child(lambda: tries_changes(s), str(tmp_path / "child.json"))
    for name, error in seen["refused"].items():
        assert error is not None, f"{name} was not refused"
        assert error[0] == "RuntimeError" and THE_PARENTS in error[1], (name, error)
    # refused before anything changed, in the child too
    assert seen["coreset after"] == before["coreset"]
    text = seen["refused"]["remove_samples"][1]
    assert text.startswith("remove_samples cannot run in this process")
    assert "CoresetTreeServiceDTC.load(" in text
    parent_is_whole(s, before)


@SQLITE
def test_a_forked_child_builds_and_changes_a_service_of_its_own(config, tmp_path, made_services):
    # the parent's worker pool ran its build: the child's builds in jobs get workers of its own
    s = service(tmp_path, "sqlite file", "built in jobs")
    made_services.append(s)
    before = taken_before(s)
    saved = s.save(str(tmp_path / "parent_save"))

    def own():
        mine = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path / "child"))
        mine.build_from_df(frame(1000, seed=5), n_jobs=2, verbose=0)
        mine.remove_samples(np.asarray(mine.get_coreset()["ind"])[:2])
        loaded = CoresetTreeServiceDTC.load(saved, working_directory=str(tmp_path / "child2"))
        loaded.partial_build_from_df(frame(600, seed=1), n_jobs=2, verbose=0)
        loaded.fit()
        return {"mine": len(coreset_of(mine)["w"]), "loaded grew": coreset_of(loaded)}

    seen = children.in_forked_child(own, str(tmp_path / "child.json"))
    assert seen["mine"] > 0 and seen["loaded grew"] != before["coreset"]
    parent_is_whole(s, before)


# ---------------------------------------------------------------- multiprocessing "fork" pool

# The module-level service the pool's tasks use, as a program's would be.
SERVICE = None


def pool_task(what):
    s = SERVICE
    if what == "coreset":
        return coreset_of(s)
    if what == "predict":
        inherited = predictions(s)
        s.fit()
        return [inherited, predictions(s)]
    try:
        s.remove_samples(np.asarray(s.get_coreset()["ind"])[:2])
    except RuntimeError as e:
        return str(e)
    return None


@SQLITE
@pytest.mark.parametrize("kind", MANAGERS)
def test_the_tasks_of_a_fork_pool_use_a_module_level_service(config, tmp_path, kind,
                                                           made_services, monkeypatch):
    s = service(tmp_path, kind, "built")
    made_services.append(s)
    monkeypatch.setattr(sys.modules[__name__], "SERVICE", s)
    before = taken_before(s)
    pool = multiprocessing.get_context("fork").Pool(2)
    try:
        seen = pool.map_async(pool_task, ["coreset", "predict", "remove"] * 2,
                              chunksize=1).get(timeout=LIMIT)
    except multiprocessing.TimeoutError:
        pytest.fail("the pool's tasks hung")
    finally:
        pool.terminate()
        pool.join()
    for coreset, predicted, refused in zip(seen[::3], seen[1::3], seen[2::3]):
        assert coreset == before["coreset"]
        for seen_predicted in predicted:
            same_predictions(seen_predicted, before["predicted"])
        assert refused is not None and THE_PARENTS in refused
    parent_is_whole(s, before)
