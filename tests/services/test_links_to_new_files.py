"""A data manager's file named by a symbolic link that leads to no file yet (a missing file,
one in a folder not made yet, through a link to such a link): every file manager makes the
file where the link leads, the link staying as the user made it, and a new process loads the
save given a manager on the link. The file stays the user's: the package's ends leave it."""

import os

import pytest

from .. import children
from . import own_file_child as child
from .conftest import DATA_MANAGERS, _configured

@pytest.fixture
def settings(tmp_path, monkeypatch):
    return _configured(DATA_MANAGERS[0], tmp_path, monkeypatch)


def dangling(folder, kind, shape):
    """A link in `folder` of `shape` leading to no file yet: (the link, the file it leads to,
    what the link holds)."""
    os.makedirs(folder)
    link = os.path.join(folder, f"rows.{kind}")
    if shape == "to a missing file":
        os.symlink(f"real.{kind}", link)
        return link, os.path.join(folder, f"real.{kind}"), f"real.{kind}"
    if shape == "into a missing folder":
        target = os.path.join(folder, "later", "inner", f"real.{kind}")
        os.symlink(target, link)
        return link, target, target
    os.symlink(f"real.{kind}", os.path.join(folder, "middle"))
    os.symlink("middle", link)
    return link, os.path.join(folder, f"real.{kind}"), "middle"


@pytest.mark.parametrize("shape", ["to a missing file", "into a missing folder",
                                   "a link to such a link"])
@pytest.mark.parametrize("kind", ["sqlite", "hdf5"])
def test_a_link_to_no_file_yet_makes_the_file_where_it_leads(settings, tmp_path, kind, shape):
    folder = str(tmp_path / "mine")
    link, target, holds = dangling(folder, kind, shape)
    code, out = children.run(child.build_and_save, kind, str(tmp_path / "work"), link, 2, None,
                             result_path=str(tmp_path / "saved.json"))
    assert code == 0
    # the file is where the link leads, the link as it was
    assert os.path.isfile(target) and not os.path.islink(target)
    assert os.readlink(link) == holds and os.path.samefile(link, target)
    code, given = children.run(child.load_given, kind, out["path"], link, str(tmp_path / "given"),
                               result_path=str(tmp_path / "given.json"))
    assert code == 0 and "error" not in given, given.get("error")
    code, plain = children.run(child.load_plain, out["path"], str(tmp_path / "plain"),
                               result_path=str(tmp_path / "plain.json"))
    assert code == 0
    assert given == plain
    assert [given[f"tree {t} level 0"]["ind"] for t in range(2)] == out["coresets"]
    # the user's file stays, with nothing the package made left beside it or the link
    assert os.readlink(link) == holds and os.path.isfile(target)
    for place in (folder, os.path.dirname(target)):
        assert [n for n in os.listdir(place) if n not in (
            os.path.basename(link), os.path.basename(target), "middle", "later")] == []
