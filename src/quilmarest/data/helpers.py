"""data helpers helpers."""

import io as _io


def localpath_to_bytestream(path) -> _io.BytesIO:
    """Read the whole local file at ``path`` (text or path object) into an in-memory stream."""
    with open(path, "rb") as f:
        return _io.BytesIO(f.read())


def bytes_to_bytestream(data) -> _io.BytesIO:
    """Wrap a bytes-like object in an in-memory stream positioned at its start."""
    return _io.BytesIO(data)
