"""A child process that holds an SQLite database file through a data manager."""

import os
import time


def hold_database(db_file, ready_path, release_path):
    """Holds `db_file` until `release_path` appears (or a minute passes)."""
    from quilmarest.data import DataManagerSqlite
    from quilmarest.data.common import DMSchemaSqlite

    manager = DataManagerSqlite(DMSchemaSqlite(db_file=db_file))
    with open(ready_path, "w"):
        pass
    for _ in range(3000):
        if os.path.exists(release_path):
            break
        time.sleep(0.02)
    manager.close()
    return True
