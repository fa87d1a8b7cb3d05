"""Parameter records of the services."""

import itertools
from dataclasses import dataclass, fields
from typing import Any, ClassVar, List, Optional

from quilmarest.core.types import CoresetSampleParams, CoresetSampleParamsClassification


class CoresetParams:
    """Keyword arguments of a service's coreset class, as a record."""

    # Read by the estimation set-up; an instance value is passed on to the coreset class.
    enable_estimation = False

    def __init__(self, **kwargs):
        self.__dict__.update(kwargs)

    def to_dict(self) -> dict:
        return dict(self.__dict__)

    def to_json(self) -> dict:
        return self.to_dict()

    def __eq__(self, other):
        return type(self) is type(other) and self.to_dict() == other.to_dict()

    def __repr__(self):
        return f"{type(self).__name__}({self.to_dict()!r})"


@dataclass
class PreprocessingParams:
    """How coreset data is encoded for training: the limits of the one-hot encoding and the
    replacement of missing values; once data was encoded, also the stage and the data
    manager's layout of that encoding, so later rows are encoded the same way."""

    missing_replacement: Any = None
    ohe_min_frequency: float = 0.01
    ohe_max_categories: int = 100
    stage: Optional[str] = None
    layout: Optional[dict] = None
    # Classification: the class labels the model was trained on, in code order (the model
    # sees code i for classes[i]).
    classes: Optional[list] = None
    # Whether the model was trained on a sparse matrix: later rows reach it in the same form
    # (XGBoost reads the cells a sparse matrix leaves out as missing, not as 0).
    sparse: Optional[bool] = None

    def to_dict(self) -> dict:
        return {f.name: getattr(self, f.name) for f in fields(self)}

    @property
    def is_fitted(self) -> bool:
        return self.layout is not None


def _preprocessing_params_from_dict(cls, d=None):
    """A `PreprocessingParams` from its dictionary form (None gives the defaults)."""
    names = {f.name for f in fields(cls)}
    return cls(**{k: v for k, v in (d or {}).items() if k in names})


PreprocessingParams.from_dict = classmethod(_preprocessing_params_from_dict)


class FoldIterator:
    """Iterates (train positions, validation positions) pairs over stacked training and
    validation data, as scikit-learn's `cv` argument takes them."""

    def __init__(self, folds):
        self.folds = [(list(t), list(v)) for t, v in folds]

    def __iter__(self):
        import numpy as np

        for t, v in self.folds:
            yield np.asarray(t, dtype=int), np.asarray(v, dtype=int)

    def __len__(self):
        return len(self.folds)

    def get_n_splits(self, X=None, y=None, groups=None):
        return len(self.folds)

    def split(self, X=None, y=None, groups=None):
        return iter(self)


class CoresetParamsDTC(CoresetParams):
    """Coreset parameters of the decision-tree classification service. "algorithm" (the
    sensitivity algorithm, default "unified") and "dtype" (the float type of the sensitivity
    computation, default "float32") are always set: sensitivity estimation reads them."""

    def __init__(self, *, algorithm="unified", dtype="float32", **kwargs):
        super().__init__(algorithm=algorithm, dtype=dtype, **kwargs)


class CoresetParamsDTR(CoresetParams):
    """Coreset parameters of the decision-tree regression service."""


class CoresetParamsSVD(CoresetParams):
    """Coreset parameters of the SVD service."""


class CategoricalEncoding:
    """How categorical features are encoded, and the data-parameter key that holds it."""

    ENCODING_METHOD_KEY = "cat_encoding_method"
    OHE = "OHE"
    NOTHING = "NOTHING"


def _as_list(name, value):
    if value is None:
        return None
    if isinstance(value, (list, tuple)):
        if not value:
            raise ValueError(f"`{name}` of the data tuning parameters must not be an empty list")
        return list(value)
    return [value]


def _check_coreset_size(value):
    if value is None:
        return
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
        raise ValueError("`coreset_size` of the data tuning parameters must hold positive "
                         f"numbers (a sample count or a ratio of a node's samples), got {value!r}")
    if isinstance(value, float) and value > 1 and not value.is_integer():
        raise ValueError("`coreset_size` of the data tuning parameters: a ratio must lie in "
                         f"(0, 1], got {value!r}")


@dataclass
class DataTuningParams:
    """Per-tree sampling set-up. Each field holds a list of values (a single value counts as a
    one-element list, None as the default); the service builds one tree per combination of
    the values, the first field varying slowest."""

    coreset_size: Optional[List[Any]] = None
    deterministic_size: Optional[List[Any]] = None
    det_weights_behaviour: Optional[List[Any]] = None
    keep_duplicates: Optional[List[Any]] = None
    sum_to_previous: Optional[List[Any]] = None
    order: Optional[List[Any]] = None
    fair: Optional[List[Any]] = None

    _sample_params_cls: ClassVar[type] = CoresetSampleParams

    def __post_init__(self):
        for f in fields(self):
            setattr(self, f.name, _as_list(f.name, getattr(self, f.name)))
        for value in self.coreset_size or []:
            _check_coreset_size(value)
        for value in self.deterministic_size or []:
            if value is not None and (isinstance(value, bool) or not isinstance(value, (int, float))
                                      or not 0 <= value <= 1):
                raise ValueError("`deterministic_size` of the data tuning parameters must hold "
                                 f"ratios between 0 and 1, got {value!r}")

    @classmethod
    def from_any(cls, value, owner="the service"):
        """The record of this class for `value`: None, a dictionary of its fields or a record.
        Fields this class does not know are refused with a clear error."""
        if value is None:
            return cls()
        if isinstance(value, DataTuningParams):
            value = value.to_dict()
        if not isinstance(value, dict):
            raise TypeError("`data_tuning_params` must be a DataTuningParams record or a "
                            f"dictionary, got {type(value).__name__}")
        known = [f.name for f in fields(cls)]
        given = {k: v for k, v in value.items() if v is not None or k in known}
        unknown = [k for k in given if k not in known]
        if unknown:
            raise ValueError(f"data_tuning_params: {', '.join(map(repr, unknown))} not supported "
                             f"by {owner}; supported: {', '.join(known)}")
        return cls(**given)

    def to_dict(self) -> dict:
        return {f.name: getattr(self, f.name) for f in fields(self)}

    def create_sample_params(self) -> List[CoresetSampleParams]:
        given = [(f.name, getattr(self, f.name)) for f in fields(self)
                 if getattr(self, f.name) is not None]
        if not given:
            return [self._sample_params_cls()]
        names = [n for n, _ in given]
        return [self._sample_params_cls(**dict(zip(names, combo)))
                for combo in itertools.product(*(v for _, v in given))]


@dataclass
class DataTuningParamsClassification(DataTuningParams):
    """Per-tree sampling set-up of classification and analytics services: adds per-class
    coreset sizes (`class_size`, a list of {class: size} maps), the smallest per-class size
    (`minimum_size`) and the classes sampled whole (`sample_all`)."""

    class_size: Optional[List[Any]] = None
    minimum_size: Optional[List[Any]] = None
    sample_all: Optional[List[Any]] = None

    _sample_params_cls: ClassVar[type] = CoresetSampleParamsClassification

    def __post_init__(self):
        if isinstance(self.class_size, dict):
            self.class_size = [self.class_size]
        if self.sample_all is not None and (not isinstance(self.sample_all, list)
                                            or not all(isinstance(v, (list, type(None)))
                                                       for v in self.sample_all)):
            self.sample_all = [self.sample_all]
        super().__post_init__()
        for value in self.class_size or []:
            if value is None:
                continue
            if not isinstance(value, dict) or not value:
                raise ValueError("`class_size` of the data tuning parameters must hold "
                                 f"non-empty {{class: size}} dictionaries, got {value!r}")
            for k, v in value.items():
                if isinstance(v, bool) or not isinstance(v, int) or v < 0:
                    raise ValueError("`class_size` of the data tuning parameters: the size of "
                                     f"class {k!r} must be a non-negative integer, got {v!r}")
