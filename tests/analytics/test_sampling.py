"""Sampling table, sampling levels, encoded levels, row fingerprints and the probability table."""

import hashlib
import re

import numpy as np
import pytest


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def test_sampling_table_layout(an):
    table = an.SAMPLING_METHODS
    assert list(table) == [1, 2, 3]
    keys9 = [0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4]
    for method, keys in ((1, keys9), (2, keys9), (3, keys9[:5])):
        assert list(table[method]) == [100000000, 10000000, 1000000, 100000, 10000, 0]
        for probs in table[method].values():
            assert list(probs) == keys
            assert all(0 < p <= 1.0 for p in probs.values())
    assert table[1][100000][0.2] == 0.36
    assert table[2][0][0.025] == 0.05 and table[2][10000][0.025] == 0.07
    assert table[3][1000000][0.05] == 0.0075
    assert an.MAX_SAMPLES == 30000000


@pytest.mark.parametrize("freq, level", [
    (10000, 0), (10000.5, 1), (100000, 1), (100000.5, 2), (1000001, 3),
    (100000000, 4), (100000001, 5), (0, 0), (-5.0, 0), (float("nan"), 0), (float("inf"), 5),
])
def test_sampling_level_bands(an, freq, level):
    assert an.get_sampling_prob(freq) == level
    assert an.get_sampling_prob(freq=freq, method=3) == level


def test_unknown_method_reads_method_one(an):
    assert an.get_sampling_prob(10000000, method=7) == 3


def test_encoded_levels(an):
    out = an.prepare_sampling_probs([0, 5, 3])
    assert out.shape == (3, 1)
    for text, level in zip(out[:, 0], (0, 5, 3)):
        assert re.fullmatch(rf"{level}\.\d{{4}}", text)
        assert 1000 <= int(text.split(".")[1]) <= 9999
    assert an.prepare_sampling_probs(np.array([], dtype=int)).shape == (0, 1)
    assert an.prepare_sampling_probs([]).shape == (0, 1)


def test_encoded_level_suffixes_vary(an):
    levels = np.ones(200, dtype=int)
    suffixes = {t[2:] for t in an.prepare_sampling_probs(levels)[:, 0]}
    assert len(suffixes) > 50


@pytest.mark.parametrize("rows, sep, texts", [
    ([[1.0, 2.5]], "|", ["1.0|2.5"]),
    ([[1.0, 2.5]], ",", ["1.0,2.5"]),
    ([[1, "a", 1e-05], [2, "é", float("nan")]], "|", ["1|a|1e-05", "2|é|nan"]),
    ([[3]], "|", ["3"]),
    ([[], []], "|", ["", ""]),
])
def test_fingerprints_of_lists(an, rows, sep, texts):
    out = an.arrange_probs(rows, sep)
    assert out.shape == (len(texts), 1)
    assert list(out[:, 0]) == [md5(t) for t in texts]


def test_fingerprints_of_arrays(an):
    floats = np.array([[1.0, 0.25], [float("inf"), -2.0]])
    assert list(an.arrange_probs(floats)[:, 0]) == [md5("1.0|0.25"), md5("inf|-2.0")]
    objs = np.array([[1, "red", 2.5]], dtype=object)
    assert an.arrange_probs(data=objs, separator="|")[0, 0] == md5("1|red|2.5")
    assert an.arrange_probs(np.empty((0, 3))).shape == (0, 1)
    assert an.arrange_probs([]).shape == (0, 1)


def test_fingerprints_match_md5_at_every_block_boundary(an):
    # Lengths around the 55/56/64-byte padding edges and several blocks.
    rng = np.random.default_rng(0)
    texts = ["".join(rng.choice(list("abcxyz0123"), size=n)) for n in range(0, 200)]
    out = an.arrange_probs([[t] for t in texts])
    assert list(out[:, 0]) == [md5(t) for t in texts]


def test_probability_table_layout(an):
    for method, ncols in ((1, 18), (2, 18), (3, 10)):
        df = an.prepare_probability_data(method)
        assert df.shape == (7, ncols)
        assert list(df.columns) == [""] * ncols
        assert list(df.index) == list(range(7))
        assert (df.dtypes == float).all()


def test_probability_table_values_multiply_back(an):
    df = an.prepare_probability_data(1)
    vals = df.to_numpy()
    products = vals[:, 0::2] * vals[:, 1::2]
    keys = [0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4]
    np.testing.assert_allclose(products[0], keys)
    bands = an.SAMPLING_METHODS[1]
    for row, bound in enumerate([0, 10000, 100000, 1000000, 10000000, 100000000], start=1):
        np.testing.assert_allclose(products[row], list(bands[bound].values()))
    assert products[1, 0] == pytest.approx(0.025) and products[6, 0] == pytest.approx(0.0002)
    assert ((vals[:, 0::2] > 0) & (vals[:, 0::2] < 1)).all()


@pytest.mark.parametrize("method", [0, 4])
def test_probability_table_unknown_method(an, method):
    with pytest.raises(ValueError, match=r"^Invalid method number\.$"):
        an.prepare_probability_data(method)


def test_probability_table_redraws_zero_factor(an, monkeypatch):
    draws = iter([0.0] + [0.5] * 200)
    monkeypatch.setattr(an.random, "uniform", lambda a, b: next(draws))
    df = an.prepare_probability_data(3)
    assert np.isfinite(df.to_numpy()).all()
    assert df.iloc[0, 0] == 0.5


def test_float_and_int_rows_read_as_the_interpreter_writes_them(an):
    rng = np.random.default_rng(1)
    edge = [0.0, -0.0, 1.0, 0.1, 1e-05, 1.5e-05, 0.0001, 0.00012, 1e16, 9999999999999998.0,
            1234567890123456.0, 1.5e16, 1e22, 5e-324, 1.7976931348623157e308, -2.5, 123.456,
            float("nan"), float("inf"), float("-inf"), 100.0, 1e15]
    values = np.concatenate([edge, rng.normal(size=300) * 10.0 ** rng.integers(-30, 30, size=300),
                             np.round(rng.random(100) * 1000, 2)])
    X = values.reshape(-1, 1)
    expected = [md5(repr(float(v))) for v in values]
    assert list(an.arrange_probs(X)[:, 0]) == expected
    ints = np.array([[0, -1, 2 ** 63 - 1], [-(2 ** 63), 42, 7]])
    assert list(an.arrange_probs(ints, "::")[:, 0]) == \
        [md5("::".join(str(int(v)) for v in row)) for row in ints]


def test_other_element_types_use_their_text(an):
    X = np.array([[True, False]])
    assert an.arrange_probs(X)[0, 0] == md5("True|False")
    X32 = np.array([[0.1]], dtype=np.float32)
    assert an.arrange_probs(X32)[0, 0] == md5(str(np.float32(0.1)))
    assert an.arrange_probs(np.array([["x\x00", "y"]], dtype=object))[0, 0] == md5("x\x00|y")
