"""Complex numbers are refused up front with one message naming the columns, on every input
road and with or without `save_orig`: nothing is stored, and the same data split into real
and imaginary columns builds and trains as usual."""

import warnings

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import DataManagerMemory
from quilmarest.data.data_auto_processor import DataAutoProcessor
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

N = 1200

FEATURE_Z = (
    "Feature column 'z' holds complex numbers, which quilmarest does not take: features must "
    "be real, and a cast would drop the imaginary part. Split each complex column into two "
    "real columns, e.g. df['z_real'], df['z_imag'] = df['z'].to_numpy().real, "
    "df['z'].to_numpy().imag (for a NumPy array X: np.column_stack([X.real, X.imag])).")


def complex_frame(n=N, seed=0, start=0):
    """A complex feature whose imaginary part alone sets the label, and a noise feature."""
    rng = np.random.default_rng(seed)
    z = rng.normal(size=n) + 1j * rng.normal(size=n)
    return pd.DataFrame({"z": z, "a": rng.normal(size=n), "label": (z.imag > 0).astype(int),
                         "id": np.arange(start, start + n)})


def split(df):
    z = df["z"].to_numpy()
    return pd.DataFrame({"z_real": z.real, "z_imag": z.imag, "a": df["a"],
                         "label": df["label"], "id": df["id"]})


@pytest.fixture(params=["default", "memory"])
def service(request, config, tmp_path, made_services):
    """Makes services on the run's default data manager and on the in-memory one."""

    def make(save_orig=False, **dp):
        kw = {"data_manager": DataManagerMemory()} if request.param == "memory" else {}
        s = CoresetTreeServiceDTC(
            data_params={"target": "label", "index": "id", "save_orig": save_orig, **dp},
            chunk_size=300, data_tuning_params={"coreset_size": [150]},
            coreset_params={"random_state": 0}, working_directory=str(tmp_path / "work"), **kw)
        made_services.append(s)
        return s

    return make


def by_frame(s, df, tmp_path):
    s.build_from_df(df, verbose=0)


def by_frame_and_target(s, df, tmp_path):
    s.build_from_df(df.drop(columns="label"), df[["label"]], verbose=0)


def by_file(s, df, tmp_path):
    path = tmp_path / "rows.pkl"
    df.to_pickle(path)
    s.build_from_file(str(path), reader_f=pd.read_pickle, verbose=0)


def by_object_array(s, df, tmp_path):
    X = np.empty((len(df), 2), dtype=object)
    X[:, 0], X[:, 1] = df["z"].to_numpy(), df["a"].to_numpy()
    s.build(X, df["label"].to_numpy(), indices=df["id"].to_numpy(), verbose=0)


ROADS = [by_frame, by_frame_and_target, by_file, by_object_array]


@pytest.mark.parametrize("save_orig", [False, True])
@pytest.mark.parametrize("road", ROADS, ids=lambda f: f.__name__)
def test_a_complex_column_is_refused_by_name_on_every_road(service, tmp_path, road, save_orig):
    features = {"features": ["z", "a"]} if road is by_object_array else {}
    s = service(save_orig=save_orig, **features)
    with warnings.catch_warnings(record=True) as caught, pytest.raises(ValueError) as err:
        warnings.simplefilter("always")
        road(s, complex_frame(), tmp_path)
    assert str(err.value) == FEATURE_Z
    assert "ComplexWarning" not in [w.category.__name__ for w in caught]
    # nothing was kept: the same rows with real values build, and with the parts as two
    # columns the label is learned
    df = complex_frame()
    if road is by_object_array:
        s.build(np.column_stack([df["z"].to_numpy().real, df["a"]]), df["label"].to_numpy(),
                indices=df["id"].to_numpy(), verbose=0)
    else:
        s.build_from_df(split(df), verbose=0)
    assert sum(sum(v.values()) for v in s.trees[0]._get_tree_heads().values()) == N
    if road is by_object_array:
        return
    s.fit()
    held_out = split(complex_frame(400, seed=1, start=N))
    acc = (s.predict(held_out.drop(columns=["label", "id"])) == held_out["label"]).mean()
    assert acc > 0.9


def test_every_complex_column_of_an_array_is_named(service):
    s = service()
    X = np.ones((N, 3), dtype=np.complex64)
    with pytest.raises(ValueError, match=r"^Feature columns 'f0', 'f1', 'f2' hold complex "
                                         r"numbers"):
        s.build(X, np.arange(N) % 2, verbose=0)


def test_a_later_batch_a_prediction_and_an_update_with_complex_values_are_refused(service):
    s = service(save_orig=True)
    s.build_from_df(complex_frame().assign(z=lambda d: d["z"].to_numpy().real), verbose=0)
    s.fit()
    heads = s.trees[0]._get_tree_heads()
    with pytest.raises(ValueError) as err:
        s.partial_build_from_df(complex_frame(300, seed=2, start=N), verbose=0)
    assert str(err.value) == FEATURE_Z
    assert s.trees[0]._get_tree_heads() == heads
    with pytest.raises(ValueError) as err:
        s.predict(complex_frame(10, seed=3).drop(columns=["label", "id"]))
    assert str(err.value) == FEATURE_Z
    with pytest.raises(ValueError) as err:
        s.update_features([0, 1], complex_frame(2, seed=4)[["z"]])
    assert str(err.value) == FEATURE_Z
    assert s.trees[0]._get_tree_heads() == heads


@pytest.mark.parametrize("build, message", [
    (lambda s, df: s.build(df[["a"]].to_numpy(), df["label"].to_numpy() + 0j, verbose=0),
     "The target holds complex numbers"),
    (lambda s, df: s.build_from_df(df.drop(columns="z").astype({"label": object}).assign(
        label=lambda d: d["label"] + 1j), verbose=0),
     "The target holds complex numbers"),
    (lambda s, df: s.build(df[["a"]].to_numpy(), df["label"].to_numpy(),
                           sample_weight=np.ones(len(df)) + 0j, verbose=0),
     "The sample weights hold complex numbers"),
])
def test_complex_targets_and_weights_are_refused(service, build, message):
    s = service()
    with pytest.raises(ValueError, match=f"^{message}, which quilmarest does not take"):
        build(s, complex_frame().drop(columns="id"))


def test_the_auto_processor_refuses_complex_columns_by_name():
    df = complex_frame(20)
    with pytest.raises(ValueError) as err:
        DataAutoProcessor(df[["z", "a"]]).handle_missing_and_feature_encoding()
    assert str(err.value) == FEATURE_Z
    X = np.empty((len(df), 2), dtype=object)
    X[:, 0], X[:, 1] = df["a"].to_numpy(), df["z"].to_numpy()
    with pytest.raises(ValueError, match="^Feature column 'z' holds complex"):
        DataAutoProcessor(X, feature_names=["a", "z"]).handle_missing_and_feature_encoding()
