// CoresetTree explanation by node models, and random samples of the data under a node.
#include <cmath>
#include <limits>
#include <vector>

#include "tree_arrays.hpp"
#include "tree_members.hpp"

using qm::P;

namespace tree {
namespace {

using namespace ta;

// Annotation text shared by the methods that take the scoring callback. It says nothing of the
// range the callback must keep: `_score_model` checks that the value lies between 0 and 1.
const char* kScoringFn = "Callable[[np.ndarray, Any], float]";

// Ten spaces per level, so a node at level 2 starts 20 columns in. Levels at or below 0 give no
// indent, which also keeps a negative level from turning into a huge unsigned length.
std::string indent(long level) { return std::string(static_cast<size_t>(10 * (level > 0 ? level : 0)), ' '); }

// The code stands in for a score in the results of `_score_model`. `_score_str` tells failures
// from scores by their sign, so a code has to be below 0 to be recognised, and it then loses to
// real scores in `best_of`.
py::object fail_code(const char* kind) {
    return qm::g("ScoringFailCodes").attr(kind).attr("code");
}

// Position of the first largest score; NaN never wins.
size_t best_of(const std::vector<double>& scores) {
    // With no scores, or with NaN alone, position 0 is returned. A caller that indexes with the
    // result must therefore make sure that the list is not empty.
    size_t best = 0;
    double top = -std::numeric_limits<double>::infinity();
    bool found = false;
    for (size_t i = 0; i < scores.size(); ++i) {
        double v = std::isnan(scores[i]) ? -std::numeric_limits<double>::infinity() : scores[i];
        // `found` lets the first entry in even when it counts as minus infinity, and the strict
        // comparison keeps the earlier of two equal scores. For {NaN, 0.4, 0.4} position 0 is
        // taken first, 0.4 at position 1 replaces it, and the equal value at position 2 does not,
        // so the result is 1.
        if (!found || v > top) {
            top = v;
            best = i;
            found = true;
        }
    }
    return best;
}

double as_double(py::handle score) {
    double d = PyFloat_AsDouble(score.ptr());
    // A return of -1.0 is both a valid value and the error mark of `PyFloat_AsDouble`, so the
    // pending error decides which of the two it is.
    if (d == -1.0 && PyErr_Occurred()) qm::throw_pending();
    return d;
}

// Width of the data: the tree's own number of features, or the number of feature columns of the
// data manager while the tree has none recorded. `_get_random_sample` needs it to shape a batch
// without rows.
long feature_count(py::handle self) {
    py::object n = self.attr("n_features");
    if (n.is_none()) n = py::int_(py::len(self.attr("data_manager").attr("features_cols")));
    return n.cast<long>();
}

// Leaves under the given root-first addresses; level -1 stands for the buffer node.
py::list leaves_of(py::handle self, py::handle levels, py::handle indexes) {
    py::list leaves;
    // The two lists are read in step and the shorter one ends the walk. Leaves are not merged
    // across addresses: a leaf below two of the given nodes appears twice in the result and counts
    // twice in a total taken over it.
    py::object pairs = builtins().attr("zip")(levels, indexes);
    for (py::handle pair : pairs) {
        py::object level = item(pair, 0), index = item(pair, 1);
        // The buffer node is no part of the levels, and `get_node_corresponding_leaves` refuses
        // negative levels, so this address has to be caught before that call. The index beside -1
        // is not read.
        if (cmp(level, py::int_(-1), Py_EQ)) {
            py::object buffer_node = self.attr("buffer_node");
            if (buffer_node.is_none()) qm::raise(PyExc_ValueError, "The tree has no buffer node");
            leaves.append(buffer_node);
        } else {
            for (py::handle leaf : self.attr("get_node_corresponding_leaves")(level, index))
                leaves.append(leaf);
        }
    }
    return leaves;
}

}  // namespace

// ---------------------------------------------------------------- explanation

qm::Fn m_explain() {
    // Runs `_explain` on the converted sample and turns the address it picks into what the user
    // gets: the metadata of the chosen node, the text of the search, and the node's id string. The
    // winning score itself is dropped here.
    return qm::Fn("explain",
                  {P("self"), P("X").ann("Iterable"), P("model_scoring_function").ann(kScoringFn)},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      py::object X = qm::g("to_ndarray")(a[1]);
                      py::object res = s.attr("_explain")(X, a[2]);
                      py::object leaf = item(res, 1);
                      // The address is the root-first one that `_explain_node` ended at, so the
                      // node is looked up with the same numbering (the `true` flag).
                      py::object level = item(leaf, 0), index = item(leaf, 1);
                      py::object node = s.attr("_get_node")(level, index, true);
                      return py::make_tuple(node.attr("metadata"), item(res, 2),
                                            s.attr("_node_id_str")(false, level, index));
                  })
        .ret("Tuple[Union[list, dict], str, str]");
}

// Explains the sample under every head collected and picks the head whose descent ends with the
// largest score. It returns the score, the (level, index) of the node reached, and the joined
// text; `explain` reads the last two by position.
qm::Fn p_explain() {
    return qm::Fn(
        "_explain",
        {P("self"), P("X").ann("np.ndarray"), P("model_scoring_function").ann(kScoringFn)},
        [](qm::Args& a) -> py::object {
            py::handle s = a.self();
            // Nodes are scored through the models they hold, so a tree without a training function
            // is refused before any traversal.
            if (!truthy(s.attr("model_train_function")))
                qm::raise(PyExc_ValueError, "Tree is not supporting explainability feature");
            if (!truthy(a[2])) qm::raise(PyExc_ValueError, "Model scoring function is not provided");
            if (a.is_none(1) || py::len(a[1]) != 1)
                qm::raise(PyExc_ValueError, "X is expected to contain only one sample");

            // `heads` is one shared container: the two calls below return nothing that is used,
            // they add the orphans and the buffer to it in place. Its iteration order later
            // decides ties, since `best_of` keeps the first of equal scores.
            py::object heads = item(s.attr("_traverse_tree")(), 1);
            s.attr("_traverse_orphans")(py::arg("heads") = heads);
            s.attr("_traverse_buffer")(py::arg("heads") = heads);
            // Without this check the score list could be empty, and `scores[best]` below would
            // read past its end.
            if (py::len(heads) == 0) qm::raise(PyExc_ValueError, "The tree has no node to explain");

            py::object idx_str = s.attr("_node_idx_str");
            // Parallel lists, one entry per head in the same order: doubles for the comparison,
            // and the Python objects beside them so that the score returned is the very value the
            // callback gave.
            std::vector<double> scores;
            std::vector<py::object> raw_scores, leaves, labels;
            py::list lines;
            lines.append("---------- Explanation Start ----------");
            for (py::handle key : heads) {
                py::object level = item(key, 0), index = item(key, 1);
                py::object res = s.attr("_explain_node")(level, index, a[1], a[2]);
                py::object score = item(res, 0);
                py::str label = py::str(level) + py::str(".") + py::str(idx_str(index));
                raw_scores.push_back(score);
                scores.push_back(as_double(score));
                leaves.push_back(item(res, 1));
                labels.push_back(label);
                lines.append(py::str("==> Explaining head [") + label + py::str("]:"));
                lines.append(py::str(item(res, 2)) + py::str("\n"));
            }
            size_t best = best_of(scores);
            // A failure code or a score of 0 is reported as 0, while the leaf reached under the
            // best head is still returned. With head scores {0.2, 0.7, 0.7} the second head wins
            // and 0.7 is reported; with negative codes alone the largest code picks the head and
            // the score is 0.
            py::object best_score = py::int_(0);
            if (scores[best] > 0) best_score = raw_scores[best];
            py::object leaf = leaves[best];
            lines.append(py::str("Selected head: [") + labels[best] + py::str("]"));
            lines.append(py::str("Selected leaf: [") + py::str(item(leaf, 0)) + py::str(".") +
                         py::str(idx_str(item(leaf, 1))) + py::str("]"));
            lines.append(py::str("Best score: ") + py::str(best_score));
            lines.append("---------- Explanation End ----------");
            return py::make_tuple(best_score, leaf, py::str("\n").attr("join")(lines));
        });
}

// Descends greedily: the children of the node are scored and the method calls itself on the best
// one until it meets a node without children. The result is the score of that last node, its
// address, and the text of the whole way down. A parent that scored higher than the leaf below it
// does not change the result.
qm::Fn p_explain_node() {
    return qm::Fn(
        "_explain_node",
        {P("self"), P("node_level").typed("int"), P("node_idx").typed("int"),
         P("X").ann("np.ndarray"), P("model_scoring_function").ann(kScoringFn),
         P("precomputed_score").ann("Union[float, int]").none()},
        [](qm::Args& a) -> py::object {
            py::handle s = a.self();
            long level = a[1].cast<long>();
            long idx = a[2].cast<long>();
            py::object score_model = s.attr("_score_model");
            py::object score_str = s.attr("_score_str");
            py::str first = py::str(indent(level) + "chosen node [" + std::to_string(level) + ".") +
                            py::str(s.attr("_node_idx_str")(a[2])) + py::str("]: ");
            py::tuple here = py::make_tuple(level, idx);
            // A negative index stands for the buffer node, whatever the level is. It has no
            // children to descend into, so its own score is the answer and the address is handed
            // back as it came.
            if (idx < 0) {
                py::object buffer_node = s.attr("buffer_node");
                if (!truthy(buffer_node))
                    qm::raise(PyExc_ValueError, "Buffer present but buffer node could not be provided");
                py::object r = score_model(a[3], buffer_node, a[4]);
                return py::make_tuple(item(r, 0), here,
                                      first + py::str(score_str(item(r, 0), item(r, 1))) +
                                          py::str(" (buffer)"));
            }
            py::object node = s.attr("_get_node")(a[1], a[2], true);
            // Made a list because it is measured here and walked by position below. The numbering
            // is root-first, as in the address passed in.
            py::list children = builtins().attr("list")(
                s.attr("get_children")(a[1], a[2], py::arg("root_zero") = true));
            // The end of the descent. The node is scored here even when the caller passed a score
            // along, so the text carries the error detail that comes with a fresh evaluation.
            if (py::len(children) == 0) {
                py::object r = score_model(a[3], node, a[4]);
                return py::make_tuple(item(r, 0), here,
                                      first + py::str(score_str(item(r, 0), item(r, 1))) +
                                          py::str(" (leaf)"));
            }
            // The parent has already scored this node to choose it, and passing that score saves a
            // second call of the callback for an inner node. The error detail is not passed along,
            // so `err` stays None in that case; the parent's "evaluating node" text already holds
            // it.
            py::object score = a.get(5), err = py::none();
            if (score.is_none()) {
                py::object r = score_model(a[3], node, a[4]);
                score = item(r, 0);
                err = item(r, 1);
            }
            py::str block = first + py::str(score_str(score, err));
            long child_level = level + 1;
            long k = s.attr("leaf_factor").cast<long>();
            std::vector<double> scores;
            std::vector<py::object> raw;
            std::vector<long> child_idx;
            for (size_t p = 0; p < children.size(); ++p) {
                // Children of node `idx` fill `leaf_factor` consecutive places one level down.
                // With a factor of 2, node 3 has children 6 and 7: 0 + 3 * 2 and 1 + 3 * 2. This
                // counts on `get_children` listing them from the first place on.
                long ci = static_cast<long>(p) + idx * k;
                py::object child = s.attr("_get_node")(child_level, ci, true);
                py::object r = score_model(a[3], child, a[4]);
                block = block + py::str("\n" + indent(child_level) + "evaluating node [" +
                                        std::to_string(child_level) + "." + std::to_string(ci) +
                                        "]: ") +
                        py::str(score_str(item(r, 0), item(r, 1)));
                raw.push_back(item(r, 0));
                scores.push_back(as_double(item(r, 0)));
                child_idx.push_back(ci);
            }
            // Equal scores go to the leftmost child. Negative failure codes lose to a real score,
            // but when every child fails the descent still goes on, into the child with the
            // largest code.
            size_t best = best_of(scores);
            py::object down =
                s.attr("_explain_node")(child_level, child_idx[best], a[3], a[4], raw[best]);
            block = block + py::str("\n") + py::str(item(down, 2));
            return py::make_tuple(item(down, 0), item(down, 1), block);
        });
}

// Gives a pair for one node: the callback's value and None, or a failure code and a detail text.
// Failures are returned rather than raised so that one bad node does not end an explanation that
// compares many.
Static p_score_model() {
    return {qm::Fn("_score_model",
                   {P("X").ann("np.ndarray"), P("node").ann("Node"),
                    P("model_scoring_function").ann(kScoringFn)},
                   [](qm::Args& a) -> py::object {
                       py::object model = a[1].attr("model");
                       if (model.is_none())
                           return py::make_tuple(fail_code("train_model_absent"),
                                                 a[1].attr("model_err"));
                       py::object result;
                       // Both the callback and the comparisons of its value run inside the guard,
                       // so a value that cannot be compared with a number is reported like a
                       // callback that raised. The bounds 0 and 1 themselves are accepted.
                       qm::PyError e = qm::python_error([&] {
                           py::object v = a[2](a[0], model);
                           if (cmp(v, py::int_(0), Py_LT))
                               result = py::make_tuple(fail_code("function_score_too_low"),
                                                       py::str(v));
                           else if (cmp(v, py::int_(1), Py_GT))
                               result = py::make_tuple(fail_code("function_score_too_high"),
                                                       py::str(v));
                           else {
                               // A score that is not a number fails like a failed call.
                               py::object differs = py::reinterpret_steal<py::object>(
                                   PyObject_RichCompare(v.ptr(), v.ptr(), Py_NE));
                               // NaN is neither below 0 nor above 1, so it gets past both range
                               // checks; it is recognised by being unequal to itself. An error in
                               // this comparison is raised into the guard around it.
                               if (!differs) qm::throw_pending();
                               if (truthy(differs))
                                   result = py::make_tuple(fail_code("function_call_failed"),
                                                           py::str(v));
                               else
                                   result = py::make_tuple(v, py::none());
                           }
                       });
                       if (!e) return result;
                       // Interrupts and exit requests are not scoring failures.
                       if (!e.matches(PyExc_Exception)) e.rethrow();
                       return py::make_tuple(fail_code("function_call_failed"),
                                             py::str(e.value()));
                   })
                .ret("Tuple[float, Any]")};
}

Static p_score_str() {
    return {qm::Fn("_score_str", {P("score").ann("float").chk(qm::Check::FloatConv),
                                  P("e_str").typed("str").none()},
                   [](qm::Args& a) -> py::object {
                       double score = PyFloat_AsDouble(a[0].ptr());
                       // The sign alone separates the two forms: a value below 0 is looked up as a
                       // failure code, with the detail text appended when there is one, and the
                       // rest is printed as a score.
                       if (score < 0) {
                           py::object msg = qm::g("ScoringFailCodes")
                                                .attr("code_to_message")
                                                .attr("get")(static_cast<long>(score));
                           py::str text = py::str(msg);
                           if (!a.is_none(1)) text = text + py::str(": ") + py::str(a[1]);
                           return std::move(text);
                       }
                       // The original object is printed, not the double, so the text shows the
                       // callback's own value and type.
                       return py::str("score=") + py::repr(a[0]);
                   })
                .ret("str")};
}

// ---------------------------------------------------------------- random samples of node data

qm::Fn m_get_chunk_data_for_nodes() {
    // Collects the random-sample rows below one node in one of three ways: the buffer's sample as
    // it is, a further random draw from the leaves when the percentage is below 1, or the complete
    // samples of the leaves otherwise. Each way ends in a `Dataset`, which is asserted before the
    // return.
    return qm::Fn(
               "get_chunk_data_for_nodes",
               {P("self"), P("init_level").typed("int"), P("init_index").typed("int"),
                P("n_features_out").typed("int").none(),
                P("random_sample_percentage").typed("float").none()},
               [](qm::Args& a) -> py::object {
                   py::handle s = a.self();
                   py::object n_features = a.get(3);
                   // 0 is treated like None and falls back to the tree's number. That number may
                   // itself be None, but if present it must be exactly an int, as the argument
                   // would have to be.
                   if (!truthy(n_features)) {
                       n_features = s.attr("n_features");
                       if (!n_features.is_none() && !PyLong_CheckExact(n_features.ptr()))
                           qm::raise_arg_type("n_features_out", "int", n_features);
                   }
                   py::object result;
                   long level = a[1].cast<long>();
                   // For the buffer neither the index nor the percentage is read, and the rows
                   // come straight from the data manager.
                   if (level == -1) {
                       py::object buffer_node = s.attr("buffer_node");
                       if (buffer_node.is_none())
                           qm::raise(PyExc_ValueError, "The tree has no buffer node");
                       py::object ids = buffer_node.attr("random_sample_indexes");
                       // A buffer without a sample asks for an empty id array of integer type, so
                       // the lookup runs as usual and finds no rows.
                       if (ids.is_none())
                           ids = np().attr("zeros")(0, py::arg("dtype") = np().attr("int64"));
                       result = s.attr("data_manager").attr("get_by_index")(ids);
                   } else {
                       py::object leaves = s.attr("get_node_corresponding_leaves")(a[1], a[2]);
                       py::object pct = a.get(4);
                       // The share is worked out for this one node, so its address goes in as two
                       // lists of length one.
                       if (pct.is_none()) {
                           py::list levels, indexes;
                           levels.append(a[1]);
                           indexes.append(a[2]);
                           pct = s.attr("get_random_sample_percentage")(n_features, levels, indexes);
                           if (!PyFloat_CheckExact(pct.ptr()))
                               qm::raise_arg_type("random_sample_percentage", "float", pct);
                       }
                       // NaN compares false with 1, so without this check it would quietly select
                       // the branch that returns the complete samples.
                       if (std::isnan(PyFloat_AsDouble(pct.ptr())))
                           qm::raise(PyExc_ValueError,
                                     "random_sample_percentage must be a number, got nan");
                       // The share can exceed 1 when more rows fit than the leaves hold. With room
                       // for 500 rows and 2000 sampled ones it is 0.25 and a draw is made; with
                       // room for 3000 it is 1.5 and the rows are taken in full. A share of 0 or
                       // less is refused by `_get_random_sample`.
                       if (cmp(pct, py::int_(1), Py_LT)) {
                           result = s.attr("_get_random_sample")(leaves, pct);
                       } else {
                           py::list parts;
                           for (py::handle leaf : leaves) {
                               py::object ids = leaf.attr("random_sample_indexes");
                               if (!ids.is_none()) parts.append(asarray(ids));
                           }
                           // `np.concatenate` raises on an empty list, so leaves without samples
                           // need the typed empty array instead.
                           py::object ids =
                               py::len(parts)
                                   ? py::object(np().attr("concatenate")(parts))
                                   : py::object(np().attr("zeros")(0, py::arg("dtype") = np().attr("int64")));
                           result = s.attr("_get_by_index")(ids);
                       }
                   }
                   if (!is_instance(result, qm::g("Dataset"))) qm::raise_bare(PyExc_AssertionError);
                   return result;
               })
        .ret("Dataset");
}

// Divides the batch size that fits, as `evaluate_max_batch_size` gives it, by the number of
// sampled rows under the given nodes. The result is a fraction of 1 and is not capped, which
// `get_chunk_data_for_nodes` relies on to tell "all of it fits" from "draw a part".
qm::Fn m_get_random_sample_percentage() {
    return qm::Fn("get_random_sample_percentage",
                  {P("self"), P("n_features_out").ann("int"),
                   P("validation_nodes_levels").ann("list"),
                   P("validation_nodes_indexes").ann("list")},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      py::object n_features = a.get(1);
                      if (!truthy(n_features)) n_features = s.attr("n_features");
                      // The element type affects how many rows fit; float32 is assumed when the
                      // coreset parameters are missing or name none.
                      py::object dtype = py::str("float32");
                      py::object params = s.attr("coreset_params");
                      if (truthy(params)) dtype = params.attr("get")("dtype", "float32");
                      py::object fit = qm::g("evaluate_max_batch_size")(
                          n_features, py::arg("available") = true, py::arg("dtype") = dtype);
                      py::list leaves = leaves_of(s, a[2], a[3]);
                      py::object total = s.attr("_total_chunk_data_size")(leaves);
                      // No sampled rows means nothing to divide by. The answer 1.0 sends the
                      // caller to the branch that takes everything, which then yields an empty
                      // batch.
                      if (!truthy(total)) return py::float_(1.0);
                      return py::float_(as_double(fit) / as_double(total));
                  })
        .ret("float");
}

// Maps a root-first address to a run of leaves in `tree[0]`, without walking the levels between. A
// node stands above leaf_factor to the power (levels - level - 1) leaves, and its index counts
// such groups. With 4 levels and a factor of 2, node 1 of level 1 has a group of 4 and gets leaves
// 4 to 7.
qm::Fn m_get_node_corresponding_leaves() {
    return qm::Fn("get_node_corresponding_leaves", {P("self"), P("level"), P("index")},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      py::object levels = s.attr("tree");
                      long n = static_cast<long>(py::len(levels));
                      long level = a[1].cast<long>();
                      if (level < 0)
                          qm::raise(PyExc_IndexError, "Negative level: " + std::to_string(level));
                      // A level beyond the last would give a negative exponent and so a fractional
                      // group size, which cannot bound a slice.
                      if (level >= n)
                          qm::raise(PyExc_IndexError, "Level " + std::to_string(level) +
                                                          " is outside the tree");
                      py::object group = builtins().attr("pow")(s.attr("leaf_factor"),
                                                                py::int_(n - level - 1));
                      py::object start = group * a[2];
                      py::object stop = group * (a[2] + py::int_(1));
                      // A Python slice stops at the end of the list, so a node over an unfinished
                      // group gets just the leaves that exist.
                      return builtins().attr("list")(
                          item(item(levels, 0), builtins().attr("slice")(start, stop)));
                  });
}

// Sums the lengths of the leaves' random samples. Leaves without a sample add nothing, and a leaf
// listed twice is counted twice.
Static p_total_chunk_data_size() {
    return {qm::Fn("_total_chunk_data_size", {P("leaves")}, [](qm::Args& a) -> py::object {
        long total = 0;
        for (py::handle leaf : a[0]) {
            py::object ids = leaf.attr("random_sample_indexes");
            if (!ids.is_none()) total += static_cast<long>(py::len(ids));
        }
        return py::int_(total);
    })};
}

// Draws the same share from each leaf separately and without replacement, so the sample stays
// spread over the leaves. Leaves without a stored sample are passed over.
qm::Fn p_get_random_sample() {
    return qm::Fn(
        "_get_random_sample", {P("self"), P("leaves"), P("leaf_sample_percentage")},
        [](qm::Args& a) -> py::object {
            py::handle s = a.self();
            py::object pct = a.get(2);
            // Written as the negation of "between 0 and 1" so that NaN, for which both comparisons
            // are false, is refused as well.
            if (!(cmp(py::int_(0), pct, Py_LT) && cmp(pct, py::int_(1), Py_LT)))
                qm::raise(PyExc_ValueError,
                          "leaf_sample_percentage must be a float between 0 and 1 (0 and 1 are "
                          "excluded). The provided value was " +
                              py::str(pct).cast<std::string>() + ".");
            py::object np_ = np();
            // The generator is created without a seed, so repeated calls draw different rows.
            py::object rng = np_.attr("random").attr("default_rng")();
            py::object to_int = builtins().attr("int");
            py::list parts;
            for (py::handle leaf : a[1]) {
                py::object ids = leaf.attr("random_sample_indexes");
                if (ids.is_none()) continue;
                // `int` cuts the fraction off: a share of 0.3 takes 2 of 9 rows (2.7) and none of
                // 3 rows (0.9). Small leaves can thus contribute nothing, and the draw as a whole
                // may be empty.
                py::object count = to_int(pct * py::int_(py::len(ids)));
                // The rows are taken without replacement, so no position is drawn twice. With
                // `shuffle` off their order is not random, and a caller that needs a random order
                // has to mix them itself.
                py::object drawn = rng.attr("choice")(ids, py::arg("size") = count,
                                                      py::arg("replace") = false,
                                                      py::arg("shuffle") = false);
                if (nelem(drawn) > 0) parts.append(drawn);
            }
            if (py::len(parts) > 0)
                return s.attr("_get_by_index")(np_.attr("asarray")(np_.attr("concatenate")(parts)));
            // Nothing drawn: an empty batch as wide as the data.
            py::object X = np_.attr("zeros")(py::make_tuple(0, feature_count(s)));
            return qm::g("Dataset")(
                py::arg("ind") = np_.attr("zeros")(0, py::arg("dtype") = np_.attr("int64")),
                py::arg("X") = X, py::arg("y") = np_.attr("zeros")(0));
        });
}

}  // namespace tree
