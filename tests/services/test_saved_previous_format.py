"""A service saved by the previous release (its trees as JSON lists, its data manager state
uncompressed, in saved_previous_format/) still loads, answers as it did when it was saved and
goes on building and removing."""

import json
import shutil
from pathlib import Path

import numpy as np
import pytest

from quilmarest.core.common import weight_processing
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import frame, total

SAVED = Path(__file__).parent / "saved_previous_format"


@pytest.fixture
def loaded(config, tmp_path):
    # a copy: loading may leave journal files beside the database
    shutil.copytree(SAVED / "dtc_service", tmp_path / "dtc_service")
    s = CoresetTreeServiceDTC.load(str(tmp_path / "dtc_service"),
                                   working_directory=str(tmp_path / "work"))
    yield s
    s._cleanup()


def test_previous_format_answers_as_saved(loaded):
    expected = json.loads((SAVED / "expected.json").read_text())
    assert loaded.get_max_level() + 1 == len(expected["levels"])
    for level, want in enumerate(expected["levels"]):
        got = loaded.get_coreset(level=level)
        np.testing.assert_array_equal(got["ind"], want["ind"])
        # the tree's weights as saved; the weights returned are those made ready for training
        kept = loaded.trees[0].get_coreset(level=level, purpose="analytics")
        np.testing.assert_allclose(kept["w"], want["w"])
        np.testing.assert_allclose(got["w"], weight_processing(
            np.asarray(want["w"]), y=got["y"], is_classification=True))
        assert {str(k): int(v) for k, v in got["n_represents"].items()} == want["n_represents"]
    np.testing.assert_array_equal(np.sort(loaded.data_manager.get_removed()), expected["removed"])


def test_previous_format_goes_on(loaded):
    before = total(loaded.trees[0]._get_tree_heads())
    loaded.partial_build_from_df(frame(300, seed=9), verbose=0)
    assert total(loaded.trees[0]._get_tree_heads()) == before + 300
    loaded.remove_samples([5, 700, 850])
    assert total(loaded.trees[0]._get_tree_heads()) == before + 297
    with pytest.raises(ValueError, match="removed before"):
        loaded.remove_samples([3])
    with pytest.raises(ValueError, match="not sample ids"):
        loaded.remove_samples([10**6])
