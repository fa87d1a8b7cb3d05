"""Package-wide utilities: warnings, telemetry, and an allocator setting a program may opt into."""

import functools
import os
import sys
import warnings
from collections import OrderedDict

# The latest value of each telemetry key, the most recently set last; bounded, so a long-lived
# process that builds again and again keeps a fixed record.
_telemetry_attributes = OrderedDict()
MAX_TELEMETRY_KEYS = 256


_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__)) + os.sep


def user_warning(message, category=UserWarning, stacklevel=None):
    """Report a recoverable oddity to the user. The warning points at the first caller outside
    this package (the user's line), unless `stacklevel` is given."""
    if stacklevel is None:
        stacklevel, frame = 2, sys._getframe(1)
        while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE_DIR):
            frame, stacklevel = frame.f_back, stacklevel + 1
    warnings.warn(message, category, stacklevel=stacklevel)


def add_telemetry_attribute(key, value):
    """Record one telemetry attribute (kept in memory; nothing is sent anywhere). A key set
    again keeps only its latest value; past `MAX_TELEMETRY_KEYS` keys the oldest goes."""
    _telemetry_attributes.pop(key, None)
    _telemetry_attributes[key] = value
    while len(_telemetry_attributes) > MAX_TELEMETRY_KEYS:
        _telemetry_attributes.popitem(last=False)


def telemetry(func):
    """Usage telemetry decorator: calls through unchanged."""

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return wrapper


_COLOURS = {
    "grey": 30,
    "red": 31,
    "green": 32,
    "yellow": 33,
    "blue": 34,
    "magenta": 35,
    "cyan": 36,
    "white": 37,
}


def _colour_output():
    """Colour codes only for a terminal; NO_COLOR turns them off, FORCE_COLOR on."""
    import os
    import sys

    if os.environ.get("NO_COLOR"):
        return False
    if os.environ.get("FORCE_COLOR"):
        return True
    stream = sys.stdout
    try:
        return bool(stream is not None and stream.isatty())
    except (AttributeError, ValueError):
        return False


def colored(text, color=None):
    """Return `text` wrapped in the ANSI codes of `color` when standard output is a terminal;
    plain text otherwise, and for an unknown colour."""
    code = _COLOURS.get(color)
    if code is None or not _colour_output():
        return str(text)
    return f"\033[{code}m{text}\033[0m"


def get_telemetry_attributes():
    """The telemetry attributes recorded in this process as (key, latest value) pairs, the
    least recently set first."""
    return list(_telemetry_attributes.items())


def localtime():
    """The current local time as text, for progress lines."""
    import time

    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime())


def unsupported_method_in(class_name):
    """Decorator factory: the decorated operation refuses to run in `class_name`."""

    def decorator(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            raise NotImplementedError(
                f"{func.__name__} is not supported in {class_name}")

        wrapper.__doc__ = f"Not supported in {class_name}: raises NotImplementedError."
        return wrapper

    return decorator


def steady_malloc_thresholds():
    """Opt in to fixed thresholds of the C allocator (glibc) for the whole process, for good.

    The package never changes the allocator by itself. By default glibc raises, as a program
    frees large blocks, the size from which it maps a block apart and the free memory every
    arena keeps at its top; after a parallel build each worker thread's arena may then keep
    tens of megabytes free. With this setting blocks from 32 MB on are mapped apart and the
    free top of every arena beyond 2 MB goes back to the system, so a parallel build keeps
    less memory afterwards. The whole program pays for it: a block of up to 32 MB that it
    allocates and frees again and again then gets fresh pages every time (a loop over 20 MB
    arrays runs markedly slower, with many more page faults). It is the same as starting
    the program with ``MALLOC_MMAP_THRESHOLD_=33554432 MALLOC_TRIM_THRESHOLD_=2097152`` in
    its environment. Call it, if at all, before the first build.

    Returns
    -------
    bool
        True when the thresholds were set, False where the allocator has no such settings.
    """
    from quilmarest import _taskgate

    return _taskgate.steady_malloc_thresholds()

