"""Two services never share one SQLite database file: in one process and in two, a second
user of a file is refused with a clear error, and services that share a configured cache
directory get a database file each."""

import os
import signal
import time

import numpy as np
import pytest

from quilmarest.data import DataManagerSqlite
from quilmarest.data._owners import FileInUseError
from quilmarest.data.common import DMSchemaSqlite
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .. import children
from ..services.realdata import dtc_kwargs, frame
from .claim_child import hold_database


@pytest.fixture
def config(tmp_path, monkeypatch):
    path = tmp_path / "config.ini"
    path.write_text("")
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(path))
    monkeypatch.chdir(tmp_path)
    return path


def rows(seed, shift):
    df = frame(300, seed=seed)
    df["b"] += shift
    return df


def service(tmp_path, **kw):
    return CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, chunk_size=100,
                                              data_tuning_params={"coreset_size": [30]}, **kw))


def b_values(s):
    return np.asarray(s.get_coreset()["X"][:, 1], dtype=float)


def test_a_second_manager_on_a_file_in_use_is_refused_in_one_process(config, tmp_path):
    db = str(tmp_path / "shared.db")
    first = service(tmp_path, data_manager=DataManagerSqlite(DMSchemaSqlite(db_file=db)))
    first.build_from_df(rows(1, 0), verbose=0)
    with pytest.raises(FileInUseError, match=r"shared\.db is in use by another data manager "
                                             r"\(this process\)"):
        DataManagerSqlite(DMSchemaSqlite(db_file=db))
    # the first service keeps its own rows, and saves and loads them
    assert (np.abs(b_values(first)) < 100).all()
    loaded = CoresetTreeServiceDTC.load(first.save(str(tmp_path / "saves")))
    np.testing.assert_allclose(b_values(loaded), b_values(first))
    loaded._cleanup()
    first._cleanup()
    # once that service is gone the file is free again
    second = service(tmp_path, data_manager=DataManagerSqlite(DMSchemaSqlite(db_file=db)))
    second.build_from_df(rows(2, 1000), verbose=0)
    assert (b_values(second) > 500).all()
    second._cleanup()


def test_one_manager_is_not_given_to_two_services(config, tmp_path):
    manager = DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / "one.db")))
    first = service(tmp_path, data_manager=manager)
    with pytest.raises(ValueError, match="already belongs to another service"):
        service(tmp_path, data_manager=manager)
    first._cleanup()
    del first
    service(tmp_path, data_manager=manager)._cleanup()


def test_services_sharing_a_configured_cache_directory_keep_their_own_rows(config, tmp_path):
    shared = tmp_path / "shared_cache"
    config.write_text(f"[main]\ncache_dir = {shared}\n")
    a, b = service(tmp_path), service(tmp_path)
    try:
        assert a.data_manager.db_file != b.data_manager.db_file
        assert os.path.dirname(a.data_manager.db_file) == os.path.dirname(b.data_manager.db_file)
        a.build_from_df(rows(1, 0), verbose=0)
        b.build_from_df(rows(2, 1000), verbose=0)
        assert (np.abs(b_values(a)) < 100).all() and (b_values(b) > 500).all()
        la = CoresetTreeServiceDTC.load(a.save(str(tmp_path / "saves"), name="a", override=True))
        lb = CoresetTreeServiceDTC.load(b.save(str(tmp_path / "saves"), name="b", override=True))
        np.testing.assert_allclose(b_values(la), b_values(a))
        np.testing.assert_allclose(b_values(lb), b_values(b))
        la._cleanup()
        lb._cleanup()
    finally:
        a._cleanup()
        b._cleanup()


def _wait_for(path, seconds=60):
    for _ in range(int(seconds / 0.02)):
        if os.path.exists(path):
            return
        time.sleep(0.02)
    raise TimeoutError(path)


@pytest.mark.parametrize("ending", ["released", "killed"])
def test_a_file_held_by_another_process_is_refused_until_it_lets_go(config, tmp_path, ending):
    db = str(tmp_path / "shared.db")
    ready, release, result = tmp_path / "ready", tmp_path / "release", str(tmp_path / "result")
    child = children.start(hold_database, db, str(ready), str(release), result_path=result)
    try:
        _wait_for(ready)
        with pytest.raises(FileInUseError, match=rf"in use by another data manager \(process "
                                                 rf"{child.pid}\)"):
            service(tmp_path, data_manager=DataManagerSqlite(DMSchemaSqlite(db_file=db)))
        if ending == "released":
            release.write_text("")
            assert children.finish(child, result) == (0, True)
        else:
            os.kill(child.pid, signal.SIGKILL)
            assert children.finish(child, result)[0] == -signal.SIGKILL
    finally:
        if child.is_alive():
            child.kill()
    s = service(tmp_path, data_manager=DataManagerSqlite(DMSchemaSqlite(db_file=db)))
    s.build_from_df(rows(3, 0), verbose=0)
    assert len(b_values(s)) > 0
    s._cleanup()
