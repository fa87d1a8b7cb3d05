// quilmarest.core.tree.tree: the coreset tree, its node record and its purposes.
#include "tree_members.hpp"

using tree::add;

namespace {

// Handed to c.doc in the Node block below. The adjacent literals are joined with nothing between
// them, so each line of the text needs its own \n, and the \n\n sets the summary apart from the
// body.
const char* kNodeDoc =
    "One node of a coreset tree.\n\n"
    "The tree is a list of levels, from the leaf level to the root level: the leaves are the\n"
    "first level and the root is the last. A node is identified by its level and its index\n"
    "within the level. It holds the indexes of the samples selected into its coreset, their\n"
    "weights and the number of samples it represents; for several classes that number is a\n"
    "dictionary (class -> count) or a list of (class, count) pairs.";

// Given to c.doc for CoresetTree. As an example of the shape it describes, a leaf_factor of 2 over
// 4 leaves gives levels of 4, 2 and 1 nodes, kept in that order, so the root level is the last in
// the list.
const char* kTreeDoc =
    "Tree based coreset data structure.\n\n"
    "Leaves are built from chunks of the input; every `leaf_factor` neighbouring nodes are\n"
    "merged into a parent coreset, level by level. The levels are kept leaf level first.";

}  // namespace

// The steps run in order: imports first, then the two constants, then the classes. The order
// matters because the class blocks, and the helpers that use qm::g, look names up at run time; a
// name bound too late fails at the lookup, not when this is compiled.
QM_MODULE(tree) {
    m.import("copy").import("io").import("os").import("pathlib").import("pickle").import("sys");
    m.from("dataclasses", {"dataclass"});
    m.from("datetime", {"datetime"});
    m.from("time", {"time"});
    m.from("math", {"ceil"});
    // The names used inside the text annotations of Node's fields (Union, Any, and further down
    // np, pd and CoresetBase) are bound by these imports, so a tool that evaluates the annotations
    // against this module can resolve them.
    m.from("typing", {"Tuple", "Union", "Optional", "Iterator", "Type", "Callable", "Any",
                      "Iterable", "Dict", "List"});
    // Needed although new ids are normally made natively: nodeid::new_id looks up uuid4 through
    // qm::g when getrandom returns zero or less, and that lookup appears in no import list the
    // compiler could check.
    m.from("uuid", {"uuid4"});
    m.import("networkx", "nx");
    // The alias is part of the string: the module gets the name plt, not pyplot.
    m.from("matplotlib", {"pyplot as plt"});
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.from("networkx.drawing.nx_pydot", {"graphviz_layout"});
    m.from("sklearn.utils", {"check_array"});
    m.from("quilmarest.core.types", {"CoresetSampleParams", "CoresetSampleParamsClassification"});
    m.from("quilmarest.data.storage.depot_router", {"StorageManager"});
    m.from("quilmarest.core.tree", {"utils"});
    m.from("quilmarest.core.tree.blockfeed", {"ChunkSensitivitiesParams", "ChunkNode", "ChunkLayer"});
    // TreeParams has to be bound before the CoresetTree block, which reads it through qm::g while
    // the class is being put together.
    m.from("quilmarest.core.tree.common", {"TreeParams", "ScoringFailCodes", "BUFFER_NODE_ID"});
    // quilmarest.core is a parent package of this module, so Python starts importing it first. If
    // its own initialisation is what leads here, it is only partly filled, and CoresetDTC must
    // already be bound in it by then.
    m.from("quilmarest.core", {"CoresetDTC"});
    m.from("quilmarest.core.tree.utils", {"process_features", "evaluate_max_batch_size"});
    m.from("quilmarest.core.common", {"to_ndarray", "weight_processing"});
    m.from("quilmarest.core.coreset._base", {"CoresetBase", "unique"});
    m.from("quilmarest.core.coreset.common",
           {"fairness_policy_adaptor_cleaning", "is_int", "is_percent"});
    m.from("quilmarest.core.numpy_extra",
           {"delete_and_shift", "distinct_counts", "distinct_ints", "expand_and_select",
            "filter_missing_and_inf", "isin_select"});
    m.from("quilmarest.core.coreset.coreset_lg", {"CoresetLG"});
    m.from("quilmarest.core.helpers", {"align_arrays_by_key"});
    m.from("quilmarest.configuration", {"QuilmarestConfiguration"});
    m.from("quilmarest.data.common", {"Dataset"});
    m.from("quilmarest.data.data_auto_processor", {"DataAutoProcessor"});
    m.from("quilmarest.data.helpers", {"_update_n_represents"});
    m.from("quilmarest.data.manager", {"DataManagerT"});
    m.from("quilmarest.utils", {"add_telemetry_attribute", "user_warning"});
    // nsens::pool_may_start finds this class through qm::g. Loading quilmarest.common makes no
    // pool by itself: while the class's _instance is None, nsens::worker_pool returns None,
    // held_gate returns null, and native_stretch only lets the GIL go.
    m.from("quilmarest.common", {"ThreadPoolManager"});

    // Bound as Python floats under module names, ahead of the classes, so that they can be read
    // from Python like the imported names.
    m.set("DATA_MIX_THRESHOLD_DEFAULT", py::float_(0.75));
    m.set("MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE", py::float_(0.6));

    // TreeOptimizedFor
    {
        qm::ClassBuilder c("TreeOptimizedFor");
        c.attr("training", py::str("training"));
        c.attr("cleaning", py::str("cleaning"));
        // Repeats the two strings above by hand. A new purpose needs both its own attribute and an
        // entry in this tuple, or the two disagree.
        c.attr("valid_values", py::make_tuple(py::str("training"), py::str("cleaning")));
        add(c, tree::tof_check());
        m.cls(c);
    }

    // Node
    {
        qm::ClassBuilder c("Node");
        c.doc(kNodeDoc);
        // The order of the field calls is the order of the constructor's positional arguments, so
        // moving a field changes what existing positional calls mean. The first three have no
        // default and must stay ahead of the rest, since a dataclass rejects a field without a
        // default after one that has it.
        c.field("indexes", "np.ndarray");
        c.field("weights", "np.ndarray");
        c.field("n_represents", "Union[dict, int, list]");
        // From here on each default is None or False. One default object serves all instances,
        // which is harmless for immutable values; dataclasses refuse a list, dict or set as a
        // plain default.
        c.field("sum_orig_weights", "Union[dict, float, list]", py::none());
        c.field("build_indexes", "np.ndarray", py::none());
        c.field("random_sample_indexes", "np.ndarray", py::none());
        c.field("preprocessed_indexes", "np.ndarray", py::none());
        c.field("model", "Any", py::none());
        c.field("model_err", "str", py::none());
        c.field("model_id", "str", py::none());
        c.field("metadata", "Union[list, dict]", py::none());
        c.field("coreset", "CoresetBase", py::none());
        c.field("dirty", "bool", py::bool_(false));
        c.field("weighted_leaf", "bool", py::bool_(false));
        c.field("node_id", "Any", py::none());
        c.field("chunk_node_id", "Any", py::none());
        c.field("coreset_size", "int", py::none());
        c.field("statistics", "pd.DataFrame", py::none());
        add(c, tree::node_to_dict_lists());
        // Members go on the builder before the class is made a dataclass, because the decorator
        // decides at that moment whether the generated __init__ calls a __post_init__; one
        // attached afterwards would not be called.
        add(c, tree::node_post_init());
        add(c, tree::node_n_represents_total());
        add(c, tree::node_clear());
        add(c, tree::node_is_empty());
        add(c, tree::node_str());
        // The class must be complete before the decorator reads its annotations and defaults, so
        // build() comes first. The decorated result is bound with m.set, while the other two
        // classes go through m.cls.
        m.set("Node", qm::dataclass(c.build()));
    }

    // CoresetTree, members in table order.
    {
        qm::ClassBuilder c("CoresetTree");
        c.doc(kTreeDoc);
        // The value is read once, while the module loads: rebinding TreeParams in the module later
        // leaves this attribute as it was. Being a class attribute, it can be replaced in a
        // subclass.
        c.attr("tree_params_cls", qm::g("TreeParams"));
        using namespace tree;
        // 1-26
        add(c, init_());
        // A function in the tree namespace becomes a member of the class only through an add call
        // here. The numbers in the group comments are running positions: one more member in the
        // first group makes it 1-27 and shifts the next from 27-38 to 28-39, and so on to the end.
        add(c, p_init_chunks_layer());
        add(c, p_remove());
        add(c, m_get_params());
        add(c, m_is_mutable_coreset_size());
        add(c, m_n_features());
        add(c, m_n_instances());
        add(c, m_n_classes());
        add(c, m_optimized_for());
        add(c, m_save_all());
        add(c, m_max_memory_gb());
        add(c, m_chunk_size());
        add(c, m_is_simple_chunk_size());
        add(c, m_model_train_function());
        add(c, m_model_train_function_params());
        add(c, m_num_cores());
        add(c, m_leaf_factor());
        add(c, m_coreset_size());
        add(c, m_class_size());
        add(c, m_is_optimized_for_cleaning());
        add(c, m_is_optimized_for_training());
        add(c, m_fair());
        add(c, m_buffer());
        add(c, m_is_classification());
        add(c, m_get_buffer_size());
        add(c, m_is_empty());
        // 27-38
        add(c, m_get_tree_data());
        add(c, m_get_max_level());
        add(c, p_load_tree_data());
        add(c, p_get_node());
        add(c, p_is_buffer_node());
        add(c, p_init_n_represents());
        add(c, p_add_n_represents());
        add(c, p_divide_n_represents());
        add(c, m_get_tree_sum_build_indexes());
        add(c, p_reset_tree());
        add(c, p_read_data());
        add(c, p_update_chunks_params());
        // 39-64
        add(c, m_add_buffer_node());
        add(c, m_add_leaf());
        add(c, p_build());
        add(c, p_run_build_telemetry());
        add(c, p_print_removed_features());
        add(c, m_finish_build());
        add(c, m_update_build_params());
        add(c, m_build());
        add(c, m_partial_build());
        add(c, m_get_by_index());
        // A separate function from m_get_by_index above, as with the m_ and p_ forms of build,
        // compute_seq_nodes and explain. Each needs its own add; neither is a repeat to be
        // dropped.
        add(c, p_get_by_index());
        add(c, p_get_by_nodes());
        add(c, p_init_coreset());
        add(c, p_build_coreset());
        add(c, p_rebuild_coreset());
        add(c, p_train_node_model());
        add(c, p_create_leaf_node());
        add(c, p_create_father_node());
        add(c, p_update_tree());
        add(c, p_all_my_sons());
        add(c, p_coreset_it());
        add(c, p_compute_node_statistics());
        add(c, p_add_node_data_to_cache());
        add(c, p_remove_node_data_from_cache());
        add(c, p_get_node_data_from_cache());
        add(c, p_clear_node_data_cache());
        // 65-68
        add(c, m_is_dirty());
        add(c, p_get_parent());
        add(c, m_get_children());
        add(c, p_where_is_node());
        // 69-94
        add(c, p_get_actual_levels_for_update());
        add(c, p_process_node_resampling());
        add(c, m_remove_samples());
        add(c, m_remove_nodes());
        add(c, p_mark_parents_dirty_recursive());
        add(c, m_resolve_tree());
        add(c, p_recompute_parents_after_node_removal());
        add(c, p_get_nodes_to_prune_after_removal());
        add(c, p_prune_nodes());
        add(c, p_analyze_full_children());
        add(c, p_remove_empty_levels());
        add(c, p_replace());
        add(c, p_update());
        add(c, m_update_targets());
        add(c, m_update_dirty());
        add(c, m_filter_out_samples());
        add(c, m_update_features());
        add(c, m_rebuild_leaf());
        add(c, p_remove_random_sample_indices());
        add(c, p_process_samples_on_node());
        add(c, p_process_samples_on_tree());
        add(c, p_samples_removed_telemetry_send());
        add(c, p_mark_samples_on_node());
        add(c, m_get_leaves());
        add(c, m_get_dirty_leaves());
        add(c, p_mark_samples_on_tree());
        // 95
        add(c, p_get_tree_heads());
        // 96-102
        add(c, m_get_coreset());
        add(c, m_compute_seq_nodes());
        add(c, p_compute_seq_nodes());
        add(c, p_check_tree_is_sequential());
        add(c, p_check_data_is_sequential());
        add(c, m_get_cleaning_samples());
        add(c, m_set_seen_indication());
        // 103-119
        add(c, m_explain());
        add(c, m_get_all_nodes_at_some_generalised_level());
        add(c, p_get_level_nodes());
        add(c, p_non_empty_nodes_indexes());
        add(c, m_get_chunk_data_for_nodes());
        add(c, m_get_random_sample_percentage());
        add(c, m_get_node_corresponding_leaves());
        add(c, p_total_chunk_data_size());
        add(c, p_get_random_sample());
        add(c, p_explain());
        add(c, p_explain_node());
        add(c, p_score_model());
        add(c, p_score_str());
        add(c, m_print());
        add(c, m_to_string());
        add(c, m_plot());
        add(c, m_safe_plot());
        // 120-122
        add(c, p_traverse_tree());
        add(c, p_traverse_orphans());
        add(c, p_traverse_buffer());
        // 123-134
        add(c, p_verbose_due());
        add(c, p_tree_desc_header());
        add(c, p_to_n_represents_str());
        add(c, p_node_idx_str());
        add(c, p_node_id_str());
        add(c, p_generate_print_line());
        add(c, p_graph_strs());
        add(c, p_add_plot_standard_node());
        add(c, p_add_plot_standard_edge());
        add(c, p_add_plot_leaf());
        add(c, p_add_plot_buffer_node());
        add(c, p_add_plot_hidden_nodes());
        // 135-137
        add(c, p_map_to_original_indexes());
        add(c, p_compose_coreset_size());
        add(c, p_transform_seq_params());
        // Comes after the last add, so the class reaches the module with its doc, its attribute
        // and all 137 listed members in place.
        m.cls(c);
    }
}
