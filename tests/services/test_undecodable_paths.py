"""Folders whose names hold bytes that are no UTF-8 (Python holds them as the lone surrogates
os.fsdecode gives): a service keeps its rows there with every data manager (the user's file,
the default file of its working directory, a cache_dir of the user's) and serves there what it
serves in a folder of a plain name, through builds, saves and loads (under a name of such
bytes too), removals and target updates; a refused load names the save; at the process's end
it leaves what it leaves in a plain folder. A save's file read by a new process given a
manager on it loads there too."""

import json
import os
import re
import subprocess
import sys

import pytest

from .. import children
from . import odd_path_program
from . import own_file_child
from .conftest import DATA_MANAGERS, _configured

PLAIN, ODD = b"rows", b"rows \xff"


@pytest.fixture
def settings(tmp_path, monkeypatch):
    return _configured(DATA_MANAGERS[0], tmp_path, monkeypatch)


def folder_named(tmp_path, name):
    """A new folder `name` (bytes) in `tmp_path`, as Python names it."""
    path = os.path.join(os.fsencode(tmp_path), name)
    os.mkdir(path)
    return os.fsdecode(path)


def left(folder):
    """What is left in `folder` (relative names, as bytes), saves aside."""
    out = []
    for top, dirs, files in os.walk(os.fsencode(folder)):
        dirs[:] = [d for d in dirs if d != b"saves"]
        rel = os.path.relpath(top, os.fsencode(folder))
        out += [os.path.join(rel, name) for name in sorted(dirs + files)]
    return sorted(out)


PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "odd_path_program.py")


def run_in(tmp_path, kind, where):
    """`odd_path_program` run to its end in a new folder of a plain name and in one of bytes that
    are no UTF-8, both at once: [(the folder, its report)] of each."""
    runs = []
    for name in (PLAIN, ODD):
        folder = folder_named(tmp_path, name)
        report = folder + ".json"
        runs.append((folder, report, subprocess.Popen(
            [sys.executable, PROGRAM, kind, folder, where, report],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
    out = []
    for folder, report, p in runs:
        _, err = children.ended(p, f"the program in {folder!r}")
        assert p.returncode == 0, err
        with open(report) as f:
            served = json.load(f)
        assert "error" not in served, served["error"]
        out.append((folder, served))
    return out


@pytest.mark.parametrize("kind, where", [
    ("sqlite", "a file of the user's"), ("sqlite", "the default file"),
    ("sqlite", "a cache_dir of the user's"), ("hdf5", "a file of the user's"),
    ("hdf5", "the default file"), ("memory", "the default file")])
def test_a_folder_named_by_bytes_that_are_no_utf8_serves_as_a_plain_one(settings, tmp_path,
                                                                       kind, where):
    (plain_folder, plain), (odd_folder, odd) = run_in(tmp_path, kind, where)
    for out, name in ((plain, PLAIN), (odd, ODD)):
        name = os.fsdecode(name)
        assert re.fullmatch(re.escape(os.path.join("saves", name)) + r"_\d{8}_\d{6}",
                            out.pop("saved as"))
        assert out.pop("saved again") == os.path.join("saves", name)
    assert odd == plain
    assert odd["refused"].startswith("The given data_manager does not hold the samples of the "
                                     "service saved in <save>: ")
    # what the program made went at its end (its cache roots stay, empty), as in a plain folder
    assert left(odd_folder) == left(plain_folder)
    assert not [p for p in left(odd_folder) if b".quilmarest_cache/" in p]
    if where == "a file of the user's":
        assert f"./rows.{odd_path_program.SUFFIX[kind]}".encode() in left(odd_folder)


def unpacked_previous_save(kind, folder):
    """A copy in `folder` of the previous release's save of two trees on the user's file
    (save/ and rows.<kind>): (the save's path, the coresets as saved)."""
    import gzip
    import json
    import shutil

    from .test_given_manager_own_file import SAVED

    shutil.copytree(SAVED / kind, os.path.join(folder, "made"))
    made = os.path.join(folder, "made")
    for top, _, files in os.walk(made):
        for name in files:
            if name.endswith(".gz"):
                packed = os.path.join(top, name)
                with gzip.open(packed, "rb") as f, open(packed[:-3], "wb") as out:
                    out.write(f.read())
                os.unlink(packed)
    with open(os.path.join(made, "coresets.json")) as f:
        coresets = json.load(f)
    return os.path.join(made, "save"), os.path.join(made, f"rows.{kind}"), coresets


@pytest.mark.parametrize("save", ["made here", "of the previous release"])
@pytest.mark.parametrize("kind", ["sqlite", "hdf5"])
def test_a_new_process_loads_given_a_manager_on_a_file_in_such_a_folder(settings, tmp_path,
                                                                         kind, save):
    folder = folder_named(tmp_path, ODD)
    if save == "made here":
        file = os.path.join(folder, f"rows.{kind}")
        code, out = children.run(own_file_child.build_and_save, kind,
                                 os.path.join(folder, "work"), file, 2, None,
                                 result_path=str(tmp_path / "saved.json"))
        assert code == 0
        path, coresets = out["path"], out["coresets"]
    else:
        path, file, coresets = unpacked_previous_save(kind, folder)
    code, given = children.run(own_file_child.load_given, kind, path, file,
                               os.path.join(folder, "given"),
                               result_path=str(tmp_path / "given.json"))
    assert code == 0 and "error" not in given, given.get("error")
    code, plain = children.run(own_file_child.load_plain, path, os.path.join(folder, "plain"),
                               result_path=str(tmp_path / "plain.json"))
    assert code == 0
    assert given == plain
    assert [given[f"tree {t} level 0"]["ind"] for t in range(2)] == coresets
