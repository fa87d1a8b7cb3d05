"""Child processes of the cache-folder tests: a service that lives in another process, and a
load whose process may write only small files."""

import os
import pathlib


def hold_service(tmp, ready_path, release_path, cache_dir=None):
    """Builds a service whose cache folder (`cache_dir`, else one of its own) lives until
    `release_path` appears; its path goes into `ready_path`."""
    import time

    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    from ..children import ORPHAN_LIMIT
    from .realdata import dtc_kwargs, frame

    s = CoresetTreeServiceDTC(**dtc_kwargs(pathlib.Path(tmp), working_directory=os.path.join(
        tmp, "other_work"), cache_dir=cache_dir))
    s.build_from_df(frame(300), verbose=0)
    with open(ready_path + ".tmp", "w") as f:
        f.write(str(s._cache_dir))
    os.replace(ready_path + ".tmp", ready_path)
    gone = time.monotonic() + ORPHAN_LIMIT
    while not os.path.exists(release_path) and time.monotonic() < gone:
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


def grown_elsewhere(storage, kind, how):
    """Two services whose cache directory is named relatively ("rel_cache", given or
    configured) build the same rows; one grows after the process changed its current
    directory, the other at home. Returns their cache directory, what the other directory got
    and the coresets and counts of both, read at home."""
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    from .exit_program import coreset_of, manager
    from .folder_program import represented
    from .realdata import dtc_kwargs, frame

    home = os.getcwd()

    def make():
        kw = {"optimized_for": ["training", "cleaning"]}
        dm = manager(storage, kind)
        if dm is not None:
            kw["data_manager"] = dm
        if how == "cache_dir":
            kw["cache_dir"] = "rel_cache"
        s = CoresetTreeServiceDTC(**dtc_kwargs(pathlib.Path(home), **kw))
        s.build_from_df(frame(600), verbose=0)
        return s

    moved, still = make(), make()
    os.makedirs("elsewhere")
    os.chdir("elsewhere")
    try:
        moved.partial_build_from_df(frame(300, seed=1), verbose=0)
    finally:
        os.chdir(home)
    still.partial_build_from_df(frame(300, seed=1), verbose=0)
    out = {"cache": str(moved._cache_dir), "elsewhere": sorted(os.listdir("elsewhere")),
           "moved": [coreset_of(moved), represented(moved)],
           "still": [coreset_of(still), represented(still)]}
    moved._cleanup()
    still._cleanup()
    return out
