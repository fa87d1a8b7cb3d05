"""Tensors and TensorFlow data sets through the public build operations: the whole input
becomes one data frame and builds the same tree as that frame; `build` tells a tensor or a
data set from arrays without importing a deep-learning library."""

import sys

import numpy as np
import pandas as pd
import pytest

from quilmarest.data.common import TargetField
from quilmarest.services.coreset_tree._building import is_tensor, tensor_values
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs, total


class Tensor:
    """What a PyTorch tensor shows of itself to `build`: `numpy()`, `__array__`, `detach()`
    and `cpu()`, and no values unless detached."""

    def __init__(self, values, attached=True):
        self.values, self.attached = np.asarray(values), attached

    def detach(self):
        return Tensor(self.values, attached=False)

    def cpu(self):
        return self

    def numpy(self):
        if self.attached:
            raise RuntimeError("Can't call numpy() on Tensor that requires grad")
        return self.values

    def __array__(self, dtype=None, copy=None):
        return self.numpy()


def coreset_of(s, level=0):
    c = s.get_coreset(level=level)
    order = np.argsort(c["ind"])
    return c["ind"][order], c["w"][order]


def same_tree(a, b):
    assert a.trees[0]._get_tree_heads() == b.trees[0]._get_tree_heads()
    for x, y in zip(coreset_of(a), coreset_of(b)):
        np.testing.assert_allclose(x, y)


@pytest.fixture
def rows():
    rng = np.random.default_rng(1)
    return rng.normal(size=(1100, 3))


@pytest.mark.parametrize("given_as", ["array", "list", "tensor"])
def test_tensor_roads_build_the_tree_of_the_frame(make_service, rows, given_as):
    convert = {"array": lambda a: a, "list": lambda a: a.tolist(), "tensor": Tensor}[given_as]
    by_frame = make_service()
    by_frame.build_from_df(pd.DataFrame(rows[:700]), verbose=0)
    by_frame.partial_build_from_df(pd.DataFrame(rows[700:]), verbose=0)
    by_tensor = make_service()
    assert by_tensor.build_from_tensor(convert(rows[:700]), verbose=0) is by_tensor
    by_tensor.partial_build_from_tensor(convert(rows[700:]), verbose=0)
    same_tree(by_frame, by_tensor)
    assert total(by_tensor.trees[0]._get_tree_heads()) == 1100
    with pytest.raises(ValueError, match="already holds a built tree"):
        by_tensor.build_from_tensor(convert(rows), verbose=0)


def test_build_sends_a_tensor_alone_down_the_tensor_road(make_service, rows, monkeypatch):
    s = make_service()
    calls = []
    for name in ("_build_from_tensor", "_partial_build_from_tensor", "_build_from_df"):
        road = getattr(s, name)
        monkeypatch.setattr(s, name, lambda *a, _n=name, _r=road, **kw: calls.append(_n) or _r(*a, **kw))
    s.build(Tensor(rows[:600]), verbose=0)
    s.partial_build(Tensor(rows[600:]), verbose=0)
    assert calls == ["_build_from_tensor", "_build_from_df",
                     "_partial_build_from_tensor", "_build_from_df"]
    by_frame = make_service()
    by_frame.build_from_df(pd.DataFrame(rows[:600]), verbose=0)
    by_frame.partial_build_from_df(pd.DataFrame(rows[600:]), verbose=0)
    same_tree(s, by_frame)


def test_tensors_with_targets_are_taken_as_arrays(dtc, rows):
    y = (rows[:, 0] > 0).astype(int)
    by_tensor, by_array = dtc(data_params=None), dtc(data_params=None)
    by_tensor.build(Tensor(rows), Tensor(y), verbose=0)
    by_array.build(rows, y, verbose=0)
    same_tree(by_tensor, by_array)


def test_supervised_tensor_names_its_target_column(dtc, rows):
    data = np.column_stack([rows, (rows[:, 0] > 0).astype(int)])
    s = dtc(data_params={"target": TargetField(3)})
    s.build_from_tensor(Tensor(data), verbose=0)
    assert set(s.get_coreset(level=0)["y"]) == {0, 1}
    with pytest.raises(ValueError, match="Missing target"):
        dtc(data_params=None).build(data, None, verbose=0)  # arrays: fine, but no y
    with pytest.raises(ValueError, match="Missing target"):
        dtc(data_params=None).build_from_tensor(data, verbose=0)


@pytest.mark.parametrize("value, expected", [
    (np.zeros((2, 2)), False), (pd.DataFrame({"a": [1]}), False), ([[1, 2]], False),
    (pd.Series([1.0]), False), (None, False), (Tensor([[1.0]]), True),
])
def test_what_counts_as_a_tensor(value, expected):
    assert is_tensor(value) is expected


def test_tensor_values_detach_first():
    np.testing.assert_array_equal(tensor_values(Tensor([[1.0, 2.0]])), [[1.0, 2.0]])


def test_without_tensorflow_datasets_the_road_fails_at_the_call(make_service, monkeypatch):
    monkeypatch.setitem(sys.modules, "tensorflow_datasets", None)
    s = make_service()
    with pytest.raises(ImportError):
        s.build_from_tensorflow_dataset(object(), verbose=0)
    assert not s.trees or not s.trees[0].tree[0]
    # the tensor roads need no library
    s.build_from_tensor(np.ones((10, 2)), verbose=0)


def test_tensorflow_dataset_builds_the_tree_of_its_frame(dtc):
    tf = pytest.importorskip("tensorflow")
    tfds = pytest.importorskip("tensorflow_datasets")
    rng = np.random.default_rng(2)
    n = 900
    columns = {"a": rng.normal(size=n), "b": rng.normal(size=n)}
    columns["label"] = (columns["a"] + columns["b"] > 0).astype(np.int64)
    ds = tf.data.Dataset.from_tensor_slices(columns)
    info = tfds.core.DatasetInfo(
        builder=tfds.core.DatasetIdentity(name="toy", version="1.0.0", data_dir="unused",
                                          module_name="toy"),
        features=tfds.features.FeaturesDict({"a": tf.float64, "b": tf.float64,
                                             "label": tfds.features.ClassLabel(num_classes=2)}))
    by_frame = dtc(data_params={"target": TargetField("label")})
    by_frame.build_from_df(pd.DataFrame(columns).iloc[:600], verbose=0)
    by_frame.partial_build_from_df(pd.DataFrame(columns).iloc[600:], verbose=0)
    by_tf = dtc(data_params={"target": TargetField("label")})
    by_tf.build_from_tensorflow_dataset(ds.take(600), info, verbose=0)
    by_tf.partial_build((ds.skip(600), info), None, verbose=0)
    same_tree(by_frame, by_tf)
    with pytest.raises(ValueError, match="holds its own targets"):
        dtc().build(ds, columns["label"], verbose=0)
    # an eager TensorFlow tensor is a tensor too
    t = tf.constant(np.column_stack([columns["a"], columns["b"], columns["label"]]))
    by_tensor = dtc(data_params={"target": TargetField(2)})
    by_tensor.build(t, None, verbose=0)
    assert total(by_tensor.trees[0]._get_tree_heads()) == n


# ---- TensorFlow data sets in the shapes users hold them: vector features, batches, tuples

def toy_info(tfds, tf, features, supervised_keys=None):
    return tfds.core.DatasetInfo(
        builder=tfds.core.DatasetIdentity(name="toy", version="1.0.0", data_dir="unused",
                                          module_name="toy"),
        features=tfds.features.FeaturesDict(features), supervised_keys=supervised_keys)


@pytest.fixture
def vectors():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(700, 4))
    return X, (X[:, 0] - X[:, 1] > 0).astype(np.int64)


def split_frame(X, y=None, name="x"):
    frame = pd.DataFrame(X, columns=[f"{name}_{j}" for j in range(X.shape[1])])
    if y is not None:
        frame.insert(0, "label", y)
    return frame


@pytest.mark.parametrize("shape", ["dict", "dict batched", "tuple", "tuple batched kept whole",
                                   "tuple named by info"])
def test_tensorflow_vector_batched_and_tuple_sets_build_fit_and_predict(dtc, vectors, shape):
    tf = pytest.importorskip("tensorflow")
    tfds = pytest.importorskip("tensorflow_datasets")
    X, y = vectors
    info, name = None, "x"
    if shape.startswith("dict"):
        ds = tf.data.Dataset.from_tensor_slices({"x": X, "label": y})
    else:
        ds = tf.data.Dataset.from_tensor_slices((X, y))
    if shape == "dict batched":
        ds = ds.batch(64)
    elif shape == "tuple batched kept whole":
        ds = ds.batch(50, drop_remainder=True).prefetch(1)  # 700 rows: no remainder
    elif shape == "tuple named by info":
        name = "features"
        info = toy_info(tfds, tf, {"features": tfds.features.Tensor(shape=(4,), dtype=tf.float64),
                                   "label": tfds.features.ClassLabel(num_classes=2)},
                        supervised_keys=("features", "label"))
    by_frame = dtc(data_params={"target": TargetField("label")})
    by_frame.build_from_df(split_frame(X, y, name), verbose=0)
    by_tf = dtc(data_params={"target": TargetField("label")})
    by_tf.build_from_tensorflow_dataset(ds, info, verbose=0)
    same_tree(by_frame, by_tf)
    by_tf.fit(level=0)
    np.testing.assert_array_equal(by_tf.predict(split_frame(X[:50], name=name)),
                                  by_tf.predict(X[:50]))
    assert (by_tf.predict(X) == y).mean() > 0.9


def test_tensorflow_set_of_plain_tensors_builds_the_svd_service(make_service, vectors):
    tf = pytest.importorskip("tensorflow")
    pytest.importorskip("tensorflow_datasets")
    from quilmarest.services.coreset_tree.svd import CoresetTreeServiceSVD

    X, _ = vectors
    by_frame, by_tf = (make_service(CoresetTreeServiceSVD, chunk_size=200,
                                    coreset_params={"random_state": 0}) for _ in range(2))
    by_frame.build_from_df(split_frame(X), verbose=0)
    by_tf.build(tf.data.Dataset.from_tensor_slices(X).batch(32), verbose=0)
    by_tf.partial_build(tf.data.Dataset.from_tensor_slices(X[:100]), verbose=0)
    by_frame.partial_build_from_df(split_frame(X[:100]), verbose=0)
    same_tree(by_frame, by_tf)
    by_tf.fit(level=0)
    assert by_tf.predict(X[:5]).shape[0] == 5


def test_tensorflow_frame_splits_equal_shape_array_cells():
    from quilmarest.services.coreset_tree._tfdata import tensorflow_frame

    cells = pd.Series([np.arange(4.0).reshape(2, 2) + i for i in range(3)], dtype=object)
    frame = pd.DataFrame({"img": cells, "s": [b"a", b"b", b"c"]})
    out = tensorflow_frame(frame)
    assert list(out.columns) == ["img_0", "img_1", "img_2", "img_3", "s"]  # row-major
    np.testing.assert_array_equal(out.iloc[1, :4].to_numpy(dtype=float), [1, 2, 3, 4])
    ragged = pd.DataFrame({"v": pd.Series([np.ones(2), np.ones(3)], dtype=object)})
    assert tensorflow_frame(ragged) is ragged  # left to the frame road's own error
    with pytest.raises(ValueError, match="'img_0'.*clashes"):
        tensorflow_frame(frame.assign(img_0=1.0))
