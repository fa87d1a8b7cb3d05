"""Module set-up of quilmarest.core.tree.tree: imports, constants, classes, member table."""

import inspect
import os
import subprocess
import sys

import pytest

import quilmarest.core.tree.tree as tree

MEMBERS = """
__init__ _init_chunks_layer _remove get_params is_mutable_coreset_size n_features n_instances
n_classes optimized_for save_all max_memory_gb chunk_size is_simple_chunk_size
model_train_function model_train_function_params num_cores leaf_factor coreset_size class_size
is_optimized_for_cleaning is_optimized_for_training fair buffer is_classification
get_buffer_size is_empty get_tree_data get_max_level _load_tree_data _get_node _is_buffer_node
_init_n_represents _add_n_represents _divide_n_represents get_tree_sum_build_indexes _reset_tree
_read_data _update_chunks_params add_buffer_node add_leaf _build _run_build_telemetry
_print_removed_features finish_build update_build_params build partial_build get_by_index
_get_by_index _get_by_nodes _init_coreset _build_coreset _rebuild_coreset _train_node_model
_create_leaf_node _create_father_node _update_tree _all_my_sons _coreset_it
_compute_node_statistics _add_node_data_to_cache _remove_node_data_from_cache
_get_node_data_from_cache _clear_node_data_cache is_dirty _get_parent get_children
_where_is_node _get_actual_levels_for_update _process_node_resampling remove_samples
remove_nodes _mark_parents_dirty_recursive resolve_tree _recompute_parents_after_node_removal
_get_nodes_to_prune_after_removal _prune_nodes _analyze_full_children _remove_empty_levels
_replace _update update_targets update_dirty filter_out_samples update_features rebuild_leaf
_remove_random_sample_indices _process_samples_on_node _process_samples_on_tree
_samples_removed_telemetry_send _mark_samples_on_node get_leaves get_dirty_leaves
_mark_samples_on_tree _get_tree_heads get_coreset compute_seq_nodes _compute_seq_nodes
_check_tree_is_sequential _check_data_is_sequential get_cleaning_samples set_seen_indication
explain get_all_nodes_at_some_generalised_level _get_level_nodes _non_empty_nodes_indexes
get_chunk_data_for_nodes get_random_sample_percentage get_node_corresponding_leaves
_total_chunk_data_size _get_random_sample _explain _explain_node _score_model _score_str print
to_string plot safe_plot _traverse_tree _traverse_orphans _traverse_buffer _verbose_due
_tree_desc_header _to_n_represents_str _node_idx_str _node_id_str _generate_print_line
_graph_strs _add_plot_standard_node _add_plot_standard_edge _add_plot_leaf
_add_plot_buffer_node _add_plot_hidden_nodes _map_to_original_indexes _compose_coreset_size
_transform_seq_params
""".split()

STATIC = {
    "_is_buffer_node", "_add_n_represents", "_divide_n_represents", "_total_chunk_data_size",
    "_score_model", "_score_str", "_node_idx_str", "_node_id_str", "_add_plot_standard_node",
    "_add_plot_standard_edge", "_add_plot_leaf", "_add_plot_buffer_node",
    "_add_plot_hidden_nodes", "_map_to_original_indexes", "_compose_coreset_size",
}
SETTABLE = {"is_mutable_coreset_size", "chunk_size", "coreset_size"}
READ_ONLY = {
    "n_features", "n_instances", "n_classes", "optimized_for", "save_all", "max_memory_gb",
    "model_train_function", "model_train_function_params", "num_cores", "leaf_factor",
    "class_size", "is_optimized_for_cleaning", "is_optimized_for_training", "fair", "buffer",
    "is_classification",
}


def test_constants_are_floats():
    assert type(tree.DATA_MIX_THRESHOLD_DEFAULT) is float and tree.DATA_MIX_THRESHOLD_DEFAULT == 0.75
    assert type(tree.MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE) is float
    assert tree.MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE == 0.6


def test_imported_names():
    import networkx
    import numpy
    import pandas

    import quilmarest.core.tree.common as common
    import quilmarest.core.tree.utils as tree_utils

    assert tree.utils is tree_utils
    assert tree.np is numpy and tree.pd is pandas and tree.nx is networkx
    assert tree.BUFFER_NODE_ID == "buffer" and tree.BUFFER_NODE_ID is common.BUFFER_NODE_ID
    assert tree.CoresetTree.tree_params_cls is common.TreeParams
    for name in ("StorageManager", "ChunkLayer", "ChunkNode", "ChunkSensitivitiesParams",
                 "CoresetDTC", "CoresetLG", "QuilmarestConfiguration", "Dataset",
                 "DataAutoProcessor", "_update_n_represents", "DataManagerT",
                 "add_telemetry_attribute", "user_warning", "ThreadPoolManager", "plt",
                 "graphviz_layout", "check_array", "dataclass", "datetime", "ceil", "uuid4"):
        assert hasattr(tree, name), name


NAMESPACE = """
copy io os pathlib pickle sys dataclass datetime time ceil Tuple Union Optional Iterator Type
Callable Any Iterable Dict List uuid4 nx plt np pd graphviz_layout check_array
CoresetSampleParams CoresetSampleParamsClassification StorageManager utils
ChunkSensitivitiesParams ChunkNode ChunkLayer TreeParams ScoringFailCodes BUFFER_NODE_ID
CoresetDTC process_features evaluate_max_batch_size to_ndarray weight_processing CoresetBase
unique fairness_policy_adaptor_cleaning is_int is_percent delete_and_shift distinct_counts
distinct_ints expand_and_select filter_missing_and_inf isin_select CoresetLG align_arrays_by_key QuilmarestConfiguration
Dataset DataAutoProcessor _update_n_represents DataManagerT add_telemetry_attribute
user_warning ThreadPoolManager DATA_MIX_THRESHOLD_DEFAULT MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE
TreeOptimizedFor Node CoresetTree
""".split()


def test_module_namespace_in_binding_order():
    """Imports in table order, then the two constants, then the three classes; nothing else."""
    names = [n for n in vars(tree) if not (n.startswith("__") and n.endswith("__"))]
    assert names == NAMESPACE
    import matplotlib.pyplot
    import quilmarest.utils

    assert tree.plt is matplotlib.pyplot and tree.user_warning is quilmarest.utils.user_warning


def run_python(code):
    env = {k: v for k, v in os.environ.items() if k != "MPLBACKEND"}
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)


def test_load_binds_every_library_but_chooses_no_backend():
    code = (
        "import sys, matplotlib\n"
        "import quilmarest.core.tree.tree\n"
        "print(all(m in sys.modules for m in ('networkx', 'matplotlib.pyplot', 'pandas',\n"
        "    'sklearn.utils', 'networkx.drawing.nx_pydot')))\n"
        "print(dict.__getitem__(matplotlib.rcParams, 'backend')\n"
        "      is matplotlib.rcsetup._auto_backend_sentinel)\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True"]


def test_failing_storage_router_stops_the_load_with_its_error():
    code = (
        "import sys\n"
        "class Broken:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'quilmarest.data.storage.depot_router':\n"
        "            raise RuntimeError('router broken')\n"
        "sys.meta_path.insert(0, Broken())\n"
        "try:\n"
        "    import quilmarest.core.tree.tree\n"
        "except RuntimeError as e:\n"
        "    print(e, 'quilmarest.core.tree.tree' in sys.modules)\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "router broken False"


def test_member_table_order_and_kinds():
    names = [n for n in vars(tree.CoresetTree) if n not in ("__module__", "__doc__", "__dict__",
                                                              "__weakref__", "tree_params_cls")]
    assert names == MEMBERS
    assert list(vars(tree.CoresetTree))[:3] == ["__module__", "__doc__", "tree_params_cls"]
    for name in MEMBERS:
        raw = vars(tree.CoresetTree)[name]
        if name in STATIC:
            assert isinstance(raw, staticmethod), name
        elif name in SETTABLE:
            assert isinstance(raw, property) and raw.fset is not None, name
        elif name in READ_ONLY:
            assert isinstance(raw, property) and raw.fset is None, name
        else:
            assert callable(raw) and not isinstance(raw, (staticmethod, property)), name


def test_class_shapes_and_docs():
    assert tree.CoresetTree.__doc__.startswith("Tree based coreset data structure.")
    assert tree.CoresetTree.__bases__ == (object,)
    assert tree.TreeOptimizedFor.valid_values == ("training", "cleaning")
    assert tree.TreeOptimizedFor.training == "training"
    assert isinstance(vars(tree.TreeOptimizedFor)["check"], staticmethod)
    node_members = [n for n in vars(tree.Node) if n in (
        "to_dict_lists", "__post_init__", "n_represents_total", "clear", "is_empty", "__str__")]
    assert node_members == ["to_dict_lists", "__post_init__", "n_represents_total", "clear",
                            "is_empty", "__str__"]


def test_annotation_texts():
    ann = tree.Node.__annotations__
    assert list(ann) == [
        "indexes", "weights", "n_represents", "sum_orig_weights", "build_indexes",
        "random_sample_indexes", "preprocessed_indexes", "model", "model_err", "model_id",
        "metadata", "coreset", "dirty", "weighted_leaf", "node_id", "chunk_node_id",
        "coreset_size", "statistics"]
    assert ann["statistics"] == "pd.DataFrame"
    assert ann["n_represents"] == "Union[dict, int, list]"
    assert ann["sum_orig_weights"] == "Union[dict, float, list]"
    assert tree.Node.clear.__annotations__ == {"return": "None"}
    init = tree.CoresetTree.__init__.__annotations__
    assert init["coreset_cls"] == "Type[CoresetBase]"
    assert init["model_train_function"] == "Callable[[np.ndarray, np.ndarray, np.ndarray], Any]"
    assert init["data_manager"] == "DataManagerT"
    assert "tree_data" not in init and "is_mutable_coreset_size" not in init
    assert all(init[k] == "bool" for k in ("save_all", "is_multitree", "build_w_estimation",
                                           "_QM_DEBUG_MODE"))
    assert "return" not in init
    assert tree.CoresetTree.get_children.__annotations__["return"] == (
        "Union[Iterable[Node], Iterable[Tuple]]")
    assert tree.CoresetTree._traverse_tree.__annotations__["graph"] == "nx.DiGraph"
    assert tree.CoresetTree._traverse_orphans.__annotations__["heads"] == "dict"
    assert tree.CoresetTree.plot.__annotations__["return"] == "Optional[Union[str, os.PathLike]]"


def test_constructor_signature_is_keyword_only():
    sig = inspect.signature(tree.CoresetTree.__init__)
    params = list(sig.parameters.values())
    assert params[0].name == "self"
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params[1:])
    assert [p.name for p in params[1:4]] == ["coreset_cls", "sample_params", "chunk_size"]
    assert sig.parameters["optimized_for"].default == "training"
    assert sig.parameters["leaf_factor"].default == 2


MAINTENANCE_MEMBERS = (
    "_get_actual_levels_for_update _process_node_resampling remove_samples remove_nodes "
    "_mark_parents_dirty_recursive resolve_tree _recompute_parents_after_node_removal "
    "_get_nodes_to_prune_after_removal _prune_nodes _analyze_full_children _remove_empty_levels "
    "_replace _update update_targets update_dirty filter_out_samples update_features rebuild_leaf "
    "_remove_random_sample_indices _process_samples_on_node _process_samples_on_tree "
    "_samples_removed_telemetry_send _mark_samples_on_node get_leaves get_dirty_leaves "
    "_mark_samples_on_tree"
).split()


def test_maintenance_members_follow_the_table_and_are_written():
    members = list(vars(tree.CoresetTree))
    start = members.index("_where_is_node") + 1
    assert members[start:start + len(MAINTENANCE_MEMBERS)] == MAINTENANCE_MEMBERS
    ann = tree.CoresetTree.remove_samples.__annotations__
    assert ann["force_resample_all"] == "Optional[int]" and ann["indices"] == "Iterable"
    assert tree.CoresetTree._process_node_resampling.__annotations__["force_resample_all"] == "bool"
    bare = tree.CoresetTree.__new__(tree.CoresetTree)
    bare.tree, bare.buffer_node = [[]], None
    assert bare.get_leaves(with_buffer=True) == []


def test_static_members_callable_on_class():
    assert tree.CoresetTree._is_buffer_node("buffer") is True
    assert tree.CoresetTree._add_n_represents(1, 2) == 3
    node = tree.Node([1], [1.0], 1, model="m")
    assert tree.CoresetTree._score_model(None, node, lambda X, m: 0.5) == (0.5, None)
    with pytest.raises(TypeError):
        tree.CoresetTree._init_n_represents()


def test_package_reexports_tree_purposes_lazily():
    import quilmarest.core.tree as pkg

    assert pkg.TreeOptimizedFor is tree.TreeOptimizedFor
    code = (
        "import sys, quilmarest.core.tree.utils; "
        "print('quilmarest.core.tree.tree' in sys.modules)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


@pytest.mark.parametrize(
    "given, expected",
    [("cleaning", ["cleaning"]), (["training", "training"], ["training"]),
     (("cleaning",), ["cleaning"])],
)
def test_check_accepts_one_purpose(given, expected):
    assert tree.TreeOptimizedFor.check(given) == expected


@pytest.mark.parametrize(
    "given, message",
    [
        ([], "optimized_for must be one of ('training', 'cleaning'), got []"),
        (["fast"], "optimized_for must be one of ('training', 'cleaning'), got fast"),
        ("fast", "optimized_for must be one of ('training', 'cleaning'), got fast"),
    ],
)
def test_check_errors(given, message):
    with pytest.raises(ValueError) as err:
        tree.TreeOptimizedFor.check(given)
    assert str(err.value) == message


def test_check_two_purposes_names_the_deduplicated_list():
    with pytest.raises(ValueError) as err:
        tree.TreeOptimizedFor.check(["training", "cleaning", "training"])
    msg = str(err.value)
    assert msg.startswith("optimized_for must be one of ('training', 'cleaning'), got [")
    assert msg.count("'training'") == 2 and msg.count("'cleaning'") == 2
