"""A real classification service on a frame with text categories, gaps, booleans and dates:
build, coresets in each stage, training, prediction on raw rows, save, load, a partial build
after the load, sequence ranges; raw rows kept with `save_orig`; files read in chunks."""

import os
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import GradientBoostingClassifier

from quilmarest.data.common import TargetField
from quilmarest.data.manager import DataManagerMemory
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .frames import mixed_frame

HOURS_PER_DAY = 24


@pytest.fixture(params=["sqlite", "hdf5"])
def make_service(request, tmp_path, monkeypatch, made_services):
    """Services on each default data manager."""
    config = tmp_path / "config.ini"
    config.write_text(f"[main]\ndefault_data_manager = {request.param}\n")
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(config))

    def make(**data_params):
        data_params.setdefault("target", TargetField("y"))
        s = CoresetTreeServiceDTC(data_params=data_params, chunk_size=HOURS_PER_DAY * 5,
                                  data_tuning_params={"coreset_size": [60]},
                                  coreset_params={"random_state": 0},
                                  model_cls=GradientBoostingClassifier,
                                  working_directory=str(tmp_path / "work"))
        made_services.append(s)
        return s

    return make


def with_signup(df):
    """A date feature beside the sequence column."""
    signup = pd.Timestamp("2020-01-01") + pd.to_timedelta(np.arange(len(df)) % 97, unit="D")
    return df.assign(signup=signup)


def represented(n_represents):
    return sum(n_represents.values()) if isinstance(n_represents, dict) else n_represents


def test_mixed_frame_end_to_end(make_service, tmp_path):
    df = with_signup(mixed_frame(2400))
    train, test = df.iloc[:1920], df.iloc[1920:].reset_index(drop=True)
    s = make_service(seq_column={"name": "day", "granularity": "D"})
    s.build_from_df(train.iloc[:1200], verbose=0)
    s.partial_build_from_df(train.iloc[1200:], verbose=0)
    dm = s.data_manager
    assert [f.name for f in dm.data_params.features] == ["num", "color", "flag", "signup"]
    assert dm.data_params_internal.categorical_features_ == [1]
    assert dm.data_params_internal.bool_features_ == [2]

    # coresets: the user's representation and the model's
    user = s.get_coreset(preprocessing_stage="user", as_df=True)["X"]
    assert set(user["color"].dropna()) <= {"red", "green", "blue"}
    auto = s.get_coreset(preprocessing_stage="auto", as_df=True)["X"]
    assert not auto.isna().any().any() and auto.shape[1] > user.shape[1]

    # training, and prediction on raw rows with a category never seen
    codes = list(dm._prep.categories["color"])
    s.fit(n_estimators=30, random_state=0)
    raw = test.drop(columns="y")
    raw.loc[:9, "color"] = "purple"
    pred = s.predict(raw)
    assert pred.shape == (len(raw),) and (pred == test["y"]).mean() > 0.75
    np.testing.assert_allclose(s.predict_proba(raw).sum(axis=1), 1)

    # saved and loaded: same predictions, same preprocessing state
    loaded = type(s).load(s.save(str(tmp_path / "saves")))
    try:
        ldm = loaded.data_manager
        np.testing.assert_array_equal(loaded.predict(raw), pred)
        assert list(ldm._prep.categories["color"]) == list(dm._prep.categories["color"])
        assert ldm._prep.next_ind == len(train)
        np.testing.assert_array_equal(ldm.transform_for_model(raw), dm.transform_for_model(raw))

        # a partial build after the load: new ids follow on, old codes keep their meaning
        more = test.assign(color=np.where(np.arange(len(test)) % 5 == 0, "purple",
                                          test["color"].fillna("red")))
        stored_before = ldm.get_by_index(np.arange(len(train)))
        loaded.partial_build_from_df(more, verbose=0)
        assert list(ldm._prep.categories["color"]) == codes + ["purple"]
        new = ldm.get_by_index(np.arange(len(df)))
        fresh = new.ind[new.ind >= len(train)]
        assert len(set(new.ind)) == len(new.ind) and fresh.min() >= len(train)
        purple = ldm._prep.categories["color"].get_loc("purple")
        stored_colors = dict(zip(new.ind, new.X[:, 1]))
        assert all(stored_colors[i] == purple for i in fresh if (i - len(train)) % 5 == 0)
        old = dict(zip(stored_before.ind, stored_before.X[:, 1]))
        assert all(np.isnan(v) and np.isnan(stored_colors[k]) or stored_colors[k] == v
                   for k, v in old.items())
        heads = loaded.trees[0]._get_tree_heads()
        assert sum(represented(v) for v in heads.values()) == len(df)

        # a range of the sequence column: whole days, whole chunks
        days = pd.date_range("2024-01-06", "2024-01-15")
        coreset = loaded.get_coreset(seq_from=str(days[0].date()), seq_to=str(days[-1].date()))
        in_range = df["day"].dt.normalize().between(days[0], days[-1]).sum()
        assert represented(coreset["n_represents"]) == in_range == len(days) * HOURS_PER_DAY
    finally:
        loaded._cleanup()


def test_node_statistics_and_order_checks(make_service):
    df = mixed_frame(HOURS_PER_DAY * 20)
    s = make_service(seq_column={"name": "day", "granularity": "D"})
    s.build_from_df(df, verbose=0)
    leaf = s.trees[0].tree[0][1]
    assert leaf.statistics["count"].tolist() == [HOURS_PER_DAY] * 5
    assert leaf.statistics["seq"].tolist() == list(pd.date_range("2024-01-06", periods=5))
    # out-of-order data is refused before anything is stored
    late = make_service(seq_column={"name": "day"})
    with pytest.raises(ValueError, match="not in order"):
        late.build_from_df(pd.concat([df.iloc[240:], df.iloc[:240]]), verbose=0)
    assert late.trees == [] and not late.data_manager.get_by_index(np.arange(len(df))).ind.size


def test_every_build_chunking_gives_each_build_its_sequence(make_service):
    s = make_service(seq_column={"chunk_by": "every_build"})
    for seq, seed in ((1, 0), (2, 1), (3, 2)):
        s.partial_build_from_df(mixed_frame(HOURS_PER_DAY * 5, seed=seed).drop(columns="day"),
                                seq=seq, verbose=0)
    coreset = s.get_coreset(seq_from=2, seq_to=3)
    assert represented(coreset["n_represents"]) == 2 * HOURS_PER_DAY * 5


def same(values):
    """Values to compare, each NaN alike (a NaN given comes back as a NaN)."""
    return ["NaN" if isinstance(v, float) and v != v else v for v in values]


@pytest.mark.parametrize("manager", ["sqlite", "memory"])
def test_save_orig_keeps_the_raw_rows(make_service, manager):
    df = mixed_frame(HOURS_PER_DAY * 10)
    df["flag"] = df["flag"].astype(object)
    df.loc[3, ["num", "color", "flag"]] = [np.nan, None, None]  # dropped by preprocessing
    s = make_service(save_orig=True, drop_rows_below=0.5)
    if manager == "memory":
        s.data_manager = DataManagerMemory(data_params=s.data_manager.data_params)
        s.data_manager.is_classification = True
    s.build_from_df(df, verbose=0)
    ids = s.trees[0].tree[0][0].indexes[:10]
    raw = s.data_manager.get_orig_by_index(ids)
    raw = raw.set_index(raw.columns[-1]).loc[ids]
    expected = df.loc[ids]
    assert same(raw["color"]) == same(expected["color"])
    assert same(raw["flag"]) == same(expected["flag"])
    assert 3 not in set(s.data_manager.get_by_index(np.arange(20)).ind)
    np.testing.assert_allclose(raw["num"].astype(float), expected["num"], equal_nan=True)
    assert pd.to_datetime(raw["day"]).tolist() == expected["day"].tolist()
    assert raw["y"].astype(int).tolist() == expected["y"].tolist()


def raw_kinds(n, rng):
    """Raw columns a store cannot keep as they are: bytes (TensorFlow's text) and text with
    gaps (mixed columns), date-times with a time zone (kept as text)."""
    def pick(values):
        return np.array(values, dtype=object)[rng.integers(0, len(values), n)]

    day = pd.Timestamp("2024-03-20 12:00") + pd.to_timedelta(rng.integers(0, 300, n), unit="D")
    paris = pd.Series(day.tz_localize("Europe/Paris"))
    paris[rng.random(n) < 0.1] = pd.NaT
    return pd.DataFrame({"raw": pick([b"a", b"bb", b"\x00c", None]),
                         "txt": pd.Series(pick(["u", "v", None]), dtype="str"),
                         "utc": day.tz_localize("UTC"), "paris": paris,
                         "num": rng.normal(size=n), "y": rng.integers(0, 2, n)})


def gaps_marked(column):
    return ["-" if pd.isna(v) else v for v in column]


@pytest.mark.parametrize("road", ["frame", "arrays"])
def test_raw_values_of_every_kind_come_back_as_given(make_service, road):
    df = raw_kinds(HOURS_PER_DAY * 10, np.random.default_rng(0))
    s = make_service(save_orig=True)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if road == "frame":
            s.build_from_df(df, verbose=0)
        else:
            s.build(df.drop(columns="y"), df["y"], verbose=0)
    assert not [w for w in caught if issubclass(w.category, RuntimeWarning)]
    loaded = CoresetTreeServiceDTC.load(s.save(s.working_directory))
    try:
        for service in (s, loaded):
            coreset = service.get_coreset(preprocessing_stage="original", as_df=True)
            raw, expected = coreset["X"], df.loc[coreset["ind"]]
            for col in ("raw", "txt", "utc", "paris"):
                assert gaps_marked(raw[col]) == gaps_marked(expected[col]), col
    finally:
        loaded._cleanup()


class ReaderSpy:
    """pandas' CSV reader, counting calls and the rows each frame it hands out holds."""

    def __init__(self):
        self.calls, self.frames = 0, []

    def __call__(self, path, **kwargs):
        self.calls += 1
        self.kwargs = kwargs
        got = pd.read_csv(path, **kwargs)
        if isinstance(got, pd.DataFrame):
            self.frames.append(len(got))
            return got
        return self._count(got)

    def _count(self, it):
        with it:
            for part in it:
                self.frames.append(len(part))
                yield part


def test_file_larger_than_the_reader_chunk_builds_in_chunks(make_service, tmp_path):
    df = mixed_frame(1000).drop(columns="day")
    path = tmp_path / "data.csv"
    df.to_csv(path, index=False)
    spy = ReaderSpy()
    s = make_service()
    s.build_from_file(str(path), reader_f=spy, reader_kwargs={"chunksize": 150}, verbose=0)
    assert spy.calls == 1 and spy.frames == [150] * 6 + [100]
    heads = s.trees[0]._get_tree_heads()
    assert sum(represented(v) for v in heads.values()) == 1000

    # the data manager reads in chunks itself when told the reader's parameter
    dm = s.data_manager
    frames = list(dm.read_file(str(path), reader_f=pd.read_csv,
                               reader_chunk_size_param_name="chunksize", reader_chunk_size=400))
    assert [len(f) for f in frames] == [400, 400, 200]
    assert [len(f) for f in dm.read_file(str(path), reader_chunk_size_param_name="ignore")] == [1000]


def test_missing_file_is_reported_as_missing(make_service, tmp_path):
    s = make_service()
    with pytest.raises(FileNotFoundError, match="File not found: .*nope.csv"):
        s.build_from_file(str(tmp_path / "nope.csv"), verbose=0)
    with pytest.raises(FileNotFoundError, match="File not found"):
        s.data_manager.read_file([str(tmp_path / "nope.csv")])
    assert not os.path.exists(tmp_path / "nope.csv")


@pytest.mark.parametrize("given", ["empty directory", "directory of directories", "no paths"])
def test_a_build_from_no_files_is_refused(make_service, tmp_path, given):
    folder = tmp_path / "data"
    (folder / "inner").mkdir(parents=True)
    paths = {"empty directory": str(folder / "inner"), "directory of directories": str(folder),
             "no paths": []}[given]
    s = make_service()
    with pytest.raises(FileNotFoundError, match="No data files"):
        s.build_from_file(paths, verbose=0)
    # nothing was built: the service still takes its first build
    mixed_frame(HOURS_PER_DAY * 5).to_csv(folder / "inner" / "a.csv", index=False)
    s.build_from_file(str(folder / "inner"), verbose=0)
    assert represented(s.get_coreset()["n_represents"]) == HOURS_PER_DAY * 5


def typed(values):
    return [(type(v).__name__, v) for v in values]


@pytest.mark.parametrize("manager", ["default", "memory"])
def test_raw_mixed_columns_keep_their_value_types_and_durations_build_quietly(make_service,
                                                                              manager):
    """A column of numbers and text comes back with each value's own type (a store column of
    one declared type would turn the numbers into text); text of digits stays text; durations,
    gaps included, come back as durations without a warning per chunk."""
    n = HOURS_PER_DAY * 10
    rng = np.random.default_rng(4)
    df = pd.DataFrame({"mixed": np.array([1, "x", 2.5, None], dtype=object)[np.arange(n) % 4],
                       "digits": np.array(["1", "2", "x"], dtype=object)[np.arange(n) % 3],
                       "wait": pd.to_timedelta(rng.integers(0, 10_000, n), unit="s"),
                       "num": rng.normal(size=n), "y": rng.integers(0, 2, n)})
    df.loc[5, "wait"] = pd.NaT
    s = make_service(save_orig=True)
    if manager == "memory":
        s.data_manager = DataManagerMemory(data_params=s.data_manager.data_params)
        s.data_manager.is_classification = True
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s.build_from_df(df, verbose=0)
    assert not [w for w in caught if "timedelta" in str(w.message)]
    services = [s]
    if manager == "default":
        services.append(CoresetTreeServiceDTC.load(s.save(s.working_directory)))
    try:
        for service in services:
            coreset = service.get_coreset(preprocessing_stage="original", as_df=True)
            raw, expected = coreset["X"], df.loc[coreset["ind"]]
            assert typed(raw["mixed"]) == typed(expected["mixed"])
            assert typed(raw["digits"]) == typed(expected["digits"])
            assert gaps_marked(raw["wait"]) == gaps_marked(expected["wait"])
    finally:
        for service in services[1:]:
            service._cleanup()
