// CoresetTree queries: coreset retrieval, sequence ranges, cleaning samples, seen samples.
#include <limits>
#include <vector>

#include "tree_arrays.hpp"
#include "tree_members.hpp"

using qm::P;

namespace tree {
namespace {

using namespace ta;

// The explicit type matters for the default length 0: NumPy's own default is float, which cannot
// index an array and would turn joined indexes into floats.
py::object int_array(long n = 0) {
    return np().attr("zeros")(n, py::arg("dtype") = np().attr("int64"));
}

// The level list in reverse (root level first).
py::object root_first(py::handle self) {
    // The tree list starts with the leaves, so a step of -1 puts the root at level 0. The result
    // is a new list, but the nodes in it are the same objects.
    return item(self.attr("tree"), builtins().attr("slice")(py::none(), py::none(), -1));
}

// Python's division keeps fractions for integers, so 1 by 4 gives 0.25. The callers in this file
// test the divisor for zero first.
py::object truediv(py::handle a, py::handle b) {
    return py::module_::import("operator").attr("truediv")(a, b);
}

// Sum of n_represents counts (a number, or the values of a per-class map).
py::object total_of(py::handle n_rep) {
    // Counts {0: 30, 1: 10} give 40.
    if (PyDict_Check(n_rep.ptr())) return builtins().attr("sum")(n_rep.attr("values")());
    return py::reinterpret_borrow<py::object>(n_rep);
}

// Any iterable of sample indexes as an array.
py::object index_array(py::handle values) {
    // Sets, ranges without array support and generators go to the branch below, because NumPy
    // would wrap a set or a generator as one single object. A generator can be walked only once,
    // so the caller has to keep the array.
    if (py::hasattr(values, "__array__") || PyList_Check(values.ptr()) || PyTuple_Check(values.ptr()))
        return asarray(values).attr("ravel")();
    return asarray(builtins().attr("list")(values));
}

// The left side becomes an array first, so the comparison runs element by element and yields a
// mask instead of a single answer.
py::object eq(py::handle a, py::handle b) {
    return py::module_::import("operator").attr("eq")(asarray(a), b);
}

// The seen store followed by `ids`, in a type that holds both exactly: an empty side takes the
// other's type, and int64 with uint64 stay integers (NumPy's promotion would make them floats,
// and ids of 2**53 and above would round onto their neighbours).
py::object seen_join(py::handle store, py::handle ids) {
    py::object np_ = np();
    py::object S = asarray(store).attr("ravel")();
    py::object I = asarray(ids).attr("ravel")();
    // The copy keeps the store from sharing memory with the array the caller goes on using.
    if (nelem(S) == 0) return np_.attr("array")(I, py::arg("copy") = true);
    if (nelem(I) == 0) return np_.attr("array")(S, py::arg("copy") = true);
    char ks = kind(S), ki = kind(I);
    bool ints = (ks == 'i' || ks == 'u') && (ki == 'i' || ki == 'u');
    // Two integer types promote to a float only when a signed one meets uint64, so kind "f" is a
    // reliable sign of that case.
    if (ints && py::str(np_.attr("result_type")(S, I).attr("kind")).cast<std::string>() == "f") {
        // Exactly one side is unsigned here, so the other is the signed one.
        py::object u = ks == 'u' ? S : I;
        py::object i = ks == 'u' ? I : S;
        py::object to;
        // An unsigned side that stays within int64 takes int64. Otherwise the signed side has to
        // be free of negatives to take uint64. With -1 beside 2**63 neither type fits, and Python
        // integers in an object array hold both.
        if (cmp(u.attr("max")(), py::int_(std::numeric_limits<int64_t>::max()), Py_LE))
            to = np_.attr("int64");
        else if (cmp(i.attr("min")(), py::int_(0), Py_GE))
            to = np_.attr("uint64");
        else
            to = builtins().attr("object");
        S = S.attr("astype")(to);
        I = I.attr("astype")(to);
    }
    // The order is store first, then ids, and duplicates are kept; a caller that wants distinct
    // values has to reduce them itself.
    return np_.attr("concatenate")(py::make_tuple(S, I));
}

// Unpacks exactly two items, as `a, b = value` does.
std::pair<py::object, py::object> two(py::handle value) {
    // The value may be any iterable, and it is read to its end before the count is checked.
    py::tuple t = builtins().attr("tuple")(value);
    if (t.size() > 2)
        qm::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (t.size() < 2)
        qm::raise(PyExc_ValueError,
                  "not enough values to unpack (expected 2, got " + std::to_string(t.size()) + ")");
    return {t[0], t[1]};
}

// Date part of a sequence value for the debug lines.
py::object date_part(py::handle v) {
    if (py::hasattr(v, "date")) {
        // On some objects date is a plain attribute, so it is called only when it can be. Sequence
        // values without a date, such as integers, are returned as they are.
        py::object d = v.attr("date");
        if (PyCallable_Check(d.ptr())) return d();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Carries the same keys as a filled get_coreset result. X has zero rows but the full number of
// feature columns, so code that reads its width still works.
py::dict empty_coreset(py::handle self) {
    py::object np_ = np();
    py::dict res;
    long n_cols = static_cast<long>(py::len(self.attr("data_manager").attr("features_cols")));
    res["ind"] = np_.attr("array")(py::list(), py::arg("dtype") = np_.attr("int32"));
    res["X"] = np_.attr("zeros")(py::make_tuple(0, n_cols));
    res["y"] = empty();
    res["w"] = empty();
    res["n_represents"] = self.attr("_init_n_represents")();
    res["props"] = empty();
    return res;
}

// Prints one line per entry of `due`, which maps (level, index) to a node's counts. node_pct is
// the share the counts promise, and node_pct_actual is the share of the final distinct indexes
// that the node really holds.
void print_verbose_nodes(py::handle self, long level, py::handle due, py::handle res,
                         py::handle levels) {
    py::object np_ = np();
    py::object ind = res["ind"];
    qm::print(qm::format("------> final coreset size: {}", py::len(ind)));
    py::object c_final = qm::g("unique")(asarray(ind));
    bool classification = truthy(self.attr("is_classification"));
    py::object n_rep_sum = classification ? py::object(py::dict()) : py::object(py::int_(0));
    py::object add = self.attr("_add_n_represents");
    // The grand total is needed before the first share can be printed, hence a separate pass. Two
    // nodes that represent 30 and 10 samples get 0.75 and 0.25.
    for (auto kv : py::reinterpret_borrow<py::dict>(due)) n_rep_sum = add(n_rep_sum, kv.second);
    py::object sum_total = total_of(n_rep_sum);
    for (auto kv : py::reinterpret_borrow<py::dict>(due)) {
        py::object access_level = item(kv.first, 0);
        py::object access_idx = item(kv.first, 1);
        py::object n_rep = py::reinterpret_borrow<py::object>(kv.second);
        // Sorting the classes only gives the printed counts a steady order.
        if (classification && PyDict_Check(n_rep.ptr())) {
            py::list classes = builtins().attr("sorted")(n_rep);
            py::dict ordered;
            for (py::handle c : classes) ordered[c] = item(n_rep, c);
            n_rep = ordered;
        }
        // Counts that sum to zero give a share of zero.
        double node_pct = 0.0;
        if (truthy(sum_total)) node_pct = truediv(total_of(n_rep), sum_total).cast<double>();
        py::object c_node = int_array();
        // A negative index marks the buffer, which has no slot in a level. Its indexes come from
        // the chunk layer's buffer when it holds one, else from buffer_node; without either the
        // node counts as empty.
        if (cmp(access_idx, py::int_(0), Py_GE)) {
            c_node = item(item(levels, access_level), access_idx).attr("indexes");
        } else {
            py::object layer = self.attr("blockfeed");
            py::object buffer_node = self.attr("buffer_node");
            if (!layer.is_none() && truthy(layer.attr("has_buffer")()))
                c_node = item(layer.attr("get_buffer")(), 0);
            else if (!buffer_node.is_none())
                c_node = buffer_node.attr("indexes");
        }
        // intersect1d is told that both sides are unique, so duplicates have to be removed here or
        // they would be counted as matches.
        c_node = qm::g("unique")(asarray(c_node));
        long n_intersect = static_cast<long>(py::len(np_.attr("intersect1d")(c_final, c_node, py::arg("assume_unique") = true)));
        long n_final = static_cast<long>(py::len(c_final));
        double actual = n_final ? static_cast<double>(n_intersect) / n_final : 0.0;
        qm::print(qm::format(
            "------> level={} ---node[{},{}]: n_rep={} node_pct={:.5f} node_pct_actual={:.5f} "
            "(len(c_intersect)={} len(c_node)={} len(c_final)={})",
            level, access_level, access_idx, n_rep, node_pct, actual, n_intersect,
            py::len(c_node), n_final));
    }
}

// Class of every target as a code into `classes` (-1: no class), for the importance kernel.
py::array_t<int64_t> class_codes(py::handle targets, py::handle classes) {
    // A code is the position within `classes`. With classes [3, 7] the targets [7, 3, 9] become
    // [1, 0, -1], and a missing target gets -1 as well.
    py::object pd = qm::g("pd");
    py::object codes = pd.attr("Categorical")(asarray(targets).attr("ravel")(),
                                              py::arg("categories") = classes)
                           .attr("codes");
    return qm::as_i64(codes);
}

// Importance: each sensitivity divided by the largest one of its class.
py::object normalize_importance(py::handle targets, py::handle sensitivities) {
    // Sensitivities [2, 4, 5] with targets a, a, b become [0.5, 1, 1]. Missing and infinite
    // targets are left out of the class list, so class_codes gives them -1.
    py::object np_ = np();
    py::object classes = qm::g("unique")(qm::g("filter_missing_and_inf")(asarray(targets)));
    auto s = qm::as_f64(np_.attr("asarray")(sensitivities).attr("ravel")());
    auto codes = class_codes(targets, classes);
    const int64_t n = s.size();
    // The kernel reads n entries through raw pointers, so a shorter code array would be read past
    // its end.
    if (codes.size() != n)
        qm::raise(PyExc_ValueError, "targets and sensitivities must have the same length");
    const int64_t k = static_cast<int64_t>(py::len(classes));
    py::array_t<double> out(n);
    // Pointers are taken while the Python lock is held. The part that runs without the lock works
    // on raw memory alone, and the three arrays stay alive in this frame meanwhile.
    const int64_t* pc = codes.data();
    const double* ps = s.data();
    double* po = out.mutable_data();
    bool ok;
    qm::without_gil([&] {
        ok = qk::normalize_by_class(pc, ps, n, k, po);
    });
    // The kernel's verdict is carried out of the unlocked part, because a Python exception may be
    // raised only with the lock held.
    if (!ok) qm::raise(PyExc_ValueError, "class code out of range");
    return std::move(out);
}

// Positions of the first occurrence of every distinct value, by ascending value.
py::object first_positions(py::handle values) {
    // For [7, 3, 7, 5] the result is [1, 3, 0]: value 3 sits at position 1, 5 at 3, and 7 first at
    // 0.
    py::object v = asarray(values);
    char k = kind(v);
    // Types other than integers use NumPy's unique, whose second result is the same list of first
    // positions.
    if (k != 'i' && k != 'u')
        return item(np().attr("unique")(v, py::arg("return_index") = true), 1);
    auto a = qm::as_i64(v);
    const int64_t n = a.size();
    // There can be at most n distinct values, so the output is allocated for n and cut to the m
    // positions found.
    py::array_t<int64_t> pos(n);
    const int64_t* pa = a.data();
    int64_t* pp = pos.mutable_data();
    int64_t m;
    qm::without_gil([&] {
        m = qk::first_positions_sorted(pa, n, pp);
    });
    return item(pos, builtins().attr("slice")(0, m));
}

// One call of get_cleaning_samples.
struct Cleaning {
    // A borrowed handle without a reference of its own: the struct must not outlive the call whose
    // arguments keep the tree alive.
    py::handle self;
    // Options the caller left out are None. size and class_size are quotas, while ignore and
    // select_from have already been turned into arrays.
    py::object size, class_size, classes, sample_all, ignore, select_from, select_fn;
    bool ignore_seen = true;
    bool buffer_tree = false;
    bool classification = false;
    py::object buffer;  // the chunk layer's buffer in buffer-only mode
    // Pilot values the node coresets kept for their selected samples (loss of each sample's
    // target, gradient norm and hessian, from models that did not see the sample), by sample
    // index; `scored` turns false at the first node that keeps none.
    py::list score_ids, score_vals;
    bool scored = true;

    // Records a node's pilot values beside its indexes. One node without usable values switches
    // scoring off for the rest of the call, because a ranking needs them for the whole pool.
    void note_scores(py::handle node, py::object ind) {
        if (!scored) return;
        py::object coreset = node.attr("coreset");
        py::object sc = py::none();
        if (!coreset.is_none() && py::hasattr(coreset, "get_pilot_selected"))
            sc = coreset.attr("get_pilot_selected")();
        // Three values per index are expected; any other amount could not be matched to the
        // samples.
        if (sc.is_none() || nelem(sc) != 3 * nelem(ind)) {
            scored = false;
            return;
        }
        // Both lists grow together, so after joining, column j of the values belongs to id j.
        score_ids.append(ind);
        score_vals.append(asarray(sc));
    }

    // The kept pilot values of `ind` as a (3, n) array; None when a candidate has none.
    py::object pilot_of(py::object ind) {
        // Looks each candidate up through a sorted copy of the ids. With ids [9, 4] and candidate
        // 4, the sort order is [1, 0], the match is at sorted position 0, and order[0] = 1 names
        // the column to take.
        if (!scored || buffer_tree || py::len(score_ids) == 0) return py::none();
        py::object np_ = np();
        py::object ids = concat(score_ids);
        py::object vals = np_.attr("concatenate")(score_vals, py::arg("axis") = 1);
        // An id may be recorded twice, once from a leaf and once from a higher level. The stable
        // sort makes the search land on the entry recorded first.
        py::object order = np_.attr("argsort")(ids, py::arg("kind") = "stable");
        py::object sorted = item(ids, order);
        ind = asarray(ind);
        if (nelem(ind) == 0) return py::none();
        // searchsorted returns the length for a candidate above the largest id. Clamping keeps the
        // lookup in range, and the equality test below then exposes the mismatch.
        py::object at = np_.attr("minimum")(np_.attr("searchsorted")(sorted, ind),
                                            nelem(sorted) - 1);
        // All or nothing: one candidate without stored values gives None, and the coreset is then
        // built without any.
        if (!truthy(np_.attr("array_equal")(item(sorted, at), ind))) return py::none();
        return item(vals, py::make_tuple(builtins().attr("slice")(py::none()), item(order, at)));
    }

    // The fresh coreset that ranks the pool: it takes the pool rows' kept pilot values when
    // every row has them, so each row is scored by a model that did not see it.
    py::object fresh_coreset(py::object ind) {
        // `ind` must already be in the final row order of the pool, since the kept values are
        // matched to rows by position. A coreset type without use_pilot_rows is returned plain.
        py::object coreset = self.attr("_init_coreset")();
        py::object kept = pilot_of(ind);
        if (!kept.is_none() && py::hasattr(coreset, "use_pilot_rows"))
            coreset.attr("use_pilot_rows")(kept);
        return coreset;
    }

    // The buffer is read by position for indexes (0) and features (1), and by attribute name for
    // targets and properties.
    py::object buffer_field(long i) { return item(buffer, i); }

    py::object buffer_targets() {
        // An empty array stands in for None, so callers can test the number of elements alone.
        py::object y = buffer.attr("y");
        return y.is_none() ? empty() : y;
    }

    // Candidate rows in buffer-only mode: the buffer rows of the candidates, in buffer order.
    py::tuple buffer_rows(py::object ind, py::object y) {
        py::object b_ind = buffer_field(0);
        py::tuple keys = py::make_tuple(b_ind);
        // A mask returns rows in buffer order, so the candidates are first aligned to that order.
        // With buffer indexes [10, 11, 12] and candidates [12, 10], the result is [10, 12] beside
        // the mask [true, false, true]. The targets handed back are read from the buffer, not from
        // `y`.
        bool with_y = nelem(y) > 0;
        py::tuple arrays = with_y ? py::tuple(py::make_tuple(ind, y)) : py::tuple(py::make_tuple(ind));
        py::object aligned = item(qm::g("align_arrays_by_key")(keys, arrays), 1);
        ind = item(aligned, 0);
        py::object mask = isin(b_ind, ind);
        py::object X = rows(buffer_field(1), mask);
        // A buffer without targets gives none.
        py::object b_y = buffer_targets();
        py::object targets = nelem(b_y) > 0 ? rows(b_y, mask) : empty();
        py::object props = buffer.attr("props");
        props = props.is_none() ? py::object(py::none()) : rows(props, mask);
        return py::make_tuple(ind, X, targets, props);
    }

    // Narrows candidates by the caller's filters; None when nothing is left.
    py::object apply_filters(py::object ind, py::object y) {
        // The result is (ind, X, y, props). X and props stay empty unless a selection function is
        // given, because only that function needs the rows; the caller then loads them once for
        // the final pool.
        ind = asarray(ind);
        y = y.is_none() ? empty() : asarray(y);
        // The mask has one entry per index, so it must not be applied to an empty target array.
        auto keep = [&](py::object mask) {
            ind = item(ind, mask);
            if (nelem(y) > 0) y = item(y, mask);
        };
        // The class filter needs targets; candidates without any are left as they are.
        if (PyList_Check(classes.ptr()) && py::len(classes) > 0 && nelem(y) > 0) {
            // The mask is computed before either array is cut, so both lose the same rows.
            py::object mask = isin(y, classes);
            ind = item(ind, mask);
            y = item(y, mask);
        }
        if (!select_from.is_none()) keep(isin(ind, select_from));
        if (!ignore.is_none()) keep(logical_not(isin(ind, ignore)));
        if (nelem(ind) == 0) return py::none();
        // The store is written only at the end of the call, so each level is tested against the
        // same set of seen samples.
        if (ignore_seen) keep(logical_not(isin(ind, self.attr("seen_cleaning_samples"))));
        if (nelem(ind) == 0) return py::none();
        if (!truthy(select_fn)) return py::make_tuple(ind, empty(), y, empty());

        py::object X, props;
        if (buffer_tree) {
            py::tuple r = buffer_rows(ind, y);
            ind = r[0];
            X = r[1];
            y = r[2];
            props = r[3];
        } else {
            // The index array is replaced by the dataset's own, which keeps all four arrays lined
            // up row by row.
            py::object ds = self.attr("get_by_index")(ind, py::arg("with_props") = true);
            ind = ds.attr("ind");
            X = ds.attr("X");
            y = ds.attr("y");
            if (y.is_none()) y = empty();
            props = ds.attr("props");
        }
        // The function returns sample indexes, not a mask. None or an empty answer means that
        // nothing was chosen.
        py::object chosen = select_fn(ind, X, y, props);
        if (chosen.is_none()) return py::none();
        // An empty choice has to pass this check, as the next line deals with it; the default
        // minimum of one sample would raise instead.
        chosen = qm::g("check_array")(chosen, py::arg("ensure_2d") = false,
                                      py::arg("ensure_min_samples") = 0);
        if (nelem(chosen) == 0) return py::none();
        // Rows keep the order of `ind`, whatever the order of the answer, and indexes that were
        // not candidates have no effect.
        py::object mask = isin(ind, chosen);
        ind = item(ind, mask);
        X = rows(X, mask);
        if (nelem(y) > 0) y = item(y, mask);
        if (!props.is_none() && nrows(props) > 0) props = rows(props, mask);
        return py::make_tuple(ind, X, y, props);
    }

    // Targets of a node's selected samples, lined up with `ind` (its indexes). A tree
    // restored from tree data keeps no targets in its coresets: they come from the stored
    // rows then (None where a row is not stored).
    py::object node_targets(py::handle node, py::object ind) {
        py::object coreset = node.attr("coreset");
        py::object y = coreset.is_none() ? py::object(py::none())
                                         : coreset.attr("get_y_decoded_selected")();
        // Targets are used only when there is one per index; with any other length they could not
        // be paired, and the stored rows are asked instead.
        if (!y.is_none() && nelem(y) == nelem(ind)) return asarray(y);
        if (nelem(ind) == 0) return empty();
        py::object ds = self.attr("get_by_index")(ind);
        py::object got = asarray(ds.attr("ind")), got_y = ds.attr("y");
        if (got_y.is_none() || nelem(got) == 0) return empty();
        py::object np_ = np();
        // With stored ids [8, 5] and wanted [5, 7, 8], the sorted ids are [5, 8], the positions
        // are [0, 1, 1] and found is [true, false, true]. The output is the target of 5, None, and
        // the target of 8.
        py::object order = np_.attr("argsort")(got, py::arg("kind") = "stable");
        py::object sorted = item(got, order);
        // A wanted id above the largest stored one would give a position past the end, so it is
        // clamped and then fails the equality test.
        py::object pos = np_.attr("minimum")(np_.attr("searchsorted")(sorted, ind),
                                             nelem(got) - 1);
        py::object found = np_.attr("equal")(item(sorted, pos), ind);
        py::object out = item(asarray(got_y), item(order, pos));
        if (!truthy(found.attr("all")())) {
            // Only an object array can hold None beside the targets, so the type changes before
            // the gaps are written.
            out = out.attr("astype")("object");
            out[logical_not(found)] = py::none();
        }
        return out;
    }

    // Candidate indexes and targets of one root-first level.
    std::pair<py::object, py::object> gather_level(long level_no, py::handle level,
                                                   py::dict heads) {
        // In buffer-only mode the level makes no difference: the whole buffer is the candidate
        // set.
        if (buffer_tree) return {asarray(buffer_field(0)), buffer_targets()};
        py::dict due;
        // A head is the top of a separate subtree. Heads at this level or nearer the leaves are
        // not covered by nodes above them, so they join the level: at level 1, heads (0, 0) and
        // (2, 4) contribute only (2, 4).
        for (auto kv : heads)
            if (item(kv.first, 0).cast<long>() >= level_no) due[kv.first] = kv.second;
        long i = 0;
        for (py::handle node : level) {
            // The counter also advances over empty slots, so the key stays the node's true
            // position. A head at the same position has the same key and is therefore counted
            // once.
            py::tuple key = py::make_tuple(level_no, i++);
            if (!node.is_none()) due[key] = node;
        }
        py::list inds, ys;
        for (auto kv : due) {
            py::object node = py::reinterpret_borrow<py::object>(kv.second);
            py::object ind = asarray(node.attr("indexes"));
            // Empty nodes are skipped before their scores are noted; otherwise one without pilot
            // values would switch scoring off for the whole call.
            if (nelem(ind) == 0) continue;
            note_scores(node, ind);
            inds.append(ind);
            if (classification) {
                py::object y = node_targets(node, ind);
                if (nelem(y) > 0) ys.append(y);
            }
        }
        // Targets are collected for classification only, so `y` may be empty while `ind` is not.
        py::object ind = py::len(inds) ? concat(inds) : int_array();
        py::object y = py::len(ys) ? concat(ys) : empty();
        return {asarray(ind), asarray(y)};
    }
};

// pool[i] followed by add[i]: an empty pool array is replaced, others are joined.
void add_to_pool(std::vector<py::object>& pool, const std::vector<py::object>& add) {
    // Both vectors hold the same kinds of data in the same order. An empty slot is replaced
    // instead of joined, because NumPy refuses to concatenate a flat empty array with a
    // two-dimensional feature block.
    for (size_t i = 0; i < pool.size(); ++i) {
        if (nelem(pool[i]) == 0) {
            pool[i] = add[i].is_none() ? empty() : add[i];
        } else if (nelem(add[i]) > 0) {
            py::list parts;
            parts.append(pool[i]);
            parts.append(add[i]);
            pool[i] = np().attr("concatenate")(parts);
        }
    }
}

// Uses the same five keys as a filled result, so callers can read either one alike.
py::dict empty_cleaning() {
    py::dict res;
    for (const char* k : {"idx", "X", "y", "props", "importance"}) res[k] = empty();
    return res;
}

}  // namespace

// ---------------------------------------------------------------- coreset retrieval

qm::Fn m_get_coreset() {
    // Level 0 is the root, and higher numbers lie nearer the leaves. The nodes of the level and
    // the heads at or below it are gathered, narrowed by the sequence range if one is given, and
    // their indexes and weights are pooled. The rows are then fetched in one go, and the weights
    // are adjusted last.
    return qm::Fn(
        "get_coreset",
        {P("self"), P("level").typed("int").dflt(py::int_(0)),
         P("verbose").ann("bool").dflt(py::bool_(false)),
         P("inverse_class_weight").ann("bool").dflt(py::bool_(true)),
         P("seq_from").ann("Any").none(), P("seq_to").ann("Any").none(),
         P("purpose").typed("str").none()},
        [](qm::Args& a) -> py::object {
            py::handle s = a.self();
            py::object purpose = a.get(6);
            bool verbose = truthy(a[2]);

            py::object threshold =
                qm::g("QuilmarestConfiguration")().attr("get_param_str")("data_mix_threshold");
            // An unset or empty setting falls back to the default, and float() then accepts text
            // as well as a number.
            if (!truthy(threshold)) threshold = qm::g("DATA_MIX_THRESHOLD_DEFAULT");
            py::object data_mix_threshold = builtins().attr("float")(threshold);

            py::object bounds = s.attr("_transform_seq_params")(a[4], a[5]);
            py::object seq_from = item(bounds, 0), seq_to = item(bounds, 1);

            long level = a[1].cast<long>();
            // A negative level would count from the end of the list and silently pick levels near
            // the leaves. A level that is too high only warns and is lowered: 5 in a tree whose
            // maximum is 2 becomes 2.
            if (level < 0)
                qm::raise(PyExc_IndexError, "Negative level: " + std::to_string(level));
            long max_level = s.attr("get_max_level")().cast<long>();
            if (level > max_level) {
                qm::user_warning(
                    "The requested level does not exist. get_coreset returned samples for the "
                    "maximal available level " +
                    std::to_string(max_level));
                level = max_level;
            }
            py::object levels = root_first(s);
            py::object heads = s.attr("_get_tree_heads")();
            py::dict due;
            for (auto kv : py::reinterpret_borrow<py::dict>(heads))
                if (item(kv.first, 0).cast<long>() >= level) due[kv.first] = kv.second;
            // Decided before the level's own nodes are added: a single head at or below the level
            // means the tree is balanced from there.
            bool perfectly_balanced = py::len(due) == 1;
            py::str balanced = perfectly_balanced ? py::str("True") : py::str("False");
            if (verbose)
                qm::print(qm::format("level={} [heads only] due={} (perfectly_balanced={})", level,
                                     s.attr("_verbose_due")(due), balanced));
            // A tree that holds nothing but a buffer may have no levels at all; the heads found
            // above then have to suffice.
            if (level < static_cast<long>(py::len(levels))) {
                long i = 0;
                for (py::handle node : item(levels, level)) {
                    // A head that is also a node of this level has the same key, so it is
                    // overwritten, not pooled twice.
                    due[py::make_tuple(level, i)] = node.attr("n_represents");
                    ++i;
                }
            }
            if (verbose)
                qm::print(qm::format("level={} [heads + level nodes] due={} (perfectly_balanced={})",
                                     level, s.attr("_verbose_due")(due), balanced));

            py::list selected;
            if (truthy(seq_from) || truthy(seq_to)) {
                py::list seq_params, seq_operators;
                seq_params.append(seq_from);
                seq_params.append(seq_to);
                // False for both ends means that the bounds themselves belong to the range.
                seq_operators.append(py::bool_(false));
                seq_operators.append(py::bool_(false));
                // Walking the dict yields its (level, index) keys, which the range search turns
                // into nodes.
                selected = builtins().attr("list")(s.attr("compute_seq_nodes")(
                    due, seq_params, seq_operators, data_mix_threshold, purpose));
            } else {
                py::object get_node = s.attr("_get_node");
                for (auto kv : due)
                    selected.append(get_node(item(kv.first, 0), item(kv.first, 1), true));
            }

            py::list inds, ws;
            // Both sums start from the neutral count of the tree, a number or a per-class map, and
            // are merged node by node. The first goes into the result, the second only into the
            // weight adjustment.
            py::object pool_n_rep = s.attr("_init_n_represents")();
            py::object pool_orig = s.attr("_init_n_represents")();
            py::object add = s.attr("_add_n_represents");
            for (py::handle node : selected) {
                py::object ind = node.attr("indexes");
                py::object w = node.attr("weights");
                if (nelem(ind) > 0) inds.append(ind);
                if (nelem(w) > 0) ws.append(w);
                pool_n_rep = add(pool_n_rep, node.attr("n_represents"));
                pool_orig = add(pool_orig, node.attr("sum_orig_weights"));
            }
            // Reached when no node was selected or when the selected ones hold no samples, for
            // example with a range that matches nothing.
            if (py::len(inds) == 0) {
                qm::print("Returning empty coreset");
                return empty_coreset(s);
            }
            py::object pool_ind = concat(inds);
            py::object pool_w = py::len(ws) ? concat(ws) : empty();

            if (truthy(s.attr("_QM_DEBUG_MODE"))) {
                py::list positions;
                long total = 0;
                for (py::handle node : selected) {
                    py::dict entry;
                    long n = static_cast<long>(py::len(node.attr("indexes")));
                    entry[s.attr("_where_is_node")(node.attr("node_id"), true)] = py::int_(n);
                    positions.append(entry);
                    total += n;
                }
                qm::print(qm::format("Selected nodes are: {}, Total index sum: {}", positions,
                                     total));
            }

            // Indexes, rows and weights in the result are all taken from this reply, not from the
            // pooled arrays, so that they stay matched to one another.
            py::object fetched =
                s.attr("_get_by_index")(pool_ind, pool_w, py::arg("with_props") = true);
            py::object dataset = item(fetched, 0);
            py::dict res;
            res["ind"] = dataset.attr("ind");
            res["X"] = dataset.attr("X");
            res["y"] = dataset.attr("y");
            res["w"] = item(fetched, 1);
            res["n_represents"] = pool_n_rep;
            res["props"] = dataset.attr("props");

            if (verbose) print_verbose_nodes(s, level, due, res, levels);

            // For "analytics" the pooled weights are returned untouched. Any other purpose, None
            // included, has them adjusted with the original weight sums and the class weights.
            if (!cmp(purpose, py::str("analytics"), Py_EQ)) {
                py::object params = s.attr("coreset_params");
                py::object class_weight = py::none();
                if (truthy(params)) class_weight = params.attr("get")("class_weight");
                res["w"] = qm::g("weight_processing")(
                    py::arg("w") = res["w"], py::arg("sum_orig_weights") = pool_orig,
                    py::arg("y") = res["y"], py::arg("class_weight") = class_weight,
                    py::arg("is_classification") = s.attr("is_classification"),
                    py::arg("inverse_class_weight") = a[3]);
            }
            return std::move(res);
        });
}

qm::Fn p_transform_seq_params() {
    // Without a configured datetime format the bounds pass through unparsed, and only their order
    // is checked.
    return qm::Fn(
        "_transform_seq_params", {P("self"), P("seq_from"), P("seq_to")},
        [](qm::Args& a) -> py::object {
            py::handle s = a.self();
            py::object seq_from = a.get(1), seq_to = a.get(2);
            py::object fmt =
                s.attr("data_manager").attr("data_params_internal").attr("seq_datetime_format");
            if (truthy(fmt)) {
                py::object dt = qm::g("datetime");
                // Both bounds are parsed before either is assigned, so when one fails the two
                // originals are still there for the checks below.
                qm::PyError e = qm::python_error([&] {
                    py::object new_from =
                        truthy(seq_from) ? dt.attr("strptime")(seq_from, fmt) : py::none();
                    py::object new_to =
                        truthy(seq_to) ? dt.attr("strptime")(seq_to, fmt) : py::none();
                    seq_from = new_from;
                    seq_to = new_to;
                });
                if (!e) {
                } else if (e.matches(PyExc_TypeError)) {
                    // strptime raises TypeError for a value that is not text, such as a ready
                    // datetime. That is accepted if both bounds are datetimes or None. A datetime
                    // beside a string is refused, since the two could not be compared later.
                    auto ok = [&](py::handle v) { return v.is_none() || is_instance(v, dt); };
                    if (!(ok(seq_from) && ok(seq_to))) qm::raise_bare(PyExc_ValueError);
                } else if (e.matches(PyExc_ValueError)) {
                    qm::raise(PyExc_ValueError,
                              "When `seq_column` is datetime, `seq_from` and `seq_to` must "
                              "both be either datetime or string in the provided datetime "
                              "format.");
                } else {
                    e.rethrow();
                }
            }
            // An open end needs no comparison, and equal bounds are allowed.
            if (!seq_from.is_none() && !seq_to.is_none() && cmp(seq_from, seq_to, Py_GT))
                qm::raise(PyExc_ValueError,
                          "`seq_to` value must be greater than or equal to `seq_from`.");
            return py::make_tuple(seq_from, seq_to);
        });
}

// ---------------------------------------------------------------- sequence-range selection

qm::Fn m_compute_seq_nodes() {
    // Runs the recursive search, warns when the outcome does not match the range exactly, and
    // returns only the list of nodes.
    return qm::Fn(
        "compute_seq_nodes",
        {P("self"), P("nodes"), P("seq_params"), P("seq_operators"), P("data_mix_threshold"),
         P("purpose").none()},
        [](qm::Args& a) -> py::object {
            py::handle s = a.self();
            py::object result = s.attr("_compute_seq_nodes")(a[1], a[2], a[3], a[4]);
            py::object purpose = a.get(5);
            py::object total = item(result, py::str("total"));
            py::object selected = item(result, py::str("selected"));
            py::object leftout = item(result, py::str("leftout"));
            py::object extra = item(result, py::str("extra"));
            // total differs from selected when a node with some samples outside the range was
            // accepted, and leftout is not zero when one with some samples inside was rejected.
            // Without a purpose no warning is given.
            if (!purpose.is_none() &&
                (!cmp(total, selected, Py_EQ) || !cmp(leftout, py::int_(0), Py_EQ))) {
                // With nothing chosen the shares are reported as zero.
                py::object extra_pct = py::float_(0.0), leftout_pct = py::float_(0.0);
                // Both shares are measured against the count of the chosen nodes: total 200, extra
                // 10 and leftout 20 give 5% and 10%.
                if (truthy(total)) {
                    extra_pct = truediv(extra, total) * py::int_(100);
                    leftout_pct = truediv(leftout, total) * py::int_(100);
                }
                qm::user_warning(py::str(qm::format(
                                     "Performing {} on a Coreset representing {} data instances. "
                                     "{:.2f}% of the included data falls outside of the defined "
                                     "sequences. {:.2f}% of the data was excluded since it was "
                                     "part of chunks including other data. Use `chunk_by=True` "
                                     "for the `seq_column` or adjust the `seq_column` granularity "
                                     "or adjust the `data_mix_threshold` parameter in the config "
                                     "file to control this behavior.",
                                     py::str(purpose), total, extra_pct, leftout_pct))
                                     .cast<std::string>());
            }
            if (truthy(s.attr("_QM_DEBUG_MODE"))) qm::print("FINISHED, returning selected nodes");
            return item(result, py::str("nodes"));
        });
}

// Descends from the given nodes. One fully inside the range is taken whole, one fully outside is
// dropped, and a mixed one is replaced by its children. A mixed node without children is accepted
// or rejected by the threshold. All calls of one search write into the same result dict.
qm::Fn p_compute_seq_nodes() {
    return qm::Fn(
        "_compute_seq_nodes",
        {P("self"), P("nodes"), P("seq_params"), P("seq_operators"), P("data_mix_threshold"),
         P("result").none()},
        [](qm::Args& a) -> py::object {
            py::handle s = a.self();
            auto [seq_from, seq_to] = two(a[2]);
            auto [from_strict, to_strict] = two(a[3]);
            py::object threshold = a.get(4);
            bool debug = truthy(s.attr("_QM_DEBUG_MODE"));

            // Share of a node's counted samples inside the range.
            auto within = [&](py::handle node) -> double {
                // The share is weighted by count, not by rows of the statistics. With 30 samples
                // on day 1 and 10 on day 2, a range that starts on day 2 gives 0.25.
                py::object stats = node.attr("statistics");
                py::object total = item(stats, py::str("count")).attr("sum")();
                // A node without counted samples has share 0, which drops it and avoids a division
                // by zero.
                if (cmp(total, py::int_(0), Py_EQ)) return 0.0;
                py::object kept = stats.attr("copy")();
                if (!seq_from.is_none()) {
                    py::object col = item(kept, py::str("seq"));
                    // The strict flag decides whether samples exactly on the bound count as
                    // inside.
                    py::object mask = truthy(from_strict) ? col.attr("__gt__")(seq_from)
                                                          : col.attr("__ge__")(seq_from);
                    kept = item(kept, mask);
                }
                if (!seq_to.is_none()) {
                    py::object col = item(kept, py::str("seq"));
                    py::object mask = truthy(to_strict) ? col.attr("__lt__")(seq_to)
                                                        : col.attr("__le__")(seq_to);
                    kept = item(kept, mask);
                }
                return truediv(item(kept, py::str("count")).attr("sum")(), total).cast<double>();
            };

            py::list nodes;
            py::object get_node = s.attr("_get_node");
            for (py::handle entry : a[1]) {
                // Entries may be (level, index) pairs or nodes; both end up as nodes before the
                // loop starts.
                if (PyTuple_Check(entry.ptr()))
                    nodes.append(get_node(item(entry, 0), item(entry, 1), true));
                else
                    nodes.append(entry);
            }
            py::object result = a.get(5);
            // Only the outermost call creates the dict; nested calls are handed it and add to it.
            if (result.is_none()) {
                py::dict r;
                r["nodes"] = py::list();
                r["total"] = py::int_(0);
                r["selected"] = py::int_(0);
                r["leftout"] = py::int_(0);
                r["extra"] = py::int_(0);
                result = r;
            }
            auto bump = [&](const char* key, py::object v) {
                result.attr("__setitem__")(key, item(result, py::str(key)) + v);
            };
            py::object to_int = builtins().attr("int");
            for (py::handle node : nodes) {
                py::object pos = s.attr("_where_is_node")(node.attr("node_id"), true);
                py::object row = item(pos, 0), col = item(pos, 1);
                double share = within(node);
                py::object n = node.attr("n_represents_total");
                if (debug) {
                    py::object seq = item(node.attr("statistics"), py::str("seq"));
                    py::object lo = date_part(seq.attr("min")());
                    py::object hi = date_part(seq.attr("max")());
                    py::str from_text = py::str(seq_from), to_text = py::str(seq_to);
                    if (share == 1.0)
                        qm::print(qm::format(
                            "SELECTED -> Node ({}, {}) ({}, {}) contains all samples within the "
                            "given time range (range: {} - {})",
                            row, col, lo, hi, from_text, to_text));
                    else if (share == 0.0)
                        qm::print(qm::format(
                            "NOT SELECTED -> Node ({}, {}) ({}, {}) contains no samples within the "
                            "given time range (range: {} - {}) so we're not checking its children.",
                            row, col, lo, hi, from_text, to_text));
                    else
                        qm::print(qm::format(
                            "NOT SELECTED -> Node ({}, {}) ({}, {}) contains {:.2f}% of samples "
                            "within the given time range (range: {} - {})",
                            row, col, lo, hi, share * 100.0, from_text, to_text));
                }
                // Comparing with exactly 1.0 works because a number divided by itself gives 1.0
                // when no row was dropped. The node is taken here without descending, so the
                // highest node that fits is used.
                if (share == 1.0) {
                    item(result, py::str("nodes")).attr("append")(node);
                    bump("selected", n);
                    bump("total", n);
                    continue;
                }
                if (share == 0.0) continue;
                py::list children;
                // A node at row -1 is not asked for children and is therefore decided by the
                // threshold.
                if (!cmp(row, py::int_(-1), Py_EQ))
                    children = builtins().attr("list")(
                        s.attr("get_children")(row, col, py::arg("root_zero") = true));
                if (py::len(children) > 0) {
                    py::list positions;
                    for (py::handle child : children)
                        positions.append(s.attr("_where_is_node")(child.attr("node_id"), true));
                    // The return value can be ignored, because the nested call fills the dict
                    // passed to it.
                    s.attr("_compute_seq_nodes")(positions, a[2], a[3], threshold, result);
                    continue;
                }
                // For n = 1000, share 0.75 and threshold 0.5, total grows by 1000, selected by 750
                // and extra by 250. With share 0.25 the node is rejected and only leftout grows,
                // by 250. int() cuts fractions off, so selected and extra together may fall one
                // short of n.
                py::float_ f(share);
                if (cmp(f, threshold, Py_GE)) {
                    item(result, py::str("nodes")).attr("append")(node);
                    bump("total", n);
                    bump("selected", to_int(n * f));
                    bump("extra", to_int(n * py::float_(1.0 - share)));
                } else {
                    bump("leftout", to_int(n * f));
                }
            }
            return result;
        });
}

// ---------------------------------------------------------------- cleaning samples

qm::Fn m_get_cleaning_samples() {
    // Works in stages: classes wanted whole are collected from the leaves, then levels are scanned
    // from the root down until the quotas can be met. Missing rows are loaded, a fresh coreset
    // built on the pool ranks them, and the chosen positions are translated back to sample
    // indexes.
    return qm::Fn(
               "get_cleaning_samples",
               {P("self"), P("size").typed("int").none(),
                P("class_size").ann("Dict[Any, int]").chk(qm::Check::Dict).none(),
                P("classes").typed("list").none(), P("sample_all").typed("list").none(),
                P("ignore_indices").ann("Iterable").none(),
                P("select_from_indices").ann("Iterable").none(),
                P("select_from_function")
                    .ann("Callable[[Iterable, Iterable, Union[Iterable, None], Union[Iterable, "
                         "None]], Iterable[Any]]")
                    .none(),
                P("ignore_seen_samples").ann("bool").dflt(py::bool_(true)),
                P("max_tree_level").typed("int").dflt(py::int_(4))},
               [](qm::Args& a) -> py::object {
                   py::handle s = a.self();
                   py::object np_ = np();
                   Cleaning c;
                   c.self = s;
                   c.size = a.get(1);
                   c.class_size = a.get(2);
                   c.classes = a.get(3);
                   c.sample_all = a.get(4);
                   c.ignore = a.is_none(5) ? py::object(py::none()) : index_array(a[5]);
                   // Converted once: the filters run once per level.
                   c.select_from = a.is_none(6) ? py::object(py::none()) : index_array(a[6]);
                   c.select_fn = a.get(7);
                   c.ignore_seen = truthy(a[8]);
                   c.classification = truthy(s.attr("is_classification"));

                   py::object levels = root_first(s);
                   py::object tree_levels = s.attr("tree");
                   // Without leaves the only samples are the buffered ones, and the whole call
                   // switches to reading them.
                   c.buffer_tree = py::len(tree_levels) == 0 || py::len(item(tree_levels, 0)) == 0;
                   if (c.buffer_tree) {
                       c.buffer = s.attr("buffer");
                       // No chunk layer or no buffered rows: there is nothing to rank.
                       if (c.buffer.is_none()) return empty_cleaning();
                   }
                   // The two later traversals get the same dict and their return values are
                   // dropped, so the orphan and buffer heads they find reach this code only
                   // through that dict.
                   py::object heads = item(s.attr("_traverse_tree")(), 1);
                   s.attr("_traverse_orphans")(py::arg("heads") = heads);
                   s.attr("_traverse_buffer")(py::arg("heads") = heads);
                   // The heads are resolved to nodes once, since each scanned level looks through
                   // them again.
                   py::dict head_nodes;
                   for (auto kv : py::reinterpret_borrow<py::dict>(heads))
                       head_nodes[kv.first] =
                           s.attr("_get_node")(item(kv.first, 0), item(kv.first, 1), true);

                   py::object zero = py::int_(0);
                   py::object quota_sum = zero;
                   if (truthy(c.class_size))
                       quota_sum = builtins().attr("sum")(c.class_size.attr("values")());
                   // size includes the class quotas. With size 100 and quotas of 30 and 20, 50
                   // remain to be spread freely. With size 40 nothing remains, and size becomes
                   // None, so the quotas alone decide.
                   if (truthy(c.class_size) && truthy(c.size)) {
                       py::object rest = c.size - quota_sum;
                       if (!cmp(rest, zero, Py_GT)) rest = py::none();
                       // A quota that is not a plain integer can change the type of the
                       // difference: 100 - 30.0 is a float and is refused.
                       if (!rest.is_none() && !PyLong_CheckExact(rest.ptr()))
                           qm::raise_arg_type("size", "int", rest);
                       c.size = rest;
                   }

                   // Classes taken whole.
                   std::vector<py::object> whole = {int_array(), empty(), empty(), empty()};
                   bool has_whole = false;
                   py::object visited = int_array();
                   if (PyList_Check(c.sample_all.ptr()) && py::len(c.sample_all) > 0) {
                       py::list inds, ys;
                       // Keeps the rows whose class is wanted whole. A source without targets
                       // cannot be matched and adds nothing.
                       auto take = [&](py::object ind, py::object y) {
                           ind = asarray(ind);
                           if (nelem(y) == 0 || nelem(ind) == 0) return;
                           py::object mask = isin(y, c.sample_all);
                           inds.append(item(ind, mask));
                           ys.append(item(asarray(y), mask));
                       };
                       // Level 0 of `tree` holds the leaves; the samples still waiting in the
                       // buffer node are added to them.
                       py::list sources = builtins().attr("list")(item(tree_levels, 0));
                       py::object buffer_node = s.attr("buffer_node");
                       if (!buffer_node.is_none()) sources.append(buffer_node);
                       for (py::handle node : sources) {
                           if (node.is_none()) continue;
                           if (c.buffer_tree) {
                               take(c.buffer_field(0), c.buffer_targets());
                           } else {
                               py::object ind = asarray(node.attr("indexes"));
                               if (nelem(ind) > 0) c.note_scores(node, ind);
                               take(ind, c.node_targets(node, ind));
                           }
                       }
                       py::object ind = py::len(inds) ? concat(inds) : int_array();
                       py::object y = py::len(ys) ? concat(ys) : empty();
                       py::object r = c.apply_filters(ind, y);
                       if (!r.is_none()) {
                           // The filters return (ind, X, y, props), while pool arrays are kept as
                           // indexes, targets, features, properties, so items 1 and 2 change
                           // places.
                           whole = {item(r, 0), item(r, 2), item(r, 1), item(r, 3)};
                           has_whole = nelem(whole[0]) > 0;
                           visited = asarray(item(r, 0));
                       } else {
                           // When the filters leave nothing, the unfiltered indexes count as
                           // visited, so the level scan does not put the same rejected rows
                           // through the filters again.
                           visited = asarray(ind);
                       }
                   }

                   // Without a size there is no overall amount to reach, and the class quotas
                   // alone decide when the scan stops.
                   bool satisfied_size = !truthy(c.size);
                   py::dict satisfied;
                   if (truthy(c.class_size)) {
                       for (py::handle k : c.class_size) satisfied[k] = py::bool_(false);
                   } else {
                       satisfied["ok"] = py::bool_(true);
                   }
                   auto all_satisfied = [&]() {
                       for (auto kv : satisfied)
                           if (!truthy(kv.second)) return false;
                       return true;
                   };

                   // pool: indexes, targets, features, properties
                   std::vector<py::object> pool = {int_array(), empty(), empty(), empty()};
                   // The bound is inclusive, hence the 1: the default of 4 scans levels 0 to 4. A
                   // slice past the end of a lower tree simply stops at the leaves.
                   py::object scanned = item(
                       levels, builtins().attr("slice")(py::none(), a[9] + py::int_(1)));
                   long level_no = 0;
                   for (py::handle level : scanned) {
                       auto [ind, y] = c.gather_level(level_no, level, head_nodes);
                       ++level_no;
                       // A sample can appear in a node and again further down, so indexes met
                       // before are dropped here.
                       py::object fresh = logical_not(isin(ind, visited));
                       ind = item(ind, fresh);
                       if (nelem(y) > 0) y = item(y, fresh);
                       py::list parts;
                       parts.append(visited);
                       parts.append(ind);
                       // The level's indexes are recorded before filtering, so a rejected sample
                       // is not examined again at a lower level.
                       visited = np_.attr("concatenate")(parts);
                       py::object r = c.apply_filters(ind, y);
                       if (!r.is_none()) {
                           py::object l_ind = item(r, 0), l_X = item(r, 1), l_y = item(r, 2),
                                      l_props = item(r, 3);
                           if (c.buffer_tree) {
                               // The buffer is one candidate set, the same for each level, so a
                               // single pass is enough.
                               pool = {l_ind, l_y, l_X, l_props};
                               break;
                           }
                           auto level_rows = [&](py::object sel) -> std::vector<py::object> {
                               // `sel` may be a mask or an array of positions. Parts that were not
                               // loaded, such as features when there is no selection function,
                               // stay empty.
                               return {item(l_ind, sel), nelem(l_y) > 0 ? item(l_y, sel) : empty(),
                                       nelem(l_X) > 0 ? rows(l_X, sel) : empty(),
                                       (!l_props.is_none() && nrows(l_props) > 0)
                                           ? rows(l_props, sel)
                                           : empty()};
                           };
                           if (truthy(c.class_size)) {
                               // A class takes all its rows from the level, which can exceed its
                               // quota; the ranking makes the final cut. With a quota of 30, a
                               // root holding 12 rows and a next level holding 25, the class is
                               // met at 37 and skipped from then on.
                               for (py::handle k : c.class_size) {
                                   if (truthy(satisfied[k])) continue;
                                   // Without targets no row can be assigned to a class, so the
                                   // mask selects none.
                                   py::object sel = nelem(l_y) > 0
                                                        ? eq(l_y, k)
                                                        : np_.attr("zeros")(nelem(l_ind),
                                                                            py::arg("dtype") = "bool");
                                   add_to_pool(pool, level_rows(sel));
                                   long have = 0;
                                   if (nelem(pool[1]) > 0)
                                       have = np_.attr("count_nonzero")(eq(pool[1], k))
                                                  .cast<long>();
                                   satisfied[k] = py::bool_(cmp(py::int_(have),
                                                                item(c.class_size, k), Py_GE));
                               }
                           }
                           if (truthy(c.size)) {
                               // size was reduced by the quotas earlier. Adding them back gives
                               // the full amount to compare with a pool that also holds the quota
                               // rows.
                               py::object wanted = c.size + quota_sum;
                               auto enough = [&]() {
                                   return cmp(py::int_(nelem(pool[0])), wanted, Py_GE);
                               };
                               satisfied_size = enough();
                               if (!satisfied_size) {
                                   if (truthy(c.class_size)) {
                                       // Rows that came in through a class quota are left out, and
                                       // repeated indexes within the level are reduced to one.
                                       // With level indexes [5, 8, 5] and 8 already pooled, the
                                       // remaining positions are [0, 2], and only row 0 is added.
                                       py::object outside =
                                           np_.attr("flatnonzero")(logical_not(isin(l_ind, pool[0])));
                                       py::object firsts = first_positions(item(l_ind, outside));
                                       add_to_pool(pool, level_rows(item(outside, firsts)));
                                   } else {
                                       add_to_pool(pool, {l_ind, l_y, l_X,
                                                          l_props.is_none() ? empty() : l_props});
                                   }
                                   satisfied_size = enough();
                               }
                           }
                       }
                       // Levels near the root are scanned first, so the scan goes no deeper than
                       // the quotas require.
                       if (satisfied_size && all_satisfied()) break;
                   }
                   // Added after the scan, so the classes taken whole do not use up the requested
                   // size.
                   if (has_whole) add_to_pool(pool, {whole[0], whole[1], whole[2], whole[3]});
                   if (nelem(pool[0]) == 0) return empty_cleaning();

                   // The features are missing when no selection function ran. Loading them here
                   // fetches rows once, for the final pool, instead of at each level.
                   if (nelem(pool[2]) == 0) {
                       if (c.buffer_tree) {
                           py::tuple r = c.buffer_rows(pool[0], pool[1]);
                           // The helper reorders candidates to buffer order, so the indexes are
                           // replaced together with the features, targets and properties.
                           pool[0] = r[0];
                           pool[2] = r[1];
                           if (nelem(pool[1]) > 0) pool[1] = r[2];
                           py::object props = r[3];
                           pool[3] = (!props.is_none() && nrows(props) > 0) ? props : empty();
                       } else {
                           py::object ds = s.attr("get_by_index")(pool[0], py::arg("with_props") = true);
                           // The indexes are taken from the dataset again, so each pool array
                           // follows the same row order.
                           pool[0] = ds.attr("ind");
                           pool[2] = ds.attr("X");
                           py::object y = ds.attr("y");
                           pool[1] = y.is_none() ? empty() : y;
                           pool[3] = ds.attr("props");
                       }
                   }

                   py::object class_size = c.class_size;
                   // Turns the free part of size into a quota per class, based on how many
                   // candidates each class has in the pool.
                   if (c.classification && truthy(c.size)) {
                       py::object targets = qm::g("filter_missing_and_inf")(asarray(pool[1]));
                       py::tuple uc = qm::g("unique")(targets, py::arg("return_counts") = true);
                       py::list values = asarray(uc[0]).attr("tolist")();
                       py::list counts = asarray(uc[1]).attr("tolist")();
                       py::dict available;
                       for (size_t i = 0; i < values.size(); ++i) available[values[i]] = counts[i];
                       // Classes taken whole are already certain, so they get no share of the free
                       // amount.
                       if (truthy(c.sample_all))
                           for (py::handle k : c.sample_all)
                               if (available.contains(k)) available.attr("pop")(k);
                       if (truthy(class_size)) {
                           for (py::handle k : class_size) {
                               // A class without candidates has none available.
                               py::object have = available.attr("get")(k, zero);
                               // Only candidates beyond a class's own quota are available: 40
                               // against a quota of 30 leaves 10, while 20 against 30 removes the
                               // class.
                               py::object diff = have - item(class_size, k);
                               if (cmp(diff, zero, Py_GT))
                                   available[k] = diff;
                               else if (available.contains(k))
                                   available.attr("pop")(k);
                           }
                       }
                       py::object from_size =
                           qm::g("fairness_policy_adaptor_cleaning")(c.size, available);
                       if (truthy(class_size)) {
                           py::dict merged;
                           // The final quota is the requested one plus the free share, with 0
                           // where a class has no entry. {a: 30} and {a: 5, b: 45} give {a: 35, b:
                           // 45}. The test for presence keeps a class named in both from being
                           // handled twice.
                           for (py::handle src : {class_size, from_size})
                               if (!src.is_none())
                                   for (py::handle k : src)
                                       if (!merged.contains(k))
                                           merged[k] = class_size.attr("get")(k, zero) +
                                                       (from_size.is_none()
                                                            ? zero
                                                            : from_size.attr("get")(k, zero));
                           class_size = merged;
                       } else {
                           if (!from_size.is_none() && !PyDict_Check(from_size.ptr()))
                               qm::raise_arg_type("class_size", "dict", from_size);
                           class_size = from_size;
                       }
                   }
                   // Evaluated after the quotas are merged, so in classification it holds only
                   // when no class quota came out of the step above.
                   bool only_size =
                       truthy(c.size) && !truthy(class_size) && !truthy(c.sample_all);

                   py::object y_fit = nelem(pool[1]) > 0 ? pool[1] : py::object(py::none());
                   py::object positions, sens;
                   // Created only now, because the kept pilot values are matched to the final
                   // order of the pool.
                   py::object fresh = c.fresh_coreset(pool[0]);
                   // Here the size goes into the build itself, and the coreset's own selection is
                   // the answer. In the other branch the coreset is built first and then asked to
                   // rank the rows by size or by class quotas.
                   if (only_size && c.classification) {
                       py::object coreset = item(
                           s.attr("_build_coreset")(pool[2], y_fit, py::arg("coreset_size") = c.size,
                                                    py::arg("coreset") = fresh),
                           0);
                       positions = coreset.attr("idxs");
                       sens = coreset.attr("get_sensitivities_selected")();
                   } else {
                       py::object coreset =
                           item(s.attr("_build_coreset")(pool[2], y_fit, py::arg("coreset") = fresh), 0);
                       py::object ranked =
                           only_size ? coreset.attr("get_cleaning_samples")(py::arg("size") = c.size)
                                     : coreset.attr("get_cleaning_samples")(
                                           py::arg("class_size") = class_size,
                                           py::arg("sample_all") = c.sample_all);
                       positions = item(ranked, 0);
                       sens = item(ranked, 1);
                   }
                   // These are positions within the pool, not sample indexes, so each pool array
                   // is indexed with them to get the result.
                   positions = asarray(positions);
                   py::dict res;
                   py::object idx = item(asarray(pool[0]), positions);
                   res["idx"] = idx;
                   res["X"] = rows(pool[2], positions);
                   py::object y_out = nelem(pool[1]) > 0
                                          ? item(asarray(pool[1]), positions)
                                          : np_.attr("array")(py::list(), py::arg("dtype") = "int");
                   res["y"] = y_out;
                   res["props"] = (!pool[3].is_none() && nrows(pool[3]) > 0)
                                      ? rows(pool[3], positions)
                                      : py::object(py::none());
                   // The returned samples are remembered only if seen ones are being ignored; the
                   // next such call will then skip them.
                   if (c.ignore_seen)
                       s.attr("seen_cleaning_samples") =
                           seen_join(s.attr("seen_cleaning_samples"), idx);
                   py::object sens_arr = asarray(sens);
                   // Outside classification all samples get the same target 0, so each sensitivity
                   // is divided by the largest one overall.
                   py::object targets = c.classification ? y_out : np_.attr("zeros_like")(sens_arr);
                   res["importance"] = normalize_importance(targets, sens_arr);
                   return std::move(res);
               })
        .ret("Dict");
}

// ---------------------------------------------------------------- seen samples

qm::Fn m_set_seen_indication() {
    // Marks samples as seen or takes the mark away. Without indices it applies to the whole tree:
    // false empties the store, true marks the build indexes of the leaves and the buffer.
    return qm::Fn(
               "set_seen_indication",
               {P("self"), P("seen_flag").ann("bool").dflt(py::bool_(true)),
                P("indices").ann("Iterable").none()},
               [](qm::Args& a) -> py::object {
                   py::handle s = a.self();
                   py::object np_ = np();
                   bool seen = truthy(a[1]);
                   py::object indices = a.get(2);
                   if (indices.is_none()) {
                       if (!seen) {
                           s.attr("seen_cleaning_samples") =
                               np_.attr("array")(py::list(), py::arg("dtype") = "int");
                           return py::none();
                       }
                       py::list parts;
                       // Empty slots and leaves without build indexes are passed over; concatenate
                       // could not take None.
                       for (py::handle leaf : item(s.attr("tree"), 0))
                           if (!leaf.is_none() && !leaf.attr("build_indexes").is_none())
                               parts.append(leaf.attr("build_indexes"));
                       // The buffer node is added only beside leaves that hold rows. Otherwise the
                       // indexes are read from the buffer itself in the branch below.
                       if (py::len(parts) > 0) {
                           py::object buffer_node = s.attr("buffer_node");
                           if (!buffer_node.is_none() &&
                               !buffer_node.attr("build_indexes").is_none())
                               parts.append(buffer_node.attr("build_indexes"));
                           indices = np_.attr("concatenate")(parts);
                       } else {
                           // Without a chunk layer holding rows there is nothing to mark.
                           py::object buffer = s.attr("buffer");
                           if (buffer.is_none()) return py::none();
                           indices = item(buffer, 0);
                       }
                   } else {
                       indices = exact_array(indices);
                       // One negative index refuses the whole call before the store is changed.
                       if (!truthy(np_.attr("all")(indices.attr("__ge__")(0))))
                           qm::raise(PyExc_ValueError,
                                     "Passed indices must be greater or equal to zero");
                   }
                   indices = asarray(indices).attr("ravel")();
                   if (nelem(indices) == 0) return py::none();
                   py::object store = asarray(s.attr("seen_cleaning_samples"));
                   if (seen) {
                       // unique sorts the store and removes repeats, so marking the same samples
                       // twice has no further effect.
                       s.attr("seen_cleaning_samples") = qm::g("unique")(seen_join(store, indices));
                   } else {
                       // Indexes that were never marked match nothing in the store and are
                       // ignored.
                       s.attr("seen_cleaning_samples") =
                           item(store, logical_not(isin(store, indices)));
                   }
                   return py::none();
               })
        .ret("None");
}

}  // namespace tree
