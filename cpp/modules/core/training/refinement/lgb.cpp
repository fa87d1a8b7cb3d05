// quilmarest.core.training.refinement.lgb: leaf-value refinement of LightGBM boosters.
#include <string>
#include <vector>

#include "qm/qm.hpp"
#include "refit_common.hpp"

using qm::P;
using refit::carr;

namespace {

py::object np() { return qm::g("np"); }

// Rounds count from 0, so with argument i left out a booster of 10 rounds yields 9.
int64_t round_or_last(qm::Args& a, size_t i, py::handle booster) {
    if (!a.is_none(i)) return a[i].cast<int64_t>();
    py::object n = booster.attr("current_iteration")();
    py::object last = n - py::int_(1);
    return last.cast<int64_t>();
}

// The booster's training parameters under LightGBM's own names, defaults filled in: the
// "parameters:" block of the model text (one round of it, to keep the text short).
py::dict model_params(py::handle booster, int64_t r) {
    std::string text = booster.attr("model_to_string")(py::arg("start_iteration") = r,
                                                        py::arg("num_iteration") = 1)
                           .cast<std::string>();
    py::dict out;
    const auto b = text.find("\nparameters:\n");
    if (b == std::string::npos) return out;
    const auto e = text.find("\nend of parameters", b);
    // 13 is the length of the opening marker with both its newlines. Without an end marker the
    // block runs to the end of the text.
    std::string block = text.substr(b + 13, e == std::string::npos ? std::string::npos : e - b - 13);
    size_t i = 0;
    while (i < block.size()) {
        size_t j = block.find('\n', i);
        if (j == std::string::npos) j = block.size();
        std::string line = block.substr(i, j - i);
        i = j + 1;
        const auto colon = line.find(": ");
        // Lines that are not of the form "[key: value]" are skipped, blank ones included; the size
        // test comes first because front and back need a non-empty line.
        if (line.size() < 2 || line.front() != '[' || line.back() != ']' || colon == std::string::npos)
            continue;
        // For "[lambda_l2: 0.5]" the size is 16 and colon is 10: the key is the 9 characters from
        // 1, the value the 16 - 10 - 3 = 3 characters from 12. Values stay text, which is why
        // param_or and flag parse them.
        out[py::str(line.substr(1, colon - 1))] = py::str(line.substr(colon + 2, line.size() - colon - 3));
    }
    return out;
}

using refit::ParamLookup;

double param_or(const ParamLookup& get, const char* key, double def) {
    py::object v = get(key);
    // Python's float takes both the text values of model_params and the numbers of get_params();
    // text that is no number raises ValueError.
    return v.is_none() ? def : py::float_(qm::builtin("float")(v)).cast<double>();
}

bool flag(const ParamLookup& get, const char* key) {
    py::object v = get(key);
    if (v.is_none()) return false;
    // Text needs its own test because any non-empty string is true in Python, "0" and "false"
    // included.
    if (PyUnicode_Check(v.ptr())) {
        std::string s = qm::str(v);
        return s == "1" || s == "true" || s == "True";
    }
    return qm::truthy(v);
}

const char* kSupported =
    "the LightGBM objectives regression, regression_l1, huber, fair, poisson, quantile, mape, "
    "gamma, tweedie, binary, multiclass, multiclassova and cross_entropy (and their aliases), "
    "on 'gbdt' or 'goss' boosting with constant leaves";

// LightGBM's own name of an objective given by any of its aliases ("" for a custom one).
std::string canonical_objective(const std::string& name) {
    static const std::vector<std::pair<const char*, std::vector<const char*>>> aliases = {
        {"regression", {"regression_l2", "l2", "mean_squared_error", "mse", "l2_root",
                        "root_mean_squared_error", "rmse"}},
        {"regression_l1", {"l1", "mean_absolute_error", "mae"}},
        {"mape", {"mean_absolute_percentage_error"}},
        {"multiclass", {"softmax"}},
        {"multiclassova", {"multiclass_ova", "ova", "ovr"}},
        {"cross_entropy", {"xentropy"}},
        {"cross_entropy_lambda", {"xentlambda"}},
        {"rank_xendcg", {"xendcg", "xe_ndcg", "xe_ndcg_mart", "xendcg_mart"}},
        {"", {"custom", "none", "null", "na"}},
    };
    for (const auto& [canon, names] : aliases) {
        if (name == canon) return name;
        for (const char* a : names)
            if (name == a) return canon;
    }
    // A name outside the table comes back unchanged, whether it is already LightGBM's own, such as
    // huber, or unknown; loss_of sorts out which.
    return name;
}

// The loss of a LightGBM objective in margin space; refuses the others.
qk::LossSpec loss_of(const std::string& given, const ParamLookup& get) {
    const std::string name = canonical_objective(given);
    // Fields that a branch below does not set keep the defaults of LossSpec.
    qk::LossSpec L;
    using K = qk::Loss;
    if (name == "regression") {
        if (flag(get, "reg_sqrt"))
            refit::unsupported("LightGBM regression on square-rooted targets (reg_sqrt)", kSupported);
        L.kind = K::kSquared;
    } else if (name == "regression_l1") {
        // The 0.5 quantile loss is half the absolute error, so both have the median as their
        // minimum and one kernel loss serves both.
        L.kind = K::kQuantile;
        L.param = 0.5;
    } else if (name == "quantile") {
        L.kind = K::kQuantile;
        L.param = param_or(get, "alpha", 0.9);
    } else if (name == "mape") {
        L.kind = K::kRelativeAbs;
        L.param = 0.5;
    } else if (name == "huber") {
        L.kind = K::kHuber;
        L.param = param_or(get, "alpha", 0.9);
    } else if (name == "fair") {
        L.kind = K::kFair;
        L.param = param_or(get, "fair_c", 1.0);
    } else if (name == "poisson") {
        L.kind = K::kPoisson;
        L.param = param_or(get, "poisson_max_delta_step", 0.7);
    } else if (name == "gamma") {
        L.kind = K::kGamma;
    } else if (name == "tweedie") {
        L.kind = K::kTweedie;
        L.param = param_or(get, "tweedie_variance_power", 1.5);
    } else if (name == "binary") {
        if (flag(get, "is_unbalance"))
            refit::unsupported("LightGBM's is_unbalance (its class weights come from the "
                               "training rows; give class weights instead)",
                               kSupported);
        L.kind = K::kLogistic;
        L.sigmoid = param_or(get, "sigmoid", 1.0);
        L.pos_weight = param_or(get, "scale_pos_weight", 1.0);
        L.binary_labels = true;
        L.hess_floor = 1e-16;
    } else if (name == "cross_entropy") {
        // Shares the logistic loss with binary but leaves binary_labels at its default, since
        // LightGBM's cross_entropy accepts targets anywhere between 0 and 1.
        L.kind = K::kLogistic;
        L.hess_floor = 1e-16;
    } else if (name == "multiclass") {
        const double k = param_or(get, "num_class", 2.0);
        L.kind = K::kSoftmax;
        // 3 classes give 3 / 2 = 1.5 and 2 classes give 2; the fixed 2.0 avoids dividing by zero
        // when num_class is 1.
        L.hess_factor = k > 1 ? k / (k - 1.0) : 2.0;
        L.hess_floor = 1e-16;
    } else if (name == "multiclassova") {
        L.kind = K::kOneVsAll;
        L.sigmoid = param_or(get, "sigmoid", 1.0);
        L.hess_floor = 1e-16;
    } else if (name.empty()) {
        refit::unsupported("a custom LightGBM objective (its gradients are the caller's)", kSupported);
    } else {
        // The message quotes the name as the caller wrote it, not the canonical one, so it can be
        // found in their parameters.
        refit::unsupported("the LightGBM objective '" + given + "'", kSupported);
    }
    return L;
}

// Among LightGBM's boosting types this turns away dart, which rescales earlier trees, and rf,
// which averages them. A linear tree's leaf holds a linear model, so one new constant would not
// re-fit it.
void check_boosting(const std::string& boosting, bool linear) {
    if (boosting != "gbdt" && boosting != "goss")
        refit::unsupported("LightGBM's '" + boosting + "' boosting", kSupported);
    if (linear) refit::unsupported("LightGBM's linear trees", kSupported);
}

// Refuses, from an estimator's parameters (get_params()), what the refinement cannot re-fit;
// returns the objective named there (None for the estimator's default).
py::object check_refinable(qm::Args& a) {
    py::object params = a.get(0);
    auto get = [&](const char* key) -> py::object { return params.attr("get")(key); };
    // Aliases are tried in the order listed and the first value that is not None wins, so an alias
    // left at None does not hide a later one.
    auto first = [&](std::initializer_list<const char*> keys) -> py::object {
        for (const char* k : keys) {
            py::object v = get(k);
            if (!v.is_none()) return v;
        }
        return py::none();
    };
    py::object obj = first({"objective", "objective_type", "app", "application", "loss"});
    if (!obj.is_none() && !PyUnicode_Check(obj.ptr()))
        refit::unsupported("a custom LightGBM objective (its gradients are the caller's)", kSupported);
    py::object boosting = first({"boosting_type", "boosting", "boost"});
    // The lookup handed to flag ignores its key and searches the aliases instead, hence the empty
    // key. Boosting is checked before the early return below, so it is refused even when no
    // objective is named.
    check_boosting(boosting.is_none() ? "gbdt" : qm::str(boosting),
                   flag([&](const char*) { return first({"linear_tree", "linear_trees"}); }, ""));
    if (obj.is_none()) return py::none();
    // Called for its refusals; the loss itself is built again from the trained booster in
    // booster_model.
    loss_of(qm::str(obj), get);
    return obj;
}

struct Model {
    qk::LossSpec loss;
    qk::LeafRule rule;
};

// Loss and leaf rule of a trained booster; refuses what cannot be re-fitted. The learning rate
// and regularisation are the booster's "learning_rate", "reg_lambda" and "reg_alpha", or the
// values it trained with under LightGBM's own names.
Model booster_model(py::handle booster, int64_t r) {
    py::dict canon = model_params(booster, r);
    py::object given = booster.attr("params");
    auto get = [&](const char* key) -> py::object { return canon.attr("get")(key); };
    // The booster's params win over the model text: with reg_lambda = 2 in them, lambda_l2 from
    // the text is not consulted. A value found in neither place is 0.
    auto value = [&](const char* key, const char* own) {
        if (qm::contains(given, py::str(key)))
            return py::float_(qm::builtin("float")(qm::item(given, py::str(key)))).cast<double>();
        return param_or(get, own, 0.0);
    };
    check_boosting(qm::str(canon.attr("get")("boosting", "gbdt")), flag(get, "linear_tree"));
    py::object obj = canon.attr("get")("objective");
    // The model text comes first, then the params the booster was created with, then LightGBM's
    // default objective.
    if (obj.is_none()) obj = given.attr("get")("objective", "regression");
    Model m;
    m.loss = loss_of(qm::str(obj), get);
    m.rule.lr = value("learning_rate", "learning_rate");
    m.rule.lambda = value("reg_lambda", "lambda_l2");
    m.rule.alpha = value("reg_alpha", "lambda_l1");
    m.rule.max_delta = qk::is_order_loss(m.loss.kind) ? 0.0 : param_or(get, "max_delta_step", 0.0);
    m.rule.min_hess = param_or(get, "min_sum_hessian_in_leaf", 0.0);
    // Parsed as a double because the value may be text, then truncated: "20" becomes 20.0 and then
    // 20.
    m.rule.min_rows = static_cast<int64_t>(param_or(get, "min_data_in_leaf", 0.0));
    return m;
}

py::object tree_info(py::handle booster, int64_t r) {
    // One round is dumped, so tree_info lists one entry per tree of that round, in the order
    // refine_round uses for its tree index k.
    py::object dump = booster.attr("dump_model")(py::arg("start_iteration") = r,
                                                 py::arg("num_iteration") = 1);
    return qm::item(dump, py::str("tree_info"));
}

// Starting value LightGBM folded into each tree of round 0 when it boosts from the average:
// such a tree has shrinkage 1 and its root holds that value. 0 for every other tree.
std::vector<double> start_values(py::handle info, int64_t r) {
    std::vector<double> out;
    for (py::handle t : info) {
        double v = 0.0;
        // A round 0 tree with shrinkage 1 and 3.2 at its root yields 3.2; one with shrinkage 0.1
        // yields 0, as does any tree of a later round.
        if (r == 0 && py::float_(qm::item(t, py::str("shrinkage"))).cast<double>() == 1.0) {
            py::object root = qm::item(t, py::str("tree_structure"));
            // A tree that never split is a single leaf with no internal_value, so its leaf_value
            // is read instead.
            py::object key = py::str(qm::contains(root, py::str("internal_value")) ? "internal_value"
                                                                                : "leaf_value");
            v = py::float_(qm::item(root, key)).cast<double>();
        }
        out.push_back(v);
    }
    return out;
}

// One leaf value, through the C interface below LightGBM 4.0.0.
void write_leaf(py::handle booster, int64_t tree, int64_t leaf, double v) {
    py::object version = qm::g("lightgbm").attr("__version__");
    if (refit::version_below(version, "4.0.0"))
        qm::g("lgb_set_leaf_output")(booster, py::arg("tree_id") = tree,
                                     py::arg("leaf_id") = leaf, py::arg("value") = v);
    else
        booster.attr("set_leaf_output")(py::arg("tree_id") = tree, py::arg("leaf_id") = leaf,
                                        py::arg("value") = v);
}

py::object lgb_set_leaf_output(qm::Args& a) {
    py::object self = a.get(0);
    // ctypes' c_double does not take every number-like object, so the value goes through Python's
    // float first.
    py::object value = qm::builtin("float")(a[3]);
    py::object ct = qm::g("ctypes");
    py::object basic = qm::g("lightgbm").attr("basic");
    py::object lib = basic.attr("_LIB");
    py::object fn = lib.attr("LGBM_BoosterSetLeafValue");
    // LightGBM 4.x keeps the handle as _handle
    py::object handle = py::hasattr(self, "handle") ? self.attr("handle") : self.attr("_handle");
    py::object status = fn(handle, ct.attr("c_int")(a[1]), ct.attr("c_int")(a[2]),
                           ct.attr("c_double")(value));
    // The C call reports failure through its return status; _safe_call turns a non-zero one into a
    // LightGBMError, which would otherwise go unnoticed.
    basic.attr("_safe_call")(status);
    return self;
}

// Re-fits the leaves of round r from the rows X, y (weighted by w when given) with the
// booster's own loss. Leaves that no row reaches, or too few for the model's smallest leaf,
// keep their values; a leaf whose rows are all unusable adds nothing to its round.
void refine_round(py::handle booster, py::handle X, py::handle y_obj, py::handle w_obj, int64_t r) {
    // Building the model comes first because it raises for unsupported boosters, and the leaves
    // are written last, after leaf_values has checked shapes, labels and leaf indices. An error
    // from those checks therefore leaves the booster as it was.
    const Model model = booster_model(booster, r);
    py::object info = tree_info(booster, r);
    std::vector<int64_t> counts;
    for (py::handle t : info) counts.push_back(qm::item(t, py::str("num_leaves")).cast<int64_t>());
    // One tree per round for single-output objectives, one per class for multiclass: 3 classes
    // give K = 3.
    const int64_t K = static_cast<int64_t>(counts.size());
    // Round 0 is refitted around the starting values it holds, which stay in its leaves.
    const std::vector<double> start = start_values(info, r);

    // ravel lets a target given as an n x 1 column count as n values.
    carr<double> y = qm::as_f64(np().attr("ravel")(y_obj));
    const int64_t n = y.size();
    // predictions run on the threads the booster trains with (LightGBM would take every core)
    py::dict threads;
    py::object n_threads = booster.attr("params").attr("get")("num_threads");
    if (!n_threads.is_none()) threads["num_threads"] = n_threads;
    // Each row gets the index of the leaf it lands in for each of the round's K trees; rows_i64
    // then lays them out as n rows.
    py::object lp = booster.attr("predict")(X, py::arg("start_iteration") = r,
                                            py::arg("num_iteration") = 1,
                                            py::arg("pred_leaf") = true, **threads);
    carr<int64_t> leaves = refit::rows_i64(lp, n);
    py::object margin;
    // Round 0 cannot ask predict for zero rounds, because LightGBM reads num_iteration <= 0 as no
    // limit. The starting values are repeated per row instead: [3.2] with 4 rows becomes a 4 x 1
    // array.
    if (r == 0)
        margin = np().attr("tile")(py::cast(start), py::make_tuple(n, 1));
    else
        margin = booster.attr("predict")(X, py::arg("start_iteration") = 0,
                                         py::arg("num_iteration") = r, py::arg("raw_score") = true,
                                         **threads);
    // Without weights an empty array stands in and leaf_values receives a null pointer, so the
    // empty array is not read.
    const bool weighted = !w_obj.is_none();
    carr<double> w = weighted ? qm::as_f64(np().attr("ravel")(w_obj)) : carr<double>();
    refit::LeafValues lv =
        refit::leaf_values(model.loss, model.rule, leaves, refit::rows_f64(margin, n, K), y,
                           weighted ? &w : nullptr, K, counts);
    // Results of the K trees lie end to end and off is where tree k begins: with counts 4 and 3,
    // leaf 2 of the second tree is at 4 + 2 = 6.
    int64_t off = 0;
    for (int64_t k = 0; k < K; ++k) {
        for (int64_t l = 0; l < counts[k]; ++l) {
            const int8_t st = lv.status[off + l];
            // A re-fitted leaf gets its starting value plus the new value; kLeafNoData gets the
            // starting value alone, 0 after round 0. With any other status the leaf is not
            // written. Trees are numbered across rounds: round 2 of a 3-class model, class 1, is
            // tree 2 * 3 + 1 = 7.
            if (st == qk::kLeafValue || st == qk::kLeafNoData)
                write_leaf(booster, r * K + k, l,
                           start[k] + (st == qk::kLeafValue ? lv.value[off + l] : 0.0));
        }
        off += counts[k];
    }
}

py::object refine_iteration(qm::Args& a) {
    py::object booster = a.get(0);
    refine_round(booster, a[1], a[2], a[3], round_or_last(a, 4, booster));
    return py::none();
}

py::object refine_iteration_clf(qm::Args& a) {
    py::object booster = a.get(0);
    // Passes None in place of a[3], so weights given by the caller, the callback included, have no
    // effect here.
    refine_round(booster, a[1], a[2], py::none(), round_or_last(a, 4, booster));
    return py::none();
}

py::object cb_init(qm::Args& a) {
    py::object self = a.get(0);
    self.attr("X") = a.get(1);
    self.attr("y") = a.get(2);
    // The constructor's sample_weight is kept under the name weights, which is what cb_call reads.
    self.attr("weights") = a.get(3);
    self.attr("n_refinement_steps") = a.get(4);
    self.attr("is_classification") = a.get(5);
    return py::none();
}

py::object cb_call(qm::Args& a) {
    py::object self = a.get(0), env = a.get(1);
    py::object booster = env.attr("model");
    py::object round = env.attr("iteration");
    py::object steps = self.attr("n_refinement_steps");
    // The text "all" is tested before the ordering, since comparing a number with a string by <
    // raises TypeError. With 5 steps, rounds 0 to 4 pass.
    bool allowed = qm::compare(steps, py::str("all"), Py_EQ);
    if (!allowed) allowed = qm::compare(round, steps, Py_LT);
    if (!allowed) return py::none();
    py::object trained = booster.attr("current_iteration")();
    // Round r exists once the booster counts at least r + 1 rounds. If the round just reported is
    // not in the booster, there are no leaves to re-fit and the call returns quietly.
    if (!qm::compare(round, trained, Py_LT)) return py::none();
    const char* fn =
        qm::truthy(self.attr("is_classification")) ? "refine_iteration_clf" : "refine_iteration";
    // The function is looked up by name in the module on each call, so a replacement set there
    // takes effect. Both variants share one signature, so the same keywords serve either.
    qm::g(fn)(booster, py::arg("X") = self.attr("X"), py::arg("y") = self.attr("y"),
              py::arg("weights") = self.attr("weights"), py::arg("current_iteration") = round);
    return py::none();
}

// The order matters: refine_iteration and refine_iteration_clf read their arguments by position,
// with X at 1 and current_iteration at 4.
std::vector<qm::Param> refiner_params() {
    return {P("booster").ann("lgb.Booster"), P("X"), P("y"), P("weights").none(),
            P("current_iteration").typed("int").none()};
}

}  // namespace

QM_MODULE(lgb) {
    // The names bound here are the ones qm::g looks up at run time, so renaming one, such as np,
    // breaks the functions above when they are called.
    m.import("lightgbm");
    m.import("numpy", "np");
    m.from("typing", {"Union"});
    m.import("ctypes");

    m.set("lgb_set_leaf_output",
          qm::Fn("lgb_set_leaf_output",
                 {P("self"), P("tree_id").typed("int"), P("leaf_id").typed("int"),
                  P("value").ann("float")},
                 lgb_set_leaf_output)
              .ret("lgb.Booster")
              .doc("Set one leaf value of the booster through LightGBM's C interface.")
              .make());
    m.set("check_refinable", refit::check_refinable_fn(check_refinable));
    m.set("refine_iteration",
          qm::Fn("refine_iteration", refiner_params(), refine_iteration)
              .doc("Re-fit the leaf values of one round from weighted refinement rows, with the "
                   "booster's own objective (ValueError for one it cannot re-fit).")
              .make());
    m.set("refine_iteration_clf",
          qm::Fn("refine_iteration_clf", refiner_params(), refine_iteration_clf)
              .doc("Re-fit the leaf values of one classification round from refinement rows (weights "
                   "unused), with the booster's own objective.")
              .make());

    qm::ClassBuilder cb("RefinementCallbackLGB");
    cb.doc("LightGBM callback that refines the leaves of the first boosting rounds.");
    // cb_init reads these by position, so a parameter added or moved here needs the same change
    // there.
    cb.method(qm::Fn("__init__",
                     {P("self"), P("X"), P("y"), P("sample_weight").none(),
                      P("n_refinement_steps").ann("Union[int, str]").dflt(py::str("all")),
                      P("is_classification").ann("bool").dflt(py::bool_(false))},
                     cb_init));
    cb.method(qm::Fn("__call__", {P("self"), P("env")}, cb_call));
    m.cls(cb);
}
