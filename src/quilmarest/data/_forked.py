"""Data managers in a process forked from the one that made them.

A forked child (`os.fork`, multiprocessing's "fork" start method) gets a copy of every data
manager of its parent, but the manager's data stays its parent's: the database or HDF5 file the
parent writes to, and the rows the parent keeps in memory. In the child such a manager reads
what the parent had stored, on connections of the child's own, and refuses every change of the
stored rows; the writer threads, pools and locks of the parent are not waited on there (the
threads do not exist in the child). A manager made or loaded in the child is the child's own
and works as anywhere.
"""

import os
import weakref

# Every data manager of the process, so that a forked child can set up its copies at once.
_managers = weakref.WeakSet()


def register(manager):
    """Records `manager` as made by the calling process."""
    manager.__dict__["_home_pid"] = os.getpid()
    _managers.add(manager)


def inherited(manager):
    """True when `manager` was made by another process, from which this one was forked."""
    pid = getattr(manager, "__dict__", {}).get("_home_pid")
    return pid is not None and pid != os.getpid()


def change_refused(operation, service_cls=None):
    """The error of a change of the stored rows asked of a manager inherited from the parent."""
    load = f"{service_cls}.load(...)" if service_cls else "the service class's load"
    return RuntimeError(
        f"{operation} cannot run in this process: the service's data belongs to its parent "
        f"process, from which this process was forked, and only that process may change it. "
        f"Reading works here (get_coreset, get_cleaning_samples, fit, predict, save); to change "
        f"the data in this process, load a save of the service here ({load}) and work on "
        f"that.")


def refuse_change(manager, operation, service_cls=None):
    """Raises `change_refused` when `manager` was inherited from the parent process."""
    if inherited(manager):
        raise change_refused(operation, service_cls)


def _after_fork_in_child():
    for manager in list(_managers):
        hook = getattr(manager, "_after_fork", None)
        if hook is None:
            continue
        try:
            hook()
        except Exception:  # a manager the child cannot set up still refuses changes
            pass


os.register_at_fork(after_in_child=_after_fork_in_child)
