"""Trees with real rows in an in-memory data manager, for the query tests."""

import inspect

import numpy as np
import pandas as pd

from quilmarest.data.common import DataParams, Dataset, FeatureField
from quilmarest.data.manager import DataManagerMemory

from .tree_helpers import FakeCoreset

N_FEATURES = 3


class LabelledCoreset(FakeCoreset):
    """Node coreset that knows the targets of its selected samples."""

    _coreset_type = "classification"

    def __init__(self, y_selected=None, **params):
        super().__init__(**params)
        self.y_selected = y_selected

    def get_y_decoded_selected(self):
        return self.y_selected


class RankingCoreset:
    """Fresh coreset of the cleaning ranking: sensitivities are the first feature column."""

    calls = []

    def __init__(self, X, y, coreset_size=None):
        self.X = np.asarray(X, dtype=float)
        self.y = None if y is None else np.asarray(y)
        self.sens = self.X[:, 0] if len(self.X) else np.zeros(0)
        order = np.argsort(-self.sens, kind="stable")
        self.idxs = order if coreset_size is None else order[:coreset_size]

    def get_sensitivities_selected(self):
        return self.sens[self.idxs]

    def get_cleaning_samples(self, size=None, class_size=None, sample_all=None):
        RankingCoreset.calls.append({"size": size, "class_size": class_size,
                                     "sample_all": sample_all, "n": len(self.X), "y": self.y})
        order = np.argsort(-self.sens, kind="stable")
        if size is not None:
            pos = order[:size]
        else:
            pos = []
            for c, k in (class_size or {}).items():
                pos.extend([p for p in order if self.y[p] == c][:k])
            for c in sample_all or []:
                pos.extend([p for p in order if self.y[p] == c])
            pos = np.asarray(pos, dtype=int)
        return pos, self.sens[pos]


def fake_build_coreset(self, X, y, w=None, new_state=None, coreset_size=None, **kw):
    return RankingCoreset(X, y, coreset_size), None, [], [], None


def fetch_by_index(self, ind, *arrays, with_props=False, with_removed=False):
    """Rows of `ind` from the data manager in the caller's order, extra arrays cut alike."""
    ds = self.data_manager.get_by_index(ind, with_props=with_props, with_removed=with_removed)
    ind = np.asarray(ind)
    found = np.asarray(ds.ind)
    keep = np.isin(ind, found)
    ind = ind[keep]
    arrays = [np.asarray(a)[keep] for a in arrays]
    order = np.searchsorted(found, ind, sorter=np.argsort(found))
    order = np.argsort(found)[order]
    out = Dataset(*(None if f is None else np.asarray(f)[order] for f in ds))
    return (out, *arrays) if arrays else out


def install_stand_ins(monkeypatch, tree_module):
    """Row fetch and the ranking coreset, where the tree build does not provide them yet."""
    cls = tree_module.CoresetTree
    try:
        cls._get_by_index(None, [])
    except NotImplementedError:
        monkeypatch.setattr(cls, "_get_by_index", fetch_by_index)
        monkeypatch.setattr(cls, "get_by_index", fetch_by_index)
    except Exception:
        pass
    monkeypatch.setattr(cls, "_build_coreset", fake_build_coreset)
    RankingCoreset.calls = []


def weight_recorder(monkeypatch, tree_module):
    calls = []

    def wp(**kw):
        calls.append(kw)
        return np.asarray(kw["w"], dtype=float) * 10

    monkeypatch.setattr(tree_module, "weight_processing", wp)
    return calls


def make_manager(N, seq_format=None, classes=None, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.random((N, N_FEATURES))
    X[:, 0] = np.arange(N)  # first column: a sensitivity that grows with the index
    if classes is None:
        y = X[:, 1]
    elif len(classes) == N:
        y = np.asarray(classes)
    else:
        y = np.asarray(classes)[rng.integers(0, len(classes), N)]
    props = np.arange(N) * 10
    dm = DataManagerMemory(data_params=DataParams(
        features=[FeatureField(f"f{i}") for i in range(N_FEATURES)]), n_features=N_FEATURES)
    dm.data_params_internal.seq_datetime_format = seq_format
    dm.save_selected_samples_async(Dataset(ind=np.arange(N), X=X, y=y, props=props), None, "all")
    return dm


def stats_for(ids, seq_of):
    seq = pd.Series(seq_of(np.asarray(ids)))
    counts = seq.value_counts().sort_index()
    return pd.DataFrame({"seq": counts.index, "count": counts.to_numpy()})


def make_query_tree(tree_module, n_leaves=4, chunk=10, leaf_factor=2, buffer_rows=0,
                    classes=None, seq_of=None, seq_format=None, **kw):
    """A tree over n_leaves * chunk + buffer_rows samples: every leaf selects every second
    sample of its chunk with weight 2, every parent every second sample of its children's
    selections with doubled weights; complete groups of `leaf_factor` nodes get a parent."""
    N = n_leaves * chunk + buffer_rows
    dm = make_manager(N, seq_format=seq_format, classes=classes)
    classification = classes is not None
    y_all = np.asarray(dm.get_by_index(np.arange(N)).y)
    coreset_cls = LabelledCoreset if classification else FakeCoreset
    t = tree_module.CoresetTree(coreset_cls=coreset_cls, leaf_factor=leaf_factor,
                                data_manager=dm, **kw)

    def n_rep(ids):
        if not classification:
            return len(ids)
        vals, counts = np.unique(y_all[ids], return_counts=True)
        return dict(zip(vals.tolist(), counts.tolist()))

    def node(sel, weights, build_ids, node_id, stats_ids):
        return tree_module.Node(
            sel, weights, n_rep(build_ids), build_indexes=build_ids, node_id=node_id,
            coreset=coreset_cls(y_selected=y_all[sel]) if classification else coreset_cls(),
            statistics=None if seq_of is None else stats_for(stats_ids, seq_of),
            random_sample_indexes=build_ids[::3])

    leaves = []
    for i in range(n_leaves):
        ids = np.arange(i * chunk, (i + 1) * chunk)
        leaves.append(node(ids[::2], np.full(len(ids[::2]), 2.0), ids, f"leaf{i}", ids))
    levels = [leaves]
    while len(levels[-1]) >= leaf_factor:
        below, above = levels[-1], []
        for j in range(len(below) // leaf_factor):
            kids = below[j * leaf_factor:(j + 1) * leaf_factor]
            pool = np.concatenate([k.indexes for k in kids])
            w = np.concatenate([k.weights for k in kids])
            build_ids = np.concatenate([k.build_indexes for k in kids])
            above.append(node(pool[::2], w[::2] * 2, build_ids, f"n{len(levels)}_{j}", build_ids))
        levels.append(above)
    t.tree = levels if n_leaves else [[]]
    if buffer_rows:
        ids = np.arange(n_leaves * chunk, N)
        t.buffer_node = node(ids, np.ones(len(ids)), ids, "buffer", ids)
    return t, N


def takes_keyword(func, name):
    try:
        return name in inspect.signature(func).parameters
    except (TypeError, ValueError):
        return False


def train_model(X, y, w, **kw):
    """Model training function of explanation tests: every node's model is "model"."""
    return "model"


class CountingScores:
    """Scoring function: the score of a model is looked up by its name (an exception value is
    raised); calls are recorded."""

    def __init__(self, scores):
        self.scores = scores
        self.calls = []

    def __call__(self, X, model):
        self.calls.append(model)
        value = self.scores[model]
        if isinstance(value, Exception):
            raise value
        return value
