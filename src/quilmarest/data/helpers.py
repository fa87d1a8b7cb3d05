"""data helpers helpers."""

import io as _io


def localpath_to_bytestream(path) -> _io.BytesIO:
    """Read the whole local file at ``path`` (text or path object) into an in-memory stream."""
    with open(path, "rb") as f:
        return _io.BytesIO(f.read())


def bytes_to_bytestream(data) -> _io.BytesIO:
    """Wrap a bytes-like object in an in-memory stream positioned at its start."""
    return _io.BytesIO(data)


def _update_n_represents(n_represents, n_represents_diff, is_classification):
    """Subtract the rows dropped by preprocessing from a represented count."""
    if is_classification:
        result = dict(n_represents or {})
        for key, value in dict(n_represents_diff).items():
            result[key] = result.get(key, 0) - value
        return result
    return (n_represents or 0) - n_represents_diff
