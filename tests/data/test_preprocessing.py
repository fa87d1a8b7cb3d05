"""The data managers' preprocessing: typing, categorical codes, gap filling, the model
transform and the node preprocessor, on the in-memory and SQLite managers."""

import numpy as np
import pandas as pd
import pytest

from quilmarest.data._prep import OTHER
from quilmarest.data.common import DataParams, FeatureField
from quilmarest.data.data_auto_processor import DataAutoProcessor, preprocess_data_ohe
from quilmarest.services.common import PreprocessingParams

from .frames import mixed_frame


def ingest(dm, df, target=None):
    return list(dm.init_and_preprocess([df] if target is None else [(df, target)]))


def test_typing_and_codes_of_a_mixed_frame(make_dm):
    dm = make_dm()
    df = mixed_frame(50)
    df["size"] = pd.Categorical(np.where(np.arange(50) % 2, "S", "L"))
    (ds,) = ingest(dm, df)
    names = [f.name for f in dm.data_params.features]
    assert names == ["num", "color", "flag", "day", "size"]
    assert [f.categorical for f in dm.data_params.features] == [False, True, False, False, True]
    assert dm.data_params_internal.categorical_features_ == [1, 4]
    assert dm.data_params_internal.bool_features_ == [2]
    assert dm.n_features == 5 and dm.data_params.target.dtype == "int64"
    X = ds.X
    assert X.dtype == np.float64 and X.shape == (50, 5)
    # text categories become codes in first-seen order; gaps stay NaN
    first = df["color"].dropna().unique()
    codes = X[df["color"].notna().to_numpy(), 1]
    assert set(codes) == set(range(len(first)))
    assert np.isnan(X[df["color"].isna().to_numpy(), 1]).all()
    np.testing.assert_array_equal(X[:, 2], df["flag"].to_numpy(dtype=float))
    seconds = df["day"].to_numpy(dtype="datetime64[ns]").astype(np.int64) / 1e9
    np.testing.assert_allclose(X[:, 3], seconds)
    np.testing.assert_array_equal(np.isnan(X[:, 0]), df["num"].isna())
    # the user's representation comes back
    back = pd.DataFrame(dm.convert_encoded_data_to_user(X), columns=names)
    pd.testing.assert_series_equal(back["color"].fillna("-"), df["color"].fillna("-"),
                                   check_dtype=False)
    assert back["flag"].tolist() == df["flag"].tolist()
    assert pd.to_datetime(back["day"]).tolist() == df["day"].tolist()
    assert back["size"].tolist() == df["size"].tolist()


def test_declared_features_choose_columns_and_types(make_dm):
    dm = make_dm(features=[FeatureField("zip", categorical=True), FeatureField("num")])
    df = pd.DataFrame({"zip": [10115, 10115, 80331], "num": [1.0, 2.0, 3.0],
                       "ignored": ["a", "b", "c"], "y": [0, 1, 0]})
    (ds,) = ingest(dm, df)
    assert ds.X.tolist() == [[0.0, 1.0], [0.0, 2.0], [1.0, 3.0]]
    assert dm.data_params.features[0].dtype == "int64" and dm.data_params.features[0].categorical


def test_codes_stay_stable_over_batches(make_dm):
    dm = make_dm()
    a = pd.DataFrame({"c": ["blue", "green"], "y": [0, 1]})
    b = pd.DataFrame({"c": ["green", "red", "blue"], "y": [1, 0, 1]})
    (da,) = ingest(dm, a)
    (db,) = ingest(dm, b)
    assert da.X[:, 0].tolist() == [0, 1] and db.X[:, 0].tolist() == [1, 2, 0]
    assert db.ind.tolist() == [2, 3, 4]
    assert list(dm._prep.categories["c"]) == ["blue", "green", "red"]


@pytest.mark.parametrize("y, stored, mixed", [
    ([1, 2, 1], [1, 2, 1], False),
    (["a", "b", "a"], ["a", "b", "a"], False),
    ([1, "b", 2.0], ["1", "b", "2.0"], True),
])
def test_target_kinds(make_dm, y, stored, mixed):
    dm = make_dm()
    (ds,) = ingest(dm, pd.DataFrame({"x": [1.0, 2.0, 3.0], "y": pd.Series(y, dtype=object)}))
    assert ds.y.tolist() == stored
    assert dm.data_params_internal.y_mixed_types is mixed


def test_target_from_its_own_frame(make_dm):
    dm = make_dm(target=None)
    df = mixed_frame(30).drop(columns="y")
    (ds,) = ingest(dm, df, pd.Series(np.arange(30) % 2, name="label"))
    assert ds.y.tolist() == (np.arange(30) % 2).tolist() and dm.n_features == 4


@pytest.mark.parametrize("min_frequency, max_categories, expected", [
    (0.01, 100, ["a", "b", "c", "d"]),
    (0.1, 100, ["a", "b", "c"]),
    (0.01, 3, ["a", "b"]),
    (16, 100, ["a", "b"]),
])
def test_one_hot_limits(make_dm, min_frequency, max_categories, expected):
    dm = make_dm()
    values = ["a"] * 50 + ["b"] * 30 + ["c"] * 15 + ["d"] * 5
    ingest(dm, pd.DataFrame({"c": values, "y": 0}))
    pp = PreprocessingParams(ohe_min_frequency=min_frequency, ohe_max_categories=max_categories)
    layout = dm.model_layout(preprocessing_params=pp)
    assert layout["ohe_used_categories"]["values"][0] == expected + [OTHER]
    assert layout["feature_names_out"] == [f"c_{v}" for v in expected] + ["c_other"]
    out = dm.transform_for_model(pd.DataFrame({"c": ["a", "d", "zzz", None]}), layout)
    other = out[:, -1].tolist()
    assert out[0, 0] == 1 and other == [0, float("d" not in expected), 1, 0]
    assert out[3].sum() == 0


@pytest.mark.parametrize("replacement, fill", [
    (None, "mean"),
    (-1, -1.0),
    ({"num": 7.5}, 7.5),
])
def test_gaps_filled_and_recorded(make_dm, replacement, fill):
    dm = make_dm()
    df = mixed_frame(200)
    ingest(dm, df)
    layout = dm.model_layout(preprocessing_params=PreprocessingParams(missing_replacement=replacement))
    expected = df["num"].mean() if fill == "mean" else fill
    assert layout["missing_values"]["features"][0] == pytest.approx(expected)
    row = df.drop(columns="y").head(1).assign(num=np.nan)
    out = dm.transform_for_model(row, layout)
    assert out[0, 0] == pytest.approx(expected) and not np.isnan(out).any()


def test_transform_of_raw_rows_equals_transform_of_stored_rows(make_dm):
    dm = make_dm()
    df = mixed_frame(300)
    batches = ingest(dm, df)
    stored = np.concatenate([b.X for b in batches])
    for stage in ("auto", "user"):
        layout = dm.model_layout(stage)
        raw = dm.transform_for_model(df, layout)
        enc = dm.transform_for_model(stored, layout, encoded=True)
        if stage == "auto":
            np.testing.assert_allclose(raw, enc)
            assert raw.shape == (300, len(layout["feature_names_out"]))
        else:
            pd.testing.assert_frame_equal(raw, enc)
            assert isinstance(raw["color"].dtype, pd.CategoricalDtype)
            assert list(raw.columns) == ["num", "color", "flag", "day"]
    # an array in feature order works too, a frame without a feature column does not
    layout = dm.model_layout()
    np.testing.assert_allclose(dm.transform_for_model(df.drop(columns="y").to_numpy(), layout),
                               dm.transform_for_model(df, layout))
    with pytest.raises(ValueError, match=r"lacks the feature column\(s\) \['color'\]"):
        dm.transform_for_model(df.drop(columns="color"), layout)


def test_unseen_category_is_missing_in_the_user_stage(make_dm):
    dm = make_dm()
    ingest(dm, mixed_frame(100))
    out = dm.transform_for_model(mixed_frame(3).assign(color=["purple", "red", None]),
                                 dm.model_layout("user"))
    assert out["color"].isna().tolist() == [True, False, True]


def test_layout_frozen_at_fit_time_ignores_later_categories(make_dm):
    dm = make_dm()
    ingest(dm, pd.DataFrame({"c": ["a", "b"] * 10, "y": 0}))
    layout = dm.model_layout()
    (later,) = ingest(dm, pd.DataFrame({"c": ["z", "a"], "y": 0}))
    out = dm.transform_for_model(later.X, layout, encoded=True)
    assert out.tolist() == [[0, 0, 1], [1, 0, 0]]


def test_expand_encoded_used_categories(make_dm):
    dm = make_dm()
    ingest(dm, pd.DataFrame({"n": [1.0, 2.0, 3.0], "c": ["x", "y", "x"], "y": 0}))
    desc = dm.preprocessing_description(dm.model_layout())
    assert desc.ohe_cat_features_idxs == [1] and desc.te_used_categories == {}
    plain = dm.expand_encoded_used_categories(desc.ohe_used_categories,
                                              desc.ohe_cat_features_idxs, include_mapping=False)
    coded = dm.expand_encoded_used_categories(desc.ohe_used_categories,
                                              desc.ohe_cat_features_idxs, include_mapping=True,
                                              keep_encoded=True)
    assert plain == {"order": {1: ["x", "y", OTHER]}}
    assert coded["order"] == {1: [0.0, 1.0, OTHER]} and coded["mapping"] == {1: {0: "x", 1: "y"}}
    # the estimation road's encoder reproduces the "auto" transform from the coded categories
    stored = np.array([[1.0, 0.0], [np.nan, 1.0], [3.0, 5.0]])
    layout = dm.model_layout()
    via_ohe = preprocess_data_ohe(stored, ohe_used_categories=coded["order"],
                                  missing_values=layout["missing_values"]["features"])
    np.testing.assert_allclose(via_ohe.to_numpy(), dm.transform_for_model(stored, layout,
                                                                          encoded=True))


def test_node_preprocessor_one_hot_encodes_categorical_codes():
    X = np.array([[0.0, 1.5], [1.0, np.nan], [np.nan, 2.5], [7.0, 3.5]])
    config = {"method": "OHE", "used_categories": {0: [0.0, 1.0, OTHER]}}
    dap = DataAutoProcessor(X=X, categorical_features=[0], feature_names=["c", "n"],
                            cat_encoding_config=config)
    out = dap.handle_missing_and_feature_encoding()
    np.testing.assert_allclose(out, [[1, 0, 0, 1.5], [0, 1, 0, 2.5], [0, 0, 0, 2.5],
                                     [0, 0, 1, 3.5]])
    # without used categories the node's own codes get columns, under the limits;
    # "NOTHING" keeps the codes
    local = DataAutoProcessor(X=X, categorical_features=["c"], feature_names=["c", "n"])
    assert local.handle_missing_and_feature_encoding().shape == (4, 5)
    limited = DataAutoProcessor(X=X, categorical_features=[0], cat_encoding_config={
        "method": "OHE", "min_frequency": None, "max_categories": 2})
    np.testing.assert_allclose(limited.handle_missing_and_feature_encoding()[:, :2],
                               [[1, 0], [0, 1], [0, 0], [0, 1]])
    kept = DataAutoProcessor(X=X, categorical_features=[0], cat_encoding_config={"method": "NOTHING"})
    assert kept.handle_missing_and_feature_encoding()[:, 0].tolist() == [0, 1, -1, 7]


@pytest.mark.parametrize("config, extra", [
    (None, {}),
    ({"method": "OHE", "min_frequency": 0.05, "max_categories": None}, {}),
    ({"method": "OHE", "min_frequency": 12, "max_categories": 4}, {}),
    ({"method": "OHE", "min_frequency": None, "max_categories": 1}, {}),
    (None, {"missing_replacement": [np.nan, 7.0, np.nan, -1.0, np.nan, 0.5]}),
    (None, {"drop_rows_below": 0.8, "drop_cols_above": 0.3}),
])
def test_node_encoding_in_the_kernel_equals_the_numpy_one(config, extra, monkeypatch):
    # The native kernel and the NumPy road give the same matrix to the last bit, and drop the
    # same rows and features.
    rng = np.random.default_rng(3)
    n = 400
    X = rng.normal(size=(n, 6)) * 1e3
    X[:, 1] = rng.zipf(1.6, n) - 1.0             # many codes, a long tail
    X[:, 4] = rng.integers(-1, 6, n)             # -1 marks a category unseen at fit time
    X[rng.random(n) < 0.02, 4] = 2.5             # not a code: the other bucket
    X[rng.random((n, 6)) < 0.08] = np.nan
    X[:5, 5] = np.nan
    X[:, 2] = np.nan if extra.get("drop_cols_above") else X[:, 2]
    names = [f"f{j}" for j in range(6)]
    from quilmarest.data import data_auto_processor as dap_module

    calls = []
    kernel = dap_module._encode_node
    monkeypatch.setattr(dap_module, "_encode_node", lambda *a: calls.append(1) or kernel(*a))
    outs = []
    for native in (True, False):
        if not native:
            monkeypatch.setattr(DataAutoProcessor, "_encoded_natively", lambda *a: None)
        dap = DataAutoProcessor(X=X, y=np.arange(n) % 2, categorical_features=[1, "f4"],
                                feature_names=names, cat_encoding_config=config,
                                is_classification=True, **extra)
        outs.append((dap.handle_missing_and_feature_encoding(), dap.removed_rows.tolist(),
                     dap.feature_names, dap.removed_features))
    (native, *rest_n), (numpy_way, *rest_p) = outs
    assert native.shape == numpy_way.shape and native.dtype == numpy_way.dtype
    assert native.flags.c_contiguous
    assert np.array_equal(native, numpy_way) and rest_n == rest_p
    assert not np.isnan(native).any() and calls == [1]


@pytest.mark.parametrize("gaps", [False, True])
def test_node_kept_whole_is_encoded_without_a_gap_scan(gaps, monkeypatch):
    # With no drop thresholds the kernel fills the gaps it meets: a clean matrix (infinities
    # too, which make its sum NaN) comes out as on the NumPy road, and replacements of the
    # wrong length are refused only when there is a gap to fill.
    X = np.array([[0.0, 1.5, np.inf], [1.0, -np.inf, 2.0], [3.0, 2.5, 1.0], [0.0, 3.5, 4.0]])
    if gaps:
        X[1, 2] = X[3, 0] = np.nan
    from quilmarest.data import data_auto_processor as dap_module

    calls = []
    kernel = dap_module._encode_node
    monkeypatch.setattr(dap_module, "_encode_node", lambda *a: calls.append(1) or kernel(*a))

    def encoded(**extra):
        dap = DataAutoProcessor(X=X, categorical_features=[0], feature_names=["c", "a", "b"],
                                **extra)
        return dap.handle_missing_and_feature_encoding(), dap.removed_rows.tolist(), \
            dap.feature_names, dap.removed_features

    native, *rest_n = encoded()
    assert calls == [1]
    monkeypatch.setattr(DataAutoProcessor, "_encoded_natively", lambda *a, **k: None)
    numpy_way, *rest_p = encoded()
    assert np.array_equal(native, numpy_way) and rest_n == rest_p == [[], ["c", "a", "b"], []]
    assert not np.isnan(native).any()
    monkeypatch.undo()
    if gaps:
        with pytest.raises(ValueError, match="replacements"):
            encoded(missing_replacement=[1.0, 2.0])
    else:
        assert np.array_equal(encoded(missing_replacement=[1.0, 2.0])[0], native)


def test_a_whole_node_encoded_again_takes_the_first_encoding_once():
    # A chunk's matrix is encoded for its sensitivities (keeping the result) and again for its
    # leaf: the second call under the same settings takes the first one's result, once; other
    # fill values or another matrix are encoded anew, and an entry goes with its matrix.
    from quilmarest.data import data_auto_processor as dap_module

    rng = np.random.default_rng(5)
    X = np.column_stack([rng.integers(0, 4, 50), rng.normal(size=50)])
    X[::7, 1] = np.nan

    def encoded(matrix, keep=True, **extra):
        proc = DataAutoProcessor(X=matrix, categorical_features=[0], feature_names=["c", "a"],
                                 **extra)
        proc._keep_encoding = keep
        return proc.handle_missing_and_feature_encoding()

    first = encoded(X)
    assert encoded(X) is first
    again = encoded(X)
    assert again is not first and np.array_equal(again, first)
    filled = encoded(X, missing_replacement=[np.nan, 9.0])
    assert filled is not again and (filled[::7, -1] == 9.0).all()
    copy = X.copy()
    assert encoded(copy) is not filled and np.array_equal(encoded(copy), first)
    kept = encoded(X)
    assert id(X) in dap_module._WHOLE
    del X
    import gc
    gc.collect()
    assert all(ref() is not None for ref, _, _ in dap_module._WHOLE.values())
    assert kept.shape == first.shape


def test_a_matrix_changed_in_place_is_encoded_anew():
    # Callers that do not keep their encoding (any but a tree's chunk) never get an earlier
    # call's result: a matrix changed in place between two calls is encoded as it is now.
    rng = np.random.default_rng(5)
    X = np.column_stack([rng.integers(0, 4, 50), rng.normal(size=50)])

    def encoded():
        return DataAutoProcessor(X=X, categorical_features=[0],
                                 feature_names=["c", "a"]).handle_missing_and_feature_encoding()

    first = encoded()
    X[:, 1] = 100.0
    again = encoded()
    assert again is not first and (again[:, -1] == 100.0).all()


def test_data_params_answer_as_a_mapping():
    dp = DataParams()
    dp["cat_encoding_method"] = "OHE"
    assert dp.get("cat_encoding_method") == "OHE" and dp["cat_encoding_method"] == "OHE"
    assert dp.get("nope", 1) == 1
    with pytest.raises(KeyError):
        dp["nope"] = 1


@pytest.mark.parametrize("values, seq_column, expected", [
    (pd.date_range("2024-01-01", periods=6, freq="12h"), {"id": 1, "granularity": "D"},
     {pd.Timestamp("2024-01-01"): 2, pd.Timestamp("2024-01-02"): 2, pd.Timestamp("2024-01-03"): 2}),
    ([3, 14, 15, 22, 27, 29], {"name": "f1", "granularity": lambda v: v // 10 * 10},
     {0: 1, 10: 2, 20: 3}),
    ([13, 14, 15, 22, 27, 29], {"id": 1, "granularity": lambda s: s.map(str)},
     {"13": 1, "14": 1, "15": 1, "22": 1, "27": 1, "29": 1}),
    (["2024-01", "2024-01", "2024-01", "2024-02", "2024-02", "2024-03"],
     {"id": 1, "datetime_format": "%Y-%m"},
     {pd.Timestamp("2024-01-01"): 3, pd.Timestamp("2024-02-01"): 2, pd.Timestamp("2024-03-01"): 1}),
])
def test_node_statistics_of_a_feature_of_the_array_road(make_dm, values, seq_column, expected):
    dm = make_dm(seq_column=seq_column)
    X = np.empty((6, 2), dtype=object)
    X[:, 0] = np.arange(6.0)
    X[:, 1] = np.asarray(values, dtype=object)
    user_props = np.arange(6).reshape(-1, 1) * 10
    ds = dm.preprocess_dataset((None, X, np.zeros(6), None, user_props))
    assert ds.props[:, 0].tolist() == user_props[:, 0].tolist()
    stats = dm.get_node_statistics(ds.X, ds.props)
    assert dict(zip(stats["seq"], stats["count"])) == expected
    assert list(stats["seq"]) == sorted(stats["seq"])
    if seq_column.get("datetime_format"):
        assert dm.data_params_internal.seq_datetime_format == "%Y-%m"


def test_the_state_sums_and_counts_the_batches_as_numpy_does(make_dm):
    """Column sums (bit for bit as NumPy adds them), present counts and category counts of
    several batches, against the stored rows summed batch by batch."""
    dm = make_dm()
    frames = [mixed_frame(n, seed=k) for k, n in enumerate((7, 129, 1000, 3001))]
    for f in frames[1:]:
        f.loc[f.index[::5], "num"] = f["num"].iloc[::5] * 1e12
    batches = [ds.X for f in frames for ds in ingest(dm, f)]
    names = dm._prep.names
    for j, name in enumerate(names):
        if name == "color":
            codes = np.concatenate([X[:, j] for X in batches])
            expected = np.bincount(codes[~np.isnan(codes)].astype(np.int64))
            np.testing.assert_array_equal(dm._prep.counts[name], expected)
            continue
        total, present = 0.0, 0
        for X in batches:
            col = X[:, j]
            total += float(col[~np.isnan(col)].sum())
            present += int((~np.isnan(col)).sum())
        assert dm._prep.sums[name] == total and dm._prep.present[name] == present


@pytest.mark.parametrize("bad, says", [
    (np.inf, "infinite values"),
    (-1e39, "beyond the float32 range"),
])
def test_values_beyond_float32_are_refused_and_nothing_is_learned(make_dm, bad, says):
    dm = make_dm()
    ingest(dm, mixed_frame(40))
    before = (dict(dm._prep.sums), dm._prep.n_rows)
    df = mixed_frame(40, seed=1)
    df.loc[df.index[3], "num"] = bad
    with pytest.raises(ValueError, match=says):
        ingest(dm, df)
    assert (dict(dm._prep.sums), dm._prep.n_rows) == before


@pytest.mark.parametrize("n", [0, 1, 7, 8, 9, 127, 128, 129, 136, 1000, 8193, 70001])
def test_native_fill_and_summary_equal_numpy(n):
    from quilmarest.core._native import fill_columns, summarise_columns

    rng = np.random.default_rng(n)
    values = rng.normal(size=(n, 2)) * 10.0 ** rng.integers(-3, 40, (n, 2))
    values[rng.random((n, 2)) < 0.1] = np.nan
    rows = rng.integers(-1, 4, n)
    idx = np.array([2, 0, 3, 1])
    X = np.empty((n, 3))
    fill_columns(X, [(0, values[:, 0]), (2, values[:, 1]), (1, rows, idx)])
    codes = np.where(rows < 0, np.nan, idx[np.maximum(rows, 0)])
    np.testing.assert_array_equal(X, np.column_stack([values[:, 0], codes, values[:, 1]]))
    sums, present, beyond, counts = summarise_columns(X, [None, 4, None], 3.4e38)
    for j in (0, 2):
        col = X[:, j]
        ok = ~np.isnan(col)
        assert sums[j] == col[ok].sum() and present[j] == ok.sum()
        assert beyond[j] == (np.abs(col[ok]) > 3.4e38).sum() and counts[j] is None
    np.testing.assert_array_equal(counts[1], np.bincount(idx[rows[rows >= 0]], minlength=4))
    assert summarise_columns(X + 0.5, [None, 4, None], 3.4e38) is None or n == 0 or \
        np.isnan(codes).all()
    # filled and summarised in one go, as the sources are read: the same matrix and summary
    Y = np.empty((n, 3))
    fused = fill_columns(Y, [(0, values[:, 0]), (2, values[:, 1]), (1, rows, idx)], [None, 4, None],
                         3.4e38)
    np.testing.assert_array_equal(Y, X)
    for got, want in zip(fused[:3], (sums, present, beyond)):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(fused[3][1], counts[1])
    assert fused[3][0] is None and fused[3][2] is None
