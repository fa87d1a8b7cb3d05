"""Outside helpers that the tree core relies on: configuration, parameter records, counts."""

import pytest

from quilmarest.configuration import QuilmarestConfiguration
from quilmarest.core import CoresetDTC
from quilmarest.core.coreset.coreset_lg import CoresetLG
from quilmarest.core.tree.common import TreeParams
from quilmarest.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from quilmarest.data.helpers import _update_n_represents


@pytest.fixture
def config_file(tmp_path, monkeypatch):
    path = tmp_path / "quilmarest.ini"
    path.write_text(
        "[main]\ndata_mix_threshold = 0.5\ncache_dir = /tmp/qm-cache\ndir_path =\n"
        "[aws]\nregion = eu-west-1\n"
    )
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(path))
    return path


def test_configuration_reads_the_file_named_by_the_environment(config_file):
    conf = QuilmarestConfiguration()
    assert conf.config_file == config_file
    assert conf.get_param_str("data_mix_threshold") == "0.5"
    assert conf.get_param_float("data_mix_threshold") == 0.5
    assert conf.get_param_str("cache_dir") == "/tmp/qm-cache"
    assert conf.get_param_str("dir_path") == "" and conf.get_param_float("dir_path") is None
    assert conf.get_param_str("default_data_manager") is None
    assert conf.get_param_str("region", section="aws") == "eu-west-1"
    assert conf.get_section("gcp") == {} and conf.get_section("aws") == {"region": "eu-west-1"}


def test_configuration_without_a_file(tmp_path, monkeypatch):
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "missing.ini"))
    assert QuilmarestConfiguration().get_param_str("cache_dir") is None


def test_parameter_records():
    params = TreeParams(chunk_size=10, leaf_factor=3)
    assert params.to_dict()["chunk_size"] == 10 and params.to_dict()["coreset_size"] is None
    sp = CoresetSampleParamsClassification(coreset_size=5, class_size={0: 2})
    assert isinstance(sp, CoresetSampleParams) and sp.to_dict()["class_size"] == {0: 2}
    assert CoresetDTC._coreset_type == CoresetLG._coreset_type == "classification"


@pytest.mark.parametrize(
    "n_rep, diff, classification, expected",
    [(10, 3, False, 7), ({0: 5, 1: 2}, {1: 1, 2: 0}, True, {0: 5, 1: 1, 2: 0})],
)
def test_update_n_represents(n_rep, diff, classification, expected):
    assert _update_n_represents(n_rep, diff, classification) == expected
