"""Kills and races on real saved services: a process killed at any file-system step of an
overriding save, a partial build or a removal leaves the earlier save loadable and equal, or
the new one complete; loads that race with overriding saves each get one whole service."""

import os
import shutil
import signal

import numpy as np
import pytest

from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .. import children
from . import persist_child
from .realdata import dtc_kwargs, frame


def fingerprint(s):
    X = frame(300, seed=3).drop(columns=["y"]).iloc[:30]
    c = s.get_coreset()
    return (tuple(np.sort(np.asarray(c["ind"])).tolist()),
            tuple(np.round(np.sort(c["w"]), 9).tolist()), tuple(s.predict(X).tolist()),
            int(s.get_max_level()))


@pytest.fixture(scope="module")
def saves(tmp_path_factory):
    """Two different saved services, a and b; (folder, fingerprint of a, of b)."""
    from sklearn.tree import DecisionTreeClassifier

    root = tmp_path_factory.mktemp("kills")
    config = root / "config.ini"
    config.write_text("")
    old = os.environ.get("QUILMAREST_CONFIG_FILE")
    os.environ["QUILMAREST_CONFIG_FILE"] = str(config)
    prints = []
    try:
        for name, seed, n in (("a", 3, 300), ("b", 4, 420)):
            s = CoresetTreeServiceDTC(**dtc_kwargs(root, chunk_size=100,
                                                   data_tuning_params={"coreset_size": [30]},
                                                   model_cls=DecisionTreeClassifier))
            s.build_from_df(frame(n, seed=seed), verbose=0)
            s.fit(max_depth=2 + seed % 2, random_state=0)
            s.save(str(root / "bases"), name=name, override=True)
            prints.append(fingerprint(s))
            s._cleanup()
        yield root, prints[0], prints[1]
    finally:
        if old is None:
            os.environ.pop("QUILMAREST_CONFIG_FILE", None)
        else:
            os.environ["QUILMAREST_CONFIG_FILE"] = old


@pytest.fixture
def in_root(saves, monkeypatch):
    root = saves[0]
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(root / "config.ini"))
    monkeypatch.chdir(root)
    return saves


def _target(root, label):
    folder = root / label
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(root / "bases" / "a", folder / "svc")
    return folder


def _check(folder, allowed):
    """The save in `folder` loads as one of `allowed`, and nothing of the killed process stays:
    its staging folder and its cache directory go with the next service there."""
    work = folder / "work"
    loaded = CoresetTreeServiceDTC.load(str(folder / "svc"), working_directory=str(work))
    try:
        assert fingerprint(loaded) in allowed
        assert sorted(os.listdir(folder)) == ["svc", "work"]
        assert os.listdir(work / ".quilmarest_cache") == [loaded._cache_dir.name]
    finally:
        loaded._cleanup()


MODES = {"overriding save": ("save", False), "overriding save without atomic exchange": ("save", True),
         "partial build": ("partial_build", False), "removal": ("remove", False)}


@pytest.mark.parametrize("mode", list(MODES))
def test_a_kill_at_any_step_leaves_the_earlier_save_or_the_new_one(in_root, mode):
    root, a, b = in_root
    what, no_exchange = MODES[mode]
    base_b = str(root / "bases" / "b")
    label = mode.replace(" ", "_")
    dry = _target(root, label + "_dry")
    code, steps = children.run(persist_child.run, what, base_b, str(dry), "svc", 0, no_exchange,
                               result_path=str(dry / "result"))
    assert code == 0 and steps > (20 if what == "save" else 0)
    os.remove(dry / "result")
    new = b if what == "save" else a
    _check(dry, {new})
    # every one of the last steps (where the new save takes the old one's place) and a spread
    # of the others
    points = sorted(set(range(1, steps + 1, max(1, steps // 8))) |
                    set(range(max(1, steps - 8), steps + 1)))
    running = []
    for point in points:
        folder = _target(root, f"{label}_{point}")
        running.append((folder, children.start(persist_child.run, what, base_b, str(folder),
                                               "svc", point, no_exchange,
                                               result_path=str(folder / "result"))))
    for folder, child in running:
        code, _ = children.finish(child, str(folder / "result"))
        assert code == -signal.SIGKILL
        _check(folder, {a, new})


def test_loads_racing_overriding_saves_each_get_one_whole_service(in_root):
    root, a, b = in_root
    folder = _target(root, "race")
    ready, stop, result = folder / "ready", folder / "stop", str(folder / "result")
    child = children.start(persist_child.save_repeatedly,
                           [str(root / "bases" / "a"), str(root / "bases" / "b")], str(folder),
                           "svc", str(ready), str(stop), result_path=result)
    try:
        children.appeared(str(ready), child, "the saving child's services")
        seen = []
        # every load runs while the child saves a and b in turn over the directory
        for _ in range(12):
            loaded = CoresetTreeServiceDTC.load(str(folder / "svc"),
                                                working_directory=str(folder / "reader"))
            try:
                seen.append(fingerprint(loaded))
            finally:
                loaded._cleanup()
            assert child.is_alive()
        stop.write_text("")
        code, saves = children.finish(child, result)
        assert code == 0 and saves >= 2
        assert set(seen) <= {a, b}
    finally:
        if child.is_alive():
            child.kill()
