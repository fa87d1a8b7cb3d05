// CoresetTree maintenance: sample removal and replacement, dirty marking, bottom-up
// recomputation, filtering, leaf lists, node removal and pruning.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "../text_gather.hpp"
#include "kernels/index_sets.hpp"
#include "kernels/text_sets.hpp"
#include "kernels/tree_index.hpp"
#include "native_sens.hpp"
#include "tree_arrays.hpp"
#include "tree_members.hpp"

using qm::P;

namespace tree {
namespace {

py::object np() { return qm::g("np"); }

bool eq(py::handle a, py::handle b) { return qm::compare(a, b, Py_EQ); }
bool lt(py::handle a, py::handle b) { return qm::compare(a, b, Py_LT); }

// 2 to the power 100, a level number no tree reaches. It does not fit a C++ `long`, so levels
// given to the update methods are kept as Python ints and compared through `lt`; casting one of
// them could overflow.
py::object never() { return py::int_(2).attr("__pow__")(100); }

// An exact type test, so a bool, which is a subclass of int in Python, does not pass as a level.
bool exact_int(py::handle v) { return Py_TYPE(v.ptr()) == &PyLong_Type; }

// An optional level: None or exactly an int.
void check_level(const char* name, py::handle v) {
    if (!v.is_none() && !exact_int(v)) qm::raise_arg_type(name, "int", v);
}

void check_int(const char* name, py::handle v) {
    if (!exact_int(v)) qm::raise_arg_type(name, "int", v);
}

// Signed and unsigned integer arrays qualify. Boolean, float, text and object arrays do not and
// take the general paths.
bool integral(py::handle arr) {
    char k = ta::kind(arr);
    return k == 'i' || k == 'u';
}

// The type is given because NumPy makes an empty list a float array, and ids of that type could
// neither index nor join integer ids without changing them to floats.
py::object empty_int() { return np().attr("array")(py::list(), py::arg("dtype") = "int64"); }
py::object empty_float() { return np().attr("array")(py::list(), py::arg("dtype") = "float64"); }

// A set of sample indices, sorted once, for membership tests of many node arrays.
class Keys {
public:
    explicit Keys(py::handle indices) {
        py::object v = py::reinterpret_borrow<py::object>(indices);
        // `asarray` turns a set or another plain iterable into a single object instead of an array
        // of its items, so such input is made a list first.
        if (!py::hasattr(v, "__array__") && !PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr()))
            v = builtins().attr("list")(v);
        // Flattened, so that a single id also becomes an array, of length one.
        raw_ = np().attr("asarray")(v).attr("ravel")();
        size_ = static_cast<long>(py::len(raw_));
        if (size_ == 0 || integral(raw_)) {
            // An empty key set counts as integer whatever its type is. This is harmless to the
            // tests below because they answer on `size_ == 0` before looking at `sorted_`.
            integral_ = true;
            auto a = qm::as_i64(raw_);
            // Sorting works on a copy, so the caller's array keeps its order. The vector is plain
            // memory, which is why the interpreter lock can be released while it is sorted.
            std::vector<int64_t> v(a.data(), a.data() + a.size());
            qm::without_gil([&] {
                std::sort(v.begin(), v.end());
                // Duplicates go from the sorted keys but not from `raw_` or `size_`. Keys {5, 3,
                // 5} are searched as {3, 5} while `size()` still says 3.
                v.erase(std::unique(v.begin(), v.end()), v.end());
            });
            sorted_ = py::array_t<int64_t>(static_cast<py::ssize_t>(v.size()), v.data());
        } else {
            // text ids: hashed once for all the node arrays tested
            qm::TextBuffer t;
            // If the values cannot be gathered as texts, `texts_` stays null and `mask` falls back
            // to the general comparison with `raw_`.
            if (t.gather(raw_)) texts_ = std::make_shared<qk::TextSet>(std::move(t.bytes), std::move(t.offsets));
        }
    }
    long size() const { return size_; }
    py::handle raw() const { return raw_; }

    // Boolean mask: which entries of `a` are among the keys.
    py::object mask(py::handle a) const {
        py::object A = np().attr("asarray")(a).attr("ravel")();
        const int64_t n = static_cast<int64_t>(py::len(A));
        // The mask has one entry per element of the flattened array, also when nothing can match,
        // so callers can index with it in any case.
        if (size_ == 0 || n == 0) return np().attr("zeros")(n, py::arg("dtype") = "bool");
        if (texts_) {
            py::object found = text_mask(A);
            // None means that the array holds values other than texts. The general comparison
            // further down then decides.
            if (!found.is_none()) return found;
        }
        // The search in `sorted_` needs integers on both sides; a mix of types goes to `id_mask`
        // with the keys as they were given.
        if (!integral_ || !integral(A)) return ta::id_mask(A, raw_);
        auto ai = qm::as_i64(A);
        py::array_t<bool> out(n);
        const int64_t* pa = ai.data();
        const int64_t* pk = sorted_.data();
        const int64_t m = sorted_.size();
        uint8_t* po = reinterpret_cast<uint8_t*>(out.mutable_data());
        // The lock is released for the search, so the kernel gets nothing but raw pointers and
        // lengths; the arrays behind them are held by this frame and by the object.
        qm::without_gil([&] {
            qk::isin_sorted_i64(pa, n, pk, m, po);
        });
        return std::move(out);
    }

    // Counts entries of `a`, not distinct keys: an id that occurs twice in `a` counts twice. For
    // integers the count is made directly, without building a mask; other types count the true
    // entries of `mask`.
    long count(py::handle a) const {
        py::object A = np().attr("asarray")(a).attr("ravel")();
        const int64_t n = static_cast<int64_t>(py::len(A));
        if (size_ == 0 || n == 0) return 0;
        if (!integral_ || !integral(A))
            return np().attr("count_nonzero")(mask(A)).cast<long>();
        auto ai = qm::as_i64(A);
        const int64_t* pa = ai.data();
        const int64_t* pk = sorted_.data();
        const int64_t m = sorted_.size();
        int64_t c;
        qm::without_gil([&] {
            c = qk::count_in_sorted_i64(pa, n, pk, m);
        });
        return static_cast<long>(c);
    }

    // The question asked for each node when samples are marked, so it is kept cheaper than a count
    // where the node's ids are sorted. In other cases it falls back to `count`.
    bool any(py::handle a) const {
        if (size_ == 0 || !integral_) return count(a) > 0;
        py::object A = np().attr("asarray")(a).attr("ravel")();
        const int64_t n = static_cast<int64_t>(py::len(A));
        if (n == 0) return false;
        if (!integral(A)) return count(a) > 0;
        auto ai = qm::as_i64(A);
        const int64_t* pa = ai.data();
        // The binary searches below are valid on ascending ids alone, hence the check, which
        // itself is a single pass.
        if (!std::is_sorted(pa, pa + n)) return count(a) > 0;
        // sorted ids: only the keys within their range can be among them
        const int64_t* pk = sorted_.data();
        // Cuts the keys to the range between the first and last id. For ids {10, 20, 30} and keys
        // {5, 20, 40}, `lo` points at 20 and `hi` just past it, so one key is looked up instead of
        // three.
        const int64_t* lo = std::lower_bound(pk, pk + sorted_.size(), pa[0]);
        const int64_t* hi = std::upper_bound(lo, pk + sorted_.size(), pa[n - 1]);
        for (const int64_t* k = lo; k != hi; ++k)
            if (std::binary_search(pa, pa + n, *k)) return true;
        return false;
    }

private:
    // mask of the texts of A among the text keys; None when A holds other values
    py::object text_mask(py::handle A) const {
        qm::TextBuffer t;
        // The texts are gathered anew for each array tested; the hashed keys are reused. A failed
        // gather is reported as None, not as "no match".
        if (!t.gather(A)) return py::none();
        const qk::Texts texts = t.texts();
        py::array_t<bool> out(texts.n);
        uint8_t* po = reinterpret_cast<uint8_t*>(out.mutable_data());
        qm::without_gil([&] { texts_->mask(texts, po); });
        return std::move(out);
    }

    // Set for keys that are not integers and could be gathered as texts, else null. It excludes
    // `sorted_`: one key set has one of the two.
    std::shared_ptr<qk::TextSet> texts_;
    // The flattened keys as given, with their order and duplicates. The general comparison uses
    // it, and `raw()` hands it on to methods that build their own `Keys`.
    py::object raw_;
    long size_ = 0;
    // Says whether `sorted_` was filled. It has to be checked before that array is searched.
    bool integral_ = false;
    // The distinct keys in ascending order. The lookups rely on this order, so it must not be
    // changed after construction.
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> sorted_;
};

// Entries of `arr` under a boolean mask.
py::object masked(py::handle arr, py::handle mask) {
    return item(np().attr("asarray")(arr), mask);
}

// Per-class counts of `y` as a dict, or the number of rows.
py::object count_rows(py::handle ind, py::handle y, bool per_class) {
    if (!per_class) return py::int_(ta::nrows(ind));
    // Rows without targets give an empty dict, not a count: in the per-class form there is no
    // class to put them under.
    if (y.is_none() || ta::nrows(y) == 0) return py::dict();
    // `tolist` turns the NumPy scalars into plain Python values, so the classes can be looked up
    // and merged with dicts that were filled from elsewhere.
    py::tuple uc = np().attr("unique")(np().attr("asarray")(y), py::arg("return_counts") = true);
    return builtins().attr("dict")(
        builtins().attr("zip")(uc[0].attr("tolist")(), uc[1].attr("tolist")()));
}

// n_rep minus `lost` (same form), never below 0 per entry.
py::object subtract_counts(py::handle n_rep, py::handle lost) {
    py::object zero = py::int_(0);
    py::object maxf = builtins().attr("max");
    // A plain count has no classes, so a loss given per class is summed first: 10 less {a: 2, b:
    // 1} is 7.
    if (!PyDict_Check(n_rep.ptr())) {
        py::object l = PyDict_Check(lost.ptr()) ? builtins().attr("sum")(lost.attr("values")())
                                                 : py::reinterpret_borrow<py::object>(lost);
        return maxf(zero, n_rep - l);
    }
    py::dict out;
    // The classes of `n_rep` decide the result: one that drops to nothing stays with 0, and one
    // that appears in `lost` alone is ignored. {a: 5, b: 1} less {b: 3, c: 2} gives {a: 5, b: 0}.
    // The per-class form needs `lost` to be a dict too.
    for (auto kv : py::reinterpret_borrow<py::dict>(n_rep))
        out[kv.first] = maxf(zero, kv.second - lost.attr("get")(kv.first, zero));
    return std::move(out);
}

// Classes (or the number) of the stored samples `ids`, removed ones included.
py::object count_stored(py::handle self, py::handle ids, bool per_class) {
    if (!per_class) return py::int_(ta::nrows(ids));
    if (ta::nrows(ids) == 0) return py::dict();
    // Removed samples are asked for on purpose: callers count rows that have just been taken out,
    // and these would be missing from a normal read. Without classes no read is needed at all.
    py::object ds = self.attr("data_manager").attr("get_by_index")(ids, py::arg("with_removed") = true);
    return count_rows(ds.attr("ind"), ds.attr("y"), true);
}

// Targets of the stored samples `ids`, removed ones included, in the order of `ids`; None when
// the rows have no targets or some of them are not stored.
py::object stored_classes(py::handle self, py::handle ids) {
    py::object ds = self.attr("data_manager").attr("get_by_index")(ids, py::arg("with_removed") = true);
    if (ds.attr("y").is_none()) return py::none();
    // The rows read back need not come in the order asked for, so the targets are matched to the
    // ids by key. Callers pair the result with weights and masks position by position.
    py::tuple aligned = qm::g("align_arrays_by_key")(py::make_tuple(ids),
                                                     py::make_tuple(ds.attr("ind"), ds.attr("y")));
    // A shorter match means that some ids were not found. A partial answer could not be lined up
    // with `ids`, so none is given.
    if (ta::nrows(item(aligned[0], 0)) != ta::nrows(ids)) return py::none();
    return item(aligned[1], 1);
}

// The dataset without the samples the data manager reports as removed.
py::object drop_removed(py::handle self, py::handle ds) {
    py::object removed = self.attr("data_manager").attr("get_removed")();
    // When there is nothing to drop, the dataset itself is returned and not a copy, here and in
    // the two exits below.
    if (ta::nrows(removed) == 0 || ds.is_none()) return py::reinterpret_borrow<py::object>(ds);
    Keys keys(removed);
    py::object ind = ds.attr("ind");
    if (ind.is_none()) return py::reinterpret_borrow<py::object>(ds);
    py::object hit = keys.mask(ind);
    if (!truthy(hit.attr("any")())) return py::reinterpret_borrow<py::object>(ds);
    py::object keep = ta::logical_not(hit);
    py::list fields;
    // The fields are filtered in their own order and handed to the constructor by position, so the
    // order in which a `Dataset` iterates must be that of its constructor. Missing fields stay
    // None.
    for (py::handle f : ds) fields.append(f.is_none() ? py::object(py::none()) : ta::rows(f, keep));
    return qm::g("Dataset")(*fields);
}

// Count and share are sent together as the text of one dict; `share_key` carries the label that
// says what the percentage refers to.
void send_telemetry(const char* key, py::handle count, py::handle share, const char* share_key) {
    py::dict d;
    d["count"] = count;
    d[share_key] = share;
    qm::g("add_telemetry_attribute")(key, py::str(d));
}

// A percentage with two decimals: 1 of 3 gives 33.33. An empty total gives 0 instead of a division
// by zero.
py::object share_of(long part, long total) {
    if (total == 0) return py::int_(0);
    return builtins().attr("round")(100.0 * static_cast<double>(part) / static_cast<double>(total), 2);
}

// The levels are held leaf-first: entry 0 is the list of leaves and the last entry is the top.
// Root-first addresses, as users give them, have to be turned round before they index this list.
// It can be None.
py::object levels_of(py::handle self) { return self.attr("tree"); }

long n_levels(py::handle self) {
    py::object levels = levels_of(self);
    return levels.is_none() ? 0 : static_cast<long>(py::len(levels));
}

// Input weight of the rows `ind`: per class of `y` where `per_class`, else in total.
py::object sum_rows(py::handle ind, py::handle y, py::handle w, bool per_class) {
    // `w` has to be in the order of `y`, since the sums are formed by position.
    py::object wa = np().attr("asarray")(w, py::arg("dtype") = "float64").attr("ravel")();
    if (!per_class) return py::float_(wa.attr("sum")().cast<double>());
    py::dict out;
    if (y.is_none() || ta::nrows(ind) == 0) return std::move(out);
    // `return_inverse` numbers each row's class, and `bincount` adds the weights by that number.
    // For targets [a, b, a] and weights [1, 2, 3] the numbers are [0, 1, 0] and the sums [4, 2],
    // giving {a: 4, b: 2}.
    py::tuple u = np().attr("unique")(np().attr("asarray")(y).attr("ravel")(),
                                      py::arg("return_inverse") = true);
    py::object sums = np().attr("bincount")(u[1].attr("ravel")(), py::arg("weights") = wa);
    return builtins().attr("dict")(
        builtins().attr("zip")(u[0].attr("tolist")(), sums.attr("tolist")()));
}

// A leaf that lost selected rows (dropped, or sampled again from the selected rows left) has
// weights that stand only for what is left of its selection. Scales them (per class where the
// counts are per class) to the input weight of the rows the leaf still represents, and sets
// its sum of input weights to match: `known` holds that weight when the rows' input weights
// are known (same form as the counts), else it is the weight per represented row the leaf
// was built with.
py::object weigh_as_represented(py::handle node, py::handle weights, py::handle y_new,
                                py::handle old_rep, py::handle new_rep,
                                py::handle known = py::none()) {
    // `np.array` copies, so scaling by class below does not write into the weights the node still
    // holds. The caller stores the returned array.
    py::object w = np().attr("array")(weights, py::arg("dtype") = "float64");
    bool per_class = PyDict_Check(new_rep.ptr());
    // With no weights, or with per-class counts and no targets to match them, the weights come
    // back as they were and the node's sum of input weights is not touched either.
    if (ta::nrows(w) == 0 || (per_class && y_new.is_none())) return w;
    py::object sum_orig = node.attr("sum_orig_weights");
    bool sums_per_class = PyDict_Check(sum_orig.ptr());
    // Average input weight of one represented row in the old state. It is 1 when there is no old
    // sum or no old row, which treats such rows as unweighted and avoids a division by zero.
    auto per_row = [&](py::handle n_old, py::handle s_old) {
        double n = n_old.cast<double>();
        return (s_old.is_none() || n <= 0) ? 1.0 : s_old.cast<double>() / n;
    };
    py::object new_sum;
    if (per_class) {
        py::dict old_d = py::reinterpret_borrow<py::dict>(old_rep);
        py::dict sums = sums_per_class ? py::reinterpret_borrow<py::dict>(sum_orig) : py::dict();
        py::dict out;
        py::object ys = np().attr("asarray")(y_new).attr("ravel")();
        for (auto kv : py::reinterpret_borrow<py::dict>(new_rep)) {
            double target;
            if (!known.is_none()) {
                target = known.attr("get")(kv.first, 0.0).cast<double>();
            } else {
                py::object n_old = old_d.contains(kv.first) ? py::object(old_d[kv.first]) : py::object(py::int_(0));
                py::object s_old = sums.contains(kv.first) ? py::object(sums[kv.first]) : py::object(py::none());
                // Estimate from the old average. A class that stood for 10 rows with an input
                // weight of 20 and now stands for 8 gets a target of 8 * 2 = 16; selected weights
                // [3, 5] add up to 8 and are doubled to [6, 10].
                target = kv.second.cast<double>() * per_row(n_old, s_old);
            }
            out[kv.first] = py::float_(target);
            py::object mask = ys.attr("__eq__")(kv.first);
            py::object sel = w.attr("__getitem__")(mask);
            double got = sel.attr("sum")().cast<double>();
            // A class with no selected row, or with zero weights, has nothing to scale. Its target
            // is still entered in the new sum, so the total stays that of the represented rows.
            if (got > 0) w.attr("__setitem__")(mask, sel.attr("__mul__")(target / got));
        }
        new_sum = out;
    } else {
        // A sum kept per class does not fit a plain count, so it is passed over here and each row
        // is taken to weigh 1.
        double target = !known.is_none()
                            ? known.cast<double>()
                            : new_rep.cast<double>() *
                                  per_row(old_rep, sums_per_class ? py::object(py::none()) : sum_orig);
        double got = w.attr("sum")().cast<double>();
        if (got > 0) w = w.attr("__mul__")(target / got);
        new_sum = py::float_(target);
    }
    // A side effect callers depend on: the sum on the node now belongs to the new count. The old
    // sum has to be read before this point, and the caller still has to store the new count
    // itself.
    node.attr("sum_orig_weights") = new_sum;
    return w;
}

// Input weights of the rows `ind` of a leaf: the rows' own (`w`), else those the data manager
// recorded for the leaf's chunk; None when they are not known for every row.
py::object row_input_weights(py::handle s, py::handle node, py::handle ind, py::handle w) {
    // Weights that came with the rows are taken first and are expected in the order of `ind`.
    if (!w.is_none()) return np().attr("asarray")(w, py::arg("dtype") = "float64");
    py::object dm = s.attr("data_manager");
    py::object chunk_id = node.attr("chunk_node_id");
    // Neither the `chunk_rows` method nor a chunk id can be taken for granted, and without either
    // the weights are unknown. Callers then fall back to the average that `weigh_as_represented`
    // works out.
    if (!py::hasattr(dm, "chunk_rows") || chunk_id.is_none()) return py::none();
    py::list ids;
    ids.append(chunk_id);
    py::tuple rec = dm.attr("chunk_rows")(ids);
    // The record is read by position: entry 0 holds the sample ids and entry 3 their input
    // weights. Older or unweighted records may lack the latter.
    if (py::len(rec) < 4 || rec[3].is_none()) return py::none();
    py::tuple aligned = qm::g("align_arrays_by_key")(py::make_tuple(ind), py::make_tuple(rec[0], rec[3]));
    // One row without a recorded weight is enough to give up, because a sum over part of the rows
    // would pass for the full one.
    if (ta::nrows(item(aligned[0], 0)) != ta::nrows(ind)) return py::none();
    return item(aligned[1], 1);
}

// Input weight a leaf keeps when the rows `lost` (classes `y_lost`) leave it: its sum of input
// weights less theirs, per class where `per_class`; None when their input weights are not known.
py::object input_weight_left(py::handle s, py::handle node, py::handle lost, py::handle y_lost,
                             bool per_class) {
    py::object sums = node.attr("sum_orig_weights");
    // The sum and the counts have to be in the same form, both per class or both plain, or the
    // subtraction below would mix them.
    if (PyDict_Check(sums.ptr()) != per_class || (per_class && y_lost.is_none())) return py::none();
    py::object w = row_input_weights(s, node, lost, py::none());
    if (w.is_none()) return py::none();
    return subtract_counts(sums, sum_rows(lost, y_lost, w, per_class));
}

// A leaf that keeps its selection stands for the rows it still holds (`new_rep`, from the rows
// `ind` with targets `y`), and its weights, per class where the counts are per class, sum to
// those rows' input weight (`known`, or as `weigh_as_represented` estimates it).
void settle_leaf_counts(py::handle s, py::handle node, py::handle ind, py::handle y,
                          py::handle known, py::handle old_rep, py::object new_rep) {
    bool per_class = PyDict_Check(old_rep.ptr());
    if (per_class) {
        py::dict out;
        // Classes the leaf used to count start at 0 and the new counts overwrite them, so a class
        // that lost its last row remains on record. {a: 4, b: 2} with new counts {a: 3} becomes
        // {a: 3, b: 0}.
        for (auto kv : py::reinterpret_borrow<py::dict>(old_rep)) out[kv.first] = py::int_(0);
        out.attr("update")(new_rep);
        new_rep = out;
    }
    // Trees optimized for cleaning keep weights of one (see `_process_node_resampling`), so theirs
    // are not scaled and just the count changes.
    if (!truthy(s.attr("is_optimized_for_cleaning"))) {
        py::object indexes = node.attr("indexes");
        py::object y_sel = py::none();
        if (per_class && !y.is_none()) {
            py::tuple aligned = qm::g("align_arrays_by_key")(py::make_tuple(indexes), py::make_tuple(ind, y));
            // The targets at hand are used if they cover the whole selection. A selected row that
            // is not among `ind` makes the match too short, and the stored targets are read
            // instead.
            y_sel = ta::nrows(item(aligned[0], 0)) == ta::nrows(indexes) ? item(aligned[1], 1)
                                                                       : stored_classes(s, indexes);
        }
        node.attr("weights") = weigh_as_represented(node, node.attr("weights"), y_sel, old_rep, new_rep, known);
    }
    node.attr("n_represents") = new_rep;
}

// Counts equal, a class missing on one side counting 0.
bool same_counts(py::handle a, py::handle b) {
    if (!PyDict_Check(a.ptr()) && !PyDict_Check(b.ptr())) return eq(a, b);
    // A plain count and a per-class count are never equal here, even if the classes add up to the
    // same number; the caller then brings the node to the new form.
    if (!PyDict_Check(a.ptr()) || !PyDict_Check(b.ptr())) return false;
    py::object zero = py::int_(0);
    // Both dicts are walked because a class may be present on one side alone, and a nonzero count
    // there is a difference.
    for (py::handle side : {a, b})
        for (auto kv : py::reinterpret_borrow<py::dict>(side))
            if (!eq(a.attr("get")(kv.first, zero), b.attr("get")(kv.first, zero))) return false;
    return true;
}

// A leaf of a tree that stores whole chunks (`save_all`) that is not recomputed: it stands for
// the rows its chunk still holds (removed ones, selected or not, leave its count once).
bool recount_whole_leaf(py::handle self, py::handle node) {
    py::list one;
    one.append(node);
    // Removed rows are filtered here as well, so the count is right no matter whether the stored
    // chunk still lists them.
    py::object ds = drop_removed(self, self.attr("_get_by_nodes")(one));
    py::object old_rep = node.attr("n_represents");
    bool per_class = PyDict_Check(old_rep.ptr());
    py::object ind = ds.is_none() ? empty_int() : np().attr("asarray")(item(ds, 0));
    py::object y = ds.is_none() ? py::object(py::none()) : item(ds, 2);
    py::object new_rep = count_rows(ind, y, per_class);
    // Unchanged counts leave the node as it is. The false result also tells the caller that the
    // parent has no reason to change.
    if (same_counts(old_rep, new_rep)) return false;
    py::object known = py::none();
    // A leaf built with sample weights is scaled to the summed weight of its remaining rows where
    // that is known. For other leaves `known` stays None and the average weight per represented
    // row is used.
    if (truthy(node.attr("weighted_leaf")) && !ds.is_none()) {
        py::object w_rows = row_input_weights(self, node, ind, py::len(ds) > 3 ? item(ds, 3) : py::object(py::none()));
        if (!w_rows.is_none()) known = sum_rows(ind, y, w_rows, per_class);
    }
    settle_leaf_counts(self, node, ind, y, known, old_rep, new_rep);
    return true;
}

// Drops the removed samples from a node that is not recomputed: from its selection, and a
// leaf's represented count loses them: all of them where the tree stores whole chunks, else
// the selected ones (each once: they leave the selection; the service accounts for the rest).
// The build set stays, since the node's coreset state still refers to it.
bool drop_from_skipped_node(py::handle self, py::handle node, const Keys& keys, bool leaf) {
    // The hit mask is computed once, on the selection before it shrinks. The lost ids, the kept
    // ids and the kept weights all come from this mask, which keeps ids and weights aligned.
    py::object indexes = node.attr("indexes");
    py::object hit = keys.mask(indexes);
    py::object lost = masked(indexes, hit);
    py::object keep = ta::logical_not(hit);
    node.attr("indexes") = masked(indexes, keep);
    node.attr("weights") = masked(node.attr("weights"), keep);
    if (leaf && truthy(self.attr("save_all"))) return recount_whole_leaf(self, node);
    // A parent's count is left for `settle_parent_counts`, which takes it from the children. A
    // leaf that lost no selected row keeps its count, as this tree cannot tell whether the missing
    // ones were ever its own.
    if (!leaf || ta::nrows(lost) == 0) return false;
    py::object n_rep = node.attr("n_represents");
    bool per_class = PyDict_Check(n_rep.ptr());
    // One read of the selection's classes gives the lost rows' count and the kept rows' classes.
    py::object y_sel = per_class ? stored_classes(self, indexes) : py::object(py::none());
    // When some targets of the selection cannot be read, the lost rows are counted by a read of
    // their own; no classes are then passed on for the weights.
    py::object lost_count = y_sel.is_none() ? count_stored(self, lost, per_class)
                                            : count_rows(lost, masked(y_sel, hit), true);
    // A leaf that stands for 100 rows and loses 3 of its selected rows stands for 97 afterwards;
    // the remaining selected rows are scaled up below to carry the weight of those 97.
    py::object new_rep = subtract_counts(n_rep, lost_count);
    if (!truthy(self.attr("is_optimized_for_cleaning"))) {
        py::object known = truthy(node.attr("weighted_leaf"))
                               ? input_weight_left(self, node, lost, y_sel.is_none() ? y_sel : masked(y_sel, hit), per_class)
                               : py::object(py::none());
        node.attr("weights") = weigh_as_represented(
            node, node.attr("weights"), y_sel.is_none() ? y_sel : masked(y_sel, keep), n_rep,
            new_rep, known);
    }
    node.attr("n_represents") = new_rep;
    // Tells `_mark_samples_on_tree` that the leaf's count changed, so that it marks the parent.
    return true;
}

// A parent that the recomputation does not reach (its level is below the levels asked for)
// still stands for what its children stand for now: its counts become their sums, and its
// weights (of each class, where the counts are per class) follow its count.
bool settle_parent_counts(py::handle s, long level, long index, py::handle node) {
    py::object add = s.attr("_add_n_represents");
    // Two separate totals, one for the represented rows and one for the input weights, each begun
    // from a fresh zero in the tree's form.
    py::object want = s.attr("_init_n_represents")(), orig = s.attr("_init_n_represents")();
    bool any = false;
    for (py::handle child : s.attr("get_children")(level, index)) {
        if (child.is_none()) continue;
        any = true;
        want = add(want, child.attr("n_represents"));
        orig = add(orig, child.attr("sum_orig_weights"));
    }
    py::object have = node.attr("n_represents");
    // Without a child there is nothing to sum, and an unchanged count leaves weights and sums
    // alone. A false result stops the change from being passed further up.
    if (!any || same_counts(have, want)) return false;
    py::object w = np().attr("array")(node.attr("weights"), py::arg("dtype") = "float64");
    if (ta::nrows(w) > 0 && !truthy(s.attr("is_optimized_for_cleaning"))) {
        if (PyDict_Check(have.ptr()) && PyDict_Check(want.ptr())) {
            py::object y = stored_classes(s, node.attr("indexes"));
            if (!y.is_none()) {
                py::object ys = np().attr("asarray")(y).attr("ravel")();
                for (auto kv : py::reinterpret_borrow<py::dict>(have)) {
                    double old = kv.second.cast<double>();
                    if (old <= 0) continue;
                    double now = want.attr("get")(kv.first, 0).cast<double>();
                    py::object mask = ys.attr("__eq__")(kv.first);
                    // A class that went from 50 to 40 represented rows has its weights multiplied
                    // by 0.8. A class the children no longer count gets factor 0. Classes that
                    // stood for nothing are passed over above, where the old count would be the
                    // divisor.
                    w.attr("__setitem__")(mask, w.attr("__getitem__")(mask).attr("__mul__")(now / old));
                }
            }
        } else if (!PyDict_Check(have.ptr()) && have.cast<double>() > 0) {
            w = w.attr("__mul__")(want.cast<double>() / have.cast<double>());
        }
        node.attr("weights") = w;
    }
    node.attr("n_represents") = want;
    // Count and input weight are replaced together, so the average weight per row that later steps
    // derive from them belongs to one state.
    node.attr("sum_orig_weights") = orig;
    return true;
}

// A level the recomputation does not reach: below both levels asked for.
bool skipped_level(long level, py::handle replacement, py::handle full, py::handle do_nothing) {
    // Compared as Python ints, since either bound can be the huge value of `never()`. When nothing
    // is to be done at all the level does not count as skipped, so no counts are settled either.
    py::object l = py::int_(level);
    return !truthy(do_nothing) && lt(l, replacement) && lt(l, full);
}

// The buffer node's represented count from the rows its chunk still holds: the chunk
// layer's buffer without removed samples, less the rows preprocessing dropped when the node
// was built; its weights of each class follow.
void recount_buffer_node(py::handle self, py::handle buffer) {
    py::object layer = self.attr("blockfeed");
    // The count is taken from the rows in the chunk layer, so without that layer the buffer node
    // keeps what it has.
    if (layer.is_none()) return;
    py::object ds = layer.attr("get_buffer")();
    py::object n_rep = buffer.attr("n_represents");
    bool per_class = PyDict_Check(n_rep.ptr());
    if (ds.is_none()) {
        // Taking the counts from themselves leaves each class on record with 0; a plain count
        // simply becomes 0.
        buffer.attr("n_represents") = per_class ? subtract_counts(n_rep, n_rep) : py::object(py::int_(0));
        return;
    }
    py::object ind = ds.attr("ind"), y = ds.attr("y");
    py::object w = py::getattr(ds, "sample_weight", py::none());
    py::object pre = buffer.attr("preprocessed_indexes");
    // The rows dropped when the node was built are those in its build set but not among the
    // preprocessed ones: build {1, 2, 3, 4} and preprocessed {1, 2, 4} give {3}. They are still in
    // the buffer and would otherwise be counted again. Ids, targets and weights are cut with one
    // mask.
    if (!pre.is_none()) {
        // NumPy's setdiff1d by sorting (its own form hashes)
        py::object dropped = py::module_::import("quilmarest.core.numpy_extra")
                                 .attr("setdiff")(buffer.attr("build_indexes"), pre);
        if (ta::nrows(dropped) > 0) {
            py::object keep = ta::logical_not(Keys(dropped).mask(ind));
            ind = masked(ind, keep);
            if (!y.is_none()) y = masked(y, keep);
            if (!w.is_none()) w = masked(w, keep);
        }
    }
    py::object count = count_rows(ind, y, per_class);
    // the node's weights (per class) follow the rows' count, or their input weight
    py::object known = truthy(buffer.attr("weighted_leaf")) && !w.is_none()
                           ? sum_rows(ind, y, w, per_class) : py::object(py::none());
    // Known input weights are settled even if the counts agree, because a target that was replaced
    // can move weight between classes without changing how many rows each has.
    if (same_counts(n_rep, count) && known.is_none()) return;
    settle_leaf_counts(self, buffer, ind, y, known, n_rep, count);
}

// Positions, among the build rows of a node that preprocessing kept (all of them when `pre` is
// None), of the build rows `build` no longer among the rows `ind`.
py::object gone_build_positions(py::handle build, py::handle ind, py::handle pre) {
    // Integer ids take the native path, which handles all three arrays in one call. As soon as one
    // of them has another type, the same result is put together from masks below.
    if (integral(build) && integral(ind) && (pre.is_none() || integral(pre))) {
        auto b = qm::as_i64(build.attr("ravel")());
        auto now = qm::as_i64(np().attr("asarray")(ind).attr("ravel")());
        py::array_t<int64_t, py::array::c_style | py::array::forcecast> kept;
        if (!pre.is_none()) kept = qm::as_i64(np().attr("asarray")(pre).attr("ravel")());
        std::vector<int64_t> gone;
        nsens::native_stretch([&] {
            // A null pointer with length -1 says that preprocessing kept all rows, which is not
            // the same as an empty list of kept rows.
            gone = qk::gone_positions(b.data(), b.size(), now.data(), now.size(),
                                      pre.is_none() ? nullptr : kept.data(),
                                      pre.is_none() ? -1 : kept.size());
        });
        py::array_t<int64_t> out(static_cast<py::ssize_t>(gone.size()));
        std::copy(gone.begin(), gone.end(), out.mutable_data());
        return std::move(out);
    }
    Keys now(ind);
    // Positions in `build` of the rows that are gone, before preprocessing is taken into account.
    // With build ids [10, 11, 12, 13] and id 13 gone this is [3].
    py::object idxs_removed = np().attr("where")(ta::logical_not(now.mask(build)))[py::int_(0)];
    py::object dropped_pos = empty_int();
    if (!pre.is_none()) {
        // positions of the build rows that preprocessing did not keep
        Keys kept(pre);
        dropped_pos = np().attr("where")(ta::logical_not(kept.mask(build)))[py::int_(0)];
    }
    // Removes the positions of rows that were dropped by preprocessing and moves the rest down. If
    // 11 was dropped in the example, position 3 becomes 2, the place of id 13 among the kept rows
    // [10, 12, 13], which is how the coreset numbers them.
    return qm::g("delete_and_shift")(idxs_removed, dropped_pos);
}

// Installs an empty selection into a node whose rows are all gone.
void empty_selection(py::handle node, py::handle n_rep) {
    // The same object serves as count and as sum of input weights. The fitted model goes too,
    // since the rows it was fitted on are gone, and the dirty mark is cleared because there is
    // nothing left to recompute.
    node.attr("n_represents") = n_rep;
    node.attr("sum_orig_weights") = n_rep;
    node.attr("indexes") = empty_int();
    node.attr("weights") = empty_float();
    node.attr("build_indexes") = empty_int();
    node.attr("model") = py::none();
    node.attr("model_err") = py::none();
    node.attr("dirty") = py::bool_(false);
}

// Copies the columns `cols` of the rows of `src_X` (sample ids `src_ind`) into the rows of X
// whose id in `ind` matches.
void fill_from(py::handle X, py::handle ind, py::handle src_ind, py::handle src_X, py::handle cols) {
    if (src_ind.is_none() || src_X.is_none() || ta::nrows(src_ind) == 0) return;
    py::object n = np();
    py::object sid = n.attr("asarray")(src_ind).attr("ravel")();
    // The source ids may be in any order, so they are searched through a sorting permutation and
    // stay where they are.
    py::object sorter = n.attr("argsort")(sid, py::arg("kind") = "stable");
    py::object pos = n.attr("searchsorted")(sid, ind, py::arg("sorter") = sorter);
    // `searchsorted` gives the length of the array for an id above the largest one. Clipping makes
    // this a valid index, and the comparison below then rejects it.
    py::object clipped = n.attr("minimum")(pos, py::len(sid) - 1);
    py::object rows = item(sorter, clipped);
    // An insertion place is not yet a match, so the id found is compared with the id wanted. For
    // source ids [30, 10, 20] and wanted ids [20, 40] the sorter is [1, 2, 0], the places [1, 3]
    // are clipped to [1, 2], the rows are [2, 0], and 20 matches while 30 does not equal 40.
    py::object valid = n.attr("equal")(item(sid, rows), ind);
    py::object dest = item(n.attr("nonzero")(valid), 0);
    if (ta::nrows(dest) == 0) return;
    py::object src_rows = item(rows, valid);
    py::object values = item(n.attr("asarray")(src_X), n.attr("ix_")(src_rows, cols));
    // Writes into the caller's X. `ix_` crosses rows with columns, so just the named block
    // changes; rows without a match and the other columns keep their values.
    X.attr("__setitem__")(n.attr("ix_")(dest, cols), values);
}

// Features named only in part: the other columns keep the values the samples have now.
py::object fill_unnamed(py::handle s, py::handle indices, py::object X, py::handle names) {
    // Without a list of names the input is taken to hold the features in full, and nothing has to
    // be filled.
    if (names.is_none()) return X;
    py::list cols = py::list(s.attr("data_manager").attr("features_cols"));
    py::list unnamed;
    // Collects positions in the data manager's column order, which must also be the column order
    // of X, because `fill_from` uses the same positions in both.
    for (size_t j = 0; j < cols.size(); ++j)
        if (!contains(names, cols[j])) unnamed.append(py::int_(j));
    if (unnamed.size() == 0 || ta::nrows(X) == 0) return X;
    py::object ind = np().attr("asarray")(indices).attr("ravel")();
    py::object cols_arr = np().attr("asarray")(unnamed, py::arg("dtype") = "int64");
    py::object layer = s.attr("blockfeed");
    if (!layer.is_none() && truthy(layer.attr("has_buffer")())) {
        py::object buffer = layer.attr("buffer");
        // The buffer is read first and the stored rows second, so for a sample found in both
        // places the stored values stay.
        fill_from(X, ind, buffer.attr("ind"), buffer.attr("X"), cols_arr);
    }
    // The read includes removed samples, so an id that was taken out earlier still finds its
    // former values here.
    py::object stored = s.attr("_get_by_index")(ind, py::arg("with_removed") = true);
    fill_from(X, ind, item(stored, 0), item(stored, 1), cols_arr);
    return X;
}

// ---- checks of replacement and filtering input, made before anything changes

[[noreturn]] void bad_value(const std::string& msg) { qm::raise(PyExc_ValueError, msg); }

// The sample ids of a replacement as a one-dimensional array.
py::object replacement_ids(py::handle indices) {
    py::object v = py::reinterpret_borrow<py::object>(indices);
    auto refuse = [](const std::string& got) {
        qm::raise(PyExc_TypeError, "Argument 'indices' must be a collection of sample ids, got " + got);
    };
    bool array_like = py::hasattr(v, "__array__");
    // Texts and bytes can be iterated too, but that would split one id into its characters, so
    // they are refused along with None and values that cannot be iterated.
    if (v.is_none() || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) ||
        (!array_like && !py::isinstance<py::iterable>(v)))
        refuse(qm::type_name(v));
    // A set or similar input would become one single object in `asarray`, so it is listed first.
    if (!array_like && !PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr()))
        v = builtins().attr("list")(v);
    py::object ids = np().attr("asarray")(v);
    // An array without dimensions is a lone value in array form and is reported as such, not as a
    // wrong shape.
    if (ids.attr("ndim").cast<long>() == 0) refuse("a single value");
    if (ids.attr("ndim").cast<long>() != 1)
        bad_value("Argument 'indices' must be one-dimensional, got shape " +
                  qm::str(ids.attr("shape")));
    return ids;
}

// `value` (the new targets or features) must have one row per sample id.
void check_rows(const char* name, const char* what, py::handle value, long n_ids) {
    if (value.is_none()) return;
    // `np.shape` accepts nested lists as well as arrays. Just the first dimension is compared, so
    // this holds for a vector of targets and for a matrix of features.
    py::tuple shape = np().attr("shape")(value);
    if (py::len(shape) == 0)
        qm::raise(PyExc_TypeError, std::string("Argument '") + name + "' must hold one " + what +
                                       " per sample id, got a single value");
    long rows = shape[0].cast<long>();
    if (rows != n_ids)
        bad_value(std::string("Argument '") + name + "' holds " + std::to_string(rows) + " " +
                  what + (rows == 1 ? "" : "s") + " for " + std::to_string(n_ids) +
                  " sample id" + (n_ids == 1 ? "" : "s"));
}

// At least one id must be a sample the tree holds: stored by its data manager or waiting in
// the chunk layer's buffer, and not removed. A tree that keeps only the selected rows of its
// chunks cannot tell an id it never saw from one it did not keep, so ids it does not hold
// next to ones it does are left alone; ids none of which it holds are a mistake (wrong ids,
// ids of another type).
void check_known(py::handle s, py::handle ids) {
    // An empty request is valid and changes nothing, so it must not end in the error below, which
    // fires when no id is found.
    if (py::len(ids) == 0) return;
    // Read without `with_removed`, so a sample that has been removed does not count as known.
    py::object stored = s.attr("data_manager").attr("get_by_index")(ids);
    if (truthy(ta::isin(ids, item(stored, 0)).attr("any")())) return;
    py::object layer = s.attr("blockfeed");
    if (!layer.is_none() && truthy(layer.attr("has_buffer")())) {
        py::object buffer = layer.attr("get_buffer")();
        if (truthy(ta::isin(ids, item(buffer, 0)).attr("any")())) return;
    }
    long k = static_cast<long>(py::len(ids));
    // The message lists up to ten ids and gives the number of the others: 12 unknown ids show ten
    // "and 2 more".
    std::string shown = qm::str(item(ids, py::slice(0, 10, 1)).attr("tolist")());
    if (k > 10) shown += " and " + std::to_string(k - 10) + " more";
    bad_value("Argument 'indices' holds no sample id of the tree (unknown, removed, or not "
              "stored by this tree): " + shown);
}

// The whole check of `_replace`; returns the ids as an array.
py::object check_replacement(py::handle s, py::handle indices, py::handle X, py::handle y) {
    // The ids come first because both row checks compare with their number. The look into the data
    // comes last, as it is the one step that reads the store. Nothing is written in any of them.
    py::object ids = replacement_ids(indices);
    long n = static_cast<long>(py::len(ids));
    check_rows("y", "value", y, n);
    check_rows("X", "row", X, n);
    check_known(s, ids);
    return ids;
}

// A caller's filter, checked on every call: it must give a collection of sample ids.
py::object checked_filter(py::object filter) {
    if (!PyCallable_Check(filter.ptr()))
        qm::raise(PyExc_TypeError, "Argument 'filter_function' must be callable, got " +
                                       qm::type_name(filter));
    // The filter is run later by the chunk layer, so its result can be checked nowhere but in a
    // wrapper around it. The wrapper holds its own reference to the filter, which keeps it alive
    // until then.
    return qm::Fn("filter_function", {P("ind"), P("X"), P("y"), P("props")},
                  [filter](qm::Args& a) -> py::object {
                      py::object picked = filter(a[0], a[1], a[2], a[3]);
                      if (picked.is_none() || PyUnicode_Check(picked.ptr()) ||
                          PyBytes_Check(picked.ptr()) || !py::isinstance<py::iterable>(picked))
                          qm::raise(PyExc_TypeError,
                                    "filter_function must return a collection of sample ids, "
                                    "got " + qm::type_name(picked));
                      // A generator has no length and can be read just once, so it is turned into
                      // a list before it is passed on.
                      if (!py::hasattr(picked, "__len__"))
                          picked = builtins().attr("list")(picked);
                      return picked;
                  })
        .make();
}

// Samples whose values were replaced since the nodes built from them were last recomputed:
// those nodes compute their sensitivities again instead of reusing the stored ones.
const char* const kReplaced = "_replaced_ids";

void note_replaced(py::handle s, py::handle ids) {
    // The attribute is not there until the first replacement, hence the default.
    py::object before = py::getattr(s, kReplaced, py::none());
    py::object all = np().attr("asarray")(ids).attr("ravel")();
    if (!before.is_none()) all = np().attr("concatenate")(py::make_tuple(before, all));
    // Ids add up over several replacements, each kept once, until `forget_replaced_when_clean`
    // resets them. A node left dirty by one call is therefore still recognised in a later update.
    s.attr(kReplaced) = qm::g("unique")(all);
}

// A node's coreset keeps the targets of the rows it was built from, which cleaning queries
// read for its selected rows. Those of a node holding a row whose target was replaced are
// dropped: a node recomputed keeps its rows' new targets, one that is not reads the stored
// ones (as a tree restored from tree data does).
void forget_kept_targets(py::handle s, py::handle ids) {
    Keys keys(ids);
    auto forget = [&](py::handle node) {
        if (node.is_none()) return;
        py::object coreset = attr_or_none(node, "coreset");
        if (coreset.is_none() || attr_or_none(coreset, "_y_built").is_none()) return;
        py::object ind = node.attr("indexes");
        // The selection is tested and not the build set, because the kept targets are read for
        // selected rows. Other nodes keep their targets and save a read.
        if (!ind.is_none() && keys.any(ind)) coreset.attr("_y_built") = py::none();
    };
    py::object levels = levels_of(s);
    if (!levels.is_none())
        for (py::handle level : levels)
            for (py::handle node : level) forget(node);
    // The buffer node is outside the levels and has to be visited on its own; the helper accepts
    // None for a tree without one.
    forget(s.attr("buffer_node"));
}

// The target each replaced sample kept by a leaf was counted under before its first
// replacement (sample id -> class), until the leaf moves it to its new class (trees that
// store the selected rows only: a leaf there keeps counts of its chunk's classes).
const char* const kReplacedClasses = "_replaced_classes";

// Rows a leaf counted: those it was last built from.
py::object counted_rows(py::handle node) {
    // Rows that preprocessing dropped were not counted, so its list comes first. The build set
    // serves when no such list exists.
    py::object pre = node.attr("preprocessed_indexes");
    return pre.is_none() ? py::object(node.attr("build_indexes")) : pre;
}

void note_replaced_classes(py::handle s, py::handle ids) {
    // A tree that stores whole chunks counts its classes afresh from the rows, so it needs no
    // record of former ones.
    if (truthy(s.attr("save_all"))) return;
    py::object levels = levels_of(s);
    if (levels.is_none() || py::len(levels) == 0) return;
    py::list parts;
    for (py::handle node : levels[py::int_(0)]) {
        if (node.is_none()) continue;
        py::object counted = counted_rows(node);
        if (!counted.is_none()) parts.append(np().attr("asarray")(counted).attr("ravel")());
    }
    if (py::len(parts) == 0) return;
    py::object asked = np().attr("asarray")(ids).attr("ravel")();
    // Keeps the replaced samples that some leaf counted. The others have no part in a leaf's
    // counts, so there is nothing to move for them.
    py::object kept = item(asked, Keys(np().attr("concatenate")(parts)).mask(asked));
    if (ta::nrows(kept) == 0) return;
    // Reads the targets as they are stored now, so this has to run before the data manager
    // replaces them; `_replace` keeps that order.
    py::object old = stored_classes(s, kept);
    if (old.is_none()) return;
    py::object before = py::getattr(s, kReplacedClasses, py::none());
    py::dict record = before.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(before);
    py::list keys = kept.attr("tolist")();
    py::list values = np().attr("asarray")(old).attr("ravel")().attr("tolist")();
    // An entry that exists already is kept. A sample changed from a to b and then to c before an
    // update is still counted under a, and that is the class it must later be taken from.
    for (size_t i = 0; i < py::len(keys); ++i)
        if (!record.contains(keys[i])) record[keys[i]] = values[i];
    s.attr(kReplacedClasses) = record;
}

// Per-class counts `gross` of a leaf whose rows `counted` were counted under their former
// classes, with every replaced one moved to its class now (and taken off the record).
py::object shift_replaced_classes(py::handle s, py::handle counted, py::object gross) {
    py::object record = py::getattr(s, kReplacedClasses, py::none());
    if (record.is_none() || !PyDict_Check(gross.ptr()) || ta::nrows(counted) == 0) return gross;
    py::object ids = np().attr("asarray")(counted).attr("ravel")();
    py::list hit;
    for (py::handle id : ids.attr("tolist")())
        if (record.contains(id)) hit.append(id);
    if (py::len(hit) == 0) return gross;
    // Read after the replacement, so these are the new classes. If they cannot be read the counts
    // are returned as they came and the record is left intact for another attempt.
    py::object now = stored_classes(s, np().attr("asarray")(hit));
    if (now.is_none()) return gross;
    py::dict out;
    // Filled into a new dict, as `gross` may be the very object the node still holds and the
    // caller needs the old counts as well.
    for (auto kv : py::reinterpret_borrow<py::dict>(gross)) out[kv.first] = kv.second;
    py::object zero = py::int_(0), one = py::int_(1);
    py::list classes_now = np().attr("asarray")(now).attr("tolist")();
    for (size_t i = 0; i < py::len(hit); ++i) {
        // Taking the entry off the record makes the move happen once. With {a: 5, b: 2} and one
        // row changed from a to b the result is {a: 4, b: 3}; a second call finds no entry and
        // leaves the counts alone.
        py::object before = record.attr("pop")(hit[i]), after = classes_now[i];
        out[before] = builtins().attr("max")(zero, out.attr("get")(before, zero) - one);
        out[after] = out.attr("get")(after, zero) + one;
    }
    return std::move(out);
}

// Whether some of the rows `counted` are still counted under a class they no longer have.
bool counts_replaced(py::handle s, py::handle counted) {
    // Reads the record without changing it and stops at the first match, so it can be asked for
    // each leaf before any work is done.
    py::object record = py::getattr(s, kReplacedClasses, py::none());
    if (record.is_none() || py::len(record) == 0) return false;
    py::dict rec = py::reinterpret_borrow<py::dict>(record);
    for (py::handle id : np().attr("asarray")(counted).attr("ravel")().attr("tolist")())
        if (rec.contains(id)) return true;
    return false;
}

// Per-class input weight of a leaf built with sample weights once its replaced rows `counted`
// count under their classes now: each such row's own weight moves from its former class to its
// class now. None when those weights or classes are not known.
py::object moved_input_weight(py::handle s, py::handle node, py::handle counted) {
    py::object record = py::getattr(s, kReplacedClasses, py::none());
    py::object sums = node.attr("sum_orig_weights");
    // Works on the record but leaves it in place. It has to run before `shift_replaced_classes`,
    // which takes the entries off and with them the former classes needed here.
    if (record.is_none() || !PyDict_Check(sums.ptr())) return py::none();
    py::dict rec = py::reinterpret_borrow<py::dict>(record);
    py::list hit, before;
    for (py::handle id : np().attr("asarray")(counted).attr("ravel")().attr("tolist")())
        if (rec.contains(id)) {
            hit.append(id);
            before.append(rec[id]);
        }
    if (py::len(hit) == 0) return py::none();
    py::object ids = np().attr("asarray")(hit);
    py::object w = row_input_weights(s, node, ids, py::none());
    py::object now = stored_classes(s, ids);
    // Weights are needed to know how much to move and classes to know where; the caller then
    // leaves the leaf and its record as they are.
    if (w.is_none() || now.is_none()) return py::none();
    // The object type keeps the former classes as they were recorded, where NumPy might otherwise
    // bring mixed values to one common type that no longer matches the keys of the sums.
    py::object out = subtract_counts(sums, sum_rows(ids, np().attr("asarray")(before, py::arg("dtype") = "object"), w, true));
    py::object zero = py::float_(0.0);
    // Adds the same weights back under the new classes. With sums {a: 10, b: 4} and a row of
    // weight 3 that went from a to b, the subtraction gives {a: 7, b: 4} and this step {a: 7, b:
    // 7}.
    for (auto kv : py::reinterpret_borrow<py::dict>(sum_rows(ids, now, w, true)))
        out[kv.first] = out.attr("get")(kv.first, zero) + kv.second;
    return out;
}

// A leaf of a tree that stores the selected rows only (no `save_all`) keeps counts of its
// chunk's classes: its rows whose target was replaced move to their new class (the row's own
// weight changes with the class totals; a leaf built with sample weights moves each row's
// input weight, when the data manager knows it). False when nothing moved.
bool shift_leaf_classes(py::handle s, py::handle node) {
    if (truthy(s.attr("save_all"))) return false;
    py::object old_rep = node.attr("n_represents");
    if (!PyDict_Check(old_rep.ptr())) return false;
    py::object counted = counted_rows(node);
    // Tested before anything is read from the store, so a leaf without replaced rows costs one
    // look at the record.
    if (counted.is_none() || !counts_replaced(s, counted)) return false;
    py::object known = py::none();
    if (truthy(node.attr("weighted_leaf"))) {
        known = moved_input_weight(s, node, counted);
        if (known.is_none()) return false;
    }
    // also with counts unchanged (as many rows left a class as came in): the selected rows
    // that changed class carry their weight to it, so each class's weights are scaled again
    py::object now = shift_replaced_classes(s, counted, old_rep);
    // The targets are read again for the whole selection, so the selected rows are scaled under
    // their present classes.
    py::object indexes = np().attr("asarray")(node.attr("indexes"));
    settle_leaf_counts(s, node, indexes, stored_classes(s, indexes), known, old_rep, now);
    return true;
}

// Used to decide whether stored sensitivities may be reused. The first test keeps trees without
// replacements from building a key set.
bool holds_replaced(py::handle s, py::handle ind) {
    py::object replaced = py::getattr(s, kReplaced, py::none());
    return !replaced.is_none() && Keys(replaced).any(ind);
}

// Once no node is dirty, every node built from replaced values was recomputed.
void forget_replaced_when_clean(py::handle s) {
    if (py::getattr(s, kReplaced, py::none()).is_none()) return;
    // One dirty node, in the levels or in the buffer, is enough to keep the records, since it may
    // still have to be recomputed from replaced values. Nodes of skipped levels can stay dirty
    // over several updates.
    py::object levels = levels_of(s);
    if (!levels.is_none())
        for (py::handle level : levels)
            for (py::handle node : level)
                if (!node.is_none() && truthy(node.attr("dirty"))) return;
    py::object buffer = s.attr("buffer_node");
    if (!buffer.is_none() && truthy(buffer.attr("dirty"))) return;
    s.attr(kReplaced) = py::none();
    if (py::hasattr(s, kReplacedClasses)) s.attr(kReplacedClasses) = py::none();
}


// ---------------------------------------------------------------- recomputation on the pool

// Jobs of a recomputation: the data manager's n_jobs (1 without one, and once the interpreter
// is ending, when no worker thread may start).
long maintenance_jobs(py::handle s) {
    py::object n_jobs = py::getattr(s.attr("data_manager"), "n_jobs", py::none());
    // The exact type test also turns away a bool. With the floor below, any count under 2 means
    // that the nodes are handled one after another on the calling thread.
    if (n_jobs.is_none() || !exact_int(n_jobs) || !nsens::pool_may_start()) return 1;
    long n = n_jobs.cast<long>();
    return n > 1 ? n : 1;
}

py::object process_one(py::handle process, const py::dict& kw, long index, py::handle node) {
    py::dict args(kw);
    // `kw` must already name the level and the bounds of the pass; the index and the node are what
    // differs between calls. All are passed by keyword, so their order does not matter.
    args["node_index"] = py::int_(index);
    args["node"] = node;
    return process(**args);
}

// fn() under the pool's lock of data manager reads while a pool exists (nodes may be
// recomputed on its workers then).
template <class F>
py::object with_reads(F&& fn) {
    py::object pool = py::getattr(qm::g("ThreadPoolManager"), "_instance", py::none());
    return with_lock(pool.is_none() ? py::object() : py::object(pool.attr("dm_lock")),
                     [&] { return py::object(fn()); });
}

std::vector<bool> process_in_turn(py::handle process, const py::dict& kw,
                                  const std::vector<std::pair<long, py::object>>& nodes) {
    std::vector<bool> out;
    // Results are in the order of `nodes`, which lets the caller pair them by position.
    for (const auto& [index, node] : nodes) out.push_back(truthy(process_one(process, kw, index, node)));
    return out;
}

// The tasks `queue` puts on the worker pool run as one task group: returns once all ended, and
// raises the first error a task raised.
void run_as_group(py::handle pool, const std::function<void()>& queue) {
    py::object group = pool.attr("task_group")();
    group.attr("__enter__")();
    // If queueing fails halfway, tasks queued before the failure may still be running. The group
    // is closed and waited for before the error goes on, so no task outlives the state it works
    // on.
    qm::on_error([&] { queue(); },
                 [&] {
                     group.attr("__exit__")(py::none(), py::none(), py::none());
                     group.attr("wait")();
                 });
    group.attr("__exit__")(py::none(), py::none(), py::none());
    group.attr("wait")();
    // Errors of tasks are collected by the group and do not reach this thread by themselves. The
    // first is raised here, after the last task has ended.
    if (py::len(group.attr("errors")) > 0) qm::raise_obj(item(group.attr("errors"), 0));
}

// The nodes recomputed as tasks of one group on the worker pool.
std::vector<bool> process_on_pool(py::handle process, const py::dict& kw,
                                  const std::vector<std::pair<long, py::object>>& nodes, long jobs) {
    py::object pool = qm::g("ThreadPoolManager")(py::arg("max_workers") = py::int_(jobs));
    py::list results;
    // One slot per node, filled in advance. Each task writes to its own slot, so the results keep
    // the order of `nodes` no matter which task ends first.
    for (size_t k = 0; k < nodes.size(); ++k) results.append(py::bool_(false));
    py::object proc = py::reinterpret_borrow<py::object>(process);
    py::dict args(kw);
    // The task holds references to the method, the arguments and the result list, so these stay
    // alive as long as a worker may call it.
    py::object task = qm::Fn("_recompute_node", {P("slot"), P("node_index"), P("node")},
                             [proc, args, results](qm::Args& t) -> py::object {
                                 results[t[0].cast<size_t>()] = py::bool_(truthy(process_one(proc, args, t[1].cast<long>(), t[2])));
                                 return py::none();
                             })
                          .qualname("CoresetTree._process_samples_on_tree.<locals>._recompute_node")
                          .make();
    run_as_group(pool, [&] {
        for (size_t k = 0; k < nodes.size(); ++k)
            pool.attr("add_to_queue")(task, py::none(), 0, py::int_(k), py::int_(nodes[k].first),
                                      nodes[k].second);
    });
    std::vector<bool> out;
    for (py::handle r : results) out.push_back(truthy(r));
    return out;
}

// The levels from `start` up recomputed on the worker pool without waiting for a whole level
// to end: a node is taken up once every node below it that may be recomputed has ended, and
// is recomputed when it is dirty then (as a level-by-level pass would find it). Nodes of one
// level and of separate subtrees do not read each other.
class Pipeline : public std::enable_shared_from_this<Pipeline> {
public:
    // Reads the levels and the factor once. `start` is the lowest level of the pass, counted from
    // the leaves; the levels below it must be finished before `run` is called.
    Pipeline(py::handle s, py::handle process, const py::dict& kw, long start)
        : s_(py::reinterpret_borrow<py::object>(s)),
          process_(py::reinterpret_borrow<py::object>(process)),
          kw_(kw),
          levels_(levels_of(s)),
          factor_(s.attr("leaf_factor").cast<long>()),
          start_(start) {}

    // Has three stages: collect the nodes that may need work, count for each how many collected
    // children it waits for, and start those that wait for none. The rest are started from `done`
    // as their children end. The object must be owned by a `shared_ptr`, since the task is tied to
    // it through `shared_from_this`.
    void run(long jobs) {
        const long top = static_cast<long>(py::len(levels_));
        // the dirty nodes and everything above them
        for (long l = start_; l < top; ++l) {
            py::object level = item(levels_, py::int_(l));
            const long n = static_cast<long>(py::len(level));
            for (long i = 0; i < n; ++i) {
                py::object node = item(level, py::int_(i));
                if (node.is_none() || !truthy(node.attr("dirty"))) continue;
                // Climbs by dividing the index: with a factor of 2, node (1, 5) adds (2, 2) and
                // (3, 1). A place already in the map ends the climb, as the places above it were
                // added along with it.
                for (long pl = l, pi = i; pl < top && !waiting_.count({pl, pi}); ++pl, pi /= factor_) {
                    // An unfinished tree can lack the parent, and nothing above the gap depends on
                    // this node.
                    if (node_at(pl, pi).is_none()) break;
                    waiting_[{pl, pi}] = 0;
                }
            }
        }
        for (auto& kv : waiting_) {
            auto parent = std::make_pair(kv.first.first + 1, kv.first.second / factor_);
            auto it = waiting_.find(parent);
            // Counts collected children alone. If (1, 4) and (1, 5) are both in the map, (2, 2)
            // ends up with 2; a child that is clean and above no dirty node is not waited for.
            if (it != waiting_.end()) ++it->second;
        }
        std::vector<std::pair<long, long>> ready;
        // The list is completed before the first task is queued. Taking nodes up changes the
        // counts, and a parent that drops to 0 meanwhile would otherwise be started twice.
        for (auto& kv : waiting_)
            if (kv.second == 0) ready.push_back(kv.first);
        if (ready.empty()) return;
        pool_ = qm::g("ThreadPoolManager")(py::arg("max_workers") = py::int_(jobs));
        // The pipeline holds the task and the task needs the pipeline. A strong reference on both
        // sides would keep the two alive for good, so the task holds a weak one and does nothing
        // if the pipeline is gone.
        std::weak_ptr<Pipeline> self = shared_from_this();
        task_ = qm::Fn("_recompute_node", {P("level_index"), P("node_index"), P("node")},
                       [self](qm::Args& t) -> py::object {
                           auto p = self.lock();
                           if (p) p->recompute(t[0].cast<long>(), t[1].cast<long>(), t[2]);
                           return py::none();
                       })
                    .qualname("CoresetTree._process_samples_on_tree.<locals>._recompute_node")
                    .make();
        try {
            run_as_group(pool_, [&] {
                for (auto& key : ready) take_up(key.first, key.second);
            });
        } catch (qm::ThreadEnd&) {
            // Passed on without touching `task_`, unlike the other errors, for which the Python
            // object is released first.
            throw;
        } catch (...) {
            task_ = py::object();
            throw;
        }
        task_ = py::object();
    }

private:
    py::object node_at(long l, long i) const {
        py::object level = item(levels_, py::int_(l));
        // The parent's index is computed, not looked up, so it can lie beyond the end of a level
        // that is not full. This counts as no node.
        if (i >= static_cast<long>(py::len(level))) return py::none();
        return item(level, py::int_(i));
    }

    // A node every node below it is done with: recomputed when dirty, else done at once.
    void take_up(long l, long i) {
        py::object node = node_at(l, i);
        // The mark is read at this moment and not when the map was filled, because a child that
        // changed sets it just before. A parent that is still clean has no work, and its own
        // parent is told at once.
        if (truthy(node.attr("dirty")))
            pool_.attr("add_to_queue")(task_, py::none(), py::int_(l), py::int_(l), py::int_(i), node);
        else
            done(l, i, false);
    }

    // Runs on a pool worker (GIL held): every step below touches shared state only with it.
    void recompute(long l, long i, py::handle node) {
        // If recomputing raises, `done` is not reached: the nodes above are not taken up, the
        // group still ends, and `run_as_group` raises the error.
        py::dict args(kw_);
        args["level_index"] = py::int_(l);
        bool modified = truthy(process_one(process_, args, i, node));
        done(l, i, modified);
    }

    void done(long l, long i, bool modified) {
        // Has to come before the count below is lowered. The last child to end takes the parent up
        // right there, and the parent would be passed over as clean if it were marked afterwards.
        if (modified) {
            py::object parent = s_.attr("_get_parent")(l, i);
            if (!parent.is_none()) parent.attr("dirty") = py::bool_(true);
        }
        auto it = waiting_.find({l + 1, i / factor_});
        // `waiting_` has no lock of its own. The workers change it with the interpreter lock held,
        // so the step to 0 is seen by exactly one of them.
        if (it != waiting_.end() && --it->second == 0) take_up(l + 1, i / factor_);
    }

    py::object s_, process_;
    // Arguments common to the whole pass. The level is not among them, as the pass runs over
    // several levels; `recompute` adds it.
    py::dict kw_;
    py::object levels_, pool_, task_;
    // Children per node, used to get from a child's index to its parent's, and the leaf-first
    // level the pass begins at.
    long factor_, start_;
    // Maps (level, index) to the number of collected children that have not ended. The keys are
    // fixed once the first task is queued, and 0 means that the node may be taken up.
    std::map<std::pair<long, long>, long> waiting_;
};

}  // namespace

// ---------------------------------------------------------------- replacement levels

qm::Fn p_get_actual_levels_for_update() {
    // Turns the two user options, counted from the root, into leaf-first bounds. The first result
    // is the lowest level that is resampled with the existing coreset, the second the lowest one
    // whose coreset is built anew; a level below both is skipped. With 4 levels,
    // `force_sensitivity_recalc` of 1 gives 4 - 1 - 1 = 2, the level just below the root.
    return qm::Fn(
        "_get_actual_levels_for_update",
        {P("self"), P("force_sensitivity_recalc").ann("Optional[int]"),
         P("force_resample_all").ann("Optional[int]")},
        [](qm::Args& a) -> py::object {
            py::handle s = a.self();
            py::handle fsr = a[1], fra = a[2];
            long count = n_levels(s);
            // A tree that has nothing but a buffer node is treated as having one level, so an
            // option of 0 refers to that node.
            if (count == 0) count = s.attr("buffer_node").is_none() ? 0 : 1;
            py::object total = py::int_(count);
            bool save_all = truthy(s.attr("save_all"));
            py::object minus_one = py::int_(-1), one = py::int_(1);
            py::object replacement, full;
            if (truthy(s.attr("is_empty")()))
                replacement = py::int_(0);
            else if (!fsr.is_none() && eq(fsr, minus_one))
                replacement = py::int_(0);
            else if (fsr.is_none())
                replacement = py::int_(save_all ? 0 : 1);
            else
                replacement = total - fsr - one;
            if (!fra.is_none() && eq(fra, minus_one))
                full = py::int_(save_all ? 0 : 1);
            else if (fra.is_none())
                full = never();
            else
                full = total - fra - one;
            py::object zero = py::int_(0);
            // An option deeper than the tree, such as 5 with 4 levels, gives a negative bound (4 -
            // 5 - 1 = -2) and is refused.
            if (lt(replacement, zero) || lt(full, zero))
                qm::raise(PyExc_RuntimeError, "No resampling below leaf level");
            return py::make_tuple(replacement, full);
        });
}

// Last step of recomputing a node: installs the new selection and then derives from it what the
// node shows, its model and its metadata. The coreset must already be in place on the node, since
// its `idxs` go into training.
qm::Fn p_process_node_resampling() {
    return qm::Fn(
               "_process_node_resampling",
               {P("self"), P("node").ann("Node"), P("new_indexes").ann("np.ndarray"),
                P("new_weights").ann("np.ndarray"),
                P("force_resample_all").ann("bool").dflt(py::bool_(false)),
                P("build_indexes").ann("np.ndarray").none(), P("X").ann("np.ndarray").none(),
                P("y").ann("np.ndarray").none(), P("children").ann("Iterable[Node]").none(),
                P("is_root").ann("bool").dflt(py::bool_(false))},
               [](qm::Args& a) -> py::object {
                   py::handle s = a.self();
                   py::object node = a.get(1);
                   py::object new_indexes = a.get(2);
                   // Measured before the selection is overwritten below, as it compares the two.
                   // With a current selection of {1, 2, 8, 9} and a new one of {1, 2, 3, 4}, two
                   // ids are found again, so 2 samples were replaced, which is 50 percent.
                   if (truthy(a[9])) {
                       py::object current = node.attr("indexes");
                       Keys keys(current);
                       long n_new = ta::nrows(new_indexes);
                       long replaced = n_new - keys.count(new_indexes);
                       send_telemetry("Root samples replaced", py::int_(replaced),
                                      share_of(replaced, ta::nrows(current)), "% on the root node");
                   }
                   node.attr("indexes") = new_indexes;
                   // A tree optimized for cleaning stores ones in place of the weights, and the
                   // training below then works with these as well.
                   node.attr("weights") = truthy(s.attr("is_optimized_for_cleaning"))
                                              ? np().attr("ones_like")(a[3])
                                              : a.get(3);
                   node.attr("build_indexes") = a[5];
                   py::tuple model = s.attr("_train_node_model")(
                       a[6], a[7], node.attr("weights"), node.attr("coreset").attr("idxs"));
                   node.attr("model") = model[0];
                   node.attr("model_err") = model[1];
                   py::object children_meta = py::none();
                   if (truthy(a[8])) {
                       // Children with empty metadata are left out. For a node without children
                       // None is passed instead of a list.
                       py::list meta;
                       for (py::handle child : a[8]) {
                           py::object m = child.attr("metadata");
                           if (truthy(m)) meta.append(m);
                       }
                       children_meta = meta;
                   }
                   node.attr("metadata") = s.attr("data_manager").attr("get_node_metadata")(
                       py::make_tuple(a[5], a[6], a[7]), node.attr("indexes"), children_meta);
                   // Cleared at the very end, so an error in training or in the metadata leaves
                   // the node marked for the next update.
                   node.attr("dirty") = py::bool_(false);
                   return py::none();
               })
        .ret("None");
}

// ---------------------------------------------------------------- sample removal and marking

qm::Fn m_remove_samples() {
    return qm::Fn("remove_samples",
                  {P("self"), P("indices").ann("Iterable"),
                   P("force_resample_all").ann("Optional[int]"),
                   P("force_sensitivity_recalc").ann("Optional[int]"),
                   P("force_do_nothing").ann("Optional[bool]")},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      // Both options are checked before the first change, so a wrong type leaves
                      // the tree as it was.
                      check_level("force_resample_all", a[2]);
                      check_level("force_sensitivity_recalc", a[3]);
                      // Has to run first: it counts the samples in the nodes' selections, from
                      // which the following steps take them out.
                      s.attr("_samples_removed_telemetry_send")(a[1]);
                      // The data manager learns of the removal before the nodes are marked,
                      // because marking reads rows and metadata back from it and they should
                      // reflect the removal.
                      s.attr("_remove")(a[1]);
                      s.attr("_mark_samples_on_tree")(py::arg("indices") = a[1],
                                                      py::arg("is_removing") = true);
                      // Recomputes what was marked. With `force_do_nothing` the nodes stay dirty
                      // and a later `update_dirty` can pick them up; the removed ids have left the
                      // selections by then.
                      s.attr("_update")(a[2], a[3], a[4]);
                      return py::none();
                  })
        .ret("None");
}

qm::Fn p_samples_removed_telemetry_send() {
    return qm::Fn("_samples_removed_telemetry_send", {P("self"), P("indices").ann("Iterable")},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      if (n_levels(s) == 0) return py::none();
                      Keys keys(a[1]);
                      long total = 0, count = 0;
                      // Just the leaves are counted. Parents select from their children, so their
                      // samples would be counted a second time.
                      for (py::handle node : item(levels_of(s), 0)) {
                          py::object ind = node.attr("indexes");
                          total += ta::nrows(ind);
                          count += keys.count(ind);
                      }
                      py::object layer = s.attr("blockfeed");
                      py::object buffer = s.attr("buffer_node");
                      // A tree not built in this process has no chunk layer: its buffer node
                      // stands for the buffer.
                      bool buffered = layer.is_none() ? !buffer.is_none()
                                                      : truthy(layer.attr("has_buffer")());
                      // The buffer's selection counts as one more leaf, but only while the chunk
                      // layer says it has rows waiting.
                      if (buffered && !buffer.is_none()) {
                          py::object ind = buffer.attr("indexes");
                          total += ta::nrows(ind);
                          count += keys.count(ind);
                      }
                      send_telemetry("Samples removed", py::int_(count), share_of(count, total),
                                     "% on the tree");
                      return py::none();
                  });
}

// Walks the levels from the leaves up and does one of three things with a node that was built from
// one of the samples: marks it for recomputation, drops removed samples from it where its level is
// skipped, or leaves it alone when values were merely replaced on a skipped level. The buffer node
// is handled last. Recomputation itself is left to `_update`.
qm::Fn p_mark_samples_on_tree() {
    return qm::Fn(
               "_mark_samples_on_tree",
               {P("self"), P("indices").ann("Iterable"),
                P("is_removing").ann("bool").dflt(py::bool_(false)),
                P("force_resample_all").ann("Optional[int]").none(),
                P("force_sensitivity_recalc").ann("Optional[int]").none()},
               [](qm::Args& a) -> py::object {
                   py::handle s = a.self();
                   check_level("force_resample_all", a[3]);
                   check_level("force_sensitivity_recalc", a[4]);
                   bool removing = truthy(a[2]);
                   py::tuple levels_pair = s.attr("_get_actual_levels_for_update")(
                       py::arg("force_resample_all") = a[3],
                       py::arg("force_sensitivity_recalc") = a[4]);
                   // A level is touched by the recomputation if it reaches either bound, so the
                   // smaller of the two decides what is skipped.
                   py::object min_level =
                       lt(levels_pair[1], levels_pair[0]) ? levels_pair[1] : levels_pair[0];
                   Keys keys(a[1]);
                   py::object mark = s.attr("_mark_samples_on_node");
                   long l = 0;
                   py::object levels = levels_of(s);
                   if (!levels.is_none()) {
                       for (py::handle level : levels) {
                           bool skipped = lt(py::int_(l), min_level);
                           long i = 0;
                           for (py::handle node : level) {
                               if (node.is_none()) {
                                   // The counter moves on for missing nodes too, because it is the
                                   // node's place in the level and is used as its address.
                                   ++i;
                                   continue;
                               }
                               // a node holding none of the samples is left as it is
                               if (!skipped && keys.any(node.attr("build_indexes"))) {
                                   mark(py::arg("node") = node, py::arg("level_index") = l,
                                        py::arg("node_index") = i, py::arg("indices") = keys.raw(),
                                        py::arg("is_removing") = removing,
                                        py::arg("is_buffer") = false);
                               } else if (skipped && removing &&
                                          keys.any(node.attr("build_indexes"))) {
                                   // A removed sample leaves every node, also those that are
                                   // not recomputed; a leaf's lower count reaches its parent.
                                   if (drop_from_skipped_node(s, node, keys, l == 0)) {
                                       // The parent has to be marked here, since it may not have
                                       // been built from any of these samples and would then not
                                       // be marked on its own account.
                                       py::object parent = s.attr("_get_parent")(l, i);
                                       if (!parent.is_none()) parent.attr("dirty") = py::bool_(true);
                                   }
                               }
                               ++i;
                           }
                           ++l;
                       }
                   }
                   py::object buffer = s.attr("buffer_node");
                   if (!buffer.is_none()) {
                       // Remembered for the recount below, which is needed only when the buffer
                       // node really holds one of the samples.
                       bool hit = keys.any(buffer.attr("build_indexes"));
                       mark(py::arg("node") = buffer, py::arg("level_index") = 0,
                            py::arg("node_index") = 0, py::arg("indices") = keys.raw(),
                            py::arg("is_removing") = removing, py::arg("is_buffer") = true);
                       // A buffer node that the recomputation skips still stops counting the
                       // removed samples and counts changed targets in their new classes.
                       if (hit && lt(py::int_(0), min_level)) recount_buffer_node(s, buffer);
                   }
                   return py::none();
               })
        .ret("None");
}

// Brings one node to a state from which it can be recomputed: removed samples leave its selection,
// its metadata is worked out again, and it is marked dirty. The build set is kept, as
// `_process_samples_on_node` compares it with the rows that are left to find which are gone.
qm::Fn p_mark_samples_on_node() {
    return qm::Fn(
        "_mark_samples_on_node",
        {P("self"), P("node").ann("Node"), P("level_index").ann("int"),
         P("node_index").ann("int"), P("indices").ann("Iterable"), P("is_removing").ann("bool"),
         P("is_buffer").ann("bool")},
        [](qm::Args& a) -> py::object {
            py::handle s = a.self();
            py::handle node = a[1];
            Keys keys(a[4]);
            if (!keys.any(node.attr("build_indexes"))) return py::none();
            if (truthy(a[5])) {
                // The mask is taken before the ids are cut and used for the weights too, so the
                // two stay in step. Replaced samples remain selected and skip this block.
                py::object keep = ta::logical_not(keys.mask(node.attr("indexes")));
                node.attr("indexes") = masked(node.attr("indexes"), keep);
                node.attr("weights") = masked(node.attr("weights"), keep);
            }
            if (truthy(node.attr("metadata"))) {
                py::object dm = s.attr("data_manager");
                bool leaf = eq(a[2], py::int_(0));
                py::object ds;
                // The rows come from where the node was built from: the chunk layer for the
                // buffer, the stored chunk for a leaf, and the build ids for a parent, which has
                // no chunk.
                if (truthy(a[6])) {
                    ds = s.attr("blockfeed").attr("get_buffer")();
                } else if (leaf) {
                    py::list ids;
                    ids.append(node.attr("chunk_node_id"));
                    ds = dm.attr("get_by_nodes")(ids);
                } else {
                    ds = dm.attr("get_by_index")(node.attr("build_indexes"));
                }
                py::tuple rows = py::make_tuple(item(ds, 0), item(ds, 1), item(ds, 2));
                if (!truthy(a[6]) && !leaf && qm::compare(a[2], py::int_(0), Py_GT)) {
                    // The tree is marked from the leaves up, so the children's metadata has
                    // already been renewed when a parent gathers it.
                    py::list meta;
                    for (py::handle child : s.attr("get_children")(a[2], a[3])) {
                        py::object m = child.attr("metadata");
                        if (truthy(m)) meta.append(m);
                    }
                    node.attr("metadata") =
                        dm.attr("get_node_metadata")(rows, node.attr("indexes"), meta);
                } else {
                    node.attr("metadata") = dm.attr("get_node_metadata")(rows, node.attr("indexes"));
                }
            }
            node.attr("dirty") = py::bool_(true);
            return py::none();
        });
}

// ---------------------------------------------------------------- recomputation

qm::Fn p_update() {
    return qm::Fn("_update",
                  {P("self"), P("force_resample_all").ann("Optional[int]"),
                   P("force_sensitivity_recalc").ann("Optional[int]"),
                   P("force_do_nothing").ann("Optional[bool]").dflt(py::bool_(false))},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      // Returns before the levels are worked out. Nodes marked earlier keep their
                      // marks, so the work is put off and not lost.
                      if (truthy(a[3])) return py::none();
                      py::tuple t = s.attr("_get_actual_levels_for_update")(
                          py::arg("force_resample_all") = a[1],
                          py::arg("force_sensitivity_recalc") = a[2]);
                      s.attr("_process_samples_on_tree")(
                          py::arg("actual_min_level_to_do_replacement") = t[0],
                          py::arg("actual_min_level_to_do_full_replacement") = t[1],
                          py::arg("force_do_nothing") = a[3]);
                      return py::none();
                  });
}

// Carries out an update that was put off with `force_do_nothing`. It passes no such flag to
// `_update`, whose default is to do the work.
qm::Fn m_update_dirty() {
    return qm::Fn("update_dirty",
                  {P("self"), P("force_resample_all").ann("Optional[int]"),
                   P("force_sensitivity_recalc").ann("Optional[int]")},
                  [](qm::Args& a) -> py::object {
                      check_level("force_resample_all", a[1]);
                      check_level("force_sensitivity_recalc", a[2]);
                      a.self().attr("_update")(a[1], a[2]);
                      return py::none();
                  })
        .ret("None");
}

// Runs from the leaves up, since a parent is rebuilt from the selections of its children. On each
// level it first settles counts, then recomputes the dirty nodes and marks the parents of those
// that changed, which the next level then finds dirty. The buffer node comes after the levels, and
// at the end the records of replaced samples are cleared if nothing is left dirty.
qm::Fn p_process_samples_on_tree() {
    return qm::Fn(
               "_process_samples_on_tree",
               {P("self"), P("actual_min_level_to_do_replacement").ann("int"),
                P("actual_min_level_to_do_full_replacement").ann("int"),
                P("force_do_nothing").ann("Optional[bool]")},
               [](qm::Args& a) -> py::object {
                   py::handle s = a.self();
                   check_int("actual_min_level_to_do_replacement", a[1]);
                   check_int("actual_min_level_to_do_full_replacement", a[2]);
                   // Looked up once through the tree object, so the attribute found there is the
                   // one used for the nodes of the levels, on the pool, and for the buffer.
                   py::object process = s.attr("_process_samples_on_node");
                   py::object levels = levels_of(s);
                   const long jobs = maintenance_jobs(s);
                   long l = 0;
                   if (!levels.is_none()) {
                       for (py::handle level : levels) {
                           // Nodes the pass skips keep their counts right: a whole-chunk leaf
                           // counts the rows its chunk still holds, a parent its children's.
                           bool settle = skipped_level(l, a[1], a[2], a[3]);
                           if (jobs > 1 && l > 0 && !settle) {
                               // the parents' levels, recomputed as their children end
                               py::dict kw;
                               kw["actual_min_level_to_do_replacement"] = a[1];
                               kw["actual_min_level_to_do_full_replacement"] = a[2];
                               kw["force_do_nothing"] = a[3];
                               // Takes over this level and those above it, hence the `break`. This
                               // is valid because a level that reaches a bound is followed by
                               // levels that reach it too, so none of them needs its counts
                               // settled.
                               std::make_shared<Pipeline>(s, process, kw, l)->run(jobs);
                               break;
                           }
                           std::vector<std::pair<long, py::object>> dirty;
                           long i = 0;
                           for (py::handle node : level) {
                               // leaves that keep counts move their replaced rows' classes
                               if (l == 0 && !node.is_none() && shift_leaf_classes(s, node)) {
                                   // The parent sums its children's classes, so it is stale once a
                                   // leaf has moved rows between classes.
                                   py::object parent = s.attr("_get_parent")(l, i);
                                   if (!parent.is_none()) parent.attr("dirty") = py::bool_(true);
                               }
                               if (settle && !node.is_none()) {
                                   // A parent is settled whether it is dirty or not, as the
                                   // comparison inside finds out if anything changed. A leaf is
                                   // recounted just when it is dirty and its whole chunk is
                                   // stored, because this means reading the chunk.
                                   bool changed =
                                       l > 0 ? settle_parent_counts(s, l, i, node)
                                             : truthy(node.attr("dirty")) && truthy(s.attr("save_all")) &&
                                                   recount_whole_leaf(s, node);
                                   // the parent follows, recomputed or settled in its turn
                                   py::object parent = changed ? s.attr("_get_parent")(l, i) : py::object(py::none());
                                   if (!parent.is_none()) parent.attr("dirty") = py::bool_(true);
                               }
                               // Read after the steps above, which may have changed this level's
                               // nodes. On a skipped level the nodes are collected as well, but
                               // `_process_samples_on_node` returns false for them at once and
                               // they stay dirty.
                               if (!node.is_none() && truthy(node.attr("dirty")))
                                   dirty.emplace_back(i, py::reinterpret_borrow<py::object>(node));
                               ++i;
                           }
                           py::dict kw;
                           kw["level_index"] = py::int_(l);
                           kw["actual_min_level_to_do_replacement"] = a[1];
                           kw["actual_min_level_to_do_full_replacement"] = a[2];
                           kw["force_do_nothing"] = a[3];
                           // A level's nodes are independent of each other: with more than one
                           // job they are recomputed at once on the worker pool.
                           std::vector<bool> modified =
                               jobs > 1 && dirty.size() > 1 ? process_on_pool(process, kw, dirty, jobs)
                                                            : process_in_turn(process, kw, dirty);
                           // Parents are marked after the whole level has ended, and from this
                           // thread, so tasks on the pool do not write to nodes they share.
                           for (size_t k = 0; k < dirty.size(); ++k) {
                               if (!modified[k]) continue;
                               py::object parent = s.attr("_get_parent")(l, dirty[k].first);
                               if (!parent.is_none()) parent.attr("dirty") = py::bool_(true);
                           }
                           ++l;
                       }
                   }
                   py::object buffer = s.attr("buffer_node");
                   // On a skipped level the call below returns without doing anything, so the
                   // buffer's count is corrected here first.
                   if (!buffer.is_none() && truthy(buffer.attr("dirty")) &&
                       skipped_level(0, a[1], a[2], a[3]))
                       recount_buffer_node(s, buffer);
                   if (!buffer.is_none() && truthy(buffer.attr("dirty")))
                       process(py::arg("level_index") = 0, py::arg("node_index") = 0,
                               py::arg("node") = buffer,
                               py::arg("actual_min_level_to_do_replacement") = a[1],
                               py::arg("actual_min_level_to_do_full_replacement") = a[2],
                               py::arg("force_do_nothing") = a[3],
                               py::arg("is_buffer_node") = true);
                   // Must come last: it looks for nodes that are still dirty, and the buffer node
                   // is cleared just above.
                   forget_replaced_when_clean(s);
                   return py::none();
               })
        .ret("None");
}

// Recomputes one node in three stages: gather the rows it is built from now and what they stand
// for, draw a new selection with a new or the existing coreset, and install the result through
// `_process_node_resampling`. The result says whether the node changed, so that the caller marks
// its parent; false is returned just for a node whose level is skipped.
qm::Fn p_process_samples_on_node() {
    return qm::Fn(
               "_process_samples_on_node",
               {P("self"), P("level_index").ann("int"), P("node_index").ann("int"),
                P("node").ann("Node"), P("actual_min_level_to_do_replacement").ann("int"),
                P("actual_min_level_to_do_full_replacement").ann("int"),
                P("force_do_nothing").ann("Optional[bool]"),
                P("is_buffer_node").ann("bool").dflt(py::bool_(false)),
                P("chunk_node").ann("ChunkNode").none(), P("dset").none()},
               [](qm::Args& a) -> py::object {
                   py::handle s = a.self();
                   check_int("actual_min_level_to_do_replacement", a[4]);
                   check_int("actual_min_level_to_do_full_replacement", a[5]);
                   py::handle level = a[1];
                   py::object node = a.get(3);
                   if (truthy(a[6]) || (lt(level, a[4]) && lt(level, a[5])))
                       return py::bool_(false);
                   // The second bound selects a coreset built from scratch. Below it, but at or
                   // above the first bound, the existing coreset is sampled again.
                   bool full = !lt(level, a[5]);
                   bool is_buffer = truthy(a[7]);
                   bool leaf = !qm::compare(level, py::int_(0), Py_GT);
                   py::object old_rep = node.attr("n_represents");
                   bool per_class = PyDict_Check(old_rep.ptr());
                   py::object children = py::none(), children_w = py::none();
                   py::object ind, X, y, gross, gross_w;
                   if (!leaf) {
                       // A parent's input is what its children selected: their ids and weights
                       // joined, with their counts and input weights summed. This is why the
                       // children have to be up to date before this runs.
                       children = s.attr("get_children")(level, a[2]);
                       py::list parts_i, parts_w;
                       py::object add = s.attr("_add_n_represents");
                       gross = s.attr("_init_n_represents")();
                       // An empty start may be a plain number while the node counts per class; an
                       // empty dict keeps the sum in the node's form.
                       if (per_class && !PyDict_Check(gross.ptr())) gross = py::dict();
                       gross_w = gross;
                       for (py::handle child : children) {
                           parts_i.append(child.attr("indexes"));
                           parts_w.append(child.attr("weights"));
                           gross = add(gross, child.attr("n_represents"));
                           gross_w = add(gross_w, child.attr("sum_orig_weights"));
                       }
                       py::object c_ind = py::len(parts_i) ? np().attr("concatenate")(parts_i) : empty_int();
                       py::object c_w = py::len(parts_w) ? np().attr("concatenate")(parts_w) : empty_float();
                       // Removed samples never come back through a child that still lists them.
                       py::object removed = s.attr("data_manager").attr("get_removed")();
                       if (ta::nrows(removed) > 0) {
                           Keys gone(removed);
                           if (gone.any(c_ind)) {
                               py::object keep = ta::logical_not(gone.mask(c_ind));
                               c_ind = masked(c_ind, keep);
                               c_w = masked(c_w, keep);
                           }
                       }
                       // The weights go through the lookup together with the ids, so they come
                       // back matching the rows even if these are returned in another order.
                       // Asking for removed rows brings none back, since they were taken out just
                       // above.
                       py::tuple fetched = with_reads([&] {
                           return s.attr("_get_by_index")(c_ind, c_w, py::arg("with_removed") = true);
                       });
                       py::object ds = fetched[0];
                       children_w = fetched[1];
                       ind = item(ds, 0);
                       X = item(ds, 1);
                       y = item(ds, 2);
                   } else {
                       py::object ds;
                       // `rebuild_leaf` passes the chunk's rows along, which saves reading them
                       // again. Removed samples are taken out of them as they are from rows read
                       // here.
                       if (!a.is_none(9)) {
                           ds = drop_removed(s, a[9]);
                       } else if (is_buffer) {
                           ds = with_reads([&] { return s.attr("blockfeed").attr("get_buffer")(); });
                       } else {
                           py::list one;
                           one.append(node);
                           ds = with_reads([&] { return drop_removed(s, s.attr("_get_by_nodes")(one)); });
                       }
                       py::object row_w = py::none();
                       if (ds.is_none()) {
                           ind = empty_int();
                           X = py::none();
                           y = py::none();
                       } else {
                           ind = item(ds, 0);
                           X = item(ds, 1);
                           y = item(ds, 2);
                           // A fourth field holds the rows' own input weights. It is checked by
                           // length, so datasets without it are accepted.
                           if (py::len(ds) > 3) row_w = item(ds, 3);
                       }
                       ind = np().attr("asarray")(ind.is_none() ? empty_int() : ind);
                       // What the rows stand for before preprocessing drops any of them.
                       bool whole_chunk = is_buffer || truthy(s.attr("save_all"));
                       py::object lost = empty_int();
                       if (whole_chunk) {
                           gross = count_rows(ind, y, per_class);
                       } else {
                           py::object counted = counted_rows(node);
                           Keys now(ind);
                           // Rows the leaf counted that are no longer among those it can read.
                           lost = masked(counted, ta::logical_not(now.mask(counted)));
                           gross = subtract_counts(old_rep, count_stored(s, lost, per_class));
                       }
                       // A leaf built with sample weights keeps its selection: nothing is drawn
                       // again, and its weights are scaled to what the remaining rows stand for.
                       // It is clean afterwards, and the result is true because its parent has to
                       // follow.
                       if (truthy(node.attr("weighted_leaf")) && !X.is_none() && ta::nrows(ind) > 0) {
                           py::object known = py::none();
                           if (whole_chunk) {
                               py::object w_rows = row_input_weights(s, node, ind, row_w);
                               if (!w_rows.is_none()) known = sum_rows(ind, y, w_rows, per_class);
                           } else if (ta::nrows(lost) > 0) {
                               known = input_weight_left(s, node, lost,
                                                         per_class ? stored_classes(s, lost) : py::object(py::none()),
                                                         per_class);
                           }
                           settle_leaf_counts(s, node, ind, y, known, old_rep, gross);
                           node.attr("dirty") = py::bool_(false);
                           return py::bool_(true);
                       }
                   }
                   ind = np().attr("asarray")(ind);
                   if (X.is_none() || ta::nrows(ind) == 0) {
                       // Every row is gone: the node keeps no selection.
                       py::object n_rep = per_class ? gross : py::object(py::int_(0));
                       // A parent keeps the sum its children report, in whatever form that is,
                       // while a leaf with a plain count goes to 0.
                       if (!leaf) n_rep = gross;
                       empty_selection(node, n_rep);
                       return py::bool_(true);
                   }
                   py::object build = np().attr("asarray")(node.attr("build_indexes"));
                   // Worked out from the old build set, which `_process_node_resampling` replaces
                   // further down. The existing coreset needs these positions to drop the values
                   // it keeps for rows that are gone.
                   py::object idxs_removed =
                       gone_build_positions(build, ind, node.attr("preprocessed_indexes"));
                   py::object n_rep, new_positions;
                   py::object coreset = node.attr("coreset");
                   // a parent's coreset may take per-row values its children kept
                   if (!leaf && !children.is_none() && py::hasattr(coreset, "inherit_rows"))
                       coreset.attr("inherit_rows")(ind, children);
                   if (full) {
                       // a parent's rows carry the weights its children gave them
                       py::tuple res = s.attr("_build_coreset")(
                           py::arg("X") = X, py::arg("y") = y, py::arg("w") = children_w,
                           py::arg("coreset") = coreset,
                           py::arg("coreset_size") = node.attr("coreset_size"),
                           py::arg("new_state") = a[8], py::arg("n_represents") = gross);
                       coreset = res[0];
                       node.attr("coreset") = coreset;
                       n_rep = res[1];
                       new_positions = res[4];
                   } else {
                       // Sensitivities of replaced values are stale: computed again.
                       if (holds_replaced(s, ind) || holds_replaced(s, build))
                           coreset.attr("sensitivities") = py::none();
                       // Draws again from the coreset the node has, telling it which of its rows
                       // are gone. Just the count and the new positions come back, since the
                       // coreset itself is updated in place.
                       py::tuple res = s.attr("_rebuild_coreset")(
                           py::arg("coreset") = coreset,
                           py::arg("coreset_size") = node.attr("coreset_size"),
                           py::arg("n_represents") = gross, py::arg("X") = X, py::arg("y") = y,
                           py::arg("w") = children_w, py::arg("new_state") = a[8],
                           py::arg("idxs_removed") = idxs_removed,
                           py::arg("is_buffer") = is_buffer, py::arg("is_leaf") = leaf && !is_buffer);
                       n_rep = res[0];
                       new_positions = res[1];
                   }
                   node.attr("n_represents") = n_rep;
                   // A parent's input weight is its children's, as when it was built.
                   if (!leaf) node.attr("sum_orig_weights") = gross_w;
                   // Later draws from the coreset give positions into the rows it now holds.
                   py::object sens = coreset.attr("sensitivities");
                   // The lengths are compared to make sure that the coreset holds values for
                   // exactly these rows; otherwise the older list still describes it and is kept.
                   if (!sens.is_none() && ta::nrows(sens) == ta::nrows(ind))
                       node.attr("preprocessed_indexes") = ind;
                   // The weights belong to the new positions entry by entry, so both have to come
                   // from the same draw.
                   py::object weights = item(coreset.attr("get_index_weights")(), 1);
                   py::object positions = np().attr("asarray")(new_positions, py::arg("dtype") = "int64");
                   // The coreset numbers rows by their place in `ind`; this turns the places into
                   // sample ids. For ids [7, 9, 12] and positions [0, 2] the selection is [7, 12].
                   py::object new_indexes = item(ind, positions);
                   // The selected rows stored by such a tree are a part of the chunk, so weights
                   // drawn from them stand for too little. They are scaled to the count and input
                   // weight the leaf represents. Whole chunks, the buffer and parents are built
                   // from their full input and need no scaling.
                   if (leaf && !is_buffer && !truthy(s.attr("save_all")) &&
                       !truthy(s.attr("is_optimized_for_cleaning")))
                       weights = weigh_as_represented(node, weights, y.is_none() ? y : item(y, positions),
                                                      old_rep, n_rep);
                   // The top level's nodes are roots; the buffer node (level 0) is one when the
                   // tree has a single level.
                   bool is_root = eq(level, py::int_(n_levels(s) - 1));
                   // Installs the selection, trains the model, renews the metadata and clears the
                   // dirty mark. The count and the sum of input weights have been set by now.
                   s.attr("_process_node_resampling")(
                       py::arg("node") = node, py::arg("new_indexes") = new_indexes,
                       py::arg("new_weights") = weights, py::arg("build_indexes") = ind,
                       py::arg("X") = X, py::arg("y") = y, py::arg("children") = children,
                       py::arg("force_resample_all") = full, py::arg("is_root") = is_root);
                   return py::bool_(true);
               })
        .ret("bool");
}

// ---------------------------------------------------------------- replacement of targets and features

qm::Fn p_replace() {
    return qm::Fn("_replace", {P("self"), P("indices"), P("X").none(), P("y").none()},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      // Raises before anything has been written, so a refused request leaves data
                      // and tree unchanged.
                      py::object ids = check_replacement(s, a[1], a[2], a[3]);
                      // Reads the former classes from the store, so it has to come before the data
                      // manager replaces them. Feature changes and trees that do not classify move
                      // no counts.
                      if (!a.is_none(3) && truthy(s.attr("is_classification")))
                          note_replaced_classes(s, ids);
                      if (!a.is_none(3)) forget_kept_targets(s, ids);
                      // The store is written in one call for targets and features; the one that
                      // was not given is passed as None.
                      s.attr("data_manager").attr("replace")(a[1], py::arg("X") = a[2],
                                                             py::arg("y") = a[3]);
                      // Noted after the store has accepted the values, so a replacement that fails
                      // there does not make nodes recompute their sensitivities.
                      note_replaced(s, ids);
                      // A tree restored from tree data has no chunk layer and no buffered rows.
                      py::object layer = s.attr("blockfeed");
                      if (!layer.is_none())
                          layer.attr("update_buffer")(a[1], py::arg("X") = a[2],
                                                      py::arg("y") = a[3]);
                      return py::none();
                  });
}

qm::Fn m_update_targets() {
    return qm::Fn("update_targets",
                  {P("self"), P("indices").ann("Iterable"), P("y").ann("Iterable"),
                   P("force_resample_all").ann("Optional[int]"),
                   P("force_sensitivity_recalc").ann("Optional[int]"),
                   P("force_do_nothing").ann("Optional[bool]")},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      check_level("force_resample_all", a[3]);
                      check_level("force_sensitivity_recalc", a[4]);
                      // Three steps in a fixed order: change the data, mark the nodes built from
                      // it, recompute them. Marking renews metadata from the rows, so it has to
                      // see the new values. Nothing is removed, so the marked nodes keep their
                      // selections until they are recomputed.
                      s.attr("_replace")(a[1], py::arg("y") = a[2]);
                      s.attr("_mark_samples_on_tree")(py::arg("indices") = a[1]);
                      s.attr("_update")(a[3], a[4], a[5]);
                      return py::none();
                  })
        .ret("None");
}

qm::Fn m_update_features() {
    return qm::Fn(
               "update_features",
               {P("self"), P("indices").ann("Iterable"), P("X").ann("Iterable"),
                P("feature_names").ann("list"), P("force_resample_all").ann("Optional[int]"),
                P("force_sensitivity_recalc").ann("Optional[int]"),
                P("force_do_nothing").ann("Optional[bool]")},
               [](qm::Args& a) -> py::object {
                   py::handle s = a.self();
                   check_level("force_resample_all", a[4]);
                   check_level("force_sensitivity_recalc", a[5]);
                   // Ids are checked here already, although `_replace` checks them again, because
                   // the steps in between look up the samples' present values by id.
                   py::object ids = replacement_ids(a[1]);
                   check_known(s, ids);
                   py::object X = qm::g("process_features")(a[2], s.attr("data_manager"), a[3]);
                   // Rows are compared with ids before the missing columns are filled, as
                   // `fill_unnamed` pairs the two by position.
                   check_rows("X", "row", X, static_cast<long>(py::len(ids)));
                   // The store is given full rows, so columns that were not named have to be
                   // filled with the present values or they would be overwritten.
                   X = fill_unnamed(s, a[1], X, a[3]);
                   s.attr("_replace")(a[1], py::arg("X") = X);
                   s.attr("_mark_samples_on_tree")(py::arg("indices") = a[1]);
                   s.attr("_update")(a[4], a[5], a[6]);
                   return py::none();
               })
        .ret("None");
}

// ---------------------------------------------------------------- filtering, leaf rebuild, leaf lists

qm::Fn m_filter_out_samples() {
    return qm::Fn(
               "filter_out_samples",
               {P("self"),
                P("filter_function")
                    .ann("Callable[[Iterable, Iterable, Union[Iterable, None], "
                         "Union[Iterable, None]], Iterable[Any]]"),
                P("force_resample_all").ann("Optional[int]"),
                P("force_sensitivity_recalc").ann("Optional[int]"),
                P("force_do_nothing").ann("Optional[bool]")},
               [](qm::Args& a) -> py::object {
                   py::handle s = a.self();
                   py::list ids;
                   // The buffer is included and empty nodes are left out, so the filter sees the
                   // chunks that still have a node with data.
                   for (py::handle leaf : s.attr("get_leaves")(true))
                       ids.append(leaf.attr("chunk_node_id"));
                   py::object layer = s.attr("blockfeed");
                   // A tree restored from stored data may have no chunk layer yet; one is set up
                   // because the filter runs over chunks and not over nodes.
                   if (layer.is_none()) layer = s.attr("_init_chunks_layer")();
                   py::object picked =
                       layer.attr("filter_out_samples")(checked_filter(a.get(1)), ids);
                   // Filtering only picks the ids. Taking them out and updating the tree is the
                   // same path as a removal the user asks for, with the same options.
                   s.attr("remove_samples")(py::arg("indices") = picked,
                                            py::arg("force_resample_all") = a[2],
                                            py::arg("force_sensitivity_recalc") = a[3],
                                            py::arg("force_do_nothing") = a[4]);
                   return py::none();
               })
        .ret("None");
}

// Recomputes the one leaf, or the buffer node, that belongs to a chunk, by way of
// `_process_samples_on_node`. Parents are not marked here, and the result of the recomputation is
// used for the buffer alone.
qm::Fn m_rebuild_leaf() {
    return qm::Fn(
               "rebuild_leaf",
               {P("self"), P("chunk_node").ann("ChunkNode"), P("coreset"),
                P("actual_min_level_to_do_replacement").ann("int"),
                P("actual_min_level_to_do_full_replacement").ann("int")},
               [](qm::Args& a) -> py::object {
                   py::handle s = a.self();
                   py::handle chunk = a[1];
                   bool is_buffer = truthy(chunk.attr("is_buffer")());
                   py::object node, dset = py::none();
                   long index = -1;
                   if (is_buffer) {
                       node = s.attr("buffer_node");
                       if (node.is_none())
                           qm::raise(PyExc_ValueError, "The tree has no buffer node to rebuild");
                   } else {
                       py::object chunk_id = chunk.attr("node_id");
                       py::object levels = levels_of(s);
                       if (!levels.is_none() && py::len(levels) > 0) {
                           long i = 0;
                           for (py::handle leaf : item(levels, 0)) {
                               // Leaves are found by the chunk they were built from, since their
                               // place in the level does not have to follow the chunks.
                               if (!leaf.is_none() && eq(leaf.attr("chunk_node_id"), chunk_id)) {
                                   node = py::reinterpret_borrow<py::object>(leaf);
                                   index = i;
                                   break;
                               }
                               ++i;
                           }
                       }
                       if (!node)
                           qm::raise(PyExc_ValueError,
                                     "No leaf was built from chunk " + qm::repr(chunk_id));
                       // The chunk brings its rows along. For the buffer `dset` stays None, which
                       // makes the recomputation read the rows from the chunk layer.
                       dset = chunk.attr("dset");
                   }
                   // The `coreset` argument travels under the name `chunk_node`:
                   // `_process_samples_on_node` hands it to the build as `new_state`. The buffer
                   // has no place in the level and goes in with index -1, which is used for
                   // parents' children alone and so is not read at level 0.
                   py::object result = s.attr("_process_samples_on_node")(
                       0, index, node,
                       py::arg("actual_min_level_to_do_replacement") = a[3],
                       py::arg("actual_min_level_to_do_full_replacement") = a[4],
                       py::arg("force_do_nothing") = false, py::arg("is_buffer_node") = is_buffer,
                       py::arg("chunk_node") = a[2], py::arg("dset") = dset);
                   if (is_buffer && truthy(result)) {
                       // The chunk is told which rows the buffer node selected now, and this has
                       // to happen before it is saved. Saving is left out for a tree that is part
                       // of a multitree.
                       chunk.attr("add_indices")(node.attr("indexes"));
                       if (!truthy(s.attr("is_multitree")))
                           chunk.attr("save")(s.attr("data_manager"), s.attr("save_all"));
                   }
                   return py::none();
               })
        .ret("None");
}

qm::Fn p_remove_random_sample_indices() {
    return qm::Fn("_remove_random_sample_indices", {P("self"), P("indices").ann("Iterable")},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      Keys keys(a[1]);
                      // Random samples are kept on the leaves and the buffer node, apart from the
                      // selections, so a removal has to clear them separately. Nodes without a
                      // sample are passed over.
                      for (py::handle leaf : s.attr("get_leaves")(py::arg("with_buffer") = true)) {
                          py::object rs = leaf.attr("random_sample_indexes");
                          if (rs.is_none()) continue;
                          py::object arr = np().attr("asarray")(rs);
                          py::object kept = masked(arr, ta::logical_not(keys.mask(arr)));
                          // Sorted, each index once.
                          leaf.attr("random_sample_indexes") = np().attr("array")(
                              builtins().attr("sorted")(builtins().attr("set")(kept.attr("tolist")())));
                      }
                      return py::none();
                  });
}

namespace {

// The leaves in their order, followed by the buffer node if asked for. This is the common source
// for `get_leaves` and the methods that go through it.
py::list leaves_of(py::handle s, bool with_buffer, bool include_empty) {
    py::list out;
    // An empty tree is checked for first, since there may be no level 0 to read.
    if (!truthy(s.attr("is_empty")()))
        for (py::handle leaf : item(levels_of(s), 0)) out.append(leaf);
    py::object buffer = s.attr("buffer_node");
    if (with_buffer && !buffer.is_none()) out.append(buffer);
    // Returned as stored, so the list can contain None for places without a node. The filtered
    // list below cannot.
    if (include_empty) return out;
    py::list kept;
    for (py::handle n : out)
        if (!n.is_none() && !truthy(n.attr("is_empty")())) kept.append(n);
    return kept;
}

}  // namespace

qm::Fn m_get_leaves() {
    return qm::Fn("get_leaves",
                  {P("self"), P("with_buffer").ann("bool").dflt(py::bool_(false)),
                   P("include_empty").ann("bool").dflt(py::bool_(false))},
                  [](qm::Args& a) -> py::object {
                      return leaves_of(a.self(), truthy(a[1]), truthy(a[2]));
                  })
        .ret("List[Node]");
}

qm::Fn m_get_dirty_leaves() {
    return qm::Fn("get_dirty_leaves",
                  {P("self"), P("with_buffer").ann("bool").dflt(py::bool_(false)),
                   P("include_empty").ann("bool").dflt(py::bool_(false))},
                  [](qm::Args& a) -> py::object {
                      py::list out;
                      // Goes through `get_leaves` and so follows its rules on the buffer and on
                      // empty nodes; just the dirty mark is added as a condition.
                      for (py::handle n : a.self().attr("get_leaves")(a[1], a[2]))
                          if (truthy(n.attr("dirty"))) out.append(n);
                      return std::move(out);
                  })
        .ret("List[Node]");
}

// ---------------------------------------------------------------- node removal

qm::Fn m_remove_nodes() {
    return qm::Fn("remove_nodes", {P("self"), P("node_idxs").typed("list")},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      // Works on a copy of the list, so the caller's list can change meanwhile
                      // without disturbing the loop. Addresses are leaf-first here, as the `false`
                      // flag of the lookup shows.
                      for (py::handle idx : builtins().attr("list")(a[1])) {
                          py::object level = item(idx, 0), index = item(idx, 1);
                          py::object node = s.attr("_get_node")(level, index, false);
                          // The node is emptied but keeps its place. Removing it at once would
                          // shift its neighbours and make the remaining addresses point to other
                          // nodes.
                          node.attr("clear")();
                          s.attr("_mark_parents_dirty_recursive")(idx);
                      }
                      // Called once after the last node has been cleared, so a parent that loses
                      // several children is rebuilt a single time.
                      s.attr("resolve_tree")();
                      return py::none();
                  })
        .ret("None");
}

qm::Fn p_mark_parents_dirty_recursive() {
    return qm::Fn("_mark_parents_dirty_recursive", {P("self"), P("node_idx").typed("tuple")},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      py::object idx = a.get(1);
                      // Climbs by address and not through the nodes, one level per round, until
                      // there is no parent.
                      for (;;) {
                          py::object parent_idx = s.attr("_get_parent")(
                              item(idx, 0), item(idx, 1), py::arg("as_idx") = true);
                          if (parent_idx.is_none()) break;
                          py::object parent = s.attr("_get_node")(item(parent_idx, 0),
                                                                   item(parent_idx, 1), false);
                          // A dirty parent was reached by an earlier climb, which also marked what
                          // lies above it, so going on would change nothing.
                          if (truthy(parent.attr("dirty"))) break;
                          parent.attr("dirty") = py::bool_(true);
                          idx = parent_idx;
                      }
                      return py::none();
                  })
        .ret("None");
}

qm::Fn m_resolve_tree() {
    return qm::Fn("resolve_tree", {P("self")},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      // The order of the steps matters: parents are rebuilt from the children that
                      // are left, the heads of the result show which nodes have become
                      // superfluous, these are pruned, levels without nodes go, and the tree is
                      // then brought up to date without adding empty nodes.
                      s.attr("_recompute_parents_after_node_removal")();
                      py::object heads = s.attr("_get_tree_heads")(py::arg("get_empty") = true);
                      long top = n_levels(s) - 1;
                      py::list heads_idxs;
                      for (py::handle key : heads) {
                          long lvl = item(key, 0).cast<long>();
                          py::object index = item(key, 1);
                          // Heads are numbered from the root and pruning works from the leaves.
                          // With 4 levels `top` is 3, so a head on level 1 becomes level 2. A
                          // negative index marks the buffer, which is entered at leaf level.
                          long leaf_level = lt(index, py::int_(0)) ? 0 : top - lvl;
                          heads_idxs.append(py::make_tuple(leaf_level, index));
                      }
                      py::object prune =
                          s.attr("_get_nodes_to_prune_after_removal")(heads_idxs, top);
                      s.attr("_prune_nodes")(prune);
                      s.attr("_remove_empty_levels")();
                      s.attr("_update_tree")(py::arg("add_empty") = false);
                      return py::none();
                  })
        .ret("None");
}

qm::Fn p_recompute_parents_after_node_removal() {
    return qm::Fn(
               "_recompute_parents_after_node_removal", {P("self")},
               [](qm::Args& a) -> py::object {
                   py::handle s = a.self();
                   py::object levels = levels_of(s);
                   long n = n_levels(s);
                   // From the leaves up, because what a parent becomes depends on how many of its
                   // children still hold data, and those may themselves be cleared or replaced on
                   // the level before.
                   for (long l = 0; l < n; ++l) {
                       py::object level = item(levels, l);
                       long count = static_cast<long>(py::len(level));
                       for (long i = 0; i < count; ++i) {
                           py::object node = item(level, i);
                           if (node.is_none() || !truthy(node.attr("dirty"))) continue;
                           py::tuple res = s.attr("_analyze_full_children")(l, i, false);
                           py::object nr = res[3];
                           // A node without children has nothing to be recomputed from.
                           if (nr.is_none()) continue;
                           // Three outcomes by the number of children with data: none empties the
                           // node, one makes the node a copy of that child, and two or more have a
                           // new parent built from them.
                           long full = nr.cast<long>();
                           if (full == 0) {
                               node.attr("clear")();
                           } else if (full == 1) {
                               // A deep copy, so the parent and the child do not share arrays or a
                               // coreset that later updates change. It takes the id of the node it
                               // replaces, by which the tree keeps finding it.
                               py::object clone =
                                   qm::g("copy").attr("deepcopy")(item(res[2], 0));
                               clone.attr("node_id") = node.attr("node_id");
                               set_item(level, i, clone);
                           } else {
                               // The first child is located by its id, and the index found there
                               // is what `_create_father_node` is given to build from.
                               py::object where = s.attr("_where_is_node")(
                                   item(res[0], 0).attr("node_id"));
                               py::object father =
                                   s.attr("_create_father_node")(l, item(where, 1));
                               // Put in the same place of the level, so the indexes of the
                               // neighbours, and with them the parent and child relations, stay
                               // valid.
                               set_item(level, i, father);
                           }
                       }
                   }
                   return py::none();
               })
        .ret("None");
}

// Looks at the children of a node and gives four things: the children, a flag for each that says
// whether it holds data, the children that do, and their number. The callers go by the number.
qm::Fn p_analyze_full_children() {
    return qm::Fn("_analyze_full_children",
                  {P("self"), P("level_idx").typed("int"), P("node_idx").typed("int"),
                   P("root_zero").ann("bool").dflt(py::bool_(false))},
                  [](qm::Args& a) -> py::object {
                      py::list kids = a.self().attr("get_children")(a[1], a[2], a[3]);
                      size_t n = kids.size();
                      // Four times None, which differs from a count of 0: here there are no
                      // children at all, there they exist but are empty. Both callers treat the
                      // two cases differently.
                      if (n == 0)
                          return py::make_tuple(py::none(), py::none(), py::none(), py::none());
                      // Made with the object type and filled one by one, so NumPy does not try to
                      // take the nodes apart, and the flags can pick from it as a mask.
                      py::object children = np().attr("empty")(n, py::arg("dtype") = "object");
                      py::list full_flags;
                      long nr = 0;
                      for (size_t i = 0; i < n; ++i) {
                          set_item(children, static_cast<long>(i), kids[i]);
                          bool full = !truthy(kids[i].attr("is_empty")());
                          full_flags.append(py::bool_(full));
                          nr += full ? 1 : 0;
                      }
                      py::object mask = np().attr("array")(full_flags, py::arg("dtype") = "bool");
                      return py::make_tuple(children, full_flags, item(children, mask),
                                            py::int_(nr));
                  })
        .ret("tuple");
}

// ---------------------------------------------------------------- pruning

qm::Fn p_get_nodes_to_prune_after_removal() {
    // Goes down from the top level one level per round. `heads` holds the nodes to look at and
    // those already found superfluous; a round judges the ones on its level, carries the others
    // over, and adds the children of nodes that go. What is left after the leaf level is the list
    // to prune.
    return qm::Fn(
               "_get_nodes_to_prune_after_removal",
               {P("self"), P("heads_idxs").typed("list"), P("level_idx").typed("int")},
               [](qm::Args& a) -> py::object {
                   py::handle s = a.self();
                   py::list heads = py::reinterpret_borrow<py::list>(a[1]);
                   long level_idx = a[2].cast<long>();
                   py::object zero = py::int_(0);
                   for (;;) {
                       if (level_idx < 0) return std::move(heads);
                       py::list to_remove, debated;
                       py::object lvl = py::int_(level_idx);
                       auto add_children = [&](py::handle idx) {
                           py::object kids = s.attr("get_children")(
                               item(idx, 0), item(idx, 1), py::arg("root_zero") = false,
                               py::arg("as_idx") = true);
                           for (py::handle k : kids) to_remove.append(k);
                       };
                       for (py::handle head : heads) {
                           // Entries of higher levels have been judged and lower ones wait for
                           // their round; both are carried over unchanged.
                           if (!eq(item(head, 0), lvl)) {
                               to_remove.append(head);
                               continue;
                           }
                           py::tuple res = s.attr("_analyze_full_children")(
                               item(head, 0), item(head, 1), false);
                           py::object nr = res[3];
                           // A node without children is a leaf or stands alone, and it goes only
                           // if it is empty.
                           if (nr.is_none()) {
                               py::object node =
                                   s.attr("_get_node")(item(head, 0), item(head, 1), false);
                               if (truthy(node.attr("is_empty")())) to_remove.append(head);
                           } else if (eq(nr, py::int_(1))) {
                               // With a single child that holds data the node is a mere copy of it
                               // (see `_recompute_parents_after_node_removal`). Whether it can go
                               // depends on its neighbours, so the decision waits until the level
                               // has been gone through. A node with two or more such children
                               // stays and is dropped from the list.
                               debated.append(head);
                           } else if (eq(nr, zero)) {
                               to_remove.append(head);
                               // With the node gone its children stand on their own, so they are
                               // entered and judged in the next round.
                               add_children(head);
                           }
                       }
                       // Such a node may go only if nothing to its right on the level stays, since
                       // removing it would move the nodes after it to other indexes and so to
                       // other parents. On a level of 4 nodes, node 2 goes only if node 3 is to be
                       // removed or is undecided too.
                       for (py::handle d : debated) {
                           long last = static_cast<long>(py::len(item(levels_of(s), item(d, 0))));
                           long first = item(d, 1).cast<long>() + 1;
                           bool all_gone = true;
                           for (long j = first; j < last && all_gone; ++j) {
                               py::tuple right = py::make_tuple(item(d, 0), j);
                               // Addresses are compared by value. Undecided neighbours count as
                               // gone, which is sound because the condition for this node covers
                               // the same places to the right as the condition for them.
                               if (!contains(to_remove, right) && !contains(debated, right))
                                   all_gone = false;
                           }
                           if (all_gone) {
                               to_remove.append(d);
                               add_children(d);
                           }
                       }
                       // The list for the next level. It has all nodes found so far, since the
                       // entries of higher levels are carried through the remaining rounds.
                       heads = to_remove;
                       --level_idx;
                   }
               })
        .ret("list");
}

qm::Fn p_prune_nodes() {
    return qm::Fn("_prune_nodes", {P("self"), P("node_idxs").typed("list")},
                  [](qm::Args& a) -> py::object {
                      py::handle s = a.self();
                      py::object levels = levels_of(s);
                      long n = n_levels(s);
                      // The indexes are gathered per level before a node is taken out. Removing
                      // nodes one at a time would shift the ones after them, and a set also
                      // absorbs an address that is given twice.
                      std::vector<py::object> per_level;
                      for (long l = 0; l < n; ++l) per_level.push_back(builtins().attr("set")());
                      for (py::handle entry : a[1]) {
                          // An entry may be any iterable of two items. Other lengths are refused
                          // with the messages Python gives when unpacking fails, and this happens
                          // before the first level is changed.
                          py::tuple pair = py::tuple(builtins().attr("tuple")(entry));
                          if (pair.size() != 2) {
                              qm::raise(PyExc_ValueError,
                                        pair.size() > 2
                                            ? "too many values to unpack (expected 2)"
                                            : "not enough values to unpack (expected 2, got " +
                                                  std::to_string(pair.size()) + ")");
                          }
                          // An address whose level is not in the tree matches none of the sets and
                          // has no effect.
                          for (long l = 0; l < n; ++l)
                              if (eq(pair[0], py::int_(l))) per_level[l].attr("add")(pair[1]);
                      }
                      for (long l = 0; l < n; ++l) {
                          // The level is rebuilt from the nodes that stay, tested by their old
                          // index. [A, B, C, D] with {1, 3} to remove becomes [A, C].
                          py::list kept;
                          long i = 0;
                          for (py::handle node : item(levels, l)) {
                              if (!contains(per_level[l], py::int_(i))) kept.append(node);
                              ++i;
                          }
                          // The new list replaces the old one in the tree. A level may end up
                          // empty here; `resolve_tree` has such levels removed right afterwards.
                          set_item(levels, l, kept);
                      }
                      return py::none();
                  })
        .ret("None");
}

}  // namespace tree
