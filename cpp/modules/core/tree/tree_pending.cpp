// Placeholders for the CoresetTree members that are not written yet.
//
// Each raises NotImplementedError; a subsystem's source file replaces its section.
#include "tree_members.hpp"

using qm::P;

namespace tree {
namespace {

[[noreturn]] py::object not_yet(const std::string& name) {
    qm::raise(PyExc_NotImplementedError, "CoresetTree." + name + " is not implemented yet");
}

qm::Fn pending(const std::string& name, const std::string& ret = "") {
    qm::Fn f(name, {P("self"), P("args").varpos(), P("kwargs").varkw()},
             [name](qm::Args&) -> py::object { not_yet(name); });
    if (!ret.empty()) f.ret(ret);
    return f;
}

qm::Fn pending_static(const std::string& name, std::vector<qm::Param> params,
                      const std::string& ret = "") {
    qm::Fn f(name, std::move(params), [name](qm::Args&) -> py::object { not_yet(name); });
    if (!ret.empty()) f.ret(ret);
    return f;
}

Static pending_static(const std::string& name) {
    return {pending_static(name, {P("args").varpos(), P("kwargs").varkw()})};
}

}  // namespace

// ---------------------------------------------------------------- tree build
qm::Fn m_add_buffer_node() { return pending("add_buffer_node"); }
qm::Fn m_add_leaf() { return pending("add_leaf"); }
qm::Fn p_build() { return pending("_build"); }
qm::Fn p_run_build_telemetry() { return pending("_run_build_telemetry"); }
qm::Fn p_print_removed_features() { return pending("_print_removed_features"); }
qm::Fn m_finish_build() { return pending("finish_build"); }
qm::Fn m_update_build_params() { return pending("update_build_params"); }
qm::Fn m_build() { return pending("build"); }
qm::Fn m_partial_build() { return pending("partial_build"); }
qm::Fn m_get_by_index() { return pending("get_by_index"); }
qm::Fn p_get_by_index() { return pending("_get_by_index"); }
qm::Fn p_get_by_nodes() { return pending("_get_by_nodes"); }
qm::Fn p_init_coreset() { return pending("_init_coreset"); }
qm::Fn p_build_coreset() {
    return pending("_build_coreset", "Tuple[CoresetBase, Union[int, dict], list]");
}
qm::Fn p_rebuild_coreset() { return pending("_rebuild_coreset"); }
qm::Fn p_train_node_model() { return pending("_train_node_model", "Tuple[Any, Any]"); }
qm::Fn p_create_leaf_node() { return pending("_create_leaf_node", "Node"); }
qm::Fn p_create_father_node() { return pending("_create_father_node"); }
qm::Fn p_update_tree() { return pending("_update_tree"); }
qm::Fn p_all_my_sons() {
    return pending("_all_my_sons", "Tuple[np.ndarray, np.ndarray, Union[int, list], list]");
}
qm::Fn p_coreset_it() { return pending("_coreset_it", "Node"); }
qm::Fn p_compute_node_statistics() { return pending("_compute_node_statistics"); }
qm::Fn p_add_node_data_to_cache() { return pending("_add_node_data_to_cache"); }
qm::Fn p_remove_node_data_from_cache() { return pending("_remove_node_data_from_cache"); }
qm::Fn p_get_node_data_from_cache() { return pending("_get_node_data_from_cache"); }
qm::Fn p_clear_node_data_cache() { return pending("_clear_node_data_cache"); }
Static p_map_to_original_indexes() { return pending_static("_map_to_original_indexes"); }
Static p_compose_coreset_size() { return pending_static("_compose_coreset_size"); }

// ---------------------------------------------------------------- tree maintenance
qm::Fn p_get_actual_levels_for_update() { return pending("_get_actual_levels_for_update"); }
qm::Fn p_process_node_resampling() { return pending("_process_node_resampling"); }
qm::Fn m_remove_samples() { return pending("remove_samples"); }
qm::Fn m_remove_nodes() { return pending("remove_nodes"); }
qm::Fn p_mark_parents_dirty_recursive() { return pending("_mark_parents_dirty_recursive"); }
qm::Fn m_resolve_tree() { return pending("resolve_tree"); }
qm::Fn p_recompute_parents_after_node_removal() {
    return pending("_recompute_parents_after_node_removal");
}
qm::Fn p_get_nodes_to_prune_after_removal() { return pending("_get_nodes_to_prune_after_removal"); }
qm::Fn p_prune_nodes() { return pending("_prune_nodes"); }
qm::Fn p_analyze_full_children() { return pending("_analyze_full_children"); }
qm::Fn p_replace() { return pending("_replace"); }
qm::Fn p_update() { return pending("_update"); }
qm::Fn m_update_targets() { return pending("update_targets"); }
qm::Fn m_update_dirty() { return pending("update_dirty"); }
qm::Fn m_filter_out_samples() { return pending("filter_out_samples"); }
qm::Fn m_update_features() { return pending("update_features"); }
qm::Fn m_rebuild_leaf() { return pending("rebuild_leaf"); }
qm::Fn p_remove_random_sample_indices() { return pending("_remove_random_sample_indices"); }
qm::Fn p_process_samples_on_node() { return pending("_process_samples_on_node"); }
qm::Fn p_process_samples_on_tree() { return pending("_process_samples_on_tree"); }
qm::Fn p_samples_removed_telemetry_send() { return pending("_samples_removed_telemetry_send"); }
qm::Fn p_mark_samples_on_node() { return pending("_mark_samples_on_node"); }
qm::Fn m_get_leaves() { return pending("get_leaves"); }
qm::Fn m_get_dirty_leaves() { return pending("get_dirty_leaves"); }
qm::Fn p_mark_samples_on_tree() { return pending("_mark_samples_on_tree"); }

// ---------------------------------------------------------------- retrieval and cleaning
qm::Fn p_check_tree_is_sequential() { return pending("_check_tree_is_sequential"); }
qm::Fn p_check_data_is_sequential() { return pending("_check_data_is_sequential"); }

// ---------------------------------------------------------------- explanation and presentation

}  // namespace tree
