"""Fixtures shared by the data tests."""

import pytest

from quilmarest.data.common import DataParams, TargetField
from quilmarest.data.manager import DataManagerMemory
from quilmarest.data.sql import DataManagerSqlite


@pytest.fixture(params=["memory", "sqlite"])
def make_dm(request, tmp_path):
    made = []

    def make(**dp):
        dp.setdefault("target", TargetField("y"))
        params = DataParams(**dp)
        if request.param == "memory":
            dm = DataManagerMemory(data_params=params)
        else:
            dm = DataManagerSqlite(working_directory=str(tmp_path / "w"), data_params=params)
        made.append(dm)
        return dm

    yield make
    for dm in made:
        dm.close()
