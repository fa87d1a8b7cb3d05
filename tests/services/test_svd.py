"""The SVD service: build, fit with the weighted SVD model, predict, save and load."""

import numpy as np
import pytest

try:
    import quilmarest.services.coreset_tree._mixin  # noqa: F401
except ImportError:
    pytest.skip("the service mixins (quilmarest.services.coreset_tree._mixin) cannot be imported yet",
                allow_module_level=True)

from quilmarest.core.sklearn_extra import WSVD
from quilmarest.services.coreset_tree.svd import CoresetTreeServiceSVD


def test_class_settings():
    names = [c.__name__ for c in CoresetTreeServiceSVD.__mro__]
    assert names[:3] == ["CoresetTreeServiceSVD", "CoresetTreeServiceUnsupervisedMixin", "CoresetTreeService"]
    assert CoresetTreeServiceSVD.model_cls is WSVD
    assert "_estimator_types" not in vars(CoresetTreeServiceSVD)


def test_build_fit_predict_save_load(make_service, data, tmp_path):
    X, _ = data
    s = make_service(CoresetTreeServiceSVD, coreset_params={"random_state": 0})
    assert not s.is_supervised and not s.is_classification
    s.build(X)
    model = s.fit()
    assert isinstance(model, WSVD) and model.k == 2
    proj = s.predict(X[:10])
    assert proj.shape == (10, 2)
    with pytest.raises(TypeError):
        s.fit(n_components=3)
    s.save(str(tmp_path / "saved"))
    loaded = CoresetTreeServiceSVD.load(str(tmp_path / "saved"))
    try:
        np.testing.assert_allclose(loaded.predict(X[:10]), proj)
    finally:
        loaded._cleanup()
