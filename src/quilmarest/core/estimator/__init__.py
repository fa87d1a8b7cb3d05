"""Sensitivity estimators built from coreset trees."""

from quilmarest.core.estimator._base import SensitivityEstimatorBase


class SensitivityEstimatorUnified(SensitivityEstimatorBase):
    """Estimator of trees built with the unified coreset algorithm."""


class SensitivityEstimatorLightweight(SensitivityEstimatorBase):
    """Estimator of trees built with the lightweight coreset algorithms."""


__all__ = ["SensitivityEstimatorBase", "SensitivityEstimatorUnified",
           "SensitivityEstimatorLightweight"]
