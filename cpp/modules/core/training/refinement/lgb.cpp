// quilmarest.core.training.refinement.lgb: leaf-value refinement of LightGBM boosters.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "qm/qm.hpp"
#include "refit_common.hpp"

using qm::P;
using refit::carr;

namespace {

py::object np() { return qm::g("np"); }

int64_t round_or_last(qm::Args& a, size_t i, py::handle booster) {
    if (!a.is_none(i)) return a[i].cast<int64_t>();
    py::object n = booster.attr("current_iteration")();
    py::object last = n - py::int_(1);
    return last.cast<int64_t>();
}

struct Hyper {
    double lr, lambda, alpha;
};

Hyper hyper_params(py::handle booster) {
    py::object params = booster.attr("params");
    Hyper h;
    h.lr = py::float_(qm::item(params, py::str("learning_rate"))).cast<double>();
    h.lambda = py::float_(qm::item(params, py::str("reg_lambda"))).cast<double>();
    h.alpha = py::float_(qm::item(params, py::str("reg_alpha"))).cast<double>();
    return h;
}

py::object tree_info(py::handle booster, int64_t r) {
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
        if (r == 0 && py::float_(qm::item(t, py::str("shrinkage"))).cast<double>() == 1.0) {
            py::object root = qm::item(t, py::str("tree_structure"));
            py::object key = py::str(qm::contains(root, py::str("internal_value")) ? "internal_value"
                                                                                : "leaf_value");
            v = py::float_(qm::item(root, key)).cast<double>();
        }
        out.push_back(v);
    }
    return out;
}

// Leaf of every row in each tree of round r, as n x (trees of the round).
carr<int64_t> round_leaves(py::handle booster, py::handle X, int64_t r, int64_t n) {
    py::object lp = booster.attr("predict")(X, py::arg("start_iteration") = r,
                                            py::arg("num_iteration") = 1,
                                            py::arg("pred_leaf") = true);
    return refit::rows_i64(lp, n);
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
    py::object value = qm::builtin("float")(a[3]);
    py::object ct = qm::g("ctypes");
    py::object basic = qm::g("lightgbm").attr("basic");
    py::object lib = basic.attr("_LIB");
    py::object fn = lib.attr("LGBM_BoosterSetLeafValue");
    // LightGBM 4.x keeps the handle as _handle
    py::object handle = py::hasattr(self, "handle") ? self.attr("handle") : self.attr("_handle");
    py::object status = fn(handle, ct.attr("c_int")(a[1]), ct.attr("c_int")(a[2]),
                           ct.attr("c_double")(value));
    basic.attr("_safe_call")(status);
    return self;
}

py::object refine_iteration(qm::Args& a) {
    py::object booster = a.get(0), X = a.get(1);
    const int64_t r = round_or_last(a, 4, booster);
    py::object info = tree_info(booster, r);
    py::object first = qm::item(info, py::int_(0));
    const int64_t num_leaves = qm::item(first, py::str("num_leaves")).cast<int64_t>();
    const Hyper h = hyper_params(booster);
    // Round 0 is refitted around the starting value it holds, which stays in its leaves.
    const double start = start_values(info, r)[0];

    carr<double> y = qm::as_f64(np().attr("ravel")(a[2]));
    const int64_t n = y.size();
    carr<int64_t> leaves = round_leaves(booster, X, r, n);
    carr<int64_t> leaf = qm::as_i64(np().attr("ascontiguousarray")(
        qm::item(np().attr("asarray")(leaves),
                 py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0))));
    carr<double> pred;
    if (r != 0) {
        py::object p = booster.attr("predict")(X, py::arg("start_iteration") = 0,
                                               py::arg("num_iteration") = r);
        pred = qm::as_f64(np().attr("ravel")(p));
    }
    const bool weighted = !a.is_none(3);
    carr<double> w = weighted ? qm::as_f64(np().attr("ravel")(a[3])) : carr<double>();
    refit::LeafValues lv = refit::residual_values(leaf, y, r != 0 ? &pred : nullptr, start,
                                                  weighted ? &w : nullptr, num_leaves, h.alpha,
                                                  h.lambda, h.lr);
    for (int64_t l = 0; l < num_leaves; ++l) {
        if (lv.status[l] == qk::kLeafUnreached) continue;
        // rows reach the leaf but none has a usable residual: the leaf adds nothing
        write_leaf(booster, r, l, start + (lv.status[l] == qk::kLeafValue ? lv.value[l] : 0.0));
    }
    return py::none();
}

py::object refine_iteration_clf(qm::Args& a) {
    py::object booster = a.get(0), X = a.get(1);
    const int64_t r = round_or_last(a, 4, booster);
    py::object info = tree_info(booster, r);
    std::vector<int64_t> counts;
    for (py::handle t : info) counts.push_back(qm::item(t, py::str("num_leaves")).cast<int64_t>());
    const int64_t K = static_cast<int64_t>(counts.size());
    const Hyper h = hyper_params(booster);

    carr<int64_t> leaves = round_leaves(booster, X, r, static_cast<int64_t>(py::len(a[2])));
    carr<double> y = qm::as_f64(np().attr("ravel")(a[2]));
    const int64_t n = y.size();
    if (K > 1) refit::check_class_labels(y, K);

    // Round 0 starts from the values LightGBM folded into its trees (log-odds of the class
    // shares when it boosts from the average; 0.5 or 1/K without them).
    const std::vector<double> start = start_values(info, r);
    py::object p;
    if (r == 0) {
        std::vector<double> prob(start.size());
        if (K == 1) {
            prob[0] = 1.0 / (1.0 + std::exp(-start[0]));
        } else {
            const double top = *std::max_element(start.begin(), start.end());
            double sum = 0.0;
            for (int64_t k = 0; k < K; ++k) sum += prob[k] = std::exp(start[k] - top);
            for (double& v : prob) v /= sum;
        }
        p = np().attr("tile")(py::cast(prob), py::make_tuple(n, 1));
    } else {
        p = booster.attr("predict")(X, py::arg("start_iteration") = 0,
                                    py::arg("num_iteration") = r);
    }
    carr<double> pa = qm::as_f64(np().attr("reshape")(p, py::make_tuple(n, K)));
    refit::LeafValues lv = refit::newton_values(leaves, pa, y, K, counts, K > 1 ? 2.0 : 1.0,
                                                h.alpha, h.lambda, h.lr);
    int64_t off = 0;
    for (int64_t k = 0; k < K; ++k) {
        for (int64_t l = 0; l < counts[k]; ++l)
            if (lv.status[off + l] == qk::kLeafValue)
                write_leaf(booster, r * K + k, l, start[k] + lv.value[off + l]);
        off += counts[k];
    }
    return py::none();
}

py::object cb_init(qm::Args& a) {
    py::object self = a.get(0);
    self.attr("X") = a.get(1);
    self.attr("y") = a.get(2);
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
    bool allowed = qm::compare(steps, py::str("all"), Py_EQ);
    if (!allowed) allowed = qm::compare(round, steps, Py_LT);
    if (!allowed) return py::none();
    py::object trained = booster.attr("current_iteration")();
    if (!qm::compare(round, trained, Py_LT)) return py::none();
    const char* fn =
        qm::truthy(self.attr("is_classification")) ? "refine_iteration_clf" : "refine_iteration";
    qm::g(fn)(booster, py::arg("X") = self.attr("X"), py::arg("y") = self.attr("y"),
              py::arg("weights") = self.attr("weights"), py::arg("current_iteration") = round);
    return py::none();
}

std::vector<qm::Param> refiner_params() {
    return {P("booster").ann("lgb.Booster"), P("X"), P("y"), P("weights").none(),
            P("current_iteration").typed("int").none()};
}

}  // namespace

QM_MODULE(lgb) {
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
    m.set("refine_iteration",
          qm::Fn("refine_iteration", refiner_params(), refine_iteration)
              .doc("Re-fit the leaf values of one regression round from refinement rows.")
              .make());
    m.set("refine_iteration_clf",
          qm::Fn("refine_iteration_clf", refiner_params(), refine_iteration_clf)
              .doc("Re-fit the leaf values of one classification round from refinement rows.")
              .make());

    qm::ClassBuilder cb("RefinementCallbackLGB");
    cb.doc("LightGBM callback that refines the leaves of the first boosting rounds.");
    cb.method(qm::Fn("__init__",
                     {P("self"), P("X"), P("y"), P("sample_weight").none(),
                      P("n_refinement_steps").ann("Union[int, str]").dflt(py::str("all")),
                      P("is_classification").ann("bool").dflt(py::bool_(false))},
                     cb_init));
    cb.method(qm::Fn("__call__", {P("self"), P("env")}, cb_call));
    m.cls(cb);
}
