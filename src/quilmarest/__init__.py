"""quilmarest: coreset trees for machine learning on data too large to handle whole."""

__version__ = "0.1.0"
