"""Links of the user's to or in the package's rows group of an HDF5 file are checked at every
write: one made in the same program while a service holds the file (a second name of the group
or of a dataset in it, a soft or external link among its fields) is refused by name at the next
write, with what every name shows kept; a rows group that is an external link into another
file (a file the package made, by this release or an earlier one) is refused by name on every
road, both files as found, byte for byte."""

import gzip
import re
from pathlib import Path

import numpy as np
import pytest

from .. import children
from .hdf5_kill_program import SAVED_2AFF244, SAVED_AEB09BA
from ..services import raw_table_child as child
from ..services.realdata import dtc_kwargs, frame
from ..services.test_earlier_releases_on_users_files import hdf5_values

EARLIER = Path(__file__).parent.parent / "services" / "fixtures" / "earlier_releases_on_users_files"


def link(f, how, other):
    """Makes in the open file `f` the user's link `how`; `other`: a file of the user's that
    an external link leads to."""
    import h5py

    rows = f["rows"]
    if how == "the group under a second name":
        f["rows_backup"] = rows
    elif how == "a dataset under a second name":
        f["my_y"] = rows["y"][sorted(rows["y"])[0]]
    elif how == "a soft link among the fields":
        rows["mine"] = h5py.SoftLink("/kept")
    elif how == "the group replaced by a soft link to a group of the user's":
        f.move("rows", "rows_before")
        f["rows"] = h5py.SoftLink("/mine")
    else:
        rows["mine"] = h5py.ExternalLink(str(other), "/theirs")


LINKS = {
    "the group under a second name": r"holds the group '/rows' of the package's rows under "
                                     r"another name as well \('/rows_backup';",
    "a dataset under a second name": r"holds the dataset '/rows/y/m' of the package's rows "
                                     r"under another name as well \('/my_y';",
    "a soft link among the fields": r"holds a soft link '/rows/mine' among the package's "
                                    r"rows \(a link of the user's\)",
    "an external link among the fields": r"holds an external link '/rows/mine' among the "
                                         r"package's rows \(a link of the user's\)",
    "the group replaced by a soft link to a group of the user's":
        r"holds '/rows' as a soft link to '/mine' \(a link of the user's\)",
}


def manager(path):
    from quilmarest.data import DataManagerHDF5
    from quilmarest.data._hdf5 import DMSchemaHDF5

    return DataManagerHDF5(DMSchemaHDF5(h5_file=str(path)))


def built_on(path, work):
    """A service of 300 rows built on the HDF5 file `path`, working in the folder `work`."""
    from quilmarest.data.common import TargetField
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    s = CoresetTreeServiceDTC(**dtc_kwargs(work, chunk_size=100, data_manager=manager(path),
                                           data_params={"target": TargetField("y")}))
    try:
        s.build_from_df(frame(300), verbose=0)
    except BaseException:
        s._cleanup()
        raise
    return s


def built(tmp_path):
    """A service of 300 rows built on the user's file mine.h5, which holds a dataset and a
    group of the user's too; the file, and the user's other file."""
    import h5py

    path, other = tmp_path / "mine.h5", tmp_path / "other.h5"
    with h5py.File(path, "w") as f:
        f["kept"] = np.arange(10)
        f["mine/ind"] = np.arange(5)  # a group of the user's, named as the package's fields
    with h5py.File(other, "w") as f:
        f["theirs"] = np.arange(4)
    return built_on(path, tmp_path), path, other


@pytest.mark.parametrize("road", ["partial build", "update_targets"])
@pytest.mark.parametrize("how", list(LINKS))
def test_a_link_made_while_a_service_holds_the_file_is_refused_at_the_next_write(
        how, road, tmp_path):
    import h5py

    s, path, other = built(tmp_path)
    try:
        with h5py.File(path, "a") as f:  # the same program, while the service holds the file
            link(f, how, other)
        values, theirs = hdf5_values(path, locking=None), other.read_bytes()
        with pytest.raises(ValueError) as e:
            if road == "partial build":
                more = frame(200, seed=1)
                more.index += 300
                s.partial_build_from_df(more, verbose=0)
            else:
                s.update_targets(np.arange(0, 300, 15), np.ones(20, dtype=int))
        assert str(e.value).startswith(f"The HDF5 file {path} "), str(e.value)
        assert re.search(LINKS[how], str(e.value)), str(e.value)
        assert "Nothing was changed" in str(e.value) or "nothing was changed" in str(e.value)
        assert hdf5_values(path, locking=None) == values and other.read_bytes() == theirs
    finally:
        s._cleanup()


def package_file(made_by, path, tmp_path):
    """A file the package made rows in at `path`: by this release's build (two trees, raw rows
    kept), an earlier release's file (its fixture), or the file of a 2aff244 or aeb09ba
    save."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if made_by == "this release":
        code, out = children.run(child.users_script, str(tmp_path), "hdf5", str(path),
                                 "two trees", True, "frame", result_path=str(tmp_path / "o.json"))
        assert code == 0 and "error" not in out
    elif made_by in ("2aff244", "aeb09ba"):
        with gzip.open(SAVED_2AFF244 if made_by == "2aff244" else SAVED_AEB09BA, "rb") as f:
            path.write_bytes(f.read())
    else:
        with gzip.open(EARLIER / f"release_{made_by}" / "hdf5_save_orig.h5.gz", "rb") as f:
            path.write_bytes(f.read())
    return path


def files(folder):
    return {p.name: p.read_bytes() for p in Path(folder).iterdir() if p.is_file()}


def users_files(folder):
    """`files` but the package's lock record of a file, which a child process refused in its
    load leaves as it ends without the exit hooks of a program (whose end removes it)."""
    return {k: v for k, v in files(folder).items() if not k.endswith(".lock")}


EXTERNAL = (r"^The HDF5 file {other} holds '/rows' as an external link into the HDF5 file "
            r"{target} \(its '/rows'\): the data manager keeps its rows in its own file, and "
            r"would lay out and write the other file's\. Nothing was changed in either file\.")


@pytest.mark.parametrize("road", child.ROADS)
@pytest.mark.parametrize("made_by", ["this release", "e54eb45", "36fec27"])
def test_a_rows_group_that_is_an_external_link_into_a_package_file_is_refused_with_both_files_kept(
        made_by, road, tmp_path):
    import h5py

    target = package_file(made_by, tmp_path / "theirs" / "made.h5", tmp_path)
    other = tmp_path / "mine" / "other.h5"
    other.parent.mkdir()
    with h5py.File(other, "w") as f:
        f["kept"] = np.arange(10)
        f["rows"] = h5py.ExternalLink(str(target), "/rows")
    before = {**files(other.parent), **{f"theirs/{k}": v for k, v in files(target.parent).items()}}
    work = tmp_path / "run"
    work.mkdir()
    code, out = children.run(child.users_script, str(work), "hdf5", str(other), "two trees",
                             True, road, result_path=str(work / "out.json"))
    assert code == 0 and "error" in out, out
    assert re.search(EXTERNAL.format(other=re.escape(str(other)), target=re.escape(str(target))),
                     out["error"]), out["error"]
    assert {**files(other.parent),
            **{f"theirs/{k}": v for k, v in files(target.parent).items()}} == before


SOFT = (r"^The HDF5 file {path} holds '/rows' as a soft link to '/mine' \(a link of the "
        r"user's\): the data manager keeps its rows in a group '/rows' of its own, and would "
        r"empty and lay out what the link leads to\. Nothing was changed\.")


@pytest.mark.parametrize("road", child.ROADS)
@pytest.mark.parametrize("made_by", ["this release", "e54eb45", "36fec27", "2aff244",
                                     "aeb09ba"])
def test_a_rows_group_replaced_by_a_soft_link_to_a_group_of_the_users_is_refused_with_it_kept(
        made_by, road, tmp_path):
    """The package's rows group of a file it made, replaced by the user with a soft link to a
    group of theirs (holding a dataset named as a field of the package's)."""
    import h5py

    path = package_file(made_by, tmp_path / "mine" / "made.h5", tmp_path)
    with h5py.File(path, "a") as f:
        f.move("rows", "rows_before")
        f["mine/ind"] = np.arange(5)
        f["mine"].attrs["note"] = "mine"
        f["rows"] = h5py.SoftLink("/mine")
    before = files(path.parent)
    work = tmp_path / "run"
    work.mkdir()
    code, out = children.run(child.users_script, str(work), "hdf5", str(path), "two trees",
                             True, road, result_path=str(work / "out.json"))
    assert code == 0 and "error" in out, out
    assert re.search(SOFT.format(path=re.escape(str(path))), out["error"]), out["error"]
    assert files(path.parent) == before


@pytest.mark.parametrize("how", ["an external link from another file",
                                 "a soft link to a group of the user's"])
def test_a_save_loaded_given_a_manager_on_a_file_whose_rows_are_a_link_is_refused(how, tmp_path):
    """An earlier release's save of a service on the user's file, loaded given a manager on
    another file whose rows group is an external link into it, or on the file, its rows group
    replaced by a soft link to the user's group: refused, the files kept."""
    import h5py

    folder = children.unpacked_folder(EARLIER / "release_e54eb45" / "hdf5_saved",
                                      tmp_path / "mine")
    target, other = folder / "mine.h5", tmp_path / "other" / "other.h5"
    other.parent.mkdir()
    if how == "an external link from another file":
        with h5py.File(other, "w") as f:
            f["rows"] = h5py.ExternalLink(str(target), "/rows")
    else:
        with h5py.File(target, "a") as f:
            f.move("rows", "my_rows")
            f["rows"] = h5py.SoftLink("/my_rows")
        other = target
    before = (users_files(folder), users_files(other.parent))
    work = tmp_path / "loaded"
    work.mkdir()
    code, out = children.run(child.users_loaded_script, str(work), "hdf5", str(other),
                             str(folder / "save"), "frame", result_path=str(work / "out.json"))
    assert code != 0 or "error" in (out or {})
    assert (users_files(folder), users_files(other.parent)) == before


# The links the package's rows would be read through (a second name only shows them).
READ_THROUGH = [how for how in LINKS if "second name" not in how]


@pytest.mark.parametrize("road", ["save", "load given a manager"])
@pytest.mark.parametrize("how", READ_THROUGH)
def test_a_link_the_rows_would_be_read_through_is_refused_by_name_at_save_and_load(
        how, road, tmp_path):
    """A save digests the rows the file holds, and a load given a manager on the file checks
    them: through a link of the user's it would read the user's objects as the package's."""
    import h5py

    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    s, path, other = built(tmp_path)
    saves = tmp_path / "saves"
    try:
        if road == "load given a manager":
            saved = s.save(str(saves))
            s._cleanup()
        with h5py.File(path, "a") as f:
            link(f, how, other)
        values, theirs = hdf5_values(path, locking=None), other.read_bytes()
        with pytest.raises(ValueError) as e:
            if road == "save":
                s.save(str(saves))
            else:
                s = CoresetTreeServiceDTC.load(saved, working_directory=str(tmp_path / "again"),
                                               data_manager=manager(path))
        assert str(e.value).startswith(f"The HDF5 file {path} "), str(e.value)
        assert re.search(LINKS[how], str(e.value)), str(e.value)
        assert hdf5_values(path, locking=None) == values and other.read_bytes() == theirs
        if road == "save":
            assert not saves.exists() or not any(saves.iterdir())
    finally:
        s._cleanup()
