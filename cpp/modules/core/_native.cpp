// quilmarest.core._native: bindings of plain kernels for the outside Python layer.
#include "qm/qm.hpp"
#include "kernels/column_fill.hpp"
#include "kernels/distinct_ints.hpp"
#include "kernels/node_encode.hpp"
#include "kernels/prefetch_rows.hpp"
#include "kernels/row_digest.hpp"
#include "kernels/row_gather.hpp"
#include "kernels/sampling.hpp"
#include "kernels/string_codes.hpp"
#include "modules/core/tree/native_sens.hpp"

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

using qm::P;

namespace {

template <class T>
using carr = py::array_t<T, py::array::c_style | py::array::forcecast>;

bool cs_truth(py::handle h) {
    const int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

qk::DetWeights det_weights_of(const std::string& v) {
    if (v == "auto") return qk::DetWeights::autoscale;
    if (v == "inv") return qk::DetWeights::inverse;
    return qk::DetWeights::keep;
}

py::object sensitivity_sample(qm::Args& a) {
    carr<double> sens = qm::as_f64(a[0]);
    const int64_t n = sens.size();
    carr<double> wd;
    const bool weighted = !a.is_none(1);
    if (weighted) {
        wd = qm::as_f64(a[1]);
        if (wd.size() != n) qm::raise(PyExc_ValueError, "data weights must hold one value per row");
    }
    qk::SampleSpec plan;
    plan.size = a[2].cast<int64_t>();
    plan.deterministic = a[3].cast<int64_t>();
    plan.replace = cs_truth(a[4]);
    plan.keep_duplicates = cs_truth(a[5]);
    plan.sum_to_previous = cs_truth(a[6]);
    plan.det_weights = det_weights_of(qm::str(a[7]));
    if (a.is_none(8))
        plan.order = qk::SampleOrder::none;
    else
        plan.order = qm::str(a[8]) == "random" ? qk::SampleOrder::random : qk::SampleOrder::sort;
    plan.seed = a[9].cast<uint64_t>();
    // rows the draw is spread over: a two-dimensional float32 or float64 array, one row per
    // sensitivity
    py::array rows;
    if (!a.is_none(10)) {
        py::array given = py::array::ensure(a[10]);
        const bool f32 = given && given.dtype().kind() == 'f' && given.itemsize() == 4;
        if (!given || given.ndim() != 2 || given.shape(0) != n ||
            !(f32 || (given.dtype().kind() == 'f' && given.itemsize() == 8)))
            qm::raise(PyExc_ValueError,
                      "rows must be a two-dimensional float32 or float64 array with one row per "
                      "sensitivity");
        rows = f32 ? py::array(carr<float>::ensure(given)) : py::array(carr<double>::ensure(given));
        plan.rows = {rows.data(), static_cast<int64_t>(rows.shape(1)), f32};
    }
    std::vector<int64_t> pos;
    std::vector<double> w;
    qk::SampleStatus st;
    // on a pool worker the task gate goes too: other tasks run their Python meanwhile
    nsens::native_stretch([&] {
        st = qk::sensitivity_sample(sens.data(), weighted ? wd.data() : nullptr, n, plan, pos, w);
    });
    if (st == qk::SampleStatus::bad_sensitivity)
        qm::raise(PyExc_ValueError, "Sensitivities must be non-negative numbers");
    if (st == qk::SampleStatus::bad_size)
        qm::raise(PyExc_ValueError, "sample sizes must be non-negative");
    py::array_t<int64_t> out_pos(static_cast<py::ssize_t>(pos.size()));
    py::array_t<double> out_w(static_cast<py::ssize_t>(w.size()));
    if (!pos.empty()) std::memcpy(out_pos.mutable_data(), pos.data(), pos.size() * sizeof(int64_t));
    if (!w.empty()) std::memcpy(out_w.mutable_data(), w.data(), w.size() * sizeof(double));
    return py::make_tuple(out_pos, out_w);
}

py::object inclusion_probabilities(qm::Args& a) {
    carr<double> p = qm::as_f64(a[0]);
    const int64_t m = a[1].cast<int64_t>();
    carr<double> pi(p.size());
    qm::without_gil([&] {
        qk::inclusion_probabilities(p.data(), p.size(), m, pi.mutable_data());
    });
    return std::move(pi);
}

py::object encode_node(qm::Args& a) {
    carr<double> X = qm::as_f64(a[0]);
    if (X.ndim() != 2) qm::raise(PyExc_ValueError, "X must be a two-dimensional array");
    const int64_t n = X.shape(0), d = X.shape(1);
    auto categorical = qm::as_i64(a[1]);
    if (categorical.size() != d)
        qm::raise(PyExc_ValueError, "categorical must hold one flag per column");
    const double floor = a[2].cast<double>();
    const int64_t room = a[3].cast<int64_t>();
    const bool fill = cs_truth(a[4]);
    carr<double> rep;
    if (fill) {
        rep = qm::as_f64(a[5]);
        if (rep.size() != d) qm::raise(PyExc_ValueError, "rep must hold one value per column");
    }
    std::vector<int64_t> out_col(d), cat_start(d, -1), cat_len(d, 0), codes;
    auto out = std::make_unique<std::vector<double>>();
    int64_t width = 0;
    bool ok = true;
    // on a pool worker the task gate goes too: other tasks run their Python meanwhile
    nsens::native_stretch([&] {
        std::vector<int64_t> found;
        for (int64_t j = 0; j < d && ok; ++j) {
            out_col[j] = width;
            if (!categorical.data()[j]) {
                ++width;
                continue;
            }
            ok = qk::node_categories(X.data(), n, d, j, floor, room, found);
            cat_start[j] = static_cast<int64_t>(codes.size());
            cat_len[j] = static_cast<int64_t>(found.size());
            codes.insert(codes.end(), found.begin(), found.end());
            width += cat_len[j] + 1;
        }
        if (ok) {
            out->assign(static_cast<size_t>(n * width), 0.0);
            qk::encode_node_rows(X.data(), n, d, out_col.data(), cat_start.data(), cat_len.data(),
                                 codes.data(), fill, fill ? rep.data() : nullptr, out->data(), width);
        }
    });
    if (!ok) return py::none();
    double* data = out->data();
    py::capsule owner(out.release(), [](void* p) { delete static_cast<std::vector<double>*>(p); });
    return py::array_t<double>({n, width}, data, owner);
}

// The worker pool's lock of data manager reads when the calling thread holds it, else null.
py::object held_reads_lock() {
    py::object pool = nsens::worker_pool();
    if (pool.is_none()) return py::object();
    py::object lock = py::getattr(pool, "dm_lock", py::none());
    if (lock.is_none() || !py::hasattr(lock, "_release_save") || !cs_truth(lock.attr("_is_owned")()))
        return py::object();
    return lock;
}

// f(), native work on rows already read, without the GIL and, on a pool worker, without the
// task gate. The pool's reads lock, when this thread holds it (`reads_lock`), is let go first
// and taken back last (after the gate and the GIL): a worker holding the gate may be waiting
// for it, and no holder of that lock waits for the gate.
template <class F>
void off_interpreter(py::handle reads_lock, F&& f) {
    if (!reads_lock) {
        nsens::native_stretch(f);
        return;
    }
    py::object saved = reads_lock.attr("_release_save")();
    qm::then_always([&] { nsens::native_stretch(f); }, [&] {
        if (qm::PyError e = qm::python_error([&] { reads_lock.attr("_acquire_restore")(saved); }))
            e.discard_as_unraisable("off_interpreter");
    });
}

// Rows of a prefetched read answering a query of ids (see qk::prefetch_lookup); the fields are
// gathered row by row, both off the interpreter (see off_interpreter).
py::object prefetch_rows(qm::Args& a) {
    auto keys = qm::as_i64(a[0]);
    const int64_t n = keys.size();
    carr<int64_t> order;
    const bool ordered = !a.is_none(1);
    if (ordered) {
        order = qm::as_i64(a[1]);
        if (order.size() != n) qm::raise(PyExc_ValueError, "order must hold one position per key");
    }
    auto query = qm::as_i64(a[2]);
    auto removed = qm::as_i64(a[3]);
    auto record = qm::as_i64(a[4]);
    std::vector<py::array> src;
    for (py::handle f : a[5]) {
        if (!py::isinstance<py::array>(f)) qm::raise(PyExc_TypeError, "fields must be arrays");
        auto arr = py::reinterpret_borrow<py::array>(f);
        if (arr.ndim() < 1 || arr.shape(0) != n || arr.dtype().kind() == 'O' ||
            !(arr.flags() & py::array::c_style))
            qm::raise(PyExc_ValueError,
                      "fields must be row-major arrays of plain values with one row per key");
        src.push_back(arr);
    }
    std::vector<int64_t> rows;
    std::vector<uint8_t> in_query;
    bool found;
    py::object reads_lock = held_reads_lock();
    off_interpreter(reads_lock, [&] {
        found = qk::prefetch_lookup(keys.data(), n, ordered ? order.data() : nullptr, query.data(),
                                    query.size(), removed.data(), removed.size(), record.data(),
                                    record.size(), rows, in_query);
    });
    if (!found) return py::none();
    const int64_t m = static_cast<int64_t>(rows.size());
    std::vector<py::array> out;
    std::vector<int64_t> row_bytes;
    for (auto& arr : src) {
        std::vector<py::ssize_t> shape(arr.shape(), arr.shape() + arr.ndim());
        shape[0] = m;
        int64_t bytes = arr.itemsize();
        for (size_t j = 1; j < shape.size(); ++j) bytes *= shape[j];
        out.emplace_back(arr.dtype(), shape);
        row_bytes.push_back(bytes);
    }
    bool ok = true;
    off_interpreter(reads_lock, [&] {
        for (size_t f = 0; f < src.size() && ok; ++f)
            ok = qk::gather_rows(static_cast<const char*>(src[f].data()), n, row_bytes[f],
                                 rows.data(), m, static_cast<char*>(out[f].mutable_data()));
    });
    if (!ok) qm::raise(PyExc_ValueError, "order holds a position out of range");
    py::array_t<int64_t> out_rows(m);
    if (m) std::memcpy(out_rows.mutable_data(), rows.data(), rows.size() * sizeof(int64_t));
    py::array_t<bool> hit(static_cast<py::ssize_t>(in_query.size()));
    if (!in_query.empty()) std::memcpy(hit.mutable_data(), in_query.data(), in_query.size());
    py::list gathered;
    for (auto& arr : out) gathered.append(arr);
    return py::make_tuple(out_rows, gathered, hit);
}


py::object summary_tuple(const std::vector<qk::ColumnSummary>& out,
                         const std::vector<int64_t>& n_codes);

// Code counts per column (-1 for None), one per column of a matrix of d columns.
std::vector<int64_t> code_counts(py::handle given, int64_t d) {
    std::vector<int64_t> n_codes;
    for (py::handle v : given) n_codes.push_back(v.is_none() ? -1 : v.cast<int64_t>());
    if (static_cast<int64_t>(n_codes.size()) != d)
        qm::raise(PyExc_ValueError, "n_codes must hold one entry per column");
    return n_codes;
}

// The row-major float64 matrix `X` (writable), checked.
py::array encoded_matrix(py::handle obj, bool writable) {
    if (!py::isinstance<py::array>(obj)) qm::raise(PyExc_TypeError, "X must be an array");
    auto X = py::reinterpret_borrow<py::array>(obj);
    if (X.ndim() != 2 || X.dtype().kind() != 'f' || X.itemsize() != 8 ||
        !(X.flags() & py::array::c_style) || (writable && !X.writeable()))
        qm::raise(PyExc_ValueError, "X must be a row-major two-dimensional float64 array");
    return X;
}

// Columns of `X` filled from their sources in one stretch off the interpreter (see
// qk::fill_columns): each source a (position, float64 values) or a (position, rows, codes of
// the rows' distinct values) tuple.
py::object fill_columns(qm::Args& a) {
    py::array X = encoded_matrix(a[0], true);
    const int64_t n = X.shape(0), d = X.shape(1);
    std::vector<qk::FillSource> sources;
    std::vector<py::array> held;
    for (py::handle item : a[1]) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        qk::FillSource s;
        s.pos = t[0].cast<int64_t>();
        if (s.pos < 0 || s.pos >= d) qm::raise(PyExc_ValueError, "a column position is out of range");
        if (t.size() == 2) {
            py::array v = py::array::ensure(t[1]);
            if (!v || v.ndim() != 1 || v.shape(0) != n || v.dtype().kind() != 'f' || v.itemsize() != 8 ||
                v.strides(0) % 8 != 0)
                qm::raise(PyExc_ValueError, "values must be one float64 vector of a value per row");
            s.values = static_cast<const double*>(v.data());
            s.stride = v.strides(0) / 8;
            held.push_back(v);
        } else {
            auto rows = qm::as_i64(t[1]);
            auto idx = qm::as_i64(t[2]);
            if (rows.size() != n) qm::raise(PyExc_ValueError, "rows must hold one position per row");
            s.rows = rows.data();
            s.idx = idx.data();
            s.n_idx = idx.size();
            held.push_back(rows);
            held.push_back(idx);
        }
        sources.push_back(s);
    }
    // The fill runs without the interpreter: a batch's fill is several milliseconds, in
    // which the build's workers run their interpreter work.
    double* out_X = static_cast<double*>(X.mutable_data());
    if (a.is_none(2)) {
        bool ok;
        qm::without_gil([&] {
            ok = qk::fill_columns(out_X, n, d, sources);
        });
        if (!ok) qm::raise(PyExc_ValueError, "a row's position is out of range");
        return py::none();
    }
    const std::vector<int64_t> n_codes = code_counts(a[2], d);
    if (static_cast<int64_t>(sources.size()) != d)
        qm::raise(PyExc_ValueError, "a summary needs one source per column");
    const double limit = a[3].cast<double>();
    std::vector<qk::ColumnSummary> out;
    bool ok;
    qm::without_gil([&] {
        ok = qk::fill_and_summarise(out_X, n, d, sources, n_codes.data(), limit, out);
    });
    if (!ok) return py::none();
    return summary_tuple(out, n_codes);
}

// The bytes of a buffer-protocol object (a pyarrow Buffer) or None: (pointer, size), the view
// kept in `held`.
std::pair<const uint8_t*, int64_t> buffer_bytes(py::handle obj, std::vector<py::buffer_info>& held) {
    if (obj.is_none()) return {nullptr, 0};
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(obj).request();
    const auto* p = static_cast<const uint8_t*>(info.ptr);
    const int64_t size = info.size * info.itemsize;
    held.push_back(std::move(info));
    return {p, size};
}

// string_codes(chunks): (rows, distinct values) of an Arrow string column given as its chunks,
// each (validity, offsets, data, offset, length, large offsets); see qk::string_codes. None
// when a chunk's buffers do not hold its values or a value is not UTF-8.
py::object string_codes(qm::Args& a) {
    std::vector<qk::StringChunk> chunks;
    std::vector<py::buffer_info> held;
    int64_t n = 0;
    for (py::handle item : a[0]) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        if (t.size() != 6) qm::raise(PyExc_ValueError, "a chunk is (validity, offsets, data, offset, length, large)");
        qk::StringChunk ch;
        ch.offset = t[3].cast<int64_t>();
        ch.length = t[4].cast<int64_t>();
        const bool large = cs_truth(t[5]);
        if (ch.offset < 0 || ch.length < 0) return py::none();
        auto validity = buffer_bytes(t[0], held);
        auto offsets = buffer_bytes(t[1], held);
        auto data = buffer_bytes(t[2], held);
        const int64_t end = ch.offset + ch.length;
        if (ch.length > 0) {
            if (validity.first && validity.second * 8 < end) return py::none();
            if (offsets.second < (end + 1) * (large ? 8 : 4)) return py::none();
        }
        ch.validity = validity.first;
        if (large)
            ch.offsets64 = reinterpret_cast<const int64_t*>(offsets.first);
        else
            ch.offsets32 = reinterpret_cast<const int32_t*>(offsets.first);
        ch.data = reinterpret_cast<const char*>(data.first);
        ch.data_size = data.second;
        n += ch.length;
        chunks.push_back(ch);
    }
    py::array_t<int64_t> rows(n);
    std::vector<std::string_view> distinct;
    bool ok;
    qm::without_gil([&] {
        ok = qk::string_codes(chunks, rows.mutable_data(), distinct);
    });
    if (!ok) return py::none();
    py::list values(distinct.size());
    for (size_t c = 0; c < distinct.size(); ++c) {
        PyObject* v = PyUnicode_DecodeUTF8(distinct[c].data(),
                                           static_cast<Py_ssize_t>(distinct[c].size()), "strict");
        if (!v) {
            PyErr_Clear();
            return py::none();
        }
        PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(c), v);
    }
    return py::make_tuple(rows, values);
}

// Per-column summary of `X` (see qk::summarise_columns): (sums, present counts, counts beyond
// the limit, [code counts or None per column]); None when a code column holds other values.
py::object summarise_columns(qm::Args& a) {
    py::array X = encoded_matrix(a[0], false);
    const int64_t n = X.shape(0), d = X.shape(1);
    const std::vector<int64_t> n_codes = code_counts(a[1], d);
    const double limit = a[2].cast<double>();
    std::vector<qk::ColumnSummary> out;
    bool ok;
    qm::without_gil([&] {
        ok = qk::summarise_columns(static_cast<const double*>(X.data()), n, d, n_codes.data(),
                                   limit, out);
    });
    if (!ok) return py::none();
    return summary_tuple(out, n_codes);
}

py::object summary_tuple(const std::vector<qk::ColumnSummary>& out, const std::vector<int64_t>& n_codes) {
    const int64_t d = static_cast<int64_t>(out.size());
    py::array_t<double> sums(d);
    py::array_t<int64_t> present(d), beyond(d);
    py::list counts;
    for (int64_t j = 0; j < d; ++j) {
        sums.mutable_at(j) = out[j].sum;
        present.mutable_at(j) = out[j].present;
        beyond.mutable_at(j) = out[j].beyond;
        if (n_codes[j] < 0) {
            counts.append(py::none());
        } else {
            py::array_t<int64_t> c(static_cast<py::ssize_t>(out[j].counts.size()));
            if (!out[j].counts.empty())
                std::memcpy(c.mutable_data(), out[j].counts.data(), out[j].counts.size() * sizeof(int64_t));
            counts.append(c);
        }
    }
    return py::make_tuple(sums, present, beyond, counts);
}

// calibrate_draw(codes, data_weights, idxs, weights): see the binding's doc.
py::object calibrate_draw(qm::Args& a) {
    carr<int64_t> codes = qm::as_i64(a[0]);
    const int64_t n = codes.size();
    carr<double> dw;
    if (!a.is_none(1)) {
        dw = qm::as_f64(a[1]);
        if (dw.size() != n) return py::none();
    }
    carr<int64_t> idxs = qm::as_i64(a[2]);
    carr<double> w = qm::as_f64(a[3]);
    const int64_t m = idxs.size();
    if (w.size() != m) return py::none();
    py::array_t<double> out(m);
    // two passes over a node's rows: the task gate stays
    const qk::CalibrateStatus st = qm::without_gil([&] {
        return qk::calibrate_draw(codes.data(), a.is_none(1) ? nullptr : dw.data(), n, idxs.data(),
                                  w.data(), m, out.mutable_data());
    });
    if (st != qk::CalibrateStatus::ok) return py::none();
    return out;
}

template <class T>
py::object distinct_narrow_as(const py::array& arr, uint64_t max_range, bool with_codes,
                              bool with_counts) {
    const int64_t n = arr.size();
    std::vector<T> values;
    std::vector<int64_t> counts;
    py::array_t<int64_t> codes(with_codes ? n : 0);
    // one pass over a chunk's labels: the task gate stays
    const bool ok = qm::without_gil([&] {
        return qk::distinct_narrow(static_cast<const T*>(arr.data()), n, max_range, values,
                                   with_codes ? codes.mutable_data() : nullptr,
                                   with_counts ? &counts : nullptr);
    });
    if (!ok) return py::none();
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
    if (!with_codes && !with_counts) return out;
    py::list parts;
    parts.append(out);
    if (with_codes) parts.append(codes);
    if (with_counts) {
        py::array_t<int64_t> c(static_cast<py::ssize_t>(counts.size()));
        if (!counts.empty()) std::memcpy(c.mutable_data(), counts.data(), counts.size() * sizeof(int64_t));
        parts.append(c);
    }
    return py::tuple(parts);
}

// distinct_narrow(a, max_range, codes): see the binding's doc.
py::object distinct_narrow(qm::Args& a) {
    if (!py::isinstance<py::array>(a[0])) return py::none();
    auto arr = py::reinterpret_borrow<py::array>(a[0]);
    const int64_t max_range = a[1].cast<int64_t>();
    const bool with_codes = cs_truth(a[2]);
    const bool with_counts = cs_truth(a[3]);
    if (arr.ndim() != 1 || arr.size() == 0 || max_range < 0 ||
        !(arr.flags() & py::array::c_style) || arr.dtype().byteorder() == '>')
        return py::none();
    const char kind = arr.dtype().kind();
    const auto size = arr.itemsize();
    const auto range = static_cast<uint64_t>(max_range);
    if (kind == 'i') {
        if (size == 1) return distinct_narrow_as<int8_t>(arr, range, with_codes, with_counts);
        if (size == 2) return distinct_narrow_as<int16_t>(arr, range, with_codes, with_counts);
        if (size == 4) return distinct_narrow_as<int32_t>(arr, range, with_codes, with_counts);
        if (size == 8) return distinct_narrow_as<int64_t>(arr, range, with_codes, with_counts);
    } else if (kind == 'u') {
        if (size == 1) return distinct_narrow_as<uint8_t>(arr, range, with_codes, with_counts);
        if (size == 2) return distinct_narrow_as<uint16_t>(arr, range, with_codes, with_counts);
        if (size == 4) return distinct_narrow_as<uint32_t>(arr, range, with_codes, with_counts);
        if (size == 8) return distinct_narrow_as<uint64_t>(arr, range, with_codes, with_counts);
    }
    return py::none();
}

// ---- content digests (qk::ContentHash), saved and compared in other processes

// What kind of value a digest took in, so that values of different kinds never read alike.
enum : uint64_t {
    kTagNone = 1, kTagBool, kTagInt, kTagBigInt, kTagFloat, kTagStr, kTagBytes, kTagArray,
    kTagSeq, kTagOther
};

void fold_value(qk::ContentHash& h, py::handle v, int depth);

void fold_text(qk::ContentHash& h, uint64_t tag, py::handle text) {
    // lone surrogates too: every str has a form here
    py::object b = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!b) throw py::error_already_set();
    h.word(tag);
    h.bytes(PyBytes_AS_STRING(b.ptr()), static_cast<uint64_t>(PyBytes_GET_SIZE(b.ptr())));
}

void fold_array(qk::ContentHash& h, py::handle obj, int depth) {
    py::array arr = py::reinterpret_borrow<py::array>(
        qm::g("np").attr("ascontiguousarray")(obj));
    h.word(kTagArray);
    const std::string dt = py::str(arr.dtype().attr("str"));
    h.bytes(dt.data(), dt.size());
    h.word(static_cast<uint64_t>(arr.ndim()));
    for (py::ssize_t d = 0; d < arr.ndim(); ++d) h.word(static_cast<uint64_t>(arr.shape(d)));
    if (arr.dtype().kind() == 'O') {
        PyObject* const* items = static_cast<PyObject* const*>(arr.data());
        for (py::ssize_t i = 0; i < arr.size(); ++i) fold_value(h, items[i], depth + 1);
        return;
    }
    const auto* data = static_cast<const unsigned char*>(arr.data());
    const uint64_t n = static_cast<uint64_t>(arr.nbytes());
    if (n < (1u << 16)) {
        h.bytes(data, n);
    } else {
        qm::without_gil([&] { h.bytes(data, n); });
    }
}

void fold_value(qk::ContentHash& h, py::handle v, int depth) {
    PyObject* o = v.ptr();
    if (depth > 32) qm::raise(PyExc_ValueError, "values nested too deep for a digest");
    if (o == Py_None) {
        h.word(kTagNone);
    } else if (PyBool_Check(o)) {
        h.word(kTagBool);
        h.word(o == Py_True ? 1 : 0);
    } else if (PyLong_Check(o)) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) {
            fold_text(h, kTagBigInt, py::str(v));
        } else {
            h.word(kTagInt);
            h.word(static_cast<uint64_t>(x));
        }
    } else if (PyFloat_Check(o)) {
        const double x = PyFloat_AS_DOUBLE(o);
        uint64_t bits;
        std::memcpy(&bits, &x, 8);
        h.word(kTagFloat);
        h.word(bits);
    } else if (PyUnicode_Check(o)) {
        fold_text(h, kTagStr, v);
    } else if (PyBytes_Check(o)) {
        h.word(kTagBytes);
        h.bytes(PyBytes_AS_STRING(o), static_cast<uint64_t>(PyBytes_GET_SIZE(o)));
    } else if (py::isinstance<py::array>(v)) {
        fold_array(h, v, depth);
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
        py::sequence seq = py::reinterpret_borrow<py::sequence>(v);
        h.word(kTagSeq);
        h.word(static_cast<uint64_t>(py::len(seq)));
        for (py::handle item : seq) fold_value(h, item, depth + 1);
    } else if (py::isinstance(v, qm::g("np").attr("generic"))) {
        fold_value(h, v.attr("item")(), depth + 1);
    } else {
        // anything else by its type and text
        h.word(kTagOther);
        const std::string type = py::str(py::type::handle_of(v).attr("__qualname__"));
        h.bytes(type.data(), type.size());
        fold_text(h, kTagStr, py::str(v));
    }
}

qk::ContentHash hash_state(py::handle state) {
    if (state.is_none()) return {};
    const std::string s = py::bytes(py::reinterpret_borrow<py::object>(state));
    if (s.size() != 24) qm::raise(PyExc_ValueError, "not a digest state");
    uint64_t w[3];
    std::memcpy(w, s.data(), 24);
    return {w[0], w[1], w[2]};
}

py::object digest_fold(qm::Args& a) {
    qk::ContentHash h = hash_state(a[0]);
    fold_value(h, a[1], 0);
    const uint64_t w[3] = {h.a(), h.b(), h.n()};
    return py::bytes(reinterpret_cast<const char*>(w), 24);
}

py::object digest_text(qm::Args& a) {
    uint64_t d[2];
    hash_state(a[0]).finish(d);
    char hex[32];
    qk::hex128(d, hex);
    return py::str(hex, 32);
}

}  // namespace

QM_MODULE(_native) {
    m.import("numpy", "np");
    m.set("digest_fold",
          qm::Fn("digest_fold", {P("state").none(), P("value")}, digest_fold)
              .doc("The state of a content digest (None: a new one) after taking in `value`: "
                   "None, a bool, int, float, str or bytes, a list or tuple of them, or a NumPy "
                   "array (its dtype, shape and values; the bytes of plain values without the "
                   "GIL); anything else by its type and text. The same in every process.")
              .make());
    m.set("digest_text",
          qm::Fn("digest_text", {P("state").none()}, digest_text)
              .doc("The 32 hex digits of the digest whose state `digest_fold` gave.")
              .make());
    m.set("sensitivity_sample",
          qm::Fn("sensitivity_sample",
                 {P("sensitivities"), P("data_weights"), P("size"), P("deterministic"),
                  P("replace"), P("keep_duplicates"), P("sum_to_previous"),
                  P("det_weights_behaviour"), P("order"), P("seed"), P("rows").none()},
                 sensitivity_sample)
              .doc("Weighted sample of row positions by sensitivity; returns (positions, weights). Given "
                   "`rows` (the rows of the sensitivities), the sample is spread over them.")
              .make());
    m.set("encode_node",
          qm::Fn("encode_node",
                 {P("X"), P("categorical"), P("floor"), P("room"), P("fill"), P("rep").none()},
                 encode_node)
              .doc("A node's rows encoded: gaps of the numeric columns filled with `rep` (column "
                   "means where NaN) when `fill`, each categorical column of codes one-hot "
                   "encoded over the codes present at least `floor` times (at most `room`, the "
                   "most frequent, when room > 0) and an other column; None when a code is too "
                   "large for a table.")
              .make());
    m.set("prefetch_rows",
          qm::Fn("prefetch_rows",
                 {P("keys"), P("order").none(), P("query"), P("removed"), P("record"),
                  P("fields")},
                 prefetch_rows)
              .doc("Rows of a block read beforehand (ids `keys`, ascending and distinct, rows in "
                   "`order` when given) answering `query`: its distinct ids not among `removed` "
                   "(ascending), in ascending order. Returns None when one of them is not among "
                   "`keys`, else (their rows, `fields` taken at those rows, a flag per id of "
                   "`record`: whether the query names it).")
              .make());
    m.set("string_codes",
          qm::Fn("string_codes", {P("chunks")}, string_codes)
              .doc("(rows, distinct values) of an Arrow string column given as its chunks, each "
                   "(validity, offsets, data, offset, length, large offsets) with the buffers as "
                   "buffer objects or None: the values are numbered in the order they first "
                   "appear (rows[i] the number of row i's value, -1 for a missing one). None "
                   "when a chunk's buffers do not hold its values or a value is not UTF-8.")
              .make());
    m.set("fill_columns",
          qm::Fn("fill_columns", {P("X"), P("sources"), P("n_codes").none(), P("limit").none()},
                 fill_columns)
              .doc("Fills columns of the row-major float64 matrix X in place: each source is "
                   "(position, float64 values) or (position, rows, codes), where rows[i] is the "
                   "position of row i's value among the distinct values (-1 for a gap, NaN) and "
                   "codes their codes. Given n_codes and limit (a source for every column), "
                   "returns what summarise_columns returns for the filled X, taken as the "
                   "sources are read (None where a position or a code is out of range).")
              .make());
    m.set("summarise_columns",
          qm::Fn("summarise_columns", {P("X"), P("n_codes"), P("limit")}, summarise_columns)
              .doc("Per column of the row-major float64 matrix X: the sum of its values that are "
                   "not NaN (as NumPy sums them), their number and the number beyond +-limit; "
                   "for the columns whose n_codes entry is a count, the rows of each code. "
                   "Returns (sums, present, beyond, [counts or None]), or None when a code "
                   "column holds a value that is not a code.")
              .make());
    m.set("inclusion_probabilities",
          qm::Fn("inclusion_probabilities", {P("p"), P("m")}, inclusion_probabilities)
              .doc("Inclusion probabilities min(1, c * p) summing to m.")
              .make());
    m.set("distinct_narrow",
          qm::Fn("distinct_narrow",
                 {P("a"), P("max_range"), P("codes"), P("counts").dflt(py::bool_(false))},
                 distinct_narrow)
              .doc("Sorted distinct values of a 1-d C-contiguous integer array (of its dtype), "
                   "found by counting; with `codes` and `counts` a tuple that adds the position "
                   "of every entry among them and the entries of each (int64). None when max - "
                   "min exceeds `max_range` or the array is not of that kind.")
              .make());
    m.set("calibrate_draw",
          qm::Fn("calibrate_draw", {P("codes"), P("data_weights").none(), P("idxs"), P("weights")},
                 calibrate_draw)
              .doc("The draw's weights scaled so that each class of the rows drawn from weighs "
                   "in the draw what it weighs in the rows (codes -1: no class; data weights "
                   "None: all 1); None when a class of positive weight has no row drawn or an "
                   "input is out of range.")
              .make());
}
