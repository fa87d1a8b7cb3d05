"""data common helpers."""

from dataclasses import dataclass, field
from typing import Any, Dict, List, NamedTuple, Optional


class Dataset(NamedTuple):
    """One batch of samples; every field is row-aligned with `ind` or None."""

    ind: Any = None
    X: Any = None
    y: Any = None
    sample_weight: Any = None
    props: Any = None
    orig: Any = None
    orig_target: Any = None


@dataclass
class FeatureField:
    """One feature column of the data schema."""

    name: str
    dtype: Optional[str] = None
    categorical: bool = False


@dataclass
class DataParams:
    """Data schema and preprocessing settings of a data manager."""

    features: List[FeatureField] = field(default_factory=list)
    target: Optional[str] = None
    index: Optional[str] = None
    seq_column: Optional[Any] = None
    # A row whose share of present feature values is below this is dropped (None: never).
    drop_rows_below: Optional[float] = None
    # A column whose share of missing values is above this is dropped (None: never).
    drop_cols_above: Optional[float] = None


@dataclass
class DataParamsInternal:
    """Settings derived from the data while it is read."""

    categorical_features_: List[Any] = field(default_factory=list)
    array_features_: List[Any] = field(default_factory=list)
    # Per-feature replacement of missing values: mapping name -> value, a sequence aligned
    # with the features, a scalar, or None for the column mean.
    aggregated_missing_replacements: Any = None
    seq_datetime_format: Optional[str] = None
    last_fit_preprocessing_stage: Optional[Dict[str, Any]] = None
