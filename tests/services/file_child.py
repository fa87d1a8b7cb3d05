"""Calls run in a child process by the tests of untrusted files: each returns what happened
(the error's type and text, or "ok") so a call that would block is killed, not waited on."""

import os
import pathlib
import resource


def _outcome(fn):
    try:
        fn()
    except Exception as e:  # the test reads the type and the text
        return [type(e).__name__, str(e)]
    return ["ok", ""]


def load(path):
    """Loads the save at `path` as a classification service."""
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    def run():
        CoresetTreeServiceDTC.load(path)._cleanup()

    return _outcome(run)


def load_peak(path):
    """`load`, with the child's peak resident memory in MB."""
    out = load(path)
    return out + [resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024]


def save_over(workdir, target_parent, name):
    """Builds a small service in `workdir` and saves it over `target_parent/name`."""
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    from .realdata import dtc_kwargs, frame

    def run():
        kw = dtc_kwargs(pathlib.Path(workdir), chunk_size=100,
                        data_tuning_params={"coreset_size": [30]})
        kw["working_directory"] = os.fspath(workdir)
        s = CoresetTreeServiceDTC(**kw)
        s.build_from_df(frame(200, seed=1), verbose=0)
        try:
            s.save(target_parent, name=name, override=True)
        finally:
            s._cleanup()

    return _outcome(run)


def new_service(workdir):
    """Makes a service in `workdir` and builds it."""
    return save_over(workdir, os.path.join(os.fspath(workdir), "saves"), "fresh")


def data_manager(kind, path):
    """Makes a data manager of `kind` on the file `path` and opens it."""
    from .persist_child import file_manager

    def run():
        manager = file_manager(kind, path)
        try:
            manager.close()
        except Exception:
            pass

    return _outcome(run)


def hold_raw_hdf5(path, ready_path, release_path):
    """Another program's hold of an HDF5 file: opened by h5py itself (which locks it) until
    `release_path` appears."""
    import h5py

    from .persist_child import hold_until_released

    f = h5py.File(path, "a")
    hold_until_released(ready_path, release_path)
    f.close()
    return True
