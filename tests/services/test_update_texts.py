"""Target and feature updates holding text with no UTF-8 form (a lone surrogate, as
os.fsdecode gives for bytes that are not UTF-8) are refused naming the column and the value,
with nothing changed, whichever way pandas keeps text: as Arrow strings (pyarrow installed,
where pandas' own conversion fails naming nothing), as Python strings, without string
inference, and in a program where pyarrow cannot be imported at all."""

import contextlib
import json
import subprocess
import sys
import textwrap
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
    for name, call in [("targets", lambda: s.update_targets([3], ["x\\udce9"])),
                       ("features", lambda: s.update_features(
                           [3], pd.DataFrame({"colour": pd.Series(["r\\udcff"], dtype=object)})))]:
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
    assert got["features"][0] == "ValueError"
    assert got["features"][1].startswith("Feature 'colour' holds 'r\\udcff' (row 0): text that "
                                         "has no UTF-8 form")
