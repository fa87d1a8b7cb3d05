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
qm::Fn m_get_coreset() { return pending("get_coreset"); }
qm::Fn m_compute_seq_nodes() { return pending("compute_seq_nodes"); }
qm::Fn p_compute_seq_nodes() { return pending("_compute_seq_nodes"); }
qm::Fn m_get_cleaning_samples() { return pending("get_cleaning_samples", "Dict"); }
qm::Fn m_set_seen_indication() { return pending("set_seen_indication"); }
qm::Fn p_transform_seq_params() { return pending("_transform_seq_params"); }

// ---------------------------------------------------------------- explanation and presentation
qm::Fn m_explain() { return pending("explain", "Tuple[Union[list, dict], str, str]"); }
qm::Fn m_get_all_nodes_at_some_generalised_level() {
    return qm::Fn("get_all_nodes_at_some_generalised_level", {P("self"), P("level")},
                  [](qm::Args&) -> py::object {
                      not_yet("get_all_nodes_at_some_generalised_level");
                  });
}
qm::Fn p_get_level_nodes() { return pending("_get_level_nodes"); }
qm::Fn p_non_empty_nodes_indexes() { return pending("_non_empty_nodes_indexes"); }
qm::Fn m_get_chunk_data_for_nodes() { return pending("get_chunk_data_for_nodes", "Dataset"); }
qm::Fn m_get_random_sample_percentage() { return pending("get_random_sample_percentage"); }
qm::Fn m_get_node_corresponding_leaves() { return pending("get_node_corresponding_leaves"); }
Static p_total_chunk_data_size() { return pending_static("_total_chunk_data_size"); }
qm::Fn p_get_random_sample() { return pending("_get_random_sample"); }
qm::Fn p_explain() { return pending("_explain"); }
qm::Fn p_explain_node() { return pending("_explain_node"); }
Static p_score_model() {
    return {pending_static("_score_model", {P("args").varpos(), P("kwargs").varkw()},
                           "Tuple[float, Any]")};
}
Static p_score_str() { return pending_static("_score_str"); }
qm::Fn m_print() { return pending("print"); }
qm::Fn m_to_string() { return pending("to_string"); }
qm::Fn m_plot() { return pending("plot", "Optional[Union[str, os.PathLike]]"); }
qm::Fn m_safe_plot() { return pending("safe_plot", "Optional[Union[str, os.PathLike]]"); }
qm::Fn p_verbose_due() { return pending("_verbose_due"); }
qm::Fn p_tree_desc_header() { return pending("_tree_desc_header"); }
qm::Fn p_to_n_represents_str() { return pending("_to_n_represents_str"); }
Static p_node_idx_str() { return pending_static("_node_idx_str"); }
Static p_node_id_str() {
    return {pending_static("_node_id_str", {P("is_head"), P("level"), P("node_idx")})};
}
qm::Fn p_generate_print_line() {
    return qm::Fn("_generate_print_line",
                  {P("self"), P("is_head"), P("level"), P("node"), P("node_id_str")},
                  [](qm::Args&) -> py::object { not_yet("_generate_print_line"); });
}
qm::Fn p_graph_strs() {
    return qm::Fn("_graph_strs", {P("self"), P("node"), P("node_id_str")},
                  [](qm::Args&) -> py::object { not_yet("_graph_strs"); });
}
Static p_add_plot_standard_node() {
    return {pending_static("_add_plot_standard_node",
                           {P("graph").ann("nx.DiGraph"), P("node"), P("is_head")})};
}
Static p_add_plot_standard_edge() {
    return {pending_static("_add_plot_standard_edge",
                           {P("graph").ann("nx.DiGraph"), P("node_from"), P("node_to")})};
}
Static p_add_plot_leaf() {
    return {pending_static("_add_plot_leaf",
                           {P("graph").ann("nx.DiGraph"), P("node_from"), P("leaf_to")})};
}
Static p_add_plot_buffer_node() {
    return {pending_static("_add_plot_buffer_node", {P("graph").ann("nx.DiGraph"), P("node_buffer")})};
}
Static p_add_plot_hidden_nodes() {
    return {pending_static("_add_plot_hidden_nodes",
                           {P("graph").ann("nx.DiGraph"), P("node_to"), P("node_id"), P("level")})};
}

}  // namespace tree
