"""A small file system for the tests of a full disk: a tmpfs the superuser mounts (the tests
that need one are skipped where it cannot be mounted), filled but for a given room."""

import contextlib
import gc
import os
import subprocess

import pytest


@contextlib.contextmanager
def mounted(folder, size):
    """A tmpfs of `size` (mount's words: "1m") mounted at the new folder `folder`."""
    folder.mkdir()
    if os.geteuid() != 0 or subprocess.run(
            ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)],
            capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small file system here (mounting needs the superuser)")
    try:
        yield folder
    finally:
        gc.collect()
        subprocess.run(["umount", "--lazy", str(folder)], check=True)


def fill(folder, leave):
    """Fills the file system of `folder` but for about `leave` bytes."""
    st = os.statvfs(folder)
    with open(folder / "filler", "wb") as f:
        f.write(b"\0" * max(0, st.f_bavail * st.f_frsize - leave))
