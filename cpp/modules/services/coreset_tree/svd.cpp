// quilmarest.services.coreset_tree.svd: CoresetTreeServiceSVD, the weighted-SVD service.
#include "qm/qm.hpp"
#include "service_docs.hpp"

// Builds one service class while the module body runs: the imports bind names in the module, qm::g
// reads them back from there, and the finished builder is handed to m.cls. The class gets no
// methods of its own here; it consists of its documentation and four class attributes, and its
// behaviour comes from the two bases.
QM_MODULE(svd) {
    m.from("quilmarest.services.coreset_tree._base", {"CoresetTreeService"});
    m.from("quilmarest.services.coreset_tree._mixin", {"CoresetTreeServiceUnsupervisedMixin"});
    m.from("quilmarest.services.common", {"CoresetParamsSVD", "DataTuningParams"});
    m.from("quilmarest.core.coreset", {"CoresetSVD"});
    m.from("quilmarest.core.sklearn_extra", {"WSVD"});

    // The mixin stands first among the bases, so where both define a name the mixin's version wins
    // in the method resolution order.
    qm::ClassBuilder c("CoresetTreeServiceSVD",
                       py::make_tuple(qm::g("CoresetTreeServiceUnsupervisedMixin"), qm::g("CoresetTreeService")));
    const char* summary =
        "Coreset tree service for dimensionality reduction by a weighted SVD.\n\n"
        "`optimized_for` names the main use of the service: \"training\", \"cleaning\" or both as a list.\n"
        "The service decides between a tree and a single coreset from `n_instances`, `n_classes`,\n"
        "`max_memory_gb` and the number of features; a `chunk_size` given explicitly overrides that.\n"
        "Coreset samples carry weights, so train through the service's own `fit`: its default model\n"
        "class `WSVD` accepts sample weights, scikit-learn's SVD does not.\n\n"
        "Constructor arguments are those of CoresetTreeService, among them `data_tuning_params`\n"
        "(a DataTuningParams object or a dictionary) and `model_cls` (default WSVD).";
    c.doc(service_docs::class_doc(summary));
    c.attr("_coreset_cls", qm::g("CoresetSVD"));
    c.attr("_coreset_params_cls", qm::g("CoresetParamsSVD"));
    c.attr("model_cls", qm::g("WSVD"));
    c.attr("_data_tuning_params_cls", qm::g("DataTuningParams"));
    m.cls(c);
}
