"""Target and feature updates holding text with no UTF-8 form (a lone surrogate, as
os.fsdecode gives for bytes that are not UTF-8) are refused naming the column and the value,
with nothing changed, whichever way pandas keeps text: as Arrow strings (pyarrow installed,
where pandas' own conversion fails naming nothing), as Python strings, without string
inference, and in a program where pyarrow cannot be imported at all. Every text type that can
hold such text (objects, Python strings with either kind of gap, categories of objects or of
Python strings; Arrow's strings cannot) is refused by name on every road: feature and target
updates, builds from frames, arrays (a frame as X), files, props and ids."""

import contextlib
import json
import subprocess
import sys
import textwrap
import types
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import DataManagerMemory
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs, frame

BAD_LABEL, BAD_COLOUR = "x\udce9", "r\udcff"
TARGET_REFUSAL = r"The targets hold 'x\\udce9' \(row 0\): text that has no UTF-8 form"
FEATURE_REFUSAL = r"Feature 'colour' holds 'r\\udcff' \(row 0\): text that has no UTF-8 form"


@contextlib.contextmanager
def text_storage(name):
    """pandas keeping text its default way (Arrow strings where pyarrow is installed), as
    Python strings, or (deprecated) without inferring a text type."""
    if name == "python strings":
        with pd.option_context("mode.string_storage", "python"):
            yield
    elif name == "no string inference":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with pd.option_context("future.infer_string", False):
                yield
    else:
        yield


@pytest.fixture
def service(any_manager, tmp_path, made_services):
    """A classification service of text labels, 100 rows waiting in the buffer."""
    kw = dtc_kwargs(tmp_path, optimized_for=["training", "cleaning"])
    if any_manager == "memory":
        kw["data_manager"] = DataManagerMemory()
    s = CoresetTreeServiceDTC(**kw)
    made_services.append(s)
    df = frame(1300)
    df["y"] = pd.Series(np.where(df["y"] == 1, "a", "b"), dtype=object)
    s.build_from_df(df, verbose=0)
    return s


def snapshot(s):
    rows = s.data_manager.get_by_index(np.arange(1300))
    return (np.asarray(rows.y).tolist(), np.asarray(rows.X, dtype=np.float64).tobytes(),
            [dict(t._get_tree_heads()) for t in s.trees])


STORAGES = ["default", "python strings", "no string inference"]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("form", ["list", "object array", "series", "text array"])
def test_target_updates_of_text_without_utf8_are_refused_by_name(service, storage, form):
    ids = [int(service.get_coreset()["ind"][0]), 1299]  # a stored row, a buffered one
    values = [BAD_LABEL, "a"]
    given = {"list": values, "object array": np.array(values, dtype=object),
             "series": pd.Series(values, dtype=object), "text array": np.array(values)}[form]
    before = snapshot(service)
    with text_storage(storage):
        with pytest.raises(ValueError, match=TARGET_REFUSAL):
            service.update_targets(ids, given)
    assert snapshot(service) == before


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("form", ["frame", "frame of one feature", "rows", "object array"])
def test_feature_updates_of_text_without_utf8_are_refused_by_name(service, storage, form):
    ids = [int(service.get_coreset()["ind"][0]), 1299]
    rows = frame(2, seed=7).drop(columns="y")
    colour = pd.Series([BAD_COLOUR, "red"], dtype=object)
    if form == "frame":
        given = rows.assign(colour=colour)
    elif form == "frame of one feature":
        given = pd.DataFrame({"colour": colour})
    else:
        cells = rows.astype(object).to_numpy()
        cells[:, list(rows.columns).index("colour")] = colour.to_numpy()
        given = cells.tolist() if form == "rows" else cells
    before = snapshot(service)
    with text_storage(storage):
        with pytest.raises(ValueError, match=FEATURE_REFUSAL):
            service.update_features(ids, given)
    assert snapshot(service) == before


def categories(values, dtype):
    """A categorical column of `values` whose categories are of `dtype`."""
    cats = list(dict.fromkeys(values))
    index = pd.Index(cats, dtype=object) if dtype is object else pd.Index(pd.array(cats, dtype))
    return pd.Series(pd.Categorical.from_codes([cats.index(v) for v in values],
                                               dtype=pd.CategoricalDtype(index)))


# The text types that can hold text with no UTF-8 form, and the dtype a file reader is given
# for each (None: pandas' reader cannot make it of such text).
TEXT_TYPES = {
    "objects": (lambda v: pd.Series(v, dtype=object), object),
    "python strings": (lambda v: pd.Series(v, dtype=pd.StringDtype("python")),
                       pd.StringDtype("python")),
    "python strings, NaN gaps": (  # pandas 3's str where pyarrow is not installed
        lambda v: pd.Series(v, dtype=pd.StringDtype("python", na_value=np.nan)),
        pd.StringDtype("python", na_value=np.nan)),
    "categories of objects": (lambda v: categories(v, object), None),
    "categories of python strings": (lambda v: categories(v, pd.StringDtype("python")), None),
}


def batch(text, n=20, **columns):
    """`n` new rows (ids from 5000) with the features, the target and the columns given as
    values of the text type `text` (missing ones padded with ordinary ones)."""
    make = TEXT_TYPES[text][0]
    rows = frame(n, seed=11).drop(columns="y")
    y = np.where(np.arange(n) % 2, "a", "b").astype(object)
    out = {"X": rows, "y": pd.Series(y, dtype=object), "ids": np.arange(5000, 5000 + n),
           "props": None}
    for name, first in columns.items():
        values = make([first] + ["red" if name == "colour" else "a"] * (n - 1))
        if name == "colour":
            out["X"] = rows.assign(colour=values)
        else:
            out[name] = values
    return out


def as_frame(rows):
    """A batch as a frame of features and target, indexed by the positions its rows take."""
    return rows["X"].assign(y=rows["y"]).set_axis(pd.RangeIndex(1300, 1300 + len(rows["X"])))


def from_file(s, at, text):
    rows = batch("objects", colour=BAD_COLOUR)
    path = at.tmp_path / "new.csv"
    path.write_bytes(rows["X"].assign(y=rows["y"]).to_csv(index=False).encode(
        "utf-8", "surrogateescape"))
    s.partial_build_from_file(str(path), verbose=0, reader_kwargs={
        "encoding_errors": "surrogateescape", "dtype": {"colour": TEXT_TYPES[text][1]}})


IDS_REFUSAL = r"The sample ids hold 'r\\udcff' \(row 0\): text that has no UTF-8 form"
ROADS = {
    "update_features, all features": (lambda s, t, p: s.update_features(
        [int(s.get_coreset()["ind"][0]), 1299], batch(t, 2, colour=BAD_COLOUR)["X"]),
        FEATURE_REFUSAL),
    "update_features, one feature": (lambda s, t, p: s.update_features(
        [int(s.get_coreset()["ind"][0]), 1299], batch(t, 2, colour=BAD_COLOUR)["X"][["colour"]]),
        FEATURE_REFUSAL),
    "update_targets": (lambda s, t, p: s.update_targets(
        [int(s.get_coreset()["ind"][0]), 1299], batch(t, 2, y=BAD_LABEL)["y"]), TARGET_REFUSAL),
    "array build, frame as X": (lambda s, t, p: s.partial_build(
        **{k: v for k, v in batch(t, colour=BAD_COLOUR).items() if k != "ids"}, verbose=0),
        FEATURE_REFUSAL),
    "array build, a fresh service": (lambda s, t, p: p.fresh().build(
        batch(t, colour=BAD_COLOUR)["X"], batch(t)["y"], verbose=0), FEATURE_REFUSAL),
    "array build, props": (lambda s, t, p: s.partial_build(
        **{k: v for k, v in batch(t, props=BAD_COLOUR).items() if k != "ids"}, verbose=0),
        r"The props hold 'r\\udcff' \(row 0\): text that has no UTF-8 form"),
    "array build, ids": (lambda s, t, p: p.fresh().build(
        batch(t)["X"], batch(t)["y"], indices=batch(t, ids=BAD_COLOUR)["ids"], verbose=0),
        IDS_REFUSAL),
    "frame build": (lambda s, t, p: s.partial_build_from_df(
        as_frame(batch(t, colour=BAD_COLOUR)), verbose=0),
        FEATURE_REFUSAL),
    "frame build, targets": (lambda s, t, p: s.partial_build_from_df(
        as_frame(batch(t, y=BAD_LABEL)), verbose=0),
        r"The target column 'y' holds 'x\\udce9' \(row 0\): text that has no UTF-8 form"),
    "file build": (lambda s, t, p: from_file(s, p, t), FEATURE_REFUSAL),
}


@pytest.mark.parametrize("text", list(TEXT_TYPES))
@pytest.mark.parametrize("road", list(ROADS))
def test_text_without_utf8_of_every_text_type_is_refused_by_name_on_every_road(
        service, tmp_path, made_services, road, text):
    if road == "file build" and TEXT_TYPES[text][1] is None:
        pytest.skip("pandas' reader makes no such column of this text")
    call, refusal = ROADS[road]

    def fresh():  # a service of the same manager, built by the call
        kw = dtc_kwargs(tmp_path / "fresh")
        if isinstance(service.data_manager, DataManagerMemory):
            kw["data_manager"] = DataManagerMemory()
        made_services.append(CoresetTreeServiceDTC(**kw))
        return made_services[-1]

    before = snapshot(service)
    with pytest.raises(ValueError, match=refusal):
        call(service, text, types.SimpleNamespace(tmp_path=tmp_path, fresh=fresh))
    assert snapshot(service) == before


PROGRAM = textwrap.dedent("""
    import json, sys
    sys.modules["pyarrow"] = None  # pandas as it is where pyarrow is not installed
    sys.path.insert(0, sys.argv[1])
    import numpy as np
    import pandas as pd
    from quilmarest.data import DataManagerMemory
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
    from services.realdata import dtc_kwargs, frame
    from pathlib import Path

    s = CoresetTreeServiceDTC(**dtc_kwargs(Path(sys.argv[2]), data_manager=DataManagerMemory()))
    df = frame(300)
    df["y"] = pd.Series(np.where(df["y"] == 1, "a", "b"), dtype=object)
    s.build_from_df(df, verbose=0)
    out = {"storage": pd.Series(["a"]).dtype.storage}
    # text as pandas keeps it by default here: str (Python strings), categories of them
    new = frame(20, seed=5).drop(columns="y")
    for name, call in [("targets", lambda: s.update_targets([3], ["x\\udce9"])),
                       ("features", lambda: s.update_features(
                           [3], pd.DataFrame({"colour": pd.Series(["r\\udcff"], dtype=object)}))),
                       ("features, str", lambda: s.update_features(
                           [3], pd.DataFrame({"colour": ["r\\udcff"]}))),
                       ("features, categories", lambda: s.update_features(
                           [3], pd.DataFrame({"colour": pd.Series(["r\\udcff"],
                                                                  dtype="category")}))),
                       ("array build, str", lambda: s.partial_build(
                           new.assign(colour=["r\\udcff"] + ["red"] * 19), np.array(["a"] * 20),
                           verbose=0)),
                       ("array build, categories", lambda: s.partial_build(
                           new.assign(colour=pd.Series(["r\\udcff"] + ["red"] * 19,
                                                       dtype="category")),
                           np.array(["a"] * 20), verbose=0))]:
        try:
            call()
            out[name] = None
        except Exception as e:
            out[name] = [type(e).__name__, str(e)]
    print(json.dumps(out))
""")


def test_without_pyarrow_the_same_refusals(config, tmp_path):
    tests_dir = str(Path(__file__).parent.parent)
    done = subprocess.run([sys.executable, "-c", PROGRAM, tests_dir, str(tmp_path)],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert got["storage"] == "python"
    assert got["targets"][0] == "ValueError"
    assert got["targets"][1].startswith("The targets hold 'x\\udce9' (row 0): text that has no "
                                        "UTF-8 form")
    for road in ("features", "features, str", "features, categories", "array build, str",
                 "array build, categories"):
        assert got[road][0] == "ValueError", (road, got[road])
        assert got[road][1].startswith("Feature 'colour' holds 'r\\udcff' (row 0): text that "
                                       "has no UTF-8 form"), (road, got[road])
