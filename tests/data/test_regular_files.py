"""Files the package reads from working folders and saves are regular files, checked through
the descriptor they are read by: anything else is refused by name. (A pipe, which would block
a plain open, is tried in a child process by the service tests.)"""

import errno
import os
import socket

import pytest

from quilmarest.data import _owners
from quilmarest.data._owners import NotRegularFileError


def _directory(path):
    os.mkdir(path)
    return path


def _socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.close()
    return path


def _link_to_file(path):
    target = path + ".target"
    with open(target, "w") as f:
        f.write("x")
    os.symlink(target, path)
    return path


@pytest.mark.parametrize("make,says", [(_directory, "a directory"), (_socket, "a socket"),
                                       (lambda p: "/dev/null", "a character device")])
def test_what_is_not_a_regular_file_is_refused_by_name(tmp_path, make, says):
    path = make(str(tmp_path / "thing"))
    with pytest.raises(NotRegularFileError, match=rf"The saved file {path} is {says}, not a "
                                                  rf"regular file"):
        _owners.read_regular(path, what="saved file")
    # where a missing file is an answer, not an error
    assert _owners.read_nofollow(path) is None


def test_a_link_is_read_through_only_where_links_are_allowed(tmp_path):
    path = _link_to_file(str(tmp_path / "link"))
    assert _owners.read_regular(path) == b"x"
    assert _owners.read_nofollow(path) is None
    with pytest.raises(OSError) as e:
        _owners.open_regular(path, follow=False)
    assert e.value.errno == errno.ELOOP


def test_a_claimed_path_that_is_not_a_regular_file_is_refused(tmp_path):
    path = _directory(str(tmp_path / "samples.db"))
    with pytest.raises(NotRegularFileError, match="samples.db is a directory"):
        _owners.claim_file(path, "SQLite database")
    # the refused claim holds nothing: its lock file is gone
    assert not os.path.exists(path + _owners.LOCK_SUFFIX)
