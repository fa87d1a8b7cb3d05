// quilmarest.services.coreset_tree.dtc: CoresetTreeServiceDTC, the decision-tree classification service.
#include "qm/qm.hpp"
#include "service_docs.hpp"

using qm::P;
using qm::truthy;

namespace {

// Looks the builtin up by name on each call. The two overrides below use it to get Python's super,
// which a compiled function can't reach through the zero-argument form.
py::object B(const char* name) { return qm::builtin(name); }

// Adjacent literals join into one string, so each line break in the finished docstring has to be
// written as \n. The module body hands this text to class_doc together with kExtraParams.
const char* kDoc =
    "Coreset tree service for classification with decision-tree and gradient-boosting models.\n\n"
    "`optimized_for` names the main use of the service: \"training\", \"cleaning\" or both as a list.\n"
    "The service decides between a tree and a single coreset from `n_instances`, `n_classes`,\n"
    "`max_memory_gb` and the number of features; a `chunk_size` given explicitly overrides that.\n"
    "Class weights are best given as \"class_weight\" inside `coreset_params`, so that the coreset is\n"
    "built with them. The default model class is the first installed of XGBClassifier, LGBMClassifier\n"
    "and CatBoostClassifier, with scikit-learn's GradientBoostingClassifier as the fallback.\n\n"
    "`fit` trains on a coreset with an enhancement level: 0 plain training, 1 leaf-value refinement,\n"
    "2 resampling rounds, 3 both.";

// Constructor parameters of this class beside those of CoresetTreeService.
const char* kExtraParams =
    "build_w_estimation : bool, default=False\n"
    "    Keep estimation data on every node of the training trees: sensitivity estimators\n"
    "    (`get_estimator`, `get_estimators`) are then made from the nodes' own coresets instead of\n"
    "    a coreset computed afresh from a level's samples.";

// The constructor steps this service shares with the regression service.
py::object dt_setup() { return py::module_::import("quilmarest.services.coreset_tree._dtsetup"); }

// Picks the model class when the caller gave none. The order of the tests is the order of
// preference: with only LightGBM and CatBoost installed, the first test fails and the second
// returns LGBMClassifier. Each optional library is imported only after its helper reports it as
// installed, so a missing one raises no import error here.
py::object default_model_cls() {
    py::object helpers = qm::g("helpers");
    if (truthy(helpers.attr("is_xgb_installed")())) return py::module_::import("xgboost").attr("XGBClassifier");
    if (truthy(helpers.attr("is_lgb_installed")())) return py::module_::import("lightgbm").attr("LGBMClassifier");
    if (truthy(helpers.attr("is_catboost_installed")()))
        return py::module_::import("catboost").attr("CatBoostClassifier");
    return qm::g("GradientBoostingClassifier");
}

// Names the constructor's keyword parameters, all 18 of them without self. The constructor loops
// over this list to build the base call, so a new parameter must be added both here and in ctor():
// left out here, it would never reach the base class, and a name without a matching P entry would
// have no argument to look up.
const char* kNames[] = {"data_manager",      "data_params",       "data_tuning_params",
                        "n_instances",       "max_memory_gb",     "n_classes",
                        "optimized_for",     "chunk_size",        "chunk_by",
                        "coreset_params",    "working_directory", "cache_dir",
                        "node_train_function", "node_train_function_params", "node_metadata_func",
                        "chunk_sample_ratio", "model_cls",        "build_w_estimation"};

// Builds __init__ with every parameter after self keyword-only. The default of optimized_for is
// read from TreeOptimizedFor while this function runs, so the module body must import that name
// before calling ctor().
qm::Fn ctor() {
    std::vector<qm::Param> ps = {
        P("self"),
        P("data_manager").kwonly().ann("DataManagerT").none(),
        P("data_params").kwonly().ann("Union[DataParams, dict]").none(),
        P("data_tuning_params").kwonly().ann("Union[DataTuningParamsClassification, dict]").none(),
        P("n_instances").kwonly().typed("int").none(),
        P("max_memory_gb").kwonly().typed("int").none(),
        P("n_classes").kwonly().typed("int").none(),
        P("optimized_for").kwonly().ann("Union[list, str]").dflt(qm::g("TreeOptimizedFor").attr("training")),
        P("chunk_size").kwonly().typed("int").none(),
        P("chunk_by").kwonly().ann("Union[Callable, str, list]").none(),
        P("coreset_params").kwonly().ann("Union[CoresetParams, dict]").none(),
        P("working_directory").kwonly().ann("Union[str, os.PathLike]").none(),
        P("cache_dir").kwonly().ann("Union[str, os.PathLike]").none(),
        P("node_train_function").kwonly().ann("Callable[[np.ndarray, np.ndarray, np.ndarray], Any]").none(),
        P("node_train_function_params").kwonly().typed("dict").none(),
        P("node_metadata_func").kwonly()
            .ann("Callable[[Tuple[np.ndarray], np.ndarray, Union[list, None]], Union[list, dict, None]]")
            .none(),
        P("chunk_sample_ratio").kwonly().typed("float").none(),
        P("model_cls").kwonly().ann("Any").none(),
        P("build_w_estimation").kwonly().ann("bool").dflt(py::bool_(false)),
    };
    return qm::Fn("__init__", ps, [](qm::Args& a) -> py::object {
               py::object self = a.get(0);
               // Borrowing takes a new reference to the argument, so the returned object can be
               // stored or passed on without upsetting the reference count held by the call.
               auto arg = [&a](const char* n) { return py::reinterpret_borrow<py::object>(a.arg(n)); };
               // An explicit class also sets user_set_model. On the default path that flag is not
               // touched here, which keeps a caller's choice distinguishable from an automatic
               // one.
               if (!arg("model_cls").is_none()) {
                   self.attr("user_set_model") = py::bool_(true);
                   self.attr("model_cls") = arg("model_cls");
               } else {
                   self.attr("model_cls") = default_model_cls();
               }
               // Set before the base constructor runs, so code it calls on self can already read
               // the flag. The loop below leaves it out of the forwarded arguments.
               self.attr("build_w_estimation") = arg("build_w_estimation");
               // with estimation on, categories are one-hot encoded
               py::object data_params =
                   dt_setup().attr("estimation_data_params")(arg("data_params"), arg("coreset_params"));
               // Collects 17 of the 18 names. build_w_estimation is skipped, data_params is
               // replaced by the prepared value, and model_cls is passed as None whatever the
               // caller gave, because the chosen class already sits on self. The others go through
               // unchanged.
               py::dict kw;
               for (const char* n : kNames) {
                   std::string s(n);
                   if (s == "build_w_estimation") continue;
                   if (s == "data_params")
                       kw[n] = data_params;
                   else if (s == "model_cls")
                       kw[n] = py::none();
                   else
                       kw[n] = arg(n);
               }
               // super starts from the class that owns this method, not from type(self); with the
               // latter, a subclass instance would find this same __init__ again and recurse
               // without end.
               B("super")(a.owner(), self).attr("__init__")(**kw);
               // Runs on an instance whose base constructor has finished; if that constructor
               // raises, this step is not reached.
               dt_setup().attr("keep_estimation_data")(self);
               return py::none();
           })
        .compiled()
        .ret("None");
}

qm::Fn print_model_warning() {
    // Passes both arguments on to the next class in the method resolution order. What this
    // override adds is the "Classifier" default for model_type, used when the caller omits it.
    return qm::Fn("_print_model_warning", {P("self"), P("model"), P("model_type").dflt(py::str("Classifier"))},
                  [](qm::Args& a) -> py::object {
                      py::object sup = B("super")(a.owner(), a.self());
                      return sup.attr("_print_model_warning")(a.get(1), a.get(2));
                  });
}

}  // namespace

// Fills the module namespace first and builds the class second, since the qm::g lookups for bases,
// attributes and defaults need the imported names to be there.
QM_MODULE(dtc) {
    m.import("os");
    m.import("numpy", "np");
    m.from("typing", {"Union", "Iterable", "Callable", "Any", "Tuple"});
    // Imported on module load, unlike the three optional boosting libraries, so the fallback model
    // class is at hand whenever default_model_cls needs it.
    m.from("sklearn.ensemble", {"GradientBoostingClassifier"});
    m.from("quilmarest.services.coreset_tree._base", {"CoresetTreeService", "DataManagerT"});
    m.from("quilmarest.services.coreset_tree._mixin",
           {"CoresetTreeServiceClassifierMixin", "CoresetTreeServiceSupervisedMixin", "EstimationMixin"});
    m.from("quilmarest.services.coreset_tree._treefit", {"DTMixin"});
    m.from("quilmarest.services.common",
           {"CoresetParams", "CoresetParamsDTC", "CategoricalEncoding", "DataTuningParamsClassification"});
    m.from("quilmarest.core.coreset", {"CoresetDTC"});
    m.from("quilmarest.data", {"DataParams"});
    m.import("quilmarest.services.helpers", "helpers");
    m.from("quilmarest.utils", {"telemetry", "user_warning"});
    m.from("quilmarest.core.tree", {"TreeOptimizedFor"});

    // The order of the bases sets method lookup: the mixins come before CoresetTreeService, so
    // their versions of a shared method win over its own, and DTMixin is searched first of all.
    qm::ClassBuilder c("CoresetTreeServiceDTC",
                       py::make_tuple(qm::g("DTMixin"), qm::g("CoresetTreeServiceClassifierMixin"),
                                      qm::g("CoresetTreeServiceSupervisedMixin"), qm::g("EstimationMixin"),
                                      qm::g("CoresetTreeService")));
    c.doc(service_docs::class_doc(kDoc, kExtraParams));
    // These are class attributes, shared by the instances and open to override in a subclass.
    c.attr("_coreset_cls", qm::g("CoresetDTC"));
    c.attr("_coreset_params_cls", qm::g("CoresetParamsDTC"));
    py::list types;
    for (const char* t : {"unified", "lightweight", "lightweight_per_feature"}) types.append(t);
    c.attr("_estimator_types", types);
    c.attr("_data_tuning_params_cls", qm::g("DataTuningParamsClassification"));
    c.method(ctor());
    // Wraps the __init__ already added under that name, so it has to follow the c.method(ctor())
    // call.
    c.decorate("__init__", qm::g("telemetry"));
    c.method(print_model_warning());
    m.cls(c);
}
