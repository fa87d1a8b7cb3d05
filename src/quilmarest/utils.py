"""Package-wide utilities: warnings and telemetry."""

import functools
import warnings

_telemetry_attributes = []


def user_warning(message, category=UserWarning, stacklevel=3):
    """Report a recoverable oddity to the user."""
    warnings.warn(message, category, stacklevel=stacklevel)


def add_telemetry_attribute(key, value):
    """Record one telemetry attribute (kept in memory; nothing is sent anywhere)."""
    _telemetry_attributes.append((key, value))


def telemetry(func):
    """Usage telemetry decorator: calls through unchanged."""

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return wrapper
