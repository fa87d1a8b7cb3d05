"""core types helpers."""

from dataclasses import dataclass, fields
from typing import Any, Dict, Optional, Union


@dataclass
class CoresetSampleParams:
    """Sampling set-up of a coreset tree."""

    coreset_size: Optional[Union[int, float]] = None
    deterministic_size: Optional[float] = None
    det_weights_behaviour: str = "keep"
    keep_duplicates: bool = False
    sum_to_previous: bool = False
    order: str = "sort"
    fair: Union[str, bool] = "training"

    def to_dict(self) -> dict:
        names = _FIELD_NAMES.get(type(self))
        if names is None:
            names = _FIELD_NAMES[type(self)] = tuple(f.name for f in fields(self))
        return {name: getattr(self, name) for name in names}


# the field names of every sample-parameter class, in order (dataclasses.fields builds them
# again at each call)
_FIELD_NAMES = {}


@dataclass
class CoresetSampleParamsClassification(CoresetSampleParams):
    """Sampling set-up of a classification coreset tree, with optional per-class sizes."""

    class_size: Optional[Dict[Any, int]] = None
    minimum_size: Optional[Union[int, str, Dict[Any, int]]] = None
    sample_all: Optional[list] = None
