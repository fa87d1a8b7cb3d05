"""Two services never share one data file (an SQLite database or an HDF5 file): in one process
and in two, a second user of a file is refused with a clear error, and services that share a
configured cache directory get a file each."""

import contextlib
import os
import re
import signal

import numpy as np
import pytest

from quilmarest.data._owners import FileInUseError
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .. import children
from .persist_child import file_manager, hold_file
from .realdata import dtc_kwargs, frame


def rows(seed, shift):
    df = frame(300, seed=seed)
    df["b"] += shift
    return df


def service(tmp_path, **kw):
    return CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, chunk_size=100,
                                              data_tuning_params={"coreset_size": [30]}, **kw))


def b_values(s):
    return np.asarray(s.get_coreset()["X"][:, 1], dtype=float)


@pytest.mark.parametrize("reached_by", ["its name", "a hard link"])
def test_a_second_manager_on_a_file_in_use_is_refused_in_one_process(config, store, tmp_path,
                                                                      reached_by):
    path = str(tmp_path / f"shared.{store.name}")
    first = service(tmp_path, data_manager=file_manager(store.name, path))
    first.build_from_df(rows(1, 0), verbose=0)
    other, under = path, ""
    if reached_by == "a hard link":
        other = str(tmp_path / f"link.{store.name}")
        os.link(path, other)
        under = rf" under the name .*shared\.{store.name}"
    with pytest.raises(FileInUseError, match=rf"{re.escape(os.path.basename(other))} is in use "
                                             rf"by another data manager \(this process\){under}"):
        file_manager(store.name, other)
    # the first service keeps its own rows, and saves and loads them
    assert (np.abs(b_values(first)) < 100).all()
    loaded = CoresetTreeServiceDTC.load(first.save(str(tmp_path / "saves")))
    np.testing.assert_allclose(b_values(loaded), b_values(first))
    loaded._cleanup()
    first._cleanup()
    # once that service is gone the file is free again
    second = service(tmp_path, data_manager=file_manager(store.name, other))
    second.build_from_df(rows(2, 1000), verbose=0)
    assert (b_values(second) > 500).all()
    second._cleanup()


def test_one_manager_is_not_given_to_two_services(config, store, tmp_path):
    manager = file_manager(store.name, str(tmp_path / "one"))
    first = service(tmp_path, data_manager=manager)
    with pytest.raises(ValueError, match="already belongs to another service"):
        service(tmp_path, data_manager=manager)
    first._cleanup()
    del first
    service(tmp_path, data_manager=manager)._cleanup()


def test_services_sharing_a_configured_cache_directory_keep_their_own_rows(config, store,
                                                                          tmp_path):
    config(cache_dir=str(tmp_path / "shared_cache"))
    a, b = service(tmp_path), service(tmp_path)
    try:
        files = [getattr(s.data_manager.schema, store.file_key) for s in (a, b)]
        assert files[0] != files[1]
        assert os.path.dirname(files[0]) == os.path.dirname(files[1]) == str(tmp_path /
                                                                            "shared_cache")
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


@contextlib.contextmanager
def _held_by_child(tmp_path, holder, *args):
    """A child process running `holder(*args, ready, release)`, once it holds its file: yields
    (child, release file, result path); the child is killed on the way out if still alive."""
    ready, release, result = tmp_path / "ready", tmp_path / "release", str(tmp_path / "result")
    child = children.start(holder, *args, str(ready), str(release), result_path=result)
    try:
        children.appeared(ready, child, "the hold of the file")
        yield child, release, result
    finally:
        if child.is_alive():
            child.kill()


@pytest.mark.parametrize("ending", ["released", "killed"])
def test_a_file_held_by_another_process_is_refused_until_it_lets_go(config, store, tmp_path,
                                                                   ending):
    path = str(tmp_path / f"shared.{store.name}")
    with _held_by_child(tmp_path, hold_file, store.name, path) as (child, release, result):
        with pytest.raises(FileInUseError, match=rf"in use by another data manager \(process "
                                                 rf"{child.pid}\)"):
            service(tmp_path, data_manager=file_manager(store.name, path))
        if ending == "released":
            release.write_text("")
            assert children.finish(child, result) == (0, True)
        else:
            os.kill(child.pid, signal.SIGKILL)
            assert children.finish(child, result)[0] == -signal.SIGKILL
    s = service(tmp_path, data_manager=file_manager(store.name, path))
    s.build_from_df(rows(3, 0), verbose=0)
    assert len(b_values(s)) > 0
    s._cleanup()


def _made_file(kind, path):
    """An existing data file of `kind` at `path`."""
    if kind == "sqlite":
        import sqlite3

        con = sqlite3.connect(path)
        con.execute("CREATE TABLE t (x)")
        con.close()
    else:
        import h5py

        h5py.File(path, "w").close()


def test_a_hard_link_to_a_file_another_process_holds_is_refused_naming_it(config, store,
                                                                          tmp_path):
    path = str(tmp_path / f"shared.{store.name}")
    _made_file(store.name, path)
    link = str(tmp_path / f"link.{store.name}")
    os.link(path, link)
    with _held_by_child(tmp_path, hold_file, store.name, path) as (child, release, result):
        with pytest.raises(FileInUseError, match=rf"link\.{store.name} is in use by another "
                                                 rf"data manager \(process {child.pid}\)"):
            file_manager(store.name, link)
        release.write_text("")
        assert children.finish(child, result) == (0, True)
    file_manager(store.name, link).close()


def test_an_hdf5_file_another_program_holds_is_refused_by_the_packages_own_error(config,
                                                                                 tmp_path):
    from .file_child import hold_raw_hdf5

    path = str(tmp_path / "held.h5")
    _made_file("hdf5", path)
    with _held_by_child(tmp_path, hold_raw_hdf5, path) as (child, release, result):
        s = service(tmp_path, data_manager=file_manager("hdf5", path))
        try:
            with pytest.raises(FileInUseError, match=r"held\.h5 is in use: another program "
                                                     r"holds its lock"):
                s.build_from_df(rows(1, 0), verbose=0)
        finally:
            s._cleanup()
        release.write_text("")
        assert children.finish(child, result) == (0, True)
