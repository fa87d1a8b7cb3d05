// quilmarest.core._chunkwork: native helpers of the outside Python layer for the numeric work
// on chunks and nodes (bindings of plain kernels; the GIL is released around them).
#include "qm/qm.hpp"
#include "kernels/index_sets.hpp"
#include "kernels/key_index.hpp"
#include "kernels/text_sets.hpp"
#include "text_gather.hpp"
#include "kernels/pca_sens.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <string>
#include <vector>

using qm::P;

namespace {

template <class T>
using carr = py::array_t<T, py::array::c_style | py::array::forcecast>;

// The 2-d rows X (argument 0) and their weights w (argument 1; None: all 1) as float64.
struct WeightedRows {
    carr<double> X, w;
    int64_t n = 0, d = 0;
    bool weighted = false;

    explicit WeightedRows(qm::Args& a) {
        X = qm::as_f64(a[0]);
        if (X.ndim() != 2) qm::raise(PyExc_ValueError, "X must be two-dimensional");
        n = X.shape(0);
        d = X.shape(1);
        weighted = !a.is_none(1);
        if (!weighted) return;
        w = qm::as_f64(a[1]);
        if (w.size() != n)
            qm::raise(PyExc_ValueError, "w has " + std::to_string(w.size()) + " entries for " +
                                            std::to_string(n) + " rows");
    }
    const double* weights() const { return weighted ? w.data() : nullptr; }
};

// pca_sensitivity(X, w, n_components, single): the PCA sensitivity of every row of the 2-d
// array X under the weights w (None: all 1).
py::object pca_sensitivity(qm::Args& a) {
    WeightedRows r(a);
    qk::PcaSpec plan;
    plan.n_components = a[2].cast<int64_t>();
    plan.single = qm::truthy(a[3]);
    carr<double> out(r.n);
    qm::without_gil([&] {
        qk::pca_sensitivity(r.X.data(), r.d, nullptr, r.n, r.weights(), plan, 1.0,
                            out.mutable_data());
    });
    return std::move(out);
}

// logistic_sensitivity(X, w, lightweight): the logistic-regression sensitivity of every row
// of the 2-d array X under the weights w (None: all 1).
py::object logistic_sensitivity(qm::Args& a) {
    WeightedRows r(a);
    const bool lightweight = qm::truthy(a[2]);
    carr<double> out(r.n);
    qm::without_gil([&] {
        qk::logistic_sensitivity(r.X.data(), r.n, r.d, r.weights(), lightweight,
                                 out.mutable_data());
    });
    return std::move(out);
}

// Mask of the texts of `a` (1-d object array) found among those of `b`, by one hash table;
// None when either holds something else than str.
py::object text_mask(py::handle a, py::handle b) {
    qm::TextBuffer ta, tb;
    if (!ta.gather(a) || !tb.gather(b)) return py::none();
    py::array_t<bool> out(static_cast<py::ssize_t>(ta.offsets.size() - 1));
    uint8_t* mask = reinterpret_cast<uint8_t*>(out.mutable_data());
    qm::without_gil([&] { qk::text_isin(ta.texts(), tb.texts(), mask); });
    return std::move(out);
}

// Mask of the numbers of `ids` among `members`, by sorting the members (NumPy's isin hashes
// them); a signed side beside a 64-bit unsigned one compares exactly: members the ids' type
// cannot hold match nothing.
py::object sorted_mask(py::handle np, py::array ids, py::array members) {
    py::object flat = ids.attr("ravel")(), keys = members.attr("ravel")();
    const char ka = ids.dtype().kind(), kb = members.dtype().kind();
    if ((ka == 'i' || ka == 'u') && (kb == 'i' || kb == 'u') && ka != kb) {
        py::object info = np.attr("iinfo")(ids.dtype());
        py::object fits = keys.attr("__ge__")(info.attr("min"))
                              .attr("__and__")(keys.attr("__le__")(info.attr("max")));
        keys = keys.attr("__getitem__")(fits).attr("astype")(ids.dtype());
    }
    const py::ssize_t m = py::len(keys);
    if (m == 0 || py::len(flat) == 0)
        return np.attr("zeros")(ids.attr("shape"), py::arg("dtype") = "bool");
    keys = np.attr("sort")(keys);
    py::object pos = np.attr("searchsorted")(keys, flat);
    np.attr("minimum")(pos, m - 1, py::arg("out") = pos);
    return keys.attr("__getitem__")(pos).attr("__eq__")(flat).attr("reshape")(ids.attr("shape"));
}

// member_positions(ids, members): the positions of `ids` whose value is among `members`, in
// ascending order, as NumPy's flatnonzero(isin(ids, members)) gives them; integer ids are
// looked up natively (a short lookup, done with the GIL held).
py::object member_positions(qm::Args& a) {
    py::object np = py::module_::import("numpy");
    py::array ids = np.attr("asarray")(a[0]);
    py::array members = np.attr("asarray")(a[1]);
    // signed integers, or unsigned ones that fit an int64
    auto integer = [](const py::array& arr) {
        const char kind = arr.dtype().kind();
        return kind == 'i' || (kind == 'u' && arr.itemsize() < 8);
    };
    if (ids.ndim() != 1 || !integer(ids) || !integer(members)) {
        auto textual = [](const py::array& arr) {
            const char kind = arr.dtype().kind();
            return kind == 'O' || kind == 'U' || kind == 'S';
        };
        if (!textual(ids) && !textual(members))
            return np.attr("flatnonzero")(sorted_mask(np, ids, members));
        // text ids by hashing: natively for texts, else pandas
        py::object a_obj = ids.attr("ravel")().attr("astype")("object");
        py::object b_obj = members.attr("ravel")().attr("astype")("object");
        py::object mask = text_mask(a_obj, b_obj);
        if (mask.is_none()) {
            py::object pd = py::module_::import("pandas");
            mask = pd.attr("Series")(a_obj, py::arg("dtype") = "object")
                       .attr("isin")(b_obj)
                       .attr("to_numpy")(py::arg("dtype") = "bool");
        }
        return np.attr("flatnonzero")(mask.attr("reshape")(ids.attr("shape")));
    }
    auto a64 = qm::as_i64(ids);
    auto b64 = qm::as_i64(members.attr("ravel")());
    const int64_t n = a64.size();
    std::vector<uint8_t> in(static_cast<size_t>(n));
    qk::isin_i64(a64.data(), n, b64.data(), b64.size(), in.data());
    py::array_t<int64_t> out(static_cast<py::ssize_t>(std::count(in.begin(), in.end(), uint8_t{1})));
    int64_t* pos = out.mutable_data();
    for (int64_t i = 0; i < n; ++i)
        if (in[static_cast<size_t>(i)]) *pos++ = i;
    return std::move(out);
}

// ---------------------------------------------------------------- text ids

// text_isin(a, b): mask of the texts of a (1-d object array) found among those of b; None
// when either holds something else than str.
py::object text_isin(qm::Args& a) { return text_mask(a[0], a[1]); }

// text_positions(a, b): for every text of a, the position of the first equal text of b, or
// -1; None when either holds something else than str.
py::object text_positions(qm::Args& a) {
    qm::TextBuffer ta, tb;
    if (!ta.gather(a[0]) || !tb.gather(a[1])) return py::none();
    py::array_t<int64_t> out(static_cast<py::ssize_t>(ta.offsets.size() - 1));
    int64_t* pos = out.mutable_data();
    qm::without_gil([&] { qk::text_first_positions(ta.texts(), tb.texts(), pos); });
    return std::move(out);
}

// text_distinct(a): positions of the first occurrence of every distinct text of a, in the
// order of the texts (Python's order of str); None when a holds something else than str.
py::object text_distinct(qm::Args& a) {
    qm::TextBuffer ta;
    if (!ta.gather(a[0])) return py::none();
    std::vector<int64_t> first(ta.offsets.size() - 1);
    int64_t k;
    k = qm::without_gil([&] { return qk::text_distinct_sorted(ta.texts(), first.data()); });
    return py::array_t<int64_t>(static_cast<py::ssize_t>(k), first.data());
}

using TextIndex = std::shared_ptr<qk::TextSet>;

// text_index(keys): the texts of `keys` (a 1-d object array of str, or a list of them laid
// end to end; each text once) hashed once for many look-ups; None when an entry is not a str
// or a text is repeated.
py::object text_index(qm::Args& a) {
    qm::TextBuffer t;
    if (PyList_Check(a[0].ptr())) {
        for (py::handle part : a[0])
            if (!t.gather(part)) return py::none();
    } else if (!t.gather(a[0])) {
        return py::none();
    }
    const int64_t n = static_cast<int64_t>(t.offsets.size()) - 1;
    TextIndex index;
    index = qm::without_gil(
        [&] { return std::make_shared<qk::TextSet>(std::move(t.bytes), std::move(t.offsets)); });
    if (index->size() != n) return py::none();
    return py::capsule(new TextIndex(std::move(index)), "quilmarest.text_index",
                       [](PyObject* cap) {
                           delete static_cast<TextIndex*>(
                               PyCapsule_GetPointer(cap, "quilmarest.text_index"));
                       });
}

// text_index_positions(index, a): for every text of a, its position among the keys of
// `index` (text_index's), or -1; None when a holds something else than str.
py::object text_index_positions(qm::Args& a) {
    auto* index =
        static_cast<TextIndex*>(PyCapsule_GetPointer(a[0].ptr(), "quilmarest.text_index"));
    if (!index) throw py::error_already_set();
    qm::TextBuffer t;
    if (!t.gather(a[1])) return py::none();
    const qk::Texts texts = t.texts();
    py::array_t<int64_t> out(texts.n);
    int64_t* pos = out.mutable_data();
    qm::without_gil([&] { (*index)->positions(texts, pos); });
    return std::move(out);
}

// Whether str o has a UTF-8 form: it holds no lone surrogate (U+D800..U+DFFF), as
// os.fsdecode gives for bytes of a file name that are not UTF-8.
bool has_utf8(PyObject* o) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(o) < 0) throw py::error_already_set();
#endif
    const int kind = PyUnicode_KIND(o);
    if (PyUnicode_IS_ASCII(o) || kind == PyUnicode_1BYTE_KIND) return true;
    const void* data = PyUnicode_DATA(o);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return false;
    }
    return true;
}

// Whether str or bytes o ends in a NUL character, which fixed-width text arrays drop.
bool ends_in_nul(PyObject* o) {
    if (PyBytes_Check(o)) {
        const Py_ssize_t n = PyBytes_GET_SIZE(o);
        return n > 0 && PyBytes_AS_STRING(o)[n - 1] == '\0';
    }
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(o) < 0) throw py::error_already_set();
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    return n > 0 && PyUnicode_READ(PyUnicode_KIND(o), PyUnicode_DATA(o), n - 1) == 0;
}

// text_faults(a): positions, ascending, of the entries of `a` (a 1-d object array) that no
// store keeps as they are: (str with no UTF-8 form, str or bytes ending in a NUL character);
// other entries are passed over.
py::object text_faults(qm::Args& a) {
    if (!py::isinstance<py::array>(a[0])) qm::raise(PyExc_TypeError, "a must be an array");
    py::array arr = py::reinterpret_borrow<py::array>(a[0]);
    if (arr.ndim() != 1 || arr.dtype().kind() != 'O')
        qm::raise(PyExc_TypeError, "a must be a 1-d object array");
    const py::ssize_t n = arr.shape(0), stride = arr.strides(0);
    const char* base = static_cast<const char*>(arr.data());
    std::vector<int64_t> no_utf8, nul;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* o = *reinterpret_cast<PyObject* const*>(base + i * stride);
        const bool text = PyUnicode_Check(o);
        if (!text && !PyBytes_Check(o)) continue;
        if (text && !has_utf8(o)) no_utf8.push_back(static_cast<int64_t>(i));
        if (ends_in_nul(o)) nul.push_back(static_cast<int64_t>(i));
    }
    return py::make_tuple(
        py::array_t<int64_t>(static_cast<py::ssize_t>(no_utf8.size()), no_utf8.data()),
        py::array_t<int64_t>(static_cast<py::ssize_t>(nul.size()), nul.data()));
}

// ---------------------------------------------------------------- id index segments

// A 1-d array of n items of `dt` in memory of its own (freed with the array). NumPy marks its
// own large arrays for huge pages, whose first faults can stall in memory compaction: an
// index's merges write hundreds of megabytes at once.
py::array own_array(const py::dtype& dt, int64_t n) {
    void* p = std::malloc(std::max<size_t>(1, static_cast<size_t>(n) * dt.itemsize()));
    if (!p) throw std::bad_alloc();
    py::capsule owner(p, [](void* q) { std::free(q); });
    return py::array(dt, std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)}, p, owner);
}

// The keys of a 1-d array as a segment (int64, or fixed-width bytes; `text` is -1 until the
// first array tells the kind, which every later one must share; `width` the widest so far).
qk::KeySegment key_segment(py::handle item, int& text, int64_t& width,
                           std::vector<py::array>& held) {
    py::array keys = py::array::ensure(item, py::array::c_style);
    if (!keys || keys.ndim() != 1) qm::raise(PyExc_TypeError, "keys must be 1-d arrays");
    const char kind = keys.dtype().kind();
    const bool is_text = kind == 'S';
    if (!is_text && !(kind == 'i' && keys.itemsize() == 8))
        qm::raise(PyExc_TypeError, "keys must be int64 or fixed-width bytes");
    if (text >= 0 && text != static_cast<int>(is_text))
        qm::raise(PyExc_TypeError, "keys of one kind only: int64 or bytes");
    text = is_text;
    qk::KeySegment s{};
    s.keys = static_cast<const char*>(keys.data());
    s.width = keys.itemsize();
    s.n = keys.shape(0);
    width = std::max(width, s.width);
    held.push_back(keys);
    return s;
}

// merge_key_segments(segments, alive): the live keys of sorted segments merged in order, each
// segment a tuple (keys, pos, run_at, run_pos) of its keys (1-d int64, or 1-d fixed-width
// bytes; every segment of one kind) and the positions of their rows, one per key in pos or
// (pos None) as runs. Keys whose row is dead in `alive` (1-d bool; None: all live) are left
// out; equal keys keep the order of the segments, then their own. Returns (keys, pos, runs):
// keys as int64 or bytes of the widest segment's width, and the number of runs of
// consecutive positions in pos.
py::object merge_key_segments(qm::Args& a) {
    std::vector<py::array> held;
    std::vector<qk::KeySegment> segs;
    py::array alive_arr;
    const uint8_t* alive = nullptr;
    int64_t n_alive = 0;
    if (!a.is_none(1)) {
        alive_arr = py::array::ensure(a[1], py::array::c_style);
        if (!alive_arr || alive_arr.ndim() != 1 || alive_arr.dtype().kind() != 'b')
            qm::raise(PyExc_TypeError, "alive must be a 1-d bool array");
        alive = static_cast<const uint8_t*>(alive_arr.data());
        n_alive = alive_arr.shape(0);
    }
    int text = -1;
    int64_t width = 0, total = 0;
    for (py::handle item : a[0]) {
        py::tuple t = py::reinterpret_borrow<py::object>(item).cast<py::tuple>();
        if (t.size() != 4) qm::raise(PyExc_ValueError, "a segment is (keys, pos, run_at, run_pos)");
        qk::KeySegment s = key_segment(t[0], text, width, held);
        if (!t[1].is_none()) {
            auto pos = qm::as_i64(t[1]);
            if (pos.ndim() != 1 || pos.shape(0) != s.n)
                qm::raise(PyExc_ValueError, "pos must hold one position per key");
            s.pos = pos.data();
            held.push_back(pos);
        } else {
            auto run_at = qm::as_i64(t[2]), run_pos = qm::as_i64(t[3]);
            s.run_at = run_at.data();
            s.run_pos = run_pos.data();
            s.n_runs = run_at.size();
            if (run_pos.size() != s.n_runs || (s.n && (s.n_runs == 0 || s.run_at[0] != 0)))
                qm::raise(PyExc_ValueError, "runs must start at the first key");
            for (int64_t r = 0; s.n && r < s.n_runs; ++r) {
                const int64_t end = r + 1 < s.n_runs ? s.run_at[r + 1] : s.n;
                if (end <= s.run_at[r] || end > s.n)
                    qm::raise(PyExc_ValueError, "runs must be ascending and within the keys");
                if (alive && (s.run_pos[r] < 0 || s.run_pos[r] + (end - s.run_at[r]) > n_alive))
                    qm::raise(PyExc_IndexError, "a position is past the live flags");
            }
            held.push_back(run_at);
            held.push_back(run_pos);
        }
        total += s.n;
        segs.push_back(s);
    }
    if (text < 0) qm::raise(PyExc_ValueError, "no segments to merge");
    if (text) width = std::max<int64_t>(width, 1);
    const py::dtype key_type =
        text ? py::dtype("S" + std::to_string(width)) : py::dtype::of<int64_t>();
    const py::dtype pos_type = py::dtype::of<int64_t>();
    py::array keys = own_array(key_type, total);
    py::array pos = own_array(pos_type, total);
    char* kp = static_cast<char*>(keys.mutable_data());
    int64_t* pp = static_cast<int64_t*>(pos.mutable_data());
    bool within = true;
    qk::MergedKeys got = qm::without_gil([&] {
        // the live flags are read at every position
        for (const qk::KeySegment& s : segs)
            for (int64_t i = 0; alive && s.pos && i < s.n; ++i)
                within = within && s.pos[i] >= 0 && s.pos[i] < n_alive;
        if (!within) return qk::MergedKeys{0, 0};
        return qk::merge_key_segments(segs.data(), static_cast<int64_t>(segs.size()), text == 1,
                                      alive, kp, width, pp);
    });
    if (!within) qm::raise(PyExc_IndexError, "a position is past the live flags");
    if (got.n < total) {
        // dead rows left out: arrays of the keys kept
        py::array k2 = own_array(key_type, got.n);
        py::array p2 = own_array(pos_type, got.n);
        char* kq = static_cast<char*>(k2.mutable_data());
        int64_t* pq = static_cast<int64_t*>(p2.mutable_data());
        qm::without_gil([&] {
            std::memcpy(kq, kp, static_cast<size_t>(got.n * width));
            std::memcpy(pq, pp, static_cast<size_t>(got.n) * sizeof(int64_t));
        });
        keys = k2;
        pos = p2;
    }
    return py::make_tuple(keys, pos, got.n_runs);
}

// concat_keys(arrays): the keys of the 1-d arrays (all int64, or all fixed-width bytes, then
// as wide as the widest) laid end to end, as NumPy's concatenate gives them.
py::object concat_keys(qm::Args& a) {
    std::vector<py::array> held;
    std::vector<qk::KeySegment> segs;
    int text = -1;
    int64_t width = 0, total = 0;
    for (py::handle item : a[0]) {
        segs.push_back(key_segment(item, text, width, held));
        total += segs.back().n;
    }
    if (text < 0) qm::raise(PyExc_ValueError, "no keys to lay end to end");
    py::array out = own_array(
        text ? py::dtype("S" + std::to_string(width)) : py::dtype::of<int64_t>(), total);
    char* po = static_cast<char*>(out.mutable_data());
    qm::without_gil(
        [&] { qk::concat_keys(segs.data(), static_cast<int64_t>(segs.size()), po, width); });
    return std::move(out);
}

// run_starts(pos, runs): the index of the first entry of each of the `runs` runs of
// consecutive positions in pos (1-d int64).
py::object run_starts(qm::Args& a) {
    auto pos = qm::as_i64(a[0]);
    const int64_t runs = a[1].cast<int64_t>();
    if (runs < 0) qm::raise(PyExc_ValueError, "runs must not be negative");
    py::array_t<int64_t> out(runs);
    int64_t* at = out.mutable_data();
    const int64_t counted =
        qm::without_gil([&] { return qk::run_starts(pos.data(), pos.size(), at, runs); });
    if (counted != runs) qm::raise(PyExc_ValueError, "pos holds another number of runs");
    return std::move(out);
}

// The keys of key_filter and key_hashes: a 1-d int64 or fixed-width bytes array; `text` tells
// which.
py::array checked_keys(py::handle given, bool& text) {
    py::array keys = py::array::ensure(given, py::array::c_style);
    if (!keys || keys.ndim() != 1) qm::raise(PyExc_TypeError, "keys must be a 1-d array");
    const char kind = keys.dtype().kind();
    text = kind == 'S';
    if (!text && !(kind == 'i' && keys.itemsize() == 8))
        qm::raise(PyExc_TypeError, "keys must be int64 or fixed-width bytes");
    return keys;
}

// key_filter(keys, shift): the bit array (packed, little bit order) of 2^(64 - shift) bits
// with bit (hash >> shift) set for every key of `keys` (1-d int64 or fixed-width bytes).
py::object key_filter(qm::Args& a) {
    bool text = false;
    py::array keys = checked_keys(a[0], text);
    const int64_t shift = a[1].cast<int64_t>();
    if (shift < 3 || shift > 63) qm::raise(PyExc_ValueError, "shift must be within 3 and 63");
    const int64_t bytes = int64_t{1} << (61 - shift);
    py::array out = own_array(py::dtype::of<uint8_t>(), bytes);
    auto* packed = static_cast<uint8_t*>(out.mutable_data());
    const char* kp = static_cast<const char*>(keys.data());
    const int64_t width = keys.itemsize(), n = keys.shape(0);
    qm::without_gil([&] {
        std::memset(packed, 0, static_cast<size_t>(bytes));
        qk::key_filter(kp, width, text, n, static_cast<int>(shift), packed);
    });
    return std::move(out);
}

// key_hashes(keys): the hash key_filter takes of every key of `keys` (1-d int64 or
// fixed-width bytes), as uint64.
py::object key_hashes(qm::Args& a) {
    bool text = false;
    py::array keys = checked_keys(a[0], text);
    const int64_t width = keys.itemsize(), n = keys.shape(0);
    py::array_t<uint64_t> out(static_cast<py::ssize_t>(n));
    const char* kp = static_cast<const char*>(keys.data());
    uint64_t* h = out.mutable_data();
    qm::without_gil([&] { qk::key_hashes(kp, width, text, n, h); });
    return std::move(out);
}

// search_sorted(keys, q): for every query of q, the index of the first of the sorted keys
// not below it, as NumPy's searchsorted gives it; keys and q are 1-d int64, or fixed-width
// bytes of one width.
py::object search_sorted(qm::Args& a) {
    py::array keys = py::array::ensure(a[0], py::array::c_style);
    py::array q = py::array::ensure(a[1], py::array::c_style);
    if (!keys || !q || keys.ndim() != 1 || q.ndim() != 1)
        qm::raise(PyExc_TypeError, "keys and q must be 1-d arrays");
    const char kind = keys.dtype().kind();
    const bool text = kind == 'S';
    if (!(text || (kind == 'i' && keys.itemsize() == 8)) || q.dtype().kind() != kind ||
        q.itemsize() != keys.itemsize())
        qm::raise(PyExc_TypeError, "keys and q must be int64, or bytes of one width");
    const int64_t n = keys.shape(0), m = q.shape(0), width = keys.itemsize();
    py::array_t<int64_t> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(m)});
    int64_t* po = out.mutable_data();
    const char* kp = static_cast<const char*>(keys.data());
    const char* qp = static_cast<const char*>(q.data());
    qm::without_gil([&] { qk::search_sorted(kp, n, width, text, qp, m, po); });
    return std::move(out);
}

}  // namespace

QM_MODULE(_chunkwork) {
    m.set("search_sorted", qm::Fn("search_sorted", {P("keys"), P("q")}, search_sorted)
                               .doc("Index of the first sorted key not below each query (as "
                                    "NumPy's searchsorted).")
                               .make());
    m.set("key_filter", qm::Fn("key_filter", {P("keys"), P("shift")}, key_filter)
                            .doc("Bit array of 2^(64 - shift) bits with the bit of every key's "
                                 "hash set (packed, little bit order).")
                            .make());
    m.set("key_hashes", qm::Fn("key_hashes", {P("keys")}, key_hashes)
                            .doc("The hash key_filter takes of every key (uint64).")
                            .make());
    m.set("merge_key_segments",
          qm::Fn("merge_key_segments", {P("segments"), P("alive")}, merge_key_segments)
              .doc("The live keys of sorted segments (keys, pos, run_at, run_pos) merged in "
                   "order, equal keys in the order of their segments: (keys, pos, runs).")
              .make());
    m.set("concat_keys", qm::Fn("concat_keys", {P("arrays")}, concat_keys)
                             .doc("The keys of 1-d int64 or bytes arrays laid end to end.")
                             .make());
    m.set("run_starts", qm::Fn("run_starts", {P("pos"), P("runs")}, run_starts)
                            .doc("Index of the first entry of each run of consecutive positions.")
                            .make());
    m.set("text_index", qm::Fn("text_index", {P("keys")}, text_index)
                            .doc("The texts of keys (a 1-d object array of str, or a list of "
                                 "them end to end; each text once) hashed once for many "
                                 "look-ups; None for other values or a repeated text.")
                            .make());
    m.set("text_index_positions",
          qm::Fn("text_index_positions", {P("index"), P("a")}, text_index_positions)
              .doc("Position of every text of a among the keys of a text_index, -1 where "
                   "none; None when a holds other values.")
              .make());
    m.set("text_isin", qm::Fn("text_isin", {P("a"), P("b")}, text_isin)
                           .doc("Mask of the texts of a found among those of b (1-d object "
                                "arrays of str); None for other values.")
                           .make());
    m.set("text_positions", qm::Fn("text_positions", {P("a"), P("b")}, text_positions)
                                .doc("Position of the first equal text of b for every text of "
                                     "a, -1 where none; None for other values.")
                                .make());
    m.set("text_distinct", qm::Fn("text_distinct", {P("a")}, text_distinct)
                               .doc("Positions of the first occurrence of every distinct text "
                                    "of a, in text order; None for other values.")
                               .make());
    m.set("text_faults", qm::Fn("text_faults", {P("a")}, text_faults)
                             .doc("Positions of the entries of a (a 1-d object array) no store "
                                  "keeps as they are: (texts with no UTF-8 form, texts or bytes "
                                  "ending in a NUL character).")
                             .make());
    m.set("member_positions",
          qm::Fn("member_positions", {P("ids"), P("members")}, member_positions)
              .doc("Positions of the ids that are among the members, ascending.")
              .make());
    m.set("logistic_sensitivity",
          qm::Fn("logistic_sensitivity", {P("X"), P("w"), P("lightweight")}, logistic_sensitivity)
              .doc("Logistic-regression sensitivity of every row: the root of its weighted "
                   "leverage (with an intercept) plus a share by weight, or the lightweight "
                   "form by distance from the weighted mean.")
              .make());
    m.set("pca_sensitivity",
          qm::Fn("pca_sensitivity", {P("X"), P("w"), P("n_components"), P("single")},
                 pca_sensitivity)
              .doc("PCA sensitivity of every row: leverage in the top components of the "
                   "weighted data plus its share of the residual cost outside them.")
              .make());
}
