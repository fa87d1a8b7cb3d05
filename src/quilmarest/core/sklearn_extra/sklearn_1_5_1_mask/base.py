"""The scikit-learn estimator bases of the estimator extensions.

They are scikit-learn's own classes, so the extensions clone, pickle and pass scikit-learn's
estimator checks like any scikit-learn estimator."""

from sklearn.base import BaseEstimator, TransformerMixin

__all__ = ["BaseEstimator", "TransformerMixin"]
