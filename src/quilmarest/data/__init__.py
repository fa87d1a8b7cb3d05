"""Data access."""


def __getattr__(name):
    # Loaded lazily so that importing quilmarest.data.helpers does not load the SQL module.
    if name in ("DataManagerSqlite", "DataManagerSql"):
        from . import sql

        return getattr(sql, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


from .manager import DataManagerBase, DataManagerMemory, DataManagerT  # noqa: E402
