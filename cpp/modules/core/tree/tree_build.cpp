// CoresetTree build: driver, leaves and parents, node coresets, statistics, node-data cache,
// sample fetch, build completion and sequence checks.
#include <cstdint>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "kernels/chunk_checks.hpp"
#include "kernels/row_align.hpp"
#include "kernels/row_gather.hpp"
#include "kernels/sampling.hpp"
#include "kernels/tree_index.hpp"
#include "modules/core/coreset/spread_rows.hpp"
#include "native_sens.hpp"
#include "tree_members.hpp"

using qm::P;

namespace tree {
namespace {

// ---------------------------------------------------------------- small helpers

py::object np() { return qm::g("np"); }

// The three comparisons run on Python objects through qm::compare, so ids, sizes and ratios are
// compared without a cast to a C type first. A size may be an int, a fraction or a NumPy scalar,
// and a cast to long would cut a ratio such as 0.2 down to 0.
bool equal(py::handle a, py::handle b) { return qm::compare(a, b, Py_EQ); }

bool less(py::handle a, py::handle b) { return qm::compare(a, b, Py_LT); }

bool greater(py::handle a, py::handle b) { return qm::compare(a, b, Py_GT); }

// Number of rows of an array, a data frame or a sequence.
long n_rows(py::handle X) {
    // An array or data frame answers with the first entry of its shape: (500, 12) gives 500. A
    // zero-dimensional array has an empty shape and falls through to len, which raises for it
    // rather than giving a count. Lists and tuples have no shape and go straight to len.
    if (py::hasattr(X, "shape")) {
        py::object shape = X.attr("shape");
        if (py::len(shape) > 0) return item(shape, 0).cast<long>();
    }
    return static_cast<long>(py::len(X));
}

// Rows `sel` of an array or data frame; None stays None.
py::object take_rows(py::handle arr, py::handle sel) {
    if (arr.is_none()) return py::none();
    // The iloc accessor makes `sel` count as row positions or a mask, not as index labels. A frame
    // whose index starts at 1000 still gives its first row for position 0. Plain indexing of a
    // frame would look for columns instead.
    if (py::hasattr(arr, "iloc")) return item(arr.attr("iloc"), sel);
    // The conversion lets a list be indexed by an array of positions or by a mask, which a Python
    // list itself refuses.
    return item(np().attr("asarray")(arr), sel);
}

// The dtype must be named, because NumPy makes a float array of an empty list, and floats are
// refused as positions when the result is later used to pick rows.
py::object empty_int() { return np().attr("array")(py::list(), py::arg("dtype") = builtins().attr("int")); }
py::object empty_float() { return np().attr("array")(py::list(), py::arg("dtype") = builtins().attr("float")); }

// The texts follow Python's own unpacking errors: with 3 expected, four values give "too many
// values to unpack (expected 3)" and two give "not enough values to unpack (expected 3, got 2)".
[[noreturn]] void raise_unpack(size_t got, size_t expected) {
    std::string exp = std::to_string(expected);
    qm::raise(PyExc_ValueError, got > expected
                                    ? "too many values to unpack (expected " + exp + ")"
                                    : "not enough values to unpack (expected " + exp + ", got " +
                                          std::to_string(got) + ")");
}

// Turns what a Python method returned into a tuple of a known length, so that the callers can
// index it by constant positions without further checks. An iterator passed here is used up by the
// conversion.
py::tuple unpack(py::handle seq, size_t expected) {
    py::tuple t = py::tuple(builtins().attr("tuple")(seq));
    if (t.size() != expected) raise_unpack(t.size(), expected);
    return t;
}

// The build takes `lock`, `dm_lock` and the task queue from what this call returns. The locks
// guard the shared tree state only as long as repeated calls give the same manager, so do not
// replace the call by one that makes a separate pool.
py::object pool() { return qm::g("ThreadPoolManager")(); }

// The data manager runs more than one job: leaves come from the worker pool.
// Once the interpreter is ending (a program's exit hook builds) no worker thread may start:
// the build runs on the calling thread, with the same coresets.
bool parallel_road(py::handle self) {
    // A data manager without n_jobs, with None or with 1 takes the sequential road; 4 takes the
    // parallel one while the pool may start. The answer is not stored: `_build`, `add_leaf` and
    // `settled_build_params` each ask again.
    py::object n_jobs = attr_or_none(self.attr("data_manager"), "n_jobs");
    return !n_jobs.is_none() && greater(n_jobs, py::int_(1)) &&
           nsens::pool_may_start();
}

// The value type of the samples: "dtype" of the coreset parameters, "float32" by default.
py::object sample_dtype(py::handle self) {
    py::object params = self.attr("coreset_params");
    // None and an empty dictionary are treated alike, and a dictionary without the key falls back
    // to the same default. The result goes into memory estimates, for the chunk parameters and for
    // the readiness test of parents.
    if (params.is_none() || !truthy(params)) return py::str("float32");
    return params.attr("get")("dtype", "float32");
}

bool classification_params(py::handle sp) {
    return is_instance(sp, qm::g("CoresetSampleParamsClassification"));
}

// State shared by the driver of a parallel build and the tasks queued during it: the abort
// flag, set when the build failed, the parent addresses already queued and the build's parent
// task with its readiness test (made by the first leaf; they refer to the tree and the state,
// so the state lets them go when it is dropped).
py::object parallel_state(py::handle self) {
    // The state is made on first use. `build_parallel` asks for it before it queues work, and
    // `place_leaf_parallel` asks while holding the pool's lock. Without that order two leaves
    // could each make a state with its own `queued` set, and a parent would then be queued twice.
    py::object state = py::getattr(self, "_parallel_build", py::none());
    if (state.is_none()) {
        // `abort` is read by the parent task and its readiness test when they run, and `queued`
        // holds (level, index) tuples. Both live on one shared object, so a change made by the
        // driver is seen by tasks that were queued earlier.
        state = py::module_::import("types").attr("SimpleNamespace")(
            py::arg("abort") = false, py::arg("queued") = builtins().attr("set")());
        self.attr("_parallel_build") = state;
    }
    return state;
}

void drop_parallel_state(py::handle self) {
    // May be called repeatedly: once the entry is gone, a further call finds nothing to do.
    // `build_parallel` relies on this, since it drops the state on its normal path, on its error
    // path and once more when it leaves.
    if (PyObject_HasAttrString(self.ptr(), "__dict__")) {
        py::dict d = self.attr("__dict__");
        if (d.contains("_parallel_build")) {
            py::object state = d["_parallel_build"];
            // The two attributes exist only after a first leaf was placed, so each is looked for
            // before it is deleted. Their closures hold the state and the state holds them;
            // deleting them breaks that circle, so the tree is not kept in memory by it.
            for (const char* name : {"parent_task", "parent_ready"})
                if (py::hasattr(state, name)) py::delattr(state, name);
            PyDict_DelItemString(d.ptr(), "_parallel_build");
        }
    }
}


// ---------------------------------------------------------------- preprocessing

struct Processed {
    // `proc` stays available after preprocessing because the callers still read n_represents_diff,
    // removed_rows and removed_features from it. `preprocess` fills `proc` and `X`; `y` and `w`
    // stay null handles until `processed_arrays` has run, so do not read them earlier.
    py::object proc, X, y, w;
};

// Gathers the data manager's feature settings into one DataAutoProcessor and runs its handling of
// missing values and encoding. The processor is told whether the task is classification only when
// `with_cls` is true: `_build_coreset` asks for that, `_rebuild_coreset` leaves the processor's
// own default in force.
Processed preprocess(py::handle self, py::handle X, py::handle y, py::handle w, bool with_cls) {
    py::object dm = self.attr("data_manager");
    py::object cat = dm.attr("cat_encoding_config_clear")();
    py::object dpi = dm.attr("data_params_internal");
    py::object dp = dm.attr("data_params");
    py::list names;
    for (py::handle f : dp.attr("features")) names.append(f.attr("name"));
    py::dict kw;
    kw["X"] = X;
    kw["y"] = y;
    // A tree optimized for cleaning passes no weights to the processor. The coreset is then built
    // without the caller's weights, which matches `_coreset_it`, where the weights of such a node
    // are replaced by ones.
    kw["weight"] = truthy(self.attr("is_optimized_for_cleaning")) ? py::object(py::none())
                                                                   : py::reinterpret_borrow<py::object>(w);
    kw["categorical_features"] = dpi.attr("categorical_features_");
    kw["array_features"] = dpi.attr("array_features_");
    kw["feature_names"] = names;
    kw["cat_encoding_config"] = cat;
    kw["array_encoding_config"] = dm.attr("array_encoding_config")();
    kw["missing_replacement"] = dpi.attr("aggregated_missing_replacements");
    kw["drop_rows_below"] = dp.attr("drop_rows_below");
    kw["drop_cols_above"] = dp.attr("drop_cols_above");
    if (with_cls) kw["is_classification"] = self.attr("is_classification");
    Processed p;
    p.proc = qm::g("DataAutoProcessor")(**kw);
    p.X = p.proc.attr("handle_missing_and_feature_encoding")();
    return p;
}

void processed_arrays(Processed& p) {
    // To be called after `preprocess`, which runs the encoding step first. The processor returns
    // three items and the third is not used here. X is not taken from this answer either: it was
    // already stored by `preprocess`.
    py::tuple arrays = unpack(p.proc.attr("get_processed_arrays")(), 3);
    p.y = arrays[0];
    p.w = arrays[1];
}

// The sampling keywords of a node's coreset.
py::dict sample_kwargs(py::handle self, py::handle size, bool leaf_or_buffer) {
    // the coreset gets its own copy of every value it could change (plain values are kept)
    py::dict d;
    // The loop starts from the tree's sample parameters, and the node's own values are written
    // over them below. The type tests are exact ones: a subclass of int or str is not taken as
    // plain and gets a deep copy, as lists, dictionaries and arrays do.
    for (auto kv : py::dict(self.attr("sample_params").attr("to_dict")())) {
        py::handle v = kv.second;
        const bool plain = v.is_none() || PyBool_Check(v.ptr()) || PyLong_CheckExact(v.ptr()) ||
                           PyFloat_CheckExact(v.ptr()) || PyUnicode_CheckExact(v.ptr());
        d[kv.first] = plain ? py::reinterpret_borrow<py::object>(v)
                            : py::object(qm::g("copy").attr("deepcopy")(v));
    }
    // class_weight reaches leaves and the buffer only. A parent's rows already carry the weights
    // that the draws of its children gave them, so the setting is taken out before a parent is
    // sampled.
    if (!leaf_or_buffer) d.attr("pop")("class_weight", py::none());
    // Written after the copy loop, so the size worked out for this node replaces a coreset_size
    // that the sample parameters may hold. The same holds for `fair`, which falls back to the
    // tree's optimized_for when it is None.
    d["coreset_size"] = size;
    py::object fair = self.attr("fair");
    d["fair"] = fair.is_none() ? py::object(self.attr("optimized_for")) : fair;
    return d;
}

// The sampling keywords follow the data keywords; a name given twice is refused as in a call.
void append_kwargs(py::dict& kw, const py::dict& more) {
    // `kw` is changed in place. `_build_coreset` has already put X, y, w, new_state and
    // from_coresets there, so a sampling parameter named "w" raises a TypeError instead of quietly
    // replacing the node's weights.
    for (auto item : more) {
        if (kw.contains(item.first))
            qm::raise(PyExc_TypeError, "got multiple values for keyword argument '" +
                                           qm::str(item.first) + "'");
        kw[item.first] = item.second;
    }
}

// numpy_extra's setdiff: NumPy's setdiff1d by sorting (its own form hashes).
py::object sorted_setdiff(py::handle a, py::handle b) {
    return py::module_::import("quilmarest.core.numpy_extra").attr("setdiff")(a, b);
}

// Distinct values of `a` not in `b`, ascending (NumPy's setdiff1d).
py::object setdiff(py::handle a, py::handle b) {
    // Integer input goes through a compiled sort without the GIL, other types through
    // `sorted_setdiff`. For a = [5, 3, 3, 9] and b = [9] the result is [3, 5]: duplicates are
    // dropped and the order of `a` is not kept.
    py::object A = np().attr("asarray")(a), B = np().attr("asarray")(b);
    auto integer = [](py::handle arr) {
        std::string kind = py::str(arr.attr("dtype").attr("kind"));
        return kind == "i" || kind == "u";
    };
    // An empty list becomes a float array in NumPy, so an empty `b` is accepted whatever its type.
    // Without this, the common case of no removed rows would leave the integer road.
    bool b_ok = integer(B) || py::len(B) == 0;
    // Unsigned ids in `a` are sent to the general helper. As int64, values of 2**63 and above
    // would turn negative and be sorted before the small ones.
    if (!integer(A) || !b_ok || std::string(py::str(A.attr("dtype").attr("kind"))) == "u")
        return sorted_setdiff(A, B);
    auto a64 = qm::as_i64(A.attr("ravel")());
    auto b64 = qm::as_i64(B.attr("ravel")());
    // The result cannot be longer than `a`, so this size is enough for the kernel to write to. The
    // number of ids really written comes back as `k`, and the slice below cuts the rest off.
    py::array_t<int64_t> out(a64.size());
    int64_t k;
    qm::without_gil([&] {
        k = qk::sorted_setdiff(a64.data(), a64.size(), b64.data(), b64.size(), out.mutable_data());
    });
    py::object res = item(out, builtins().attr("slice")(0, k));
    // The kernel works on int64, and the cast gives int32 ids their own type back. For int64 input
    // no copy is made: the answer is then a view of the first `k` entries of `out`.
    return res.attr("astype")(A.attr("dtype"), py::arg("copy") = false);
}

// ---------------------------------------------------------------- sequence check helpers

py::object seq_bound(py::handle node, const char* which) {
    // Calls the method named by `which`, "min" or "max", on the node's seq column. The node must
    // have statistics; `_check_data_is_sequential` sorts out the nodes without them before it
    // comes here.
    return item(node.attr("statistics"), py::str("seq")).attr(which)();
}

}  // namespace

// ---------------------------------------------------------------- build driver

namespace {

// Counts the slots of the leaf level, so slots still holding None in a parallel build count too. A
// missing level list and one without levels both give 0. `build` and `_build` compare this count
// to tell whether a failed build left anything behind.
long leaf_count(py::handle self) {
    py::object levels = self.attr("tree");
    if (levels.is_none() || py::len(levels) == 0) return 0;
    return static_cast<long>(py::len(item(levels, 0)));
}

}  // namespace

qm::Fn m_build() {
    return qm::Fn("build", {P("self"), P("datasets").ann("Iterator[Dataset]").none()},
                  [](qm::Args& a) -> py::object {
                      py::handle self = a.self();
                      // The level list is kept before `_reset_tree` runs, so that a failed build
                      // can put it back. If three leaves were placed before the failure, those
                      // three stay as the new tree and the earlier one is let go. In both cases
                      // the error still reaches the caller.
                      py::object before = self.attr("tree");
                      self.attr("_reset_tree")();
                      qm::on_python_error([&] { self.attr("_build")(a[1]); },
                                          [&](py::handle) {
                                              // A build that failed before its first leaf
                                              // leaves the tree as it was.
                                              if (leaf_count(self) == 0) self.attr("tree") = before;
                                          });
                      return py::none();
                  });
}

// Adds to the existing tree: there is no reset, so `_build` appends the new leaves after those
// already present and makes the parents that become complete.
qm::Fn m_partial_build() {
    return qm::Fn("partial_build", {P("self"), P("datasets").ann("Iterator[Dataset]").none()},
                  [](qm::Args& a) -> py::object {
                      py::handle self = a.self();
                      py::object before = self.attr("buffer_node");
                      // Cleared before the build so that None afterwards means that this build
                      // made no buffer node. On failure the earlier node is put back only in that
                      // case; a buffer node made before the error stays.
                      self.attr("buffer_node") = py::none();
                      qm::on_python_error([&] { self.attr("_build")(a[1]); },
                                          [&](py::handle) {
                                              // A failed build made no buffer node: the
                                              // earlier one stays.
                                              if (self.attr("buffer_node").is_none())
                                                  self.attr("buffer_node") = before;
                                          });
                      return py::none();
                  });
}

namespace {

// Puts a failed build's level list back in order: leaves that were placed stay, in their
// order, without the empty slots of chunks that never became leaves; a parent stays only when
// its whole group of leaves lies before the first such slot (the others, and their node-data
// cache entries, go: the groups after the slot have shifted). Complete groups left without a
// parent get it from the next build.
void repair_levels(py::handle self) {
    // Example with leaf_factor 2 and leaves [A, B, C, None, E, F]: the first gap is 3 and the
    // leaves become [A, B, C, E, F]. On level 1 the parent of A and B stays. The parent of E and F
    // goes, as those two now stand at positions 3 and 4 and no longer form one group. A parent of
    // four leaves goes too.
    py::list levels = self.attr("tree");
    if (py::len(levels) == 0) return;
    py::list level0 = levels[0];
    const long n0 = static_cast<long>(py::len(level0));
    // A value equal to the number of slots stands for "no gap", and the test in the loop uses it
    // to record only the first empty slot.
    long first_gap = n0;
    py::list leaves;
    for (long i = 0; i < n0; ++i) {
        py::object node = level0[i];
        if (node.is_none()) {
            if (first_gap == n0) first_gap = i;
        } else {
            leaves.append(node);
        }
    }
    // The slice assignment changes the list in place, so code that already holds the leaf level
    // sees the repaired one. The upper levels are cut in the same way below.
    level0[py::slice(0, n0, 1)] = leaves;
    const long k = self.attr("leaf_factor").cast<long>();
    py::object cache = self.attr("_nodes_cache");
    py::object removed_features = self.attr("_removed_features");
    long span = 1;
    const long n_levels = static_cast<long>(py::len(levels));
    for (long l = 1; l < n_levels; ++l) {
        // `span` is the number of leaves under one node of this level: leaf_factor, its square and
        // so on. It stops growing once it exceeds the first gap, since no node of such a level can
        // be kept anyway, and the product therefore cannot overflow in a deep tree.
        span = span > first_gap ? span : span * k;
        py::list level = levels[l];
        const long n = static_cast<long>(py::len(level));
        long keep = 0;
        // The kept nodes form an unbroken run from the start of the level. `_update_tree` adds
        // parents from the present length of a level onwards, so an empty slot left inside the run
        // would not be filled by a later build.
        while (keep < n && !py::object(level[keep]).is_none() && (keep + 1) * span <= first_gap)
            ++keep;
        for (long i = keep; i < n; ++i) {
            py::object node = level[i];
            if (node.is_none()) continue;
            // The default avoids an error when the entry was already taken by a parent further up.
            // The children of a removed parent had their cached rows taken when it was made, so
            // making that parent again fetches them through `_get_by_index`.
            cache.attr("pop")(node.attr("node_id"), py::none());
            removed_features.attr("pop")(node.attr("node_id"), py::none());
        }
        level[py::slice(keep, n, 1)] = py::list();
    }
    // Upper levels left empty go; the leaf level always stays.
    while (py::len(levels) > 1 && py::len(levels[py::len(levels) - 1]) == 0)
        levels.attr("pop")();
}

// The end of a failed parallel build: the remaining tasks of the build are told to skip their
// work and the pool is drained of them, the rows of chunks that did not become leaves go back
// to the chunk layer's buffer and the level list is repaired. Returns the error of the first
// failed chunk, when one failed.
py::object abort_parallel(py::handle self, py::handle group, py::handle state, py::handle layer) {
    // The order matters. The flag comes first, so that queued tasks end without work; then the
    // chunk layer cancels its own; then the wait. Only after the wait is no task left that writes
    // into the levels, and they can be repaired. The state goes last, because the tasks read the
    // flag from it.
    state.attr("abort") = py::bool_(true);
    layer.attr("_cancel_queued_chunks")();
    group.attr("wait")();
    py::object err = layer.attr("_restore_unfinished_chunks")();
    repair_levels(self);
    drop_parallel_state(self);
    return err;
}

// Errors the build's tasks raised; the first chunk failure first.
[[noreturn]] void raise_first(py::handle chunk_error, py::handle group) {
    // Without a chunk failure the first error of the group is raised, so the group must hold at
    // least one. Both callers in `build_parallel` have checked that before they come here.
    if (!chunk_error.is_none()) qm::raise_obj(chunk_error);
    qm::raise_obj(item(group.attr("errors"), 0));
}

// The memory the build freed goes back to the system once, when the build ends: a leaf keeps a
// tenth of its chunk's rows, and the allocator would keep the chunks' freed arrays. The
// allocator's own settings stay as the host has them.
void give_back_freed_memory() {
#if defined(__GLIBC__)
    // malloc_trim touches no Python object, so other Python threads may run while it walks the
    // heap. On platforms without glibc the function has an empty body.
    qm::without_gil([] { malloc_trim(0); });
#endif
}

void feed_sequential(py::handle self, py::handle layer, py::handle gen) {
    // The chunk layer yields None for steps that gave no chunk, and those are skipped. A buffer
    // chunk becomes the buffer node; other chunks become leaves one at a time, in stream order, so
    // a parent is made as soon as its last child has been added.
    for (py::handle node : gen) {
        if (node.is_none()) continue;
        if (truthy(node.attr("is_buffer")())) {
            self.attr("add_buffer_node")(node);
            continue;
        }
        // `add_leaf` can fail in two places: while the leaf is being made, or later while its
        // parents are. The handler must tell them apart, because rows that already belong to a
        // leaf would be counted twice if they also went back to the buffer.
        qm::on_python_error([&] { self.attr("add_leaf")(node); }, [&](py::handle) {
            // A chunk that did not become a leaf goes back to the buffer.
            py::list levels = self.attr("tree");
            bool placed = false;
            if (py::len(levels) > 0 && py::len(levels[0]) > 0) {
                py::list level0 = levels[0];
                py::object last = level0[py::len(level0) - 1];
                // `add_leaf` appends the leaf before it makes parents, so a last leaf with this
                // chunk's id shows that the failure came later. The comparison uses chunk_node_id,
                // as the leaf's own node_id is a different one.
                placed = !last.is_none() &&
                         equal(last.attr("chunk_node_id"), node.attr("node_id"));
            }
            if (!placed) layer.attr("_return_chunk")(node.attr("dset"));
        });
    }
}

void build_sequential(py::handle self, py::handle layer, py::handle stream) {
    // the stream goes here, where the end of the thread can pass (see qm::let_go)
    py::object gen = layer.attr("process")(stream, py::arg("create_buffer") = true);
    // The generator is released on success and on failure alike, and an error from
    // `feed_sequential` still goes on to `_build`.
    qm::then_always([&] { feed_sequential(self, layer, gen); }, [&] { qm::let_go(gen); });
}

void build_parallel(py::handle self, py::handle layer, py::handle stream) {
    // The pool runs as many workers as the data manager asks jobs, short of the processor
    // of the thread that feeds the build (see `workers_for`).
    py::object n_jobs = self.attr("data_manager").attr("n_jobs");
    py::object pool_cls = qm::g("ThreadPoolManager");
    py::object p = pool_cls(py::arg("max_workers") = pool_cls.attr("workers_for")(n_jobs));
    // A state left over from an earlier build must not be picked up. Its `queued` set would
    // already hold addresses such as (1, 0), and its abort flag might be set, so parents of this
    // build would be skipped.
    drop_parallel_state(self);
    py::object state = parallel_state(self);
    // The parallel state goes when the driver leaves, whichever way it leaves.
    qm::then_always([&] {
        py::object levels = self.attr("tree");
        // The leaf level must exist before its length is read below, and a tree just reset or
        // emptied may have no level at all.
        if (py::len(levels) == 0) levels.attr("append")(py::list());
        // Parents still missing above complete groups are made now: no leaf of this build
        // would queue them.
        if (py::len(item(levels, 0)) > 0) self.attr("_update_tree")();
        // The chunk layer numbers the leaves of this build from 0, and `offset` moves them behind
        // the leaves already in the tree. With 6 leaves present, the chunk with index 2 goes to
        // slot 8. The value is fixed here, before a leaf of this build is placed.
        long offset = static_cast<long>(py::len(item(self.attr("tree"), 0)));
        // `self` is a handle that does not own the tree. The callback is kept by queued tasks, so
        // it captures a reference of its own.
        py::object tree_obj = py::reinterpret_borrow<py::object>(self);
        py::object cb = qm::Fn("_after_create_leaf_node", {P("chunk_node"), P("leaf_index")},
                               [tree_obj, offset](qm::Args& a) -> py::object {
                                   // A call without an index places nothing. The other calls give
                                   // `add_leaf` the absolute slot, which lets leaves finish in any
                                   // order and still stand in stream order.
                                   if (a[1].is_none()) return py::none();
                                   tree_obj.attr("add_leaf")(
                                       a[0], py::arg("leaf_index") = a[1] + py::int_(offset));
                                   return py::none();
                               })
                            .qualname("CoresetTree._build.<locals>._after_create_leaf_node")
                            .make();
        // Every task of this build (leaves, and the parents they queue) joins one group; the
        // stream is read only while few of them wait, so its batches are not all held at once:
        // past `backlog` tasks the driver waits until `refill` are left, and then queues several
        // chunks in a row.
        py::object group = p.attr("task_group")();
        // With 4 jobs the driver pauses once more than 10 tasks wait and goes on when 6 are left.
        // The gap between the two numbers keeps it from stopping and starting after each chunk,
        // and the constant 2 leaves some work queued even for few jobs.
        const long backlog = 2 * n_jobs.cast<long>() + 2;
        const long refill = n_jobs.cast<long>() + 2;
        py::object buffer_chunk = py::none();
        // The group is entered and left by hand, as a Python with block would do it. On failure
        // `on_error` calls this function, on success it is called after the loop, so the group is
        // left once on either path.
        auto exit_group = [&] { group.attr("__exit__")(py::none(), py::none(), py::none()); };
        qm::on_python_error(
            [&] {
                group.attr("__enter__")();
                qm::on_error(
                        [&] {
                            py::object gen = layer.attr("process")(stream, py::arg("create_buffer") = true,
                                                                   py::arg("after_create_leaf_node") = cb);
                            qm::then_always(
                                [&] {
                                    // In this loop a None is the moment to look at the group: wait
                                    // if too many tasks are pending, and stop reading the stream
                                    // if one has failed. The break raises nothing itself; the
                                    // recorded error is raised after the group has been drained.
                                    for (py::handle node : gen) {
                                        if (node.is_none()) {
                                            if (group.attr("pending").cast<long>() > backlog)
                                                group.attr("wait")(py::arg("max_pending") = refill,
                                                                   py::arg("stop_on_error") = true);
                                            if (py::len(group.attr("errors")) > 0) break;
                                            continue;
                                        }
                                        if (truthy(node.attr("is_buffer")()))
                                            buffer_chunk = py::reinterpret_borrow<py::object>(node);
                                        else
                                            self.attr("add_leaf")(node);
                                    }
                                },
                                [&] { qm::let_go(gen); });
                        },
                        exit_group);
                exit_group();
                group.attr("wait")(py::arg("stop_on_error") = true);
            },
            [&](py::handle) {
                // The chunks queued before the failure still become leaves, as on the sequential
                // road, unless a chunk failed too: its failure came first.
                group.attr("wait")(py::arg("stop_on_error") = true);
                // Without task errors the failure came from the stream or the driver. The leaves
                // queued earlier are then complete, so the tree needs no repair and only the
                // shared state is dropped before the error goes on.
                if (py::len(group.attr("errors")) == 0) {
                    drop_parallel_state(self);
                    return;  // the build's own error goes on
                }
                raise_first(abort_parallel(self, group, state, layer), group);
            });
        // Reached when the driver itself ended normally but a task failed, for instance after the
        // break out of the loop. The same clean-up runs as for a failing driver, and the function
        // does not return from it.
        if (py::len(group.attr("errors")) > 0)
            raise_first(abort_parallel(self, group, state, layer), group);
        drop_parallel_state(self);
        // The buffer node comes once every leaf is in place, as on the sequential road.
        if (!buffer_chunk.is_none()) self.attr("add_buffer_node")(buffer_chunk);
    }, [&] { qm::python_error([&] { drop_parallel_state(self); }); });
}

}  // namespace

qm::Fn p_build() {
    return qm::Fn("_build", {P("self"), P("datasets").ann("Iterator[tuple]").none()},
                  [](qm::Args& a) -> py::object {
                      py::handle self = a.self();
                      py::object datasets = a.get(1);
                      // None and an empty list both mean that the data manager supplies the rows.
                      // A generator counts as given even if it turns out to yield nothing, since
                      // its truth value does not look inside.
                      if (!truthy(datasets)) datasets = self.attr("_read_data")();
                      py::object stream = py::iter(datasets);
                      // the stream (it may read the manager's rows) goes here, where the end
                      // of the thread can pass (see qm::let_go)
                      qm::then_always([&] {
                          // The chunk layer is made before the old one is replaced, so a failure
                          // here leaves `blockfeed` untouched. The earlier layer and the leaf
                          // count are kept to decide below whether the new layer must stay.
                          py::object layer = self.attr("_init_chunks_layer")();
                          py::object earlier = self.attr("blockfeed");
                          const long leaves = leaf_count(self);
                          // The new layer has to be in place before the feeding starts, as the
                          // members called for each chunk reach it through the tree. After a
                          // failure it stays if it made leaves or holds buffered rows, because the
                          // earlier layer knows nothing of those rows.
                          self.attr("blockfeed") = layer;
                          qm::on_python_error(
                              [&] {
                                  if (parallel_road(self))
                                      build_parallel(self, layer, stream);
                                  else
                                      build_sequential(self, layer, stream);
                              },
                              [&](py::handle) {
                                  // Failed before any of its rows became a leaf or waited in the
                                  // buffer: the build changed nothing, the earlier chunk layer
                                  // stays.
                                  if (leaf_count(self) == leaves &&
                                      !truthy(layer.attr("has_buffer")()))
                                      self.attr("blockfeed") = earlier;
                              });
                          // These steps run only after a build without error. The node-data cache
                          // is no longer needed, as later parents can fetch their children's rows
                          // through the data manager. The commit comes before `finish_build`, so
                          // an error in the closing checks does not undo the stored data.
                          self.attr("_clear_node_data_cache")();
                          self.attr("data_manager").attr("commit")();
                          // `finish_build` writes coreset_size into the dictionary it is given,
                          // which here is the layer's own build_params.
                          self.attr("finish_build")(layer.attr("build_params"));
                          give_back_freed_memory();
                      }, [&] { qm::let_go(stream, datasets); });
                      return py::none();
                  });
}

qm::Fn m_add_buffer_node() {
    return qm::Fn("add_buffer_node",
                  {P("self"), P("chunk_node").ann("ChunkNode"), P("coreset").none(),
                   P("random_sample_indexes").none()},
                  [](qm::Args& a) -> py::object {
                      py::handle self = a.self();
                      // The chunk and coreset sizes can depend on the number of buffered rows, so
                      // they are refreshed before the buffer node is sampled. This happens for a
                      // None chunk too, where the refresh is followed only by clearing the buffer
                      // node.
                      self.attr("update_build_params")();
                      py::handle chunk = a[1];
                      if (chunk.is_none()) {
                          self.attr("buffer_node") = py::none();
                          return py::none();
                      }
                      // A coreset given by the caller is used as the starting state; otherwise the
                      // first of the states that the chunk layer stored on the chunk is taken.
                      // `add_leaf` chooses in the same way.
                      py::object state = truthy(a[2]) ? a.get(2) : item(chunk.attr("coresets"), 0);
                      // The fixed BUFFER_NODE_ID does more than name the node: `_create_leaf_node`
                      // compares the id with it to switch on the buffer rules, such as a size in
                      // proportion to a partly filled chunk.
                      py::object node = self.attr("_create_leaf_node")(
                          py::arg("dataset") = chunk.attr("dset"), py::arg("coreset") = state,
                          py::arg("chunk_node_id") = chunk.attr("node_id"),
                          py::arg("node_id") = qm::g("BUFFER_NODE_ID"),
                          py::arg("random_sample_indexes") = a[3]);
                      // The ids of the drawn rows are put on the chunk before it is saved. When
                      // save_all is off, the saving step depends on them to know which rows the
                      // tree still needs. In a multitree the chunk is not saved here.
                      chunk.attr("add_indices")(node.attr("indexes"));
                      if (!truthy(self.attr("is_multitree")))
                          chunk.attr("save")(self.attr("data_manager"),
                                             py::arg("save_all") = self.attr("save_all"));
                      self.attr("buffer_node") = node;
                      return py::none();
                  })
        .ret("None");
}

qm::Fn m_update_build_params() {
    return qm::Fn("update_build_params", {P("self")}, [](qm::Args& a) -> py::object {
        py::handle self = a.self();
        py::object sp = self.attr("sample_params");
        bool cls_params = classification_params(sp);
        // With no coreset_size and a class_size given, the sizes per class decide the draw, so
        // there is nothing to adjust here.
        if (self.attr("coreset_size").is_none() && cls_params &&
            truthy(attr_or_none(sp, "class_size")))
            return py::none();
        py::object n_instances = self.attr("n_instances");
        // Without counted instances and without buffered rows there is nothing to measure the data
        // by, and the present parameters stay as they are.
        if (!truthy(n_instances) && !truthy(self.attr("get_buffer_size")())) return py::none();
        // Works out chunk and coreset sizes from the row count, the buffer, the expected feature
        // and class counts, the memory limit and the value type. These are read afresh at each
        // call, so the outcome can change while a tree grows.
        py::object res = qm::g("utils").attr("calc_chunks_params")(
            py::arg("chunk_size") = self.attr("chunk_size"),
            py::arg("coreset_size") = self.attr("coreset_size"),
            py::arg("n_instances") = n_instances,
            py::arg("buffer_size") = self.attr("get_buffer_size")(),
            py::arg("n_features") = self.attr("data_manager").attr("n_features_expected"),
            py::arg("n_classes") = self.attr("n_classes"),
            py::arg("max_memory_gb") = self.attr("max_memory_gb"),
            py::arg("dtype") = sample_dtype(self),
            py::arg("class_size_exists") =
                py::bool_(cls_params && !attr_or_none(sp, "class_size").is_none()));
        py::tuple t = unpack(res, 3);
        // The second item of the answer holds coreset sizes by purpose, and the tree takes the one
        // for its optimized_for. The third item is not used. The chunk size in the first item is
        // passed on as it came.
        self.attr("_update_chunks_params")(t[0], item(t[1], self.attr("optimized_for")));
        return py::none();
    });
}

// ---------------------------------------------------------------- build completion

qm::Fn p_run_build_telemetry() {
    return qm::Fn("_run_build_telemetry", {P("self")}, [](qm::Args& a) -> py::object {
        py::handle self = a.self();
        py::object add = qm::g("add_telemetry_attribute");
        py::object levels = self.attr("tree");
        long leaves = 0;
        if (!levels.is_none() && py::len(levels) > 0) leaves = static_cast<long>(py::len(item(levels, 0)));
        add("tree._build.number_of_leaf_nodes", py::int_(leaves));
        // `_traverse_tree` returns several items, and the second holds the heads. The two calls
        // below append to the same `lines` list, so the recorded text has the orphans first and
        // the buffer after them.
        py::object heads = item(self.attr("_traverse_tree")(), 1);
        py::list lines;
        self.attr("_traverse_orphans")(py::arg("heads") = heads, py::arg("print_lines") = lines);
        self.attr("_traverse_buffer")(py::arg("heads") = heads, py::arg("print_lines") = lines);
        // Only lines that contain the word "head" are kept, which keeps the recorded text short
        // for a deep tree.
        py::list kept;
        py::str marker("head");
        for (py::handle line : lines)
            if (contains(line, marker)) kept.append(line);
        add("tree._build.heads_representation", py::str("\n").attr("join")(kept));
        return py::none();
    });
}

qm::Fn p_print_removed_features() {
    return qm::Fn("_print_removed_features", {P("self")}, [](qm::Args& a) -> py::object {
        py::object removed = a.self().attr("_removed_features");
        if (removed.is_none()) return py::none();
        // The divisor is the number of nodes with an entry, including those whose list is empty: a
        // feature dropped in 10 of 40 nodes is reported as 25.00%. This is why the native road
        // stores an empty list for its nodes. With no entries the loop below has nothing to
        // divide.
        py::object total = py::int_(py::len(removed));
        py::dict counts;
        for (py::handle feats : removed.attr("values")())
            for (py::handle f : feats)
                counts[f] = counts.contains(f) ? py::object(py::object(counts[f]) + py::int_(1))
                                               : py::object(py::int_(1));
        py::object text = py::str("Feature removal stats:\n");
        for (auto kv : counts) {
            py::object pct = kv.second.attr("__truediv__")(total) * py::int_(100);
            text = text + qm::format("Feature '{}' has been dropped in {:.2f}% of nodes\n",
                                     kv.first, pct);
        }
        qm::g("add_telemetry_attribute")("tree._build.missing_removed_features_prints", text);
        return py::none();
    });
}

qm::Fn m_finish_build() {
    return qm::Fn(
               "finish_build",
               {P("self"), P("tree_build_params").typed("dict").none(),
                P("missing_removed_stats").typed("str").dflt(py::str("0%")),
                P("missing_cols_stats").typed("str").dflt(py::str(""))},
               [](qm::Args& a) -> py::object {
                   // Closes a build: tree shape and dropped features are recorded first, then the
                   // order of the sequence column is checked, then the parameters are recorded. A
                   // failing sequence check raises, so the later attributes are not recorded for
                   // such a build.
                   py::handle self = a.self();
                   py::object add = qm::g("add_telemetry_attribute");
                   self.attr("_run_build_telemetry")();
                   self.attr("_print_removed_features")();
                   py::object dm = self.attr("data_manager");
                   if (!attr_or_none(dm.attr("data_params"), "seq_column").is_none())
                       self.attr("_check_tree_is_sequential")();
                   // A build whose input held no batch has no statistics: it completes as
                   // an empty build.
                   py::object params = a[1].is_none() ? py::object(py::dict()) : a.get(1);
                   // The caller's dictionary is changed here; only when None was given is a new
                   // one filled. The coreset size is the tree's value at the end of the build,
                   // after any adjustment.
                   params.attr("__setitem__")("coreset_size", self.attr("coreset_size"));
                   add("tree._build.tree_build_params", py::str(params));
                   add("tree._build.data_params", py::str(dm.attr("data_params")));
                   add("tree._build.missing_removed_rows", a[2]);
                   add("tree._build.missing_cols_stats", a[3]);
                   // What follows is a share per class, which needs n_represents to be a
                   // dictionary of counts. For other tasks it is a plain number, and the method
                   // ends here.
                   if (!truthy(self.attr("is_classification"))) return py::none();
                   py::dict totals;
                   // Adds one node's class counts to the running totals; a class seen for the
                   // first time starts with the node's own value. The node's dictionary is copied
                   // first and is not changed.
                   auto add_counts = [&](py::handle n_rep) {
                       if (n_rep.is_none()) return;
                       py::dict d = py::dict(builtins().attr("dict")(n_rep));
                       for (auto kv : d)
                           totals[kv.first] = totals.contains(kv.first)
                                                  ? py::object(py::object(totals[kv.first]) + kv.second)
                                                  : py::reinterpret_borrow<py::object>(kv.second);
                   };
                   py::object levels = self.attr("tree");
                   // Leaves and the buffer node are counted, not the parents: a parent represents
                   // the rows of its children, so adding it would count them again.
                   if (!levels.is_none() && py::len(levels) > 0)
                       for (py::handle node : item(levels, 0))
                           if (!node.is_none()) add_counts(node.attr("n_represents"));
                   py::object buffer = self.attr("buffer_node");
                   if (!buffer.is_none()) add_counts(buffer.attr("n_represents"));
                   py::object total = builtins().attr("sum")(totals.attr("values")());
                   // Sorting the classes gives the same text whatever order the leaves met them
                   // in. Totals of 30 for class 0 and 10 for class 1 give {'0': 0.7500, '1':
                   // 0.2500}.
                   py::list classes = builtins().attr("sorted")(totals.attr("keys")());
                   std::string text = "{";
                   bool first = true;
                   for (py::handle c : classes) {
                       // Totals that add up to zero give a share of 0.0 for each class instead of
                       // a division error.
                       py::object share = truthy(total)
                                              ? py::object(totals[c].attr("__truediv__")(total))
                                              : py::object(py::float_(0.0));
                       if (!first) text += ", ";
                       first = false;
                       text += qm::str(qm::format("'{}': {:.4f}", c, share));
                   }
                   text += "}";
                   add("tree._build.n_represents_percent", py::str(text));
                   return py::none();
               })
        .ret("None");
}

// ---------------------------------------------------------------- leaf insertion and growth

namespace {

// Makes the test that the pool asks before it starts a parent task. It answers from the tree as it
// is at that moment, so a parent can be queued by its first child and simply wait until its other
// children are there.
py::object make_check_fn(py::object self, py::object state, py::object dtype) {
    return qm::Fn("_check_if_children_exist", {P("node_level"), P("node_idx")},
                  [self, state, dtype](qm::Args& a) -> py::object {
                      // After a failure the answer is yes, so the waiting tasks are started and
                      // end at once in `_create_parent_node`. With no, they would keep waiting for
                      // children that will not come, and `abort_parallel` would not get past its
                      // wait.
                      if (truthy(state.attr("abort"))) return py::bool_(true);
                      if (!greater(a[0], py::int_(0))) qm::raise_bare(PyExc_AssertionError);
                      long level = a[0].cast<long>();
                      long idx = a[1].cast<long>();
                      long k = self.attr("leaf_factor").cast<long>();
                      // The children of node `idx` are the slots k * idx to k * idx + k - 1 one
                      // level down: with k = 2, node 3 needs slots 6 and 7. A slot beyond the end
                      // of the list and one still holding None both mean that the child is not
                      // ready.
                      py::object children = item(self.attr("tree"), level - 1);
                      long len = static_cast<long>(py::len(children));
                      for (long i = 0; i < k; ++i) {
                          long c = k * idx + i;
                          if (c >= len || item(children, c).is_none()) return py::bool_(false);
                      }
                      // Parents wait while memory is short and other tasks are running.
                      py::object max_rows = qm::g("evaluate_max_batch_size")(
                          py::arg("n_features") =
                              self.attr("data_manager").attr("n_features_expected"),
                          py::arg("available") = true, py::arg("dtype") = dtype);
                      py::object chunk = self.attr("chunk_size");
                      // The test for other running tasks prevents a standstill: when nothing else
                      // runs, no memory will be given back, so the parent starts in spite of the
                      // shortage. Without a fixed chunk size the memory is not compared at all.
                      if (!chunk.is_none() && less(max_rows, chunk) &&
                          truthy(pool().attr("has_running_tasks")()))
                          return py::bool_(false);
                      return py::bool_(true);
                  })
        .qualname("CoresetTree.add_leaf.<locals>._check_if_children_exist")
        .make();
}

py::object make_parent_fn(py::object self, py::object state) {
    return qm::Fn("_create_parent_node", {P("father_level"), P("father_idx")},
                  [self, state](qm::Args& a) -> py::object {
                      // A failed build leaves its remaining parents unmade.
                      if (truthy(state.attr("abort"))) return py::none();
                      py::object k = self.attr("leaf_factor");
                      // The second argument is the position of the first child, not of the parent:
                      // for parent 3 with leaf_factor 2 it is 6.
                      py::object node = self.attr("_create_father_node")(a[0], k * a[1]);
                      // The slot already exists. `place_leaf_parallel` had `_update_tree` append
                      // the None placeholders before this task was queued, so the parent is
                      // written by position and parents may be finished in any order.
                      set_item(item(self.attr("tree"), a[0].cast<long>()), a[1].cast<long>(), node);
                      return py::none();
                  })
        .qualname("CoresetTree.add_leaf.<locals>._create_parent_node")
        .make();
}

void place_leaf_parallel(py::handle self, py::handle leaf, py::handle leaf_index) {
    py::object p = pool();
    py::object state;
    long li;
    // The lock covers making the state and growing the levels, since several leaves finish at the
    // same time. If two of them appended at once, the slot numbers and the placeholders on the
    // upper levels would no longer match.
    with_lock(p.attr("lock"), [&] {
        state = parallel_state(self);
        py::object levels = self.attr("tree");
        if (py::len(levels) == 0) levels.attr("append")(py::list());
        if (leaf_index.is_none())
            qm::raise(PyExc_TypeError,
                      "add_leaf needs leaf_index when the data manager runs more than one job");
        li = py::int_(py::reinterpret_borrow<py::object>(leaf_index)).cast<long>();
        long k = self.attr("leaf_factor").cast<long>();
        // Appends empty slots until slot `li` exists. With 3 slots, leaf_factor 2 and li = 5,
        // three are added, and after the 4th and the 6th `_update_tree` adds placeholders for the
        // parents of the groups just completed. A leaf that comes later finds its slot and adds
        // nothing.
        for (;;) {
            py::object level0 = item(self.attr("tree"), 0);
            long len = static_cast<long>(py::len(level0));
            if (len >= li + 1) break;
            level0.attr("append")(py::none());
            if ((len + 1) % k == 0) self.attr("_update_tree")(py::arg("add_empty") = true);
        }
    });
    // Each leaf writes to its own slot, so this needs no lock. It must come before the parents are
    // queued, or their readiness test could miss this leaf.
    set_item(item(self.attr("tree"), 0), li, leaf);
    // The parent task and its readiness test are made once per build.
    py::object task = py::getattr(state, "parent_task", py::none());
    py::object ready = py::getattr(state, "parent_ready", py::none());
    if (task.is_none() || ready.is_none()) {
        py::object self_obj = py::reinterpret_borrow<py::object>(self);
        task = make_parent_fn(self_obj, state);
        ready = make_check_fn(self_obj, state, sample_dtype(self));
        state.attr("parent_task") = task;
        state.attr("parent_ready") = ready;
    }
    // Each pair is the level and the index of one ancestor of this leaf. They are queued from here
    // although other children may still be missing; the readiness test holds them back.
    py::object parents = qm::g("utils").attr("get_parent_nodes_for_leaf")(
        py::arg("leaf_factor") = self.attr("leaf_factor"), py::arg("leaf_index") = li);
    for (py::handle pair : parents) {
        py::tuple t = unpack(pair, 2);
        py::tuple key = py::make_tuple(t[0], t[1]);
        // Looking up the address and adding it happen under one hold of the lock. Two siblings
        // that finish together would otherwise both find it absent, and the same parent would be
        // made twice.
        const bool queued_before = with_lock(p.attr("lock"), [&] {
            py::object queued = state.attr("queued");
            if (contains(queued, key)) return true;
            queued.attr("add")(key);
            return false;
        });
        if (queued_before) continue;
        p.attr("add_to_queue")(task, ready, py::object(t[0]) + py::int_(1), t[0], t[1]);
    }
}

}  // namespace

// Later draws from a node's coreset give positions into its preprocessed_indexes: the
// coreset's per-row state follows those rows. A leaf of a tree that does not save all rows
// (the buffer too) has only its selection stored: only the selected rows can be drawn,
// standing for the selection's weights.
static void align_node_rows(py::handle self, py::handle coreset, py::handle ind, py::handle removed_rows,
                     py::handle preprocessed, bool is_leaf) {
    // Coresets without this method keep no per-row state that has to follow the stored rows, so
    // there is nothing to line up.
    if (!py::hasattr(coreset, "align_rows")) return;
    bool stored_selection = is_leaf && !truthy(self.attr("save_all"));
    py::object ids = np().attr("asarray")(ind);
    // (no row removed: the ids as they are, without a copy)
    py::object row_ids =
        removed_rows.is_none() || py::len(removed_rows) == 0
            ? ids
            : np().attr("delete")(ids, np().attr("asarray")(removed_rows, py::arg("dtype") = "int64"));
    coreset.attr("align_rows")(row_ids, preprocessed, py::arg("selected_only") = stored_selection);
}

// ---------------------------------------------------------------- native road of a node
//
// Leaves and parents of a tree of the package's own k-means coreset with a lightweight
// algorithm, on rows that need no preprocessing, are sampled natively: a parent's union of
// rows and its sensitivities, the draw from the coreset's sensitivities, the rows kept for the
// parent and the sorted sample ids, in one stretch without the GIL per node. The node, its
// coreset and its cache entry are those `_coreset_it` makes on the general road (tests build
// the same data on both roads and compare).

namespace {

// The tree's settings allow the native road; whether the algorithm works per feature.
std::optional<bool> native_node_road(py::handle self) {
    auto per_feature = nsens::lightweight_per_feature(self.attr("coreset_cls"),
                                                      self.attr("coreset_params"));
    // An empty result closes the native road, while a result holding false still opens it and only
    // says that the algorithm does not work per feature. Callers must therefore test whether there
    // is a value before they read it. Cleaning, a model trained per node and weight estimation
    // need steps that only the general road has.
    if (!per_feature || truthy(self.attr("is_optimized_for_cleaning")) ||
        truthy(self.attr("model_train_function")) || truthy(self.attr("build_w_estimation")))
        return std::nullopt;
    return per_feature;
}

// A C-contiguous NumPy array of plain numbers (at least one dimension), or None.
py::object plain_array(py::handle obj) {
    if (obj.is_none() || !py::isinstance<py::array>(obj)) return py::none();
    py::array a = py::reinterpret_borrow<py::array>(obj);
    const char kind = a.dtype().kind();
    // The memory layout matters as much as the type: the kernels find row r at r times the row
    // size, which is wrong for a transposed or stepped array. Object, text and date arrays are
    // refused too, and the callers then fall back to NumPy.
    if ((kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') || a.ndim() < 1 ||
        !(a.flags() & py::array::c_style))
        return py::none();
    return a;
}

int64_t row_bytes(const py::array& a) {
    // The first dimension is left out of the product: a float32 array with 12 columns has 48 bytes
    // per row, and a one-dimensional int64 array has 8.
    int64_t b = a.itemsize();
    for (py::ssize_t k = 1; k < a.ndim(); ++k) b *= a.shape(k);
    return b;
}

// A new array of `rows` rows shaped and typed like `like`.
py::array rows_like(const py::array& like, int64_t rows) {
    // The contents of the new array are not set, so the caller has to write the rows it hands on.
    // `Field` allocates for the largest possible draw and cuts the unused end off.
    std::vector<py::ssize_t> shape(like.shape(), like.shape() + like.ndim());
    shape[0] = rows;
    return py::array(like.dtype(), shape);
}

bool is_int64(const py::array& a) { return a.dtype().kind() == 'i' && a.itemsize() == 8; }

// is_int(size, positive=True); a plain int (not a bool) is answered here.
bool positive_int(py::handle size) {
    // True and False are not exact ints, so they go to is_int like NumPy integers and other types.
    if (PyLong_CheckExact(size.ptr())) return greater(size, py::int_(0));
    return truthy(qm::g("is_int")(size, py::arg("positive") = true));
}

// container[key] = value
void set_key(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) qm::throw_pending();
}

// np.asarray(obj): an array (not of a subclass) stays itself.
py::object as_array(py::handle obj) {
    if (Py_TYPE(obj.ptr()) == py::detail::npy_api::get().PyArray_Type_)
        return py::reinterpret_borrow<py::object>(obj);
    return np().attr("asarray")(obj);
}

// The tree's sampling settings, as `CoresetBase.sample` receives them, when they are plain
// ones (valid behaviour and order names); None otherwise.
py::object plain_sample_settings(py::handle self) {
    // Reads five settings with their defaults and checks the two that are names. None sends the
    // node to the general road, which then treats an unusual or wrong value in its own way, so no
    // error is raised here.
    py::object sp = self.attr("sample_params");
    // The package's own parameter classes hold every setting as an attribute: read them
    // straight rather than through a dictionary of all the fields.
    py::handle sp_type = reinterpret_cast<PyObject*>(Py_TYPE(sp.ptr()));
    const bool own = sp_type.is(qm::g("CoresetSampleParams")) ||
                     sp_type.is(qm::g("CoresetSampleParamsClassification"));
    py::dict d = own ? py::dict() : py::dict(sp.attr("to_dict")());
    // Reads from the attributes of a known parameter class, otherwise from the dictionary. The
    // defaults given below take effect when a setting is absent; a setting present with the value
    // None stays None.
    auto get = [&](const char* key, py::object dflt) {
        if (own) return py::getattr(sp, key, dflt);
        return d.contains(key) ? py::object(d[key]) : dflt;
    };
    py::object det_w = get("det_weights_behaviour", py::str("keep"));
    py::object order = get("order", py::str("sort"));
    if (!py::isinstance<py::str>(det_w) || (!order.is_none() && !py::isinstance<py::str>(order)))
        return py::none();
    const std::string dw = py::str(det_w);
    // An order of None is a valid choice. It becomes an empty string for the comparisons, and the
    // test below leaves it out.
    const std::string ord = order.is_none() ? "" : std::string(py::str(order));
    if (dw != "keep" && dw != "auto" && dw != "inv") return py::none();
    if (!order.is_none() && ord != "sort" && ord != "random") return py::none();
    py::dict out;
    out["det_weights_behaviour"] = det_w;
    out["order"] = order;
    out["deterministic_size"] = get("deterministic_size", py::none());
    out["keep_duplicates"] = get("keep_duplicates", py::bool_(false));
    out["sum_to_previous"] = get("sum_to_previous", py::bool_(false));
    return std::move(out);
}

// The sampling of `CoresetBase.sample` for `size` rows out of n with the plain settings d,
// its seed drawn from the coreset's generator as `sample` draws it; false (nothing drawn)
// when the size is not a positive count.
bool sample_spec(py::handle d, py::handle coreset, py::handle size, int64_t n,
                 qk::SampleSpec& plan) {
    const bool plain_count = PyLong_CheckExact(size.ptr());
    // This test comes before anything is drawn, so a refused size leaves the coreset's generator
    // where it was, and the general road would get the same random numbers.
    if (!positive_int(size)) return false;
    auto get = [&](const char* key) { return item(d, py::str(key)); };
    py::object order = get("order");
    const std::string dw = py::str(get("det_weights_behaviour"));
    const std::string ord = order.is_none() ? "" : std::string(py::str(order));
    py::object det_size = get("deterministic_size");
    py::object m, det;
    // A plain positive int with no deterministic size skips two Python calls. A fraction or a
    // NumPy integer goes through the coreset's own methods, so those stay the single place that
    // interprets such sizes.
    if (plain_count && det_size.is_none()) {
        // what `_resolve_size` and `_resolve_deterministic` answer for these
        m = py::reinterpret_borrow<py::object>(size);
        det = py::int_(0);
    } else {
        m = coreset.attr("_resolve_size")(size, n, "coreset_size");
        det = coreset.attr("_resolve_deterministic")(det_size, m);
    }
    plan.size = m.cast<int64_t>();
    plan.deterministic = det.cast<int64_t>();
    plan.replace = truthy(coreset.attr("replace"));
    plan.keep_duplicates = truthy(get("keep_duplicates"));
    plan.sum_to_previous = truthy(get("sum_to_previous"));
    plan.det_weights = dw == "auto"  ? qk::DetWeights::autoscale
                       : dw == "inv" ? qk::DetWeights::inverse
                                     : qk::DetWeights::keep;
    plan.order = order.is_none()     ? qk::SampleOrder::none
                 : ord == "random" ? qk::SampleOrder::random
                                   : qk::SampleOrder::sort;
    // The upper end is excluded, so seeds run from 0 to 2**63 - 1. The object is held as a raw
    // pointer and its reference is not given back, so no destructor touches Python when the
    // process ends.
    static PyObject* top = PyLong_FromUnsignedLongLong(uint64_t(1) << 63);  // kept for good
    // Exactly one number is taken from the coreset's generator. A further draw here, or one fewer,
    // would shift its sequence, and later samples from this coreset would differ from those of the
    // general road.
    plan.seed = coreset.attr("_rng").attr("integers")(0, py::handle(top)).cast<uint64_t>();
    return true;
}

// Most rows a draw of `plan` from n rows gives.
int64_t draw_capacity(const qk::SampleSpec& plan, int64_t n) {
    // Example: 100 out of 1000 rows needs room for 100, and 5000 out of 1000 needs 1000. The
    // buffers are allocated with this size before the draw, so the callers compare the number of
    // drawn positions with it before they copy rows.
    if (plan.size >= n) return n;
    return plan.replace && plan.keep_duplicates ? plan.size : std::min(plan.size, n);
}

// A row field of a node (ind, X, y or props) and the rows of it the drawn positions pick:
// plain arrays are gathered without the GIL, anything else afterwards as `take_rows` does.
struct Field {
    // `plain` keeps the array behind `data` alive. The raw pointer, the row count and the row size
    // are read while the GIL is held, so that `gather` can work without touching a Python object.
    py::object src;                  // the whole field (None stays None)
    py::object plain;                // src as a plain array, or None
    py::array picked;                // plain: room for the picked rows
    const char* data = nullptr;
    int64_t n = 0, bytes = 0;

    Field(py::handle field, int64_t cap) : src(py::reinterpret_borrow<py::object>(field)) {
        plain = plain_array(field);
        // For a data frame, an object array or None the pointer stays null. `gather` then has
        // nothing to do and reports success, and `result` picks the rows later with the GIL held.
        if (plain.is_none()) return;
        py::array a = plain;
        picked = rows_like(a, cap);
        data = static_cast<const char*>(a.data());
        n = a.shape(0);
        bytes = row_bytes(a);
    }
    bool gather(const std::vector<int64_t>& pos) {
        if (!data) return true;
        // The answer is false when a position lies outside the `n` rows. The callers turn that
        // into an IndexError once they hold the GIL again.
        return qk::gather_rows(data, n, bytes, pos.data(), static_cast<int64_t>(pos.size()),
                               static_cast<char*>(picked.mutable_data()));
    }
    // The picked rows, as a new array.
    py::object result(const std::vector<int64_t>& pos, py::handle pos_arr) {
        if (src.is_none()) return py::none();
        if (!data) return take_rows(src, pos_arr);
        // A full buffer is returned as it is. If 93 of 100 possible rows were drawn, the 93 are
        // copied out, because a view would keep the memory of the whole buffer in use. Two calls
        // on a full buffer return the same array, which `native_node` takes into account.
        if (static_cast<int64_t>(pos.size()) == picked.shape(0)) return picked;
        return item(picked, builtins().attr("slice")(0, static_cast<long>(pos.size())))
            .attr("copy")();
    }
};

// The sorted distinct ids of `ids` (the node's preprocessed indexes, nothing being removed):
// int64 ids are sorted in the stretch without the GIL, others through `setdiff`.
struct SortedIds {
    // The calls go in a fixed order: `prepare` allocates with the GIL held, `run` sorts without
    // it, and `result` hands the array out with it again. `native` records which road was chosen
    // and is read by the two later steps.
    const int64_t* src = nullptr;
    int64_t n = 0;
    py::array_t<int64_t> out;
    int64_t count = 0;
    bool native = false;

    // all of `ids`
    void prepare(py::handle ids) {
        py::object plain = plain_array(ids);
        native = !plain.is_none() && py::array(plain).ndim() == 1 && is_int64(plain);
        if (!native) return;
        py::array a = plain;
        src = static_cast<const int64_t*>(a.data());
        n = a.shape(0);
        // There cannot be more distinct ids than ids, so the room is enough for any input, and
        // `run` needs no allocation.
        out = py::array_t<int64_t>(n);
    }
    // the ids a field picks (its first `n` picked rows, n set by run)
    void prepare(const Field& f) {
        native = f.data && f.picked.ndim() == 1 && is_int64(f.picked);
        if (!native) return;
        src = static_cast<const int64_t*>(f.picked.data());
        // The number of drawn rows is not known yet, and -1 marks that. `run` then takes the count
        // that its caller passes instead of `n`.
        n = -1;
        out = py::array_t<int64_t>(f.picked.shape(0));
    }
    bool increasing = false;  // the ids were distinct and in ascending order already

    void run(int64_t picked = -1) {
        if (!native) return;
        const int64_t m = n < 0 ? picked : n;
        increasing = true;
        // The strict comparison covers both order and uniqueness: [3, 7, 7] does not count as
        // increasing. Lists of no or one id do. The loop ends at the first pair that breaks the
        // rule.
        for (int64_t i = 1; i < m && increasing; ++i) increasing = src[i - 1] < src[i];
        // Taking the difference with an empty second list leaves a sort that drops duplicates: [7,
        // 3, 3] becomes [3, 7] with a count of 2.
        count = qk::sorted_setdiff(src, m, nullptr, 0, out.mutable_data());
    }
    py::object result(py::handle ids) {
        // Ids of another type or layout were left alone by `run` and are handled here. The empty
        // second argument gives the same sorted distinct ids.
        if (!native) return setdiff(ids, empty_int());
        if (count == out.size()) return out;
        return item(out, builtins().attr("slice")(0, static_cast<long>(count))).attr("copy")();
    }
};

// The drawn positions and weights as the coreset's idxs, weights and w, as its `sample` and
// `_build_coreset` leave them (a draw without rows from rows that exist keeps the first row).
py::array_t<int64_t> set_drawn(py::handle coreset, const std::vector<int64_t>& pos,
                               const std::vector<double>& w, int64_t n) {
    // An empty draw is replaced by row 0 with weight 1.0, just as `_build_coreset` does it. Only
    // the coreset is changed here: the callers have to put position 0 into their own `pos` as well
    // and gather that row.
    if (pos.empty() && n > 0) {
        py::array_t<int64_t> idxs(1);
        idxs.mutable_data()[0] = 0;
        coreset.attr("idxs") = idxs;
        coreset.attr("w") = np().attr("array")(py::make_tuple(1.0));
        coreset.attr("weights") = np().attr("array")(py::make_tuple(1.0));
        return idxs;
    }
    py::array_t<int64_t> idxs(static_cast<py::ssize_t>(pos.size()));
    py::array_t<double> weights(static_cast<py::ssize_t>(w.size()));
    std::copy(pos.begin(), pos.end(), idxs.mutable_data());
    std::copy(w.begin(), w.end(), weights.mutable_data());
    coreset.attr("idxs") = idxs;
    // `weights` and `w` are one and the same array afterwards, so a change made in place through
    // one name shows under the other.
    coreset.attr("weights") = weights;
    coreset.attr("w") = weights;
    return idxs;
}

// Errors of the native draw come back as a status, because no Python exception can be raised while
// the GIL is not held. This turns them into exceptions afterwards; a status of ok passes without
// effect.
void raise_status(qk::SampleStatus st) {
    if (st == qk::SampleStatus::bad_sensitivity)
        qm::raise(PyExc_ValueError, "Sensitivities must be non-negative numbers");
    if (st == qk::SampleStatus::bad_size)
        qm::raise(PyExc_ValueError, "sample sizes must be non-negative");
}

// The node `_coreset_it` makes from the drawn coreset and the picked rows: fields, removed
// features, cache entry and statistics.
py::object native_node(py::handle self, py::handle coreset, py::handle idxs, Field* fields,
                       const std::vector<int64_t>& pos, py::handle preprocessed,
                       py::handle build_indexes, py::handle indexes, py::handle w,
                       py::object n_rep, bool is_leaf, py::handle chunk_node_id, py::handle size,
                       py::handle children, bool rows_in_id_order) {
    // The order of the fields is an agreement with `native_leaf` and `native_parent`: ids, X, y,
    // props. It differs from the five parts of a block, where the weights stand before props.
    Field &ind = fields[0], &X = fields[1], &y = fields[2], &props = fields[3];
    py::object weights = coreset.attr("weights");
    // Rows in ascending distinct ids whose per-row state is kept whole, or was lined up with
    // the stored rows already, need no alignment (aligning them changes nothing).
    if (!rows_in_id_order) align_node_rows(self, coreset, ind.src, py::none(), preprocessed, is_leaf);
    // Without input weights the original weight is the number of represented rows. For a parent
    // this value is only a first one: `_create_father_node` replaces it by the sum over the
    // children.
    py::object sum_orig = w.is_none() ? n_rep : np().attr("sum")(w);
    py::object node = qm::g("Node")(
        py::arg("indexes") = indexes, py::arg("weights") = weights,
        py::arg("n_represents") = n_rep, py::arg("sum_orig_weights") = sum_orig,
        py::arg("build_indexes") = build_indexes, py::arg("preprocessed_indexes") = preprocessed,
        py::arg("model") = py::none(), py::arg("model_err") = py::none(),
        py::arg("coreset") = coreset, py::arg("weighted_leaf") = !w.is_none() && is_leaf,
        py::arg("node_id") = py::none(), py::arg("chunk_node_id") = chunk_node_id,
        py::arg("coreset_size") = size);
    py::object node_id = node.attr("node_id");
    set_key(self.attr("_removed_features"), node_id, py::list());
    py::object cache_ind = ind.result(pos, idxs);
    // If the draw filled the buffer, both calls returned the same id array. The copy gives the
    // cache its own, so that the node's indexes and the cached rows do not share one writable
    // array.
    if (cache_ind.is(indexes)) cache_ind = cache_ind.attr("copy")();
    // The cache holds ids, X, y, weights and props, in the order that `prepare_union` reads them.
    // The weights belong to the drawn rows already, so they are not selected again.
    set_key(self.attr("_nodes_cache"), node_id,
             py::make_tuple(cache_ind, X.result(pos, idxs), y.result(pos, idxs), weights,
                            props.result(pos, idxs)));
    // The statistics are taken over the whole X and props of the node, not over the drawn rows.
    return self.attr("_compute_node_statistics")(node, X.src, props.src, children,
                                                 py::bool_(is_leaf));
}

// The leaf of a chunk node whose rows needed no preprocessing (its state record says so), as
// `_create_leaf_node` makes it; None when the general road must make it.
py::object native_leaf(py::handle self, py::handle chunk, py::handle record,
                       py::handle random_sample_indexes) {
    // The record must say that the rows were used as given, since this road skips the
    // preprocessing. Buffer chunks are left to the general road, which scales their size and gives
    // them their own node id.
    if (!truthy(py::getattr(record, "_rows_as_given", py::bool_(false))) ||
        !native_node_road(self) || truthy(chunk.attr("is_buffer")()))
        return py::none();
    py::object prepared = qm::g("Dataset")(*chunk.attr("dset"));
    py::object ind = prepared.attr("ind"), X = prepared.attr("X"), y = prepared.attr("y"),
               w = prepared.attr("sample_weight"), props = prepared.attr("props");
    const int64_t n = n_rows(X);
    py::object settings = plain_sample_settings(self);
    // An empty chunk, missing ids or unusual sampling settings end the attempt before anything on
    // the record or the chunk has changed.
    if (n == 0 || ind.is_none() || settings.is_none()) return py::none();
    // The chunk's own coreset object becomes the leaf's: it holds the state the general road
    // restores into a new one (the generator untouched since), less what only the
    // sensitivity computation left on it.
    // The size is composed once (it may warn): a size the road does not take is None, which
    // the general road composes again without a warning.
    py::object size = self.attr("_compose_coreset_size")(self.attr("coreset_size"),
                                                          builtins().attr("len")(X));
    if (!positive_int(size)) return py::none();
    py::object coreset = py::getattr(record, "_coreset", py::none());
    // Taking the coreset off the record gives it a single owner, so a second leaf made from the
    // same record gets a new one. All exits to the general road lie above this line; do not add
    // one below it, as the record is then no longer as it was.
    if (!coreset.is_none()) py::delattr(record, "_coreset");
    const bool reused = !coreset.is_none();
    if (!reused) coreset = self.attr("_init_coreset")();
    py::object chunk_node_id = chunk.attr("node_id");
    // The same rule as keep_selected_only in `_coreset_it`: without save_all, a leaf that is not
    // the buffer keeps its drawn rows only. The two must agree, or the leaf would depend on the
    // road that made it.
    const bool keep = !truthy(self.attr("save_all")) &&
                      !truthy(self.attr("_is_buffer_node")(chunk_node_id));
    // The flag is set before the state is applied and again after it, so it is on during set_state
    // and stays on whatever value the state brings along.
    if (keep) coreset.attr("keep_selected_only") = py::bool_(true);
    py::object state = record.attr("coreset");
    if (reused) {
        // The dictionary is copied because an entry is removed from it, and the record must keep
        // its full state. The generator of a reused coreset already stands at the right place, so
        // its state need not be restored.
        state = py::dict(state);
        PyDict_DelItemString(state.ptr(), "rng_state");
    }
    coreset.attr("set_state")(state);
    if (reused) py::delattr(coreset, "sensitivity_f");
    if (keep) coreset.attr("keep_selected_only") = py::bool_(true);
    coreset.attr("data_weights") =
        w.is_none() ? py::object(py::none())
                    : py::object(np().attr("asarray")(w, py::arg("dtype") = "float64").attr("ravel")());
    qk::SampleSpec plan;
    // The result is not checked, because a size that is not positive has already led to the
    // general road above.
    sample_spec(settings, coreset, size, n, plan);
    py::object spread = cs::spread_rows(X, n);  // the draw is spread over the chunk's rows
    // The view points into the memory of `spread`, so that variable has to live until the draw has
    // ended.
    plan.rows = cs::row_view(spread);
    auto sens = qm::as_f64(np().attr("ravel")(coreset.attr("sensitivities")));
    py::object dw = coreset.attr("data_weights");
    decltype(sens) data_w;
    if (!dw.is_none()) data_w = qm::as_f64(dw);
    // The room is computed from the number of sensitivities, since the positions are drawn from
    // those.
    const int64_t cap = draw_capacity(plan, sens.size());
    Field fields[4] = {Field(as_array(ind), cap), Field(X, cap), Field(y, cap), Field(props, cap)};
    // build_indexes are the picked ids (keep_selected_only) or all ids
    SortedIds sorted;
    // With `keep` the ids are known only after the draw, so the sorter reads from the buffer that
    // the first field fills. This requires `gather` to run before `sorted.run` in the stretch
    // below.
    if (keep)
        sorted.prepare(fields[0]);
    else
        sorted.prepare(ind);
    // With the rows' ids in ascending order the per-row state is lined up with the stored rows
    // here too (as `align_rows` of the coreset does it).
    const bool ids_ascending = fields[0].data && fields[0].picked.ndim() == 1 &&
                               is_int64(fields[0].picked) && sens.size() == n;
    const int64_t* id_data = ids_ascending ? reinterpret_cast<const int64_t*>(fields[0].data) : nullptr;
    // Starts as true only when the ids can be read natively and there is one sensitivity per row.
    // The loop in the stretch below then checks the order itself, without the GIL.
    bool increasing = ids_ascending;
    std::vector<int64_t> pos, kept_pos, mapped;
    std::vector<double> drawn, sens_kept, w_kept;
    qk::SampleStatus st;
    bool in_range = true, aligned = false;
    nsens::native_stretch([&] {
        st = qk::sensitivity_sample(sens.data(), dw.is_none() ? nullptr : data_w.data(),
                                    sens.size(), plan, pos, drawn);
        // Nothing is copied when the draw failed or gave more rows than the buffers hold; the
        // checks after the stretch then raise. The copying must not start first, as the kernel
        // would write beyond the end.
        if (st == qk::SampleStatus::ok && static_cast<int64_t>(pos.size()) <= cap) {
            // `gather` stands on the left of the && so that it runs for each field, even after an
            // earlier one reported a bad position.
            for (auto& f : fields) in_range = f.gather(pos) && in_range;
            sorted.run(static_cast<int64_t>(pos.size()));
            for (int64_t i = 1; i < n && increasing; ++i) increasing = id_data[i - 1] < id_data[i];
            // The rows can be lined up here only when the ids ascend, the leaf keeps its selection
            // only and something was drawn. Otherwise `aligned` stays false, and unless nothing
            // needs lining up, `native_node` calls the coreset's own method.
            if (increasing && keep && !pos.empty())
                aligned = qk::align_selected_rows(sens.data(), dw.is_none() ? nullptr : data_w.data(),
                                                  n, pos.data(), drawn.data(),
                                                  static_cast<int64_t>(pos.size()), kept_pos,
                                                  sens_kept, w_kept, mapped);
        }
    });
    raise_status(st);
    py::array_t<int64_t> idxs = set_drawn(coreset, pos, drawn, n);
    // The replacement row is gathered and sorted again here, because the stretch worked with an
    // empty list. From now on `pos` agrees with what `set_drawn` stored on the coreset.
    if (pos.empty() && n > 0) {
        pos.assign(1, 0);
        for (auto& f : fields) in_range = f.gather(pos) && in_range;
        sorted.run(1);
    }
    if (!in_range || static_cast<int64_t>(pos.size()) > cap)
        qm::raise(PyExc_IndexError, "row position out of range of the node's rows");
    coreset.attr("_y_built") = y.is_none() ? py::object(py::none()) : np().attr("asarray")(y);
    py::object indexes = fields[0].result(pos, idxs);
    // (a leaf that keeps its selection only: its ids are those of the selection)
    py::object build_indexes = keep ? indexes : ind;
    // Read before the block below gives the coreset new arrays.
    py::object drawn_weights = coreset.attr("weights");
    if (aligned) {
        auto to_array = [](const auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
            std::copy(v.begin(), v.end(), a.mutable_data());
            return a;
        };
        py::object kept = to_array(kept_pos);
        // The coreset's per-row values shrink from all rows of the chunk to the kept ones.
        // Sensitivities, weights and y must shrink together, since a later draw reads them by the
        // same position.
        coreset.attr("sensitivities") = to_array(sens_kept);
        coreset.attr("data_weights") = to_array(w_kept);
        // y is cut to the kept rows only when it has one entry per row of the chunk. None stays as
        // it is.
        py::object y_built = coreset.attr("_y_built");
        if (!y_built.is_none() && static_cast<int64_t>(py::len(y_built)) == n)
            coreset.attr("_y_built") = item(y_built, kept);
        // The positions now count within the kept rows: if rows 4 and 9 were kept, a draw of row 9
        // has position 1. The local `idxs` still counts within the chunk, and `native_node` needs
        // that one for fields that were not gathered natively.
        coreset.attr("idxs") = to_array(mapped);
        // The copy parts these weights from the array that `set_drawn` stored, and both names on
        // the coreset then share the new one.
        py::object weights = drawn_weights.attr("copy")();
        coreset.attr("weights") = weights;
        coreset.attr("w") = weights;
        coreset.attr("rows_selected_only") = py::bool_(true);
    }
    // A leaf that keeps every row (save_all) in ascending ids needs no alignment either.
    const bool in_order = aligned || (increasing && !keep);
    // Since no row was removed, the leaf represents all `n` rows of its chunk, however few were
    // drawn.
    py::object node = native_node(self, coreset, idxs, fields, pos, sorted.result(build_indexes),
                                  build_indexes, indexes, w, py::int_(n), true, chunk_node_id,
                                  size, py::none(), in_order);
    // These two values are set here because `_create_leaf_node`, which sets them on the general
    // road, is not called for this leaf.
    node.attr("random_sample_indexes") = random_sample_indexes;
    node.attr("metadata") =
        self.attr("data_manager").attr("get_node_metadata")(prepared, node.attr("indexes"));
    return node;
}

// A parent's five row parts (ind, X, y, w, props), joined from its children's blocks.
struct Union {
    // The order is ids, X, y, weights, props, as in a cache entry. The fields of `native_parent`
    // leave out the weights, so index 3 means weights here and props there.
    py::object parts[5];
    bool joined[5] = {false, false, false, false, false};
    char* out[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};  // the rows of a joined part
    // The pointers lead into the arrays of the children's blocks. Those blocks must stay alive,
    // and unchanged, until `fill_union` has copied from them.
    std::vector<std::vector<std::pair<const char*, int64_t>>> pieces{5};
    int64_t bytes[5] = {0, 0, 0, 0, 0};
};

// Prepares the union of the blocks: a part that is None in the first block is None; a part
// whose blocks are plain arrays of one type and row shape gets a new array filled later
// (`fill`, without the GIL); any other part is joined now with NumPy.
Union prepare_union(const std::vector<py::object>& blocks) {
    Union u;
    for (int i = 0; i < 5; ++i) {
        // The first block decides for the whole part: if it has no props, the union has none,
        // whatever the later blocks hold.
        if (item(blocks.front(), i).is_none()) {
            u.parts[i] = py::none();
            continue;
        }
        std::vector<py::array> arrays;
        bool plain = true;
        for (auto& b : blocks) {
            py::object p = plain_array(item(b, i));
            if (p.is_none()) {
                plain = false;
                break;
            }
            arrays.push_back(p);
        }
        // All blocks have to agree in type, number of dimensions and row shape, because the kernel
        // copies bytes without converting them. Blocks of float32 and float64 values go to the
        // NumPy join instead.
        for (auto& a : arrays)
            if (plain && (!a.dtype().is(arrays.front().dtype()) || a.ndim() != arrays.front().ndim() ||
                          !std::equal(a.shape() + 1, a.shape() + a.ndim(), arrays.front().shape() + 1)))
                plain = false;
        // A single block is handed on as it is, without a copy, so the part is then the child's
        // own array.
        if (!plain || blocks.size() == 1) {
            py::list pieces;
            for (auto& b : blocks) pieces.append(item(b, i));
            // integers stay exact where the classes' type went between int64 and uint64
            u.parts[i] = pieces.size() == 1
                             ? py::object(pieces[0])
                             : py::module_::import("quilmarest.core.numpy_extra")
                                   .attr("concat_rows")(pieces);
            continue;
        }
        int64_t total = 0;
        for (auto& a : arrays) {
            u.pieces[i].emplace_back(static_cast<const char*>(a.data()), a.shape(0));
            total += a.shape(0);
        }
        u.bytes[i] = row_bytes(arrays.front());
        // Only the room is made here; the rows are copied later. Until `fill_union` has run, the
        // contents of a joined part must not be read, though its shape and type can be.
        u.parts[i] = rows_like(arrays.front(), total);
        u.out[i] = static_cast<char*>(py::array(u.parts[i]).mutable_data());
        u.joined[i] = true;
    }
    return u;
}

void fill_union(Union& u) {
    // Works on raw pointers alone, so it can run without the GIL. Blocks of 100 and 80 rows fill
    // rows 0 to 99 and 100 to 179, which keeps the order of the blocks; `share_children_rows`
    // later looks for that order.
    for (int i = 0; i < 5; ++i) {
        if (!u.joined[i]) continue;
        std::vector<const char*> ptrs;
        std::vector<int64_t> rows;
        for (auto& [p, r] : u.pieces[i]) {
            ptrs.push_back(p);
            rows.push_back(r);
        }
        qk::concat_rows(ptrs.data(), rows.data(), static_cast<int64_t>(ptrs.size()), u.bytes[i],
                        u.out[i]);
    }
}

template <class T>
qk::ChunkSensStatus sensitivities_of(const py::array& X, const py::array& wt, bool per_feature,
                                     py::array& outT, py::array& out64) {
    // T has to be the element type of X, of `wt` and of `outT`, because the data is read through
    // casts that check nothing. The caller picks it from the item size of X. `out64` holds float64
    // in both cases.
    return qk::lightweight_rows(static_cast<const T*>(X.data()), static_cast<const T*>(wt.data()),
                                X.shape(0), X.shape(1), per_feature,
                                static_cast<T*>(outT.mutable_data()),
                                static_cast<double*>(out64.mutable_data()));
}

// The parent over the union of its children's blocks, as `_coreset_it` makes it; None when
// the general road must make it, the union then being in `parts`.
py::object native_parent(py::handle self, const std::vector<py::object>& blocks,
                         py::object* parts, py::handle n_rep, py::handle size,
                         py::handle children) {
    Union u = prepare_union(blocks);
    // Both ways of giving up early end here. The general road works on `parts`, so the union has
    // to be filled even though this function makes no node.
    auto fill_now = [&]() {
        qm::without_gil([&] {
            fill_union(u);
        });
        for (int i = 0; i < 5; ++i) parts[i] = u.parts[i];
    };
    auto per_feature = native_node_road(self);
    py::object ind = u.parts[0], X = u.parts[1], y = u.parts[2], w = u.parts[3], props = u.parts[4];
    py::object settings = per_feature ? plain_sample_settings(self) : py::object(py::none());
    py::object Xp = plain_array(X), wp = w.is_none() ? py::object(py::none()) : plain_array(w);
    // Ids must exist, X must be a plain array, and the weights must be plain or absent. The
    // further tests look at X as an array, so they come only after this one.
    bool ok = !settings.is_none() && !ind.is_none() && !Xp.is_none() && (w.is_none() || !wp.is_none());
    py::array xa;
    if (ok) {
        xa = Xp;
        const auto item_size = xa.itemsize();
        // X must be a float matrix with rows, as the kernel exists for 4 and 8 byte floats.
        // Weights need one entry per row. An X of float16 or of integers is left to the general
        // road.
        ok = xa.ndim() == 2 && xa.dtype().kind() == 'f' && (item_size == 4 || item_size == 8) &&
             xa.shape(0) > 0 && (wp.is_none() || (py::array(wp).ndim() == 1 &&
                                                  py::array(wp).shape(0) == xa.shape(0) &&
                                                  py::array(wp).dtype().kind() != 'b' &&
                                                  // the weights are read as 4 or 8 bytes below
                                                  (py::array(wp).itemsize() == 4 ||
                                                   py::array(wp).itemsize() == 8)));
    }
    if (!ok) {
        fill_now();
        return py::none();
    }
    const int64_t n = xa.shape(0);
    // `asked` is used for the draw alone. The node is given `size` itself, so a None stays visible
    // on it, and a later parent then finds that not all of its children have a size.
    py::object asked = size.is_none() ? py::object(self.attr("coreset_size"))
                                      : py::reinterpret_borrow<py::object>(size);
    py::object coreset = self.attr("_init_coreset")();
    qk::SampleSpec plan;
    // If the size is refused, the coreset just made is thrown away and the general road makes its
    // own, so no random number is lost.
    if (!sample_spec(settings, coreset, asked, n, plan)) {
        fill_now();
        return py::none();
    }
    const bool f32 = xa.itemsize() == 4;
    plan.rows = {xa.data(), static_cast<int64_t>(xa.shape(1)), f32};  // filled before the draw
    auto like_x = [&]() {
        return f32 ? py::array(py::array_t<float>(n)) : py::array(py::array_t<double>(n));
    };
    // weights as X's type for the sensitivities, as float64 for the draw
    py::array wt = like_x();
    py::array w64 = py::array_t<double>(n);
    py::array outT = like_x();
    py::array out64 = py::array_t<double>(n);
    const int64_t cap = draw_capacity(plan, n);
    // fields of the union (ind, X, y, props) whose rows are picked
    Field fields[4] = {Field(as_array(ind), cap), Field(X, cap), Field(y, cap), Field(props, cap)};
    SortedIds sorted;
    // A parent's build_indexes are all ids of the union, so the sorter gets its full input here,
    // not just the drawn rows.
    sorted.prepare(ind);
    const bool have_w = !w.is_none();
    py::array wsrc = have_w ? py::array(wp) : py::array();
    const char wkind = have_w ? wsrc.dtype().kind() : 'f';
    const auto witem = have_w ? wsrc.itemsize() : 8;
    std::vector<int64_t> pos;
    std::vector<double> drawn;
    qk::ChunkSensStatus sst;
    qk::SampleStatus st = qk::SampleStatus::ok;
    bool in_range = true;
    nsens::native_stretch([&] {
        // Must come first: the weights, the sensitivities and the gathered rows are all read from
        // the joined arrays, which hold no data before this call.
        fill_union(u);
        double* w64p = static_cast<double*>(w64.mutable_data());
        for (int64_t r = 0; r < n; ++r) {
            // Rows without weights count as 1.0 each. Otherwise the value is read by kind and item
            // size; the checks above let only 4 and 8 byte numbers through, so the six cases are
            // complete.
            double v = 1.0;
            if (have_w) {
                const char* p = static_cast<const char*>(wsrc.data()) + r * witem;
                if (wkind == 'f')
                    v = witem == 8 ? *reinterpret_cast<const double*>(p)
                                   : static_cast<double>(*reinterpret_cast<const float*>(p));
                else if (wkind == 'i')
                    v = witem == 8 ? static_cast<double>(*reinterpret_cast<const int64_t*>(p))
                                   : static_cast<double>(*reinterpret_cast<const int32_t*>(p));
                else
                    v = witem == 8 ? static_cast<double>(*reinterpret_cast<const uint64_t*>(p))
                                   : static_cast<double>(*reinterpret_cast<const uint32_t*>(p));
            }
            w64p[r] = v;
            if (f32)
                static_cast<float*>(wt.mutable_data())[r] = static_cast<float>(v);
            else
                static_cast<double*>(wt.mutable_data())[r] = v;
        }
        sst = f32 ? sensitivities_of<float>(xa, wt, *per_feature, outT, out64)
                  : sensitivities_of<double>(xa, wt, *per_feature, outT, out64);
        if (sst == qk::ChunkSensStatus::ok) {
            // the draw reads the sensitivities as float64
            double* s64 = static_cast<double*>(out64.mutable_data());
            // From 20 rows on the draw uses the values of X's own type, widened to float64; below
            // that it uses the float64 results as they are. The choice of `sens` further down has
            // the same limit, so the draw matches the values the coreset keeps. Change both
            // together.
            if (n >= 20)
                for (int64_t r = 0; r < n; ++r)
                    s64[r] = f32 ? static_cast<double>(static_cast<const float*>(outT.data())[r])
                                 : static_cast<const double*>(outT.data())[r];
            st = qk::sensitivity_sample(s64, have_w ? w64p : nullptr, n, plan, pos, drawn);
            if (st == qk::SampleStatus::ok && static_cast<int64_t>(pos.size()) <= cap) {
                for (auto& f : fields) in_range = f.gather(pos) && in_range;
                sorted.run();
            }
        }
    });
    // From here on the union is filled, so `parts` can be handed out in either case: for the
    // general road on the next line, and for the metadata that `_create_father_node` collects.
    for (int i = 0; i < 5; ++i) parts[i] = u.parts[i];
    if (sst != qk::ChunkSensStatus::ok) return py::none();  // values not finite: general road
    // the sensitivities as the k-means class keeps them
    py::object sens = n < 20 ? py::object(out64) : py::object(outT);
    // The sensitivities are stored before the status of the draw is checked. The node's rows come
    // from this coreset alone, so after an error it is simply dropped.
    nsens::set_sensitivities(coreset, w, sens, *per_feature);
    raise_status(st);
    py::array_t<int64_t> idxs = set_drawn(coreset, pos, drawn, n);
    // Only the row buffers need the replacement row. The sorted ids cover the whole union and do
    // not depend on the draw.
    if (pos.empty() && n > 0) {
        pos.assign(1, 0);
        for (auto& f : fields) in_range = f.gather(pos) && in_range;
    }
    if (!in_range || static_cast<int64_t>(pos.size()) > cap)
        qm::raise(PyExc_IndexError, "row position out of range of the node's rows");
    coreset.attr("_y_built") = y.is_none() ? py::object(py::none()) : np().attr("asarray")(y);
    // The count comes from the children, because the union holds drawn rows that stand for more.
    // With leaves of 1000 rows and draws of 100, two children give 2000 and not 200. The row count
    // is used only when that value is missing or zero.
    py::object count = truthy(n_rep) ? py::reinterpret_borrow<py::object>(n_rep)
                                     : py::object(py::int_(n));
    // The last argument is true only if the joined ids were already ascending and distinct.
    // Children can hold ids that overlap or follow in another order, and the per-row state is then
    // lined up by `align_node_rows`.
    return native_node(self, coreset, idxs, fields, pos, sorted.result(ind), ind,
                       fields[0].result(pos, idxs), w, count, false, py::none(), size, children,
                       sorted.native && sorted.increasing);
}

}  // namespace

namespace {

// During a parallel build with a fixed chunk size and a coreset size no longer adjusted, the
// build parameters stay as the chunk layer set them when it took the batch in: a leaf need
// not work them out again.
bool settled_build_params(py::handle self) {
    // Outside a parallel build there is no shared state, so an `add_leaf` called directly works
    // the parameters out again.
    if (py::getattr(self, "_parallel_build", py::none()).is_none() || !parallel_road(self))
        return false;
    if (truthy(self.attr("is_mutable_coreset_size"))) return false;
    return truthy(qm::g("utils").attr("is_simple_chunk_size")(self.attr("chunk_size")));
}

}  // namespace

qm::Fn m_add_leaf() {
    return qm::Fn("add_leaf",
                  {P("self"), P("chunk_node").ann("ChunkNode"), P("coreset").none(),
                   P("random_sample_indexes").none(), P("leaf_index").ann("int").none()},
                  [](qm::Args& a) -> py::object {
                      py::handle self = a.self();
                      // The sizes must be settled before the leaf is made, as both roads read
                      // coreset_size from the tree.
                      if (!settled_build_params(self)) self.attr("update_build_params")();
                      py::handle chunk = a[1];
                      py::object state = truthy(a[2]) ? a.get(2) : item(chunk.attr("coresets"), 0);
                      // A coreset given by the caller goes straight to the general road. The
                      // native road is for the records that the chunk layer made, and its None
                      // means that `_create_leaf_node` has to do the work.
                      py::object leaf =
                          truthy(a[2]) ? py::object(py::none()) : native_leaf(self, chunk, state, a[3]);
                      if (leaf.is_none())
                          leaf = self.attr("_create_leaf_node")(
                              py::arg("dataset") = chunk.attr("dset"), py::arg("coreset") = state,
                              py::arg("chunk_node_id") = chunk.attr("node_id"),
                              py::arg("random_sample_indexes") = a[3]);
                      // As for the buffer node, the drawn ids go onto the chunk before it is
                      // saved.
                      chunk.attr("add_indices")(leaf.attr("indexes"));
                      if (!truthy(self.attr("is_multitree")))
                          chunk.attr("save")(self.attr("data_manager"),
                                             py::arg("save_all") = self.attr("save_all"));
                      // On the parallel road the parents are queued as tasks and may be unfinished
                      // when the leaf is returned. On the sequential road below they are complete
                      // by then.
                      if (parallel_road(self)) {
                          place_leaf_parallel(self, leaf, a[4]);
                          return leaf;
                      }
                      py::object levels = self.attr("tree");
                      // A level list emptied by pruning gets its leaf level back.
                      if (py::len(levels) == 0) levels.attr("append")(py::list());
                      py::object level0 = item(levels, 0);
                      // Appended before `_update_tree` is called, which counts the leaves to find
                      // complete groups. If making a parent fails, the leaf stays in the tree, and
                      // `feed_sequential` relies on that.
                      level0.attr("append")(leaf);
                      long k = self.attr("leaf_factor").cast<long>();
                      // Parents can become complete only at a multiple of leaf_factor: with 3,
                      // after the 3rd, 6th and 9th leaf.
                      if (static_cast<long>(py::len(level0)) % k == 0)
                          self.attr("_update_tree")(py::arg("add_empty") = false);
                      return leaf;
                  })
        .ret("Node");
}

qm::Fn p_update_tree() {
    return qm::Fn("_update_tree", {P("self"), P("add_empty").ann("bool").dflt(py::bool_(false))},
                  [](qm::Args& a) -> py::object {
                      py::handle self = a.self();
                      // With `add_empty` the new parents are None placeholders that tasks fill
                      // later; without it they are computed here, one after the other.
                      bool empty = truthy(a[1]);
                      py::object levels = self.attr("tree");
                      if (py::len(levels) == 0) return py::none();
                      py::object k = self.attr("leaf_factor");
                      long kk = k.cast<long>();
                      // Grow while the leaves reach leaf_factor ** number of levels.
                      for (;;) {
                          // With leaf_factor 2, four leaves and one level: 4 is not below 2, so a
                          // level is added; 4 is not below 4, so another is; 4 is below 8 and the
                          // loop ends with three levels. The power is a Python int, which cannot
                          // overflow.
                          py::object n0 = py::int_(py::len(item(levels, 0)));
                          py::object cap = k.attr("__pow__")(py::int_(py::len(levels)));
                          if (less(n0, cap)) break;
                          levels.attr("append")(py::list());
                      }
                      long n_levels = static_cast<long>(py::len(levels));
                      // Goes from the leaves upwards, so parents added on one level count as
                      // children for the next. In the example above, the two parents made first
                      // let the top node be made in the same call.
                      for (long l = 0; l + 1 < n_levels; ++l) {
                          long nr = static_cast<long>(py::len(item(levels, l)));
                          // The division drops an incomplete group: five leaves with leaf_factor 2
                          // have two parents, and the fifth leaf waits for a sixth.
                          long expected = nr / kk;
                          py::object upper = item(levels, l + 1);
                          long actual = static_cast<long>(py::len(upper));
                          // More parents than complete groups means that the levels do not belong
                          // together, for instance after leaves were taken out without their
                          // parents. The method stops with an assertion instead of building on top
                          // of that.
                          if (expected < actual) qm::raise_bare(PyExc_AssertionError);
                          // Existing parents are left alone. With leaf_factor 2, one parent
                          // present and three expected, the new ones start at children 2 and 4.
                          // The loop counter is the position of the first child, which is what
                          // `_create_father_node` takes.
                          long first = actual * kk;
                          long last = first + (expected - actual) * kk;
                          for (long i = first; i < last; i += kk) {
                              py::object father =
                                  empty ? py::object(py::none())
                                        : self.attr("_create_father_node")(l + 1, i);
                              upper.attr("append")(father);
                          }
                      }
                      return py::none();
                  })
        .ret("None");
}

// ---------------------------------------------------------------- sample fetch

namespace {

// Whether two one-dimensional integer id arrays hold the same ids, ascending and each once, in
// the same order (and some).
bool same_ids(py::handle a, py::handle b) {
    if (a.is_none() || b.is_none() || !py::isinstance<py::array>(a) || !py::isinstance<py::array>(b))
        return false;
    py::array x = py::reinterpret_borrow<py::array>(a), y = py::reinterpret_borrow<py::array>(b);
    // Two empty arrays count as not the same, so an empty request takes the longer road, where an
    // X without rows gets its column count back.
    if (x.ndim() != 1 || y.ndim() != 1 || x.shape(0) != y.shape(0) || x.shape(0) == 0) return false;
    const char kx = x.dtype().kind(), ky = y.dtype().kind();
    if ((kx != 'i' && kx != 'u') || kx != ky || x.itemsize() != 8 || y.itemsize() != 8) return false;
    auto xi = qm::as_i64(x), yi = qm::as_i64(y);
    const int64_t* p = xi.data();
    const int64_t n = xi.size();
    // Only one of the arrays needs the order test, since the comparison below shows that the other
    // is equal to it. An equal neighbour ends it too, because a repeated id would need the general
    // alignment.
    for (int64_t i = 1; i < n; ++i)
        if (p[i] <= p[i - 1]) return false;
    return std::equal(p, p + n, yi.data());
}

// A copy of an array-like kept whole (None stays None), as a selection of every row gives.
py::object take_all(py::handle arr) {
    if (arr.is_none()) return py::none();
    if (py::hasattr(arr, "iloc")) return arr.attr("copy")();
    return np().attr("array")(arr);
}

}  // namespace

qm::Fn p_get_by_index() {
    return qm::Fn(
        "_get_by_index",
        {P("self"), P("ind"), P("arrays").varpos(), P("with_props").kwonly().dflt(py::bool_(false)),
         P("with_removed").kwonly().dflt(py::bool_(false))},
        [](qm::Args& a) -> py::object {
            py::handle self = a.self();
            py::object ind = a.get(1);
            py::tuple arrays = py::reinterpret_borrow<py::tuple>(a[2]);
            // The data manager may return fewer rows than asked for, or in another order. The
            // first item of its answer holds the ids it found, and all alignment below goes by
            // them.
            py::object answer = self.attr("data_manager").attr("get_by_index")(
                ind, py::arg("with_props") = a[3], py::arg("with_removed") = a[4]);
            py::object found = item(answer, 0);
            // The rows came back as asked (each id once, in the asked order): nothing to align.
            if (same_ids(found, ind)) {
                // Rows and extra arrays already match one to one here, so they are copied whole,
                // without any lookup by id.
                py::list fields;
                for (py::handle f : answer) fields.append(take_all(f));
                py::object ds = qm::g("Dataset")(*fields);
                if (arrays.size() == 0) return ds;
                py::list out;
                out.append(ds);
                for (py::handle arr : arrays) out.append(take_all(arr));
                return py::tuple(out);
            }
            py::object kept_arrays;
            if (arrays.size() > 0) {
                // The extra arrays run along the ids that were asked for, so they are cut down to
                // the ids that were found, and `ind` is replaced to match. Without this, a
                // parent's weights would be off by one row after the first missing id.
                py::object res = qm::g("isin_select")(*arrays, py::arg("idxs") = ind,
                                                       py::arg("test_idxs") = found,
                                                       py::arg("return_index") = true);
                py::tuple t = unpack(res, 2);
                kept_arrays = t[0];
                ind = t[1];
            }
            py::object X = item(answer, 1);
            py::object X_shape = X.is_none() ? py::object(py::none()) : py::object(X.attr("shape"));
            // The found rows are brought into the order of `ind`. An id asked for twice can come
            // out twice, which the data manager's own answer need not do.
            py::list fields = py::list(qm::g("expand_and_select")(
                *answer, py::arg("sel_idxs") = ind, py::arg("orig_idxs") = found));
            py::object newX = item(fields, 1);
            // An empty selection can lose the second dimension. For an X with 12 columns the
            // replacement has shape (0, 12), so that code reading the number of features still
            // works.
            if (!X_shape.is_none() && py::len(X_shape) > 1 && !newX.is_none() &&
                !equal(newX.attr("shape"), X_shape) && n_rows(newX) == 0)
                fields[1] = np().attr("zeros")(py::make_tuple(0, item(X_shape, 1)));
            py::object ds = qm::g("Dataset")(*fields);
            if (arrays.size() == 0) return ds;
            py::list out;
            out.append(ds);
            for (py::handle arr : kept_arrays) out.append(arr);
            return py::tuple(out);
        });
}

// The public form of `_get_by_index`: it passes the arguments on and adds nothing of its own.
qm::Fn m_get_by_index() {
    return qm::Fn("get_by_index",
                  {P("self"), P("ind"), P("arrays").varpos(),
                   P("with_props").kwonly().dflt(py::bool_(false)),
                   P("with_removed").kwonly().dflt(py::bool_(false))},
                  [](qm::Args& a) -> py::object {
                      py::tuple arrays = py::reinterpret_borrow<py::tuple>(a[2]);
                      return a.self().attr("_get_by_index")(a[1], *arrays,
                                                             py::arg("with_props") = a[3],
                                                             py::arg("with_removed") = a[4]);
                  });
}

qm::Fn p_get_by_nodes() {
    return qm::Fn("_get_by_nodes",
                  {P("self"), P("nodes"), P("with_props").dflt(py::bool_(false))},
                  [](qm::Args& a) -> py::object {
                      py::handle self = a.self();
                      py::list ids;
                      for (py::handle node : a[1]) ids.append(node.attr("chunk_node_id"));
                      py::object rows;
                      // Asks for whole chunks by their node ids first. Only a NotImplementedError
                      // leads to the second way; other errors of the data manager reach the caller
                      // unchanged.
                      qm::PyError e = qm::python_error([&] {
                          rows = self.attr("data_manager").attr("get_by_nodes")(
                              ids, py::arg("with_props") = a[2]);
                      });
                      if (!e) return rows;
                      if (!e.matches(PyExc_NotImplementedError)) e.rethrow();
                      // The second way asks for the rows by the ids that the nodes were built
                      // from. The nodes are joined in the order given. For a leaf that keeps its
                      // selection only, build_indexes are the drawn ids.
                      py::list parts;
                      for (py::handle node : a[1]) parts.append(node.attr("build_indexes"));
                      py::object indexes = np().attr("concatenate")(parts);
                      return self.attr("_get_by_index")(indexes, py::arg("with_props") = a[2]);
                  });
}

// ---------------------------------------------------------------- node coreset computation

qm::Fn p_init_coreset() {
    return qm::Fn("_init_coreset", {P("self")},
                  [](qm::Args& a) -> py::object {
                      py::handle self = a.self();
                      py::object params = self.attr("coreset_params");
                      py::object cls = self.attr("coreset_cls");
                      // Missing and empty parameters both mean that the class is called without
                      // arguments. Otherwise the parameters are passed as keywords, so an unknown
                      // name raises here, at the first node.
                      py::object coreset =
                          params.is_none() || !truthy(params) ? cls() : cls(**py::dict(params));
                      // A node may hold fewer rows than the coreset's clusters (a short chunk,
                      // a parent of small children, a node after removals).
                      coreset.attr("safe_mode") = py::bool_(true);
                      return coreset;
                  })
        .ret("CoresetBase");
}

namespace {

void check_children(py::handle children) {
    if (!children.is_none() && !PyList_Check(children.ptr()))
        qm::raise_arg_type("children_nodes", "list", children);
}

}  // namespace

// A node with rows keeps one of them: a size of 0 (a count composed for a node of few rows)
// draws one row, which coresets that refuse an empty draw take too.
py::object at_least_one_row(py::object size, long rows) {
    // Only an int of exactly 0 is changed. None, which leaves the size to other settings, passes
    // through, and so does the size of a node without rows. Both callers pass the row count after
    // preprocessing, as dropped rows cannot be drawn.
    if (rows > 0 && PyLong_Check(size.ptr()) && !PyBool_Check(size.ptr()) &&
        size.cast<long long>() == 0)
        return py::int_(1);
    return size;
}

qm::Fn p_build_coreset() {
    return qm::Fn(
               "_build_coreset",
               {P("self"), P("X"), P("y"), P("w").none(), P("new_state").none(),
                P("coreset_size").none(), P("coreset").none(),
                P("keep_selected_only").dflt(py::bool_(false)),
                P("is_buffer").dflt(py::bool_(false)), P("is_leaf").dflt(py::bool_(false)),
                P("n_represents").none(), P("children_nodes").ann("Optional[List[Node]]").none()},
               [](qm::Args& a) -> py::object {
                   py::handle self = a.self();
                   check_children(a[11]);
                   py::object X = a.get(1), y = a.get(2), w = a.get(3);
                   bool is_buffer = truthy(a[8]), is_leaf = truthy(a[9]);
                   // `_coreset_it` passes in a coreset for parents that already took over values
                   // from the children; for leaves a new one is made here.
                   py::object coreset = truthy(a[6]) ? a.get(6) : self.attr("_init_coreset")();
                   if (truthy(a[7])) coreset.attr("keep_selected_only") = py::bool_(true);
                   coreset.attr("safe_mode") = py::bool_(true);  // as in _init_coreset
                   py::object size = a.is_none(5) ? py::object(self.attr("coreset_size")) : a.get(5);
                   bool classification = truthy(self.attr("is_classification"));
                   py::object sp = self.attr("sample_params");
                   py::object sample_all = attr_or_none(sp, "sample_all");
                   long rows = n_rows(X);
                   // A partial buffer chunk of a tree that has leaves gets a proportional size.
                   if (truthy(size) && truthy(self.attr("is_simple_chunk_size")()) &&
                       less(py::int_(rows), self.attr("chunk_size")) && is_buffer &&
                       !truthy(self.attr("is_empty")())) {
                       // Example: a size of 300, 2501 rows and a chunk size of 10000 give 75.03,
                       // and rounding up makes 76. In a tree without leaves the buffer is all the
                       // data there is and keeps the full size.
                       py::object scaled = (size * py::int_(rows)).attr("__truediv__")(
                           self.attr("chunk_size"));
                       size = qm::g("ceil")(scaled);
                       // Classes listed in sample_all are to be kept whole, so the reduced size
                       // must not fall below their row count: 120 such rows raise the 76 of the
                       // example to 120. Missing labels are filtered out before counting.
                       if (classification && !sample_all.is_none() && !y.is_none()) {
                           py::object yf = qm::g("filter_missing_and_inf")(y);
                           py::tuple uc = unpack(qm::g("unique")(yf, py::arg("return_counts") = true), 2);
                           py::list classes = uc[0].attr("tolist")();
                           py::list counts = uc[1].attr("tolist")();
                           py::object total = py::int_(0);
                           for (py::handle c : sample_all) {
                               for (size_t i = 0; i < classes.size(); ++i)
                                   if (equal(classes[i], c)) {
                                       total = total + py::object(counts[i]);
                                       break;
                                   }
                           }
                           if (greater(total, size)) size = total;
                       }
                   }
                   // What is passed in is a record of the chunk layer; the state to restore is its
                   // `coreset` attribute. Parents have no record, and their coreset starts without
                   // a state.
                   py::object new_state = truthy(a[4]) ? py::object(a[4].attr("coreset"))
                                                       : py::object(py::none());
                   Processed p = preprocess(self, X, y, w, true);
                   py::object n_rep = a.get(10);
                   // Parents come with the count summed over their children, corrected by what
                   // preprocessing dropped. Leaves come without one and count their own rows after
                   // preprocessing: a dictionary by class for classification, a number otherwise.
                   // An empty dictionary or 0 is treated as not given.
                   if (truthy(n_rep)) {
                       py::object diff = p.proc.attr("n_represents_diff");
                       if (truthy(diff))
                           n_rep = qm::g("_update_n_represents")(n_rep, diff,
                                                                 py::bool_(classification));
                   } else if (classification) {
                       py::object py_y = p.proc.attr("y");
                       if (py_y.is_none()) {
                           n_rep = py::dict();
                       } else {
                           py::tuple uc = unpack(qm::g("distinct_counts")(py_y), 2);
                           n_rep = builtins().attr("dict")(builtins().attr("zip")(
                               uc[0].attr("tolist")(), uc[1].attr("tolist")()));
                       }
                   } else {
                       n_rep = py::int_(n_rows(p.X));
                   }
                   py::object from = py::none();
                   if (PyList_Check(a[11].ptr()) && py::len(a[11]) > 0) {
                       py::list cs;
                       for (py::handle child : a[11]) cs.append(child.attr("coreset"));
                       from = cs;
                   }
                   processed_arrays(p);
                   // Done after preprocessing, because only `p.X` tells whether rows are left to
                   // draw from.
                   size = at_least_one_row(size, n_rows(p.X));
                   // If sample_all names as many classes as the labels contain, a size that
                   // differs from the tree's own is dropped, and the draw is left to sample_all.
                   // The labels are those after preprocessing.
                   if (!equal(size, self.attr("coreset_size")) && classification_params(sp) &&
                       !sample_all.is_none() && !p.y.is_none() &&
                       py::len(qm::g("unique")(p.y)) == py::len(sample_all))
                       size = py::none();
                   py::dict kw;
                   kw["X"] = p.X;
                   kw["y"] = p.y;
                   kw["w"] = p.w;
                   kw["new_state"] = new_state;
                   // The children's coresets are handed over only when weights are estimated
                   // during the build; in other trees the keyword is None.
                   kw["from_coresets"] = truthy(self.attr("build_w_estimation")) ? from
                                                                                 : py::object(py::none());
                   append_kwargs(kw, sample_kwargs(self, size, is_leaf || is_buffer));
                   coreset.attr("build")(**kw);
                   py::object idxs = coreset.attr("idxs");
                   // The checks run after the build, since a coreset may come back with no
                   // selection. `set_drawn` does the same for the native road, so a change here
                   // belongs there too.
                   if (idxs.is_none() || py::len(idxs) == 0) {
                       if (rows > 0 && n_rows(p.X) > 0) {
                           // Nothing selected from rows that exist: keep the first row.
                           coreset.attr("idxs") =
                               np().attr("array")(py::make_tuple(0), py::arg("dtype") = builtins().attr("int"));
                           coreset.attr("w") = np().attr("array")(py::make_tuple(1.0));
                           coreset.attr("weights") = np().attr("array")(py::make_tuple(1.0));
                       } else if (idxs.is_none()) {
                           // No row left after preprocessing: an empty selection.
                           coreset.attr("idxs") = empty_int();
                           coreset.attr("w") = empty_float();
                           coreset.attr("weights") = empty_float();
                       }
                   }
                   // The coreset counts positions in the processed rows, while the callers need
                   // positions in the X they passed in. This step translates them, using the rows
                   // that the processor removed.
                   py::object new_indexes =
                       self.attr("_map_to_original_indexes")(coreset, p.proc, X);
                   return py::make_tuple(coreset, n_rep, p.proc.attr("removed_features"),
                                         p.proc.attr("removed_rows"), new_indexes);
               })
        .ret("Tuple[CoresetBase, Union[int, dict], list]");
}

qm::Fn p_rebuild_coreset() {
    return qm::Fn(
        "_rebuild_coreset",
        {P("self"), P("coreset"), P("X"), P("y"), P("w").none(), P("new_state").none(),
         P("coreset_size").kwonly().none(), P("idxs_removed").kwonly(),
         P("is_buffer").kwonly().dflt(py::bool_(false)),
         P("is_leaf").kwonly().dflt(py::bool_(false)), P("n_represents").kwonly().none()},
        [](qm::Args& a) -> py::object {
            // Unlike `_build_coreset`, this works on an existing coreset and takes the size as it
            // comes, without scaling it for a buffer or adjusting it to sample_all. The coreset is
            // changed in place, and only the count and the new positions are returned.
            py::handle self = a.self();
            py::object coreset = a.get(1), X = a.get(2);
            bool is_buffer = truthy(a[8]), is_leaf = truthy(a[9]);
            py::object size = a.is_none(6) ? py::object(self.attr("coreset_size")) : a.get(6);
            py::object new_state = truthy(a[5]) ? py::object(a[5].attr("coreset")) : py::object(py::none());
            coreset.attr("safe_mode") = py::bool_(true);  // as in _init_coreset
            Processed p = preprocess(self, X, a[3], a[4], false);
            py::object n_rep = a.get(10);
            py::object diff = p.proc.attr("n_represents_diff");
            if (truthy(diff))
                n_rep = qm::g("_update_n_represents")(n_rep, diff, self.attr("is_classification"));
            processed_arrays(p);
            size = at_least_one_row(size, n_rows(p.X));
            py::dict sample = sample_kwargs(self, size, is_leaf || is_buffer);
            // The coreset's own random state is read first and passed back, so that the rebuild
            // does not take another one.
            py::object random_state = coreset.attr("random_state");
            py::dict kw;
            kw["X"] = p.X;
            kw["y"] = p.y;
            kw["w"] = p.w;
            kw["new_state"] = new_state;
            // The positions of the removed rows come from the caller and are passed on unchanged.
            kw["idxs_removed"] = a[7];
            kw["random_state"] = random_state;
            append_kwargs(kw, sample);
            coreset.attr("rebuild")(**kw);
            py::object new_indexes = self.attr("_map_to_original_indexes")(coreset, p.proc, X);
            return py::make_tuple(n_rep, new_indexes);
        });
}

qm::Fn p_train_node_model() {
    return qm::Fn("_train_node_model",
                  {P("self"), P("X_full"), P("y_full"), P("w_coreset"), P("coreset_indices_mask")},
                  [](qm::Args& a) -> py::object {
                      py::handle self = a.self();
                      // Ordinary errors become the node's error text; interrupts and exit
                      // requests go on.
                      auto failed = [](qm::PyError& e) -> py::object {
                          if (!e.matches(PyExc_Exception)) e.rethrow();
                          return py::make_tuple(py::none(), py::str(e.value()));
                      };
                      py::object fn;
                      bool given = false;
                      // Reading the function and testing its truth can both run Python code, so
                      // errors there become the node's error text as well, instead of ending the
                      // build.
                      if (qm::PyError e = qm::python_error([&] {
                              fn = self.attr("model_train_function");
                              given = truthy(fn);
                          }))
                          return failed(e);
                      if (!given) return py::make_tuple(py::none(), py::none());
                      // The rows are picked outside the guarded parts: a failure here is an error
                      // of the build and not of the user's function, and it goes on to the caller.
                      py::object Xc = take_rows(a[1], a[4]);
                      py::object yc = take_rows(a[2], a[4]);
                      py::object model;
                      if (qm::PyError e = qm::python_error([&] {
                              py::object params = self.attr("model_train_function_params");
                              py::dict kw = truthy(params) ? py::dict(params) : py::dict();
                              // The function gets the drawn rows, their labels and the weights by
                              // position, and its own parameters as keywords. The weights belong
                              // to the drawn rows already and are not selected again.
                              model = fn(Xc, yc, a[3], **kw);
                          }))
                          return failed(e);
                      return py::make_tuple(model, py::none());
                  })
        .ret("Tuple[Any, Any]");
}

// ---------------------------------------------------------------- node dispatch and sizes

qm::Fn p_coreset_it() {
    return qm::Fn(
               "_coreset_it",
               {P("self"), P("ind").ann("np.ndarray"), P("X").ann("np.ndarray"),
                P("y").ann("np.ndarray"), P("w").ann("Optional[np.ndarray]").none(),
                P("props").ann("Optional[np.ndarray]").none(),
                P("chunk_node").ann("Optional[ChunkNode]").none(), P("node_id").none(),
                P("chunk_node_id").none(), P("is_leaf").dflt(py::bool_(false)),
                P("is_buffer").dflt(py::bool_(false)),
                P("n_represents").ann("Optional[Union[int, dict]]").none(),
                P("coreset_size").none(), P("children_nodes").ann("Optional[List[Node]]").none()},
               [](qm::Args& a) -> py::object {
                   py::handle self = a.self();
                   check_children(a[13]);
                   py::object ind = a.get(1), X = a.get(2), y = a.get(3), w = a.get(4),
                              props = a.get(5);
                   bool is_leaf = truthy(a[9]);
                   // True for a leaf whose chunk is not stored in full. Its coreset, build_indexes
                   // and later draws are then limited to the drawn rows, since the others cannot
                   // be fetched again.
                   bool keep_selected_only =
                       is_leaf && !truthy(self.attr("save_all")) &&
                       !truthy(self.attr("_is_buffer_node")(a[8]));
                   py::object Node = qm::g("Node");
                   // A node without rows gets empty arrays and no coreset, and it returns before
                   // the cache is written. A parent therefore finds no entry for it and treats it
                   // as a child whose rows must be fetched.
                   if (X.is_none() || n_rows(X) == 0) {
                       py::object node = Node(
                           py::arg("indexes") = empty_int(), py::arg("weights") = empty_float(),
                           py::arg("n_represents") = self.attr("_init_n_represents")(),
                           py::arg("sum_orig_weights") = self.attr("_init_n_represents")(),
                           py::arg("node_id") = a[7], py::arg("chunk_node_id") = a[8],
                           py::arg("coreset_size") = a[12]);
                       return self.attr("_compute_node_statistics")(node, X, props, a[13],
                                                                    py::bool_(is_leaf));
                   }
                   // A parent's coreset may take per-row values its children kept for the
                   // rows they selected (looked up by sample id).
                   py::object fresh = py::none();
                   if (PyList_Check(a[13].ptr()) && py::len(a[13]) > 0) {
                       fresh = self.attr("_init_coreset")();
                       // Must happen before the coreset is built, as the inherited values are
                       // meant for that step. Coresets without this method are still passed on as
                       // fresh ones.
                       if (py::hasattr(fresh, "inherit_rows"))
                           fresh.attr("inherit_rows")(ind, a[13]);
                   }
                   py::tuple res = unpack(
                       self.attr("_build_coreset")(
                           X, y, w, a[6], py::arg("keep_selected_only") = keep_selected_only,
                           py::arg("is_leaf") = is_leaf, py::arg("is_buffer") = a[10],
                           py::arg("n_represents") = a[11], py::arg("coreset_size") = a[12],
                           py::arg("children_nodes") = a[13], py::arg("coreset") = fresh),
                       5);
                   py::object coreset = res[0], n_rep = res[1], removed_features = res[2],
                              removed_rows = res[3], new_indexes = res[4];
                   py::object weights = item(unpack(coreset.attr("get_index_weights")(), 2), 1);
                   if (truthy(self.attr("is_optimized_for_cleaning")))
                       weights = np().attr("ones_like")(weights);
                   // The model is trained on the original X and y, with the positions that were
                   // mapped back. Errors of the training function come back as the second item and
                   // do not stop the node.
                   py::tuple model = unpack(
                       self.attr("_train_node_model")(X, y, weights, new_indexes), 2);
                   py::object sum_orig;
                   if (!w.is_none()) {
                       if (truthy(self.attr("is_classification"))) {
                           // Sums the input weights per class: labels [1, 0, 1] with weights [0.5,
                           // 2, 1] give {0: 2.0, 1: 1.5}. The second item of distinct_ints gives
                           // each row the number of its class, and bincount adds up the weights by
                           // that number.
                           py::tuple u = unpack(qm::g("distinct_ints")(y), 2);
                           py::object sums = np().attr("bincount")(
                               u[1].attr("ravel")(),
                               py::arg("weights") = np().attr("asarray")(w, py::arg("dtype") = "float64").attr("ravel")(),
                               py::arg("minlength") = py::len(u[0]));
                           sum_orig = builtins().attr("dict")(builtins().attr("zip")(
                               u[0].attr("tolist")(), sums.attr("tolist")()));
                       } else {
                           sum_orig = np().attr("sum")(w);
                       }
                   } else {
                       sum_orig = n_rep;
                   }
                   bool weighted_leaf = !w.is_none() && is_leaf;
                   // Turns positions into ids. `new_indexes` counts in the X of this call, so
                   // `ind` must still have all rows, including those that preprocessing dropped.
                   py::object indexes = take_rows(np().attr("asarray")(ind), new_indexes);
                   // (a leaf that keeps its selection only: its ids are those of the selection)
                   py::object build_indexes = keep_selected_only ? indexes : ind;
                   // No removed rows reported means none were removed.
                   py::object removed_ids =
                       removed_rows.is_none()
                           ? empty_int()
                           : take_rows(np().attr("asarray")(ind),
                                       np().attr("asarray")(removed_rows, py::arg("dtype") = "int64"));
                   // The result is sorted and distinct even when build_indexes is not, and later
                   // draws give positions into it. That is why the coreset's per-row state is
                   // lined up with it afterwards.
                   py::object preprocessed = setdiff(build_indexes, removed_ids);
                   // No row removed from ids in ascending order: one array serves both.
                   if (py::len(removed_ids) == 0 &&
                       truthy(np().attr("array_equal")(preprocessed, build_indexes)))
                       preprocessed = build_indexes;
                   align_node_rows(self, coreset, ind, removed_rows, preprocessed, is_leaf);
                   py::object node = Node(
                       py::arg("indexes") = indexes, py::arg("weights") = weights,
                       py::arg("n_represents") = n_rep, py::arg("sum_orig_weights") = sum_orig,
                       py::arg("build_indexes") = build_indexes,
                       py::arg("preprocessed_indexes") = preprocessed, py::arg("model") = model[0],
                       py::arg("model_err") = model[1], py::arg("coreset") = coreset,
                       py::arg("weighted_leaf") = weighted_leaf, py::arg("node_id") = a[7],
                       py::arg("chunk_node_id") = a[8], py::arg("coreset_size") = a[12]);
                   // The id is read back from the node because the argument may be None; the
                   // entries written below need the id that the node really has.
                   py::object node_id = node.attr("node_id");
                   self.attr("_removed_features").attr("__setitem__")(node_id, removed_features);
                   // The full arrays go in together with the positions, and the cache step keeps
                   // the drawn rows only. The parent of this node takes them from there instead of
                   // asking the data manager.
                   self.attr("_add_node_data_to_cache")(node_id, new_indexes, X, y, weights, ind,
                                                        props);
                   return self.attr("_compute_node_statistics")(node, X, props, a[13],
                                                                py::bool_(is_leaf));
               })
        .ret("Node");
}

Static p_map_to_original_indexes() {
    return {qm::Fn("_map_to_original_indexes", {P("coreset"), P("dset"), P("original_X")},
                   [](qm::Args& a) -> py::object {
                       py::object idxs = a[0].attr("idxs");
                       long n = n_rows(a[2]);
                       // Without original rows the answer is empty but keeps the type of the
                       // selection, so it can still be used as an index.
                       if (n == 0)
                           return np().attr("array")(
                               py::list(), py::arg("dtype") = np().attr("asarray")(idxs).attr("dtype"));
                       py::object removed = a[1].attr("removed_rows");
                       // Nothing was removed, so both numberings are the same and the selection is
                       // returned as it is, without a copy.
                       if (removed.is_none()) return idxs;
                       auto rem = qm::as_i64(np().attr("asarray")(removed).attr("ravel")());
                       auto sel = qm::as_i64(np().attr("asarray")(idxs).attr("ravel")());
                       // Example: of 6 rows, 1 and 3 were removed, so the kept ones are 0, 2, 4
                       // and 5. A selection of [1, 3] then becomes [2, 5]. The order and any
                       // repeats of the selection are kept.
                       py::array_t<int64_t> out(sel.size());
                       bool ok;
                       qm::without_gil([&] {
                           ok = qk::take_kept_positions(n, rem.data(), rem.size(), sel.data(),
                                                        sel.size(), out.mutable_data());
                       });
                       // The kernel reports a position outside the rows by returning false. The
                       // output is then not usable, and the error is raised once the GIL is held
                       // again.
                       if (!ok)
                           qm::raise(PyExc_IndexError,
                                     "selected or removed row position out of range of the node's "
                                     "rows");
                       return std::move(out);
                   })};
}

Static p_compose_coreset_size() {
    return {qm::Fn("_compose_coreset_size", {P("coreset_size"), P("n_samples")},
                   [](qm::Args& a) -> py::object {
                       py::object cs = a.get(0), n = a.get(1);
                       py::object max_ratio = qm::g("MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE");
                       auto warning_msg = [](py::handle size, py::handle max_val) {
                           return "Provided coreset_size is too big: " + qm::str(size) +
                                  ". It will be capped to " + qm::str(max_val);
                       };
                       py::object integer = builtins().attr("int");
                       // A size of 0 for a node with rows is fine: the node keeps a row anyway.
                       if (truthy(qm::g("is_percent")(cs))) {
                           if (greater(cs, max_ratio)) qm::user_warning(warning_msg(cs, max_ratio));
                           py::object ratio = less(cs, max_ratio) ? cs : max_ratio;
                           return integer(n * ratio);
                       }
                       // A count is capped at the same ratio of the rows, so a short chunk asks
                       // for fewer rows than the tree's setting. The warning depends on the node,
                       // which is why `native_leaf` composes the size once.
                       if (truthy(qm::g("is_int")(cs, py::arg("positive") = true))) {
                           py::object max_val = integer(max_ratio * n);
                           if (greater(cs, max_val)) {
                               qm::user_warning(warning_msg(cs, max_val));
                               return max_val;
                           }
                           return cs;
                       }
                       // None means that no overall size is set, and it is passed through for the
                       // other sampling settings to decide. A value that fails all three tests is
                       // refused.
                       if (cs.is_none()) return py::none();
                       qm::raise(PyExc_ValueError, "Invalid coreset size: " + qm::str(cs));
                   })};
}

// ---------------------------------------------------------------- leaf and parent creation

qm::Fn p_create_leaf_node() {
    return qm::Fn(
               "_create_leaf_node",
               {P("self"), P("dataset").ann("Union[Tuple[np.ndarray], Dataset]"),
                P("coreset").ann("Optional[ChunkNode]").none(), P("node_id").none(),
                P("chunk_node_id").none(), P("random_sample_indexes").none()},
               [](qm::Args& a) -> py::object {
                   py::handle self = a.self();
                   // The dataset may come as a plain tuple, and wrapping it gives the fields
                   // names. It is unpacked by position, so the order of the tuple matters.
                   py::object prepared = qm::g("Dataset")(*a.get(1));
                   py::object X = prepared.attr("X");
                   py::object size = self.attr("_compose_coreset_size")(
                       self.attr("coreset_size"), builtins().attr("len")(X));
                   // The `chunk_node` argument receives the state record, from which
                   // `_build_coreset` takes the state to restore. The leaf counts as the buffer if
                   // its id equals BUFFER_NODE_ID; an ordinary leaf passes None as its id and does
                   // not match.
                   py::object node = self.attr("_coreset_it")(
                       py::arg("ind") = prepared.attr("ind"), py::arg("X") = X,
                       py::arg("y") = prepared.attr("y"), py::arg("w") = prepared.attr("sample_weight"),
                       py::arg("props") = prepared.attr("props"), py::arg("chunk_node") = a[2],
                       py::arg("node_id") = a[3], py::arg("chunk_node_id") = a[4],
                       py::arg("is_leaf") = true,
                       py::arg("is_buffer") = equal(a[3], qm::g("BUFFER_NODE_ID")),
                       py::arg("coreset_size") = size);
                   node.attr("random_sample_indexes") = a[5];
                   // The metadata needs the ids of the drawn rows, so it is asked for after the
                   // node exists.
                   node.attr("metadata") = self.attr("data_manager").attr("get_node_metadata")(
                       prepared, node.attr("indexes"));
                   return node;
               })
        .ret("Node");
}

qm::Fn p_all_my_sons() {
    return qm::Fn("_all_my_sons", {P("self"), P("level").typed("int"), P("fs_idx").typed("int")},
                  [](qm::Args& a) -> py::object {
                      py::handle self = a.self();
                      // Levels count from 0 at the leaves, so a father stands on level 1 or
                      // higher.
                      if (!greater(a[1], py::int_(0)))
                          qm::raise(PyExc_AssertionError, "Leaf level has no sons");
                      py::object below = item(self.attr("tree"), a[1] - py::int_(1));
                      // `fs_idx` is the position of the first son on the level below: with
                      // leaf_factor 2, father 3 has the sons 6 and 7, and the slice is 6 to 8. A
                      // slice that runs past the end gives fewer sons without an error.
                      py::object end = a[2] + self.attr("leaf_factor");
                      py::object group = item(below, builtins().attr("slice")(a[2], end));
                      // Both sums start from the same neutral value, because original weights and
                      // represented rows have the same form: a number, or a dictionary by class.
                      // `_add_n_represents` adds either form.
                      py::object sum_w = self.attr("_init_n_represents")();
                      py::object n_rep = self.attr("_init_n_represents")();
                      py::object add = self.attr("_add_n_represents");
                      for (py::handle child : group) {
                          n_rep = add(n_rep, child.attr("n_represents"));
                          sum_w = add(sum_w, child.attr("sum_orig_weights"));
                      }
                      return py::make_tuple(group, sum_w, n_rep);
                  })
        .ret("Tuple[np.ndarray, np.ndarray, Union[int, list], list]");
}

namespace {

// `old` replaced by `now` wherever a node or its coreset holds it (also inside a tuple).
void rebind_array(py::handle node, py::handle old, py::handle now) {
    // The match is by identity and not by equal contents, so another array that happens to hold
    // the same values is left alone.
    for (const char* name : {"indexes", "build_indexes", "preprocessed_indexes", "weights"})
        if (py::object(node.attr(name)).ptr() == old.ptr()) node.attr(name) = now;
    py::object cs = node.attr("coreset");
    if (cs.is_none() || !py::hasattr(cs, "__dict__")) return;
    // This is the coreset's own attribute dictionary, so writing to it changes the coreset. The
    // loop runs over a list of its items taken beforehand, which the writes do not disturb.
    py::dict state = cs.attr("__dict__");
    for (auto kv : py::list(state.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
        py::object value = pair[1];
        if (value.ptr() == old.ptr()) {
            state[pair[0]] = now;
        } else if (PyTuple_Check(value.ptr())) {
            py::list items;
            bool hit = false;
            for (py::handle v : value) {
                const bool same = v.ptr() == old.ptr();
                hit = hit || same;
                items.append(same ? now : v);
            }
            // A tuple cannot be changed, so a new one is stored, and only if one of its items was
            // the old array.
            if (hit) state[pair[0]] = py::tuple(items);
        }
    }
}

// A parent's rows are its children's stored rows one child after the other: each child whose
// ids and weights are, in order, the next rows of the parent's ids and weights keeps read-only
// views of them in place of its own copies.
void share_children_rows(py::handle parent, py::handle children) {
    // Relies on the parent's coreset having one weight per row of build_indexes. If either is
    // missing, not an array or of another length, as after dropped rows, the children keep their
    // own copies and nothing else changes.
    py::object build = parent.attr("build_indexes"), cs = parent.attr("coreset");
    if (cs.is_none()) return;
    py::object dw = py::getattr(cs, "data_weights", py::none());
    if (!py::isinstance<py::array>(build) || !py::isinstance<py::array>(dw)) return;
    const py::ssize_t n = py::len(build);
    if (py::len(dw) != n || py::array(build).ndim() != 1 || py::array(dw).ndim() != 1) return;
    py::object equal = np().attr("array_equal"), slice = builtins().attr("slice");
    // `at` is the row where the next child should begin: children with 100 and 80 rows take rows 0
    // to 99 and 100 to 179.
    py::ssize_t at = 0;
    for (py::handle child : children) {
        // The first child that does not fit ends the sharing. Those before it keep their views,
        // the rest keep their copies. This happens when some rows came from the data manager,
        // because these are put at the end of the union and not at the child's place.
        if (child.is_none()) return;
        py::object ind = child.attr("indexes"), w = child.attr("weights");
        if (!py::isinstance<py::array>(ind) || !py::isinstance<py::array>(w)) return;
        const py::ssize_t m = py::len(ind);
        if (m == 0 || py::len(w) != m || at + m > n) return;
        py::object part = slice(at, at + m);
        py::object vi = build[part], vw = dw[part];
        // Type and values must both match exactly, so replacing the array cannot change what the
        // child reads. A weight that is not a number compares as different and leads to no
        // sharing.
        if (!ind.attr("dtype").equal(vi.attr("dtype")) || !w.attr("dtype").equal(vw.attr("dtype")) ||
            !truthy(equal(ind, vi)) || !truthy(equal(w, vw)))
            return;
        // The views show the parent's memory, so writing through a child would change the parent's
        // rows. NumPy now raises an error for such a write.
        vi.attr("flags").attr("writeable") = py::bool_(false);
        vw.attr("flags").attr("writeable") = py::bool_(false);
        rebind_array(child, ind, vi);
        rebind_array(child, w, vw);
        at += m;
    }
}

}  // namespace

qm::Fn p_create_father_node() {
    return qm::Fn(
               "_create_father_node",
               {P("self"), P("father_level").ann("int"), P("fs_idx").ann("int")},
               [](qm::Args& a) -> py::object {
                   py::handle self = a.self();
                   // Returns the sons, their summed original weights and their summed row counts,
                   // in that order.
                   py::tuple sons = unpack(self.attr("_all_my_sons")(a[1], a[2]), 3);
                   py::object group = sons[0], sum_w = sons[1], n_rep = sons[2];
                   py::object dm = self.attr("data_manager");
                   // Checked before rows are merged, so data out of order stops the build before
                   // the costly part. Trees without a sequence column skip it.
                   if (!attr_or_none(dm.attr("data_params"), "seq_column").is_none())
                       self.attr("_check_data_is_sequential")(group);
                   std::vector<py::object> blocks;
                   py::list missing_ind, missing_w;
                   for (py::handle child : group) {
                       // Taking the entry out frees its memory as soon as the union is made, which
                       // keeps the cache small in a long build. A son whose rows are not cached,
                       // for example one from an earlier build, is collected for a single fetch.
                       py::object entry = self.attr("_get_node_data_from_cache")(
                           child.attr("node_id"), py::arg("remove") = true);
                       if (!entry.is_none()) {
                           blocks.push_back(entry);
                       } else {
                           missing_ind.append(child.attr("indexes"));
                           missing_w.append(child.attr("weights"));
                       }
                   }
                   if (py::len(missing_ind) > 0) {
                       // Sons are merged by several tasks at once, and this lock lets one of them
                       // at a time read from the data manager. The weights go along as an extra
                       // array, so they stay matched to the rows that were found.
                       py::object fetched = with_lock(pool().attr("dm_lock"), [&] {
                           py::object ind = np().attr("concatenate")(missing_ind);
                           py::object w = np().attr("concatenate")(missing_w);
                           return py::object(
                               self.attr("_get_by_index")(ind, w, py::arg("with_props") = true));
                       });
                       py::tuple t = unpack(fetched, 2);
                       py::object ds = t[0];
                       // The fetched rows of all uncached sons form one block, in the order of a
                       // cache entry, and it comes after the cached ones. The union can therefore
                       // differ from the order of the sons.
                       blocks.push_back(py::make_tuple(ds.attr("ind"), ds.attr("X"), ds.attr("y"),
                                                       t[1], ds.attr("props")));
                   }
                   if (blocks.empty())
                       qm::raise(PyExc_ValueError,
                                 "A parent node needs at least one child node to merge");
                   py::object parts[5];
                   // The parent is asked for the children's sizes divided among leaf_factor.
                   py::object size = py::none();
                   // With leaf_factor 2, sons of size 200 and 50 lead to a parent of 125. If one
                   // son has no size, or there are no sons, the size stays None and the tree's
                   // coreset_size applies.
                   bool all_set = py::len(group) > 0;
                   py::object total = py::int_(0);
                   for (py::handle child : group) {
                       py::object cs = child.attr("coreset_size");
                       if (cs.is_none() || !truthy(cs)) {
                           all_set = false;
                           break;
                       }
                       total = total + cs;
                   }
                   if (all_set)
                       size = builtins().attr("int")(total.attr("__truediv__")(self.attr("leaf_factor")));
                   py::object node = native_parent(self, blocks, parts, n_rep, size, group);
                   // When the native road gives up, it has still filled `parts` with the joined
                   // rows, so the general road starts from the same union. Its result replaces the
                   // empty node.
                   if (node.is_none())
                       node = self.attr("_coreset_it")(
                           py::arg("ind") = parts[0], py::arg("X") = parts[1],
                           py::arg("y") = parts[2], py::arg("w") = parts[3],
                           py::arg("props") = parts[4], py::arg("n_represents") = n_rep,
                           py::arg("coreset_size") = size, py::arg("children_nodes") = group);
                   // Replaces the value made along with the node, which was worked out from the
                   // weights of the drawn rows. The sum over the sons goes back to the original
                   // rows of the leaves.
                   node.attr("sum_orig_weights") = sum_w;
                   py::list meta;
                   for (py::handle child : group) {
                       py::object m = child.attr("metadata");
                       if (!m.is_none() && truthy(m)) meta.append(m);
                   }
                   node.attr("metadata") = dm.attr("get_node_metadata")(
                       py::make_tuple(parts[0], parts[1], parts[2]), node.attr("indexes"), meta);
                   // Comes last, when the parent is complete and its arrays no longer change.
                   share_children_rows(node, group);
                   return node;
               })
        .ret("Node");
}

// ---------------------------------------------------------------- statistics and cache

qm::Fn p_compute_node_statistics() {
    return qm::Fn("_compute_node_statistics",
                  {P("self"), P("node"), P("X"), P("props"), P("children_nodes"), P("is_leaf")},
                  [](qm::Args& a) -> py::object {
                      py::handle self = a.self();
                      py::object node = a.get(1);
                      // A leaf gets its statistics from its own rows. A parent gets them from its
                      // sons, so they describe all rows below it and not just those that were
                      // drawn.
                      if (truthy(a[5])) {
                          node.attr("statistics") =
                              self.attr("data_manager").attr("get_node_statistics")(a[2], a[3]);
                          return node;
                      }
                      py::list frames;
                      if (!a[4].is_none())
                          for (py::handle child : a[4]) {
                              py::object st = child.attr("statistics");
                              if (!st.is_none()) frames.append(st);
                          }
                      // Sons without statistics are passed over, and a parent with none among its
                      // sons has none itself. The sequence checks skip such nodes.
                      if (frames.size() == 0) {
                          node.attr("statistics") = py::none();
                          return node;
                      }
                      py::object pd = qm::g("pd");
                      py::object joined = pd.attr("concat")(frames, py::arg("ignore_index") = true);
                      // Rows with the same seq value are added together: sons with counts {1: 50,
                      // 2: 50} and {2: 30} give {1: 50, 2: 80}. The reset makes seq an ordinary
                      // column again, which `seq_bound` reads by name.
                      node.attr("statistics") =
                          joined.attr("groupby")("seq").attr("sum")().attr("reset_index")();
                      return node;
                  });
}

qm::Fn p_add_node_data_to_cache() {
    return qm::Fn("_add_node_data_to_cache",
                  {P("self"), P("node_id"), P("ind"), P("X"), P("y"), P("w"), P("indices"),
                   P("props")},
                  [](qm::Args& a) -> py::object {
                      // The names mislead a little: `ind` holds the drawn positions, and `indices`
                      // holds the ids of all rows of the node.
                      py::object sel = a.get(2);
                      // The positions pick from ids, X, y and props. The weights have one entry
                      // per drawn row already and are stored as they are. `prepare_union` reads
                      // the items by place, so their order must not change.
                      py::object entry = py::make_tuple(
                          take_rows(np().attr("asarray")(a[6]), sel), take_rows(a[3], sel),
                          take_rows(a[4], sel), a[5], take_rows(a[7], sel));
                      a.self().attr("_nodes_cache").attr("__setitem__")(a[1], entry);
                      return py::none();
                  });
}

qm::Fn p_remove_node_data_from_cache() {
    return qm::Fn("_remove_node_data_from_cache", {P("self"), P("node_id")},
                  [](qm::Args& a) -> py::object {
                      // Removing an entry that is not there is no error.
                      a.self().attr("_nodes_cache").attr("pop")(a[1], py::none());
                      return py::none();
                  });
}

qm::Fn p_get_node_data_from_cache() {
    return qm::Fn("_get_node_data_from_cache",
                  {P("self"), P("node_id"), P("remove").dflt(py::bool_(true))},
                  [](qm::Args& a) -> py::object {
                      py::object cache = a.self().attr("_nodes_cache");
                      // Removal is the default, as an entry serves one parent. Both forms give
                      // None for a missing entry, which `_create_father_node` takes as a sign to
                      // fetch the rows.
                      if (truthy(a[2])) return cache.attr("pop")(a[1], py::none());
                      return cache.attr("get")(a[1]);
                  });
}

qm::Fn p_clear_node_data_cache() {
    return qm::Fn("_clear_node_data_cache", {P("self")}, [](qm::Args& a) -> py::object {
        // A new dictionary is set and the old one is not emptied, so code that still holds the old
        // one is not affected.
        a.self().attr("_nodes_cache") = py::dict();
        return py::none();
    });
}

// ---------------------------------------------------------------- sequence checks

qm::Fn p_check_data_is_sequential() {
    return qm::Fn(
        "_check_data_is_sequential", {P("self"), P("nodes"), P("root_zero").dflt(py::bool_(false))},
        [](qm::Args& a) -> py::object {
            py::handle self = a.self();
            bool root_zero = truthy(a[2]);
            // Nodes without statistics take no part in the check.
            std::vector<py::object> nodes;
            long n = static_cast<long>(py::len(a[1]));
            for (long i = 0; i < n; ++i) {
                py::object node = item(a[1], i);
                if (!node.attr("statistics").is_none()) nodes.push_back(node);
            }
            // Compares neighbours in the order given, so the caller has to pass the nodes from
            // left to right. A node that was skipped for want of statistics makes its two
            // neighbours be compared with each other.
            for (size_t i = 0; i + 1 < nodes.size(); ++i) {
                py::object left_max = seq_bound(nodes[i], "max");
                py::object right_min = seq_bound(nodes[i + 1], "min");
                // Equal bounds pass, so a sequence value may be spread over two nodes: a left
                // maximum of 5 and a right minimum of 5 are in order, 6 and 5 are not.
                if (!greater(left_max, right_min)) continue;
                // The places of the two nodes are looked up only for the error text, after the
                // check has failed.
                py::tuple left = unpack(self.attr("_where_is_node")(
                                            nodes[i].attr("node_id"), py::arg("root_zero") = root_zero),
                                        2);
                py::tuple right = unpack(
                    self.attr("_where_is_node")(nodes[i + 1].attr("node_id"),
                                                py::arg("root_zero") = root_zero),
                    2);
                // The flag chooses between two texts: for tree heads both places are named, for
                // the sons of one father only the place of the left one.
                if (root_zero)
                    qm::raise(PyExc_ValueError,
                              "Provided data is not sequential between head node " +
                                  qm::str(left[1]) + " on level " + qm::str(left[0]) +
                                  " and head node " + qm::str(right[1]) + " on level " +
                                  qm::str(right[0]));
                qm::raise(PyExc_ValueError, "Provided data is not sequential for father node " +
                                                qm::str(left[1]) + " on " + qm::str(left[0]) +
                                                " level(s) above the leaf level Coresets.");
            }
            return py::bool_(true);
        });
}

qm::Fn p_check_tree_is_sequential() {
    return qm::Fn("_check_tree_is_sequential", {P("self")}, [](qm::Args& a) -> py::object {
        py::handle self = a.self();
        // Compares the heads alone. The sons below a head were compared with each other when their
        // father was made, so the heads are what remains to be checked at the end of a build.
        py::object heads = self.attr("_get_tree_heads")();
        py::list nodes;
        for (py::handle key : heads) {
            py::tuple k = unpack(key, 2);
            nodes.append(self.attr("_get_node")(k[0], k[1], true));
        }
        self.attr("_check_data_is_sequential")(nodes, py::arg("root_zero") = true);
        return py::none();
    });
}

}  // namespace tree
