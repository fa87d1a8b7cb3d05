"""The estimators' base under the name the services' compiled module imports it by. It is defined
in `quilmarest.core._estimator_base`, outside this package (see the package)."""

from quilmarest.core._estimator_base import SensitivityEstimatorBase, _as_stored  # noqa: F401
