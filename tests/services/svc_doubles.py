"""Small concrete services used by the service tests."""

from sklearn.cluster import KMeans

from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.services.coreset_tree._base import CoresetTreeService


class KMeansService(CoresetTreeService):
    """Test-only concrete service: k-means coresets, a KMeans model."""

    _coreset_cls = CoresetKMeans
    model_cls = KMeans


class SupervisedService(KMeansService):
    _is_supervised = True
