"""The decision-tree regression service: coreset trees for regression with decision-tree and
gradient-boosting models."""

from typing import Any, Callable, Tuple, Union

import numpy as np  # noqa: F401  (annotations)

from quilmarest.core.coreset import CoresetDTR
from quilmarest.core.tree import TreeOptimizedFor
from quilmarest.services import helpers
from quilmarest.services.common import CoresetParams, CoresetParamsDTR, DataTuningParams
from quilmarest.services.coreset_tree._base import (CoresetTreeService, DataManagerT,
                                                    service_class_doc)
from quilmarest.services.coreset_tree._dtsetup import estimation_data_params, keep_estimation_data
from quilmarest.services.coreset_tree._mixin import (CoresetTreeServiceSupervisedMixin,
                                                     EstimationMixin)
from quilmarest.services.coreset_tree._treefit import DTMixin
from quilmarest.utils import telemetry

_DOC = """Coreset tree service for regression with decision-tree and gradient-boosting models.

`optimized_for` names the main use of the service: "training", "cleaning" or both as a list.
The service decides between a tree and a single coreset from `n_instances`, `max_memory_gb`
and the number of features; a `chunk_size` given explicitly overrides that. The target is a
number (continuous or counts); the coreset (`CoresetDTR`) spends its rows on the regions of
the feature space, the strata of the target and the rows whose target moves within a region.
The default model class is the first installed of XGBRegressor and LGBMRegressor, with
scikit-learn's GradientBoostingRegressor as the fallback.

`fit` trains on a coreset with an enhancement level: 0 plain training, 1 leaf-value refinement
(XGBoost, LightGBM and scikit-learn's DecisionTreeRegressor), 2 resampling rounds, 3 both."""

_EXTRA_PARAMS = """
build_w_estimation : bool, default=False
    Build the training trees with estimation data, so that sensitivity estimators can be made
    from them (`get_estimator`, `get_estimators`)."""


def default_model_cls():
    """The first installed of XGBRegressor and LGBMRegressor, else scikit-learn's
    GradientBoostingRegressor."""
    if helpers.is_xgb_installed():
        from xgboost import XGBRegressor

        return XGBRegressor
    if helpers.is_lgb_installed():
        from lightgbm import LGBMRegressor

        return LGBMRegressor
    from sklearn.ensemble import GradientBoostingRegressor

    return GradientBoostingRegressor


class CoresetTreeServiceDTR(DTMixin, CoresetTreeServiceSupervisedMixin, EstimationMixin,
                            CoresetTreeService):
    _coreset_cls = CoresetDTR
    _coreset_params_cls = CoresetParamsDTR
    _estimator_types = ["unified", "lightweight", "lightweight_per_feature"]
    _data_tuning_params_cls = DataTuningParams

    @telemetry
    def __init__(self, *, data_manager: DataManagerT = None,
                 data_params: Union["DataParams", dict] = None,  # noqa: F821
                 data_tuning_params: Union[DataTuningParams, dict] = None,
                 n_instances: int = None, max_memory_gb: int = None,
                 optimized_for: Union[list, str] = TreeOptimizedFor.training,
                 chunk_size: int = None, chunk_by: Union[Callable, str, list] = None,
                 coreset_params: Union[CoresetParams, dict] = None,
                 working_directory=None, cache_dir=None,
                 node_train_function: Callable[[np.ndarray, np.ndarray, np.ndarray], Any] = None,
                 node_train_function_params: dict = None,
                 node_metadata_func: Callable[[Tuple[np.ndarray], np.ndarray, Union[list, None]],
                                              Union[list, dict, None]] = None,
                 chunk_sample_ratio: float = None, model_cls: Any = None,
                 build_w_estimation: bool = False) -> None:
        for name, value, expected in (("n_instances", n_instances, int),
                                      ("max_memory_gb", max_memory_gb, int),
                                      ("chunk_size", chunk_size, int),
                                      ("node_train_function_params", node_train_function_params,
                                       dict),
                                      ("chunk_sample_ratio", chunk_sample_ratio, float)):
            if value is not None and type(value) is not expected:
                raise TypeError(f"Argument '{name}' has incorrect type (expected "
                                f"{expected.__name__}, got {type(value).__name__})")
        if model_cls is not None:
            self.user_set_model = True
            self.model_cls = model_cls
        else:
            self.model_cls = default_model_cls()
        self.build_w_estimation = build_w_estimation
        data_params = estimation_data_params(data_params, coreset_params)
        super().__init__(data_manager=data_manager, data_params=data_params,
                         n_instances=n_instances, max_memory_gb=max_memory_gb, n_classes=None,
                         optimized_for=optimized_for, chunk_size=chunk_size,
                         data_tuning_params=data_tuning_params, coreset_params=coreset_params,
                         working_directory=working_directory, cache_dir=cache_dir,
                         node_train_function=node_train_function,
                         node_train_function_params=node_train_function_params,
                         node_metadata_func=node_metadata_func,
                         chunk_sample_ratio=chunk_sample_ratio, model_cls=None, chunk_by=chunk_by)
        for purpose in self.optimized_for:
            # values the coreset class refuses are reported now, not at the first build
            self.coreset_cls(**self._tree_coreset_kwargs(purpose))
        keep_estimation_data(self)

    def _print_model_warning(self, model, model_type="Regressor"):
        return super()._print_model_warning(model, model_type)


CoresetTreeServiceDTR.__doc__ = service_class_doc(_DOC, _EXTRA_PARAMS, omit=("n_classes",))
