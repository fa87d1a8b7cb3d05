"""Child processes of the cache-folder tests: a service that lives in another process, and a
load whose process may write only small files."""

import os
import pathlib


def hold_service(tmp, ready_path, release_path, cache_dir=None):
    """Builds a service whose cache folder (`cache_dir`, else one of its own) lives until
    `release_path` appears; its path goes into `ready_path`."""
    import time

    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    from .realdata import dtc_kwargs, frame

    s = CoresetTreeServiceDTC(**dtc_kwargs(pathlib.Path(tmp), working_directory=os.path.join(
        tmp, "other_work"), cache_dir=cache_dir))
    s.build_from_df(frame(300), verbose=0)
    with open(ready_path + ".tmp", "w") as f:
        f.write(str(s._cache_dir))
    os.replace(ready_path + ".tmp", ready_path)
    for _ in range(3000):
        if os.path.exists(release_path):
            break
        time.sleep(0.02)
    s._cleanup()
    return True


def load_with_small_files(saved, work, limit):
    """Loads the save at `saved` in a process that cannot write a file past `limit` bytes (a
    write beyond fails with EFBIG); returns the error's type and text, or None."""
    import resource
    import signal

    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    try:
        CoresetTreeServiceDTC.load(saved, working_directory=work)._cleanup()
    except Exception as e:
        return [type(e).__name__, str(e)]
    return None


def coreset_of_save(saved, work):
    """The coreset ("ind", "w") of the service saved at `saved`, loaded here."""
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    s = CoresetTreeServiceDTC.load(saved, working_directory=work)
    try:
        c = s.get_coreset()
        return {"ind": c["ind"].tolist(), "w": c["w"].tolist()}
    finally:
        s._cleanup()
