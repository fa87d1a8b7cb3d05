"""Relative paths a user gives (a data manager's file, its working directory, a service's
working directory, as arguments or configured) name the place they named when the manager or
the service was made: a later change of the current directory moves nothing."""

import os

import numpy as np
import pytest

from quilmarest.data import DataManagerHDF5, DataManagerMemory, DataManagerSqlite
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .persist_child import file_manager
from .realdata import dtc_kwargs, frame, total

SUFFIX = {"sqlite": "db", "hdf5": "h5"}
FILE_KEY = {"sqlite": "db_file", "hdf5": "h5_file"}
DEFAULT_FILE = {"sqlite": "quilmarest_samples.db", "hdf5": "quilmarest_samples.h5"}


@pytest.fixture
def places(tmp_path, monkeypatch):
    """Two folders, "home" (the current directory) and an empty "elsewhere"."""
    home, elsewhere = tmp_path / "home", tmp_path / "elsewhere"
    home.mkdir()
    elsewhere.mkdir()
    monkeypatch.chdir(home)
    return home, elsewhere


def service(tmp_path, made_services, **kw):
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, **kw))
    made_services.append(s)
    return s


def relative_manager(kind, named_by):
    if named_by == "file name":
        return file_manager(kind, f"rel.{SUFFIX[kind]}")
    cls = DataManagerSqlite if kind == "sqlite" else DataManagerHDF5
    return cls(working_directory="data")


@pytest.mark.parametrize("named_by", ["file name", "working directory"])
@pytest.mark.parametrize("moved", ["between builds", "before the first build"])
def test_a_relative_data_file_stays_where_the_manager_was_made(config, store, tmp_path, places,
                                                               monkeypatch, made_services,
                                                               named_by, moved):
    home, elsewhere = places
    df = frame(900)
    reference = service(tmp_path, made_services, data_manager=file_manager(
        store.name, str(tmp_path / f"reference.{SUFFIX[store.name]}")))
    reference.build_from_df(df.iloc[:600], verbose=0)
    reference.partial_build_from_df(df.iloc[600:], verbose=0)

    s = service(tmp_path, made_services, data_manager=relative_manager(store.name, named_by))
    if moved == "before the first build":
        monkeypatch.chdir(elsewhere)
    s.build_from_df(df.iloc[:600], verbose=0)
    monkeypatch.chdir(elsewhere)
    s.partial_build_from_df(df.iloc[600:], verbose=0)
    monkeypatch.chdir(home)

    coreset, wanted = s.get_coreset(), reference.get_coreset()
    assert total(s.trees[0]._get_tree_heads()) == 900
    np.testing.assert_array_equal(np.sort(coreset["ind"]), np.sort(wanted["ind"]))
    s.fit()
    X = df.drop(columns="y").iloc[:50]
    reference.fit()
    np.testing.assert_array_equal(s.predict(X), reference.predict(X))
    expected = home / ("rel." + SUFFIX[store.name] if named_by == "file name"
                       else os.path.join("data", DEFAULT_FILE[store.name]))
    assert expected.is_file() and os.listdir(elsewhere) == []
    assert os.fspath(getattr(s.data_manager, store.file_key)) == str(expected)


@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_a_relative_file_name_set_on_a_manager_is_taken_from_the_current_directory(
        places, manager):
    home, _ = places
    named = relative_manager(manager, "file name")
    in_folder = relative_manager(manager, "working directory")
    try:
        assert named.schema == type(named.schema)(**{FILE_KEY[manager]: str(
            home / f"rel.{SUFFIX[manager]}")})
        assert in_folder.working_directory == str(home / "data")
        assert getattr(in_folder, FILE_KEY[manager]) == str(home / "data" / DEFAULT_FILE[manager])
    finally:
        named.close()
        in_folder.close()
    if manager == "sqlite":
        dm = DataManagerSqlite()
        dm.db_file = "set.db"
        assert dm.db_file == str(home / "set.db")
        dm.close()


@pytest.mark.parametrize("manager", ["default", "memory"])
@pytest.mark.parametrize("given", ["argument", "configuration", "load argument"])
def test_a_relative_working_directory_holds_the_saves_made_without_a_path(
        config, tmp_path, monkeypatch, made_services, given, manager):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "elsewhere").mkdir()
    kw = {"data_manager": DataManagerMemory()} if manager == "memory" else {}
    if given == "configuration":
        config(working_directory="work")
        kw["working_directory"] = None
    else:
        kw["working_directory"] = "work" if given == "argument" else str(tmp_path / "first")
    s = service(tmp_path, made_services, **kw)
    df = frame(600)
    s.build_from_df(df, verbose=0)
    if given == "load argument":
        s = CoresetTreeServiceDTC.load(s.save(), working_directory="work")
        made_services.append(s)

    monkeypatch.chdir(tmp_path / "elsewhere")
    saved = s.save()
    assert os.listdir(tmp_path / "elsewhere") == []
    assert os.path.dirname(saved) == str(tmp_path / "work")
    assert s.working_directory == str(tmp_path / "work")
    loaded = CoresetTreeServiceDTC.load(saved)
    made_services.append(loaded)
    assert total(loaded.trees[0]._get_tree_heads()) == 600
