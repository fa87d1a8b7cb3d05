"""Child of the writer tests: appends numbered blocks of rows to a SQLite file manager until it
is killed, recording after each stored block how many rows are stored."""

import os


def append_until_killed(path, progress_path, block=500, most=2000):
    import numpy as np

    from quilmarest.data.common import Dataset, DMSchemaSqlite
    from quilmarest.data.sql import DataManagerSqlite

    m = DataManagerSqlite(DMSchemaSqlite(db_file=path))
    rng = np.random.default_rng(0)
    for k in range(most):
        ids = np.arange(k * block, (k + 1) * block)
        m.save_selected_samples_async(Dataset(ind=ids, X=rng.normal(size=(block, 6))), None, k)
        m._wait_for_writes()
        with open(progress_path + ".tmp", "w") as f:
            f.write(str((k + 1) * block))
        os.replace(progress_path + ".tmp", progress_path)
    return most * block
