"""scikit-learn base classes used by the estimator extensions."""
