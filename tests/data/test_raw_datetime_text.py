"""The text the raw rows keep date-times as: ISO 8601 as NumPy writes it to the microsecond,
the nanoseconds where a value has them, the UTC offset after a zone's, None for NaT."""
import numpy as np
import pandas as pd
import pytest

from quilmarest.data._raw import datetime_text

RNG = np.random.default_rng(7)
N = 4000


def _expected(s):
    tz = getattr(s.dtype, "tz", None)
    v = (s.dt.tz_localize(None) if tz is not None else s).to_numpy()
    out = []
    offsets = s.dt.strftime("%z").to_numpy(dtype=object) if tz is not None else None
    for k, t in enumerate(v):
        if np.isnat(t):
            out.append(None)
            continue
        ns = np.datetime_data(v.dtype)[0] == "ns" and t.astype(np.int64) % 1000
        text = str(np.datetime_as_string(t, unit="ns" if ns else "us"))
        out.append(text + (offsets[k] if tz is not None else ""))
    return out


def _instants(unit, lo, hi):
    return pd.Series(RNG.integers(lo, hi, N).astype(f"M8[{unit}]"))


# ticks of each unit from years 1 to 9999 (nanoseconds: the whole range they hold)
_SPANS = {"s": (-62135596800, 253402300799), "ms": (-62135596800000, 253402300799999),
          "us": (-62135596800000000, 253402300799999999), "ns": (-2**63 + 1, 2**63 - 1)}


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
@pytest.mark.parametrize("zone", [None, "UTC", "Europe/Paris", "America/St_Johns", "-03:30"])
def test_text_of_each_unit_and_zone(unit, zone):
    s = _instants(unit, *_SPANS[unit])
    if unit != "ns":
        # (a zone's dates past the ends of its rules: keep them within pandas' own range)
        s = s.clip(pd.Timestamp("1700-01-01"), pd.Timestamp("2250-01-01")) if zone else s
    s = s.where(RNG.random(N) > 0.1)  # gaps
    if zone:
        s = s.dt.tz_localize("UTC").dt.tz_convert(zone)
    assert datetime_text(s).tolist() == _expected(s)


@pytest.mark.parametrize("values", [
    # few with nanoseconds, most with them, none
    lambda: pd.Series(pd.date_range("2024-01-01", periods=N, freq="37us"))
    .where(np.arange(N) % 97 != 0, pd.Timestamp("2024-01-01 00:00:00.000000001")),
    lambda: pd.Series(pd.date_range("2024-01-01", periods=N, freq="37ns")),
    lambda: pd.Series(pd.date_range("2024-03-30", periods=N, freq="37s"))
    .where(np.arange(N) % 7 != 0, pd.Timestamp("2024-01-01 00:00:00.000000001"))
    .dt.tz_localize("UTC").dt.tz_convert("Europe/Paris"),
    lambda: pd.Series(pd.date_range("1999-12-31 23:59:59", periods=N, freq="h")),
    # offsets of seconds (local mean times), and a leap day's text
    lambda: pd.Series(pd.date_range("1850-01-01", periods=50, freq="97D", tz="Europe/Amsterdam")),
    lambda: pd.Series(pd.to_datetime(["2000-02-29 12:00", "1900-03-01 00:00", "2096-02-29 00:00", "2100-03-01 00:00", None])),
    # years of other than four digits (NumPy's own writing)
    lambda: pd.Series(np.array(["10000-01-01", "0001-01-01", "-0001-12-31"], dtype="M8[s]")),
    lambda: pd.Series(pd.to_datetime([None, None])).dt.tz_localize("Europe/Paris"),
    lambda: pd.Series(pd.to_datetime([])).dt.tz_localize("UTC"),
], ids=["few ns", "all ns", "few ns in a zone", "no ns", "seconds offsets", "leap days", "long years",
        "gaps only", "empty"])
def test_text_of_edge_values(values):
    s = values()
    got = datetime_text(s)
    assert got.index.equals(s.index) and got.dtype == object
    assert got.tolist() == _expected(s)
