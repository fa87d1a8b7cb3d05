// The analytics service: a coreset level turned into a table of row fingerprints with
// randomly suffixed sampling levels, saved beside the probability table of its method.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/row_digest.hpp"
#include "qm/qm.hpp"
#include "service_docs.hpp"

using qm::P;
using qm::truthy;

namespace {

// Turns a weighted coreset level into a two-column text table, a digest per row and a randomly
// suffixed band level, and writes it next to a randomised probability table. The module block
// registers the sampling table, four helper functions and the service class; the class methods
// reach the helpers by name through the module. Data flows from _get_tree_coreset, which merges
// equal rows, through get_coreset to get_estimator, which scales weights to frequencies, filters,
// digests and encodes, and then to save_estimator. The table and the probability file share
// SAMPLING_METHODS and its descending band order, which ties a level number to its row of
// probabilities. A tree must be built before a coreset is read.
const char* kClassName = "CoresetTreeServiceAnalytics";

py::object np_() { return qm::g("np"); }

// Exact-int check of an enforced parameter (bool and NumPy integers refused).
void require_int(qm::Args& a, size_t i, const char* name) {
    // The index is the parameter's position in the qm::Fn list, with self at 0, so moving a
    // parameter there means changing the calls to this check too.
    if (!PyLong_CheckExact(a[static_cast<int>(i)].ptr())) qm::raise_arg_type(name, "int", a[static_cast<int>(i)]);
}

// Band mapping of a method, falling back to method 1.
py::object method_bands(py::handle method) {
    // Shared by the level lookup and the estimator, so both treat an unknown number as method 1.
    // prepare_probability_data does not use it and raises for such a number instead.
    py::object table = qm::g("SAMPLING_METHODS");
    if (qm::contains(table, method)) return qm::item(table, method);
    return qm::item(table, py::int_(1));
}

// Builds method number -> lower band bound -> percent key -> probability. Rows follow bounds and
// columns follow keys: under method 1, bound 10000000 and key 0.05 give 0.005, from row 1 and
// column 4. The bounds must be inserted from highest to lowest, because the level lookup stops at
// the first bound below the frequency and the probability table walks the same order backwards.
py::object build_sampling_methods() {
    const long bounds[6] = {100000000, 10000000, 1000000, 100000, 10000, 0};
    const double keys[9] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4};
    const double m1[6][9] = {
        {0.0002, 0.0005, 0.0005, 0.001, 0.002, 0.003, 0.004, 0.005, 0.008},
        {0.0005, 0.001, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1},
        {0.001, 0.002, 0.005, 0.01, 0.015, 0.02, 0.05, 0.11, 0.35},
        {0.005, 0.01, 0.01, 0.02, 0.05, 0.1, 0.36, 0.95, 1.0},
        {0.025, 0.05, 0.085, 0.2, 0.5, 1.0, 1.0, 1.0, 1.0},
        {0.025, 0.05, 0.3, 0.5, 1.0, 1.0, 1.0, 1.0, 1.0}};
    const double m2[6][9] = {
        {0.001, 0.002, 0.007, 0.01, 0.03, 0.05, 0.07, 0.13, 0.19},
        {0.0025, 0.005, 0.01, 0.02, 0.05, 0.08, 0.11, 0.17, 0.28},
        {0.005, 0.01, 0.035, 0.05, 0.1, 0.15, 0.2, 0.44, 0.5},
        {0.01, 0.03, 0.05, 0.07, 0.15, 0.2, 0.5, 0.65, 0.8},
        {0.012, 0.03, 0.07, 0.1, 0.35, 0.5, 0.7, 0.8, 0.9},
        {0.012, 0.03, 0.05, 0.2, 0.3, 0.5, 0.65, 0.8, 0.85}};
    const double m3[6][9] = {
        {0.0002, 0.0005, 0.0005, 0.001, 0.002},
        {0.0005, 0.001, 0.001, 0.002, 0.005},
        {0.0025, 0.005, 0.005, 0.0075, 0.01},
        {0.005, 0.01, 0.01, 0.02, 0.02},
        {0.025, 0.05, 0.085, 0.2, 0.5},
        {0.025, 0.05, 0.3, 0.5, 1.0}};
    // nkeys limits how many columns are read. Method 3 fills five of the nine, so it is called
    // with 5; reading further would add keys with the zeros C++ puts in the unfilled cells.
    auto method = [&](const double (*rows)[9], int nkeys) {
        py::dict bands;
        for (int b = 0; b < 6; ++b) {
            py::dict probs;
            for (int k = 0; k < nkeys; ++k) probs[py::float_(keys[k])] = py::float_(rows[b][k]);
            bands[py::int_(bounds[b])] = probs;
        }
        return bands;
    };
    py::dict out;
    out[py::int_(1)] = method(m1, 9);
    out[py::int_(2)] = method(m2, 9);
    out[py::int_(3)] = method(m3, 5);
    return out;
}

// Shortest text of a percent key without trailing zeros and points (0.1 -> "0.1", 1.0 -> "1").
std::string key_text(py::handle key) {
    // The keys are floats, so their repr carries a decimal point and the stripped zeros are
    // fractional ones: "10.0" loses "0", then ".", and gives "10". An integer key 10 would shrink
    // to "1", so keys have to stay floats.
    std::string s = qm::repr(key);
    while (!s.empty() && s.back() == '0') s.pop_back();
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// A draw from [0, 1) that can divide: 0.0 is drawn again.
double nonzero_uniform() {
    // The callers divide a probability by this draw, and Python's uniform can return exactly 0.0.
    // Drawing from the interpreter's random module means that seeding it repeats the values.
    for (;;) {
        double r = qm::g("random").attr("uniform")(0, 1).cast<double>();
        if (r != 0.0) return r;
    }
}

// Gives the level of one frequency, counted from the lowest band as 0. With the six bounds,
// 5000000 is not above 100000000 or 10000000 but is above 1000000 at i = 2, so the level is 6 - 2
// - 1 = 3.
py::object get_sampling_prob_impl(py::handle freq, py::handle method) {
    py::object bands = method_bands(method);
    const long n = static_cast<long>(py::len(bands));
    long i = 0;
    for (py::handle bound : bands) {
        // The comparison is strict: a frequency of exactly 10000 belongs to the band below and
        // gets level 0, while 10001 gets level 1.
        if (qm::compare(bound, freq, Py_LT)) return py::int_(n - i - 1);
        ++i;
    }
    // Reached when no bound lies below the frequency, as for 0 or a negative value; it shares
    // level 0 with the lowest band.
    return py::int_(0);
}

// Appends a point and a random four-digit number to the text of each value, so level 3 may become
// "3.4821" and equal levels mostly get different texts. The input is flattened and comes back as
// one column, ready to be stacked beside the fingerprints.
py::object prepare_sampling_probs_impl(py::handle sampling_probs) {
    py::object np = np_();
    py::object arr = np.attr("asarray")(sampling_probs);
    py::object texts = arr.attr("astype")(py::str("str")).attr("ravel")();
    const py::ssize_t n = py::len(texts);
    // Seeded from the interpreter's generator, so seeding `random` makes the suffixes repeat.
    py::object rng = np.attr("random").attr("default_rng")(qm::g("random").attr("getrandbits")(63));
    // The upper end is exclusive, so the suffix runs from 1000 to 9999 and has four digits without
    // padding.
    py::object suffix = rng.attr("integers")(1000, 10000, py::arg("size") = n).attr("astype")(py::str("str"));
    py::object chr = np.attr("char");
    py::object out = chr.attr("add")(chr.attr("add")(texts, py::str(".")), suffix);
    return out.attr("reshape")(-1, 1);
}

// Digests each row of a two-dimensional table into 32 hexadecimal digits and returns them as an n
// by 1 text column. Eight-byte floats and signed integers go straight to a numeric kernel; other
// types are first turned into joined text. The element type therefore selects how a value is
// written before hashing.
py::object arrange_probs_impl(py::handle data, py::handle separator) {
    py::object np = np_();
    // Non-array input is loaded as objects, so mixed rows such as [1, "a"] keep their Python
    // values; NumPy would otherwise turn the whole row into text.
    py::object arr = py::isinstance(data, np.attr("ndarray")) ? py::reinterpret_borrow<py::object>(data)
                                                             : np.attr("array")(data, py::arg("dtype") = np.attr("object_"));
    // An empty list arrives as one-dimensional with size 0. Giving it shape (0, 0) lets it pass
    // the check below and yield an empty column instead of an error.
    if (arr.attr("ndim").cast<int>() == 1 && arr.attr("size").cast<py::ssize_t>() == 0)
        arr = arr.attr("reshape")(0, 0);
    if (arr.attr("ndim").cast<int>() != 2)
        qm::raise(PyExc_ValueError, "rows of equal length are expected");
    py::tuple shape = arr.attr("shape");
    const int64_t n = shape[0].cast<int64_t>(), k = shape[1].cast<int64_t>();
    py::bytes sep_bytes = py::reinterpret_borrow<py::object>(separator).attr("encode")("utf-8");
    const std::string sep = sep_bytes;
    // Each item is exactly 32 bytes, the length of an MD5 digest in hexadecimal, so the kernels
    // write row i at byte 32 * i with no room for a terminator.
    py::array out = np.attr("zeros")(n, py::arg("dtype") = py::str("S32"));
    char* dst = static_cast<char*>(out.mutable_data());
    py::object dtype = arr.attr("dtype");
    const std::string kind = py::str(dtype.attr("kind"));
    const int itemsize = dtype.attr("itemsize").cast<int>();
    if (n == 0) {
        // nothing to digest
    } else if (kind == "f" && itemsize == 8) {
        // X owns the buffer behind xp and must outlive the block that runs without the interpreter
        // lock; inside that block no Python object may be touched. The integer branch follows the
        // same rule.
        auto X = qm::as_f64(arr);
        const double* xp = X.data();
        qm::without_gil([&] {
            qk::md5_hex_rows_f64(xp, n, k, sep.data(), static_cast<int64_t>(sep.size()), dst);
        });
    } else if (kind == "i") {
        // Signed integers of any width are widened to 64 bits here. Unsigned integers and narrower
        // floats have another kind or item size and take the text path.
        auto X = qm::as_i64(arr);
        const int64_t* xp = X.data();
        qm::without_gil([&] {
            qk::md5_hex_rows_i64(xp, n, k, sep.data(), static_cast<int64_t>(sep.size()), dst);
        });
    } else {
        // Other element types: the interpreter's text of each value, joined column-wise by pandas.
        py::object pd = qm::g("pd");
        // Object values go through str() one by one (NumPy's text arrays would drop trailing NULs).
        const bool objects = kind == "O";
        py::object texts = objects ? arr : arr.attr("astype")(py::str("str"));
        auto column = [&](int64_t j) {
            py::object col = qm::item(texts, py::make_tuple(py::slice(py::none(), py::none(), py::none()), j));
            py::object ser = pd.attr("Series")(col, py::arg("dtype") = py::str("object"));
            // Mapping str over an object column turns None into the text "None", so no cell is
            // missing when the columns are joined; str.cat would otherwise make the whole row
            // missing.
            return objects ? ser.attr("map")(qm::builtin("str")) : ser;
        };
        py::object rows;
        if (k == 0) {
            // A table with rows but no columns has nothing to join, so each row digests the empty
            // string and the result still has n rows.
            rows = pd.attr("Series")(py::list(py::make_tuple(py::str(""))) * py::int_(n), py::arg("dtype") = py::str("object"));
        } else {
            rows = column(0);
            if (k > 1) {
                py::list others;
                for (int64_t j = 1; j < k; ++j) others.append(column(j));
                rows = rows.attr("str").attr("cat")(others, py::arg("sep") = separator);
            }
        }
        py::object encoded = rows.attr("str").attr("encode")("utf-8");
        // The lengths are taken after encoding, so they count bytes and not characters, which is
        // what the offsets into the joined buffer need.
        auto lens = qm::as_i64(encoded.attr("str").attr("len")().attr("to_numpy")());
        std::vector<int64_t> offsets(static_cast<size_t>(n) + 1, 0);
        // A running sum with n + 1 entries: row i covers bytes offsets[i] up to offsets[i + 1].
        // Rows of 2 and 3 bytes give 0, 2, 5.
        for (int64_t i = 0; i < n; ++i) offsets[i + 1] = offsets[i] + lens.data()[i];
        // The rows are joined without a delimiter, since the offsets mark where each begins. blob
        // has to stay alive until the kernel is done, because src points into it.
        py::bytes blob = py::bytes("").attr("join")(encoded.attr("tolist")());
        char* bp = nullptr;
        Py_ssize_t blen = 0;
        if (PyBytes_AsStringAndSize(blob.ptr(), &bp, &blen) < 0) qm::throw_pending();
        const auto* src = reinterpret_cast<const unsigned char*>(bp);
        qm::without_gil([&] {
            qk::md5_hex_concat(src, offsets.data(), n, dst);
        });
    }
    // The digits are ASCII, so the byte strings convert to text of the same length. The reshape
    // gives the single column that get_estimator stacks.
    return out.attr("astype")(py::str("U32")).attr("reshape")(-1, 1);
}

py::object prepare_probability_data_impl(py::handle method_number) {
    py::object table = qm::g("SAMPLING_METHODS");
    if (!qm::contains(table, method_number) || py::len(qm::item(table, method_number)) == 0)
        qm::raise(PyExc_ValueError, "Invalid method number.");
    py::object bands = qm::item(table, method_number);
    // The first band decides which columns exist. The other bands must have the same keys: an
    // extra key finds no column to append to, and an absent one leaves columns of unequal length,
    // which DataFrame refuses.
    py::object first = qm::item(bands, *py::iter(bands));
    py::dict cols;
    for (py::handle key : first) {
        std::string k = key_text(key);
        double r = nonzero_uniform();
        cols[py::str(k + "_rand")] = py::list(py::make_tuple(r));
        cols[py::str(k + "_prepared")] = py::list(py::make_tuple(std::stod(k) / r));
    }
    py::list bounds = py::list(bands);
    // Going backwards through the descending bounds puts level 0 right after the key row, so level
    // L is found at row L + 1: bound 0 is row 1 and bound 100000000 is row 6.
    for (py::ssize_t b = py::len(bounds) - 1; b >= 0; --b) {
        py::object probs = qm::item(bands, bounds[b]);
        for (py::handle key : probs) {
            std::string k = key_text(key);
            double p = qm::item(probs, key).cast<double>();
            // A fresh r is drawn for each cell, so equal probabilities in different bands do not
            // show the same pair of numbers.
            double r = nonzero_uniform();
            qm::item(cols, py::str(k + "_rand")).attr("append")(r);
            qm::item(cols, py::str(k + "_prepared")).attr("append")(p / r);
        }
    }
    py::object df = qm::g("pd").attr("DataFrame")(cols);
    // The column names were needed only to collect the pairs. They are blanked at the end, so from
    // here on a column can be told only by its position.
    py::cpp_function blank([](py::handle) { return py::str(""); });
    return df.attr("rename")(py::arg("columns") = blank, py::arg("index") = py::none());
}

// Date-time cells of the coreset (date-times in the user's time zone) as the text the
// fingerprints digest: the UTC wall time to the second, gaps left missing.
py::object datetimes_as_text(py::object X) {
    // Only two-dimensional object arrays are inspected; others are returned as they are, the same
    // object and not a copy.
    if (X.attr("ndim").cast<int>() != 2 || py::str(X.attr("dtype").attr("kind")).cast<std::string>() != "O")
        return X;
    py::object pd = qm::g("pd");
    py::object infer = pd.attr("api").attr("types").attr("infer_dtype");
    const py::ssize_t k = py::tuple(X.attr("shape"))[1].cast<py::ssize_t>();
    bool copied = false;
    for (py::ssize_t j = 0; j < k; ++j) {
        py::tuple idx = py::make_tuple(py::slice(py::none(), py::none(), py::none()), j);
        py::object col = qm::item(X, idx);
        // Skipping missing cells lets a column with gaps still count as date-time. A column that
        // mixes date-times with other values is inferred differently and stays unchanged.
        const std::string inferred = py::str(infer(col, py::arg("skipna") = true));
        if (inferred != "datetime" && inferred != "datetime64") continue;
        py::object utc = pd.attr("to_datetime")(pd.attr("Series")(col, py::arg("dtype") = py::str("object")),
                                                py::arg("utc") = true);
        // Dropping the zone after the conversion keeps the UTC wall time, so 14:30 at +02:00 is
        // written as 12:30:00 and the same instant gives the same text in any user time zone.
        py::object text = utc.attr("dt").attr("tz_localize")(py::none()).attr("dt").attr("strftime")(
            "%Y-%m-%d %H:%M:%S");
        // Gaps become None, which the isna test in get_estimator still recognises and fills with
        // the replacement value.
        text = text.attr("where")(utc.attr("notna")(), py::none()).attr("to_numpy")(py::arg("dtype") = py::str("object"));
        // The array is copied once, before the first write, so the caller's coreset keeps its
        // date-times; an array without such columns is not copied at all.
        if (!copied) {
            X = X.attr("copy")();
            copied = true;
        }
        if (PyObject_SetItem(X.ptr(), idx.ptr(), text.ptr()) < 0) qm::throw_pending();
    }
    return X;
}

// Fetches the coreset, turns weights into frequencies per sequence unit, keeps the rows above the
// threshold and returns fingerprint and encoded level side by side. X and per_unit are parallel:
// each filter or reordering has to be applied to both, or fingerprints would be paired with the
// levels of other rows.
py::object get_estimator_impl(py::handle self, py::object level, py::object seq_from, py::object seq_to,
                              py::object method, py::object missing_replacement, py::object num_seq) {
    py::object np = np_();
    py::object bands = method_bands(method);
    py::list sorted_bounds = qm::builtin("sorted")(bands);
    // The second-lowest bound, 10000 in the built-in tables. Rows at or below it are dropped,
    // which removes the whole lowest band; a method therefore needs at least two bands.
    py::object threshold = sorted_bounds[1];

    py::dict kw;
    kw["level"] = level;
    kw["seq_from"] = seq_from;
    kw["seq_to"] = seq_to;
    py::object coreset = self.attr("get_coreset")(**kw);

    py::object units = num_seq;
    // One given end is enough to switch to the range, and num_seq is then ignored.
    if (truthy(seq_from) || truthy(seq_to)) {
        py::object tree = self.attr("tree");
        py::tuple pair = tree.attr("_transform_seq_params")(seq_from, seq_to);
        py::object internal = self.attr("data_manager").attr("data_params_internal");
        // date_range includes both ends when they fall on the grid, so a daily range from the 1st
        // to the 3rd counts as 3 units.
        py::object rng = qm::g("pd").attr("date_range")(py::arg("start") = pair[0], py::arg("end") = pair[1],
                                                        py::arg("freq") = internal.attr("seq_granularity_"));
        units = py::int_(py::len(rng));
    }

    // Date-times have to become text before the integer conversion below. Casting a datetime
    // object to int raises TypeError, which is rethrown there, while its text raises ValueError
    // and is left alone.
    py::object X = datetimes_as_text(qm::item(coreset, py::str("X")));
    py::object w = np.attr("asarray")(qm::item(coreset, py::str("w")));
    // Gaps are filled before the casts because None cannot be converted to int either. np.where
    // also returns a new array, so the column writes below do not reach the coreset.
    X = np.attr("where")(qm::g("pd").attr("isna")(X), missing_replacement, X);
    if (X.attr("ndim").cast<int>() == 2) {
        const py::ssize_t k = py::tuple(X.attr("shape"))[1].cast<py::ssize_t>();
        for (py::ssize_t j = 0; j < k; ++j) {
            py::tuple idx = py::make_tuple(py::slice(py::none(), py::none(), py::none()), j);
            // Tries to make each column integer, so that in an object array 3.0 is digested as
            // "3". The write happens only after the whole column has been cast: a column with a
            // text such as "abc" raises ValueError and stays entirely as it was. Other errors are
            // passed on.
            if (qm::PyError e = qm::python_error([&] {
                    py::object col = qm::item(X, idx).attr("astype")(qm::builtin("int"));
                    if (PyObject_SetItem(X.ptr(), idx.ptr(), col.ptr()) < 0) qm::throw_pending();
                })) {
                if (!e.matches(PyExc_ValueError)) e.rethrow();
            }
        }
    }
    py::object per_unit = np.attr("true_divide")(w, units);
    // The test is strict and runs on the frequency, not on the raw weight. Over 30 units a weight
    // of 600000 gives 20000 and is kept, while 300000 gives exactly 10000 and is dropped.
    py::object keep = per_unit.attr("__gt__")(threshold);
    per_unit = qm::item(per_unit, keep);
    X = qm::item(X, keep);
    py::object max_samples = qm::g("MAX_SAMPLES");
    if (qm::compare(py::int_(py::len(per_unit)), max_samples, Py_GT)) {
        // Sorting the negated frequencies puts the heaviest rows first, and the slice cuts the
        // list at the limit. Below the limit the rows keep the order of the coreset.
        py::object order = qm::item(np.attr("argsort")(per_unit.attr("__neg__")()),
                                    py::slice(py::none(), max_samples, py::none()));
        per_unit = qm::item(per_unit, order);
        X = qm::item(X, order);
    }
    auto freq = qm::as_f64(per_unit);
    // The bounds are handed over in the order of the mapping, highest first, not in the sorted
    // order used for the threshold.
    py::list bound_list = py::list(bands);
    std::vector<double> bounds;
    for (py::handle b : bound_list) bounds.push_back(b.cast<double>());
    const int64_t n = static_cast<int64_t>(freq.size());
    py::array_t<int64_t> levels(n);
    {
        const double* fp = freq.data();
        int64_t* lp = levels.mutable_data();
        qm::without_gil([&] {
            qk::band_levels(fp, n, bounds.data(), static_cast<int64_t>(bounds.size()), lp);
        });
    }
    // Both helpers return n by 1 text columns, so hstack joins them into n by 2. Their rows line
    // up because X and levels come from the same filtered order.
    py::object fingerprints = qm::g("arrange_probs")(X);
    py::object encoded = qm::g("prepare_sampling_probs")(levels);
    py::list parts;
    parts.append(fingerprints);
    parts.append(encoded);
    return np.attr("hstack")(parts);
}

// Computes both tables first, then creates directories, writes the files and optionally compresses
// them. An error while computing therefore leaves no directory or file behind.
py::object save_estimator_impl(py::handle self, qm::Args& a) {
    py::object np = np_();
    py::object pd = qm::g("pd");
    py::dict kw;
    // The arguments go by keyword because the two signatures differ in order: num_seq is at 4 and
    // method at 5 here, while get_estimator has method at 4 and num_seq at 6.
    kw["level"] = a.get(1);
    kw["seq_from"] = a.get(2);
    kw["seq_to"] = a.get(3);
    kw["method"] = a.get(5);
    kw["num_seq"] = a.get(4);
    py::object table = self.attr("get_estimator")(**kw);
    // get_estimator accepts an unknown method and uses method 1, but this call raises ValueError
    // for it, so a file pair is not written for a method without a probability table.
    py::object probs = qm::g("prepare_probability_data")(a.get(5));

    py::object Path = qm::g("Path");
    py::object est_path = a.get(6), pre_path = a.get(7);
    for (py::object p : {est_path, pre_path}) {
        if (!p.is_none())
            Path(p).attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    }
    auto target = [&](py::object given, const char* prefix) -> py::object {
        // The last suffix is replaced, not extended: "out/run.txt" is written as "out/run.csv".
        if (!given.is_none()) return Path(given).attr("with_suffix")(".csv");
        // The time is read separately for each default name, so the stamps of the two files can
        // differ when a second passes between them.
        py::object stamp = pd.attr("Timestamp").attr("now")().attr("strftime")("%Y%m%d%H%M%S");
        return Path(qm::g("os").attr("getcwd")()).attr("joinpath")(py::str(std::string(prefix)) + stamp + py::str(".csv"));
    };
    py::object est_file = target(est_path, "estimator_");
    py::object pre_file = target(pre_path, "preprocessing_");

    pd.attr("DataFrame")(table).attr("to_csv")(est_file, py::arg("index") = false, py::arg("header") = false);
    probs.attr("to_csv")(pre_file, py::arg("index") = false, py::arg("header") = false);

    py::object est_report = py::str(est_file), pre_report = py::str(pre_file);
    if (truthy(a[8])) {
        // which returns the full path of the program or None. Without it the plain files stay in
        // place and their own paths are reported.
        py::object gzip = qm::g("shutil").attr("which")("gzip");
        if (gzip.is_none()) {
            qm::print("gzip is not installed. Please install gzip to compress the files.");
        } else {
            // The path goes as one argument, no shell; a failed run keeps the plain file reported.
            auto compress = [&](py::object file) -> py::object {
                py::list cmd;
                cmd.append(gzip);
                // The -f option makes gzip replace an existing ".gz" file without asking. On
                // success gzip removes the plain file, so only the compressed path is worth
                // reporting.
                cmd.append(py::str("-f"));
                cmd.append(py::str("--"));  // a name starting with '-' is a file, not an option
                cmd.append(qm::g("os").attr("fspath")(file));
                py::object done = qm::g("subprocess").attr("run")(cmd, py::arg("capture_output") = true);
                py::object gz = py::str(file) + py::str(".gz");
                // Both the exit status and the presence of the file are checked, so the reported
                // path is one that exists. Otherwise the user gets a warning with gzip's own
                // message, and undecodable bytes in it are replaced instead of raising.
                if (done.attr("returncode").cast<long>() == 0 && truthy(qm::g("os").attr("path").attr("exists")(gz)))
                    return gz;
                py::module_::import("quilmarest.utils")
                    .attr("user_warning")(qm::format("gzip could not compress {}: {}", file,
                                                     done.attr("stderr").attr("decode")("utf-8", "replace")));
                return py::str(file);
            };
            est_report = compress(est_file);
            pre_report = compress(pre_file);
        }
    }
    qm::print(py::str("Estimator saved to: ") + est_report);
    qm::print(py::str("Preprocessing data saved to: ") + pre_report);
    return py::none();
}

}  // namespace

// Fills the Python module. The imports come first because the code below, and the functions when
// they are called, look these names up with qm::g.
QM_MODULE(analytics) {
    m.import("hashlib").import("os").import("random").import("shutil").import("subprocess");
    m.from("pathlib", {"Path"});
    m.from("typing", {"Any", "Callable", "Dict", "List", "Optional", "Union"});
    m.import("numpy", "np").import("pandas", "pd");
    m.from("quilmarest.services.coreset_tree._base", {"CoresetTreeService", "DataManagerT"});
    m.from("quilmarest.services.coreset_tree._mixin", {"CoresetTreeServiceUnsupervisedMixin"});
    m.from("quilmarest.services.common", {"CoresetParams", "CategoricalEncoding", "DataTuningParamsClassification"});
    m.from("quilmarest.core.coreset", {"CoresetAnalytics"});
    m.from("quilmarest.core.helpers", {"aggregate_children"});
    m.from("quilmarest.data", {"DataParams"});
    m.from("quilmarest.utils", {"telemetry", "unsupported_method_in"});
    m.from("quilmarest.core.tree", {"TreeOptimizedFor"});

    // These two are module values read by name at call time, so replacing them in the module
    // changes later calls. A replacement table has to keep the bounds in descending order.
    m.set("SAMPLING_METHODS", build_sampling_methods());
    m.set("MAX_SAMPLES", py::int_(30000000));

    m.set("get_sampling_prob",
          qm::Fn("get_sampling_prob", {P("freq"), P("method").dflt(py::int_(1))},
                 [](qm::Args& a) -> py::object { return get_sampling_prob_impl(a[0], a[1]); })
              .make());
    m.set("prepare_sampling_probs",
          qm::Fn("prepare_sampling_probs", {P("sampling_probs")},
                 [](qm::Args& a) -> py::object { return prepare_sampling_probs_impl(a[0]); })
              .make());
    m.set("arrange_probs",
          qm::Fn("arrange_probs", {P("data"), P("separator").dflt(py::str("|"))},
                 [](qm::Args& a) -> py::object { return arrange_probs_impl(a[0], a[1]); })
              .make());
    m.set("prepare_probability_data",
          qm::Fn("prepare_probability_data", {P("method_number")},
                 [](qm::Args& a) -> py::object { return prepare_probability_data_impl(a[0]); })
              .make());

    py::object telemetry = qm::g("telemetry");
    // The mixin stands before the service, so in Python's method resolution its methods win over
    // those of the same name in CoresetTreeService.
    qm::ClassBuilder c(kClassName, py::make_tuple(qm::g("CoresetTreeServiceUnsupervisedMixin"),
                                                  qm::g("CoresetTreeService")));
    c.doc(service_docs::class_doc(R"(Coreset tree service for analytics: a weighted, sampled table of the data's rows.

The service trains no model (`model_cls` is ignored) and keeps categorical values as they are.
Its coreset merges equal rows and keeps missing cells missing; `get_estimator` turns a level of
it into the estimator table and `save_estimator` writes that table with its probability table.
The model, cleaning, maintenance and validation operations of other services raise
NotImplementedError here.)"));
    c.attr("_coreset_cls", qm::g("CoresetAnalytics"));
    c.attr("_coreset_params_cls", qm::g("CoresetParams"));
    c.attr("_data_tuning_params_cls", qm::g("DataTuningParamsClassification"));

    py::object training = qm::g("TreeOptimizedFor").attr("training");
    // Prepares the arguments so that categories are left unencoded, hands them to the parent
    // constructor, and then fixes two attributes. The numbers given to a.get follow the parameter
    // list above, with self at 0, and not the order of the keywords passed on.
    c.method(qm::Fn(
        "__init__",
        {P("self"), P("data_manager").kwonly().ann("DataManagerT").none(),
         P("data_params").kwonly().ann("Union[DataParams, dict]").none(),
         P("data_tuning_params").kwonly().ann("Union[DataTuningParamsClassification, dict]").none(),
         P("n_instances").kwonly().typed("int").none(), P("max_memory_gb").kwonly().typed("int").none(),
         P("n_classes").kwonly().typed("int").none(),
         P("optimized_for").kwonly().ann("Union[str, list]").dflt(training),
         P("chunk_size").kwonly().typed("int").none(),
         P("chunk_by").kwonly().ann("Union[Callable, str, list]").none(),
         P("coreset_params").kwonly().ann("Union[CoresetParams, dict]").none(),
         P("working_directory").kwonly().ann("Union[str, os.PathLike]").none(),
         P("cache_dir").kwonly().ann("Union[str, os.PathLike]").none(),
         P("node_train_function").kwonly().ann("Callable[[np.ndarray, np.ndarray, np.ndarray], Any]").none(),
         P("node_train_function_params").kwonly().typed("dict").none(),
         P("node_metadata_func").kwonly().ann("Callable[[Tuple[np.ndarray], np.ndarray, Union[list, None]], Union[list, dict, None]]").none(),
         P("chunk_sample_ratio").kwonly().typed("float").none(), P("model_cls").kwonly().ann("Any").none()},
        [](qm::Args& a) -> py::object {
            py::handle self = a.self();
            self.attr("model_cls") = py::none();
            py::object enc = qm::g("CategoricalEncoding");
            py::object key = enc.attr("ENCODING_METHOD_KEY"), nothing = enc.attr("NOTHING");
            py::object dp = a.get(2);
            if (PyDict_CheckExact(dp.ptr())) {
                // The default goes in first and the user's entries after it, so an encoding method
                // set by the user wins. Building a new dict leaves the caller's unchanged.
                py::dict merged;
                merged[key] = nothing;
                for (auto kv : py::reinterpret_borrow<py::dict>(dp)) merged[kv.first] = kv.second;
                dp = merged;
            } else if (qm::is_instance(dp, qm::g("DataParams"))) {
                // Unlike a dict, a DataParams object is changed in place: its encoding method is
                // overwritten whatever it held, and the caller sees the change.
                dp.attr("cat_encoding_method") = nothing;
            } else if (dp.is_none()) {
                py::dict fresh;
                fresh[key] = nothing;
                dp = fresh;
            }
            py::dict kw;
            kw["data_manager"] = a.get(1);
            kw["data_params"] = dp;
            kw["n_instances"] = a.get(4);
            kw["max_memory_gb"] = a.get(5);
            kw["n_classes"] = a.get(6);
            kw["optimized_for"] = a.get(7);
            kw["chunk_size"] = a.get(8);
            kw["data_tuning_params"] = a.get(3);
            kw["coreset_params"] = a.get(10);
            kw["working_directory"] = a.get(11);
            kw["cache_dir"] = a.get(12);
            kw["node_train_function"] = a.get(13);
            kw["node_train_function_params"] = a.get(14);
            kw["node_metadata_func"] = a.get(15);
            kw["chunk_sample_ratio"] = a.get(16);
            kw["model_cls"] = py::none();
            kw["chunk_by"] = a.get(9);
            qm::builtin("super")(a.owner(), self).attr("__init__")(**kw);
            // Set after the parent constructor so that nothing it assigns can replace them. The
            // chunk_sample_ratio argument is still passed to the parent, but the attribute ends at
            // 0.0 whatever was given.
            self.attr("chunk_sample_ratio") = py::float_(0.0);
            self.attr("save_all") = py::bool_(false);
            return py::none();
        }));
    c.decorate("__init__", telemetry);

    // Reads the raw coreset of a node level, processes it, merges equal rows and converts the
    // features back to the user's form. Extra keyword arguments are accepted and not read.
    c.method(qm::Fn(
        "_get_tree_coreset",
        {P("self"), P("tree_idx").typed("int"), P("level").typed("int"), P("seq_from"), P("seq_to"),
         P("purpose").typed("str").none(), P("params").varkw()},
        [](qm::Args& a) -> py::object {
            py::handle self = a.self();
            py::object np = np_();
            py::dict kw;
            kw["tree_idx"] = a.get(1);
            kw["level"] = a.get(2);
            kw["seq_from"] = a.get(3);
            kw["seq_to"] = a.get(4);
            kw["inverse_class_weight"] = py::bool_(true);
            kw["purpose"] = a.get(5);
            py::object internal = self.attr("_get_coreset_internal")(**kw);
            py::object X = qm::item(internal, py::str("X"));
            // The mask is taken before processing, which may write other values into the missing
            // cells. isnan needs a numeric array, so X must still be in its encoded form here.
            py::object missing = np.attr("isnan")(X);
            py::dict pkw;
            pkw["ind"] = qm::item(internal, py::str("ind"));
            pkw["X"] = X;
            pkw["w"] = qm::item(internal, py::str("w"));
            pkw["sparse_threshold"] = py::int_(0);
            pkw["calc_replacements"] = py::bool_(false);
            // No row may be dropped: the mask, the props and the weights come from the unprocessed
            // coreset and are matched to the processed rows by position.
            pkw["allow_drop_rows"] = py::bool_(false);
            py::object processed = self.attr("_apply_auto_processing")(**pkw);
            py::tuple three = py::tuple(processed);
            if (py::len(three) != 3)
                qm::raise(PyExc_ValueError, qm::format("expected 3 values to unpack, got {}", py::len(three)));
            py::object first = three[0];
            py::object Xp = qm::item(first, py::str("X_processed"));
            py::object ind = qm::item(first, py::str("ind_processed"));
            py::object props = internal.attr("get")("props");
            // Returns which rows to keep and their combined weights. The same selection is applied
            // to features, indices, props and mask, so the four stay aligned with w; n_represents
            // describes the whole input and is passed on as it is.
            py::tuple two = py::tuple(qm::g("aggregate_children")(Xp, np.attr("array")(qm::item(internal, py::str("w")))));
            if (py::len(two) != 2)
                qm::raise(PyExc_ValueError, qm::format("expected 2 values to unpack, got {}", py::len(two)));
            py::object sel = two[0], w = two[1];
            Xp = qm::item(Xp, sel);
            ind = qm::item(ind, sel);
            if (!props.is_none()) props = qm::item(props, sel);
            missing = qm::item(missing, sel);
            // Puts NaN back where the input had gaps. The mask must have the same shape as Xp, so
            // processing has to keep the columns, and this has to happen before the conversion to
            // the user's form so that gaps come out as gaps.
            if (PyObject_SetItem(Xp.ptr(), missing.ptr(), py::float_(NAN).ptr()) < 0) qm::throw_pending();
            py::object Xu = self.attr("data_manager").attr("convert_encoded_data_to_user")(Xp);
            py::dict out;
            out["ind"] = ind;
            out["X"] = Xu;
            out["w"] = w;
            out["n_represents"] = qm::item(internal, py::str("n_represents"));
            out["props"] = props;
            return out;
        }));

    c.method(qm::Fn("get_coreset",
                    {P("self"), P("tree_idx").typed("int").dflt(py::int_(0)), P("level").typed("int").dflt(py::int_(0)),
                     P("seq_from").ann("Union[str, datetime]").none(), P("seq_to").ann("Union[str, datetime]").none()},
                    [](qm::Args& a) -> py::object {
                        py::handle self = a.self();
                        // Runs first, so a service without a tree stops here instead of failing
                        // deeper in the lookup.
                        self.attr("_requires_tree")();
                        py::dict kw;
                        kw["tree_idx"] = a.get(1);
                        kw["level"] = a.get(2);
                        kw["seq_from"] = a.get(3);
                        kw["seq_to"] = a.get(4);
                        kw["purpose"] = py::str("analytics");
                        return self.attr("_get_tree_coreset")(**kw);
                    })
                 .ret("dict")
                 .doc(R"(The analytics coreset of one level of one tree.

Equal rows are merged (their weights added); features come back in the user's terms, with
missing cells as NaN.

Parameters
----------
tree_idx : int, default=0
    The tree.
level : int, default=0
    0 is the root level (about `coreset_size` rows); each level below holds about twice as
    many.
seq_from, seq_to : str or datetime, default=None
    A sequence range to take the rows from.

Returns
-------
coreset : dict
    "ind" (sample indices), "X" (features), "w" (weights), "n_represents" (the input
    samples it stands for) and "props" (per-sample properties, or None).

Raises
------
RuntimeError
    When the service has no built tree.
TypeError
    When `tree_idx` or `level` is not an integer.)"));
    c.decorate("get_coreset", telemetry);

    c.method(qm::Fn("get_estimator",
                    {P("self"), P("level").ann("int").dflt(py::int_(0)), P("seq_from").ann("Any").none(),
                     P("seq_to").ann("Any").none(), P("method").ann("int").dflt(py::int_(1)),
                     P("missing_replacement").ann("Any").dflt(py::int_(-1)), P("num_seq").ann("int").dflt(py::int_(1))},
                    [](qm::Args& a) -> py::object {
                        // The types are checked before any work. These positions belong to this
                        // signature; save_estimator has num_seq at 4 and method at 5 and uses its
                        // own numbers.
                        require_int(a, 1, "level");
                        require_int(a, 4, "method");
                        require_int(a, 6, "num_seq");
                        return get_estimator_impl(a.self(), a.get(1), a.get(2), a.get(3), a.get(4), a.get(5), a.get(6));
                    })
                 .ret("np.ndarray")
                 .doc(R"(The estimator table of one coreset level.

Each row's weight becomes a frequency per sequence unit; rows above the lowest band of the
sampling method are kept (at most `MAX_SAMPLES`, the heaviest first) and described by a
fingerprint of their values and their sampling level.

Parameters
----------
level : int, default=0
    The coreset level (see `get_coreset`).
seq_from, seq_to : object, default=None
    A sequence range; its units are counted from the data's sequence granularity.
method : int, default=1
    The sampling method, a key of `SAMPLING_METHODS`; any other number uses method 1.
missing_replacement : object, default=-1
    The value written in place of missing cells before fingerprinting.
num_seq : int, default=1
    The number of sequence units the coreset covers when no range is given.

Returns
-------
table : numpy.ndarray of shape (n_rows, 2)
    Texts: the row fingerprint (32 hexadecimal digits) and the encoded sampling level.

Raises
------
RuntimeError
    When the service has no built tree.
TypeError
    When `level`, `method` or `num_seq` is not an integer.)"));
    c.decorate("get_estimator", telemetry);

    c.method(qm::Fn("save_estimator",
                    {P("self"), P("level").ann("int").dflt(py::int_(0)), P("seq_from").ann("Any").none(),
                     P("seq_to").ann("Any").none(), P("num_seq").ann("int").dflt(py::int_(1)),
                     P("method").ann("int").dflt(py::int_(1)),
                     P("estimator_path").ann("Union[str, os.PathLike]").none(),
                     P("preprocessing_data_path").ann("Union[str, os.PathLike]").none(),
                     P("gzip").ann("bool").dflt(py::bool_(true))},
                    [](qm::Args& a) -> py::object {
                        require_int(a, 1, "level");
                        require_int(a, 4, "num_seq");
                        require_int(a, 5, "method");
                        return save_estimator_impl(a.self(), a);
                    })
                 .ret("None")
                 .doc(R"(Write the estimator table and the probability table of its method to files.

Both are comma-separated text without header or index, compressed with the `gzip` program when
asked; their paths are printed.

Parameters
----------
level : int, default=0
    The coreset level (see `get_estimator`).
seq_from, seq_to : object, default=None
    A sequence range (see `get_estimator`).
num_seq : int, default=1
    The number of sequence units (see `get_estimator`).
method : int, default=1
    The sampling method of the table and of the probability table.
estimator_path : str or path, default=None
    The estimator file (its suffix becomes ".csv"); None names it "estimator_" with the
    local time in the current directory.
preprocessing_data_path : str or path, default=None
    The probability file, likewise ("preprocessing_" with the local time).
gzip : bool, default=True
    Compress both files (".gz" is added to their names).

Raises
------
RuntimeError
    When the service has no built tree.
TypeError
    When `level`, `num_seq` or `method` is not an integer.
ValueError
    When `method` is not a sampling method.
OSError
    When a file cannot be written or `gzip` fails.)"));
    c.decorate("save_estimator", telemetry);

    // Operations inherited from the base classes that make no sense without a model. Each gets a
    // stub that accepts any arguments, so the call reaches the wrapper whatever is passed.
    const char* disabled[] = {"fit", "predict", "predict_proba", "get_cleaning_samples", "auto_preprocessing",
                              "get_important_samples", "update_targets", "update_features", "set_seen_indication",
                              "explain", "grid_search", "get_hyperparameter_tuning_data", "holdout_validate",
                              "seq_dependent_validate", "cross_validate"};
    for (const char* name : disabled) {
        c.method(qm::Fn(name, {P("self"), P("args").varpos(), P("kwargs").varkw()},
                        [](qm::Args&) -> py::object { return py::none(); }));
        // The wrapper carries the behaviour, and the stub only gives it a function with the right
        // name. Without the decoration the call would quietly return None.
        c.decorate(name, qm::g("unsupported_method_in")(py::str(kClassName)));
    }
    // Comes last, once the methods, their decorations and the class attributes have all been added
    // to the builder.
    m.cls(c);
}
