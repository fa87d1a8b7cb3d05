"""Data access."""

from quilmarest._lazy import lazy_names

__all__ = ["DataManagerBase", "DataManagerMemory", "DataManagerT", "helpers", "DataParams",
           "Dataset", "TargetField", "DMSchemaHDF5", "DataManagerHDF5", "get_working_directory",
           "FileInUseError", "DatabaseRefusedError", "DiskFullError", "RawValueRefused",
           "resolve_manager_cls", "manager", "common"]

# name -> module of this package that defines it, loaded on first use; the outside libraries of
# the data managers are loaded with the package
__getattr__, __dir__ = lazy_names(globals(), {
    "DataManagerBase": "manager",
    "DataManagerMemory": "manager",
    "DataManagerT": "manager",
    "DataManagerHDF5": "manager",
    "get_working_directory": "manager",
    "DataParams": "common",
    "Dataset": "common",
    "TargetField": "common",
    "DMSchemaHDF5": "_hdf5",
    "FileInUseError": "_owners",
    "DatabaseRefusedError": "_sqlite_waits",
    "DiskFullError": "_owners",
    "RawValueRefused": "_raw",
    "DataManagerSqlite": "sql",
    "DataManagerSql": "sql",
    "DefaultDataManager": "sql:DataManagerSqlite",
}, modules=("manager", "helpers", "common", "_hdf5", "_owners", "_forked", "_prep", "_store",
            "_tagged"), outside=("numpy", "pandas"))


def resolve_manager_cls(name):
    """The data-manager class saved under `name`, or None for an unknown name (classes are
    looked up among the package's own managers, nothing is imported by name)."""
    if name in ("DataManagerSqlite", "DataManagerSql", "DataManagerMemory", "DataManagerHDF5"):
        return __getattr__(name)
    return None
