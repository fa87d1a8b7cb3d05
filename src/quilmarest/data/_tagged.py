"""Values that JSON cannot hold as they are (bytes, pandas periods, intervals, time stamps,
durations, dates, decimals, NaT), written as one-key tagged objects and made again on
reading, so a category value (or a raw value, see `quilmarest.data._raw`) comes back from a
saved file with its type."""

import base64
import datetime
import decimal
import re

import numpy as np
import pandas as pd

_BYTES, _PERIOD, _INTERVAL = "__bytes__", "__period__", "__interval__"
_TIMESTAMP, _TIMEDELTA, _NAT = "__timestamp__", "__timedelta__", "__nat__"
_DATE, _DECIMAL = "__date__", "__decimal__"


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
        # the count of its own unit (nanoseconds overflow past 292 years)
        count, unit = duration_count(value)
        return {_TIMEDELTA: [count, unit]}
    if isinstance(value, datetime.date) and not isinstance(value, datetime.datetime):
        return {_DATE: value.isoformat()}
    if isinstance(value, decimal.Decimal):
        return {_DECIMAL: str(value)}
    return None


def duration_count(value):
    """(count, unit) of a duration (pandas', NumPy's or Python's) in its own unit."""
    t = np.timedelta64(value) if not isinstance(value, pd.Timedelta) else value.asm8
    return int(t.view(np.int64)), np.datetime_data(t.dtype)[0]


def duration_of(count, unit):
    """The duration of `count` of `unit` as pandas holds it, or NumPy's where pandas holds
    no duration of that unit (years, months)."""
    t = np.timedelta64(int(count), unit)
    try:
        return pd.Timedelta(t)
    except (ValueError, OverflowError):
        return t


def _timedelta(value, dec):
    # a count of nanoseconds (earlier saves) or [count, unit]
    return pd.Timedelta(int(value), unit="ns") if not isinstance(value, list) else \
        duration_of(*value)


# a UTC offset with seconds at the end of date-time text ("+00:19:32", "+001932": Python
# writes local mean times of old dates so), which pandas does not read
OFFSET_SECONDS = r"([+-])(\d{2}):?(\d{2}):?(\d{2})$"


def offset_of(sign, hours, minutes, seconds):
    """The fixed zone of a UTC offset given as its parts' text."""
    east = int(hours) * 3600 + int(minutes) * 60 + int(seconds)
    return datetime.timezone(datetime.timedelta(seconds=-east if sign == "-" else east))


def timestamp_of(text):
    """The time stamp of ISO 8601 text, those with an offset of seconds too."""
    found = re.search(OFFSET_SECONDS, text)
    if found is None:
        return pd.Timestamp(text)
    return pd.Timestamp(text[:found.start()]).tz_localize(offset_of(*found.groups()))


def _timestamp(value, dec):
    text, tz = value
    stamp = timestamp_of(text)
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
    _TIMEDELTA: _timedelta,
    _DATE: lambda value, dec: datetime.date.fromisoformat(value),
    _DECIMAL: lambda value, dec: decimal.Decimal(value),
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
