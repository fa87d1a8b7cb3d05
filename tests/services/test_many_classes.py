"""A decision-tree service built on a target of many classes: the build's pilot work stays
bounded (run in a child process with a time limit, where it could run away) and every class
keeps rows and its weight in the root coreset."""

import numpy as np
import pandas as pd
import pytest

from .. import children


def build_many(n_rows, n_classes, workdir):
    """Builds a service on `n_rows` rows of `n_classes` classes; the classes of the data and
    the root coreset's weight per class."""
    from quilmarest.data.common import TargetField
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.normal(size=(n_rows, 6)), columns=[f"x{j}" for j in range(6)])
    # every class at least twice, the rest spread unevenly
    df["y"] = np.concatenate([np.repeat(np.arange(n_classes), 2),
                              rng.zipf(1.5, n_rows - 2 * n_classes) % n_classes])
    s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")}, working_directory=workdir,
                              chunk_size=n_rows // 4, coreset_params={"random_state": 0})
    s.build_from_df(df, verbose=0)
    # the weights as the tree keeps them (counts of rows; get_coreset returns them scaled for
    # training)
    c = s.trees[0].get_coreset(level=0, purpose="analytics")
    root_w = pd.Series(np.asarray(c["w"], dtype=np.float64)).groupby(np.asarray(c["y"])).sum()
    return {"classes": np.unique(df["y"]).tolist(),
            "root_classes": root_w.index.tolist(), "root_w": root_w.tolist(),
            "counts": np.bincount(df["y"], minlength=n_classes).tolist()}


@pytest.mark.parametrize("n_classes", [40, 1000])
def test_a_build_of_many_classes_finishes_and_keeps_every_class(tmp_path, n_classes):
    code, out = children.run(build_many, 6000, n_classes, str(tmp_path / "work"),
                             result_path=tmp_path / "result.json", timeout=120)
    assert code == 0 and out is not None
    assert out["root_classes"] == out["classes"] == list(range(n_classes))
    # the root coreset's weights stand for each class's rows
    np.testing.assert_allclose(out["root_w"], out["counts"], rtol=1e-6)
