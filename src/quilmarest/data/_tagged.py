"""Values that JSON cannot hold as they are (bytes, pandas periods, intervals, time stamps,
durations, NaT), written as one-key tagged objects and made again on reading, so a category
value comes back from a saved file with its type."""

import base64

import numpy as np
import pandas as pd

_BYTES, _PERIOD, _INTERVAL = "__bytes__", "__period__", "__interval__"
_TIMESTAMP, _TIMEDELTA, _NAT = "__timestamp__", "__timedelta__", "__nat__"


def tag(value, enc=lambda v: v):
    """The tagged form of `value` (its parts through `enc`), or None when it has none."""
    if value is pd.NaT:
        return {_NAT: None}
    if isinstance(value, (bytes, bytearray)):
        return {_BYTES: base64.b64encode(bytes(value)).decode("ascii")}
    if isinstance(value, pd.Period):
        return {_PERIOD: [str(value), value.freqstr]}
    if isinstance(value, pd.Interval):
        return {_INTERVAL: [enc(value.left), enc(value.right), value.closed]}
    if isinstance(value, pd.Timestamp):
        return {_TIMESTAMP: [value.isoformat(), None if value.tz is None else str(value.tz)]}
    if isinstance(value, pd.Timedelta):
        return {_TIMEDELTA: int(value.value)}
    return None


def _timestamp(value, dec):
    text, tz = value
    stamp = pd.Timestamp(text)
    if tz is None or stamp.tz is None:
        return stamp
    try:
        return stamp.tz_convert(tz)
    except (KeyError, ValueError):
        # a zone known by no name (dateutil's zone files): the instant with its UTC offset
        return stamp


_MAKE = {
    _NAT: lambda value, dec: pd.NaT,
    _BYTES: lambda value, dec: base64.b64decode(value),
    _PERIOD: lambda value, dec: pd.Period(value[0], freq=value[1]),
    _INTERVAL: lambda value, dec: pd.Interval(dec(value[0]), dec(value[1]), closed=value[2]),
    _TIMESTAMP: _timestamp,
    _TIMEDELTA: lambda value, dec: pd.Timedelta(int(value), unit="ns"),
}
TAGS = frozenset(_MAKE)


def untag(key, value, dec=lambda v: v):
    """The value of the tag `key` (one of `TAGS`) made again (its parts through `dec`)."""
    return _MAKE[key](value, dec)


def json_default(value):
    """`default` of `json.dumps` for category values: NumPy scalars as Python ones, tagged
    values tagged, anything else as its text."""
    if isinstance(value, np.generic):
        return value.item()
    tagged = tag(value, _json_part)
    return tagged if tagged is not None else str(value)


def _json_part(value):
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return json_default(value)


def json_object_hook(obj):
    """`object_hook` of `json.loads` reading what `json_default` wrote."""
    if len(obj) == 1:
        (key, value), = obj.items()
        if key in TAGS:
            return untag(key, value)
    return obj
