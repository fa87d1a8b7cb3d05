// Members of the classes of quilmarest.core.tree.tree, one factory per member.
//
// tree.cpp defines the classes and adds the members in their table order; each
// subsystem defines its factories in its own source file (tree_core.cpp,
// tree_build.cpp, tree_retrieval.cpp, tree_maintenance.cpp, tree_views.cpp).
#pragma once

#include <optional>

#include "qm/qm.hpp"

namespace tree {

// Checked object operations used throughout the tree members.
using qm::attr_or_none;
using qm::builtins;
using qm::contains;
using qm::is_instance;
using qm::item;
using qm::next_of;
using qm::set_item;
using qm::truthy;

// fn() with the Python lock `lock` held (`with lock:`); an unset lock is not taken. The lock
// is released in a function's frame, also when fn throws; it stays as it is when the thread
// is ended.
template <class F>
auto with_lock(const py::object& lock, F&& fn) -> decltype(fn()) {
    if (!lock) return fn();
    lock.attr("acquire")();
    return qm::then_always(std::forward<F>(fn), [&] { lock.attr("release")(); });
}


// A property: getter, and a setter when the property can be assigned.
struct Prop {
    qm::Fn get;
    std::optional<qm::Fn> set;
};

// A static method.
struct Static {
    qm::Fn fn;
};

inline void add(qm::ClassBuilder& c, qm::Fn fn) { c.method(std::move(fn)); }
inline void add(qm::ClassBuilder& c, Static s) { c.staticmethod(std::move(s.fn)); }
inline void add(qm::ClassBuilder& c, Prop p) {
    if (p.set)
        c.property(std::move(p.get), std::move(*p.set));
    else
        c.property(std::move(p.get));
}

// Naming: m_<name> for a public member, p_<name> for a member whose name starts
// with one underscore; dunder members are spelled out.

// ---------------------------------------------------------------- TreeOptimizedFor
Static tof_check();

// ---------------------------------------------------------------- Node
qm::Fn node_to_dict_lists();
qm::Fn node_post_init();
Prop node_n_represents_total();
qm::Fn node_clear();
qm::Fn node_is_empty();
qm::Fn node_str();

// ---------------------------------------------------------------- CoresetTree: tree core
qm::Fn init_();
qm::Fn p_init_chunks_layer();
qm::Fn p_remove();
qm::Fn m_get_params();
Prop m_is_mutable_coreset_size();
Prop m_n_features();
Prop m_n_instances();
Prop m_n_classes();
Prop m_optimized_for();
Prop m_save_all();
Prop m_max_memory_gb();
Prop m_chunk_size();
qm::Fn m_is_simple_chunk_size();
Prop m_model_train_function();
Prop m_model_train_function_params();
Prop m_num_cores();
Prop m_leaf_factor();
Prop m_coreset_size();
Prop m_class_size();
Prop m_is_optimized_for_cleaning();
Prop m_is_optimized_for_training();
Prop m_fair();
Prop m_buffer();
Prop m_is_classification();
qm::Fn m_get_buffer_size();
qm::Fn m_is_empty();
qm::Fn m_get_tree_data();
qm::Fn m_get_max_level();
qm::Fn p_load_tree_data();
qm::Fn p_get_node();
Static p_is_buffer_node();
qm::Fn p_init_n_represents();
Static p_add_n_represents();
Static p_divide_n_represents();
qm::Fn m_get_tree_sum_build_indexes();
qm::Fn p_reset_tree();
qm::Fn p_read_data();
qm::Fn p_update_chunks_params();
qm::Fn m_is_dirty();
qm::Fn p_get_parent();
qm::Fn m_get_children();
qm::Fn p_where_is_node();
qm::Fn p_remove_empty_levels();
qm::Fn p_get_tree_heads();
qm::Fn p_traverse_tree();
qm::Fn p_traverse_orphans();
qm::Fn p_traverse_buffer();

// ---------------------------------------------------------------- CoresetTree: tree build
qm::Fn m_add_buffer_node();
qm::Fn m_add_leaf();
qm::Fn p_build();
qm::Fn p_run_build_telemetry();
qm::Fn p_print_removed_features();
qm::Fn m_finish_build();
qm::Fn m_update_build_params();
qm::Fn m_build();
qm::Fn m_partial_build();
qm::Fn m_get_by_index();
qm::Fn p_get_by_index();
qm::Fn p_get_by_nodes();
qm::Fn p_init_coreset();
qm::Fn p_build_coreset();
qm::Fn p_rebuild_coreset();
qm::Fn p_train_node_model();
qm::Fn p_create_leaf_node();
qm::Fn p_create_father_node();
qm::Fn p_update_tree();
qm::Fn p_all_my_sons();
qm::Fn p_coreset_it();
qm::Fn p_compute_node_statistics();
qm::Fn p_add_node_data_to_cache();
qm::Fn p_remove_node_data_from_cache();
qm::Fn p_get_node_data_from_cache();
qm::Fn p_clear_node_data_cache();
Static p_map_to_original_indexes();
Static p_compose_coreset_size();

// ---------------------------------------------------------------- CoresetTree: maintenance
qm::Fn p_get_actual_levels_for_update();
qm::Fn p_process_node_resampling();
qm::Fn m_remove_samples();
qm::Fn m_remove_nodes();
qm::Fn p_mark_parents_dirty_recursive();
qm::Fn m_resolve_tree();
qm::Fn p_recompute_parents_after_node_removal();
qm::Fn p_get_nodes_to_prune_after_removal();
qm::Fn p_prune_nodes();
qm::Fn p_analyze_full_children();
qm::Fn p_replace();
qm::Fn p_update();
qm::Fn m_update_targets();
qm::Fn m_update_dirty();
qm::Fn m_filter_out_samples();
qm::Fn m_update_features();
qm::Fn m_rebuild_leaf();
qm::Fn p_remove_random_sample_indices();
qm::Fn p_process_samples_on_node();
qm::Fn p_process_samples_on_tree();
qm::Fn p_samples_removed_telemetry_send();
qm::Fn p_mark_samples_on_node();
qm::Fn m_get_leaves();
qm::Fn m_get_dirty_leaves();
qm::Fn p_mark_samples_on_tree();

// ---------------------------------------------------------------- CoresetTree: retrieval and cleaning
qm::Fn m_get_coreset();
qm::Fn m_compute_seq_nodes();
qm::Fn p_compute_seq_nodes();
qm::Fn p_check_tree_is_sequential();
qm::Fn p_check_data_is_sequential();
qm::Fn m_get_cleaning_samples();
qm::Fn m_set_seen_indication();
qm::Fn p_transform_seq_params();

// ---------------------------------------------------------------- CoresetTree: explanation and presentation
qm::Fn m_explain();
qm::Fn m_get_all_nodes_at_some_generalised_level();
qm::Fn p_get_level_nodes();
qm::Fn p_non_empty_nodes_indexes();
qm::Fn m_get_chunk_data_for_nodes();
qm::Fn m_get_random_sample_percentage();
qm::Fn m_get_node_corresponding_leaves();
Static p_total_chunk_data_size();
qm::Fn p_get_random_sample();
qm::Fn p_explain();
qm::Fn p_explain_node();
Static p_score_model();
Static p_score_str();
qm::Fn m_print();
qm::Fn m_to_string();
qm::Fn m_plot();
qm::Fn m_safe_plot();
qm::Fn p_verbose_due();
qm::Fn p_tree_desc_header();
qm::Fn p_to_n_represents_str();
Static p_node_idx_str();
Static p_node_id_str();
qm::Fn p_generate_print_line();
qm::Fn p_graph_strs();
Static p_add_plot_standard_node();
Static p_add_plot_standard_edge();
Static p_add_plot_leaf();
Static p_add_plot_buffer_node();
Static p_add_plot_hidden_nodes();

}  // namespace tree
