"""Saves and working folders as an attacker leaves them: pipes in place of files, inflating
arrays, rewritten references to functions, a save of another service class. Real services and
real saved directories; calls that could block run in a child that is killed on a timeout."""

import datetime
import hashlib
import json
import os
import re
import sys
import zlib

import numpy as np
import pandas as pd
import pytest

from quilmarest.data.utils import SavedReferenceError, deserialize_function
from quilmarest.services import helpers as svc_helpers
from quilmarest.services._savedir import (DamagedSaveError, LoadFailedError,
                                          WrongServiceClassError)
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
from quilmarest.services.coreset_tree.dtr import CoresetTreeServiceDTR

from .. import children
from . import file_child
from .realdata import dtc_kwargs, frame
from .test_persistence_safety import listing, rewrite_params, small_dtc  # noqa: F401

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def in_child(tmp_path, fn, *args, timeout=children.HANG_LIMIT):
    """`fn(*args)` of `file_child` run in a child; fails the test when it does not end."""
    result = str(tmp_path / f"result_{fn.__name__}.json")
    child = children.start(fn, *args, result_path=result)
    code, out = children.finish(child, result, timeout=timeout)
    assert code == 0, f"{fn.__name__}{args} did not end within {timeout} s (it blocked)"
    return out


def rerecord(save_dir, *names):
    """Records the new digests of the files `names` in the save, as one who knows the format."""
    record_path = os.path.join(save_dir, "save_record.json")
    with open(record_path) as f:
        record = json.load(f)
    for name in names:
        with open(os.path.join(save_dir, name), "rb") as f:
            data = f.read()
        record["files"][name] = {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
    with open(record_path, "w") as f:
        json.dump(record, f)


def fifo_in_place_of(path):
    if os.path.isdir(path):
        os.rmdir(path)
    elif os.path.lexists(path):
        os.remove(path)
    os.mkfifo(path)


# ---------------------------------------------------------------- files that would block


@pytest.mark.parametrize("name", ["save_record.json", "service_params.json", "model.pickle",
                                  "coreset_trees.arrays"])
def test_a_pipe_in_a_save_is_refused_by_name_without_blocking(small_dtc, tmp_path, name):
    _, _, saved = small_dtc
    fifo_in_place_of(os.path.join(saved, name))
    kind, message = in_child(tmp_path, file_child.load, saved)
    assert kind == "DamagedSaveError"
    assert re.search(rf"{re.escape(name)} is a pipe \(FIFO\), not a regular file", message)


def test_a_save_over_a_directory_whose_record_is_a_pipe_does_not_block(small_dtc, tmp_path):
    _, _, saved = small_dtc
    fifo_in_place_of(os.path.join(saved, "save_record.json"))
    assert in_child(tmp_path, file_child.save_over, str(tmp_path / "w2"),
                    os.path.dirname(saved), os.path.basename(saved)) == ["ok", ""]
    # the new save took its place, whole
    loaded = CoresetTreeServiceDTC.load(saved)
    loaded._cleanup()


def test_a_pipe_as_a_cache_folders_owner_record_does_not_block_a_new_service(config, tmp_path):
    work = tmp_path / "w"
    stale = work / ".quilmarest_cache" / "left_behind"
    stale.mkdir(parents=True)
    os.mkfifo(stale / ".quilmarest_owner")
    assert in_child(tmp_path, file_child.new_service, str(work)) == ["ok", ""]
    # a folder whose owner cannot be read is never removed
    assert stale.is_dir()


@pytest.mark.parametrize("kind", ["sqlite", "hdf5"])
@pytest.mark.parametrize("where", ["file", "lock file"])
def test_a_pipe_as_a_data_file_is_refused_by_name_without_blocking(config, tmp_path, kind, where):
    path = str(tmp_path / f"samples.{kind}")
    fifo_in_place_of(path if where == "file" else path + ".lock")
    error, message = in_child(tmp_path, file_child.data_manager, kind, path)
    assert error == "NotRegularFileError"
    assert "is a pipe (FIFO), not a regular file" in message and "samples." in message


def test_a_directory_in_place_of_the_record_is_refused_by_name(small_dtc):
    _, _, saved = small_dtc
    record = os.path.join(saved, "save_record.json")
    os.remove(record)
    os.mkdir(record)
    with pytest.raises(DamagedSaveError, match="save_record.json is a directory, not a regular "
                                               "file"):
        CoresetTreeServiceDTC.load(saved)


def test_an_empty_hdf5_file_is_refused_by_name_and_left_as_it_is(config, tmp_path):
    from .persist_child import file_manager

    path = tmp_path / "empty.h5"
    path.write_bytes(b"")
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, data_manager=file_manager("hdf5",
                                                                               str(path))))
    try:
        with pytest.raises(ValueError, match=r"empty\.h5 is empty \(0 bytes\), not an HDF5 "
                                             r"file"):
            s.build_from_df(frame(300), verbose=0)
    finally:
        s._cleanup()
    assert path.read_bytes() == b""


# ---------------------------------------------------------------- inflating arrays


def _deflated_zeros(megabytes):
    """A deflated stream of `megabytes` MB of zeros: after a flush, each further megabyte
    deflates to the same bytes, so they are repeated rather than compressed (the stream's
    closing check sum is then not theirs, which a reader meets only at the very end)."""
    z = zlib.compressobj(9)
    block = bytes(1 << 20)
    first = z.compress(block) + z.flush(zlib.Z_SYNC_FLUSH)
    again = z.compress(block) + z.flush(zlib.Z_SYNC_FLUSH)
    return first + again * (megabytes - 1) + z.flush()


def test_an_array_that_inflates_past_its_declared_size_is_refused_within_memory(small_dtc,
                                                                               tmp_path):
    _, _, saved = small_dtc
    bomb = _deflated_zeros(1500)  # 1.5 GB of zeros in about 1.5 MB
    arrays = os.path.join(saved, "coreset_trees.arrays")
    trees = os.path.join(saved, "coreset_trees.json")
    with open(arrays, "ab") as f:
        start = f.tell()
        f.write(bomb)
    with open(trees) as f:
        doc = json.load(f)
    blob = next(b for b in doc["arrays"] if not isinstance(b[3], str))
    blob[3] = [start, len(bomb)]
    with open(trees, "w") as f:
        json.dump(doc, f)
    rerecord(saved, "coreset_trees.arrays", "coreset_trees.json")
    before = listing(saved)
    kind, message, peak_mb = in_child(tmp_path, file_child.load_peak, saved)
    assert kind == "DamagedStateError" and "declares" in message
    assert peak_mb < 1024
    assert listing(saved) == before


@pytest.mark.parametrize("stream,declared,says", [
    (zlib.compress(bytes(100)), 99, "past the 99 bytes"),
    (zlib.compress(bytes(100)), 101, "inflates to 100 bytes where its document declares 101"),
    (zlib.compress(bytes(100)) + b"tail", 100, "declares 100"),
    (zlib.compress(bytes(100))[:-6], 100, "declares 100"),
    (b"not deflated", 10, "cannot be inflated"),
    (zlib.compress(bytes(10)), 10 ** 9, "more than any deflated data holds"),
])
def test_an_array_is_inflated_to_exactly_its_declared_size(stream, declared, says):
    blob = ["|u1", [declared], ["raw"], [0, len(stream)]]
    with pytest.raises(svc_helpers.DamagedStateError, match=re.escape(says)):
        svc_helpers._unpack(blob, memoryview(stream))


@pytest.mark.parametrize("arr", [np.arange(1000, dtype=np.int64) * 3, np.linspace(0, 1, 777),
                                 np.zeros((0, 4)), np.array([7], dtype=np.int32),
                                 np.array([True, False, True])])
def test_arrays_of_every_filter_round_trip_through_the_bounded_inflater(arr):
    side = bytearray()
    data = svc_helpers.state_to_bytes({"a": arr}, side)
    np.testing.assert_array_equal(svc_helpers.state_from_bytes(data, bytes(side))["a"], arr)


# ---------------------------------------------------------------- saved references


@pytest.mark.parametrize("key,ref,says", [
    ("chunk_by", {"module": "sklearn.utils._testing", "name": "_delete_folder"},
     "public estimator classes only"),
    ("model_cls", {"module": "xgboost.testing", "name": "IteratorForTest"},
     "public estimator class"),
    ("model_cls", {"module": "sklearn.utils", "name": "Bunch"}, "public estimator class"),
    ("node_train_function", {"module": "numpy", "name": "sum"}, "program's own"),
    ("node_metadata_func", {"module": "pandas.io.common", "name": "file_exists"},
     "program's own"),
])
def test_a_rewritten_reference_binds_only_what_a_save_may_name(small_dtc, key, ref, says):
    s, X, saved = small_dtc
    testing_loaded = "xgboost.testing" in sys.modules
    rewrite_params(saved, lambda p: p["service_state"]["functions"].__setitem__(key, ref))
    before = listing(saved)
    with pytest.raises(SavedReferenceError, match=re.escape(says)):
        CoresetTreeServiceDTC.load(saved)
    assert ("xgboost.testing" in sys.modules) == testing_loaded
    assert listing(saved) == before


@pytest.mark.parametrize("ref,cls_path", [
    ({"module": "sklearn.tree._classes", "name": "DecisionTreeClassifier"},
     "sklearn.tree.DecisionTreeClassifier"),
    ({"module": "sklearn.tree", "name": "DecisionTreeClassifier"},
     "sklearn.tree.DecisionTreeClassifier"),
    ({"module": "xgboost", "name": "XGBClassifier"}, "xgboost.XGBClassifier"),
])
def test_public_estimator_classes_bind_by_public_or_defining_module(ref, cls_path):
    module, name = cls_path.rsplit(".", 1)
    __import__(module)
    assert deserialize_function(ref, kind="class") is getattr(sys.modules[module], name)


def test_a_model_class_is_saved_by_its_public_module(small_dtc):
    _, _, saved = small_dtc
    with open(os.path.join(saved, "service_params.json")) as f:
        params = json.load(f)
    assert params["service_state"]["functions"]["model_cls"] == {
        "module": "sklearn.tree", "name": "DecisionTreeClassifier"}


class _Skip(BaseException):
    """Stands for the skip signal a test module raises on import."""


@pytest.mark.parametrize("raised,escapes", [(_Skip, None), (ImportError, None),
                                            (KeyboardInterrupt, KeyboardInterrupt),
                                            (SystemExit, SystemExit)])
def test_whatever_an_import_raises_is_a_load_error_but_an_interrupt(tmp_path, monkeypatch,
                                                                    raised, escapes):
    header = f"from {__name__} import _Skip\n" if raised is _Skip else ""
    (tmp_path / "raising_mod.py").write_text(f"{header}raise {raised.__name__}('on import')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    sys.modules.pop("raising_mod", None)
    ref = {"module": "raising_mod", "name": "f"}
    try:
        if escapes is None:
            with pytest.raises(SavedReferenceError, match="importing 'raising_mod' failed"):
                deserialize_function(ref, kind="function", modules=("raising_mod",))
        else:
            with pytest.raises(escapes):
                deserialize_function(ref, kind="function", modules=("raising_mod",))
    finally:
        sys.modules.pop("raising_mod", None)


@pytest.mark.parametrize("raised,error", [(_Skip, LoadFailedError),
                                           (KeyboardInterrupt, KeyboardInterrupt)])
def test_a_pickle_whose_import_raises_past_exception_fails_the_load_by_its_own_error(
        small_dtc, tmp_path, monkeypatch, raised, error):
    import importlib

    import joblib

    _, _, saved = small_dtc
    mods = tmp_path / "mods"
    mods.mkdir()
    (mods / "pickled_mod.py").write_text("def f():\n    return None\n")
    monkeypatch.syspath_prepend(str(mods))
    import pickled_mod

    joblib.dump(pickled_mod.f, os.path.join(saved, "model.pickle"))
    rerecord(saved, "model.pickle")
    header = f"from {__name__} import _Skip\n" if raised is _Skip else ""
    (mods / "pickled_mod.py").write_text(f"{header}raise {raised.__name__}('on import')\n")
    sys.modules.pop("pickled_mod", None)
    importlib.invalidate_caches()
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    try:
        with pytest.raises(error, match="on import"):
            CoresetTreeServiceDTC.load(saved)
    finally:
        sys.modules.pop("pickled_mod", None)


def test_the_readme_safety_note_names_every_pickle_a_save_holds(config, tmp_path):
    from .test_user_roads import tree_model

    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, node_train_function=tree_model))
    s.build_from_df(frame(600), verbose=0)
    s.fit()
    saved = s.save(str(tmp_path / "saves"))
    s._cleanup()
    pickles = sorted(n for n in os.listdir(saved) if n.endswith(".pickle"))
    assert pickles == ["model.pickle", "node_models.pickle"]
    with open(README) as f:
        note = next(p for p in f.read().split("\n- ") if p.startswith("Loading a saved"))
    for name in pickles:
        assert f"`{name}`" in note
    assert "runs whatever code" in note


# ---------------------------------------------------------------- the service class


def _dtr_save(tmp_path):
    df = frame(400, seed=2)
    df["y"] = df["a"].fillna(0) * 2 + df["b"]
    s = CoresetTreeServiceDTR(**dtc_kwargs(tmp_path, chunk_size=100,
                                           data_tuning_params={"coreset_size": [30]}))
    s.build_from_df(df, verbose=0)
    saved = s.save(str(tmp_path / "saves"), name="dtr", override=True)
    s._cleanup()
    return saved


def test_a_save_loaded_as_another_service_class_is_refused_naming_both(config, tmp_path):
    saved = _dtr_save(tmp_path)
    before = listing(saved)
    with pytest.raises(WrongServiceClassError, match="written by CoresetTreeServiceDTR; it "
                                                     "cannot be loaded as CoresetTreeServiceDTC"):
        CoresetTreeServiceDTC.load(saved)
    assert listing(saved) == before
    # nothing is left in the working directory's cache
    cache = tmp_path / ".quilmarest_cache"
    assert not cache.exists() or not [p for p in cache.iterdir() if p.is_dir()]
    CoresetTreeServiceDTR.load(saved)._cleanup()


def test_a_save_without_its_service_class_still_loads(config, tmp_path):
    saved = _dtr_save(tmp_path)
    rewrite_params(saved, lambda p: p.pop("service_class"))
    CoresetTreeServiceDTR.load(saved)._cleanup()


# ---------------------------------------------------------------- every column saves


def _with_column(kind, n):
    days = pd.period_range("2021-01", periods=4, freq="M")
    spans = pd.IntervalIndex.from_breaks([0, 1, 2, 5, 9])
    pick = np.arange(n) % 4
    values = {"bytes": np.array([b"ab", b"\x00\xff", b"c", b""], dtype=object)[pick],
              "period": days[pick], "interval": spans[pick]}[kind]
    df = frame(n, seed=4)
    df["extra"] = pd.Series(values)
    df["y"] = ((df["b"] > 0) ^ (pick == 1)).astype(int)
    return df


@pytest.mark.parametrize("kind", ["bytes", "period", "interval"])
def test_columns_of_bytes_periods_and_intervals_save_and_load(config, tmp_path, kind):
    df = _with_column(kind, 600)
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, chunk_size=200))
    s.build_from_df(df, verbose=0)
    s.fit()
    X = df.drop(columns="y").iloc[:50]
    assert len(s.get_cleaning_samples(5)["idx"]) == 5
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        np.testing.assert_array_equal(loaded.predict(X), s.predict(X))
        assert loaded.preprocessing_info == s.preprocessing_info
        assert len(loaded.get_cleaning_samples(5)["idx"]) == 5
    finally:
        loaded._cleanup()
        s._cleanup()


@pytest.mark.parametrize("kind", ["bytes", "period", "interval"])
def test_a_loaded_service_knows_its_categories_by_their_types(config, tmp_path, kind):
    df = _with_column(kind, 800)
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, chunk_size=200))
    s.build_from_df(df.iloc[:600], verbose=0)
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    s._cleanup()
    try:
        before = list(loaded.data_manager._prep.categories["extra"])
        assert before == list(pd.unique(df["extra"].iloc[:600]))
        loaded.partial_build_from_df(df.iloc[600:], verbose=0)
        # the same values are the same categories, not new ones
        assert list(loaded.data_manager._prep.categories["extra"]) == before
    finally:
        loaded._cleanup()


@pytest.mark.parametrize("value,type_name", [(datetime.time(10, 30), "time"),
                                             (frozenset({1}), "frozenset")])
def test_a_column_a_save_cannot_keep_is_refused_at_build_naming_it(config, tmp_path, value,
                                                                   type_name):
    df = frame(300)
    df["odd"] = pd.Series([value] * len(df), dtype=object)
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, chunk_size=100))
    try:
        with pytest.raises(ValueError, match=rf"Feature 'odd' \(dtype object\) holds values of "
                                             rf"type {type_name}, which a saved service cannot "
                                             rf"keep"):
            s.build_from_df(df, verbose=0)
    finally:
        s._cleanup()


@pytest.mark.parametrize("value", [b"\x00\x01", pd.Period("2020-03", freq="M"),
                                   pd.Interval(0.5, 2.0, closed="left"), pd.Timedelta("3s"),
                                   pd.Timestamp("2021-05-01 10:00", tz="Europe/Paris"), pd.NaT,
                                   {1: "one", (2, 3): [b"x"]}])
def test_tagged_values_come_back_with_their_types(value):
    back = svc_helpers.decode_value(json.loads(json.dumps(svc_helpers.encode_value(value))))
    assert type(back) is type(value)
    assert back is pd.NaT if value is pd.NaT else back == value
