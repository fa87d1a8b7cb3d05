"""Constructor steps the decision-tree services share (classification in the compiled `dtc`
module, regression in `dtr`): the data parameters a build with sensitivity estimation needs,
and estimation data kept on the training trees. Calls only the service's own attributes."""

import collections.abc

from quilmarest.services.common import CategoricalEncoding, CoresetParams
from quilmarest.utils import user_warning


def estimation_enabled(coreset_params):
    """Whether the constructor's `coreset_params` (a dictionary or a record) switch
    sensitivity estimation on."""
    if isinstance(coreset_params, dict):
        return bool(coreset_params.get("enable_estimation", False))
    if isinstance(coreset_params, CoresetParams):
        return bool(coreset_params.enable_estimation)
    return False


def estimation_data_params(data_params, coreset_params):
    """The data parameters to build with: with estimation switched on, categories are one-hot
    encoded (estimation scores one-hot encoded rows), another method given is replaced with a
    warning, and none given becomes a dictionary. `data_params` is changed in place."""
    if not estimation_enabled(coreset_params):
        return data_params
    if data_params is None:
        data_params = {}
    key, ohe = CategoricalEncoding.ENCODING_METHOD_KEY, CategoricalEncoding.OHE
    method = data_params.get(key)
    if method is not None and method != ohe:
        user_warning(f"Categorical encoding method '{method}' unsupported in conjunction "
                     f"with estimation - defaulting to '{ohe}'")
    data_params[key] = ohe
    return data_params


def keep_estimation_data(service):
    """With the service's `build_w_estimation`, the coreset parameters of the training trees
    (kept per tree purpose, or one record for every purpose) keep estimation data."""
    if not service.build_w_estimation:
        return
    cp = service.coreset_params
    if isinstance(cp, collections.abc.Mapping):
        cp = cp["training"]
    cp.enable_estimation = True
