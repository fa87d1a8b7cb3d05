"""Classifier queries: tree check, forwarding, the save road and result checks."""

import warnings

import pytest

from quilmarest.services.coreset_tree._mixin import CoresetTreeServiceClassifierMixin

from .test_mixin_frame import Recorder


class Svc(CoresetTreeServiceClassifierMixin, Recorder):
    has_tree = True
    coreset = {"ind": [1]}
    tuning = {"X": 1}

    def _requires_tree(self):
        self.calls.append(("_requires_tree", (), {}))
        if not self.has_tree:
            raise RuntimeError("no tree")

    def _get_tree_coreset(self, **kw):
        self.calls.append(("_get_tree_coreset", (), kw))
        return self.coreset

    def _save_coreset(self, path, **kw):
        self.calls.append(("_save_coreset", (path,), kw))

    def _get_cleaning_samples(self, **kw):
        self.calls.append(("_get_cleaning_samples", (), kw))
        return "anything"

    def _get_hyperparameter_tuning_data(self, **kw):
        self.calls.append(("_get_hyperparameter_tuning_data", (), kw))
        return self.tuning


def names(s):
    return [c[0] for c in s.calls]


def test_get_coreset_forwards_nine_keywords_and_converts_the_threshold():
    s = Svc()
    assert s.get_coreset(level=1, sparse_threshold=1) is Svc.coreset
    assert names(s) == ["_requires_tree", "_get_tree_coreset"]
    kw = s.calls[1][2]
    assert kw == {"tree_idx": 0, "level": 1, "seq_from": None, "seq_to": None,
                  "preprocessing_stage": "user", "sparse_threshold": 1.0, "as_df": False,
                  "with_index": False, "inverse_class_weight": True}
    assert type(kw["sparse_threshold"]) is float


@pytest.mark.parametrize("save_path,as_df,saved", [
    (None, False, False), ("", True, False), ("out.csv", False, True), ("out.csv", True, True),
])
def test_get_coreset_save_road(save_path, as_df, saved):
    s = Svc()
    res = s.get_coreset(save_path=save_path, as_df=as_df, tree_idx=0, seq_from="a",
                        inverse_class_weight=False)
    assert ("_save_coreset" in names(s)) == saved
    if saved:
        _, args, kw = s.calls[-1]
        assert args == (save_path,)
        assert set(kw) == {"tree_idx", "level", "preprocessing_stage", "with_index", "coreset_data"}
        assert kw["coreset_data"] is res
        # the file gets the frame form of the very request returned (range, weights)
        requests = [c[2] for c in s.calls if c[0] == "_get_tree_coreset"]
        assert len(requests) == (1 if as_df else 2)
        assert requests[-1] == dict(requests[0], as_df=True)


@pytest.mark.parametrize("kw,arg,exp,got", [
    ({"tree_idx": True}, "tree_idx", "int", "bool"),
    ({"level": None}, "level", "int", "NoneType"),
])
def test_get_coreset_type_checks(kw, arg, exp, got):
    s = Svc()
    with pytest.raises(TypeError, match=rf"Argument '{arg}' has incorrect type \(expected {exp}, got {got}\)"):
        s.get_coreset(**kw)
    assert s.calls == []


def test_get_coreset_result_must_be_a_dict():
    s = Svc()
    s.coreset = [1]
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        s.get_coreset()


def test_no_tree_stops_before_helpers():
    s = Svc()
    s.has_tree = False
    with pytest.raises(RuntimeError):
        s.get_coreset()
    assert names(s) == ["_requires_tree"]


def test_cleaning_samples_returns_helper_result_unchanged():
    s = Svc()
    assert s.get_cleaning_samples(size=3, class_size={"a": 1}) == "anything"
    assert s.calls[-1][2] == {"size": 3, "class_size": {"a": 1}, "ignore_indices": None,
                              "select_from_indices": None, "select_from_function": None,
                              "ignore_seen_samples": True}
    with pytest.raises(TypeError, match="'class_size'"):
        s.get_cleaning_samples(class_size=[1])


def test_important_samples_warns_each_time_even_without_tree():
    s = Svc()
    for _ in range(2):
        with pytest.warns(DeprecationWarning, match=r"get_important_samples\(\) is deprecated"):
            assert s.get_important_samples(size=1) == "anything"
    s.has_tree = False
    with pytest.warns(DeprecationWarning), pytest.raises(RuntimeError):
        s.get_important_samples()
    # a type error comes before the warning
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError):
            s.get_important_samples(size="3")


def test_tuning_data_defaults_and_checks():
    s = Svc()
    assert s.get_hyperparameter_tuning_data() is Svc.tuning
    assert s.calls[-1][2] == {
        "tree_idx": 0, "level": None, "validation_method": "cross validation",
        "preprocessing_stage": "user", "sparse_threshold": 0.01, "validation_size": 0.2,
        "seq_train_from": None, "seq_train_to": None, "seq_validate_from": None,
        "seq_validate_to": None, "inverse_class_weight": True, "as_df": True}
    s.get_hyperparameter_tuning_data(validation_size=1)
    assert type(s.calls[-1][2]["validation_size"]) is float
    with pytest.raises(TypeError, match="'validation_method'"):
        s.get_hyperparameter_tuning_data(validation_method=None)
    s.tuning = (1,)
    with pytest.raises(TypeError, match="^Expected dict, got tuple$"):
        s.get_hyperparameter_tuning_data()
