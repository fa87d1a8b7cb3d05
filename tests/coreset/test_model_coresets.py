"""Coresets for logistic regression, SVD, QDA, NMF and analytics, built directly and through
real trees: the requested number of distinct rows, weights that stand for the rows, draws
that follow a seed, and logistic-regression sensitivities that follow the row weights."""
import numpy as np
import pytest

import quilmarest.core.tree.tree as tree_module
from quilmarest.core.coreset.coreset_analytics import CoresetAnalytics
from quilmarest.core.coreset.coreset_lg import CoresetLG
from quilmarest.core.coreset.coreset_pca import CoresetSVD
from quilmarest.core.coreset.factorset import CoresetNMF
from quilmarest.core.coreset.quadset import CoresetQDA
from quilmarest.core.types import CoresetSampleParams
from quilmarest.data.common import Dataset
from quilmarest.data.manager import DataManagerMemory

pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")

CHUNK, SIZE = 1000, 150
N = 4 * CHUNK  # four leaves: a complete tree whose root stands for every row


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda key, value: None)


def data(n=N, d=4, seed=0):
    """Non-negative rows with a label; a few rows far out in a direction of their own."""
    rng = np.random.default_rng(seed)
    X = np.abs(rng.normal(size=(n, d)))
    X[::997, -1] += 30.0
    y = (X[:, 0] + rng.normal(scale=0.5, size=n) > 0.9).astype(np.int64)
    return X, y


CLASSES = [
    (CoresetLG, {}),
    (CoresetLG, {"algorithm": "lightweight"}),
    (CoresetSVD, {}),
    (CoresetAnalytics, {}),
    (CoresetQDA, {}),
    (CoresetNMF, {"k": 2, "coreset_size": SIZE}),
]
IDS = ["lg-unified", "lg-lightweight", "svd", "analytics", "qda", "nmf"]


def tree(coreset_cls, params, seed=1):
    X, y = data()
    labelled = coreset_cls._coreset_type == "classification"
    t = tree_module.CoresetTree(
        coreset_cls=coreset_cls, coreset_params={**params, "random_state": seed},
        chunk_size=CHUNK, data_manager=DataManagerMemory(),
        sample_params=None if labelled else CoresetSampleParams(coreset_size=SIZE))
    if labelled:
        t.coreset_size = SIZE
    t.build(iter([Dataset(np.arange(N), X, y if labelled else None, None)]))
    return t


@pytest.mark.parametrize("coreset_cls,params", CLASSES[:5], ids=IDS[:5])
def test_a_direct_coreset_holds_the_asked_rows_and_estimates_the_total(coreset_cls, params):
    X, y = data()
    c = coreset_cls(random_state=3, **params).build(X, y, coreset_size=SIZE)
    assert len(c.idxs) == len(np.unique(c.idxs)) == SIZE
    assert np.sum(c.weights) == pytest.approx(N, rel=1e-9)


@pytest.mark.parametrize("coreset_cls,params", CLASSES[:5], ids=IDS[:5])
def test_tree_nodes_hold_the_asked_rows_and_weigh_what_they_stand_for(coreset_cls, params):
    t = tree(coreset_cls, params)
    _, y = data()
    root = t.tree[-1][0]
    assert len(np.unique(root.indexes)) == len(root.indexes) == SIZE
    for level in t.tree:
        for nd in level:
            w, rep = np.asarray(nd.weights), nd.n_represents
            if isinstance(rep, dict):  # classification: every class weighs its rows
                labels = y[np.asarray(nd.indexes)]
                assert {c: pytest.approx(w[labels == c].sum(), rel=1e-9) for c in rep} == rep
            else:
                assert w.sum() == pytest.approx(rep, rel=1e-9)
    assert np.sum(t.get_coreset(level=0, purpose="analytics")["w"]) == pytest.approx(N, rel=1e-9)


@pytest.mark.parametrize("coreset_cls,params", CLASSES, ids=IDS)
def test_the_same_seed_gives_the_same_tree(coreset_cls, params):
    a, b, other = tree(coreset_cls, params), tree(coreset_cls, params), tree(coreset_cls, params, 2)
    root = [np.sort(t.tree[-1][0].indexes) for t in (a, b, other)]
    np.testing.assert_array_equal(root[0], root[1])
    assert not np.array_equal(root[0], root[2])


def logistic_reference(X, w, algorithm):
    if algorithm == "lightweight":
        d2 = ((X - w @ X / w.sum()) ** 2).sum(1)
        return 0.5 * w / w.sum() + 0.5 * w * d2 / (w @ d2)
    Zw = np.c_[X, np.ones(len(X))] * np.sqrt(w)[:, None]
    lev = np.einsum("ij,jk,ik->i", Zw, np.linalg.pinv(Zw.T @ Zw), Zw)
    root = np.sqrt(w * lev)
    return root + root.sum() * w / w.sum()


@pytest.mark.parametrize("algorithm", ["unified", "lightweight"])
@pytest.mark.parametrize("weights", ["none", "uneven with zeros"])
def test_logistic_sensitivities_match_their_definition(algorithm, weights):
    X, y = data(n=500)
    w = None if weights == "none" else np.random.default_rng(2).uniform(0.0, 3.0, 500)
    if w is not None:
        w[::7] = 0.0
    s = CoresetLG(algorithm=algorithm).sensitivity(X, y, w)
    ref = logistic_reference(X, np.ones(500) if w is None else w, algorithm)
    np.testing.assert_allclose(s, ref, rtol=1e-8, atol=1e-14)
    if w is not None:
        assert (s[::7] == 0).all()


@pytest.mark.parametrize("algorithm", ["unified", "lightweight"])
def test_a_weighted_row_is_as_sensitive_as_its_copies(algorithm):
    X, y = data(n=300)
    w = np.ones(300)
    w[7] = 5.0
    copies = np.r_[np.arange(300), np.full(4, 7)]
    c = CoresetLG(algorithm=algorithm)
    weighted = c.sensitivity(X, y, w)
    copied = c.sensitivity(X[copies], y[copies])
    assert weighted[7] == pytest.approx(copied[7] + copied[300:].sum(), rel=1e-9)
    others = np.r_[:7, 8:300]
    np.testing.assert_allclose(weighted[others], copied[others], rtol=1e-9)


def test_logistic_sensitivity_lifts_rows_far_out_of_the_bulk():
    X, y = data()
    s = CoresetLG().sensitivity(X, y)
    far = np.zeros(N, dtype=bool)
    far[::997] = True
    assert s[far].min() > 5 * np.median(s[~far])
    # every row keeps a share by weight, so none is left out
    assert s.min() >= s.sum() / (2 * N) * (1 - 1e-9)


def test_logistic_coreset_refuses_an_unknown_algorithm_and_keeps_other_settings():
    with pytest.raises(ValueError, match=r"Sensitivity must be in \['unified', 'lightweight'\]"):
        CoresetLG(algorithm="svd")
    c = CoresetLG(algorithm="unified", solver="cleaning")
    assert c.algorithm == "unified" and c.sensitivity_kwargs == {"solver": "cleaning"}
    assert c.is_classification and c._coreset_type == "classification"


def nmf_reference(X, w, k):
    """NMF sensitivities of weighted rows: each term carries the row weights."""
    from sklearn.decomposition import NMF

    root = np.sqrt(w)
    Xw = X * root[:, None]
    C = NMF(n_components=k).fit(Xw).components_
    unit = C / np.linalg.norm(C, axis=1)[:, None]
    up1 = np.abs((Xw * Xw).sum(1) - ((Xw @ unit.T) ** 2).sum(1))
    q = X @ C.T  # the rows' own coefficients
    up2 = w * (((q - w @ q / w.sum()) ** 2).sum(1))
    return 2 * up1 / up1.sum() + 4 * up2 / up2.sum() + 16 * w / w.sum()


def test_nmf_sensitivities_follow_the_row_weights():
    X, _ = data(n=400)
    w = np.random.default_rng(5).uniform(0.5, 4.0, 400)
    w[::10] = 0.0
    c = CoresetNMF(1, 50)
    s = c.sensitivity(X, w=w)
    np.testing.assert_allclose(s, nmf_reference(X, w, 1), rtol=1e-6, atol=1e-12)
    assert s.sum() == pytest.approx(22) and (s[::10] == 0).all()
    # equal weights give the unweighted values
    np.testing.assert_allclose(c.sensitivity(X, w=np.ones(400)), c.sensitivity(X), rtol=1e-9)
    # rows that stand for nothing take no place in the coreset
    c = CoresetNMF(1, 50, replace=False, random_state=0).build(X, w=w, coreset_size=50)
    assert len(np.unique(c.idxs)) == 50 and not np.isin(c.idxs, np.arange(0, 400, 10)).any()
    assert np.sum(c.weights) == pytest.approx(w.sum(), rel=1e-9)


@pytest.mark.parametrize("form", ["csr", "object"])
@pytest.mark.parametrize("coreset_cls", [CoresetSVD, CoresetAnalytics], ids=["svd", "analytics"])
def test_rows_that_are_not_plain_numbers_draw_in_a_random_order(coreset_cls, form):
    import scipy.sparse as sparse

    X, _ = data()
    X = sparse.csr_matrix(np.where(X > 1.0, X, 0.0)) if form == "csr" else X.astype(object)
    first, again = (coreset_cls(random_state=3).build(X, coreset_size=SIZE) for _ in range(2))
    assert len(first.idxs) == len(np.unique(first.idxs)) == SIZE
    assert np.sum(first.weights) == pytest.approx(N, rel=1e-9)
    assert np.array_equal(first.idxs, again.idxs) and np.array_equal(first.weights, again.weights)
