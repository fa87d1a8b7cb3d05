// quilmarest.core.training.refinement.xgb: leaf-value refinement of XGBoost boosters.
#include <string>
#include <unordered_set>
#include <vector>

#include "qm/qm.hpp"
#include "refit_common.hpp"

using qm::P;
using refit::carr;

namespace {

py::object np() { return qm::g("np"); }
py::object xgb() { return qm::g("xgboost"); }
py::object loads(py::handle text) { return qm::g("json").attr("loads")(text); }

py::object model_json(py::handle booster) {
    py::object raw = booster.attr("save_raw")(py::arg("raw_format") = "json");
    return loads(raw);
}

py::object trees_of(py::handle model) {
    py::object learner = qm::item(model, py::str("learner"));
    py::object gb = qm::item(learner, py::str("gradient_booster"));
    py::object mdl = qm::item(gb, py::str("model"));
    return qm::item(mdl, py::str("trees"));
}

// bytearray(json.dumps(model, cls=NpEncoder).encode())
py::object encode_model(py::handle model) {
    py::object text = qm::g("json").attr("dumps")(model, py::arg("cls") = qm::g("NpEncoder"));
    py::object raw = text.attr("encode")();
    return qm::builtin("bytearray")(raw);
}

double as_f32(py::handle v) {
    py::object f = np().attr("float32")(v);
    return py::float_(f).cast<double>();
}

// A base score as XGBoost writes it: "5E-1", or "[5E-1]" / "[a,b]" from 2.x on (first value).
double parse_base_score(py::handle text) {
    std::string s = qm::str(text);
    const auto b = s.find_first_not_of(" [");
    const auto e = s.find_first_of(",]", b == std::string::npos ? 0 : b);
    if (b != std::string::npos) s = s.substr(b, e == std::string::npos ? std::string::npos : e - b);
    return as_f32(py::str(s));
}

struct Hyper {
    double lr, alpha, lambda;
};

// Learning rate and regularisation from the booster's configuration.
Hyper hyper_params(py::handle booster) {
    py::object cfg = loads(booster.attr("save_config")());
    py::object learner = qm::item(cfg, py::str("learner"));
    py::object gb = qm::item(learner, py::str("gradient_booster"));
    py::object src;
    py::object version = xgb().attr("__version__");
    if (!refit::version_below(version, "2.0.0")) {
        src = qm::item(gb, py::str("tree_train_param"));
    } else {
        py::object upd = qm::item(gb, py::str("updater"));
        if (qm::contains(upd, py::str("grow_colmaker"))) {
            py::object u = qm::item(upd, py::str("grow_colmaker"));
            src = qm::item(u, py::str("train_param"));
        } else if (qm::contains(upd, py::str("grow_quantile_histmaker"))) {
            py::object u = qm::item(upd, py::str("grow_quantile_histmaker"));
            src = qm::item(u, py::str("train_param"));
        } else {
            qm::raise(PyExc_ValueError, "Can't find hyperparameters");
        }
    }
    Hyper h;
    h.lr = as_f32(qm::item(src, py::str("learning_rate")));
    h.alpha = as_f32(qm::item(src, py::str("reg_alpha")));
    h.lambda = as_f32(qm::item(src, py::str("reg_lambda")));
    return h;
}

// Node ids of a tree that are nobody's parent, ascending, and the number of nodes.
std::vector<int64_t> leaf_nodes(py::handle tree, int64_t* n_nodes) {
    py::object parents = qm::item(tree, py::str("parents"));
    const int64_t m = static_cast<int64_t>(py::len(parents));
    std::unordered_set<int64_t> inner;
    for (py::handle p : parents) inner.insert(p.cast<int64_t>());
    std::vector<int64_t> out;
    for (int64_t i = 0; i < m; ++i)
        if (!inner.count(i)) out.push_back(i);
    *n_nodes = m;
    return out;
}

int64_t round_or_last(qm::Args& a, size_t i, py::handle booster) {
    if (!a.is_none(i)) return a[i].cast<int64_t>();
    py::object n = booster.attr("num_boosted_rounds")();
    py::object last = n - py::int_(1);
    if (!PyLong_CheckExact(last.ptr())) qm::raise_arg_type("current_iteration", "int", last);
    return last.cast<int64_t>();
}

py::object get_split_conditions(qm::Args& a) {
    py::object trees = trees_of(model_json(a[0]));
    py::object tree = qm::item(trees, a[1]);
    py::object sc = qm::item(tree, py::str("split_conditions"));
    if (!sc.is_none() && !PyList_Check(sc.ptr()))
        qm::raise(PyExc_TypeError, "Expected list, got " + qm::type_name(sc));
    return sc;
}

py::object set_split_conditions(qm::Args& a) {
    py::object sc = a.get(0), booster = a.get(1), idx = a.get(2);
    py::object model = model_json(booster);
    py::object tree = qm::item(trees_of(model), idx);
    py::object old = qm::item(tree, py::str("split_conditions"));
    if (py::len(old) != py::len(sc))
        qm::raise(PyExc_ValueError,
                  "Length of old split conditions must match the length of new split conditions");
    tree[py::str("split_conditions")] = sc;
    py::object raw = encode_model(model);
    if (qm::truthy(a[3])) return xgb().attr("Booster")(py::arg("model_file") = raw);
    booster.attr("load_model")(raw);
    return booster;
}

py::object refine_iteration(qm::Args& a) {
    py::object booster = a.get(0), dmatrix = a.get(1);
    const int64_t it = round_or_last(a, 2, booster);

    py::object w_obj = dmatrix.attr("get_weight")();
    carr<double> y = qm::as_f64(dmatrix.attr("get_label")());
    const int64_t n = y.size();
    const bool weighted = py::len(w_obj) != 0;
    carr<double> w = weighted ? qm::as_f64(w_obj) : carr<double>();

    const Hyper h = hyper_params(booster);
    py::object sub = qm::item(booster, py::int_(it));
    if (refit::version_below(xgb().attr("__version__"), "1.6.0"))
        qm::raise(PyExc_ValueError, "Refinement not supported on versions older than 1.6.0");
    py::object b_json = model_json(sub);
    py::object trees = trees_of(b_json);
    py::object last_tree = qm::item(trees, py::int_(-1));
    int64_t n_nodes = 0;
    const std::vector<int64_t> leaves = leaf_nodes(last_tree, &n_nodes);
    py::object learner = qm::item(b_json, py::str("learner"));
    py::object lmp = qm::item(learner, py::str("learner_model_param"));
    const double base = parse_base_score(qm::item(lmp, py::str("base_score")));

    // Leaf of every row in the round's (last) tree.
    py::object lp = np().attr("asarray")(sub.attr("predict")(dmatrix, py::arg("pred_leaf") = true));
    py::object lp2 = lp.attr("reshape")(n, -1);
    py::object col = qm::item(lp2, py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                  py::int_(-1)));
    carr<int64_t> leaf = qm::as_i64(col);

    carr<double> pred;
    if (it != 0) {
        py::object p = booster.attr("predict")(
            dmatrix, py::arg("iteration_range") = py::make_tuple(0, it));
        pred = qm::as_f64(np().attr("ravel")(p));
    }
    refit::LeafValues lv =
        refit::residual_values(leaf, y, it != 0 ? &pred : nullptr, base, weighted ? &w : nullptr,
                               n_nodes, h.alpha, h.lambda, h.lr);

    // Leaves without usable rows keep their values.
    py::object sc = qm::item(last_tree, py::str("split_conditions"));
    for (int64_t id : leaves)
        if (lv.status[id] == qk::kLeafValue) qm::set_item(sc, id, py::float_(lv.value[id]));
    qm::g("set_split_conditions")(py::arg("split_conditions") = sc, py::arg("booster") = booster,
                                  py::arg("tree_idx") = py::int_(it), py::arg("copy") = false);
    return py::none();
}

// Probabilities each row starts round 0 from: the model's own base margin.
py::object start_probabilities(py::handle sub, py::handle dmatrix, py::handle leaf_preds,
                               py::handle sc_all, int64_t T) {
    py::object margin = sub.attr("predict")(dmatrix, py::arg("output_margin") = true,
                                            py::arg("strict_shape") = true);
    py::object base = np().attr("array")(margin, py::arg("dtype") = np().attr("float64"));
    for (int64_t t = 0; t < T; ++t) {
        py::object vals = np().attr("asarray")(qm::item(sc_all, py::int_(t)),
                                               py::arg("dtype") = np().attr("float64"));
        py::object col = py::make_tuple(py::slice(py::none(), py::none(), py::none()), t);
        py::object ids = qm::item(leaf_preds, col);
        py::object cur = qm::item(base, col);
        py::object lv = qm::item(vals, ids);
        py::object diff = cur - lv;
        PyObject_SetItem(base.ptr(), col.ptr(), diff.ptr()) < 0 ? qm::throw_pending() : void();
    }
    if (T > 1) return qm::g("softmax")(base, py::arg("axis") = 1);
    py::object e = np().attr("exp")(-base);
    py::object one = py::float_(1.0);
    return one / (one + e);
}

py::object refine_iteration_clf(qm::Args& a) {
    py::object booster = a.get(0), dmatrix = a.get(1);
    const int64_t it = round_or_last(a, 2, booster);

    py::object labels = dmatrix.attr("get_label")();
    carr<double> y = qm::as_f64(labels.attr("astype")(py::str("int64")));
    const int64_t n = y.size();
    const Hyper h = hyper_params(booster);

    py::object sub = qm::item(booster, py::int_(it));
    py::object b_json = model_json(sub);
    py::object trees = trees_of(b_json);
    const int64_t T = static_cast<int64_t>(py::len(trees));
    std::vector<std::vector<int64_t>> leaves_all;
    std::vector<int64_t> counts;
    py::list sc_all;
    for (py::handle tree : trees) {
        int64_t m = 0;
        leaves_all.push_back(leaf_nodes(tree, &m));
        counts.push_back(m);
        sc_all.append(qm::item(tree, py::str("split_conditions")));
    }
    if (T > 1) refit::check_class_labels(y, T);

    py::object lp = sub.attr("predict")(dmatrix, py::arg("pred_leaf") = true,
                                        py::arg("strict_shape") = true);
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object leaf_preds = np().attr("asarray")(
        qm::item(lp, py::make_tuple(all, py::int_(0), all, py::int_(0))));
    leaf_preds = leaf_preds.attr("astype")(py::str("int64"));

    py::object p;
    if (it == 0) {
        p = start_probabilities(sub, dmatrix, leaf_preds, sc_all, T);
    } else {
        py::object prev = qm::item(booster, py::slice(py::none(), py::int_(it), py::none()));
        if (T > 1) {
            py::object margin = prev.attr("predict")(dmatrix, py::arg("output_margin") = true,
                                                     py::arg("strict_shape") = true);
            p = qm::g("softmax")(margin, py::arg("axis") = 1);
        } else {
            p = prev.attr("predict")(dmatrix, py::arg("strict_shape") = true);
        }
    }
    carr<int64_t> leaf = qm::as_i64(leaf_preds);
    carr<double> pa = qm::as_f64(np().attr("reshape")(p, py::make_tuple(n, T)));
    refit::LeafValues lv = refit::newton_values(leaf, pa, y, T, counts, T > 1 ? 2.0 : 1.0,
                                                h.alpha, h.lambda, h.lr);

    int64_t off = 0;
    for (int64_t t = 0; t < T; ++t) {
        py::object sc = sc_all[static_cast<size_t>(t)];
        for (int64_t id : leaves_all[t])
            if (lv.status[off + id] == qk::kLeafValue)
                qm::set_item(sc, id, py::float_(lv.value[off + id]));
        off += counts[t];
    }
    py::object full = model_json(booster);
    py::object full_trees = trees_of(full);
    for (int64_t t = 0; t < T; ++t) {
        py::object tree = qm::item(full_trees, py::int_(it * T + t));
        tree[py::str("split_conditions")] = sc_all[static_cast<size_t>(t)];
    }
    booster.attr("load_model")(encode_model(full));
    return py::none();
}

py::object np_default(qm::Args& a) {
    py::handle obj = a[1];
    auto is = [&](const char* name) { return qm::is_instance(obj, np().attr(name)); };
    if (is("bool_")) return py::bool_(qm::truthy(obj));
    if (is("floating") || is("complexfloating")) return qm::builtin("float")(obj);
    if (is("integer")) return qm::builtin("int")(obj);
    if (is("ndarray")) return obj.attr("tolist")();
    if (is("bytes_")) return py::str(obj);
    if (qm::is_instance(obj, py::make_tuple(qm::g("datetime"), qm::g("date"))))
        return obj.attr("isoformat")();
    if (qm::is_instance(obj, qm::g("timedelta"))) return py::str(obj);
    py::object base = qm::g("json").attr("JSONEncoder");
    return base.attr("default")(a[0], obj);
}

py::object cb_init(qm::Args& a) {
    py::object self = a.get(0);
    self.attr("dmatrix") = a.get(1);
    self.attr("model_params") = a.get(2);
    self.attr("n_refinement_steps") = a.get(3);
    self.attr("is_classification") = a.get(4);
    py::object base = qm::g("xgboost").attr("callback").attr("TrainingCallback");
    base.attr("__init__")(self);
    return py::none();
}

py::object cb_after_iteration(qm::Args& a) {
    py::object self = a.get(0), model = a.get(1), epoch = a.get(2);
    py::object steps = self.attr("n_refinement_steps");
    bool refine = qm::compare(steps, py::str("all"), Py_EQ);
    if (!refine) {
        if (qm::compare(epoch, steps, Py_LT)) {
            py::object rounds = model.attr("num_boosted_rounds")();
            refine = qm::compare(epoch, rounds, Py_LT);
        }
    }
    // The parameters go on before the refit: set on a booster just reloaded with refitted
    // leaves, they make XGBoost continue a weighted training from a stale state (the next
    // trees undo the refit).
    model.attr("set_param")(self.attr("model_params"));
    if (refine) {
        const char* fn =
            qm::truthy(self.attr("is_classification")) ? "refine_iteration_clf" : "refine_iteration";
        qm::g(fn)(model, self.attr("dmatrix"), py::arg("current_iteration") = epoch);
    }
    return py::none();
}

}  // namespace

QM_MODULE(xgb) {
    m.import("json");
    m.import("numpy", "np");
    m.from("scipy.special", {"softmax"});
    m.from("datetime", {"date", "datetime", "timedelta"});
    m.import("xgboost");
    m.import("xgboost.callback");

    qm::ClassBuilder enc("NpEncoder", py::make_tuple(qm::g("json").attr("JSONEncoder")));
    enc.doc("JSON encoder that writes NumPy scalars and arrays, dates and time spans.");
    enc.method(qm::Fn("default", {P("self"), P("obj")}, np_default));
    m.cls(enc);

    m.set("get_split_conditions",
          qm::Fn("get_split_conditions", {P("booster"), P("tree_idx").typed("int")},
                 get_split_conditions)
              .ret("list")
              .doc("The split-condition (leaf value) array of one tree of the booster.")
              .make());
    m.set("set_split_conditions",
          qm::Fn("set_split_conditions",
                 {P("split_conditions").typed("list"), P("booster"), P("tree_idx").typed("int"),
                  P("copy").ann("bool").dflt(py::bool_(false))},
                 set_split_conditions)
              .doc("Replace the split-condition array of one tree; in place unless copy.")
              .make());
    m.set("refine_iteration",
          qm::Fn("refine_iteration",
                 {P("booster").ann("xgb.Booster"), P("dmatrix").ann("xgb.DMatrix"),
                  P("current_iteration").typed("int").none()},
                 refine_iteration)
              .doc("Re-fit the leaf values of one regression round from the rows of dmatrix.")
              .make());
    m.set("refine_iteration_clf",
          qm::Fn("refine_iteration_clf",
                 {P("booster").ann("xgb.Booster"), P("dmatrix").ann("xgb.DMatrix"),
                  P("current_iteration").typed("int").none()},
                 refine_iteration_clf)
              .doc("Re-fit the leaf values of one classification round from the rows of dmatrix.")
              .make());

    qm::ClassBuilder cb("RefinementCallbackXGB",
                        py::make_tuple(qm::g("xgboost").attr("callback").attr("TrainingCallback")));
    cb.doc("Training callback that refines the leaves of the first boosting rounds.");
    cb.method(qm::Fn("__init__",
                     {P("self"), P("dmatrix"), P("model_params"),
                      P("n_refinement_steps").ann("Union[int, str]").dflt(py::str("all")),
                      P("is_classification").ann("bool").dflt(py::bool_(false))},
                     cb_init));
    cb.method(qm::Fn("after_iteration", {P("self"), P("model"), P("epoch"), P("evals_log")},
                     cb_after_iteration));
    m.cls(cb);
}
