// quilmarest.services.coreset_tree._treefit: DTMixin, decision-tree and boosting training
// with leaf refinement and resampling rounds.
#include "kernels/train_weights.hpp"
#include "qm/qm.hpp"
#include "service_docs.hpp"

using qm::P;
using qm::truthy;

namespace {

py::object B(const char* name) { return qm::builtin(name); }

const char* kUnknownLib = "Unknown model library";
const char* kMultiLgb = "Refinement for multi-class LGBMClassifier is not supported.";

// Exactly a dict or None; a dict subclass is refused.
void check_dict_or_none(const char* name, py::handle v) {
    // PyDict_CheckExact reads only the object's own type, so None and a plain dict pass while an
    // OrderedDict or any other mapping is rejected with an argument type error.
    if (!v.is_none() && !PyDict_CheckExact(v.ptr())) qm::raise_arg_type(name, "dict", v);
}

bool version_at_least(py::handle lib, const char* floor) {
    py::object v = lib.attr("__version__");
    return qm::compare(v, py::str(floor), Py_GE);
}

// None and empty values give a new dict. A non-empty dict comes back as the same object, so a
// write through the result reaches the dict that was passed in. The cast checks no type, which is
// why callers validate user input with check_dict_or_none first.
py::dict dict_or_empty(py::handle v) {
    if (v.is_none() || !truthy(v)) return py::dict();
    return py::reinterpret_borrow<py::dict>(v);
}

// Number of input samples the tree stands for: what the heads of its top level (root, orphan
// heads, buffer) represent. The build-index count of that level is far smaller when leaves keep
// only their selected samples, so it is only a floor here.
py::object tree_n_instances(py::handle tree) {
    // Element 0 of the result is walked as the list of node heads and element 3 is the buffer
    // node, which may be None. With heads standing for 600 and 300 rows, a buffer of 50 and a
    // build count of 120, the total is 950 and the larger value, 950, is returned.
    py::object res = tree.attr("get_all_nodes_at_some_generalised_level")(py::arg("level") = 0);
    py::object total = py::int_(0);
    for (py::handle node : qm::item(res, 0)) total = total + py::object(node.attr("n_represents_total"));
    py::object buffer = qm::item(res, 3);
    if (!buffer.is_none()) total = total + py::object(buffer.attr("n_represents_total"));
    // The build count is a floor: a tree whose heads and buffer sum to less, or to 0 because there
    // are none, still reports at least the rows it was built from.
    py::object built = tree.attr("get_tree_sum_build_indexes")();
    return B("max")(B("int")(total), built);
}

// Number of classes a classifier trains on: the class labels its encoding kept, else the
// distinct training targets.
long n_classes(py::handle pinfo, py::handle y) {
    // The kept labels win over the targets, so a sample that happens to miss a class does not
    // change the answer: with classes of length 3 and a y holding two distinct values the result
    // is 3. Only when the info or its "classes" entry is None are the targets counted.
    if (!pinfo.is_none()) {
        py::object classes = pinfo.attr("get")("classes");
        if (!classes.is_none()) return static_cast<long>(py::len(classes));
    }
    return static_cast<long>(py::len(qm::g("unique")(y)));
}

// ---------------------------------------------------------------- training step

// The turn of a parallel task for drawing the tree's rows (quilmarest.common.take_turn): the
// draws of tasks run side by side come in the order of a one-thread run. Released by
// release(), at the latest when the step ends (see fit_internal).
struct DrawTurn {
    py::object handle;
    void take(py::handle common) { handle = common.attr("take_turn")(); }
    void release() {
        // The handle is moved out before it is used, which leaves the member empty. A second call
        // then finds nothing and does nothing, so the step can release early and still release
        // again in its cleanup.
        py::object h = std::move(handle);
        if (h) qm::then_always([&] { h.attr("release")(); }, [&] { qm::let_go(h); });
    }
    // Holds nothing by now unless the thread is being ended (then the turn is kept).
    ~DrawTurn() { handle.release(); }
};

// The weights a model trains with: coreset weights count the rows each sample stands for, so
// their scale (rows per sample) would shrink the model's regularisation in the same ratio
// (XGBoost's min_child_weight and lambda, LightGBM's min_sum_hessian_in_leaf are sums of
// weights). They are scaled to sum to the effective sample size, as equally weighted rows
// carrying as much information; their ratios, and so what the model fits, stay. None, empty,
// negative or non-finite weights are passed on unchanged. The coreset's weights reach `fit`
// from `get_coreset` already on this scale (weight_processing), so a model trains on exactly
// the weights `get_coreset` returns; the scaling is the same for the resampling rounds' own
// samples.
py::object training_weights(py::object w) {
    if (w.is_none()) return w;
    // The input is flattened and converted to doubles, so lists and column vectors work too. The
    // scaled weights go to a new array and the input is left as it was; the result is always
    // one-dimensional when scaling succeeds.
    auto in = qm::as_f64(qm::g("np").attr("ravel")(w));
    int64_t n = static_cast<int64_t>(in.size());
    if (n == 0) return w;
    py::array_t<double> out(n);
    bool ok;
    // As an example, weights 3 and 1 have the sum 4 and the sum of squares 10, so the effective
    // size is 16 / 10 = 1.6. Both are multiplied by 1.6 / 4 = 0.4, which gives 1.2 and 0.4: the
    // ratio stays 3 to 1 and the sum is 1.6.
    qm::without_gil([&] {
        ok = qk::effective_size_weights(in.data(), n, out.mutable_data());
    });
    // When the kernel reports failure, the contents of the new array are not used and the caller
    // gets the very object it passed in.
    return ok ? py::object(out) : w;
}

qm::Fn training_weights_fn() {
    return qm::Fn("training_weights", {P("w")}, [](qm::Args& a) -> py::object {
               return training_weights(a.get(0));
           })
        .doc("Sample weights as the service's training hands them to a model.\n\n"
             "Coreset weights count the rows each sample stands for; trained on as they are, they\n"
             "would weaken the model's regularisation (min_child_weight, lambda) by that factor.\n"
             "They are scaled to sum to the effective sample size (sum w)^2 / (sum w^2), their\n"
             "ratios kept: equal weights become 1.\n\n"
             "Parameters\n"
             "----------\n"
             "w : array-like or None\n"
             "    Sample weights. None, and weights that are negative, not finite or all 0,\n"
             "    are returned as given.\n\n"
             "Returns\n"
             "-------\n"
             "numpy.ndarray or None\n"
             "    The scaled weights.");
}

// Trains one model on the coreset. It resolves the estimator, reads the enhancement switches that
// _set_fit_params stored, drops those the library cannot serve, draws the refinement and
// resampling data, then takes one of three routes: resampling rounds, a single fit with leaf
// refinement, or a plain fit. Two nested cleanups, thread limits outside and draw turn inside, run
// on success and on failure.
qm::Fn fit_internal() {
    return qm::Fn(
        "_fit_internal",
        {P("self"), P("X"), P("y"), P("weights"), P("model").none(), P("params").none(),
         P("preprocessing_info").none(), P("sparse_threshold").dflt(py::float_(0.01)).chk(qm::Check::FloatConv),
         P("model_fit_params").none(), P("model_params").varkw()},
        [](qm::Args& a) -> py::object {
            py::object self = a.get(0);
            py::object X = a.get(1), y = a.get(2), weights = a.get(3);
            py::object model = a.get(4), params = a.get(5), pinfo = a.get(6), sparse = a.get(7);
            check_dict_or_none("params", params);
            check_dict_or_none("preprocessing_info", pinfo);
            check_dict_or_none("model_fit_params", a[8]);
            py::dict model_params = dict_or_empty(a[9]);
            py::dict model_fit_params = dict_or_empty(a[8]);
            // Scaling weights that are already on this scale changes nothing beyond rounding: 1.2
            // and 0.4 sum to 1.6 and their squares also sum to 1.6, so the factor is 1. Weights
            // from get_coreset can therefore pass through here again.
            weights = training_weights(weights);

            py::object get_name = qm::g("get_model_name");
            std::string name = py::str(model.is_none() ? get_name(self.attr("model_cls")) : get_name(model));
            // "hist" is only a default for XGBoost: a tree_method among the keywords is kept,
            // while a missing one and an explicit None are both replaced.
            if ((name == "XGBRegressor" || name == "XGBClassifier") &&
                model_params.attr("get")("tree_method").is_none())
                model_params["tree_method"] = "hist";
            // A model that is passed in is configured and later fitted in place, so changes to its
            // parameters are visible to the caller. That is why the branches below put back the
            // tree count and the callbacks they alter.
            if (model.is_none())
                model = self.attr("model_cls")(**model_params);
            else
                model.attr("set_params")(**model_params);

            // The model's thread setting holds every thread of the step: the library's own,
            // and the numeric libraries of the rounds, the refinement and the draws.
            py::module_ common = py::module_::import("quilmarest.common");
            // The cap is read from the model, so this has to come after set_params: an n_jobs
            // among the keywords must already be on the estimator.
            py::object limits = common.attr("thread_limits")(common.attr("model_thread_cap")(model));
            limits.attr("__enter__")();
            // The context manager is entered by hand, so its exit is tied to this block. Exit
            // receives None three times even after a failure, so the manager is not told of the
            // error and cannot swallow it.
            return qm::then_always([&]() -> py::object {

                py::object fp = self.attr("fit_params");
                // This reproduces a Python assert: the keys are checked only when the interpreter
                // runs without -O. With -O a missing "refine" or "resample" falls back to false in
                // the lookups below.
                bool asserts = qm::compare(py::module_::import("sys").attr("flags").attr("optimize"), py::int_(0), Py_EQ);
                if (asserts && (!qm::contains(fp, py::str("refine")) || !qm::contains(fp, py::str("resample")) ||
                                !qm::contains(fp, py::str("tree_idx"))))
                    qm::raise_bare(PyExc_AssertionError);
                bool refine = truthy(fp.attr("get")("refine", false));
                bool resample = truthy(fp.attr("get")("resample", false));
                py::object tree_idx = fp.attr("get")("tree_idx");
                py::object tree = qm::item(self.attr("trees"), tree_idx);

                // The library is chosen by exact class name. A model outside the five names
                // handled here stays "other", loses both enhancements and ends in the plain fit at
                // the bottom.
                std::string lib = "other";
                if (name == "XGBRegressor" || name == "XGBClassifier") lib = "xgb";
                else if (name == "LGBMRegressor" || name == "LGBMClassifier") lib = "lgb";
                else if (name == "DecisionTreeRegressor") lib = "sklearn";
                bool is_clf = name == "XGBClassifier" || name == "LGBMClassifier";

                // These stay null until the `refinement` helper fills them. For XGBoost and
                // LightGBM, `refine` remains true only on paths where the helper has run, so later
                // uses guarded by `refine` and the library find them set. The sklearn route never
                // touches them.
                py::object xgb, ref_cb, ref_iter, ref_iter_clf, ref_check;
                // the refinement callback and steps of the library `which` ("xgb" or "lgb")
                auto refinement = [&](const char* which, const char* callback) {
                    py::module_ r = py::module_::import(
                        (std::string("quilmarest.core.training.refinement.") + which).c_str());
                    ref_cb = r.attr(callback);
                    ref_iter = r.attr("refine_iteration");
                    ref_iter_clf = r.attr("refine_iteration_clf");
                    ref_check = r.attr("check_refinable");
                };
                if (lib == "xgb") {
                    xgb = py::module_::import("xgboost");
                    if (version_at_least(xgb, "1.6.0") && refine) {
                        refinement("xgb", "RefinementCallbackXGB");
                    } else {
                        // An enhancement the library cannot serve is switched off without an error
                        // and training goes on without it. For XGBoost only refinement depends on
                        // the version; resampling stays as requested.
                        refine = false;
                    }
                } else if (lib == "lgb") {
                    py::module_ lgb = py::module_::import("lightgbm");
                    if (version_at_least(lgb, "3.0.0")) {
                        if (refine) refinement("lgb", "RefinementCallbackLGB");
                    } else {
                        refine = false;
                        resample = false;
                    }
                } else if (lib == "sklearn") {
                    // A decision tree is not built in boosting rounds and f_fit has no way to
                    // continue one, so only refinement is left for it. Enhancement 3 thus acts
                    // like 1 here, and 2 like 0.
                    resample = false;
                } else {
                    refine = false;
                    resample = false;
                }

                py::object X_ref = py::none(), y_ref = py::none(), w_ref = py::none(), dmatrix_ref = py::none();
                long n_refinement_rounds = 0;
                bool is_binary = false;
                // Declared outside the guarded block so that the cleanup at its end can still
                // reach it. It is empty until take() is called, which makes that cleanup harmless
                // for plain training.
                DrawTurn turn;
                return qm::then_always([&]() -> py::object {
                    // The turn is taken before the first draw and held across the refinement draw
                    // and, if there is one, the resampling draw. Letting go between the two would
                    // allow another task to draw in the middle and change the order of random
                    // numbers.
                    if (refine || resample) turn.take(common);
                    if (refine) {
                        // What the refinement cannot re-fit is refused before the estimator or the
                        // tree's data are touched.
                        if (lib == "xgb" || lib == "lgb") ref_check(model.attr("get_params")());
                        if (lib == "sklearn" && qm::compare(model.attr("get_params")().attr("get")("criterion"),
                                                            py::str("absolute_error"), Py_EQ))
                            qm::raise(PyExc_ValueError,
                                      "Leaf refinement does not support a DecisionTreeRegressor with criterion "
                                      "'absolute_error': it sets each leaf to the mean of its refinement rows");
                        // A classifier is binary when the model is trained on two classes, whatever the
                        // refinement rows hold.
                        if (is_clf) is_binary = n_classes(pinfo, y) == 2;
                        if (lib == "lgb" && is_clf && !is_binary) qm::raise(PyExc_ValueError, kMultiLgb);
                        py::object ref = self.attr("_get_refinement_data")(tree_idx, model, params, py::arg("preprocessing_info") = pinfo,
                                                                           py::arg("sparse_threshold") = sparse);
                        py::tuple three = py::tuple(ref);
                        X_ref = three[0];
                        y_ref = three[1];
                        w_ref = three[2];
                        // The number of rounds to refine depends on the coreset size relative to
                        // the rows the tree stands for, so both figures are settled first.
                        // _compose_coreset_size turns the tree's configured size into the one used
                        // for this row count.
                        py::object n_built = tree_n_instances(tree);
                        py::object csize = tree.attr("_compose_coreset_size")(tree.attr("coreset_size"), n_built);
                        n_refinement_rounds = self.attr("_n_refinement_rounds")(csize, n_built).cast<long>();
                        // The matrix is built once and shared by every refined round, or handed to
                        // the callback, instead of being converted again for each tree.
                        if (lib == "xgb") {
                            // Categorical support is enabled only when the refinement rows are a
                            // DataFrame with at least one category column. Arrays and purely
                            // numeric frames keep it off.
                            bool cat = false;
                            if (qm::is_instance(X_ref, qm::g("pd").attr("DataFrame"))) {
                                py::object cols = X_ref.attr("select_dtypes")(py::arg("include") = "category").attr("columns");
                                cat = py::len(cols) > 0;
                            }
                            dmatrix_ref = xgb.attr("DMatrix")(py::arg("data") = X_ref, py::arg("label") = y_ref,
                                                              py::arg("weight") = w_ref, py::arg("enable_categorical") = cat);
                        }
                    }
                    // Without resampling there are no more draws, so waiting tasks can go on while
                    // this one trains. With resampling the turn is kept until the round data has
                    // been fetched.
                    if (!resample) turn.release();

                    // One call shape for both libraries, which name the model to continue from
                    // differently (xgb_model and init_model). None as `init` starts a new
                    // ensemble; a fitted model has the new trees added to its own.
                    auto f_fit = [&lib](py::object m, py::object Xf, py::object yf, py::object wf, py::object init) -> py::object {
                        if (lib == "xgb")
                            return m.attr("fit")(Xf, yf, py::arg("sample_weight") = wf, py::arg("xgb_model") = init);
                        if (lib == "lgb")
                            return m.attr("fit")(Xf, yf, py::arg("sample_weight") = wf, py::arg("init_model") = init);
                        qm::raise(PyExc_ValueError, kUnknownLib);
                    };

                    if (resample) {
                        py::object n_est_obj = model.attr("n_estimators");
                        long n_estimators = n_est_obj.is_none() ? qm::g("N_ESTIMATORS_DEFAULT").cast<long>() : n_est_obj.cast<long>();
                        // Each fit below adds a single boosting round, which leaves room to change
                        // the data and refine the leaves between rounds. The original value is
                        // kept in n_est_obj and n_estimators.
                        model.attr("set_params")(py::arg("n_estimators") = 1);
                        long cap = self.attr("_n_resampling_rounds")().cast<long>();
                        // No more rounds than the model has trees: 100 estimators with a cap of 20
                        // give 20 rounds, while 5 estimators with the same cap give 5.
                        long rounds = n_estimators < cap ? n_estimators : cap;
                        py::object level = params.is_none() ? py::int_(0)
                                                            : B("int")(params.attr("get")("level", 0));
                        // The data for all rounds is requested in one call while the turn is held.
                        // The turn is released right after it, before the fits, which are the long
                        // part.
                        py::object data = self.attr("_get_resample_training_data")(
                            py::arg("tree_idx") = tree_idx, py::arg("n_iter") = rounds, py::arg("level") = level,
                            py::arg("model") = model, py::arg("params") = params, py::arg("preprocessing_info") = pinfo,
                            py::arg("sparse_threshold") = sparse);
                        turn.release();
                        py::object X_fit = X, y_fit = y, w_fit = weights;
                        qm::on_python_error(
                            [&] {
                                for (long i = 0; i < rounds; ++i) {
                                    // Round 0 trains on the coreset passed in, and round i on
                                    // sample i - 1. With three rounds the data is the coreset,
                                    // then sample 0, then sample 1.
                                    if (i > 0) {
                                        py::tuple it = py::tuple(self.attr("_get_resample_iteration_data")(data, i - 1));
                                        X_fit = it[0];
                                        y_fit = it[1];
                                        w_fit = training_weights(it[2]);
                                    }
                                    if (lib != "xgb" && lib != "lgb") qm::raise(PyExc_AssertionError, kUnknownLib);
                                    // Round 0 starts from nothing, even if the estimator was
                                    // fitted before. Each later round continues from the model so
                                    // far, so after round i it holds i + 1 boosting rounds.
                                    model = f_fit(model, X_fit, y_fit, w_fit, i > 0 ? model : py::none());
                                    // Refinement comes straight after the fit, so the next round
                                    // is fitted to what the corrected leaves still miss. With 10
                                    // rounds and 4 refinement rounds, rounds 0 to 3 are refined
                                    // and 4 to 9 are left as trained.
                                    if (refine && i < n_refinement_rounds) {
                                        if (lib == "xgb") {
                                            // The booster is fetched anew in every round because
                                            // each fit gives the estimator a new one; a handle
                                            // kept from an earlier round would refine an outdated
                                            // model.
                                            py::object booster = model.attr("get_booster")();
                                            (is_clf ? ref_iter_clf : ref_iter)(booster, dmatrix_ref, py::arg("current_iteration") = i);
                                        } else if (is_clf) {
                                            ref_iter_clf(model.attr("booster_"), X_ref, y_ref);
                                        } else {
                                            ref_iter(model.attr("booster_"), X_ref, y_ref);
                                        }
                                    }
                                }
                                // The trees beyond the cap are trained in one go on the data of
                                // the last round and are not refined. With 100 estimators and 20
                                // rounds, the remaining 80 are added to the existing 20, which
                                // makes 100 in total.
                                if (n_estimators - rounds > 0) {
                                    model.attr("set_params")(py::arg("n_estimators") = n_estimators - rounds);
                                    f_fit(model, X_fit, y_fit, w_fit, model);
                                }
                            },
                            [&](py::handle) {
                                // A failed round leaves the caller's tree count as it was.
                                model.attr("set_params")(py::arg("n_estimators") = n_est_obj);
                            });
                        // After success the parameter again states the full tree count instead of
                        // 1 or the remainder. If it was None, it now holds the default that was
                        // used.
                        model.attr("set_params")(py::arg("n_estimators") = n_estimators);
                        return model;
                    }

                    if (refine) {
                        if (lib == "xgb") {
                            // Booster parameters only: the estimator's own settings ("missing",
                            // "enable_categorical") make the booster warn on every round.
                            py::object mp = py::hasattr(model, "get_xgb_params") ? model.attr("get_xgb_params")()
                                                                                  : model.attr("get_params")();
                            // The None default lets pop pass over a key that is absent, since the
                            // estimator may offer either of the two parameter sets above.
                            for (const char* key : {"missing", "enable_categorical"}) mp.attr("pop")(key, py::none());
                            // The booster keeps the objective fit chose: a classifier of several classes
                            // trains "multi:softprob" while its parameters still name the binary default.
                            mp.attr("pop")("objective", py::none());
                            py::object cb = ref_cb(py::arg("dmatrix") = dmatrix_ref, py::arg("model_params") = mp,
                                                   py::arg("n_refinement_steps") = n_refinement_rounds,
                                                   py::arg("is_classification") = is_clf);
                            // With no callbacks a new list is installed; otherwise the callback is
                            // appended to the estimator's own list. In both cases it ends up last,
                            // and `detach` relies on that.
                            if (py::hasattr(model, "callbacks") && model.attr("callbacks").is_none()) {
                                py::list cbs;
                                cbs.append(cb);
                                model.attr("set_params")(py::arg("callbacks") = cbs);
                            } else {
                                model.attr("callbacks").attr("append")(cb);
                            }
                            // The callback belongs to this training only; it is taken out also when fit fails.
                            auto detach = [&model]() {
                                // Removes the last entry, the one added above, and keeps the
                                // user's callbacks. An emptied list becomes None again, which is
                                // the state it had when the list was created here.
                                py::object cbs = model.attr("callbacks");
                                cbs.attr("pop")();
                                if (py::len(cbs) == 0) model.attr("callbacks") = py::none();
                            };
                            // on_error calls `detach` only when fit fails, and the call below
                            // covers success. It must run exactly once, because a second pop would
                            // remove a callback of the user.
                            qm::on_error(
                                [&] {
                                    model.attr("fit")(py::arg("X") = X, py::arg("y") = y,
                                                      py::arg("sample_weight") = weights, **model_fit_params);
                                },
                                detach);
                            detach();
                            return model;
                        }
                        if (lib == "lgb") {
                            // LightGBM takes callbacks as an argument of fit, not as an estimator
                            // setting, so nothing has to be taken off the model afterwards.
                            py::object cb = ref_cb(py::arg("X") = X_ref, py::arg("y") = y_ref,
                                                   py::arg("n_refinement_steps") = n_refinement_rounds,
                                                   py::arg("is_classification") = is_clf);
                            py::list cbs;
                            cbs.append(cb);
                            model.attr("fit")(py::arg("X") = X, py::arg("y") = y, py::arg("sample_weight") = weights,
                                              py::arg("callbacks") = cbs, **model_fit_params);
                            return model;
                        }
                        if (lib == "sklearn") {
                            // There is only one tree, so the leaves are corrected once after fit
                            // instead of by a callback between rounds. The caller receives what
                            // refine_tree returns.
                            py::object refine_tree = py::module_::import("quilmarest.core.training.refinement.sklearn").attr("refine_tree");
                            model.attr("fit")(py::arg("X") = X, py::arg("y") = y, py::arg("sample_weight") = weights,
                                              **model_fit_params);
                            return refine_tree(model, X_ref, y_ref, w_ref);
                        }
                    }
                    // Reached when neither enhancement is left, whether it was not requested or
                    // was switched off for the library. X and y go by position, so an estimator
                    // that names these arguments differently still works.
                    model.attr("fit")(X, y, py::arg("sample_weight") = weights, **model_fit_params);
                    return model;
                }, [&] { turn.release(); });
            }, [&] { limits.attr("__exit__")(py::none(), py::none(), py::none()); });
        });
}


// ---------------------------------------------------------------- enhancement levels

qm::Fn set_fit_params() {
    return qm::Fn("_set_fit_params", {P("self"), P("params").varkw()}, [](qm::Args& a) -> py::object {
        py::object self = a.get(0);
        py::dict params = py::reinterpret_borrow<py::dict>(a[1]);
        // The dict is created on first use and afterwards updated in place, so entries other than
        // the three set here survive from call to call.
        if (!py::hasattr(self, "fit_params")) self.attr("fit_params") = py::dict();
        // The level acts as two switches: 1 turns on refinement, 2 resampling, and 3 both. A level
        // of 2 stores resample true and refine false.
        py::object level = params.attr("get")("enhancement", 0);
        // (resample, refine) of levels 0 to 3
        static const bool flags[4][2] = {{false, false}, {false, true}, {true, false}, {true, true}};
        int found = -1;
        // Levels are matched by Python equality, so 1.0 and True both count as level 1. None
        // equals none of the four and raises, unlike a missing argument, which means 0.
        for (int i = 0; i < 4 && found < 0; ++i)
            if (qm::compare(level, py::int_(i), Py_EQ)) found = i;
        if (found < 0)
            qm::raise(PyExc_ValueError, "`enhancement` must be a value from [0, 1, 2, 3], found " + qm::str(level));
        py::dict upd;
        upd["resample"] = py::bool_(flags[found][0]);
        upd["refine"] = py::bool_(flags[found][1]);
        upd["tree_idx"] = params.attr("get")("tree_idx", 0);
        self.attr("fit_params").attr("update")(upd);
        return py::none();
    });
}

// ---------------------------------------------------------------- training and validation operations

struct Op {
    std::string name;
    std::vector<qm::Param> params;
    std::vector<std::string> forward;  // keywords of the outside call, in order
    // When set, `params` must contain "tree_idx", because the wrapper looks it up by name and
    // stores it for _fit_internal.
    bool passes_tree_idx;
    // Adds a trailing `model_params` keyword catch-all, whose entries are passed on as separate
    // keywords. Without it, the operation accepts only its declared parameters.
    bool catch_all;
    std::string ret;
    std::string doc;
};

// Builds the method for one operation: it records the enhancement on the object, resolves the
// preprocessing stage and passes the call to the base class method of the same name. `enhancement`
// is the one declared parameter that is not forwarded, so the base class learns of it only through
// fit_params.
qm::Fn make_op(const Op& op) {
    std::vector<qm::Param> params = op.params;
    params.insert(params.begin(), P("self"));
    if (op.catch_all) params.push_back(P("model_params").varkw());
    // The lambda captures copies, since the method lives as long as the class while the Op belongs
    // to a temporary list that is gone after module setup.
    auto forward = op.forward;
    std::string name = op.name;
    bool passes_tree = op.passes_tree_idx, catch_all = op.catch_all;
    qm::Fn f(name, params, [forward, name, passes_tree, catch_all](qm::Args& a) -> py::object {
        py::object self = a.get(0);
        py::object enh = py::reinterpret_borrow<py::object>(a.arg("enhancement"));
        // This must come before the call to the base class: _fit_internal reads these switches
        // from the object and takes no argument for them.
        if (passes_tree)
            self.attr("_set_fit_params")(py::arg("enhancement") = enh,
                                         py::arg("tree_idx") = py::reinterpret_borrow<py::object>(a.arg("tree_idx")));
        else
            self.attr("_set_fit_params")(py::arg("enhancement") = enh);
        py::object stage = self.attr("_get_default_preprocessing_stage")(a.arg("preprocessing_stage"), a.arg("model"));
        py::dict kw;
        // Every name in `forward` must also be a declared parameter, as its value is looked up by
        // name. Only the stage is replaced, by the value resolved above.
        for (const auto& k : forward) {
            if (k == "preprocessing_stage")
                kw[py::str(k)] = stage;
            else
                kw[py::str(k)] = py::reinterpret_borrow<py::object>(a.arg(k.c_str()));
        }
        if (catch_all) {
            // The catch-all is added last in make_op, so its dict is in the last slot however many
            // parameters the operation has.
            py::dict extra = py::reinterpret_borrow<py::dict>(a[a.size() - 1]);
            for (auto item : extra) kw[item.first] = item.second;
        }
        // super needs the class that defines the method, not the type of self: for an instance of
        // a subclass, the latter would find this same method again and recurse without end.
        py::object sup = B("super")(a.owner(), self);
        return sup.attr(name.c_str())(**kw);
    });
    if (!op.ret.empty()) f.ret(op.ret);
    f.doc(op.doc);
    return f;
}

qm::Param level_opt(const char* ann) { return P("level").none().ann(ann).chk(qm::Check::Int); }
// The default equals the one _fit_internal declares; change both together, or direct and outside
// calls will use different thresholds.
qm::Param sparse() { return P("sparse_threshold").dflt(py::float_(0.01)).ann("float").chk(qm::Check::FloatConv); }
qm::Param enhancement() { return P("enhancement").dflt(py::int_(0)).typed("int"); }
qm::Param model_fit() { return P("model_fit_params").none().ann("Optional[dict]").chk(qm::Check::Dict); }
qm::Param stage() { return P("preprocessing_stage").none().ann("Union[str, None]"); }
qm::Param scoring() {
    return P("scoring").none().ann("Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]]");
}
qm::Param verbose() { return P("verbose").dflt(py::int_(0)).typed("int"); }
qm::Param return_model() { return P("return_model").dflt(py::bool_(false)).ann("bool"); }
qm::Param model_p() { return P("model").none().ann("Any"); }
qm::Param tree_idx() { return P("tree_idx").dflt(py::int_(0)).typed("int"); }

const char* kValRet = "Union[List[float], Tuple[List[float], List[BaseEstimator]]]";

// The `enhancement` entry of the operations' documentation.
const char* kEnhDoc =
    "enhancement : int, default=0\n"
    "    0 plain training; 1 refines the leaf values of the boosting rounds on the leaves' random\n"
    "    samples (XGBoost, LightGBM; needs `chunk_sample_ratio` above 0); 2 trains in resampling\n"
    "    rounds, each on a fresh sample of the tree's nodes; 3 both. Any other value raises\n"
    "    ValueError.";

// Call this only after numpy has been imported into the module, because the default of
// `error_score` is read from it while the list is built. Each name in `params` is paired with one
// in `forward`, except `enhancement`, so a new parameter has to be added to both.
std::vector<Op> operations() {
    std::vector<Op> ops;
    ops.push_back(Op{"fit",
                     {tree_idx(), P("level").dflt(py::int_(0)).typed("int"), P("seq_from").none().ann("Any"),
                      P("seq_to").none().ann("Any"), enhancement(), model_p(), stage(), sparse(), model_fit()},
                     {"tree_idx", "level", "seq_from", "seq_to", "model", "preprocessing_stage", "sparse_threshold",
                      "model_fit_params"},
                     true, true, "",
                     service_docs::operation_doc("fit", kEnhDoc)});
    // The only operation without a catch-all: the model settings to try come through `param_grid`,
    // so a misspelt keyword is an error here instead of a model parameter.
    ops.push_back(Op{"grid_search",
                     {P("param_grid").ann("Union[Dict[str, List], List[Dict[str, List]]]"),
                      P("tree_indices").none().ann("Optional[List[int]]").chk(qm::Check::List),
                      level_opt("Optional[int]"),
                      P("validation_method").dflt(py::str("cross validation")).typed("str"), model_p(), model_fit(),
                      scoring(), P("refit").dflt(py::bool_(true)).ann("bool"), verbose(), stage(), sparse(),
                      enhancement(), P("error_score").dflt(qm::g("np").attr("nan")).ann("Union[str, float, int]"),
                      P("validation_size").dflt(py::float_(0.2)).ann("float").chk(qm::Check::FloatConv),
                      P("seq_train_from").none().ann("Any"), P("seq_train_to").none().ann("Any"),
                      P("seq_validate_from").none().ann("Any"), P("seq_validate_to").none().ann("Any"),
                      P("n_jobs").none().typed("int")},
                     {"param_grid", "tree_indices", "level", "validation_method", "model", "model_fit_params",
                      "scoring", "refit", "verbose", "preprocessing_stage", "sparse_threshold", "error_score",
                      "validation_size", "seq_train_from", "seq_train_to", "seq_validate_from", "seq_validate_to",
                      "n_jobs"},
                     false, false, "Union[Tuple[Dict, pd.DataFrame, BaseEstimator], Tuple[Dict, pd.DataFrame]]",
                     service_docs::operation_doc("grid_search", kEnhDoc)});
    ops.push_back(Op{"cross_validate",
                     {tree_idx(), level_opt("Optional[int]"), model_p(), scoring(), return_model(), verbose(), stage(),
                      sparse(), enhancement(), model_fit()},
                     {"tree_idx", "level", "model", "scoring", "return_model", "verbose", "preprocessing_stage",
                      "sparse_threshold", "model_fit_params"},
                     false, true, kValRet,
                     service_docs::operation_doc("cross_validate", kEnhDoc)});
    ops.push_back(Op{"holdout_validate",
                     {tree_idx(), level_opt("Optional[int]"),
                      P("validation_size").dflt(py::float_(0.2)).ann("float").chk(qm::Check::FloatConv), model_p(),
                      model_fit(), scoring(), return_model(), verbose(), stage(), sparse(), enhancement()},
                     {"tree_idx", "level", "validation_size", "model", "model_fit_params", "scoring", "return_model",
                      "verbose", "preprocessing_stage", "sparse_threshold"},
                     false, true, kValRet,
                     service_docs::operation_doc("holdout_validate", kEnhDoc)});
    ops.push_back(Op{"seq_dependent_validate",
                     {tree_idx(), level_opt("int"), P("seq_train_from").none().ann("Any"),
                      P("seq_train_to").none().ann("Any"), P("seq_validate_from").none().ann("Any"),
                      P("seq_validate_to").none().ann("Any"), model_p(), scoring(), return_model(), verbose(), stage(),
                      sparse(), enhancement(), model_fit()},
                     {"tree_idx", "level", "seq_train_from", "seq_train_to", "seq_validate_from", "seq_validate_to",
                      "model", "model_fit_params", "scoring", "return_model", "verbose", "preprocessing_stage",
                      "sparse_threshold"},
                     false, true, kValRet,
                     service_docs::operation_doc("seq_dependent_validate", kEnhDoc)});
    return ops;
}

}  // namespace

QM_MODULE(_treefit) {
    m.from("typing", {"Optional", "Union", "Iterable", "Callable", "Any", "Tuple", "Dict", "List"});
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.from("sklearn.base", {"BaseEstimator"});
    m.from("quilmarest.services.coreset_tree._mixin", {"ResampleMixin", "RefinementMixin"});
    m.from("quilmarest.services.helpers", {"get_model_name"});
    m.from("quilmarest.utils", {"telemetry"});
    m.from("quilmarest.core.numpy_extra", {"unique"});
    // Used by the resampling rounds when the model's n_estimators is None and the library would
    // otherwise pick its own number.
    m.set("N_ESTIMATORS_DEFAULT", py::int_(100));

    // The base order sets the method lookup: ResampleMixin is searched before RefinementMixin, and
    // the super calls of the operations continue from DTMixin along this chain.
    qm::ClassBuilder c("DTMixin", py::make_tuple(qm::g("ResampleMixin"), qm::g("RefinementMixin")), B("type"));
    c.method(fit_internal());
    c.method(set_fit_params());
    c.staticmethod(training_weights_fn());
    for (const Op& op : operations()) {
        c.method(make_op(op));
        // Telemetry wraps the method just added under this name, so the two calls must stay in
        // this order. _fit_internal, _set_fit_params and training_weights are left undecorated.
        c.decorate(op.name, qm::g("telemetry"));
    }
    m.cls(c);
}
