// quilmarest.core.training.refinement.xgb: leaf-value refinement of XGBoost boosters.
#include <string>
#include <unordered_set>
#include <vector>

#include "qm/qm.hpp"
#include "refit_common.hpp"

using qm::P;
using refit::carr;

namespace {

// Re-fits the leaf values of one boosting round of a grown XGBoost booster and leaves the splits
// as they are. The booster is the shared state: its configuration gives the loss and
// regularisation, its JSON dump gives the trees, and the edited dump is loaded back in place. For
// the chosen round, rows of a DMatrix are mapped to leaves, paired with the margins they had
// before that round, and passed to the shared leaf solver. The training callback does this right
// after a round is grown, so the next round is grown on the corrected margins. Objectives and tree
// layouts that cannot be re-fitted are refused before any leaf is changed.
py::object np() { return qm::g("np"); }
py::object xgb() { return qm::g("xgboost"); }
py::object loads(py::handle text) { return qm::g("json").attr("loads")(text); }

// Parses a full JSON dump of the booster into Python dicts and lists. The result is detached:
// edits to it reach the booster after encode_model and reload.
py::object model_json(py::handle booster) {
    py::object raw = booster.attr("save_raw")(py::arg("raw_format") = "json");
    return loads(raw);
}

// Returns the list that sits inside the model dict, not a copy, so a tree changed through it is
// part of what encode_model writes.
py::object trees_of(py::handle model) {
    py::object learner = qm::item(model, py::str("learner"));
    py::object gb = qm::item(learner, py::str("gradient_booster"));
    py::object mdl = qm::item(gb, py::str("model"));
    return qm::item(mdl, py::str("trees"));
}

// bytearray(json.dumps(model, cls=NpEncoder).encode())
py::object encode_model(py::handle model) {
    // Callers may put NumPy scalars into split_conditions, which the plain JSON encoder rejects
    // with a TypeError; NpEncoder turns them into Python numbers.
    py::object text = qm::g("json").attr("dumps")(model, py::arg("cls") = qm::g("NpEncoder"));
    py::object raw = text.attr("encode")();
    // load_model takes a bytearray as the model itself, whereas a str would be taken as a file
    // path.
    return qm::builtin("bytearray")(raw);
}

// Loads an edited model into the booster. Loading a model resets the training parameters
// (learning rate, depth, regularisation) to XGBoost's defaults: they are put back, so later
// rounds and re-fits see the booster's own.
void reload(py::handle booster, py::handle raw) {
    // Has to be read before load_model: afterwards the configuration would already hold the
    // defaults.
    py::object cfg = booster.attr("save_config")();
    booster.attr("load_model")(raw);
    booster.attr("load_config")(cfg);
}

// Rounds to single precision and widens again, because XGBoost holds its parameters as 32-bit
// floats: "0.3" becomes 0.30000001192092896. np.float32 parses text as well as numbers.
double as_f32(py::handle v) {
    py::object f = np().attr("float32")(v);
    return py::float_(f).cast<double>();
}

// Numbers of a parameter value: "[3E-1,5E-1]" or "0.7" as XGBoost writes them, a number, or a
// list of numbers; none for None.
std::vector<double> numbers(py::handle v) {
    std::vector<double> out;
    if (v.is_none()) return out;
    if (PyUnicode_Check(v.ptr())) {
        std::string s = qm::str(v);
        size_t b = 0;
        // Cuts at commas and strips brackets and blanks from the pieces. "[3E-1,5E-1]" is cut at
        // position 5 into "[3E-1" and "5E-1]", which give 3E-1 and 5E-1; "0.7" has no comma and is
        // a single piece.
        while (b < s.size()) {
            const size_t e = s.find(',', b);
            std::string part = s.substr(b, e == std::string::npos ? std::string::npos : e - b);
            const auto l = part.find_first_not_of(" [");
            const auto r = part.find_last_not_of(" ]");
            // A piece of nothing but blanks or opening brackets is skipped. Text is rounded to
            // single precision here, while the numeric branches below keep double precision: "0.7"
            // gives 0.699999988079071, the float 0.7 stays 0.7.
            if (l != std::string::npos) out.push_back(as_f32(py::str(part.substr(l, r - l + 1))));
            if (e == std::string::npos) break;
            b = e + 1;
        }
        return out;
    }
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) ||
        qm::is_instance(v, np().attr("ndarray"))) {
        for (py::handle x : py::iter(v)) out.push_back(qm::builtin("float")(x).cast<double>());
        return out;
    }
    out.push_back(qm::builtin("float")(v).cast<double>());
    return out;
}

using refit::ParamLookup;

// Takes the first number of the parameter. The default applies when the lookup gives None or an
// empty list, so a lookup reports a missing key by returning None.
double param_or(const ParamLookup& get, const char* key, double def) {
    std::vector<double> v = numbers(get(key));
    return v.empty() ? def : v[0];
}

// Handed to refit::unsupported with the refusals below. It restates by hand what loss_of and
// check_structure accept, so a change to either needs one here too; the alias reg:linear is
// accepted without being listed.
const char* kSupported =
    "the XGBoost objectives reg:squarederror, reg:squaredlogerror, reg:pseudohubererror, "
    "reg:absoluteerror, reg:quantileerror (one quantile), reg:logistic, binary:logistic, "
    "binary:logitraw, binary:hinge, multi:softmax, multi:softprob, count:poisson, reg:gamma and "
    "reg:tweedie, on 'gbtree' boosters growing one tree per output and round";

// The loss of an XGBoost objective in margin space; refuses the others.
qk::LossSpec loss_of(const std::string& name, const ParamLookup& get) {
    // Used on two sources: an estimator's parameters before training (check_refinable) and a
    // trained booster's configuration (booster_loss). Parameters are therefore read through `get`
    // alone, which hides where they are stored.
    qk::LossSpec L;
    using K = qk::Loss;
    if (name == "reg:squarederror" || name == "reg:linear") {
        L.kind = K::kSquared;
    } else if (name == "reg:squaredlogerror") {
        L.kind = K::kSquaredLog;
    } else if (name == "reg:pseudohubererror") {
        L.kind = K::kPseudoHuber;
        L.param = param_or(get, "huber_slope", 1.0);
    } else if (name == "reg:absoluteerror") {
        // Absolute error is minimised by the median, so it is handled as the quantile loss at 0.5.
        L.kind = K::kQuantile;
        L.param = 0.5;
    } else if (name == "reg:quantileerror") {
        std::vector<double> q = numbers(get("quantile_alpha"));
        // Several quantiles would put several trees in a round, one per quantile, which breaks the
        // one-tree-per-output indexing of refine_round.
        if (q.size() > 1)
            refit::unsupported("a reg:quantileerror model of " + std::to_string(q.size()) +
                                   " quantiles (one tree per quantile and round)",
                               kSupported);
        L.kind = K::kQuantile;
        L.param = q.empty() ? 0.5 : q[0];
    } else if (name == "reg:logistic" || name == "binary:logistic" || name == "binary:logitraw") {
        L.kind = K::kLogistic;
        L.pos_weight = param_or(get, "scale_pos_weight", 1.0);
        // The logistic second derivative p*(1-p) goes to zero as a margin moves far from 0; the
        // floor is there for such rows.
        L.hess_floor = 1e-16;
    } else if (name == "binary:hinge") {
        L.kind = K::kHinge;
    } else if (name == "multi:softmax" || name == "multi:softprob") {
        L.kind = K::kSoftmax;
        // XGBoost's softmax objective uses 2*p*(1-p) as its second derivative, twice the plain
        // diagonal term; the factor keeps the re-fit on the same scale as lambda and the minimum
        // child weight.
        L.hess_factor = 2.0;
        L.hess_floor = 1e-16;
    } else if (name == "count:poisson") {
        L.kind = K::kPoisson;
        // For a trained booster this is the Poisson objective's own max_delta_step, found in the
        // objective's parameter block. The tree parameter of the same name is read apart from it,
        // in hyper_params.
        L.param = param_or(get, "max_delta_step", 0.7);
    } else if (name == "reg:gamma") {
        L.kind = K::kGamma;
    } else if (name == "reg:tweedie") {
        L.kind = K::kTweedie;
        L.param = param_or(get, "tweedie_variance_power", 1.5);
    } else {
        refit::unsupported("the XGBoost objective '" + name + "'", kSupported);
    }
    return L;
}

// Only 'gbtree' boosters of one tree per output and round are re-fitted.
void check_structure(const std::string& booster, double parallel, double targets,
                     const std::string& strategy) {
    // These refusals protect the layout refine_round counts on: tree t of round r sits at index
    // r*T+t, with T outputs.
    if (booster != "gbtree")
        refit::unsupported("XGBoost's '" + booster + "' booster", kSupported);
    if (parallel > 1)
        refit::unsupported("XGBoost models of " + std::to_string(static_cast<int64_t>(parallel)) +
                               " parallel trees per round",
                           kSupported);
    // An empty strategy means it is unknown or unset. The two callers fill different halves:
    // booster_loss passes the target count and "", check_refinable passes the strategy and a count
    // of 1. A booster with num_target 2 is refused whatever its strategy.
    if (targets > 1 || (!strategy.empty() && strategy != "one_output_per_tree"))
        refit::unsupported("multi-target XGBoost models", kSupported);
}

// Refuses, from an estimator's parameters (get_params()), what the refinement cannot re-fit;
// returns the objective's name.
py::object check_refinable(qm::Args& a) {
    py::object params = a.get(0);
    auto get = [&](const char* key) -> py::object { return params.attr("get")(key); };
    py::object obj = get("objective");
    // An objective that is neither None nor a string is a callable, and no known loss can be
    // matched to it.
    if (!obj.is_none() && !PyUnicode_Check(obj.ptr()))
        refit::unsupported("a custom XGBoost objective (its gradients are the caller's)",
                           kSupported);
    py::object booster = get("booster"), strategy = get("multi_strategy");
    check_structure(booster.is_none() ? "gbtree" : qm::str(booster),
                    param_or(get, "num_parallel_tree", 1.0), 1.0,
                    strategy.is_none() ? "" : qm::str(strategy));
    // With no objective set there is no name to check, so None is returned; the structure checks
    // above have already run.
    if (obj.is_none()) return py::none();
    // Called for its refusal alone; the resulting loss is dropped, since refine_round derives it
    // again from the trained booster.
    loss_of(qm::str(obj), get);
    return obj;
}

// The tree parameters that enter a leaf value, as doubles that were first rounded to single
// precision by as_f32.
struct Hyper {
    double lr, alpha, lambda, max_delta, min_child_weight;
};

// Learning rate and regularisation from the booster's configuration.
Hyper hyper_params(py::handle cfg) {
    py::object learner = qm::item(cfg, py::str("learner"));
    py::object gb = qm::item(learner, py::str("gradient_booster"));
    py::object src;
    py::object version = xgb().attr("__version__");
    // The configuration changed shape at 2.0.0: from there the tree parameters form one block next
    // to the updaters, before that each updater carried its own, so the updater in use has to be
    // found first.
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
    // These two may be missing from the block and then count as 0, which for max_delta_step means
    // no limit. The three read directly below are required, and a missing one raises.
    auto optional = [&](const char* key) {
        return qm::contains(src, py::str(key)) ? as_f32(qm::item(src, py::str(key))) : 0.0;
    };
    Hyper h;
    h.lr = as_f32(qm::item(src, py::str("learning_rate")));
    h.alpha = as_f32(qm::item(src, py::str("reg_alpha")));
    h.lambda = as_f32(qm::item(src, py::str("reg_lambda")));
    h.max_delta = optional("max_delta_step");
    h.min_child_weight = optional("min_child_weight");
    return h;
}

// The loss of a trained booster, from its configuration; refuses what cannot be re-fitted.
qk::LossSpec booster_loss(py::handle cfg) {
    py::object learner = qm::item(cfg, py::str("learner"));
    py::object gb = qm::item(learner, py::str("gradient_booster"));
    double parallel = 1.0, targets = 1.0;
    // The counts are stored as text such as "1", which param_or parses; a missing block or key
    // counts as 1.
    if (qm::contains(gb, py::str("gbtree_model_param")))
        parallel = param_or([&](const char* k) -> py::object {
            py::object p = qm::item(gb, py::str("gbtree_model_param"));
            return p.attr("get")(k);
        }, "num_parallel_tree", 1.0);
    py::object lmp = learner.attr("get")("learner_model_param", py::dict());
    targets = param_or([&](const char* k) -> py::object { return lmp.attr("get")(k); },
                       "num_target", 1.0);
    // The configuration is checked by its target count, so the strategy is passed as "", which
    // check_structure lets through.
    check_structure(qm::str(gb.attr("get")("name", "gbtree")), parallel, targets, "");
    py::object obj = qm::item(learner, py::str("objective"));
    // every parameter block of the objective ("poisson_regression_param", ...)
    auto get = [&](const char* key) -> py::object {
        // Searches the nested blocks in order and takes the first that has the key; plain entries
        // such as "name" are skipped. With {"name": "count:poisson", "poisson_regression_param":
        // {"max_delta_step": "0.7"}} a lookup of max_delta_step gives "0.7", without the block's
        // name being known here.
        for (auto kv : py::reinterpret_borrow<py::dict>(obj)) {
            if (!PyDict_Check(kv.second.ptr())) continue;
            py::object v = py::reinterpret_borrow<py::dict>(kv.second).attr("get")(key);
            if (!v.is_none()) return v;
        }
        return py::none();
    };
    return loss_of(qm::str(qm::item(obj, py::str("name"))), get);
}

// Node ids of a tree that are nobody's parent, ascending, and the number of nodes.
std::vector<int64_t> leaf_nodes(py::handle tree, int64_t* n_nodes) {
    py::object parents = qm::item(tree, py::str("parents"));
    const int64_t m = static_cast<int64_t>(py::len(parents));
    std::unordered_set<int64_t> inner;
    // The root's parent is a marker far outside 0..m-1, so it can go into the set without hiding a
    // node. Parents [2147483647, 0, 0, 1, 1] make 0 and 1 inner nodes and 2, 3, 4 leaves; a tree
    // of a single root has leaf 0.
    for (py::handle p : parents) inner.insert(p.cast<int64_t>());
    std::vector<int64_t> out;
    for (int64_t i = 0; i < m; ++i)
        if (!inner.count(i)) out.push_back(i);
    *n_nodes = m;
    return out;
}

// Tests for None rather than truth, so an explicit round 0 is kept. Without a round, the last one
// is used: 5 boosted rounds give 4.
int64_t round_or_last(qm::Args& a, size_t i, py::handle booster) {
    if (!a.is_none(i)) return a[i].cast<int64_t>();
    py::object n = booster.attr("num_boosted_rounds")();
    py::object last = n - py::int_(1);
    if (!PyLong_CheckExact(last.ptr())) qm::raise_arg_type("current_iteration", "int", last);
    return last.cast<int64_t>();
}

// Dumps and parses the whole model on each call. The list is detached from the booster, so
// changing it has no effect until it goes through set_split_conditions.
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
    // The array is indexed by node id, so its length must equal the tree's node count. Entries of
    // inner nodes are split thresholds: a caller changing leaves must hand those back unchanged,
    // or rows take other paths.
    if (py::len(old) != py::len(sc))
        qm::raise(PyExc_ValueError,
                  "Length of old split conditions must match the length of new split conditions");
    tree[py::str("split_conditions")] = sc;
    py::object raw = encode_model(model);
    if (qm::truthy(a[3])) {
        // The copy is built from the edited bytes and the given booster is not touched. A new
        // Booster starts with default parameters, so it needs the original's configuration, as in
        // reload.
        py::object copy = xgb().attr("Booster")(py::arg("model_file") = raw);
        copy.attr("load_config")(booster.attr("save_config")());
        return copy;
    }
    reload(booster, raw);
    return booster;
}

// Margins each row starts round 0 from: the round's margin less the leaf values it reached
// (the model's base margin, per output).
py::object start_margins(py::handle sub, py::handle dmatrix, py::handle leaf_preds,
                         py::handle sc_all, int64_t T) {
    // `sub` holds round 0 alone, so its margin is the base margin plus one leaf value per output.
    // A row at 0.8 that reached a leaf of 0.3 started from 0.5.
    py::object margin = sub.attr("predict")(dmatrix, py::arg("output_margin") = true,
                                            py::arg("strict_shape") = true);
    // in single precision, as XGBoost adds them up, so the base margin comes back exactly
    py::object base = np().attr("array")(margin, py::arg("dtype") = np().attr("float32"));
    base = base.attr("reshape")(py::int_(-1), py::int_(T));
    // Tree t feeds output t, so column t of the margins loses the values tree t gave. Indexing the
    // tree's array with the column of leaf ids looks up all rows at once.
    for (int64_t t = 0; t < T; ++t) {
        py::object vals = np().attr("asarray")(qm::item(sc_all, py::int_(t)),
                                               py::arg("dtype") = np().attr("float32"));
        py::object col = py::make_tuple(py::slice(py::none(), py::none(), py::none()), t);
        py::object ids = qm::item(leaf_preds, col);
        py::object diff = qm::item(base, col) - qm::item(vals, ids);
        // pybind11's item assignment is bypassed for the raw C call, so a failure has to be turned
        // into an exception by hand.
        if (PyObject_SetItem(base.ptr(), col.ptr(), diff.ptr()) < 0) qm::throw_pending();
    }
    return base;
}

// Re-fits the leaves of round `it` from the rows of dmatrix with the booster's own loss; the
// weights of dmatrix count when `weighted`. Leaves that no usable row reaches, or that too few
// reach for the model's smallest leaf, keep their values.
void refine_round(py::handle booster, py::handle dmatrix, int64_t it, bool weighted,
                  bool check_version) {
    py::object cfg = loads(booster.attr("save_config")());
    const Hyper h = hyper_params(cfg);
    // Slicing gives a booster of this round alone, so its leaf predictions and tree list cover
    // just the T trees to re-fit.
    py::object sub = qm::item(booster, py::int_(it));
    if (check_version && refit::version_below(xgb().attr("__version__"), "1.6.0"))
        qm::raise(PyExc_ValueError, "Refinement not supported on versions older than 1.6.0");
    // Refuses an unsupported booster here, before the trees are read and long before the booster
    // is changed.
    const qk::LossSpec loss = booster_loss(cfg);

    py::object trees = trees_of(model_json(sub));
    const int64_t T = static_cast<int64_t>(py::len(trees));
    std::vector<std::vector<int64_t>> leaves_all;
    std::vector<int64_t> counts;
    py::list sc_all;
    for (py::handle tree : trees) {
        int64_t m = 0;
        leaves_all.push_back(leaf_nodes(tree, &m));
        counts.push_back(m);
        // These are the lists inside the parsed model of `sub`; the new values are written into
        // them further down and then moved into the full model.
        sc_all.append(qm::item(tree, py::str("split_conditions")));
    }
    carr<double> y = qm::as_f64(dmatrix.attr("get_label")());
    const int64_t n = y.size();
    py::object w_obj = dmatrix.attr("get_weight")();
    // A DMatrix without weights returns an empty array, which is treated as unweighted instead of
    // being passed on with the wrong length.
    const bool use_w = weighted && py::len(w_obj) != 0;
    carr<double> w = use_w ? qm::as_f64(w_obj) : carr<double>();

    py::object lp = sub.attr("predict")(dmatrix, py::arg("pred_leaf") = true,
                                        py::arg("strict_shape") = true);
    py::object all = py::slice(py::none(), py::none(), py::none());
    // With strict_shape, leaf predictions have four axes: rows, rounds, outputs, parallel trees.
    // The second and fourth have length 1 here, so taking index 0 of both leaves rows by outputs:
    // (100, 1, 3, 1) becomes (100, 3).
    py::object leaf_preds = np().attr("asarray")(
        qm::item(lp, py::make_tuple(all, py::int_(0), all, py::int_(0))));
    // XGBoost returns leaf ids as floats; they must be integers to index the node arrays.
    leaf_preds = leaf_preds.attr("astype")(py::str("int64")).attr("reshape")(n, T);

    // The margins must leave out the round being re-fitted. For round 3 the range (0, 3) sums
    // rounds 0, 1 and 2. Round 0 needs its own path because XGBoost reads the range (0, 0) as all
    // rounds, not as none.
    py::object margin = it == 0
                            ? start_margins(sub, dmatrix, leaf_preds, sc_all, T)
                            : booster.attr("predict")(
                                  dmatrix, py::arg("output_margin") = true,
                                  py::arg("iteration_range") = py::make_tuple(0, it),
                                  py::arg("strict_shape") = true);
    qk::LeafRule rule;
    rule.alpha = h.alpha;
    rule.lambda = h.lambda;
    // For the losses that is_order_loss picks out, the model's step limit is replaced by 0.
    rule.max_delta = qk::is_order_loss(loss.kind) ? 0.0 : h.max_delta;
    rule.lr = h.lr;
    rule.min_hess = h.min_child_weight;
    refit::LeafValues lv =
        refit::leaf_values(loss, rule, qm::as_i64(leaf_preds), refit::rows_f64(margin, n, T), y,
                           use_w ? &w : nullptr, T, counts);

    // The solver's results lie in one flat array, tree after tree, and `off` is where tree t
    // begins. With node counts 5 and 7, node 3 of tree 1 is at 5 + 3 = 8.
    int64_t off = 0;
    for (int64_t t = 0; t < T; ++t) {
        py::object sc = sc_all[static_cast<size_t>(t)];
        for (int64_t id : leaves_all[t])
            if (lv.status[off + id] == qk::kLeafValue)
                qm::set_item(sc, id, py::float_(lv.value[off + id]));
        off += counts[t];
    }
    // With one tree per round the tree index equals the round, so the single-tree setter does the
    // job, with copy false to change this booster.
    if (T == 1) {
        qm::g("set_split_conditions")(py::arg("split_conditions") = sc_all[0],
                                      py::arg("booster") = booster,
                                      py::arg("tree_idx") = py::int_(it), py::arg("copy") = false);
        return;
    }
    py::object full = model_json(booster);
    py::object full_trees = trees_of(full);
    for (int64_t t = 0; t < T; ++t) {
        // Trees are stored round by round: round 2 of a 3-output model has trees 6, 7 and 8. They
        // are changed together in one parsed model, so the booster is reloaded once rather than T
        // times.
        py::object tree = qm::item(full_trees, py::int_(it * T + t));
        tree[py::str("split_conditions")] = sc_all[static_cast<size_t>(t)];
    }
    reload(booster, encode_model(full));
}

// Differs from refine_iteration_clf in the two flags: row weights count and XGBoost older than
// 1.6.0 is refused.
py::object refine_iteration(qm::Args& a) {
    py::object booster = a.get(0);
    refine_round(booster, a[1], round_or_last(a, 2, booster), true, true);
    return py::none();
}

// Passes false for both flags: row weights are ignored and the 1.6.0 check is skipped.
py::object refine_iteration_clf(qm::Args& a) {
    py::object booster = a.get(0);
    refine_round(booster, a[1], round_or_last(a, 2, booster), false, false);
    return py::none();
}

// The JSON encoder calls this for objects it cannot write itself, and encodes whatever is returned
// in their place.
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
    // The base method raises TypeError, so an unknown type fails loudly instead of being written
    // in some made-up form.
    return base.attr("default")(a[0], obj);
}

py::object cb_init(qm::Args& a) {
    py::object self = a.get(0);
    self.attr("dmatrix") = a.get(1);
    self.attr("model_params") = a.get(2);
    self.attr("n_refinement_steps") = a.get(3);
    self.attr("is_classification") = a.get(4);
    py::object base = qm::g("xgboost").attr("callback").attr("TrainingCallback");
    // The base initialiser is called explicitly on self, as a Python subclass would do through
    // super().
    base.attr("__init__")(self);
    return py::none();
}

py::object cb_after_iteration(qm::Args& a) {
    py::object self = a.get(0), model = a.get(1), epoch = a.get(2);
    py::object steps = self.attr("n_refinement_steps");
    // "all" is tested first because ordering an int against a string raises TypeError. A number n
    // refines epochs 0 to n-1: with 5, epochs 0 to 4, and then just while the epoch is below the
    // booster's round count.
    bool refine = qm::compare(steps, py::str("all"), Py_EQ);
    if (!refine) {
        if (qm::compare(epoch, steps, Py_LT)) {
            py::object rounds = model.attr("num_boosted_rounds")();
            refine = qm::compare(epoch, rounds, Py_LT);
        }
    }
    if (refine) {
        const char* fn =
            qm::truthy(self.attr("is_classification")) ? "refine_iteration_clf" : "refine_iteration";
        // The function is looked up by name among the module's globals, so the names chosen above
        // must match those registered in the module block.
        qm::g(fn)(model, self.attr("dmatrix"), py::arg("current_iteration") = epoch);
    }
    // the next round grows with the estimator's parameters
    model.attr("set_param")(self.attr("model_params"));
    // XGBoost stops training when this hook returns a true value; None lets it go on.
    return py::none();
}

}  // namespace

// The imports come first because qm::g finds modules and functions by these global names, and
// because both classes below need their base class while the module is being set up.
QM_MODULE(xgb) {
    m.import("json");
    m.import("numpy", "np");
    m.from("scipy.special", {"softmax"});
    m.from("datetime", {"date", "datetime", "timedelta"});
    m.import("xgboost");
    m.import("xgboost.callback");

    // Registered under the name encode_model looks up when it writes a model.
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
    // refine_round calls this through its global name and with keywords, so the function's name
    // and its parameter names are relied on inside the module as well as by callers.
    m.set("set_split_conditions",
          qm::Fn("set_split_conditions",
                 {P("split_conditions").typed("list"), P("booster"), P("tree_idx").typed("int"),
                  P("copy").ann("bool").dflt(py::bool_(false))},
                 set_split_conditions)
              .doc("Replace the split-condition array of one tree; in place unless copy.")
              .make());
    m.set("check_refinable", refit::check_refinable_fn(check_refinable));
    m.set("refine_iteration",
          qm::Fn("refine_iteration",
                 {P("booster").ann("xgb.Booster"), P("dmatrix").ann("xgb.DMatrix"),
                  P("current_iteration").typed("int").none()},
                 refine_iteration)
              .doc("Re-fit the leaf values of one round from the weighted rows of dmatrix, with the "
                   "booster's own objective (ValueError for one it cannot re-fit).")
              .make());
    m.set("refine_iteration_clf",
          qm::Fn("refine_iteration_clf",
                 {P("booster").ann("xgb.Booster"), P("dmatrix").ann("xgb.DMatrix"),
                  P("current_iteration").typed("int").none()},
                 refine_iteration_clf)
              .doc("Re-fit the leaf values of one classification round from the rows of dmatrix "
                   "(their weights unused), with the booster's own objective.")
              .make());

    qm::ClassBuilder cb("RefinementCallbackXGB",
                        py::make_tuple(qm::g("xgboost").attr("callback").attr("TrainingCallback")));
    cb.doc("Training callback that refines the leaves of the first boosting rounds.");
    cb.method(qm::Fn("__init__",
                     {P("self"), P("dmatrix"), P("model_params"),
                      P("n_refinement_steps").ann("Union[int, str]").dflt(py::str("all")),
                      P("is_classification").ann("bool").dflt(py::bool_(false))},
                     cb_init));
    // The parameter order follows XGBoost's callback protocol, which passes the model, the epoch
    // and the evaluation log.
    cb.method(qm::Fn("after_iteration", {P("self"), P("model"), P("epoch"), P("evals_log")},
                     cb_after_iteration));
    m.cls(cb);
}
