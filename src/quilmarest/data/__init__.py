"""Data access."""


def __getattr__(name):
    # Loaded lazily so that importing quilmarest.data.helpers does not load the SQL module.
    if name in ("DataManagerSqlite", "DataManagerSql"):
        from . import sql

        return getattr(sql, name)
    if name == "DefaultDataManager":
        from .sql import DataManagerSqlite

        return DataManagerSqlite
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


from .manager import DataManagerBase, DataManagerMemory, DataManagerT  # noqa: E402
from . import helpers  # noqa: E402
from .common import DataParams, Dataset, TargetField  # noqa: E402
from ._hdf5 import DMSchemaHDF5  # noqa: E402
from .manager import DataManagerHDF5, get_working_directory  # noqa: E402
from ._owners import FileInUseError  # noqa: E402,F401


def resolve_manager_cls(name):
    """The data-manager class saved under `name`, or None for an unknown name (classes are
    looked up among the package's own managers, nothing is imported by name)."""
    if name in ("DataManagerSqlite", "DataManagerSql"):
        return __getattr__(name)
    return {"DataManagerMemory": DataManagerMemory, "DataManagerHDF5": DataManagerHDF5}.get(name)
