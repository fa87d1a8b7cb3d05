// quilmarest.core.tree.blockfeed: the chunk layer between incoming batches and the tree.
//
// Batches are buffered, cut into chunks of `chunk_size` rows (views of the buffer's
// arrays), each chunk becomes a ChunkNode with one set of sensitivities per coreset
// flavour, and the rows left over become the buffer node.
#include "qm/qm.hpp"
#include "kernels/chunk_checks.hpp"
#include "modules/core/tree/native_sens.hpp"
#include "modules/core/tree/node_ids.hpp"

#include <algorithm>

using qm::P;

namespace {

using qm::attr_or_none;
using qm::contains;
using qm::is_instance;
using qm::item;
using qm::next_of;
using qm::set_item;
using qm::truthy;

py::object NP() { return qm::g("np"); }
py::object builtins(const char* name) { return py::module_::import("builtins").attr(name); }

bool eq(py::handle a, py::handle b) { return qm::compare(a, b, Py_EQ); }

bool gt(py::handle a, py::handle b) { return qm::compare(a, b, Py_GT); }

bool lt(py::handle a, py::handle b) { return qm::compare(a, b, Py_LT); }

// Next item of a Python iterator, or nullopt at its end.
py::object make_dataset(py::handle fields) {
    return qm::g("Dataset")(*py::reinterpret_borrow<py::object>(fields));
}

// Rows `sel` (mask, index array or slice) of one field; None stays None.
py::object take_rows(py::handle field, py::handle sel) {
    if (field.is_none()) return py::none();
    if (py::hasattr(field, "iloc")) return field.attr("iloc")[sel];
    return field[sel];
}

// The rows of `dset` in arrays of their own (fields without `copy` and None stay).
py::object copied_rows(py::handle dset) {
    py::list fields;
    for (py::handle f : dset)
        fields.append(!f.is_none() && py::hasattr(f, "copy") ? f.attr("copy")()
                                                            : py::reinterpret_borrow<py::object>(f));
    return make_dataset(fields);
}

py::object dataset_rows(py::handle dset, py::handle sel) {
    py::list fields;
    for (py::handle f : dset) fields.append(take_rows(f, sel));
    return make_dataset(fields);
}

py::object first_dim(py::handle arr) { return arr.attr("shape")[py::int_(0)]; }

// Field-wise concatenation of several row blocks; a field that is None in any block is None.
py::object concat_datasets(const std::vector<py::object>& parts) {
    size_t n_fields = py::len(parts.front());
    py::list fields;
    for (size_t i = 0; i < n_fields; ++i) {
        py::list blocks;
        bool none = false;
        for (auto& p : parts) {
            py::object f = p[py::int_(i)];
            if (f.is_none()) none = true;
            blocks.append(f);
        }
        fields.append(none ? py::object(py::none()) : qm::g("concat_rows")(blocks));
    }
    return make_dataset(fields);
}

// ---------------------------------------------------------------- exclude_removed

py::object exclude_removed(qm::Args& a) {
    py::object removed = a.get(0), indices = a.get(1), dataset = a.get(2);
    auto result = [&](py::object ind, py::object ds) -> py::object {
        if (dataset.is_none()) return ind;
        return py::make_tuple(ind, ds);
    };
    if (removed.is_none() || py::len(removed) == 0) return result(indices, dataset);
    if (py::isinstance(removed, builtins("set")) || py::isinstance(removed, builtins("frozenset")))
        removed = py::list(removed);
    py::object np = NP();
    if (!py::hasattr(indices, "shape")) indices = np.attr("asarray")(indices);
    py::object mask = qm::g("id_mask")(indices, removed).attr("__invert__")();
    // Every id removed: an empty index array of the same dtype, not the whole array.
    py::object kept = take_rows(indices, mask);
    py::object ds = dataset.is_none() ? py::object(py::none()) : dataset_rows(dataset, mask);
    return result(kept, ds);
}

// ---------------------------------------------------------------- stream pilots

// The stream pilot of a chunk layer (see `Process::feed_pilot`); of every chunk it cut and has
// not built yet, the pilot of the layer at the cut (by leaf index); of every chunk node, the
// pilot it is built with. Kept beside the objects, whose attributes are fixed, with weak keys:
// the entries go with their layer or node. A layer's entry is a dict: None -> its pilot, leaf
// index -> the pilot of that chunk's cut.
py::object pilots() {
    // Made under the GIL on first use, with no guard of a function-local static: making it runs
    // Python, which may hand the GIL to another thread, and that thread would wait on such a
    // guard holding the GIL. Of two made at once, the first kept stays.
    static PyObject* table = nullptr;
    if (table == nullptr) {
        py::object made = py::module_::import("weakref").attr("WeakKeyDictionary")();
        if (table == nullptr) table = made.release().ptr();
    }
    return py::reinterpret_borrow<py::object>(table);
}

py::object pilot_of(py::handle obj) {
    py::object got = pilots().attr("get")(obj);
    if (PyDict_Check(got.ptr())) return got.attr("get")(py::none());
    return got;
}

void set_pilot(py::handle obj, py::object pilot) {
    if (pilot.is_none() && !pilots().contains(obj)) return;
    pilots()[obj] = pilot;
}

void set_layer_pilot(py::handle layer, py::object pilot) {
    py::object entry = pilots().attr("get")(layer);
    if (!PyDict_Check(entry.ptr())) {
        if (pilot.is_none()) return;
        entry = py::dict();
        pilots()[layer] = entry;
    }
    entry[py::none()] = pilot;
}

// A chunk cut now (leaf index `index`) keeps the layer's pilot of this moment, whenever it is
// built.
void note_cut(py::handle layer, py::handle index) {
    py::object entry = pilots().attr("get")(layer);
    if (PyDict_Check(entry.ptr())) entry[index] = entry.attr("get")(py::none());
}

// The pilot of a chunk about to be built: that of its cut, else the layer's.
py::object cut_pilot(py::handle layer, py::handle index) {
    py::object entry = pilots().attr("get")(layer);
    if (!PyDict_Check(entry.ptr())) return py::none();
    py::object current = entry.attr("get")(py::none());
    if (index.is_none()) return current;
    return entry.attr("pop")(index, current);
}

// ---------------------------------------------------------------- ChunkNode

py::object node_init(qm::Args& a) {
    py::object self = a.get(0);
    self.attr("dset") = a.get(1);
    self.attr("params") = py::list(a.get(2));
    py::object node_id = a.get(3);
    if (!truthy(node_id)) node_id = nodeid::new_id();
    self.attr("node_id") = node_id;
    self.attr("tree_build_params") = a.get(4);
    self.attr("indices") = NP().attr("array")(py::list(), py::arg("dtype") = builtins("int"));
    self.attr("coresets") = py::list();
    self.attr("data_manager") = a.get(5);
    return py::none();
}

// The package's own coreset classes, whose state dictionary of arrays (`to_list` false) sets
// the same state as its list form. Found among the loaded modules: none is imported here.
bool own_coreset_class(py::handle cls) {
    static const std::pair<const char*, const char*> own[] = {
        {"quilmarest.core.coreset.kcentroid", "CoresetKMeans"},
        {"quilmarest.core.coreset.quadset", "CoresetQDA"}};
    py::dict modules = py::module_::import("sys").attr("modules");
    for (auto& [mod, name] : own) {
        if (!modules.contains(mod)) continue;
        py::object c = py::getattr(modules[mod], name, py::none());
        if (c.is(cls)) return true;
    }
    return false;
}

// The preprocessor would hand the chunk on as it is: numeric features only, X a 2-d float
// array with one feature name per column (or no names), and (when `scan`) no missing value.
// The scan runs without the GIL.
bool chunk_needs_no_preprocessing(py::handle dset, py::handle dm, bool scan) {
    py::object dpi = dm.attr("data_params_internal");
    if (truthy(dpi.attr("categorical_features_")) || truthy(dpi.attr("array_features_")))
        return false;
    py::object X = dset.attr("X");
    if (!py::isinstance<py::array>(X)) return false;
    py::array arr = py::reinterpret_borrow<py::array>(X);
    const long item = static_cast<long>(arr.itemsize());
    if (arr.ndim() != 2 || arr.dtype().kind() != 'f' || (item != 4 && item != 8)) return false;
    const size_t names = py::len(dm.attr("data_params").attr("features"));
    if (names != 0 && names != static_cast<size_t>(arr.shape(1))) return false;
    if (arr.strides(0) % item != 0 || arr.strides(1) % item != 0) return false;
    if (!scan) return true;
    qk::NonFinite found;
    qm::without_gil([&] {
        found = item == 8 ? qk::scan_nonfinite(static_cast<const double*>(arr.data()), arr.shape(0),
                                               arr.shape(1), arr.strides(0) / item,
                                               arr.strides(1) / item)
                          : qk::scan_nonfinite(static_cast<const float*>(arr.data()), arr.shape(0),
                                               arr.shape(1), arr.strides(0) / item,
                                               arr.strides(1) / item);
    });
    return !found.has_nan && found.inf_row < 0;
}

py::object node_build(qm::Args& a) {
    py::object self = a.get(0);
    py::object dm = self.attr("data_manager");
    py::list params = self.attr("params");
    for (py::handle cor_params : params) {
        py::object cparams = cor_params.attr("coreset_params");
        if (!truthy(cparams)) cparams = py::dict();
        py::object coreset_cls = cor_params.attr("coreset_cls");
        const bool own = own_coreset_class(coreset_cls);
        py::object coreset = coreset_cls(**py::dict(cparams));
        // A chunk may hold fewer rows than the coreset's clusters (the buffer, a short chunk
        // of a group, a tiny chunk size): safe mode lowers the cluster count to the rows.
        coreset.attr("safe_mode") = py::bool_(true);
        py::object raw = cor_params.attr("coreset_params");
        py::object dset = self.attr("dset");
        py::object pilot = pilot_of(self);
        if (!pilot.is_none() && py::hasattr(coreset, "use_pilot"))
            coreset.attr("use_pilot")(pilot, dset);
        // Clean numeric rows: the preprocessor's work is the identity, and the state is kept
        // as arrays rather than lists. Lightweight k-means sensitivities are computed here,
        // with the check for missing values, in one native pass.
        auto lightweight = nsens::lightweight_per_feature(coreset_cls, raw);
        bool clean = false, native = false;
        if (lightweight && chunk_needs_no_preprocessing(dset, dm, false))
            native = clean = nsens::set_lightweight_sensitivities(
                coreset, dset.attr("X"), dset.attr("sample_weight"), *lightweight);
        if (!clean && own && chunk_needs_no_preprocessing(dset, dm, true)) {
            clean = true;
            coreset.attr("compute_sensitivities")(py::arg("X") = dset.attr("X"),
                                                  py::arg("y") = dset.attr("y"),
                                                  py::arg("w") = dset.attr("sample_weight"));
        }
        if (clean) {
            py::object state = coreset.attr("to_dict")(py::arg("with_important") = true,
                                                       py::arg("use_keep_selected_only") = false,
                                                       py::arg("to_list") = false);
            py::object record = qm::g("ChunkSensitivities")(
                py::arg("coreset") = state, py::arg("params") = cor_params,
                py::arg("removed_rows") = NP().attr("zeros")(0, py::arg("dtype") = "int64"),
                py::arg("n_features") = dset.attr("X").attr("shape")[py::int_(1)]);
            // The tree's leaf creation takes the rows as they are, too, and (with a seed or
            // none, so that the generator is the coreset's own) this coreset object.
            record.attr("_rows_as_given") = py::bool_(true);
            py::object rs = coreset.attr("random_state");
            const bool seed = (PyLong_Check(rs.ptr()) && !PyBool_Check(rs.ptr())) ||
                              is_instance(rs, NP().attr("integer"));
            if (native && (rs.is_none() || seed))
                record.attr("_coreset") = coreset;
            self.attr("coresets").attr("append")(record);
            continue;
        }
        py::object cat_encoding_config = dm.attr("cat_encoding_config_clear")();
        py::object class_weights = py::none();
        if (truthy(raw)) class_weights = raw.attr("get")("class_weight");
        py::object dpi = dm.attr("data_params_internal");
        py::object dp = dm.attr("data_params");
        py::list feature_names;
        for (py::handle f : dp.attr("features")) feature_names.append(f.attr("name"));
        py::object dap = qm::g("DataAutoProcessor")(
            py::arg("X") = dset.attr("X"), py::arg("y") = dset.attr("y"),
            py::arg("weight") = dset.attr("sample_weight"), py::arg("ind") = dset.attr("ind"),
            py::arg("props") = dset.attr("props"),
            py::arg("categorical_features") = dpi.attr("categorical_features_"),
            py::arg("array_features") = dpi.attr("array_features_"),
            py::arg("feature_names") = feature_names,
            py::arg("cat_encoding_config") = cat_encoding_config,
            py::arg("array_encoding_config") = dm.attr("array_encoding_config")(),
            py::arg("missing_replacement") = dpi.attr("aggregated_missing_replacements"),
            py::arg("drop_rows_below") = dp.attr("drop_rows_below"),
            py::arg("drop_cols_above") = dp.attr("drop_cols_above"),
            py::arg("class_weights") = class_weights);
        // the chunk's leaf encodes the same matrix again: it takes this encoding
        dap.attr("_keep_encoding") = py::bool_(true);
        py::object X_processed =
            dap.attr("handle_missing_and_feature_encoding")(py::arg("sparse_threshold") = 0.01);
        py::object kept = dset.attr("_replace")(
            py::arg("X") = dap.attr("X"), py::arg("y") = dap.attr("y"),
            py::arg("sample_weight") = dap.attr("weight"), py::arg("ind") = dap.attr("ind"),
            py::arg("props") = dap.attr("props"));
        // Raw rows kept for the data manager lose the rows preprocessing dropped too.
        py::object dropped = dap.attr("removed_rows");
        if (py::len(dropped) > 0)
            for (const char* raw : {"orig", "orig_target"}) {
                py::object field = kept.attr(raw);
                if (field.is_none()) continue;
                py::dict kw;
                kw[raw] = NP().attr("delete")(NP().attr("asarray")(field), dropped,
                                              py::arg("axis") = 0);
                kept = kept.attr("_replace")(**kw);
            }
        self.attr("dset") = kept;
        py::tuple arrays = py::tuple(dap.attr("get_processed_arrays")());
        if (arrays.size() != 3)
            qm::raise(PyExc_ValueError,
                      arrays.size() > 3
                          ? "too many values to unpack (expected 3)"
                          : "not enough values to unpack (expected 3, got " +
                                std::to_string(arrays.size()) + ")");
        coreset.attr("compute_sensitivities")(py::arg("X") = X_processed, py::arg("y") = arrays[0],
                                              py::arg("w") = arrays[1]);
        // The state's arrays as they are (no lists of numbers): it lives only in memory.
        py::object state = coreset.attr("to_dict")(py::arg("with_important") = true,
                                                   py::arg("use_keep_selected_only") = false,
                                                   py::arg("to_list") = false);
        self.attr("coresets").attr("append")(qm::g("ChunkSensitivities")(
                py::arg("coreset") = state, py::arg("params") = cor_params,
                py::arg("removed_rows") = dap.attr("removed_rows"),
                py::arg("n_features") = py::len(dap.attr("feature_names"))));
    }
    return self;
}

void build_chunk_node(qm::Module& m) {
    qm::ClassBuilder c("ChunkNode");
    c.doc("One chunk of samples on its way to becoming a tree leaf.");
    c.method(qm::Fn("__init__",
                    {P("self"), P("dset").ann("Dataset"),
                     P("params").ann("Iterable[ChunkSensitivitiesParams]"),
                     P("node_id").ann("Optional[str]").none(),
                     P("tree_build_params").typed("dict").none(),
                     P("data_manager").ann("DataManagerT").none()},
                    node_init));
    c.method(qm::Fn("is_empty", {P("self")}, [](qm::Args& a) -> py::object {
                 return py::bool_(py::len(a.self().attr("dset").attr("X")) == 0);
             }).ret("bool"));
    c.method(qm::Fn("is_buffer", {P("self")}, [](qm::Args& a) -> py::object {
                 return py::bool_(eq(a.self().attr("node_id"), qm::g("BUFFER_NODE_ID")));
             }).ret("bool"));
    c.method(qm::Fn("build", {P("self")}, node_build).ret("ChunkNode"));
    c.method(qm::Fn("save",
                    {P("self"), P("data_manager").ann("DataManagerT"),
                     P("save_all").ann("bool").dflt(py::bool_(false))},
                    [](qm::Args& a) -> py::object {
                        py::object self = a.get(0);
                        py::object ids =
                            truthy(a[2]) ? py::object(py::none()) : self.attr("indices");
                        py::object node_id = self.attr("node_id");
                        a.get(1).attr("save_selected_samples_async")(
                            self.attr("dset"), ids, node_id,
                            py::arg("is_buffer") = eq(node_id, qm::g("BUFFER_NODE_ID")));
                        return py::none();
                    })
                 .ret("None"));
    c.method(qm::Fn("add_indices", {P("self"), P("indices").ann("np.ndarray")},
                    [](qm::Args& a) -> py::object {
                        py::object self = a.get(0);
                        py::object old = self.attr("indices");
                        if (old.is_none())
                            self.attr("indices") = a.get(1);
                        else
                            self.attr("indices") =
                                NP().attr("concatenate")(py::make_tuple(old, a.get(1)));
                        return py::none();
                    })
                 .ret("None"));
    m.cls(c);
}

// ---------------------------------------------------------------- ChunkLayer: buffer

bool layer_has_buffer(py::handle self) {
    py::object buffer = self.attr("buffer");
    if (buffer.is_none()) return false;
    py::object X = buffer[py::int_(1)];
    if (X.is_none()) return false;
    return gt(first_dim(X), py::int_(0));
}

py::object layer_init(qm::Args& a) {
    py::object self = a.get(0);
    self.attr("build_params") = py::none();
    self.attr("chunk_coreset_params") = a.get(2);
    self.attr("buffer") = py::none();
    self.attr("chunk_size") = a.get(3);
    self.attr("data_manager") = a.get(1);
    self.attr("parent") = a.get(4);
    self.attr("chunk_index") = a.is_none(5) ? py::object(py::int_(0)) : a.get(5);
    return py::none();
}

py::object layer_get_buffer(qm::Args& a) {
    py::object self = a.get(0);
    if (!truthy(self.attr("has_buffer")())) return py::none();
    py::object buffer = self.attr("buffer");
    py::object removed = self.attr("data_manager").attr("get_removed")();
    py::object r = qm::g("exclude_removed")(removed, buffer.attr("ind"), buffer);
    return r[py::int_(1)];
}

py::object layer_set_buffer(qm::Args& a) {
    py::object buffer = a.get(1);
    a.self().attr("buffer") = buffer.is_none() ? py::object(py::none()) : make_dataset(buffer);
    return py::none();
}

py::object layer_consistent_weight(qm::Args& a) {
    py::object self = a.get(0), dataset = a.get(1);
    py::object buffer = self.attr("buffer");
    py::object bw = buffer.attr("sample_weight"), dw = dataset.attr("sample_weight");
    py::object np = NP();
    if (!dw.is_none() && bw.is_none()) {
        py::object ones = np.attr("ones")(first_dim(buffer.attr("X")),
                                          py::arg("dtype") = np.attr("asarray")(dw).attr("dtype"));
        self.attr("buffer") = buffer.attr("_replace")(py::arg("sample_weight") = ones);
        return dataset;
    }
    if (dw.is_none() && !bw.is_none()) {
        py::object ones = np.attr("ones")(first_dim(dataset.attr("X")),
                                          py::arg("dtype") = np.attr("asarray")(bw).attr("dtype"));
        return dataset.attr("_replace")(py::arg("sample_weight") = ones);
    }
    return dataset;
}

py::object layer_add_to_buffer(qm::Args& a) {
    py::object self = a.get(0), dataset = a.get(1);
    py::list fields;
    if (truthy(self.attr("has_buffer")())) {
        dataset = self.attr("_make_consistent_sample_weight")(dataset);
        py::object buffer = self.attr("buffer");
        // integers stay exact where the classes' type went between int64 and uint64
        py::object concatenate = qm::g("concat_rows");
        py::object pairs = builtins("zip")(buffer, dataset);
        for (py::handle pair : pairs) {
            py::object b = pair[py::int_(0)], d = pair[py::int_(1)];
            fields.append(d.is_none() ? b : concatenate(py::make_tuple(b, d)));
        }
    } else {
        for (py::handle f : dataset) fields.append(f);
    }
    self.attr("buffer") = make_dataset(fields);
    self.attr("parent").attr("update_build_params")();
    return py::none();
}

py::object layer_remove_from_buffer(qm::Args& a) {
    py::object self = a.get(0);
    if (!truthy(self.attr("has_buffer")())) return py::none();
    py::object buffer = self.attr("buffer");
    py::object r = qm::g("exclude_removed")(a.get(1), buffer.attr("ind"), buffer);
    self.attr("set_buffer")(r[py::int_(1)]);
    return py::none();
}

py::object layer_buffer_size(qm::Args& a) {
    py::object self = a.get(0);
    if (!truthy(self.attr("has_buffer")())) return py::int_(0);
    return first_dim(self.attr("buffer")[py::int_(1)]);
}

py::object layer_create_buffer_node(qm::Args& a) {
    py::object self = a.get(0), cb = a.get(1);
    if (!truthy(self.attr("has_buffer")())) return py::none();
    py::object dset = make_dataset(self.attr("buffer"));
    py::object node = self.attr("_create_node")(dset, qm::g("BUFFER_NODE_ID"));
    if (truthy(cb)) cb(node, py::none());
    return node;
}

py::object layer_update_buffer(qm::Args& a) {
    py::object self = a.get(0);
    if (!truthy(self.attr("has_buffer")())) return py::none();
    py::object buffer = self.attr("buffer");
    py::object aligned = qm::g("align_arrays_by_key")(py::make_tuple(buffer.attr("ind")),
                                                       py::make_tuple(a.get(1), a.get(2), a.get(3)));
    py::object arrays = aligned[py::int_(1)];
    py::object indices = arrays[py::int_(0)], X = arrays[py::int_(1)], y = arrays[py::int_(2)];
    py::object mask = qm::g("id_mask")(buffer.attr("ind"), indices);
    if (!y.is_none()) buffer.attr("y").attr("__setitem__")(mask, y);
    if (!X.is_none()) buffer.attr("X").attr("__setitem__")(mask, X);
    return py::none();
}

py::object layer_filter_out_samples(qm::Args& a) {
    py::object self = a.get(0), filter_function = a.get(1), node_ids = a.get(2);
    bool with_buffer = truthy(a[3]) && truthy(self.attr("has_buffer")());
    py::object dm = self.attr("data_manager");
    py::list parts;
    py::object ind_dtype = py::none();
    auto run = [&](py::handle ds) {
        py::object ind = ds.attr("ind");
        if (!ind.is_none()) ind_dtype = NP().attr("asarray")(ind).attr("dtype");
        py::object r = filter_function(ind, ds.attr("X"), ds.attr("y"), ds.attr("props"));
        if (py::len(r) == 0) return;
        parts.append(NP().attr("asarray")(r));
    };
    for (py::handle node_id : node_ids) {
        py::list one;
        one.append(node_id);
        py::object ds = dm.attr("get_by_nodes")(one, py::arg("with_props") = true);
        run(ds);
    }
    if (with_buffer) run(self.attr("buffer"));
    // The selected ids keep their own dtype (integer ids stay integers).
    if (parts.size() > 0) return NP().attr("concatenate")(parts);
    if (!ind_dtype.is_none()) return NP().attr("array")(py::list(), py::arg("dtype") = ind_dtype);
    return NP().attr("array")(py::list());
}

// ---------------------------------------------------------------- ChunkLayer: chunks in flight
//
// On the parallel road every queued chunk is kept, until its leaf task has handed the node on,
// in the layer's `_inflight` map: leaf index -> [chunk, state, error], state being "queued",
// "running", "failed" or "cancelled". A chunk taken back into the buffer leaves the map, and
// its task, if it
// still runs later, does nothing.

py::dict inflight_map(py::handle layer) {
    py::dict d = layer.attr("__dict__");
    PyObject* m = PyDict_SetDefault(d.ptr(), py::str("_inflight").ptr(), py::dict().ptr());
    if (!m) qm::throw_pending();
    return py::reinterpret_borrow<py::dict>(m);
}

// Puts the rows of the chunks in flight that will not be built (failed, or not started) back
// in front of the buffer, in chunk order, and returns the error of the first failed chunk (or
// None). Nothing is taken back while a chunk is being built, nor when none failed, unless
// `all` asks for every chunk left (once no task of the layer can run any more).
py::object restore_chunks(py::handle self, bool all) {
    py::dict inflight = inflight_map(self);
    std::vector<std::pair<long, py::object>> entries;
    bool running = false;
    py::object first_error = py::none();
    long first_failed = -1;
    for (auto kv : inflight) {
        long index = kv.first.cast<long>();
        py::list entry = py::reinterpret_borrow<py::list>(kv.second);
        std::string state = py::str(entry[1]);
        if (state == "running") running = true;
        if (state == "failed" && (first_failed < 0 || index < first_failed)) {
            first_failed = index;
            first_error = entry[2];
        }
        entries.emplace_back(index, py::reinterpret_borrow<py::object>(entry));
    }
    if (entries.empty() || (!all && (first_failed < 0 || running))) return first_error;
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<py::object> parts;
    for (auto& [index, entry] : entries) {
        if (py::str(entry[py::int_(1)]).cast<std::string>() == "running") continue;
        parts.push_back(entry[py::int_(0)]);
        PyDict_DelItem(inflight.ptr(), py::int_(index).ptr());
    }
    if (!parts.empty()) {
        if (layer_has_buffer(self)) parts.push_back(self.attr("buffer"));
        self.attr("buffer") =
            parts.size() == 1 ? make_dataset(parts.front()) : concat_datasets(parts);
    }
    return first_error;
}

// Chunks in flight whose task has not started will not be built: their tasks, when they
// come, do nothing, and their rows wait in the map for `_restore_unfinished_chunks`.
py::object layer_cancel_queued_chunks(qm::Args& a) {
    py::dict inflight = inflight_map(a.self());
    for (auto kv : inflight) {
        py::list entry = py::reinterpret_borrow<py::list>(kv.second);
        if (std::string(py::str(entry[1])) == "queued") entry[1] = py::str("cancelled");
    }
    return py::none();
}

// After a failed parallel chunk: its rows and those of the chunks not started go back to the
// buffer and the failure is raised. Nothing happens when no chunk failed.
py::object layer_restore_failed_chunks(qm::Args& a) {
    py::object err = restore_chunks(a.self(), false);
    if (!err.is_none()) qm::raise_obj(err);
    return py::none();
}

// Once no leaf task of the layer runs any more: every chunk left in flight goes back to the
// buffer; returns the first failure (or None) without raising it.
py::object layer_restore_unfinished_chunks(qm::Args& a) { return restore_chunks(a.self(), true); }

// A chunk whose node was built but did not become a leaf goes back in front of the buffer.
py::object layer_return_chunk(qm::Args& a) {
    py::object self = a.get(0);
    py::object chunk = a.get(1);
    if (layer_has_buffer(self))
        self.attr("buffer") = concat_datasets({chunk, self.attr("buffer")});
    else
        self.attr("buffer") = make_dataset(chunk);
    return py::none();
}

// ---------------------------------------------------------------- ChunkLayer: batch checks

// Entry `i` of an id array as a plain Python value.
py::object item_at(py::handle ids, long i) {
    return item(NP().attr("asarray")(ids), py::int_(i)).attr("tolist")();
}

long rows_of(py::handle field) {
    if (py::hasattr(field, "shape")) {
        py::tuple shape = py::tuple(field.attr("shape"));
        if (shape.size() > 0) return shape[0].cast<long>();
    }
    return static_cast<long>(py::len(field));
}

// A batch is refused, before it reaches the buffer, when a field does not hold one entry per
// row of X or when a feature value is infinite (missing values, NaN, are the preprocessor's).
void check_batch(py::handle ds) {
    py::object X = ds.attr("X");
    if (X.is_none()) qm::raise(PyExc_ValueError, "A batch needs its features: `X` is None");
    const long n = rows_of(X);
    py::tuple names = py::tuple(ds.attr("_fields"));
    size_t i = 0;
    for (py::handle f : ds) {
        std::string name = i < names.size() ? std::string(py::str(names[i])) : "field";
        ++i;
        if (f.is_none() || name == "X") continue;
        const long m = rows_of(f);
        if (m != n)
            qm::raise(PyExc_ValueError,
                      "`" + name + "` holds " + std::to_string(m) + " entries for the " +
                          std::to_string(n) + " rows of `X`: every field of a batch needs one "
                          "entry per row");
    }
    if (!py::isinstance<py::array>(X)) return;
    py::array arr = py::reinterpret_borrow<py::array>(X);
    const char kind = arr.dtype().kind();
    const long item = static_cast<long>(arr.itemsize());
    if (kind != 'f' || (item != 4 && item != 8) || arr.ndim() < 1 || arr.ndim() > 2) return;
    const int64_t rows = arr.ndim() > 0 ? arr.shape(0) : 0;
    const int64_t cols = arr.ndim() == 2 ? arr.shape(1) : 1;
    const int64_t rs = arr.strides(0) / item;
    const int64_t cs = arr.ndim() == 2 ? arr.strides(1) / item : 1;
    if (arr.strides(0) % item != 0 || (arr.ndim() == 2 && arr.strides(1) % item != 0)) return;
    qk::NonFinite found;
    qm::without_gil([&] {
        found = item == 8 ? qk::scan_nonfinite(static_cast<const double*>(arr.data()), rows, cols,
                                               rs, cs)
                          : qk::scan_nonfinite(static_cast<const float*>(arr.data()), rows, cols,
                                               rs, cs);
    });
    if (found.inf_row < 0) return;
    std::string where = "row " + std::to_string(found.inf_row) + ", column " +
                        std::to_string(found.inf_col);
    py::object ind = ds.attr("ind");
    if (!ind.is_none()) where += ", sample id " + qm::repr(item_at(ind, found.inf_row));
    qm::raise(PyExc_ValueError, "`X` holds an infinite value (" + where +
                                    " of the batch): features must be finite numbers, NaN "
                                    "marking a missing value");
}

// ---------------------------------------------------------------- ChunkLayer: processing

py::object layer_create_node(qm::Args& a) {
    py::object self = a.get(0), dset = a.get(1), node_id = a.get(2), leaf = a.get(3);
    py::object clock = qm::g("time").attr("time");
    py::object t0 = clock();
    py::object node = qm::g("ChunkNode")(py::arg("dset") = dset,
                                         py::arg("params") = self.attr("chunk_coreset_params"),
                                         py::arg("node_id") = node_id,
                                         py::arg("data_manager") = self.attr("data_manager"));
    set_pilot(node, cut_pilot(self, leaf));
    node.attr("build")();
    py::object took = clock() - t0;
    py::object verbose = self.attr("data_manager").attr("verbose");
    if (gt(verbose, py::int_(0)) && !leaf.is_none())
        self.attr("_print_progress")(took, leaf);
    return node;
}

py::object layer_rebuild_node(qm::Args& a) {
    py::object self = a.get(0);
    return qm::g("ChunkNode")(py::arg("dset") = a.get(1),
                              py::arg("params") = self.attr("chunk_coreset_params"),
                              py::arg("node_id") = a.get(2),
                              py::arg("data_manager") = self.attr("data_manager"))
        .attr("build")();
}

py::object layer_print_progress(qm::Args& a) {
    py::object self = a.get(0), took = a.get(1), leaf = a.get(2);
    py::object time = qm::g("time");
    py::object stamp = time.attr("strftime")("%Y-%m-%d %H:%M:%S", time.attr("localtime")());
    py::object number = leaf + py::int_(1);
    std::string total;
    py::object n_instances = self.attr("data_manager").attr("n_instances");
    py::object bp = self.attr("build_params");
    py::object cs = py::int_(0);
    if (!bp.is_none()) cs = bp.attr("get")("chunk_size", 0);
    if (cs.is_none()) cs = py::int_(0);
    if (!n_instances.is_none() && gt(cs, py::int_(0))) {
        py::object n = n_instances.attr("__floordiv__")(cs);
        if (!gt(number, n)) total = " out of " + qm::str(n) + " chunks";
    }
    py::object duration = qm::g("colored")(
        qm::format("(chunk was built in {:.3f} seconds)", took), "yellow");
    qm::print(qm::str(stamp) + " Completed chunk #" + qm::str(number) + total + ", " +
              qm::str(duration));
    return py::none();
}

// Cuts chunks from the front of the buffer, one per item asked for.
class GetFromBuffer : public qm::GenBody {
public:
    GetFromBuffer(py::object layer, py::object cb) : layer_(std::move(layer)), cb_(std::move(cb)) {}

    std::optional<py::object> resume(py::handle) override {
        if (done_) return std::nullopt;
        if (!started_) {
            started_ = true;
            py::object cs = layer_.attr("chunk_size");
            bool zero = eq(cs, py::int_(0));
            if (!zero && !truthy(qm::g("utils").attr("is_simple_chunk_size")(cs))) return finish();
            whole_ = zero;
            dtype_ = py::str("float32");
            // Without chunk parameters to read it from, float32 stays.
            qm::python_error([&] {
                py::object first = layer_.attr("chunk_coreset_params")[py::int_(0)];
                py::object cp = first.attr("coreset_params");
                dtype_ = cp.contains("dtype") ? py::object(cp["dtype"]) : py::str("float32");
            });
        }
        if (!truthy(layer_.attr("has_buffer")())) return finish();
        py::object buffer = layer_.attr("buffer");
        py::object chunk, rest;
        if (whole_) {
            chunk = buffer;
            rest = py::none();
        } else {
            py::object cs = layer_.attr("chunk_size");
            if (!truthy(qm::g("utils").attr("is_simple_chunk_size")(cs))) return finish();
            if (lt(first_dim(buffer.attr("X")), cs)) return finish();
            chunk = dataset_rows(buffer, builtins("slice")(py::none(), cs));
            rest = dataset_rows(buffer, builtins("slice")(cs, py::none()));
            // Rows left short of a chunk wait in the buffer as their own copy: a view would
            // keep the whole batch they came in alive (also an empty one, after the stream).
            if (lt(first_dim(rest.attr("X")), cs)) rest = copied_rows(rest);
        }
        py::object dm = layer_.attr("data_manager");
        py::object n_jobs = dm.attr("n_jobs");
        py::object index = layer_.attr("chunk_index");
        // as the tree's build road: no worker threads once the interpreter is ending
        if (!n_jobs.is_none() && gt(n_jobs, py::int_(1)) && nsens::pool_may_start()) {
            layer_.attr("buffer") = rest;
            queue(chunk, index);
            layer_.attr("chunk_index") = index + py::int_(1);
            return py::object(py::none());
        }
        py::object node = layer_.attr("_create_node")(chunk, py::arg("leaf_node_index") = index);
        // The rows leave the buffer only once their node is built.
        layer_.attr("buffer") = rest;
        if (!cb_.is_none()) cb_(node, py::none());
        layer_.attr("chunk_index") = index + py::int_(1);
        return node;
    }

private:
    std::optional<py::object> finish() {
        done_ = true;
        return std::nullopt;
    }

    void queue(py::object chunk, py::object index) {
        if (!task_) make_tasks();
        py::dict inflight = inflight_map(layer_);
        py::list entry;
        entry.append(chunk);
        entry.append(py::str("queued"));
        entry.append(py::none());
        inflight[index] = entry;
        try {
            note_cut(layer_, index);
            qm::g("ThreadPoolManager")().attr("add_to_queue")(task_, ready_, 0, chunk, index);
        } catch (qm::ThreadEnd&) {
            throw;
        } catch (...) {
            PyDict_DelItem(inflight.ptr(), index.ptr());
            throw;
        }
    }

    // The leaf task and its readiness test, made once per call of `_get_from_buffer`.
    void make_tasks() {
        py::object layer = layer_, cb = cb_, dtype = dtype_;
        py::dict inflight = inflight_map(layer_);
        const std::string where = "ChunkLayer._get_from_buffer.<locals>.";
        task_ =
            qm::Fn("_create_leaf_node", {P("buff"), P("leaf_node_index")},
                   [layer, cb, inflight](qm::Args& a) -> py::object {
                       // A chunk taken back into the buffer (it left the map) or cancelled
                       // is not built any more: its rows wait in the buffer.
                       PyObject* found = PyDict_GetItemWithError(inflight.ptr(), a[1].ptr());
                       if (!found) {
                           if (PyErr_Occurred()) qm::throw_pending();
                           return py::none();
                       }
                       py::list entry = py::reinterpret_borrow<py::list>(found);
                       if (std::string(py::str(entry[1])) != "queued") return py::none();
                       entry[1] = py::str("running");
                       qm::on_python_error(
                           [&] {
                               py::object node = layer.attr("_create_node")(
                                   a.get(0), py::arg("leaf_node_index") = a.get(1));
                               if (!cb.is_none()) cb(node, a.get(1));
                           },
                           [&](py::handle error) {
                               // Kept with its error so its rows can go back to the buffer.
                               entry[1] = py::str("failed");
                               entry[2] = error;
                           });
                       PyDict_DelItem(inflight.ptr(), a[1].ptr());
                       return py::none();
                   })
                .qualname(where + "_create_leaf_node")
                .make();
        ready_ =
            qm::Fn("_check_memory_available", {P("buff"), P("leaf_node_index")},
                   [dtype](qm::Args& a) -> py::object {
                       py::object X = a.get(0).attr("X");
                       py::object shape = X.attr("shape");
                       py::object n = qm::g("evaluate_max_batch_size")(
                           py::arg("n_features") = shape[py::int_(1)],
                           py::arg("available") = true, py::arg("dtype") = dtype);
                       if (lt(n, shape[py::int_(0)]))
                           return py::bool_(!truthy(qm::g("ThreadPoolManager")().attr(
                               "has_running_tasks")()));
                       return py::bool_(true);
                   })
                .qualname(where + "_check_memory_available")
                .make();
    }

    void drop() override { qm::let_go(layer_, cb_, dtype_, task_, ready_); }

    py::object layer_, cb_, dtype_, task_, ready_;
    bool started_ = false, done_ = false, whole_ = false;
};

// The lazy stream of chunk nodes of `process`.
class Process : public qm::GenBody {
public:
    Process(py::object layer, py::object dsets, bool create_buffer, bool is_classification,
            py::object cb)
        : layer_(std::move(layer)),
          dsets_(std::move(dsets)),
          cb_(std::move(cb)),
          create_buffer_(create_buffer),
          is_classification_(is_classification) {}

    std::optional<py::object> resume(py::handle) override {
        for (;;) {
            switch (phase_) {
                case Phase::Chunks: {
                    auto item = next_of(sub_);
                    if (item) return item;
                    sub_ = py::none();
                    phase_ = Phase::Batches;
                    break;
                }
                case Phase::Batches: {
                    if (!it_) {
                        it_ = py::iter(dsets_);
                        targets_ = NP().attr("array")(py::list());
                    }
                    layer_.attr("_restore_failed_chunks")();
                    auto batch = next_of(it_);
                    if (!batch) {
                        phase_ = Phase::Tail;
                        break;
                    }
                    take(*batch);
                    sub_ = layer_.attr("_get_from_buffer")(cb_);
                    phase_ = Phase::Chunks;
                    break;
                }
                case Phase::Tail:
                    phase_ = Phase::Done;
                    layer_.attr("_restore_failed_chunks")();
                    if (create_buffer_ && truthy(layer_.attr("has_buffer")()))
                        return layer_.attr("create_buffer_node")(cb_);
                    return std::nullopt;
                case Phase::Done:
                    return std::nullopt;
            }
        }
    }

    void close() override {
        if (sub_ && !sub_.is_none() && py::hasattr(sub_, "close")) sub_.attr("close")();
    }

private:
    void take(py::handle batch) {
        py::object np = NP();
        py::object ds = make_dataset(batch);
        check_batch(ds);
        py::object y = ds.attr("y");
        if (!y.is_none() && is_classification_) {
            py::object all = py::len(targets_) == 0
                                 ? np.attr("asarray")(y)
                                 : qm::g("concat_rows")(py::make_tuple(targets_, y));
            targets_ = qm::g("unique")(qm::g("filter_missing_and_inf")(all));
        }
        for (py::handle f : ds) {
            if (f.is_none()) continue;
            py::object arr = (py::hasattr(f, "size") && py::hasattr(f, "itemsize"))
                                 ? py::reinterpret_borrow<py::object>(f)
                                 : np.attr("asarray")(f);
            size_bytes_ = size_bytes_ + arr.attr("size") * arr.attr("itemsize");
        }
        py::object shape = ds.attr("X").attr("shape");
        n_features_ = py::len(shape) > 1 ? py::object(shape[py::int_(1)]) : py::object(py::int_(1));
        py::object orig = ds.attr("orig");
        if (!orig.is_none()) n_features_orig_ = orig.attr("shape")[py::int_(1)];
        n_samples_ = n_samples_ + py::int_(py::len(ds.attr("ind")));
        feed_pilot(ds);
        layer_.attr("_add_to_buffer")(ds);
        py::dict bp;
        bp["number_of_features"] = n_features_;
        bp["number_of_features_orig"] = n_features_orig_;
        bp["number_of_samples"] = n_samples_;
        bp["chunk_size"] = layer_.attr("chunk_size");
        bp["targets_unique_count"] = py::int_(is_classification_ ? py::len(targets_) : 0);
        bp["size_bytes"] = size_bytes_;
        bp["size_MB"] = py::str(size_bytes_.attr("__truediv__")(1048576));
        layer_.attr("build_params") = bp;
    }

    // A coreset class whose sensitivities learn from the whole stream (`stream_pilot`) sees
    // every batch before it is cut into chunks; the chunks cut from then on take that pilot.
    void feed_pilot(py::handle ds) {
        py::list params = layer_.attr("chunk_coreset_params");
        if (py::len(params) == 0) return;
        py::object first = params[0];
        py::object hook = py::getattr(first.attr("coreset_cls"), "stream_pilot", py::none());
        if (hook.is_none()) return;
        set_layer_pilot(layer_, hook(pilot_of(layer_), ds, first.attr("coreset_params"),
                                     layer_.attr("data_manager")));
    }

    void drop() override {
        qm::let_go(sub_, it_, layer_, dsets_, cb_, targets_, size_bytes_, n_features_orig_,
                   n_samples_, n_features_);
    }

    enum class Phase { Batches, Chunks, Tail, Done };
    py::object layer_, dsets_, cb_;
    bool create_buffer_, is_classification_;
    Phase phase_ = Phase::Batches;
    py::object it_, sub_ = py::none();
    py::object targets_ = py::none();
    py::object size_bytes_ = py::int_(0), n_features_orig_ = py::int_(0),
               n_samples_ = py::int_(0), n_features_ = py::int_(0);
};

class Rebuild : public qm::GenBody {
public:
    Rebuild(py::object layer, py::object ids) : layer_(std::move(layer)), ids_(std::move(ids)) {}
    std::optional<py::object> resume(py::handle) override {
        if (!it_) it_ = py::iter(ids_);
        auto id = next_of(it_);
        if (!id) return std::nullopt;
        py::object data;
        if (eq(*id, qm::g("BUFFER_NODE_ID"))) {
            data = layer_.attr("get_buffer")();
            if (data.is_none()) qm::raise(PyExc_ValueError, "the buffer holds no rows to rebuild");
        } else {
            py::list one;
            one.append(*id);
            data = layer_.attr("data_manager").attr("get_by_nodes")(one);
        }
        return layer_.attr("_rebuild_node")(data, *id);
    }

    void drop() override { qm::let_go(it_, ids_, layer_); }

private:
    py::object layer_, ids_, it_;
};

void build_chunk_layer(qm::Module& m) {
    qm::ClassBuilder c("ChunkLayer");
    c.doc("Buffers incoming batches, cuts them into chunks and builds their chunk nodes.");
    c.method(qm::Fn("__init__",
                    {P("self"), P("data_manager").ann("DataManagerT"),
                     P("chunk_coreset_params").ann("List[ChunkSensitivitiesParams]").none(),
                     P("chunk_size").typed("int").none(), P("parent").none(),
                     P("chunk_index").typed("int").none()},
                    layer_init));
    c.method(qm::Fn("has_buffer", {P("self")}, [](qm::Args& a) -> py::object {
                 return py::bool_(layer_has_buffer(a.self()));
             }).ret("bool"));
    c.method(qm::Fn("get_buffer", {P("self")}, layer_get_buffer).ret("Optional[Dataset]"));
    c.method(qm::Fn("set_buffer",
                    {P("self"), P("buffer").ann("Union[List, Tuple, None]").none()},
                    layer_set_buffer));
    c.method(qm::Fn("_make_consistent_sample_weight", {P("self"), P("dataset").ann("Dataset")},
                    layer_consistent_weight)
                 .ret("Dataset"));
    c.method(qm::Fn("_add_to_buffer", {P("self"), P("dataset").ann("Dataset")},
                    layer_add_to_buffer));
    c.method(qm::Fn("remove_from_buffer", {P("self"), P("indices")}, layer_remove_from_buffer));
    c.method(qm::Fn("get_buffer_size", {P("self")}, layer_buffer_size).ret("int"));
    c.method(qm::Fn("create_buffer_node", {P("self"), P("after_create_leaf_node").none()},
                    layer_create_buffer_node)
                 .ret("Optional[ChunkNode]"));
    c.method(qm::Fn("update_buffer", {P("self"), P("indices"), P("X").none(), P("y").none()},
                    layer_update_buffer));
    c.method(qm::Fn("filter_out_samples",
                    {P("self"), P("filter_function"), P("node_ids"),
                     P("with_buffer").ann("bool").dflt(py::bool_(true))},
                    layer_filter_out_samples)
                 .ret("np.ndarray"));
    c.method(qm::Fn("process",
                    {P("self"), P("dsets").ann("Iterable").none(),
                     P("create_buffer").ann("bool").dflt(py::bool_(true)),
                     P("is_classification").ann("bool").dflt(py::bool_(false)),
                     P("after_create_leaf_node").none()},
                    [](qm::Args& a) -> py::object {
                        return qm::make_generator(
                            std::make_unique<Process>(a.get(0), a.get(1), truthy(a[2]),
                                                      truthy(a[3]), a.get(4)),
                            "ChunkLayer.process");
                    })
                 .ret("Iterator[Optional[ChunkNode]]"));
    c.method(qm::Fn("_get_from_buffer", {P("self"), P("after_create_leaf_node").none()},
                    [](qm::Args& a) -> py::object {
                        return qm::make_generator(
                            std::make_unique<GetFromBuffer>(a.get(0), a.get(1)),
                            "ChunkLayer._get_from_buffer");
                    })
                 .ret("Iterator[Optional[ChunkNode]]"));
    c.method(qm::Fn("_create_node",
                    {P("self"), P("dset").ann("Dataset"), P("node_id").none(),
                     P("leaf_node_index").none()},
                    layer_create_node)
                 .ret("ChunkNode"));
    c.method(qm::Fn("_rebuild_node", {P("self"), P("dset").ann("Dataset"), P("node_id")},
                    layer_rebuild_node)
                 .ret("ChunkNode"));
    c.method(qm::Fn("rebuild", {P("self"), P("chunk_ids").typed("list")},
                    [](qm::Args& a) -> py::object {
                        return qm::make_generator(std::make_unique<Rebuild>(a.get(0), a.get(1)),
                                                  "ChunkLayer.rebuild");
                    })
                 .ret("Iterator[ChunkNode]"));
    c.method(qm::Fn("_print_progress", {P("self"), P("chunk_build_time"), P("leaf_node_index")},
                    layer_print_progress));
    c.method(qm::Fn("_restore_failed_chunks", {P("self")}, layer_restore_failed_chunks));
    c.method(qm::Fn("_restore_unfinished_chunks", {P("self")}, layer_restore_unfinished_chunks));
    c.method(qm::Fn("_cancel_queued_chunks", {P("self")}, layer_cancel_queued_chunks));
    c.method(qm::Fn("_return_chunk", {P("self"), P("chunk").ann("Dataset")}, layer_return_chunk));
    m.cls(c);
}

}  // namespace

QM_MODULE(blockfeed) {
    m.import("itertools").import("time");
    m.from("dataclasses", {"dataclass"});
    m.from("typing", {"Iterable", "Union", "Optional", "Any", "List", "Tuple", "Iterator"});
    m.from("uuid", {"uuid4"});
    m.import("numpy", "np");
    m.from("quilmarest.utils", {"colored"});
    m.from("quilmarest.core.tree.utils", {"evaluate_max_batch_size"});
    m.from("quilmarest.core.coreset._base", {"CoresetBase"});
    m.from("quilmarest.core.helpers", {"align_arrays_by_key"});
    m.from("quilmarest.core.numpy_extra", {"concat_rows", "filter_missing_and_inf", "id_mask",
                                           "unique"});
    m.from("quilmarest.data.common", {"Dataset"});
    m.from("quilmarest.data.manager", {"DataManagerT"});
    m.from("quilmarest.core.tree", {"utils"});
    m.from("quilmarest.data.data_auto_processor", {"DataAutoProcessor"});
    m.from("quilmarest.common", {"ThreadPoolManager"});

    m.set("BUFFER_NODE_ID", py::str("buffer"));

    qm::ClassBuilder p("ChunkSensitivitiesParams");
    p.doc("One coreset flavour to be computed on every chunk.");
    p.field("coreset_params", "dict", py::none())
        .field("coreset_cls", "Any", py::none())
        .field("coreset_size", "int", py::int_(10))
        .field("chunk_id", "Any", py::none());
    m.set("ChunkSensitivitiesParams", qm::dataclass(p.build()));

    qm::ClassBuilder s("ChunkSensitivities");
    s.doc("The sensitivities of one coreset flavour on one chunk.");
    s.field("coreset", "dict", py::none())
        .field("params", "ChunkSensitivitiesParams", py::none())
        .field("removed_rows", "np.ndarray", py::none())
        .field("n_features", "int", py::none());
    m.set("ChunkSensitivities", qm::dataclass(s.build()));

    m.set("exclude_removed",
          qm::Fn("exclude_removed",
                 {P("removed"), P("indices").ann("np.ndarray"), P("dataset").ann("Dataset").none()},
                 exclude_removed)
              .ret("Union[np.ndarray, Tuple[np.ndarray, Dataset]]")
              .make());

    build_chunk_node(m);
    build_chunk_layer(m);
}
