"""The original stage's default array form (`get_coreset(preprocessing_stage="original")`
without `as_df`) holds every raw value exactly: in the columns' common NumPy type where that
type holds them all (integers alone: int64; floats beside integers float64 holds: float64),
else as objects (integer ids or hashes past 2**53 beside floats, uint64 past 2**63 beside
int64, nullable integers with gaps); on every data manager, fresh (rows waiting in the buffer),
saved and loaded, and loaded + a batch + saved + loaded."""


import numpy as np
import pandas as pd
import pytest

from quilmarest.data.common import TargetField
from quilmarest.services.coreset_tree._queries import _exact_array
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs
from .test_original_exact import exact
from .test_original_values import MANAGERS


def _columns(case, n, start, rng):
    k = np.arange(start, start + n)
    x = rng.normal(size=n)
    if case == "hashes past 2**53 beside floats":
        return {"x": x, "hash": (2**60 + k).astype(np.int64)}
    if case == "ids within 2**53 beside floats":
        return {"x": x, "id": (2**52 + k).astype(np.int64)}
    if case == "integers of two widths":
        return {"a": (2**62 + k).astype(np.int64), "b": rng.integers(-9, 9, n).astype(np.int32)}
    if case == "uint64 past 2**63 beside int64":
        return {"u": (np.uint64(2**63) + k.astype(np.uint64)), "i": -k.astype(np.int64)}
    # nullable integers past 2**53 with gaps, beside floats
    nullable = pd.array(2**55 + 1 + k, dtype="Int64")
    nullable[::4] = pd.NA
    return {"x": x, "nullable": nullable}


# case -> the array's type
CASES = {
    "hashes past 2**53 beside floats": object,
    "ids within 2**53 beside floats": np.float64,
    "integers of two widths": np.int64,
    "uint64 past 2**63 beside int64": object,
    "nullable integers with gaps beside floats": object,
}
STATES = ["fresh", "loaded", "loaded, a batch, saved and loaded"]


def batch(case, n, start, seed):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(_columns(case, n, start, rng), index=pd.RangeIndex(start, start + n))
    df["y"] = rng.integers(0, 2, n)
    return df


@pytest.fixture(scope="module", params=[(m, c) for m in MANAGERS for c in CASES],
                ids=lambda p: f"{p[0]}-{p[1]}")
def built(request, tmp_path_factory):
    """{state: (service, the rows sent)} of one manager and case."""
    manager, case = request.param
    tmp = tmp_path_factory.mktemp("arrays")
    made = []

    def reload(s):
        loaded = type(s).load(s.save(str(tmp / f"save{len(made)}")))
        made.append(loaded)
        return loaded

    a, b, c = batch(case, 250, 0, 1), batch(case, 170, 250, 2), batch(case, 120, 420, 3)
    s = CoresetTreeServiceDTC(
        data_manager=MANAGERS[manager](),
        **dtc_kwargs(tmp, data_params={"target": TargetField("y"), "save_orig": True}))
    made.append(s)
    s.build_from_df(a, verbose=0)
    s.partial_build_from_df(b, verbose=0)  # 20 rows wait in the buffer
    loaded = reload(s)
    more = reload(loaded)
    more.partial_build_from_df(c, verbose=0)
    given = pd.concat([p.astype(object) for p in (a, b, c)])
    yield case, {"fresh": (s, given.loc[:419]), "loaded": (loaded, given.loc[:419]),
                 STATES[2]: (reload(more), given)}
    for one in made:
        one._cleanup()


@pytest.mark.parametrize("state", STATES)
def test_the_default_array_form_holds_each_raw_value(built, state):
    case, services = built
    s, given = services[state]
    coreset = s.get_coreset(level=0, preprocessing_stage="original")
    X, ind = coreset["X"], np.asarray(coreset["ind"])
    assert isinstance(X, np.ndarray) and X.dtype == CASES[case]
    assert X.shape == (len(ind), given.shape[1]) and len(ind) > 20
    sent = given.loc[ind].to_numpy().tolist()
    if X.dtype == object:
        # each value as sent: its kind (integers, floats, gaps) and value
        same = [[exact(g) == exact(w) for g, w in zip(*rows)] for rows in zip(X.tolist(), sent)]
    else:
        # numbers compared exactly (an integer past 2**53 differs from the float it rounds to)
        same = [[g == w for g, w in zip(*rows)] for rows in zip(X.tolist(), sent)]
    bad = [(i, got, want) for i, ok, got, want in zip(ind, same, X.tolist(), sent)
           if not all(ok)]
    assert not bad, f"{len(bad)} of {len(ind)} rows differ, such as {bad[:2]}"


# frames of kinds whose common NumPy type may change values -> the array's type
FRAMES = {
    "date-times of seconds past 2262 beside nanoseconds": (
        {"t": np.array(["3000-01-01", "NaT"], "datetime64[s]"),
         "ns": np.array(["2000-01-01", "NaT"], "datetime64[ns]")},
        object),
    "date-times of seconds within range beside nanoseconds": (
        {"t": np.array(["2001-01-01", "NaT"], "datetime64[s]"),
         "ns": np.array(["2000-01-01", "NaT"], "datetime64[ns]")}, np.dtype("datetime64[ns]")),
    "durations of a million days beside nanoseconds": (
        {"d": np.array([10**6, 1], "timedelta64[D]").astype("timedelta64[s]"),
         "ns": np.array([1, 2], "timedelta64[ns]")}, object),
    "a category of integers past 2**53 with a gap": (
        {"c": pd.Categorical([2**60 + 1, None])}, object),
    "a category of integers past 2**53 beside floats": (
        {"c": pd.Categorical([2**60 + 1, 2]), "x": [0.5, 1.5]}, object),
    "a category of integers within 2**53 beside floats": (
        {"c": pd.Categorical([2**40 + 1, 2]), "x": [0.5, 1.5]}, np.float64),
    "nullable integers past 2**53 with a gap": (
        {"n": pd.array([2**60 + 1, None], dtype="Int64")}, object),
    "nullable integers without gaps": ({"n": pd.array([2**60 + 1, 2], dtype="Int64")}, np.int64),
    "integers beside float32": (
        {"i": np.array([2**24 + 1, 3]), "f": np.array([0.5, 1.5], np.float32)}, np.float64),
    "2**63-1 beside floats": ({"i": np.array([2**63 - 1, 3]), "f": [0.5, 1.5]}, object),
    "booleans beside floats": ({"b": [True, False], "f": [0.5, 1.5]}, object),
}


@pytest.mark.parametrize("case", list(FRAMES))
def test_an_array_of_raw_rows_holds_each_value_of_the_frame(case):
    """Where pandas' own array of a frame changes values (date-times of seconds past 2262
    taken to nanoseconds, categories of integers beside gaps taken through floats), the
    array is of objects; where the common type holds them all, it is that type."""
    columns, dtype = FRAMES[case]
    frame = pd.DataFrame(columns)
    got = _exact_array(frame)
    assert got.dtype == dtype
    for j, name in enumerate(frame.columns):
        want = frame[name].astype(object).tolist()
        # (the array's own scalars as pandas gives them: date-times as Timestamps)
        have = pd.Series(got[:, j], dtype=got.dtype).astype(object).tolist()
        if dtype == object:
            have = got[:, j].tolist()
        assert all(_same(h, w, dtype == object) for h, w in zip(have, want)), (name, have, want)


def _same(got, want, typed):
    """Whether `got` is `want` (a gap of the same kind for a gap; of its type too where
    `typed`; numbers compared exactly)."""
    if pd.isna(got) or pd.isna(want):
        return pd.isna(got) and pd.isna(want) and (not typed or type(got) is type(want))
    return (not typed or type(got) is type(want)) and got == want
