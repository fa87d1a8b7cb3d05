"""What a real service shows its user: the print-out, the plot file, and the size warning of
builds with the service's own sizes."""

import io
import os
import re
import warnings
from contextlib import redirect_stdout

import pytest
from sklearn.ensemble import GradientBoostingClassifier

from quilmarest.data.common import TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import frame

SIZE_WARNING = "Provided coreset_size is too big"


@pytest.fixture
def service(config, tmp_path, made_services):
    def make(**kw):
        kw.setdefault("data_params", {"target": TargetField("y")})
        kw.setdefault("coreset_params", {"random_state": 0})
        kw.setdefault("working_directory", str(tmp_path / "work"))
        s = CoresetTreeServiceDTC(model_cls=GradientBoostingClassifier, **kw)
        made_services.append(s)
        return s

    return make


def size_warnings(build, *args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        build(*args, verbose=0, **kwargs)
    return [str(w.message) for w in caught if SIZE_WARNING in str(w.message)]


def test_print_shows_the_buffer_as_a_row_count(service):
    s = service(chunk_size=200, data_tuning_params={"coreset_size": [60]})
    s.build_from_df(frame(1100), verbose=0)
    out = io.StringIO()
    with redirect_stdout(out):
        s.print()
    text = out.getvalue()
    assert "idxs_buffer" not in text and "array(" not in text
    assert "buffer rows=100 " in text
    assert "n_represents=" in text  # the node lines are the tree's own


def test_plot_creates_its_folder_and_names_the_file_without_spaces(service, tmp_path):
    s = service(chunk_size=200, data_tuning_params={"coreset_size": [60]})
    s.build_from_df(frame(900), verbose=0)
    folder = tmp_path / "plots" / "nested"
    path = s.plot(str(folder))
    name = os.path.basename(path)
    assert os.path.isfile(path) and os.path.dirname(path) == str(folder)
    assert re.fullmatch(r"tree_plot_\d+_[A-Za-z0-9_.-]+\.png", name), name
    assert "CoresetDTC" in name and "coreset_size-60" in name
    assert os.path.basename(s.plot(str(folder), name="mine")) == "mine.png"


@pytest.mark.parametrize("rows", [5100, 20007])
def test_default_sizes_build_without_a_size_warning(service, tmp_path, rows):
    # the last partial chunk is far smaller than a chunk: the default size is fitted to it
    s = service()
    assert size_warnings(s.build_from_df, frame(rows)) == []
    tree = s.trees[0]
    buffer = tree.buffer_node
    assert buffer is not None and buffer.coreset_size == int(0.6 * len(buffer.build_indexes))
    assert len(buffer.indexes) <= buffer.coreset_size
    assert tree.tree[0][0].coreset_size == tree.coreset_size
    # still the service's own size after a save and load: a partial build stays quiet
    loaded = type(s).load(s.save(str(tmp_path / "saved")))
    try:
        assert size_warnings(loaded.partial_build_from_df, frame(130, seed=1)) == []
    finally:
        loaded._cleanup()


def test_a_size_the_user_gave_keeps_the_warning(service):
    s = service(chunk_size=1000, data_tuning_params={"coreset_size": [141]})
    found = size_warnings(s.build_from_df, frame(5100))  # buffer of 100 rows
    assert found == [f"{SIZE_WARNING}: 141. It will be capped to 60"]
