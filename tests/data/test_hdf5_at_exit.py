"""The HDF5 store at a program's end, in programs of their own: exit hooks that run after
h5py's own one read and write every kind of column as a running program does, and daemon
threads that still use a store or a service when the program ends neither hang it nor leave
its cache folder behind."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

from .. import children

PROGRAM = str(Path(__file__).with_name("hdf5_exit_program.py"))


def run(tmp_path, timeout=children.PROGRAM_LIMIT, **args):
    """(completed process, report) of the program run in `tmp_path` with `args`."""
    args.setdefault("report", str(tmp_path / "report.json"))
    done = subprocess.run([sys.executable, PROGRAM, json.dumps(args)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=timeout)
    report = Path(args["report"])
    return done, json.loads(report.read_text()) if report.exists() else None


def rows_seen(tmp_path, name, **args):
    folder = tmp_path / name
    folder.mkdir()
    done, report = run(tmp_path, mode="rows", folder=str(folder),
                       report=str(tmp_path / f"{name}.json"), **args)
    assert done.returncode == 0, done.stderr
    assert "error" not in report, report["error"]
    return report


@pytest.mark.parametrize("made_before", [False, True], ids=["made in the hook", "made before"])
def test_exit_hooks_after_h5pys_own_read_and_write_as_a_running_program(tmp_path, made_before):
    expected = rows_seen(tmp_path, "running", when="running", **{"made before": made_before})
    assert not expected["conversions gone"]
    for when in ("hook before h5py", "hook after h5py"):
        got = rows_seen(tmp_path, when.replace(" ", "_"), when=when,
                        **{"made before": made_before})
        # a hook registered before h5py was imported runs once h5py's conversions are gone
        assert got["conversions gone"] is (when == "hook before h5py")
        assert got["seen"] == expected["seen"]
    seen = expected["seen"]
    # stored order; 601 was deleted
    assert seen["read"]["ind"] == ["10", "12", "13", "500", "700", "1999", "2012"]
    assert seen["read"]["y"][:4] == ["'y10'", "'y12'", "'a much longer text é'", "'y500'"]
    assert seen["read"]["props"][:3] == ["['new10', 5.0]", "['new12', 6.0]", "[{'k': 13}, 'é13']"]
    assert len(seen["saved"]["ind"]) == 2003 - 4


def test_an_exit_hook_that_would_start_h5py_is_refused(tmp_path):
    # h5py first imported at the program's end crashes the end of the process
    done, report = run(tmp_path, mode="rows", folder=str(tmp_path),
                       when="hook, h5py never imported")
    assert done.returncode == 0, done.stderr
    assert "RuntimeError: The HDF5 data manager cannot start h5py once the program is " \
        "ending: save the service before the program ends" in report["error"]
    assert not list(tmp_path.glob("*.h5"))


# The message of a call refused at the program's end, which ends its traceback: written at
# once, whole even where the tracebacks of threads that print at once are interleaved.
WHOLE = ("The program is ending: its HDF5 data is used by the thread that ends it only. Stop "
         "and join the threads that use a service before the program ends.")

# When the program ends after the threads' first round: several moments of their work.
DELAYS = [0.0, 0.02, 0.05, 0.1, 0.17, 0.25, 0.4]


def end_while_threads_work(tmp_path, **args):
    """Runs the program whose daemon threads use a store or a service, once per delay (all at
    once); each run ends promptly and whole, its cache folder gone."""
    runs = []
    for k, delay in enumerate(DELAYS):
        where = tmp_path / f"run{k}"
        where.mkdir()
        given = dict(args, mode="threads", delay=delay, report=str(where / "report.json"))
        runs.append((where, subprocess.Popen([sys.executable, PROGRAM, json.dumps(given)],
                                             cwd=where, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, text=True)))
    for where, p in runs:
        _, err = children.ended(p, f"the program in {where.name}")
        shown = err[:3000] + "\n[...]\n" + err[-1500:] if len(err) > 4500 else err
        assert p.returncode == 0, shown
        assert "Fatal Python error" not in err, shown
        # a daemon thread refused at the end that does not catch the error prints it whole
        # before the interpreter's end: one cut off there would have kept the standard error's
        # lock
        # (a service's own clean-up refused too prints a second traceback, chained)
        assert 0 < err.count("Exception in thread") <= err.count(WHOLE) or \
            "Exception in thread" not in err, shown
        assert err.count("Traceback (most recent call last)") == err.count(WHOLE), shown
        report = json.loads((where / "report.json").read_text())
        if "cache dir" in report:
            cache = Path(report["cache dir"])
            assert not cache.exists() and list(cache.parent.iterdir()) == []


@pytest.mark.parametrize("storage", ["file", "in memory"])
@pytest.mark.parametrize("joined", [False, True], ids=["left running", "joined in a hook"])
def test_daemon_threads_on_a_store_do_not_hang_the_programs_end(tmp_path, storage, joined):
    end_while_threads_work(tmp_path, uses="store", storage=storage, threads=3,
                           **{"joined in hook": joined})


@pytest.mark.parametrize("storage", ["file", "in memory"])
def test_daemon_threads_on_a_service_do_not_hang_the_programs_end(tmp_path, monkeypatch,
                                                                   storage):
    (tmp_path / "config.ini").write_text("[main]\ndefault_data_manager = hdf5\n")
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "config.ini"))
    end_while_threads_work(tmp_path, uses="service", storage=storage, threads=1)


def test_a_service_let_go_by_another_thread_at_the_end_leaves_no_folder(tmp_path, monkeypatch):
    """The service's files cannot be closed by a thread other than the one ending the
    program once the store's exit hook ran: its folder stays when the service goes, with a
    warning, and is removed at the process's end."""
    (tmp_path / "config.ini").write_text("[main]\ndefault_data_manager = hdf5\n")
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "config.ini"))
    done, report = run(tmp_path, **{"mode": "let go late"})
    assert done.returncode == 0, done.stderr
    cache = Path(report["cache dir"])
    assert "Failed to remove cache" in done.stderr
    assert not cache.exists() and list(cache.parent.iterdir()) == []


@pytest.mark.parametrize("storage", ["file", "in memory"])
@pytest.mark.parametrize("daemon", [True, False], ids=["daemon thread", "thread of a hook"])
def test_a_call_after_the_stores_exit_hook(tmp_path, storage, daemon):
    """Refused either way, with an error the thread can catch (a RuntimeError); not caught,
    its traceback is printed whole."""
    done, report = run(tmp_path, mode="late call", storage=storage, daemon=daemon)
    assert done.returncode == 0, done.stderr
    assert "Stop and join the threads that use a service" in report["message"]
    assert report["raised"] == "ProgramEndingError"
    assert done.stderr.count("Exception in thread") == done.stderr.count(WHOLE) == 1, done.stderr


@pytest.mark.parametrize("delay", [0.0, 0.05, 0.2])
@pytest.mark.parametrize("joined", [False, True], ids=["left running", "joined in a hook"])
@pytest.mark.parametrize("uses", ["service", "store"])
@pytest.mark.parametrize("storage", ["file", "in memory"])
def test_a_daemon_threads_work_refused_at_the_end_is_caught_by_the_users_own_handler(
        tmp_path, storage, uses, joined, delay):
    """The user's try/except Exception around a daemon thread's builds catches the refusal and
    runs whole (it writes the report). A thread left running may be ended by the interpreter
    before its next call, never refused; one refused is waited for by the program's end until
    its handler is done."""
    done, report = run(tmp_path, mode="caught", storage=storage, uses=uses, delay=delay,
                       **{"joined in hook": joined})
    assert done.returncode == 0, done.stderr
    assert "Fatal Python error" not in done.stderr and "Exception in thread" not in \
        done.stderr, done.stderr
    if report is not None or joined:
        assert report == {"raised": "ProgramEndingError", "runtime error": True, "message": WHOLE}
