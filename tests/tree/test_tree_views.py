"""Tree views: nodes of a generalised level, the text print-out and the plot."""

import os

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import networkx as nx  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

import quilmarest.core.tree.tree as tree  # noqa: E402
from quilmarest.core.types import CoresetSampleParams, CoresetSampleParamsClassification  # noqa: E402
from .tree_helpers import FakeClassificationCoreset, FakeCoreset, FakeLayer  # noqa: E402

CoresetTree = tree.CoresetTree

TOO_BIG = ("The provided level value is too big. Please select for the `level` parameter a value "
           "value between 0 and {}.")


class CoresetKMeans(FakeCoreset):
    pass


def idx(lo, hi, n=100, dtype=np.int64):
    """n sample indexes from lo to hi, both ends included."""
    return np.linspace(lo, hi, n).astype(dtype)


def node(indexes, n_represents, **kw):
    kw.setdefault("coreset", FakeCoreset())
    return tree.Node(indexes, np.ones(len(indexes)), n_represents, **kw)


def kmeans_tree(levels, buffer=None, **kw):
    t = CoresetTree(coreset_cls=kw.pop("coreset_cls", CoresetKMeans),
                    sample_params=kw.pop("sample_params", CoresetSampleParams(coreset_size=100)),
                    chunk_size=1000, **kw)
    t.tree = levels
    t.buffer_node = buffer
    return t


@pytest.fixture
def three_leaves():
    leaves = [node(idx(4, 993), 1000), node(idx(1008, 1996), 1000), node(idx(2003, 2996), 1000)]
    return kmeans_tree([leaves, [node(idx(12, 1987), 2000)]])


@pytest.fixture
def fake_layout(monkeypatch):
    """A layout without Graphviz, for tests about everything but the layout."""
    monkeypatch.setattr(tree, "graphviz_layout",
                        lambda g, prog: {n: (float(i), float(i)) for i, n in enumerate(g)})


@pytest.fixture(autouse=True)
def no_open_figures():
    yield
    plt.close("all")


# ---------------------------------------------------------------- generalised levels


def shaped(make_tree, shape, leaf_factor=2, buffer=None):
    return make_tree(shape, leaf_factor=leaf_factor, buffer=buffer)


@pytest.mark.parametrize("shape, leaf_factor, level, want", [
    # five leaves, leaf factor 2: leaf 4 is the orphan head (2, 4)
    ([5, 2, 1], 2, 0, [(2, 4), (0, 0)]),
    ([5, 2, 1], 2, 1, [(2, 4), (1, 0), (1, 1)]),
    ([5, 2, 1], 2, 2, [(2, i) for i in range(5)]),
    # seven leaves, leaf factor 2: orphan heads (1, 2) and (2, 6)
    ([7, 3, 1], 2, 0, [(1, 2), (2, 6), (0, 0)]),
    # seven leaves, leaf factor 3: the top-level orphan head comes once, with its level
    ([7, 2], 3, 0, [(1, 6), (0, 0), (0, 1)]),
])
def test_generalised_level_examples(make_tree, make_node, shape, leaf_factor, level, want):
    buffer = make_node(node_id="buffer")
    t = shaped(make_tree, shape, leaf_factor, buffer)
    nodes, levels, indexes, buf = t.get_all_nodes_at_some_generalised_level(level)
    assert list(zip(levels, indexes)) == want
    view = t.tree[::-1]
    assert all(n is view[l][i] for n, l, i in zip(nodes, levels, indexes))
    assert buf is buffer


@pytest.mark.parametrize("shape, level, top", [([5, 2, 1], 3, 2), ([5, 2, 1], 7, 2), ([0], 1, 0)])
def test_too_big_level(make_tree, shape, level, top):
    t = shaped(make_tree, shape)
    with pytest.raises(ValueError) as err:
        t.get_all_nodes_at_some_generalised_level(level)
    assert str(err.value) == TOO_BIG.format(top)


def test_negative_level_is_refused(make_tree):
    t = shaped(make_tree, [5, 2, 1])
    with pytest.raises(IndexError):
        t.get_all_nodes_at_some_generalised_level(-1)
    with pytest.raises(IndexError):
        t._get_level_nodes(-3, False)


def test_tree_without_leaves(make_tree, make_node):
    t = shaped(make_tree, [0])
    assert t.get_all_nodes_at_some_generalised_level(0) == ([], [], [], None)
    t.buffer_node = buffer = make_node(empty=True, node_id="buffer")
    assert t.get_all_nodes_at_some_generalised_level(0)[3] is buffer


def test_empty_nodes(make_tree):
    t = shaped(make_tree, [5, 2, 1])
    for n in t.tree[1]:
        n.clear()
    # only the orphan head lies deeper than an all-empty level
    assert t.get_all_nodes_at_some_generalised_level(1)[1:3] == ([2], [4])
    t.tree[0][1].clear()
    assert t.get_all_nodes_at_some_generalised_level(2)[2] == [0, 2, 3, 4]
    levels, indexes, nodes = t._get_level_nodes(1, True, exclude_empty=False)
    assert (levels, indexes) == ([2, 1, 1], [4, 0, 1])
    assert nodes[1] is t.tree[1][0] and nodes[1].is_empty()
    # an empty orphan head is never listed
    t.tree[0][4].clear()
    assert t.get_all_nodes_at_some_generalised_level(0)[1:3] == ([0], [0])


def test_level_nodes_without_orphans_or_buffer(make_tree):
    t = shaped(make_tree, [5, 2, 1])
    got = t._get_level_nodes(np.int64(1), False)
    assert len(got) == 3 and got[:2] == ([1, 1], [0, 1])


def test_non_empty_nodes_indexes(make_node):
    t = CoresetTree(coreset_cls=FakeCoreset)
    nodes = [make_node(), make_node(empty=True), make_node()]
    got = t._non_empty_nodes_indexes(nodes)
    assert isinstance(got, np.ndarray) and got.tolist() == [0, 2]
    assert t._non_empty_nodes_indexes([]).tolist() == []
    with pytest.raises(TypeError):
        t._non_empty_nodes_indexes(tuple(nodes))


def test_sum_of_build_indexes_uses_the_generalised_level(make_tree, make_node):
    t = shaped(make_tree, [3, 1], buffer=make_node(node_id="buffer"))
    # every node made by make_node holds 6 build indexes: the root, orphan leaf 2 and the buffer
    assert t.get_tree_sum_build_indexes(0) == 18


# ---------------------------------------------------------------- print-out

THREE_LEAVES = """\
==================== training tree, CoresetKMeans, coreset_size=100, chunk_size=1000 ====================
(head)
0.0.head --- c_size=100 [min_idx=12, max_idx=1987], n_represents=2000
          1.0 --- c_size=100 [min_idx=4, max_idx=993], n_represents=1000
          1.1 --- c_size=100 [min_idx=1008, max_idx=1996], n_represents=1000
-------------------- Orphans: ---------------------------------------------------------------------------
          (head)
          1.2.head --- c_size=100 [min_idx=2003, max_idx=2996], n_represents=1000
-------------------- Buffer: ----------------------------------------------------------------------------
========================================================================================================="""


def test_three_leaves_print_out(three_leaves, capsys):
    assert three_leaves.to_string() == THREE_LEAVES
    assert three_leaves.print() is None
    assert capsys.readouterr().out == THREE_LEAVES + "\n"


def test_empty_tree_prints_four_rules():
    lines = kmeans_tree([[]]).to_string().split("\n")
    assert len(lines) == 4
    assert lines[0].startswith("==================== training tree")
    assert lines[1].startswith("-------------------- Orphans: --")
    assert lines[2].startswith("-------------------- Buffer: --")
    assert set(lines[3]) == {"="}
    assert len({len(line) for line in lines}) == 1


def test_rules_grow_with_the_description():
    t = kmeans_tree([[]], optimized_for="cleaning")
    t.coreset_size = 123456789
    lines = t.to_string().split("\n")
    assert len({len(line) for line in lines}) == 1
    assert len(lines[0]) == len(THREE_LEAVES.split("\n")[0]) + len("cleaning123456789") - len("training100")


def test_single_root():
    t = kmeans_tree([[node(idx(0, 9, 10), 10)]])
    lines = t.to_string().split("\n")
    assert lines[1:4] == ["(head)", "0.0.head --- c_size=10 [min_idx=0, max_idx=9], n_represents=10",
                          lines[3]]
    assert lines[3].startswith("-------------------- Orphans:")
    assert lines[4].startswith("-------------------- Buffer:")


@pytest.mark.parametrize("indexes, shown", [
    (np.array([], dtype=np.int64), "c_size=0, n_represents=5"),
    (np.array([4, 1], dtype=np.int32), "c_size=2, n_represents=5"),
    (np.array([4, 1], dtype=np.int64), "c_size=2 [min_idx=1, max_idx=4], n_represents=5"),
    (np.array([4.0, 1.5]), "c_size=2 [min_idx=1.5, max_idx=4.0], n_represents=5"),
])
def test_index_range(indexes, shown):
    t = kmeans_tree([[]])
    line = t._generate_print_line(False, 2, node(indexes, 5), "2.5")
    assert line == " " * 20 + "2.5 --- " + shown


@pytest.mark.parametrize("model, err, tail", [
    ("m", None, ", model=OK"),
    (None, None, ", model=ABSENT (None)"),
    (None, "boom", ", model=ABSENT (boom)"),
])
def test_model_status(model, err, tail):
    n = node(idx(0, 1, 2), 2, model=model, model_err=err)
    with_fn = kmeans_tree([[n]], model_train_function=lambda X, y, w: None)
    assert with_fn._generate_print_line(True, 0, n, "0.0.head").endswith(tail)
    assert "model=" not in kmeans_tree([[n]])._generate_print_line(True, 0, n, "0.0.head")


def test_head_line_has_its_mark_line_indented():
    t = kmeans_tree([[]])
    line = t._generate_print_line(True, 1, node(idx(0, 1, 2), 2), "1.2.head")
    assert line.split("\n") == [" " * 10 + "(head)", " " * 10 + "1.2.head --- c_size=2 [min_idx=0, max_idx=1], n_represents=2"]


def test_classification_print_line():
    n = node(idx(12, 1987), {1: 800, 0: 1200}, model="m")
    t = kmeans_tree([[n]], coreset_cls=FakeClassificationCoreset,
                    sample_params=CoresetSampleParamsClassification(coreset_size=100),
                    model_train_function=lambda X, y, w: None)
    assert t.to_string().split("\n")[2] == (
        "0.0.head --- c_size=100 [min_idx=12, max_idx=1987], n_represents=2000=(0=1200,1=800), model=OK")


@pytest.mark.parametrize("counts, single, multi", [
    ({1: 800, 0: 1200}, "2000=(0=1200,1=800)", "2000=\n(0=1200,\n1=800)"),
    ({5: 10}, "10=(5=10)", "10=\n(5=10)"),
    ({}, "0=()", "0=\n()"),
])
def test_count_texts(counts, single, multi):
    t = CoresetTree(coreset_cls=FakeClassificationCoreset)
    assert t._to_n_represents_str(counts, False) == single
    assert t._to_n_represents_str(counts, multiline=True) == multi


def test_count_texts_of_other_trees():
    t = CoresetTree(coreset_cls=FakeCoreset)
    assert t._to_n_represents_str(2000, True) == "2000"
    assert t._to_n_represents_str({1: 2}, False) == "{1: 2}"


def test_unorderable_classes():
    t = kmeans_tree([[node(idx(0, 1, 2), {1: 2, "a": 3})]], coreset_cls=FakeClassificationCoreset)
    with pytest.raises(TypeError):
        t.to_string()


@pytest.mark.parametrize("args, label", [
    ((True, 0, 0), "0.0.head"), ((False, 3, -7), "3.buffer"), ((True, 3, -1), "3.buffer.head"),
    ((0, 2, 5), "2.5"), ((1, 1, 2), "1.2.head"),
])
def test_node_labels(args, label):
    assert CoresetTree._node_id_str(*args) == label


def test_index_texts_and_type_checks(three_leaves):
    assert CoresetTree._node_idx_str(-1) == "buffer"
    assert CoresetTree._node_idx_str(0) == "0"
    for call in (lambda: CoresetTree._node_idx_str(1.0),
                 lambda: CoresetTree._node_id_str(True, "0", 0),
                 lambda: CoresetTree._node_id_str(True, 0, np.int64(0)),
                 lambda: three_leaves._generate_print_line(True, 0, three_leaves.tree[0][0], b"x"),
                 lambda: three_leaves._generate_print_line(True, 0.0, three_leaves.tree[0][0], "x"),
                 lambda: three_leaves._verbose_due([((0, 0), 1)])):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("sp, size", [
    (CoresetSampleParamsClassification(coreset_size=7, class_size={0: 30, 1: 70}), 100),
    (CoresetSampleParamsClassification(coreset_size=7, class_size=None), 7),
    (CoresetSampleParams(coreset_size=0.5), 0.5),
])
def test_tree_description(sp, size):
    t = CoresetTree(coreset_cls=FakeClassificationCoreset, sample_params=sp, chunk_size=1000)
    assert t._tree_desc_header() == (
        f"training tree, FakeClassificationCoreset, coreset_size={size}, chunk_size=1000")


def test_verbose_due():
    due = {(0, 0): {1: 800, 0: 1200}, (1, -1): {0: 250, 1: 150}}
    t = CoresetTree(coreset_cls=FakeClassificationCoreset)
    assert t._verbose_due(due) == "{(0, 0): '2000=(0=1200,1=800)', (1, -1): '400=(0=250,1=150)'}"
    t = CoresetTree(coreset_cls=FakeCoreset)
    assert t._verbose_due({(0, 0): 2000, (1, -1): 400}) == "{(0, 0): 2000, (1, -1): 400}"


BUFFER_LINE = "(head)\n0.buffer.head --- c_size=3 [min_idx=50, max_idx=52], n_represents=7"


def test_buffer_section_with_chunk_layer():
    t = kmeans_tree([[node(idx(0, 9, 10), 10)]], buffer=node(np.arange(50, 53), 7))
    t.blockfeed = FakeLayer(np.array([50, 51, 52, 53]))
    lines = t.to_string().split("\n")
    assert "\n".join(lines[-4:-1]) == BUFFER_LINE + "\nidxs_buffer=array([50, 51, 52, 53])"


def test_tree_rebuilt_from_tree_data_prints_its_buffer():
    """A tree restored from tree data has no chunk layer but may hold a buffer node."""
    t = kmeans_tree([[node(idx(0, 9, 10), 10)]], buffer=node(np.arange(50, 53), 7, node_id="buffer"))
    restored = CoresetTree(coreset_cls=CoresetKMeans, sample_params=CoresetSampleParams(coreset_size=100),
                           chunk_size=1000, tree_data=t.get_tree_data())
    assert restored.blockfeed is None
    lines = restored.to_string().split("\n")
    assert "\n".join(lines[-4:-1]) == BUFFER_LINE + "\nidxs_buffer='only buffer node available'"
    assert restored.to_string() == t.to_string()


def test_empty_buffer_node_is_not_printed():
    t = kmeans_tree([[]], buffer=node(np.array([], dtype=np.int64), 0))
    assert len(t.to_string().split("\n")) == 4


# ---------------------------------------------------------------- graph helpers


def graph_of(t):
    g = nx.DiGraph()
    heads = t._traverse_tree(graph=g)[1]
    t._traverse_orphans(heads, graph=g)
    t._traverse_buffer(heads, graph=g)
    return g


def test_graph_labels(three_leaves):
    root = three_leaves.tree[1][0]
    assert three_leaves._graph_strs(root, "0.0.head") == ("2000", "0.0.head\nc_size=100\nn_rep=2000")
    n = node(idx(0, 1, 2), {1: 800, 0: 1200}, model="m")
    t = kmeans_tree([[n]], coreset_cls=FakeClassificationCoreset,
                    model_train_function=lambda X, y, w: None)
    assert t._graph_strs(n, "0.0.head") == ("2000=\n(0=1200,\n1=800)",
                                            "0.0.head [M]\nc_size=2\nn_rep=2000=\n(0=1200,\n1=800)")
    n.model = None
    assert t._graph_strs(n, "1.0")[1].startswith("1.0 [N/A]\n")
    with pytest.raises(TypeError):
        t._graph_strs(n, 5)


@pytest.mark.parametrize("with_fn", [True, False])
def test_model_marks_on_every_tree_node(make_tree, make_node, with_fn):
    fn = (lambda X, y, w: None) if with_fn else None
    t = make_tree([3, 1], buffer=make_node(node_id="buffer"), model_train_function=fn)
    t.tree[0][1].model = "m"
    first_lines = [name.split("\n")[0] for name in graph_of(t)]
    tree_nodes = [line for line in first_lines if not line.endswith((".leaf", ".hidden."))]
    assert len(tree_nodes) == 5
    if with_fn:
        assert tree_nodes == ["0.0.head [N/A]", "1.0 [N/A]", "1.1 [M]", "1.2.head [N/A]",
                              "1.buffer.head [N/A]"]
    else:
        assert tree_nodes == ["0.0.head", "1.0", "1.1", "1.2.head", "1.buffer.head"]


def test_graph_of_three_leaves(three_leaves):
    g = graph_of(three_leaves)
    root, p0, p1, orphan = ("0.0.head\nc_size=100\nn_rep=2000", "1.0\nc_size=100\nn_rep=1000",
                            "1.1\nc_size=100\nn_rep=1000", "1.2.head\nc_size=100\nn_rep=1000")
    hidden = "0.hidden.\n1.2.head"
    assert list(g.nodes(data=True)) == [
        (root, {"node_color": "lightslategrey", "node_size": 5000}),
        (p0, {"node_color": "lightsteelblue", "node_size": 5000}),
        ("1.0.leaf\n#samples=1000", {"node_color": "pink", "node_size": 2500}),
        (p1, {"node_color": "lightsteelblue", "node_size": 5000}),
        ("1.1.leaf\n#samples=1000", {"node_color": "pink", "node_size": 2500}),
        (orphan, {"node_color": "lightslategrey", "node_size": 5000}),
        (hidden, {"node_color": "gainsboro", "node_size": 500}),
        ("1.2.head.leaf\n#samples=1000", {"node_color": "pink", "node_size": 2500}),
    ]
    assert list(g.edges(data=True)) == [
        (root, p0, {"color": "black", "width": 1.5}),
        (root, p1, {"color": "black", "width": 1.5}),
        (p0, "1.0.leaf\n#samples=1000", {"color": "red", "width": 0.5}),
        (p1, "1.1.leaf\n#samples=1000", {"color": "red", "width": 0.5}),
        (orphan, "1.2.head.leaf\n#samples=1000", {"color": "red", "width": 0.5}),
        (hidden, orphan, {"color": "gainsboro", "width": 0.5}),
    ]


def test_buffer_on_one_level_tree_has_no_hidden_node():
    t = kmeans_tree([[node(idx(0, 9, 10), 10)]], buffer=node(np.arange(3), 3))
    g = graph_of(t)
    name = "0.buffer.head\nc_size=3\nn_rep=3"
    assert g.nodes[name] == {"node_color": "mediumturquoise", "node_size": 5000}
    assert not any("hidden" in n for n in g)


def test_hidden_chain():
    g = nx.DiGraph()
    CoresetTree._add_plot_hidden_nodes(g, "target", "2.1.head", 2)
    assert list(g.nodes)[:2] == ["0.hidden.\n2.1.head", "1.hidden.\n2.1.head"]
    assert g.nodes["1.hidden.\n2.1.head"] == {"node_color": "gainsboro", "node_size": 500}
    assert list(g.edges) == [("0.hidden.\n2.1.head", "1.hidden.\n2.1.head"),
                             ("1.hidden.\n2.1.head", "target")]
    g = nx.DiGraph()
    CoresetTree._add_plot_hidden_nodes(g, "target", "0.1.head", 0)
    assert len(g) == 0


@pytest.mark.parametrize("call", [
    lambda g: CoresetTree._add_plot_standard_node(g, 1),
    lambda g: CoresetTree._add_plot_standard_edge(g, "a", None),
    lambda g: CoresetTree._add_plot_leaf(g, b"a", "b"),
    lambda g: CoresetTree._add_plot_buffer_node(g, 0),
    lambda g: CoresetTree._add_plot_hidden_nodes(g, "a", "b", 1.0),
])
def test_graph_helpers_check_types(call):
    g = nx.DiGraph()
    with pytest.raises(TypeError):
        call(g)
    assert len(g) == 0


@pytest.mark.parametrize("version, widths", [
    ("2.8.5", ["1.5", "0.5"]), ("2.8.6", [1.5, 0.5]), ("2.10.0", [1.5, 0.5]), ("3.1", [1.5, 0.5]),
])
def test_width_type_follows_the_networkx_version(monkeypatch, version, widths):
    monkeypatch.setattr(tree.nx, "__version__", version)
    g = nx.DiGraph()
    CoresetTree._add_plot_standard_edge(g, "a", "b")
    CoresetTree._add_plot_leaf(g, "a", "c")
    assert [d["width"] for _, _, d in g.edges(data=True)] == widths


# ---------------------------------------------------------------- plot


def test_plot_writes_a_png(three_leaves, tmp_path):
    before = plt.get_fignums()
    out = three_leaves.plot(tmp_path, "tree")
    assert out == tmp_path / "tree.png" and isinstance(out, os.PathLike)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # a figure written to a file is closed
    assert plt.get_fignums() == before
    assert three_leaves.plot(str(tmp_path), "tree") == out


def test_plot_without_path_keeps_the_figure(three_leaves, tmp_path, fake_layout):
    assert three_leaves.plot() is None
    assert len(plt.get_fignums()) == 1
    assert plt.gcf().axes[0].get_title() == three_leaves._tree_desc_header()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name, file_name", [
    ("tree", "tree.png"), ("tree.png", "tree.png"), ("tree.PNG", "tree.PNG.png"),
])
def test_file_names(three_leaves, tmp_path, fake_layout, name, file_name):
    assert three_leaves.plot(tmp_path, name).name == file_name


@pytest.mark.parametrize("name", ["", None])
def test_default_file_name(three_leaves, tmp_path, fake_layout, monkeypatch, name):
    monkeypatch.setattr(tree, "time", lambda: 1700000000.0004)
    out = three_leaves.plot(tmp_path, name)
    assert out.name == ("tree_plot_1700000000000_training tree, CoresetKMeans, coreset_size=100, "
                        "chunk_size=1000.png")
    assert out.is_file()


@pytest.mark.parametrize("name, error", [
    ("sub/tree", ValueError), ("../tree", ValueError), (5, TypeError), (b"tree", TypeError),
])
def test_bad_names(three_leaves, tmp_path, fake_layout, name, error):
    for plot in (three_leaves.plot, three_leaves.safe_plot):
        with pytest.raises(error):
            plot(tmp_path, name)
    assert plt.get_fignums() == []
    assert list(tmp_path.iterdir()) == []


def test_path_is_not_a_directory(three_leaves, tmp_path, fake_layout, capsys):
    f = tmp_path / "file.txt"
    f.write_text("x")
    msg = f"Path {f} doesn't exist or is not a directory"
    with pytest.raises(FileNotFoundError) as err:
        three_leaves.plot(f, "tree")
    assert str(err.value) == msg
    capsys.readouterr()
    assert three_leaves.safe_plot(f, "tree") is None
    assert capsys.readouterr().err == f"Plotting failed: {msg}\n"
    assert f.read_text() == "x"


def test_safe_plot_returns_the_path(three_leaves, tmp_path, fake_layout):
    assert three_leaves.safe_plot(tmp_path, "t") == tmp_path / "t.png"


def test_missing_dot_gives_the_hint(three_leaves, tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        three_leaves.plot(tmp_path, "tree")
    assert three_leaves.safe_plot(tmp_path, "tree") is None
    err = capsys.readouterr().err
    assert err.startswith("Plotting failed: ")
    assert err.endswith(" [HINT: Graphviz 'dot' executable not found in the OS path]\n")


def test_cloud_path_gives_the_url_text(three_leaves, monkeypatch, fake_layout):
    written = {}

    class Router:
        def is_dir(self, path):
            return True

        def joinpath(self, dir_path, path):
            return dir_path.rstrip("/") + "/" + path

        def dump_bytes(self, data, path):
            written[path] = data

        def is_local(self, path):
            return False

    monkeypatch.setattr(tree, "StorageManager", Router)
    out = three_leaves.plot("s3://bucket/plots/", "tree")
    assert out == "s3://bucket/plots/tree.png"
    assert written[out][:4] == b"\x89PNG"


@pytest.mark.parametrize("shape, size", [
    ([1], (16.0, 8.0)),
    ([3, 1, 1], (16.0, 9.6)),
    ([107], (216.0, 8.0)),
    ([108], (217.0, 8.0)),
])
def test_figure_size(make_tree, fake_layout, shape, size):
    make_tree(shape).plot()
    assert tuple(plt.gcf().get_size_inches()) == pytest.approx(size)


# ---------------------------------------------------------------- with a real build


def test_views_of_a_built_tree(tmp_path):
    """Runs once the tree build exists."""
    kcentroid = pytest.importorskip("quilmarest.core.coreset.kcentroid")
    from quilmarest.data.common import Dataset
    from quilmarest.data.manager import DataManagerMemory

    rng = np.random.default_rng(0)
    t = CoresetTree(coreset_cls=kcentroid.CoresetKMeans,
                    sample_params=CoresetSampleParams(coreset_size=20),
                    coreset_params={"algorithm": "lightweight", "random_state": 0},
                    chunk_size=100, data_manager=DataManagerMemory())
    data = Dataset(np.arange(550), rng.random((550, 3)))
    try:
        t.build(iter([data]))
    except NotImplementedError:
        pytest.skip("the tree build is not written yet")
    # five leaves and a buffer of 50 rows
    nodes, levels, indexes, buffer = t.get_all_nodes_at_some_generalised_level(0)
    assert list(zip(levels, indexes)) == [(2, 4), (0, 0)]
    assert sum(n.n_represents for n in nodes) + buffer.n_represents == 550
    text = t.to_string()
    assert "1.0 ---" in text and "2.4.head ---" in text and "2.buffer.head ---" in text
    out = t.plot(tmp_path, "built")
    assert out.read_bytes()[:4] == b"\x89PNG"
