"""The service mixin classes: flags, composition, telemetry wrapping and argument checks."""

import numpy as np
import pandas as pd
import pytest

from quilmarest.services.coreset_tree import _mixin
from quilmarest.services.coreset_tree._base import CoresetTreeService
from quilmarest.services.coreset_tree._mixin import (
    CoresetTreeServiceClassifierMixin,
    CoresetTreeServiceSupervisedMixin,
    CoresetTreeServiceUnsupervisedMixin,
    EstimationMixin,
    RefinementMixin,
    ResampleMixin,
)

MIXINS = [CoresetTreeServiceUnsupervisedMixin, CoresetTreeServiceSupervisedMixin,
          CoresetTreeServiceClassifierMixin, ResampleMixin, RefinementMixin, EstimationMixin]

WRAPPED = {
    CoresetTreeServiceSupervisedMixin: [
        "build_from_file", "partial_build_from_file", "build_from_df", "partial_build_from_df",
        "build", "partial_build", "build_from_file_insights", "build_from_df_insights",
        "build_insights", "build_from_databricks", "partial_build_from_databricks"],
    CoresetTreeServiceClassifierMixin: [
        "get_coreset", "get_cleaning_samples", "get_important_samples",
        "get_hyperparameter_tuning_data"],
    EstimationMixin: ["get_estimator", "get_estimators", "save_estimator", "load_estimator"],
}
NOT_WRAPPED = {
    ResampleMixin: ["_get_resampling_level", "_get_resample_nodes", "_get_resample_training_data",
                    "_get_resample_iteration_data"],
    RefinementMixin: ["_get_refinement_data"],
    EstimationMixin: ["_get_estimator_cls", "_get_coreset_for_estimation",
                      "_estimate_leaf_sensitivities", "_create_estimator"],
}


class Recorder(CoresetTreeService):
    """Stands in for the outside builds: records what reaches it."""

    def __init__(self):  # no data manager or cache directory needed
        self.calls = []

    def _record(name):
        def op(self, *args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.result if hasattr(self, "result") else self
        return op

    for _n in WRAPPED[CoresetTreeServiceSupervisedMixin]:
        locals()[_n] = _record(_n)
    del _n

    def __del__(self):
        pass


class DTCLike(CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin, EstimationMixin,
              Recorder):
    pass


class SVDLike(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    pass


def test_module_defines_the_six_plain_classes():
    for cls in MIXINS:
        assert cls.__bases__ == (object,)
        assert cls.__module__ == "quilmarest.services.coreset_tree._mixin"
        assert "__init__" not in vars(cls)
    assert CoresetTreeServiceUnsupervisedMixin._is_supervised is False
    assert CoresetTreeServiceUnsupervisedMixin._is_classification is False
    assert CoresetTreeServiceSupervisedMixin._is_supervised is True
    assert CoresetTreeServiceClassifierMixin._is_classification is True
    assert EstimationMixin._estimator_types == []
    assert EstimationMixin.__annotations__ == {"_estimator_types": "List[str]"}


def test_flags_follow_composition():
    s = DTCLike()
    assert s.is_supervised and s.is_classification
    s = SVDLike.__new__(SVDLike)
    assert not s.is_supervised and not s.is_classification


def test_estimator_types_are_per_class():
    class A(EstimationMixin, Recorder):
        _estimator_types = ["unified"]

    class B(EstimationMixin, Recorder):
        pass

    assert B._estimator_types == [] and A._estimator_types == ["unified"]


@pytest.mark.parametrize("cls,names", list(WRAPPED.items()))
def test_public_operations_are_wrapped(cls, names):
    for name in names:
        assert hasattr(vars(cls)[name], "__wrapped__"), name


@pytest.mark.parametrize("cls,names", list(NOT_WRAPPED.items()))
def test_helpers_are_not_wrapped(cls, names):
    for name in names:
        assert not hasattr(vars(cls)[name], "__wrapped__"), name


def test_static_members_need_no_instance():
    assert ResampleMixin._n_resampling_rounds() == 10
    assert RefinementMixin._n_refinement_rounds(1000, 100000) == 9
    assert isinstance(vars(ResampleMixin)["_n_resampling_rounds"], staticmethod)


@pytest.mark.parametrize("call,arg,expected,got", [
    (lambda s: s.build(np.ones((2, 2)), np.ones(2), verbose=True), "verbose", "int", "bool"),
    (lambda s: s.build(np.ones((2, 2)), np.ones(2), n_jobs=np.int64(2)), "n_jobs", "int", "numpy.int64"),
    (lambda s: s.build_from_df(pd.DataFrame(), verbose=None), "verbose", "int", "NoneType"),
    (lambda s: s.build_from_file("a.csv", local_copy_dir=__import__("pathlib").Path("d")),
     "local_copy_dir", "str", "PosixPath"),
    (lambda s: s.build_from_file("a.csv", reader_kwargs=[]), "reader_kwargs", "dict", "list"),
    (lambda s: s.build_from_databricks("q", catalog=1), "catalog", "str", "int"),
])
def test_argument_type_checks(call, arg, expected, got):
    s = DTCLike()
    with pytest.raises(TypeError) as e:
        call(s)
    assert str(e.value) == f"Argument '{arg}' has incorrect type (expected {expected}, got {got})"
    assert s.calls == []


@pytest.mark.parametrize("call,msg", [
    (lambda s: s.build(np.ones(2)), "build() takes at least 3 positional arguments (2 given)"),
    (lambda s: s.build_from_df(1, 2, 3), "build_from_df() takes at most 3 positional arguments (4 given)"),
    (lambda s: s.build_from_file(), "build_from_file() takes at least 2 positional arguments (1 given)"),
])
def test_positional_count_messages(call, msg):
    with pytest.raises(TypeError, match=msg.replace("(", r"\(").replace(")", r"\)")):
        call(DTCLike())


def test_telemetry_bound_at_load_time_wraps(monkeypatch):
    # The decorator seen is the module's own binding; it received the finished function.
    fn = vars(CoresetTreeServiceSupervisedMixin)["build"].__wrapped__
    assert fn.__name__ == "build"
    assert fn.__defaults__ == (None, None, None)
    assert _mixin.telemetry.__module__ == "quilmarest.utils"
