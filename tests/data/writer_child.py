"""Child of the writer tests: appends numbered blocks of rows to a SQLite file manager until it
is killed, recording after each stored block how many rows are stored (and, with `on_worker`,
how many blocks went in as images)."""

import os


def _record(path, value):
    with open(path + ".tmp", "w") as f:
        f.write(str(value))
    os.replace(path + ".tmp", path)


def append_until_killed(path, progress_path, block=500, most=2000, on_worker=False):
    import numpy as np

    from quilmarest.common import ThreadPoolManager
    from quilmarest.data.common import Dataset, DMSchemaSqlite
    from quilmarest.data.sql import DataManagerSqlite

    m = DataManagerSqlite(DMSchemaSqlite(db_file=path))
    # saved from a worker of the pool, the blocks after the first two are encoded there (as a
    # parallel build's leaves are) and copied in by the writer
    m._encode_ahead_backlog = 0
    pool = ThreadPoolManager() if on_worker else None
    rng = np.random.default_rng(0)
    for k in range(most):
        ids = np.arange(k * block, (k + 1) * block)
        ds = Dataset(ind=ids, X=rng.normal(size=(block, 6)))
        if on_worker and k >= 2:
            group = pool.task_group()
            with group:
                pool.add_to_queue(m.save_selected_samples_async, None, 0, ds, None, k)
            group.wait()
            assert group.errors == []
        else:
            m.save_selected_samples_async(ds, None, k)
        m._wait_for_writes()
        if on_worker:
            _record(progress_path + ".images", m._image_counts()["copied"])
        _record(progress_path, (k + 1) * block)
    return most * block
