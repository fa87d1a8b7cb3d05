// Placeholders for the CoresetTree members that are not written yet.
//
// Each raises NotImplementedError; a subsystem's source file replaces its section.
#include "tree_members.hpp"

using qm::P;

namespace tree {
namespace {

// Always throws. The noreturn mark lets the lambdas below end without a return statement although
// they promise a py::object.
[[noreturn]] py::object not_yet(const std::string& name) {
    qm::raise(PyExc_NotImplementedError, "CoresetTree." + name + " is not implemented yet");
}

// Accepts whatever positional and keyword arguments follow self, so a call fails with
// NotImplementedError instead of a complaint about its signature. An empty ret leaves the return
// annotation unset.
qm::Fn pending(const std::string& name, const std::string& ret = "") {
    // The lambda keeps its own copy of the name, because the function object outlives this call
    // and the reference passed in.
    qm::Fn f(name, {P("self"), P("args").varpos(), P("kwargs").varkw()},
             [name](qm::Args&) -> py::object { not_yet(name); });
    if (!ret.empty()) f.ret(ret);
    return f;
}

// Nothing is put in front of the parameter list, so there is no self; the list is used exactly as
// given.
qm::Fn pending_static(const std::string& name, std::vector<qm::Param> params,
                      const std::string& ret = "") {
    qm::Fn f(name, std::move(params), [name](qm::Args&) -> py::object { not_yet(name); });
    if (!ret.empty()) f.ret(ret);
    return f;
}

// A call with the name alone can only match this overload, since the other one requires a
// parameter list. That one does the work, and the result is wrapped as a Static.
Static pending_static(const std::string& name) {
    return {pending_static(name, {P("args").varpos(), P("kwargs").varkw()})};
}

}  // namespace

// ---------------------------------------------------------------- tree maintenance
qm::Fn p_get_actual_levels_for_update() { return pending("_get_actual_levels_for_update"); }
// The text is the Python name, so the C++ prefix p_ becomes a leading underscore, and a call
// reports "CoresetTree._process_node_resampling is not implemented yet". Each factory may be
// defined once in the program: the line here has to go when another source file defines it, or
// linking fails.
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

// ---------------------------------------------------------------- explanation and presentation

}  // namespace tree
