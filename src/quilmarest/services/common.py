"""Parameter records of the services."""

from dataclasses import dataclass, fields
from typing import Any, ClassVar, List, Optional

from quilmarest.core.types import CoresetSampleParams


class CoresetParams:
    """Keyword arguments of a service's coreset class, as a record."""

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
    """How coreset data is encoded for training."""

    missing_replacement: Any = None
    ohe_min_frequency: float = 0.01
    ohe_max_categories: int = 100

    def to_dict(self) -> dict:
        return {f.name: getattr(self, f.name) for f in fields(self)}


@dataclass
class DataTuningParams:
    """Per-tree sampling set-up: one tree per entry of `coreset_size` (one tree when None)."""

    coreset_size: Optional[List[Any]] = None
    deterministic_size: Optional[List[Any]] = None

    _sample_params_cls: ClassVar[type] = CoresetSampleParams

    def to_dict(self) -> dict:
        return {f.name: getattr(self, f.name) for f in fields(self)}

    def create_sample_params(self) -> List[CoresetSampleParams]:
        sizes = self.coreset_size or [None]
        det = self.deterministic_size or [None] * len(sizes)
        return [self._sample_params_cls(coreset_size=s, deterministic_size=d)
                for s, d in zip(sizes, det)]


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
    """Coreset parameters of the decision-tree classification service."""


class CoresetParamsSVD(CoresetParams):
    """Coreset parameters of the SVD service."""


class CategoricalEncoding:
    """How categorical features are encoded, and the data-parameter key that holds it."""

    ENCODING_METHOD_KEY = "cat_encoding_method"
    OHE = "OHE"
    NOTHING = "NOTHING"


@dataclass
class DataTuningParamsClassification(DataTuningParams):
    """Per-tree sampling set-up of classification and analytics services."""

    class_size: Optional[List[Any]] = None
