"""A categorical feature whose integers float64 cannot tell apart (past 2**53) beside fractions:
every distinct value stays a category of its own, compared as an integer, on a real service
(SQLite, HDF5, in-memory), by frames and by arrays, across batches and a save: a model trained
on the coreset tells neighbours apart, and the "user" stage and the manager give the values
back exactly. One-hot encoding of the user's numbers compares them with the categories
exactly too."""

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

from quilmarest.data import DataManagerMemory
from quilmarest.data.common import DataParams, FeatureField, TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs, reloaded

# Sets of category values; neighbours in each set round to one float64 where they are integers.
VALUES = {
    "one_big_integer": [2 ** 60 + 1, 0.25],
    "past_2**60": [2 ** 60, 2 ** 60 + 1, 2 ** 60 + 2, 0.5, 1.5],
    "past_2**53": [2 ** 53, 2 ** 53 + 1, 0.75, 2 ** 53 + 3],
    "negatives": [-(2 ** 60), -(2 ** 60) - 1, -0.25, 2 ** 62 + 1, 2 ** 62],
    "near_the_top": [2 ** 63 - 1, 2 ** 63 - 2, 2 ** 63 - 1024, 0.125],
    # NumPy's numbers in a column of objects come back as Python's, as a save gives them
    "numpy_numbers": [np.int64(2 ** 60), np.int64(2 ** 60 + 1), np.float64(0.5),
                      np.uint64(2 ** 64 - 1), np.uint64(2 ** 64 - 2)],
}


def rows(values, n=400, gaps=False, seed=0):
    """A frame: noise "x", the categorical column "c" of objects cycling through `values`
    (some gaps when `gaps`), and the target "y": the position of the row's value among
    `values`, odd or even, so that each value's neighbours have the other class."""
    rng = np.random.default_rng(seed)
    at = rng.integers(0, len(values), n)
    at[:len(values)] = np.arange(len(values))  # every value present
    c = np.empty(n, dtype=object)
    c[:] = [values[k] for k in at]
    y = at % 2
    if gaps:
        c[rng.choice(np.arange(len(values), n), 20, replace=False)] = None
    return pd.DataFrame({"x": rng.random(n), "c": c, "y": y})


def service(manager, tmp_path, made_services):
    params = DataParams(target=TargetField("y"),
                        features=["x", FeatureField("c", categorical=True)])
    kw = {"data_manager": DataManagerMemory()} if manager == "memory" else {}
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, data_params=params, chunk_size=100, **kw))
    made_services.append(s)
    return s


def build(s, df, road, first=True):
    """Adds `df` to `s` by the frame or the arrays road: a build, or a partial build."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if road == "frame":
            (s.build_from_df if first else s.partial_build_from_df)(df, verbose=0)
        else:
            (s.build if first else s.partial_build)(
                df[["x", "c"]].to_numpy(dtype=object), df["y"].to_numpy(), verbose=0)


def python(values):
    return [v.item() if isinstance(v, np.generic) else v for v in values]


def exact(values):
    """Values with their types, gaps as one mark: 2**60 and 2.0**60 differ here."""
    return [None if v is None or (isinstance(v, float) and np.isnan(v)) else (type(v), v)
            for v in values]


def check(s, given, values):
    """The "user" stage gives each coreset row's category exactly as given, the categories are
    exactly `values`, and a model trained on the coreset tells neighbours apart."""
    got = s.get_coreset(level=0, preprocessing_stage="user", as_df=True)
    column = got["X"]["c"]
    assert isinstance(column.dtype, pd.CategoricalDtype)
    assert sorted(exact(column.dtype.categories), key=repr) == \
        sorted(exact(python(values)), key=repr)
    want = given["c"].to_numpy(dtype=object)[np.asarray(got["ind"], dtype=np.int64)]
    assert exact(column.astype(object).tolist()) == exact(python(want))
    # the manager's own reading of stored rows in the user's terms
    ind = np.sort(np.asarray(got["ind"], dtype=np.int64))
    stored = s.data_manager.get_by_index(ind)
    user = s.data_manager.convert_encoded_data_to_user(stored.X[np.argsort(stored.ind)])
    want = given["c"].to_numpy(dtype=object)[ind]
    assert exact(user[:, 1].tolist()) == exact(python(want))
    s.fit(level=0, model=DecisionTreeClassifier(random_state=0))
    present = given[given["c"].notna()]
    np.testing.assert_array_equal(s.predict(present[["x", "c"]]), present["y"].to_numpy())


@pytest.mark.parametrize("road", ["frame", "arrays"])
@pytest.mark.parametrize("case", list(VALUES))
def test_integers_beside_fractions_stay_distinct_categories(any_manager, road, case,
                                                            tmp_path, made_services):
    values = VALUES[case]
    df = rows(values, gaps=case == "past_2**60")
    s = service(any_manager, tmp_path, made_services)
    build(s, df, road)
    check(s, df, values)


@pytest.mark.parametrize("road", ["frame", "arrays"])
def test_a_later_batch_and_a_save_keep_them_apart(any_manager, road, tmp_path,
                                                  made_services):
    """The first batch holds integers alone, a later one their float64 neighbours and
    fractions; a loaded save learns more of them on the same terms."""
    first = [2 ** 60, 2 ** 60 + 2]
    later = first + [2 ** 60 + 1, 0.5, 2 ** 60 + 3]
    df = pd.concat([rows(first, n=300), rows(later, n=300, seed=1)], ignore_index=True)
    # y: position of the value in `later`, odd or even
    df["y"] = [later.index(v) % 2 for v in df["c"]]
    s = service(any_manager, tmp_path, made_services)
    build(s, df.iloc[:300], road)
    build(s, df.iloc[300:], road, first=False)
    check(s, df, later)
    loaded = reloaded(s, tmp_path, made_services)
    more = later + [2 ** 60 + 5, 1.5]
    extra = rows(more, n=200, seed=2)
    extra["y"] = [more.index(v) % 2 for v in extra["c"]]
    build(loaded, extra, road, first=False)
    check(loaded, pd.concat([df, extra], ignore_index=True), more)


@pytest.mark.parametrize("dtype", ["int64", "uint64", "float64"])
def test_one_hot_encoding_of_the_users_values_compares_them_exactly(dtype):
    """preprocess_data_ohe on the user's values: integers (of any dtype) find their own category
    beside fractions, a float finds the integer it equals, other values fall in OTHER."""
    from quilmarest.data._prep import OTHER
    from quilmarest.data.data_auto_processor import preprocess_data_ohe

    big = 2 ** 60
    X = pd.DataFrame({"a": pd.Series([big, big + 1, 5, big + 512], dtype=dtype), "b": 1.0})
    got = preprocess_data_ohe(X, ohe_used_categories={0: [big, big + 1, 0.5, OTHER]})
    # in float64 big + 1 is big; big + 512 stays apart (no category)
    hot = [0, 0, 3, 3] if dtype == "float64" else [0, 1, 3, 3]
    np.testing.assert_array_equal(got.iloc[:, :4].to_numpy(), np.eye(4)[hot])
